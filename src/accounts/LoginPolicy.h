#pragma once
// The failed-login policy: wrong passwords are counted per account in
// login.dat in the account's mailbox folder, and an account is blocked for
// LoginPolicyBlockMinutes once the count reaches LoginPolicyAttempts.
//
// login.dat, exactly 24 bytes, little-endian: the failed-login count
// (unsigned 32-bit) at 0, four zero bytes, the time of the last counted
// failure (TDateTime, 8-byte double) at 8, eight zero bytes. A missing file
// is a count of 0; a shorter one fills the record from its start.
//
// Every read, update and write of a login.dat runs under one named mutex
// shared by all processes, so two wrong passwords at the same moment (in
// one process or in two) never both start from the same count.
//
// Any thread. Nothing raises: a file that cannot be read counts as missing,
// one that cannot be written leaves the count where it was.
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/AccountRecord.h"
#include "platform/DateTime.h"

namespace corvane {

#pragma pack(push, 1)
struct TLoginPolicyRecord {
    uint32_t Count;
    uint32_t Unused1;
    double Time;
    uint8_t Unused2[8];
};
#pragma pack(pop)
static_assert(sizeof(TLoginPolicyRecord) == 24);

// One run of the policy for Setting. DelayOnly: waits the block delay
// (20000 ms) unless LoginPolicyRefuse is on, and answers false. Otherwise,
// with LoginPolicyAttempts above 0 and a MailBoxPath: Failed counts a wrong
// password (logged to the authentication log once the count passes 2, or
// always with 3 attempts or fewer); the account is blocked while the count
// is at least LoginPolicyAttempts and its last counted failure is younger
// than LoginPolicyBlockMinutes; with LoginPolicyRefuse a blocked account sets
// Failed. A success (Failed false on entry) that is not blocked, or any
// success with ForceClear, deletes login.dat. Service is a TServiceType, -1
// for the running service; LogSource empty means "SYSTEM". True when the
// account is blocked.
bool LoginPolicy(const TUserSetting& Setting, bool DelayOnly, bool& Failed, std::string_view LogSource,
                 int32_t Service, bool ForceClear);

// The named mutex, shared by all processes, under which every read, update
// and write of an account's state files (login.dat, limits.dat, the quota
// warning's stamp) runs.
constexpr std::string_view AccountStateFilesMutex = "AccountStateFiles";

// The wait after a login refused for a blocked account.
constexpr uint32_t LoginBlockDelayMs = 20000;

// Source, or "SYSTEM" when empty: the source name of the log lines.
inline std::string_view LogSourceOrSystem(std::string_view Source) { return Source.empty() ? "SYSTEM" : Source; }

// The service name of log lines: GetServiceName of Service, or of the
// running service for -1.
std::string LoginServiceName(int32_t Service);

// Every wait of the account logins (the failure and block delays) goes
// through here: a sleep, or the test hook when one is installed.
void AccountLoginDelay(uint32_t Milliseconds);

// Tests only: the delay hook receives the milliseconds instead of sleeping;
// the clock replaces Now for the policy's times. nullptr restores either.
using TLoginDelayHook = void (*)(uint32_t Milliseconds);
void SetLoginDelayHookForTesting(TLoginDelayHook Hook);
void SetLoginPolicyClockForTesting(TDateTime (*Clock)());

} // namespace corvane
