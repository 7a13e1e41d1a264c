#pragma once
// Small routines the services share: the system sender address, URLs of the
// local web server, compressed data carried as Base64, the SMS hand-over to
// the control service, schedule tests for timed tasks, a tiny Boolean
// condition language, the anti-virus active-update trigger and a few text
// splitters.
//
// Everything reads the live settings record without a lock, as every service
// does. The routines keep no state but the last message file the active-
// update trigger looked at (guarded); all may run on any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace corvane {

// ---- Schedules ----

enum TScheduleType : uint8_t { stEvery = 0, stOnce = 1, stDisabled = 2, stMonthlyEvery = 3, stMonthlyOnce = 4 };

#pragma pack(push, 1)
// One item of a schedule, stored inside configuration records.
struct TItemSchedule {
    // Sunday first. For the monthly types bytes 0 to 3 are a little-endian
    // mask in which bit d (1 to 31) allows day d of the month.
    uint8_t WeekDays[7];
    uint8_t ScheduleType;  // TScheduleType
    TDateTime OnceAt;      // time of day (hour, minute) of the once types
    int32_t Every;         // seconds between runs of the every types
    uint8_t WholeDay;      // no time window
    uint8_t Reserved21[3];
    TDateTime Between[2];  // start and end time of day of the window
};
struct TSchedule {
    uint16_t Count;  // items in use
    uint8_t ForceDial;
    uint8_t Dummy;
    TItemSchedule Item[7];
};
#pragma pack(pop)
static_assert(sizeof(TItemSchedule) == 40);
static_assert(sizeof(TSchedule) == 284);

TDateTime SecondsToDays(double Seconds);
// Days[d - 1] is bit d of the item's first 32 bits, d = 1 to 31.
void UnpackDayBits(const TItemSchedule& Item, bool (&Days)[31]);
// Whether the item is due now. The every types start counting at the first
// call (a LastRun of 0 becomes now); the once types are due in the minute
// that equals OnceAt, once per minute of LastRun. The caller records runs.
bool IsScheduleItemDue(TDateTime& LastRun, const TItemSchedule& Item);
// The same at the local time Now.
bool IsScheduleItemDueAt(TDateTime& LastRun, const TItemSchedule& Item, TDateTime Now);
// Any of the first Count items is due.
bool IsScheduleDue(TDateTime& LastRun, const TSchedule& Schedule);
bool IsScheduleDueAt(TDateTime& LastRun, const TSchedule& Schedule, TDateTime Now);

// ---- Conditions ----

// A text of one-byte operands (0 false, 1 true) joined by "&" and "|", with
// "(" and ")" for grouping; operators have equal precedence and apply from
// left to right. False for an empty text and for nesting deeper than
// MaxConditionDepth.
bool EvaluateConditionString(std::string_view Text);
constexpr int32_t MaxConditionDepth = 256;
// One token: the operator ("&" when IsAnd, else "|") when WithOperator, then
// OpenCount "(", the truth byte and CloseCount ")".
void AppendConditionToken(uint8_t Truth, bool IsAnd, int32_t OpenCount, int32_t CloseCount, bool WithOperator,
                          std::string& Result);

// ---- Addresses and URLs ----

// The system sender: display name (an RFC 2047 word when it holds 8-bit
// bytes), a space and "<mailbox@domain>"; the primary domain when Domain is
// empty.
void GetMailerDaemonAddress(std::string_view Domain, std::string& Result);
// A URL of the local web server: "https://" or "http://", User + "@" when
// given, Host (the server name when empty) and ":port" unless the port is
// the scheme's default or 0; a port in Host wins over the settings' port.
// Path is appended.
void BuildServerURL(std::string_view Path, bool Secure, std::string_view Host, std::string_view User,
                    std::string& Result);
// Configured when not empty (with a final "/" ensured by TrailingSlash),
// else BuildServerURL (Path, Secure).
void GetBaseURL(std::string_view Configured, std::string_view Path, bool Secure, bool TrailingSlash,
                std::string& Result);
// AddSlash: URL with a final "/". Otherwise URL cut to scheme and host (with
// DropScheme, to the host only).
std::string NormalizeURL(std::string_view URL, bool AddSlash, bool DropScheme);

// ---- Data and text ----

// Count bytes of Buffer as a zlib stream, Base64-encoded.
void CompressToBase64(const void* Buffer, int32_t Count, std::string& Result);
// Base64-decodes and inflates Text (data that does not inflate is taken as
// it is) and copies at most Size bytes into Buffer. Always True.
bool DecompressFromBase64(std::string_view Text, void* Buffer, int32_t Size);
// While the text holds an LF and its fourth byte is "-", drops its first
// line: a multi-line server reply keeps its last line.
void StripReplyContinuationLines(std::string& Text);
// The text before the first ";", or the whole list.
std::string GetPrimaryAlias(std::string_view List);
// "Subject: x" LF body gives x and body; any other text gives its first line
// as subject and itself as body. All trimmed. Always True.
bool SplitSubjectAndBody(std::string_view Text, std::string& Subject, std::string& Body);

// ---- Hand-overs ----

// Hands an SMS to the control service's HTTP SMS interface; Number may carry
// "?name=value" parameters for the gateway. False when Text is empty or the
// call fails.
bool SendSMSThroughControlService(std::string_view Number, std::string_view Text, std::string_view Sender,
                                  std::string_view User, std::string_view MessageId, std::string_view Name);
// The request text SendSMSThroughControlService hands over.
std::string BuildSMSRequest(std::string_view Number, std::string_view Text, std::string_view Sender,
                            std::string_view User, std::string_view MessageId, std::string_view Name);
constexpr uint32_t SMSHandOverTimeOut = 30000;
// A message whose subject begins "Antivirus Active Update" (any case) counts
// one more active update in the settings, saves them and asks the control
// service (window message 0x500) to fetch the update; the outcome is logged.
// False for any other message, for the file looked at last time, and when
// the control service could not be asked.
bool ProcessAntivirusActiveUpdate(std::string_view MessageFile);

} // namespace corvane
