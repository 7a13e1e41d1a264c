#pragma once
// Delivery status notifications: a multipart/report message of report type
// delivery-status about one message, sent to the message's envelope sender
// with the null sender. It holds a text part for people, a
// message/delivery-status part with one block per reported recipient, and
// the beginning of the reported message.
//
// Generated mail never reports its own failures: a file that cannot be
// written means no notification. No state; any thread, each call on its
// own connection.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

class TTextFile;
struct TSMTPConnection;

// Kinds of notification.
constexpr int32_t dsnDelivered = 0;
constexpr int32_t dsnRelayed = 1;  // relayed to a server that gives no further notice
constexpr int32_t dsnDelayed = 2;
constexpr int32_t dsnFailed = 3;

// Composes a notification of Kind about the message of Conn (its FileName,
// From, ENVID, RET, DataLen and ClientSocket are read) naming the
// recipients of the ";"-list Recipients (up to its first empty item), and
// sends it to Conn's envelope sender. RemoteHost is the server that relayed
// or failed (empty for kind 0). Nothing is sent for a null sender.
void SendDeliveryStatusNotification(TSMTPConnection& Conn, int32_t Kind, std::string_view Recipients,
                                    std::string_view RemoteHost);

// Writes the delivery-status part (the per-message fields, one block per
// item of Recipients) and the head of the message/rfc822 part to F, closes
// F, then appends the returned message and the closing delimiter to
// NotificationFile. Delimiter is the delimiter line ("--" + boundary).
// True when the whole notification was written.
bool WriteDeliveryStatusPart(TSMTPConnection& Conn, TTextFile& F, std::string_view Delimiter,
                             std::string_view NotificationFile, int32_t Kind, std::string_view Recipients,
                             std::string_view RemoteHost);

// Appends the reported message to ReportFile, then the closing delimiter
// (Delimiter + "--"). With SkipEnvelope the message's envelope lines up to
// its "To: " lines are passed over. Unless WholeMessage and the setting
// that allows it, copying stops once the copied lines hold 4096 characters
// (the crossing line still copied) and two empty lines go before the
// delimiter; a line that is only "." ends the copy too. False when the
// message could not be read (the delimiter is still written) or the report
// could not be opened (nothing written).
bool AppendReturnedMessage(std::string_view ReportFile, std::string_view MessageFile, std::string_view Delimiter,
                           bool SkipEnvelope, bool WholeMessage);

} // namespace corvane
