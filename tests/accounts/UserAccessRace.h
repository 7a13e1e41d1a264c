#pragma once
// One side of the two-process last-access test: Count passes, each
// recording one field of one account at a time of its own and storing it at
// once, then reading the account's values back from its file. The other
// process does the same with another field; a store that read the file
// before the other side's write and wrote after it would put back the old
// value of the other side's field, which that side then finds.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "accounts/UserAccess.h"
#include "platform/DateTime.h"
#include "platform/Ticks.h"

namespace corvane::testing {

inline std::atomic<TDateTime>& RaceClockValue() {
    static std::atomic<TDateTime> value{0};
    return value;
}
inline TDateTime RaceClock() { return RaceClockValue().load(); }
// Holds each store between its read and its write a little, so that the
// stores of the two sides meet there often.
inline void RaceMergePause() { Sleep(1); }

// The time of pass I of a side: Base plus I seconds.
inline TDateTime RacePassTime(TDateTime Base, int I) { return Base + I / 86400.0; }

// Runs the passes for the account of MailBoxPath with Kind (sent or
// received); the number of passes after which the side's own value was not
// the one it had just stored.
inline int RunUserAccessRace(const std::string& MailBoxPath, int32_t Kind, TDateTime Base, int Count) {
    auto account = std::make_unique<TUserSetting>();
    std::memset(account.get(), 0, sizeof *account);
    account->Attribute = aaUser;
    account->Alias = "race";
    account->MailBox = "race";
    account->MailBoxPath = MailBoxPath;
    SetUserAccessClockForTesting(RaceClock);
    SetUserAccessMergeHookForTesting(RaceMergePause);
    int lost = 0;
    TUserAccess* access = TUserAccess::GetInstance();
    const uint32_t first = access->StorePasses();
    for (int i = 1; i <= Count; ++i) {
        const TDateTime when = RacePassTime(Base, i);
        RaceClockValue() = when;
        SetUserAccess(*account, Kind, {});
        access->Flush();
        TUserAccessInfo info;
        if (!access->WaitForStorePasses(first + static_cast<uint32_t>(i), 60000) ||
            !access->GetUserInfo(*account, info)) {
            lost = -1;
            break;
        }
        if ((Kind == uakSent ? info.LastSent : info.LastReceived) != when) ++lost;
    }
    SetUserAccessClockForTesting(nullptr);
    SetUserAccessMergeHookForTesting(nullptr);
    return lost;
}

} // namespace corvane::testing
