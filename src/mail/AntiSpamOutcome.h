#pragma once
// The anti-spam outcome of a message: the message's spam score turned into
// a spam action per recipient, whether anti-spam applies to an address at
// all, the spam tag in the subject of spam copies, and the short text that
// names the reasons of the outcome.
//
// Scores are integers in hundredths; thresholds are doubles compared as "at
// least". The settings are read from the shared settings block. No state of
// its own; any thread, each call on its own connection.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ShortString.h"

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Spam reason flags (the spam reason word of a connection or recipient).
constexpr uint16_t srSpamAssassin = 0x0001;
constexpr uint16_t srBayes = 0x0002;
constexpr uint16_t srBody = 0x0004;
constexpr uint16_t srCharset = 0x0008;
constexpr uint16_t srStaticFilter = 0x0010;
constexpr uint16_t srContentFilter = 0x0020;
constexpr uint16_t srAntiSpam = 0x0040;
constexpr uint16_t srRules = 0x0080;
constexpr uint16_t srAntiVirus = 0x0100;
constexpr uint16_t srBypass = 0x0200;
constexpr uint16_t srHash = 0x0400;
constexpr uint16_t srQuarantine = 0x0800;
constexpr uint16_t srSender = 0x1000;
constexpr uint16_t srBlacklist = 0x2000;
constexpr uint16_t srLive = 0x4000;
constexpr uint16_t srDedupe = 0x8000;

// Bypass flags the score sets (always with srBypass).
constexpr uint16_t sbNotLocal = 0x0008;  // a non-local recipient is not scored
constexpr uint16_t sbNoAntiSpam = 0x0080;  // a local recipient without anti-spam
constexpr uint16_t sbNoChallengeForSender = 0x0800;  // challenge-response does not apply to the sender
constexpr uint16_t sbNoChallengeAddress = 0x1000;  // the recipient has no challenge address
constexpr uint16_t sbNoQuarantine = 0x2000;  // quarantine does not apply to the recipient

// Kinds of detail letters.
constexpr int32_t slBody = 0;
constexpr int32_t slCharset = 1;
constexpr int32_t slBypass = 2;
constexpr int32_t slLive = 3;

// Score limited to 0..MaxSpamScore.
int32_t ClampSpamScore(int32_t Score);

// Whether anti-spam applies to Address: the domain's switch (counted as on
// for a domain without a record while non-local recipients are processed)
// and the account's (Account, else the account looked up when Lookup, else
// the domain's unknown-user forward target); when that says no, whether the
// address is in the forced member list.
bool IsAntiSpamEnabled(std::string_view Address, const TUserSetting* Account, bool Lookup);
// AnyRecipient: whether it applies to any recipient (with Account);
// otherwise to the last recipient (UseLastRecipient) or the current one.
bool IsAntiSpamEnabledForRecipients(TSMTPConnection& Conn, const TUserSetting* Account, bool AnyRecipient,
                                    bool UseLastRecipient);
// Whether challenge-response may challenge the sender for recipient Index:
// always for senders that are not local accounts, else as the setting for
// local senders says.
bool ChallengeAppliesToSender(const TSMTPConnection& Conn, int32_t Index);

// Turns the message's score into each recipient's spam action: delete (or
// reject), spam, quarantine, and, with AcceptOthers, accept for the rest
// and for whitelisted recipients. Without Rescore, copies already marked
// trash or spam are left alone; a recipient marked for deletion or
// rejection is always left alone.
void ApplySpamScore(TSMTPConnection& Conn, bool Rescore, bool AcceptOthers);

// With the subject tag on: writes a copy of the message whose subject
// begins with the tag (a subject that already does is kept as it is) and
// puts the copy's name into NewFile, which starts as the message's name;
// DeleteOld deletes the message once the copy stands. NewFile keeps the
// message's name when no copy could be written, and is not touched with
// the tag off.
void TagSpamSubject(TSMTPConnection& Conn, TShortString<255>& NewFile, bool DeleteOld);

// "SpamAssassin=5.20,StaticFilter" and the like: the names of the reasons
// set in Reason, with their details, separated by "," (":" after Other),
// without a final separator. Index is the recipient whose matching rule is
// named (-1: the rule common to all recipients).
void FormatSpamReasons(uint16_t Reason, TSMTPConnection& Conn, uint16_t Bypass, std::string& Text, int32_t Index);
std::string FormatSpamReasons(uint16_t Reason, TSMTPConnection& Conn, uint16_t Bypass, int32_t Index);
// The detail letters of Flags of one kind (slBody, slCharset, slBypass,
// slLive).
void FormatSpamFlagLetters(uint32_t Flags, int32_t Kind, std::string& Text);

} // namespace corvane
