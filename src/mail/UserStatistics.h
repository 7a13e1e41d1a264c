#pragma once
// Per-account traffic statistics: userstat.dat in the account's mailbox
// folder, one 32-byte record per day with traffic, the newest last, no
// header. The record (little-endian, as the delta below):
//   0  double  the local day (days since 1899-12-30, no fraction)
//   8  int32   messages received     20  int32  bytes received
//  12  int32   messages sent         24  int32  bytes sent
//  16  int32   messages forwarded    28  int32  bytes forwarded
// Counters wrap around at 32 bits. At the first record of a new year the
// file moves to "~stat\" + the last record's year (four digits) + ".dat"
// beside it and a new one starts; when that year's file exists already
// (the clock went back and forth across a new year), the records are
// appended to it instead of replacing it.
//
// Writers in the process serialise on named lock 3, and writers in
// different processes on a named mutex of the file. Each update is flushed
// to the disk (the file, and its folder when the file is new) before the
// call returns. A file whose length is no multiple of 32 (a cut-off write)
// loses its partial record first; a last record whose day is later than
// today (the clock went back) counts as another day: a new record follows.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// The 32-byte delta of one statistics update: a date (ignored), then the
// six counters in record order (0 messages received, 1 messages sent,
// 2 messages forwarded, 3 bytes received, 4 bytes sent, 5 bytes forwarded).
#pragma pack(push, 1)
struct TUserStatisticsDelta {
    double Date = 0;
    int32_t Counters[6] = {};
};
#pragma pack(pop)
static_assert(sizeof(TUserStatisticsDelta) == 32);

// Adds Delta to today's record of the account (mailbox folder of Account
// and Address, GetAccountMailboxPath). Nothing happens for an account that
// is not a user when Address is empty, for an account without a mailbox
// folder, or when the file cannot be opened or made.
void AddUserStatistics(std::string_view Address, const TUserSetting& Account, const TUserStatisticsDelta& Delta);

// Test hook: the clock that says today; null: the system's.
void SetUserStatisticsClockForTesting(TDateTime (*Clock)());

} // namespace corvane
