// The list server: command lines against a member file (rights, passwords,
// owners, subscriptions, removals and mode changes), confirmations by
// reply inside and after their four hours, users' black and white lists,
// and the replies of every kind as Python's email package and GMime read
// them.
#include "mail/ListServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "GMimeMessagePeer.h"
#include "PythonMessagePeer.h"
#include "SentMessagesSupport.h"
#include "accounts/AccountRecord.h"
#include "lib/SystemDates.h"
#include "mail/ListServerReplies.h"
#include "mail/SMTPConnection.h"
#include "platform/DateTime.h"

namespace corvane::list_server_tests {
namespace {

using testing::SentMessages;

constexpr const char* Report = "List server report: ";

class ListServerTest : public testing::SentMessagesTest {
protected:
    void SetUp() override {
        SentMessagesTest::SetUp();
        Fresh(nullptr);
    }

    // The accounts as every test starts, changed by Tweak, installed.
    void Fresh(const std::function<void(TUserSetting& S, TUserSetting& L)>& Tweak) {
        Server = testing::MakeRecord(aaListServer, "lists");
        Server.ListServer = 1;
        Server.Name = "Lists Robot";
        Server.OwnerAddress = "boss@far.net";
        Server.JoinR = Server.LeaveR = Server.ListsR = Server.WhichR = Server.ReviewR = 1;
        News = testing::MakeRecord(aaMailingList, "news");
        News.Name = "News";
        News.MailingListFile = "news.txt";
        News.OwnerAddress = "editor@far.net";
        Club = testing::MakeRecord(aaMailingList, "club");
        Club.Name = "Club";
        Club.MailingListFile = "club.txt;allowed.txt";
        Ann = testing::MakeUser("ann");
        Ann.MailBoxPath = "example.com\\ann\\";
        Bob = testing::MakeUser("bob");
        Bob.MailBoxPath = "example.com\\bob\\";
        Far = testing::MakeRecord(aaMailingList, "far");
        Far.MailingListFile = "far.txt";
        Put("allowed.txt", "ann@far.net\r\n");
        if (Tweak) Tweak(Server, News);
        Install();
    }

    void Install() {
        Put("example.com/users.cfg", testing::StoredRecords({Server, News, Club, Ann, Bob}));
        Put("other.org/users.cfg", testing::StoredRecords({Far}));
    }

    // Runs one command message; the replies are in SentMessages().
    void Run(const std::string& Headers, const std::string& Body, const std::string& Name = "cmd1.tmp") {
        Put(Name, Headers + "\r\n" + Body);
        TSMTPConnection conn;
        conn.FileName = I(Name);
        conn.Public.From = "<env@far.net>";
        conn.Public.RecurseCount = 2;
        EXPECT_TRUE(ProcessListServerMessage(conn, Server, "<lists@example.com>"));
    }

    std::vector<std::string> Subjects() const {
        std::vector<std::string> r;
        for (const testing::TSentMessage& m : SentMessages()) r.push_back(FieldOf(HeaderOf(m.Text), "Subject"));
        return r;
    }

    std::string Members() const { return std::filesystem::exists(P("news.txt")) ? Get("news.txt") : "<none>"; }

    TUserSetting Server{}, News{}, Club{}, Ann{}, Bob{}, Far{};
};

std::string R(const std::string& Text) { return Report + Text; }

TEST_F(ListServerTest, CommandLinesAgainstTheMemberFile) {
    const std::string annLine = "Ann Smith <ann@far.net>";
    const std::string longPassword(4000, 'p');
    const struct {
        const char* Name;
        std::string From;
        std::string Line;
        std::function<void(TUserSetting& S, TUserSetting& L)> Tweak;
        std::string Before, After;
        std::vector<std::string> Replies;
        std::string To = {};  // of the first reply, when given
    } cases[] = {
        {"subscribe with the From header text", annLine, "JOIN news", nullptr, "", annLine + "\r\n",
         {R("User " + annLine + " has been successfully subscribed to the mailing list: news@example.com")},
         "<ann@far.net>;"},
        {"subscribe another address for the digest", annLine, "join-digest news, bob@far.net, Bob", nullptr, "x@y.z\r\n",
         "x@y.z\r\nBob <bob@far.net>;4\r\n",
         {R("User Bob <bob@far.net> has been successfully subscribed to the mailing list: news@example.com")},
         "<ann@far.net>;<bob@far.net>;"},
        {"flags and extra fields", annLine, "SUBSCRIBE news, c@far.net, , 2, &x&", nullptr, "",
         "<c@far.net>;2;&x&\r\n", {R("User <c@far.net> has been successfully subscribed to the mailing list: news@example.com")}},
        {"a last line without its line end is kept apart", "c@far.net", "JOIN news", nullptr, "x@y.z",
         "x@y.z\r\nc@far.net\r\n",
         {R("User c@far.net has been successfully subscribed to the mailing list: news@example.com")}},
        {"already subscribed", "Ann <ANN@far.net>", "JOIN news", nullptr, "x@y.z\r\nann@far.net;3\r\n",
         "x@y.z\r\nann@far.net;3\r\n",
         {R("User Ann <ANN@far.net> is already subscribed to the mailing list: news@example.com")}},
        {"members limit", "c@far.net", "JOIN news", [](TUserSetting&, TUserSetting& L) { L.MaxMembers = 2; },
         "a@x.y\r\nb@x.y\r\n", "a@x.y\r\nb@x.y\r\n",
         {R("User c@far.net cannot be subscribed to the mailing list: news@example.com. Max number of members "
            "exceeded.")}},
        {"no joining without the right", annLine, "JOIN news", [](TUserSetting& S, TUserSetting&) { S.JoinR = 0; },
         "", "<none>", {R("You do not have the sufficient rights to perform the command: JOIN")}},
        {"an owner needs no right", "Boss <BOSS@far.net>", "JOIN news",
         [](TUserSetting& S, TUserSetting&) { S.JoinR = 0; }, "", "Boss <BOSS@far.net>\r\n",
         {R("User Boss <BOSS@far.net> has been successfully subscribed to the mailing list: news@example.com")}},
        {"an owner's address as a substring is no owner", "boss@far.net.example",
         "JOIN news", [](TUserSetting& S, TUserSetting&) { S.JoinR = 0; }, "", "<none>",
         {R("You do not have the sufficient rights to perform the command: JOIN")}},
        {"an owner's address inside a longer one is no owner", "xboss@far.net", "JOIN news",
         [](TUserSetting& S, TUserSetting&) { S.JoinR = 0; }, "", "<none>",
         {R("You do not have the sufficient rights to perform the command: JOIN")}},
        {"wrong password", annLine, "JOIN secrex news",
         [](TUserSetting& S, TUserSetting&) {
             S.Moderated = 1;
             S.ModeratedPassword = "secret";
         },
         "", "<none>", {R("Incorrect password")}},
        {"right password", "c@far.net", "JOIN secret news",
         [](TUserSetting& S, TUserSetting&) {
             S.Moderated = 1;
             S.ModeratedPassword = "secret";
         },
         "", "c@far.net\r\n",
         {R("User c@far.net has been successfully subscribed to the mailing list: news@example.com")}},
        {"a 4000-byte password that begins with the password", annLine, "JOIN secret" + longPassword + " news",
         [](TUserSetting& S, TUserSetting&) {
             S.Moderated = 1;
             S.ModeratedPassword = "secret";
         },
         "", "<none>", {R("Incorrect password")}},
        {"unknown list", annLine, "JOIN nolist", nullptr, "", "<none>", {R("No such mailing list: nolist@example.com")}},
        {"a list of another domain is not served", annLine, "JOIN far@other.org", nullptr, "", "<none>",
         {R("No such mailing list: far@other.org")}},
        {"a user is no list", annLine, "JOIN ann", nullptr, "", "<none>", {R("No such mailing list: ann@example.com")}},
        {"unsubscribe", annLine, "LEAVE news", nullptr, "a@x.y\r\nAnn <ann@FAR.net>;5;f\r\nb@x.y\r\n",
         "a@x.y\r\nb@x.y\r\n",
         {R("User ann@far.net has been successfully unsubscribed from the mailing list: news@example.com")}},
        {"unsubscribe another address", annLine, "UNSUBSCRIBE news, b@x.y", nullptr, "a@x.y\r\nb@x.y\r\n",
         "a@x.y\r\n",
         {R("User <b@x.y> has been successfully unsubscribed from the mailing list: news@example.com")},
         "<ann@far.net>;<b@x.y>;"},
        {"unsubscribe a stranger", annLine, "LEAVE news", nullptr, "a@x.y\r\n", "a@x.y\r\n",
         {R("User ann@far.net was not found in the mailing list: news@example.com")}},
        {"no leaving without the right", annLine, "LEAVE news", [](TUserSetting& S, TUserSetting&) { S.LeaveR = 0; },
         "ann@far.net\r\n", "ann@far.net\r\n",
         {R("You do not have the sufficient rights to perform the command: LEAVE")}},
        {"normal from 7 is the default 3", annLine, "NORMAL news", [](TUserSetting&, TUserSetting& L) { L.DefaultRights = 3; },
         "Ann <ann@far.net>;7;&f&\r\n", "Ann <ann@far.net>;;&f&\r\n",
         {R("User ann@far.net has been successfully changed to NORMAL in the the mailing list: news@example.com")}},
        {"digest", annLine, "DIGEST news", nullptr, "x@y.z\nann@far.net\n", "x@y.z\nann@far.net;7\n",
         {R("User ann@far.net has been successfully changed to DIGEST in the the mailing list: news@example.com")}},
        {"vacation", annLine, "VACATION news", [](TUserSetting&, TUserSetting& L) { L.DefaultRights = 3; },
         "ann@far.net\r\n", "ann@far.net;2\r\n",
         {R("User ann@far.net has been successfully changed to VACATION in the the mailing list: news@example.com")}},
        {"novacation", annLine, "NOVACATION news", nullptr, "ann@far.net;2\r\n", "ann@far.net;\r\n",
         {R("User ann@far.net has been successfully changed to NOVACATION in the the mailing list: news@example.com")}},
        {"no vacation when the server forbids it", annLine, "VACATION news",
         [](TUserSetting& S, TUserSetting&) { S.Personalized = 8; }, "ann@far.net\r\n", "ann@far.net\r\n",
         {R("You do not have the sufficient rights to perform the command: VACATION")}},
        {"a database list takes no subscriptions", annLine, "JOIN news",
         [](TUserSetting&, TUserSetting& L) { L.SendAllLists = alODBC; }, "", "<none>",
         {R("It is not possible to subscribe or unsubscribe anybody for the mailing list: news@example.com")}},
        {"nor removals from a domain list", annLine, "LEAVE news",
         [](TUserSetting&, TUserSetting& L) { L.SendAllLists = alDomain; }, "", "<none>",
         {R("It is not possible to subscribe or unsubscribe anybody for the mailing list: news@example.com")}},
        {"allowed subscriber", annLine, "JOIN club", nullptr, "", "<none>",
         {R("User " + annLine + " has been successfully subscribed to the mailing list: club@example.com")}},
        {"not an allowed subscriber", "c@far.net", "JOIN club", nullptr, "", "<none>",
         {R("User c@far.net is not an allowed subscriber for the mailing list: club@example.com")}},
        {"unknown command", annLine, "HELLO  there", nullptr, "", "<none>",
         {R("Unknown list server command: HELLO  there")}},
        {"quiet: no reply to an unknown command", annLine, "HELLO there",
         [](TUserSetting& S, TUserSetting&) { S.MaxList = 1; }, "", "<none>", {}},
        {"quiet: no reply to a subscription", "c@far.net", "JOIN news",
         [](TUserSetting& S, TUserSetting&) { S.MaxList = 1; }, "", "c@far.net\r\n", {}},
        {"quiet: help is answered", annLine, "help", [](TUserSetting& S, TUserSetting&) { S.MaxList = 1; }, "",
         "<none>", {R("HELP")}},
        {"quiet: review is answered", annLine, "REVIEW nolist", [](TUserSetting& S, TUserSetting&) { S.MaxList = 1; },
         "", "<none>", {R("No such mailing list: nolist@example.com")}},
        // A name decoded from the header must not add lines or fields.
        {"a line break in an encoded name", "=?utf-8?Q?x=0D=0Aevil@x.y;7=0D=0A?= <ann@far.net>", "JOIN news",
         nullptr, "", "<none>", {"*"}},
        {"a field separator in the name", "\"Smith; 7\" <ann@far.net>", "JOIN news", nullptr, "", "<none>", {"*"}},
        {"no address at all", "Ann Smith", "JOIN news", nullptr, "", "<none>", {"*"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Fresh(c.Tweak);
        std::filesystem::remove(P("news.txt"));
        std::filesystem::remove(P("club.txt"));
        if (!c.Before.empty()) Put("news.txt", c.Before);
        SentMessages().clear();
        Run("From: " + c.From + "\r\nSubject: commands\r\n", c.Line + "\r\n");
        EXPECT_EQ(Members(), c.After);
        if (c.Replies != std::vector<std::string>{"*"}) {
            EXPECT_EQ(Subjects(), c.Replies);
        }
        if (!c.To.empty() && !SentMessages().empty()) {
            EXPECT_EQ(SentMessages()[0].To, c.To);
        }
    }
}

// With ListSubject the decoded subject is the command: line breaks encoded
// in it reach the arguments whole.
TEST_F(ListServerTest, EncodedLineBreaksInASubjectCommand) {
    const struct {
        const char* Subject;
        std::string Reply;
    } cases[] = {
        {"=?utf-8?Q?JOIN_news,_a@b.c,_Eve=0D=0A7@x.y?=", R("List server command error: JOIN news, a@b.c, Eve7@x.y")},
        {"=?utf-8?Q?JOIN_news,_a@b.c,_Eve,_1,_f=0Ax@y.z;3?=",
         R("List server command error: JOIN news, a@b.c, Eve, 1, fx@y.z;3")},
        {"=?utf-8?Q?JOIN_news,_a@b.c=00x@y.z?=", R("List server command error: JOIN news, a@b.c x@y.z")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Subject);
        Fresh([](TUserSetting& S, TUserSetting&) { S.ListSubject = 1; });
        std::filesystem::remove(P("news.txt"));
        SentMessages().clear();
        Run("From: ann@far.net\r\nSubject: " + std::string(c.Subject) + "\r\n", "JOIN news\r\n");
        EXPECT_EQ(Members(), "<none>");
        EXPECT_EQ(Subjects(), std::vector<std::string>{c.Reply});
    }
}

} // namespace
} // namespace corvane::list_server_tests
