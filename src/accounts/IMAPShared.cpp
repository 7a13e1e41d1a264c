#include "accounts/IMAPShared.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "accounts/AccountLookup.h"
#include "accounts/AccountNotificationUnit.h"
#include "accounts/AccountsLog.h"
#include "accounts/AddressPaths.h"
#include "accounts/DirectoryCache.h"
#include "accounts/DomainUnit.h"
#include "accounts/GroupMembership.h"
#include "accounts/IMAPAcl.h"
#include "accounts/IMAPTools.h"
#include "accounts/MailStoreHelpers.h"
#include "accounts/RightsLevels.h"
#include "accounts/ServiceAccess.h"
#include "lib/FileUnit.h"
#include "lib/StringEncodings.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "runtime/SmallFilesCache.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

namespace {

// Guards the table, its loaded mark and the prefix. Taken after named
// lock 3 where both are held, never the other way round.
std::mutex SharedTableLock;
std::vector<TGeneralMailboxInfo> SharedTable;
bool SharedTableLoaded = false;
// sharedimap.dat as this process last read or wrote it: a file that differs
// was changed by another process since.
std::string SharedTableFileText;
std::string SharedPrefix(DefaultSharedFolderPrefix);

constexpr uint32_t TopLevelRestriction = aclRead | aclWrite | aclInsert | aclPost | aclDelete | aclExpunge;
constexpr uint32_t SpamRestriction = aclDeleteMailbox | aclVCreate | aclVDelete;
constexpr size_t MaxNameLength = 255;

std::string Cut(std::string_view Text) { return std::string(Text.substr(0, MaxNameLength)); }
// A text just built is cut where it stands, not copied.
std::string Cut(std::string&& Text) {
    if (Text.size() > MaxNameLength) Text.resize(MaxNameLength);
    return std::move(Text);
}

// A folder name that cannot leave its mailbox: "/" is read as "\" (the
// disk takes both), and no component may be empty (a leading "\"), "." or
// "..", or hold ":" or NUL. Delivery alone used to keep ".." out; filter
// rules, sub-addresses and "~" names reach the resolvers directly.
bool IsSafeFolderName(std::string_view Name) {
    if (Name.size() > MaxNameLength) return false;
    if (Name.empty()) return true;
    // A name without "/" is checked as it stands, without a converted copy.
    if (Name.find('/') == std::string_view::npos) return IsSafeMailboxFolder(Name);
    return IsSafeMailboxFolder(ConvertFolderSlashes(Name));
}

std::string Normalized(std::string_view Name, bool MapSpam) {
    std::string n(Name);
    NormalizeIMAPFolderName(n, MapSpam, '\\', /*UpperInbox=*/false);
    return n;
}

// One trailing "\", doubled ones collapsed.
std::string FolderPathOf(std::string_view Path) {
    std::string r;
    FormatDirectory(Path, /*KeepTrailingDelimiter=*/true, /*ConvertSlashes=*/false, /*ReplaceSlashes=*/false,
                    /*CollapseDoubled=*/true, r);
    return r;
}

// A, B and C joined in one allocation: a sum of strings grows its copy
// once more for every part it adds.
std::string Joined(std::string_view A, std::string_view B, std::string_view C = {}) {
    // Made at its length and filled: appends would each check the room.
    std::string r(A.size() + B.size() + C.size(), '\0');
    char* p = r.data();
    if (!A.empty()) std::memcpy(p, A.data(), A.size());
    if (!B.empty()) std::memcpy(p + A.size(), B.data(), B.size());
    if (!C.empty()) std::memcpy(p + A.size() + B.size(), C.data(), C.size());
    return r;
}

// FolderPathOf of A and B joined. The joined text is only read by the
// formatting: it is put together in the thread's buffer, not in a string
// made and thrown away for every path.
std::string FolderPathOf(std::string_view A, std::string_view B) {
    thread_local std::string joined;
    joined.assign(A).append(B);
    return FolderPathOf(joined);
}

std::string AddressOf(const TUserSetting& Setting, std::string_view Domain) {
    const std::string_view aliases = Setting.Alias.View();
    return Joined(aliases.substr(0, aliases.find(';')), "@", Domain);
}

} // namespace

void SetSharedFolderPrefix(std::string_view Prefix) {
    std::lock_guard<std::mutex> lock(SharedTableLock);
    SharedPrefix = Prefix.empty() ? std::string(DefaultSharedFolderPrefix) : std::string(Prefix);
}

std::string GetSharedFolderPrefix() {
    std::lock_guard<std::mutex> lock(SharedTableLock);
    return SharedPrefix;
}

namespace {

std::string SharedTablePath(std::string_view Path) {
    return Path.empty() ? GetConfigPath() + "sharedimap.dat" : std::string(Path);
}

std::vector<TGeneralMailboxInfo> ParseSharedTable(const std::string& text) {
    std::vector<TGeneralMailboxInfo> table;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        TGeneralMailboxInfo entry;
        if (SharedMailboxLineToEntry(std::string_view(text).substr(start, end - start), entry))
            table.push_back(std::move(entry));
        start = end + 1;
    }
    return table;
}

// Every process that edits sharedimap.dat or an acl.dat takes these around
// its read-change-write, so one save never drops another's change.
constexpr std::string_view SharedTableMutexName = "CorvaneSharedIMAP";
std::string AclMutexName(std::string_view AclFile) { return "CorvaneAcl-" + LowerCase(AclFile); }


enum class TTableFileRead { Read, Missing, Unreadable };

// The table file (empty Path: the configuration folder's sharedimap.dat)
// whole. A file (or anything of that name) that is there but could not be
// read whole is not an empty table: its entries are unknown.
TTableFileRead ReadSharedTableFile(std::string& Text, std::string_view Path = {}) {
    const std::string path = SharedTablePath(Path);
    bool incomplete = true;
    LoadFileToString(path, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false, &incomplete, Text);
    if (!incomplete) return TTableFileRead::Read;
    Text.clear();
    return FileExistsByName(path, false) || DirExistsByName(path, false) ? TTableFileRead::Unreadable
                                                                         : TTableFileRead::Missing;
}

// Under SharedTableLock: the table holds the file's entries before anything
// reads or changes it, so a change never drops entries it did not make.
// False while the file cannot be read: the next use tries again.
bool EnsureSharedTableLoaded() {
    if (SharedTableLoaded) return true;
    std::string text;
    if (ReadSharedTableFile(text) == TTableFileRead::Unreadable) return false;
    SharedTable = ParseSharedTable(text);
    SharedTableFileText = std::move(text);
    SharedTableLoaded = true;
    return true;
}

// Under SharedTableLock and the table's system mutex: takes the file's
// entries when another process rewrote it since this one last read or wrote
// it (a missing file leaves the table as it is). False when the file is
// there but cannot be read: a change written now could drop entries.
bool FollowSharedTableFile() {
    if (!SharedTableLoaded) return EnsureSharedTableLoaded();
    std::string text;
    const TTableFileRead read = ReadSharedTableFile(text);
    if (read == TTableFileRead::Unreadable) return false;
    if (read == TTableFileRead::Missing || text == SharedTableFileText) return true;
    SharedTable = ParseSharedTable(text);
    SharedTableFileText = std::move(text);
    return true;
}

} // namespace

std::vector<TGeneralMailboxInfo> GetSharedMailboxes() {
    std::lock_guard<std::mutex> lock(SharedTableLock);
    EnsureSharedTableLoaded();
    return SharedTable;
}

void SetSharedMailboxes(std::vector<TGeneralMailboxInfo> Table) {
    std::lock_guard<std::mutex> lock(SharedTableLock);
    SharedTableLoaded = true;
    SharedTable = std::move(Table);
}

namespace {
// A ";" in a shared name (a group title such as "Sales; EMEA") would read
// back as the end of the name, the rest taken for the domain list: it is
// written in its other modified UTF-7 form, which means ";" to every
// reader of IMAP names (where ";" otherwise stands for itself).
constexpr std::string_view EncodedSemicolon = "&ADs-";
} // namespace

std::string SharedMailboxEntryToLine(const TGeneralMailboxInfo& Entry) {
    std::string line = Entry.OwnerEmail;
    if (!Entry.FFolder.empty()) line += "/" + Entry.FFolder;
    line += ";" + ReplaceString(Entry.FImaginaryMailbox, ";", EncodedSemicolon, ReplaceAllFlag) + ";" +
            Entry.FDomain + ";" + (Entry.RootInselectable ? "1" : "0");
    return line;
}

bool SharedMailboxLineToEntry(std::string_view Line, TGeneralMailboxInfo& Entry) {
    Entry = TGeneralMailboxInfo();
    const std::string line = Trim(Line);
    const size_t first = line.find(';');
    if (first == std::string::npos) return false;
    const size_t second = line.find(';', first + 1);
    const size_t last = line.rfind(';');
    if (second == std::string::npos || last <= second) return false;
    const std::string_view l(line);
    const std::string_view owner = l.substr(0, first);
    const size_t slash = owner.find('/');
    Entry.OwnerEmail = Cut(owner.substr(0, slash));
    if (slash != std::string_view::npos) Entry.FFolder = Cut(owner.substr(slash + 1));
    Entry.FImaginaryMailbox =
        Cut(ReplaceString(l.substr(first + 1, second - first - 1), EncodedSemicolon, ";", ReplaceAllFlag));
    Entry.FDomain = Cut(l.substr(second + 1, last - second - 1));
    Entry.RootInselectable = l.substr(last + 1) == "1";
    // Entries of this table are public shared mailboxes; the domain list and
    // the exposed folder apply only to that kind.
    Entry.SharingType = PublicSharing;
    return true;
}

void LoadSharedMailboxTable(std::string_view Path) {
    // A group save writes the table after it changed it, outside the table's
    // own lock: a table replaced in between would be written in its place.
    TNamedLockGuard held(3, "IMAPShared_Load");
    std::string text;
    // An unreadable file is no empty table: the table stays as it was (a
    // table not loaded yet reads the file again at its next use).
    if (ReadSharedTableFile(text, Path) == TTableFileRead::Unreadable) {
        LogMaintenanceLine("SYSTEM", "Shared mailbox table " + SharedTablePath(Path) + " cannot be read");
        return;
    }
    std::vector<TGeneralMailboxInfo> table = ParseSharedTable(text);
    std::lock_guard<std::mutex> lock(SharedTableLock);
    SharedTableLoaded = true;
    SharedTable = std::move(table);
    if (Path.empty()) SharedTableFileText = std::move(text);
}

void ResetSharedMailboxTable() {
    std::lock_guard<std::mutex> lock(SharedTableLock);
    SharedTableLoaded = false;
    SharedTable.clear();
    SharedTableFileText.clear();
}

namespace {

// SaveSharedMailboxTable. FileFollowed: the caller has just taken in the
// file's entries under the table's system mutex, so a loaded table does not
// read the file again to see that it can be.
bool SaveSharedTable(std::string_view Path, bool FileFollowed) {
    if (Path.empty() && !DirExistsByName(GetConfigPath(), false)) return false;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(SharedTableLock);
        // A table that could not take the file's entries would write an
        // empty or partial table over them; so would any table over a file
        // that cannot be read now.
        std::string current;
        const bool readable =
            SharedTableLoaded
                ? FileFollowed || !Path.empty() || ReadSharedTableFile(current) != TTableFileRead::Unreadable
                : EnsureSharedTableLoaded();
        if (!readable) {
            LogMaintenanceLine("SYSTEM",
                               "Shared mailbox table " + SharedTablePath({}) + " cannot be read, left unchanged");
            return false;
        }
        for (const TGeneralMailboxInfo& entry : SharedTable) text += SharedMailboxEntryToLine(entry) + "\r\n";
    }
    const bool saved = SaveStringToFile(text, SharedTablePath(Path), /*DeleteIfEmpty=*/false, /*Append=*/false,
                                        /*UTF8Name=*/false, /*SafeReplace=*/true);
    if (saved && Path.empty()) {
        std::lock_guard<std::mutex> lock(SharedTableLock);
        SharedTableFileText = std::move(text);
    }
    return saved;
}

} // namespace

bool SaveSharedMailboxTable(std::string_view Path) { return SaveSharedTable(Path, /*FileFollowed=*/false); }

void DeleteSharedMailboxEntry(int32_t Index) {
    std::lock_guard<std::mutex> lock(SharedTableLock);
    EnsureSharedTableLoaded();
    if (Index >= 0 && static_cast<size_t>(Index) < SharedTable.size()) SharedTable.erase(SharedTable.begin() + Index);
}

void UpdateSharedMailboxAcl(std::string_view Owner, std::string_view AclFile, std::string_view Folder, bool Remove) {
    TSystemProcessMutexHold held(AclMutexName(AclFile));
    // An acl.dat that is there but unreadable is not an empty list: writing
    // the one grant would drop every other share of the mailbox.
    bool unreadable = false;
    TAccessList list = LoadAclFile(AclFile, &unreadable);
    if (unreadable) {
        LogMaintenanceLine("SYSTEM", "Access list " + std::string(AclFile) + " cannot be read, left unchanged");
        return;
    }
    const std::string folder = Folder.empty() ? std::string("inbox") : std::string(Folder);
    TAclIdentities& ids = list.Entries[folder];
    const std::string key = "[" + std::string(Owner) + "]";
    const auto present = ids.find(key);
    if (present == ids.end() && !Remove) {
        ids.emplace(key, GroupwareRightsToAclMask(RightsLevelToMask(0)) + 1);
    } else if (present != ids.end() && Remove) {
        ids.erase(present);
    } else {
        return;
    }
    SaveAclFile(list, AclFile);
}

bool UpdateSharedMailbox(std::string_view Owner, std::string_view Name, bool Remove) {
    if (Owner.empty() || Name.empty()) return false;
    // Named lock 3 covers the table change as well: two saves of groups then
    // write the file in the order of their changes.
    TNamedLockGuard lock(3, "IMAPShared_1457");
    // Other processes save groups too: the change is made to the file's
    // latest table and written before the next process reads it.
    TSystemProcessMutexHold fileHeld(SharedTableMutexName);
    std::string oldFolder;
    std::optional<TGeneralMailboxInfo> kept;
    bool followed;
    {
        std::lock_guard<std::mutex> table(SharedTableLock);
        followed = FollowSharedTableFile();
        int32_t found = -1;
        for (int32_t i = static_cast<int32_t>(SharedTable.size()) - 1; followed && i >= 0; --i) {
            if (SameText(SharedTable[i].OwnerEmail, Owner)) {
                found = i;
                break;
            }
        }
        if (!followed) {
            // Left as it is: the file's entries are unknown.
        } else if (Remove) {
            if (found >= 0) {
                oldFolder = SharedTable[found].FFolder;
                SharedTable.erase(SharedTable.begin() + found);
            }
        } else if (found >= 0) {
            SharedTable[found].FImaginaryMailbox = Cut(Name);
            kept = SharedTable[found];
        } else {
            TGeneralMailboxInfo entry;
            entry.OwnerEmail = Cut(Owner);
            entry.FImaginaryMailbox = Cut(Name);
            entry.RootInselectable = true;
            entry.FFolder = ".";
            entry.SharingType = PublicSharing;
            SharedTable.push_back(entry);
            kept = std::move(entry);
        }
    }
    if (!followed) {
        LogMaintenanceLine("SYSTEM", "Shared mailbox table " + SharedTablePath({}) + " cannot be read, left unchanged");
        return false;
    }
    try {
        std::string relative, aclFile;
        AddressToMailboxPath(Owner, /*WithSeparator=*/true, relative);
        GetMailboxFolderPath(relative, /*Inbox=*/false, "", aclFile);
        if (aclFile.empty()) return false;
        aclFile += "acl.dat";
        if (Remove) UpdateSharedMailboxAcl(Owner, aclFile, oldFolder, true);
        else UpdateSharedMailboxAcl(kept->OwnerEmail, aclFile, kept->FFolder, false);
        SaveSharedTable({}, /*FileFollowed=*/true);
        SendServiceCommand(stSMTP, 1280, 16, 0);
        SendServiceCommand(stPOP3, 1280, 16, 0);
        return true;
    } catch (const std::exception& e) {
        LogMaintenanceException("SYSTEM", e);
        return false;
    }
}

bool MatchUserFolderPrefix(std::string_view Path, std::string_view Prefix, std::string& Address, std::string& Rest,
                           char Separator) {
    if (Path.empty() || Path.size() < Prefix.size() || Path.substr(0, Prefix.size()) != Prefix) return false;
    const std::string_view after = Path.substr(Prefix.size());
    const size_t at = after.find('@');
    if (at == std::string_view::npos) return false;
    const size_t backslash = after.find('\\');
    if (backslash != std::string_view::npos && backslash < at) return false;
    const size_t sep = after.find(Separator);
    if (sep == std::string_view::npos) {
        Address = Cut(after);
        Rest.clear();
    } else {
        Address = Cut(after.substr(0, sep));
        Rest = Cut(after.substr(sep + 1));
    }
    return true;
}

bool ParseUserFolderName(std::string_view Path, std::string& Address, std::string& Rest) {
    if (MatchUserFolderPrefix(Path, DefaultSharedFolderPrefix, Address, Rest, '\\')) return true;
    const std::string prefix = GetSharedFolderPrefix();
    return prefix != DefaultSharedFolderPrefix && MatchUserFolderPrefix(Path, prefix, Address, Rest, '\\');
}

bool CanUseSharedMailbox(const TGeneralMailboxInfo& Info, std::string_view Identity, std::string_view Domain) {
    if (Info.SharingType != PublicSharing) return true;
    if (Identity == Info.OwnerEmail) return false;
    if (Info.FDomain.empty() || Info.FDomain == "*") return true;
    const std::string domain = Domain.empty() ? GetToken(Identity, 1, '@') : std::string(Domain);
    TStringArray items;
    SplitToArray(Info.FDomain, ';', items, /*TrimAndSkipEmpty=*/true);
    for (const std::string& item : items) {
        if (IsBracketedName(item) ? IsGroupMember(Identity, item, /*UseVisited=*/true, nullptr) : item == domain)
            return true;
    }
    return false;
}

bool SharedFoldersAllowed(const TUserSetting& Account) {
    if (MailSettings().GroupwareMode != 0) return false;
    if (Account.Attribute != aaUser) return true;
    return CheckOwnDomainServiceAccess(Account, /*groupware*/ 5);
}

namespace {

// Name (its "/" already read as "\") equals Shared or goes on below it, as
// written, letter case aside; "/" in Shared reads as "\" too. A comparison
// of normalised forms would let a shared name with a trailing or doubled
// separator or a "." component take a name spelt otherwise, and the folder,
// cut from the name at the shared name's length, would start inside a
// component.
bool IsUnderSharedName(std::string_view Shared, std::string_view Name) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (Shared.empty() || Shared == ".") return true;
    if (Name.size() < Shared.size() || (Name.size() > Shared.size() && Name[Shared.size()] != '\\')) return false;
    for (size_t i = 0; i < Shared.size(); ++i) {
        const char c = Shared[i] == '/' ? '\\' : Shared[i];
        if (lower(c) != lower(Name[i])) return false;
    }
    return true;
}

// ResolveSharedFolderName for a name found safe, into a zero-filled Info.
bool ResolveSafeSharedFolderName(std::string_view FolderName, TGeneralMailboxInfo& Info, bool TableOnly) {
    if (FolderName.empty()) return false;
    // A name without "/" is read as it stands, without a converted copy.
    std::string converted;
    std::string_view name = FolderName;
    if (name.find('/') != std::string_view::npos) name = converted = ConvertFolderSlashes(FolderName);

    std::string address, rest;
    if (!TableOnly && ParseUserFolderName(name, address, rest)) {
        Info.FImaginaryMailbox = Cut(Joined(GetSharedFolderPrefix(), address));
        Info.Folder = Normalized(rest, /*MapSpam=*/false);
        Info.SharingType = UserSharing;
        // An ASCII address without "&" decodes to itself.
        const bool plain = std::all_of(address.begin(), address.end(),
                                       [](char c) { return c != '&' && static_cast<unsigned char>(c) < 0x80; });
        // A plain address is the owner's as it stands: moved, not copied.
        if (plain) Info.OwnerEmail = std::move(address);
        else Info.OwnerEmail = Cut(WideToUTF8(DecodeIMAPUTF7(address)));
        Info.RawMailbox =
            Cut(Info.Folder.empty() ? Info.FImaginaryMailbox : Joined(Info.FImaginaryMailbox, "\\", Info.Folder));
        if (SameText(Info.Folder, GetSpamFolderName())) {
            auto owner = std::make_unique<TUserSetting>();
            if (LookupAccount(plain ? Info.OwnerEmail : address, *owner, /*Follow=*/true, nullptr,
                              /*ForwardUnknown=*/false) &&
                UsesSpamFolder(*owner))
                Info.Folder = "~spam";
        }
        return true;
    }

    bool found = false;
    size_t best = 0;
    for (const TGeneralMailboxInfo& entry : GetSharedMailboxes()) {
        const std::string& shared = entry.FImaginaryMailbox;
        if (!IsUnderSharedName(shared, name) || shared.size() < best) continue;
        Info = entry;
        if (shared.empty() || shared == ".") Info.Folder = name;
        else Info.Folder = name.size() > shared.size() ? name.substr(shared.size() + 1) : std::string_view();
        Info.RawMailbox = name;
        if (entry.FFolder == ".") {
            Info.Folder = Normalized(Info.Folder, /*MapSpam=*/false);
            Info.RawMailbox = Cut(Info.Folder.empty() ? shared : shared + "\\" + Info.Folder);
            Info.Folder = Normalized(Info.Folder, /*MapSpam=*/true);
        }
        found = true;
        best = shared.size();
    }
    return found;
}

} // namespace

bool ResolveSharedFolderName(std::string_view FolderName, TGeneralMailboxInfo& Info, bool TableOnly) {
    Info = TGeneralMailboxInfo();
    return IsSafeFolderName(FolderName) && ResolveSafeSharedFolderName(FolderName, Info, TableOnly);
}

namespace {

// Info as a new record but for its account record, which the caller sets
// once it knows what goes there: a new record would zero its kilobytes
// only to have them copied over.
void ClearInfoButAccount(TGeneralMailboxInfo& Info) {
    static_assert(sizeof(TGeneralMailboxInfo) == 3152, "a field was added: clear it here");
    Info.Folder.clear();
    Info.RawMailbox.clear();
    Info.OwnerEmail.clear();
    Info.FImaginaryMailbox.clear();
    Info.RootInselectable = false;
    Info.SharingType = NoSharing;
    Info.FFolder.clear();
    Info.FDomain.clear();
    Info.FoundPath.clear();
    Info.FoundWrapper = false;
    Info.FoundMailbox.clear();
    Info.FoundRoot.clear();
}

void ClearAccount(TGeneralMailboxInfo& Info) {
    static_assert(std::is_trivially_copyable_v<TUserSetting>);
    std::memset(&Info.FUser, 0, sizeof Info.FUser);
}

} // namespace

bool GetIMAPFolderInfo(const TUserSetting& Account, std::string_view Address, std::string_view FolderName,
                       TGeneralMailboxInfo& Info, bool ArchiveOnly) {
    ClearInfoButAccount(Info);
    if (!IsSafeFolderName(FolderName)) return ClearAccount(Info), false;
    const std::string f = Normalized(FolderName, UsesSpamFolder(Account));
    std::string root;
    GetAccountMailboxPath(Account, Address, root);
    // Without a mailbox folder the name would be taken from the current
    // folder.
    if (root.empty()) return ClearAccount(Info), false;

    bool own = false, wrapper = false, created = false;
    if (!ArchiveOnly) {
        // Existence and wrapper.dat asked together: the resolution that
        // follows takes both answers.
        const std::string path = Joined(root, f);
        own = IMAPFolderExists(path, wrapper);
        if (!own && SameText(f, "inbox")) own = created = EnsureFolderExists(path, false);
    }
    if (own) {
        if (!created) {
            Info.FoundRoot = FolderPathOf(root);
            Info.FoundPath = FolderPathOf(Info.FoundRoot, f);
            Info.FoundWrapper = wrapper;
            Info.FoundMailbox = std::move(root);
        }
        Info.SharingType = NoSharing;
        Info.FUser = Account;
        Info.OwnerEmail = Cut(Address);
        Info.Folder = f;
        Info.RawMailbox = Normalized(FolderName, /*MapSpam=*/false);
        return true;
    }
    ClearAccount(Info);
    bool result = false;
    // The account's domain check and the owner's look-up for a spam folder
    // query one domain.cfg date when both accounts share the domain.
    TDomainStampScope stamps;
    if (!ArchiveOnly && SharedFoldersAllowed(Account)) {
        // FolderName passed the safety test above; Info is still zero-filled.
        result = ResolveSafeSharedFolderName(FolderName, Info, /*TableOnly=*/false);
        if (result && !CanUseSharedMailbox(Info, Address, "")) result = false;
    }
    if (!result && MailSettings().ArchiveEnabled && SharedSettings().ArchiveIMAPFolder &&
        IsSubPath(ArchiveFolderName, f, '\\')) {
        ClearInfoButAccount(Info);
        Info.SharingType = VirtualReadOnlyFolder;
        Info.FUser = Account;
        Info.OwnerEmail = Cut(Address);
        Info.FImaginaryMailbox = std::string(ArchiveFolderName);
        Info.Folder = f.size() > ArchiveFolderName.size() ? f.substr(ArchiveFolderName.size() + 1) : std::string();
        Info.RawMailbox = std::string(FolderName);
        result = true;
    }
    return result;
}

bool ResolveSharedFolderPaths(const TGeneralMailboxInfo& Info, TSharedFolderAccess& Access, bool UseGivenOwner,
                              const TUserSetting* GivenOwner, const std::string* GivenDomain) {
    Access = TSharedFolderAccess();
    if (!IsSafeFolderName(Info.Folder)) return false;
    // The owner's look-up has just compared the domain's cached settings
    // with domain.cfg; its domain check below takes them from that same
    // reading instead of asking the file system again.
    TDomainStampScope stamps;
    // On the stack: a record of kilobytes from the heap costs more to get
    // and give back than the look-up that fills it.
    std::optional<TUserSetting> lookedUp;
    const TUserSetting* owner = nullptr;
    std::string ownerDomain;
    if (UseGivenOwner) {
        if (GivenOwner && GivenDomain) {
            owner = GivenOwner;
            ownerDomain = *GivenDomain;
        }
    } else if (Info.SharingType == UserSharing || Info.SharingType == PublicSharing) {
        // Own folders and the archive take their record from Info: looking
        // the owner up there would cost a delivery a domain query for nothing.
        TUserSetting& record = lookedUp.emplace();
        if (LookupAccount(Info.OwnerEmail, record, /*Follow=*/true, &ownerDomain, /*ForwardUnknown=*/false))
            owner = &record;
    }

    std::string base, defaultFolder;
    // The mailbox named by the owner's record is read where it stands.
    std::optional<std::string_view> recordBase;
    switch (Info.SharingType) {
    case NoSharing:
        Access.OwnerAddress = Info.OwnerEmail;
        GetAccountMailboxPath(Info.FUser, Info.OwnerEmail, base);
        Access.SpamFolderEnabled = UsesSpamFolder(Info.FUser);
        // An own folder GetIMAPFolderInfo has just found in this mailbox: its
        // paths stand. The mailbox is asked again, as a record handed on with
        // another account in it names another mailbox. It is taken as the
        // mailbox path without a second GetMailboxFolderPath: that routine
        // made it, and gives an absolute path it made back unchanged (a
        // relative one, under a relative mail root, would take the root again).
        if (!Info.FoundPath.empty() && !base.empty() && base == Info.FoundMailbox && IsAbsolutePath(base)) {
            Access.SharingType = NoSharing;
            Access.MailboxPath = std::move(base);
            Access.AclFile = Joined(Access.MailboxPath, "acl.dat");
            Access.RootPath = Info.FoundRoot;
            const std::string_view found = Info.FoundPath;
            const std::string_view root = Info.FoundRoot;
            // The path it found for the folder Info still names.
            if (found.size() == root.size() + Info.Folder.size() + 1 && found.substr(0, root.size()) == root &&
                found.substr(root.size(), Info.Folder.size()) == Info.Folder && found.back() == '\\')
                Access.FolderPath = Info.FoundPath;
            else
                Access.FolderPath = FolderPathOf(Access.RootPath, Info.Folder);
            // Checked against the mailbox asked again, not the root handed in
            // with Info, normalised as the folder is: a doubled separator in
            // the mailbox path names the same folder.
            return PathStartsWith(FolderPathOf(Access.MailboxPath), Access.FolderPath, /*Strict=*/false,
                                  /*DotMatchesAll=*/false);
        }
        break;
    case UserSharing:
        if (!owner || (owner->Attribute != aaUser && owner->Attribute != aaGroup && owner->Attribute != aaResource) ||
            !SharedFoldersAllowed(*owner))
            return false;
        Access.OwnerAddress = AddressOf(*owner, ownerDomain);
        // A group's mailbox follows from its own address: the name typed
        // after "~" may be another alias or other letters, whose folder
        // (if any) is not the group's.
        if (owner->Attribute == aaUser) recordBase = owner->MailBoxPath.View();
        else AddressToMailboxPath(Access.OwnerAddress, /*WithSeparator=*/true, base);
        Access.SpamFolderEnabled = UsesSpamFolder(*owner);
        Access.OwnerKind = owner->Attribute;
        break;
    case PublicSharing:
        if (owner) {
            Access.OwnerAddress = AddressOf(*owner, ownerDomain);
            Access.SpamFolderEnabled = UsesSpamFolder(*owner);
        } else {
            Access.OwnerAddress = Info.OwnerEmail;
        }
        if (owner && owner->Attribute == aaUser) {
            recordBase = owner->MailBoxPath.View();
            defaultFolder = owner->IMAPMailbox.Empty() ? std::string("inbox") : owner->IMAPMailbox.Str();
        } else {
            AddressToMailboxPath(Info.OwnerEmail, /*WithSeparator=*/true, base);
            defaultFolder = "inbox";
        }
        break;
    case VirtualReadOnlyFolder: {
        Access.OwnerAddress = Info.OwnerEmail;
        std::string primary, rel;
        GetAccountPrimaryAddress(Info.FUser, "", primary);
        AddressToMailboxPath(primary, /*WithSeparator=*/true, rel);
        // Without an archive root, or with an unsafe address part, the
        // path would name a folder every account shares.
        std::string archive = GetArchivePath();
        if (rel.empty() || archive.empty()) return false;
        if (archive.back() != '\\') archive += '\\';
        base = archive + rel;
        break;
    }
    default:
        return false;
    }

    Access.SharingType = Info.SharingType;
    GetMailboxFolderPath(recordBase ? *recordBase : std::string_view(base), /*Inbox=*/false, "", Access.MailboxPath);
    if (Access.MailboxPath.empty()) return false;
    Access.AclFile = Joined(Access.MailboxPath, "acl.dat");
    if (Info.SharingType == PublicSharing) {
        if (Info.FFolder.empty()) Access.SharedRoot = GetPrimaryAlias(defaultFolder);
        else if (Info.FFolder != ".") Access.SharedRoot = Info.FFolder;
    }
    if (!IsSafeFolderName(Access.SharedRoot)) return false;
    // Most folders lie under the mailbox itself: no joined copy to normalise.
    Access.RootPath = Access.SharedRoot.empty() ? FolderPathOf(Access.MailboxPath)
                                                : FolderPathOf(Access.MailboxPath, Access.SharedRoot);
    Access.FolderPath = FolderPathOf(Access.RootPath, Info.Folder);
    // Belt and braces: whatever the names held, the folder is the mailbox's.
    // The mailbox is compared normalised as the folder is: a doubled
    // separator in the mail root or a stored mailbox path names the same
    // folder.
    const std::string mailbox = Access.SharedRoot.empty() ? Access.RootPath : FolderPathOf(Access.MailboxPath);
    return PathStartsWith(mailbox, Access.FolderPath, /*Strict=*/false, /*DotMatchesAll=*/false);
}

bool ResolveSharedIMAPFolder(const TGeneralMailboxInfo& Info, TSharedFolderAccess& Access, bool UseGivenOwner,
                             const TUserSetting* GivenOwner, const std::string* GivenDomain, bool AllowWrapper,
                             bool* HasSubfolders) {
    if (!ResolveSharedFolderPaths(Info, Access, UseGivenOwner, GivenOwner, GivenDomain)) return false;

    bool checked = false, exists = false, wrapperKnown = false, wrapper = false;
    // An own folder GetIMAPFolderInfo has just found: its answers stand.
    if (Info.SharingType == NoSharing && !Info.FoundPath.empty() && Info.FoundPath == Access.FolderPath)
        checked = exists = wrapperKnown = true, wrapper = Info.FoundWrapper;
    // Existence, with wrapper.dat asked at once where its answer is needed:
    // one query of the folder where the process remembers its names.
    const auto check = [&] {
        if (AllowWrapper) {
            exists = IMAPFolderExists(Access.FolderPath);
        } else {
            exists = IMAPFolderExists(Access.FolderPath, wrapper);
            wrapperKnown = exists;
        }
        checked = true;
    };
    if (!checked && (Info.SharingType == NoSharing || Info.SharingType == UserSharing) &&
        SameText(Info.Folder, "inbox")) {
        check();
        if (!exists) exists = EnsureFolderExists(Access.FolderPath, false);
    }
    if (Info.SharingType == PublicSharing || Info.SharingType == UserSharing) {
        if (!checked) check();
        if (!exists) EnsureFolderExists(Access.RootPath, false);
    }
    const auto isWrapper = [&] { return wrapperKnown ? wrapper : IsWrapperFolder(Access.FolderPath, nullptr); };

    TDirectoryCache* cache = DirectoryCache();
    bool known = false, folderExists = false, hasSub = false;
    int32_t flags = 0;
    // The IMAP paths are ANSI, the cache's UTF-8: an ASCII path, the usual
    // one, is the cache's as it stands.
    std::string cacheBuffer;
    const std::string_view cacheFolder =
        cache ? CachePathView(Access.FolderPath, false, cacheBuffer) : std::string_view();
    if (cache) {
        if (HasSubfolders) {
            known = cache->GetFolderInfo(cacheFolder, /*MemoryOnly=*/false, folderExists, flags, hasSub);
        } else if (!RemoteInvalidationOn()) {
            known = cache->GetFolderInfo(cacheFolder, /*MemoryOnly=*/true, folderExists, flags, hasSub);
        }
    }
    if (known) {
        if (!folderExists) {
            if (!checked) check();
            if (!exists) return false;
            flags = isWrapper() ? 3 : 1;
            hasSub = false;
            cache->AddDirectory(cacheFolder, flags);
            cache->ScheduleWave(CachePathOf(Access.RootPath, false));
        }
        if (!AllowWrapper && IsWrapperFolderByFlags(Access.FolderPath, flags)) return false;
        if (HasSubfolders) *HasSubfolders = hasSub;
        return true;
    }
    if (!checked) check();
    if (!exists) return false;
    if (!AllowWrapper && isWrapper()) return false;
    if (HasSubfolders) *HasSubfolders = false;
    return true;
}

std::string FolderNameToIMAPPath(std::string_view Folder, char Separator, bool MapSpam) {
    std::string path(Folder);
    NormalizeIMAPFolderName(path, /*MapSpam=*/false, Separator, /*UpperInbox=*/true);
    if (MapSpam && path == "~spam") path = GetSpamFolderName();
    if (Separator != '/')
        for (char& c : path)
            if (c == Separator) c = '/';
    return path;
}

// ---- Rights on a resolved folder ----

std::string JoinIMAPFolderPath(std::string_view Root, std::string_view Folder) {
    std::string key(Root);
    if (!key.empty() && key.back() != '\\') key += '\\';
    key += Folder;
    if (!key.empty() && key.back() == '\\') key.pop_back();
    NormalizeIMAPFolderName(key, /*MapSpam=*/false, '\\', /*UpperInbox=*/false);
    return key;
}

std::string GetAclFolderKey(const TIMAPFolderRecord& Rec) {
    return JoinIMAPFolderPath(Rec.Access.SharedRoot, Rec.Info.Folder);
}

bool IsSpamFolder(const TIMAPFolderRecord& Rec) {
    std::string_view path = Rec.Access.FolderPath;
    if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    const size_t slash = path.rfind('\\');
    return (slash == std::string_view::npos ? path : path.substr(slash + 1)) == "~spam";
}

bool GetIMAPFolderRights(const TIMAPFolderRecord& Rec, std::string_view Identity, std::string& Rights,
                         bool RestrictRoot) {
    Rights.clear();
    const bool spam = IsSpamFolder(Rec);
    if (Rec.Info.SharingType == VirtualReadOnlyFolder) {
        Rights = "lr";
        return true;
    }
    if (Rec.Info.SharingType == NoSharing || Identity == Rec.Access.OwnerAddress) {
        Rights = spam ? "lrswipetad" : "lrswipkcdexta";
        return true;
    }
    std::shared_ptr<const TAccessList> list;
    bool unreadable = false;
    try {
        TNamedLockGuard lock(3, "IMAPShared_2573");
        // A list kept for its unchanged file stands for a fresh read.
        list = LoadAclFileShared(Rec.Access.AclFile, &unreadable);
    } catch (const std::exception& e) {
        LogMaintenanceException("SYSTEM", e);
        return false;
    }
    // A missing file is an empty list; one that is there and cannot be read
    // gives no list at all, which the caller tells from a list that grants
    // nothing.
    if (unreadable) return false;
    bool inherited = false;
    uint32_t mask = GetFolderRights(*list, GetAclFolderKey(Rec), Identity, inherited, /*ExactOnly=*/false, nullptr);
    const TGeneralMailboxInfo& info = Rec.Info;
    const bool top = info.Folder.empty() &&
                     (info.SharingType == UserSharing ||
                      (info.SharingType == PublicSharing && (Rec.Access.SharedRoot.empty() || info.RootInselectable)));
    if (RestrictRoot && top) mask &= ~TopLevelRestriction;
    // The composites are formed after this, so d (deleting messages) comes
    // back from e and t, as in the owner's own spam rights; x and c, which
    // would delete the folder, stay off.
    if (spam) mask &= ~SpamRestriction;
    Rights = Cut(ApplyImpliedRights(RightsMaskToText(mask, inherited)));
    return true;
}

bool ProcessIMAPFolderRecord(const TIMAPFolderRecord& Rec, std::string& Rights, std::string_view Identity,
                             std::string_view Domain, bool RestrictRoot) {
    Rights.clear();
    if (Rec.Info.SharingType != NoSharing && !CanUseSharedMailbox(Rec.Info, Identity, Domain)) return true;
    return GetIMAPFolderRights(Rec, Identity.substr(0, MaxNameLength), Rights, RestrictRoot);
}

} // namespace corvane
