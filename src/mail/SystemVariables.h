#pragma once
// System and mailbox variables of a connection expanded in texts.
//
// A stand-in: until it is built Result is Text as it is.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Text with the connection's system variables expanded.
void ExpandSystemVariables(TSMTPConnection& Conn, std::string_view Text, std::string& Result);
// Text with the connection's system variables and the account's mailbox
// variables expanded.
void ExpandMailboxVariables(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Text,
                            std::string& Result);

} // namespace corvane
