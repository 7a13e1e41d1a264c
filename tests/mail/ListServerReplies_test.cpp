// The member sources of the list server's replies: the split of a database
// list text, the members of a list by its SendAllLists, and the line a list
// gets in a WHICH reply. (The replies themselves, composed from command
// mail, are in ListServer_test.cpp.)
#include "mail/ListServerReplies.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "DatabaseListSupport.h"
#include "MailDeliveryTestSupport.h"
#include "accounts/AccountRecord.h"
#include "lib/AnsiStrings.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace corvane::list_server_reply_tests {
namespace {

class ListServerRepliesTest : public testing::MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        TUserSetting ann = testing::MakeUser("ann");
        ann.Name = "Ann Smith";
        TUserSetting admin = testing::MakeUser("root");
        admin.Properties.Admin = 1;
        Put("example.com/users.cfg", testing::StoredRecords({ann, admin}));
        Put("other.org/users.cfg", testing::StoredRecords({testing::MakeUser("joe")}));
        List = testing::MakeRecord(aaMailingList, "news");
        List.Name = "News;extra";
        List.MailingListFile = "news.txt";
    }

    std::vector<std::string> Members() {
        TAnsiStringList list;
        CollectListMembers(List, "example.com", list);
        std::vector<std::string> r;
        for (int32_t i = 0; i < list.GetCount(); ++i) r.push_back(list.Get(i));
        return r;
    }

    TUserSetting List{};
};

TEST_F(ListServerRepliesTest, MembersBySource) {
    Put("news.txt", "a@x.y;2\r\n\r\nB <b@x.y>\r\n");
    List.SendAllLists = alListFile;
    EXPECT_EQ(Members(), (std::vector<std::string>{"a@x.y;2", "B <b@x.y>"}));
    List.SendAllLists = alDomain;
    const std::vector<std::string> domain = Members();
    EXPECT_EQ(domain.size(), 2u);
    List.SendAllLists = alAll;
    EXPECT_EQ(Members().size(), 3u);
    List.SendAllLists = alAdmins;
    ASSERT_EQ(Members().size(), 1u);
    EXPECT_NE(Members()[0].find("root@example.com"), std::string::npos);
    // No database plug-in here: no members, and no file left behind.
    List.SendAllLists = alODBC;
    EXPECT_TRUE(Members().empty());
    EXPECT_EQ(QueryDatabaseMembers(List), "");
}

// The members of a database list are the plug-in's export into a
// temporary file of the caller's; a failed query leaves no file.
TEST_F(ListServerRepliesTest, DatabaseMembersThroughThePlugin) {
    const testing::TDatabaseListPlugin db(P("db"));
    ASSERT_TRUE(db.Sql("create table members(address text, rights text)"));
    ASSERT_TRUE(db.Sql("insert into members values('a@x.y', '2'), ('B@x.y', '')"));
    List.SendAllLists = alODBC;
    List.MailingListFile = db.DatabaseFile + ",u,p,members;;";
    const std::string file = QueryDatabaseMembers(List);
    ASSERT_FALSE(file.empty());
    std::ifstream in(ToOsPath(file), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "a@x.y;2;\r\nB@x.y;;\r\n");
    in.close();
    DeleteFile(file, false);
    EXPECT_EQ(Members(), (std::vector<std::string>{"a@x.y;2;", "B@x.y;;"}));
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_NE(db.Journal().find("DBEmailFile " + db.DatabaseFile + ";u;p;;;|members|"), std::string::npos);

    List.MailingListFile = db.DatabaseFile + ",u,p,missing;;";
    EXPECT_EQ(QueryDatabaseMembers(List), "");
    EXPECT_TRUE(Members().empty());
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(ListServerRepliesTest, SubscribedListLine) {
    Put("news.txt", "a@x.y;2\r\nB <B@x.y>\r\nc@x.y;5\r\n");
    List.SendAllLists = alListFile;
    const struct {
        const char* Address;
        const char* Line;
    } cases[] = {
        {"b@x.y", "News <news@example.com>\r\n"},
        {"<c@X.Y>", "News <news@example.com>\r\n"},
        {"a@x.y", ""},  // may post, receives nothing
        {"d@x.y", ""},
    };
    for (const auto& c : cases) {
        TTextFile f;
        AssignFile(f, I("which.txt"), false);
        Rewrite(f);
        WriteSubscribedListLine(f, List, "example.com", c.Address);
        CloseFile(f);
        EXPECT_EQ(Get("which.txt"), c.Line) << c.Address;
    }
    // The line goes into a reply's body, which is carried dot-stuffed.
    List.Name = ".News";
    TTextFile f;
    AssignFile(f, I("which.txt"), false);
    Rewrite(f);
    WriteSubscribedListLine(f, List, "example.com", "b@x.y");
    CloseFile(f);
    EXPECT_EQ(Get("which.txt"), "..News <news@example.com>\r\n");
}

} // namespace
} // namespace corvane::list_server_reply_tests
