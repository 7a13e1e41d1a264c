#pragma once
// The follow-up work of an account save that reaches beyond the record file:
// carrying everything named after an account along when its primary alias or
// domain changes, and keeping the groupware side of group and resource
// accounts in step with their records. Both run in the saving thread and
// take no lock of their own; the groupware is reached over its service pipe.
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/AccountRecord.h"

namespace corvane {

// Called with the old and the new address of a renamed user so that feed
// subscriptions follow; installed by the groupware, nothing without it.
using TRSSRenameHook = void (*)(std::string_view OldAddress, std::string_view NewAddress);
void SetRSSRenameHook(TRSSRenameHook Hook);
// Runs the installed hook, if any.
void NotifyRSSRename(std::string_view OldAddress, std::string_view NewAddress);

// Called when an account or a domain goes or a domain is renamed, so that
// feed subscriptions follow: Action 0 account A deleted, 1 account A renamed
// to B, 2 domain A renamed to B, 3 domain A deleted (addresses and domains
// as texts). Installed by the groupware; nothing without it.
using TRSSUserDomainHook = void (*)(std::string_view A, std::string_view B, int32_t Action);
void SetRSSUserDomainHook(TRSSUserDomainHook Hook);
// Runs the installed hook, if any.
void NotifyRSSUserDomainAction(std::string_view A, std::string_view B, int32_t Action);

// Whether Path names a folder that holds at least one entry.
bool FolderHoldsEntries(std::string_view Path);

// The absolute mailbox folders, without a trailing separator, that a rename
// of OldRecord at OldDomain to NewRecord at NewDomain moves from and to
// (NewRecord's paths already rebased for the new domain).
void RenamedMailboxFolders(std::string_view OldDomain, std::string_view NewDomain, const TUserSetting& OldRecord,
                           const TUserSetting& NewRecord, std::string& OldFolder, std::string& NewFolder);

// Moves an account's data from its old to its new name: rebased paths for a
// change of domain, challenge-response data (users) or template file (groups
// and resources), the groupware owner, the mailbox folder (tracked, so the
// folder-size cache follows; left where it is when the new folder already
// holds entries), the archive folder and the member lines of every group and
// list that names the old address. File moves report no failure: always true.
// A user's mailbox folder that stays where it was gives NewRecord the old
// MailBoxPath again, for the caller to store. The caller holds the mailbox
// locks of both folders (AccountMailboxLockName) from the record write on,
// so that no delivery writes into either meanwhile.
bool RenameAccountData(std::string_view OldDomain, std::string_view NewDomain, const TUserSetting& OldRecord,
                       TUserSetting& NewRecord);

// Brings the groupware group of a resource, or of a group that is global or
// WasGlobal, in step with Setting (title, global flag, owner, reminder
// addresses), and a group's IMAP shared mailbox. False only when the
// groupware group could not be opened; a groupware that is down ends the
// calls quietly.
bool SyncGroupToGroupware(std::string_view Domain, const TUserSetting& Setting, bool Remove, bool WasGlobal,
                          bool IsNew);

} // namespace corvane
