#pragma once
// The calls the delivery run and the local dispatch make into the handlers
// of the account kinds, of unknown local recipients, of the outgoing and
// delivery-agent queues, of success reports and of the bypass list. Each
// entry is by default the handler's own routine; tests put recording ones
// in place to watch the run from outside.
//
// The table is read on every call without a lock: tests replace it only
// while no delivery runs.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

using TAccountHandler = bool (*)(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address);

struct TDeliveryHandlers {
    bool (*DeliverToUser)(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address,
                          uint16_t SpamAction);
    TAccountHandler DeliverToETRNAccount;
    TAccountHandler DeliverToMailingList;
    TAccountHandler ProcessListServerMessage;
    TAccountHandler DeliverToExecutable;
    TAccountHandler DeliverToNotification;
    TAccountHandler HandleStaticRoute;
    TAccountHandler HandleCatalogRequest;
    TAccountHandler HandleResourceMail;
    bool (*HandleLocalUnknown)(TSMTPConnection& Conn, std::string_view Mailbox, std::string_view Domain,
                               std::string* Forwards);
    bool (*HandleForwards)(TSMTPConnection& Conn, std::string_view Recipients, std::string_view StatSender,
                           bool LogForwarding, bool NoStatistics, bool NoSRS);
    bool (*QueueForDeliveryAgent)(TSMTPConnection& Conn, bool ResetAfter, std::string_view Recipients,
                                  bool DeleteAfter);
    void (*SendDeliveryStatusNotification)(TSMTPConnection& Conn, int32_t Kind, std::string_view Recipients,
                                           std::string_view RemoteHost);
    bool (*CheckListFile)(TSMTPConnection& Conn, std::string_view ListFile, std::string_view Address,
                          std::string_view Chain);
};

// The table in force.
const TDeliveryHandlers& DeliveryHandlers();
// The handlers' own routines.
const TDeliveryHandlers& DefaultDeliveryHandlers();
// Puts Handlers in force (the caller keeps it alive); nullptr restores the
// defaults.
void SetDeliveryHandlersForTesting(const TDeliveryHandlers* Handlers);

} // namespace corvane
