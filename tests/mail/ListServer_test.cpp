// The list server: command lines against a member file (rights, passwords,
// owners, subscriptions, removals and mode changes), confirmations by
// reply inside and after their four hours, users' black and white lists,
// and the replies of every kind as Python's email package and GMime read
// them.
#include "mail/ListServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConfirmationIds.h"
#include "GMimeMessagePeer.h"
#include "PythonMessagePeer.h"
#include "SentMessagesSupport.h"
#include "mail/MailingListUnit.h"
#include "accounts/AccountRecord.h"
#include "lib/SystemDates.h"
#include "mail/ListServerReplies.h"
#include "mail/SMTPConnection.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "support/ChildProcess.h"

namespace corvane::list_server_tests {
namespace {

using testing::SentMessages;

// The common start of each expected reply subject. R() puts it in front, so the tables spell out
// just the part that differs from case to case.
constexpr const char* Report = "List server report: ";

// Shared ground for the command tests. Fresh builds the records and writes them to disk, Run
// stores one message and hands it to ProcessListServerMessage, and the outcome is read back
// through Members() (the file) and Subjects() (the replies). Both are compared, because a right
// reply with a wrong file, or the reverse, is a failure too.
class ListServerTest : public testing::SentMessagesTest {
protected:
    // The base set-up comes before Fresh, which already writes files. Tests that need no special
    // settings can call Run straight away on the untweaked accounts built here.
    void SetUp() override {
        SentMessagesTest::SetUp();
        Fresh(nullptr);
    }

    // The accounts as every test starts, changed by Tweak, installed.
    void Fresh(const std::function<void(TUserSetting& S, TUserSetting& L)>& Tweak) {
        // Records are built anew on each call, so nothing a former Tweak set survives into the
        // next case. Files are another matter: allowed.txt and the two users.cfg files are
        // rewritten, but news.txt, club.txt and the messages already recorded stay. A loop over
        // cases therefore has to remove or clear those itself.
        Server = testing::MakeRecord(aaListServer, "lists");
        Server.ListServer = 1;
        Server.Name = "Lists Robot";
        Server.OwnerAddress = "boss@far.net";
        // The five command rights start switched on, so a refusal in a test comes from what that
        // test changed. JoinR, LeaveR and ListsR are the ones turned off later to provoke the
        // refusals.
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
        // Both sender settings go back to their defaults here, so a test that wants another
        // envelope or an authenticated user must set it after Fresh, not before.
        Envelope = "<env@far.net>";
        Authenticated.clear();
        // The test for null is needed because calling an empty std::function throws. Tweak runs
        // before Install, so its changes reach the stored records as well as the Server object
        // that Run passes on.
        if (Tweak) Tweak(Server, News);
        Install();
    }

    // Ann and Bob are stored as users beside the lists of example.com. The domain list, the "a
    // user is no list" case and the personal lists rely on them being there.
    void Install() {
        Put("example.com/users.cfg", testing::StoredRecords({Server, News, Club, Ann, Bob}));
        Put("other.org/users.cfg", testing::StoredRecords({Far}));
    }

    // Runs one command message; the replies are in SentMessages().
    void Run(const std::string& Headers, const std::string& Body, const std::string& Name = "cmd1.tmp") {
        // Headers must end with its own line end, since the "\r\n" added here is the empty line
        // that closes the header. Name is the message's file: two Runs going on at once need
        // different names, or one would overwrite the other's commands.
        Put(Name, Headers + "\r\n" + Body);
        TSMTPConnection conn;
        conn.FileName = I(Name);
        conn.Public.From = Envelope;
        // The local-user fields are set only when a test names an authenticated user. Otherwise
        // the message looks like mail from outside, whatever its From header says, and the
        // forged-sender cases depend on that difference.
        if (!Authenticated.empty()) {
            conn.Public.IsLocalUser = 1;
            conn.Public.LocalUserEmail = Authenticated;
        }
        // RepliesOfEveryKind expects this same number on the replies, so the two have to change
        // together.
        conn.Public.RecurseCount = 2;
        // True is expected even for commands that are refused, malformed or unknown: the message
        // counts as processed, and the refusal shows in the replies instead.
        EXPECT_TRUE(ProcessListServerMessage(conn, Server, "<lists@example.com>"));
    }

    // One subject per sent message, in the order of sending. Comparing the whole vector thus
    // checks the number and order of the replies too, and an empty vector stands for silence.
    std::vector<std::string> Subjects() const {
        std::vector<std::string> r;
        for (const testing::TSentMessage& m : SentMessages()) r.push_back(FieldOf(HeaderOf(m.Text), "Subject"));
        return r;
    }

    std::string Members() const { return std::filesystem::exists(P("news.txt")) ? Get("news.txt") : "<none>"; }

    // Server is used twice: stored in users.cfg by Install and passed directly to the code under
    // test by Run. Changing it after Fresh without another Install would make the two disagree.
    TUserSetting Server{}, News{}, Club{}, Ann{}, Bob{}, Far{};
    std::string Envelope;       // the envelope sender of Run's message
    std::string Authenticated;  // the local user who sent it, or empty
};

std::string R(const std::string& Text) { return Report + Text; }

// Table test of single command lines. Before is the content of news.txt, with "" meaning that the
// file does not exist at all; After is what Members() must give; Replies are the complete subjects
// in order. Each case runs on freshly built accounts, so the order of the cases does not matter.
TEST_F(ListServerTest, CommandLinesAgainstTheMemberFile) {
    const std::string annLine = "Ann Smith <ann@far.net>";
    // Joined to "secret" this makes a word of 4006 bytes whose first six are the right password. A
    // comparison that stopped at the length of the stored password, or a copy cut short to fit a
    // buffer, would let it through.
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
        // The posting right is not a subscriber's to take.
        {"no posting right of one's own", "c@far.net", "JOIN news, c@far.net, , 2",
         [](TUserSetting&, TUserSetting& L) { L.DefaultRights = 1; }, "", "<none>",
         {R("You do not have the sufficient rights to perform the command: JOIN")}},
        {"receiving and the digest are one's own", "c@far.net", "JOIN news, c@far.net, , 5",
         [](TUserSetting&, TUserSetting& L) { L.DefaultRights = 1; }, "", "<c@far.net>;5\r\n",
         {R("User <c@far.net> has been successfully subscribed to the mailing list: news@example.com")}},
        {"an owner gives the posting right", "boss@far.net", "JOIN news, c@far.net, , 2",
         [](TUserSetting&, TUserSetting& L) { L.DefaultRights = 1; }, "", "<c@far.net>;2\r\n",
         {R("User <c@far.net> has been successfully subscribed to the mailing list: news@example.com")}},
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
             // The password is the word between the command and the list. "secrex" has the length
             // of "secret" and differs in its last letter, so a check of the length or of the
             // beginning is not enough to refuse it.
             S.Moderated = 1;
             S.ModeratedPassword = "secret";
         },
         "", "<none>", {R("Incorrect password")}},
        {"right password", "c@far.net", "JOIN secret news",
         [](TUserSetting& S, TUserSetting&) {
             // With the right word given, the list name is the word after it: "JOIN secret news"
             // subscribes to news, not to a list called secret.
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
    // Fresh does not touch the member files, so they are removed by hand before Before is written.
    // The recorded messages are cleared last, which leaves just this case's replies for the
    // comparison.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Fresh(c.Tweak);
        std::filesystem::remove(P("news.txt"));
        std::filesystem::remove(P("club.txt"));
        if (!c.Before.empty()) Put("news.txt", c.Before);
        SentMessages().clear();
        Run("From: " + c.From + "\r\nSubject: commands\r\n", c.Line + "\r\n");
        EXPECT_EQ(Members(), c.After);
        // A single "*" means that the wording of the reply is left open. Those cases are about the
        // member file, which must not be created from a name holding line breaks or separators.
        if (c.Replies != std::vector<std::string>{"*"}) {
            EXPECT_EQ(Subjects(), c.Replies);
        }
        // The guard keeps a case whose reply is missing from indexing an empty vector. The missing
        // reply has been reported by the comparison of the subjects just before.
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
        // The body holds a JOIN that would succeed by itself. That news.txt is still missing
        // afterwards shows that the body is not run when the subject is the command.
        Run("From: ann@far.net\r\nSubject: " + std::string(c.Subject) + "\r\n", "JOIN news\r\n");
        EXPECT_EQ(Members(), "<none>");
        EXPECT_EQ(Subjects(), std::vector<std::string>{c.Reply});
    }
}

// A message from the list server itself carries no commands: its replies
// hold command words ("help", "lists" in the help), and one answered would
// answer its own answers down to the nesting limit.
TEST_F(ListServerTest, OwnMessagesCarryNoCommands) {
    const struct {
        const char* Name;
        std::function<void(TUserSetting& S, TUserSetting& L)> Tweak;
        const char* From;
    } cases[] = {
        {"its address", nullptr, "\"Lists Robot\" <lists@example.com>"},
        {"another letter case", nullptr, "LISTS@Example.com"},
        {"the From of its replies", [](TUserSetting& S, TUserSetting&) {
             S.SetValue = mhsOn;
             S.HeaderValue = "robot@example.com";
         },
         "<robot@example.com>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Fresh(c.Tweak);
        std::filesystem::remove(P("news.txt"));
        SentMessages().clear();
        // Two commands with different traces: JOIN would show in news.txt and LISTS in the sent
        // messages. With both absent, neither line can have been run.
        Run("From: " + std::string(c.From) + "\r\nSubject: x\r\n", "JOIN news\r\nLISTS\r\n");
        EXPECT_TRUE(SentMessages().empty());
        EXPECT_EQ(Members(), "<none>");
    }
}

// Gives the time field of a pending confirmation as decimal text. The argument counts in days, so
// hours are written as fractions: -5.0 / 24 is five hours ago and 0 is now.
std::string DosTime(double DaysFromNow) { return std::to_string(DateTimeToFileDate(Now() + DaysFromNow)); }

// Adds pending confirmations to the command tests. They are kept in a file named after the
// server's list file, with ".confirm.dat" added, one entry to a line: member, list, time,
// identifier and the command with its spaces as %20, separated by semicolons.
class ListServerConfirmationTest : public ListServerTest {
protected:
    // Mode 1 asks the member to confirm; mode 2 asks the owners about subscriptions, while
    // removals still go to the member. The list file names news alone, so a test that uses another
    // list must write its own lists.txt after this call. Entries pending from an earlier case are
    // not removed here.
    void Confirming(uint8_t Mode) {
        Fresh([Mode](TUserSetting& S, TUserSetting&) {
            S.DigestConfirmed = Mode;
            S.MailingListFile = "lists.txt";
        });
        Put("lists.txt", "news@example.com\r\n");
    }
    std::string Pending() const {
        return std::filesystem::exists(P("lists.txt.confirm.dat")) ? Get("lists.txt.confirm.dat") : "<none>";
    }
    // A message from Sender (envelope and From) with Subject.
    void Reply(const std::string& Sender, const std::string& Subject, const std::string& Name) {
        // Sets the envelope sender to the same address as the From header, which is what a genuine
        // reply has. Envelope stays set afterwards, so a later Run in the same test uses it unless
        // it is assigned again. The body is empty, so whatever happens comes from the subject.
        Envelope = "<" + Sender + ">";
        Run("From: " + Sender + "\r\nSubject: " + Subject + "\r\n", "", Name);
    }
};

// The identifier in "[...]" of a request's subject; it must be 32 hex
// digits.
std::string IdentifierOf(const std::string& Subject) {
    // Returns an empty string when there is no bracketed part, so callers need no separate check.
    // The expectations here are EXPECT and not ASSERT because ASSERT cannot be used in a function
    // that returns a value. Capital hex digits count as wrong.
    const size_t open = Subject.find('['), close = Subject.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    const std::string id = Subject.substr(open + 1, close - open - 1);
    EXPECT_EQ(id.size(), 32u) << Subject;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << Subject;
    return id;
}

// The subject with its identifier replaced by "ID".
std::string WithoutIdentifier(const std::string& Subject) {
    // A subject without an identifier comes back unchanged, so a comparison with a text holding
    // "[ID]" fails and shows the real subject. The 32 skipped here is the length that IdentifierOf
    // checks.
    const std::string id = IdentifierOf(Subject);
    return id.empty() ? Subject : Subject.substr(0, Subject.find(id)) + "ID" + Subject.substr(Subject.find(id) + 32);
}

// The subscriber confirms by replying within four hours.
TEST_F(ListServerConfirmationTest, SubscriptionConfirmedByReply) {
    // First half: the request changes no member file, but leaves an entry and sends one message.
    // The second half replies to that message with the subject just received, as a mail program
    // would, and expects the entry to turn into a member line.
    Confirming(1);
    Run("From: Ann Smith <ann@far.net>\r\nSubject: x\r\n", "JOIN news\r\n", "req123.tmp");
    EXPECT_EQ(Members(), "<none>");
    ASSERT_EQ(SentMessages().size(), 1u);
    const std::string subject = Subjects()[0];
    EXPECT_EQ(WithoutIdentifier(subject), R("User Ann Smith <ann@far.net> [ID] has been added for the "
                                            "confirmation to the mailing list: news@example.com"));
    const std::string id = IdentifierOf(subject);
    EXPECT_EQ(SentMessages()[0].To, "<ann@far.net>;");
    EXPECT_NE(BodyOf(SentMessages()[0].Text).find("Please reply to this message so the user can be "
                                                  "subscribed/unsubscribed to/from the mailing list."),
              std::string::npos);
    const std::string pending = Pending();
    // The entry keeps the member's full text with the display name. The confirming reply comes
    // from the bare address, so the "Ann Smith" in the member file afterwards can only have come
    // from here.
    EXPECT_EQ(pending.substr(0, pending.find(";news")), "Ann Smith <ann@far.net>");
    // The entry ends with the identifier and the command. In the stored command the space is
    // written as %20.
    EXPECT_EQ(pending.substr(pending.rfind(";" + id)), ";" + id + ";JOIN%20news\r\n");

    SentMessages().clear();
    // The "Re: " in front shows that the identifier is looked for inside the subject, which need
    // not be exactly the one that was sent.
    Reply("ann@far.net", "Re: " + subject, "re1.tmp");
    EXPECT_EQ(Members(), "Ann Smith <ann@far.net>\r\n");
    EXPECT_EQ(Subjects(), std::vector<std::string>{R("User Ann Smith <ann@far.net> has been successfully "
                                                     "subscribed to the mailing list: news@example.com")});
    ASSERT_EQ(SentMessages().size(), 1u);
    EXPECT_EQ(SentMessages()[0].To, "<ann@far.net>;");
    // Confirming uses the entry up, so the same reply sent a second time would find nothing to
    // confirm.
    EXPECT_EQ(Pending(), "<none>");
}

// Identifiers come from the random source: two requests of one file get
// different ones, and neither is the file's name.
TEST_F(ListServerConfirmationTest, IdentifiersAreNotMadeOfTheFileName) {
    Confirming(1);
    // The two lines name different addresses on purpose, since a repeated request in one message
    // is not sent again and would give one identifier to compare instead of two.
    Run("From: ann@far.net\r\nSubject: x\r\n", "JOIN news\r\nJOIN news, w@x.y\r\n", "req5.tmp");
    ASSERT_EQ(SentMessages().size(), 2u);
    const std::string a = IdentifierOf(Subjects()[0]), b = IdentifierOf(Subjects()[1]);
    EXPECT_NE(a, b);
    EXPECT_EQ(Pending().find("req5"), std::string::npos);
}

// Only the one a request went to confirms it: any other sender, or a From
// header that is not the envelope's, leaves the entry for the real reply.
TEST_F(ListServerConfirmationTest, ConfirmationOnlyFromTheAddressItWentTo) {
    // Confirmer is the address the request must go to and the only one whose reply may take
    // effect. Before and After are the member file around the confirmed command; in the last row
    // After is "", an existing but empty file, because the sole member has left.
    const struct {
        const char* Name;
        uint8_t Mode;
        const char *Line, *Before, *After, *Confirmer;
    } requests[] = {
        {"subscription", 1, "JOIN news, v@x.y", "", "<v@x.y>\r\n", "v@x.y"},
        {"unsubscription", 1, "LEAVE news, v@x.y", "v@x.y\r\nw@x.y\r\n", "w@x.y\r\n", "v@x.y"},
        {"owner-confirmed subscription", 2, "JOIN news, v@x.y", "", "<v@x.y>\r\n", "boss@far.net"},
        // The owners confirm subscriptions only: a removal stays the member's.
        {"unsubscription with owners", 2, "LEAVE news, v@x.y", "v@x.y\r\n", "", "v@x.y"},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.Name);
        Confirming(r.Mode);
        std::filesystem::remove(P("news.txt"));
        // Looks at the first character of Before: an empty text means that no file is written.
        if (*r.Before) Put("news.txt", r.Before);
        SentMessages().clear();
        Run("From: c@far.net\r\nSubject: x\r\n", std::string(r.Line) + "\r\n", "req5.tmp");
        ASSERT_EQ(SentMessages().size(), 1u);
        const std::string id = IdentifierOf(Subjects()[0]);
        const std::string confirmer = r.Confirmer;
        // Has to hold before the forgeries start. If the request had gone to somebody else, the
        // refusals below would prove nothing about the confirmer.
        ASSERT_EQ(SentMessages()[0].To, "<" + confirmer + ">;");
        // Taken once and compared after the whole series of forged replies. Comparing the pending
        // text in full also catches an entry that was dropped, rewritten or given a new time by a
        // refused reply.
        const std::string before = Members(), pending = Pending();
        // Forged: the requester, a stranger, the confirmer in From only, the
        // confirmer in the envelope only, the confirmer in Reply-To, and
        // for an owner's confirmation the member, else the owner.
        Reply("c@far.net", "[" + id + "]", "f1.tmp");
        Reply(confirmer != "v@x.y" ? "v@x.y" : "boss@far.net", "[" + id + "]", "f6.tmp");
        Reply("evil@evil.org", "Re: " + id + " " + id, "f2.tmp");
        // Reply() would set the envelope and the From header to the same address. The next three
        // messages need them to differ, so Envelope is assigned by hand and Run is called
        // directly.
        Envelope = "<evil@evil.org>";
        Run("From: " + confirmer + "\r\nSubject: " + id + "\r\n", "", "f3.tmp");
        Envelope = "<" + confirmer + ">";
        Run("From: evil@evil.org\r\nSubject: " + id + "\r\n", "", "f4.tmp");
        Envelope = "<evil@evil.org>";
        Run("From: evil@evil.org\r\nReply-To: " + confirmer + "\r\nSubject: " + id + "\r\n", "", "f5.tmp");
        EXPECT_EQ(Members(), before);
        EXPECT_EQ(Pending(), pending);
        // The genuine reply comes last, after six forgeries with the right identifier. That it
        // still works shows that none of them used up or damaged the entry.
        Reply(confirmer, "ok [" + id + "]", "re1.tmp");
        EXPECT_EQ(Members(), r.After);
        EXPECT_EQ(Pending(), "<none>");
    }
}

// A request naming the list server itself as the member: the request it
// sends to itself (its subject holds the identifier) confirms nothing.
TEST_F(ListServerConfirmationTest, OwnRequestConfirmsNothing) {
    Confirming(1);
    Run("From: c@far.net\r\nSubject: x\r\n", "JOIN news, lists@example.com\r\n", "req9.tmp");
    EXPECT_TRUE(SentMessages().empty());
    EXPECT_EQ(Members(), "<none>");
    EXPECT_NE(Pending().find(";JOIN%20news"), std::string::npos);
}

// A request for another address goes to that address alone: the sender
// gets no identifier to confirm it with.
TEST_F(ListServerConfirmationTest, OnlyTheMemberConfirms) {
    const struct {
        const char* Line;
        const char* Before;
        std::string Subject;
    } cases[] = {
        {"JOIN news, v@x.y", "",
         R("User <v@x.y> [ID] has been added for the confirmation to the mailing list: news@example.com")},
        {"LEAVE news, v@x.y", "v@x.y\r\n",
         R("User <v@x.y> [ID] has been added for the confirmation to the mailing list: news@example.com")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        Confirming(1);
        std::filesystem::remove(P("news.txt"));
        // The requests in this test are left unconfirmed, so the first case's entry would still be
        // lying there when the second begins.
        std::filesystem::remove(P("lists.txt.confirm.dat"));
        if (*c.Before) Put("news.txt", c.Before);
        SentMessages().clear();
        Run("From: c@far.net\r\nSubject: x\r\n", std::string(c.Line) + "\r\n", "req5.tmp");
        ASSERT_EQ(SentMessages().size(), 1u);
        EXPECT_EQ(SentMessages()[0].To, "<v@x.y>;");
        EXPECT_EQ(WithoutIdentifier(Subjects()[0]), c.Subject);
    }
}

// One message asking confirmations for several addresses and lists: each
// request reaches its own address, only a repeated one is not sent again.
TEST_F(ListServerConfirmationTest, EachAddressOfOneMessageGetsItsRequest) {
    Confirming(1);
    Put("lists.txt", "news@example.com\r\nclub@example.com\r\n");
    Put("news.txt", "v@x.y\r\n");
    Run("From: c@far.net\r\nSubject: x\r\n",
        "JOIN news, w@x.y\r\nJOIN news, u@x.y\r\nJOIN club, ann@far.net\r\nLEAVE news, v@x.y\r\nJOIN news, w@x.y\r\n",
        "req5.tmp");
    const std::string added = " has been added for the confirmation to the mailing list: ";
    std::vector<std::string> subjects;
    // The identifiers are random, so they are replaced by "ID" before the comparison. The order
    // expected is that of the command lines, with the fifth line missing because it repeats the
    // first.
    for (const std::string& s : Subjects()) subjects.push_back(WithoutIdentifier(s));
    EXPECT_EQ(subjects, (std::vector<std::string>{R("User <w@x.y> [ID]" + added + "news@example.com"),
                                                  R("User <u@x.y> [ID]" + added + "news@example.com"),
                                                  R("User <ann@far.net> [ID]" + added + "club@example.com"),
                                                  R("User <v@x.y> [ID]" + added + "news@example.com")}));
    std::vector<std::string> to;
    for (const testing::TSentMessage& m : SentMessages()) to.push_back(m.To);
    EXPECT_EQ(to, (std::vector<std::string>{"<w@x.y>;", "<u@x.y>;", "<ann@far.net>;", "<v@x.y>;"}));
    // The repeated request is the first one: one entry, one identifier.
    const std::string pending = Pending();
    // An entry ends with one line feed, so counting them counts the entries: five command lines,
    // the last a repeat, make 4.
    EXPECT_EQ(std::count(pending.begin(), pending.end(), '\n'), 4);
}

// Stale entries, lines that are no entry, an entry without identifier and
// one whose identifier is of the older, guessable form confirm nothing and
// are swept; a valid entry stays for its own reply.
TEST_F(ListServerConfirmationTest, StaleAndBrokenEntries) {
    // One reply quotes the identifiers of all the bad entries at once, and its sender is the
    // member they name. What keeps them from being confirmed is therefore the entry itself: too
    // old, no readable time, no identifier, a wrong form, or a line cut off before its command.
    Confirming(1);
    const std::string id1(32, 'a'), id2(32, 'b'), cut(32, 'c'), late(32, 'd'), keep(32, 'e');
    const std::string kept = "d@x.y;news@example.com;" + DosTime(0) + ";" + keep + ";JOIN%20news";
    Put("lists.txt.confirm.dat",
        "z@far.net;news@example.com;" + DosTime(-5.0 / 24) + ";" + id1 + ";JOIN%20news\r\n" + kept +
            "\r\ngarbage\r\n;;;;\r\n\r\nz@far.net;news@example.com;soon;" + id2 + ";JOIN%20news\r\n"
            "z@far.net;news@example.com;" + DosTime(0) + ";;JOIN%20news\r\n"
            "z@far.net;news@example.com;" + DosTime(0) + ";req77;JOIN%20news\r\n"
            "z@far.net;news@example.com;" + DosTime(0) + ";" + id2.substr(0, 31) + "B;JOIN%20news\r\n"
            "z@far.net;news@example.com;" + DosTime(0) + ";" + cut);
    // The identifier with a capital B has the right length and would pass a check that ignores
    // letter case. Together with "req77" it covers the malformed identifiers, one wrong in its
    // characters and one in its length as well.
    Reply("z@far.net", "Re: " + id1 + " " + id2 + " req77 " + cut + " " + id2.substr(0, 31) + "B", "re1.tmp");
    EXPECT_EQ(Members(), "<none>");
    EXPECT_TRUE(SentMessages().empty());
    // One bad line stands before the valid entry and the others after it. A sweep that stopped at
    // the first broken line, or at the empty one, would leave some of them in place.
    EXPECT_EQ(Pending(), kept + "\r\n");
    // After four hours the reply is ordinary command mail.
    Put("lists.txt.confirm.dat", "e@far.net;news@example.com;" + DosTime(-4.1 / 24) + ";" + late + ";JOIN%20news\r\n");
    // The entry is 4.1 hours old, six minutes past the limit. Its identifier is now worth nothing,
    // so the message is read like other mail: the LISTS in its body is answered, and the stale
    // entry is swept along with the file.
    Envelope = "<e@far.net>";
    Run("From: e@far.net\r\nSubject: " + late + "\r\n", "LISTS\r\n", "re2.tmp");
    EXPECT_EQ(Subjects(), std::vector<std::string>{R("LISTS")});
    EXPECT_EQ(Pending(), "<none>");
    EXPECT_EQ(Members(), "<none>");
    // The entry that survived the first sweep is put back and confirmed by its own member. This
    // shows that it was kept in a usable state, not merely kept.
    Put("lists.txt.confirm.dat", kept + "\r\n");
    Reply("d@x.y", "[" + keep + "]", "re3.tmp");
    EXPECT_EQ(Members(), "d@x.y\r\n");
}

// A user's own lists are edited for the authenticated local user only;
// another user's only by an authenticated owner. Reply-To and From are the
// sender's to write and name nobody.
TEST_F(ListServerTest, PersonalBlackAndWhiteLists) {
    const struct {
        const char* Name;
        const char* Headers;
        const char* Auth;
        const char* Line;
        std::string AnnBefore, AnnAfter, BobAfter;
        std::string Reply;
        // Bits that forbid commands. With 0, BL and WL both work; 4 refuses WL. The last rows
        // leave it out and so get 0.
        uint8_t Personalized = 0;
    } cases[] = {
        {"black", "From: ann@example.com", "ann@example.com", "BL x@y.z", "", "0:x@y.z\r\n", "<none>",
         "Rules for ann@example.com were successfully updated with email: x@y.z"},
        {"white replaces black", "From: Ann <ann@example.com>", "ann@example.com", "whitelist <x@y.z>",
         "0:x@y.z\r\n# note\r\n0:x@y.zz", "# note\r\n0:x@y.zz\r\n1:x@y.z\r\n", "<none>",
         "Rules for ann@example.com were successfully updated with email: x@y.z"},
        {"remove every kind of line for the address", "From: ann@example.com", "ann@example.com", "BL x@y.z, REMOVE",
         "0:x@y.z\r\n1: x@y.z // why\r\n2(C) x@y.z\r\n3\r\nx@y.z\r\nX@y.z\r\n1:~x@y.z\r\n", "3\r\nX@y.z\r\n1:~x@y.z\r\n",
         "<none>", "Rules for ann@example.com were successfully updated with email: x@y.z"},
        {"remove in the third place", "From: ann@example.com", "ann@example.com", "WL x@y.z, ann@example.com, remove",
         "1:x@y.z\r\n", "", "<none>", "Rules for ann@example.com were successfully updated with email: x@y.z"},
        {"the user named without domain", "From: ann@example.com", "ann@example.com", "BL x@y.z, ann", "",
         "0:x@y.z\r\n", "<none>", "Rules for ann were successfully updated with email: x@y.z"},
        {"another user's list is not a member's", "From: ann@example.com", "ann@example.com",
         "BL x@y.z, bob@example.com", "", "<none>", "<none>",
         "You do not have the sufficient rights to perform the command: BL"},
        {"an owner names the user", "From: boss@far.net", "boss@far.net", "BL x@y.z, bob", "", "<none>",
         "0:x@y.z\r\n", "Rules for bob were successfully updated with email: x@y.z"},
        {"a forged owner names the user", "From: boss@far.net", "", "BL x@y.z, bob", "", "<none>", "<none>",
         "You do not have the sufficient rights to perform the command: BL"},
        {"a forged Reply-To", "From: spam@evil.org\r\nReply-To: bob@example.com", "", "WL spam@evil.org", "",
         "<none>", "<none>", "You do not have the sufficient rights to perform the command: WL"},
        {"a forged From", "From: bob@example.com", "", "WL spam@evil.org", "", "<none>", "<none>",
         "You do not have the sufficient rights to perform the command: WL"},
        {"Reply-To of an authenticated user names nobody", "From: ann@example.com\r\nReply-To: bob@example.com",
         "ann@example.com", "BL x@y.z", "", "0:x@y.z\r\n", "<none>",
         "Rules for ann@example.com were successfully updated with email: x@y.z"},
        {"forbidden by the server", "From: ann@example.com", "ann@example.com", "WL x@y.z", "", "<none>", "<none>",
         "You do not have the sufficient rights to perform the command: WL", 4},
        {"no address", "From: ann@example.com", "ann@example.com", "BL", "", "<none>", "<none>",
         "List server command error: "},
        // Such lines would be conditions or cut short, and no REMOVE would find them.
        {"an address read as a condition", "From: ann@example.com", "ann@example.com", "BL ~x@y.z", "", "<none>",
         "<none>", "List server command error: ~x@y.z"},
        {"an address with a comment marker", "From: ann@example.com", "ann@example.com", "WL x#y@y.z", "", "<none>",
         "<none>", "List server command error: x#y@y.z"},
        {"a sender without a mailbox here", "From: c@far.net", "c@far.net", "BL x@y.z", "", "<none>", "<none>",
         "List server command error: x@y.z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Fresh([&c](TUserSetting& S, TUserSetting&) { S.Personalized = c.Personalized; });
        // Assigned after Fresh, which clears it. An empty value makes the message an
        // unauthenticated one, as in the forged cases.
        Authenticated = c.Auth;
        // The filter files live below mail/, which Fresh does not touch. Removing the whole folder
        // keeps the rules of one case from showing up as the result of the next.
        std::filesystem::remove_all(P("mail"));
        if (!c.AnnBefore.empty()) Put("mail/example.com/ann/filter.dat", c.AnnBefore);
        SentMessages().clear();
        Run(std::string(c.Headers) + "\r\nSubject: x\r\n", std::string(c.Line) + "\r\n");
        // Both users' files are read in each case, so a rule written for the wrong user is noticed
        // even when the reply looks right.
        const auto file = [this](const char* User) {
            const std::string name = "mail/example.com/" + std::string(User) + "/filter.dat";
            return std::filesystem::exists(P(name)) ? Get(name) : std::string("<none>");
        };
        EXPECT_EQ(file("ann"), c.AnnAfter);
        EXPECT_EQ(file("bob"), c.BobAfter);
        EXPECT_EQ(Subjects(), std::vector<std::string>{R(c.Reply)});
    }
}

TEST(ListServerRules, RuleLineValues) {
    const struct {
        const char* Line;
        const char* Value;
    } cases[] = {
        {"0:x@y.z", "x@y.z"},       {" 1 :x@y.z", "1 :x@y.z"}, {"1:  x@y.z  # c", "x@y.z"},
        {"2(C,Tname) x@y.z", "x@y.z"}, {"2(C)", ""},           {"2(C", ""},
        {"x@y.z\r\n", "x@y.z"},     {"3", ""},                 {"", ""},
        {"1:~word", ""},            {"0:H=x", ""},             {"/* a */ 0:x@y.z", "x@y.z"},
    };
    for (const auto& c : cases) EXPECT_EQ(RuleLineValue(c.Line), c.Value) << c.Line;
}

// Every reply kind: its body, its recipients, and the message as Python's
// email package and GMime read it.
TEST_F(ListServerTest, RepliesOfEveryKind) {
    // The texts hold lines that begin with a dot on purpose. In the stored message such a line has
    // its dot doubled, as SMTP demands, so ".hidden line" is expected as "..hidden line" and a
    // lone "." as "..". Without that, the lone dot would end the message early.
    Put("help.txt", "Our commands\r\n.hidden line\r\n");
    Put("welcome.txt", "Welcome!\r\n.\r\n");
    Put("goodbye.txt", "Bye.\r\n");
    Put("confirm.txt", "Reply to confirm.\r\n");
    using TTweak = std::function<void(TUserSetting& S, TUserSetting& L)>;
    // Rows may leave out the last fields. To then means the sender alone, an empty Subject means
    // that the subject is not compared with the table, and Lines of 0 means that Body is the
    // complete body. Rows whose subject says the same as their body make use of this.
    const struct {
        const char* Name;
        std::string Line;
        TTweak Tweak;
        std::string Members;
        std::string Body;  // as stored, or with Lines set only the count of lines
        std::string To = "<ann@far.net>;";
        std::string Subject = {};
        size_t Lines = 0;
    } cases[] = {
        {"built-in help", "HELP", nullptr, "", "List server commands:\r\n", "<ann@far.net>;", R("HELP"), 76},
        {"help file", "help", [](TUserSetting& S, TUserSetting&) { S.HelpFile = "help.txt"; }, "",
         "Our commands\r\n..hidden line\r\n", "<ann@far.net>;", R("HELP")},
        {"lists of the domain", "LISTS", nullptr, "",
         "All public mailing lists served by this list server: \"Lists Robot\" <lists@example.com>\r\n\r\n"
         "News <news@example.com>\r\nClub <club@example.com>\r\n",
         "<ann@far.net>;", R("LISTS")},
        {"lists of the list file", "LISTS",
         [](TUserSetting& S, TUserSetting&) { S.MailingListFile = "lists.txt"; }, "",
         "All public mailing lists served by this list server: \"Lists Robot\" <lists@example.com>\r\n\r\n"
         "news@example.com\r\n..odd@example.com\r\n",
         "<ann@far.net>;", R("LISTS")},
        {"which", "WHICH", nullptr, "Ann <ann@far.net>\r\n",
         "List of all subscribed mailing lists for: Ann Smith <ann@far.net>\r\n\r\nNews <news@example.com>\r\n",
         "<ann@far.net>;", R("WHICH")},
        {"which of the list file, paused members left out", "WHICH ann@far.net",
         [](TUserSetting& S, TUserSetting&) { S.MailingListFile = "lists.txt"; }, "ann@far.net;2\r\n",
         "List of all subscribed mailing lists for: ann@far.net\r\n\r\n", "<ann@far.net>;", R("WHICH")},
        {"recipients of a member file", "RECIPIENTS news", nullptr,
         "Ann <ann@far.net>;3;&f&\r\n[club@example.com]\r\n\r\n",
         "All members of the mailing list: news@example.com\r\n\r\nAnn <ann@far.net>\r\n[club@example.com]\r\n\r\n\r\n"
         "Members total: 3\r\n",
         "<ann@far.net>;", R("news@example.com")},
        {"recipients of a domain list", "review news",
         [](TUserSetting&, TUserSetting& L) { L.SendAllLists = alDomain; }, "",
         "All members of the mailing list: news@example.com\r\n\r\nann@example.com\r\nbob@example.com\r\n",
         "<ann@far.net>;", R("news@example.com")},
        {"welcome, the list's owner told", "JOIN news",
         [](TUserSetting&, TUserSetting& L) {
             L.SubListFile = "welcome.txt;goodbye.txt";
             L.ListNotify = 1;
         },
         "",
         "User Ann Smith <ann@far.net> has been successfully subscribed to the mailing list: news@example.com\r\n\r\n"
         "Welcome!\r\n..\r\n",
         "<ann@far.net>;<editor@far.net>;"},
        {"goodbye", "LEAVE news",
         [](TUserSetting&, TUserSetting& L) {
             // The counterpart for leaving: 2 reports removals, and the text comes from the second
             // file of the same setting.
             L.SubListFile = "welcome.txt;goodbye.txt";
             L.ListNotify = 2;
         },
         "ann@far.net\r\n",
         "User ann@far.net has been successfully unsubscribed from the mailing list: news@example.com\r\n\r\n"
         "Bye.\r\n",
         "<ann@far.net>;<editor@far.net>;"},
        {"confirmation text", "JOIN news",
         [](TUserSetting& S, TUserSetting&) {
             // The help file setting also has two places. The first is empty here, and the second
             // names the text that becomes the body of the confirmation request.
             S.DigestConfirmed = 1;
             S.HelpFile = ";confirm.txt";
         },
         "", "Reply to confirm.\r\n"},
        {"wrong password", "JOIN x news",
         [](TUserSetting& S, TUserSetting&) {
             S.Moderated = 1;
             S.ModeratedPassword = "pw";
         },
         "", "Incorrect password\r\n"},
        {"own From header", "LISTS",
         [](TUserSetting& S, TUserSetting&) {
             // The address set here shows up in two places: in the From header, checked through
             // Python below, and in the first line of the LISTS body, which names the server by
             // it.
             S.SetValue = mhsOn;
             S.HeaderValue = "robot@example.com";
         },
         "", "All public mailing lists served by this list server: <robot@example.com>\r\n\r\n"
             "News <news@example.com>\r\nClub <club@example.com>\r\n"},
    };
    // Written once before the loop, as Fresh leaves lists.txt alone. Its second address begins
    // with a dot, which brings the doubling into a generated body too, not just into texts taken
    // from files.
    Put("lists.txt", "news@example.com\r\n.odd@example.com\r\n");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Fresh(c.Tweak);
        std::filesystem::remove(P("news.txt"));
        if (!c.Members.empty()) Put("news.txt", c.Members);
        SentMessages().clear();
        Run("From: Ann Smith <ann@far.net>\r\nSubject: x\r\n", c.Line + "\r\n");
        ASSERT_EQ(SentMessages().size(), 1u);
        const testing::TSentMessage& m = SentMessages()[0];
        EXPECT_EQ(m.To, c.To);
        // The empty envelope sender keeps a reply that cannot be delivered from causing a bounce
        // that would come back to the list server.
        EXPECT_EQ(m.From, "<>");
        EXPECT_EQ(m.RecurseCount, 2);
        const std::string body = BodyOf(m.Text);
        // The built-in help is long, so just its first line and the number of its lines are
        // compared. Adding or removing a help line means changing the 76 in the table.
        if (c.Lines) {
            EXPECT_EQ(body.substr(0, c.Body.size()), c.Body);
            size_t lines = 0;
            // Counts the line ends by stepping two bytes past each one found, so empty lines count
            // as well.
            for (size_t at = body.find("\r\n"); at != std::string::npos; at = body.find("\r\n", at + 2)) ++lines;
            EXPECT_EQ(lines, c.Lines);
        } else {
            EXPECT_EQ(body, c.Body);
        }
        if (!c.Subject.empty()) {
            EXPECT_EQ(FieldOf(HeaderOf(m.Text), "Subject"), c.Subject);
        }

        // The counter gives each reply a file of its own, so the message of a failing case is not
        // overwritten by the next.
        const std::string name = "reply" + std::to_string(n++) + ".eml";
        Put(name, m.Text);
        // Two independent parsers read the same file. Neither may report a defect, and both must
        // arrive at the subject and body that the test's own helpers find. Python's body is
        // compared with LF line ends, GMime's with the body as stored.
        const auto py = testing::ReadWithPython(P(name));
        EXPECT_EQ(testing::Field(py, "ERROR"), "<none>");
        EXPECT_EQ(testing::Field(py, "DEFECTS"), "");
        EXPECT_EQ(testing::Field(py, "SUBJECT"), FieldOf(HeaderOf(m.Text), "Subject"));
        EXPECT_EQ(testing::Field(py, "BODY"), testing::LfLines(body));
        // The expected address hangs on the name of the case, so renaming that row in the table
        // without changing the text here makes it fail.
        EXPECT_EQ(testing::Field(py, "FROM_0_ADDRESS"),
                  c.Tweak && std::string(c.Name) == "own From header" ? "robot@example.com" : "lists@example.com");
        const testing::TGMimeReading g = testing::ReadWithGMime(P(name));
        ASSERT_TRUE(g.Parsed);
        EXPECT_EQ(testing::JoinedWarnings(g.Warnings), "");
        EXPECT_EQ(g.Subject, FieldOf(HeaderOf(m.Text), "Subject"));
        EXPECT_EQ(g.Body, body);
    }
}

TEST_F(ListServerTest, EnvelopeSenderOfReplies) {
    const struct {
        uint8_t ListSender;
        const char* From;
    } cases[] = {{lsEmpty, "<>"}, {lsSender, "<env@far.net>"}, {lsOwner, "<boss@far.net>"}};
    for (const auto& c : cases) {
        Fresh([&c](TUserSetting& S, TUserSetting&) {
            S.ListSender = c.ListSender;
            S.OwnerAddress = " Boss <boss@far.net>; second@far.net";
        });
        SentMessages().clear();
        Run("From: ann@far.net\r\nSubject: x\r\n", "LISTS\r\n");
        ASSERT_EQ(SentMessages().size(), 1u);
        EXPECT_EQ(SentMessages()[0].From, c.From);
    }
}

// One reply per command line; a signature line is an unknown command.
TEST_F(ListServerTest, OneReplyPerBodyLine) {
    // The body has an empty line, which brings no reply, and a command with spaces around it,
    // which runs as if they were not there. The sender's own JOIN and the LEAVE for another
    // address are answered separately, in the order of the lines.
    Run("From: c@far.net\r\nSubject: x\r\n", "JOIN news\r\n\r\n  LEAVE news, a@x.y  \r\n-- \r\nC.\r\n");
    EXPECT_EQ(Subjects(),
              (std::vector<std::string>{
                  R("User c@far.net has been successfully subscribed to the mailing list: news@example.com"),
                  R("User a@x.y was not found in the mailing list: news@example.com"),
                  R("Unknown list server command: --"), R("Unknown list server command: C.")}));
}

// One message answers each informational command once and sends no reply
// twice: a thousand lines to a forged Reply-To bring one reply there.
TEST_F(ListServerTest, RepliesOfOneMessageAreNotRepeated) {
    std::string helps, joins;
    for (int i = 0; i < MaxListServerCommandLines; ++i) {
        // The lines alternate between plain HELP and "help x0", "help x2" and so on. Since most of
        // the texts differ, comparing whole lines would not be enough: the command itself has to
        // be remembered as answered.
        helps += i % 2 ? "HELP\r\n" : "help x" + std::to_string(i) + "\r\n";
        joins += "JOIN nolist\r\n";
    }
    // REVIEW and RECIPIENTS count as one command, so after the error for "REVIEW nolist" the line
    // "RECIPIENTS news" gets no answer; likewise the second WHICH, though it asks about another
    // address. In the last case LISTS is refused three times but reported once, and the JOIN lines
    // in between are still carried out.
    const struct {
        const char* Name;
        std::string Body;
        uint8_t Quiet, ListsR;
        std::vector<std::string> Replies;
    } cases[] = {
        {"help lines", helps, 0, 1, {R("HELP")}},
        {"help lines, quiet", helps, 1, 1, {R("HELP")}},
        {"one and the same error", joins, 0, 1, {R("No such mailing list: nolist@example.com")}},
        {"each informational command once",
         "HELP\r\nLISTS\r\nlists\r\nWHICH a@x.y\r\nWHICH b@x.y\r\nREVIEW nolist\r\nRECIPIENTS news\r\nHELP\r\n",
         0, 1, {R("HELP"), R("LISTS"), R("WHICH"), R("No such mailing list: nolist@example.com")}},
        {"a refusal once, the other commands still answered",
         "LISTS\r\nLISTS\r\nJOIN nolist\r\nJOIN news\r\nLISTS\r\n", 0, 0,
         {R("You do not have the sufficient rights to perform the command: LISTS"),
          R("No such mailing list: nolist@example.com"),
          R("User victim@far.net has been successfully subscribed to the mailing list: news@example.com")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Fresh([&c](TUserSetting& S, TUserSetting&) {
            S.MaxList = c.Quiet;
            S.ListsR = c.ListsR;
        });
        std::filesystem::remove(P("news.txt"));
        SentMessages().clear();
        // The replies go to the Reply-To address, and JOIN without an address subscribes that one
        // too. The sender can thus point the answers at somebody else, which is why their number
        // per message matters.
        Run("From: c@far.net\r\nReply-To: victim@far.net\r\nSubject: x\r\n", c.Body);
        EXPECT_EQ(Subjects(), c.Replies);
        for (const testing::TSentMessage& m : SentMessages()) EXPECT_EQ(m.To, "<victim@far.net>;");
    }
}

// A member the file holds only through a group has no line of its own to
// remove or change: no success is reported, and the file stays as it was.
TEST_F(ListServerTest, MemberOnlyThroughAGroup) {
    const char* lines[] = {"LEAVE news", "DIGEST news", "VACATION news"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        Put("news.txt", "a@x.y\r\n[club@example.com]\r\n");
        Put("club.txt", "ann@far.net\r\n");
        SentMessages().clear();
        Run("From: ann@far.net\r\nSubject: x\r\n", std::string(line) + "\r\n");
        EXPECT_EQ(Members(), "a@x.y\r\n[club@example.com]\r\n");
        EXPECT_EQ(Subjects(),
                  std::vector<std::string>{R("User ann@far.net was not found in the mailing list: news@example.com")});
    }
}

// A member file rewritten for a removal or a change: every other line
// byte for byte (a 1 MB one too), no temporary file beside it, a stale
// one left by an earlier crash not read.
TEST_F(ListServerTest, MemberFileRewrittenInPlace) {
    // The first part alone is 1,048,576 bytes, followed by a 1000-byte last field. Reading lines
    // into a buffer of fixed size would cut or split such a line during the rewrite.
    const std::string big = std::string(1 << 20, 'm') + "@x.y;3;" + std::string(1000, 'f');
    const std::string before = "a@x.y\r\n" + big + "\r\nann@far.net;7\nb@x.y;;q\r\n\r\nlast@x.y";
    Put("news.txt", before);
    Put("news.txt.tmp", "stale@x.y\r\n");
    Run("From: ann@far.net\r\nSubject: x\r\n", "NORMAL news\r\nLEAVE news, b@x.y\r\n");
    EXPECT_EQ(Members(), "a@x.y\r\n" + big + "\r\nann@far.net;\n\r\nlast@x.y");
    // The old file of this name must be neither read nor overwritten: its address does not turn up
    // among the members, and its content is still there.
    EXPECT_EQ(Get("news.txt.tmp"), "stale@x.y\r\n");
    for (const auto& e : std::filesystem::directory_iterator(P(".")))
        EXPECT_EQ(e.path().filename().string().find("news.txt.tmpmvx"), std::string::npos);
    SentMessages().clear();
    Run("From: ann@far.net\r\nSubject: x\r\n", "JOIN news, z@x.y\r\n");
    EXPECT_EQ(Members(), "a@x.y\r\n" + big + "\r\nann@far.net;\n\r\nlast@x.y\r\n<z@x.y>\r\n");
}

// What the member file held at each flush of a file beside it; the
// flushes' answer.
std::string FlushWatched;
// These are globals because the hook is a plain function, which cannot carry a test's variables
// with it. The test that uses them sets all three before it installs the hook.
std::vector<std::string> SeenAtFlush;
int FailFlush = 0;
// Flushes of folders and of files without "news.txt" in their path pass with 0 and are not
// recorded, so other files written during the command are not disturbed. For the rest the member
// file is read at that very moment; "<missing>" means that it could not be read.
int WatchFlush(const char* OsPath, bool Folder) {
    if (Folder || std::string_view(OsPath).find("news.txt") == std::string_view::npos) return 0;
    std::ifstream in(FlushWatched, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    SeenAtFlush.push_back(in ? ss.str() : "<missing>");
    return FailFlush;
}

// Until the rewritten member file is on the disk the old one is there in
// full (a crash loses no member); a rewrite that cannot be flushed keeps
// every member, leaves nothing beside the file and reports no success.
TEST_F(ListServerTest, MemberFileWholeUntilTheNewOneIsOnTheDisk) {
    // Takes the hook out when the test ends, also when an ASSERT returns early. Left in place, it
    // would go on failing flushes in the tests that run after this one.
    struct TUnhook {
        ~TUnhook() { SetFlushHookForTesting(nullptr); }
    } unhook;
    const std::string old = "a@x.y\r\nann@far.net;5\r\nb@x.y\r\n";
    FlushWatched = P("news.txt");
    SeenAtFlush.clear();
    FailFlush = 0;
    Put("news.txt", old);
    SetFlushHookForTesting(WatchFlush);
    Run("From: ann@far.net\r\nSubject: x\r\n", "LEAVE news\r\n");
    // Makes sure that the hook was reached. If nothing had been flushed, there would be no first
    // entry to look at, and the promise about the disk would be untested.
    ASSERT_FALSE(SeenAtFlush.empty());
    EXPECT_EQ(SeenAtFlush.front(), old);
    EXPECT_EQ(Members(), "a@x.y\r\nb@x.y\r\n");

    Put("news.txt", old);
    // From here on each flush of a file named after news.txt fails with an I/O error. The change
    // must then be given up: old content, an error reply, no leftover file.
    FailFlush = EIO;
    SentMessages().clear();
    Run("From: ann@far.net\r\nSubject: x\r\n", "VACATION news\r\n");
    EXPECT_EQ(Members(), old);
    EXPECT_EQ(Subjects(), std::vector<std::string>{R("List server command error: VACATION news")});
    // rfind with position 0 asks whether the name begins with "news.txt". Whatever does must be
    // the member file itself, so a leftover is found under any suffix.
    for (const auto& e : std::filesystem::directory_iterator(P(".")))
        if (e.path().filename().string().rfind("news.txt", 0) == 0) {
            EXPECT_EQ(e.path().filename(), "news.txt");
        }
}

// Subscriptions and mode changes of one list from two threads at once:
// every subscription stays, the changed member too.
TEST_F(ListServerTest, SubscriptionsWhileAMemberChanges) {
    // Quiet mode keeps the two threads from sending hundreds of replies, and the empty list of
    // messages is checked at the end. The 300 lines must stay within MaxListServerCommandLines, or
    // the last subscriptions would be cut off and look lost.
    Fresh([](TUserSetting& S, TUserSetting&) { S.MaxList = 1; });
    Put("news.txt", "ann@far.net\r\n");
    std::string joins, changes;
    for (int i = 0; i < 300; ++i) {
        joins += "JOIN news, u" + std::to_string(i) + "@x.y\r\n";
        changes += i % 2 ? "NORMAL news\r\n" : "DIGEST news\r\n";
    }
    // The message gets a file name of its own because both threads call Run at the same time. The
    // thread uses local variables by reference, so it is joined before they are read or go away.
    std::thread other([&] { Run("From: ann@far.net\r\nSubject: x\r\n", changes, "cmd2.tmp"); });
    Run("From: c@far.net\r\nSubject: x\r\n", joins);
    other.join();
    EXPECT_TRUE(SentMessages().empty());
    const std::string members = Members();
    // Thirteen characters are the 11 of the address, the semicolon and the CR: the line is
    // complete and its rights field is empty. In the search below, the angle brackets keep u1 from
    // being found inside u10.
    EXPECT_EQ(members.substr(0, 13), "ann@far.net;\r");
    for (int i = 0; i < 300; ++i)
        EXPECT_NE(members.find("<u" + std::to_string(i) + "@x.y>\r\n"), std::string::npos) << i;
}

// The lines of a list file that hold Text, counted.
size_t LinesHolding(const std::string& File, const std::string& Text) {
    // A file that cannot be opened counts as 0 lines, so a missing file satisfies a check for
    // "none left" but not one for a full count.
    std::ifstream in(File, std::ios::binary);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(Text) != std::string::npos;
    return n;
}

// The list files edited by another process (a delivery or the list
// distribution of another service) at the same time as by this one: every
// line either side was told it wrote stays, and every line either side took
// out is gone.
TEST_F(ListServerTest, ListFilesEditedByTwoProcessesLoseNoLine) {
    // The number of lines the peer is told to handle and the least number of edits made here. The
    // checks at the end compare with the same number, so both processes must work from it.
    constexpr int Count = 150;
    TListRun run;
    // Mode is passed to the peer process and decides what it does to the files while Edit runs
    // here. Prepare seeds lines for one side or the other, told apart by their prefix ("m-",
    // "own-" or "peer-"), so Check can say whose lines were lost or came back.
    const struct {
        const char* Mode;
        std::function<void()> Prepare;
        std::function<void(int)> Edit;   // this process's edit n, while the peer runs
        std::function<void()> Check;     // once both are done
    } cases[] = {
        {"join",
         [&] {
             std::string seeded;
             for (int n = 0; n < Count; ++n) seeded += "m-" + std::to_string(n) + "@far.net\r\n";
             Put("news.txt", seeded);
         },
         [&](int n) { Run("From: m-" + std::to_string(n) + "@far.net\r\nSubject: x\r\n", "LEAVE news\r\n"); },
         [&] {
             EXPECT_EQ(LinesHolding(P("news.txt"), "peer-"), size_t(Count));
             EXPECT_EQ(LinesHolding(P("news.txt"), "m-"), 0u);
         }},
        {"remove",
         [&] {
             std::string seeded = "keep@far.net\r\n";
             for (int n = 0; n < Count; ++n) seeded += "peer-" + std::to_string(n) + "@far.net\r\n";
             Put("news.txt", seeded);
         },
         [&](int) { ApplyListRemovals(I("news.txt"), /*Database=*/false, run); },
         [&] {
             ApplyListRemovals(I("news.txt"), false, run);
             EXPECT_EQ(Get("news.txt"), "keep@far.net\r\n");
             EXPECT_FALSE(std::filesystem::exists(P("news.txt.rem")));
         }},
        {"confirm",
         [&] {
             // The pending file takes its name from MailingListFile, so this must be set before
             // the first entry is added; the loop's own Fresh has reset it.
             Fresh([](TUserSetting& S, TUserSetting&) { S.MailingListFile = "lists.txt"; });
             Put("lists.txt", "news@example.com\r\n");
         },
         [&](int n) {
             // Each edit adds an entry and takes it out again at once. Taking it must succeed
             // while the peer writes to the same file, and in the end none of the "own-" entries
             // may be left. Because the entry is gone, the same number can be used again on the
             // next round.
             const std::string own = "own-" + std::to_string(n);
             const std::string id = testing::ConfirmationIdOf(own);
             AddPendingConfirmation(Server, own + "@far.net", "news@example.com", id, "JOIN news");
             std::string member, list, line;
             EXPECT_TRUE(TakePendingConfirmation(Server, "Re: " + id, own + "@far.net", member, list, line)) << own;
         },
         [&] {
             EXPECT_EQ(LinesHolding(P("lists.txt.confirm.dat"), "peer-"), size_t(Count));
             EXPECT_EQ(LinesHolding(P("lists.txt.confirm.dat"), "own-"), 0u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        Fresh(nullptr);
        c.Prepare();
        testing::TChildProcess peer;
        ASSERT_TRUE(peer.Start(CORVANE_LIST_FILES_PEER, {c.Mode, InsideDir, "peer", std::to_string(Count)}));
        // Waiting for this line means that the peer is up before the edits start. Without it, this
        // process could be through with most of them before there was anyone to collide with.
        ASSERT_EQ(peer.ReadLine(), "going");
        // Edits go on while the peer runs, up to a bound; each at least Count times.
        for (int n = 0; n < 1000 * Count && (n < Count || peer.WaitWithin(0) == -2); ++n) c.Edit(n % Count);
        // The loop may end by its bound while the peer is still working, so the results are
        // checked only after its last line and its exit code have been read.
        EXPECT_EQ(peer.ReadLine(), "done");
        EXPECT_EQ(peer.Wait(), 0);
        c.Check();
    }
}

// A member file that cannot be written is no subscription.
TEST_F(ListServerTest, UnwritableMemberFile) {
    // A folder in the place of the member file cannot be opened for writing, whatever rights the
    // test runs with. Taking away the write permission would not stop a privileged user.
    std::filesystem::create_directories(P("news.txt"));
    Run("From: c@far.net\r\nSubject: x\r\n", "JOIN news\r\n");
    EXPECT_EQ(Subjects(), std::vector<std::string>{R("List server command error: JOIN news")});
}

// A long command mail ends after the first lines; nothing is lost on the way.
TEST_F(ListServerTest, LongCommandMail) {
    // Quiet mode, as otherwise each subscription would be answered. Of the 10000 lines the first
    // MaxListServerCommandLines count and the rest are passed over without an error reply.
    Fresh([](TUserSetting& S, TUserSetting&) { S.MaxList = 1; });
    std::string body;
    for (int i = 0; i < 10000; ++i) body += "JOIN news, u" + std::to_string(i) + "@x.y\r\n";
    Run("From: c@far.net\r\nSubject: x\r\n", body);
    EXPECT_TRUE(SentMessages().empty());
    std::string expected;
    // Built from the same constant as the limit, and in order: the file must hold exactly the
    // first addresses, with none skipped, repeated or moved.
    for (int i = 0; i < MaxListServerCommandLines; ++i) expected += "<u" + std::to_string(i) + "@x.y>\r\n";
    EXPECT_EQ(Members(), expected);
}

} // namespace
} // namespace corvane::list_server_tests
