#pragma once
// The delivery run of one received or generated message (FinishAll): every
// local recipient delivered through the local dispatch, the remote ones
// gathered into queue lists and handed to the outgoing queue, and the work
// around that (the sender's outgoing copy, tags, the spam subject tag,
// success reports, statistics, the delivery log, the sent archive, the
// final removal or renaming of the message file). Steps are traced to the
// SMTP trace log while DeliveryTrace is on.
//
// The dedupe record. The run takes a reference to the connection's record
// (making one when it has none) and gives it back at the end. A recipient
// is recorded as served only once its delivery or queueing succeeded. A
// run that fails leaves the recipients it served recorded on the
// connection (a record the run made stays there, the connection then
// holding its reference: whoever drops the connection gives it back with
// TDedupeObject::Release), and the next run of that connection skips
// exactly those, whatever DedupeEnabled says; with DedupeEnabled on every
// recorded address is skipped.
//
// The run owns its connection record; what it shares (the dedupe record,
// account caches, statistics, archive) guards itself.
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// Runs the delivery of Conn (whose State must be stDataDone; any other
// state only resets when asked). DeleteAfter deletes the message file when
// the run succeeded, else it ends under its name at entry. ResetAfter
// resets the connection at the end. StatSender is the address counted as
// the sender (empty: the local sender). With UseDeliveryAgent on and
// SkipDeliveryAgent off the message is handed to the delivery-agent queue
// instead and the answer is that hand-off's. ApplyFileChanges applies the
// spam subject tag and recipient tags (once per message). LogDelivery logs
// "Email Delivery (%s -> %s)". False when a local delivery, the queueing of
// remote recipients or a step of the run failed (also by an exception):
// the caller keeps the message for another attempt, and it is under its
// name at entry.
bool FinishAll(TSMTPConnection& Conn, bool DeleteAfter, bool ResetAfter, std::string_view StatSender,
               bool SkipDeliveryAgent, bool ApplyFileChanges, bool LogDelivery);

} // namespace corvane
