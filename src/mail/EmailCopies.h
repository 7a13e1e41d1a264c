#pragma once
// Copies of a message to an account's copy lists and a filter's copy
// targets, and the quota and rules check before a local delivery.
//
// Runs on the delivering thread, which owns the connection record.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Sends copies of FileName to the ";"-separated Targets (variables and,
// with ExpandGroups, group items expanded). An item holding a backslash is
// a mailbox folder below the mail root and gets a copy in the layout of
// AccountType (".imap" without the stuffing dots, else ".tmp"); the other
// items are addresses, served by AccountForward: with UseFilters (and
// CopyContentFilters on) on a record of their own after the system content
// filters accepted the copy, else on Conn with SenderText as the remote
// envelope sender and Conn's recipient attributes put back afterwards.
// Reports nothing: failures are logged.
// With Expanded the caller has expanded Targets already: a value that pass
// inserted is never expanded again.
void EmailCopy(TSMTPConnection& Conn, std::string_view FileName, std::string_view Targets, uint8_t AccountType,
               bool UseFilters, std::string_view SenderText, bool ExpandGroups, bool Expanded = false);

// False when a user's quota or inbox limit refuses the message or the
// recipient's rules file rejects it. Clears the Folder, Header and Flags
// attributes of Conn's current recipient before the rules run.
bool ProcessRecipientRules(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address);
// The same; QuotaRefused tells whether the quota or inbox limit refused it.
bool ProcessRecipientRules(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address,
                           bool& QuotaRefused);

} // namespace corvane
