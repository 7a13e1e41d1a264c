#include "accounts/AccountEnumeration.h"
#include "accounts/LDAPSyncUnit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "accounts/AccountLimits.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountLookup.h"
#include "accounts/AccountNotificationUnit.h"
#include "accounts/AccountRename.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountsLog.h"
#include "accounts/AddressPaths.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "accounts/MemberFiles.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/SystemFiles.h"
#include "platform/FileModes.h"
#include "platform/Files.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBPlugin.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

namespace {


std::atomic<TAccountFilterHook> FilterHook{nullptr};
std::atomic<TWelcomeMessageHook> WelcomeHook{nullptr};

// Objects a search record refers to by a 32-bit handle; 0 is never issued.
template <class T>
class THandleTable {
public:
    uint32_t Add(T Value) {
        std::lock_guard<std::mutex> lock(FLock);
        do {
            ++FNext;
        } while (FNext == 0 || FItems.count(FNext) != 0);
        FItems.emplace(FNext, std::move(Value));
        return FNext;
    }
    // The object of Handle, or nullptr; the caller is the search's thread.
    T* Find(uint32_t Handle) {
        std::lock_guard<std::mutex> lock(FLock);
        const auto it = FItems.find(Handle);
        return it == FItems.end() ? nullptr : &it->second;
    }
    void Remove(uint32_t Handle) {
        std::lock_guard<std::mutex> lock(FLock);
        FItems.erase(Handle);
    }
    void Clear() {
        std::unordered_map<uint32_t, T> items;
        {
            std::lock_guard<std::mutex> lock(FLock);
            items.swap(FItems);
        }
    }

private:
    std::mutex FLock;
    uint32_t FNext = 0;
    std::unordered_map<uint32_t, T> FItems;
};

// The open users.cfg of a walk, read ahead in blocks: a whole walk of a
// large domain would otherwise cost a system call per record. The first
// blocks are small, as many walks stop at their first records.
class TWalkFile {
public:
    static constexpr int32_t FirstBlock = 4;
    static constexpr int32_t LargestBlock = 64;

    TFile File;

    // The next record into Setting; false at the end, or on a read error
    // (logged).
    bool Next(TUserSetting& Setting) {
        if (FAt == FLength && FState == TState::Ahead) Fill();
        if (FAt < FLength) {
            std::memcpy(&Setting, &FAhead[static_cast<size_t>(FAt++)], sizeof Setting);
            return true;
        }
        if (FState != TState::OneByOne) return false;
        int32_t read = 0;
        try {
            BlockReadCount(File, &Setting, 1, read);
        } catch (const std::exception& E) {
            LogMaintenanceException(SystemLogSource, E);
            return false;
        }
        return IOResult() == 0 && read == 1;
    }

private:
    enum class TState : uint8_t { Ahead, OneByOne, Ended };

    // Reads the next block. When that fails, the file is put back where the
    // block began and the walk goes on one record a read, as a walk always
    // read: the good records before a fault in the block still come, and the
    // fault is met (and logged) where it lies.
    void Fill() {
        FFirst += FLength;
        FLength = FAt = 0;
        const int32_t block = FCapacity == 0 ? FirstBlock : std::min(FCapacity * 2, LargestBlock);
        if (block > FCapacity) {
            FAhead = std::make_unique_for_overwrite<TUserSetting[]>(static_cast<size_t>(block));
            FCapacity = block;
        }
        int32_t read = 0;
        bool failed = false;
        try {
            BlockReadCount(File, FAhead.get(), FCapacity, read);
            failed = IOResult() != 0;
        } catch (const std::exception&) {
            failed = true;
        }
        if (!failed) {
            FLength = read;
            // A short block may end in the first bytes of a record still
            // being written: the next block starts where that record does,
            // not past what was read of it.
            if (read < FCapacity) {
                Seek(File, FFirst + read);
                if (IOResult() != 0) FState = TState::Ended;
            }
            return;
        }
        Seek(File, FFirst);
        FState = IOResult() == 0 ? TState::OneByOne : TState::Ended;
    }

    std::unique_ptr<TUserSetting[]> FAhead;
    int32_t FCapacity = 0, FLength = 0, FAt = 0;
    int64_t FFirst = 0;  // the record number of FAhead's first record
    TState FState = TState::Ahead;
};

THandleTable<std::unique_ptr<TWalkFile>>& OpenFiles() {
    static auto& table = *new THandleTable<std::unique_ptr<TWalkFile>>;  // outlives static destructors
    return table;
}

THandleTable<TAccountListHandle*>& CachedWalks() {
    static auto& table = *new THandleTable<TAccountListHandle*>;
    return table;
}

uint32_t FileHandleOf(const TAccountSearch& Search) {
    uint32_t h;
    std::memcpy(&h, Search.FileVar, sizeof h);
    return h;
}

void SetFileHandle(TAccountSearch& Search, uint32_t Handle) { std::memcpy(Search.FileVar, &Handle, sizeof Handle); }


// Whether the current record passes the walk's filter text.
bool Accepted(const TAccountSearch& Search) {
    if (Search.Filter.Empty()) return true;
    const TAccountFilterHook hook = FilterHook.load();
    return !hook || hook(Search.Filter.View(), Search);
}

using TDBInitUsers = int32_t (*)(const corvane_shortstring* Domain, void* Search, int32_t Index, int32_t Skip);
using TDBNextUser = int32_t (*)(void* Search);
using TDBDoneUsers = void (*)(void* Search);


// Reads past up to Skip records with no limit, then starts counting anew.
void SkipRecords(TAccountSearch& Search, int32_t Skip) {
    if (Skip <= 0) return;
    const int32_t maxCount = Search.MaxCount;
    Search.MaxCount = 0;
    const int32_t n = std::min(Skip, Search.RecordCount);
    for (int32_t i = 0; i < n; ++i)
        if (AccountFindNext(Search)) break;
    Search.MaxCount = maxCount;
    Search.Count = 0;
}

std::string PrimaryAliasOf(const TUserSetting& Setting) { return GetPrimaryAlias(Setting.Alias.View()); }

// The text before the first ";".
std::string_view FirstItem(std::string_view Text) { return Text.substr(0, Text.find(';')); }
// The text from the first ";" on (empty without one).
std::string_view AfterFirstItem(std::string_view Text) {
    const size_t semi = Text.find(';');
    return semi == std::string_view::npos ? std::string_view() : Text.substr(semi);
}

std::string ConfigFile(std::string_view Name) {
    std::string path;
    ExpandConfigPath(Name, "", false, false, path);
    return path;
}

// A member or organizer file field names its file before the first ";".
// When a rename left that name as it was, the field takes NewFile in its
// place and keeps the rest; true when the file is to move. A file already
// under the new name is another account's (or one left behind): moving
// over it would lose its members, so the field keeps its own file.
bool FollowRename(std::string_view OldField, ShortString255& NewField, const std::string& NewFile) {
    if (FirstItem(NewField.View()) != FirstItem(OldField)) return false;
    const std::string target = ConfigFile(NewFile);
    if (FileExistsByName(target, false)) {
        LogMaintenanceLine(SystemLogSource, "Warning saving account: member file " + target + " exists, " +
                                                std::string(FirstItem(OldField)) + " is kept");
        return false;
    }
    NewField.Assign(NewFile + std::string(AfterFirstItem(OldField)));
    return true;
}

// A path longer than the record's 127 characters is not cut: the cut one
// names whatever folder is left, shared by every alias alike up to there.
// False (MailBoxPath unchanged) then.
bool FillMailboxPath(std::string_view Domain, TUserSetting& Setting) {
    const std::string path = BuildMailboxPath(Domain, Setting.Alias.View(), GetDomainFolderPath(Domain));
    if (path.size() > 127) return false;
    Setting.MailBoxPath.Assign(path);
    return true;
}

// Whether the ";"-list Aliases holds Alias as one of its entries (trimmed,
// ASCII case ignored; a pattern entry is only text here).
bool ListsAlias(std::string_view Aliases, std::string_view Alias) {
    for (size_t start = 0; start <= Aliases.size();) {
        size_t end = Aliases.find(';', start);
        if (end == std::string_view::npos) end = Aliases.size();
        if (SameText(Trim(Aliases.substr(start, end - start)), Alias)) return true;
        start = end + 1;
    }
    return false;
}

// Whether an account of Domain other than Own (nullptr: none) lists Alias.
// Own's stored record may list it too, so it counts once.
bool AliasHeldByAnother(std::string_view Domain, std::string_view Alias, const TUserSetting* Own) {
    int32_t holders = 0;
    auto search = std::make_unique<TAccountSearch>();
    if (AccountFindInit(Domain, *search, "", 0, false, 0, /*UseCache=*/false)) {
        while (!AccountFindNext(*search))
            if (ListsAlias(search->Setting.Alias.View(), Alias)) ++holders;
        AccountFindDone(*search);
    }
    return holders > ((Own && ListsAlias(Own->Alias.View(), Alias)) ? 1 : 0);
}

// Brings the groupware groups that list Address as a member in step.
void SyncGroupsListing(const std::string& Address) {
    const std::string lines = ListGroupsOfMember(Address, false, nullptr, nullptr);
    size_t start = 0;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        const std::string group(FirstItem(std::string_view(lines).substr(start, end - start)));
        start = end + 1;
        auto record = std::make_unique<TUserSetting>();
        std::memset(record.get(), 0, sizeof(TUserSetting));
        std::string domain;
        if (group.empty() || !LookupAccount(group, *record, true, &domain, false)) continue;
        SyncGroupToGroupware(domain, *record, false, false, false);
    }
}

} // namespace

void SetAccountFilterHook(TAccountFilterHook Hook) { FilterHook.store(Hook); }
void SetWelcomeMessageHook(TWelcomeMessageHook Hook) { WelcomeHook.store(Hook); }

// ---- Enumeration ----

bool AccountFindInit(std::string_view Domain, TAccountSearch& Search, std::string_view Filter, int32_t Skip,
                     bool ProviderOption, int32_t MaxCount, bool UseCache) {
    std::memset(&Search, 0, sizeof Search);
    Search.ProviderOption = ProviderOption ? 1 : 0;
    Search.Filter.Assign(Filter);
    Search.MaxCount = MaxCount;
    Search.Index = -1;
    try {
        if (UseCache && !MailSettings().DisableAccountCache && AccountListCache()) {
            if (BeginCachedEnumeration(Domain, Search, Skip) || Search.FromCache) return true;
            std::memset(&Search, 0, sizeof Search);
            Search.ProviderOption = ProviderOption ? 1 : 0;
            Search.Filter.Assign(Filter);
            Search.MaxCount = MaxCount;
            Search.Index = -1;
        }
        if (AccountsKeptByProvider()) {
            const auto init = ReadyDBPluginExport<TDBInitUsers>("DBInitUsers");
            if (!init) return false;
            const corvane_shortstring domain = MakeShortString(Domain);
            TDBThreadSessionGuard session;
            return init(&domain, &Search, -1, Skip) != 0;
        }
        if (!IsSafeDomainFolder(Domain)) return false;
        const std::string path = GetUsersFilePath(Domain);
        // No file is an empty domain; a folder in its place cannot be read.
        if (!FileExistsByName(path, false)) return !DirExistsByName(path, false);
        auto walk = std::make_unique<TWalkFile>();
        TFile& file = walk->File;
        AssignFileUTF8(file, path, false);
        ResetFileUTF8(file, fmOpenRead | fmShareDenyNone, UserSettingSize, false);
        if (IOResult() != 0) return false;
        const int64_t count = FileSizeRecords(file);
        if (IOResult() != 0 || count < 0) {
            CloseFile(file);
            IOResult();
            return false;
        }
        Search.RecordCount = static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX));
        SetFileHandle(Search, OpenFiles().Add(std::move(walk)));
        Search.Active = 1;
        Search.Domain.Assign(Domain.substr(0, 95));
        SkipRecords(Search, Skip);
        return true;
    } catch (const std::exception& E) {
        LogMaintenanceException(SystemLogSource, E);
        return false;
    }
}

bool AccountFindNext(TAccountSearch& Search) {
    if (!Search.Active) return true;
    if (Search.FromCache) return NextCachedAccount(Search);
    bool atEnd = true;
    if (Search.ProviderMode) {
        try {
            const auto next = ReadyDBPluginExport<TDBNextUser>("DBNextUser");
            if (!next) return true;
            TDBThreadSessionGuard session;
            atEnd = next(&Search) != 0;
        } catch (const std::exception& E) {
            LogMaintenanceException(SystemLogSource, E);
            return true;
        }
    } else {
        std::unique_ptr<TWalkFile>* walk = OpenFiles().Find(FileHandleOf(Search));
        if (!walk) return true;
        while (true) {
            if (Search.MaxCount > 0 && Search.Count >= Search.MaxCount) return true;
            if (!(*walk)->Next(Search.Setting)) return true;
            ScrambleConfigRecord(&Search.Setting, UserSettingSize, 0);
            if (Search.Setting.Attribute == aaUser) ConvertStoredPassword(Search.Setting.Password, false);
            ++Search.Index;
            if (Accepted(Search)) break;
        }
        ++Search.Count;
        atEnd = false;
    }
    Search.Setting.TrueDomainIndex = GetDomainIndex(Search.Domain.View(), false) + 1;
    return atEnd;
}

void AccountFindDone(TAccountSearch& Search) {
    if (!Search.Active) return;
    if (Search.FromCache) {
        EndCachedEnumeration(Search);
    } else if (Search.ProviderMode) {
        try {
            if (const auto done = ReadyDBPluginExport<TDBDoneUsers>("DBDoneUsers")) {
                TDBThreadSessionGuard session;
                done(&Search);
            }
        } catch (const std::exception& E) {
            LogMaintenanceException(SystemLogSource, E);
        }
    } else {
        const uint32_t handle = FileHandleOf(Search);
        if (std::unique_ptr<TWalkFile>* walk = OpenFiles().Find(handle)) {
            CloseFile((*walk)->File);
            IOResult();
        }
        OpenFiles().Remove(handle);
        SetFileHandle(Search, 0);
    }
    Search.Active = 0;
}

// ---- The account list cache's side ----

bool BeginCachedEnumeration(std::string_view DomainStr, TAccountSearch& Search, int32_t Skip) {
    TAccountListDomain* domain = GetAccountListDomain(AccountListCache(), DomainStr, false);
    if (!domain) return false;
    Search.FromCache = domain->Held() ? 1 : 0;
    if (!Search.FromCache) return false;
    TAccountListHandle* handle = domain->Acquire();
    {
        TNamedLockGuard lock(12, "AccountUnit_5161");
        Search.RecordCount = static_cast<int32_t>(handle->List.size());
    }
    Search.CacheHandle = CachedWalks().Add(handle);
    Search.Active = 1;
    Search.Domain.Assign(DomainStr.substr(0, 95));
    Search.CachePosition = 0;
    if (Search.RecordCount == 0) {
        EndCachedEnumeration(Search);
        return false;
    }
    SkipRecords(Search, Skip);
    return true;
}

bool NextCachedAccount(TAccountSearch& Search) {
    TAccountListHandle** handle = CachedWalks().Find(Search.CacheHandle);
    if (!handle) return true;
    // The container going away ends every walk over it.
    if (!GetAccountListDomain(AccountListCache(), Search.Domain.View(), true)) return true;
    while (true) {
        if (Search.MaxCount > 0 && Search.Count >= Search.MaxCount) return true;
        {
            TNamedLockGuard lock(12, "AccountUnit_5161");
            if (Search.CachePosition < 0 || size_t(Search.CachePosition) >= (*handle)->List.size()) return true;
            const TAccountListAccount& account = *(*handle)->List[Search.CachePosition];
            Search.Setting = account.Data;
            Search.Index = account.Index;
        }
        ++Search.CachePosition;
        if (Accepted(Search)) break;
    }
    ++Search.Count;
    return false;
}

void EndCachedEnumeration(TAccountSearch& Search) {
    if (Search.CacheHandle == 0) return;
    if (TAccountListHandle** handle = CachedWalks().Find(Search.CacheHandle)) {
        TAccountListHandle* h = *handle;
        if (TAccountListDomain* domain = GetAccountListDomain(AccountListCache(), Search.Domain.View(), true))
            domain->Release(h);
    }
    CachedWalks().Remove(Search.CacheHandle);
    Search.CacheHandle = 0;
    Search.Active = 0;
}

// ---- Saving ----

bool IsSafeAliasList(std::string_view Aliases) {
    if (Aliases.find("..") != std::string_view::npos) return false;
    // A control byte would reach member files, acl.dat and sharedimap.dat,
    // where a line break starts a line of its own.
    for (const char c : Aliases)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return Aliases.find_first_of("\\/:") == std::string_view::npos;
}

// Steps whose units are not built yet, so not taken here: the directory
// password change (KeepDirectoryPassword and StopOnDirectoryFailure have
// nothing to act on), the POP3 service's small-files cache invalidation of a
// group's member file and the directory sync (LDAPSyncAccounts, so groups listing the account
// are synchronised on creations and renames only).
namespace {
std::atomic<TMailboxConversionHook> MailboxConversionHook{nullptr};
} // namespace

void SetMailboxConversionHook(TMailboxConversionHook Hook) { MailboxConversionHook.store(Hook); }

bool SaveAccount(std::string_view Domain, TUserSetting& Setting, int32_t& Index, std::string_view Who,
                 bool KeepDirectoryPassword, bool StopOnDirectoryFailure) {
    if (Setting.Alias.Empty()) {
        LogMaintenanceLine(SystemLogSource, "Error saving account: User alias is empty");
        return false;
    }
    // Mailbox folders, member files and organizer files are named after the
    // aliases; one that climbs or names another folder would put them
    // outside the domain.
    if (!IsSafeAliasList(Setting.Alias.View())) {
        LogMaintenanceLine(SystemLogSource, "Error saving account: User alias " + Setting.Alias.Str() +
                                          " holds \"..\", \"/\", \"\\\", \":\" or a control byte");
        return false;
    }
    // Two processes renaming one account would each move its folder from the
    // record they read, and the later write could name a folder the earlier
    // move emptied: a save reads, writes and moves under a lock that every
    // process shares (reentrant, so nested saves of this thread pass).
    TSystemProcessMutexHold saving(AccountSaveLockName(Domain));
    if (Setting.Attribute == aaUser && Setting.MailBoxPath.Empty() && !FillMailboxPath(Domain, Setting)) {
        LogMaintenanceLine(SystemLogSource, "Error saving account: mailbox path of " + Setting.Alias.Str() +
                                          " is longer than 127 characters");
        return false;
    }

    TAccountChangeType change = accAdded;
    std::string noticeName = PrimaryAliasOf(Setting);
    bool renamed = false;
    bool memberFileMoves = false;
    auto old = std::make_unique<TUserSetting>();
    std::memset(old.get(), 0, sizeof(TUserSetting));
    bool created = Index < 0;
    if (!created) {
        // A store that cannot be read says nothing of the account at Index:
        // taking it for an append would store a second record with the same
        // aliases.
        int32_t count = 0;
        if (!ReadStoredAccount(Domain, *old, Index, count)) {
            LogMaintenanceLine(SystemLogSource, "Error saving account: Can not read user " + Setting.Alias.Str() +
                                              (AccountsKeptByProvider() ? " from database" : " from file"));
            return false;
        }
        // An index at or past the end is an append, so a creation.
        created = count <= Index;
    }
    // Two accounts answering to one alias would share the mailbox folder and
    // member file named after it, and a rename would move its files over the
    // other's: a new primary alias must be no other account's.
    if (!PrimaryAliasOf(Setting).empty() && (created || PrimaryAliasOf(*old) != PrimaryAliasOf(Setting)) &&
        AliasHeldByAnother(Domain, PrimaryAliasOf(Setting), created ? nullptr : old.get())) {
        LogMaintenanceLine(SystemLogSource, "Error saving account: alias " + PrimaryAliasOf(Setting) +
                                          " is held by another account");
        return false;
    }
    if (created) {
        Setting.TrueDomainIndex = GetDomainIndex(Domain, false) + 1;
    } else {
        const std::string oldPrimary = PrimaryAliasOf(*old);
        const std::string newPrimary = PrimaryAliasOf(Setting);
        renamed = oldPrimary != newPrimary;
        switch (Setting.Attribute) {
        case aaUser:
            if (renamed) {
                AppendRenamedLog(oldPrimary, newPrimary, Domain);
                if (Setting.MailBoxPath.View() == old->MailBoxPath.View() && !FillMailboxPath(Domain, Setting))
                    LogMaintenanceLine(SystemLogSource, "Warning saving account: mailbox path of " + newPrimary +
                                                      " is longer than 127 characters, it keeps " +
                                                      old->MailBoxPath.Str());
                // A folder of the new path that already holds mail is another
                // account's: moving onto it fails and the renamed account
                // would read that mail, so the record keeps its own folder,
                // whether the path was rebuilt or the caller gave it.
                if (Setting.MailBoxPath.View() != old->MailBoxPath.View()) {
                    std::string folder;
                    GetMailboxFolderPath(Setting.MailBoxPath.View(), false, "", folder);
                    if (FolderHoldsEntries(folder)) {
                        LogMaintenanceLine(SystemLogSource, "Warning saving account: mailbox folder " + folder +
                                                          " is not empty, " + newPrimary + " keeps " +
                                                          old->MailBoxPath.Str());
                        Setting.MailBoxPath.Assign(old->MailBoxPath.View());
                    }
                }
            }
            if (Setting.AuthMode == amAD && !KeepDirectoryPassword && !MailSettings().SkipADPasswordChange) {
                VeryShortString before = old->Password, after = Setting.Password;
                ConvertStoredPassword(before, false);
                ConvertStoredPassword(after, false);
                if (before.View() != after.View() &&
                    !ChangeADPassword(Domain, newPrimary + "@" + std::string(Domain), after.View())) {
                    LogMaintenanceLine(SystemLogSource,
                                       "Warning saving account: Can not change user password in AD, password reseted");
                    if (StopOnDirectoryFailure) return false;
                }
            }
            break;
        case aaMailingList:
        case aaGroup:
            if (Setting.SendAllLists == alODBC || old->SendAllLists == alODBC) break;
            if (renamed) {
                std::string path;
                AddressToMailboxPath(newPrimary + "@" + std::string(Domain), false, path);
                if (!path.empty())
                    memberFileMoves = FollowRename(old->MailingListFile.View(), Setting.MailingListFile, path + ".txt");
            }
            break;
        case aaResource:
            // The same rule as the member file: the organizers are read from
            // the text before ";", so that is what a rename compares and moves.
            if (renamed)
                memberFileMoves = FollowRename(old->ResourceOrganizersFile.View(), Setting.ResourceOrganizersFile,
                                               std::string(Domain) + "\\" + newPrimary + ".txt");
            break;
        default:
            break;
        }
        change = renamed ? accPrimaryAliasChanged
                         : (Setting.Alias.View() != old->Alias.View() ? accAliasChanged : accPropertyChanged);
        noticeName = oldPrimary;
    }

    // A delivery holds its mailbox folder's lock while it reads the stored
    // record again and writes into the folder that record names. Holding
    // both folders' locks from the record write to the folder move (and the
    // write-back when the mail stays) makes a delivery finish before the
    // move or go to the new folder after it; without them mail could land in
    // the old folder after the move, or in the new one before it and keep
    // the move from happening.
    std::optional<TSystemProcessMutexHold> firstFolder, secondFolder;
    if (renamed) {
        std::string from, to;
        RenamedMailboxFolders(Domain, Domain, *old, Setting, from, to);
        std::string first = from.empty() ? std::string() : AccountMailboxLockName(from);
        std::string second = to.empty() ? std::string() : AccountMailboxLockName(to);
        if (second < first) std::swap(first, second);
        if (!first.empty()) firstFolder.emplace(first);
        if (!second.empty() && second != first) secondFolder.emplace(second);
    }

    int32_t index = created ? -1 : Index;
    if (!WriteAccountRecord(Domain, Setting, index)) {
        LogMaintenanceLine(SystemLogSource, (AccountsKeptByProvider() ? "Error saving account: Can not save user " +
                                                            Setting.Alias.Str() + " into database"
                                                      : "Error saving account: Can not write user " +
                                                            Setting.Alias.Str() + " into file"));
        return false;
    }
    Index = index;

    bool result = true;
    try {
        if (TAccountNotification* notices = AccountNotification())
            notices->AccountChanged(Domain, noticeName, change);
        LogConfigChange(Who, "", ExtractEmailAddress(PrimaryAliasOf(Setting) + "@" + std::string(Domain)), created,
                        2);
        if (renamed) {
            const std::string writtenPath = Setting.MailBoxPath.Str();
            RenameAccountData(Domain, Domain, *old, Setting);
            // The mail could not follow (the folder would not move): the
            // record goes back to the folder that holds it.
            if (Setting.MailBoxPath.View() != writtenPath) {
                int32_t again = Index;
                if (!WriteAccountRecord(Domain, Setting, again))
                    LogMaintenanceLine(SystemLogSource, "Error saving account: Can not write user " + Setting.Alias.Str() +
                                                      " back to mailbox folder " + Setting.MailBoxPath.Str());
            }
            secondFolder.reset();
            firstFolder.reset();
            NotifyRSSRename(noticeName + "@" + std::string(Domain), PrimaryAliasOf(Setting) + "@" + std::string(Domain));
        }
        switch (Setting.Attribute) {
        case aaUser: {
            if (created && MailSettings().WelcomeMessage && !Setting.Properties.RemoteAddress)
                if (const TWelcomeMessageHook welcome = WelcomeHook.load())
                    welcome(ConfigFile("messages.dat"), Domain, Setting);
            std::string folder;
            GetMailboxFolderPath(Setting.MailBoxPath.View(), false, "", folder);
            if (folder.empty()) break;
            if (Setting.Properties.Respond == rNone || Setting.Properties.Respond == rAll)
                DeleteFileByName(folder + "respond.dat", false);
            if ((Setting.ValidityReportDays_InactiveFor >> 16) > 0 && !FileExistsByName(folder + "active.dat", false))
                FileAgeDays(folder + "active.dat", /*Touch=*/true, nullptr);
            // The layout follows the type: a trial run first, then the
            // conversion when there is anything to convert. Only the inbox
            // moves (the POP3 layout has no other folders).
            if (!created && (old->AccountType == atPOP3) != (Setting.AccountType == atPOP3)) {
                if (const TMailboxConversionHook convert = MailboxConversionHook.load()) {
                    const bool toPOP3 = Setting.AccountType == atPOP3;
                    if (convert(Setting.MailBoxPath.View(), toPOP3, true, false))
                        convert(Setting.MailBoxPath.View(), toPOP3, false, false);
                }
            }
            // A changed password starts its age again.
            if (!created && MailSettings().PasswordExpiry && Setting.Password.View() != old->Password.View())
                TouchPasswordChange(Setting, /*Test=*/false, nullptr, /*ForceChange=*/false);
            break;
        }
        case aaMailingList:
        case aaGroup:
            if (memberFileMoves)
                MoveFileReplace(ConfigFile(FirstItem(old->MailingListFile.View())),
                                ConfigFile(FirstItem(Setting.MailingListFile.View())), false);
            if (Setting.Attribute == aaGroup)
                result = SyncGroupToGroupware(Domain, Setting, false, (old->GroupwareFlags & 1) != 0, false);
            break;
        case aaResource:
            if (memberFileMoves)
                MoveFileReplace(ConfigFile(FirstItem(old->ResourceOrganizersFile.View())),
                                ConfigFile(FirstItem(Setting.ResourceOrganizersFile.View())), false);
            result = SyncGroupToGroupware(Domain, Setting, false, false, created);
            break;
        default:
            break;
        }
        if (MailSettings().LDAPSyncAccounts)
            SyncAccountToLDAP(created ? Setting : *old, Setting, Domain, created ? 0 : 1);
    } catch (const std::exception& E) {
        LogMaintenanceException(SystemLogSource, E);
    }
    if ((created || renamed || MailSettings().LDAPSyncAccounts) && MailSettings().GroupwareMode != 1) {
        try {
            SyncGroupsListing(PrimaryAliasOf(Setting) + "@" + std::string(Domain));
        } catch (const std::exception& E) {
            LogMaintenanceException(SystemLogSource, E);
        }
    }
    return result;
}

bool SaveAccountByAddress(std::string_view Address, TUserSetting& Setting, std::string_view Who) {
    if (Address.empty()) return false;
    std::string mailbox, domain;
    SplitEmailAddress(Address, mailbox, domain, false);
    int32_t index = FindAccountIndex(domain, mailbox);
    return SaveAccount(domain, Setting, index, Who, false, false);
}

void FiniAccountEnumeration() {
    OpenFiles().Clear();
    CachedWalks().Clear();
}

} // namespace corvane
