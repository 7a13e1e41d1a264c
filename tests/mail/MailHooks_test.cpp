// The hooks between mail and the layers around it: a message sent on as an
// instant message through the IM hook (and nothing sent without it), the
// sender under the IM service's e-mail alias, and the groupware's
// "Received:" block and its reader of message parts named by "cid:" that
// the mail units' start-up provides.
#include "mail/MailHooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "groupware/GWMailHooks.h"
#include "mail/MailToIM.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "runtime/SharedSettings.h"

namespace corvane {
namespace {

struct TIMCall {
    std::string From, To, Subject, Text;
};
std::vector<TIMCall> IMCalls;
bool IMAnswer = true;
std::string Alias;

bool RecordIM(std::string_view From, std::string_view To, std::string_view Subject, std::string_view Text,
              std::string_view) {
    IMCalls.push_back({std::string(From), std::string(To), std::string(Subject), std::string(Text)});
    return IMAnswer;
}
std::string GiveAlias() { return Alias; }

class MailHooksTest : public testing::MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        MailSettings().ServerName = "mx.example.com";
        IMCalls.clear();
        IMAnswer = true;
        Alias.clear();
    }
    void TearDown() override {
        SetSendIMMessageHook(nullptr);
        SetEmailServiceAliasHook(nullptr);
        InstallMailHooks();
        MailDeliveryTest::TearDown();
    }
    static constexpr const char* Message =
        "From: =?utf-8?B?SsO8cmdlbg==?= <jo@far.net>\r\nSubject: =?utf-8?B?R3LDvMOfZQ==?=\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nSee you\r\nat noon\r\n\r\n";
};

TEST_F(MailHooksTest, InstantMessagesGoThroughTheInstalledHook) {
    const struct {
        const char* Name;
        const char* Address;
        const char* Sender;
        const char* Alias;
        const char* From;  // the IM sender the hook sees
        const char* To;
        const char* Text;
    } cases[] = {
        {"the message's sender", "xmpp:ann@example.com;rest", "", "", "J\xC3\xBCrgen <jo@far.net>",
         "xmpp:ann@example.com",
         "Subject: Gr\xC3\xBC\xC3\x9F" "e\r\nFrom: J\xC3\xBCrgen <jo@far.net>\r\n\r\nSee you\r\nat noon"},
        {"a given sender", "xmpp:ann@example.com", "<boss@far.net>", "", "<boss@far.net>", "xmpp:ann@example.com",
         "Subject: Gr\xC3\xBC\xC3\x9F" "e\r\nFrom: <boss@far.net>\r\n\r\nSee you\r\nat noon"},
        {"under the service alias", "xmpp:ann@example.com", "jo@far.net", "mail.im.example.com",
         "<jo%far.net@mail.im.example.com>", "xmpp:ann@example.com",
         "Subject: Gr\xC3\xBC\xC3\x9F" "e\r\nFrom: <jo@far.net>\r\n\r\nSee you\r\nat noon"},
        {"a sender named by the target", "xmpp:ann@example.com?x=1&from=bot%40example.com", "", "mail.im",
         "<bot@example.com>", "xmpp:ann@example.com?x=1&from=bot%40example.com",
         "Subject: Gr\xC3\xBC\xC3\x9F" "e\r\n\r\nSee you\r\nat noon"},
    };
    SetSendIMMessageHook(RecordIM);
    SetEmailServiceAliasHook(GiveAlias);
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        IMCalls.clear();
        Alias = t.Alias;
        Put("msg.tmp", Message);
        EXPECT_TRUE(SendMessageAsIM(I("msg.tmp"), t.Address, t.Sender, /*DeleteAfter=*/false));
        ASSERT_EQ(IMCalls.size(), 1u);
        EXPECT_EQ(IMCalls[0].From, t.From);
        EXPECT_EQ(IMCalls[0].To, t.To);
        EXPECT_EQ(IMCalls[0].Subject, "");
        EXPECT_EQ(IMCalls[0].Text, t.Text);
        EXPECT_TRUE(Has("msg.tmp"));
    }
    // The hook's answer is the result; the file goes when asked.
    IMAnswer = false;
    EXPECT_FALSE(SendMessageAsIM(I("msg.tmp"), "xmpp:ann@example.com", {}, /*DeleteAfter=*/true));
    EXPECT_FALSE(Has("msg.tmp"));
}

TEST_F(MailHooksTest, WithoutTheHookOrWithTheSwitchOffNothingIsSent) {
    for (const bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "switched off" : "no hook");
        SetSendIMMessageHook(installed ? RecordIM : nullptr);
        SharedSettings().DisableMailToIM = installed ? 1 : 0;
        Put("msg.tmp", Message);
        EXPECT_FALSE(SendMessageAsIM(I("msg.tmp"), "xmpp:ann@example.com", {}, /*DeleteAfter=*/false));
        EXPECT_TRUE(Has("msg.tmp"));
        // A file given up goes even though nothing was sent.
        EXPECT_FALSE(SendMessageAsIM(I("msg.tmp"), "xmpp:ann@example.com", {}, /*DeleteAfter=*/true));
        EXPECT_FALSE(Has("msg.tmp"));
        Put("msg.tmp", Message);
        // An "xmpp:" recipient is served apart and never becomes a mail
        // recipient, sent or not.
        TSMTPConnection conn;
        conn.FileName = I("msg.tmp");
        SetConnectionRecipients(conn, "xmpp:ann@example.com;bob@example.com", true, {}, false);
        EXPECT_EQ(conn.Recipient, "<bob@example.com>;");
        EXPECT_TRUE(IMCalls.empty());
    }
}

// Which text of a message goes out: the text parts only, HTML made plain,
// and no more than 64 KB of a huge body.
TEST_F(MailHooksTest, TheBodyIsTheMessagesTextParts) {
    const std::string head = "From: <jo@far.net>\r\n";
    const std::string huge(1 << 20, 'x');
    const struct {
        const char* Name;
        std::string Message;
        std::string Text;  // empty: only its size is checked
    } cases[] = {
        {"html made plain", head + "Content-Type: text/html\r\n\r\n<p>Hi <b>there</b></p>\r\n",
         "From: <jo@far.net>\r\n\r\nHi there"},
        {"alternative: the plain part",
         head + "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                "plain one\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>html one</p>\r\n--b--\r\n",
         "From: <jo@far.net>\r\n\r\nplain one"},
        {"an attachment only",
         head + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: application/pdf\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--b--\r\n",
         "From: <jo@far.net>"},
        {"a huge body", head + "\r\n" + huge + "\r\n", ""},
    };
    SetSendIMMessageHook(RecordIM);
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        IMCalls.clear();
        Put("msg.tmp", t.Message);
        EXPECT_TRUE(SendMessageAsIM(I("msg.tmp"), "xmpp:ann@example.com", {}, /*DeleteAfter=*/false));
        ASSERT_EQ(IMCalls.size(), 1u);
        if (!t.Text.empty()) {
            EXPECT_EQ(IMCalls[0].Text, t.Text);
        } else {
            EXPECT_GT(IMCalls[0].Text.size(), 60000u);
            EXPECT_LE(IMCalls[0].Text.size(), 65536u + 64u);
        }
    }
}

// Decoded subjects and senders, and a sender named by the target, may hold
// line breaks and NUL: none reaches the text or the IM sender, so no line
// can pass for the message's own "From:" line.
TEST_F(MailHooksTest, LineBreaksInSubjectOrSenderAddNoLines) {
    const struct {
        const char* Name;
        std::string Message;
        const char* Address;
        const char* From;
        const char* Text;
    } cases[] = {
        // "hi\r\nFrom: <ceo@example.com>" and "Ann\r\nX\0" encoded.
        {"subject", "From: <jo@far.net>\r\nSubject: =?utf-8?B?aGkNCkZyb206IDxjZW9AZXhhbXBsZS5jb20+?=\r\n\r\nbody\r\n",
         "xmpp:ann@example.com", "<jo@far.net>",
         "Subject: hiFrom: <ceo@example.com>\r\nFrom: <jo@far.net>\r\n\r\nbody"},
        {"sender's name", "From: =?utf-8?B?QW5uDQpYAA==?= <jo@far.net>\r\n\r\nbody\r\n", "xmpp:ann@example.com",
         "AnnX <jo@far.net>", "From: AnnX <jo@far.net>\r\n\r\nbody"},
        {"sender named by the target", "From: <jo@far.net>\r\n\r\nbody\r\n",
         "xmpp:ann@example.com?from=bot%0D%0A%00%40example.com", "<bot@example.com>", "body"},
    };
    SetSendIMMessageHook(RecordIM);
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        IMCalls.clear();
        Put("msg.tmp", t.Message);
        EXPECT_TRUE(SendMessageAsIM(I("msg.tmp"), t.Address, {}, /*DeleteAfter=*/false));
        ASSERT_EQ(IMCalls.size(), 1u);
        EXPECT_EQ(IMCalls[0].From, t.From);
        EXPECT_EQ(IMCalls[0].Text, t.Text);
    }
}

// The target as a recipient list gives it, in angle brackets, and one whose
// "?" carries no "from" (the online-only form): the sender stays known.
TEST_F(MailHooksTest, TheTargetsQueryNamesTheSenderOnlyWithAFromParameter) {
    const struct {
        const char* Address;
        const char* From;
        const char* Text;
    } cases[] = {
        {"<xmpp:ann@example.com?from=bot%40example.com>", "<bot@example.com>", "body"},
        {"xmpp:ann@example.com?online", "<jo@far.net>", "From: <jo@far.net>\r\n\r\nbody"},
        {"<xmpp:ann@example.com?online>", "<jo@far.net>", "From: <jo@far.net>\r\n\r\nbody"},
        {"xmpp:ann@example.com?from=", "<jo@far.net>", "From: <jo@far.net>\r\n\r\nbody"},
    };
    SetSendIMMessageHook(RecordIM);
    Put("msg.tmp", "From: <jo@far.net>\r\n\r\nbody\r\n");
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Address);
        IMCalls.clear();
        EXPECT_TRUE(SendMessageAsIM(I("msg.tmp"), t.Address, {}, /*DeleteAfter=*/false));
        ASSERT_EQ(IMCalls.size(), 1u);
        EXPECT_EQ(IMCalls[0].From, t.From);
        EXPECT_EQ(IMCalls[0].To, t.Address);
        EXPECT_EQ(IMCalls[0].Text, t.Text);
    }
}

TEST_F(MailHooksTest, ConnectionRecipientsSendIMItemsThroughTheHook) {
    SetSendIMMessageHook(RecordIM);
    Put("msg.tmp", Message);
    TSMTPConnection conn;
    conn.FileName = I("msg.tmp");
    SetConnectionRecipients(conn, "xmpp:ann@example.com;bob@example.com", true, {}, false);
    EXPECT_EQ(conn.Recipient, "<bob@example.com>;");
    ASSERT_EQ(IMCalls.size(), 1u);
    EXPECT_EQ(IMCalls[0].To, "<xmpp:ann@example.com>");
    EXPECT_TRUE(Has("msg.tmp"));
}

TEST_F(MailHooksTest, TheMailUnitsGiveTheGroupwareItsReceivedBlock) {
    // The mail units run for the whole test program: the hook is in place.
    std::string block;
    BuildFeedReceivedHeader("<ann@example.com>", block);
    EXPECT_EQ(block.rfind("Received: from ", 0), 0u) << block;
    EXPECT_NE(block.find("\r\n        by mx.example.com ("), std::string::npos) << block;
    EXPECT_NE(block.find("\r\n        for <ann@example.com>; "), std::string::npos) << block;
    EXPECT_EQ(block.substr(block.size() - 2), "\r\n");

    RemoveMailHooks();
    block = "stale";
    BuildFeedReceivedHeader("<ann@example.com>", block);
    EXPECT_EQ(block, "");
}

TEST_F(MailHooksTest, TheMailUnitsGiveTheGroupwareItsMessagePartReader) {
    Put("msg.eml",
        "From: jo@far.net\r\nContent-Type: multipart/related; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain\r\n\r\nSee the picture\r\n"
        "--b1\r\nContent-Type: image/png; name=\"=?utf-8?B?QsO2Z2VuLnBuZw==?=\"\r\nContent-ID: <p1@far.net>\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8gcGljdHVyZQ==\r\n--b1--\r\n");
    std::vector<TMessagePart> parts;
    ASSERT_TRUE(ExtractMessageParts(I("msg.eml"), I("parts") + "\\", parts));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].Name, "B\xC3\xB6gen.png");
    EXPECT_EQ(parts[0].ContentType, "image/png");
    EXPECT_EQ(parts[0].ContentID, "<p1@far.net>");
    EXPECT_EQ(parts[0].File, I("parts\\B\xC3\xB6gen.png"));
    EXPECT_EQ(Get("parts/B\xC3\xB6gen.png"), "hello picture");

    RemoveMailHooks();
    EXPECT_FALSE(ExtractMessageParts(I("msg.eml"), I("other") + "\\", parts));
    EXPECT_TRUE(parts.empty());
    EXPECT_FALSE(Has("other"));
}

} // namespace
} // namespace corvane
