// Member-file editing and group lists: renames, removals and additions of
// member lines (fields and brackets kept, the old address matched as text),
// edits of one file from two processes, and the groups or lists that name
// an address.
#include "accounts/MemberFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AccountsTestSupport.h"
#include "accounts/GroupMembership.h"
#include "lib/AnsiStrings.h"
#include "lib/StringUnit.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

using testing::MakeRecord;
using testing::MakeUser;
using testing::StoredRecords;

// New fields replace the old ones position by position, an empty one between semicolons included,
// and old fields beyond the last new one stay: "x;y;z;w" with "a;;c" gives "a;;c;w". An empty new
// text has no fields and changes nothing. Trailing empty fields are dropped, so "x;y;z" with ";;"
// ends up empty.
TEST(MemberLines, FieldsMergeByPosition) {
    const struct {
        const char* Old;
        const char* New;
        const char* Merged;
    } cases[] = {
        {"x;y;z;w", "a;;c", "a;;c;w"}, {"", "a;b", "a;b"}, {"x;y", "", "x;y"},
        {"x;y", "a;b;c", "a;b;c"},     {"x;", "a", "a"},   {"x;y;z", ";;", ""}, {"x;y;z", "a", "a;y;z"},
    };
    for (const auto& c : cases) EXPECT_EQ(MergeMemberOptions(c.Old, c.New), c.Merged) << c.Old << " + " << c.New;
}

// A new address starting with "*@" changes the domain and keeps the old local part in its own
// letter case. A bare new address goes inside the old angle brackets, leaving the display name and
// any text after them; one with its own display name replaces the whole member, as does any new
// address when the closing bracket is missing.
TEST(MemberLines, NewAddresses) {
    const struct {
        const char* Old;
        const char* New;
        const char* Result;
    } cases[] = {
        {"john@old.com", "jack@new.com", "jack@new.com"},
        {"John@old.com", "*@new.com", "John@new.com"},
        {"john@old.com", "", "john@old.com"},
        {"", "*@new.com", "*@new.com"},
        {"John Doe <john@old.com>", "jack@new.com", "John Doe <jack@new.com>"},
        {"\"Doe, J.\" <John@old.com> x", "*@new.com", "\"Doe, J.\" <John@new.com> x"},
        {"John Doe <john@old.com>", "Jack <jack@new.com>", "Jack <jack@new.com>"},
        {"John Doe <john@old.com", "jack@new.com", "jack@new.com"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReplaceMemberAddress(c.Old, c.New), c.Result) << c.Old << " " << c.New;
    TAnsiStringList list;
    AppendMemberLine(list, "team@example.com", "a;b", true);
    AppendMemberLine(list, "john@example.com", "", false);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list[0], "[team@example.com];a;b");
    EXPECT_EQ(list[1], "john@example.com;");
}

// Gives the tests two domains whose groups, mailing lists and resource point at member files that
// do not exist yet. Each test writes the files it needs with Put, then edits or queries them
// through the group's address.
class MemberFileTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        InstallDomains({"example.com", "other.com"});
        TUserSetting news = Group("news", "example.com\\news.txt", aaMailingList);
        TUserSetting all = Group("all", "example.com\\all.txt", aaMailingList);
        // This list differs from news only in this setting, and that keeps it out of the result
        // when GroupListsHoldOnlyTheKindAskedFor asks for lists.
        all.SendAllLists = alDomain;
        TUserSetting room = MakeRecord(aaResource, "room");
        // A resource keeps its file name in a field of its own, so its members should show up
        // neither among groups nor among mailing lists.
        room.ResourceOrganizersFile = "example.com\\room.txt";
        Put("example.com/users.cfg",
            StoredRecords({MakeUser("john"), Group("sales", "example.com\\sales.txt"), news, all, room,
                           Group("team", "example.com\\team.txt"), Group("empty", "")}));
        // The second domain shows that a search by member goes beyond the domain of the address.
        Put("other.com/users.cfg", StoredRecords({Group("staff", "other.com\\staff.txt")}));
    }
    // File is written with a backslash, as the records store it, while Put and Get name the same
    // file with a slash. An empty File makes a group that has no member file at all.
    static TUserSetting Group(const std::string& Alias, const std::string& File, uint8_t Kind = aaGroup) {
        TUserSetting r = MakeRecord(Kind, Alias);
        r.MailingListFile = File;
        return r;
    }
};

TEST_F(MemberFileTest, LinesAreRewrittenRemovedOrAdded) {
    const struct {
        const char* Name;
        const char* File;
        const char* Pattern;
        // Matched lines are dropped and NewMember is not written, but a NewMember starting with
        // "*@" still widens the removal from the last match to every match.
        bool DeleteOnly;
        // Empty without DeleteOnly means that Pattern itself is the member to add if no line holds
        // it. A non-empty one adds nothing when there is no match.
        const char* NewMember;
        // Merged over the old fields by position, after blanks around those are trimmed; an empty
        // text keeps them as they are.
        const char* NewFields;
        // True when a line was renamed or added. A removal returns false even though the file has
        // changed, so the result alone does not tell whether the file was written.
        bool Result;
        // Compared byte for byte. A written file has CR LF after every line, so bare LF surviving
        // here proves that the file was not rewritten.
        const char* After;
    } cases[] = {
        {"fields and brackets stay", "a@x.com;1\n[john@example.com];f1;f2\nb@x.com\n", "john@example.com", false,
         "jack@example.com", "", true, "a@x.com;1\r\nb@x.com\r\n[jack@example.com];f1;f2\r\n"},
        {"letter case does not count", "John@Example.COM;x\n", "john@example.com", false, "jack@example.com", "",
         true, "jack@example.com;x\r\n"},
        {"a pattern is an address, not a mask", "support-*@example.com;b\nsupport-1@example.com;a\n",
         "support-*@example.com", false, "help@example.com", "", true,
         "support-1@example.com;a\r\nhelp@example.com;b\r\n"},
        {"only the last match", "john@example.com;1\njohn@example.com;2\n", "john@example.com", false,
         "jack@example.com", "", true, "john@example.com;1\r\njack@example.com;2\r\n"},
        {"a star moves every match", "john@old.com;1\nx@y.com\nJOHN@old.com;2\n", "john@old.com", false,
         "*@new.com", "", true, "x@y.com\r\nJOHN@new.com;2\r\njohn@new.com;1\r\n"},
        {"fields merge", "john@example.com; x;y;z;w \n", "john@example.com", false, "jack@example.com", "a;;c",
         true, "jack@example.com;a;;c;w\r\n"},
        {"removal of the last match", "john@example.com;1\njohn@example.com;2\n", "john@example.com", true,
         "jack@example.com", "", false, "john@example.com;1\r\n"},
        {"removal with a star", "john@example.com;1\na@x.com\njohn@example.com;2\n", "john@example.com", true,
         "*@x.com", "", false, "a@x.com\r\n"},
        {"an unknown member is added", "a@x.com\n", "bob@example.com", false, "", "", true,
         "a@x.com\r\nbob@example.com;\r\n"},
        {"no match, nothing written", "a@x.com\n# c\n", "bob@example.com", false, "jack@example.com", "", false,
         "a@x.com\n# c\n"},
        {"a display name stays", "John Doe <John@example.com>;x\nb@x.com\n", "john@example.com", false,
         "jack@example.com", "", true, "b@x.com\r\nJohn Doe <jack@example.com>;x\r\n"},
        {"a display name stays with a star", "\"Doe, J\" <john@example.com>;x\n", "john@example.com", false,
         "*@other.com", "", true, "\"Doe, J\" <john@other.com>;x\r\n"},
        {"comments and empty lines stay", "# c\n\njohn@example.com\n", "john@example.com", false,
         "jack@example.com", "", true, "# c\r\n\r\njack@example.com;\r\n"},
        // A file already in CR LF lines, or partly so, or with a bare CR.
        {"lines in CR LF", "a@x.com;1\r\n[john@example.com];f1;f2\r\nb@x.com\r\n", "john@example.com", false,
         "jack@example.com", "", true, "a@x.com;1\r\nb@x.com\r\n[jack@example.com];f1;f2\r\n"},
        {"lines in CR LF, a star", "john@old.com;1\r\nx@y.com\r\r\nJOHN@old.com;2\r\nz@y.com\r\n", "john@old.com",
         false, "*@new.com", "", true, "x@y.com\r\r\nz@y.com\r\nJOHN@new.com;2\r\njohn@new.com;1\r\n"},
        {"CR LF and LF mixed", "a@x.com\r\njohn@example.com\nb@x.com\r\n", "john@example.com", true, "", "", false,
         "a@x.com\r\nb@x.com\r\n"},
        {"CR LF but no break at the end", "a@x.com\r\njohn@example.com\r\nb@x.com", "john@example.com", true, "", "",
         false, "a@x.com\r\nb@x.com\r\n"},
        {"CR LF but a bare CR at the end", "a@x.com\r\njohn@example.com\r\nb@x.com\r", "john@example.com", true, "",
         "", false, "a@x.com\r\nb@x.com\r\n"},
        // Lines are passed over unless they hold the address somewhere.
        {"the address in the fields only is no match", "a@x.com;john@example.com\n", "john@example.com", false,
         "jack@example.com", "", false, "a@x.com;john@example.com\n"},
        {"a trailing dot and blanks around the brackets", "Jo <JOHN@example.com >;x\njohn@example.com.;y\n",
         "john@example.com", true, "*@x.com", "", false, ""},
        // The member is what a reader of the file takes for it: the line
        // trimmed, its comment gone.
        {"a comment naming the address is no member", "john@example.com;1\n# was John <john@example.com>\n",
         "john@example.com", false, "jack@example.com", "", true,
         "# was John <john@example.com>\r\njack@example.com;1\r\n"},
        {"a commented-out member stays", "// Jo <john@example.com>;x\n", "john@example.com", true, "", "", false,
         "// Jo <john@example.com>;x\n"},
        {"blanks before the member", "\t john@example.com;x\nb@x.com\n", "john@example.com", false,
         "jack@example.com", "", true, "b@x.com\r\njack@example.com;x\r\n"},
        {"blanks before a bracketed member", " [john@example.com];x\n", "john@example.com", false, "jack@example.com",
         "", true, "[jack@example.com];x\r\n"},
        {"a comment after the member", "john@example.com # since May\n", "john@example.com", false,
         "jack@example.com", "", true, "jack@example.com;\r\n"},
        {"a comment after the fields stays with them", "john@example.com;x # since May\n", "john@example.com", false,
         "jack@example.com", "", true, "jack@example.com;x # since May\r\n"},
        // A comment mark written twice stands for itself: the rewritten
        // line keeps it so, or a reader would cut the member there.
        {"a doubled # in a display name", "Room ## 1 <john@example.com>;x\n", "john@example.com", false,
         "jack@example.com", "", true, "Room ## 1 <jack@example.com>;x\r\n"},
        {"a doubled // in a display name", "A // // B <john@example.com>;x\n", "john@example.com", false,
         "jack@example.com", "", true, "A // // B <jack@example.com>;x\r\n"},
        {"a doubled # in fields after a comment", "john@example.com /* c */;x ## y\n", "john@example.com", false,
         "jack@example.com", "", true, "jack@example.com;x ## y\r\n"},
        {"an address with a doubled #", "a##b@example.com;f\n", "a#b@example.com", false, "jack@example.com", "",
         true, "jack@example.com;f\r\n"},
        {"an address with a doubled # moves domain", "a##b@example.com;f\n", "a#b@example.com", false,
         "*@other.com", "", true, "a##b@other.com;f\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each row starts from a fresh file, so no row depends on the edits of the one before.
        Put("example.com/sales.txt", c.File);
        EXPECT_EQ(UpdateGroupMember(c.Pattern, "sales@example.com", c.DeleteOnly, c.NewMember, c.NewFields),
                  c.Result);
        EXPECT_EQ(Get("example.com/sales.txt"), c.After);
    }
}

// A renamed line reads, to the reader of member files, as the old one did:
// the new address, the rest of the member and the fields unchanged. Lines
// that reader does not take for the member stay as they were.
TEST_F(MemberFileTest, ARenamedLineReadsAsTheOldOneDid) {
    const struct {
        const char* Line;
        // The address as the reader returns it, so for a line with "a##b" it has a single "#". It
        // is in lower case, which the search in the lowered member below needs.
        const char* Address;
        // False for lines where the reader sees a comment, or an address cut or altered by a
        // comment mark; for these the edit must find nothing.
        bool Member;
    } cases[] = {
        {"john@example.com", "john@example.com", true},
        {"  john@example.com;a;b", "john@example.com", true},
        {"john@example.com;x # c", "john@example.com", true},
        {"john@example.com;x ## y", "john@example.com", true},
        {"john@example.com // c", "john@example.com", true},
        {"john@example.com;x // // y", "john@example.com", true},
        {"john@example.com;a//b", "john@example.com", true},
        {"john@example.com;x /* c */ y", "john@example.com", true},
        {"/* c */ john@example.com;x ## y", "john@example.com", true},
        {"Jo <john@example.com> /* c */;x ###  y", "john@example.com", true},
        {"Jo <john@example.com> /* c */;x //// // y", "john@example.com", true},
        {"Jo <john@example.com> /* c */;x // /y", "john@example.com", true},
        {"Jo <john@example.com> /* c */;x /// // y", "john@example.com", true},
        // The reader drops one "/*" ... "*/" of a line, the first one.
        {"Jo <john@example.com> /* c */;x /* d */ y", "john@example.com", true},
        {"A /* x */ B /* y */ <john@example.com>;x", "john@example.com", true},
        {"A */ y <john@example.com>;x /*", "john@example.com", true},
        {"A /* y <john@example.com>;x", "john@example.com", true},
        {"Room ## 1 <john@example.com>;x", "john@example.com", true},
        {"\"Room ## 1\" <john@example.com>;x", "john@example.com", true},
        {"A // // B <john@example.com>;x", "john@example.com", true},
        {"A // /B <john@example.com>;x", "john@example.com", true},
        {"Jo <john@example.com> ## note;f", "john@example.com", true},
        {"[john@example.com] # c;f", "john@example.com", true},
        {"a##b@example.com;f # c", "a#b@example.com", true},
        {"Jo ## x <a##b@example.com>;f", "a#b@example.com", true},
        // An address whose "/" stands in an escaped "// ".
        {"a// /b@example.com;f", "a/b@example.com", true},
        {"A <a// //b@example.com>;f", "a//b@example.com", true},
        {"\"Room # 1\" <john@example.com>;x", "john@example.com", false},
        {"# john@example.com;x", "john@example.com", false},
        {"// john@example.com;x", "john@example.com", false},
        {"a#b@example.com;f", "a#b@example.com", false},
        {"john@example.com ## x;f", "john@example.com", false},
    };
    // Reads the line back through the member reader rather than through the editing code, so the
    // two are checked against each other. The text is split at the first semicolon, and without
    // one the whole line is the member.
    const auto readLine = [this](std::string& Member, std::string& Fields) {
        TAnsiStringList list;
        ExpandGroupMembers(P("example.com/sales.txt"), &list, "", /*IsFile=*/true, false, nullptr, gmPlainBrackets, "",
                           false, nullptr, false, "", 0, true);
        // A failed ASSERT leaves just this lambda, not the test. Member and Fields then stay empty
        // and the comparisons in the caller fail.
        ASSERT_EQ(list.Count(), 3);
        // The line under test is third both before and after the edit: two other lines precede it,
        // and a renamed line goes to the end.
        const std::string line = list[2];
        const size_t semicolon = line.find(';');
        Member = Trim(line.substr(0, semicolon));
        Fields = semicolon == std::string::npos ? "" : Trim(line.substr(semicolon + 1));
    };
    // The three forms are a full replacement, a change of domain, and an address holding a "#",
    // which has to be stored doubled or the reader would cut it there.
    for (const char* newMember : {"jack@example.com", "*@other.com", "j#k@example.com"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.Line) + " to " + newMember);
            // The bare LF endings matter for the rows that are no member: any rewrite would turn
            // them into CR LF and show up in the comparison.
            const std::string file = std::string("x@y.com;1\nz@y.com;2\n") + c.Line + "\n";
            Put("example.com/sales.txt", file);
            std::string oldInfo, newInfo, oldMember, oldFields, newMemberRead, newFields;
            // Checks the table's own claim before the edit and keeps the member's information for
            // the comparison afterwards.
            ASSERT_EQ(IsGroupMember(c.Address, "sales@example.com", false, &oldInfo), c.Member);
            if (c.Member) readLine(oldMember, oldFields);
            // The new member is not empty, so an address that is not found is not added and the
            // call returns false.
            EXPECT_EQ(UpdateGroupMember(c.Address, "sales@example.com", false, newMember, ""), c.Member);
            if (!c.Member) {
                EXPECT_EQ(Get("example.com/sales.txt"), file);
                continue;
            }
            const std::string address = std::string(c.Address);
            const std::string newAddress =
                newMember[0] == '*' ? address.substr(0, address.find('@')) + "@other.com" : std::string(newMember);
            EXPECT_TRUE(IsGroupMember(newAddress, "sales@example.com", false, &newInfo))
                << Get("example.com/sales.txt");
            EXPECT_EQ(newInfo, oldInfo);
            readLine(newMemberRead, newFields);
            // Lowering the text keeps the positions, so the place found here is valid in the
            // original member too.
            const size_t at = LowerCase(oldMember).find(address);
            ASSERT_NE(at, std::string::npos) << oldMember;
            EXPECT_EQ(newMemberRead, oldMember.replace(at, address.size(), newAddress)) << Get("example.com/sales.txt");
            EXPECT_EQ(newFields, oldFields) << Get("example.com/sales.txt");
        }
    }
}


TEST_F(MemberFileTest, GroupsWithoutUsableFiles) {
    // A member file that does not exist yet is made with the new line.
    EXPECT_TRUE(UpdateGroupMember("bob@example.com", "[team@example.com]", false, "", "f"));
    // The group may be named in square brackets, as member files write nested groups.
    EXPECT_EQ(Get("example.com/team.txt"), "bob@example.com;\r\n");
    // Three refusals follow: a group with no file name, a group that does not exist, and an empty
    // address to look for.
    EXPECT_FALSE(UpdateGroupMember("bob@example.com", "empty@example.com", false, "", ""));
    EXPECT_FALSE(UpdateGroupMember("bob@example.com", "nobody@example.com", false, "", ""));
    EXPECT_FALSE(UpdateGroupMember("", "team@example.com", false, "", ""));
    // A member file that cannot be read is left alone.
    std::filesystem::create_directories(P("example.com/sales.txt"));
    // A directory stands where the file should be, so reading fails. Treating that like a missing
    // file would mean creating one in its place.
    EXPECT_FALSE(UpdateGroupMember("bob@example.com", "sales@example.com", false, "", ""));
    EXPECT_TRUE(std::filesystem::is_directory(P("example.com/sales.txt")));
}

// The group sales lists itself and team lists sales, so following nested names without a stop
// would not end. The first line, a megabyte without a break, must come through the edit whole.
TEST_F(MemberFileTest, LongLinesAndLoopsEnd) {
    Put("example.com/sales.txt", std::string(1 << 20, 'x') + "\n[sales@example.com]\njohn@example.com;f\n");
    Put("example.com/team.txt", "[sales@example.com]\n");
    EXPECT_TRUE(UpdateGroupMember("john@example.com", "sales@example.com", false, "jack@example.com", ""));
    EXPECT_EQ(Get("example.com/sales.txt"),
              std::string(1 << 20, 'x') + "\r\n[sales@example.com]\r\njack@example.com;f\r\n");
    // team is not reported, because it names sales and not jack, and sales appears once in spite
    // of naming itself.
    EXPECT_EQ(ListGroupsOfMember("jack@example.com", false, nullptr, nullptr), "sales@example.com;f\r\n");
}

// A large file, its lines already in CR LF or all but one of them: every
// other line is kept whole and in its place, a NUL byte included.
TEST_F(MemberFileTest, LargeFilesKeepEveryOtherLineInOrder) {
    constexpr int Count = 20000;
    // The result must be the same in both rounds, since one bare LF among 20000 lines is brought
    // to CR LF by the rewrite.
    for (const bool oneBareLF : {false, true}) {
        SCOPED_TRACE(oneBareLF ? "one line in LF" : "all in CR LF");
        std::string file, kept;
        for (int i = 0; i < Count; ++i) {
            std::string line = "m" + std::to_string(i) + "@x.com;" + std::to_string(i);
            // The length of 2 keeps the NUL; built from the bare literal the string would be
            // empty.
            if (i == 777) line += std::string("\0z", 2);
            // The member to rename stands first, in the middle and last, at 0, 10000 and 19999, so
            // lines are taken out at both ends of the file as well as inside it.
            if (i == 0 || i == Count / 2 || i == Count - 1) line = "john@old.com;" + std::to_string(i);
            else kept += line + "\r\n";
            file += line + (oneBareLF && i == 4321 ? "\n" : "\r\n");
        }
        Put("example.com/sales.txt", file);
        EXPECT_TRUE(UpdateGroupMember("john@old.com", "sales@example.com", false, "*@new.com", ""));
        // A star handles the matches from the bottom up, so the appended lines carry 19999, 10000
        // and 0 in that order.
        const std::string want = kept + "john@new.com;" + std::to_string(Count - 1) + "\r\njohn@new.com;" +
                                 std::to_string(Count / 2) + "\r\njohn@new.com;0\r\n";
        // Compared whole, shown from the first difference (a full diff of
        // such texts takes minutes).
        const std::string after = Get("example.com/sales.txt");
        size_t at = 0;
        while (at < after.size() && at < want.size() && after[at] == want[at]) ++at;
        EXPECT_TRUE(after == want) << "from byte " << at << ": " << after.substr(at, 60) << " | "
                                   << want.substr(at, 60);
    }
}

// A single line in LF among lines in CR LF, wherever it lies in the file
// (its first bytes, the middle, the last bytes), is written back in CR LF.
TEST_F(MemberFileTest, OneLineInLFAnywhereIsWrittenBackInCRLF) {
    std::vector<std::string> lines;
    // The name part runs from 1 to 7 letters, so line breaks do not fall at regular distances in
    // the file.
    for (int i = 0; i < 40; ++i) lines.push_back(std::string(static_cast<size_t>(1 + i % 7), 'a' + i % 26) + "@x.com");
    // As the last line, the match is removed and appended in the same place, and the expected text
    // is simply the other lines followed by the new one.
    lines.push_back("john@example.com;1");
    std::string kept;
    for (size_t i = 0; i + 1 < lines.size(); ++i) kept += lines[i] + "\r\n";
    // The last round gives the bare LF to the renamed line itself.
    for (size_t bare = 0; bare < lines.size(); ++bare) {
        SCOPED_TRACE("line " + std::to_string(bare) + " in LF");
        std::string file;
        for (size_t i = 0; i < lines.size(); ++i) file += lines[i] + (i == bare ? "\n" : "\r\n");
        Put("example.com/sales.txt", file);
        EXPECT_TRUE(UpdateGroupMember("john@example.com", "sales@example.com", false, "jack@example.com", ""));
        EXPECT_EQ(Get("example.com/sales.txt"), kept + "jack@example.com;1\r\n");
    }
}

// Two processes add members to one file at once: no edit is lost.
TEST_F(MemberFileTest, EditsFromTwoProcessesAreAllKept) {
    constexpr int Count = 60;
    Put("example.com/sales.txt", "");
    testing::TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    // The peer must use the same configuration directory, or the two processes would edit
    // different files.
    ASSERT_TRUE(peer.WriteLine("config " + InsideDir));
    ASSERT_EQ(peer.ReadLine(), "ok");
    ASSERT_TRUE(peer.WriteLine("members example.com sales@example.com " + std::to_string(Count) + " peer"));
    // Waiting for this answer keeps the edits below from starting before the peer has taken up its
    // own.
    ASSERT_EQ(peer.ReadLine(), "going");
    for (int i = 0; i < Count; ++i)
        EXPECT_TRUE(UpdateGroupMember("own" + std::to_string(i) + "@example.com", "sales@example.com", false, "", ""));
    // The file is examined only after the peer has reported the end of its edits; earlier, some of
    // its lines could still be to come.
    EXPECT_EQ(peer.ReadLine(), "done");
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);
    std::set<std::string> lines;
    std::istringstream in(Get("example.com/sales.txt"));
    // getline splits at LF and leaves the CR on the line, hence the "\r" in the lookups below.
    for (std::string line; std::getline(in, line);) lines.insert(line);
    // 60 additions from each side make 120 different lines. A process writing back a copy read
    // before the other's edit would drop some of them.
    EXPECT_EQ(lines.size(), size_t(2 * Count));
    for (int i = 0; i < Count; ++i) {
        EXPECT_EQ(lines.count("own" + std::to_string(i) + "@example.com;\r"), 1u) << i;
        EXPECT_EQ(lines.count("peer" + std::to_string(i) + "@example.com;\r"), 1u) << i;
    }
}

// Another process and another thread rename their own members of one file
// while this thread renames its own: every line is renamed once, with its
// fields, and the file is never left cut.
TEST_F(MemberFileTest, RenamesFromTwoProcessesAndThreadsAreAllKept) {
    constexpr int Count = 60;
    const std::vector<std::string> tags = {"own", "thr", "peer"};
    // The long first line makes the file large, so a write cut short or mixed with another would
    // show in the lines or in the size.
    std::string file = std::string(100000, 'x') + "\r\n";
    for (int i = 0; i < Count; ++i)
        for (const std::string& tag : tags) file += tag + std::to_string(i) + "@example.com;" + tag + "\r\n";
    Put("example.com/sales.txt", file);
    testing::TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("config " + InsideDir));
    ASSERT_EQ(peer.ReadLine(), "ok");
    ASSERT_TRUE(peer.WriteLine("members example.com sales@example.com " + std::to_string(Count) + " peer rename"));
    ASSERT_EQ(peer.ReadLine(), "going");
    // Counts the calls that reported a rename. Anything under 60 means a member was missing from
    // the file when its turn came, for instance because another writer had dropped it.
    const auto renameAll = [](const std::string& Tag) {
        int renamed = 0;
        for (int i = 0; i < Count; ++i) {
            const std::string member = Tag + std::to_string(i);
            renamed += UpdateGroupMember(member + "@example.com", "sales@example.com", false,
                                         member + "-new@example.com", "");
        }
        return renamed;
    };
    // Written by the second thread and read after join, so it needs no lock.
    int threadRenamed = 0;
    std::thread other([&] { threadRenamed = renameAll("thr"); });
    // This thread renames while the other thread and the peer are at work; join comes afterwards
    // so that the three overlap.
    EXPECT_EQ(renameAll("own"), Count);
    other.join();
    EXPECT_EQ(threadRenamed, Count);
    EXPECT_EQ(peer.ReadLine(), "done");
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);
    const std::string after = Get("example.com/sales.txt");
    // A multiset also catches a line that was written twice. The order is left out of the
    // comparison because each rename moves its line to the end, in whatever order the writers take
    // turns.
    std::multiset<std::string> lines;
    std::istringstream in(after);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    std::multiset<std::string> want = {std::string(100000, 'x') + "\r"};
    for (int i = 0; i < Count; ++i)
        for (const std::string& tag : tags) want.insert(tag + std::to_string(i) + "-new@example.com;" + tag + "\r");
    // The message gives the number of lines, not their text, which includes one of 100000
    // characters.
    EXPECT_TRUE(lines == want) << lines.size() << " lines";
    // Each of the 180 renamed lines grows by the 4 bytes of "-new", 720 in all; the line ends were
    // CR LF from the start and add nothing.
    EXPECT_EQ(after.size(), file.size() + 3 * Count * 4);
}

TEST_F(MemberFileTest, GroupListsHoldOnlyTheKindAskedFor) {
    Put("example.com/sales.txt", "John@example.com;s1;s2\n");
    Put("example.com/team.txt", "[sales@example.com];t\n");  // nested names are not followed
    Put("example.com/news.txt", "john@example.com;n\n");
    Put("example.com/all.txt", "john@example.com;a\n");
    Put("example.com/room.txt", "john@example.com;r\n");
    Put("other.com/staff.txt", "x@y.com\njohn@example.com;o\n");
    TAnsiStringList aliases, domains;
    // False asks for groups. Each result line is the group's address followed by the fields of the
    // member's own line, and "John" in the file matches "john". Groups of both domains are found.
    EXPECT_EQ(ListGroupsOfMember("john@example.com", false, &aliases, &domains),
              "sales@example.com;s1\r\nstaff@other.com;o\r\n");
    // The two lists run in parallel: the alias and the domain of one group share an index.
    ASSERT_EQ(aliases.Count(), 2);
    EXPECT_EQ(aliases[1], "staff");
    EXPECT_EQ(domains[1], "other.com");
    // True asks for mailing lists. The file of "all" names john as well, but that list is left
    // out, and so is the resource. Null may be passed when the separate names are not wanted.
    EXPECT_EQ(ListGroupsOfMember("john@example.com", true, nullptr, nullptr), "news@example.com;n\r\n");
    EXPECT_EQ(ListGroupsOfMember("nobody@example.com", false, nullptr, nullptr), "");
}

} // namespace
} // namespace corvane
