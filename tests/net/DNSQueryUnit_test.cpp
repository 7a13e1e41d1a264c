/*
 * Runs TDnsQuery against TDnsTestServer, a scripted server whose handler builds a reply from the
 * query's bytes and is told whether the query came over TCP. A typical test writes the handler,
 * points the query at the server with Aim, calls a lookup and reads the decoded records by index.
 * Other tests call the building and decoding methods directly on messages put together by hand.
 * Handlers run while the lookup is waiting, so the counters and lists they share with a test are
 * atomic or kept under a lock.
 */
#include "net/DNSQueryUnit.h"

#include <gtest/gtest.h>

#include <atomic>

#include "DnsTestServer.h"
#include "net/DNSUnit.h"

namespace corvane {
namespace {

using testing::ARecordData;
using testing::DnsReply;
using testing::MXRecordData;
using testing::TDnsRecord;
using testing::TDnsTestServer;
using testing::TXTRecordData;
using testing::WireName;

std::string Dotted(uint32_t A) { return WsInetNtoa(A); }

// A query aimed at the scripted server, one quick attempt.
void Aim(TDnsQuery& Q, const TDnsTestServer& S) {
    // These calls overwrite earlier settings, so a test that wants a shorter timeout or more
    // attempts has to set them after Aim.
    Q.SetServer(S.Address());
    Q.SetTimeOut(5);
    Q.SetRetryCount(1);
}

TEST(DNSQueryUnitTest, QuestionOfTwoLabelsIsTwentyNineBytes) {
    TDnsQuery q;
    // The header takes 12 bytes and the question 17: 1 + 7 for "example", 1 + 3 for "com", a zero
    // byte, then two bytes each for type and class. The argument true sets the recursion bit, seen
    // as 0x01 in the third byte.
    const std::string m = q.BuildRequestHeader(0x1234, 0, true, 1, 0, 0, 0) + q.BuildQuestionSection("example.com", 1, 1);
    EXPECT_EQ(m.size(), 29u);
    // The literal is split after \x07 and \x03 because "e" and "c" are hex digits and would be
    // read as part of the escape. The length 29 is given since the text contains zero bytes.
    EXPECT_EQ(m, std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                             "\x07"
                             "example\x03"
                             "com\x00\x00\x01\x00\x01",
                             29));
}

TEST(DNSQueryUnitTest, AnswersAreDecodedPerType) {
    TDnsTestServer s([](const std::string& q, bool) {
        return DnsReply(q, 0,
                        {{5, WireName("real.example.com")},
                         {1, ARecordData(192, 0, 2, 7), 120},
                         {15, MXRecordData(10, "mx.example.com")},
                         {16, TXTRecordData({"v=spf1 ", "-all"})},
                         {28, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01"}});
    });
    TDnsQuery q;
    Aim(q, s);
    // Type 255 asks for records of every type, so one reply can carry all five kinds.
    ASSERT_TRUE(q.DNSLookup("www.example.com", 255));
    EXPECT_EQ(q.ResponseANCount(), 5);
    EXPECT_EQ(q.QuestionName(), "www.example.com");
    EXPECT_EQ(q.GetAnswerName(0), "www.example.com");
    // Indexes of these getters count within one kind of record, not within the answers. The CNAME
    // is host name 0 and the TXT record, fourth in the reply, is host name 1, with its two strings
    // joined.
    EXPECT_EQ(q.GetHostname(0), "real.example.com");
    EXPECT_EQ(Dotted(q.GetAddress(0)), "192.0.2.7");
    EXPECT_EQ(q.GetAnswerTTL(1), 120);
    // The tag leads from an answer's position to its place in the list of its kind: answer 1 is
    // address 0.
    EXPECT_EQ(q.GetAnswerTag(1), 0);
    EXPECT_EQ(q.GetMXPreference(0), 10);
    EXPECT_EQ(q.GetMXExchange(0), "mx.example.com");
    EXPECT_EQ(q.GetHostname(1), "v=spf1 -all");
    EXPECT_EQ(q.GetIPv6Address(0).Bytes[1], 0x01);
    EXPECT_EQ(q.GetIPv6Address(0).Bytes[15], 0x01);
    // Out-of-range indexes give empty values.
    EXPECT_EQ(q.GetAddress(1), 0u);
    EXPECT_EQ(q.GetHostname(-1), "");
    // The five answers have positions 0 to 4, so 5 is the first one past the end.
    EXPECT_EQ(q.GetAnswerType(5), 0);
}

TEST(DNSQueryUnitTest, ResponseCodesDecideSuccess) {
    struct Case {
        int RCode;
        int QType;
        bool WithAnswer;
        bool Expected;
    } cases[] = {
        {3, 1, false, true},   // name error: answered, no records
        {2, 1, true, false},   // server failure
        {5, 15, true, false},  // refused
        {0, 1, false, false},  // an A question needs an address
        {0, 15, false, true},  // other types may come back empty
        {0, 1, true, true},
    };
    for (const Case& c : cases) {
        TDnsTestServer s([&](const std::string& q, bool) {
            std::vector<TDnsRecord> a;
            // The replies with codes 2 and 5 carry a proper record, so it is the code that makes
            // them fail and not an empty answer. Code 3 succeeds without a record, even for an A
            // question.
            if (c.WithAnswer) a.push_back({static_cast<uint16_t>(c.QType), c.QType == 1 ? ARecordData(1, 2, 3, 4) : MXRecordData(1, "mx")});
            return DnsReply(q, c.RCode, a);
        });
        TDnsQuery q;
        Aim(q, s);
        EXPECT_EQ(q.DNSLookup("x.test", c.QType), c.Expected) << c.RCode << "/" << c.QType;
        if (c.Expected) {
            EXPECT_EQ(q.ResponseCode(), c.RCode);
        }
    }
}

TEST(DNSQueryUnitTest, ReplyForAnotherIdIsRefusedUnlessIgnored) {
    TDnsTestServer s([](const std::string& q, bool) { return DnsReply(q, 0, {{1, ARecordData(1, 2, 3, 4)}}, false, 1); });
    TDnsQuery q;
    Aim(q, s);
    // No acceptable reply will come, so the lookup may have to wait until the time is up; one
    // second keeps the test short.
    q.SetTimeOut(1);
    EXPECT_FALSE(q.DNSLookup("x.test", 1));
    ASSERT_FALSE(q.ResponseBuf().empty());
    // The refused reply stays in the buffer, and true switches the comparison of ids off. The
    // address decoded now shows that the id was the one thing wrong with it.
    EXPECT_TRUE(q.ProcessResponse(true));
    EXPECT_EQ(Dotted(q.GetAddress(0)), "1.2.3.4");
}

TEST(DNSQueryUnitTest, TruncatedReplyIsAskedAgainOverTcp) {
    TDnsTestServer s([](const std::string& q, bool tcp) {
        // The UDP reply is empty and marked as truncated, so the 60 addresses can only have come
        // over TCP.
        if (!tcp) return DnsReply(q, 0, {}, true);
        std::vector<TDnsRecord> many;
        for (int i = 0; i < 60; ++i) many.push_back({1, ARecordData(10, 0, 0, static_cast<uint8_t>(i))});
        return DnsReply(q, 0, many);
    });
    TDnsQuery q;
    Aim(q, s);
    ASSERT_TRUE(q.DNSLookup("big.test", 1));
    const auto queries = s.Queries();
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_FALSE(queries[0].Tcp);
    EXPECT_TRUE(queries[1].Tcp);
    // TCP is used for the repeated question alone; afterwards the object is back on UDP for the
    // next lookup.
    EXPECT_EQ(q.SocketType(), stUDP);
    // At most 51 addresses are kept; the rest are answers without a tag.
    EXPECT_EQ(q.ResponseANCount(), 60);
    EXPECT_EQ(q.ARecordCount(), 51);
    // The addresses at positions 0 to 50 are kept. Answer 51 is still counted in ResponseANCount,
    // but its tag of -1 says that no list entry belongs to it.
    EXPECT_EQ(Dotted(q.GetAddress(50)), "10.0.0.50");
    EXPECT_EQ(q.GetAnswerTag(51), -1);
}

TEST(DNSQueryUnitTest, AtMostElevenNamesAreKept) {
    TDnsTestServer s([](const std::string& q, bool) {
        std::vector<TDnsRecord> names;
        for (int i = 0; i < 20; ++i) names.push_back({12, WireName("h" + std::to_string(i) + ".test")});
        return DnsReply(q, 0, names);
    });
    TDnsQuery q;
    Aim(q, s);
    ASSERT_TRUE(q.PTRLookup("192.0.2.1", true));
    // The four parts of the address are reversed in front of in-addr.arpa, as reverse lookups
    // require.
    EXPECT_EQ(testing::QueryName(s.Queries()[0].Bytes), "1.2.0.192.in-addr.arpa");
    EXPECT_EQ(q.PTRRecordCount(), 11);
    // The first eleven names, h0 to h10, are the ones that stay, and they are read through the
    // same getter as CNAME and TXT values.
    EXPECT_EQ(q.GetHostname(10), "h10.test");
}

TEST(DNSQueryUnitTest, MalformedRepliesFailWithoutCrashing) {
    // The first reply depends on the length of the name asked below. Its data starts at offset 39,
    // or 0x27: 12 bytes of header, 15 of question for "loop.test", and 12 in front of the data.
    // Asking another name length would move the data away from where the pointer leads.
    const std::vector<std::function<std::string(const std::string&)>> replies = {
        // A name whose pointer leads to itself.
        [](const std::string& q) { return DnsReply(q, 0, {{5, std::string("\xC0\x27", 2)}}); },
        // Two pointers that lead to each other.
        [](const std::string& q) {
            std::string r = DnsReply(q, 0, {{1, ARecordData(1, 2, 3, 4)}});
            // Offset 12 is where the question's name begins, and 0xC00C is a pointer to offset 12.
            r[12] = '\xC0';
            r[13] = '\x0C';
            return r;
        },
        // An answer that promises more data than the reply holds.
        [](const std::string& q) {
            std::string r = DnsReply(q, 0, {{1, ARecordData(1, 2, 3, 4)}});
            // Two of the four address bytes are cut off, while the record's length field still
            // says 4.
            r.resize(r.size() - 2);
            return r;
        },
        // More answers counted than present.
        [](const std::string& q) {
            std::string r = DnsReply(q, 0, {{1, ARecordData(1, 2, 3, 4)}});
            // Byte 7 is the low half of the answer count, so the header now claims nine answers
            // where one is present.
            r[7] = 9;
            return r;
        },
        // A pointer beyond the end.
        [](const std::string& q) { return DnsReply(q, 0, {{5, std::string("\xFF\xFF", 2)}}); },
        // Not a reply.
        [](const std::string& q) {
            std::string r = DnsReply(q, 0, {});
            // The top bit of byte 2 marks a message as a reply; clearing it makes this look like a
            // query.
            r[2] = 0;
            return r;
        },
    };
    for (size_t i = 0; i < replies.size(); ++i) {
        TDnsTestServer s([&](const std::string& q, bool) { return replies[i](q); });
        TDnsQuery q;
        Aim(q, s);
        q.SetTimeOut(1);
        // The question is of type 5 and not 1, so the rule that an A question needs an address
        // cannot be what makes these lookups fail.
        EXPECT_FALSE(q.DNSLookup("loop.test", 5)) << i;
    }
}

TEST(DNSQueryUnitTest, ServersAreAskedLastFirstThenInOrder) {
    std::vector<std::unique_ptr<TDnsTestServer>> servers;
    std::mutex lock;
    std::vector<int> order;
    for (int i = 0; i < 3; ++i)
        servers.push_back(std::make_unique<TDnsTestServer>([&, i](const std::string& q, bool) {
            {
                std::lock_guard<std::mutex> g(lock);
                // The number i is captured by value because the loop variable changes and is gone
                // by the time a handler runs. The lock guards the list, which handlers of three
                // servers append to.
                order.push_back(i);
            }
            return DnsReply(q, i == 2 ? 0 : 2, {{1, ARecordData(1, 1, 1, static_cast<uint8_t>(i))}});
        }));
    TDNSQueryProperties props;
    props.Retry = 1;
    props.Timeout = 5;
    props.ServerCount = 3;
    for (int i = 0; i < 3; ++i) props.Server[i] = servers[static_cast<size_t>(i)]->Address();
    // The search starts at the server that answered last. Server 1 fails, then the list is taken
    // from its beginning without asking 1 a second time, which gives 1, 0, 2.
    props.Last = 1;
    TDnsQuery q;
    q.Properties = &props;
    ASSERT_TRUE(q.DNSLookup("x.test", 1));
    EXPECT_EQ(order, (std::vector<int>{1, 0, 2}));
    // The server that gave a good answer is remembered, so the next lookup using these properties
    // would start there.
    EXPECT_EQ(props.Last.load(), 2);
    EXPECT_EQ(Dotted(q.GetAddress(0)), "1.1.1.2");
}

TEST(DNSQueryUnitTest, NoReplyAndNoServerAreFailures) {
    // An empty string from the handler means that no reply is sent.
    TDnsTestServer silent([](const std::string&, bool) { return std::string(); });
    TDnsQuery q;
    Aim(q, silent);
    q.SetTimeOut(1);
    std::vector<std::string> lines;
    // The hook's function captures nothing and reaches the local list through this static pointer,
    // which needs no capture.
    static std::vector<std::string>* sink;
    sink = &lines;
    DNSLogHook = [](const std::string& Line) { sink->push_back(Line); };
    EXPECT_FALSE(q.DNSLookup("x.test", 1));
    // With no attempts allowed the lookup has to report failure and not success by default.
    q.SetRetryCount(0);
    EXPECT_FALSE(q.DNSLookup("x.test", 1));
    // The hook must be cleared before the test ends, since lines is destroyed then and a later
    // lookup would write into it.
    DNSLogHook = nullptr;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Communication error with DNS server 127.0.0.1 Timeout", 0), 0u) << lines[0];
    EXPECT_NE(lines[1].find("x.test(A)-> res=0"), std::string::npos) << lines[1];
}

TEST(DNSQueryUnitTest, NamesWithCompressionAndCharacterStrings) {
    // "a.b" then a second name "c" + pointer to "b".
    const std::string msg = std::string("\x01" "a\x01" "b\x00", 5) + std::string("\x01" "c\xC0\x02", 4);
    std::string name;
    // The return value is the offset just after the name: two labels of two bytes each and the
    // closing zero make 5.
    EXPECT_EQ(TDnsQuery::ExtractName(msg, 0, name, false, false), 5u);
    EXPECT_EQ(name, "a.b");
    // The name continues at offset 2 through the pointer, yet the result is 9, the end of the
    // two-byte pointer and not of the place it leads to. Records that follow a compressed name are
    // found this way.
    EXPECT_EQ(TDnsQuery::ExtractName(msg, 5, name, false, false), 9u);
    EXPECT_EQ(name, "c.b");
    // With true a single length-prefixed string is read, so decoding stops after "a" at offset 2.
    EXPECT_EQ(TDnsQuery::ExtractName(msg, 0, name, true, false), 2u);
    EXPECT_EQ(name, "a");
    EXPECT_EQ(TDnsQuery::EncodeName("mail.example.org"), WireName("mail.example.org"));
}

// The second reply is truncated over UDP and over TCP: the lookup answers
// with no records, never with the first lookup's.
TEST(DNSQueryUnitTest, TruncatedRepliesLeaveNoEarlierRecords) {
    std::atomic<int> round{0};
    TDnsTestServer s([&](const std::string& q, bool) {
        if (round.load() == 0) return DnsReply(q, 0, {{1, ARecordData(1, 2, 3, 4)}, {15, MXRecordData(5, "mx.test")}});
        return DnsReply(q, 0, {{1, ARecordData(9, 9, 9, 9)}}, /*Truncated=*/true);
    });
    TDnsQuery q;
    Aim(q, s);
    ASSERT_TRUE(q.DNSLookup("x.test", 255));
    ASSERT_EQ(q.ARecordCount(), 1);
    round = 1;
    EXPECT_TRUE(q.DNSLookup("x.test", 255));
    EXPECT_EQ(q.ResponseANCount(), 0);
    EXPECT_EQ(q.ARecordCount(), 0);
    EXPECT_EQ(q.MXRecordCount(), 0);
    EXPECT_EQ(q.GetAddress(0), 0u);
    EXPECT_EQ(q.GetMXExchange(0), "");
    EXPECT_EQ(q.GetAnswerName(0), "");
}

TEST(DNSQueryUnitTest, NamesThatCannotBeSentAsTheyAreAreNotAsked) {
    TDnsTestServer s([](const std::string& q, bool) { return DnsReply(q, 0, {{15, MXRecordData(1, "mx")}}); });
    // A label may have 63 bytes. Three of them with their dots make 192, so a last label of 61
    // reaches the permitted 253, and one of 62 goes over it.
    const std::string label63(63, 'a');
    struct Case {
        std::string name;
        bool asked;
        const char* sent;  // the name the server sees
    } cases[] = {
        {label63 + ".test", true, nullptr},
        {"mail.test.", true, "mail.test"},
        {std::string(64, 'a') + ".test", false, nullptr},
        {"mail..test", false, nullptr},
        {".mail.test", false, nullptr},
        {"mail.test..", false, nullptr},
        {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'd'), true, nullptr},  // 253 bytes
        {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'd'), false, nullptr},
    };
    for (const Case& c : cases) {
        // The server is shared by the cases, so its count is compared with the one before. A
        // refused name must leave it unchanged, which shows that the lookup failed before sending
        // anything.
        const size_t before = s.Queries().size();
        TDnsQuery q;
        Aim(q, s);
        EXPECT_EQ(q.DNSLookup(c.name, 15), c.asked) << c.name;
        const auto queries = s.Queries();
        ASSERT_EQ(queries.size(), before + (c.asked ? 1 : 0)) << c.name;
        if (c.asked) {
            EXPECT_EQ(testing::QueryName(queries.back().Bytes), c.sent ? c.sent : c.name);
        }
    }
}

// A forged reply with the right id from another port is dropped, and the
// retry goes to the server, not to the forger.
TEST(DNSQueryUnitTest, RepliesFromAnotherSenderAreDropped) {
    std::atomic<int> count{0};
    TDnsTestServer s([&](const std::string& q, bool) {
        // The first query goes unanswered by the server itself.
        if (count.fetch_add(1) == 0) return std::string();
        return DnsReply(q, 0, {{1, ARecordData(1, 2, 3, 4)}});
    });
    const TSocket forger = WsSocket(FAMILY_INET, SOCKTYPE_DGRAM, 0);
    // The other socket answers with the query's own bytes, so its reply has the right id and
    // question. The sender's address is what tells it apart.
    s.BeforeUdpReply = [&](const TSockAddrStorage& from, int32_t len, const std::string& q) {
        const std::string forged = DnsReply(q, 0, {{1, ARecordData(6, 6, 6, 6)}});
        WsSendTo(forger, forged.data(), static_cast<int32_t>(forged.size()), from, len);
    };
    TDnsQuery q;
    Aim(q, s);
    q.SetTimeOut(1);
    q.SetRetryCount(2);
    ASSERT_TRUE(q.DNSLookup("x.test", 1));
    EXPECT_EQ(Dotted(q.GetAddress(0)), "1.2.3.4");
    EXPECT_EQ(s.Queries().size(), 2u);
    // The hook uses the socket, so it is removed before the socket is closed.
    s.BeforeUdpReply = nullptr;
    WsCloseSocket(forger);
}

TEST(DNSQueryUnitTest, TcpReplySplitOverSeveralWritesIsReadWhole) {
    TDnsTestServer s([](const std::string& q, bool tcp) {
        if (!tcp) return DnsReply(q, 0, {}, true);
        std::vector<TDnsRecord> many;
        for (int i = 0; i < 20; ++i) many.push_back({1, ARecordData(10, 0, 0, static_cast<uint8_t>(i))});
        return DnsReply(q, 0, many);
    });
    // Twenty address records take more than 300 bytes, so the reply arrives in at least four
    // writes. A reader that took the first piece for the whole message would miss records.
    s.TcpPieceSize = 100;
    TDnsQuery q;
    Aim(q, s);
    ASSERT_TRUE(q.DNSLookup("big.test", 1));
    EXPECT_EQ(q.ARecordCount(), 20);
    EXPECT_EQ(Dotted(q.GetAddress(19)), "10.0.0.19");
}

TEST(DNSQueryUnitTest, ServiceAndNamingAuthorityRecordsAreDecoded) {
    // "sip.test" at 12, then an SRV and a NAPTR whose names point back to it.
    const std::string head(12, '\0');
    // The 12 zero bytes stand in for a header, so that "sip.test" lies at offset 12 and the
    // pointer 0xC00C in both records leads to it.
    const std::string base = head + WireName("sip.test");
    std::string srv;
    testing::PutWord16(srv, 10);
    testing::PutWord16(srv, 60);
    testing::PutWord16(srv, 5060);
    srv += std::string("\x03" "pbx\xC0\x0C", 6);
    std::string naptr;
    testing::PutWord16(naptr, 100);
    testing::PutWord16(naptr, 50);
    // Three strings, each with its length in front: "S", "SIP+D2U" and an empty one. Together they
    // take 2 + 8 + 1 = 11 bytes.
    naptr += std::string("\x01" "S" "\x07" "SIP+D2U" "\x00", 11);
    naptr += std::string("\x04" "_sip\x04" "_udp\xC0\x0C", 12);
    const std::string msg = base + srv + naptr;
    int32_t priority = 0, weight = 0, port = 0;
    std::string target;
    const size_t srvAt = base.size();
    // The name takes 10 bytes, so the SRV data runs from offset 22 to 34: six bytes of numbers,
    // "pbx" with its length, and the pointer.
    EXPECT_EQ(TDnsQuery::DecodeSRVData(msg, srvAt, priority, weight, port, target), srvAt + srv.size());
    EXPECT_EQ(priority, 10);
    EXPECT_EQ(weight, 60);
    EXPECT_EQ(port, 5060);
    EXPECT_EQ(target, "pbx.sip.test");
    int32_t order = 0, preference = 0;
    // regexp starts as "x" to show that an empty string in the record replaces the old value.
    std::string flags, service, regexp = "x", replacement;
    const size_t naptrAt = srvAt + srv.size();
    EXPECT_EQ(TDnsQuery::DecodeNAPTRData(msg, naptrAt, order, preference, flags, service, regexp, replacement),
              msg.size());
    EXPECT_EQ(order, 100);
    EXPECT_EQ(preference, 50);
    EXPECT_EQ(flags, "S");
    EXPECT_EQ(service, "SIP+D2U");
    EXPECT_EQ(regexp, "");
    EXPECT_EQ(replacement, "_sip._udp.sip.test");
    // Every cut short of the record's end fails cleanly.
    for (size_t cut = srvAt; cut < naptrAt; ++cut)
        EXPECT_THROW(TDnsQuery::DecodeSRVData(msg.substr(0, cut), srvAt, priority, weight, port, target),
                     EDNSFormatError)
            << cut;
    // The cuts run from no data at all, 34 bytes, to one byte short of the end, 60. They fall
    // inside the numbers, the strings, the labels and the pointer in turn.
    for (size_t cut = naptrAt; cut < msg.size(); ++cut)
        EXPECT_THROW(TDnsQuery::DecodeNAPTRData(msg.substr(0, cut), naptrAt, order, preference, flags, service,
                                                regexp, replacement),
                     EDNSFormatError)
            << cut;
}

} // namespace
} // namespace corvane
