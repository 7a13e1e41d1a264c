#pragma once
// Copies of a message to an account's copy lists and a filter's copy
// targets.
//
// A stand-in: until it is built it does nothing.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Sends copies of FileName to the ";"-separated Targets; reports nothing.
void EmailCopy(TSMTPConnection& Conn, std::string_view FileName, std::string_view Targets, uint8_t AccountType,
               bool UseFilters, std::string_view SenderText, bool ExpandGroups);

} // namespace corvane
