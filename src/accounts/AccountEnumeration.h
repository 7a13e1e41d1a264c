#pragma once
// Walking the accounts of one domain and writing an account back.
//
// An enumeration runs over the account list cache when it holds the domain,
// else over users.cfg (held open between calls) or, with AccountStorageMode
// 2, inside the database provider, which reads and writes the search record
// itself; that is why TAccountSearch keeps its fixed 3832-byte layout. Its
// reference slots (the open file, the cache's list handle) hold 32-bit
// handles into tables of this unit, never pointers.
//
// SaveAccount writes a record and then tells everyone: the domain's stamp
// moves and the journal gets a line, so every process's caches see the save.
// Aliases that could name a path outside their folder ("..", "/", "\", ":")
// are refused, since mailbox folders and member files are built from them.
//
// The caller owns its search record; a search belongs to the thread that
// opened it. SaveAccount takes named lock 0 for the record write only.
// Failures are results and maintenance log lines, never exceptions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/AccountRecord.h"

namespace corvane {

#pragma pack(push, 1)
struct TAccountSearch {
    TUserSetting Setting;  // the current record after AccountFindNext
    uint8_t Active;  // an enumeration is open
    uint8_t _Fill1[3];
    uint8_t FileVar[592];  // file road: the open users.cfg's handle in the first 4 bytes
    int32_t Index;  // index of the last record read, -1 before the first
    int32_t RecordCount;
    int32_t _Reserved;
    TShortString<95> Domain;
    uint8_t ProviderMode;  // the walk runs inside the database provider
    uint8_t ProviderOption;  // handed to the provider only
    ShortString255 Filter;
    uint8_t _Fill2[2];
    int32_t Count;  // records returned so far
    int32_t MaxCount;  // 0: no limit
    uint8_t FromCache;  // served by the account list cache
    uint8_t _Fill3[3];
    uint32_t CacheHandle;  // the cache's handle of a cached walk; 0 for none
    int32_t CachePosition;  // next position in that handle's list
};
#pragma pack(pop)
static_assert(sizeof(TAccountSearch) == 3832);
static_assert(offsetof(TAccountSearch, FileVar) == 2852);
static_assert(offsetof(TAccountSearch, Domain) == 3456);
static_assert(offsetof(TAccountSearch, Filter) == 3554);
static_assert(offsetof(TAccountSearch, Count) == 3812);
static_assert(offsetof(TAccountSearch, CacheHandle) == 3824);

// Decides whether the current record of a walk passes its filter text. No
// component installs one; while unset every record passes.
using TAccountFilterHook = bool (*)(std::string_view Filter, const TAccountSearch& Search);
void SetAccountFilterHook(TAccountFilterHook Hook);

// Opens an enumeration of Domain: zero-fills Search first. UseCache lets the
// account list cache serve it. Skip records are passed over; MaxCount above
// 0 stops after that many. A domain without users.cfg walks empty (true);
// false when the store could not be opened.
bool AccountFindInit(std::string_view Domain, TAccountSearch& Search, std::string_view Filter, int32_t Skip,
                     bool ProviderOption, int32_t MaxCount, bool UseCache);
// True at the end (nothing returned); false when Search.Setting holds the
// next record (unscrambled, password plain, TrueDomainIndex set).
bool AccountFindNext(TAccountSearch& Search);
// Closes the enumeration; harmless when it is not active.
void AccountFindDone(TAccountSearch& Search);

// The cache's side of a walk (the domain object is made when missing):
// false when the cache does not serve the domain, or serves it with no
// accounts (FromCache then set, the walk already closed).
bool BeginCachedEnumeration(std::string_view DomainStr, TAccountSearch& Search, int32_t Skip);
bool NextCachedAccount(TAccountSearch& Search);
void EndCachedEnumeration(TAccountSearch& Search);

// True when every entry of the ";"-list can name a file or folder: none
// holds "..", "/", "\", ":" or a control byte (below 0x20, or 0x7F).
bool IsSafeAliasList(std::string_view Aliases);

// Writes Setting at Index of Domain (-1 appends; Index then holds the final
// position), filling an empty user MailBoxPath, carrying a renamed group's
// or resource's member file along, raising the change notice and logging
// the change under Who. False for an empty or unsafe alias list or a failed
// write. A changed password of an amAD user goes to its directory first
// (unless KeepDirectoryPassword or SkipADPasswordChange); when the directory
// refuses, StopOnDirectoryFailure stops the save. With LDAPSyncAccounts the
// saved user is mirrored into the account directory. A user whose type
// moves between POP3 and IMAP gets its mailbox converted through the
// conversion hook below; the welcome message goes through the welcome hook
// below.
bool SaveAccount(std::string_view Domain, TUserSetting& Setting, int32_t& Index, std::string_view Who,
                 bool KeepDirectoryPassword, bool StopOnDirectoryFailure);
// Writes the welcome message of the welcome list ListFile into the mailbox
// of a user just created in Domain. SaveAccount calls it for a new user
// without a remote address while the settings' WelcomeMessage is on. The
// mail units install it; while unset no welcome message is written.
using TWelcomeMessageHook = void (*)(std::string_view ListFile, std::string_view Domain, const TUserSetting& Account);
void SetWelcomeMessageHook(TWelcomeMessageHook Hook);
// SaveAccount at the index of the address's local part (appended when no
// record has it); false for an empty address.
bool SaveAccountByAddress(std::string_view Address, TUserSetting& Setting, std::string_view Who);

// Converts the mailbox at Mailbox (relative to the mail root) to the POP3
// layout (ToPOP3) or to the IMAP one; CheckOnly answers only whether there
// is anything to convert. Mail installs it at start-up; without it a changed
// account type leaves the mailbox as it is.
using TMailboxConversionHook = bool (*)(std::string_view Mailbox, bool ToPOP3, bool CheckOnly, bool AllFolders);
void SetMailboxConversionHook(TMailboxConversionHook Hook);

// Unit shut-down: closes walks left open.
void FiniAccountEnumeration();

} // namespace corvane
