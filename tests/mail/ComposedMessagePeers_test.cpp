// Notices, warnings, replies, receipts and bounces as Python's email
// package (policy.default) and GMime (strict) read them: no defect or
// warning, and the decoded sender, recipient, subject and body are what the
// composers meant, non-ASCII names and subjects included.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GMimeMessagePeer.h"
#include "PythonMessagePeer.h"
#include "SentMessagesSupport.h"
#include "accounts/AccountRecord.h"
#include "mail/AutoResponder.h"
#include "mail/NotificationMessages.h"
#include "mail/SMTPConnection.h"

namespace corvane {
namespace {

// One message to compose and what its header must read back as. Compose is stored as a closure and
// runs later, in ComposeAll; it is expected to leave exactly one message in SentMessages().
struct TComposedCase {
    const char* Name;
    std::function<void()> Compose;
    // Decoded values in UTF-8: names without quotes or encoded words, addresses without angle
    // brackets.
    std::string FromName, FromAddress, ToAddress, Subject;
};

// Cases() describes the messages, ComposeAll() sends each one and writes the caught text to a
// file, and the two tests let a different reader parse those files against the same expectations.
class ComposedMessagePeersTest : public testing::SentMessagesTest {
protected:
    void SetUp() override {
        // The sender name is set after the base set-up; the quota warning and the bounce are
        // expected to carry it as their From name.
        SentMessagesTest::SetUp();
        MailSettings().SystemSenderName = SystemName;
    }
    static constexpr const char* SystemName = "Zustelldienst K\xC3\xB6ln";

    // The delivered message the answers are made for.
    std::unique_ptr<TSMTPConnection> Delivered(const std::string& Header) {
        // Header must end with its own CRLF, since the line break added here is the blank line
        // that ends the header. A header without it would run into the body.
        Put("in.eml", Header + "\r\nbody\r\n");
        auto c = std::make_unique<TSMTPConnection>();
        c->FileName = I("in.eml");
        // The envelope sender, which is where the reply and the bounce are expected to go. The
        // receipt goes to the address in its own header field instead.
        c->Public.From = "<s@far.net>";
        return c;
    }
    TUserSetting Account(uint8_t Mode) {
        TUserSetting a = testing::MakeUser("juergen");
        a.Name = "J\xC3\xBCrgen Gro\xC3\x9F";
        a.MailBoxPath = "example.com\\juergen\\";
        a.TrueDomainIndex = 1;
        // The callers pass rAll for the automatic reply and rNone where a receipt or a bounce has
        // to be the single message sent.
        a.Properties.Respond = Mode;
        return a;
    }

    // The closures hold this and run after Cases() has returned, so they need the fixture alive
    // and take the local encoded by copy; a reference to it would dangle.
    std::vector<TComposedCase> Cases() {
        // The literal is split before the e because a hex escape takes in every hex digit that
        // follows it: \x9F directly followed by e would be read as one longer escape.
        const std::string subject = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln";
        // The same subject as an RFC 2047 encoded word, as a delivered message carries it. The
        // expected subjects are the decoded text behind a prefix such as "Re: ".
        const std::string encoded = "=?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=";
        return {
            {"notice",
             [] {
                 // The display name is quoted because of its comma, which would otherwise separate
                 // two addresses; the readers must still report one sender. The body has a bare LF
                 // and a non-ASCII letter.
                 SendNotificationMessage(nullptr, "\"M\xC3\xBCller, Hans\" <hans@example.com>", "ann@far.net",
                                         "Bestellung \xE2\x80\x93 eingegangen", "Caf\xC3\xA9\nzweite Zeile", false,
                                         sstEmail, false);
             },
             "M\xC3\xBCller, Hans", "hans@example.com", "ann@far.net", "Bestellung \xE2\x80\x93 eingegangen"},
            {"quota warning",
             [] { SendQuotaWarning(nullptr, "ann@far.net", "example.com"); },
             SystemName, "MAILER-DAEMON@example.com", "ann@far.net", "Warning: domain close to quota"},
            {"reply",
             [this, encoded] {
                 // The template lies under the account's MailBoxPath, and its variable brings the
                 // delivered message's subject into the body, next to a dash that is not ASCII
                 // either.
                 Put("mail/example.com/juergen/responder.dat", "Bin im Urlaub \xE2\x80\x93 %%subject%%\r\n");
                 const auto c = Delivered("Subject: " + encoded + "\r\n");
                 SendAutoResponse(*c, Account(rAll), 1, "juergen@example.com");
             },
             "J\xC3\xBCrgen Gro\xC3\x9F", "juergen@example.com", "s@far.net", "Re: " + subject},
            {"receipt",
             [this, encoded] {
                 const auto c = Delivered("Subject: " + encoded + "\r\nReturn-Receipt-To: <rr@far.net>\r\n");
                 SendAutoResponse(*c, Account(rNone), 1, "juergen@example.com");
             },
             "J\xC3\xBCrgen Gro\xC3\x9F", "juergen@example.com", "rr@far.net", "Return Receipt: " + subject},
            {"bounce",
             [this, encoded] {
                 const auto c = Delivered("Subject: " + encoded + "\r\n");
                 // Here the third argument is 0 and no receipt is asked for; the expected answer
                 // is a bounce from MAILER-DAEMON under the system name, not from the account.
                 SendAutoResponse(*c, Account(rNone), 0, "juergen@example.com");
             },
             SystemName, "MAILER-DAEMON@example.com", "s@far.net",
             "Delivery unsuccessful: Mailbox has exceeded the limit"},
        };
    }

    // Each case composed and written to its own file: the file's OS path
    // and the body that was written.
    std::vector<std::pair<std::string, std::string>> ComposeAll(const std::vector<TComposedCase>& Cases) {
        std::vector<std::pair<std::string, std::string>> files;
        int n = 0;
        for (const TComposedCase& c : Cases) {
            // Emptied before each case, so that index 0 below is this case's own message.
            testing::SentMessages().clear();
            c.Compose();
            // A fatal ASSERT cannot be used in a function that returns a value. After a failure
            // the loop goes on and writes an empty file, which keeps files[i] in step with
            // Cases[i].
            EXPECT_EQ(testing::SentMessages().size(), 1u) << c.Name;
            const std::string text = testing::SentMessages().empty() ? std::string() : testing::SentMessages()[0].Text;
            // A number for each case, out0.eml onward, because the files are read only after all
            // of them have been written.
            const std::string name = "out" + std::to_string(n++) + ".eml";
            Put(name, text);
            files.emplace_back(P(name), BodyOf(text));
        }
        return files;
    }
};

TEST_F(ComposedMessagePeersTest, PythonReadsEveryComposedMessage) {
    const std::string missing = testing::PythonModuleMissing("email.policy");
    // The helper's text is the reason for skipping; an empty one means that the module can be
    // used.
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::vector<TComposedCase> cases = Cases();
    const auto files = ComposeAll(cases);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].Name);
        const auto got = testing::ReadWithPython(files[i].first);
        // Fatal, because the other fields say nothing about a message that could not be read; it
        // ends the test, so later cases are not checked.
        ASSERT_EQ(testing::Field(got, "ERROR"), "<none>");
        EXPECT_EQ(testing::Field(got, "DEFECTS"), "");
        EXPECT_EQ(testing::Field(got, "FROM_COUNT"), "1");
        EXPECT_EQ(testing::Field(got, "FROM_0_NAME"), cases[i].FromName);
        EXPECT_EQ(testing::Field(got, "FROM_0_ADDRESS"), cases[i].FromAddress);
        EXPECT_EQ(testing::Field(got, "TO_COUNT"), "1");
        // Only the address is compared, as the cases state no name for the recipient.
        EXPECT_EQ(testing::Field(got, "TO_0_ADDRESS"), cases[i].ToAddress);
        EXPECT_EQ(testing::Field(got, "SUBJECT"), cases[i].Subject);
        EXPECT_EQ(testing::Field(got, "CHARSET"), "utf-8");
        // This reader's body is compared with LF line ends, so the written body is converted
        // first; the GMime test compares it unchanged.
        EXPECT_EQ(testing::Field(got, "BODY"), testing::LfLines(files[i].second));
    }
}

TEST_F(ComposedMessagePeersTest, GMimeReadsEveryComposedMessage) {
    const std::vector<TComposedCase> cases = Cases();
    const auto files = ComposeAll(cases);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].Name);
        const testing::TGMimeReading got = testing::ReadWithGMime(files[i].first);
        ASSERT_TRUE(got.Parsed);
        EXPECT_EQ(testing::JoinedWarnings(got.Warnings), "");
        // Fatal, since element 0 is read next and would not exist in an empty list.
        ASSERT_EQ(got.From.size(), 1u);
        EXPECT_EQ(got.From[0].first, cases[i].FromName);
        EXPECT_EQ(got.From[0].second, cases[i].FromAddress);
        ASSERT_EQ(got.To.size(), 1u);
        EXPECT_EQ(got.To[0].second, cases[i].ToAddress);
        EXPECT_EQ(got.Subject, cases[i].Subject);
        EXPECT_EQ(got.Charset, "utf-8");
        EXPECT_EQ(got.Body, files[i].second);
    }
}

} // namespace
} // namespace corvane
