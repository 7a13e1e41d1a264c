#pragma once
// Mail to instant messaging and SMS: a message addressed to "xmpp:" or
// "sms:" is sent on as an instant message or an SMS instead of being
// stored.
//
// IsXMPPAddress is whole. The senders are stand-ins: until they are built
// each behaves as with its switch off (DisableMailToIM on, MailToSMS off):
// nothing is sent.
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// The text holds "xmpp:" anywhere (an "sms:" address: IsSMSAddress of
// MessageFiles.h).
bool IsXMPPAddress(std::string_view Address);

// True when the message of FileName was handed to the IM service.
bool SendMessageAsIM(std::string_view FileName, std::string_view Address, std::string_view Sender, bool DeleteAfter);
void SendMessageAsSMS(TSMTPConnection& Conn, std::string_view Address);

} // namespace corvane
