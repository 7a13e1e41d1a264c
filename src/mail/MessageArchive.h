#pragma once
// The message archive: a copy of each message an account sends or
// receives.
//
// A stand-in: until it is built it writes no copy and answers false.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Direction 0 received, 1 sent; true when the copy was written.
bool ArchiveMessage(TSMTPConnection* Conn, std::string_view FileName, uint8_t Direction, TDateTime Date,
                    std::string_view Address, const TUserSetting* Account);

} // namespace corvane
