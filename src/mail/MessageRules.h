#pragma once
// Rules files of accounts and domains: the older, line-based filters an
// account carries beside the XML content filters. Each line binds an action
// code (reject, accept, delete, mark as spam, no outcome, quarantine) and
// optional sub-actions (forward, folder copy, header edits, flags, a notice)
// to a sender entry (address or domain pattern, IP range, [group]) or to one
// or more conditions of the content-filter kinds.
//
// A line, after "// " and "#" comments and one block comment are removed
// and it is trimmed:
//   D                      (a digit 0..5) the action of the lines below
//   D(sub,actions) entry   action and sub-actions of this line; the one
//                          character after ")" is skipped
//   D:entry                action of this line
//   entry                  the current action (0 at the start)
// An entry with one of "!#$%&=^{}~" among its first 4 characters is a
// condition list: conditions joined by the 7-character marker "{(0)=", an
// operator ("&" AND, anything else OR) and one more character. Each
// condition is a prefix of at most 5 characters (kind letters, "$" match
// case, "#" strip HTML, "%" whole words, "!" negate, and a contain type
// "=", "{", "}", "~", "^" or "&" that ends it) and its operand.
//
// A rules file found in a mailbox folder belongs to its account's user and
// is run restricted: system variables in its sub-actions never run a
// program, include a file or tell the installation folder (also in header
// lines that the delivery expands later), and its folder copies stay in
// the account's own mailbox.
//
// The parsed lines of the last 64 files run (each up to 256 KB) are kept by
// name under a lock and used only while the file's whole text is the same,
// so a changed file always runs as it now reads. Any delivery thread, each
// call on its own connection.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Kinds of a rules line (ParseRuleAction).
constexpr int32_t rkActionDigit = 0;  // a bare action digit
constexpr int32_t rkSender = 1;       // a sender entry
constexpr int32_t rkCondition = 2;    // a condition list

// Recipient modes of RunRuleFile: the whole message, or with the top bit
// set on the index the recipients sharing the indexed recipient's domain;
// any other index is one recipient.
constexpr int32_t RuleMessageWide = -1;
constexpr uint32_t RulePerDomain = 0x80000000u;

// Results of RunRuleFile.
constexpr int32_t rrNone = 0;
constexpr int32_t rrRecipientDeleted = 1;
constexpr int32_t rrReject = 2;

// Reads one line (comments already removed, trimmed). Action is the line's
// action digit (0..5), -1 when the line names none; SubActions the text
// between the brackets; Entry the trimmed entry. A "(" without its ")"
// makes no bracket form: the whole line is then the entry.
int32_t ParseRuleAction(std::string_view Line, int32_t& Action, std::string& SubActions, std::string& Entry);

// Reads and removes the prefix of one condition: Kind (a THeaderType,
// htCustom when no letter says otherwise), ContainType (ctContainList by
// default), Options (match case 0x01, strip HTML 0x02, whole words 0x04) and
// Negate. Removed is everything up to and including the contain-type
// character, or the first 6 characters when none is among the first 5;
// Operand keeps the trimmed rest.
void ParseRuleConditionPrefix(std::string& Operand, uint8_t& Kind, uint8_t& ContainType, uint8_t& Options,
                              bool& Negate);

// Who a rules file belongs to. Owner is the account address of a rules
// file in a mailbox folder: with it, variables expand restricted and folder
// copies to another account or to an absolute path are refused. Empty for
// the administrator's files. RuleName, when given, receives the name of the
// last matching line's "T" item.
struct TRuleFileCaller {
    std::string_view Owner;
    std::string* RuleName = nullptr;
};

// Runs FileName for Conn. RecipientIndex: RuleMessageWide, a zero-based
// index (per recipient), or an index with RulePerDomain. BypassFile, when
// given and matching the connection, skips the rules (traced with
// BypassName, else the list's file name). DataAvailable: the message file
// can be read; when false, lines needing it do not match and a sub-action
// needing it ends its list and lets the next lines be read. Result: rrReject
// after a reject, rrRecipientDeleted after a per-recipient delete, rrNone
// otherwise (also for a missing, unreadable or empty file). A fault inside
// is logged and the result so far returned.
int32_t RunRuleFile(TSMTPConnection& Conn, std::string_view FileName, int32_t RecipientIndex,
                    std::string_view BypassFile, std::string_view BypassName, bool DataAvailable,
                    const TRuleFileCaller& Caller = {});

// Runs the rules file of Account for one recipient (RecipientIndex as for
// RunRuleFile), when the account's BW number is not 0: "filter.dat" of its
// mailbox folder (a user's mailbox, else the domain's folder of its primary
// alias below the mail root), run as the account's own; failing that
// "antispam\" and the number as five digits ".dat" of the configuration
// folder. 0 when neither exists; 2 means reject. Flag is accepted for the
// callers and not used: the runner takes no further flag.
int32_t ProcessRecipientRuleFile(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Domain,
                                 std::string_view BypassName, bool DataAvailable, int32_t RecipientIndex, bool Flag,
                                 std::string_view BypassFile);

} // namespace corvane
