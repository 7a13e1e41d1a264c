/*
 * Pins down how peer addresses and account names are matched against semicolon-separated lists,
 * either passed in directly or read from files of the configuration folder. The fixture-based
 * tests prepare settings, list files or the POP login file, then run small tables of calls and
 * expected answers. Settings, the group hook, the server strings and the small files cache live
 * outside the test bodies, so list files go through the cache and the hook and strings are cleared
 * again. Checks for a missing file come before that file is written.
 */
#include "runtime/HostLists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ConfigFolderTest.h"
#include "lib/FileUnit.h"
#include "lib/SystemFiles.h"
#include "runtime/AccountHooks.h"
#include "runtime/SmallFilesCache.h"

using namespace corvane;
using corvane::testing::TConfigFolderTest;

namespace {

class HostListsTest : public TConfigFolderTest {
protected:
    void SetUp() override {
        TConfigFolderTest::SetUp();
        // "[Staff]" is the group of 10.9.*.* addresses and of staff@ addresses.
        SetGroupPatternHook([](std::string_view Value, std::string_view Pattern) {
            // Both spellings count as the group, so these tests hold whether or not a caller
            // lower-cases the pattern first. The lengths 5 and 6 are those of "10.9." and
            // "staff@", which makes each comparison a plain prefix test.
            return Pattern == "[staff]" || Pattern == "[Staff]"
                       ? Value.substr(0, 5) == "10.9." || Value.substr(0, 6) == "staff@"
                       : false;
        });
    }
    // The hook is cleared because it is set outside the fixture object and would otherwise still
    // answer for tests that run later in the same process.
    void TearDown() override {
        SetGroupPatternHook(nullptr);
        TConfigFolderTest::TearDown();
    }
    // Writes a list file of the configuration folder the way the services
    // do: through the cache when there is one.
    void WriteList(const std::string& Name, const std::string& Content) {
        // Writing past an existing cache could leave the checks reading an old copy. A failed
        // ASSERT returns from this helper only; the calling test is marked failed but carries on.
        if (TSmallFilesCache* cache = SmallFilesCache())
            ASSERT_TRUE(cache->AddFile(Config() + Name, Content, false));
        else
            ASSERT_TRUE(SaveStringToFile(Content, Config() + Name, false, false, false, false));
    }
    std::string PopFile() { return Config() + "popsmtp.dat"; }
};

} // namespace

TEST_F(HostListsTest, MatchHostListWalksItemsUntilAnEmptyOne) {
    struct {
        const char* List;
        const char* IP;
        bool Expected;
    } cases[] = {
        {"10.0.0.0/8", "10.1.2.3", true},
        {"192.168.1.*;172.16-31.*.*", "172.20.0.1", true},
        {"192.168.1.*;172.16-31.*.*", "172.40.0.1", false},
        {"1.2.3.4", "1.2.3.4", true},
        {"1.2.3.4;;5.6.7.8", "5.6.7.8", false},  // the empty item ends the walk
        {";5.6.7.8", "5.6.7.8", false},
        {"", "5.6.7.8", false},
        {"2001:db8::/32", "2001:db8::5", true},
        {"[Staff]", "10.9.0.1", true},
        {"[Staff]", "10.8.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(MatchHostList(c.List, c.IP), c.Expected) << c.List << " / " << c.IP;
}

TEST_F(HostListsTest, ALongListIsCutAndItsCutItemNeverMatches) {
    // Each item adds 8 characters, so the loop ends at 32 items and 256 characters. The address
    // appended after it therefore starts past the 255 characters that are looked at.
    std::string list;
    while (list.size() < 250) list += "1.1.1.1;";
    list += "10.20.30.40";  // "10.20.30.40" is cut to "10.20.30" at 255 characters
    // Guards the test itself: with a shorter list the next check would say nothing about the cut.
    ASSERT_GT(list.size(), 255u);
    EXPECT_FALSE(MatchHostList(list, "10.20.30.40"));
    // The cut costs only the end of the list; the items before it still match.
    EXPECT_TRUE(MatchHostList(list, "1.1.1.1"));
}

TEST_F(HostListsTest, TheDomainShieldLetsALocalDomainStandForItsAddresses) {
    // One entry goes with the DomainCount of 1 set below; the two have to be changed together.
    TDomainTableEntry table[1] = {};
    table[0].Name = "localhost";
    SetDomainTable(table);
    MailSettings().DomainCount = 1;
    WriteList("domainshield.dat", "localhost=10.1.1.*\n");
    MailSettings().HostListsLocalDomains = 1;
    // The part after the @ is a local domain, so its shield line is consulted, and 10.1.1.* covers
    // 10.1.1.5. The next check shows that a bare domain name works too, in any case.
    EXPECT_TRUE(MatchHostList("user@localhost", "10.1.1.5"));
    EXPECT_TRUE(MatchHostList("LOCALHOST;1.1.1.1", "10.1.1.5"));
    EXPECT_TRUE(MatchHostList("user@;10.2.2.2", "10.2.2.2"));  // an item that becomes empty is skipped
    // An address the shield does not name gets nothing from the domain,
    // nor does an IPv6 peer from an IPv4 shield; an IPv4-mapped one does.
    EXPECT_FALSE(MatchHostList("user@localhost", "10.1.2.5"));
    // The peer has the same digits as a shielded address, but written as IPv6 groups, so a match
    // on the digits alone would show up here.
    EXPECT_FALSE(MatchHostList("localhost", "10:1:1::5"));
    EXPECT_TRUE(MatchHostList("localhost", "::ffff:10.1.1.5"));
}

TEST_F(HostListsTest, RelayComesFromTheListThenFromEachLineOfRelayDat) {
    EXPECT_FALSE(IsRelayAllowed("10.0.0.1", "1.1.1.1", true));  // no relay.dat
    std::string longLine = "9.9.9.9";
    while (longLine.size() < 300) longLine += ";9.9.9.9";
    WriteList("relay.dat",
              "# office\n"
              "  192.168.0.* // the LAN \r\n"
              "\n"
              "#10.0.0.1\n"
              "10.5.0.0/16;;10.6.0.1\n" +
                  longLine + ";10.7.0.1\n");
    struct {
        const char* IP;
        const char* List;
        bool UseFile;
        bool Expected;
    } cases[] = {
        {"1.1.1.1", "1.1.1.1", false, true},
        {"192.168.0.9", "1.1.1.1", false, false},
        {"192.168.0.9", "1.1.1.1", true, true},
        {"10.0.0.1", "", true, false},    // commented out
        {"10.5.3.3", "", true, true},
        {"10.6.0.1", "", true, false},    // after an empty item
        {"9.9.9.9", "", true, true},
        {"10.7.0.1", "", true, false},    // beyond 255 characters of its line
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsRelayAllowed(c.IP, c.List, c.UseFile), c.Expected) << c.IP << " " << c.UseFile;
}

TEST_F(HostListsTest, RelayDatIsReadThroughTheSmallFilesCache) {
    // Without a cache WriteList would save straight to disk, and the stale answer expected below
    // could not occur.
    ASSERT_NE(SmallFilesCache(), nullptr);
    WriteList("relay.dat", "10.0.0.1\n");
    EXPECT_TRUE(IsRelayAllowed("10.0.0.1", "", true));
    // A change behind the cache's back is not seen until the file is dropped.
    ASSERT_TRUE(SaveStringToFile("10.0.0.2\n", Config() + "relay.dat", false, false, false, false));
    EXPECT_TRUE(IsRelayAllowed("10.0.0.1", "", true));
    SmallFilesCache()->Invalidate(Config() + "relay.dat");
    EXPECT_FALSE(IsRelayAllowed("10.0.0.1", "", true));
    EXPECT_TRUE(IsRelayAllowed("10.0.0.2", "", true));
}

TEST_F(HostListsTest, TheFirstShieldLineOfADomainDecides) {
    EXPECT_FALSE(CheckDomainShield("example.com", "10.0.0.1"));  // no file
    WriteList("domainshield.dat",
              "# shields\n"
              "other.org=10.0.0.*\n"
              "Example.COM = 10.1.0.0/16 ; ;10.2.0.1 # mail hosts\n"
              "example.com=10.0.0.1\n"
              "broken line\n");
    struct {
        const char* Domain;
        const char* IP;
        bool Expected;
    } cases[] = {
        {"example.com", "10.1.4.4", true},  {"EXAMPLE.com", "10.2.0.1", true},
        {"example.com", "10.0.0.1", false},  // the later line is not read
        {"other.org", "10.0.0.1", true},    {"nowhere.net", "10.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckDomainShield(c.Domain, c.IP), c.Expected) << c.Domain << " " << c.IP;
}

TEST_F(HostListsTest, ServiceAccessGrantsOrDeniesByMode) {
    TmailStructure& s = MailSettings();
    // Mode 0 treats the list as addresses to refuse and mode 1 as the only addresses to admit. The
    // same list is used under modes 0, 1 and 2, so differing answers come from the mode.
    s.SMTPIPAccessMode = 0;
    s.SMTPIPAccessList = "10.0.0.*";
    s.POP3IPAccessMode = 1;
    s.POP3IPAccessList = "10.0.0.*";
    s.IMAPIPAccessMode = 2;
    s.IMAPIPAccessList = "10.0.0.*";
    s.ZaroviIPAccessMode = 1;
    s.ZaroviIPAccessList = "[Staff]";
    struct {
        TServiceType Service;
        const char* IP;
        const char* List;
        bool Expected;
    } cases[] = {
        {stSMTP, "10.0.0.1", "", false},   // deny list holds it
        {stSMTP, "10.1.0.1", "", true},    // deny list does not
        {stPOP3, "10.0.0.1", "", true},    // grant list holds it
        {stPOP3, "10.1.0.1", "", false},   // grant list does not
        {stIMAP, "10.1.0.1", "", false},   // unknown mode refuses
        {stZarovi, "10.9.1.1", "", true},
        {stNone, "10.3.0.1", "10.3.0.*", true},
        {stNone, "10.4.0.1", "10.3.0.*", false},
        {stNone, "10.4.0.1", "", false},
        {stLDAP, "10.4.0.1", "10.3.0.*", true},  // a kind without a list
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckServiceIPAccess(c.IP, c.Service, c.List), c.Expected) << int(c.Service) << " " << c.IP;
}

TEST_F(HostListsTest, TheFirstMatchingLoginPatternRestrictsTheAccount) {
    EXPECT_TRUE(CheckIPRestriction("10.0.0.1", "john@example.com"));  // no iplogin.dat
    WriteList("iplogin.dat",
              "*@EXAMPLE.com=10.0.0.*;[Staff]\r\n"
              "john@example.com=10.7.7.7\n"
              "no pattern line\n"
              "admin@?.org=\n");
    // The last two rows show that the loopback address and an empty one pass even though the list
    // for example.com holds neither.
    struct {
        const char* IP;
        const char* Account;
        bool Expected;
    } cases[] = {
        {"10.0.0.5", "John@Example.com", true},
        {"10.9.0.5", "john@example.com", true},
        {"10.7.7.7", "john@example.com", false},  // the first line decides
        {"10.1.0.5", "mary@example.com", false},
        {"10.1.0.5", "mary@other.com", true},      // no line for the account
        {"10.1.0.5", "admin@x.org", false},        // an empty list lets nobody in
        {"127.0.0.1", "mary@example.com", true},
        {"", "mary@example.com", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckIPRestriction(c.IP, c.Account), c.Expected) << c.IP << " " << c.Account;
}

TEST_F(HostListsTest, APOPLoginIsValidForTheConfiguredMinutes) {
    MailSettings().POPBeforeSMTPMinutes = 45;
    const TDateTime day = EncodeDate(2026, 12, 14);
    EXPECT_FALSE(CheckPOPBeforeSMTPAt("10.0.0.1", false, day));  // no file
    // Passing true records a login at the given time; passing false only asks whether an earlier
    // one still counts.
    EXPECT_TRUE(CheckPOPBeforeSMTPAt("10.0.0.1", true, day + EncodeTime(10, 0, 0, 0)));
    // The limit is inclusive: with 45 minutes, a login at 10:00 still counts at 10:45 and no
    // longer at 10:46.
    EXPECT_TRUE(CheckPOPBeforeSMTPAt("10.0.0.1", false, day + EncodeTime(10, 45, 0, 0)));
    EXPECT_FALSE(CheckPOPBeforeSMTPAt("10.0.0.1", false, day + EncodeTime(10, 46, 0, 0)));
    EXPECT_FALSE(CheckPOPBeforeSMTPAt("10.0.0.2", false, day + EncodeTime(10, 1, 0, 0)));
}

TEST_F(HostListsTest, AnIPKeepsOneRecordAndExpiredSlotsAreReused) {
    MailSettings().POPBeforeSMTPMinutes = 10;
    const TDateTime t0 = EncodeDate(2026, 12, 14) + EncodeTime(10, 0, 0, 0);
    // A TDateTime counts days, so a minute is a fraction of one and can be multiplied and added to
    // t0.
    const TDateTime minute = EncodeTime(0, 1, 0, 0);
    ASSERT_TRUE(CheckPOPBeforeSMTPAt("10.0.0.1", true, t0));
    ASSERT_TRUE(CheckPOPBeforeSMTPAt("10.0.0.2", true, t0));
    // The file size shows whether a record was appended or an existing slot rewritten.
    EXPECT_EQ(FileSizeByName(PopFile(), false), 2 * POPSMTPRecordSize);
    // 10.0.0.1 has expired when 10.0.0.2 logs in again: its own record is
    // rewritten, not the expired one before it.
    ASSERT_TRUE(CheckPOPBeforeSMTPAt("10.0.0.2", true, t0 + 20 * minute));
    EXPECT_EQ(FileSizeByName(PopFile(), false), 2 * POPSMTPRecordSize);
    EXPECT_FALSE(CheckPOPBeforeSMTPAt("10.0.0.1", false, t0 + 20 * minute));
    // A new IP takes the expired slot.
    ASSERT_TRUE(CheckPOPBeforeSMTPAt("10.0.0.3", true, t0 + 20 * minute));
    EXPECT_EQ(FileSizeByName(PopFile(), false), 2 * POPSMTPRecordSize);
    EXPECT_TRUE(CheckPOPBeforeSMTPAt("10.0.0.2", false, t0 + 25 * minute));
    EXPECT_TRUE(CheckPOPBeforeSMTPAt("10.0.0.3", false, t0 + 25 * minute));
}

TEST_F(HostListsTest, ARegistrationClearsDuplicatesAnOlderFileHeld) {
    MailSettings().POPBeforeSMTPMinutes = 10;
    const TDateTime t0 = EncodeDate(2026, 12, 14) + EncodeTime(10, 0, 0, 0);
    // Builds a record by hand: a length byte, the address text from byte 1 and the 8-byte time at
    // byte 56, with zeros between. It must follow the layout the checks read, or the prepared file
    // means nothing.
    auto record = [](const std::string& IP, TDateTime T) {
        std::string r(POPSMTPRecordSize, '\0');
        r[0] = char(IP.size());
        std::memcpy(&r[1], IP.data(), IP.size());
        std::memcpy(&r[56], &T, 8);
        return r;
    };
    // The IP's stale record comes first, a valid one later, and a torn record ends the file.
    Folder().AddFile("popsmtp.dat", record("10.0.0.1", t0 - 1) + record("10.0.0.9", t0) + record("10.0.0.1", t0) +
                                        std::string(10, 'x'));
    // The first record is dated t0 - 1, a whole day earlier, so it has expired even though a valid
    // one for the same address follows.
    EXPECT_FALSE(CheckPOPBeforeSMTPAt("10.0.0.1", false, t0));  // the first record decides
    ASSERT_TRUE(CheckPOPBeforeSMTPAt("10.0.0.1", true, t0));
    EXPECT_TRUE(CheckPOPBeforeSMTPAt("10.0.0.1", false, t0));
    std::string data;
    LoadFileToString(PopFile(), false, false, false, nullptr, data);
    // Clearing a duplicate leaves its slot in place, and the 10 torn bytes at the end are kept, so
    // the size does not change.
    ASSERT_EQ(data.size(), 3u * POPSMTPRecordSize + 10);
    int records = 0;
    // The bound passes over the torn tail. Nine bytes are compared, the length byte 8 and the
    // eight characters of the address, so a longer address with the same beginning would not be
    // counted.
    for (size_t i = 0; i + POPSMTPRecordSize <= data.size(); i += POPSMTPRecordSize)
        if (data.compare(i, 9, std::string("\x08") + "10.0.0.1") == 0) ++records;
    EXPECT_EQ(records, 1);
    EXPECT_TRUE(CheckPOPBeforeSMTPAt("10.0.0.9", false, t0));
}

TEST_F(HostListsTest, AnUnwritablePOPFileRegistersNothing) {
    Folder().AddFolder("popsmtp.dat");  // a folder where the file should be
    EXPECT_FALSE(CheckPOPBeforeSMTPAt("10.0.0.1", true, EncodeDate(2026, 12, 14)));
    EXPECT_FALSE(CheckPOPBeforeSMTPAt("10.0.0.1", false, EncodeDate(2026, 12, 14)));
}

TEST(AddressListsIntersect, ComparesItemsWithoutCase) {
    // No fixture here, so the test sets and clears the hook itself. Only the lower-case "[staff]"
    // is accepted while the table says "[Staff]", which shows that patterns reach the hook
    // lower-cased.
    SetGroupPatternHook([](std::string_view Value, std::string_view Pattern) {
        return Pattern == "[staff]" && Value.substr(0, 6) == "staff@";
    });
    // Substring lets "@example.com" match inside a longer address. Empty items match nothing even
    // then, although an empty text is contained in every other.
    struct {
        const char* A;
        const char* B;
        bool Groups, Substring, Expected;
    } cases[] = {
        {"john@example.com", "JOHN@EXAMPLE.COM", false, false, true},
        {"a@x.com; john@example.com ;", "b@y.com;john@example.com", false, false, true},
        {"john@example.com", "@example.com", false, true, true},
        {"john@example.com", "@example.com", false, false, false},
        {"", "x", false, true, false},
        {"x", ";;", false, true, false},
        {"staff@x.com", "[Staff]", true, false, true},
        {"staff@x.com", "[Staff]", false, false, false},
        {"other@x.com", "[Staff]", true, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AddressListsIntersect(c.A, c.B, c.Groups, c.Substring), c.Expected) << c.A << " / " << c.B;
    SetGroupPatternHook(nullptr);
}

TEST(IsLocalHostName, KnowsTheLoopbackNamesAndNeverAnEmptyName) {
    EXPECT_TRUE(IsLocalHostName("127.0.0.1"));
    EXPECT_TRUE(IsLocalHostName("localhost"));
    // The comparison is exact: upper case is not accepted, and a list that contains a loopback
    // name is not itself one.
    for (const char* name : {"", "LOCALHOST", "8.8.8.8", "127.0.0.1;localhost", ";"})
        EXPECT_FALSE(IsLocalHostName(name)) << name;
}

TEST_F(HostListsTest, TheGreetingTableNamesGreetingsAndHostNamesPerIP) {
    MailSettings().ServerName = "mail.example.com";
    // The flag marks an entry as a host name instead of a greeting. The first greeting for an
    // address wins, and a greeting of 200 characters is cut to 127.
    SetServerStrings({{"10.0.0.1", "Hello from one", false},
                      {"10.0.0.1", "one.example.com", true},
                      {"10.0.0.1", "ignored", false},
                      {"10.0.0.2", std::string(200, 'g'), false}});
    struct {
        const char* IP;
        std::string Greeting;
        const char* Host;
    } cases[] = {
        {"10.0.0.1", "Hello from one", "one.example.com"},
        {"10.0.0.2", std::string(127, 'g'), "mail.example.com"},
        {"10.0.0.3", std::string(ProductBanner), "mail.example.com"},
        {"", std::string(ProductBanner), "mail.example.com"},
    };
    for (const auto& c : cases) {
        std::string greeting, host;
        GetServerStringForIP(c.IP, greeting, host);
        EXPECT_EQ(greeting, c.Greeting) << c.IP;
        EXPECT_EQ(host, c.Host) << c.IP;
    }
    SetServerStrings({});
}
