#include "groupware/GWFileFolders.h"

#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "accounts/DirectoryCache.h"
#include "accounts/MailStoreHelpers.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWEvents.h"
#include "groupware/GWFolderList.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWFolders.h"
#include "groupware/GWGroups.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLookups.h"
#include "groupware/GWQueue.h"
#include "groupware/GWTransactions.h"
#include "lib/ApiResultTable.h"
#include "lib/FileUnit.h"
#include "lib/NumberUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/LastError.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// Arguments: escaped item id, escaped group id.
constexpr const char* DeleteFileItemSQL = "DELETE FROM Event WHERE EVN_ID = '%s' AND EVNGRP_ID = '%s'";
constexpr const char* FileItemCondition = "EvnClass = 'F'";
constexpr const char* FileItemFields = "EvnTitle, EvnComplete, Evn_Modified";
// The columns ApplyFolderRow reads, in its order.
constexpr const char* FolderRowColumns = "Fdr_Created,Fdr_Default,FdrType,FdrParam,FdrGAL,FdrHAB";
// Writes of one item synchronisation per commit.
constexpr int32_t FileItemsPerCommit = 1000;
// How long a group's schedule waits between two synchronisations: 30 minutes.
constexpr double SyncInterval = 1.0 / 48.0;

// The process's schedule; the lock guards the pointer and the records.
std::mutex GInfoLock;
std::unique_ptr<TFilesSynchronizationInfo> GInfo;

// A folder path with "\" separators and one trailing "\"; empty stays empty.
std::string NormalFolderPath(std::string_view Path) {
    std::string out(Path);
    for (char& c : out)
        if (c == '/') c = '\\';
    if (!out.empty() && out.back() != '\\') out += '\\';
    return out;
}

std::string WithoutTrailingSlash(std::string_view Path) {
    std::string out(Path);
    while (out.size() > 1 && (out.back() == '\\' || out.back() == '/')) out.pop_back();
    return out;
}

// A missing folder counts as not accessible, as an empty volume does: a
// mount that went away would otherwise read as a folder emptied, and every
// row and item below it would be deleted.
bool Accessible(const std::string& Path) {
    return !Path.empty() && DirExistsByName(Path, true) && GetDiskSize(Path, true) > 0;
}

// A name the system's paths can reach: "\" would split it in two.
bool ReachableName(const std::string& Name) { return !Name.empty() && Name.find('\\') == std::string::npos; }

bool IsLink(const TSearchRec& SR) { return (SR.Attr & faSymLink) != 0; }

uint32_t UnixSeconds(const TSearchRec& SR) {
    const int64_t ns = FileTimeToUnixNs(SR.FindData.ftLastWriteTime);
    if (ns <= 0) return 0;
    const int64_t s = ns / 1000000000;
    return s > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

// Whether a search's answer ends a listing that is whole: an empty folder
// answers "not found" at once, the end of a listing "no more files". Any
// other answer (no right to read it, an I/O error) leaves the listing cut.
bool ListingEnded(int32_t Answer) {
    return Answer == static_cast<int32_t>(ERROR_FILE_NOT_FOUND) || Answer == static_cast<int32_t>(ERROR_NO_MORE_FILES);
}

// The names of the sub-folders of Path that are no links, in the order the
// disk gives them; false when the folder could not be listed whole (then
// the names found are no reason to drop anything below it).
bool SubFolderNames(const std::string& Path, std::vector<std::string>& Names) {
    Names.clear();
    TSearchRecUTF8 sr;
    int32_t answer = FindFirstUTF8(Path + "*", faAnyFile, sr);
    if (answer != 0) return ListingEnded(answer);
    do {
        if ((sr.Attr & faDirectory) && !IsLink(sr) && ReachableName(sr.Name)) Names.push_back(sr.Name);
    } while ((answer = FindNextUTF8(sr)) == 0);
    FindCloseUTF8(sr);
    return ListingEnded(answer);
}

// The walk below one folder, Depth levels below the root; false once a
// limit or a folder that could not be listed cut it short.
bool ListSubFolders(const std::string& Path, const std::string& ID, int32_t Depth, TSyncFolderList& List) {
    std::vector<std::string> names;
    bool complete = SubFolderNames(Path, names);
    for (const std::string& name : names) {
        if (Depth + 1 > FolderListMaxDepth || static_cast<int32_t>(List.size()) >= FolderListMaxFolders) return false;
        List.push_back({ID + "\\" + name, Path + name + "\\", {}});
        const TSyncFolderObject added = List.back();
        if (!ListSubFolders(added.FPath, added.FDRID, Depth + 1, List)) complete = false;
    }
    return complete;
}

// A session of the groupware super user acting for an owner, with the
// owner's own group (or another group of the owner's) open; it never starts
// a synchronisation itself. Logged out when it goes.
class TSyncSession {
public:
    TSyncSession() = default;
    TSyncSession(const TSyncSession&) = delete;
    TSyncSession& operator=(const TSyncSession&) = delete;
    ~TSyncSession() { Close(); }

    // Logs in for Owner with the group GroupID open (the owner's own group
    // when empty); false (and nothing held) when a step fails.
    bool Open(std::string_view Owner, int32_t Flags, std::string_view GroupID = {}) {
        const TmailStructure& settings = MailSettings();
        LoginUser(settings.GroupwareSuperUser.View(), settings.GroupwareSuperUserPassword.View(), {}, FSessionID,
                  /*NotRead=*/false, {});
        if (FSessionID.empty()) return false;
        {
            TGWSessionRef session = FindGWSession(FSessionID, /*AllowMeetingSession=*/false);
            if (!session) return Fail();
            session->Flags = Flags;
        }
        if (!SubstituteUser(FSessionID, Owner)) return Fail();
        if (Flags & SessionFlagNoFilesSync) {
            // Acting for the owner ends the super user, and the row writer
            // keeps a folder's "path" and "sync" only for administrators.
            TGWSessionRef session = FindGWSession(FSessionID, /*AllowMeetingSession=*/false);
            if (!session) return Fail();
            session->Admin = true;
        }
        if (!OpenGroup(FSessionID, GroupID, {}, FPrimary, 0) || FPrimary.empty()) return Fail();
        return true;
    }
    void Close() {
        if (!FSessionID.empty()) LogoutUser(FSessionID);
        FSessionID.clear();
        FPrimary.clear();
    }
    const std::string& SessionID() const { return FSessionID; }
    const std::string& Primary() const { return FPrimary; }

private:
    bool Fail() {
        Close();
        return false;
    }
    std::string FSessionID;
    std::string FPrimary;
};

// The folder-list rows SyncFilesFolders works on.
struct TListedFolder {
    TSyncFolderObject Folder;
    int32_t Sync = 0;
    std::string GroupID;  // empty when the list has no group column
};

// The mapped folders of a folder list, in list order.
std::vector<TListedFolder> ReadMappedFolders(std::string_view FolderList) {
    std::vector<TListedFolder> out;
    std::string text(FolderList);
    THeaderIndexList header;
    if (!ParseResultHeader(text, header)) return out;
    bool hasShareType = false;
    for (const THeaderIndex& h : header)
        if (h.FieldName == "grpsharetype") hasShareType = true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || GetResultField(line, "fdrtype", header) != "F") continue;
        // Only the own group's rows: the session that writes acts for the
        // owner of that group alone, and another group's rows (display paths
        // under its title) are synchronised for their own owner.
        if (hasShareType && GetResultField(line, "grpsharetype", header) != "U") continue;
        TListedFolder f;
        f.GroupID = GetResultField(line, "fdrgrp_id", header);
        // The rows of one group: the first such row's. A list of any other
        // than the owner's own group (a group opened first by its id) holds
        // that group's rows, and the writes go to that group.
        if (!out.empty() && f.GroupID != out.front().GroupID) continue;
        f.Folder.FDRID = GetResultField(line, "fdr_id", header);
        f.Folder.FParam = GetResultField(line, "fdrparam", header);
        f.Folder.FPath = NormalFolderPath(FolderParamValue(f.Folder.FParam, "path"));
        f.Sync = StrToNum(Trim(FolderParamValue(f.Folder.FParam, "sync")));
        if (f.Folder.FDRID.empty() || f.Sync == 0 || f.Folder.FPath.empty()) continue;
        out.push_back(std::move(f));
    }
    return out;
}

std::string EncodeFolderParam(std::string_view DiskPath) {
    return "FdrParam=" + URLEncode("path=" + URLEncode(DiskPath) + "&sync=2") + "&";
}

// The writes of one item synchronisation: a super-user session acting for
// the folder's owner with the folder open and a transaction begun, made on
// first need; the transaction ends and the session logs out at the end.
class TItemSyncWriter {
public:
    TItemSyncWriter(std::string Owner, std::string GroupID, std::string Folder)
        : FOwner(std::move(Owner)), FGroupID(std::move(GroupID)), FFolder(std::move(Folder)) {}
    TItemSyncWriter(const TItemSyncWriter&) = delete;
    TItemSyncWriter& operator=(const TItemSyncWriter&) = delete;
    ~TItemSyncWriter() { Finish(); }

    bool WriteFileItem(const TSyncFileInfo& File, std::string_view ItemID) {
        if (!Ready()) return false;
        const TDateTime when = UnixTimeToDateTime(File.FileTime);
        const int32_t day = DateToJulianDay(when);
        int32_t minute = static_cast<int32_t>(std::floor((when - std::floor(when)) * 1440.0 + 1e-7));
        if (minute < 0) minute = 0;
        if (minute > 1439) minute = 1439;
        const std::string name = URLEncode(File.FileName);
        const std::string row = "EvnClass=" + std::string(FileItemClass) + "&EvnShareType=U&EvnRID=" + name +
                                "&EvnTitle=" + name + "&EvnLocation=" + name +
                                "&EvnComplete=" + std::to_string(File.FileSize) +
                                "&EvnStartDate=" + std::to_string(day) + "&EvnStartTime=" + std::to_string(minute) +
                                "&";
        const bool written =
            !AddEventInfo(FFolderSession, row, ItemID, ";NOW=" + std::to_string(File.FileTime), {}).empty();
        Counted();
        return written;
    }
    bool DeleteFileItem(std::string_view ItemID) {
        if (!Ready()) return false;
        bool deleted = false;
        if (TGWSessionRef session = FindGWSession(FLogin.SessionID(), false))
            deleted = ExecSessionSQL(
                *session, Format(DeleteFileItemSQL, {EscapeSQLString(ItemID), EscapeSQLString(FGroupID)}), false);
        Counted();
        return deleted;
    }
    void Finish() {
        if (FBegun) {
            if (TGWSessionRef session = FindGWSession(FLogin.SessionID(), false))
                EndSessionTransaction(*session, false);
            FBegun = false;
        }
        FLogin.Close();
    }

private:
    // A folder of many files commits in batches, so the statements the
    // transaction holds stay bounded.
    void Counted() {
        if (++FWrites % FileItemsPerCommit != 0) return;
        if (TGWSessionRef session = FindGWSession(FLogin.SessionID(), false)) {
            EndSessionTransaction(*session, false);
            BeginSessionTransaction(*session);
        }
    }
    bool Ready() {
        if (FTried) return FBegun;
        FTried = true;
        // The folder's own group, not the owner's own: an owner's other group
        // (a global one) would have its items written into the own group's
        // folder of the same path, and made again there on every run.
        if (!FLogin.Open(FOwner, SessionFlagNoFilesSync, FGroupID)) return false;
        if (!OpenFolder(FLogin.Primary(), FFolder, false, FFolderSession) || FFolderSession.empty()) return false;
        TGWSessionRef session = FindGWSession(FLogin.SessionID(), false);
        if (!session) return false;
        int32_t opened = -1;
        if (!session->FindGroup(FFolderSession, opened) ||
            session->GroupSessions[static_cast<size_t>(opened)].GroupID != FGroupID)
            return false;
        BeginSessionTransaction(*session);
        FBegun = true;
        return true;
    }

    std::string FOwner, FGroupID, FFolder;
    TSyncSession FLogin;
    std::string FFolderSession;
    bool FTried = false;
    bool FBegun = false;
    int32_t FWrites = 0;
};

bool ValidIndex(const TGWSessionObject& Session, int32_t Index) {
    return Index >= 0 && static_cast<size_t>(Index) < Session.GroupSessions.size();
}

// ---- Hooks ----------------------------------------------------------------------------

// A file-system folder entry was opened: its items now, and the owner's
// folders through the queue when the group is due.
void OnFilesFolderOpened(TGWSessionObject& Session, int32_t Index) {
    if (!ValidIndex(Session, Index)) return;
    SyncFilesFolderItems(Session, Index);
    const TGroupSession& entry = Session.GroupSessions[static_cast<size_t>(Index)];
    const std::string group = entry.GroupID;
    const std::string entryID = entry.GroupSessionID;
    const std::string owner = GetGroupOwner(group, /*WantAddress=*/true);
    if (!TFilesSynchronizationInfo::ShouldSync(group, owner)) return;
    if (TGroupwareQueue* queue = GroupwareQueue())
        QueueGroupwareJob(*queue, gjtSyncFilesFolder, GetFolderList(entryID, {}), owner);
}

void OnFolderListed(TGWSessionObject& /*Session*/, std::string_view GroupID, std::string_view OwnerAddress,
                    std::string_view FolderList, bool Queue) {
    if (Queue) {
        if (TGroupwareQueue* queue = GroupwareQueue())
            QueueGroupwareJob(*queue, gjtSyncFilesFolder, FolderList, OwnerAddress);
        TFilesSynchronizationInfo::ShouldSync(GroupID, OwnerAddress);
        return;
    }
    if (TFilesSynchronizationInfo::ShouldSync(GroupID, OwnerAddress))
        TFilesSynchronizationInfo::GetOwnerFolderList(OwnerAddress);
}

void RunSyncFilesFolderJob(std::string_view Arg1, std::string_view Arg2) {
    SyncFilesFolders(Arg1, Arg2, /*RewriteParams=*/false);
}

void RunResyncJob(std::string_view, std::string_view) { TFilesSynchronizationInfo::ResyncAllNeeded(); }

} // namespace

// ---- Disk folders ---------------------------------------------------------------------

bool TSyncFilesClass::CreateFolder(std::string_view Path) {
    const std::string folder = WithoutTrailingSlash(Path);
    if (folder.empty()) return false;
    // A mapped folder may lie in a mailbox: each level made here gets its
    // row in the folder-size cache, or the files saved into it would not be
    // counted. The levels missing now, deepest first:
    std::vector<std::string> missing;
    for (std::string f = folder + "\\"; !f.empty() && !DirExistsByName(f, true);) {
        missing.push_back(f);
        std::string up;
        ExtractParentFolder(f, up);
        if (up.size() >= f.size()) break;
        f = up;
    }
    if (!CreateDirectoryTree(folder, true)) return false;
    if (TDirectoryCache* cache = DirectoryCache())
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
            // The levels are UTF-8 and the roots ANSI: the plain test would
            // miss every level below a mail root named beyond ASCII.
            if (IsInStoragePathOf(*it, /*UTF8Names=*/true)) cache->AddDirectory(*it, 0);
    return true;
}

bool TSyncFilesClass::DeleteFolder(std::string_view Path) {
    const std::string folder = WithoutTrailingSlash(Path);
    if (folder.empty() || folder == "\\" || folder == "/") return false;
    // A mapped folder may lie in a mailbox, whose folder-size cache must
    // lose the folder's rows with it.
    return DeleteDirectoryTracked(folder, "*", /*Recurse=*/true, /*LogFailures=*/false, /*UTF8Names=*/true);
}

bool TSyncFilesClass::RenameFolder(std::string_view OldPath, std::string_view NewPath) {
    const std::string from = WithoutTrailingSlash(OldPath), to = WithoutTrailingSlash(NewPath);
    if (from.empty() || to.empty()) return false;
    return MoveFileReplace(from, to, true);
}

bool TSyncFilesClass::FolderList(std::string_view Path, std::string_view FolderID, TSyncFolderList& List) {
    const std::string path = NormalFolderPath(Path);
    if (!Accessible(path)) return false;
    List.push_back({std::string(FolderID), path, {}});
    return ListSubFolders(path, std::string(FolderID), 0, List);
}

int32_t TSyncFilesClass::FolderTimeStamp(std::string_view Path) {
    const std::string folder = WithoutTrailingSlash(Path);
    if (folder.empty() || !DirExistsByName(folder, true)) return 0;
    return FileAgeBySearch(folder, true);
}

bool TSyncFilesClass::IsFilesPathFolder(std::string_view GroupID, std::string& Param, int32_t& Sync,
                                        std::string& Path, std::string_view FolderPath) {
    Param.clear();
    Path.clear();
    Sync = 0;
    std::string row;
    if (!ReadFolderRow(GroupID, FolderPath, FolderRowColumns, row)) return false;
    TGroupSession probe;
    probe.GroupType = gtFolder;
    ApplyFolderRow(probe, row);
    if (!probe.FolderFilesPath) return false;
    Param = probe.FolderParam;
    Sync = probe.FolderFilesSync;
    Path = probe.FolderFilesFullPath;
    return true;
}

namespace {

// The disk folder of the mapped root above the row FolderPath of GroupID
// (the nearest "sync" 1 row above it; none: the parent of Path), ending in
// "\".
std::string MappedRootOf(std::string_view GroupID, std::string_view FolderPath, const std::string& Path) {
    std::string root;
    for (std::string up = ParentPath(FolderPath); !up.empty() && root.empty(); up = ParentPath(up)) {
        std::string param, upPath;
        int32_t upSync = 0;
        if (TSyncFilesClass::IsFilesPathFolder(GroupID, param, upSync, upPath, up) && upSync == 1) root = upPath;
    }
    if (root.empty()) root = FolderOfPath(WithoutTrailingSlash(Path));
    return NormalFolderPath(root);
}

// Whether the folder Path (ending in "\") lies below Root by its text and,
// links resolved, by the same names.
bool LiesInsideRoot(const std::string& Root, const std::string& Path) {
    if (Root.empty() || Path.size() <= Root.size() || Path.compare(0, Root.size(), Root) != 0) return false;
    const std::string rootFinal = GetFinalPathName(WithoutTrailingSlash(Root), true);
    const std::string pathFinal = GetFinalPathName(WithoutTrailingSlash(Path), true);
    if (rootFinal.empty() || pathFinal.empty() || !DirExistsByName(pathFinal, true)) return false;
    return NormalFolderPath(pathFinal) == NormalFolderPath(rootFinal) + Path.substr(Root.size());
}

} // namespace

bool TSyncFilesClass::MappedInside(std::string_view GroupID, std::string_view FolderPath, int32_t Sync,
                                   std::string_view DiskPath) {
    if (Sync != 2) return true;
    const std::string path = NormalFolderPath(DiskPath);
    return LiesInsideRoot(MappedRootOf(GroupID, FolderPath, path), path);
}

bool TSyncFilesClass::MappedWritable(std::string_view GroupID, std::string_view FolderPath, int32_t Sync,
                                     std::string_view DiskPath, std::string* Root) {
    if (Sync != 2) return true;
    const std::string path = NormalFolderPath(DiskPath);
    const std::string root = MappedRootOf(GroupID, FolderPath, path);
    if (Root) *Root = root;
    if (LiesInsideRoot(root, path)) return true;
    // Gone altogether (not even a link or a file of the name is left): the
    // nearest folder of its path that is there must be the root or lie
    // inside it, so that what a write makes again lands in the tree.
    if (root.empty() || path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
    std::string up = path;
    while (up.size() > root.size() && GetFileAttributes(WithoutTrailingSlash(up), true) == INVALID_FILE_ATTRIBUTES)
        up = FolderOfPath(WithoutTrailingSlash(up));
    if (up == path) return false;
    if (up.size() <= root.size()) return up == root && DirExistsByName(WithoutTrailingSlash(root), true);
    return LiesInsideRoot(root, up);
}

std::string TSyncFilesClass::MappedRoot(std::string_view GroupID, std::string_view FolderPath, int32_t Sync,
                                        std::string_view DiskPath) {
    if (Sync != 2) return std::string();
    return MappedRootOf(GroupID, FolderPath, NormalFolderPath(DiskPath));
}

bool TSyncFilesClass::ItemList(std::string_view Path, TGWSessionObject& Session, TSyncFileHash& Hash) {
    const std::string path = NormalFolderPath(Path);
    if (!Accessible(path)) return false;
    // A folder that is there but cannot be listed (or whose listing breaks
    // off) is no empty folder: taken for one, the synchronisation would
    // delete the item of every file in it.
    TSearchRecUTF8 sr;
    int32_t answer = FindFirstUTF8(path + "*", faAnyFile, sr);
    if (answer != 0) return ListingEnded(answer);
    do {
        // A link is not followed: it could lead out of the mapped folder.
        if (IsLink(sr) || !ReachableName(sr.Name)) continue;
        if (sr.Attr & faDirectory) {
            TDateTime written = 0;
            if (TryFileDateToDateTime(sr.Time, written) && written > Session.LastSyncFolders) {
                Session.LastSyncFolders = 0;
                ++Session.FolderRefresh;
            }
            continue;
        }
        TSyncFileInfo& file = Hash[sr.Name];
        file.FileName = sr.Name;
        file.FileSize = sr.Size;
        file.FileTime = UnixSeconds(sr);
        file.Found = false;
    } while ((answer = FindNextUTF8(sr)) == 0);
    FindCloseUTF8(sr);
    return ListingEnded(answer);
}

// ---- The schedule ---------------------------------------------------------------------

bool TFilesSynchronizationRecord::ShouldSync(TDateTime Now) {
    if (!(Now - SyncInterval > LastSync)) return false;
    LastSync = Now;
    return true;
}

bool TFilesSynchronizationInfo::ShouldSync(std::string_view GroupID, std::string_view OwnerEmail) {
    return ShouldSync(GroupID, OwnerEmail, corvane::Now());
}

bool TFilesSynchronizationInfo::ShouldSync(std::string_view GroupID, std::string_view OwnerEmail, TDateTime Now) {
    try {
        std::lock_guard<std::mutex> lock(GInfoLock);
        if (!GInfo) return false;
        auto it = GInfo->FHash.find(std::string(GroupID));
        if (it == GInfo->FHash.end()) {
            TFilesSynchronizationRecord record;
            record.OwnerEmail = std::string(OwnerEmail);
            it = GInfo->FHash.emplace(std::string(GroupID), std::move(record)).first;
        }
        return it->second.ShouldSync(Now);
    } catch (const std::exception& e) {
        LogDBError(e.what());
        return false;
    }
}

void TFilesSynchronizationInfo::ResyncAllNeeded() { ResyncAll(corvane::Now()); }

std::vector<std::string> TFilesSynchronizationInfo::ResyncAll(TDateTime Now) {
    std::vector<std::string> owners;
    try {
        std::lock_guard<std::mutex> lock(GInfoLock);
        if (!GInfo) return owners;
        for (auto& [group, record] : GInfo->FHash)
            if (record.ShouldSync(Now)) owners.push_back(record.OwnerEmail);
    } catch (const std::exception& e) {
        LogDBError(e.what());
        return owners;
    }
    // Log-ins and queries only after the lock is left.
    for (const std::string& owner : owners) GetOwnerFolderList(owner);
    return owners;
}

std::string TFilesSynchronizationInfo::GetOwnerFolderList(std::string_view OwnerEmail) {
    try {
        // A session that has never listed its folders: its listing queues
        // the owner's synchronisation.
        TSyncSession login;
        if (!login.Open(OwnerEmail, 0)) return {};
        return GetFolderList(login.Primary(), {});
    } catch (const std::exception& e) {
        LogDBError(e.what());
        return {};
    }
}

// ---- Synchronisations -----------------------------------------------------------------

bool SyncFilesFolders(std::string_view FolderList, std::string_view OwnerEmail, bool RewriteParams) {
    try {
        const std::vector<TListedFolder> listed = ReadMappedFolders(FolderList);
        if (listed.empty()) return false;
        std::map<std::string, TSyncFolderObject> kept;
        std::vector<TSyncFolderObject> roots;
        for (const TListedFolder& f : listed) {
            kept.emplace(f.Folder.FDRID, f.Folder);
            if (f.Sync == 1) roots.push_back(f.Folder);
        }
        TSyncSession login;
        bool tried = false;
        const std::string group = listed.front().GroupID;
        auto primary = [&]() -> const std::string& {
            if (!tried) {
                tried = true;
                // The rows' own group, which need not be the owner's own: its
                // folders written into the own group would add rows there and
                // delete the own group's folders of the same paths.
                if (login.Open(OwnerEmail, SessionFlagNoFilesSync, group) && !group.empty()) {
                    TGWSessionRef session = FindGWSession(login.SessionID(), false);
                    int32_t opened = -1;
                    if (!session || !session->FindGroup(login.Primary(), opened) ||
                        session->GroupSessions[static_cast<size_t>(opened)].GroupID != group)
                        login.Close();
                }
            }
            return login.Primary();
        };
        bool result = true;
        for (const TSyncFolderObject& root : roots) {
            TSyncFolderList found;
            // A walk cut short still mirrors what it found; only deleting
            // waits for a complete one.
            if (!TSyncFilesClass::FolderList(root.FPath, root.FDRID, found)) result = false;
            for (const TSyncFolderObject& disk : found) {
                const auto it = kept.find(disk.FDRID);
                if (it != kept.end()) {
                    if (RewriteParams && !primary().empty())
                        AddFolder(login.Primary(), disk.FDRID, "F", "FdrParam=" + URLEncode(it->second.FParam) + "&");
                    kept.erase(it);
                    continue;
                }
                if (!primary().empty()) AddFolder(login.Primary(), disk.FDRID, "F", EncodeFolderParam(disk.FPath));
            }
        }
        if (!roots.empty() && result) {
            for (const auto& [id, folder] : kept) {
                if (primary().empty()) break;
                // Items of a vanished disk folder stand for files that are
                // gone: deleted, not kept in the trash.
                DeleteGroupFolder(login.Primary(), id, FolderDeleteKeepDisk | FolderDeleteNoTrash);
            }
        }
        return result;
    } catch (const std::exception& e) {
        LogDBError(e.what());
        return false;
    }
}

bool SyncFilesFolderItems(TGWSessionObject& Session, int32_t EntryIndex) {
    if (!ValidIndex(Session, EntryIndex)) return false;
    const TGroupSession& entry = Session.GroupSessions[static_cast<size_t>(EntryIndex)];
    if (!entry.FolderFilesPath) return false;
    const std::string path = entry.FolderFilesFullPath;
    const std::string groupID = entry.GroupID;
    const std::string folder = entry.GroupFolder;
    const std::string ownerID = entry.GroupOwner;
    TSyncFileHash files;
    // A mirrored folder whose disk folder became a link lists nothing.
    if (!TSyncFilesClass::MappedInside(groupID, folder, entry.FolderFilesSync, path)) return false;
    if (!TSyncFilesClass::ItemList(path, Session, files)) return false;
    Session.GroupSessions[static_cast<size_t>(EntryIndex)].FolderFilesTimeStamp =
        TSyncFilesClass::FolderTimeStamp(path);
    const int32_t lastError = Session.LastError;
    try {
        std::string listed;
        QueryEventList(Session, EntryIndex, FileItemCondition, FileItemFields, {},
                       EventListNoRefresh | EventListAnyOwner, listed);
        TItemSyncWriter writer(GetOwnerEmail(&Session, ownerID), groupID, folder);
        for (const TContactColumns& row : ReadContactRows(listed)) {
            const auto value = [&row](const char* Name) {
                const auto it = row.find(Name);
                return it == row.end() ? std::string() : it->second;
            };
            const std::string id = value("evn_id");
            if (id.empty()) continue;
            const auto it = files.find(value("evntitle"));
            // A second item for one file (two synchronisations that ran at
            // once) goes, or it would stay for good.
            if (it == files.end() || it->second.Found) {
                writer.DeleteFileItem(id);
                continue;
            }
            it->second.Found = true;
            const int64_t size = ParseDBInteger(value("evncomplete"));
            const int64_t modified = ParseDBInteger(value("evn_modified"));
            // The whole 64-bit size counts: a file above 4 GB is not
            // written again (and announced as changed) on every run.
            if (size != it->second.FileSize || modified != static_cast<int64_t>(it->second.FileTime))
                writer.WriteFileItem(it->second, id);
        }
        // A file name that is no UTF-8 gets no new item: a database holding
        // UTF-8 refuses the row, and with it every row of the run. It is
        // listed all the same, so that an item a database took for it before
        // is not deleted as one whose file is gone.
        for (const auto& [name, file] : files)
            if (!file.Found && IsValidUtf8(name)) writer.WriteFileItem(file, {});
        writer.Finish();
    } catch (const std::exception& e) {
        LogDBError(e.what());
    }
    Session.LastError = lastError;
    return true;
}

void RefreshFilesFolder(TGWSessionObject& Session, int32_t& EntryIndex) {
    if (!ValidIndex(Session, EntryIndex)) return;
    {
        const TGroupSession& entry = Session.GroupSessions[static_cast<size_t>(EntryIndex)];
        if (entry.FolderFilesPath && (Session.Flags & SessionFlagNoFilesSync) == 0 &&
            TSyncFilesClass::FolderTimeStamp(entry.FolderFilesFullPath) != entry.FolderFilesTimeStamp) {
            const std::string group = entry.GroupID;
            const std::string entryID = entry.GroupSessionID;
            SyncFilesFolderItems(Session, EntryIndex);
            const std::string owner = GetGroupOwner(group, /*WantAddress=*/true);
            SyncFilesFolders(GetFolderList(entryID, {}), owner, /*RewriteParams=*/false);
            TFilesSynchronizationInfo::ShouldSync(group, owner);
        }
    }
    if (!ValidIndex(Session, EntryIndex)) return;
    const TGroupSession& entry = Session.GroupSessions[static_cast<size_t>(EntryIndex)];
    if (entry.GroupInitFolder.empty() || entry.GroupFolderRefresh == Session.FolderRefresh) return;
    const std::string id = entry.GroupSessionID;
    const std::string init = entry.GroupInitFolder;
    CloseGroupSessionEntry(Session, EntryIndex);
    std::string opened;
    int32_t index = -1;
    if (Session.GroupSessions.empty() ||
        !OpenFolder(Session.GroupSessions.front().GroupSessionID, init, false, opened) ||
        !Session.FindGroup(opened, index)) {
        EntryIndex = 0;
        return;
    }
    Session.GroupSessions[static_cast<size_t>(index)].GroupSessionID = id;
    EntryIndex = index;
}

// ---- Start-up ---------------------------------------------------------------------------

void InitGWFileFoldersUnit() {
    {
        std::lock_guard<std::mutex> lock(GInfoLock);
        if (!GInfo) GInfo = std::make_unique<TFilesSynchronizationInfo>();
    }
    TFolderFilesHooks files;
    files.SyncFilesFolder = OnFilesFolderOpened;
    SetFolderFilesHooks(files);
    TFolderListHooks list = GetFolderListHooks();
    list.StartFilesSync = OnFolderListed;
    SetFolderListHooks(list);
    TEventHooks events = GetEventHooks();
    events.RefreshFilesFolder = RefreshFilesFolder;
    SetEventHooks(events);
    SetGroupwareJobRunner(gjtSyncFilesFolder, RunSyncFilesFolderJob);
    SetGroupwareJobRunner(gjtResyncFilesFolders, RunResyncJob);
}

void FiniGWFileFoldersUnit() {
    SetGroupwareJobRunner(gjtSyncFilesFolder, nullptr);
    SetGroupwareJobRunner(gjtResyncFilesFolders, nullptr);
    TEventHooks events = GetEventHooks();
    events.RefreshFilesFolder = nullptr;
    SetEventHooks(events);
    TFolderListHooks list = GetFolderListHooks();
    list.StartFilesSync = nullptr;
    SetFolderListHooks(list);
    SetFolderFilesHooks({});
    std::lock_guard<std::mutex> lock(GInfoLock);
    GInfo.reset();
}

} // namespace corvane
