// Phone columns, the parts of a full name, account display names, own-group
// names and the groupware access check.
#include "groupware/GWHelperNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "accounts/AccountListCache.h"
#include "accounts/AccountsTestSupport.h"
#include "accounts/AccountsUnits.h"
#include "accounts/DomainConfig.h"

namespace corvane {
namespace {

// Walks the whole table from A to S in both cases, then inputs that are no single known letter,
// which give LctPhnOther, the column M has on purpose.
TEST(PhoneTypeToColumn, EveryLetterInEitherCaseAndAnythingElseIsOther) {
    const struct {
        char Letter;
        const char* Column;
    } letters[] = {{'A', "LctPhnHome1"},   {'B', "LctPhnHome2"},    {'C', "LctPhnAssistant"}, {'D', "LctPhnWork1"},
                   {'E', "LctPhnWork2"},   {'F', "LctPhnFaxHome"},  {'G', "LctPhnFaxWork"},   {'H', "LctPhnCallback"},
                   {'I', "LctPhnCompany"}, {'J', "LctPhnCar"},      {'K', "LctPhnISDN"},      {'L', "LctPhnMobile"},
                   {'M', "LctPhnOther"},   {'N', "LctPhnOtherFax"}, {'O', "LctPhnPager"},     {'P', "LctPhnPrimary"},
                   {'Q', "LctPhnRadio"},   {'R', "LctPhnTelex"},    {'S', "LctPhnHearing"}};
    for (const auto& c : letters) {
        EXPECT_EQ(PhoneTypeToColumn(std::string(1, c.Letter)), c.Column) << c.Letter;
        // In ASCII a small letter lies 32 above its capital, so 'A' (65) becomes 'a' (97) and must
        // give the same column.
        EXPECT_EQ(PhoneTypeToColumn(std::string(1, static_cast<char>(c.Letter + 32))), c.Column) << c.Letter;
    }
    // '@' and '[' are the characters just before 'A' and just after 'Z', and "T" is the first
    // letter past the table, so a range check that is off by one shows here. "AB", "L " and " L"
    // show that the whole string must be one letter: nothing is trimmed and a longer string is not
    // read by its first character.
    for (const char* other : {"", "T", "Z", "@", "[", "1", "AB", "L ", " L"})
        EXPECT_EQ(PhoneTypeToColumn(other), "LctPhnOther") << "'" << other << "'";
}

// A comma puts the last name in front. At most one title is taken, so in "Smith, Prof. Dr. John"
// the title is "Prof.", the next word "Dr." becomes the first name and "John" the middle one. A
// single word counts as the last name, also after a title, as in "Mr. Smith". Runs of spaces count
// as one.
TEST(SplitFullName, NamesInBothOrdersWithTitlesAndMiddleParts) {
    const struct {
        const char* Full;
        // Split in place of Full when Full is empty; with "Ann Lee" given, "John Smith" is
        // ignored.
        const char* Fallback;
        const char* First;
        const char* Title;
        const char* Middle;
        const char* Last;
    } cases[] = {
        {"Dr. John Ronald Smith", "", "John", "Dr.", "Ronald", "Smith"},
        {"Dr.  John Ronald   Smith", "", "John", "Dr.", "Ronald", "Smith"},
        {"  Dr. John  Ronald Smith  ", "", "John", "Dr.", "Ronald", "Smith"},
        {"Smith, John", "", "John", "", "", "Smith"},
        {"Smith,John", "", "John", "", "", "Smith"},
        {"Smith, Prof. Dr. John", "", "Dr.", "Prof.", "John", "Smith"},
        {"John Smith", "", "John", "", "", "Smith"},
        {"John Ronald Reuel Tolkien", "", "John", "", "Ronald Reuel", "Tolkien"},
        {"Mr. Smith", "", "", "Mr.", "", "Smith"},
        {"Madonna", "", "", "", "", "Madonna"},
        {"Smith,", "", "", "", "", "Smith"},
        {", John", "", "John", "", "", ""},
        {"de la Cruz, Maria", "", "Maria", "", "", "de la Cruz"},
        {"", "John Smith", "John", "", "", "Smith"},
        {"Ann Lee", "John Smith", "Ann", "", "", "Lee"},
        {"", "", "", "", "", ""},
        {"   ", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        // The outputs start as "x" so that a part the function leaves untouched fails where an
        // empty string is expected.
        std::string first = "x", title = "x", middle = "x", last = "x";
        // The result is true even for an empty or blank name, so callers can't use it to tell
        // whether a name was found.
        EXPECT_TRUE(SplitFullName(c.Full, c.Fallback, first, title, middle, last));
        EXPECT_EQ(first, c.First) << c.Full << " / " << c.Fallback;
        EXPECT_EQ(title, c.Title) << c.Full << " / " << c.Fallback;
        EXPECT_EQ(middle, c.Middle) << c.Full << " / " << c.Fallback;
        EXPECT_EQ(last, c.Last) << c.Full << " / " << c.Fallback;
    }
}

TEST(MakeOwnerGroupName, PrefixesTheAddressWithATilde) {
    EXPECT_EQ(MakeOwnerGroupName("john@example.com"), "~john@example.com");
    EXPECT_EQ(MakeOwnerGroupName(""), "~");
}

// An account store with one domain: a user, a group and a mailing list.
class AccountNamesTest : public testing::AccountsTest {
protected:
    // The units are initialised before the base fixture, and the domain is installed before its
    // files are written. TearDown undoes this in the opposite order.
    void SetUp() override {
        InitAccountsUnits();
        AccountsTest::SetUp();
        InstallDomains({"example.com"});
        TDomainConfig config;
        // The record is stored as raw bytes, so the fields that are not set below, and any
        // padding, need a known value.
        std::memset(&config, 0, sizeof config);
        config.DomainType = dtStandard;
        // Scrambling works on the finished record in place: a field set after this line would be
        // stored unscrambled.
        ScrambleConfigRecord(&config, sizeof config, 0);
        Put("example.com/domain.cfg", std::string(reinterpret_cast<const char*>(&config), sizeof config));
        // The aliases of one account are joined by ';'. "john;jd" is one user reachable under two
        // addresses, and its first alias gives the address shown as its name.
        Put("example.com/users.cfg", testing::StoredRecords({testing::MakeUser("john;jd"),
                                                              testing::MakeRecord(aaGroup, "staff"),
                                                              testing::MakeRecord(aaMailingList, "news")}));
        SetGroupwareAccessHook(nullptr);
    }
    void TearDown() override {
        // The hook outlives a test, so it is removed before the caches and units it works with are
        // shut down.
        SetGroupwareAccessHook(nullptr);
        FiniAccountCaches();
        AccountsTest::TearDown();
        FiniAccountsUnits();
    }

    // Builds a record in memory without storing it. HAB is used for a group only and is ignored
    // for the other kinds.
    static TUserSetting Record(uint8_t Kind, const char* Aliases, const char* Name, const char* HAB) {
        TUserSetting r = testing::MakeRecord(Kind, Aliases);
        r.Name = Name;
        if (Kind == aaGroup) r.HABFoldername = HAB;
        r.TrueDomainIndex = 1;
        return r;
    }

    // What the installed hook was asked, "address in domain" per call.
    static inline std::string Asked;
    // Compares the whole alias list, not the address that was asked for, so the user is refused
    // under either alias. Asked is static and keeps its text between calls, which is why a test
    // clears it first.
    static bool DenyJohn(const TUserSetting& Setting, std::string_view Domain) {
        Asked += Setting.Alias.Str() + " in " + std::string(Domain) + ";";
        return Setting.Alias.View() != "john;jd";
    }
};

// The name shown is a group's folder name, else what follows the first ';' in Name, else the
// address. Only the first ';' splits: "John Smith;Johnny;Jo" gives "Johnny;Jo". With nothing after
// it, as in "John Smith;", the address is used.
TEST_F(AccountNamesTest, DisplayNameFallsBackFromFolderNameToNameToAddress) {
    const struct {
        uint8_t Kind;
        const char* Aliases;
        const char* Name;
        const char* HAB;
        const char* Expected;
    } cases[] = {
        {aaGroup, "staff", "Staff;The Staff", "Company\\Staff", "Company\\Staff"},
        {aaGroup, "staff", "Staff;The Staff", "", "The Staff"},
        {aaGroup, "staff", "Staff", "", "staff@example.com"},
        {aaUser, "john;jd", "John Smith;Johnny", "", "Johnny"},
        {aaUser, "john;jd", "John Smith;Johnny;Jo", "", "Johnny;Jo"},
        {aaUser, "john;jd", "John Smith", "", "john@example.com"},
        {aaUser, "john;jd", "John Smith;", "", "john@example.com"},
        {aaMailingList, "news", ";Newsletter", "", "Newsletter"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetAccountDisplayName(Record(c.Kind, c.Aliases, c.Name, c.HAB)), c.Expected)
            << c.Name << " / " << c.HAB;
}

TEST_F(AccountNamesTest, OnlyAUserAccountIsAskedAboutGroupwareAccess) {
    // Without a login policy every account may use the groupware.
    EXPECT_TRUE(CheckGroupwareAccess("john@example.com"));

    Asked.clear();
    SetGroupwareAccessHook(DenyJohn);
    EXPECT_FALSE(CheckGroupwareAccess("john@example.com"));
    // The second alias in mixed case finds the same account, and the hook is given the domain as
    // "example.com".
    EXPECT_FALSE(CheckGroupwareAccess("JD@Example.com"));
    EXPECT_TRUE(CheckGroupwareAccess("staff@example.com"));
    EXPECT_TRUE(CheckGroupwareAccess("news@example.com"));
    EXPECT_TRUE(CheckGroupwareAccess("nobody@example.com"));
    EXPECT_TRUE(CheckGroupwareAccess("john@elsewhere.org"));
    // Two entries for six calls: the group, the mailing list, the unknown name and the foreign
    // domain are granted without the hook being asked.
    EXPECT_EQ(Asked, "john;jd in example.com;john;jd in example.com;");
}

} // namespace
} // namespace corvane
