// Mailbox paths of addresses and accounts, account addresses, sub-addresses,
// recipient lists and alternative at-signs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AccountsTestSupport.h"
#include "accounts/AccountUnit.h"
#include "accounts/AddressPaths.h"

namespace corvane {
namespace {

using testing::AccountsTest;

class AddressPathTest : public AccountsTest {
protected:
    // The root set by the fixture ends in a backslash, so expected relative paths can be appended
    // to it directly.
    std::string Root() const { return MailSettings().MailRoot.Str(); }
};

TEST_F(AddressPathTest, FolderPathsStartAtTheMailRootUnlessAbsolute) {
    // Path is what should follow the mail root, or the whole result when it is absolute; empty
    // means refused. Slashes become backslashes and a closing one is added. Only a whole ".."
    // component is refused, so "john..x" passes, and "Sent;x" is cut at the semicolon.
    struct Case {
        const char* Rel;
        bool Inbox;
        const char* Folder;
        std::string Path;
    } cases[] = {
        {"example.com\\john", true, "", "example.com\\john\\inbox\\"},
        {"example.com/john/", false, "", "example.com\\john\\"},
        {"\\\\store\\john\\", false, "", "\\\\store\\john\\"},
        {"d:\\mail\\john", true, "Sent;x", "d:\\mail\\john\\Sent\\"},  // a folder wins over the inbox
        {"example.com\\john\\", true, "Archive\\2024", "example.com\\john\\Archive\\2024\\"},
        {"example.com\\john\\", true, "..", ""},
        {"example.com\\john\\", true, "Archive\\..\\..", ""},
        {"example.com\\john\\", true, "\\etc", ""},
        {"example.com\\john\\", true, "a:b", ""},
        {"example.com\\john\\", true, "a/../../b", ""},
        {"", true, "", ""},  // no mailbox is no path, never the mail root
        // A stored relative path stays below the mail root.
        {"..\\outside\\", true, "", ""},
        {"example.com\\..\\..\\etc", false, "", ""},
        {"example.com/../../etc/", false, "", ""},
        {"example.com\\john\\..", true, "Sent", ""},
        {"example.com\\john..x\\", false, "", "example.com\\john..x\\"},
    };
    for (const Case& c : cases) {
        // Starting from "stale" shows that a refusal clears the output and does not leave an
        // earlier path in it.
        std::string path = "stale";
        GetMailboxFolderPath(c.Rel, c.Inbox, c.Folder, path);
        // An empty expectation counts as absolute here, so that the root is not put in front of
        // it. A leading backslash covers share paths, and a colon covers drive letters.
        const bool absolute = c.Path.empty() || c.Path[0] == '\\' || c.Path.find(':') != std::string::npos;
        EXPECT_EQ(path, absolute ? c.Path : Root() + c.Path) << c.Rel << " " << c.Folder;
    }
}

TEST_F(AddressPathTest, AddressPathsAreDomainAndLocalPartOrNothing) {
    InstallDomains({"example.com"});
    // Separator decides whether the path ends in a backslash. The domain comes out as
    // "example.com" however it was typed, while the local part keeps its case, so "John" stays
    // "John". A bad character in either part empties the whole path.
    struct Case {
        const char* Address;
        bool Separator;
        const char* Path;
    } cases[] = {
        {"John@EXAMPLE.com", true, "example.com\\John\\"},
        {"john@example.com", false, "example.com\\john"},
        {"com1@example.com", false, "example.com\\com1@"},  // a device name cannot be a folder
        {"john", true, "example.com\\john\\"},               // no domain: the primary domain
        {"..@example.com", true, ""},
        {".@example.com", true, ""},
        {"a\\b@example.com", true, ""},
        {"a/b@example.com", true, ""},
        {"c:x@example.com", true, ""},
        {"john@..", true, ""},
        {"john@a\\b", true, ""},
        {"@example.com", true, ""},
    };
    for (const Case& c : cases) {
        std::string path = "stale";
        AddressToMailboxPath(c.Address, c.Separator, path);
        EXPECT_EQ(path, c.Path) << c.Address;
    }
    // With no domains installed there is no primary domain to lend to a bare "john", so the result
    // is empty.
    ClearDomainTable();
    std::string path = "stale";
    AddressToMailboxPath("john", true, path);  // no domain at all
    EXPECT_EQ(path, "");
}

TEST_F(AddressPathTest, AccountPathsAndAddressesComeFromTheRecord) {
    // Both domains form one alias group, with b.com first; primary addresses are expected in that
    // domain.
    InstallDomains({"b.com", "c.com"}, {}, {{0, 1}});
    TUserSetting user = testing::MakeUser("john;jd");
    // The index counts from 1: 2 is c.com, and the 1 given to the list further down is b.com.
    user.TrueDomainIndex = 2;
    user.MailBoxPath = "c.com\\john\\";
    std::string text;
    // A user's own MailBoxPath decides, so the address passed in has no effect.
    GetAccountMailboxPath(user, "ignored@x.com", text);
    EXPECT_EQ(text, Root() + "c.com\\john\\");
    GetAccountAddress(user, text);
    EXPECT_EQ(text, "john@c.com");
    MailSettings().SubAddressSeparator = '+';
    // The result is put together from three places: the first alias "john", the detail "news" from
    // the address given, and the group's first domain, b.com. An empty address simply brings no
    // detail.
    GetAccountPrimaryAddress(user, "john+news@c.com", text);
    EXPECT_EQ(text, "john+news@b.com");
    GetAccountPrimaryAddress(user, "", text);
    EXPECT_EQ(text, "john@b.com");
    TUserSetting list = testing::MakeRecord(aaMailingList, "Staff;team");
    // A list has no stored path, so its folder is the domain and the first alias. Its domain index
    // is still 0 here, which leaves the domain to the address; once the index is set to 1, it wins
    // over the address and gives b.com.
    GetAccountMailboxPath(list, "staff@C.com", text);
    EXPECT_EQ(text, Root() + "c.com\\Staff\\");
    list.TrueDomainIndex = 1;
    GetAccountMailboxPath(list, "staff@c.com", text);
    EXPECT_EQ(text, Root() + "b.com\\Staff\\");
    // The alias becomes a folder name, so ".." must give no path at all.
    list.Alias = "..";
    GetAccountMailboxPath(list, "x@c.com", text);
    EXPECT_EQ(text, "");
    // Unlike a list, a user without a MailBoxPath gets no path built from the alias.
    GetAccountMailboxPath(testing::MakeUser("nobox"), "nobox@b.com", text);
    EXPECT_EQ(text, "");
    user.MailBoxPath = "c.com\\..\\..\\john\\";
    GetAccountMailboxPath(user, "john@c.com", text);
    EXPECT_EQ(text, "") << "a stored path that climbs out of the mail root";
    GetCanonicalAddress("John Doe <john@b.com>", "", text);
    EXPECT_EQ(text, "john@b.com");
    // Only the domain part is changed; the local part keeps its capital J, and a name without a
    // domain passes through as it is.
    MapAddressToAccountDomain("John@B.com", text);
    EXPECT_EQ(text, "John@b.com");
    MapAddressToAccountDomain("john", text);
    EXPECT_EQ(text, "john");
}

TEST_F(AddressPathTest, SubAddressesSplitAtTheConfiguredSeparator) {
    // The split is at the first separator, so "john+news+daily" has the detail "news+daily". With
    // Keep the address part stays untouched, but the detail is still returned, trimmed. Quotes are
    // dropped when splitting, and a separator of 0 turns splitting off.
    struct Case {
        char Separator;
        const char* Local;
        bool Keep;
        bool Split;
        const char* After;
        const char* Detail;
    } cases[] = {
        {'+', "john+news", false, true, "john", "news"},
        {'+', "john+news+daily", false, true, "john", "news+daily"},
        {'+', "john + news ", true, true, "john + news ", "news"},
        {'+', "\"john+x\"", false, true, "john", "x"},
        {'+', "john", false, false, "john", "-"},
        {0, "john+news", false, false, "john+news", "-"},
    };
    for (const Case& c : cases) {
        MailSettings().SubAddressSeparator = c.Separator;
        std::string local = c.Local;
        // The "-" is still there when nothing was split, which shows that detail is written only
        // on a split.
        std::string detail = "-";
        EXPECT_EQ(SplitSubAddress(local, &detail, c.Keep), c.Split) << c.Local;
        EXPECT_EQ(local, c.After) << c.Local;
        EXPECT_EQ(detail, c.Detail) << c.Local;
    }
    MailSettings().SubAddressSeparator = '+';
    std::string address = "john@b.com";
    // Only the detail is taken from the second address; its "jd" and "c.com" are ignored, and
    // without a detail the address stays as it was.
    InsertSubAddress(address, "jd+tag@c.com");
    EXPECT_EQ(address, "john+tag@b.com");
    address = "john@b.com";
    InsertSubAddress(address, "jd@c.com");
    EXPECT_EQ(address, "john@b.com");
}

TEST(RecipientLists, NumbersAreSplitFromAddressesAfterTheFirstItem) {
    // The first item stays with the addresses even if it is a number, so "123;456" gives "123" and
    // "456". Later numbers move over and the order of the rest is kept.
    struct Case {
        const char* List;
        const char* Addresses;
        const char* Numbers;
    } cases[] = {
        {"a@x.com;+420 123;b@x.com", "a@x.com;+420 123;b@x.com", ""},  // a blank makes no number
        {"a@x.com;+420123;b@x.com", "a@x.com;b@x.com", "+420123"},
        {"123;456", "123", "456"},
        {"a@x.com", "a@x.com", ""},
    };
    for (const Case& c : cases) {
        std::string addresses, numbers;
        EXPECT_TRUE(SplitAddressesAndNumbers(c.List, addresses, numbers));
        EXPECT_EQ(addresses, c.Addresses) << c.List;
        EXPECT_EQ(numbers, c.Numbers) << c.List;
    }
    // The empty string counts as a number, so a true result does not mean that there are digits.
    EXPECT_TRUE(IsPhoneNumber(""));
    EXPECT_TRUE(IsPhoneNumber("*31#-5"));
    EXPECT_FALSE(IsPhoneNumber("12a"));
}

TEST(LoginNames, AlternativeAtSignsBecomeAt) {
    // Only the first alternative sign is replaced, so "a%b&c" becomes "a@b&c". A name that already
    // has an "@" is left alone, even with a "%" in its domain.
    struct Case {
        const char* Name;
        const char* Result;
    } cases[] = {
        {"john%example.com", "john@example.com"}, {"john&example.com", "john@example.com"},
        {"john/example.com", "john@example.com"}, {"a%b&c", "a@b&c"},
        {"john@x.com%y", "john@x.com%y"},         {"john", "john"},
    };
    for (const Case& c : cases) {
        std::string result;
        AlternativeAtSign(c.Name, result);
        EXPECT_EQ(result, c.Result) << c.Name;
    }
}

// The name checks against their definitions on every name of up to five
// bytes over the bytes that matter: a component is ".." between separators
// ("\\" or "/") or the ends; a safe name is neither empty, "." nor "..",
// and holds no "\\", "/", ":" or NUL.
TEST(PathChecks, ParentComponentsAndUnsafeNamesAreFoundWherePresent) {
    // The length is given because the last of the six characters is a NUL, at which a plain
    // literal would end.
    const std::string alphabet("a.\\/:\0", 6);
    const auto hasParent = [](const std::string& Path) {
        std::string component;
        // The loop runs one step past the last character so that the end closes the final
        // component too; without that step, "a\\.." would be missed.
        for (size_t i = 0; i <= Path.size(); ++i) {
            if (i == Path.size() || Path[i] == '\\' || Path[i] == '/') {
                if (component == "..") return true;
                component.clear();
            } else {
                component += Path[i];
            }
        }
        return false;
    };
    const auto safe = [](const std::string& Name) {
        return !Name.empty() && Name != "." && Name != ".." && Name.find('\\') == std::string::npos &&
               Name.find('/') == std::string::npos && Name.find(':') == std::string::npos &&
               Name.find('\0') == std::string::npos;
    };
    std::vector<std::string> names{""};
    // Each round extends the names of the previous length, held in [begin, end), by each of the
    // six characters. Five rounds after the empty name give 1 + 6 + 36 + 216 + 1296 + 7776 = 9331
    // names.
    for (size_t begin = 0, length = 0; length < 5; ++length) {
        // The end is fixed before the loop because names grows inside it; testing against the live
        // size would never finish.
        const size_t end = names.size();
        for (size_t i = begin; i < end; ++i)
            for (const char c : alphabet) names.push_back(names[i] + c);
        begin = end;
    }
    for (const std::string& name : names) {
        // PrintToString makes a NUL or a backslash in the failing name visible.
        ASSERT_EQ(HasParentComponent(name), hasParent(name)) << ::testing::PrintToString(name);
        ASSERT_EQ(IsSafeDomainFolder(name), safe(name)) << ::testing::PrintToString(name);
    }
}

} // namespace
} // namespace corvane
