#pragma once
// Mail to instant messaging and SMS: a message addressed to "xmpp:" or
// "sms:" is sent on as an instant message or an SMS instead of being
// stored.
//
// An instant message goes out through the IM hook (MailHooks.h): without
// it nothing is sent, as with DisableMailToIM on. An SMS goes to the SMS
// service through the control service's pipe.
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// The text holds "xmpp:" anywhere (an "sms:" address: IsSMSAddress of
// MessageFiles.h).
bool IsXMPPAddress(std::string_view Address);

// Sends the message of FileName to the IM target Address (the part before
// its first ";") as an instant message: the decoded subject line, a
// "From: " line of the sender (Sender, else the message's From) and the
// text parts (at most 64 KB). A "from" parameter after a "?" in the target
// names the IM sender instead (no From line). With DeleteAfter the file is
// deleted, sent or not. True when the IM service took it; false with
// DisableMailToIM on or no IM hook installed.
bool SendMessageAsIM(std::string_view FileName, std::string_view Address, std::string_view Sender, bool DeleteAfter);
// The mail sender as an address under the IM service's e-mail alias: each
// "@" made "%", then "@" and the alias before the closing ">" (or at the
// end); the address unchanged when there is no alias.
void MailToIMSender(std::string_view Address, std::string& IMSender);
// With MailToSMS on, hands the message of Conn.FileName to the SMS service
// for the number of Address (its local part without "sms:"; gateway
// parameters may follow a "?", but never "authenticated" in any spelling,
// percent-encoded or not): the decoded subject, CR LF and the text parts
// in UTF-8, trimmed and cut to at most 2048 bytes at a character boundary. The request's user is the session's
// log-in (LocalUserEmail when Auth), its name the first "To" address. Best
// effort: nothing tells whether it was sent.
void SendMessageAsSMS(TSMTPConnection& Conn, std::string_view Address);

} // namespace corvane
