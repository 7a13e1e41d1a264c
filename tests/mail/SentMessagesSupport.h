#pragma once
// Messages the server composes itself, caught where the delivery run hands
// them on: each local or remote recipient's message file is copied as it
// stands, with its envelope sender and the nesting count, while the run's
// other steps stay its own.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "lib/SystemFiles.h"
#include "mail/DeliveryHandlers.h"
#include "mail/SMTPConnection.h"

namespace corvane::testing {

struct TSentMessage {
    std::string From;  // envelope sender
    std::string To;    // the recipient or the ";" list handed on
    std::string Text;  // the message file
    uint16_t RecurseCount = 0;
};

inline std::vector<TSentMessage>& SentMessages() {
    static std::vector<TSentMessage> sent;
    return sent;
}

inline bool CatchSent(TSMTPConnection& Conn, std::string_view To) {
    TSentMessage m;
    m.From = Conn.Public.From.Str();
    m.To = std::string(To);
    LoadFileToString(Conn.FileName.View(), false, false, false, nullptr, m.Text);
    m.RecurseCount = Conn.Public.RecurseCount;
    SentMessages().push_back(std::move(m));
    return true;
}

inline const TDeliveryHandlers& CatchingHandlers() {
    static const TDeliveryHandlers handlers = [] {
        TDeliveryHandlers h = DefaultDeliveryHandlers();
        h.DeliverToUser = [](TSMTPConnection& c, const TUserSetting&, std::string_view a, uint16_t) {
            return CatchSent(c, a);
        };
        h.HandleLocalUnknown = [](TSMTPConnection& c, std::string_view mailbox, std::string_view domain,
                                  std::string*) {
            return CatchSent(c, "<" + std::string(mailbox) + "@" + std::string(domain) + ">");
        };
        h.HandleForwards = [](TSMTPConnection& c, std::string_view list, std::string_view, bool, bool, bool) {
            return CatchSent(c, list);
        };
        return h;
    }();
    return handlers;
}

class SentMessagesTest : public MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        MailSettings().ServerName = "mx.example.com";
        SentMessages().clear();
        SetDeliveryHandlersForTesting(&CatchingHandlers());
    }
    void TearDown() override {
        SentMessages().clear();
        MailDeliveryTest::TearDown();
    }

    // The header block of a message text (up to its empty line) and its body.
    static std::string HeaderOf(const std::string& Text) { return Text.substr(0, Text.find("\r\n\r\n") + 2); }
    static std::string BodyOf(const std::string& Text) {
        const size_t end = Text.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : Text.substr(end + 4);
    }
    // The first value of Field ("Subject") in a header block, unfolded, or
    // "<none>".
    static std::string FieldOf(const std::string& Header, const std::string& Field) {
        const std::string block = "\r\n" + Header;
        size_t at = block.find("\r\n" + Field + ": ");
        if (at == std::string::npos) return "<none>";
        std::string value;
        size_t pos = at + 2 + Field.size() + 2;
        for (;;) {
            const size_t end = block.find("\r\n", pos);
            value += block.substr(pos, end - pos);
            pos = end + 2;
            if (pos >= block.size() || (block[pos] != ' ' && block[pos] != '\t')) break;
        }
        return value;
    }
};

} // namespace corvane::testing
