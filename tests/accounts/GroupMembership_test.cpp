// Group membership: member files searched and listed with nested groups and
// domain references, groups that list each other, the member-list
// matchers, and the users of a domain as address lines.
#include "accounts/GroupMembership.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "AccountsTestSupport.h"
#include "accounts/AccountListCache.h"
#include "lib/AnsiStrings.h"
#include "lib/MailAddresses.h"

namespace corvane {
namespace {

using testing::MakeRecord;
using testing::MakeUser;
using testing::StoredRecords;

// Resources keep their member file in a field of their own, so the path has to be stored according
// to the kind; in the wrong field it would not be found.
TUserSetting Group(const std::string& Alias, const std::string& File, uint8_t Kind = aaGroup) {
    TUserSetting r = MakeRecord(Kind, Alias);
    if (Kind == aaResource)
        r.ResourceOrganizersFile = File;
    else
        r.MailingListFile = File;
    return r;
}

// The accounts form a small graph that the tests walk: sales contains team, team refers to the
// whole of other.com, loopa and loopb contain each other, and room reaches sales as a resource.
// Changing an account or a member line here changes the expected results of many tests.
class GroupTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        InstallDomains({"example.com", "other.com"});
        TUserSetting john = MakeUser("john");
        // The ";" separates fields in address lines, so only "John Smith" may appear as the
        // display name; the rest would look like a field of the line.
        john.Name = "John Smith;x";
        john.Properties.Admin = 1;
        TUserSetting off = MakeUser("off");
        // A disabled account stays in users.cfg but must not appear in any list of the domain's
        // users.
        off.AccountDisabled = usTarpit;
        TUserSetting hidden = MakeUser("hidden");
        // Compared with the mask given to CollectUserAddresses: a mask of 0x02 leaves this account
        // out, a mask of 0 keeps it.
        hidden.ExcludeFlags = 0x02;
        TUserSetting all = Group("all", "example.com\\all.txt", aaMailingList);
        // The list is made up of the domain's accounts, so its member file is ignored. all.txt
        // holds an address that must therefore never be found.
        all.SendAllLists = alDomain;
        Put("example.com/users.cfg",
            StoredRecords({john, MakeUser("mary"), off, hidden, Group("sales", "example.com\\sales.txt;x"),
                           Group("team", "example.com\\team.txt"), Group("loopa", "example.com\\loopa.txt"),
                           Group("loopb", "example.com\\loopb.txt"), all, Group("big", "example.com\\big.txt"),
                           Group("room", "example.com\\room.txt", aaResource)}));
        Put("other.com/users.cfg", StoredRecords({MakeUser("olga"), MakeRecord(aaGroup, "staff")}));
        // Mixes both kinds of line end, a comment, an empty line, leading blanks and extra fields,
        // so each test that reads sales also covers the parsing.
        Put("example.com/sales.txt",
            "\"Ann Lee\" <Ann@Example.com>;x;y\r\n# a comment\n\n  bob@example.com;z\n[team@example.com];t\n");
        Put("example.com/team.txt", "carl@example.com;c\n[other.com]\n");
        Put("example.com/loopa.txt", "[loopb@example.com]\nann@example.com\n");
        // Names loopa in capitals, so the check for groups already read has to ignore case or the
        // two would go on calling each other. loopa names loopb on its first line, which is why
        // bob comes before ann in its listing.
        Put("example.com/loopb.txt", "[LOOPA@example.com]\nbob@example.com\n");
        // Two lines of 1048576 characters each, one of them only opening brackets. Neither may be
        // cut into pieces, taken for a group or keep the line after them from being read.
        Put("example.com/big.txt", std::string(1 << 20, 'a') + "\n" + std::string(1 << 20, '[') +
                                       "\nzed@example.com\n");
        Put("example.com/all.txt", "never@example.com\n");
        Put("example.com/room.txt", "[sales@example.com]\n");
    }
    // Runs an expansion into an unsorted list, so the text shows the order in which members are
    // met. With UseVisited false nested groups and domain references are left out.
    static std::string Listed(std::string_view Group, int32_t Flags = 0, bool UseVisited = true) {
        TAnsiStringList list;
        ExpandGroupMembers(Group, &list, "", false, UseVisited, nullptr, Flags, "", true, nullptr, false, "", 0,
                           true);
        std::string out;
        for (int32_t i = 0; i < list.Count(); ++i) out += list[i] + "|";
        return out;
    }
};

TEST_F(GroupTest, MembersAreFoundThroughNestedGroupsAndDomains) {
    // Info is the first field after the address: "x" for a line ending in ";x;y". For someone
    // found through a nested group it is the field of the nesting line, so carl gives "t" and not
    // his own "c". A domain reference covers any address at that domain, whether or not there is
    // such an account.
    const struct {
        const char* Address;
        const char* Group;
        bool UseVisited;
        bool Expected;
        const char* Info;
    } cases[] = {
        {"Ann Lee <ANN@example.com>", "sales@example.com", true, true, "x"},
        {"bob@example.com", "[sales@example.com]", true, true, "z"},
        {"carl@example.com", "sales@example.com", true, true, "t"},  // the nesting line's field
        {"carl@example.com", "sales@example.com", false, false, ""},  // nested groups not followed
        {"olga@other.com", "team@example.com", true, true, ""},  // a domain reference
        {"anyone@other.com", "team@example.com", true, true, ""},
        {"olga@other.com", "sales@example.com", true, true, "t"},
        {"bob@example.com", "room@example.com", true, true, ""},
        {"zed@example.com", "big@example.com", true, true, ""},  // after a megabyte line
        {"bob@example.com", "loopa@example.com", true, true, ""},
        {"nobody@example.com", "loopa@example.com", true, false, ""},  // groups naming each other end
        {"nobody@example.com", "loopa@example.com", false, false, ""},
        {"never@example.com", "all@example.com", true, false, ""},  // a domain list has no member file
        {"ann@example.com", "ghost@example.com", true, false, ""},
        {"ann@example.com", "unknown.org", true, false, ""},
        {"", "sales@example.com", true, false, ""},  // no address is no member
        {"", "loopa@example.com", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Address) + " in " + c.Group);
        std::string info;
        EXPECT_EQ(IsGroupMember(c.Address, c.Group, c.UseVisited, &info), c.Expected);
        EXPECT_EQ(info, c.Info);
    }
}

TEST_F(GroupTest, WildcardSearchesMatchDirectMembersOnly) {
    // The pattern is compared with the lines of the group itself. "team@*" matches the nested
    // group's own name, while "c*" does not find carl, who is listed only inside team.
    const struct {
        const char* Search;
        bool Expected;
    } cases[] = {{"*@example.com", true}, {"c*", false}, {"team@*", true}, {"*@other.com", false}};
    for (const auto& c : cases)
        EXPECT_EQ(ExpandGroupMembers("sales@example.com", nullptr, c.Search, false, true, nullptr, 0, "", true,
                                     nullptr, false, "", 0, true),
                  c.Expected)
            << c.Search;
}

TEST_F(GroupTest, ListingsFollowNestedGroupsOnceAndDomainsByTheirUsers) {
    // carl's own field gives way to the nesting line's "t". From other.com only olga is listed,
    // because the staff account there is a group and not a user.
    EXPECT_EQ(Listed("sales@example.com"),
              "\"Ann Lee\" <Ann@Example.com>;x;y|bob@example.com;z|carl@example.com;t;|olga@other.com;t|");
    EXPECT_EQ(Listed("sales@example.com", gmBareAddress), "Ann@Example.com|bob@example.com|carl@example.com|"
                                                          "olga@other.com|");
    EXPECT_EQ(Listed("sales@example.com", 0, false), "\"Ann Lee\" <Ann@Example.com>;x;y|bob@example.com;z|");
    // Groups naming each other, as "g@d" or "[G@d]": each is read once.
    EXPECT_EQ(Listed("loopa@example.com"), "bob@example.com|ann@example.com|");
    // A group account's lines cut to their members.
    EXPECT_EQ(Listed("team@example.com", gmCutFields), "carl@example.com|olga@other.com|");
    EXPECT_EQ(Listed("all@example.com"), "");
    // The line of a million letters is kept as a member, and only its beginning is checked.
    EXPECT_EQ(Listed("big@example.com", gmBareAddress).substr(0, 5), std::string(5, 'a'));
    EXPECT_NE(Listed("big@example.com").find("|zed@example.com|"), std::string::npos);
    // Through member files: the same members, each group read once.
    EXPECT_EQ(Listed("room@example.com", gmFollowFiles | gmBareAddress),
              "Ann@Example.com|bob@example.com|carl@example.com|olga@other.com|");
    EXPECT_EQ(Listed("loopa@example.com", gmFollowFiles), "bob@example.com|ann@example.com|");
    // A bracketed local address without a member file is a member itself.
    EXPECT_EQ(Listed("[mary@example.com]", gmLocalWithoutFile), "[mary@example.com]|");
    EXPECT_EQ(Listed("[mary@far.org]", gmLocalWithoutFile), "");
}

// A sorted list filled by an expansion ends as if every member had been
// added to it one by one in the order the expansion meets them: an
// unsorted member file with equal members in other cases, nested groups and
// domain references, for each duplicates rule and comparison, onto a list
// that already holds one of the members.
TEST_F(GroupTest, SortedListsGetTheMembersAsAddedOneByOne) {
    // Has the same member in several letter cases and reaches team and other.com more than once,
    // directly and through sales, so that equal lines arrive from different depths.
    Put("example.com/mixed.txt", "zoe@example.com;1\nBob@example.com;2\n[team@example.com];3\nann@example.com;4\n"
                                 "BOB@example.com;5\n[other.com];6\nbob@example.com;7\nAnn@Example.com;8\n"
                                 "[sales@example.com];9\n");
    const std::string file = InsideDir + "\\example.com\\mixed.txt";
    const struct {
        const char* Name;
        std::function<void(TAnsiStringList*)> Load;
    } loads[] = {
        {"file", [&](TAnsiStringList* L) {
             ExpandGroupMembers(file, L, "", true, true, nullptr, 0, "", false, nullptr, false, "", 0, false);
         }},
        {"bare file", [&](TAnsiStringList* L) {
             ExpandGroupMembers(file, L, "", true, true, nullptr, gmBareAddress, "", false, nullptr, false, "", 0,
                                false);
         }},
        {"member list", [](TAnsiStringList* L) {
             MatchMemberList("zed@b.com;[sales@example.com];ANN@example.com;[team@example.com];Zed@B.com", L, "",
                             true, gmBareAddress, false, 0);
         }},
    };
    for (const auto& load : loads) {
        // An unsorted list keeps the order of arrival and the duplicates, which makes it the
        // reference for adding one by one.
        TAnsiStringList arrival;
        load.Load(&arrival);
        // Guards against an empty pass: if the expansion found nothing, both lists would hold just
        // the starting entry and agree.
        ASSERT_GT(arrival.Count(), 4) << load.Name;
        for (TDuplicates mode : {dupIgnore, dupAccept, dupError}) {
            for (bool caseSensitive : {false, true}) {
                SCOPED_TRACE(::testing::Message() << load.Name << " mode " << mode << " case " << caseSensitive);
                TAnsiStringList one, whole;
                for (TAnsiStringList* list : {&one, &whole}) {
                    list->SetCaseSensitive(caseSensitive);
                    list->SetSorted(true);
                    list->SetDuplicates(mode);
                    // One member is present before the expansion, so new lines also have to be
                    // checked against old content and not only against each other.
                    list->Add("ANN@example.com");
                }
                bool oneRaised = false;
                // Stops at the first refused line, because the expansion stops there as well.
                // Whatever was accepted before that must be in both lists.
                for (int32_t i = 0; i < arrival.Count() && !oneRaised; ++i) {
                    try {
                        one.Add(arrival[i]);
                    } catch (const EStringListError&) {
                        oneRaised = true;
                    }
                }
                bool wholeRaised = false;
                try {
                    load.Load(&whole);
                } catch (const EStringListError&) {
                    wholeRaised = true;
                }
                EXPECT_EQ(wholeRaised, oneRaised);
                EXPECT_EQ(std::vector<std::string>(whole.begin(), whole.end()),
                          std::vector<std::string>(one.begin(), one.end()));
            }
        }
    }
}

// A member file's lines as the list gets them: trimmed, comments cut, blank
// and comment-only lines dropped, the rest of a line kept as written.
TEST_F(GroupTest, MemberFileLinesAreTrimmedAndTheirCommentsCut) {
    Put("example.com/notes.txt",
        "  ann@example.com;1  \r\n"
        "# the whole line a comment\r\n"
        "bob@example.com;2 # a note after it\r\n"
        "Carl Smith <carl@example.com>;3\r\n"
        "dan/sales@example.com;1\r\n"
        "eve@example.com // left the team\r\n"
        "\t\r\n"
        "fay@example.com /* old */;1\r\n"
        "gus@example.com;1;Gus//G\r\n"
        "\thal@example.com");
    TAnsiStringList list;
    ExpandGroupMembers(InsideDir + "\\example.com\\notes.txt", &list, "", true, true, nullptr, 0, "", false,
                       nullptr, false, "", 0, false);
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()),
              (std::vector<std::string>{"ann@example.com;1", "bob@example.com;2", "Carl Smith <carl@example.com>;3",
                                        "dan/sales@example.com;1", "eve@example.com", "fay@example.com ;1",
                                        "gus@example.com;1;Gus//G", "hal@example.com"}));
}

// A domain's accounts reach a sorted list as they would one by one: gathered
// and merged where the list ignores or accepts duplicates, one by one where
// it raises (a duplicate then leaves out the rest of its domain, unraised).
TEST_F(GroupTest, DomainAccountsReachASortedListAsAddedOneByOne) {
    // Lines may carry a display name, so the address is taken out first. Without an "@", rfind
    // gives npos, npos + 1 wraps to 0, and the whole text is returned.
    const auto domainOf = [](const std::string& Line) {
        const std::string address = ExtractEmailAddress(Line);
        return address.substr(address.rfind('@') + 1);
    };
    for (int32_t mode : {0, 1}) {
        TAnsiStringList arrival;
        ASSERT_TRUE(CollectUserAddresses("example.com", arrival, mode, "", false, 0, 0, false));
        // Also makes sure that arrival[1], used below as the starting entry, exists.
        ASSERT_GT(arrival.Count(), 3) << mode;
        for (TDuplicates dup : {dupIgnore, dupAccept, dupError}) {
            for (bool caseSensitive : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "mode " << mode << " dup " << dup << " case " << caseSensitive);
                TAnsiStringList one, whole;
                for (TAnsiStringList* list : {&one, &whole}) {
                    list->SetCaseSensitive(caseSensitive);
                    list->SetSorted(true);
                    list->SetDuplicates(dup);
                    // This entry meets its duplicate as the second line to arrive. With dupError
                    // and mode 0, which covers a single domain, the list thus ends with only the
                    // first two accounts.
                    list->Add(arrival[1]);  // one account already there
                }
                for (int32_t i = 0; i < arrival.Count(); ++i) {
                    try {
                        one.Add(arrival[i]);
                    } catch (const EStringListError&) {
                        // A refused line leaves out the rest of its domain.
                        const std::string domain = domainOf(arrival[i]);
                        while (i + 1 < arrival.Count() && domainOf(arrival[i + 1]) == domain) ++i;
                    }
                }
                // Unlike ExpandGroupMembers, the call neither raises nor reports failure when the
                // list refuses a duplicate, so a caller using dupError is not told that accounts
                // are missing.
                EXPECT_TRUE(CollectUserAddresses("example.com", whole, mode, "", false, 0, 0, false));
                EXPECT_EQ(std::vector<std::string>(whole.begin(), whole.end()),
                          std::vector<std::string>(one.begin(), one.end()));
            }
        }
    }
}

// With AttachPath each line a sorted list takes carries the group path of
// the member it came from, and a line it refuses (a duplicate, or with
// dupError everything from the duplicate on) frees its path instead of
// leaking it (the leak shows under the address sanitizer).
TEST_F(GroupTest, SortedListsTakeGroupPathsOfTheirLinesAndFreeTheRest) {
    // "ANN" repeats "ann" in other letters right after the nested group. With dupError the
    // expansion ends there: the members of sales are already in the list, while bob and zed of
    // this file are not.
    Put("example.com/dups.txt", "ann@x.com\n[sales@example.com]\nANN@x.com\nbob@x.com\nBob@X.com\nzed@x.com\n");
    const std::string file = InsideDir + "\\example.com\\dups.txt";
    // A line without an object shows as "-". That is the case for accounts that come from a domain
    // reference, as the expected lists show for olga and staff.
    auto path = [](TObject* O) { return O ? static_cast<TAnsiStringObject*>(O)->Val : std::string("-"); };
    auto expand = [&](TAnsiStringList* L) {
        // "top" is the path to start from. Each nested group adds its bracketed name after a
        // backslash, so carl, two groups down, gets the longest path.
        ExpandGroupMembers(file, L, "", true, true, nullptr, gmBareAddress, "", false, nullptr, true, "top", 0,
                           false);
    };
    const struct {
        TDuplicates Mode;
        const char* Expected;  // line=path|...
    } cases[] = {
        {dupIgnore, "Ann@Example.com=top\\[sales@example.com]|ann@x.com=top|bob@example.com=top\\[sales@example.com]|"
                    "bob@x.com=top|carl@example.com=top\\[sales@example.com]\\[team@example.com]|olga@other.com=-|"
                    "staff@other.com=-|zed@x.com=top|"},
        {dupAccept, "Ann@Example.com=top\\[sales@example.com]|ANN@x.com=top|ann@x.com=top|"
                    "bob@example.com=top\\[sales@example.com]|Bob@X.com=top|bob@x.com=top|"
                    "carl@example.com=top\\[sales@example.com]\\[team@example.com]|olga@other.com=-|"
                    "staff@other.com=-|zed@x.com=top|"},
        {dupError, "Ann@Example.com=top\\[sales@example.com]|ann@x.com=top|bob@example.com=top\\[sales@example.com]|"
                   "carl@example.com=top\\[sales@example.com]\\[team@example.com]|olga@other.com=-|staff@other.com=-|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Mode));
        TAnsiStringList list;
        list.SetSorted(true);
        list.SetDuplicates(c.Mode);
        // The exception passes through to the caller, but the lines taken before it stay in the
        // list with their paths and are checked below.
        if (c.Mode == dupError)
            EXPECT_THROW(expand(&list), EStringListError);
        else
            expand(&list);
        std::string got;
        for (int32_t i = 0; i < list.Count(); ++i) got += list[i] + "=" + path(list.Objects(i)) + "|";
        EXPECT_EQ(got, c.Expected);
        // The paths are objects attached to the lines, so they are freed together with them before
        // the list goes out of scope.
        list.ClearAndFree();
    }
}

TEST_F(GroupTest, DomainUsersBecomeAddressLines) {
    // Mode 0 takes the named domain and mode 1 all domains; mode 3 yields only john, the account
    // with Admin set. With UsersOnly false the staff group is listed too. An unknown domain gives
    // an empty list and still returns true, so success does not mean that anyone was found.
    const struct {
        const char* Domain;
        int32_t Mode;
        bool UsersOnly;
        int32_t Flags;
        uint8_t Mask;
        const char* Expected;
    } cases[] = {
        {"example.com", 0, true, 0, 0, "\"John Smith\" <john@example.com>|mary@example.com|hidden@example.com|"},
        {"example.com", 0, true, gmBareAddress, 0x02, "john@example.com|mary@example.com|"},
        {"other.com", 0, false, 0, 0, "olga@other.com|staff@other.com|"},
        {"", 1, true, gmBareAddress, 0, "john@example.com|mary@example.com|hidden@example.com|olga@other.com|"},
        {"", 3, false, gmBareAddress, 0, "john@example.com|"},
        {"unknown.org", 0, true, 0, 0, ""},
    };
    for (const auto& c : cases) {
        TAnsiStringList list;
        EXPECT_TRUE(CollectUserAddresses(c.Domain, list, c.Mode, "", c.UsersOnly, c.Flags, c.Mask, false));
        std::string out;
        for (int32_t i = 0; i < list.Count(); ++i) out += list[i] + "|";
        EXPECT_EQ(out, c.Expected) << c.Domain << " mode " << c.Mode;
    }
    TAnsiStringList list;
    // The suffix is added to the address as a further field, behind a ";".
    CollectUserAddresses("other.com", list, 0, "sfx", true, 0, 0, false);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list[0], "olga@other.com;sfx");
}

TEST_F(GroupTest, MemberListsOfSettings) {
    // Brackets decide the meaning of an entry, and a bare word is treated as if it had them. With
    // gmNoBracketWords it is compared as plain text instead, so "example.com" then matches itself
    // and no longer mary.
    const struct {
        const char* List;
        const char* Address;
        int32_t Flags;
        bool Expected;
    } cases[] = {
        {"x@y.com; sales@example.com", "bob@example.com", 0, false},  // an address is no reference
        {"x@y.com;sales", "bob@example.com", 0, true},  // [sales]: the account of the primary domain
        {"x@y.com;[sales@example.com]", "bob@example.com", 0, true},
        {"x@y.com;[other.com]", "anyone@other.com", 0, true},
        {"x@y.com;[other.com]", "x@y.com", 0, true},
        {"example.com", "mary@example.com", 0, true},  // a word is a domain reference
        {"example.com", "mary@example.com", gmNoBracketWords, false},
        {"example.com", "example.com", gmNoBracketWords, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchMemberList(c.List, nullptr, c.Address, true, c.Flags, false, 0), c.Expected)
            << c.List << " / " << c.Address;
    // Both sides are compared without regard to case, and the display name is removed from the
    // address first.
    EXPECT_TRUE(IsAddressInMemberList("Bob <BOB@Example.com>", "X@y.com;[Sales@Example.com]"));
    EXPECT_FALSE(IsAddressInMemberList("", "[sales@example.com]"));
    TAnsiStringList list;
    // Entries are expanded where they stand, so the plain address comes first, followed by the
    // members of team in their own order.
    MatchMemberList("a@b.com;[team@example.com]", &list, "", true, gmBareAddress, false, 0);
    std::string out;
    for (int32_t i = 0; i < list.Count(); ++i) out += list[i] + "|";
    EXPECT_EQ(out, "a@b.com|carl@example.com|olga@other.com|");
}

TEST_F(GroupTest, MemberFilesAndBracketedNames) {
    TUserSetting r;
    // The account's setting is "example.com\sales.txt;x"; only the part before the ";" is the
    // file.
    EXPECT_EQ(GetGroupMemberFile("[sales@example.com]", r, false), InsideDir + "\\example.com\\sales.txt");
    // The empty result covers several cases alike: a list made from a domain, an account that is a
    // user, and a name without an account.
    EXPECT_EQ(GetGroupMemberFile("all@example.com", r, false), "");
    EXPECT_EQ(GetGroupMemberFile("john@example.com", r, false), "");
    EXPECT_EQ(GetGroupMemberFile("ghost@example.com", r, false), "");
    TUserSetting list = Group("l", "lists\\l.txt", aaListServer);
    // With true the record passed in is used and no name is needed. Its relative path is taken
    // from InsideDir.
    EXPECT_EQ(GetGroupMemberFile("", list, true), InsideDir + "\\lists\\l.txt");
    // The alias "sales" is picked out of "sales;s" and joined with the domain. The comparison is
    // exact, so a capital letter in the next line is enough to fail, unlike the group lookups
    // above.
    EXPECT_TRUE(MatchesAccountGroupName(Group("sales;s", ""), "example.com", "[sales@example.com]"));
    EXPECT_FALSE(MatchesAccountGroupName(Group("sales", ""), "example.com", "[Sales@example.com]"));
    // The text is cut at the first "]", so "[a]b]" gives "a". A text with "[" but no closing
    // bracket gives an empty string rather than the original, so callers should not use the
    // stripped name unchecked.
    const struct {
        const char* Text;
        const char* Stripped;
        bool Bracketed;
    } names[] = {{"[a@b]", "a@b", true}, {"plain", "plain", false}, {"x[open", "", false},
                 {"[]", "", true},       {"[a]b]", "a", true},        {"[", "", false}};
    for (const auto& n : names) {
        EXPECT_EQ(StripGroupBrackets(n.Text), n.Stripped) << n.Text;
        EXPECT_EQ(IsBracketedName(n.Text), n.Bracketed) << n.Text;
    }
    EXPECT_EQ(BracketGroupName("g@d"), "[g@d]");
    // An apostrophe, braces and a tilde may stand unquoted in a mail header's display name,
    // whereas a blank or a dot calls for quotes.
    EXPECT_FALSE(NeedsDisplayNameQuotes("O'Neil{x}~"));
    EXPECT_TRUE(NeedsDisplayNameQuotes("John Smith"));
    EXPECT_TRUE(NeedsDisplayNameQuotes("a.b"));
}

} // namespace
} // namespace corvane
