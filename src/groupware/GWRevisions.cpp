#include "groupware/GWRevisions.h"

#include <algorithm>
#include <cstdint>

#include "accounts/AccountLimits.h"
#include "accounts/DirectoryCache.h"
#include "accounts/MailStoreHelpers.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWEvents.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWItemLocks.h"
#include "groupware/GWLookups.h"
#include "lib/FileUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "net/DigestUnit.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServerLocalization.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

const char* const RevisionRoot = "~rev\\";
const char* const IndexName = "~index.dat";
// A revision is built here first and renamed into place, so a failed copy
// leaves the revision it would replace as it was.
const char* const NewRevisionPrefix = "~new-";
// ... and the revision it replaces waits here until the new one stands.
const char* const OldRevisionPrefix = "~old-";
// The application bit of a WebDAV lock in an item's lock mask: the bit of
// value 2, as the index's field mask counts its bits.
constexpr int64_t WebDAVLockBit = 2;

std::string_view TrimBlanks(std::string_view S) {
    while (!S.empty() && static_cast<uint8_t>(S.front()) <= 32) S.remove_prefix(1);
    while (!S.empty() && static_cast<uint8_t>(S.back()) <= 32) S.remove_suffix(1);
    return S;
}

int32_t ReadTimeStamp(std::string_view S) {
    bool Negative = false;
    if (!S.empty() && S.front() == '-') {
        Negative = true;
        S.remove_prefix(1);
    }
    if (S.empty() || S.size() > 10) return 0;
    int64_t V = 0;
    for (char c : S) {
        if (c < '0' || c > '9') return 0;
        V = V * 10 + (c - '0');
    }
    if (Negative) V = -V;
    return V < INT32_MIN || V > INT32_MAX ? 0 : static_cast<int32_t>(V);
}

// The index's lines as they stand, trimmed, empty ones dropped.
std::vector<std::string> IndexLines(std::string_view Text) {
    std::vector<std::string> Lines;
    size_t Start = 0;
    while (Start < Text.size()) {
        size_t End = Text.find('\n', Start);
        if (End == std::string_view::npos) End = Text.size();
        const std::string_view Line = TrimBlanks(Text.substr(Start, End - Start));
        Start = End + 1;
        if (!Line.empty()) Lines.emplace_back(Line);
    }
    return Lines;
}

TRevisionInfo ParseLine(std::string_view Line) {
    std::string_view Fields[5];
    size_t At = 0;
    for (int i = 0; i < 5 && At <= Line.size(); ++i) {
        size_t Amp = Line.find('&', At);
        if (Amp == std::string_view::npos) Amp = Line.size();
        Fields[i] = Line.substr(At, Amp - At);
        At = Amp + 1;
    }
    TRevisionInfo Info;
    Info.ID = URLDecode(Fields[0]);
    Info.Hash = URLDecode(Fields[1]);
    Info.TimeStamp = ReadTimeStamp(Fields[2]);
    Info.Owner = URLDecode(Fields[3]);
    Info.Comment = URLDecode(Fields[4]);
    return Info;
}

std::string ReadFile(const std::string& Path) {
    std::string Text;
    LoadFileToString(Path, /*DeleteAfter=*/false, /*UTF8Name=*/true, /*StripBOM=*/false, nullptr, Text);
    return Text;
}

int64_t SizeOf(const std::string& Path) {
    return FileExistsByName(Path, true) ? std::max<int64_t>(FileSizeByName(Path, true), 0) : -1;
}

// The total size of the files directly in Folder (sub-folders not counted).
int64_t OwnFilesSize(const std::string& Folder) {
    int64_t Total = 0;
    TSearchRec SR;
    if (FindFirst(Folder + "*.*", faAnyFile, SR, true) != 0) return 0;
    do {
        if ((SR.Attr & faDirectory) == 0) Total += SearchRecSize(SR);
    } while (FindNext(SR) == 0);
    FindClose(SR);
    return Total;
}

std::string NoTrailingSeparator(const std::string& Folder) {
    return !Folder.empty() && Folder.back() == '\\' ? Folder.substr(0, Folder.size() - 1) : Folder;
}

bool QuotaAllows(TGWSessionObject& Session, int64_t Growth) {
    if (Growth <= 0) return true;
    const size_t At = Session.Email.find('@');
    const std::string Domain = At == std::string::npos ? std::string() : Session.Email.substr(At + 1);
    return CheckAccountQuota(Session.User, Session.Email, Domain, Growth);
}

// Holds both locks of a revision index change: the index's own writer lock
// (threads and processes) and named lock 3, taken in that order.
class TRevisionIndexLock {
public:
    explicit TRevisionIndexLock(const std::string& RevisionFolder)
        : FIndexLock(RevisionFolder), FNamed(3, "GWRevisions_322") {}

private:
    TAttachmentIndexLock FIndexLock;
    TNamedLockGuard FNamed;
};

}  // namespace

// ---- The index format --------------------------------------------------------------

std::string RevisionIndexLine(const TRevisionInfo& Info) {
    return URLEncode(Info.ID) + "&" + URLEncode(Info.Hash) + "&" + std::to_string(Info.TimeStamp) + "&" +
           URLEncode(Info.Owner) + "&" + URLEncode(Info.Comment) + "&";
}

std::string RevisionIndexText(const TRevisionInfos& Infos) {
    std::string Out;
    for (const TRevisionInfo& Info : Infos) Out += RevisionIndexLine(Info) + "\r\n";
    return Out;
}

void ParseRevisionIndex(std::string_view Text, TRevisionInfos& Infos) {
    Infos.clear();
    for (const std::string& Line : IndexLines(Text)) Infos.push_back(ParseLine(Line));
}

// ---- Folders, the index and revisions -----------------------------------------------

std::string GetRevisionFolder(std::string_view F, std::string_view RevisionID) {
    if (F.empty()) return std::string();
    std::string Folder(F);
    if (Folder.back() != '\\') Folder += '\\';
    Folder += RevisionRoot;
    if (RevisionID.empty()) return Folder;
    // The id becomes a folder name: only the system's own ids, so that no
    // "..", separator or other name leads out of the revision root.
    if (!IsAttachmentID(RevisionID)) return std::string();
    return Folder + std::string(RevisionID) + "\\";
}

bool UpdateRevisionIndex(std::string_view F, std::string_view RevisionID, const TRevisionInfo& Info, bool Delete,
                         bool AddIfMissing, uint32_t Mask) {
    const std::string Root = GetRevisionFolder(F, "");
    if (Root.empty()) return false;
    const std::string Path = Root + IndexName;
    TRevisionIndexLock Lock(Root);
    TRevisionInfos Rows;
    ParseRevisionIndex(ReadFile(Path), Rows);
    if (!RevisionID.empty()) {
        auto Found = Rows.end();
        for (auto It = Rows.end(); It != Rows.begin();) {
            --It;
            if (It->ID == RevisionID) {
                Found = It;
                break;
            }
        }
        if (Found != Rows.end()) {
            if (Delete) {
                Rows.erase(Found);
            } else {
                if (Mask & RevisionFieldID) Found->ID = Info.ID;
                if (Mask & RevisionFieldHash) Found->Hash = Info.Hash;
                if (Mask & RevisionFieldTimeStamp) Found->TimeStamp = Info.TimeStamp;
                if (Mask & RevisionFieldOwner) Found->Owner = Info.Owner;
                if (Mask & RevisionFieldComment) Found->Comment = Info.Comment;
            }
        } else if (AddIfMissing) {
            Rows.insert(Rows.begin(), Info);
        } else {
            return false;
        }
    } else {
        Rows.insert(Rows.begin(), Info);
    }
    const std::string Text = RevisionIndexText(Rows);
    const int64_t Old = SizeOf(Path);
    if (SaveStringToFileSafely(Text, Path, true) == TSafeWriteResult::Failed) return false;
    if (TDirectoryCache* Cache = DirectoryCache())
        Cache->AddFile(Path, static_cast<int64_t>(Text.size()) - std::max<int64_t>(Old, 0), Old >= 0);
    return true;
}

std::string ReadRevisionIndex(std::string_view F, bool FirstRowOnly, bool Header, TGWSessionObject* Session,
                              bool Emails) {
    std::string Out;
    if (Header) Out += std::string(RevisionListHeader) + (Emails ? "RevEmail&" : "") + "\r\n";
    const std::string Root = GetRevisionFolder(F, "");
    if (Root.empty()) return Out;
    std::vector<std::string> Lines = IndexLines(ReadFile(Root + IndexName));
    if (FirstRowOnly && Lines.size() > 1) Lines.resize(1);
    for (const std::string& Line : Lines) {
        Out += Line;
        if (Emails) Out += URLEncode(GetOwnerEmail(Session, ParseLine(Line).Owner)) + "&";
        Out += "\r\n";
    }
    return Out;
}

bool GetLatestRevision(std::string_view F, TRevisionInfo& Info) {
    Info = TRevisionInfo();
    const std::string Root = GetRevisionFolder(F, "");
    if (Root.empty()) return false;
    const std::vector<std::string> Lines = IndexLines(ReadFile(Root + IndexName));
    if (Lines.empty()) return false;
    Info = ParseLine(Lines.front());
    return true;
}

std::string AttachmentIndexHash(std::string_view F) {
    return MD5String(ReadFile(std::string(F) + IndexName), /*Hex=*/true);
}

bool RevisionNeeded(std::string_view F) {
    TRevisionInfo Latest;
    if (!GetLatestRevision(F, Latest)) return true;
    return Latest.Hash != AttachmentIndexHash(F);
}

std::string AddRevision(std::string_view F, std::string_view Owner, std::string_view Comment,
                        std::string_view RevisionID, TGWSessionObject* QuotaSession) {
    if (F.empty() || F.back() != '\\') return std::string();
    const std::string Item(F);
    const bool Given = !RevisionID.empty();
    TRevisionInfo Info;
    Info.ID = Given ? std::string(RevisionID) : GenerateItemID();
    const std::string Folder = GetRevisionFolder(Item, Info.ID);
    if (Folder.empty()) return std::string();
    // The copy and its hash show one state of the item: no attachment write
    // runs in between.
    TAttachmentIndexLock ItemLock(Item);
    Info.Hash = AttachmentIndexHash(Item);
    Info.TimeStamp = static_cast<int32_t>(DateTimeToUnixTime(Now()));
    Info.Owner = std::string(Owner);
    Info.Comment = std::string(Comment);
    const bool Existed = DirExistsByName(Folder, true);
    // A revision grows the owner's mailbox as an attachment does, so it
    // passes the same quota check.
    if (QuotaSession && !QuotaAllows(*QuotaSession, OwnFilesSize(Item) - (Existed ? OwnFilesSize(Folder) : 0))) {
        QuotaSession->LastError = 8;
        return std::string();
    }
    // Only the files of F: F's sub-folder "~rev\" is where the copy goes, and
    // copying the tree would copy every earlier revision into each new one.
    const std::string Building = GetRevisionFolder(Item, "") + NewRevisionPrefix + GenerateItemID() + "\\";
    // "~rev\" made by the copy below would be a folder the cache has no row
    // for: its own numbers would read 0 while its parents count its files.
    ForceDirectoriesTracked(GetRevisionFolder(Item, ""), /*UTF8Names=*/true);
    std::string Errors;
    if (!CopyDirectoryTracked(Item, Building, "", /*Recurse=*/false, /*Move=*/false, /*UTF8Names=*/true, Errors,
                              /*NotifyIMAP=*/false)) {
        DeleteDirectoryTracked(Building, "*", true, false, /*UTF8Names=*/true);
        return std::string();
    }
    // A revision being rebuilt steps aside until the new one and its row
    // stand: a failed rename or row write puts it back with its row, so the
    // row never names content other than its own.
    const std::string Aside =
        Existed ? GetRevisionFolder(Item, "") + OldRevisionPrefix + GenerateItemID() + "\\" : std::string();
    if (Existed && !MoveFileTracked(NoTrailingSeparator(Folder), NoTrailingSeparator(Aside), true, false)) {
        DeleteDirectoryTracked(Building, "*", true, false, /*UTF8Names=*/true);
        return std::string();
    }
    const auto Undo = [&] {
        if (Existed) MoveFileTracked(NoTrailingSeparator(Aside), NoTrailingSeparator(Folder), true, false);
    };
    if (!MoveFileTracked(NoTrailingSeparator(Building), NoTrailingSeparator(Folder), true, false)) {
        DeleteDirectoryTracked(Building, "*", true, false, /*UTF8Names=*/true);
        Undo();
        return std::string();
    }
    // The row comes once the revision is on the disk; a revision whose row
    // cannot be written goes again.
    const bool Written = Given ? UpdateRevisionIndex(Item, Info.ID, Info, false, true, RevisionRefreshMask)
                               : UpdateRevisionIndex(Item, "", Info, false, false, 0);
    if (!Written) {
        DeleteDirectoryTracked(Folder, "*", true, false, /*UTF8Names=*/true);
        Undo();
        return std::string();
    }
    if (Existed) DeleteDirectoryTracked(Aside, "*", true, false, /*UTF8Names=*/true);
    return Info.ID;
}

// ---- Revisions of a session's items --------------------------------------------------

bool IsFilesFolderSession(TGWSessionObject& Session, int32_t Index) { return IsFilesFolderEntry(Session, Index); }

bool AutoRevisionEnabled(TGWSessionObject& Session, int32_t Index) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return false;
    if (!Session.Anonymous) return Session.OwnerParams.AutoRevisionMode != 0;
    // A ticket's issuer is the owner id of the session that issued it; an
    // address is taken as one.
    const std::string& Issuer = Session.GroupSessions[static_cast<size_t>(Index)].TicketIssuer;
    if (Issuer.empty()) return false;
    const std::string Address =
        Issuer.find('@') != std::string::npos ? Issuer : GetOwnerEmail(&Session, Issuer);
    if (Address.empty()) return false;
    TOwnerParams Params;
    std::string OwnerID;
    if (!GetOwnerParams(Address, Params, true, OwnerID)) return false;
    return Params.AutoRevisionMode != 0;
}

bool RecordItemRevision(TGWSessionObject& Session, int32_t Index, std::string_view ItemID,
                        std::string_view Comment, bool Force) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return false;
    const int32_t LastError = Session.LastError;
    const TGroupSession& GS = Session.GroupSessions[static_cast<size_t>(Index)];
    // The attachment folder of an item of a disk-backed folder is the disk
    // folder with all its items: it keeps no revisions.
    if (GS.GroupType == gtFolder && GS.FolderFilesPath) return false;
    const std::string Relative = GetItemAttachmentFolder(Session, Index, GS.GroupID, ItemID, "");
    if (Relative.empty()) return false;
    const std::string F = MakeAttachmentPathAbsolute(Relative);
    // The lookups below leave their codes in LastError; the write that asked
    // for the revision has already answered.
    const std::string Owner = GetLockCallerID(Session, Index);
    Session.LastError = LastError;
    std::string ID;
    if (Force) {
        ID = AddRevision(F, Owner, Comment, "", &Session);
        return !ID.empty();
    }
    if (!AutoRevisionEnabled(Session, Index)) return false;
    // An item that never had an attachment has nothing to keep.
    if (!DirExistsByName(F, true)) return false;
    std::string AutoComment, LockHash;
    if (IsFilesFolderSession(Session, Index)) {
        std::string Hash, LockOwner;
        int64_t AppMask = 0;
        if (GetItemLock(Session, Index, ItemID, Hash, AppMask, LockOwner) && !LockOwner.empty() &&
            (AppMask & WebDAVLockBit) != 0 && !Hash.empty()) {
            // The lock names the revision all its saves refresh; a lock hash
            // that is no id names it by its digest, so it forms no path.
            LockHash = IsAttachmentID(Hash) ? Hash : MD5String(Hash, /*Hex=*/true);
            // Comments are in the server's default language: a revision is
            // read by others than the session that made it.
            AutoComment = TServerLocalization::GetString("revisions_webdav_auto_revision", "");
        }
        Session.LastError = LastError;
    }
    if (!RevisionNeeded(F)) return false;
    if (AutoComment.empty()) AutoComment = TServerLocalization::GetString("revisions_normal_auto_revision", "");
    ID = AddRevision(F, Owner, AutoComment, LockHash, &Session);
    return !ID.empty();
}

namespace {

void RevisionHook(TGWSessionObject& Session, int32_t Index, std::string_view ItemID, std::string_view Comment,
                  bool Force) {
    RecordItemRevision(Session, Index, ItemID, Comment, Force);
}

}  // namespace

void InitGWRevisionsUnit() {
    TEventHooks Hooks = GetEventHooks();
    Hooks.AddRevision = RevisionHook;
    SetEventHooks(Hooks);
}

void FiniGWRevisionsUnit() {
    TEventHooks Hooks = GetEventHooks();
    if (Hooks.AddRevision == RevisionHook) {
        Hooks.AddRevision = nullptr;
        SetEventHooks(Hooks);
    }
}

}  // namespace corvane
