#include "mail/UserStatistics.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "accounts/DirectoryCache.h"
#include "accounts/MailStoreHelpers.h"
#include "lib/FileUnit.h"
#include "lib/SystemFiles.h"
#include "platform/FileModes.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServerLog.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

namespace {

std::atomic<TDateTime (*)()> StatisticsClock{nullptr};

constexpr uint8_t StatisticsLock = 3;
constexpr int32_t StatRecordSize = sizeof(TUserStatisticsDelta);

TDateTime StatisticsNow() {
    const auto clock = StatisticsClock.load();
    return clock ? clock() : Now();
}

// The year of a stored day; 0 for a day no calendar date has (a damaged
// record), which then counts as a day of this year.
uint16_t YearOfStoredDay(double Day) {
    if (!std::isfinite(Day) || Day < -657434 || Day > 2958465) return 0;
    uint16_t y = 0, m = 0, d = 0;
    DecodeDate(Day, y, m, d);
    return y;
}

// Moves File to the year file Archive; a year file that exists already
// (the clock went back across a new year) gets File's records appended
// instead of being replaced. Flushed before File goes.
bool MoveToYearFile(const std::string& File, const std::string& Archive) {
    if (!FileExistsByName(Archive, false))
        return MoveFileEx(File, Archive, MOVEFILE_WRITE_THROUGH, false);
    std::string older, records;
    bool incomplete = false;
    LoadFileToString(Archive, false, false, false, &incomplete, older);
    if (incomplete) return false;
    LoadFileToString(File, false, false, false, &incomplete, records);
    if (incomplete) return false;
    older.resize(older.size() / StatRecordSize * StatRecordSize);
    if (SaveStringToFileSafely(older + records, Archive, false) != TSafeWriteResult::Done) return false;
    return DeleteFile(File, false);
}

// Counter by counter, wrapping at 32 bits as the stored counters do.
void AddCounters(TUserStatisticsDelta& Sum, const TUserStatisticsDelta& Delta) {
    for (int i = 0; i < 6; ++i)
        Sum.Counters[i] = static_cast<int32_t>(static_cast<uint32_t>(Sum.Counters[i]) +
                                               static_cast<uint32_t>(Delta.Counters[i]));
}

thread_local TUserStatisticsBatch* OpenBatch = nullptr;

// One update of the file in Folder (ending in a backslash).
void WriteStatistics(const std::string& Folder, const TUserStatisticsDelta& Delta) {
    const std::string file = Folder + "userstat.dat";
    const double today = std::floor(StatisticsNow());

    int64_t before = 0, after = 0;
    bool existed = false, created = false;
    {
        TNamedLockGuard lock(StatisticsLock, "UserStatisticsUnit_61");
        // Named lock 3 serialises this process only; the other services'
        // processes count into the same file, and a read-modify-write
        // between two of them would lose one update (or, across a year's
        // move, a record written into the file being moved away).
        const TSystemProcessMutexHold fileHeld("CorvaneUserStat-" + LowerCase(file));
        TFile f;
        AssignFile(f, file, false);
        if (FileExistsByName(file, false)) {
            Reset(f, StatRecordSize, fmOpenReadWrite);
            if (IOResult() != 0) return;
            existed = true;
        } else {
            Rewrite(f, StatRecordSize);
            if (IOResult() != 0) {
                ForceDirectoriesTracked(Folder, false);
                Rewrite(f, StatRecordSize);
                if (IOResult() != 0) return;
            }
            created = true;
        }
        TUserStatisticsDelta record;
        if (existed) {
            before = FileSize(f);
            if (before < 0) {
                IOResult();
                CloseFile(f);
                return;
            }
            // A record cut off by a crash would shift every later one: the
            // file goes back to its whole records.
            if (f.SizeAtOpen > before * StatRecordSize) {
                Seek(f, before);
                Truncate(f);
            }
            bool read = false;
            if (before > 0) {
                Seek(f, before - 1);
                int32_t done = 0;
                BlockRead(f, &record, 1, &done);
                read = IOResult() == 0 && done == 1;
            }
            if (read && record.Date == today) {
                Seek(f, before - 1);
            } else {
                const uint16_t lastYear = read ? YearOfStoredDay(record.Date) : 0;
                uint16_t y = 0, m = 0, d = 0;
                DecodeDate(today, y, m, d);
                if (lastYear != 0 && lastYear != y) {
                    CloseFile(f);
                    IOResult();
                    ForceDirectoriesTracked(Folder + "~stat\\", false);
                    char year[8];
                    std::snprintf(year, sizeof year, "%04u", static_cast<unsigned>(lastYear));
                    if (!MoveToYearFile(file, Folder + "~stat\\" + year + ".dat")) return;
                    AssignFile(f, file, false);
                    Rewrite(f, StatRecordSize);
                    if (IOResult() != 0) return;
                    created = true;
                } else {
                    Seek(f, before);
                }
                record = TUserStatisticsDelta{};
            }
        } else {
            record = TUserStatisticsDelta{};
        }
        record.Date = today;
        AddCounters(record, Delta);
        int32_t written = 0;
        BlockWrite(f, &record, 1, &written);
        const bool ok = IOResult() == 0 && written == 1 && FlushFileBuffers(f);
        after = FileSize(f);
        CloseFile(f);
        IOResult();
        // A new file's name must reach the disk as well as its record.
        if (!ok || after < 0 || (created && !FlushFolder(Folder, false))) return;
    }
    if (TDirectoryCache* cache = DirectoryCache())
        cache->AddFile(CachePathOf(file, false), existed ? (after - before) * StatRecordSize : after * StatRecordSize,
                       existed);
}

// An exception while writing is caught and logged: it costs this file's
// update only, never the caller's delivery or the other files of a batch.
void WriteStatisticsCaught(const std::string& Folder, const TUserStatisticsDelta& Delta) {
    try {
        WriteStatistics(Folder, Delta);
    } catch (const std::exception& e) {
        LogException("UserStatistics", e);
    }
}

} // namespace

void SetUserStatisticsClockForTesting(TDateTime (*Clock)()) { StatisticsClock.store(Clock); }

void AddUserStatistics(std::string_view Address, const TUserSetting& Account, const TUserStatisticsDelta& Delta) {
    if (Account.Attribute != aaUser && Address.empty()) return;
    std::string folder;
    GetAccountMailboxPath(Account, Address, folder);
    // An account without a folder would write into the current folder.
    if (folder.empty()) return;
    if (folder.back() != '\\') folder += '\\';
    if (OpenBatch) OpenBatch->Add(folder, Delta);
    else WriteStatisticsCaught(folder, Delta);
}

// ---- Batches ----

TUserStatisticsBatch::TUserStatisticsBatch() {
    if (OpenBatch) FJoined = true;
    else OpenBatch = this;
}

TUserStatisticsBatch::~TUserStatisticsBatch() {
    if (FJoined) return;
    OpenBatch = nullptr;
    Commit();
}

void TUserStatisticsBatch::Add(const std::string& Folder, const TUserStatisticsDelta& Delta) {
    for (TPending& p : FPending)
        if (p.Folder == Folder) {
            AddCounters(p.Delta, Delta);
            return;
        }
    FPending.push_back({Folder, TUserStatisticsDelta{}});
    AddCounters(FPending.back().Delta, Delta);
}

void TUserStatisticsBatch::Commit() {
    std::vector<TPending> pending;
    pending.swap(FPending);
    // Each file on its own: an update that raises loses its own counts only,
    // not those of the accounts after it in the batch.
    for (const TPending& p : pending) WriteStatisticsCaught(p.Folder, p.Delta);
}

} // namespace corvane
