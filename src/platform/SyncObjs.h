#pragma once
// Synchronisation objects of the platform: the critical section that guarded
// values and lock tables derive from, and events. A critical section is
// recursive and owned by a thread: the thread that entered it must leave it,
// as often as it entered. Thread-safe by nature; objects are not copyable.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/SysUtils.h"

namespace corvane {

enum class TWaitResult : uint8_t { wrSignaled, wrTimeout, wrAbandoned, wrError };

class TSynchroObject : public TObject {
public:
    TSynchroObject() = default;
    TSynchroObject(const TSynchroObject&) = delete;
    TSynchroObject& operator=(const TSynchroObject&) = delete;
    virtual void Acquire() {}
    virtual void Release() {}
    // Waits up to Timeout ms (0xFFFFFFFF: no limit) for the object.
    virtual TWaitResult WaitFor(uint32_t Timeout) {
        (void)Timeout;
        return TWaitResult::wrError;
    }
};

class TCriticalSection : public TSynchroObject {
public:
    void Acquire() override { FSection.lock(); }
    void Release() override { FSection.unlock(); }
    // Enters within Timeout ms; wrSignaled when entered (then Release it),
    // wrTimeout otherwise.
    TWaitResult WaitFor(uint32_t Timeout) override;
    void Enter() { Acquire(); }
    void Leave() { Release(); }
    // Enters without waiting; True when entered.
    bool TryEnter() { return FSection.try_lock(); }

private:
    std::recursive_timed_mutex FSection;
};

// An event: signalled by SetEvent, cleared by ResetEvent. A manual-reset
// event stays signalled and lets every waiter through; an auto-reset event
// lets one waiter through and clears itself.
class TEvent : public TSynchroObject {
public:
    TEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset), FSignaled(InitialState) {}
    void SetEvent();
    void ResetEvent();
    // Waits up to Timeout ms (0: only tests; 0xFFFFFFFF: no limit);
    // wrSignaled or wrTimeout.
    TWaitResult WaitFor(uint32_t Timeout) override;
    void Acquire() override { WaitFor(0xFFFFFFFFu); }
    void Release() override { SetEvent(); }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    const bool FManualReset;
    bool FSignaled;
};

// A manual-reset event that starts cleared.
class TSimpleEvent : public TEvent {
public:
    TSimpleEvent() : TEvent(true, false) {}
};

// Holds a synchronisation object for the life of the guard.
class TSectionGuard {
public:
    explicit TSectionGuard(TSynchroObject& s) : FObject(s) { FObject.Acquire(); }
    ~TSectionGuard() { FObject.Release(); }
    TSectionGuard(const TSectionGuard&) = delete;
    TSectionGuard& operator=(const TSectionGuard&) = delete;

private:
    TSynchroObject& FObject;
};

} // namespace corvane
