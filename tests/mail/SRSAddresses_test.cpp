// SRS addresses: parsing, the day stamp, the hash against a reference
// written from its definition, forwarding through one and two hops, the
// reversal that decodes only what this server signed recently, addresses
// made by python3-srs, and BATV tags.
#include "mail/SRSAddresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/SystemDates.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

// Exercises the SRS functions by feeding the result of one into the next. Parsing, day stamps and
// the hash are checked on their own, the hash against a Python process; the forwarding test then
// uses SRSHash to build its expected addresses, and the reversal tests take what SRSForwardAt
// returns and expect either the original sender or the address unchanged. Times are passed in as
// Unix seconds, so results don't depend on the clock, except where the Python peer stamps an
// address itself. The tests share only constants, and each question to the peer runs in a process
// of its own.
constexpr int64_t Day = 86400;
// 2026-12-14 12:00 UTC: day 20801, day stamp 321 = "KB".
constexpr int64_t Noon = 20801 * Day + 43200;

const std::string PeerScript = std::string(CORVANE_TEST_DATA) + "/srs_peer.py";

// Asks the peer one tab-separated request; its one line of answer.
std::string AskPeer(const std::vector<std::string>& Request) {
    testing::TChildProcess py;
    // A failed start is returned as text, so the caller's comparison fails and prints the reason.
    if (!py.Start("/usr/bin/python3", {PeerScript})) return "ERROR python3 did not start";
    std::string line;
    // The tab is left out while the line is still empty, so the first element must not be empty.
    // Later ones may be: {"hash", "", "AA", "", "x", ""} becomes "hash", two tabs, "AA", two tabs,
    // "x" and a final tab, and the peer can still count its fields.
    for (const std::string& f : Request) line += (line.empty() ? "" : "\t") + f;
    py.WriteLine(line);
    const std::string answer = py.ReadLine();
    return answer;
}

// One address with the outcome expected for each field. An empty string demands an empty field; it
// doesn't mean the field goes unchecked.
struct TParseCase {
    const char* Address;
    bool IsSRS, IsSRS0;
    const char *LocalPart, *Domain, *OrigDomain, *TimeStamp, *Hash, *FirstHop;
};

TEST(SRSAddresses, ParsesEachForm) {
    const TParseCase cases[] = {
        {"<SRS0+0123456789abcdef=KB=example.org=alice@fwd.net>", true, true, "alice", "fwd.net", "example.org", "KB",
         "0123456789abcdef", ""},
        // Lower case prefix and "=" or "-" as its separator.
        {"srs0=h=AA=example.org=alice@fwd.net", true, true, "alice", "fwd.net", "example.org", "AA", "h", ""},
        {"Srs0-h=AA=example.org=alice@fwd.net", true, true, "alice", "fwd.net", "example.org", "AA", "h", ""},
        // The carried local part keeps its own "=" signs.
        {"SRS0+h=AA=example.org=a=b=c@fwd.net", true, true, "a=b=c", "fwd.net", "example.org", "AA", "h", ""},
        {"SRS1+first.net=h=KB=example.org=alice@second.net", true, false, "alice", "second.net", "example.org", "KB",
         "h", "first.net"},
        // A sender without a domain leaves its field empty.
        {"SRS0+h=KB==alice@fwd.net", true, true, "alice", "fwd.net", "", "KB", "h", ""},
        // Not SRS: only the local part and the domain.
        {"<alice@example.org>", false, false, "alice", "example.org", "", "", "", ""},
        {"SRS2+h=KB=example.org=alice@fwd.net", false, false, "SRS2+h=KB=example.org=alice", "fwd.net", "", "", "",
         ""},
        {"SRS0", false, false, "SRS0", "", "", "", "", ""},
        {"SRS0x", false, false, "SRS0x", "", "", "", "", ""},
        // Too few fields: the missing ones are empty.
        {"SRS0+h@fwd.net", true, true, "", "", "", "", "h@fwd.net", ""},
    };
    for (const TParseCase& c : cases) {
        SCOPED_TRACE(c.Address);
        // Both functions must agree on what counts as SRS, also for an address with too few
        // fields, which is still SRS by its prefix.
        EXPECT_EQ(IsSRSAddress(c.Address), c.IsSRS);
        // A new record for each case, so no field can be left over from the address before. The
        // fields are compared even when the parse answers false, because a plain address still
        // yields its local part and domain.
        TSRSAddressParts p;
        EXPECT_EQ(ParseSRSAddress(c.Address, p), c.IsSRS);
        EXPECT_EQ(p.IsSRS0, c.IsSRS0);
        EXPECT_EQ(p.LocalPart, c.LocalPart);
        EXPECT_EQ(p.Domain, c.Domain);
        EXPECT_EQ(p.OrigDomain, c.OrigDomain);
        EXPECT_EQ(p.TimeStamp, c.TimeStamp);
        EXPECT_EQ(p.Hash, c.Hash);
        EXPECT_EQ(p.FirstHop, c.FirstHop);
    }
}

TEST(SRSAddresses, FieldsAreCutToTheirLengths) {
    const std::string local(100, 'l'), domain(200, 'd');
    TSRSAddressParts p;
    // Each field is longer than its limit. Cutting one must neither fail the parse nor shift the
    // next, which has to start after the "=" and not where the cut fell.
    ASSERT_TRUE(ParseSRSAddress("SRS0+" + std::string(80, 'h') + "=" + std::string(20, 'T') + "=" + domain + "=" +
                                    local + "@" + domain,
                                p));
    EXPECT_EQ(p.LocalPart, local.substr(0, 63));
    EXPECT_EQ(p.Domain, domain.substr(0, 127));
    EXPECT_EQ(p.OrigDomain, domain.substr(0, 127));
    EXPECT_EQ(p.TimeStamp.size(), 15u);
    EXPECT_EQ(p.Hash.size(), 63u);
}

TEST(SRSAddresses, DayStamps) {
    // A stamp is two base-32 digits, A to Z for 0 to 25 and 2 to 7 for 26 to 31, high digit first:
    // 321 is 10 * 32 + 1, so K and B; 1023 is 31 * 32 + 31, so "77". Days outside 0 to 1023 have
    // no stamp and give an empty string.
    const struct {
        int32_t Day;
        const char* Stamp;
    } cases[] = {{0, "AA"}, {1, "AB"}, {31, "A7"}, {32, "BA"}, {321, "KB"}, {1023, "77"}, {-1, ""}, {1024, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Day);
        EXPECT_EQ(EncodeSRSDay(c.Day), c.Stamp);
        // Days without a stamp can't make the round trip: the empty string decodes to -1, whatever
        // day it came from.
        if (*c.Stamp) {
            EXPECT_EQ(DecodeSRSDay(c.Stamp), c.Day);
            EXPECT_EQ(DecodeSRSDay(LowerCase(c.Stamp)), c.Day);
        }
    }
    // Refused for a length other than two, or for a character outside the alphabet, such as "1" or
    // "=".
    for (const char* bad : {"", "A", "ABC", "A1", "A="}) EXPECT_EQ(DecodeSRSDay(bad), -1) << bad;
    EXPECT_EQ(GetSRSDay(0), 0);
    EXPECT_EQ(GetSRSDay(Day - 1), 0);
    EXPECT_EQ(GetSRSDay(Day), 1);
    EXPECT_EQ(GetSRSDay(1023 * Day), 1023);
    // Day numbers wrap at 1024, so a stamp alone doesn't tell one period of 1024 days from the
    // next. Noon shows the same: 20801 - 20 * 1024 = 321.
    EXPECT_EQ(GetSRSDay(1024 * Day), 0);
    EXPECT_EQ(GetSRSDay(Noon), 321);
}

TEST(SRSAddresses, HashMatchesTheReference) {
    const std::string missing = testing::PythonModuleMissing("hashlib");
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::vector<std::vector<std::string>> cases = {
        {"s3cret", "KB", "example.org", "alice", "fwd.net"},
        {"s3cret", "kb", "example.org", "alice", "fwd.net"},  // the stamp counts in upper case
        {"", "AA", "", "x", ""},
        {"other", "77", "Example.ORG", "Bob.Smith+tag", "mx.fwd.net"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0] + " " + c[1] + " " + c[2] + " " + c[3]);
        // The arguments are secret, stamp, original domain, local part and forwarding domain. The
        // peer gets them in the same order.
        const std::string ours = SRSHash(c[0], c[1], c[2], c[3], c[4]);
        EXPECT_EQ(ours.size(), 16u);
        EXPECT_EQ(ours, AskPeer({"hash", c[0], c[1], c[2], c[3], c[4]}));
    }
    EXPECT_EQ(SRSHash("s3cret", "KB", "example.org", "alice", "fwd.net"),
              SRSHash("s3cret", "kb", "example.org", "alice", "fwd.net"));
    // "KC" is day 322, one day later, and that alone must change the hash.
    EXPECT_NE(SRSHash("s3cret", "KB", "example.org", "alice", "fwd.net"),
              SRSHash("s3cret", "KC", "example.org", "alice", "fwd.net"));
}

TEST(SRSAddresses, ForwardThroughOneAndTwoHops) {
    // Expected addresses are built with SRSHash itself, so this test proves the layout and the
    // choice of hashed fields, while the hash value rests on the reference test above.
    const std::string hash = SRSHash("k", "KB", "example.org", "alice", "fwd.net");
    const struct {
        const char *Sender, *Forwarder;
        std::string Expected;
    } cases[] = {
        {"<alice@example.org>", "fwd.net", "<SRS0+" + hash + "=KB=example.org=alice@fwd.net>"},
        {"Alice <alice@example.org.>", "fwd.net", "<SRS0+" + hash + "=KB=example.org=alice@fwd.net>"},
        {"alice", "fwd.net", "<SRS0+" + SRSHash("k", "KB", "", "alice", "fwd.net") + "=KB==alice@fwd.net>"},
        // An SRS0 sender keeps its hash and stamp and names its forwarder.
        {"<SRS0+0123456789abcdef=JA=example.org=alice@first.net>", "second.net",
         "<SRS1+first.net=0123456789abcdef=JA=example.org=alice@second.net>"},
        {"<srs0=0123456789abcdef=JA=example.org=alice@first.net>", "second.net",
         "<SRS1+first.net=0123456789abcdef=JA=example.org=alice@second.net>"},
        // An SRS1 sender only changes its domain.
        {"<SRS1+first.net=h=JA=example.org=alice@second.net>", "third.net",
         "<SRS1+first.net=h=JA=example.org=alice@third.net>"},
        // The null sender is never rewritten.
        {"<>", "fwd.net", "<>"},
        {"", "fwd.net", "<>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Sender);
        // The incoming SRS0 and SRS1 cases carry the stamp "JA", while Noon would give "KB". A
        // match therefore shows that the old stamp was carried along and not renewed.
        EXPECT_EQ(SRSForwardAt("k", c.Sender, c.Forwarder, Noon), c.Expected);
    }
    // The same sender on the same day gives the same address.
    EXPECT_EQ(SRSForwardAt("k", "alice@example.org", "fwd.net", Noon),
              SRSForwardAt("k", "alice@example.org", "fwd.net", Noon + 40000));
}

TEST(SRSAddresses, ReverseDecodesOnlyWhatThisServerSignedRecently) {
    const std::string own = SRSForwardAt("k", "alice@example.org", "fwd.net", Noon);
    // Without the angle brackets the offsets are fixed: "SRS0+" takes 0 to 4, the hash 5 to 20,
    // "=KB" 21 to 23, and the original domain with its leading "=" starts at 24. The cases below
    // cut the address at these places.
    const std::string bare = own.substr(1, own.size() - 2);
    std::string forged = bare;
    // Picks a digit that differs from the present one, so the hash is changed whatever it began
    // with.
    forged[5] = forged[5] == '0' ? '1' : '0';
    // An address that is refused must come back exactly as given, so for those cases Expected
    // repeats Address. The stamp is accepted from its own day up to 21 days later. The moved stamp
    // "KA" is day 320, one day old and inside that window, so only the hash can refuse it.
    const struct {
        const char* Name;
        std::string Address;
        int64_t Now;
        std::string Expected;
    } cases[] = {
        {"same day", own, Noon, "<alice@example.org>"},
        {"upper-case hash", "SRS0+" + UpperCase(bare.substr(5, 16)) + bare.substr(21), Noon, "<alice@example.org>"},
        {"21 days on", own, Noon + 21 * Day, "<alice@example.org>"},
        {"22 days on", own, Noon + 22 * Day, own},
        {"from tomorrow", own, Noon - Day, own},
        {"a forged hash", "<" + forged + ">", Noon, "<" + forged + ">"},
        {"another secret's hash", SRSForwardAt("other", "alice@example.org", "fwd.net", Noon), Noon,
         SRSForwardAt("other", "alice@example.org", "fwd.net", Noon)},
        // The stamp is part of what the hash signs.
        {"a moved stamp", "<SRS0+" + bare.substr(5, 16) + "=KA" + bare.substr(24) + ">", Noon,
         "<SRS0+" + bare.substr(5, 16) + "=KA" + bare.substr(24) + ">"},
        {"not SRS", "<alice@example.org>", Noon, "<alice@example.org>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(SRSReverseWith(c.Address, true, "k", c.Now), c.Expected);
        // For these addresses the flag makes no difference. It matters for SRS1 addresses, as the
        // first-hop test below shows.
        EXPECT_EQ(SRSReverseWith(c.Address, false, "k", c.Now), c.Expected);
    }
    // Without a configured secret nothing is decoded.
    const std::string unsigned0 = SRSForwardAt("", "alice@example.org", "fwd.net", Noon);
    EXPECT_EQ(SRSReverseWith(unsigned0, true, "", Noon), unsigned0);
}

TEST(SRSAddresses, AMovedBoundaryBetweenDomainAndLocalPartIsNotDecoded) {
    // In each row the signed and the forged pair run together into the same text: "bank.co" +
    // "mceo" and "bank.com" + "ceo" are both "bank.comceo". A hash over the bare joined fields
    // would be equal for both, so the hash has to depend on where one field ends.
    const struct {
        const char *Signed, *ForgedDomain, *ForgedLocal;
    } cases[] = {
        {"mceo@bank.co", "bank.com", "ceo"},
        {"ceo@bank.com", "bank.co", "mceo"},
        {"a@b.c", "b.ca", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Signed);
        const std::string own = SRSForwardAt("k", c.Signed, "fwd.example", Noon);
        // The genuine address must decode first; otherwise the refusal below would prove nothing
        // about the boundary.
        ASSERT_EQ(SRSReverseWith(own, true, "k", Noon), "<" + std::string(c.Signed) + ">");
        // The opening "<" is still there, so the hash starts at 6 and not at 5.
        const std::string hash = own.substr(6, 16);
        const std::string forged =
            "<SRS0+" + hash + "=KB=" + c.ForgedDomain + "=" + c.ForgedLocal + "@fwd.example>";
        EXPECT_EQ(SRSReverseWith(forged, true, "k", Noon), forged);
        // Compares the hashes directly, so the test doesn't pass merely because the reversal
        // refused the address for some other reason, such as the empty local part in the last row.
        EXPECT_NE(SRSHash("k", "KB", c.ForgedDomain, c.ForgedLocal, "fwd.example"), hash);
    }
}

TEST(SRSAddresses, ReverseAnSRS1AddressThroughItsFirstHop) {
    // This server made the SRS0 form, another host forwarded it on.
    const std::string srs0 = SRSForwardAt("k", "alice@example.org", "fwd.net", Noon);
    // Forwarding an SRS0 address adds no new signature, so the secret "elsewhere" leaves no trace
    // and the hash made with "k" travels on inside the SRS1 form.
    const std::string srs1 = SRSForwardAt("elsewhere", srs0, "second.net", Noon);
    ASSERT_EQ(srs1.rfind("<SRS1+fwd.net=", 0), 0u) << srs1;
    // With the flag false the reversal stops at the first hop's SRS0 address; with true it goes on
    // to decode that one too, if its hash fits.
    EXPECT_EQ(SRSReverseWith(srs1, false, "k", Noon), srs0);
    EXPECT_EQ(SRSReverseWith(srs1, true, "k", Noon), "<alice@example.org>");
    // A first hop's SRS0 signed with another secret goes back to that hop.
    const std::string foreign0 = SRSForwardAt("theirs", "alice@example.org", "fwd.net", Noon);
    const std::string foreign1 = SRSForwardAt("k", foreign0, "second.net", Noon);
    EXPECT_EQ(SRSReverseWith(foreign1, true, "k", Noon), foreign0);
}

TEST(SRSAddresses, AddressesOfPythonSRSParseIntoTheSameFields) {
    const std::string missing = testing::PythonModuleMissing("SRS");
    if (!missing.empty()) GTEST_SKIP() << missing;
    for (const char* sender : {"alice@example.org", "Bob.Smith@Sub.Example.com", "x=y@example.net"}) {
        SCOPED_TRACE(sender);
        // The peer stamps with its own clock. The day is read before and after the question, and
        // either is accepted, so a midnight in between doesn't fail the test.
        const int32_t before = GetSRSDay(DateTimeToUnixTime(Now()));
        const std::string answer = AskPeer({"srs0", "k", sender, "fwd.example.net"});
        const int32_t after = GetSRSDay(DateTimeToUnixTime(Now()));
        // The answer is the address, a tab and the stamp. An error text has no tab and is shown by
        // the assertion.
        const size_t tab = answer.find('\t');
        ASSERT_NE(tab, std::string::npos) << answer;
        const std::string address = answer.substr(0, tab), stamp = answer.substr(tab + 1);
        TSRSAddressParts p;
        ASSERT_TRUE(ParseSRSAddress(address, p)) << address;
        EXPECT_TRUE(p.IsSRS0);
        const std::string s = sender;
        EXPECT_EQ(p.LocalPart, s.substr(0, s.find('@')));
        EXPECT_EQ(p.OrigDomain, s.substr(s.find('@') + 1));
        EXPECT_EQ(p.Domain, "fwd.example.net");
        EXPECT_EQ(p.TimeStamp, stamp);
        EXPECT_TRUE(p.TimeStamp == EncodeSRSDay(before) || p.TimeStamp == EncodeSRSDay(after)) << p.TimeStamp;
        // The hash starts after the five characters of prefix and separator and runs to the next
        // "=".
        EXPECT_EQ(p.Hash, address.substr(5, address.find('=', 5) - 5));
        // Their hash is not ours: such an address is used as it stands.
        EXPECT_EQ(SRSReverseWith(address, true, "k", Noon), "<" + address + ">");
    }
}

TEST(SRSAddresses, BATVTags) {
    // An empty Expected means the address is refused. Tags of 9 and 10 characters are taken, and
    // an accepted address comes back in lower case and in angle brackets. The shortest case taken
    // is "prvs=" (5), a tag of 10, "=" and one character, 17 in all.
    const struct {
        const char *Address, *Expected;
    } cases[] = {
        {"<prvs=0123456789=Alice@Example.org>", "<alice@example.org>"},
        {"PRVS=012345678=alice@example.org", "<alice@example.org>"},
        {"prvs=01234567=alice@example.org", ""},    // an 8-character tag
        {"prvs=0123456789=a", "<a>"},               // 17 characters
        {"prvs=0123456789=", ""},                   // 16 characters
        {"prvs-0123456789=alice@example.org", ""},
        {"alice@example.org", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Address);
        // Starts out filled, so a refusal has to clear the result and not just leave it alone.
        std::string result = "x";
        EXPECT_EQ(DecodeBATV(c.Address, result), *c.Expected != 0);
        EXPECT_EQ(result, c.Expected);
    }
}

} // namespace
} // namespace corvane
