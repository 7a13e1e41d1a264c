// Mail sent on as SMS: the request the control service gets on its pipe
// (number, text cut at a character boundary, the session's user, the
// recipient's name) and nothing at all with MailToSMS off. The instant
// messages of the same unit are checked with the IM hook in
// MailHooks_test.cpp.
#include "mail/MailToIM.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../runtime/OneShotService.h"
#include "MailDeliveryTestSupport.h"
#include "mail/SMTPConnection.h"
#include "runtime/ServerHelpers.h"
#include "runtime/SharedSettings.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

class MailToSMSTest : public testing::MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        const char* old = std::getenv("CORVANE_RUN_DIR");
        HadRunDir = old != nullptr;
        if (old) OldRunDir = old;
        ::setenv("CORVANE_RUN_DIR", RunDir.Path().c_str(), 1);
        SharedSettings().MailToSMS = 1;
        Conn.Public.From = "<ann@far.net>";
    }
    void TearDown() override {
        if (HadRunDir)
            ::setenv("CORVANE_RUN_DIR", OldRunDir.c_str(), 1);
        else
            ::unsetenv("CORVANE_RUN_DIR");
        MailDeliveryTest::TearDown();
    }
    void Message(const std::string& Head, const std::string& Body) {
        Put("msg.tmp", Head + "\r\n" + Body);
        Conn.FileName = I("msg.tmp");
    }

    testing::TTempFolder RunDir;
    bool HadRunDir = false;
    std::string OldRunDir;
    TSMTPConnection Conn;
};

TEST_F(MailToSMSTest, TheControlServiceGetsTheMessageAsSMS) {
    // "Hi!" and CR LF put each two-byte character of the body at an odd
    // offset: byte 2048 falls inside one, so the text ends at 2047.
    std::string accents;
    for (int i = 0; i < 1100; ++i) accents += "\xC3\xA9";
    const std::string head = "From: <ann@far.net>\r\nTo: \"Bob B\" <bob@example.com>\r\n"
                             "Message-Id: <m1@far.net>\r\nContent-Type: text/plain; charset=utf-8\r\n";
    const struct {
        const char* Name;
        std::string Head;
        std::string Body;
        const char* Address;
        bool Auth;
        const char* Number;
        std::string Text;
        const char* User;
    } cases[] = {
        {"a long text", head + "Subject: Hi!\r\n", accents + "\r\n", "<sms:+420123@example.com>", false, "+420123",
         "Hi!\r\n" + accents.substr(0, 2042), ""},
        {"a short text of a logged-in sender", head + "Subject: =?utf-8?B?R3LDvMOfZQ==?=\r\n", "see you\r\n",
         "sms:555", true, "555", "Gr\xC3\xBC\xC3\x9F" "e\r\nsee you", "ann@example.com"},
        {"gateway parameters, but no claim of a log-in", head, "body\r\n",
         "sms:555?id=2&authenticated=1?Authenticated=yes&user=boss%40x@example.com", false, "555?id=2&user=boss%40x",
         "body", ""},
        {"odd from parameters", head, "body\r\n", "<sms:555?from=&from=%zz>", false, "555?from=&from=%zz", "body", ""},
        {"an encoded claim of a log-in", head, "body\r\n",
         "sms:555?%61uthenticated=1&authenticated%3D1&+authenticated=1&%2561uthenticated=1&%20AUTHENTICATED=1&id=2",
         false, "555?id=2", "body", ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        Message(t.Head, t.Body);
        Conn.Public.Auth = t.Auth ? 1 : 0;
        Conn.Public.LocalUserEmail = "ann@example.com";
        testing::TOneShotService control(stControl, "OK");
        SendMessageAsSMS(Conn, t.Address);
        control.Join();
        ASSERT_EQ(control.Frames.size(), 1u);
        EXPECT_EQ(control.Fields(0)[0], "SMSHTTP");
        EXPECT_EQ(control.Fields(0)[1],
                  BuildSMSRequest(t.Number, t.Text, "<ann@far.net>", t.User, "<m1@far.net>", "bob@example.com"));
    }
}

TEST_F(MailToSMSTest, NothingIsSentWithMailToSMSOff) {
    Message("Subject: off\r\n", "first\r\n");
    testing::TOneShotService control(stControl, "OK");
    SharedSettings().MailToSMS = 0;
    SendMessageAsSMS(Conn, "sms:555");
    // The one call the service serves is the next one.
    SharedSettings().MailToSMS = 1;
    Message("Subject: on\r\n", "second\r\n");
    SendMessageAsSMS(Conn, "sms:555");
    control.Join();
    ASSERT_EQ(control.Frames.size(), 1u);
    EXPECT_EQ(control.Fields(0)[1], BuildSMSRequest("555", "on\r\nsecond", "<ann@far.net>", "", "", ""));
}

} // namespace
} // namespace corvane
