// Who may post to a members-only list: each member source (member file,
// the list's domain, all accounts, domain administrators, administrators,
// a database query through the test plug-in and without it), SRS and BATV senders, local
// accounts under a secondary alias, member rights with the first matching
// line deciding, group references, and member files with very long lines,
// NUL bytes and groups that name themselves.
#include "mail/ListPostingPermission.h"

#include <gtest/gtest.h>

#include <string>

#include "DatabaseListSupport.h"
#include "ForwardTestSupport.h"
#include "accounts/AccountRecord.h"
#include "accounts/GroupMembership.h"
#include "lib/AnsiStrings.h"
#include "mail/MailingListUnit.h"
#include "mail/SMTPConnection.h"
#include "mail/SRSAddresses.h"
#include "runtime/SharedSettings.h"

namespace corvane {
namespace {

using testing::MakeRecord;
using testing::MakeUser;
using testing::StoredRecords;

class ListPostingPermissionTest : public testing::ForwardTest {
protected:
    void SetUp() override {
        ForwardTest::SetUp();
        TUserSetting boss = MakeUser("boss");
        boss.Properties.Admin = 1;
        TUserSetting desk = MakeUser("desk;helpdesk");
        desk.DomainAdminType = 1;
        TUserSetting staff = MakeRecord(aaGroup, "staff");
        staff.MailingListFile = I("staff.txt");
        TUserSetting loop = MakeRecord(aaGroup, "loop");
        loop.MailingListFile = I("loop.txt");
        Put("example.com/users.cfg", StoredRecords({boss, desk, MakeUser("catch"), staff, loop}));
        Put("other.org/users.cfg", StoredRecords({MakeUser("joe")}));
        Put("staff.txt", "dana@far.net\r\n");
        // A group that names itself, and a second one naming it back.
        Put("loop.txt", "[loop@example.com]\r\n[staff@example.com]\r\n");
        FiniAccountCaches();
        SharedSettings().SRSSecret = "list-secret";
        List = MakeRecord(aaMailingList, "team");
        List.TrueDomainIndex = 1;
        List.MailingListFile = "members.txt";
    }

    bool Posts(const std::string& From, uint8_t Source) {
        TSMTPConnection conn;
        conn.Public.From = From;
        List.SendAllLists = Source;
        return IsListMemberSender(conn, List, "<team@example.com>");
    }

    TUserSetting List;
};

TEST_F(ListPostingPermissionTest, AccountSourcesTakeTheirOwnAccounts) {
    const std::string srsDesk = SRSForward("list-secret", "desk@example.com", "fwd.example.net");
    const std::string srsJoe = SRSForward("list-secret", "joe@other.org", "fwd.example.net");
    const std::string forged = SRSForward("other-secret", "desk@example.com", "fwd.example.net");
    const struct {
        const char* From;
        uint8_t Source;
        bool Member;
    } cases[] = {
        {"<desk@example.com>", alDomain, true},
        {"<helpdesk@example.com>", alDomain, true},
        {"<joe@other.org>", alDomain, false},  // an account of another local domain
        {"<stranger@far.net>", alDomain, false},
        {"<joe@other.org>", alAll, true},
        {"<stranger@far.net>", alAll, false},
        {"<>", alAll, false},
        {"<desk@example.com>", alDomainAdmins, true},
        {"<boss@example.com>", alDomainAdmins, false},
        {"<catch@example.com>", alDomainAdmins, false},
        {"<boss@example.com>", alAdmins, true},
        {"<desk@example.com>", alAdmins, false},
        // A list or group is an account, but has no administrator fields.
        {"<staff@example.com>", alAdmins, false},
        {"<staff@example.com>", alAll, true},
        // SRS and BATV forms of accounts stand for them.
        {srsDesk.c_str(), alDomainAdmins, true},
        {srsJoe.c_str(), alAll, true},
        {srsJoe.c_str(), alDomain, false},
        {forged.c_str(), alAll, false},
        {"<prvs=0123456789=boss@example.com>", alAdmins, true},
        {"<prvs=0123456789=nobody@example.com>", alAll, false},
        // Database members without the plug-in: nobody.
        {"<desk@example.com>", alODBC, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.From) + " source " + std::to_string(c.Source));
        EXPECT_EQ(Posts(c.From, c.Source), c.Member);
    }
}

// A database list's members are the plug-in's export, read as a member
// file; the export is deleted whatever the answer.
TEST_F(ListPostingPermissionTest, DatabaseMembersComeFromThePluginsExport) {
    const testing::TDatabaseListPlugin db(P("db"));
    ASSERT_TRUE(db.Sql("create table members(address text, rights text)"));
    ASSERT_TRUE(db.Sql("insert into members values('ann@far.net', '1'), ('Bob@Far.net', ''), ('carl@near.net', '2')"));
    const struct {
        const char* Table;
        const char* From;
        bool Member;
    } cases[] = {
        {"members", "<bob@far.net>", true},  // default rights, any case
        {"members", "<carl@near.net>", true},
        {"members", "<ann@far.net>", false},  // receives, may not post
        {"members", "<zed@far.net>", false},
        {"missing", "<bob@far.net>", false},  // the query fails: nobody is a member
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Table) + " " + c.From);
        List.MailingListFile = db.DatabaseFile + ",u,p," + c.Table + ";;";
        EXPECT_EQ(Posts(c.From, alODBC), c.Member);
        EXPECT_TRUE(TempFiles().empty()) << TempFiles().front();
        EXPECT_NE(db.Journal().find("DBEmailFile " + db.DatabaseFile + ";u;p;;;|" + c.Table + "|"), std::string::npos);
    }
}

TEST_F(ListPostingPermissionTest, TheFirstMatchingMemberLineDecides) {
    using namespace std::string_literals;
    // Blanks before the address: a line cut to a short text would lose it.
    const std::string longLine = std::string(300, ' ') + "late@near.net";
    Put("members.txt",
        "ann@far.net;1\r\n"s             // receives, may not post
        "*@far.net\r\n"                 // everyone else there, default rights
        "Carl <carl@near.net>;2\r\n"
        "ed@near.net;1;Ed\r\n"
        "[staff@example.com]\r\n"
        "  FRED@Near.Net  ;  6 \r\n"
        "*\0@evil.net\r\n"
        "\r\n" +
        longLine + "\n" + "desk@example.com\n" + "*\0\n"s);
    const struct {
        const char* From;
        uint8_t DefaultRights;
        uint8_t Kind;
        bool Member;
    } cases[] = {
        {"<ann@far.net>", 0, aaMailingList, false},  // a later line would match too
        {"<ann@far.net>", 0, aaGroup, true},         // a group's members always post
        {"<bob@far.net>", 0, aaMailingList, true},
        {"<bob@far.net>", 1, aaMailingList, false},  // the list's default rights
        {"<carl@near.net>", 0, aaMailingList, true},
        {"<ed@near.net>", 0, aaMailingList, false},
        {"<fred@near.net>", 1, aaMailingList, true},
        {"<dana@far.net>", 1, aaMailingList, false},  // "*@far.net" comes first
        {"<gus@evil.net>", 0, aaMailingList, false},  // no line but those with a NUL
        {"<zed@elsewhere.net>", 0, aaMailingList, false},
        {"<SRS0+x=yy=far.net=bob@fwd.example.net>", 0, aaMailingList, false},  // not signed here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.From);
        List.DefaultRights = c.DefaultRights;
        List.Attribute = c.Kind;
        EXPECT_EQ(Posts(c.From, alListFile), c.Member);
    }
    List.Attribute = aaMailingList;
    List.DefaultRights = 0;
    // A line longer than any short text is one member, whole.
    EXPECT_TRUE(Posts("<late@near.net>", alListFile));
    // A group member found through its group account's file.
    Put("members.txt", "[staff@example.com]\r\n");
    EXPECT_TRUE(Posts("<dana@far.net>", alListFile));
    EXPECT_FALSE(Posts("<zed@far.net>", alListFile));
    // No member file, no members.
    List.MailingListFile = "missing.txt";
    EXPECT_FALSE(Posts("<dana@far.net>", alListFile));
}

TEST_F(ListPostingPermissionTest, LocalAccountsAreKnownByTheirPrimaryAlias) {
    Put("members.txt", "desk@example.com\r\n");
    TSMTPConnection conn;
    conn.Public.From = "<helpdesk@example.com>";
    EXPECT_FALSE(FindSenderInMemberFile(I("members.txt"), conn, List));
    conn.Public.IsLocalUser = 1;
    conn.Public.LocalUser = MakeUser("desk;helpdesk");
    EXPECT_TRUE(FindSenderInMemberFile(I("members.txt"), conn, List));
    // The domain stays the sender's own.
    conn.Public.From = "<helpdesk@other.org>";
    EXPECT_FALSE(FindSenderInMemberFile(I("members.txt"), conn, List));
}

// Posting and the distribution read a member line alike: a line the
// distribution sends nothing to posts nothing, and a line it sends to may
// post (the list's default rights include posting).
TEST_F(ListPostingPermissionTest, CommentsReadAsTheDistributionReadsThem) {
    const struct {
        const char* Line;
        bool Member;
    } cases[] = {
        {"# left <bob@far.net>", false},
        {"bob@far.net # since May", true},
        {"Bob <bob@far.net> // moved here", true},
        {"// bob@far.net", false},
        {"/* gone */ bob@far.net", true},
        {"/* bob@far.net */", false},
        {"bob@far.net;2 # may post", true},
        {"bob@far.net #;1", true},
        {"bob@far.net", true},
        {"bob@far.net.net", false},
    };
    List.DefaultRights = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        Put("members.txt", std::string(c.Line) + "\r\n");
        EXPECT_EQ(Posts("<bob@far.net>", alListFile), c.Member);
        // What the distribution lists for the same file.
        TAnsiStringList listed;
        ExpandGroupMembers(I("members.txt"), &listed, "", /*IsFile=*/true, /*UseVisited=*/true, nullptr, 33, "",
                           /*UsersOnly=*/false, nullptr, /*AttachPath=*/false, "", 0, false);
        bool receives = false;
        for (int32_t i = 0; i < listed.GetCount(); ++i) {
            std::string address = listed.Get(i), rights;
            SplitMemberLine(address, rights, /*Bare=*/true);
            receives = receives || address == "bob@far.net";
        }
        EXPECT_EQ(receives, c.Member);
    }
}

// Member files a list server or an administrator may leave behind: a
// megabyte line, a group that includes itself, 100,000 members. Each
// answers, and members after them are still found.
TEST_F(ListPostingPermissionTest, HostileMemberFilesEndWithAnAnswer) {
    std::string big = std::string(1 << 20, 'a') + ";2\r\n[loop@example.com]\r\n";
    for (int i = 0; i < 100000; ++i) big += "m" + std::to_string(i) + "@far.net;1\r\n";
    big += "last@far.net\r\n";
    Put("members.txt", big);
    EXPECT_TRUE(Posts("<last@far.net>", alListFile));
    EXPECT_FALSE(Posts("<m99999@far.net>", alListFile));
    EXPECT_TRUE(Posts("<dana@far.net>", alListFile));  // through loop to staff
    EXPECT_FALSE(Posts("<nobody@far.net>", alListFile));
}

} // namespace
} // namespace corvane
