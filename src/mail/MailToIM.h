#pragma once
// Mail to instant messaging and SMS: a message addressed to "xmpp:" or
// "sms:" is sent on as an instant message or an SMS instead of being
// stored.
//
// IsXMPPAddress is whole. An instant message goes out through the IM hook
// (MailHooks.h): without it nothing is sent, as with DisableMailToIM on.
// The SMS sender is a stand-in: until it is built it behaves as with
// MailToSMS off.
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
void SendMessageAsSMS(TSMTPConnection& Conn, std::string_view Address);

} // namespace corvane
