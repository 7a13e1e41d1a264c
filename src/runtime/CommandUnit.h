#pragma once
// The named lock table and the thread-session pools.
//
// Every component that touches process-wide shared state serialises through
// one table of 18 named locks (index 0 to 17) instead of owning critical
// sections. A caller enters a lock with a tag naming its unit and source line
// ("CalendarDB_119"); when the performance log level setting is above 0 and
// the debug level setting is 5 or more, waits and holds are timed and slow
// ones reported through LogPerformance with the tag (never for lock 9, the
// log writer's own lock). The locks are recursive; callers that nest two of
// them take them in the same order on every path.
//
// The thread-session pools bound how many threads run a heavy kind of work
// at once (anti-virus, anti-spam, content filtering, web work, database
// work). A thread that already holds a slot of a pool never waits for a
// second one: its nesting counter, owned by the caller, counts its entries.
//
// Both are made by the unit's start-up and live until the process ends. Any
// thread may call every operation.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "platform/SyncObjs.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

constexpr uint8_t NamedLockCount = 18;
// The log writer's lock: never timed.
constexpr uint8_t LogWriterLock = 9;

// Enters named lock Index. Indices above 17, and locks not made yet, are
// ignored. Re-entry by the holder is allowed.
void ThreadLock(uint8_t Index, std::string_view Tag);
// Leaves named lock Index; bad indices and missing locks are ignored.
void ThreadUnlock(uint8_t Index);

// Holds named lock Index for the guard's life, also when the holder raises.
class TNamedLockGuard {
public:
    TNamedLockGuard(uint8_t Index, std::string_view Tag) : FIndex(Index) { ThreadLock(Index, Tag); }
    ~TNamedLockGuard() { ThreadUnlock(FIndex); }
    TNamedLockGuard(const TNamedLockGuard&) = delete;
    TNamedLockGuard& operator=(const TNamedLockGuard&) = delete;

private:
    uint8_t FIndex;
};
// Create: makes the 18 locks, clears their tags and counts, and makes the
// five thread-session pools. Otherwise frees the 18 locks (nothing may hold
// or wait for them).
void InitNamedLocks(bool Create);
// The critical section of named lock Index; null when it does not exist.
TCriticalSection* NamedLockSection(uint8_t Index);

// One pool of slots.
struct TThreadSession {
    // The slots; the service that configures the pool sets its limit.
    std::unique_ptr<TPoolSemaphore> Semaphore;
    // Guards Info: the pool's own section, or named lock 5 for the database pool.
    TCriticalSection* CS = nullptr;
    // Set by the service that sizes the pool.
    bool Initialized = false;
    // The information text of the last thread that entered with one.
    std::string Info;
    std::unique_ptr<TCriticalSection> OwnCS;
};

// The five pools: "AVThreadSession", "ASThreadSession", "FilterThreadSession",
// "WebThreadSession" and "DBThreadSession".
extern TThreadSession AVThreadSessions;
extern TThreadSession ASThreadSessions;
extern TThreadSession FilterThreadSessions;
extern TThreadSession WebThreadSessions;
extern TThreadSession DBThreadSessions;

// The web service's pools: the three its settings keep ("ISAPISession",
// "FastISAPISession", "FastCGISession") and its named pool list. The web
// service sizes them and fills the list while it starts, before any thread
// enters them; the list is read without a lock.
extern TThreadSession ISAPIThreadSessions;
extern TThreadSession FastISAPIThreadSessions;
extern TThreadSession FastCGIThreadSessions;
struct TNamedThreadSession {
    std::string Name;
    int32_t Number = -1;  // negative: an entry not in use
    TThreadSession Session;
};
// Entries stay where they are as the list grows.
std::deque<TNamedThreadSession>& WebNamedThreadSessions();

// Enters (Enter) or leaves one slot of Session. Entering waits only when
// Nesting is 0, up to TimeOut ms (0: without limit), and then raises Nesting;
// a non-empty Info becomes the pool's Info. Leaving lowers Nesting and gives
// the slot back when it reaches 0. False only when entering timed out; then
// Nesting is unchanged and nothing is held.
bool ThreadSession(TThreadSession& Session, bool Enter, int32_t& Nesting, std::string_view Info, uint32_t TimeOut);
// ThreadSession on the database pool with the calling thread's own nesting
// counter, no info and no time limit. Every database access is bracketed by
// DBThreadSession(true) and DBThreadSession(false).
bool DBThreadSession(bool Enter);
// The calling thread's database nesting counter.
int32_t DBThreadSessionNesting();
// The pool's name: one of the five, one of the web service's three, or the
// name of an entry of the named pool list among its first 100 entries in
// use (a number not negative, the pool initialised); else empty.
std::string GetThreadSessionName(const TThreadSession& Session);

// Unit start-up and shut-down.
void InitCommandUnit();
void FiniCommandUnit();

} // namespace corvane
