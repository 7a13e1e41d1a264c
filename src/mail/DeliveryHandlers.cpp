/*
 * Holds the default table of delivery routines and an atomic pointer to the table in force, which
 * callers fetch through DeliveryHandlers for their calls.
 */
#include "mail/DeliveryHandlers.h"

#include <atomic>

#include "mail/CatalogRequests.h"
#include "mail/DeliveryAgentQueue.h"
#include "mail/DeliveryReports.h"
#include "mail/ExecutableAccounts.h"
#include "mail/ListFiles.h"
#include "mail/ListServer.h"
#include "mail/MailingListDelivery.h"
#include "mail/NotificationAccounts.h"
#include "mail/RemoteForwarding.h"
#include "mail/ResourceBooking.h"
#include "mail/StaticRoutes.h"
#include "mail/UnknownRecipients.h"
#include "mail/UserDelivery.h"

namespace corvane {

namespace {

// Filled by position, so the order must match the members of TDeliveryHandlers. The eight entries
// from DeliverToETRNAccount to HandleResourceMail share one signature, and swapping two of them
// would still compile.
const TDeliveryHandlers Defaults = {
    DeliverToUser,        DeliverToETRNAccount,  DeliverToMailingList, ProcessListServerMessage,
    DeliverToExecutable,  DeliverToNotification, HandleStaticRoute,    HandleCatalogRequest,
    HandleResourceMail,   HandleLocalUnknown,    HandleForwards,       QueueForDeliveryAgent,
    SendDeliveryStatusNotification, CheckListFile,
};

std::atomic<const TDeliveryHandlers*> InForce{&Defaults};

} // namespace

const TDeliveryHandlers& DeliveryHandlers() { return *InForce.load(std::memory_order_acquire); }

const TDeliveryHandlers& DefaultDeliveryHandlers() { return Defaults; }

void SetDeliveryHandlersForTesting(const TDeliveryHandlers* Handlers) {
    // The release store pairs with the acquire load in DeliveryHandlers, so a reader that sees the
    // new pointer also sees the entries written before it.
    InForce.store(Handlers ? Handlers : &Defaults, std::memory_order_release);
}

} // namespace corvane
