/*
 * Every operation here holds the object's own critical section, so a test and the store that
 * follows it form one step for other threads. The table of named locks uses two levels: its own
 * section guards the list and the counts, while each entry's section is the lock that callers wait
 * for. Lock counts the caller in before it waits, and Unlock counts it out and frees an entry
 * nobody needs.
 */
#include "lib/GuardedValues.h"

#include "lib/AnsiStrings.h"
#include "lib/StringUnit.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"

namespace corvane {

bool TCSBoolean::TestSet() {
    TSectionGuard g(*this);
    if (FValue) return false;
    FValue = true;
    return true;
}

bool TCSAnsiString::TestSet(const std::string& AValue) {
    TSectionGuard g(*this);
    if (FValue == AValue) return false;
    FValue = AValue;
    return true;
}

bool TCSinteger::TestSet(int32_t AValue) {
    TSectionGuard g(*this);
    if (FValue == AValue) return false;
    FValue = AValue;
    const std::string msg = SafeFormat("Critical section (%s), new integer value: %d", {"TCSinteger", AValue});
    if (FOnLog) FOnLog(this, AnsiToWide(msg));
    return true;
}

TCSAnsiStringList::TCSAnsiStringList() : FValue(std::make_unique<TAnsiStringList>()) {
    FValue->SetDuplicates(dupIgnore);
    FValue->SetCaseSensitive(false);
}

TCSAnsiStringList::~TCSAnsiStringList() {
    TSectionGuard g(*this);
    // Deleting from the end keeps the indexes still to be visited unchanged.
    for (int32_t i = FValue->GetCount() - 1; i >= 0; --i) {
        delete static_cast<TCSinteger*>(FValue->GetObject(i));
        FValue->Delete(i);
    }
}

void TCSAnsiStringList::Lock(std::string_view AStr) {
    TCSinteger* entry;
    {
        TSectionGuard g(*this);
        if (!FValue) throw EAssertionFailed("TCSAnsiStringList.Lock: List=nil!");
        int32_t i = FValue->IndexOf(AStr);
        if (i < 0) {
            // The unique_ptr frees the new entry if AddObject throws; ownership passes to the list
            // only after the line is in place.
            auto created = std::make_unique<TCSinteger>();
            FValue->AddObject(std::string(AStr), created.get());
            entry = created.release();
        } else {
            entry = static_cast<TCSinteger*>(FValue->GetObject(i));
        }
        // The count covers waiters, so the entry outlives this wait.
        ++entry->FValue;
    }
    // The wait happens outside the table's section, since Unlock needs that section to release the
    // name.
    entry->Acquire();
}

void TCSAnsiStringList::Unlock(std::string_view AStr) {
    TSectionGuard g(*this);
    int32_t i = FValue->IndexOf(AStr);
    if (i < 0) return;
    auto* entry = static_cast<TCSinteger*>(FValue->GetObject(i));
    entry->Release();
    // With one owner and one waiter the count is 2: the owner's Unlock leaves 1 and the entry
    // stays, the second Unlock reaches 0 and deletes it. Release has to come first, as it uses the
    // entry.
    if (--entry->FValue <= 0) {
        FValue->Delete(i);
        delete entry;
    }
}

bool TCSAnsiStringList::Locked(std::string_view AStr) {
    TSectionGuard g(*this);
    return FValue->IndexOf(AStr) >= 0;
}

} // namespace corvane
