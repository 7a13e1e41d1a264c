#pragma once
// Values that carry their own lock, and the table of named locks.
//
// TCSVar<T> is a critical section holding one value: every read or write of
// Value takes the section for the copy only. TCSBoolean, TCSAnsiString and
// TCSinteger add TestSet, an atomic compare-and-store. TCSAnsiStringList is a
// table of named locks: Lock(Name) blocks while another thread holds a name
// equal to Name without regard to case; names are re-entrant for their
// owning thread and must be unlocked by it, once per Lock.
// All operations are thread-safe; objects are not copyable.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/SyncObjs.h"

namespace corvane {

class TAnsiStringList;

// Notice handler: sender and text.
using TOnLog = std::function<void(TObject* Sender, const std::u16string& Msg)>;

template <typename T>
class TCSVar : public TCriticalSection {
public:
    // Plain creation: False, empty or 0.
    TCSVar() : FValue() {}
    // CreateValue.
    explicit TCSVar(T AValue) : FValue(std::move(AValue)) {}

    T Value() {
        TGuard g(*this);
        return FValue;
    }
    void SetValue(T AValue) {
        TGuard g(*this);
        FValue = std::move(AValue);
    }
    // Set before the value is shared; read without the lock.
    const TOnLog& OnLog() const { return FOnLog; }
    void SetOnLog(TOnLog Handler) { FOnLog = std::move(Handler); }

protected:
    using TGuard = TSectionGuard;
    T FValue;
    TOnLog FOnLog;
};

class TCSBoolean : public TCSVar<bool> {
public:
    using TCSVar::TCSVar;
    // Sets the value to True; True only for the caller that found it False.
    bool TestSet();
};

class TCSAnsiString : public TCSVar<std::string> {
public:
    using TCSVar::TCSVar;
    // Stores AValue when it differs (case-sensitive); True when it was stored.
    bool TestSet(const std::string& AValue);
};

class TCSinteger : public TCSVar<int32_t> {
public:
    using TCSVar::TCSVar;
    // Stores AValue when it differs and, with the lock still held, hands
    // "Critical section (TCSinteger), new integer value: <n>" to OnLog.
    // True when it was stored.
    bool TestSet(int32_t AValue);

private:
    // The lock table keeps its counts in FValue under the table's lock: the
    // entry's own section is the named lock and may be held by another thread.
    friend class TCSAnsiStringList;
};

// Table of named locks; each name in use is a line of an owned list whose
// object is a TCSinteger: its section is the named lock, its value the
// number of threads holding or waiting for the name.
class TCSAnsiStringList : public TCriticalSection {
public:
    TCSAnsiStringList();
    // Frees every entry; no thread may hold or wait for a name any more.
    ~TCSAnsiStringList() override;

    // Takes the named lock, waiting (without holding the table) while
    // another thread has it.
    void Lock(std::string_view AStr);
    // Releases the named lock; a name not in the table is ignored. The
    // entry goes when no thread holds or waits for it any more.
    void Unlock(std::string_view AStr);
    // True while some thread holds or waits for the name.
    bool Locked(std::string_view AStr);

private:
    std::unique_ptr<TAnsiStringList> FValue;
};

} // namespace corvane
