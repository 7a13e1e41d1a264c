/*
 * Exercises the DNS code against a hosts file, a reply cache and a local scripted server, so no
 * outside network is needed. A server lambda turns a query into a reply, and TDNSSettings points
 * the global DNSProperties at that server, which is how free functions without a settings argument
 * reach it. The settings, hosts file name, resolver file name and failure record are process-wide,
 * so tests that change them put them back at the end. The cache and back-off tests pass time
 * stamps in, and so check ageing without sleeping.
 */
#include "net/DNSUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "DnsTestServer.h"
#include "support/TempFolder.h"
#include "net/WinsockExtras.h"
#include "platform/Paths.h"

namespace corvane {
namespace {

using testing::ARecordData;
using testing::DnsReply;
using testing::MXRecordData;
using testing::TDnsRecord;
using testing::TDnsTestServer;
using testing::TXTRecordData;

// TDateTime counts in days, so a second is 1/86400 of one; 300 seconds come to about 0.00347.
constexpr double Second = 1.0 / 86400.0;

std::unique_ptr<TDNSQueryCacheItem> Item(int32_t Type, const std::string& Query, TDateTime Stamp, double TTLSeconds,
                                         const std::string& Response = "x") {
    auto i = std::make_unique<TDNSQueryCacheItem>();
    i->QueryType = Type;
    i->Query = Query;
    i->TimeStamp = Stamp;
    i->TTL = TTLSeconds * Second;
    i->Response = Response;
    return i;
}

// Installs process-wide DNS settings for one test and removes them after.
class TDNSSettings {
public:
    explicit TDNSSettings(const std::vector<std::string>& Servers, bool UseCache = false) {
        FProps.Retry = 1;
        FProps.Timeout = 5;
        FProps.UseCache = UseCache;
        FProps.CacheObject = new TDNSQueryCacheObject;
        for (const auto& s : Servers) FProps.Server[FProps.ServerCount++] = s;
        // The global points into this object, so it must outlive the lookups made through it. Two
        // instances must not overlap: the second would replace the first's settings, and whichever
        // is destroyed first would null the pointer.
        DNSProperties = &FProps;
        // A failure recorded by an earlier test could otherwise make DNSAvailable() false here and
        // hold questions back.
        RecordDNSSuccess();
    }
    ~TDNSSettings() {
        // The destructor body runs before FProps is destroyed, so the global is not left pointing
        // at a dead member.
        DNSProperties = nullptr;
        RecordDNSSuccess();
    }
    TDNSQueryProperties& Props() { return FProps; }

private:
    TDNSQueryProperties FProps;
};

TEST(DNSCleverCacheTest, EvictsTheOldestValidItemBeyondTheLimit) {
    TDNSCleverCache cache;
    const TDateTime now = Now();
    // All stamps are equal, so the age that decides eviction is the order of insertion, h0 first.
    for (int i = 0; i < MaxCacheItems; ++i) cache.SetItem(Item(1, "h" + std::to_string(i), now, 300).release());
    EXPECT_EQ(cache.Count(), MaxCacheItems);
    // Replacing a key keeps the count; the replaced item is only invalidated.
    cache.SetItem(Item(1, "H0", now, 300, "new").release());
    EXPECT_EQ(cache.Count(), MaxCacheItems);
    // The item was stored as H0 and is found as h0, so keys ignore letter case. GetItemAt hands
    // over an object the caller must delete, hence the unique_ptr here and below.
    std::unique_ptr<TDNSQueryCacheItem> got{cache.GetItemAt(1, "h0", now)};
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Response, "new");
    // A new key drops h1, the oldest valid item (h0's first item is dead).
    cache.SetItem(Item(1, "fresh", now, 300).release());
    EXPECT_EQ(cache.Count(), MaxCacheItems);
    EXPECT_EQ(std::unique_ptr<TDNSQueryCacheItem>(cache.GetItemAt(1, "h1", now)), nullptr);
    EXPECT_NE(std::unique_ptr<TDNSQueryCacheItem>(cache.GetItemAt(1, "h2", now)), nullptr);
    EXPECT_NE(std::unique_ptr<TDNSQueryCacheItem>(cache.GetItemAt(1, "h0", now)), nullptr);
    // Keys differ by type.
    EXPECT_EQ(std::unique_ptr<TDNSQueryCacheItem>(cache.GetItemAt(15, "h2", now)), nullptr);
}

TEST(DNSCleverCacheTest, ReplacedItemsAreCompactedAway) {
    TDNSCleverCache cache;
    const TDateTime now = Now();
    for (int i = 0; i < 300; ++i) cache.SetItem(Item(1, "same", now, 300).release());
    EXPECT_EQ(cache.Count(), 1);
    // Of 300 stores, 299 leave a dead item behind. The bound works out at 103, so dead items must
    // be dropped along the way rather than kept until the cache goes.
    EXPECT_LE(cache.StoredCount(), 2 * 1 + 100 + 1);
}

TEST(DNSQueryCacheTest, CachedRepliesAgeAndExpire) {
    TDnsQuery builder;
    // A complete wire message is needed, because LoadFromCacheItem takes the addresses and TTLs
    // from the stored reply. Here it holds one question and one answer with a TTL of 300.
    const std::string reply = builder.BuildRequestHeader(7, 16, true, 1, 1, 0, 0) +
                              builder.BuildQuestionSection("host.test", 1, 1) +
                              builder.BuildAnswer("host.test", 1, 1, 300, ARecordData(10, 1, 2, 3));
    TDNSCleverCache cache;
    const TDateTime stored = Now();
    cache.SetItem(Item(1, "host.test", stored, 300, reply).release());
    std::unique_ptr<TDNSQueryCacheItem> item{cache.GetItemAt(1, "host.test", stored + 100 * Second)};
    ASSERT_TRUE(item);
    TDNSQueryCache q(nullptr, false);
    ASSERT_TRUE(q.LoadFromCacheItem(*item, stored + 100 * Second));
    // The record's TTL is reduced by the time spent in the cache: 300 - 100 = 200.
    EXPECT_EQ(q.GetAnswerTTL(0), 200);
    EXPECT_EQ(WsInetNtoa(q.GetAddress(0)), "10.1.2.3");
    EXPECT_EQ(cache.GetItemAt(1, "host.test", stored + 301 * Second), nullptr);
}

TEST(DNSQueryCacheTest, HostsFileAnswersExactNames) {
    testing::TTempFolder dir;
    // Two names share the first address, and the trailing comment must not become a name. The
    // other lines must give no answer: an IPv6 address, an octet above 255, the all-ones address,
    // a two-part form and a leading zero.
    const std::string hosts = dir.AddFile("hosts", "# comment line\n10.0.0.5 alpha beta # the pair\n"
                                                   "::1 six\n300.1.1.1 bad\n255.255.255.255 all\n"
                                                   "127.1 short\n010.0.0.1 octal\n");
    SetHostsFileNameForTesting(FromOsPath(hosts));
    TDNSQueryCacheObject cache;
    struct Case {
        const char* Name;
        bool Found;
        const char* Address;
    } cases[] = {{"alpha", true, "10.0.0.5"}, {"beta", true, "10.0.0.5"}, {"ALPHA", false, ""},
                 {"six", false, ""},          {"bad", false, ""},         {"all", false, ""},
                 {"short", false, ""},        {"octal", false, ""},       {"localhost", true, "127.0.0.1"}};
    // Unlike cache keys, hosts names match by exact case, so ALPHA misses. localhost is found
    // although the file does not list it.
    for (const Case& c : cases) {
        TDNSQueryCache q(nullptr, false);
        EXPECT_EQ(cache.GetHostsItem(c.Name, q), c.Found) << c.Name;
        if (!c.Found) continue;
        EXPECT_EQ(WsInetNtoa(q.GetAddress(0)), c.Address);
        EXPECT_EQ(q.GetAnswerTTL(0), 60);
        EXPECT_EQ(q.ResponseID(), 0);
    }
    SetHostsFileNameForTesting("");
}

// Lookups that start together while the file is first read, and while the
// list is cleared and read again, all find a listed name.
TEST(DNSQueryCacheTest, ConcurrentHostsLookupsSeeTheWholeFile) {
    testing::TTempFolder dir;
    std::string content;
    constexpr int Names = 1000;
    // Splitting i over two octets keeps both below 256: name999 gets 10.0.3.231.
    for (int i = 0; i < Names; ++i) content += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                                               " name" + std::to_string(i) + "\n";
    SetHostsFileNameForTesting(FromOsPath(dir.AddFile("hosts", content)));
    TDNSQueryCacheObject cache;
    constexpr int Threads = 8, Rounds = 50;
    std::latch start(Threads + 1);
    std::atomic<int> missed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < Threads; ++t)
        readers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int r = 0; r < Rounds; ++r) {
                // Picks among the last 100 lines, name999 down to name900, since a list still
                // being filled would lack these. Thread 1 in round 0 asks for name949.
                const int i = Names - 1 - (t * Rounds + r) % 100;
                TDNSQueryCache q(nullptr, false);
                if (!cache.GetHostsItem("name" + std::to_string(i), q)) ++missed;
            }
        });
    start.arrive_and_wait();
    for (int r = 0; r < Rounds; ++r) cache.Clear();
    for (auto& t : readers) t.join();
    EXPECT_EQ(missed.load(), 0);
    SetHostsFileNameForTesting("");
}

TEST(DNSQueryCacheTest, LookupsGoToHostsThenCacheThenNetwork) {
    testing::TTempFolder dir;
    SetHostsFileNameForTesting(FromOsPath(dir.AddFile("hosts", "10.9.9.9 fromhosts\n")));
    TDnsTestServer s([](const std::string& q, bool) {
        if (testing::QueryName(q) == "missing.test") return DnsReply(q, 3, {});
        return DnsReply(q, 0, {{1, ARecordData(192, 0, 2, 1), 600}});
    });
    {
        TDNSSettings settings({s.Address()}, /*UseCache=*/true);
        TDNSQueryCache q(nullptr, false);
        q.Properties = &settings.Props();
        ASSERT_TRUE(q.ALookup("fromhosts"));
        EXPECT_EQ(WsInetNtoa(q.GetAddress(0)), "10.9.9.9");
        ASSERT_TRUE(q.ALookup("net.test"));
        ASSERT_TRUE(q.ALookup("NET.test"));
        EXPECT_EQ(WsInetNtoa(q.GetAddress(0)), "192.0.2.1");
        // Name errors are answers too, and cached.
        ASSERT_TRUE(q.ALookup("missing.test"));
        ASSERT_TRUE(q.ALookup("missing.test"));
        EXPECT_EQ(q.ResponseCode(), 3);
        // One question for net.test and one for missing.test. The hosts name never reached the
        // server, and NET.test and the second missing.test came from the cache.
        EXPECT_EQ(s.Queries().size(), 2u);
        std::unique_ptr<TDNSQueryCacheItem> miss{settings.Props().CacheObject->Cache().GetItem(1, "missing.test")};
        ASSERT_TRUE(miss);
        // The error reply has no record to take a TTL from, and is kept for 60 seconds. TTL is in
        // days, so the division turns it back into seconds.
        EXPECT_NEAR(miss->TTL / Second, 60, 0.001);
    }
    SetHostsFileNameForTesting("");
}

TEST(DNSBackOffTest, FailuresBetweenFifteenAndTwentyFiveSecondsStopQuestions) {
    RecordDNSSuccess();
    const TDateTime t0 = 45000.0;
    RecordDNSFailure(t0);
    EXPECT_TRUE(DNSAvailable());
    RecordDNSFailure(t0 + 16 * Second);
    // 16 seconds after the first failure lies between 15 and 25, so questions stop.
    EXPECT_FALSE(DNSAvailable());
    RecordDNSFailure(t0 + 30 * Second);
    // 30 seconds is past the window: questions resume and the first failure is forgotten, its
    // stamp going back to 0.
    EXPECT_TRUE(DNSAvailable());
    EXPECT_EQ(DNSFirstFailure.load(), 0.0);
    RecordDNSFailure(t0 + 31 * Second);
    RecordDNSSuccess();
    EXPECT_EQ(DNSFirstFailure.load(), 0.0);
}

TEST(DNSLookupsTest, BlackListsHonourTrustedZonesAndReasons) {
    // 2.0.0.127 is listed in both zones, 3.0.0.127 only in zone b.
    TDnsTestServer s([](const std::string& q, bool) {
        const std::string n = testing::QueryName(q);
        const bool listed = n == "2.0.0.127.a.test" || n == "2.0.0.127.b.test" || n == "3.0.0.127.b.test";
        if (!listed) return DnsReply(q, 3, {});
        if (testing::QueryType(q) == 16) return DnsReply(q, 0, {{16, TXTRecordData({"listed in b"})}});
        return DnsReply(q, 0, {{1, ARecordData(127, 0, 0, 2)}});
    });
    TDNSSettings settings({s.Address()});
    const std::string list = "1:a.test\n0:b.test\n";
    std::string reason;
    EXPECT_TRUE(CheckDNSBlackLists("127.0.0.2", reason, 255, list, "", ""));
    EXPECT_FALSE(CheckDNSBlackLists("127.0.0.3", reason, 255, list, "", ""));
    EXPECT_EQ(reason, "b.test");
    EXPECT_FALSE(CheckDNSBlackLists("127.0.0.3", reason, 255, "b.test;spam source", "", ""));
    EXPECT_EQ(reason, "spam source");
    // With ,1 the reason is the zone's TXT record, cut to the length limit: "listed in b" becomes
    // "list".
    EXPECT_FALSE(CheckDNSBlackLists("127.0.0.3", reason, 4, "b.test,1", "", ""));
    EXPECT_EQ(reason, "list");
    EXPECT_TRUE(CheckDNSBlackLists("127.0.0.4", reason, 255, list, "", ""));
    // One zone given directly; an answer pattern that does not match clears.
    EXPECT_FALSE(CheckDNSBlackLists("127.0.0.3", reason, 255, "", "b.test", ""));
    EXPECT_TRUE(CheckDNSBlackLists("127.0.0.3", reason, 255, "", "b.test", "^127\\.0\\.0\\.9$"));
    EXPECT_FALSE(CheckDNSBlackLists("127.0.0.3", reason, 255, "", "b.test", "^127\\.0\\.0\\.2$"));
}

TEST(DNSLookupsTest, ReverseLookupAndText) {
    TDnsTestServer s([](const std::string& q, bool) {
        const std::string n = testing::QueryName(q);
        if (n == "1.2.0.192.in-addr.arpa")
            return DnsReply(q, 0, {{12, testing::WireName("first.test")}, {12, testing::WireName("last.test")}});
        if (n == "9.2.0.192.in-addr.arpa") return DnsReply(q, 5, {});
        if (n == "8.2.0.192.in-addr.arpa") return DnsReply(q, 3, {});
        return DnsReply(q, 0, {{15, MXRecordData(20, "mx2.test")}, {15, MXRecordData(10, "mx1.test")}});
    });
    TDNSSettings settings({s.Address()});
    std::string host;
    EXPECT_TRUE(ReverseLookupIP("172.20.0.1", host, 255));
    EXPECT_EQ(host, "172.20.0.1");
    // An IPv4-mapped private peer takes the same shortcut.
    EXPECT_TRUE(ReverseLookupIP("::ffff:10.1.2.3", host, 255));
    EXPECT_EQ(host, "10.1.2.3");
    EXPECT_TRUE(s.Queries().empty());
    // Two names come back and the last one is used, then cut to four characters: last.test becomes
    // last.
    EXPECT_TRUE(ReverseLookupIP("192.0.2.1", host, 4));
    EXPECT_EQ(host, "last");
    EXPECT_TRUE(ReverseLookupIP("192.0.2.9", host, 255));  // refused: no answer, not a verdict
    EXPECT_EQ(host, "");
    EXPECT_FALSE(ReverseLookupIP("192.0.2.8", host, 255));
    std::string text;
    DNSQueryToText("example.test", 15, text);
    // Lines keep the order of the reply, not of preference.
    EXPECT_EQ(text, "20 mx2.test\r\n10 mx1.test\r\n");
}

TEST(DNSLookupsTest, LocalAddressesAndServers) {
    std::string local;
    GetLocalIPAddresses(local);
    EXPECT_NE(local.find("127.0.0.1;"), std::string::npos);
    EXPECT_TRUE(IsLocalHostAddress("127.0.0.1"));
    EXPECT_FALSE(IsLocalHostAddress("192.0.2.77"));
    EXPECT_FALSE(IsLocalHostAddress(""));
    // An IPv4-mapped peer is the IPv4 address it carries.
    EXPECT_TRUE(IsLocalHostAddress("::ffff:127.0.0.1"));
    EXPECT_TRUE(IsLocalHostAddress("::FFFF:127.0.0.1"));
    EXPECT_FALSE(IsLocalHostAddress("::ffff:192.0.2.77"));

    testing::TTempFolder dir;
    SetResolverConfigForTesting(
        FromOsPath(dir.AddFile("resolv.conf", "# local\nnameserver 192.0.2.53\nsearch x\nnameserver ::1\nnameserver 192.0.2.54\n")));
    std::string servers;
    GetDNSServers(servers);
    // Only the IPv4 nameserver lines count; ::1, search and the comment are skipped.
    EXPECT_EQ(servers, "192.0.2.53;192.0.2.54");
    SetResolverConfigForTesting(FromOsPath(dir.Path() + "/missing"));
    GetDNSServers(servers);
    EXPECT_EQ(servers, "");
    SetResolverConfigForTesting("");
}

TEST(DNSLookupsTest, HostNamesResolveThroughTheDNSSettings) {
    TDnsTestServer s([](const std::string& q, bool) { return DnsReply(q, 0, {{1, ARecordData(192, 0, 2, 44)}}); });
    TDNSSettings settings({s.Address()});
    std::string ip;
    ResolveHostToIP("any.test", ip);
    EXPECT_EQ(ip, "192.0.2.44");
    EXPECT_EQ(WsInetNtoa(ResolveHostToIPv4("any.test", false)), "192.0.2.44");
    EXPECT_TRUE(MatchIPList("any.test", "10.0.0.1; 192.0.2.0/24"));
}

} // namespace
} // namespace corvane
