#include "runtime/KeptProcessMutexes.h"

#include <algorithm>

#include "platform/NamedMutex.h"
#include "platform/Process.h"

namespace corvane {

TKeptProcessMutexes::~TKeptProcessMutexes() {
    for (const TEntry& e : FList) CloseNamedMutex(e.Handle);
}

uint32_t TKeptProcessMutexes::Take(std::string_view Name) {
    TSectionGuard guard(FLock);
    auto it = std::find_if(FList.begin(), FList.end(), [&](const TEntry& e) { return e.Name == Name; });
    if (it == FList.end()) {
        const uint32_t handle = CreateNamedMutex(Name, /*KeepLockFile=*/true);
        if (handle == 0) return 0;
        FList.insert(FList.begin(), TEntry{std::string(Name), handle, 0});
        it = FList.begin();
    } else {
        std::rotate(FList.begin(), it, it + 1);
        it = FList.begin();
    }
    ++it->Users;
    const uint32_t handle = it->Handle;
    CloseUnusedBeyond(FLimit);
    return handle;
}

void TKeptProcessMutexes::Put(uint32_t Handle) {
    TSectionGuard guard(FLock);
    for (TEntry& e : FList)
        if (e.Handle == Handle) {
            --e.Users;
            return;
        }
}

void TKeptProcessMutexes::CloseUnused() {
    TSectionGuard guard(FLock);
    CloseUnusedBeyond(0);
}

// From the least recently taken up; a handle in use stays even beyond the
// limit, as closing it would take the lock from under its holder.
void TKeptProcessMutexes::CloseUnusedBeyond(size_t Limit) {
    for (size_t i = FList.size(); FList.size() > Limit && i-- > 0;)
        if (FList[i].Users == 0) {
            CloseNamedMutex(FList[i].Handle);
            FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(i));
        }
}

TKeptProcessMutexHold::TKeptProcessMutexHold(TKeptProcessMutexes& Kept, std::string_view Name)
    : FKept(Kept), FHandle(Kept.Take(Name)) {
    if (FHandle != 0) WaitForNamedMutex(FHandle, INFINITE);
}

TKeptProcessMutexHold::~TKeptProcessMutexHold() {
    if (FHandle == 0) return;
    ReleaseNamedMutex(FHandle);
    FKept.Put(FHandle);
}

} // namespace corvane
