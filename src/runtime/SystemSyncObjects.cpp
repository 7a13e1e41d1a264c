#include "runtime/SystemSyncObjects.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "lib/StringUnit.h"
#include "platform/LastError.h"
#include "platform/LockFiles.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/Ticks.h"

namespace corvane {

// ---- TDirectoryLock ----

TDirectoryLock::TDirectoryLock(std::string_view Path, std::string_view LFile, std::string_view LName)
    : LockFileName(std::string(Path) + std::string(LFile.empty() ? std::string_view("dir.lock") : LFile)),
      LockName(LName) {}

TDirectoryLock::~TDirectoryLock() = default;

bool TDirectoryLock::Enter(bool Wait) {
    if (Wait)
        CS.Enter();
    else if (!CS.TryEnter())
        return false;
    uint32_t delay = 100;
    int32_t unopenable = 0;
    for (;;) {
        // The name is in the system code page, as the lock files always were.
        LockFile = CreateLockFile(LockFileName, /*UTF8=*/false);
        if (LockFile >= 0) return true;
        // Only another holder is worth waiting for without end: a file that
        // cannot be made at all (folder missing, access denied) would hang
        // the caller for good, so such a wait gives up after a few tries.
        unopenable = GetLastError() == ERROR_SHARING_VIOLATION ? 0 : unopenable + 1;
        if (!Wait || unopenable > MaxUnopenableTries) {
            CS.Leave();
            return false;
        }
        Sleep(delay);
        if (delay > 20) delay -= 10;
    }
}

void TDirectoryLock::Leave() {
    if (LockFile >= 0) ReleaseLockFile(LockFile);
    LockFile = -1;
    CS.Leave();
}

// ---- TPoolSemaphore ----

namespace {

// Whole days and the minute of the day (0 to 1439) of a date-time, taken
// from the value rounded to the millisecond, so that an instant computed as
// "a minute earlier" does not fall a hair short into the minute before.
void DayAndMinute(TDateTime T, int32_t& Day, int32_t& Minute) {
    constexpr int64_t msPerDay = 86400000;
    const int64_t ms = std::llround(T * static_cast<double>(msPerDay));
    int64_t day = ms / msPerDay;
    if (ms % msPerDay < 0) --day;
    Day = static_cast<int32_t>(day);
    Minute = static_cast<int32_t>((ms - day * msPerDay) / 60000);
}

} // namespace

TPoolSemaphore::TPoolSemaphore() = default;
TPoolSemaphore::~TPoolSemaphore() = default;

bool TPoolSemaphore::SetLimit(int32_t Limit) {
    TSectionGuard g(CS);
    if (Counter == -1 && Limit > 0) Counter = Limit;
    return true;
}

void TPoolSemaphore::RecycleEvent(std::unique_ptr<TSimpleEvent> Event) {
    if (!Event || EventPool.size() >= MaxSpareEvents) return;
    Event->ResetEvent();
    EventPool.push_back(std::move(Event));
}

std::unique_ptr<TSimpleEvent> TPoolSemaphore::TakeFromList(TSimpleEvent* Event) {
    for (auto it = List.begin(); it != List.end(); ++it)
        if (it->get() == Event) {
            std::unique_ptr<TSimpleEvent> e = std::move(*it);
            List.erase(it);
            return e;
        }
    return nullptr;
}

bool TPoolSemaphore::Enter(uint32_t TimeOut) {
    int32_t noted;
    {
        TSectionGuard g(CS);
        noted = Counter;
        ++InsideCounter;
        MaxConcurentCount = std::max(MaxConcurentCount, InsideCounter);
    }
    if (noted == -1) return true;
    TSimpleEvent* event = nullptr;
    // Noted before the event is listed, so that the wait counts from a time
    // no later than the moment a Leave could see the waiter.
    const uint32_t start = GetTickCount();
    {
        TSectionGuard g(CS);
        if (Counter > 0) {
            --Counter;
            return true;
        }
        try {
            std::unique_ptr<TSimpleEvent> e;
            if (!EventPool.empty()) {
                e = std::move(EventPool.front());
                EventPool.pop_front();
            } else {
                e = std::make_unique<TSimpleEvent>();
            }
            event = e.get();
            List.push_back(std::move(e));
        } catch (const std::bad_alloc&) {
            // Without an event there is nothing to wait on: let the caller in.
            return true;
        }
    }
    if (event->WaitFor(TimeOut == 0 ? 0xFFFFFFFFu : TimeOut) != TWaitResult::wrSignaled) {
        TSectionGuard g(CS);
        // Leave may have handed the place over just after the wait ended.
        if (event->WaitFor(0) != TWaitResult::wrSignaled) {
            RecycleEvent(TakeFromList(event));
            --InsideCounter;
            return false;
        }
    }
    NoteWaitingTime(GetTickCount() - start, Now());
    TSectionGuard g(CS);
    // Leave took the event off the list when it signalled it; it is ours now.
    RecycleEvent(std::unique_ptr<TSimpleEvent>(event));
    return true;
}

void TPoolSemaphore::Leave() {
    TSectionGuard g(CS);
    const int32_t noted = Counter;
    --InsideCounter;
    ++ProcessedCounter;
    if (noted == -1) return;
    if (!List.empty()) {
        // The place passes straight to the oldest waiter; its event goes with it.
        TSimpleEvent* e = List.front().release();
        List.pop_front();
        e->SetEvent();
    } else {
        ++Counter;
    }
}

void TPoolSemaphore::NoteWaitingTime(uint32_t WaitMs, TDateTime When) {
    if (WaitMs <= RecordedWaitMs) return;
    int32_t day, minute;
    DayAndMinute(When, day, minute);
    const int32_t ms = static_cast<int32_t>(std::min<uint32_t>(WaitMs, INT32_MAX));
    TSectionGuard g(CS);
    if (MaxWaitingDay[minute] != day) {
        MaxWaitingTime[minute] = 0;
        MaxWaitingDay[minute] = day;
    }
    MaxWaitingTime[minute] = std::max(MaxWaitingTime[minute], ms);
}

int32_t TPoolSemaphore::WaitOfMinute(TDateTime Instant) {
    int32_t day, minute;
    DayAndMinute(Instant, day, minute);
    TSectionGuard g(CS);
    return MaxWaitingDay[minute] == day ? MaxWaitingTime[minute] : 0;
}

std::string TPoolSemaphore::GetWaitingTimeLog(int32_t Mins) { return GetWaitingTimeLog(Mins, Now()); }

std::string TPoolSemaphore::GetWaitingTimeLog(int32_t Mins, TDateTime NowTime) {
    std::string r;
    for (int32_t i = 0; i < Mins; ++i) {
        const TDateTime t = NowTime - (Mins - i) / 1440.0;
        r += FormatDateTimeA("hh:mm", t) + "=" + IntToStrA(WaitOfMinute(t)) + "ms. ";
    }
    return r;
}

int32_t TPoolSemaphore::GetMaxWaitingTime(int32_t Mins) { return GetMaxWaitingTime(Mins, Now()); }

int32_t TPoolSemaphore::GetMaxWaitingTime(int32_t Mins, TDateTime NowTime) {
    int32_t r = 0;
    for (int32_t i = 0; i < Mins; ++i) r = std::max(r, WaitOfMinute(NowTime - (Mins - i) / 1440.0));
    return r;
}

int32_t TPoolSemaphore::GetCounter() {
    TSectionGuard g(CS);
    return Counter;
}
int32_t TPoolSemaphore::GetInsideCounter() {
    TSectionGuard g(CS);
    return InsideCounter;
}
int32_t TPoolSemaphore::GetProcessedCounter() {
    TSectionGuard g(CS);
    return ProcessedCounter;
}
int32_t TPoolSemaphore::GetMaxConcurentCount() {
    TSectionGuard g(CS);
    return MaxConcurentCount;
}
int32_t TPoolSemaphore::GetWaitingCount() {
    TSectionGuard g(CS);
    return static_cast<int32_t>(List.size());
}
int32_t TPoolSemaphore::GetSpareEventCount() {
    TSectionGuard g(CS);
    return static_cast<int32_t>(EventPool.size());
}

// ---- TSystemProcessMutex ----

TSystemProcessMutex::TSystemProcessMutex(std::string_view Name) : Handle(CreateNamedMutex(Name)) {}
TSystemProcessMutex::TSystemProcessMutex(std::string_view Name, bool KeepLockFile)
    : Handle(CreateNamedMutex(Name, KeepLockFile)) {}

TSystemProcessMutex::~TSystemProcessMutex() {
    if (Handle != 0) CloseNamedMutex(Handle);
}

void TSystemProcessMutex::Lock() {
    if (Handle != 0) WaitForNamedMutex(Handle, INFINITE);
}

void TSystemProcessMutex::Unlock() {
    if (Handle != 0) ReleaseNamedMutex(Handle);
}

} // namespace corvane
