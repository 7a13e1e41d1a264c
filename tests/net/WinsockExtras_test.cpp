#include "net/WinsockExtras.h"

#include <gtest/gtest.h>

#include <cstring>

#include "net/IPv6Unit.h"

namespace corvane {
namespace {

TEST(WinsockExtrasTest, IPPatterns) {
    struct Case {
        const char* IP;
        const char* Pattern;
        bool Match;
    } cases[] = {
        {"10.1.2.3", "10.0.0.0/8", true},
        {"10.1.2.3", "10.1.2.4/8", false},  // the range starts at the written address
        {"10.255.255.255", "10.0.0.0/8", true},
        {"11.0.0.0", "10.0.0.0/8", false},
        {"172.20.1.1", "172.16-31.*.*", true},
        {"172.32.1.1", "172.16-31.*.*", false},
        {"192.168.7.9", "192.168.*.*", true},
        {"192.169.7.9", "192.168.*.*", false},
        {"1.2.3.4", "1.2.3.4", true},
        {"1.2.3.40", "1.2.3.4", false},
        {"2001:db8::1", "2001:db8::/32", true},
        {"2001:db9::1", "2001:db8::/32", false},
        {"10.0.0.1", "2001:db8::/32", false},
        {"::1", "::1/128", true},
        {"0.0.0.0", "0.0.0.0/0", true},
        {"255.255.255.255", "0.0.0.0/0", true},
    };
    for (const Case& c : cases) EXPECT_EQ(MatchIPPattern(c.IP, c.Pattern), c.Match) << c.IP << " " << c.Pattern;
    EXPECT_TRUE(MatchIPList("1.2.3.4", "  1.2.3.4  ;5.6.7.8"));
    EXPECT_TRUE(MatchIPList("5.6.7.8", "1.2.3.4;;5.6.7.0/24"));
    EXPECT_FALSE(MatchIPList("5.6.7.8", "1.2.3.4"));
    EXPECT_FALSE(MatchIPList("", "1.2.3.4"));
    EXPECT_FALSE(MatchIPList("1.2.3.4", ""));
    EXPECT_TRUE(IPv4InRange("10.1.2.3", "10.1.2.4", 8, true));
    EXPECT_FALSE(IPv4InRange("10.1.2.3", "10.1.2.4", 8, false));
}

// An address of one family never falls in a pattern of the other, and an
// IPv4-mapped peer is held to the IPv4 rules.
TEST(WinsockExtrasTest, PatternsKeepToTheirFamily) {
    struct Case {
        const char* IP;
        const char* Pattern;
        bool Match;
    } cases[] = {
        {"2001:db8::1", "209.0.0.0/8", false},
        {"10::1", "10.0.0.0/8", false},
        {"10::1", "10.*.*.*", false},
        {"172:20::1", "172.16-31.*.*", false},
        {"10.0.0.1", "::/0", false},
        {"10.0.0.1", "a::*", false},
        {"::ffff:127.0.0.1", "127.0.0.0/8", true},
        {"::ffff:127.0.0.1", "127.0.0.1", true},
        {"::FFFF:10.1.2.3", "10.*.*.*", true},
        {"::ffff:172.20.0.1", "172.16-31.*.*", true},
        {"::ffff:11.0.0.1", "10.0.0.0/8", false},
        {"::ffff:10.0.0.1", "::/0", false},
        {"::1", "::/0", true},
    };
    for (const Case& c : cases) EXPECT_EQ(MatchIPPattern(c.IP, c.Pattern), c.Match) << c.IP << " " << c.Pattern;
    EXPECT_TRUE(MatchIPList("::ffff:192.168.1.5", "10.0.0.0/8; 192.168.0.0/16"));
    EXPECT_EQ(UnmapIPv4("::ffff:1.2.3.4"), "1.2.3.4");
    EXPECT_EQ(UnmapIPv4("::ffff:1:2"), "::ffff:1:2");
    EXPECT_EQ(UnmapIPv4("::1"), "::1");
    std::string r;
    ReverseIPName("::ffff:1.2.3.4", r);
    EXPECT_EQ(r, "4.3.2.1");
}

// Every writing of one address gives one text; other texts pass lower-
// cased.
TEST(WinsockExtrasTest, CanonicalIPTexts) {
    const struct {
        const char *Text, *Canonical;
    } cases[] = {
        {"10.0.0.5", "10.0.0.5"},
        {" ::FFFF:10.0.0.5 ", "10.0.0.5"},
        {"0:0:0:0:0:ffff:10.0.0.5", "10.0.0.5"},
        {"0000:0000:0000:0000:0000:ffff:0a00:0005", "10.0.0.5"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0::1", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // the longest run
        {"2001:db8:1:2:3:4:5:0", "2001:db8:1:2:3:4:5:0"},  // one zero group stays
        {"::", "::"},
        {"::1", "::1"},
        {"fe80::", "fe80::"},
        {"::10.0.0.5", "::a00:5"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
        {"1::2::3", "1::2::3"},
        {"12345::1", "12345::1"},
        {"::ffff:300.0.0.1", "300.0.0.1"},  // unmapped as UnmapIPv4 does, still no address
        {"Mail.Example.COM", "mail.example.com"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CanonicalIPText(c.Text), c.Canonical) << c.Text;
}

TEST(WinsockExtrasTest, TextClassifiers) {
    EXPECT_TRUE(IsIPAddressMask("1.2.3.*"));
    EXPECT_FALSE(IsIPAddressMask("1.2.3"));
    EXPECT_FALSE(IsIPAddressMask("abc.1.2.3"));
    EXPECT_TRUE(IsIPAddressMask("fe80::/10"));
    EXPECT_FALSE(IsIPAddressMask(""));
    EXPECT_FALSE(IsHostName("::1"));
    EXPECT_TRUE(IsHostName("mailhost"));
    EXPECT_FALSE(IsHostName("127.0.0.1"));
    EXPECT_FALSE(IsHostName(""));
    EXPECT_TRUE(IsIPv6Address("::1"));
    EXPECT_FALSE(IsIPv6Address("host:25"));
    struct Case {
        const char* Text;
        bool Valid;
    } cases[] = {{"127.0.0.1", true},   {"256.1.1.1", false},     {"01.2.3.4", false}, {"1.2.3", false},
                 {"::1", true},         {"2001:db8::1/64", true}, {" fe80::1 ", true}, {"::ffff:1.2.3.4", true},
                 {"1:2:3:4:5:6:7:8", true}, {"1:2:3:4:5:6:7:8:9", false}, {"g::1", false}, {"host", false}};
    for (const Case& c : cases) EXPECT_EQ(IsValidIPAddress(c.Text), c.Valid) << c.Text;
}

TEST(WinsockExtrasTest, HostAddressPortTexts) {
    struct Case {
        const char* Text;
        const char* Address;
        const char* Host;
        uint16_t Port;
    } cases[] = {
        {"[2001:db8::1]:5061", "2001:db8::1", "", 5061},
        {"[::1]", "::1", "", 99},
        {"mailhost:25", "", "mailhost", 25},
        {"10.0.0.1", "10.0.0.1", "", 99},
        {"  10.0.0.1:53 ", "10.0.0.1", "", 53},
    };
    for (const Case& c : cases) {
        std::string address, host;
        uint16_t port = 0;
        EXPECT_TRUE(ParseHostAddressPort(c.Text, 99, address, host, port));
        EXPECT_EQ(address, c.Address) << c.Text;
        EXPECT_EQ(host, c.Host) << c.Text;
        EXPECT_EQ(port, c.Port) << c.Text;
    }
    std::string host;
    uint16_t port = 1;
    SplitHostPort(" smtp.test : 587", &port, host);
    EXPECT_EQ(host, "smtp.test");
    EXPECT_EQ(port, 587);
    SplitHostPort("smtp.test", &port, host);
    EXPECT_EQ(port, 0);
}

TEST(WinsockExtrasTest, IPv6TextAndReverseNames) {
    TIPv6Address a;
    StringToIPv6Address("fe80::1", a);
    const uint8_t fe80[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(a.Bytes, fe80, 16), 0);
    StringToIPv6Address("::", a);
    EXPECT_EQ(std::memcmp(a.Bytes, TIPv6Address{}.Bytes, 16), 0);
    StringToIPv6Address("1:2:3:4:5:6:7:ffff", a);
    EXPECT_EQ(a.Bytes[14], 0xff);
    EXPECT_EQ(a.Bytes[1], 1);
    std::string text;
    StringToIPv6Address("2001:0db8:0000:0000:0000:0000:0000:0001", a);
    IPv6AddressToString(a, text);
    EXPECT_EQ(text, "2001:db8::1");

    std::string r;
    ReverseIPName("1.2.3.4", r);
    EXPECT_EQ(r, "4.3.2.1");
    ReverseLabels("", r);
    EXPECT_EQ(r, "");
    ReverseIPName("2001:db8::1", r);
    EXPECT_EQ(r, "1.0.0.0." + std::string("0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.") + "8.b.d.0.1.0.0.2");
    EXPECT_TRUE(IPv6InRange("2001:db8::ffff", "2001:db8::", 112));
    EXPECT_FALSE(IPv6InRange("2001:db8::1:0", "2001:db8::", 112));
    EXPECT_TRUE(IPv6InRange("2001:db8::5", "2001:db8::5", 128));
    EXPECT_FALSE(IPv6InRange("2001:db8::6", "2001:db8::5", 200));
}

TEST(WinsockExtrasTest, SocketAddresses) {
    TSockAddrStorage a;
    bool ok = false;
    EXPECT_EQ(FillSockAddr("", "192.0.2.5", 25, false, false, a, &ok), 16);
    EXPECT_TRUE(ok);
    EXPECT_EQ(a.Bytes[0], 2);
    EXPECT_EQ(a.Bytes[2], 0);
    EXPECT_EQ(a.Bytes[3], 25);
    EXPECT_EQ(a.Bytes[4], 192);
    EXPECT_EQ(a.Bytes[7], 5);
    // A text that is no address still succeeds, as 255.255.255.255.
    EXPECT_EQ(FillSockAddr("", "no address", 25, true, false, a, &ok), 16);
    EXPECT_TRUE(ok);
    EXPECT_EQ(a.Bytes[4], 255);
    FillSockAddr("", "", 80, false, false, a, &ok);
    EXPECT_EQ(a.Bytes[4], 0);
    EXPECT_EQ(FillSockAddr("", "2001:db8::7", 443, true, true, a, &ok), 28);
    EXPECT_TRUE(ok);
    EXPECT_EQ(a.Bytes[0], 23);
    EXPECT_EQ(a.Bytes[3], 0xBB);
    EXPECT_EQ(a.Bytes[8], 0x20);
    EXPECT_EQ(a.Bytes[23], 7);
    EXPECT_EQ(FillSockAddr("", "10.0.0.1", 443, true, true, a, &ok), 28);
    EXPECT_FALSE(ok);
    EXPECT_EQ(a.Bytes[3], 0xBB);
    EXPECT_EQ(WsInetNtoa(ResolveHostToIPv4("localhost", true)), "127.0.0.1");
}

TEST(WinsockExtrasTest, SocketPairCarriesDatagrams) {
    TSocket r, w;
    ASSERT_TRUE(CreateSocketPair(r, w));
    EXPECT_EQ(WaitSocketReadable(r, 0), 0);
    EXPECT_EQ(WsSend(w, "x", 1), 1);
    EXPECT_GT(WaitSocketReadable(r, 60000), 0);
    EXPECT_GT(WaitSocketWritable(w, 0), 0);
    WsCloseSocket(r);
    WsCloseSocket(w);
    EXPECT_LT(WaitSocketReadable(-1, 0), 0);
}

} // namespace
} // namespace corvane
