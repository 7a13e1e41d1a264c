#pragma once
// IMAP folder resolution: a folder name, as a client, a filter rule or a
// sub-address gives it, turned into a folder of some mailbox (the account's
// own, another account's through "~address\folder", a public shared
// mailbox's by its shared name, or the read-only archive "Archive"), then
// into absolute paths, and the rights text an identity has there.
//
// Delivery into a named folder calls GetIMAPFolderInfo, then
// ResolveSharedIMAPFolder, then ProcessIMAPFolderRecord, and stores the
// message in Access.FolderPath only when the rights hold "i".
//
// A name with a ".." or "." component, an empty component (a leading "\"),
// ":", NUL or more than 255 characters is refused by the resolvers
// themselves, whoever calls them, and a resolved FolderPath always lies
// inside its MailboxPath.
//
// The shared-mailbox table is process-wide and guarded by one lock: it is
// replaced and read whole under it, and lookups work on a copy, so a lookup
// never sees a half-changed table. acl.dat reads hold named lock 3. Every
// operation may run on any thread; failures are results, never exceptions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/AccountRecord.h"

namespace corvane {

enum TSharingType : uint8_t {
    NoSharing,              // the account's own folder
    PublicSharing,          // a folder of a public shared mailbox
    UserSharing,            // a folder of another account, "~" + address
    VirtualReadOnlyFolder,  // the account's archive
};

// Which folder of which mailbox a folder name denotes.
struct TGeneralMailboxInfo {
    std::string Folder;  // "\"-separated path inside the owner's mailbox; empty: its top
    std::string RawMailbox;  // the name as asked for, or prefix, owner and folder joined again
    std::string OwnerEmail;
    std::string FImaginaryMailbox;  // the name clients reach a foreign mailbox by; empty for own folders
    bool RootInselectable = false;
    TSharingType SharingType = NoSharing;
    // PublicSharing: the owner's folder the mailbox exposes ("." the whole
    // mailbox, empty the owner's default IMAP folder) and the ";"-list of
    // domains and bracketed groups whose users may use it (empty or "*":
    // everyone).
    std::string FFolder;
    std::string FDomain;
    // NoSharing and VirtualReadOnlyFolder: the account's record.
    TUserSetting FUser{};
    // NoSharing: the folder GetIMAPFolderInfo found (with "\" at the end)
    // and whether it held wrapper.dat, which the resolution that follows at
    // once takes rather than asking the disk again.
    std::string FoundPath;
    bool FoundWrapper = false;
    // With FoundPath: the mailbox folder it lies in (as the account's path
    // gives it) and that folder normalised.
    std::string FoundMailbox;
    std::string FoundRoot;
};

// The resolved folder: owner and absolute paths (folders end with "\").
struct TSharedFolderAccess {
    TSharingType SharingType = NoSharing;
    std::string OwnerAddress;
    std::string AclFile;      // MailboxPath + "acl.dat"
    std::string MailboxPath;  // the owner's mailbox (or archive)
    std::string RootPath;     // MailboxPath + SharedRoot
    std::string FolderPath;   // RootPath + the folder: the folder on disk
    std::string SharedRoot;   // PublicSharing: the exposed folder; else empty
    bool SpamFolderEnabled = false;
    uint8_t OwnerKind = 0;    // the owner's Attribute; UserSharing only
};

struct TIMAPFolderRecord {
    TGeneralMailboxInfo Info;
    TSharedFolderAccess Access;
};

// "~": names of other accounts' folders start with it.
inline constexpr std::string_view DefaultSharedFolderPrefix = "~";
inline constexpr std::string_view ArchiveFolderName = "Archive";

// Another prefix for other accounts' folders, accepted beside "~"; "~" (the
// default) for none.
void SetSharedFolderPrefix(std::string_view Prefix);
std::string GetSharedFolderPrefix();

// The public shared mailboxes, in table order: a copy / replaced whole.
// The first use of the table reads sharedimap.dat from the configuration
// folder unless the table was set or loaded before; while the file is there
// but cannot be read, the table is empty and the next use reads again.
std::vector<TGeneralMailboxInfo> GetSharedMailboxes();
void SetSharedMailboxes(std::vector<TGeneralMailboxInfo> Table);

// ---- The shared-mailbox table and sharedimap.dat ----
//
// sharedimap.dat (configuration folder, 8-bit text, written whole) has one
// line per entry, in table order, each ending with CR LF:
//   owner["/" folder] ";" shared name ";" domain list ";" 0|1
// The domain list may itself hold ";": the first two fields and the last
// are the fixed ones, and a ";" of a shared name is written as "&ADs-".
// Read entries are PublicSharing, as are new ones.

// One line of the file, without its line end.
std::string SharedMailboxEntryToLine(const TGeneralMailboxInfo& Entry);
// The inverse: false for a line with fewer than four fields. Texts are cut
// to 255 characters.
bool SharedMailboxLineToEntry(std::string_view Line, TGeneralMailboxInfo& Entry);
// Replaces the table with the entries of the file (Path empty: the
// configuration folder's sharedimap.dat; a missing file: none). Lines that
// are not entries are left out. A file that is there but cannot be read
// changes nothing (logged).
void LoadSharedMailboxTable(std::string_view Path);
// Forgets the table: its next use reads the configuration folder's
// sharedimap.dat again.
void ResetSharedMailboxTable();
// Writes the table (Path empty: the configuration folder's sharedimap.dat,
// nothing when that folder does not exist) through a temporary file.
// Nothing (false) while sharedimap.dat is there but cannot be read, or,
// for a save elsewhere, while the table has not taken its entries.
bool SaveSharedMailboxTable(std::string_view Path);
// Removes the entry at Index; any other Index changes nothing.
void DeleteSharedMailboxEntry(int32_t Index);
// Grants (or with Remove withdraws) the members of group Owner the rights
// l r on Folder ("inbox" when empty) in AclFile; an existing grant keeps
// whatever rights it has. The read-change-write of AclFile holds a system
// mutex named after the file, so edits from other processes are kept.
void UpdateSharedMailboxAcl(std::string_view Owner, std::string_view AclFile, std::string_view Folder, bool Remove);
// Adds group Owner's mailbox under Name (IMAP modified UTF-7), gives its
// last entry the new Name, or with Remove deletes that entry; then the
// members' grant in the group mailbox's acl.dat follows, sharedimap.dat is
// rewritten and the SMTP and POP3 services are told. False for an empty
// Owner or Name, or when a step after the table change failed. Another
// process's rewrite of sharedimap.dat since this one last read or wrote it
// is taken in first; a system mutex keeps such saves one at a time. While
// the file is there but cannot be read, nothing is changed (false).
bool UpdateSharedMailbox(std::string_view Owner, std::string_view Name, bool Remove);

// True when FolderName names an own folder that exists (a missing inbox is
// created), a foreign folder that Account may use, or (with both archive
// settings on) the archive. Info is reset first.
bool GetIMAPFolderInfo(const TUserSetting& Account, std::string_view Address, std::string_view FolderName,
                       TGeneralMailboxInfo& Info, bool ArchiveOnly);
// Another account's folder ("~address[\folder]", also with the configured
// prefix) unless TableOnly, else the longest matching shared name of the
// table (the later of two equal ones). Info is reset first.
bool ResolveSharedFolderName(std::string_view FolderName, TGeneralMailboxInfo& Info, bool TableOnly);
// True when the owner was found (or given), the folder exists and, unless
// AllowWrapper, is no wrapper folder. GivenOwner/GivenDomain (both needed)
// stand for the owner's lookup with UseGivenOwner. HasSubfolders, when
// given, asks the folder-size cache by disk and receives its answer.
bool ResolveSharedIMAPFolder(const TGeneralMailboxInfo& Info, TSharedFolderAccess& Access, bool UseGivenOwner,
                             const TUserSetting* GivenOwner, const std::string* GivenDomain, bool AllowWrapper,
                             bool* HasSubfolders);
// The owner and paths of ResolveSharedIMAPFolder alone, without touching
// the folders: false when the owner cannot be determined or a path would
// leave the mailbox. A writer takes the lock of Access.MailboxPath's folder
// (AccountMailboxLockName) before ResolveSharedIMAPFolder, which may make
// the inbox or the shared root there.
bool ResolveSharedFolderPaths(const TGeneralMailboxInfo& Info, TSharedFolderAccess& Access, bool UseGivenOwner,
                              const TUserSetting* GivenOwner, const std::string* GivenDomain);
// "~address[\rest]" with the prefix "~", then with the configured one.
bool ParseUserFolderName(std::string_view Path, std::string& Address, std::string& Rest);
// False for an empty Path, one not starting with Prefix (exactly), without
// "@" after it, or with a "\" before that "@". Address: the text after the
// prefix up to Separator, Rest the text after it; both cut to 255.
bool MatchUserFolderPrefix(std::string_view Path, std::string_view Prefix, std::string& Address, std::string& Rest,
                           char Separator);
// True but for a public shared mailbox that Identity may not use: its owner
// never, others when FDomain is empty or "*", names Domain (the text after
// Identity's "@" when empty; letter case counts) or a group of Identity.
bool CanUseSharedMailbox(const TGeneralMailboxInfo& Info, std::string_view Identity, std::string_view Domain);
// Groupware mode 0 and, for a user, groupware service access.
bool SharedFoldersAllowed(const TUserSetting& Account);
// Folder as an IMAP path for change notices: "INBOX" in upper case, the
// spam folder by its client name with MapSpam, Separator as "/".
std::string FolderNameToIMAPPath(std::string_view Folder, char Separator, bool MapSpam);

// ---- Rights on a resolved folder ----

// The rights text of Identity (cut to 255) on the folder; an empty text for
// a shared mailbox Identity may not use. False when the access list could
// not be read.
bool ProcessIMAPFolderRecord(const TIMAPFolderRecord& Rec, std::string& Rights, std::string_view Identity,
                             std::string_view Domain, bool RestrictRoot);
// The archive "lr"; own folders, or Identity exactly the owner, every right
// ("lrswipetad" on the spam folder); otherwise the owner's access list, the
// top level of a foreign mailbox without r, w, i, p, t and e when
// RestrictRoot, the spam folder without x, c and d.
bool GetIMAPFolderRights(const TIMAPFolderRecord& Rec, std::string_view Identity, std::string& Rights,
                         bool RestrictRoot);
// The folder's key in its owner's access list.
std::string GetAclFolderKey(const TIMAPFolderRecord& Rec);
// Root and Folder joined by one "\", no trailing "\", inbox normalised.
std::string JoinIMAPFolderPath(std::string_view Root, std::string_view Folder);
// The last component of Access.FolderPath is exactly "~spam".
bool IsSpamFolder(const TIMAPFolderRecord& Rec);

} // namespace corvane
