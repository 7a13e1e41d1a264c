#pragma once
// The small per-account files of delivery and login, and the size questions
// asked at delivery: the daily send counters (limits.dat, per account and
// per domain folder), the mailbox and domain quotas with the close-to-quota
// warning and its stamp, the inbox message-count limit, the access recorder,
// the activity marker (active.dat) and the password age (passchg.dat).
// Folder sizes and counts come from the folder-size cache; without one they
// read as 0.
//
// limits.dat, exactly 16 bytes, little-endian: the day (TDateTime, the date
// without time) at 0, the messages counted that day (unsigned 32-bit) at 8,
// the kilobytes counted that day (unsigned 32-bit) at 12. A record of another
// day counts as all zero; a shorter file fills the record from its start.
//
// Every read, update and write of limits.dat, and the quota warning's
// decision with its stamp, runs under AccountStateFilesMutex, so two
// deliveries at once (in one process or in two) never start from the same
// count nor both send the warning.
//
// Any thread. Nothing raises: a file that cannot be read counts as missing,
// one that cannot be written is skipped.
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/AccountRecord.h"
#include "platform/DateTime.h"

namespace corvane {

#pragma pack(push, 1)
struct TSendLimitsRecord {
    double Day;
    uint32_t Messages;
    uint32_t Kilobytes;
};
#pragma pack(pop)
static_assert(sizeof(TSendLimitsRecord) == 16);

// Adds Count messages of Size bytes each to today's counters in the
// account's limits.dat and, with ApplyDomainLimits and a DomainFolder, in
// MailRoot + DomainFolder + "\limits.dat". The bytes are summed in 64 bits
// and the counters stop at their 32-bit top instead of wrapping; a Count
// below 1 adds nothing (the day still moves on).
void UpdateSendLimits(const TUserSetting& Setting, std::string_view DomainFolder, int32_t Count, uint32_t Size);

// Today's counters of a limits.dat (all zero for another day, a missing or
// unreadable file): what the send-limit checks compare.
TSendLimitsRecord ReadSendLimits(std::string_view FileName);

// False when a message of MessageSize bytes would take the mailbox over its
// limit (Properties.MaxBoxSize when MaxBox is on, else with
// UseDomainMailboxLimit the domain's UserMailbox; kilobytes, refused only
// when (size + MessageSize) div 1024 is above it) or, with DomainDiskQuota,
// the domain over its disk quota. Domain is replaced by the name of the
// record's TrueDomainIndex when that is set. With QuotaWarningPercent, an
// accepted delivery runs the close-to-quota warning for Address.
bool CheckAccountQuota(const TUserSetting& Setting, std::string_view Address, std::string_view Domain,
                       int64_t MessageSize);

// The close-to-quota warning of a mailbox at Usage percent (Threshold above
// 100 counts as 100): at or above Threshold the warning goes to Address (and
// ";" AlternateEmail) once, or once per QuotaWarningInterval hours, and the
// stamp ("ts_flags.dat" in the mailbox folder) records it; below Threshold a
// set stamp is reset. Without a sender installed nothing is sent and the
// stamp stays, so the warning goes out once a sender is there.
void QuotaWarning(const TUserSetting& Setting, int32_t Threshold, int32_t Usage, std::string_view Address);

// False when the mailbox's "inbox" folder holds more messages than
// InboxCountLimit (0: no limit).
bool CheckInboxCountLimit(const TUserSetting& Setting);

// SetUserAccess and its access kinds: UserAccess.h.

// Touch: creates Path anew (its folder too when missing), holding Content
// when given, and answers 0. Otherwise the days (with fraction) since Path
// was last written; 0 when it is missing or its time cannot be read.
double FileAgeDays(std::string_view Path, bool Touch, const std::string* Content);

// The DOS date-time (1980-01-01 00:00) that marks a password that must be
// changed, as the last-write time of passchg.dat.
constexpr int32_t ForcedPasswordChangeFileDate = 0x210000;

// The password age of an account with AuthMode amStandard while
// PasswordExpiry is on (false otherwise). Test: with PasswordExpiryDays above
// 0, whether the password has expired (today after the date of passchg.dat's
// time plus the days; DaysLeft receives the days that remain, negative once
// past); a missing passchg.dat is made and dated like the first other file
// of the mailbox folder. With PasswordExpiryDays 0 or less, whether a change
// is forced. Not Test: restarts the age (passchg.dat written now, or dated
// ForcedPasswordChangeFileDate with ForceChange) and answers true.
bool TouchPasswordChange(const TUserSetting& Setting, bool Test, int32_t* DaysLeft, bool ForceChange);

// The mail subsystem sends the close-to-quota warning of a mailbox to
// Recipients (";"-separated) for Address. nullptr: no sender.
using TQuotaWarningSender = void (*)(std::string_view Recipients, std::string_view Address);
void SetQuotaWarningSender(TQuotaWarningSender Sender);

// Tests only: replaces Now for the day of the counters, the warning
// interval, file ages and the password's today; nullptr restores it.
void SetAccountLimitsClockForTesting(TDateTime (*Clock)());

} // namespace corvane
