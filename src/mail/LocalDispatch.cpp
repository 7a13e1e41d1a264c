#include "mail/LocalDispatch.h"

#include "accounts/AccountRecord.h"
#include "lib/MailAddresses.h"
#include "mail/DeliveryHandlers.h"
#include "mail/SMTPConnection.h"
#include "mail/SMTPTrace.h"
#include "mail/UserStatistics.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerLog.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

// Gives the nesting level back however the dispatch ends.
class TRecurseLevel {
public:
    explicit TRecurseLevel(TSMTPConnection& Conn) : FConn(Conn) { ++FConn.Public.RecurseCount; }
    ~TRecurseLevel() { --FConn.Public.RecurseCount; }
    TRecurseLevel(const TRecurseLevel&) = delete;
    TRecurseLevel& operator=(const TRecurseLevel&) = delete;

private:
    TSMTPConnection& FConn;
};

} // namespace

bool HandleLocalMail(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Recipient,
                     int32_t RecipientIndex) {
    // At or above the limit: the queue hand-off raises the count before it
    // comes back here, so a test for equality alone would let a count past
    // the limit loop on.
    if (Conn.Public.RecurseCount >= MaxRecurseCount) {
        LogLine(ltSMTP, Conn.RemoteAddress.View(),
                "Delivery loop: message not delivered to " + ExtractEmailAddress(Recipient) +
                    " (nesting limit reached)");
        return true;
    }
    const TSharedSettings& settings = SharedSettings();
    bool result = true;
    {
        TRecurseLevel level(Conn);
        DeliveryTraceLine("HandleLocalMail  Begin");
        const uint16_t spamAction = RecipientIndex >= 0 ? GetRecipientSpamAction(Conn, RecipientIndex) : 0;
        if (settings.AVActiveUpdate &&
            ExtractEmailAddress(Recipient) == ExtractEmailAddress(settings.AVActiveUpdateAddress.View()))
            ProcessAntivirusActiveUpdate(Conn.FileName.View());
        if (settings.AccountStatistics) {
            TUserStatisticsDelta delta;
            delta.Counters[0] = 1;
            delta.Counters[3] = Conn.Public.Size;
            AddUserStatistics(ExtractEmailAddress(Recipient), Account, delta);
        }
        const TDeliveryHandlers& h = DeliveryHandlers();
        switch (Account.Attribute) {
        case aaUser:
            // An ETRN account's queue write counts like any delivery: a
            // failed one must keep the message.
            result = Account.ETRN ? h.DeliverToETRNAccount(Conn, Account, Recipient)
                                  : h.DeliverToUser(Conn, Account, Recipient, spamAction);
            break;
        case aaMailingList:
        case aaListServer:
        case aaGroup:
            // The list server's answer counts too: it is always true once
            // the commands are taken, and a server that cannot take them
            // must not lose the message.
            result = Account.ListServer ? h.ProcessListServerMessage(Conn, Account, Recipient)
                                        : h.DeliverToMailingList(Conn, Account, Recipient);
            break;
        case aaExecutable: result = h.DeliverToExecutable(Conn, Account, Recipient); break;
        case aaNotification: result = h.DeliverToNotification(Conn, Account, Recipient); break;
        case aaStaticRoute: result = h.HandleStaticRoute(Conn, Account, Recipient); break;
        case aaCatalog: result = h.HandleCatalogRequest(Conn, Account, Recipient); break;
        case aaResource: result = h.HandleResourceMail(Conn, Account, Recipient); break;
        default: break;
        }
    }
    DeliveryTraceLine("HandleLocalMail  End");
    return result;
}

} // namespace corvane
