// groups.dat and pattern files: expansion of groups and lists, matching of
// addresses, domains and IP addresses, includes, the file cache, and the
// guard against groups and files that reach themselves again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "AccountsTestSupport.h"
#include "accounts/PatternUnit.h"
#include "net/SocketsUnit.h"
#include "runtime/HostLists.h"

namespace corvane {
namespace {

using testing::AccountsTest;

class PatternTest : public AccountsTest {
protected:
    // Writes the complete text of groups.dat, so a second call in a test replaces the earlier
    // groups instead of adding to them.
    void PutGroups(const std::string& Text) { Put("groups.dat", Text); }
};

// A value against a group of groups.dat, or against a pattern file.
bool MatchGroup(std::string_view Value, std::string_view Group, std::string_view Alt = {}) {
    // The four flags are, in order: the second argument is a file, substring search,
    // case-sensitive, whole word. With all of them off, the second argument is looked up as a
    // group of groups.dat.
    return MatchGroupPattern(Value, Group, Alt, false, false, false, false);
}
bool MatchFile(std::string_view Value, std::string_view File) {
    return MatchGroupPattern(Value, File, {}, true, false, false, false);
}

// A blank line closes a block, and a bracketed line inside a block is a reference to another
// group, expanded at the place where it stands.
TEST_F(PatternTest, GroupExpandsWithNestedGroupsInFileCase) {
    PutGroups("[staff]\r\nJohn@Example.com\r\n[admins]\r\n\r\n[admins]\nroot@example.com // the boss\nops@example.com\n");
    // The group name is found whatever its case, while entries keep the case they have in the
    // file. Each entry is followed by the separator, the last one too, and the trailing "// the
    // boss" is dropped with the blank before it.
    EXPECT_EQ(ExpandPatternGroup("[STAFF]", ';'), "John@Example.com;root@example.com;ops@example.com;");
    EXPECT_EQ(ExpandPatternGroup("[admins]", ','), "root@example.com,ops@example.com,");
    EXPECT_EQ(ExpandPatternGroup("[missing]", ';'), "");
}

TEST_F(PatternTest, ListsExpandTheirGroupItemsOnly) {
    PutGroups("[staff]\na@example.com\nb@example.com\n");
    // Unlike a group's own expansion, the list comes back without a trailing separator: items are
    // trimmed and the empty one after the last ";" disappears.
    EXPECT_EQ(ExpandListGroups("x@example.com; [staff] ;", ';'), "x@example.com;a@example.com;b@example.com");
    EXPECT_EQ(ExpandListGroups(" x ; y ", ';'), " x ; y ");  // no "[": unchanged
    // A group that expands to nothing leaves no empty item or stray separator behind.
    EXPECT_EQ(ExpandListGroups("[nothing];z", ';'), "z");
}

TEST_F(PatternTest, GroupsThatReachThemselvesEndWithoutRecursing) {
    PutGroups("[a]\none@x.com\n[a]\n[b]\n\n[b]\ntwo@x.com\n[a]\n[c]\n\n[c]\n[b]\nthree@x.com\n");
    // Traced: one is added, the inner [a] is skipped, [b] adds two, its [a] is skipped, then [c]
    // skips [b] and adds three. Each group is entered once, so no entry is repeated.
    EXPECT_EQ(ExpandPatternGroup("[a]", ';'), "one@x.com;two@x.com;three@x.com;");
    EXPECT_EQ(ExpandPatternGroup("[b]", ';'), "two@x.com;one@x.com;three@x.com;");
    EXPECT_TRUE(MatchGroup("three@x.com", "[a]"));
    EXPECT_FALSE(MatchGroup("four@x.com", "[a]"));
    // An IP line's host list naming its own group is a nested match of its
    // own; the cycle through it ends too.
    PutGroups("[g]\n::1;[g]\n[h]\n\n[h]\nfe80::;[g]\n");
    // The value has to be an IP address, or the host lists would not be reached. It equals neither
    // ::1 nor fe80::, so the search has to go on into the group named after them.
    EXPECT_FALSE(MatchGroup("172.16.0.1", "[g]"));
    EXPECT_FALSE(MatchGroup("172.16.0.1", "[h]"));
}

TEST_F(PatternTest, ValuesMatchByKindOfLine) {
    PutGroups(
        "[mail]\n"
        "example.com\n"
        "*@example.org\n"
        "John@example.net\n"
        "sales?@example.biz\n"
        "\n"
        "[nets]\n"
        "192.168.*.*\n"
        "10.0.0.0/8\n"
        "2001:db8::/32\n");
    // Alt is the second value handed to the matcher; an empty one leaves Value to be tested alone.
    struct Case {
        const char* Value;
        const char* Alt;
        const char* Group;
        bool Match;
    } cases[] = {
        {"anyone@example.com", "", "[mail]", true},   // a domain alone matches the address's domain
        {"example.com", "", "[mail]", true},
        {"x@sub.example.com", "", "[mail]", false},
        {"someone@example.org", "", "[mail]", true},
        {"john@example.net", "", "[mail]", false},    // letter case counts
        {"John@example.net", "", "[MAIL]", true},
        {"sales1@example.biz", "", "[mail]", true},
        {"192.168.4.5", "", "[nets]", true},
        {"192.169.4.5", "", "[nets]", false},
        {"10.200.1.1", "", "[nets]", true},
        {"2001:db8::7", "", "[nets]", true},
        {"a@192.168.1.1", "", "[nets]", false},      // an address is no IP text
        {"a@example.com", "192.168.1.1", "[nets]", true},  // the alternative value stands in for IP lines
        {"192.168.1.1", "", "[mail]", false},
        {"", "", "[mail]", false},
        {"a@example.com", "", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchGroup(c.Value, c.Group, c.Alt), c.Match) << c.Value << " " << c.Alt << " " << c.Group;
}

TEST_F(PatternTest, CommentOnlyLineEndsABlockForMatchingButNotForTheIndexes) {
    PutGroups("[g]\nfirst.com\n# a comment\nsecond.com\n");
    EXPECT_TRUE(MatchGroup("x@first.com", "[g]"));
    EXPECT_FALSE(MatchGroup("x@second.com", "[g]"));
    // Expansion stops at the comment line just as matching does, so second.com is missing here
    // although the item's group lookup below finds it.
    EXPECT_EQ(ExpandPatternGroup("[g]", ';'), "first.com;");
    TPatternItem* item = LoadPatternList(InsideDir + "\\groups.dat");
    ASSERT_NE(item, nullptr);
    std::vector<std::string> groups;
    // The lookup ignores letter case: SECOND.com finds the line second.com.
    item->GetItemGroups("SECOND.com", groups);
    EXPECT_EQ(groups, std::vector<std::string>{"[g]"});
    ReleasePatternList(item);
}

TEST_F(PatternTest, ItemGroupsFollowBlocksThatListOtherBlocks) {
    // The second [a] block lists [c], which closes the ring a, b, c, a. The search has to end
    // there and report [a] once.
    PutGroups("[a]\nx.com\n\n[b]\n[a]\n\n[c]\n[b]\n\n[a]\n[c]\n");
    TPatternItem* item = LoadPatternList(InsideDir + "\\groups.dat");
    ASSERT_NE(item, nullptr);
    std::vector<std::string> groups;
    item->GetItemGroups("x.com", groups);
    EXPECT_EQ(groups, (std::vector<std::string>{"[a]", "[b]", "[c]"}));
    ReleasePatternList(item);
}

// A block's own groups come before the next block that lists the value.
TEST_F(PatternTest, ItemGroupsAreFoundDepthFirst) {
    PutGroups("[a]\nx.com\n\n[b]\nx.com\n\n[c]\n[a]\n\n[d]\n[c]\n\n[e]\n[b]\n");
    TPatternItem* item = LoadPatternList(InsideDir + "\\groups.dat");
    ASSERT_NE(item, nullptr);
    std::vector<std::string> groups;
    item->GetItemGroups("x.com", groups);
    // x.com stands in [a] and [b]. The chain above [a], through [c] to [d], is finished before [b]
    // is taken up; a breadth-first search would give [a], [b], [c], [e], [d].
    EXPECT_EQ(groups, (std::vector<std::string>{"[a]", "[c]", "[d]", "[b]", "[e]"}));
    ReleasePatternList(item);
}

TEST_F(PatternTest, IncludedFilesAreReadOnceFromTheConfigurationFolder) {
    PutGroups("[g]\n{lists/partners.txt}\n{}\n{missing.txt}\n\n[loop]\n{self.txt}\n");
    // Include paths start at the configuration folder, not at the folder of the including file,
    // hence the lists/ prefix even between two files that share it. These two files include each
    // other.
    Put("lists/partners.txt", "partner.com\n{lists/more.txt}\n");
    Put("lists/more.txt", "more.com\n{lists/partners.txt}\n");
    Put("self.txt", "{self.txt}\nself.com\n");
    EXPECT_TRUE(MatchGroup("a@partner.com", "[g]"));
    EXPECT_TRUE(MatchGroup("a@more.com", "[g]"));
    EXPECT_FALSE(MatchGroup("a@other.com", "[g]"));
    // self.com stands after the line that includes its own file, so skipping the repeated include
    // must not end the reading of that file.
    EXPECT_TRUE(MatchGroup("a@self.com", "[loop]"));
    EXPECT_FALSE(MatchGroup("a@none.com", "[loop]"));
    // A pattern file on its own: every line is a pattern.
    EXPECT_TRUE(MatchFile("a@more.com", I("lists/partners.txt")));
}

TEST_F(PatternTest, SubstringModeSearchesEveryLineInTheValue) {
    Put("words.txt", "Viagra\nfree\n");
    const std::string file = I("words.txt");
    struct Case {
        const char* Value;
        bool CaseSensitive;
        bool WholeWord;
        bool Match;
    } cases[] = {
        {"buy viagra now", false, false, true},  {"buy viagra now", true, false, false},
        {"carefree", false, false, true},        {"carefree", false, true, false},
        {"it is free", false, true, true},       {"nothing here", false, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchGroupPattern(c.Value, file, "", true, true, c.CaseSensitive, c.WholeWord), c.Match)
            << c.Value << " " << c.CaseSensitive << c.WholeWord;
}

TEST_F(PatternTest, FileChangesAreSeenByTheNextCall) {
    // This call has to come before the file exists: it puts the missing state into the cache,
    // which the next call must then notice is out of date.
    EXPECT_FALSE(MatchGroup("a@new.com", "[g]"));  // missing: cached as empty
    PutGroups("[g]\nnew.com\n");
    EXPECT_TRUE(MatchGroup("a@new.com", "[g]"));
    PutGroups("[g]\nnewer.com\n");
    // A different last-write time, whatever the clock's granularity.
    const auto later = std::filesystem::last_write_time(P("groups.dat")) + std::chrono::hours(1);
    std::filesystem::last_write_time(P("groups.dat"), later);
    EXPECT_FALSE(MatchGroup("a@new.com", "[g]"));
    EXPECT_TRUE(MatchGroup("a@newer.com", "[g]"));
}

TEST_F(PatternTest, HoldersKeepTheirItemWhenTheFileIsReloaded) {
    PutGroups("[g]\nold.com\n");
    TPatternItem* held = LoadPatternList(InsideDir + "\\groups.dat");
    ASSERT_NE(held, nullptr);
    PutGroups("[g]\nnew.com\n");
    std::filesystem::last_write_time(P("groups.dat"),
                                     std::filesystem::last_write_time(P("groups.dat")) + std::chrono::hours(1));
    // This match makes the cache load the new text, so the check on the held item below runs after
    // the replacement.
    EXPECT_TRUE(MatchGroup("a@new.com", "[g]"));
    // The list holds the raw lines, header included; the last empty entry comes from the line
    // break that ends the text.
    EXPECT_EQ(held->List, (std::vector<std::string>{"[g]", "old.com", ""}));
    // Every successful load is paired with one release, made only after the last use of the item.
    ReleasePatternList(held);
}

TEST_F(PatternTest, TheRuntimesGroupTestsAnswerFromGroupsDat) {
    PutGroups("[team]\n*@example.com\n");
    EXPECT_TRUE(MatchGroupPattern("x@example.com", "[TEAM]"));
    EXPECT_FALSE(MatchGroupPattern("x@example.org", "[team]"));
}

TEST_F(PatternTest, AddressListsIntersectOnWholeEntriesOrGroups) {
    PutGroups("[team]\n*@example.com\n");
    // Entries are compared trimmed and without regard to case, so "B" meets " b ". A group name is
    // expanded only when Groups is set, and "abc" meets "b" only when Substring is set. Empty
    // entries match nothing.
    struct Case {
        const char* List1;
        const char* List2;
        bool Groups;
        bool Substring;
        bool Result;
    } cases[] = {
        {"a;B", " b ;c", false, false, true},
        {"a;b", "c;d", false, false, false},
        {"abc", "b", false, false, false},
        {"abc", "b", false, true, true},
        {"x@example.com", "[team]", true, false, true},
        {"x@example.com", "[team]", false, false, false},
        {"", "a", false, false, false},
        {"a", ";;", false, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AddressListsIntersect(c.List1, c.List2, c.Groups, c.Substring), c.Result)
            << c.List1 << " / " << c.List2;
}

TEST_F(PatternTest, BinaryAndHugeLinesReadAsPlainPatterns) {
    std::string text = "[g]\n" + std::string(1 << 20, 'a') + "\n";
    // The length 5 is needed because the literal begins with a zero byte; without it the string
    // would be empty. Finding ok.com afterwards shows that neither this line nor the megabyte line
    // before it stops the reading.
    text += std::string("\0\x01\xff@x", 5) + "\n" + "ok.com\n";
    PutGroups(text);
    EXPECT_TRUE(MatchGroup("a@ok.com", "[g]"));
    EXPECT_FALSE(MatchGroup(std::string(300, 'a'), "[g]"));  // the value is cut to 255
}

TEST_F(PatternTest, OutgoingSocketsBindToTheConfiguredAddress) {
    struct Case {
        const char* Setting;
        const char* Hosts;
        const char* Address;
    } cases[] = {
        {"198.51.100.4", "mail.example.com", "198.51.100.4"},
        {"", "mail.example.com;other", "mail.example.com"},
        {"", "127.0.0.1;mail.example.com", "keep"},
    };
    for (const Case& c : cases) {
        MailSettings().HostName = c.Hosts;
        TCustomWinSocket socket(INVALID_SOCKET);
        // "keep" is a marker: if it is still there afterwards, no bind address was set.
        socket.SetAddress("keep");
        SetSocketBindAddress(socket, c.Setting);
        EXPECT_EQ(socket.Address(), c.Address) << c.Hosts;
    }
}

} // namespace
} // namespace corvane
