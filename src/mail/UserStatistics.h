#pragma once
// Per-account traffic statistics (userstat.dat).
//
// A stand-in: until it is built it does nothing.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// The 32-byte delta of one statistics update: a date, then six counters
// (1 messages received, 2 messages sent, 4 bytes received, 5 bytes sent).
#pragma pack(push, 1)
struct TUserStatisticsDelta {
    double Date = 0;
    int32_t Counters[6] = {};
};
#pragma pack(pop)
static_assert(sizeof(TUserStatisticsDelta) == 32);

// Adds Delta to the account's statistics.
void AddUserStatistics(std::string_view Address, const TUserSetting& Account, const TUserStatisticsDelta& Delta);

} // namespace corvane
