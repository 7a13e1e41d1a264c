// Notices from templates and the close-to-quota warnings, caught where the
// delivery run hands them on: the template's directives and variables, the
// body's lines, the send types, the temporary file's fate, the two warning
// texts, and the account store's warning reaching the sender through the
// hook the mail units install.
#include "mail/NotificationMessages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SentMessagesSupport.h"
#include "accounts/AccountLimits.h"
#include "mail/MailHooks.h"
#include "mail/SMTPConnection.h"

namespace corvane {
namespace {

// Filled by CatchIM, which is a plain function and so cannot reach the fixture's members. SetUp
// empties it for each test, and a test that sends several times must empty it again itself.
std::vector<std::string> IMTargets;
bool CatchIM(std::string_view, std::string_view To, std::string_view, std::string_view, std::string_view) {
    // The recipient arrives as a view, so it is copied into a string that stays valid after the
    // call.
    IMTargets.push_back(std::string(To));
    return true;
}

// Each test starts with an empty list of caught instant messages, and TearDown takes the IM hook
// out again, so CatchIM never stays installed for a later test.
class NotificationMessagesTest : public testing::SentMessagesTest {
protected:
    void SetUp() override {
        SentMessagesTest::SetUp();
        IMTargets.clear();
    }
    void TearDown() override {
        SetSendIMMessageHook(nullptr);
        SentMessagesTest::TearDown();
    }
    // The message that triggers a notice.
    std::unique_ptr<TSMTPConnection> Trigger() {
        // The connection gets only the file's name, so a test may call Trigger and then write
        // in.eml again. The notice takes its subject from what the file holds when it is sent.
        Put("in.eml", "From: Ann <ann@far.net>\r\nSubject: Order 7\r\n\r\nbody\r\n");
        auto c = std::make_unique<TSMTPConnection>();
        c->FileName = I("in.eml");
        c->Public.From = "<ann@far.net>";
        c->Public.RecurseCount = 3;
        c->Public.MsgID = "trigger-id";
        return c;
    }
};

TEST_F(NotificationMessagesTest, ATemplateFileTakesTheTriggeringMessagesVariables) {
    const auto conn = Trigger();
    Put("notice.txt",
        "$$setsubject Got %%subject%%$$\r\nHello %%sender%%\r\n.\r\n.line\r\n  kept as it is  \r\n");
    SendNotificationMessage(conn.get(), "shop@example.com", "boss@far.net, %%sender%%", "unused", I("notice.txt"),
                            /*IsFile=*/true, sstEmail, /*NullSender=*/false);
    // A fatal check, because the next line takes element 0 and an empty list has none.
    ASSERT_EQ(testing::SentMessages().size(), 1u);
    const testing::TSentMessage& m = testing::SentMessages()[0];
    EXPECT_EQ(m.From, "shop@example.com");
    EXPECT_EQ(m.To, "<boss@far.net>;<ann@far.net>;");
    // The nesting count of the message that caused it goes on.
    EXPECT_EQ(m.RecurseCount, 3);
    const std::string header = HeaderOf(m.Text);
    EXPECT_EQ(FieldOf(header, "Subject"), "Got Order 7");
    EXPECT_EQ(FieldOf(header, "From"), "shop@example.com");
    EXPECT_EQ(FieldOf(header, "To"), "<boss@far.net>, <ann@far.net>");
    // The directive line is no body line; lines of a file keep their blanks.
    EXPECT_EQ(BodyOf(m.Text), "Hello <ann@far.net>\r\n..\r\n..line\r\n  kept as it is  \r\n\r\n");
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(NotificationMessagesTest, ATextIsTheBodyLineByLine) {
    // Without a triggering connection the nesting count starts at 0. The null sender changes only
    // the envelope to "<>"; the From header still shows the shop's address.
    SendNotificationMessage(nullptr, "shop@example.com", "ann@far.net", "First line\nsecond line",
                            "  Line one \n.two\r\n\tthree\t\n", /*IsFile=*/false, sstEmail, /*NullSender=*/true);
    ASSERT_EQ(testing::SentMessages().size(), 1u);
    const testing::TSentMessage& m = testing::SentMessages()[0];
    EXPECT_EQ(m.From, "<>");
    EXPECT_EQ(m.RecurseCount, 0);
    EXPECT_EQ(FieldOf(HeaderOf(m.Text), "Subject"), "First line");
    EXPECT_EQ(FieldOf(HeaderOf(m.Text), "From"), "shop@example.com");
    // Unlike lines of a file, lines of a text lose blanks and tabs at both ends: "  Line one "
    // gives "Line one" and "\tthree\t" gives "three". A bare LF and a CR LF both end a line, and
    // each is written as CR LF.
    EXPECT_EQ(BodyOf(m.Text), "Line one\r\n..two\r\nthree\r\n\r\n");
}

// A subject is cut at its first line break of any kind: a bare CR that a
// variable brings in from a decoded subject ends it as a line feed does.
TEST_F(NotificationMessagesTest, ASubjectEndsAtItsFirstLineBreak) {
    // In this encoding =0D is CR, =0A is LF and an underscore is a blank, so the break appears
    // only once the subject is decoded. The cut therefore has to come after %%subject%% is filled
    // in; cutting the raw "Got %%subject%%" would find nothing.
    for (const char* encoded : {"Order_7=0DX-Injected:_1", "Order_7=0AX-Injected:_1", "Order_7=0D=0AX-Injected:_1"}) {
        SCOPED_TRACE(encoded);
        testing::SentMessages().clear();
        auto conn = Trigger();
        Put("in.eml", "From: Ann <ann@far.net>\r\nSubject: =?utf-8?Q?" + std::string(encoded) + "?=\r\n\r\nbody\r\n");
        SendNotificationMessage(conn.get(), "shop@example.com", "boss@far.net", "Got %%subject%%", "held",
                                /*IsFile=*/false, sstEmail, /*NullSender=*/false);
        ASSERT_EQ(testing::SentMessages().size(), 1u);
        const std::string header = HeaderOf(testing::SentMessages()[0].Text);
        EXPECT_EQ(FieldOf(header, "Subject"), "Got Order 7");
        EXPECT_EQ(header.find("X-Injected"), std::string::npos) << header;
    }
}

TEST_F(NotificationMessagesTest, TheSendTypeChoosesEmailInstantMessageOrBoth) {
    const struct {
        TSendSendType Type;
        bool IMHook;
        size_t Emails, IMs;
    } cases[] = {
        {sstEmail, true, 1, 0},
        {sstIM, true, 0, 1},
        {sstEmailIM, true, 1, 1},
        // Without the IM service nothing goes out as an instant message.
        {sstIM, false, 0, 0},
        {sstEmailIM, false, 1, 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::to_string(t.Type) + (t.IMHook ? " with the IM hook" : " without it"));
        testing::SentMessages().clear();
        IMTargets.clear();
        SetSendIMMessageHook(t.IMHook ? CatchIM : nullptr);
        SendNotificationMessage(nullptr, "shop@example.com", "ann@far.net;bob@far.net", "Hi", "Text", false, t.Type,
                                false);
        EXPECT_EQ(testing::SentMessages().size(), t.Emails);
        // The instant message goes to the first recipient.
        EXPECT_EQ(IMTargets, std::vector<std::string>(t.IMs, "ann@far.net"));
        EXPECT_TRUE(TempFiles().empty());
    }
}

TEST_F(NotificationMessagesTest, AMissingTemporaryFolderIsMadeAnUnusableOneSendsNothing) {
    SendNotificationMessage(nullptr, "shop@example.com", "ann@far.net", "Hi", "Text", false, sstEmail, false);
    EXPECT_EQ(testing::SentMessages().size(), 1u);

    testing::SentMessages().clear();
    Put("blocker", "a file where the folder would be");
    // The temporary path now leads through a regular file, so the folder can neither exist nor be
    // created. Both ways of sending must then give up without handing on a message.
    MailSettings().TempPath = I("blocker") + "\\temp\\";
    SendNotificationMessage(nullptr, "shop@example.com", "ann@far.net", "Hi", "Text", false, sstEmail, false);
    SendQuotaWarning(nullptr, "ann@far.net", {});
    EXPECT_TRUE(testing::SentMessages().empty());
}

TEST_F(NotificationMessagesTest, QuotaWarningsOfAMailboxAndOfADomain) {
    const char* mailboxLine =
        "Your mailbox is close to its quota. Please empty your mailbox or you will not be able to receive new "
        "messages.\r\n";
    // The domain argument picks the text: empty or holding an "@" gives the mailbox warning, while
    // a bare domain such as other.org gives the domain warning with its name filled in.
    const struct {
        const char* Domain;
        const char* Subject;
        std::string Body;
    } cases[] = {
        {"", "Warning: mailbox close to quota", mailboxLine},
        {"ann@example.com", "Warning: mailbox close to quota", mailboxLine},
        {"other.org", "Warning: domain close to quota",
         "Domain other.org is close to its quota. Please empty some mailboxes or this domain will not be able to "
         "receive new messages.\r\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Domain);
        testing::SentMessages().clear();
        TSMTPConnection conn;
        conn.Public.RecurseCount = 5;
        SendQuotaWarning(&conn, "ann@far.net;bob@far.net", t.Domain);
        ASSERT_EQ(testing::SentMessages().size(), 1u);
        const testing::TSentMessage& m = testing::SentMessages()[0];
        EXPECT_EQ(m.From, "<>");
        EXPECT_EQ(m.To, "<ann@far.net>;<bob@far.net>;");
        EXPECT_EQ(m.RecurseCount, 5);
        const std::string header = HeaderOf(m.Text);
        EXPECT_EQ(FieldOf(header, "Subject"), t.Subject);
        // The envelope sender is null, yet the header still names a readable sender.
        EXPECT_NE(FieldOf(header, "From").find("<MAILER-DAEMON@example.com>"), std::string::npos) << header;
        EXPECT_EQ(FieldOf(header, "Content-Type"), "text/plain; charset=\"utf-8\"");
        EXPECT_EQ(BodyOf(m.Text), t.Body);
        EXPECT_TRUE(TempFiles().empty());
    }
}

TEST_F(NotificationMessagesTest, TheAccountStoresQuotaWarningIsSentThroughTheInstalledHook) {
    MailSettings().QuotaWarningInterval = 0;
    TUserSetting account = testing::MakeUser("ann");
    account.MailBoxPath = "example.com\\ann\\";
    account.AlternateEmail = "ann@far.net";
    // The usage of 85 is above the limit of 80, so one warning goes to the account's own address
    // and a second to its AlternateEmail.
    QuotaWarning(account, 80, 85, "ann@example.com");
    ASSERT_EQ(testing::SentMessages().size(), 2u);
    EXPECT_EQ(testing::SentMessages()[0].To, "<ann@example.com>");
    EXPECT_EQ(testing::SentMessages()[1].To, "<ann@far.net>;");
    EXPECT_EQ(FieldOf(HeaderOf(testing::SentMessages()[0].Text), "Subject"), "Warning: mailbox close to quota");

    // Without the hook the store sends nothing.
    RemoveMailHooks();
    testing::SentMessages().clear();
    // With the stamp reset, the next call at 85 is due for a warning again, so the silence checked
    // below comes from the removed hook and not from the earlier warning.
    QuotaWarning(account, 80, 10, "ann@example.com");  // below: the stamp is reset
    QuotaWarning(account, 80, 85, "ann@example.com");
    // The hooks are put back before the check, so tests that run later in the same process find
    // them installed.
    InstallMailHooks();
    EXPECT_TRUE(testing::SentMessages().empty());
}

} // namespace
} // namespace corvane
