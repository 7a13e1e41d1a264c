// The per-IP connection counter: range texts, limits, and the exceptions
// file.
#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "mail/IPConnectionCounterUnit.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

struct RangeCase {
    std::string Range;
    const char* IP;
    bool Matches;
};

TEST(IPConnectionCounterTest, RangeTextsMatchTheirAddresses) {
    const RangeCase cases[] = {
        // "*": each "*" is 0 at the low end and 255 at the high end.
        {"10.*", "10.0.0.0", true},
        {"10.*", "10.255.0.0", true},
        {"10.*", "10.255.0.1", false},
        {"10.*", "10.17.3.4", true},
        {"10.*.*.*", "10.255.255.255", true},
        {"10.*.*.*", "11.0.0.0", false},
        {"10.*.*.*", "9.255.255.255", false},
        // A range of numbers, not a pattern: 192.168.0.1 to 192.168.255.1.
        {"192.168.*.1", "192.168.77.1", true},
        {"192.168.*.1", "192.168.77.2", true},
        {"192.168.*.1", "192.168.255.2", false},
        {"192.168.*.1", "192.168.0.0", false},
        // Prefix lengths, the address padded with 0.
        {"192.168.1.0/24", "192.168.1.77", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"192.168/16", "192.168.5.5", true},
        {"192.168/16", "192.169.5.5", false},
        {"10.1.2.3/32", "10.1.2.3", true},
        {"10.1.2.3/32", "10.1.2.4", false},
        {"1.2.3.4/0", "200.1.1.1", true},
        {"10.0.0.0/ 8", "10.9.9.9", true},
        // Dotted masks; "*" in the mask is 0.
        {"10.0.0.0/255.255.*.*", "10.0.9.9", true},
        {"10.0.0.0/255.255.*.*", "10.1.0.0", false},
        {"10.0.0.0/255.255.0.0", "10.0.200.1", true},
        {"10.0.0.0/255", "10.0.0.0", false},  // no dot: read as a prefix length, above 32
        // Low-high, inclusive.
        {"10.0.0.5-10.0.0.9", "10.0.0.5", true},
        {"10.0.0.5-10.0.0.9", "10.0.0.9", true},
        {"10.0.0.5-10.0.0.9", "10.0.0.4", false},
        {"10.0.0.5-10.0.0.9", "10.0.0.10", false},
        {"10.0.0.5 - 10.0.1", "10.0.0.200", true},
        // Texts that cannot be read match nothing.
        {"10.0.0.9-10.0.0.5", "10.0.0.7", false},
        {"10.0.0.0/99", "10.0.0.0", false},
        {"10.0.0.0/x", "10.0.0.0", false},
        {"10.0.0.0/", "10.0.0.0", false},
        {"10.0.0.0/-1", "10.0.0.0", false},
        {"10.0.0.0/33", "10.0.0.0", false},
        {"1.2.3.4.5/8", "1.2.3.4", false},
        {"256.1.1.1-256.1.1.2", "0.1.1.1", false},
        {"10..1-10.0.0.5", "10.0.0.1", false},
        {"10.0.0.1", "10.0.0.1", false},  // no "/", "*" or "-"
        {"abc", "10.0.0.1", false},
        {"10.*", "fe80::1", false},
        {"10.*", "10.0.0.1.5", false},
        {std::string(4000, '9') + "-" + std::string(10, '9'), "10.0.0.1", false},
        {"1." + std::string(3998, '*'), "1.0.0.0", false},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.Range.substr(0, 40) + " against " + c.IP);
        EXPECT_EQ(IPv4InRange(ParseIPv4Range(c.Range), c.IP), c.Matches);
    }
}

TEST(IPConnectionCounterTest, TheDefaultLimitBoundsOpenConnections) {
    TIPConnectionCounter counter;
    EXPECT_TRUE(counter.RequireConnection("10.0.0.1", 2));
    EXPECT_TRUE(counter.RequireConnection("10.0.0.1", 2));
    EXPECT_FALSE(counter.RequireConnection("10.0.0.1", 2));
    // Refused connections count too: two releases give one place back.
    counter.ReleaseConnection("10.0.0.1");
    EXPECT_FALSE(counter.RequireConnection("10.0.0.1", 2));
    counter.ReleaseConnection("10.0.0.1");
    counter.ReleaseConnection("10.0.0.1");
    EXPECT_TRUE(counter.RequireConnection("10.0.0.1", 2));
    // Other addresses count apart, and the limit stays what it was at first.
    EXPECT_TRUE(counter.RequireConnection("10.0.0.2", 1));
    EXPECT_FALSE(counter.RequireConnection("10.0.0.2", 5));
    // Without a limit every connection is allowed.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(counter.RequireConnection("10.0.0.3", 0));
}

TEST(IPConnectionCounterTest, ReleasingMoreThanRequestedLeavesTheCountAtZero) {
    TIPConnectionCounter counter;
    counter.ReleaseConnection("10.0.0.1");  // no entry: ignored
    int32_t limit = -9, count = -9;
    EXPECT_EQ(counter.GetCountInfo("10.0.0.1", limit, count), nullptr);
    EXPECT_EQ(limit, -9);
    counter.RequireConnection("10.0.0.1", 1);
    for (int i = 0; i < 3; ++i) counter.ReleaseConnection("10.0.0.1");
    // An address that is no exception goes with its last connection.
    EXPECT_EQ(counter.GetCountInfo("10.0.0.1", limit, count), nullptr);
    EXPECT_TRUE(counter.RequireConnection("10.0.0.1", 1));
    EXPECT_FALSE(counter.RequireConnection("10.0.0.1", 1));
}

TEST(IPConnectionCounterTest, ExceptionsSetTheLimitOfAddressesAndRanges) {
    testing::TTempFolder folder;
    const std::string file = folder.AddFile("limits.dat",
                                            "10.0.0.1;-1\n"
                                            "10.0.0.2;3\r\n"
                                            "192.168.*.*;1\n"
                                            "no semicolon here\n"
                                            "10.5.0.0/16;many\n"
                                            "2001:db8::1;1\n"
                                            "172.16.0.0/99;1\n"
                                            "172.16.0.0/x;1\n"
                                            "10.9.9.9-10.9.9.1;1\n" +
                                                std::string(4000, '1') + ";2\n");
    TIPConnectionCounter counter;
    counter.LoadBypassFile(file);
    counter.LoadBypassFile(folder.Path() + "/missing.dat");

    struct Case {
        const char* IP;
        const char* Answers;  // per connection: "+" allowed, "-" refused
    };
    const Case cases[] = {
        {"10.0.0.1", "--"},       // -1: never
        {"10.0.0.2", "+++--"},    // exact entry
        {"192.168.4.4", "+-"},    // range
        {"10.5.1.1", "+++++"},    // a limit that is no number: 0, no limit
        {"2001:DB8::1", "+-"},    // IPv6 exact entry, any letter case
        {"172.16.0.1", "++-"},    // unreadable ranges: the default
        {"10.9.9.5", "++-"},      // low above high: the default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.IP);
        std::string answers;
        for (size_t i = 0; c.Answers[i]; ++i) answers += counter.RequireConnection(c.IP, 2) ? '+' : '-';
        EXPECT_EQ(answers, c.Answers);
    }
    int32_t limit = 0;
    ASSERT_NE(counter.GetIPRangeInfo("192.168.200.200", limit), nullptr);
    EXPECT_EQ(limit, 1);
    limit = 7;
    EXPECT_EQ(counter.GetIPRangeInfo("8.8.8.8", limit), nullptr);
    EXPECT_EQ(limit, 7);
    EXPECT_EQ(counter.IPRanges.GetCount(), 6);  // lines without ";" are ignored
}

// An address counts as one in any writing, against its exception entry,
// the ranges and its own count.
TEST(IPConnectionCounterTest, AnAddressIsOneInEveryWriting) {
    TIPConnectionCounter counter;
    counter.LoadBypassText("10.0.0.5;1\n2001:db8::1;1\n2001:0DB8:0:0:0:0:0:2;1\n192.168.*.*;1\n10.8.0.0/16;1\n");
    const struct {
        const char *First, *Second;
    } cases[] = {
        {"::ffff:10.0.0.5", "10.0.0.5"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:DB8::1"},
        {"2001:db8::2", "2001:db8:0::2"},
        {"::FFFF:192.168.1.1", "192.168.1.1"},
        {"0:0:0:0:0:ffff:10.8.1.1", "10.8.1.1"},
        {"::ffff:10.9.0.1", "10.9.0.1"},  // no exception: the default limit 1 below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.First);
        EXPECT_TRUE(counter.RequireConnection(c.First, 1));
        EXPECT_FALSE(counter.RequireConnection(c.Second, 5));
        counter.ReleaseConnection(c.Second);
        counter.ReleaseConnection(c.First);
    }
    EXPECT_TRUE(IPv4InRange(ParseIPv4Range("10.8.0.0/16"), "::ffff:10.8.2.3"));
    EXPECT_FALSE(IPv4InRange(ParseIPv4Range("10.8.0.0/16"), "::ffff:10.9.2.3"));
}

// Many sources, each gone again: the table keeps the exception entries
// only, at count 0 with their limits.
TEST(IPConnectionCounterTest, IdleAddressesLeaveNoEntry) {
    TIPConnectionCounter counter;
    counter.LoadBypassText("2001:db8::7;2\n10.0.0.1;-1\n");
    char ip[64];
    for (int i = 0; i < 20000; ++i) {
        std::snprintf(ip, sizeof ip, "2001:db8:%x:%x::1", i / 65536, i % 65536);
        ASSERT_TRUE(counter.RequireConnection(ip, 3));
        counter.ReleaseConnection(ip);
    }
    EXPECT_TRUE(counter.RequireConnection("2001:db8::7", 0));
    counter.ReleaseConnection("2001:db8::7");
    EXPECT_EQ(counter.IPCounts.GetCount(), 2);
    int32_t limit = 0, count = -1;
    ASSERT_NE(counter.GetCountInfo("2001:DB8::7", limit, count), nullptr);
    EXPECT_EQ(limit, 2);
    EXPECT_EQ(count, 0);
    // A connection still open keeps its entry and its count.
    EXPECT_TRUE(counter.RequireConnection("10.1.1.1", 1));
    EXPECT_FALSE(counter.RequireConnection("10.1.1.1", 1));
    counter.ReleaseConnection("10.1.1.1");
    EXPECT_FALSE(counter.RequireConnection("10.1.1.1", 1));
}

TEST(IPConnectionCounterTest, AReloadKeepsExistingEntries) {
    testing::TTempFolder folder;
    TIPConnectionCounter counter;
    counter.LoadBypassFile(folder.AddFile("a.dat", "10.0.0.1;1\n10.1.*;1\n"));
    EXPECT_TRUE(counter.RequireConnection("10.0.0.1", 0));
    counter.LoadBypassFile(folder.AddFile("b.dat", "10.0.0.1;5\n10.1.*;5\n10.0.0.2;4\n"));
    int32_t limit = 0, count = 0;
    ASSERT_NE(counter.GetCountInfo("10.0.0.1", limit, count), nullptr);
    EXPECT_EQ(limit, 1);
    EXPECT_EQ(count, 1);
    ASSERT_NE(counter.GetIPRangeInfo("10.1.0.0", limit), nullptr);
    EXPECT_EQ(limit, 1);
    ASSERT_NE(counter.GetCountInfo("10.0.0.2", limit, count), nullptr);
    EXPECT_EQ(limit, 4);
}

TEST(IPConnectionCounterTest, TheProcessWideCounterExists) {
    ASSERT_NE(IPConnectionCounter(), nullptr);
    EXPECT_TRUE(IPConnectionCounter()->RequireConnection("203.0.113.250", 1));
    IPConnectionCounter()->ReleaseConnection("203.0.113.250");
}

} // namespace
} // namespace corvane
