#pragma once
// The list server: mail to a list-server account carries commands that
// manage the mailing lists it serves (JOIN/SUBSCRIBE and their -DIGEST
// forms, LEAVE/UNSUBSCRIBE, NORMAL, DIGEST, VACATION, NOVACATION, LISTS,
// WHICH, RECIPIENTS/REVIEW, BL/BLACKLIST, WL/WHITELIST, HELP). Each command
// line is answered by one reply (ListServerReplies.h), but one message gets
// one answer to each of HELP, LISTS, WHICH and RECIPIENTS/REVIEW and never
// the same reply twice.
//
// Stored formats:
// - member file: one member a line, "address text[;flags[;fields...]]";
//   the flags a decimal bit set (1 receives list mail, 4 digest), an empty
//   field standing for the list's DefaultRights.
// - confirmation file: the list server's list file + ".confirm.dat", one
//   pending confirmation a CR LF line "member;list;DOS date-time;identifier;
//   URL-encoded command line", valid for 4 hours from its time. The
//   identifier is 32 lower-case hex digits from the system's random source;
//   an entry with any other identifier (an older form) confirms nothing.
// - a user's filter.dat: "0:address" (black) and "1:address" (white) lines.
//
// Member files and confirmation files change only under the system mutex of
// their member file (ListFilesMutexName), which every process that edits
// them takes; each rewrite is written beside the file, flushed and renamed
// over it. Users' filter files change under named lock 2. Any thread;
// nothing raises.
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/ListServerReplies.h"

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Runs the commands of Conn's message for the list server Server (Address
// its address): a reply to a pending confirmation, the subject with
// ListSubject, else each non-empty line of the body's text (the first 65536
// bytes, at most MaxListServerCommandLines lines). A message whose From
// header is the list server's own address (Address, or the From of its
// replies) is not answered. Always true.
bool ProcessListServerMessage(TSMTPConnection& Conn, const TUserSetting& Server, std::string_view Address);

// Command lines run for one message; the rest of a longer body is ignored.
constexpr int32_t MaxListServerCommandLines = 1000;

// Reads the reply address (decoded Reply-To, else From, else the envelope
// sender), the decoded From header text and the owner flag into Cmd.
void ReadCommandSender(TListServerCommand& Cmd);

// Whether one address of the ";" list FromText is one of the ";" list
// Owners: bare addresses, equal but for letter case.
bool IsListServerOwner(std::string_view FromText, std::string_view Owners);

// Runs Cmd.Line; Confirmed for a line recorded for confirmation and now
// confirmed (it is carried out without asking again).
void ExecuteListServerCommand(bool Confirmed, TListServerCommand& Cmd);

// Whether the list List (an address) is served by Cmd's list server.
bool IsListServed(const TListServerCommand& Cmd, std::string_view List);

// Whether Address (reduced to its bare form) is a member of the member
// file FileName: an entry with "@" by equality but for letter case, any
// other entry as a group. Count gets the lines read; with CountAll every
// line is read.
bool FindMemberInFile(const std::string& FileName, std::string_view Address, bool CountAll, int32_t& Count);

// The list server's confirmation file; empty when it has no list file.
std::string ConfirmationFileName(const TUserSetting& Server);

// Records a pending confirmation in Server's confirmation file.
void AddPendingConfirmation(const TUserSetting& Server, std::string_view Member, std::string_view List,
                            std::string_view Identifier, std::string_view Line);

// The address a message confirms for: the authenticated local user's, else
// the envelope sender (its BATV tag dropped); empty when the From header
// names another address.
std::string ConfirmingSender(const TListServerCommand& Cmd);

// Whether Sender may confirm the entry of Member and command Line: one of
// the owners for a subscription that the owners confirm (DigestConfirmed 2
// or more, an owner address set), else the member's own address.
bool ConfirmsPendingEntry(const TUserSetting& Server, std::string_view Member, std::string_view Line,
                          std::string_view Sender);

// Finds the newest valid entry whose identifier occurs in Subject and that
// Sender may confirm: Member, List and the decoded command Line are
// returned and the entry removed. Entries older than 4 hours, and lines
// that are no entry, are removed on the way.
bool TakePendingConfirmation(const TUserSetting& Server, std::string_view Subject, std::string_view Sender,
                             std::string& Member, std::string& List, std::string& Line);

// The value of a rules-file line that lists a sender (after an action
// digit and ":" or a bracketed text; comments stripped, trimmed); empty
// for an action digit alone, a condition or an empty line.
std::string RuleLineValue(std::string_view Line);

} // namespace corvane
