#pragma once
// Local mail dispatch: one message delivered to one local account by the
// handler of the account's kind, with the nesting limit that stops
// delivery loops (lists inside lists, routes and forwards that come back)
// and the account's received-mail statistics.
//
// Runs on the delivering thread, which owns the connection record.
#include <cstdint>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Nested local deliveries one message may pass through.
constexpr uint16_t MaxRecurseCount = 32;

// Delivers Conn's message to Account (found for Recipient). RecipientIndex
// is Recipient's index in Conn's list, or negative when the call is not
// made for one of them (the spam action is then 0). The answer is the
// handler's: false is a failed delivery. Kinds above aaResource deliver
// nothing and answer true. At MaxRecurseCount nested calls (or more) the
// message is not delivered to Recipient, a line says so in the SMTP log,
// and the answer is true. RecurseCount is as at entry on return, also when
// a handler raises (the exception goes on to the caller).
bool HandleLocalMail(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Recipient,
                     int32_t RecipientIndex);

} // namespace corvane
