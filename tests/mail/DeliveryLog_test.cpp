// The per-account delivery log: the line's fields and encoding, the file's
// place, and the conditions under which nothing is written.
#include "mail/DeliveryLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "MailDeliveryTestSupport.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "mail/SMTPConnection.h"
#include "runtime/SharedSettings.h"

namespace corvane {
namespace {

// The fixture builds a connection whose sender is the local user account ann, and derives the path
// where that account's log should appear. One test writes two deliveries and takes the file apart
// field by field. The other starts from the same connection, breaks one condition per case and
// expects both a false result and no file.
class DeliveryLogTest : public testing::MailDeliveryTest {
protected:
    TSMTPConnection Sender(const std::string& Body = "Message-Id: <m1@example.com>\r\nSubject: s\r\n\r\nx\r\n") {
        Put("m.eml", Body);
        TSMTPConnection c;
        c.FileName = I("m.eml");
        c.Public.IsLocalUser = 1;
        c.Public.LocalUser = testing::MakeUser("ann");
        c.Public.LocalUser.TrueDomainIndex = 1;
        c.Public.LocalUser.MailBoxPath = "example.com\\ann\\";
        c.Public.LocalUserEmail = "ann@example.com";
        c.Public.From = "<ann@example.com>";
        // The second address has a semicolon inside its brackets, so the expected line shows that
        // separators within a value become %3B and can't be mistaken for field ends.
        c.Recipient = "<x@far.net>;<y;z@far.net>;";
        return c;
    }
    std::string LogFile() const {
        return "mail/example.com/ann/~delivery/" + FormatDateTimeA("yyyymm", Now()) + ".log";
    }
};

TEST_F(DeliveryLogTest, WritesOneEncodedLinePerDelivery) {
    TSMTPConnection c = Sender();
    // The stamp is in whole seconds, so the clock is read on both sides of the writes and the
    // bounds are inclusive.
    const uint32_t before = DateTimeToUnixTime(Now());
    ASSERT_TRUE(WriteDeliveryLog(c, 0, "<x@far.net>; <y;z@far.net>", ""));
    ASSERT_TRUE(WriteDeliveryLog(c, 5, "a b", "note;1"));
    const uint32_t after = DateTimeToUnixTime(Now());
    ASSERT_TRUE(std::filesystem::exists(P(LogFile()))) << "the account's folder, ~delivery, the local month";
    const std::string text = Get(LogFile());
    const size_t firstEnd = text.find("\r\n");
    ASSERT_NE(firstEnd, std::string::npos);
    // Adding 2 skips the first line's CRLF. The second part runs to the end of the file, so its
    // comparison also proves that the line ends in CRLF and that nothing follows it.
    const std::string first = text.substr(0, firstEnd), second = text.substr(firstEnd + 2);
    const uint32_t stamp = static_cast<uint32_t>(std::stoul(first.substr(0, first.find(';'))));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // After the stamp come the Message-Id, unencoded, the status, the note (empty here), the
    // recipients passed in, then the connection's From and Recipient.
    EXPECT_EQ(first.substr(first.find(';')),
              ";<m1@example.com>;0;;%3Cx%40far.net%3E%3B%20%3Cy%3Bz%40far.net%3E;%3Cann%40example.com%3E;"
              "%3Cx%40far.net%3E%3B%3Cy%3Bz%40far.net%3E%3B;");
    // A status other than 0: no sender and recipients.
    EXPECT_EQ(second.substr(second.find(';')), ";<m1@example.com>;5;note%3B1;a%20b;\r\n");
}

TEST_F(DeliveryLogTest, WritesNothingOutsideItsConditions) {
    const std::string withId = "Message-Id: <m1@example.com>\r\nSubject: s\r\n\r\nx\r\n";
    struct {
        const char* Name;
        void (*Change)(TSMTPConnection&);
        std::string Body;
    } cases[] = {
        {"logging off", [](TSMTPConnection&) { SharedSettings().DeliveryLog = 0; }, withId},
        {"not a local user", [](TSMTPConnection& c) { c.Public.IsLocalUser = 0; }, withId},
        {"not a user account", [](TSMTPConnection& c) { c.Public.LocalUser.Attribute = aaMailingList; }, withId},
        {"unknown account", [](TSMTPConnection& c) { c.Public.LocalUser = testing::MakeUser(""); }, withId},
        {"Message-Id only in the body", [](TSMTPConnection&) {}, "Subject: s\r\n\r\nMessage-Id: <b>\r\n"},
    };
    for (const auto& k : cases) {
        // Switched on again before each Change, because the first case turns logging off and later
        // cases would otherwise write nothing for that reason alone.
        SharedSettings().DeliveryLog = 1;
        TSMTPConnection c = Sender(k.Body);
        k.Change(c);
        EXPECT_FALSE(WriteDeliveryLog(c, 0, "<x@far.net>", "")) << k.Name;
        EXPECT_FALSE(std::filesystem::exists(P(LogFile()))) << k.Name;
    }
}

} // namespace
} // namespace corvane
