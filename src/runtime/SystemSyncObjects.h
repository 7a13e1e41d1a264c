#pragma once
// Three synchronisation objects that the server's components share:
// TDirectoryLock, a lock on a folder held through a lock file, so that one
// thread of one process at a time works on the folder; TPoolSemaphore, a
// counting semaphore that bounds how many threads run a kind of heavy work at
// once, hands free places to waiters in arrival order and keeps the longest
// wait per minute of the day; TSystemProcessMutex, a named mutex shared by
// all processes of the server.
//
// All three are made for many threads. Each object owns its locks and
// events; none throws from its operations.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"

namespace corvane {

// A folder lock: CS serialises the threads of the process, the lock file
// (kept open and locked while held) the processes. Enter and Leave are
// paired on the same thread. The lock file is deleted while it is still
// held, so that a newcomer never takes a file that is about to vanish.
class TDirectoryLock : public TObject {
public:
    // Path is the folder with its trailing separator; LFile the lock file's
    // name ("dir.lock" when empty); LName a label kept for the caller.
    TDirectoryLock(std::string_view Path, std::string_view LFile = {}, std::string_view LName = {});
    // The lock must not be held.
    ~TDirectoryLock() override;
    TDirectoryLock(const TDirectoryLock&) = delete;
    TDirectoryLock& operator=(const TDirectoryLock&) = delete;

    // With Wait: enters CS, then tries to create the lock file until it
    // succeeds, sleeping 100, 90, ... 20, 20 ms between tries, without a time
    // limit while another holder has it; a file that cannot be made for
    // another reason (folder missing, access denied) gives False after
    // MaxUnopenableTries such tries in a row. Without Wait: one try of CS
    // and one of the file. True when the lock is held; on False nothing is
    // held.
    bool Enter(bool Wait);
    static constexpr int32_t MaxUnopenableTries = 10;
    // Deletes and closes the lock file, then leaves CS (also when the file
    // steps fail).
    void Leave();

    TCriticalSection CS;
    int32_t LockFile = -1;  // the held lock file's handle; -1 when not held
    std::string LockFileName;
    std::string LockName;
};

// A bounded pool of places. It starts without a limit (Counter -1: every
// Enter passes at once, Leave must still be called); SetLimit bounds it
// once. Waiters block on events of their own, outside CS, and get free
// places in arrival order. Every field is guarded by CS.
class TPoolSemaphore : public TObject {
public:
    static constexpr size_t MaxSpareEvents = 300;
    // A wait longer than this many ms is recorded in the per-minute table.
    static constexpr uint32_t RecordedWaitMs = 20;

    TPoolSemaphore();
    ~TPoolSemaphore() override;
    TPoolSemaphore(const TPoolSemaphore&) = delete;
    TPoolSemaphore& operator=(const TPoolSemaphore&) = delete;

    // Sets the limit when none is set yet and Limit > 0; True in any case.
    bool SetLimit(int32_t Limit);
    // Takes a place, waiting TimeOut ms (0: without limit). False on time-out,
    // and then nothing is held.
    bool Enter(uint32_t TimeOut);
    // Gives a place back: straight to the oldest waiter, else to the pool.
    void Leave();

    // The last Mins minutes before the minute of Now, oldest first, each as
    // "hh:mm=<longest wait>ms. " (0 for a minute without a record of that day).
    std::string GetWaitingTimeLog(int32_t Mins);
    std::string GetWaitingTimeLog(int32_t Mins, TDateTime Now);
    // The largest of those values.
    int32_t GetMaxWaitingTime(int32_t Mins);
    int32_t GetMaxWaitingTime(int32_t Mins, TDateTime Now);
    // Records a wait of WaitMs ended at When, when longer than RecordedWaitMs.
    void NoteWaitingTime(uint32_t WaitMs, TDateTime When);

    // Snapshots under CS.
    int32_t GetCounter();
    int32_t GetInsideCounter();
    int32_t GetProcessedCounter();
    int32_t GetMaxConcurentCount();
    int32_t GetWaitingCount();
    int32_t GetSpareEventCount();

private:
    // Puts an event back among the spares (or frees it); under CS.
    void RecycleEvent(std::unique_ptr<TSimpleEvent> Event);
    std::unique_ptr<TSimpleEvent> TakeFromList(TSimpleEvent* Event);
    int32_t WaitOfMinute(TDateTime Instant);

    TCriticalSection CS;
    int32_t Counter = -1;
    std::deque<std::unique_ptr<TSimpleEvent>> List;
    std::deque<std::unique_ptr<TSimpleEvent>> EventPool;
    int32_t InsideCounter = 0;
    int32_t ProcessedCounter = 0;
    std::array<int32_t, 1441> MaxWaitingTime{};
    std::array<int32_t, 1441> MaxWaitingDay{};
    int32_t MaxConcurentCount = 0;
};

// A named mutex of the system, shared by every process that opens the same
// name; reentrant for the owning thread, released by the system when its
// owning process ends. A mutex that could not be made (Handle 0) locks
// nothing: Lock and Unlock return at once.
class TSystemProcessMutex : public TObject {
public:
    explicit TSystemProcessMutex(std::string_view Name);
    // KeepLockFile: the process keeps the lock file between holds while this
    // object lives (see CreateNamedMutex), for a mutex taken very often.
    TSystemProcessMutex(std::string_view Name, bool KeepLockFile);
    ~TSystemProcessMutex() override;
    TSystemProcessMutex(const TSystemProcessMutex&) = delete;
    TSystemProcessMutex& operator=(const TSystemProcessMutex&) = delete;

    // Waits without limit until the calling thread owns the mutex.
    void Lock();
    void Unlock();

    uint32_t Handle = 0;
};

// Owns a TSystemProcessMutex of Name for its lifetime, locked from
// construction to destruction.
class TSystemProcessMutexHold {
public:
    explicit TSystemProcessMutexHold(std::string_view Name) : FMutex(Name) { FMutex.Lock(); }
    ~TSystemProcessMutexHold() { FMutex.Unlock(); }
    TSystemProcessMutexHold(const TSystemProcessMutexHold&) = delete;
    TSystemProcessMutexHold& operator=(const TSystemProcessMutexHold&) = delete;

private:
    TSystemProcessMutex FMutex;
};

} // namespace corvane
