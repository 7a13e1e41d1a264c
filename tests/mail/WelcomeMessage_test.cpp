// The welcome message: which entry of the welcome list serves a domain,
// where the message lands for IMAP and POP3 accounts (read back by Python's
// email package), its system variables, and SaveAccount reaching it
// through the accounts' hook for new users only.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "MailDeliveryTestSupport.h"
#include "PythonMessagePeer.h"
#include "accounts/AccountEnumeration.h"
#include "mail/WelcomeMessage.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class WelcomeMessageTest : public testing::MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        for (const char* name : {"a", "b", "c"})
            Put(std::string("welcome-") + name + ".eml",
                std::string("From: postmaster@example.com\r\nSubject: welcome ") + name + "\r\n\r\nHello " + name +
                    "\r\n");
        Imap = testing::MakeUser("ann;anna");
        Imap.AccountType = atIMAP;
        Imap.MailBoxPath = "example.com\\ann\\";
        Pop = testing::MakeUser("pete");
        Pop.AccountType = atPOP3;
        Pop.MailBoxPath = "example.com\\pete\\";
    }
    // A welcome list naming the three messages by "$a", "$b" and "$c".
    void List(std::string Text) {
        for (const char* name : {"a", "b", "c"})
            for (size_t at = Text.find(std::string("$") + name); at != std::string::npos;
                 at = Text.find(std::string("$") + name))
                Text.replace(at, 2, I(std::string("welcome-") + name + ".eml"));
        Put("messages.dat", Text);
    }
    TUserSetting Imap, Pop;
};

TEST_F(WelcomeMessageTest, TheFirstEntryForTheDomainOrAStarIsUsed) {
    const struct {
        const char* List;
        const char* Domain;
        const char* Expected;  // subject; nullptr: no welcome message
    } cases[] = {
        {"example.com=$a\r\n", "example.com", "welcome a"},
        {"other.org=$a\r\n*=$b\r\n", "example.com", "welcome b"},
        {"*=$b\r\nexample.com=$a\r\n", "example.com", "welcome b"},
        {"example.com=$a\r\nexample.com=$b\r\n", "example.com", "welcome a"},
        // No "=": the first space separates.
        {"other.org $a\nEXAMPLE.COM $c\n", "example.com", "welcome c"},
        {"  Example.Com = $a  \r\n", " EXAMPLE.com ", "welcome a"},
        // Comments and empty lines are passed over; a line without either
        // separator is no entry.
        {"# example.com=$a\r\n\r\nexample.com\r\nexample.com=$c # the new one\r\n", "example.com", "welcome c"},
        {"other.org=$a\r\n", "example.com", nullptr},
        {"", "example.com", nullptr},
        {"*=$a\r\n", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.List) + " for " + c.Domain);
        fs::remove_all(P("mail"));
        List(c.List);
        DeliverWelcomeMessage(I("messages.dat"), c.Domain, Imap);
        ASSERT_EQ(Has("mail/example.com/ann/inbox/welcome.imap"), c.Expected != nullptr);
        if (!c.Expected) continue;
        const auto fields = testing::ReadWithPython(P("mail/example.com/ann/inbox/welcome.imap"));
        EXPECT_EQ(testing::Field(fields, "ERROR"), "<none>");
        EXPECT_EQ(testing::Field(fields, "SUBJECT"), c.Expected);
    }
    // A list that cannot be read gives nothing.
    fs::remove_all(P("mail"));
    DeliverWelcomeMessage(I("missing.dat"), "example.com", Imap);
    EXPECT_FALSE(Has("mail"));
}

TEST_F(WelcomeMessageTest, ImapInboxOrPop3RootWithItsDotsStuffed) {
    Put("welcome-a.eml", "Subject: dots\r\n\r\n.\r\n..x\r\nplain\r\n.end\r\n");
    List("*=$a\r\n");
    // An existing file of the name is overwritten.
    Put("mail/example.com/ann/inbox/welcome.imap", "old content that is longer than the new one ........");
    DeliverWelcomeMessage(I("messages.dat"), "example.com", Imap);
    DeliverWelcomeMessage(I("messages.dat"), "example.com", Pop);
    EXPECT_EQ(Get("mail/example.com/ann/inbox/welcome.imap"), Get("welcome-a.eml"));
    // POP3 mailbox files keep SMTP's dot stuffing: a "." line must not end
    // the message a POP3 client reads.
    EXPECT_EQ(Get("mail/example.com/pete/welcome.tmp"), "Subject: dots\r\n\r\n..\r\n...x\r\nplain\r\n..end\r\n");
    EXPECT_FALSE(Has("mail/example.com/pete/inbox"));
    // Unstuffed, Python finds the message in it.
    std::string pop = Get("mail/example.com/pete/welcome.tmp");
    for (size_t at = pop.find("\n."); at != std::string::npos; at = pop.find("\n.", at + 1)) pop.erase(at + 1, 1);
    Put("unstuffed.eml", pop);
    for (const char* file : {"mail/example.com/ann/inbox/welcome.imap", "unstuffed.eml"}) {
        const auto fields = testing::ReadWithPython(P(file));
        EXPECT_EQ(testing::Field(fields, "ERROR"), "<none>") << file;
        EXPECT_EQ(testing::Field(fields, "BODY"), ".\n..x\nplain\n.end\n") << file;
    }
}

TEST_F(WelcomeMessageTest, VariablesAreExpandedForTheAccountsPrimaryAddress) {
    Put("welcome-a.eml", "To: %%recipient_email%%\r\nSubject: for %%sender_email%%\r\n\r\nHi\r\n");
    List("*=$a\r\n");
    DeliverWelcomeMessage(I("messages.dat"), "example.com", Imap);
    const auto fields = testing::ReadWithPython(P("mail/example.com/ann/inbox/welcome.imap"));
    EXPECT_EQ(testing::Field(fields, "ERROR"), "<none>");
    EXPECT_EQ(testing::Field(fields, "TO_0_ADDRESS"), "ann@example.com");
    EXPECT_EQ(testing::Field(fields, "SUBJECT"), "for ann@example.com");
    EXPECT_TRUE(TempFiles().empty());
    // A message file that is missing gives an empty welcome file.
    List("*=" + I("nothing.eml") + "\r\n");
    DeliverWelcomeMessage(I("messages.dat"), "example.com", Imap);
    EXPECT_TRUE(Has("mail/example.com/ann/inbox/welcome.imap"));
    EXPECT_EQ(Get("mail/example.com/ann/inbox/welcome.imap"), "");
}

TEST_F(WelcomeMessageTest, SavingANewUserWritesItsWelcomeMessageWhileTheSettingIsOn) {
    List("*=$a\r\n");
    const struct {
        const char* Alias;
        bool Setting;
        bool Remote;
        bool Expected;
    } cases[] = {
        {"una", true, false, true},
        {"ulf", false, false, false},
        {"uwe", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Alias);
        MailSettings().WelcomeMessage = c.Setting;
        TUserSetting user = testing::MakeUser(c.Alias);
        user.AccountType = atIMAP;
        user.Properties.RemoteAddress = c.Remote;
        int32_t index = -1;
        ASSERT_TRUE(SaveAccount("example.com", user, index, "admin", false, false));
        EXPECT_EQ(Has("mail/example.com/" + std::string(c.Alias) + "/inbox/welcome.imap"), c.Expected);
        // Saving it again is no creation.
        fs::remove_all(P("mail/example.com/" + std::string(c.Alias) + "/inbox"));
        MailSettings().WelcomeMessage = 1;
        ASSERT_TRUE(SaveAccount("example.com", user, index, "admin", false, false));
        EXPECT_FALSE(Has("mail/example.com/" + std::string(c.Alias) + "/inbox/welcome.imap"));
    }
}

} // namespace
} // namespace corvane
