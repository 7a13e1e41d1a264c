#pragma once
// Answers to a message just delivered to a local account: the account's
// automatic reply (vacation-style responder), a return receipt for a
// message that asked for one with "Return-Receipt-To", or the bounce of a
// message too large for a mailing list or a mailbox.
//
// Files of the account's mailbox folder:
// - respond.dat: one line per answered address, "<address>;day", the
//   address lower-cased in angle brackets, the day the whole number of days
//   since 1899-12-30 of the answer's date. Lines are read cut to 255
//   characters. The file is replaced whole through a flushed file beside it
//   renamed over it, so a crash leaves the old or the new list.
// - norespond.dat: lines of ";"-separated patterns ("#" and "// " comments
//   removed); a pattern with "@" is matched against the sender's address,
//   any other against its domain, without regard to case, with "*" and "?".
// - responder.dat: the default reply template; an account may name another
//   one, resolved under the recipient domain's "autoresp\" folder.
//
// No state but the test clock; any thread, each call on its own connection.
// A rewrite of respond.dat, and a check with the record that follows it,
// hold a named mutex of the file, shared by every process; a lone check
// reads without it (the file is replaced whole by a rename).
// Nothing is reported: every refusal ends silently.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// The responder mode (bits 0..1 of Properties.Respond, a TResponder) and the
// days after which rPeriod answers a sender again (bits 2..7).
uint8_t ResponderMode(const TUserSetting& Account);
int32_t ResponderPeriodDays(const TUserSetting& Account);

// Answers Conn's message, delivered to the local address Recipient of
// Account. Kind 0: the size bounce to the envelope sender. Kind 1: with a
// responder mode the reply, without one the return receipt. Nothing is sent
// for spam, "Precedence: bulk", an "Auto-Submitted" field other than "no",
// a no-respond sender, a date outside the account's validity range, a
// message not addressed to the account (RespondOnlyIfToMe), a sender already
// answered (rOnce, rPeriod) or a reply address that is not a valid path.
void SendAutoResponse(TSMTPConnection& Conn, const TUserSetting& Account, uint8_t Kind, std::string_view Recipient);

// Whether respond.dat records Address (put in angle brackets, lower-cased):
// the first line of the address decides; in rPeriod a line whose day is
// above 0 and at least PeriodDays before today counts as not answered.
bool WasAlreadyAnswered(std::string_view Address, const TUserSetting& Account, uint8_t Mode, int32_t PeriodDays);
// Records Address as answered today: every line of it replaced, else one
// appended. Nothing for "<>" or an address holding CR, LF, NUL or ";", nor
// when respond.dat is there but cannot be read whole. True when the new
// file is in place; otherwise respond.dat is as it was.
bool RecordAnswer(std::string_view Address, const TUserSetting& Account);
// WasAlreadyAnswered and, when not, RecordAnswer, as one step: every check
// and record of one respond.dat, in any thread of any process, runs under
// one lock, so two deliveries at once neither both answer one sender nor
// drop each other's record. True when Address is to be answered now (also
// when its record could not be written).
bool ClaimAnswer(std::string_view Address, const TUserSetting& Account, uint8_t Mode, int32_t PeriodDays);
// True for an empty or "<>" sender and for one matched by a line of
// norespond.dat.
bool IsNoRespondSender(std::string_view Sender, const TUserSetting& Account);
// Whether one line of norespond.dat (comments already removed) matches the
// sender Local "@" Domain.
bool MatchNoRespondLine(std::string_view Line, std::string_view Local, std::string_view Domain);

// The responder template of Account for the recipient's Domain: the named
// file (the text of RespondWithValidity before ";") resolved as
// Domain "\autoresp\" name, or responder.dat in the mailbox folder.
void GetResponderFilePath(const TUserSetting& Account, std::string_view Domain, std::string& Path);
// GetResponderFilePath; a named file that does not exist is looked for
// again in the target domain when Domain is an alias domain.
void FindResponderFile(const TUserSetting& Account, std::string_view Domain, std::string& Path);

// Tests only: the clock of "today"; nullptr restores the system's.
void SetAutoResponderClockForTesting(TDateTime (*Clock)());

} // namespace corvane
