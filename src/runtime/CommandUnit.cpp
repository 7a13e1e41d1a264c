/*
 * Holds the process's named locks and its thread-session pools, and measures how long threads wait
 * for them. ThreadLock and ThreadUnlock look up an entry in one static table, enter or leave its
 * critical section and, when timing is on, report slow waits and holds. ThreadSession limits
 * concurrency through a pool's semaphore, while a nesting counter lets a thread enter again
 * without a second slot. InitNamedLocks has to run first: until then lock calls return without
 * locking and the pools have no semaphore to wait on.
 */
#include "runtime/CommandUnit.h"

#include <array>
#include <atomic>
#include <mutex>

#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "platform/Ticks.h"
#include "runtime/StructureUnit.h"

namespace corvane {

TThreadSession AVThreadSessions;
TThreadSession ASThreadSessions;
TThreadSession FilterThreadSessions;
TThreadSession WebThreadSessions;
TThreadSession DBThreadSessions;
TThreadSession ISAPIThreadSessions;
TThreadSession FastISAPIThreadSessions;
TThreadSession FastCGIThreadSessions;

// The list is allocated once and never destroyed, so references to it stay usable while other
// static objects are torn down at exit.
std::deque<TNamedThreadSession>& WebNamedThreadSessions() {
    static std::deque<TNamedThreadSession>& list = *new std::deque<TNamedThreadSession>;
    return list;
}

namespace {

struct TNamedLock {
    std::atomic<TCriticalSection*> Section{nullptr};
    // Written and read only by the thread that holds the lock.
    std::string HolderTag;
    uint32_t AcquireTick = 0;
    // Guarded by the statistics lock.
    uint64_t Acquisitions = 0;
};

std::array<TNamedLock, NamedLockCount> Locks;

std::mutex& StatisticsLock() {
    static std::mutex m;
    return m;
}

// One counter per thread, so nested database calls on a thread share a single slot.
thread_local int32_t DBNesting = 0;

bool Timed(uint8_t Index) {
    const TmailStructure& s = MailSettings();
    return Index != LogWriterLock && s.PerformanceLogLevel > 0 && s.DebugLevel >= 5;
}

// A thread reads the count before it holds the named lock, so the statistics lock has to guard it.
uint64_t AcquisitionsOf(TNamedLock& l) {
    std::lock_guard<std::mutex> g(StatisticsLock());
    return l.Acquisitions;
}

// With a shared section the pool only borrows the pointer; otherwise OwnCS owns the section and CS
// points into it.
void MakePool(TThreadSession& s, TCriticalSection* shared) {
    s.Semaphore = std::make_unique<TPoolSemaphore>();
    s.Initialized = false;
    s.Info.clear();
    if (shared) {
        s.OwnCS.reset();
        s.CS = shared;
    } else {
        s.OwnCS = std::make_unique<TCriticalSection>();
        s.CS = s.OwnCS.get();
    }
}

} // namespace

void ThreadLock(uint8_t Index, std::string_view Tag) {
    if (Index >= NamedLockCount) return;
    TNamedLock& l = Locks[Index];
    TCriticalSection* cs = l.Section.load(std::memory_order_acquire);
    if (!cs) return;
    const bool timed = Timed(Index);
    uint32_t start = 0;
    uint64_t before = 0;
    if (timed) {
        start = GetTickCount();
        before = AcquisitionsOf(l);
    }
    cs->Enter();
    if (!timed) {
        // Zero marks this hold as untimed, so ThreadUnlock does not measure from an earlier
        // holder's tick if timing is switched on meanwhile.
        l.AcquireTick = 0;
        return;
    }
    // Reporting never keeps the caller from its lock.
    try {
        l.HolderTag.assign(Tag);
        l.AcquireTick = GetTickCount();
        // This thread's own entry is added only further down, so the difference is the number of
        // timed entries recorded during the wait: 40 before and 43 now gives 3.
        const uint64_t others = AcquisitionsOf(l) - before;
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms.
        const uint32_t waited = l.AcquireTick - start;
        if (PerformanceThresholdExceeded(waited))
            LogPerformance(waited,
                           SafeFormat("waiting for ThreadLock(%d) %s, waited for %d instances",
                                      {int32_t(Index), std::string(Tag), static_cast<int64_t>(others)}),
                           false);
        std::lock_guard<std::mutex> g(StatisticsLock());
        ++l.Acquisitions;
    } catch (...) {
    }
}

void ThreadUnlock(uint8_t Index) {
    if (Index >= NamedLockCount) return;
    TNamedLock& l = Locks[Index];
    TCriticalSection* cs = l.Section.load(std::memory_order_acquire);
    if (!cs) return;
    // Both tests are needed: the tick shows that the entry was timed, and Timed that reporting is
    // still on.
    if (l.AcquireTick != 0 && Timed(Index)) {
        try {
            const uint32_t held = GetTickCount() - l.AcquireTick;
            if (PerformanceThresholdExceeded(held))
                LogPerformance(held, SafeFormat("ThreadLock(%d) %s", {int32_t(Index), l.HolderTag}), false);
        } catch (...) {
        }
    }
    // Comes after the report because HolderTag and AcquireTick belong to the holder, and outside
    // the try so that a failed report still releases the lock.
    cs->Leave();
}

TCriticalSection* NamedLockSection(uint8_t Index) {
    return Index < NamedLockCount ? Locks[Index].Section.load(std::memory_order_acquire) : nullptr;
}

void InitNamedLocks(bool Create) {
    for (TNamedLock& l : Locks) {
        if (Create) {
            // An existing section is kept on a repeated call, so pointers handed out by
            // NamedLockSection stay valid. The release store pairs with the acquire loads in
            // ThreadLock and ThreadUnlock.
            if (!l.Section.load()) l.Section.store(new TCriticalSection, std::memory_order_release);
            l.HolderTag.clear();
            l.AcquireTick = 0;
            std::lock_guard<std::mutex> g(StatisticsLock());
            l.Acquisitions = 0;
        } else {
            delete l.Section.exchange(nullptr);
        }
    }
    if (!Create) return;
    MakePool(AVThreadSessions, nullptr);
    MakePool(ASThreadSessions, nullptr);
    MakePool(FilterThreadSessions, nullptr);
    MakePool(WebThreadSessions, nullptr);
    // Must follow the loop above, which creates lock 5; with a null pointer MakePool would give
    // this pool a section of its own.
    MakePool(DBThreadSessions, NamedLockSection(5));
    MakePool(ISAPIThreadSessions, nullptr);
    MakePool(FastISAPIThreadSessions, nullptr);
    MakePool(FastCGIThreadSessions, nullptr);
}

// Only the outermost pair touches the semaphore. Two nested entries take Nesting from 0 to 1 to 2,
// and of the two leaves only the one that finds 1 gives the slot back.
bool ThreadSession(TThreadSession& Session, bool Enter, int32_t& Nesting, std::string_view Info, uint32_t TimeOut) {
    if (!Enter) {
        if (Nesting-- == 1 && Session.Semaphore) Session.Semaphore->Leave();
        return true;
    }
    if (Nesting == 0 && Session.Semaphore) {
        const bool timed = MailSettings().PerformanceLogLevel > 0;
        const uint32_t start = timed ? GetTickCount() : 0;
        const bool entered = Session.Semaphore->Enter(TimeOut);
        if (timed) {
            const uint32_t elapsed = GetTickCount() - start;
            if (PerformanceThresholdExceeded(elapsed))
                LogPerformance(elapsed,
                               SafeFormat(entered ? "waiting for ThreadSession(%s)" : "timeout waiting for ThreadSession(%s)",
                                          {GetThreadSessionName(Session)}),
                               false);
        }
        // Returns before Nesting is raised, so a caller that timed out must not make the matching
        // leave call.
        if (!entered) return false;
    }
    ++Nesting;
    // Nested entries replace the text as well, since this step does not depend on having taken a
    // slot.
    if (!Info.empty() && Session.CS) {
        TSectionGuard g(*Session.CS);
        Session.Info.assign(Info);
    }
    return true;
}

bool DBThreadSession(bool Enter) { return ThreadSession(DBThreadSessions, Enter, DBNesting, {}, 0); }

int32_t DBThreadSessionNesting() { return DBNesting; }

// Pools are recognised by address, so a copy or an unlisted pool gets the empty name.
std::string GetThreadSessionName(const TThreadSession& Session) {
    if (&Session == &AVThreadSessions) return "AVThreadSession";
    if (&Session == &ASThreadSessions) return "ASThreadSession";
    if (&Session == &FilterThreadSessions) return "FilterThreadSession";
    if (&Session == &WebThreadSessions) return "WebThreadSession";
    if (&Session == &DBThreadSessions) return "DBThreadSession";
    if (&Session == &ISAPIThreadSessions) return "ISAPISession";
    if (&Session == &FastISAPIThreadSessions) return "FastISAPISession";
    if (&Session == &FastCGIThreadSessions) return "FastCGISession";
    int32_t counted = 0;
    for (const TNamedThreadSession& entry : WebNamedThreadSessions()) {
        if (entry.Number < 0 || !entry.Session.Initialized) continue;
        if (&entry.Session == &Session) return entry.Name;
        // The comparison comes before this count, so the hundredth entry in use is still checked;
        // skipped entries do not count.
        if (++counted == 100) break;
    }
    return std::string();
}

void InitCommandUnit() { InitNamedLocks(true); }

void FiniCommandUnit() {
    // The locks stay until the process ends: other units' shut-down may
    // still take them. The pools' texts and the holder tags go.
    for (TThreadSession* s :
         {&AVThreadSessions, &ASThreadSessions, &FilterThreadSessions, &WebThreadSessions, &DBThreadSessions,
          &ISAPIThreadSessions, &FastISAPIThreadSessions, &FastCGIThreadSessions})
        s->Info.clear();
    for (TNamedLock& l : Locks) l.HolderTag.clear();
}

} // namespace corvane
