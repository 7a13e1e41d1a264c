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
// call returns, or, inside a TUserStatisticsBatch, when the batch commits.
// A file whose length is no multiple of 32 (a cut-off write) loses its
// partial record first; a last record whose day is later than today (the
// clock went back) counts as another day: a new record follows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
// folder, or when the file cannot be opened or made; an exception while
// writing is logged, not raised.
void AddUserStatistics(std::string_view Address, const TUserSetting& Account, const TUserStatisticsDelta& Delta);

// The statistics of one piece of work, written together: while a batch is
// open on a thread, AddUserStatistics on that thread adds its delta to the
// batch, and each file gets one update with the sums when the batch
// commits (the delivery run opens one per message, so a message its sender
// both sends and forwards costs one flushed write, not two). The sums are
// what the single updates would have stored, dated the day of the commit;
// what a batch still holds when the process dies is lost, as an update cut
// off by it would be. A batch opened while another is open on the thread
// joins that one, which then writes. One thread's own; the destructor
// commits.
class TUserStatisticsBatch {
public:
    TUserStatisticsBatch();
    ~TUserStatisticsBatch();
    TUserStatisticsBatch(const TUserStatisticsBatch&) = delete;
    TUserStatisticsBatch& operator=(const TUserStatisticsBatch&) = delete;

    // Writes what the batch holds (nothing for a batch that joined another)
    // and empties it; the batch stays open. A file whose update raises is
    // logged, and the other files are still written.
    void Commit();

private:
    friend void AddUserStatistics(std::string_view, const TUserSetting&, const TUserStatisticsDelta&);
    struct TPending {
        std::string Folder;  // the mailbox folder, ending in a backslash
        TUserStatisticsDelta Delta;
    };
    void Add(const std::string& Folder, const TUserStatisticsDelta& Delta);

    bool FJoined = false;
    std::vector<TPending> FPending;
};

// Test hook: the clock that says today; null: the system's.
void SetUserStatisticsClockForTesting(TDateTime (*Clock)());

} // namespace corvane
