#include "groupware/GWAttachments.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <mutex>
#include <optional>
#include <set>

#include "accounts/AccountLimits.h"
#include "accounts/AddressPaths.h"
#include "accounts/DirectoryCache.h"
#include "accounts/MailStoreHelpers.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWAttachmentLinks.h"
#include "groupware/GWFileFolders.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWItemOwnership.h"
#include "groupware/GWLookups.h"
#include "lib/FileUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "net/DigestUnit.h"
#include "platform/FileAppend.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/NamedMutex.h"
#include "platform/NewFileNames.h"
#include "platform/Paths.h"
#include "platform/Pictures.h"
#include "platform/Process.h"
#include "platform/SysUtils.h"
#include "runtime/KeptProcessMutexes.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

const char* const IndexName = "~index.dat";
const char* const RevisionFolder = "~rev";

std::string Cut(std::string S, size_t Width) {
    if (S.size() > Width) S.resize(Width);
    return S;
}

std::string_view TrimBlanks(std::string_view S) {
    while (!S.empty() && static_cast<uint8_t>(S.front()) <= 32) S.remove_prefix(1);
    while (!S.empty() && static_cast<uint8_t>(S.back()) <= 32) S.remove_suffix(1);
    return S;
}

// Unsigned 32-bit, so that a size above 2 GB reads back as it was written;
// anything that is no such decimal reads as 0.
uint32_t ReadNumber(std::string_view S) {
    if (S.empty() || S.size() > 10) return 0;
    uint64_t V = 0;
    for (char c : S) {
        if (c < '0' || c > '9') return 0;
        V = V * 10 + static_cast<uint64_t>(c - '0');
    }
    return V > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(V);
}

bool HasHighByte(std::string_view S) {
    for (char c : S)
        if (static_cast<uint8_t>(c) >= 128) return true;
    return false;
}

// Never destroyed: a host's threads may still store attachments while the
// process exits.
std::string& AttachmentRoot() {
    static auto& Root = *new std::string;
    return Root;
}

bool IsAbsolutePath(std::string_view P) { return !P.empty() && (P[0] == '\\' || P[0] == '/'); }

std::string MakeAbsolute(std::string_view P) {
    if (P.empty() || IsAbsolutePath(P)) return std::string(P);
    return GetInstallPath() + std::string(P);
}

// Splits "?" folder "?" item.
bool SplitFilesFolderItem(std::string_view ItemID, std::string_view& Folder, std::string_view& Item) {
    if (!IsFilesFolderItem(ItemID)) return false;
    const size_t Q = ItemID.find('?', 1);
    if (Q == std::string_view::npos) return false;
    Folder = ItemID.substr(1, Q - 1);
    Item = ItemID.substr(Q + 1);
    return true;
}

std::string IndexPath(std::string_view ItemFolder) { return std::string(ItemFolder) + IndexName; }

std::string ParamValueOf(std::string_view Params, std::string_view Name) {
    size_t Start = 0;
    while (Start <= Params.size()) {
        size_t End = Params.find('&', Start);
        if (End == std::string_view::npos) End = Params.size();
        const std::string_view Pair = Params.substr(Start, End - Start);
        const size_t Eq = Pair.find('=');
        if (Eq != std::string_view::npos && SameText(Pair.substr(0, Eq), Name))
            return URLDecode(Pair.substr(Eq + 1));
        Start = End + 1;
    }
    return std::string();
}

// Params with Name set to the percent-encoded Value, replaced in place or
// appended.
std::string SetParamValue(std::string_view Params, std::string_view Name, std::string_view Value) {
    std::string Out;
    bool Set = false;
    size_t Start = 0;
    while (Start < Params.size()) {
        size_t End = Params.find('&', Start);
        if (End == std::string_view::npos) End = Params.size();
        std::string_view Pair = Params.substr(Start, End - Start);
        const size_t Eq = Pair.find('=');
        if (!Out.empty()) Out += '&';
        if (!Set && Eq != std::string_view::npos && SameText(Pair.substr(0, Eq), Name)) {
            Out += std::string(Pair.substr(0, Eq)) + "=" + URLEncode(Value);
            Set = true;
        } else {
            Out += Pair;
        }
        Start = End + 1;
    }
    if (!Set) {
        if (!Out.empty()) Out += '&';
        Out += std::string(Name) + "=" + URLEncode(Value);
    }
    return Out;
}

void TellCacheOfFile(std::string_view Path, int64_t Growth, bool Replace) {
    if (TDirectoryCache* Cache = DirectoryCache()) Cache->AddFile(Path, Growth, Replace);
}

// The test of FilesDiskFolderWritable for one file-system folder, kept to
// be made again when planned work runs (a link may come meanwhile) without
// the group session.
struct TFilesDiskCheck {
    std::string GroupID, Folder, Path;
    int32_t Sync = 0;
    // A mirrored folder's mapped root, once found (by Inside() too).
    mutable std::string MappedRoot;
    bool Inside() const { return TSyncFilesClass::MappedWritable(GroupID, Folder, Sync, Path, &MappedRoot); }
    // A mirrored folder's file Name: its mapped root and the file's path
    // below it, for the platform's calls that follow no link below the
    // root, as a link swapped in after Inside() answered would lead out of
    // the tree. A disk folder whose text lies outside its root gets no
    // path, and the call fails. False for other folders, written by path.
    bool Beneath(std::string_view Name, std::string& Root, std::string& Rel) const {
        Rel.clear();
        Root.clear();
        if (Sync != 2) return false;
        if (MappedRoot.empty()) MappedRoot = TSyncFilesClass::MappedRoot(GroupID, Folder, Sync, Path);
        Root = MappedRoot;
        std::string Disk = Path;
        std::replace(Disk.begin(), Disk.end(), '/', '\\');
        if (!Disk.empty() && Disk.back() != '\\') Disk += '\\';
        if (!Root.empty() && Disk.size() > Root.size() && Disk.compare(0, Root.size(), Root) == 0)
            Rel = Disk.substr(Root.size()) + std::string(Name);
        Root = MakeAbsolute(Root);
        return true;
    }
};

TFilesDiskCheck FilesDiskCheckOf(const TGroupSession& GS) {
    return {GS.GroupID, GS.GroupFolder, GS.FolderFilesFullPath, GS.FolderFilesSync, {}};
}

}  // namespace

// ---- The index format --------------------------------------------------------------

std::string AttachmentIndexText(const TAttachments& Attachments) {
    std::string Out;
    for (const TAttachment& A : Attachments) {
        if (A.Delete) continue;
        Out += URLEncode(A.Name);
        Out += ';';
        Out += URLEncode(A.Type_);
        Out += ';';
        Out += std::to_string(A.Time);
        Out += ';';
        Out += std::to_string(A.Size);
        Out += ';';
        Out += URLEncode(A.Desc);
        Out += ';';
        Out += URLEncode(A.Params);
        Out += ";\r\n";
    }
    return Out;
}

void ParseAttachmentIndex(std::string_view Text, TAttachments& Attachments) {
    Attachments.clear();
    // Room for the lines that hold an entry, counted first, and for the one
    // a save adds: a save reads the whole index each time. Reserved per line
    // break instead, an index of blank lines would ask for an entry's size
    // per byte read.
    size_t Lines = 0;
    bool Blank = true;
    for (const char c : Text) {
        if (c == '\n') {
            Lines += Blank ? 0 : 1;
            Blank = true;
        } else if (static_cast<uint8_t>(c) > 32) {
            Blank = false;
        }
    }
    // A last line without its line end may be what a crash leaves of an
    // append: taken for an entry it would give a cut name or size, so it
    // counts as absent (a later rewrite of the index drops it) unless all
    // six fields are there, each with its ";" (an index written without the
    // last line end keeps that entry).
    Attachments.reserve(Lines == 0 ? 0 : Lines + 1);
    size_t Start = 0;
    while (Start < Text.size()) {
        size_t End = Text.find('\n', Start);
        const bool Ended = End != std::string_view::npos;
        if (!Ended) End = Text.size();
        const std::string_view Line = TrimBlanks(Text.substr(Start, End - Start));
        Start = End + 1;
        if (Line.empty()) continue;
        if (!Ended && (Line.back() != ';' || std::count(Line.begin(), Line.end(), ';') < 6)) break;
        std::string_view Fields[6];
        size_t At = 0;
        for (int i = 0; i < 6 && At <= Line.size(); ++i) {
            size_t Semi = Line.find(';', At);
            if (Semi == std::string_view::npos) Semi = Line.size();
            Fields[i] = Line.substr(At, Semi - At);
            At = Semi + 1;
        }
        TAttachment A;
        A.Name = Cut(URLDecode(Fields[0]), AttachmentNameWidth);
        A.Type_ = Cut(URLDecode(Fields[1]), AttachmentTypeWidth);
        A.Time = ReadNumber(Fields[2]);
        A.Size = ReadNumber(Fields[3]);
        A.Desc = Cut(URLDecode(Fields[4]), AttachmentDescWidth);
        A.Params = Cut(URLDecode(Fields[5]), AttachmentParamsWidth);
        Attachments.push_back(std::move(A));
    }
}

// ---- Names and ids -------------------------------------------------------------------

bool IsFilesFolderItem(std::string_view ItemID) { return ItemID.size() >= 2 && ItemID[0] == '?'; }

bool IsAttachmentID(std::string_view ID) {
    if (ID.empty() || ID.size() > 127) return false;
    for (char c : ID)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
            return false;
    return true;
}

bool IsSafeAttachmentName(std::string_view Name) {
    if (Name.empty() || Name.size() > AttachmentNameWidth) return false;
    if (Name == "." || Name == "..") return false;
    for (char c : Name) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 32 || b == 127 || c == '\\' || c == '/' || c == ':') return false;
    }
    // The index and the revision folder live beside the files; the letter
    // case of names is ignored on the way to the disk.
    if (SameText(Name, IndexName) || SameText(Name, RevisionFolder)) return false;
    // Windows device names, with or without an extension: the stored tree
    // must stay usable where those names open devices.
    std::string_view Base = Name.substr(0, Name.find('.'));
    while (!Base.empty() && Base.back() == ' ') Base.remove_suffix(1);
    for (const char* Device : {"con", "prn", "aux", "nul", "clock$", "conin$", "conout$"})
        if (SameText(Base, Device)) return false;
    if (Base.size() == 4 && (SameText(Base.substr(0, 3), "com") || SameText(Base.substr(0, 3), "lpt")) &&
        Base[3] >= '0' && Base[3] <= '9')
        return false;
    return true;
}

std::string StoredAttachmentName(std::string_view Name) {
    std::string Stored(Name);
    const bool Encoded = HasHighByte(Name);
    if (Encoded) Stored = URLEncode(Name);
    // Encoded names are cut from 128 bytes on; any name above the 255 bytes
    // a file name (and the stored field) may hold is cut by the same rule,
    // which the plain rule left unchanged "whatever its length".
    if ((Encoded && Stored.size() >= 128) || Stored.size() > AttachmentNameWidth) {
        const size_t Dot = Stored.find_last_of(".\\:");
        std::string Ext;
        std::string Base = Stored;
        // An extension of more than 32 bytes (after the dot) is taken for
        // part of the name and cut with it: kept whole, it could carry the
        // stored name past the 255 bytes a file name may hold.
        if (Dot != std::string::npos && Stored[Dot] == '.' && Stored.size() - Dot <= 33) {
            Ext = Stored.substr(Dot);
            Base = Stored.substr(0, Dot);
        }
        // A cut that splits an escape would leave a "%" the reader decodes
        // differently; the cut goes before it.
        size_t Keep = std::min<size_t>(Base.size(), 120);
        if (Encoded) {
            const size_t Pct = Base.rfind('%', Keep);
            if (Pct != std::string::npos && Pct + 3 > Keep && Pct < Keep) Keep = Pct;
        }
        Stored = Base.substr(0, Keep) + Ext;
    }
    return IsSafeAttachmentName(Stored) ? Stored : std::string();
}

bool IsMailboxScanFileName(std::string_view Name) { return IsLegacyNumberFileName(Name) || IsTempCopyFileName(Name); }

std::string AttachmentParamValue(std::string_view Params, std::string_view Name) {
    return ParamValueOf(Params, Name);
}

// ---- Settings --------------------------------------------------------------------------

void SetGWAttachmentRoot(std::string_view Root) { AttachmentRoot() = std::string(Root); }
std::string GWAttachmentRoot() { return AttachmentRoot(); }

// ---- Folders and paths -----------------------------------------------------------------

bool FilesDiskFolderWritable(TGWSessionObject& Session, int32_t Index, std::string* MappedRoot) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return false;
    const TGroupSession& GS = Session.GroupSessions[static_cast<size_t>(Index)];
    if (GS.GroupType != gtFolder || !GS.FolderFilesPath) return true;
    const TFilesDiskCheck Check = FilesDiskCheckOf(GS);
    const bool Inside = Check.Inside();
    if (MappedRoot) *MappedRoot = Check.MappedRoot;
    return Inside;
}

void ResolveFilesFolderItem(const TGroupSession& GS, std::string& Folder, std::string& ItemID) {
    if (GS.GroupType != gtFolder || !GS.FolderFilesPath) return;
    ItemID = "?" + Folder + "?" + ItemID;
    Folder = GS.FolderFilesFullPath;
}

std::string PrepareGroupAttachmentPath(TGWSessionObject& Session, int32_t Index) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return std::string();
    TGroupSession& GS = Session.GroupSessions[static_cast<size_t>(Index)];
    if (!GS.GroupAttachmentPath.empty()) return GS.GroupAttachmentPath;
    if (!IsAttachmentID(GS.GroupID)) return std::string();
    if (SharedSettings().AttachmentsInMailbox) {
        size_t MasterIndex = static_cast<size_t>(Index);
        if (!Session.Super && GS.GroupType == gtFolder && GS.GroupFolderMaster >= 0 &&
            static_cast<size_t>(GS.GroupFolderMaster) < Session.GroupSessions.size())
            MasterIndex = static_cast<size_t>(GS.GroupFolderMaster);
        TGroupSession& Master = Session.GroupSessions[MasterIndex];
        GS.GroupAttachmentPath = Master.GroupAttachmentPath;
        if (!GS.GroupAttachmentPath.empty()) return GS.GroupAttachmentPath;
        std::string Owner;
        if (GS.GroupOwner == Session.OwnerID && !Session.Anonymous)
            Owner = Session.Email;
        else
            Owner = GetGroupOwner(GS.GroupID, true);
        std::string Mailbox;
        if (!Owner.empty()) {
            if (SameText(Owner, Session.Email) && Session.User.Attribute == 0)
                GetAccountMailboxPath(Session.User, Session.Email, Mailbox);
            else
                GetMailboxPathOfAddress(Owner, false, Mailbox);
        }
        if (!Mailbox.empty()) {
            // The account's mailbox path is ANSI, as the mail code uses it;
            // every path below is UTF-8. Read as UTF-8, a mailbox named
            // beyond ASCII would be another folder than the mail code's.
            std::string Unconverted = Mailbox;
            Mailbox = CachePathOf(Mailbox, /*UTF8=*/false);
            if (Mailbox.back() != '\\') Mailbox += '\\';
            if (Unconverted.back() != '\\') Unconverted += '\\';
            const std::string Path = Mailbox + "~gw\\attachments\\" + GS.GroupID + "\\";
            GS.GroupAttachmentPath = Path;
            Master.GroupAttachmentPath = Path;
            // Folders kept under the mailbox path read unconverted, as stores
            // made before the conversion have them, move in like the older
            // folder outside the mailbox: else their attachments are gone.
            std::string Old = Unconverted + "~gw\\attachments\\" + GS.GroupID + "\\";
            if (Unconverted == Mailbox || !DirExistsByName(Old, true))
                Old = MakeAbsolute(AttachmentRoot() + GS.GroupID + "\\");
            // An older folder moves in on first use, by one mover at a time
            // across threads and processes: a second one, finding the old
            // folder gone, would take its failed rename for a reason to copy,
            // and the folder-size cache would count the moved files twice.
            // A session that finds the folder already there waits for the
            // mover as well: the move counts the folder by measuring it once
            // renamed, and a file written into it before that would be
            // counted by the measure and again by its own write.
            const TAttachmentIndexLock Moving(Path);
            if (!DirExistsByName(Path, true) && DirExistsByName(Old, true)) {
                std::string Parent = Path.substr(0, Path.size() - 1);
                Parent = Parent.substr(0, Parent.rfind('\\') + 1);
                ForceDirectoriesTracked(Parent, true);
                const std::string From = Old.substr(0, Old.size() - 1), To = Path.substr(0, Path.size() - 1);
                if (!MoveFileTracked(From, To, true, false)) {
                    std::string Errors;
                    if (CopyDirectoryTracked(Old, Path, "", true, false, true, Errors, false))
                        DeleteDirectoryTracked(Old, "*", /*Recurse=*/true, /*LogFailures=*/false,
                                               /*UTF8Names=*/true);
                }
            }
            return Path;
        }
    }
    GS.GroupAttachmentPath = AttachmentRoot() + GS.GroupID + "\\";
    return GS.GroupAttachmentPath;
}

std::string GetItemAttachmentFolder(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                                    std::string_view ItemID, std::string_view RevisionID) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return std::string();
    if (IsFilesFolderItem(ItemID)) {
        // Only the disk folder of the group session itself, for one of its
        // items: a caller's "?" id cannot name another folder.
        const TGroupSession& GS = Session.GroupSessions[static_cast<size_t>(Index)];
        std::string_view F, I;
        if (!SplitFilesFolderItem(ItemID, F, I) || F != GS.GroupID || !IsAttachmentID(I) || !GS.FolderFilesPath ||
            GS.FolderFilesFullPath.empty() || Folder != GS.FolderFilesFullPath)
            return std::string();
        return std::string(Folder);
    }
    // The group session names the folder; Folder is its id.
    if (!IsAttachmentID(ItemID) || (!RevisionID.empty() && !IsAttachmentID(RevisionID))) return std::string();
    const std::string Group = PrepareGroupAttachmentPath(Session, Index);
    if (Group.empty()) return std::string();
    std::string Path = Group + std::string(ItemID) + "\\";
    if (!RevisionID.empty()) Path += std::string(RevisionFolder) + "\\" + std::string(RevisionID) + "\\";
    return Path;
}

std::string GetAttachmentFilePath(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                                  std::string_view ItemID, std::string_view Name, std::string_view RevisionID) {
    const std::string ItemFolder = GetItemAttachmentFolder(Session, Index, Folder, ItemID, RevisionID);
    if (ItemFolder.empty()) return std::string();
    // Requested and stored names reach the same file: the stored-name rule
    // gives a stored name back unchanged.
    const std::string Stored = IsFilesFolderItem(ItemID) ? (IsSafeAttachmentName(Name) ? std::string(Name) : "")
                                                         : StoredAttachmentName(Name);
    if (Stored.empty()) return std::string();
    return ItemFolder + Stored;
}

std::string MakeAttachmentPathAbsolute(std::string_view Path) { return MakeAbsolute(Path); }

bool AttachmentIndexExists(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                           std::string_view ItemID, std::string_view RevisionID) {
    if (IsFilesFolderItem(ItemID)) return true;
    const std::string ItemFolder = GetItemAttachmentFolder(Session, Index, Folder, ItemID, RevisionID);
    return !ItemFolder.empty() && FileExistsByName(MakeAbsolute(IndexPath(ItemFolder)), true);
}

// ---- The writer lock ----------------------------------------------------------------------

namespace {

// The index locks used last keep their lock files: taking one again costs
// an flock instead of making and removing a file in the run folder. Never
// destroyed: a host's threads may still take a lock while the process exits.
TKeptProcessMutexes& IndexLocks() {
    static auto& L = *new TKeptProcessMutexes(16);
    return L;
}

}  // namespace

void CloseAttachmentIndexLocks() { IndexLocks().CloseUnused(); }

TAttachmentIndexLock::TAttachmentIndexLock(std::string_view ItemFolder, uint32_t TimeoutMs) {
    // One name per index path, letter case ignored as the disk layer does.
    const std::string Key = LowerCase(MakeAbsolute(ItemFolder));
    FHandle = IndexLocks().Take("corvane-attachment-index-" + MD5String(Key, true));
    if (FHandle && WaitForNamedMutex(FHandle, TimeoutMs) != WAIT_OBJECT_0) {
        IndexLocks().Put(FHandle);
        FHandle = 0;
    }
}

TAttachmentIndexLock::~TAttachmentIndexLock() {
    if (!FHandle) return;
    ReleaseNamedMutex(FHandle);
    IndexLocks().Put(FHandle);
}

// ---- Locked edits ----------------------------------------------------------------------------

namespace {

struct TLockedEdit {
    const void* Owner;
    std::string Path;
    int64_t CachedSize;  // the file's size as the cache holds it, as far as known
    bool Deleted;
};

std::mutex& LockedEditsLock() {
    static std::mutex M;
    return M;
}

// Few at a time: one per file a client holds open for writing.
std::vector<TLockedEdit>& LockedEditList() {
    static std::vector<TLockedEdit> L;
    return L;
}

bool SameLockedPath(std::string_view A, std::string_view B) { return SameText(FromOsPath(A), FromOsPath(B)); }

// For the deletion of File, Size bytes on the disk, which the cache is told
// next, or its replacement by a save counted from Size: the cache holds the
// file at the size of its earliest pending LOCK (or of the last UNLOCK
// since), so the change since is counted first, and the deletion (or the
// save) then takes off what the disk held. Later edits
// of the file went on from that one, nothing counting their changes either.
// A file the cache never counted (a link, one not there) has nothing to
// count.
void CountLockedEditsOfDeletedFile(const std::string& File, int64_t Size, bool Counted) {
    int64_t Uncounted = 0;
    {
        std::lock_guard<std::mutex> G(LockedEditsLock());
        bool First = true;
        for (TLockedEdit& E : LockedEditList()) {
            if (E.Deleted || !SameLockedPath(E.Path, File)) continue;
            if (First) Uncounted = Size - E.CachedSize;
            First = false;
            E.Deleted = true;
        }
    }
    if (Counted && Uncounted != 0) TellCacheOfFile(File, Uncounted, true);
}

// For a move of File elsewhere, before it: the file leaves its locked path
// as a deleted one does, and the cache is brought to what the disk holds,
// so that the move carries the file's true size along.
void CountLockedEditsOfMovedFile(const std::string& File) {
    const uint32_t Attr = GetFileAttributes(File, true);
    const bool Counted = Attr != INVALID_FILE_ATTRIBUTES && (Attr & faSymLink) == 0;
    CountLockedEditsOfDeletedFile(File, Counted ? std::max<int64_t>(FileSizeByName(File, true), 0) : 0, Counted);
}

}  // namespace

void EndLockedEditsIn(const std::string& ItemFolder) {
    std::string Prefix = FromOsPath(ItemFolder);
    if (!Prefix.empty() && Prefix.back() != '\\') Prefix += '\\';
    std::vector<std::string> Files;
    {
        std::lock_guard<std::mutex> G(LockedEditsLock());
        for (const TLockedEdit& E : LockedEditList()) {
            const std::string Path = FromOsPath(E.Path);
            if (E.Deleted || Path.size() <= Prefix.size() ||
                !SameText(std::string_view(Path).substr(0, Prefix.size()), Prefix) ||
                Path.find('\\', Prefix.size()) != std::string::npos)
                continue;
            Files.push_back(E.Path);
        }
    }
    // A file locked twice is counted once: its first count ends both edits.
    for (const std::string& File : Files) CountLockedEditsOfMovedFile(File);
}

void NoteLockedEdit(const void* Owner, std::string_view Path, int64_t MarkedSize) {
    std::lock_guard<std::mutex> G(LockedEditsLock());
    LockedEditList().push_back(TLockedEdit{Owner, std::string(Path), MarkedSize, false});
}

void NoteLockedFileCounted(std::string_view Path, int64_t Size) {
    std::lock_guard<std::mutex> G(LockedEditsLock());
    for (TLockedEdit& E : LockedEditList())
        if (!E.Deleted && SameLockedPath(E.Path, Path)) E.CachedSize = Size;
}

int64_t LockedFileCachedSize(std::string_view Path, int64_t Otherwise) {
    std::lock_guard<std::mutex> G(LockedEditsLock());
    for (const TLockedEdit& E : LockedEditList())
        if (!E.Deleted && SameLockedPath(E.Path, Path)) return E.CachedSize;
    return Otherwise;
}

bool LockedEditDeleted(const void* Owner, std::string_view Path) {
    std::lock_guard<std::mutex> G(LockedEditsLock());
    for (const TLockedEdit& E : LockedEditList())
        if (E.Owner == Owner && SameLockedPath(E.Path, Path)) return E.Deleted;
    return false;
}

void ForgetLockedEdit(const void* Owner, std::string_view Path) {
    std::lock_guard<std::mutex> G(LockedEditsLock());
    std::vector<TLockedEdit>& L = LockedEditList();
    L.erase(std::remove_if(L.begin(), L.end(),
                           [&](const TLockedEdit& E) {
                               return E.Owner == Owner && (Path.empty() || SameLockedPath(E.Path, Path));
                           }),
            L.end());
}

// ---- Reading and writing --------------------------------------------------------------------

namespace {

// The one file of a file-system folder's item (its title names the file in
// the disk folder, unless FileName names it) as an attachment entry; false
// without a title. A title that is no plain file name (one leading out of
// the folder, or too long for the entry, whose cut would name another
// file) gives no entry either. A missing file is listed with size 0: the
// -1 of the size query would read as a file of 4 GB; one of 4 GB or more
// with the largest size the field holds, not the rest of a wrapped count.
// A non-empty Scope limits the title's row to it.
bool LoadFilesFolderItem(std::string_view DiskFolder, std::string_view ItemID, TAttachment& Entry,
                         std::string_view FileName, std::string_view Scope = {}) {
    std::string_view F, I;
    if (!SplitFilesFolderItem(ItemID, F, I)) return false;
    std::string Name(FileName);
    if (Name.empty()) {
        // The row the event listing gives for the folder's group and the
        // item's id; only its title is read. A failed query is no title.
        std::string Result;
        if (!QueryToResult("SELECT EvnTitle FROM Event WHERE EVNGRP_ID = " + QuoteSQLString(F) +
                               " AND EVN_ID = " + QuoteSQLString(I) +
                               (Scope.empty() ? std::string() : " AND " + std::string(Scope)),
                           nullptr, false, Result))
            return false;
        const std::vector<TContactColumns> Rows = ReadContactRows(Result);
        if (Rows.empty()) return false;
        const auto It = Rows.front().find("evntitle");
        if (It == Rows.front().end()) return false;
        Name = It->second;
    }
    if (!IsSafeAttachmentName(Name)) return false;
    // A link is not followed, as the folder's listing does not: it could
    // lead out of the disk folder, and the entry's file is read whole (an
    // export carries it as the note's body) or moved into an item's
    // attachment folder, which would then hand out its target.
    const std::string File = MakeAbsolute(std::string(DiskFolder) + Name);
    const uint32_t Attr = GetFileAttributes(File, true);
    if (Attr != INVALID_FILE_ATTRIBUTES && (Attr & faSymLink)) return false;
    Entry = TAttachment();
    Entry.Name = Entry.Desc = Name;
    Entry.Type_ = "F";
    if (FileExistsByName(File, true)) {
        Entry.Size = static_cast<uint32_t>(std::clamp<int64_t>(FileSizeByName(File, true), 0, UINT32_MAX));
        TDateTime Time = 0;
        if (TryFileDateToDateTime(FileAgeByName(File, true), Time)) Entry.Time = DateTimeToUnixTime(Time);
    }
    return true;
}

}  // namespace

bool LoadItemAttachments(TGWSessionObject& Session, int32_t Index, std::string_view Folder, std::string_view ItemID,
                         TAttachments& Attachments, std::string_view RevisionID) {
    Attachments.clear();
    // The folder check admits a files-folder item only of the group
    // session's own disk folder; its title names a file there or nothing.
    const std::string ItemFolder = GetItemAttachmentFolder(Session, Index, Folder, ItemID, RevisionID);
    if (ItemFolder.empty()) return false;
    if (IsFilesFolderItem(ItemID)) {
        // Only a row of this folder the session may see, as its item list
        // has them: the group's other folders share its ids, and their
        // titles are not this session's to read.
        std::string Scope;
        if (!BuildFolderFilter(Session, Index, ItemKindEvents, 0, Scope)) return false;
        TAttachment Entry;
        if (!LoadFilesFolderItem(ItemFolder, ItemID, Entry, "", Scope)) return false;
        Attachments.push_back(std::move(Entry));
        return true;
    }
    std::string Text;
    LoadFileToString(MakeAbsolute(IndexPath(ItemFolder)), false, true, false, nullptr, Text);
    ParseAttachmentIndex(Text, Attachments);
    return !Attachments.empty();
}

namespace {

// Writes the index of the entries not marked Delete into the item folder
// Absolute and tells the folder-size cache of its size; an empty array
// writes nothing. False when the write failed: the old index stands.
bool WriteItemIndex(const std::string& Absolute, const TAttachments& Attachments, const std::string& Text) {
    if (Attachments.empty()) return true;
    const std::string IndexFile = Absolute + IndexName;
    const bool Existed = FileExistsByName(IndexFile, true);
    const int64_t Old = Existed ? std::max<int64_t>(FileSizeByName(IndexFile, true), 0) : 0;
    if (SaveStringToFileSafely(Text, IndexFile, true) == TSafeWriteResult::Failed) return false;
    TellCacheOfFile(IndexFile, static_cast<int64_t>(Text.size()) - Old, Existed);
    return true;
}

// What a writer read of an index: the size it had (-1: there was none).
struct TIndexRead {
    int64_t OldSize = -1;
    std::string Text;  // the bytes read
};

// With no line left the folder goes, unless revisions still need it.
void DropEmptyItemFolder(const std::string& Absolute, const std::string& Text) {
    if (Text.empty() && !DirExistsByName(Absolute + RevisionFolder, true) && DirExistsByName(Absolute, true))
        DeleteDirectoryTracked(Absolute, "*", true, false, /*UTF8Names=*/true);
}

// The bytes of the index of the item folder Absolute for a writer. False
// when it exists but could not be read whole (no handle left, a read error):
// it is not an empty index, and a rewrite would drop the lines the writer
// could not see.
bool ReadIndexText(const std::string& Absolute, TIndexRead& Read) {
    std::string Text;
    bool Incomplete = true;
    LoadFileToString(IndexPath(Absolute), false, true, false, &Incomplete, Text);
    if (Incomplete && FileExistsByName(IndexPath(Absolute), true)) return false;
    // Read whole, the file was there with these bytes (the writer's lock
    // keeps them so until its rewrite).
    Read.OldSize = Incomplete ? -1 : static_cast<int64_t>(Text.size());
    Read.Text = std::move(Text);
    return true;
}

// The index of the item folder Absolute for a writer (see ReadIndexText).
bool ReadIndexForWriting(const std::string& Absolute, TAttachments& Entries) {
    TIndexRead Read;
    if (!ReadIndexText(Absolute, Read)) {
        Entries.clear();
        return false;
    }
    ParseAttachmentIndex(Read.Text, Entries);
    return true;
}

// Index texts known to be in their written form (what a rewrite of their
// entries gives back byte for byte), the last few by index file: a save
// that appends to a large index checks only the bytes after the known
// ones. The written form holds line by line, so a known text followed by
// lines in that form is in it as a whole. A memo of the bytes, not of the
// file: whatever another writer did, the bytes read are compared.
constexpr size_t KnownIndexTexts = 8;
constexpr size_t KnownIndexTextLimit = 1 << 20;

struct TKnownIndexText {
    std::string File;
    std::string Text;
};

std::mutex& KnownIndexTextsLock() {
    static std::mutex M;
    return M;
}
// Most recently used first. Never destroyed, as the index locks.
std::vector<TKnownIndexText>& KnownIndexTextList() {
    static auto& L = *new std::vector<TKnownIndexText>;
    return L;
}

bool InWrittenForm(std::string_view Text) {
    TAttachments Entries;
    ParseAttachmentIndex(Text, Entries);
    return AttachmentIndexText(Entries) == Text;
}

void RememberWrittenForm(const std::string& File, std::string Text) {
    if (Text.size() > KnownIndexTextLimit) return;
    std::lock_guard<std::mutex> G(KnownIndexTextsLock());
    std::vector<TKnownIndexText>& L = KnownIndexTextList();
    auto It = std::find_if(L.begin(), L.end(), [&](const TKnownIndexText& K) { return K.File == File; });
    if (It == L.end()) {
        if (L.size() >= KnownIndexTexts) L.pop_back();
        L.insert(L.begin(), TKnownIndexText{File, std::move(Text)});
    } else {
        It->Text = std::move(Text);
        std::rotate(L.begin(), It, It + 1);
    }
}

// Whether Text, the index File holds, is in its written form (see above).
bool IndexInWrittenForm(const std::string& File, std::string_view Text) {
    size_t Known = 0;
    {
        std::lock_guard<std::mutex> G(KnownIndexTextsLock());
        for (const TKnownIndexText& K : KnownIndexTextList())
            if (K.File == File) {
                if (K.Text.size() <= Text.size() && Text.compare(0, K.Text.size(), K.Text) == 0)
                    Known = K.Text.size();
                break;
            }
    }
    if (!InWrittenForm(Text.substr(Known))) return false;
    if (Known < Text.size() && Text.size() <= KnownIndexTextLimit) RememberWrittenForm(File, std::string(Text));
    return true;
}

// Whether Text, in its written form, holds no entry named Name: every line
// then starts with its name encoded and ";", and the name read back from
// that field is the entry's. False as well when Name's encoded form does
// not read back as Name (only a parse tells then). CaseTwin tells whether a
// line names Name in another ASCII letter case: the encoding keeps letters
// and writes every other byte as the same escape, so two names differ only
// in letter case exactly when their encoded forms do.
bool WrittenFormLacksName(std::string_view Text, std::string_view Name, bool& CaseTwin) {
    CaseTwin = false;
    const std::string Encoded = URLEncode(Name);
    if (Encoded.find(';') != std::string::npos || Cut(URLDecode(Encoded), AttachmentNameWidth) != Name)
        return false;
    for (size_t Start = 0; Start < Text.size();) {
        if (Text.size() - Start > Encoded.size() && Text[Start + Encoded.size()] == ';' &&
            SameText(Text.substr(Start, Encoded.size()), Encoded)) {
            if (Text.compare(Start, Encoded.size(), Encoded) == 0) return false;
            CaseTwin = true;
        }
        const size_t End = Text.find('\n', Start);
        if (End == std::string_view::npos) break;
        Start = End + 1;
    }
    return true;
}

}  // namespace

bool SaveItemAttachmentIndex(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                             std::string_view ItemID, const TAttachments& Attachments, std::string_view RevisionID) {
    if (IsFilesFolderItem(ItemID)) return true;
    const std::string ItemFolder = GetItemAttachmentFolder(Session, Index, Folder, ItemID, RevisionID);
    if (ItemFolder.empty()) return false;
    const std::string Absolute = MakeAbsolute(ItemFolder);
    const std::string Text = AttachmentIndexText(Attachments);
    if (!WriteItemIndex(Absolute, Attachments, Text)) return false;
    DropEmptyItemFolder(Absolute, Text);
    return true;
}

std::string LoadAttachmentData(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                               std::string_view ItemID, std::string_view Name, std::string_view RevisionID) {
    const std::string ItemFolder = GetItemAttachmentFolder(Session, Index, Folder, ItemID, RevisionID);
    if (ItemFolder.empty() || !IsSafeAttachmentName(Name)) return std::string();
    std::string Data;
    LoadFileToString(MakeAbsolute(ItemFolder + std::string(Name)), false, true, false, nullptr, Data);
    return Data;
}

// A thumbnail that never reached the disk leaves Entry and Data as given,
// so a save counts the file as it stands.
bool ThumbnailAttachment(TAttachment& Entry, std::string& Data, const std::string& File) {
    std::string Mime = ParamValueOf(Entry.Params, "mimetype");
    std::string Out = Data;
    MakeAttachmentThumbnail(Out, Mime, 300, 300);
    if (SaveStringToFileSafely(Out, File, true) == TSafeWriteResult::Failed) return false;
    Data = std::move(Out);
    Entry.Params = Cut(SetParamValue(Entry.Params, "mimetype", Mime), AttachmentParamsWidth);
    Entry.Size = static_cast<uint32_t>(Data.size());
    return true;
}

namespace {

// What one save changed on the disk, so that a save that fails after its
// first write can leave the item as it was.
struct TSaveUndo {
    std::string Target;
    bool Existed = false;        // the target was there before the save
    bool FolderExisted = false;  // the item's folder was there before the save
    bool Kept = false;           // Before holds the target's old content
    bool Written = false;        // the target has been rewritten
    std::string Before;

    // Keeps the old content before the first write to the target; false
    // when it cannot be read whole (the target must then stay untouched).
    bool KeepOld() {
        if (Kept || !Existed) return true;
        bool Incomplete = true;
        LoadFileToString(Target, false, true, false, &Incomplete, Before);
        Kept = !Incomplete;
        return Kept;
    }
    // Puts the old content back, or removes a new file and the item's new
    // folder (not recursing: a folder that gained a subfolder meanwhile
    // stays). False when the target could not be put back: it then holds
    // the last content written.
    bool Revert(const std::string& Folder) {
        bool Reverted = true;
        if (Written)
            Reverted = Existed ? SaveStringToFileSafely(Before, Target, true) != TSafeWriteResult::Failed
                               : DeleteFileByName(Target, true);
        if (Reverted && !FolderExisted) DeleteDirectoryTracked(Folder, "*", false, false, /*UTF8Names=*/true);
        return Reverted;
    }
};

}  // namespace

std::string SaveItemAttachment(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                               std::string_view ItemID, std::string_view Data, std::string_view Params) {
    TDBParamList List;
    ParseDBParams(Params, List, true, true, true);
    auto Get = [&](const char* Name, bool& Found) { return FindDBParam(List, Name, Found); };
    bool Found = false;
    const std::string Name = Get("AttName", Found);
    if (Name.empty()) return std::string();
    const bool FilesItem = IsFilesFolderItem(ItemID);
    std::string Stored;
    if (FilesItem) {
        bool HasDesc = false;
        const std::string Desc = Get("AttDesc", HasDesc);
        Stored = Desc.empty() ? Name : Desc;
        if (!IsSafeAttachmentName(Stored)) Stored.clear();
    } else {
        Stored = StoredAttachmentName(Name);
        // Attachment folders lie in the mailbox, whose folder-size scan
        // would delete a file of such a name.
        if (IsMailboxScanFileName(Stored)) Stored.clear();
    }
    const std::string ItemFolder = GetItemAttachmentFolder(Session, Index, Folder, ItemID, "");
    if (Stored.empty() || ItemFolder.empty()) {
        Session.LastError = 5;
        return std::string();
    }
    // A disk folder that leads out of its root takes no write: a failed
    // write, as far as the caller can tell.
    std::string MappedRoot;
    if (FilesItem && !FilesDiskFolderWritable(Session, Index, &MappedRoot)) {
        Session.LastError = 4;
        return std::string();
    }
    const std::string Absolute = MakeAbsolute(ItemFolder);
    // A mirrored folder's file is written from its root down.
    std::string BeneathRoot, BeneathRel;
    bool Beneath = false;
    if (FilesItem) {
        const TFilesDiskCheck Check = FilesDiskCheckOf(Session.GroupSessions[static_cast<size_t>(Index)]);
        Check.MappedRoot = MappedRoot;
        Beneath = Check.Beneath(Stored, BeneathRoot, BeneathRel);
    }
    TAttachmentIndexLock Lock(Absolute);
    // The item's folder is listed at most once for the whole save: a new
    // name is looked up in every letter case when it is checked and again
    // when it is written, and the writer's lock keeps the folder's names as
    // they are. Not so a files folder's disk folder, which others write
    // without that lock: a name listed early would miss a case twin made
    // meanwhile.
    std::optional<TFolderListingScope> Listings;
    if (!FilesItem) Listings.emplace();
    const std::string Target = Absolute + Stored;
    bool SkipFound = false;
    const bool Skip = ParseDBInteger(Get("AttSkipValue", SkipFound)) != 0;
    TAttachments Entries;
    TIndexRead IndexRead;
    const std::string IndexFile = Absolute + IndexName;
    // Read before the target is looked up, as the index tells whether the
    // folder can hold another letter case of the name. Written from an index
    // read only in part, the other attachments would lose their lines: the
    // save fails once the quota has had its say.
    const bool IndexReadWhole = FilesItem || ReadIndexText(Absolute, IndexRead);
    // A new name for an index in its written form: all the save needs of the
    // index is the new line, unless the save ends up rewriting it; its
    // entries are read only then (Complete). The scan for the name comes
    // first: a name already listed is parsed anyway, and checking the form
    // of an index a replacement has just rewritten would cost a second parse.
    bool CaseTwin = true;
    const bool KnownNew = !FilesItem && IndexReadWhole && !Skip && IndexRead.OldSize >= 0 &&
                          WrittenFormLacksName(IndexRead.Text, Stored, CaseTwin) &&
                          IndexInWrittenForm(IndexFile, IndexRead.Text);
    if (!KnownNew && !FilesItem && IndexReadWhole) {
        ParseAttachmentIndex(IndexRead.Text, Entries);
        CaseTwin = std::any_of(Entries.begin(), Entries.end(),
                               [&](const TAttachment& A) { return SameText(A.Name, Stored); });
    }
    // A name the whole index lacks in every letter case is taken as written,
    // without the listing that looks for its other cases: every file of the
    // folder is named by the index (the file is renamed into place before
    // its line is written), except what a crash left between the two, which
    // no line names and no reader sees. Such a leftover in another case of
    // the name stays beside the new file instead of being replaced by it,
    // where Windows would replace it; one under the exact name is replaced
    // as ever. Taken, the folder is there as well.
    const bool FolderThere =
        !FilesItem && IndexRead.OldSize >= 0 && !CaseTwin && TakeAsNewName(Target, /*Utf8=*/true);
    const bool Existed = FileExistsByName(Target, true);
    const int64_t OldSize = Existed ? std::max<int64_t>(FileSizeByName(Target, true), 0) : 0;
    int64_t Growth = 0;
    if (!Skip) {
        Growth = static_cast<int64_t>(Data.size()) - OldSize;
        if (Growth > 0) {
            std::string Domain = Session.Email.substr(Session.Email.find('@') + 1);
            if (Session.Email.find('@') == std::string::npos) Domain.clear();
            if (!CheckAccountQuota(Session.User, Session.Email, Domain, Growth)) {
                Session.LastError = 8;
                return std::string();
            }
        }
    }
    TSaveUndo Undo;
    Undo.Target = Target;
    Undo.Existed = Existed;
    // A files folder's disk folder is never removed here. An index read
    // whole, or a target found, is in the folder, which is there then.
    Undo.FolderExisted =
        FilesItem || FolderThere || IndexRead.OldSize >= 0 || Existed || DirExistsByName(Absolute, true);
    // A failed write leaves the item as it was; the file, when it was
    // rewritten, is counted only once the whole save stands (or could not
    // be undone).
    // A file written anew is no longer the one a pending LOCK took: what
    // its client wrote is counted first (the growth counts from the size on
    // the disk), and its edits end, so that no UNLOCK measures this save
    // against its mark or puts the content from before the LOCK over it.
    auto CountWritten = [&](int64_t WrittenGrowth) {
        CountLockedEditsOfDeletedFile(Target, OldSize, Existed);
        TellCacheOfFile(Target, WrittenGrowth, Existed);
    };
    auto Fail = [&](int64_t WrittenGrowth) {
        Session.LastError = 4;
        if (!Undo.Revert(Absolute)) CountWritten(WrittenGrowth);
        return std::string();
    };
    // Made only once the quota allows the write: a refusal leaves no new
    // folder behind.
    if ((FilesItem && !Beneath) || !Undo.FolderExisted) ForceDirectoriesTracked(Absolute, true);
    if (FilesItem) {
        // A files folder has no index: the file is all there is to write.
        if (Skip && Beneath) {
            // Nothing to write, but a gone disk folder is made again as the
            // road by path made it, from the root down like the write.
            const std::string RelFolder =
                BeneathRel.substr(0, BeneathRel.size() - std::min(BeneathRel.size(), Stored.size() + 1));
            if (!ForceFoldersBeneath(BeneathRoot, RelFolder, MadeFoldersTracked())) return Fail(0);
        }
        if (!Skip) {
            const TSafeWriteResult Written =
                Beneath ? SafeReplaceFileBeneath(BeneathRoot, BeneathRel, SafeSaveSuffix, Data, MadeFoldersTracked())
                        : SaveStringToFileSafely(Data, Target, true);
            if (Written == TSafeWriteResult::Failed) return Fail(0);
            TellCacheOfFile(Target, Growth, Existed);
        }
        return Stored;
    }
    if (!IndexReadWhole) return Fail(0);
    // The old content is read first so that a save the index refuses can
    // put it back (it costs its size in memory, beside Data).
    if (!Skip && !Undo.KeepOld()) return Fail(0);
    TAttachment* Entry = nullptr;
    for (TAttachment& A : Entries)
        if (A.Name == Stored) {
            Entry = &A;
            break;
        }
    const bool NewEntry = !Entry;
    if (!Entry) Entry = &Entries.emplace_back();
    Entry->Name = Stored;
    bool Has = false;
    std::string V = Get("AttType", Has);
    if (Has) Entry->Type_ = Cut(V, AttachmentTypeWidth);
    V = Get("AttTime", Has);
    if (Has) Entry->Time = static_cast<uint32_t>(ParseDBInteger(V));
    V = Get("AttSize", Has);
    if (Has) Entry->Size = static_cast<uint32_t>(ParseDBInteger(V));
    V = Get("AttDesc", Has);
    if (Has) Entry->Desc = Cut(V, AttachmentDescWidth);
    V = Get("AttParams", Has);
    if (Has) Entry->Params = Cut(V, AttachmentParamsWidth);
    // Entries holds the index's other entries as well from here on.
    bool Completed = !KnownNew;
    auto Complete = [&] {
        if (Completed) return;
        Completed = true;
        TAttachment Added = std::move(Entries.back());
        ParseAttachmentIndex(IndexRead.Text, Entries);
        Entries.push_back(std::move(Added));
        Entry = &Entries.back();
    };
    const bool Picture =
        Entry->Type_ == "P" && static_cast<int64_t>(Data.size()) > SharedSettings().PictureThumbnailLimit;
    if (!Skip && !Picture && NewEntry && IndexRead.OldSize >= 0) {
        // A name new to an index that holds exactly what a rewrite would
        // give (so every line is whole): the line is appended instead. The
        // file is flushed under its temporary name, renamed, and the folder
        // flushed before the line is: a crash leaves no line without its
        // file, and a line cut by one counts as absent.
        const std::string Line = AttachmentIndexText(TAttachments(1, *Entry));
        bool Canonical = KnownNew;
        if (!Canonical) {
            TAttachment Added = std::move(Entries.back());
            Entries.pop_back();
            Canonical = AttachmentIndexText(Entries) == IndexRead.Text;
            Entries.push_back(std::move(Added));
            Entry = &Entries.back();
        }
        if (Canonical) {
            if (SaveStringToFileSafely(Data, Target, true, /*FlushFolder=*/false) == TSafeWriteResult::Failed)
                return Fail(0);
            Undo.Written = true;
            if (!FlushFolder(Absolute, true)) return Fail(Growth);
            if (AppendToFileFlushed(IndexFile, Line, IndexRead.OldSize, true)) {
                TellCacheOfFile(IndexFile, static_cast<int64_t>(Line.size()), true);
                // The index read is not needed past this: it becomes the memo.
                if (InWrittenForm(Line)) RememberWrittenForm(IndexFile, std::move(IndexRead.Text += Line));
            } else if (Complete(), !WriteItemIndex(Absolute, Entries, AttachmentIndexText(Entries))) {
                // An index that takes no line (one with another name as
                // well, a refused write taken back) is rewritten instead, as
                // any other; only when that fails too does the save fail.
                return Fail(Growth);
            }
            CountWritten(Growth);
            return Stored;
        }
    }
    Complete();
    if (!Skip && !Picture) {
        // The file and the index are flushed together, then renamed (the
        // file first) and the folder flushed once after both: a crash leaves
        // each of them with its old content or its new.
        const std::string Text = AttachmentIndexText(Entries);
        const TSafeWritePart Parts[] = {{Target, Data}, {IndexFile, Text}};
        size_t Renamed = 0;
        if (SaveStringsToFilesSafely(Parts, 2, true, Renamed) == TSafeWriteResult::Failed) {
            Undo.Written = Renamed > 0;
            return Fail(Undo.Written ? Growth : 0);
        }
        TellCacheOfFile(IndexFile, static_cast<int64_t>(Text.size()) - std::max<int64_t>(IndexRead.OldSize, 0),
                        IndexRead.OldSize >= 0);
        CountWritten(Growth);
        return Stored;
    }
    if (!Skip) {
        // The index's rewrite in the same folder flushes the folder, and
        // with it this rename.
        if (SaveStringToFileSafely(Data, Target, true, /*FlushFolder=*/false) == TSafeWriteResult::Failed)
            return Fail(0);
        Undo.Written = true;
    }
    bool Thumbnailed = false;
    if (Picture) {
        std::string Small(Data);
        // A thumbnail that cannot be written leaves the picture as the save
        // stored it (nothing under AttSkipValue), counted as such, as when no
        // thumbnail could be made of it.
        if (Undo.KeepOld() && ThumbnailAttachment(*Entry, Small, Target)) {
            Undo.Written = true;
            Growth = static_cast<int64_t>(Small.size()) - OldSize;
            Thumbnailed = true;
        }
    }
    const int64_t TargetGrowth = (Skip && !Thumbnailed) ? 0 : Growth;
    if (!WriteItemIndex(Absolute, Entries, AttachmentIndexText(Entries))) return Fail(TargetGrowth);
    if (Undo.Written)
        CountWritten(TargetGrowth);
    else
        TellCacheOfFile(Target, TargetGrowth, Existed);
    return Stored;
}

namespace {

// The deletion in the item folder Absolute (a file-system folder's disk
// folder when FilesItem, Check its test); LastError gets 4 when the index
// stays unchanged, or when a mirrored folder's file is met through a link
// (as when its test fails).
bool DeleteAttachmentsIn(const std::string& Absolute, bool FilesItem, std::string_view KeepList,
                         std::string_view Name, int32_t& LastError, const TFilesDiskCheck* Check = nullptr) {
    TAttachmentIndexLock Lock(Absolute);
    TAttachments Entries;
    if (FilesItem) {
        // The item's one attachment is its file in the disk folder, deleted
        // only by its name: deleting all (no name) leaves it, as the item's
        // deletion takes the file once its row is gone for good and a note's
        // rewrite replaces it, each exactly once.
        if (!Name.empty() && IsSafeAttachmentName(Name)) {
            TAttachment A;
            A.Name = std::string(Name);
            A.Type_ = "F";
            Entries.push_back(std::move(A));
        }
    } else if (!ReadIndexForWriting(Absolute, Entries) && !(Name.empty() && KeepList.empty())) {
        // Read as empty, the rewrite would remove the item's folder with
        // every file in it, those to be kept too (deleting all, that is
        // what was asked).
        LastError = 4;
        return false;
    }
    const std::string Keep = KeepList.empty() ? std::string() : ";" + std::string(KeepList) + ";";
    bool Result = false, Marked = false;
    std::vector<std::string> Doomed;
    for (TAttachment& A : Entries) {
        if (!Name.empty() && A.Name != Name) continue;
        Result = true;
        if (!Keep.empty() && Keep.find(";" + A.Name + ";") != std::string::npos) continue;
        A.Delete = true;
        Marked = true;
        // An index line naming something that is no file of this folder
        // loses its line, but nothing outside the folder is touched.
        if (IsSafeAttachmentName(A.Name)) Doomed.push_back(A.Name);
    }
    const std::string Text = AttachmentIndexText(Entries);
    // The index is rewritten before any file goes (the other order leaves,
    // when the rewrite fails, lines for files already deleted, reported as
    // done): a rewrite that fails deletes nothing and sets LastError 4.
    if (!FilesItem && !WriteItemIndex(Absolute, Entries, Text)) {
        if (!Marked) return Result;
        LastError = 4;
        return false;
    }
    TDirCacheFileList Deleted;
    for (const std::string& N : Doomed) {
        const std::string File = Absolute + N;
        std::string Root, Rel;
        if (FilesItem && Check && Check->Beneath(N, Root, Rel)) {
            // Deleted from the root down: a link met on the way fails it.
            int64_t Size = -1;
            if (!DeleteFileBeneath(Root, Rel, Size)) {
                if (GetLastError() == ERROR_CANT_RESOLVE_FILENAME || Rel.empty()) {
                    LastError = 4;
                    Result = false;
                }
                continue;
            }
            CountLockedEditsOfDeletedFile(File, std::max<int64_t>(Size, 0), Size >= 0);
            if (Size >= 0) Deleted.emplace_back(N, Size, false, 0);
            continue;
        }
        const int64_t Size = FileSizeByName(File, true);
        // A link (a files folder's disk folder may hold one) was never
        // counted: the scan skips links, and the size read is its target's.
        const uint32_t Attr = GetFileAttributes(File, true);
        const bool Counted = Attr != INVALID_FILE_ATTRIBUTES && (Attr & faSymLink) == 0;
        if (!DeleteFileByName(File, true)) continue;
        CountLockedEditsOfDeletedFile(File, std::max<int64_t>(Size, 0), Counted);
        if (Counted) Deleted.emplace_back(N, std::max<int64_t>(Size, 0), false, 0);
    }
    // A files folder's disk folder may lie in a mailbox too: its deletions
    // are counted as a save there is.
    if (!Deleted.empty())
        if (TDirectoryCache* Cache = DirectoryCache()) Cache->DeleteFiles(Absolute, Deleted);
    if (FilesItem) return Result;
    DropEmptyItemFolder(Absolute, Text);
    return Result;
}

}  // namespace

bool DeleteItemAttachments(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                           std::string_view ItemID, std::string_view KeepList, std::string_view Name) {
    const std::string ItemFolder = GetItemAttachmentFolder(Session, Index, Folder, ItemID, "");
    if (ItemFolder.empty()) return false;
    // Deleted through a disk folder that leads out of its root, the file
    // would be another one than the item's.
    std::string MappedRoot;
    if (IsFilesFolderItem(ItemID) && !FilesDiskFolderWritable(Session, Index, &MappedRoot)) {
        Session.LastError = 4;
        return false;
    }
    std::optional<TFilesDiskCheck> Check;
    if (IsFilesFolderItem(ItemID)) {
        Check = FilesDiskCheckOf(Session.GroupSessions[static_cast<size_t>(Index)]);
        Check->MappedRoot = MappedRoot;
    }
    return DeleteAttachmentsIn(MakeAbsolute(ItemFolder), IsFilesFolderItem(ItemID), KeepList, Name,
                               Session.LastError, Check ? &*Check : nullptr);
}

void DeleteAllItemAttachments(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                              std::string_view ItemID) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return;
    std::string F(Folder), I(ItemID);
    ResolveFilesFolderItem(Session.GroupSessions[static_cast<size_t>(Index)], F, I);
    if (AttachmentIndexExists(Session, Index, F, I, "")) DeleteItemAttachments(Session, Index, F, I, "", "");
}

// ---- Items moved or deleted in bulk ----------------------------------------------------------

namespace {

bool IsFilesFolderSession(const TGWSessionObject& Session, int32_t Index) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return false;
    const TGroupSession& GS = Session.GroupSessions[static_cast<size_t>(Index)];
    return GS.GroupType == gtFolder && GS.FolderFilesPath;
}

// Where the group session keeps its items' attachments: a file-system
// folder's disk folder, else its group attachment folder; absolute.
std::string AttachmentPlaceOf(TGWSessionObject& Session, int32_t Index) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return std::string();
    if (IsFilesFolderSession(Session, Index))
        return MakeAbsolute(Session.GroupSessions[static_cast<size_t>(Index)].FolderFilesFullPath);
    const std::string Group = PrepareGroupAttachmentPath(Session, Index);
    return Group.empty() ? std::string() : MakeAbsolute(Group);
}

// Moves a file or folder; once more after making the target's parent.
bool MoveTrackedWithParent(const std::string& From, const std::string& To) {
    if (MoveFileTracked(From, To, true, false)) return true;
    ForceDirectoriesTracked(To.substr(0, To.rfind('\\') + 1), true);
    return MoveFileTracked(From, To, true, false);
}

// How many numbered names a file moved into a disk folder tries.
constexpr int32_t FreeNameTries = 100;

// Name with " (N)" before its extension ("report (2).txt"); empty when the
// result is no safe file name (too long).
std::string NumberedFileName(const std::string& Name, int32_t N) {
    const size_t Dot = Name.rfind('.');
    const size_t Cut = Dot == std::string::npos || Dot == 0 ? Name.size() : Dot;
    std::string Out = Name.substr(0, Cut) + " (" + std::to_string(N) + ")" + Name.substr(Cut);
    return IsSafeAttachmentName(Out) ? Out : std::string();
}

std::string WithoutSlash(std::string Path) {
    if (!Path.empty() && Path.back() == '\\') Path.pop_back();
    return Path;
}

}  // namespace

std::vector<std::string> GetItemsWithAttachments(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                                                 const std::vector<std::string>& ItemIDs) {
    (void)Folder;  // the group session names the folder
    if (IsFilesFolderSession(Session, Index)) return ItemIDs;
    std::vector<std::string> Out;
    const std::string Place = AttachmentPlaceOf(Session, Index);
    if (Place.empty() || ItemIDs.empty()) return Out;
    TDirectoryTree* Tree = nullptr;
    if (TDirectoryCache* Cache = DirectoryCache()) Tree = Cache->GetDirectoryTree(Place);
    if (Tree) {
        for (const std::string& ID : ItemIDs)
            if (Tree->BaseNode && Tree->BaseNode->FindChild(ID)) Out.push_back(ID);
        TDirectoryCache::ReleaseDirectoryTree(Tree);
        return Out;
    }
    // Without a cache (or a tree of it) the disk answers: an item skipped
    // here would keep its files when it goes, or lose them when it moves.
    if (!DirExistsByName(Place, true)) return Out;
    for (const std::string& ID : ItemIDs)
        if (IsAttachmentID(ID) && DirExistsByName(Place + ID, true)) Out.push_back(ID);
    return Out;
}

void DeleteAttachmentsOfItems(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                              const std::vector<std::string>& ItemIDs) {
    PlanAttachmentsDeletion(Session, Index, Folder, ItemIDs)();
}

namespace {

// The stamp of the file of the disk folder Folder named exactly Name: a
// name that is there only in another letter case is another item's file.
bool ExactDiskFileStamp(const std::string& Folder, const std::string& Name, TFileChangeStamp& Stamp) {
    if (!IsSafeAttachmentName(Name)) return false;
    bool Found = false;
    TSearchRec F;
    if (FindFirst(Folder + Name, faAnyFile, F, true) == 0) {
        do
            Found = (F.Attr & faDirectory) == 0 && F.Name == Name;
        while (!Found && FindNext(F) == 0);
        FindClose(F);
    }
    return Found && GetFileChangeStamp(Folder + Name, true, Stamp);
}

}  // namespace

std::function<void()> PlanAttachmentsDeletion(
    TGWSessionObject& Session, int32_t Index, std::string_view Folder, const std::vector<std::string>& ItemIDs,
    const std::vector<std::string>& DiskFileNames,
    std::function<std::vector<std::string>(const std::vector<std::string>&)> Stored) {
    // The items of a file-system folder are their files, named by the
    // caller (deleting all of an item's attachments leaves them alone);
    // other items by their folders.
    std::vector<std::string> Folders, FolderIDs;
    std::string Disk;
    std::vector<std::pair<std::string, TFileChangeStamp>> DiskFiles;
    TFilesDiskCheck Check;
    if (!IsFilesFolderSession(Session, Index)) {
        for (const std::string& ID : GetItemsWithAttachments(Session, Index, Folder, ItemIDs)) {
            const std::string ItemFolder = GetItemAttachmentFolder(Session, Index, Folder, ID, "");
            if (ItemFolder.empty()) continue;
            Folders.push_back(MakeAbsolute(ItemFolder));
            FolderIDs.push_back(ID);
        }
    } else if (!DiskFileNames.empty() && FilesDiskFolderWritable(Session, Index)) {
        Check = FilesDiskCheckOf(Session.GroupSessions[static_cast<size_t>(Index)]);
        Disk = AttachmentPlaceOf(Session, Index);
        // Each file as it is now: one written anew by the time the rows are
        // gone (a new item of the name, in this transaction or another
        // writer's) is no longer the deleted item's, and stays.
        if (!Disk.empty()) {
            TAttachmentIndexLock Lock(Disk);
            for (const std::string& Name : DiskFileNames) {
                TFileChangeStamp Stamp;
                if (ExactDiskFileStamp(Disk, Name, Stamp)) DiskFiles.emplace_back(Name, Stamp);
            }
        }
    }
    return [Folders, FolderIDs, Disk, DiskFiles, Check, Stored]() {
        std::set<std::string> Kept;
        if (Stored && !FolderIDs.empty())
            for (std::string& ID : Stored(FolderIDs)) Kept.insert(std::move(ID));
        for (size_t I = 0; I < Folders.size(); ++I) {
            int32_t Ignored = 0;
            if (!Kept.count(FolderIDs[I]) && FileExistsByName(IndexPath(Folders[I]), true))
                DeleteAttachmentsIn(Folders[I], false, "", "", Ignored);
        }
        // Asked again: the folder may have been replaced since the plan.
        if (DiskFiles.empty() || !Check.Inside()) return;
        TAttachmentIndexLock Lock(Disk);
        for (const auto& [Name, Stamp] : DiskFiles) {
            TFileChangeStamp Now;
            int32_t Ignored = 0;
            if (ExactDiskFileStamp(Disk, Name, Now) && Now == Stamp)
                DeleteAttachmentsIn(Disk, true, "", Name, Ignored, &Check);
        }
    };
}

bool SameAttachmentFolder(TGWSessionObject& Session, int32_t SourceIndex, int32_t TargetIndex,
                          std::string_view TargetFolder, std::string_view SourceFolder) {
    // Compared by the places themselves: the item folders of an empty item
    // id are no folders at all, so they would always look equal.
    (void)TargetFolder;
    (void)SourceFolder;
    const std::string Source = AttachmentPlaceOf(Session, SourceIndex);
    const std::string Target = AttachmentPlaceOf(Session, TargetIndex);
    return !Source.empty() && SameText(Source, Target);
}

void LoadAttachmentsForMove(TGWSessionObject& Session, int32_t SourceIndex, int32_t TargetIndex,
                            TAttachments& Attachments, std::string_view ItemID, std::string_view SourceFolder,
                            std::string_view FileName) {
    Attachments.clear();
    if (!IsFilesFolderSession(Session, SourceIndex) && !IsFilesFolderSession(Session, TargetIndex)) return;
    if (SourceIndex < 0 || static_cast<size_t>(SourceIndex) >= Session.GroupSessions.size()) return;
    std::string F(SourceFolder), I(ItemID);
    ResolveFilesFolderItem(Session.GroupSessions[static_cast<size_t>(SourceIndex)], F, I);
    if (IsFilesFolderItem(I)) {
        TAttachment Entry;
        if (LoadFilesFolderItem(F, I, Entry, FileName)) Attachments.push_back(std::move(Entry));
        return;
    }
    LoadItemAttachments(Session, SourceIndex, F, I, Attachments, "");
}

bool MoveItemAttachments(TGWSessionObject& Session, int32_t SourceIndex, int32_t TargetIndex,
                         const TAttachments& Attachments, std::string_view TargetItem, std::string_view SourceItem,
                         std::string_view TargetFolder, std::string_view SourceFolder) {
    return PlanItemAttachmentsMove(Session, SourceIndex, TargetIndex, Attachments, TargetItem, SourceItem,
                                   TargetFolder, SourceFolder)();
}

std::function<bool()> PlanItemAttachmentsMove(TGWSessionObject& Session, int32_t SourceIndex, int32_t TargetIndex,
                                              const TAttachments& Attachments, std::string_view TargetItem,
                                              std::string_view SourceItem, std::string_view TargetFolder,
                                              std::string_view SourceFolder) {
    const auto Failed = []() { return false; };
    const int32_t Count = static_cast<int32_t>(Session.GroupSessions.size());
    if (SourceIndex < 0 || SourceIndex >= Count || TargetIndex < 0 || TargetIndex >= Count) return Failed;
    const bool SourceFiles = IsFilesFolderSession(Session, SourceIndex);
    const bool TargetFiles = IsFilesFolderSession(Session, TargetIndex);
    if (!SourceFiles && !TargetFiles) {
        const std::string From = GetItemAttachmentFolder(Session, SourceIndex, SourceFolder, SourceItem, "");
        const std::string To = GetItemAttachmentFolder(Session, TargetIndex, TargetFolder, TargetItem, "");
        if (From.empty() || To.empty()) return Failed;
        const std::string AbsFrom = WithoutSlash(MakeAbsolute(From)), AbsTo = WithoutSlash(MakeAbsolute(To));
        return [AbsFrom, AbsTo]() {
            if (AbsFrom == AbsTo) return true;
            // The index lock of both folders, so no writer adds to the folder
            // that leaves or finds half of it at its new place; taken in one
            // order, so two opposite moves cannot wait for each other.
            const bool FromFirst = AbsFrom < AbsTo;
            TAttachmentIndexLock FirstLock((FromFirst ? AbsFrom : AbsTo) + "\\");
            TAttachmentIndexLock SecondLock((FromFirst ? AbsTo : AbsFrom) + "\\");
            // A locked file leaves its path: its edit ends, as with a
            // deletion (also when the move then fails: what its client
            // wrote is counted by then).
            EndLockedEditsIn(AbsFrom);
            return MoveTrackedWithParent(AbsFrom, AbsTo);
        };
    }
    // A file moves out of or into a disk folder only while it lies inside
    // its root: through a link, the move would take or replace a file
    // outside the tree.
    if (!FilesDiskFolderWritable(Session, SourceIndex) || !FilesDiskFolderWritable(Session, TargetIndex))
        return Failed;
    std::optional<TFilesDiskCheck> SourceCheck, TargetCheck;
    if (SourceFiles) SourceCheck = FilesDiskCheckOf(Session.GroupSessions[static_cast<size_t>(SourceIndex)]);
    if (TargetFiles) TargetCheck = FilesDiskCheckOf(Session.GroupSessions[static_cast<size_t>(TargetIndex)]);
    std::string SF(SourceFolder), SI(SourceItem), TF(TargetFolder), TI(TargetItem);
    ResolveFilesFolderItem(Session.GroupSessions[static_cast<size_t>(SourceIndex)], SF, SI);
    ResolveFilesFolderItem(Session.GroupSessions[static_cast<size_t>(TargetIndex)], TF, TI);
    TAttachments Moved = Attachments;
    // Each file's paths; a mirrored folder's end is taken from its root
    // down (the other end then from its own folder), so that a link swapped
    // in below the root after the test fails the move.
    struct TFileMove {
        std::string From, To, FromRoot, FromRel, ToRoot, ToRel;
        bool Beneath = false, ToMirrored = false;
    };
    // A file moved into a disk folder never replaces one there (the user's
    // own document of that name): it takes the first free name of the form
    // "name (2).ext", rather than the plain replacing move.
    const auto TryMove = [](const TFileMove& M, bool Replace) {
        const auto Taken = [Replace]() { return !Replace && GetLastError() == ERROR_ALREADY_EXISTS; };
        if (!M.Beneath) {
            if (MoveFileTracked(M.From, M.To, true, false, Replace)) return true;
            if (Taken()) return false;
            ForceDirectoriesTracked(M.To.substr(0, M.To.rfind('\\') + 1), true);
            return MoveFileTracked(M.From, M.To, true, false, Replace);
        }
        if (MoveFileBeneathTracked(M.FromRoot, M.FromRel, M.ToRoot, M.ToRel, M.From, M.To, Replace)) return true;
        // An item folder is made as the move by path makes it.
        if (Taken() || M.ToMirrored || GetLastError() == ERROR_CANT_RESOLVE_FILENAME) return false;
        ForceDirectoriesTracked(M.ToRoot, true);
        return MoveFileBeneathTracked(M.FromRoot, M.FromRel, M.ToRoot, M.ToRel, M.From, M.To, Replace);
    };
    std::vector<TFileMove> Files;
    for (TAttachment& A : Moved) {
        if (A.Delete) continue;
        const std::string From = GetAttachmentFilePath(Session, SourceIndex, SF, SI, A.Name, "");
        const std::string To = GetAttachmentFilePath(Session, TargetIndex, TF, TI, A.Name, "");
        if (From.empty() || To.empty()) return Failed;
        const std::string AbsFrom = MakeAbsolute(From), AbsTo = MakeAbsolute(To);
        // The target's index names the file as the target stores it.
        A.Name = AbsTo.substr(AbsTo.rfind('\\') + 1);
        if (AbsFrom == AbsTo) continue;
        TFileMove M;
        M.From = AbsFrom;
        M.To = AbsTo;
        const size_t FromCut = AbsFrom.rfind('\\') + 1;
        const bool FromMirrored = SourceCheck && SourceCheck->Beneath(AbsFrom.substr(FromCut), M.FromRoot, M.FromRel);
        M.ToMirrored = TargetCheck && TargetCheck->Beneath(A.Name, M.ToRoot, M.ToRel);
        M.Beneath = FromMirrored || M.ToMirrored;
        if (!FromMirrored) {
            M.FromRoot = AbsFrom.substr(0, FromCut);
            M.FromRel = AbsFrom.substr(FromCut);
        }
        if (!M.ToMirrored) {
            M.ToRoot = AbsTo.substr(0, AbsTo.size() - A.Name.size());
            M.ToRel = A.Name;
        }
        Files.push_back(std::move(M));
    }
    std::string TargetIndexFolder, SourceItemFolder;
    if (!TargetFiles && !Moved.empty()) {
        const std::string Folder = GetItemAttachmentFolder(Session, TargetIndex, TF, TI, "");
        if (Folder.empty()) return Failed;
        TargetIndexFolder = MakeAbsolute(Folder);
    }
    if (!SourceFiles) {
        const std::string Folder = GetItemAttachmentFolder(Session, SourceIndex, SF, SI, "");
        if (!Folder.empty()) SourceItemFolder = MakeAbsolute(Folder);
    }
    // The places written: a files folder's disk folder, else the item's
    // folder; each is locked as its other writers lock it.
    const std::string TargetPlace = TargetFiles ? MakeAbsolute(TF) : TargetIndexFolder;
    const std::string SourcePlace = SourceFiles ? MakeAbsolute(SF) : SourceItemFolder;
    return [Files, Moved, TargetIndexFolder, SourceItemFolder, TargetPlace, SourcePlace, SourceCheck, TargetCheck,
            TargetFiles, TryMove]() {
        if ((SourceCheck && !SourceCheck->Inside()) || (TargetCheck && !TargetCheck->Inside())) return false;
        // Both locks, taken in one order as the whole-folder move takes
        // them: without the target's, a save into the item meanwhile lost
        // its line to the rewrite below, or its file to the source folder's
        // removal.
        const bool TargetFirst =
            SourcePlace.empty() || (!TargetPlace.empty() && WithoutSlash(TargetPlace) < WithoutSlash(SourcePlace));
        const std::string& First = TargetFirst ? TargetPlace : SourcePlace;
        const std::string& Second = TargetFirst ? SourcePlace : TargetPlace;
        std::optional<TAttachmentIndexLock> FirstLock, SecondLock;
        if (!First.empty()) FirstLock.emplace(First);
        if (!Second.empty() && !SameText(Second, First)) SecondLock.emplace(Second);
        // The moved entries join the lines the target has (a save may have
        // come first), replacing those of the same name. An index that
        // exists but cannot be read whole stops the move before any file.
        TAttachments Entries;
        if (!TargetIndexFolder.empty() && !ReadIndexForWriting(TargetIndexFolder, Entries)) return false;
        for (TFileMove M : Files) {
            CountLockedEditsOfMovedFile(M.From);
            if (!TargetFiles) {
                if (!TryMove(M, true)) return false;
                continue;
            }
            const size_t ToCut = M.To.rfind('\\') + 1, RelCut = M.ToRel.rfind('\\') + 1;
            const std::string Name = M.To.substr(ToCut);
            bool Done = false;
            for (int32_t N = 2; !Done && N <= FreeNameTries + 1; ++N) {
                Done = TryMove(M, false);
                if (!Done && GetLastError() != ERROR_ALREADY_EXISTS) return false;
                if (!Done) {
                    const std::string Next = NumberedFileName(Name, N);
                    if (Next.empty()) return false;
                    M.To = M.To.substr(0, ToCut) + Next;
                    M.ToRel = M.ToRel.substr(0, RelCut) + Next;
                }
            }
            if (!Done) return false;
        }
        if (!TargetIndexFolder.empty()) {
            for (const TAttachment& A : Moved) {
                if (A.Delete) continue;
                auto It = std::find_if(Entries.begin(), Entries.end(),
                                       [&](const TAttachment& E) { return E.Name == A.Name; });
                if (It == Entries.end())
                    Entries.push_back(A);
                else
                    *It = A;
            }
            const std::string Text = AttachmentIndexText(Entries);
            if (!WriteItemIndex(TargetIndexFolder, Entries, Text)) return false;
            DropEmptyItemFolder(TargetIndexFolder, Text);
        }
        if (!SourceItemFolder.empty() && DirExistsByName(SourceItemFolder, true))
            DeleteDirectoryTracked(SourceItemFolder, "*", true, false, /*UTF8Names=*/true);
        return true;
    };
}

std::string GetAbsoluteAttachmentFolder(TGWSessionObject& Session, int32_t Index, std::string_view ItemID) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return std::string();
    std::string F = Session.GroupSessions[static_cast<size_t>(Index)].GroupID, I(ItemID);
    ResolveFilesFolderItem(Session.GroupSessions[static_cast<size_t>(Index)], F, I);
    const std::string Folder = GetItemAttachmentFolder(Session, Index, F, I, "");
    return Folder.empty() ? std::string() : MakeAbsolute(Folder);
}

// ---- Thumbnails ---------------------------------------------------------------------------

bool MakeAttachmentThumbnail(std::string& Data, std::string& MimeType, int32_t MaxWidth, int32_t MaxHeight) {
    // Lower-cased and defaulted for the format only: data that stays as it
    // was keeps the MIME type it came with, neither lower-cased nor set to
    // "image/jpeg" for bytes that are no JPEG.
    std::string Mime = MimeType;
    for (char& c : Mime)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (Mime.empty()) Mime = "image/jpeg";
    // A bare subtype ("JPEG", as vCards name a photo's type) names the
    // format itself.
    const size_t Slash = Mime.find('/');
    std::string Ext = Slash == std::string::npos ? Mime : Mime.substr(Slash + 1);
    if (Ext == "jpeg") Ext = "jpg";
    // The picture is decoded from memory by the format its MIME type names,
    // as the loader would pick it by a temporary file's extension.
    TPicture Picture;
    if (!LoadPicture(Data, PictureFormatOfName("x." + Ext), Picture)) return false;
    int32_t W = Picture.Width, H = Picture.Height;
    if (W > MaxWidth || H > MaxHeight) {
        // Rounded half to even, as the products always were.
        if (W < H) {
            W = static_cast<int32_t>(std::nearbyint(W * (static_cast<double>(MaxHeight) / H)));
            H = MaxHeight;
        } else {
            H = static_cast<int32_t>(std::nearbyint(H * (static_cast<double>(MaxWidth) / W)));
            W = MaxWidth;
        }
        Picture = StretchPicture(Picture, std::max(W, 1), std::max(H, 1));
    }
    std::string Jpeg;
    if (!EncodeJPEG(Picture, DefaultJPEGQuality, Jpeg) || Jpeg.empty()) return false;
    Data = std::move(Jpeg);
    MimeType = "image/jpeg";
    return true;
}

// ---- The groupware API ---------------------------------------------------------------------

bool GetAttachmentList(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Name,
                       std::string& Result, std::string_view RevisionID) {
    Result.clear();
    TGWSessionRef Session;
    int32_t Index = 0;
    if (!GetGroupSession(GroupSessionID, Session, Index)) return false;
    ResolveVirtualItemGroup(*Session, Index, ItemID);
    Session->LastError = 5;
    if (ItemID.empty()) return false;
    // The item's own folder decides, not the entry it was asked through.
    Session->LastError = 3;
    if (!ItemReadableThroughEntry(*Session, Index, ItemID)) return false;
    Session->LastError = 4;
    std::string Folder = Session->GroupSessions[static_cast<size_t>(Index)].GroupID, Item(ItemID);
    ResolveFilesFolderItem(Session->GroupSessions[static_cast<size_t>(Index)], Folder, Item);
    // An item or revision id that could lead out of the attachment folders
    // is refused as a missing one is, rather than listed as an empty item.
    if (GetItemAttachmentFolder(*Session, Index, Folder, Item, RevisionID).empty()) {
        Session->LastError = 5;
        return false;
    }
    TAttachments Entries;
    LoadItemAttachments(*Session, Index, Folder, Item, Entries, RevisionID);
    std::string Text = "AttName&AttType&AttTime&AttSize&AttDesc&AttParams&\r\n";
    for (const TAttachment& A : Entries) {
        if (!Name.empty() && A.Name != Name) continue;
        Text += URLEncode(A.Name) + "&" + URLEncode(A.Type_) + "&" + std::to_string(A.Time) + "&" +
                std::to_string(A.Size) + "&" + URLEncode(A.Desc) + "&" + URLEncode(A.Params) + "&\r\n";
    }
    Result = std::move(Text);
    return true;
}

bool GetAttachmentPath(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Name,
                       std::string& Result, std::string_view ModeParams) {
    Result.clear();
    TGWSessionRef Session;
    int32_t Index = 0;
    if (!GetGroupSession(GroupSessionID, Session, Index)) return false;
    ResolveVirtualItemGroup(*Session, Index, ItemID);
    Session->LastError = 5;
    if (ItemID.empty()) return false;
    // The item's own folder decides, not the entry it was asked through. A
    // bundle ("TICKET") is no item: a ticket made for it checks each item its
    // target names, and a ticket's own bundle each of its entries.
    const TGroupSession& GS = Session->GroupSessions[static_cast<size_t>(Index)];
    const std::string_view Mode = ModeParams.substr(0, ModeParams.find_first_of("=&"));
    const bool Bundle = ItemID == "TICKET" && (GS.TicketZip || SameText(Mode, "TICKET"));
    if (!Bundle && !ItemReadableThroughEntry(*Session, Index, ItemID)) {
        Session->LastError = 3;
        return false;
    }
    // An edit (LOCK, then UNLOCK settling what the client wrote) changes the
    // item: the modify right or the item's owner, as any other change of
    // it, beside the item locks the edit itself checks.
    if ((SameText(Mode, "LOCK") || SameText(Mode, "UNLOCK")) && !GS.Rights.Modify &&
        !IsOwnItem(*Session, Index, ItemID)) {
        Session->LastError = 3;
        return false;
    }
    ResolveAttachmentPath(*Session, Index, Session->GroupSessions[static_cast<size_t>(Index)].GroupID, Result,
                          ModeParams, Name, ItemID);
    return !Result.empty();
}

}  // namespace corvane
