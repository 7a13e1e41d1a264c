#pragma once
// Notification accounts: short notices of incoming mail (for a pager or an
// SMS gateway) sent on by mail or instant message to the account's target.
//
// For a message that passes the account's filter, up to SMSCount notices
// go to MailAddress, each a small generated message whose text holds the
// items the account asks for ("F: " sender, "T: " recipient, "S: "
// subject, "D: " date and time, each followed by a blank) and the next Size
// characters of the message's text parts; with several parts the subject
// carries " k/n". A line break counts as one character and a UTF-8
// sequence is never cut. SMSBody and the lines of SMSFile go in front of
// the text. The text is UTF-8 and declared so; with SMSIntoSubject it is
// also the notice's subject, RFC 2047-encoded in words of at most 75
// characters. Then the message goes to the account's forward copies.
//
// Runs on the delivering thread, which owns the connection record; each
// notice has a record and a file of its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Whether the account is notified of Conn's message: ftAll always, ftNone
// never, ftFilter when the first filter of SMSFilterFile (or, without that
// file, the account's single condition) gives Filter.Send.
bool NotificationFilterMatches(TSMTPConnection& Conn, const TUserSetting& Account);

// Text cut into parts of at most Size characters (a CR LF pair is one; a
// UTF-8 sequence is one), at most MaxParts of them; none for an empty text
// or a Size below 1.
std::vector<std::string> SplitNoticeText(std::string_view Text, int32_t Size, int32_t MaxParts);

// Sends the notices when the filter says so, then the forward copies
// (unless the envelope sender is "<>"). False only when a forward copy was
// neither delivered nor queued, so that the message is kept; the notices
// themselves report nothing.
bool DeliverToNotification(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address);

} // namespace corvane
