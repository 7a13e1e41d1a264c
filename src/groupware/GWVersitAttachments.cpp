#include "groupware/GWVersitAttachments.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "accounts/MailStoreHelpers.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAttachmentLinks.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWContacts.h"
#include "groupware/GWEvents.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLookups.h"
#include "groupware/GWMailHooks.h"
#include "groupware/GWTransactions.h"
#include "groupware/GWVersitOptions.h"
#include "lib/FileUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/LockFiles.h"
#include "platform/ProcessIds.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/SharedSettings.h"
#include "versit/VersitCard.h"
#include "versit/VersitUnit.h"

namespace corvane {

namespace {

const char* const VersitPictureName = "ContactPicture.jpg";
const char* const VersitDefaultMime = "application/octet-stream";

std::string_view TrimPartBlanks(std::string_view S) {
    while (!S.empty() && static_cast<uint8_t>(S.front()) <= 32) S.remove_prefix(1);
    while (!S.empty() && static_cast<uint8_t>(S.back()) <= 32) S.remove_suffix(1);
    return S;
}

// The file-name part of a name a client sent: after the last "\" or ":".
std::string ClientFileName(std::string_view Name) {
    const size_t Cut = Name.find_last_of("\\:");
    return std::string(Cut == std::string_view::npos ? Name : Name.substr(Cut + 1));
}

std::string VersitAttachmentTime() { return std::to_string(DateTimeToUnixTime(Now())); }

// The parameter text of SaveItemAttachment, in the order clients of the
// store have always sent it.
std::string VersitAttachmentParams(std::string_view Name, std::string_view Kind, size_t Size, std::string_view Time,
                             std::string_view Desc, std::string_view Mime) {
    std::string P;
    AppendParam(P, "AttName", Name);
    AppendParam(P, "AttType", Kind);
    AppendParam(P, "AttSize", std::to_string(Size));
    AppendParam(P, "AttTime", Time);
    AppendParam(P, "AttDesc", Desc);
    AppendParam(P, "AttParams", "mimetype=" + URLEncode(Mime));
    return P;
}

// The parts of the message ";CIDFILE=" names, extracted once per import
// into a folder of their own, which goes with the import.
class TCidParts {
public:
    ~TCidParts() {
        if (!FFolder.empty()) DeleteDirRec(FFolder, "*", /*Recurse=*/true, /*LogErrors=*/false,
                                           /*KeepDir=*/false, /*UTF8=*/true);
    }
    // False when the message cannot be read because no reader is installed.
    bool Load(const std::string& MessageFile) {
        if (FLoaded) return FReadable;
        FLoaded = true;
        std::string Temp;
        GetUniqueTempFileName("", false, Temp);
        if (Temp.empty() || !CreateDirByName(Temp, true)) return FReadable = false;
        FFolder = Temp + "\\";
        FReadable = ExtractMessageParts(MessageFile, FFolder, FParts);
        return FReadable;
    }
    const std::vector<TMessagePart>& Parts() const { return FParts; }

private:
    bool FLoaded = false, FReadable = false;
    std::string FFolder;
    std::vector<TMessagePart> FParts;
};

// Whether ItemID is an item of the folder entry Index: the attachment
// folders are per group, so an item id of another folder of the group
// would otherwise reach that folder's attachments through this one.
bool IsLinkedItemOfEntry(TGWSessionObject& Session, int32_t Index, std::string_view ItemID) {
    const TGroupSession& GS = Session.GroupSessions[static_cast<size_t>(Index)];
    return IsEventFolderType(GS.FolderType) ? IsEventOfEntry(Session, Index, ItemID)
                                            : IsContactOfEntry(Session, Index, ItemID);
}

// Copies the attachment a server link names from its folder to this item,
// under the LOCK/UNLOCK of the target. True when the copy stands; false,
// nothing left of it, when the folder, item or attachment is not there or
// the copy was refused (LastError 8 or 9 for a refusal). Own is set, and
// nothing done, when the link names this item's own attachment folder in
// another spelling than its own link prefix.
bool CopyLinkedAttachment(TGWSessionObject& Session, int32_t Index, std::string_view ItemID,
                          const std::string& FolderPath, const std::string& OtherItem, const std::string& Name,
                          bool& Failed, bool& Own) {
    Failed = false;
    Own = false;
    if (Session.GroupSessions.empty() || !IsAttachmentID(OtherItem) || !IsSafeAttachmentName(Name)) return false;
    std::string FolderSessionID;
    if (!OpenFolder(Session.GroupSessions.front().GroupSessionID, FolderPath, /*OpenOwnerGroups=*/false,
                    FolderSessionID) ||
        FolderSessionID.empty() || FolderSessionID == "1")
        return false;
    int32_t Other = -1;
    bool Copied = false;
    // A virtual folder (a folder set or a special name) reaches every item of
    // its group, folders the link does not name and the user may not read
    // among them: only a folder itself is a link's source.
    const bool Linked = Session.FindGroup(FolderSessionID, Other) && Other > 0 &&
                        Session.GroupSessions[static_cast<size_t>(Other)].GroupType == gtFolder &&
                        !Session.GroupSessions[static_cast<size_t>(Other)].VirtualFolder &&
                        IsLinkedItemOfEntry(Session, Other, OtherItem);
    const std::string OtherGroup = Linked ? Session.GroupSessions[static_cast<size_t>(Other)].GroupID : "";
    if (Linked) {
        // This item's own attachment, spelled otherwise (escaped letters, a
        // letter case the database ignores): copied onto itself, the file
        // would be emptied by the save before the copy reads it.
        const std::string Mine = GetItemAttachmentFolder(
            Session, Index, Session.GroupSessions[static_cast<size_t>(Index)].GroupID, ItemID, "");
        Own = !Mine.empty() && SameText(GetItemAttachmentFolder(Session, Other, OtherGroup, OtherItem, ""), Mine);
    }
    if (Linked && !Own) {
        TAttachments Entries;
        LoadItemAttachments(Session, Other, OtherGroup, OtherItem, Entries, "");
        const TAttachment* Source = nullptr;
        for (const TAttachment& A : Entries)
            if (A.Name == Name) {
                Source = &A;
                break;
            }
        if (Source) {
            const std::string Group = Session.GroupSessions[static_cast<size_t>(Index)].GroupID;
            // An attachment of this item under the same name keeps its file
            // until the copy stands: the save leaves its content (the lock
            // takes it as the content to put back), and a refused copy
            // gets its entry back rather than losing both.
            TAttachments Mine;
            LoadItemAttachments(Session, Index, Group, ItemID, Mine, "");
            const TAttachment* Old = nullptr;
            for (const TAttachment& A : Mine)
                if (A.Name == Source->Name) Old = &A;
            auto EntryParams = [](const TAttachment& E, bool Skip) {
                std::string P;
                AppendParam(P, "AttName", E.Name);
                AppendParam(P, "AttType", E.Type_);
                AppendParam(P, "AttTime", std::to_string(E.Time));
                AppendParam(P, "AttSize", std::to_string(E.Size));
                AppendParam(P, "AttDesc", E.Desc);
                AppendParam(P, "AttParams", E.Params);
                if (Skip) AppendParam(P, "AttSkipValue", "1");
                return P;
            };
            const std::string Stored =
                SaveItemAttachment(Session, Index, Group, ItemID, "", EntryParams(*Source, Old != nullptr));
            std::string Target, Unlocked;
            if (!Stored.empty())
                ResolveAttachmentPath(Session, Index, Group, Target, "LOCK", Stored, ItemID);
            if (Stored.empty()) {
                Failed = true;
            } else if (!Target.empty()) {
                const bool Done = CopyAttachmentFromFolder(Session, Other, OtherItem, Name, Target);
                ResolveAttachmentPath(Session, Index, Group, Unlocked, "UNLOCK", Stored, ItemID);
                Copied = Done && Unlocked == "1";
            }
            // A copy refused by the quota or the scan gets its start back
            // from the unlock: an empty file, whose entry would claim the
            // source's size, goes; an earlier attachment gets its entry.
            if (!Stored.empty() && !Copied) {
                const int32_t Reason = Session.LastError;
                if (Old)
                    SaveItemAttachment(Session, Index, Group, ItemID, "", EntryParams(*Old, true));
                else
                    DeleteItemAttachments(Session, Index, Group, ItemID, "", Stored);
                Session.LastError = Reason;
            }
        }
    }
    CloseFolder(FolderSessionID);
    return Copied;
}

}  // namespace

void ParseAttachmentURL(std::string_view URL, std::string& Name, std::string& ItemID, std::string& FolderPath) {
    Name.clear();
    ItemID.clear();
    FolderPath.clear();
    std::string_view U = URL.substr(0, URL.find('?'));
    const size_t Last = U.rfind('/');
    Name = URLDecode(Last == std::string_view::npos ? U : U.substr(Last + 1));
    if (Last == std::string_view::npos) return;
    U = U.substr(0, Last);
    const size_t ItemCut = U.rfind('/');
    if (ItemCut == std::string_view::npos) return;
    const std::string_view Marker = "/webdav/attachments/";
    const size_t At = U.find(Marker);
    if (At == std::string_view::npos) return;
    // After the marker: the address, then the folder path up to the item.
    const size_t AddressEnd = U.find('/', At + Marker.size());
    if (AddressEnd == std::string_view::npos || AddressEnd >= ItemCut) return;
    ItemID = URLDecode(U.substr(ItemCut + 1));
    std::string Folder = URLDecode(U.substr(AddressEnd + 1, ItemCut - AddressEnd - 1));
    for (char& c : Folder)
        if (c == '/') c = '\\';
    FolderPath = std::move(Folder);
}

const TMessagePart* FindPartByContentID(const std::vector<TMessagePart>& Parts, std::string_view ID) {
    for (const TMessagePart& P : Parts)
        if (TrimPartBlanks(P.ContentID) == ID) return &P;
    return nullptr;
}

bool CopyAttachmentFromFolder(TGWSessionObject& Session, int32_t Index, std::string_view ItemID,
                              std::string_view Name, const std::string& Target) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return false;
    std::string Folder = Session.GroupSessions[static_cast<size_t>(Index)].GroupID, Item(ItemID);
    ResolveFilesFolderItem(Session.GroupSessions[static_cast<size_t>(Index)], Folder, Item);
    const std::string Source = GetAttachmentFilePath(Session, Index, Folder, Item, Name, "");
    if (Source.empty()) return false;
    const std::string Absolute = MakeAttachmentPathAbsolute(Source);
    if (!FileExistsByName(Absolute, true)) return false;
    return CopyFileSafe(Absolute, Target, /*FailIfExists=*/false, /*ViaTemp=*/true, /*UTF8=*/true);
}

bool ImportItemAttachments(TGWSessionObject& Session, int32_t Index, std::string_view ItemID, bool NewItem,
                           std::string_view Options, const TvCard* Card, bool& Modified,
                           TvAttachments& Attachments, const TItemAttachmentsBackup* Backup) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return false;
    const std::string Group = Session.GroupSessions[static_cast<size_t>(Index)].GroupID;
    // The link prefixes are asked only of links; most cards carry none.
    std::string Base, OwnPrefix;
    if (std::any_of(Attachments.begin(), Attachments.end(),
                    [](const TvAttachment& A) { return A.ValueType == vtURL; })) {
        Base = GetWebDAVAttachmentURL(Session.Email, "", "", "", /*ForceAttachment=*/true);
        const TGroupSession& GS = Session.GroupSessions[static_cast<size_t>(Index)];
        OwnPrefix = GetWebDAVAttachmentURL(
            Session.Email, GetGroupFolderPath(Session, GS.GroupFolderMaster, GS.GroupFolder), ItemID, "", true);
    }
    const std::string CidFile = GetOptionValue(Options, ";CIDFILE=", false);
    std::string Keep;
    TCidParts Cid;

    // What each entry becomes: stored as its value (under Stored), copied
    // from another folder (the link's parts), or nothing.
    struct TPlan {
        std::string Stored;
        std::string Desc;
        std::string Kind;
        bool Copy = false;
        std::string LinkName, LinkItem, LinkFolder;
    };
    std::vector<TPlan> Plans(Attachments.size());

    // Everything is resolved and every name checked before the first write,
    // so a refused import leaves the item as it was.
    for (size_t i = 0; i < Attachments.size(); ++i) {
        TvAttachment& A = Attachments[i];
        TPlan& Plan = Plans[i];
        if (A.Type_.empty()) A.Type_ = VersitDefaultMime;
        A.Name = ClientFileName(A.Name);
        if (A.ValueType == vtURL) {
            if (A.Value.size() >= 4 && SameText(std::string_view(A.Value).substr(0, 4), "cid:")) {
                if (CidFile.empty()) {
                    A.Value.clear();
                    continue;
                }
                std::string Message = CidFile;
                for (char& c : Message)
                    if (c == '/') c = '\\';
                if (!Cid.Load(Message)) {
                    // Without the mail code's reader the part cannot be
                    // found; dropping it would lose what the sender gave.
                    Session.LastError = 4;
                    return false;
                }
                const std::string ID = "<" + std::string(TrimPartBlanks(std::string_view(A.Value).substr(4))) + ">";
                const TMessagePart* Part = FindPartByContentID(Cid.Parts(), ID);
                if (!Part) {
                    A.Value.clear();
                    continue;
                }
                A.ValueType = vtBinary;
                // The part's name is a sender's too: cut to its file-name part
                // as the entry's own was, and a part without a type keeps the
                // entry's.
                A.Name = ClientFileName(Part->Name);
                std::string Data;
                LoadFileToString(Part->File, false, true, false, nullptr, Data);
                A.Value = std::move(Data);
                if (!Part->ContentType.empty()) A.Type_ = Part->ContentType;
            } else if (!Base.empty() && A.Value.starts_with(Base)) {
                ParseAttachmentURL(A.Value, Plan.LinkName, Plan.LinkItem, Plan.LinkFolder);
                Keep += Plan.LinkName + ";";
                if (A.Value.starts_with(OwnPrefix)) {
                    A.Value.clear();
                    continue;
                }
                Plan.Copy = true;
            } else if (A.Value.empty() && !A.Name.empty()) {
                Keep += A.Name + ";";
            }
        }
        if (A.Value.empty()) continue;
        std::string Name;
        if (A.ValueType == vtBinary) {
            Name = A.Name;
            if (Name.empty()) {
                const size_t Slash = A.Type_.find('/');
                Name = std::to_string(i + 1) + "." + (Slash == std::string::npos ? A.Type_ : A.Type_.substr(Slash + 1));
            }
            Plan.Kind = "F";
            Plan.Desc = Name;
        } else {
            std::string LinkName, LinkItem, LinkFolder;
            ParseAttachmentURL(A.Value, LinkName, LinkItem, LinkFolder);
            Name = URLEncode(LinkName) + ".url";
            Plan.Kind = "U";
            Plan.Desc = A.Name.empty() ? Name : A.Name;
        }
        Plan.Stored = Name;
        // The store's own name rules: no separator, "..", control byte or
        // device name, and a valid item id.
        if (GetAttachmentFilePath(Session, Index, Group, ItemID, Name, "").empty()) {
            Session.LastError = 5;
            return false;
        }
    }
    const std::string Picture = Card ? Card->Photo.Data : std::string();
    if (!Picture.empty() && GetItemAttachmentFolder(Session, Index, Group, ItemID, "").empty()) {
        Session.LastError = 5;
        return false;
    }

    // Copies of links to other folders read the database, which no one may
    // wait for under the item's writer lock: the backup is checked before
    // them, not again after them (it could not tell their files from
    // another writer's).
    const bool Linked = std::any_of(Plans.begin(), Plans.end(), [](const TPlan& P) { return P.Copy; });
    if (Backup && Linked && !Backup->Write(true, nullptr)) {
        Session.LastError = 4;
        return false;
    }
    bool QuotaRefused = false;
    for (size_t i = 0; i < Attachments.size(); ++i) {
        TvAttachment& A = Attachments[i];
        if (!Plans[i].Copy) continue;
        bool Failed = false, Own = false;
        if (CopyLinkedAttachment(Session, Index, ItemID, Plans[i].LinkFolder, Plans[i].LinkItem,
                                 Plans[i].LinkName, Failed, Own)) {
            Modified = true;
            A.Value.clear();
        } else if (Own) {
            // Already there, as with the own link prefix.
            A.Value.clear();
        } else if (Failed) {
            Session.LastError = 4;
            return false;
        } else if (Session.LastError == 8) {
            // Refused by the quota: the link is kept as a link (below).
            QuotaRefused = true;
        }
    }

    // The deletions and saves run as one under the item's writer lock when
    // a backup is kept: no other writer's files come between them, and the
    // backup notes the folder as they left it.
    auto WriteFiles = [&]() {
        // An item without an index has nothing to delete; the disk is not
        // touched for it, nor asked for a new one (so for a new item without
        // files, the move of an old group folder into the mailbox that the
        // check makes waits for the folder's next use).
        if (!NewItem && AttachmentIndexExists(Session, Index, Group, ItemID, "")) {
            Session.LastError = 0;
            DeleteItemAttachments(Session, Index, Group, ItemID, Keep, "");
            if (Session.LastError == 4) return false;
        }

        bool anyStored = !Picture.empty();
        for (size_t i = 0; i < Attachments.size() && !anyStored; ++i)
            anyStored = !Attachments[i].Value.empty() && !Plans[i].Stored.empty();
        const std::string Time = anyStored ? VersitAttachmentTime() : std::string();
        auto Store = [&](std::string_view Data, const std::string& Params) {
            Session.LastError = 0;
            if (!SaveItemAttachment(Session, Index, Group, ItemID, Data, Params).empty()) return true;
            if (Session.LastError != 8) {
                if (Session.LastError == 0) Session.LastError = 4;
                return false;
            }
            QuotaRefused = true;
            return true;
        };
        if (!Picture.empty() &&
            !Store(Picture, VersitAttachmentParams(VersitPictureName, "P", Picture.size(), Time, VersitPictureName, Card->Photo.Type_)))
            return false;
        for (size_t i = 0; i < Attachments.size(); ++i) {
            const TvAttachment& A = Attachments[i];
            const TPlan& Plan = Plans[i];
            if (A.Value.empty() || Plan.Stored.empty()) continue;
            if (!Store(A.Value, VersitAttachmentParams(Plan.Stored, Plan.Kind, A.Value.size(), Time, Plan.Desc, A.Type_)))
                return false;
            if (Plan.Kind == "F") Modified = true;
        }
        return true;
    };
    bool Done;
    if (Backup) {
        const int32_t Before = Session.LastError;
        Session.LastError = 4;  // stays when the backup cannot be taken again
        Done = Backup->Write(!Linked, [&]() {
            Session.LastError = Before;
            return WriteFiles();
        });
    } else {
        Done = WriteFiles();
    }
    if (!Done) return false;
    if (QuotaRefused) Session.LastError = 8;
    return true;
}

void DiscardNewItemAttachments(TGWSessionObject& Session, int32_t Index, std::string_view ItemID) {
    PlanNewItemAttachmentsDiscard(Session, Index, {std::string(ItemID)})();
}

std::function<void()> PlanNewItemAttachmentsDiscard(TGWSessionObject& Session, int32_t Index,
                                                    const std::vector<std::string>& ItemIDs) {
    std::vector<std::string> Folders;
    if (Index >= 0 && static_cast<size_t>(Index) < Session.GroupSessions.size())
        for (const std::string& ItemID : ItemIDs) {
            const std::string Folder = GetItemAttachmentFolder(
                Session, Index, Session.GroupSessions[static_cast<size_t>(Index)].GroupID, ItemID, "");
            if (!Folder.empty() && !IsFilesFolderItem(ItemID)) Folders.push_back(MakeAttachmentPathAbsolute(Folder));
        }
    return [Folders]() {
        for (const std::string& Absolute : Folders)
            if (DirExistsByName(Absolute, true))
                DeleteDirectoryTracked(Absolute, "*", /*Recurse=*/true, /*LogFailures=*/false, /*UTF8Names=*/true);
    };
}

namespace {

// An item folder as one write left it: the index's identity, size and
// times, the folder's (every file made, renamed or removed in it moves
// them) and the index text. The text alone proves nothing: another writer
// storing the same names, sizes and second writes the same bytes.
struct TItemFolderState {
    bool HasFolder = false, HasIndex = false;
    TFileChangeStamp Folder, Index;
    std::string Text;
    bool operator==(const TItemFolderState&) const = default;
};

TItemFolderState ItemFolderState(const std::string& Item) {
    TItemFolderState S;
    S.HasFolder = GetFolderChangeStamp(Item, true, S.Folder);
    S.HasIndex = S.HasFolder && GetFileChangeStamp(Item + "~index.dat", true, S.Index);
    if (S.HasIndex) LoadFileToString(Item + "~index.dat", false, true, false, nullptr, S.Text);
    return S;
}

// Copies live in one folder of the service temp folder, each named after
// its owner: the process id and the Unix time it took its lock there,
// joined by "-" (the key), then "-" and a counter. The owner holds the lock
// file key + ".lock" there from before its first copy while it has copies
// there; the system lets go of it when the process dies, however it dies.
// A copy whose owner died (a dropped session, a crash) would stay forever:
// each new backup takes the lock of every other owner it finds there, and
// one it gets is dead (or has no copy left), so its copies go. A live
// owner's lock is never got, so its copies stay. A copy whose import had
// begun writing the item is marked so (its name ends in WrittenMark) before
// the first write: its owner dead, it may be the only one of the files
// from before the import (which no rollback put back), so it is kept.
struct TBackupOwner {
    uint32_t Pid = 0;
    uint32_t Made = 0;  // copies named so far
    // What this process holds in each copies folder with a copy of its own
    // (the temp folder is a setting and may change while the process runs):
    // the lock, its key and how many copies there are; the last one gone,
    // the lock goes too, so that a folder without copies holds nothing.
    struct THeld {
        int32_t Lock = -1;
        std::string Key;
        uint32_t Copies = 0;
    };
    std::map<std::string, THeld> Held;
};

constexpr std::string_view WrittenMark = "-w";

std::mutex& BackupOwnerLock() {
    static std::mutex M;
    return M;
}
// Never destroyed: a host's threads may still import while the process
// exits, and the lock must be held till the end.
TBackupOwner& BackupOwner() {
    static auto& Owner = *new TBackupOwner;
    return Owner;
}

std::string BackupCopiesFolder() {
    std::string Temp;
    GetServiceTempFolder(Temp);
    if (!Temp.empty() && Temp.back() != '\\') Temp += '\\';
    return Temp + "attachment-backups\\";
}

// The owner key at the start of an entry of the copies folder ("pid-time"
// followed by "-" or ".lock"); empty for a name of another form.
std::string_view BackupOwnerKey(std::string_view Entry) {
    size_t At = 0;
    for (int Part = 0; Part < 2; ++Part) {
        const size_t From = At;
        while (At < Entry.size() && Entry[At] >= '0' && Entry[At] <= '9') ++At;
        if (At == From) return {};
        if (Part == 0) {
            if (At >= Entry.size() || Entry[At] != '-') return {};
            ++At;
        }
    }
    const std::string_view Rest = Entry.substr(At);
    if (Rest != ".lock" && (Rest.size() < 2 || Rest[0] != '-')) return {};
    return Entry.substr(0, At);
}

// Copy, a copy of this process, is gone or no longer its own: the owner's
// lock in its folder goes with the last one.
void ForgetItemCopy(const std::string& Copy) {
    const size_t Cut = Copy.find_last_of('\\', Copy.size() >= 2 ? Copy.size() - 2 : 0);
    if (Cut == std::string::npos) return;
    std::lock_guard<std::mutex> G(BackupOwnerLock());
    TBackupOwner& Owner = BackupOwner();
    const auto It = Owner.Held.find(Copy.substr(0, Cut + 1));
    if (Owner.Pid != GetCurrentProcessId() || It == Owner.Held.end() ||
        Copy.compare(Cut + 1, It->second.Key.size() + 1, It->second.Key + "-") != 0)
        return;
    if (It->second.Copies > 0 && --It->second.Copies > 0) return;
    ReleaseLockFile(It->second.Lock);
    Owner.Held.erase(It);
}

void DeleteItemCopy(const std::string& Copy) {
    if (Copy.empty()) return;
    DeleteDirRec(Copy, "*", true, false, false, true);
    ForgetItemCopy(Copy);
}

// A copy that must outlive its process (the only one of some files, which
// the log names): renamed out of its owner's names, so that no sweep takes
// it. The path it is found under.
std::string KeepItemCopy(const std::string& Copy) {
    const size_t Cut = Copy.find_last_of('\\', Copy.size() - 2);
    const std::string Kept = Copy.substr(0, Cut + 1) + "kept-" + Copy.substr(Cut + 1);
    if (!MoveFileEx(Copy.substr(0, Copy.size() - 1), Kept.substr(0, Kept.size() - 1), 0, true)) return Copy;
    ForgetItemCopy(Copy);
    return Kept;
}

// Copy (this process's, as NewBackupCopyName named it) is about to be the
// only one of the files it holds: marked so, a sweep after this process's
// end keeps it. False when it could not be marked.
bool MarkItemCopyWritten(std::string& Copy) {
    if (Copy.empty()) return true;
    const std::string Folder = Copy.substr(0, Copy.size() - 1);
    if (Folder.ends_with(WrittenMark)) return true;
    const std::string Marked = Folder + std::string(WrittenMark);
    if (!MoveFileEx(Folder, Marked, 0, true)) return false;
    Copy = Marked + "\\";
    return true;
}

// Removes the copies of every owner in Folder but Own whose lock can be
// taken: that owner is gone.
void SweepCopiesOfDeadOwners(const std::string& Folder, const std::string& Own) {
    std::map<std::string, std::vector<std::string>> Owners;
    TSearchRec F;
    if (FindFirst(Folder + "*", faAnyFile, F, true) == 0) {
        do {
            const std::string_view Key = BackupOwnerKey(F.Name);
            if (Key.empty() || Key == Own) continue;
            std::vector<std::string>& Copies = Owners[std::string(Key)];
            if ((F.Attr & faDirectory) != 0) Copies.push_back(F.Name);
        } while (FindNext(F) == 0);
        FindClose(F);
    }
    for (const auto& [Key, Copies] : Owners) {
        const int32_t Lock = CreateLockFile(Folder + Key + ".lock", true);
        if (Lock < 0) continue;  // alive, or nobody can tell: kept
        for (const std::string& Copy : Copies) {
            if (!Copy.ends_with(WrittenMark)) {
                DeleteItemCopy(Folder + Copy + "\\");
                continue;
            }
            const std::string Kept = Folder + "kept-" + Copy;
            if (MoveFileEx(Folder + Copy, Kept, 0, true))
                LogLine(ltError, {},
                        "Attachments copied aside by an import whose process ended before its commit or "
                        "rollback; kept in " + Kept + "\\");
        }
        ReleaseLockFile(Lock);
    }
}

// The name of a new copy (a folder path ending in "\\") after the copies of
// dead owners went; empty when this process cannot hold its owner's lock.
std::string NewBackupCopyName() {
    const std::string Folder = BackupCopiesFolder();
    std::string Own, Copy;
    {
        std::lock_guard<std::mutex> G(BackupOwnerLock());
        TBackupOwner& Owner = BackupOwner();
        const uint32_t Pid = GetCurrentProcessId();
        if (Owner.Pid != Pid) {
            // A forked child owns its copies itself; the locks it inherited
            // are its parent's to let go of.
            Owner = TBackupOwner();
            Owner.Pid = Pid;
        }
        TBackupOwner::THeld& Held = Owner.Held[Folder];
        if (Held.Lock < 0 && EnsureFolderExists(Folder, true)) {
            // A sweep may hold the lock this process let go of last, under
            // a key of the same second: the next seconds' keys are free.
            const uint32_t Time = DateTimeToUnixTime(Now());
            for (uint32_t Try = 0; Try < 3 && Held.Lock < 0; ++Try) {
                Held.Key = std::to_string(Pid) + "-" + std::to_string(Time + Try);
                Held.Lock = CreateLockFile(Folder + Held.Key + ".lock", true);
            }
        }
        if (Held.Lock < 0) {
            Owner.Held.erase(Folder);
            return std::string();
        }
        ++Held.Copies;
        Own = Held.Key;
        // A process of an earlier boot or pid namespace may have left copies
        // under this key: a new copy never goes into one of them.
        do {
            Copy = Folder + Held.Key + "-" + std::to_string(++Owner.Made);
        } while (DirExistsByName(Copy, true) || DirExistsByName(Copy + std::string(WrittenMark), true));
        Copy += "\\";
    }
    SweepCopiesOfDeadOwners(Folder, Own);
    return Copy;
}

// The copy of an item folder in a new temporary folder (Copy empty when
// the item has none); the caller holds the item's writer lock. False,
// nothing left, when the copy could not be made whole.
bool CopyItemFolder(const std::string& Item, std::string& Copy) {
    Copy.clear();
    if (!DirExistsByName(Item, true)) return true;
    Copy = NewBackupCopyName();
    if (!Copy.empty() && CopyDirTree(Item, Copy, "", /*SkipExisting=*/false, nullptr, /*UTF8=*/true,
                                     /*Move=*/false, /*Recurse=*/true))
        return true;
    DeleteItemCopy(Copy);
    Copy.clear();
    return false;
}

// One backup's state; read and changed only under the item's writer lock.
struct TBackupState {
    std::string Item, Copy;
    TItemFolderState Taken;  // the item as the copy holds it
    TItemFolderState Left;   // the item as the import's write left it, once Marked
    bool Marked = false;
    // The import may have written without noting it yet (copies of links,
    // a note's file): until Marked, a restore cannot tell its files from
    // another writer's and puts the old ones back.
    bool Begun = false;
    // Another writer stored the item before the import wrote, and the copy
    // could not be taken again: what it holds is older than their files.
    bool Stale = false;
    // An earlier backup of this process whose write the copy holds: a
    // restore of this one leaves the item as that write left it, in new
    // files, and tells it so.
    std::weak_ptr<TBackupState> Earlier;
};

std::mutex LatestBackupsLock;
// The latest backup of each item folder in this process. Never destroyed:
// a host's threads may still import while the process exits.
std::map<std::string, std::weak_ptr<TBackupState>>& LatestBackupList() {
    static auto& L = *new std::map<std::string, std::weak_ptr<TBackupState>>;
    return L;
}

void NoteLatestBackup(const std::shared_ptr<TBackupState>& State) {
    std::lock_guard<std::mutex> Guard(LatestBackupsLock);
    std::map<std::string, std::weak_ptr<TBackupState>>& LatestBackups = LatestBackupList();
    for (auto It = LatestBackups.begin(); It != LatestBackups.end();)
        It = It->second.expired() ? LatestBackups.erase(It) : std::next(It);
    std::weak_ptr<TBackupState>& Latest = LatestBackups[State->Item];
    if (const std::shared_ptr<TBackupState> Before = Latest.lock();
        Before && Before->Marked && Before->Left == State->Taken)
        State->Earlier = Before;
    Latest = State;
}

void RestoreItemFolder(TBackupState& State) {
    TAttachmentIndexLock Lock(State.Item);
    const TItemFolderState Now = ItemFolderState(State.Item);
    // Another writer has stored the item since (its rows committed, ours
    // not): its files stay, and the old ones are not put back over them.
    // The write is judged by the index's identity and times, which another
    // writer's store does not leave as they were, not by its text alone,
    // which such a store can leave byte for byte.
    if (State.Stale || (State.Marked && Now != State.Left)) {
        // An index with the text this import left is just as likely the
        // rollback of another process's later import of the item, which
        // put this import's files back: the copy may then be the only one
        // of the files from before it, so it stays, and the log says where.
        if (!State.Stale && !State.Copy.empty() && Now.HasIndex && State.Left.HasIndex &&
            Now.Text == State.Left.Text) {
            LogLine(ltError, {},
                    "Attachments of " + State.Item +
                        " left as another writer stored them, not put back as they were before a rolled-back "
                        "import; kept in " +
                        KeepItemCopy(State.Copy));
            return;
        }
        LogLine(ltError, {},
                "Attachments of " + State.Item +
                    " left as another writer stored them, not put back as they were before a rolled-back import");
        DeleteItemCopy(State.Copy);
        return;
    }
    // Nothing of the import was written: nothing to put back, and what
    // another writer stored since stays.
    if (!State.Marked && (!State.Begun || Now == State.Taken)) {
        DeleteItemCopy(State.Copy);
        return;
    }
    // The folder is this restore's work from here on, whole or not: an
    // earlier backup whose write the copy holds is told so, or it would
    // take a half put-back folder for another writer's and drop the only
    // copy of the files from before both.
    const std::shared_ptr<TBackupState> Earlier = State.Earlier.lock();
    const bool TellEarlier = Earlier && Earlier->Marked && Earlier->Left == State.Taken;
    // A file put back is not the one another session's pending LOCK took
    // (an edit of this import's file): that edit ends here.
    if (Now.HasFolder) EndLockedEditsIn(State.Item);
    if (Now.HasFolder)
        DeleteDirectoryTracked(State.Item, "*", /*Recurse=*/true, /*LogFailures=*/false, /*UTF8Names=*/true);
    if (!State.Copy.empty()) {
        std::string Errors;
        if (!CopyDirectoryTracked(State.Copy, State.Item, "", /*Recurse=*/true, /*Move=*/true, /*UTF8Names=*/true,
                                  Errors, false)) {
            // What could not be put back is nowhere else: the copy stays,
            // and the log says where.
            LogLine(ltError, {},
                    "Attachments of " + State.Item + " not all put back after a rolled-back import; kept in " +
                        KeepItemCopy(State.Copy) + ": " + Errors,
                    1, lfWholeText);
            if (TellEarlier) Earlier->Left = ItemFolderState(State.Item);
            return;
        }
        DeleteItemCopy(State.Copy);
    }
    if (TellEarlier) Earlier->Left = ItemFolderState(State.Item);
}

// The files of a folder kept on the disk that a note's write replaces or
// removes: such a folder holds its items' only copies, and its files are
// written at once while the rows wait for the commit. Each is copied aside
// before the write; the state after the write is noted.
struct TDiskFilesBackup {
    struct TFile {
        std::string Name;
        bool Existed = false;    // a copy of it is in Copy
        TFileChangeStamp Taken;  // the file as the copy holds it
        bool HasLeft = false;
        TFileChangeStamp Left;  // the file as the write left it
        // An earlier backup of this process whose write the copy holds: a
        // restore of this one puts that write's file back in a new file,
        // and tells it so, or it would take the file for another writer's.
        std::weak_ptr<TDiskFilesBackup> Earlier;
    };
    std::string Folder, Copy;
    std::vector<TFile> Files;
    // The name the note's write stored (SaveNoteBodyAsFile).
    std::string Written;
};

std::mutex LatestDiskFilesLock;
// The latest backup of each disk file in this process, by its path in
// lower case (names are found without regard to case). Never destroyed:
// a host's threads may still import while the process exits.
std::map<std::string, std::weak_ptr<TDiskFilesBackup>>& LatestDiskFilesList() {
    static auto& L = *new std::map<std::string, std::weak_ptr<TDiskFilesBackup>>;
    return L;
}

std::string DiskFileKey(const std::string& Folder, const std::string& Name) { return LowerCase(Folder + Name); }

// Lapsed entries of the lists here are skipped by every lookup, so they are
// swept only once a list has doubled since its last sweep: a sweep at every
// write would walk all the writes still waiting in an open transaction, for
// each new one. Bound is the list's size that calls for the next sweep.
template <class TList, class TLapsed>
void SweepWhenGrown(TList& List, size_t& Bound, TLapsed Lapsed) {
    if (List.size() < Bound) return;
    for (auto It = List.begin(); It != List.end();) It = Lapsed(*It) ? List.erase(It) : std::next(It);
    Bound = std::max<size_t>(64, 2 * List.size());
}

// The note writes of files-folder items whose rows still wait in their
// session's open transaction, by session and item (group id, "\n", item
// id), in the order they wrote. A backup lives only while its
// transaction's entries hold it (its put-back and its drop), so it lapses
// by itself when the transaction commits or is rolled back, or its part
// is taken back. Never destroyed, as the list above.
using TPendingNoteKey = std::pair<const TGWSessionObject*, std::string>;
std::map<TPendingNoteKey, std::vector<std::weak_ptr<TDiskFilesBackup>>>& PendingNoteWrites() {
    static auto& L = *new std::map<TPendingNoteKey, std::vector<std::weak_ptr<TDiskFilesBackup>>>;
    return L;
}

void DropLapsedNoteWrites(std::vector<std::weak_ptr<TDiskFilesBackup>>& Writes) {
    std::erase_if(Writes, [](const auto& B) { return B.expired(); });
}

// The latest of an item's note writes that has not lapsed; none when all have.
std::shared_ptr<TDiskFilesBackup> LatestPendingWrite(const std::vector<std::weak_ptr<TDiskFilesBackup>>& Writes) {
    for (auto B = Writes.rbegin(); B != Writes.rend(); ++B)
        if (std::shared_ptr<TDiskFilesBackup> Write = B->lock()) return Write;
    return nullptr;
}

// The name the latest note write of the item in Session's open transaction
// stored; empty when none waits there.
std::string PendingNoteFile(const TGWSessionObject& Session, const std::string& Key) {
    std::lock_guard<std::mutex> Guard(LatestDiskFilesLock);
    const auto It = PendingNoteWrites().find({&Session, Key});
    if (It == PendingNoteWrites().end()) return std::string();
    const std::shared_ptr<TDiskFilesBackup> Write = LatestPendingWrite(It->second);
    return Write ? Write->Written : std::string();
}

void NotePendingNoteWrite(const TGWSessionObject& Session, const std::string& Key,
                          const std::shared_ptr<TDiskFilesBackup>& Backup) {
    std::lock_guard<std::mutex> Guard(LatestDiskFilesLock);
    static size_t Bound = 0;
    auto& L = PendingNoteWrites();
    SweepWhenGrown(L, Bound, [](auto& Item) {
        DropLapsedNoteWrites(Item.second);
        return Item.second.empty();
    });
    std::vector<std::weak_ptr<TDiskFilesBackup>>& Writes = L[{&Session, Key}];
    DropLapsedNoteWrites(Writes);
    Writes.push_back(Backup);
}

TDiskFilesBackup::TFile* FindDiskFile(TDiskFilesBackup& Backup, std::string_view Name) {
    for (TDiskFilesBackup::TFile& F : Backup.Files)
        if (SameText(F.Name, Name)) return &F;
    return nullptr;
}

// Whether File of an earlier backup was left by its write as Later found
// it before its own write.
bool LeftAsTaken(const TDiskFilesBackup::TFile& File, const TDiskFilesBackup::TFile& Later) {
    return File.HasLeft == Later.Existed && (!File.HasLeft || File.Left == Later.Taken);
}

// The name the file Name of the disk folder Folder has there: names are
// found without regard to letter case, and a file put back keeps its own.
std::string NameOnDisk(const std::string& Folder, const std::string& Name) {
    std::string Found;
    TSearchRec F;
    if (FindFirst(Folder + Name, faAnyFile, F, true) == 0) {
        do {
            if ((F.Attr & faDirectory) != 0 || !SameText(F.Name, Name)) continue;
            if (F.Name == Name) {
                Found = Name;
                break;
            }
            if (Found.empty()) Found = F.Name;
        } while (FindNext(F) == 0);
        FindClose(F);
    }
    return Found.empty() ? Name : Found;
}

// Copies the files Names of the disk folder Folder (absolute) aside; false,
// nothing kept, when a file that exists could not be copied.
bool BackUpDiskFiles(const std::string& Folder, const std::vector<std::string>& Names, TDiskFilesBackup& Backup) {
    Backup = TDiskFilesBackup();
    Backup.Folder = Folder;
    TAttachmentIndexLock Lock(Folder);
    for (const std::string& Name : Names) {
        if (Name.empty() || !IsSafeAttachmentName(Name) || FindDiskFile(Backup, Name)) continue;
        TDiskFilesBackup::TFile& File = Backup.Files.emplace_back();
        File.Name = Name;
        File.Existed = GetFileChangeStamp(Folder + Name, true, File.Taken);
        if (File.Existed) {
            File.Name = NameOnDisk(Folder, Name);
            File.Existed = GetFileChangeStamp(Folder + File.Name, true, File.Taken);
        }
        {
            std::lock_guard<std::mutex> Guard(LatestDiskFilesLock);
            const auto It = LatestDiskFilesList().find(DiskFileKey(Folder, File.Name));
            if (It != LatestDiskFilesList().end())
                if (const std::shared_ptr<TDiskFilesBackup> Before = It->second.lock())
                    if (const TDiskFilesBackup::TFile* Its = FindDiskFile(*Before, File.Name);
                        Its && LeftAsTaken(*Its, File))
                        File.Earlier = Before;
        }
        if (!File.Existed) continue;
        if (Backup.Copy.empty()) Backup.Copy = NewBackupCopyName();
        if (Backup.Copy.empty() || !EnsureFolderExists(Backup.Copy, true) ||
            !CopyFile(Folder + File.Name, Backup.Copy + File.Name, /*FailIfExists=*/false, /*UTF8=*/true)) {
            DeleteItemCopy(Backup.Copy);
            Backup.Copy.clear();
            return false;
        }
    }
    // From the write on, the copy may be the only one of the old files.
    return MarkItemCopyWritten(Backup.Copy);
}

// Notes the files as the write left them.
void NoteDiskFilesWritten(const std::shared_ptr<TDiskFilesBackup>& Backup) {
    TAttachmentIndexLock Lock(Backup->Folder);
    std::lock_guard<std::mutex> Guard(LatestDiskFilesLock);
    std::map<std::string, std::weak_ptr<TDiskFilesBackup>>& Latest = LatestDiskFilesList();
    static size_t Bound = 0;
    SweepWhenGrown(Latest, Bound, [](const auto& Item) { return Item.second.expired(); });
    for (TDiskFilesBackup::TFile& File : Backup->Files) {
        File.HasLeft = GetFileChangeStamp(Backup->Folder + File.Name, true, File.Left);
        Latest[DiskFileKey(Backup->Folder, File.Name)] = Backup;
    }
}

// Puts the files back as they were before the write: an old file's copy
// over it, a file the write made removed. A file another writer changed
// since is left as they stored it; a copy not put back stays, and the log
// says where.
void RestoreDiskFiles(TDiskFilesBackup& Backup) {
    bool KeepCopy = false;
    {
        TAttachmentIndexLock Lock(Backup.Folder);
        for (const TDiskFilesBackup::TFile& File : Backup.Files) {
            const std::string Path = Backup.Folder + File.Name;
            TFileChangeStamp Now;
            const bool Exists = GetFileChangeStamp(Path, true, Now);
            const bool AsLeft = Exists == File.HasLeft && (!Exists || Now == File.Left);
            if (!AsLeft) {
                KeepCopy = KeepCopy || File.Existed;
                continue;
            }
            if (File.Existed) {
                if (!MoveFileTracked(Backup.Copy + File.Name, Path, /*UTF8Names=*/true, /*NotifyIMAP=*/false)) {
                    KeepCopy = true;
                    continue;
                }
            } else if (Exists) {
                DeleteFileTracked(Path, /*UTF8Names=*/true, /*NotifyIMAP=*/false);
            }
            const std::shared_ptr<TDiskFilesBackup> Earlier = File.Earlier.lock();
            if (TDiskFilesBackup::TFile* Its = Earlier ? FindDiskFile(*Earlier, File.Name) : nullptr;
                Its && LeftAsTaken(*Its, File)) {
                Its->HasLeft = GetFileChangeStamp(Path, true, Its->Left);
                // The file is as the earlier write left it again (this write
                // taken back): the next write over it backs up onto that one,
                // or a rollback of both would take the file put back for
                // another writer's.
                std::lock_guard<std::mutex> Guard(LatestDiskFilesLock);
                LatestDiskFilesList()[DiskFileKey(Backup.Folder, File.Name)] = Earlier;
            }
        }
    }
    if (KeepCopy && !Backup.Copy.empty()) {
        LogLine(ltError, {},
                "Files of " + Backup.Folder + " not all put back after a rolled-back import; kept in " +
                    KeepItemCopy(Backup.Copy));
        return;
    }
    DeleteItemCopy(Backup.Copy);
}

} // namespace

bool BackUpItemAttachments(TGWSessionObject& Session, int32_t Index, std::string_view ItemID,
                           TItemAttachmentsBackup& Backup) {
    Backup = TItemAttachmentsBackup();
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) {
        Session.LastError = 4;
        return false;
    }
    const std::string Folder = GetItemAttachmentFolder(
        Session, Index, Session.GroupSessions[static_cast<size_t>(Index)].GroupID, ItemID, "");
    if (Folder.empty() || IsFilesFolderItem(ItemID)) {
        Backup.Restore = Backup.Drop = Backup.Written = []() {};
        Backup.Write = [](bool, const std::function<bool()>& Work) { return !Work || Work(); };
        return true;
    }
    auto State = std::make_shared<TBackupState>();
    State->Item = MakeAttachmentPathAbsolute(Folder);
    {
        // Read under the index's writer lock, so no writer is half done.
        TAttachmentIndexLock Lock(State->Item);
        if (!CopyItemFolder(State->Item, State->Copy)) {
            Session.LastError = 4;
            return false;
        }
        State->Taken = ItemFolderState(State->Item);
        NoteLatestBackup(State);
    }
    Backup.Write = [State](bool Check, const std::function<bool()>& Work) {
        TAttachmentIndexLock Lock(State->Item);
        // Another writer stored the item after the copy was taken: the
        // copy is taken again, so a rollback puts back their files rather
        // than those from before them.
        if (Check && ItemFolderState(State->Item) != State->Taken) {
            std::string Copy;
            if (!CopyItemFolder(State->Item, Copy)) {
                State->Stale = true;
                return false;
            }
            DeleteItemCopy(State->Copy);
            State->Copy = Copy;
            State->Taken = ItemFolderState(State->Item);
            State->Earlier.reset();
        }
        // Unmarked, the copy would be swept once this process ended, though
        // it may then be the only one of the files from before the import:
        // the write is refused, as when no copy could be taken.
        if (!MarkItemCopyWritten(State->Copy)) return false;
        State->Begun = true;
        if (!Work) return true;
        const bool Done = Work();
        State->Left = ItemFolderState(State->Item);
        State->Marked = true;
        return Done;
    };
    Backup.Written = [State]() {
        TAttachmentIndexLock Lock(State->Item);
        State->Left = ItemFolderState(State->Item);
        State->Marked = true;
    };
    Backup.Restore = [State]() { RestoreItemFolder(*State); };
    Backup.Drop = [State]() { DeleteItemCopy(State->Copy); };
    return true;
}

bool KeepItemAttachmentsUntilCommit(TGWSessionObject& Session, int32_t Index, std::string_view ItemID,
                                    TItemAttachmentsBackup& Backup) {
    if (!BackUpItemAttachments(Session, Index, ItemID, Backup)) return false;
    RunAfterRollback(Session, Backup.Restore);
    RunAfterCommit(Session, Backup.Drop);
    return true;
}

void ExportItemAttachments(TGWSessionObject& Session, int32_t Index, std::string_view ItemID, bool Embed,
                           TvCard* Card, TvAttachments& Attachments) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return;
    const std::string Group = Session.GroupSessions[static_cast<size_t>(Index)].GroupID;
    if (!AttachmentIndexExists(Session, Index, Group, ItemID, "")) return;
    TAttachments Entries;
    LoadItemAttachments(Session, Index, Group, ItemID, Entries, "");
    for (const TAttachment& A : Entries) {
        if (A.Type_ == "P" && Card) {
            std::string Data = LoadAttachmentData(Session, Index, Group, ItemID, A.Name, "");
            std::string Mime = AttachmentParamValue(A.Params, "mimetype");
            if (Mime.empty()) Mime = "image/jpeg";
            // The card carries a small picture; the stored one stays.
            if (static_cast<int64_t>(Data.size()) > SharedSettings().PictureThumbnailLimit)
                MakeAttachmentThumbnail(Data, Mime, 300, 300);
            Card->Photo.Data = std::move(Data);
            Card->Photo.Type_ = Mime;
            continue;
        }
        if (A.Type_ != "F" && A.Type_ != "U") continue;
        TvAttachment& V = Attachments.emplace_back();
        V.ValueType = Embed && A.Type_ == "F" ? vtBinary : vtURL;
        V.Type_ = AttachmentParamValue(A.Params, "mimetype");
        if (V.Type_.empty()) V.Type_ = VersitDefaultMime;
        V.Name = A.Desc;
        if (A.Type_ == "U" || Embed) {
            V.Value = LoadAttachmentData(Session, Index, Group, ItemID, A.Name, "");
        } else {
            const TGroupSession& GS = Session.GroupSessions[static_cast<size_t>(Index)];
            V.Value = GetWebDAVAttachmentURL(Session.Email,
                                             GetGroupFolderPath(Session, GS.GroupFolderMaster, GS.GroupFolder),
                                             ItemID, A.Name, /*ForceAttachment=*/true);
        }
    }
}

std::string PendingNoteFileName(const TGWSessionObject& Session, std::string_view GroupID, std::string_view ItemID) {
    return PendingNoteFile(Session, std::string(GroupID) + "\n" + std::string(ItemID));
}

std::vector<std::pair<std::string, std::string>> PendingNoteFileNames(const TGWSessionObject& Session,
                                                                      std::string_view GroupID) {
    std::vector<std::pair<std::string, std::string>> Out;
    const std::string Prefix = std::string(GroupID) + "\n";
    std::lock_guard<std::mutex> Guard(LatestDiskFilesLock);
    const auto& L = PendingNoteWrites();
    for (auto It = L.lower_bound({&Session, Prefix}); It != L.end() && It->first.first == &Session; ++It) {
        if (It->first.second.compare(0, Prefix.size(), Prefix) != 0) break;
        if (const std::shared_ptr<TDiskFilesBackup> Write = LatestPendingWrite(It->second))
            Out.emplace_back(It->first.second.substr(Prefix.size()), Write->Written);
    }
    return Out;
}

std::string SaveNoteBodyAsFile(TGWSessionObject& Session, int32_t Index, std::string_view ItemID,
                               const TvNote& Note) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return std::string();
    const std::string GroupID = Session.GroupSessions[static_cast<size_t>(Index)].GroupID;
    std::string Folder = GroupID, Item(ItemID);
    ResolveFilesFolderItem(Session.GroupSessions[static_cast<size_t>(Index)], Folder, Item);
    DeleteAllItemAttachments(Session, Index, GroupID, ItemID);
    // The item's one file is the one its stored row names, which deleting
    // all of a files-folder item's attachments leaves alone (the deletion
    // above keeps it): read here, before a renamed note's row is committed,
    // it goes once the new file stands, so a refused write loses nothing.
    // An earlier write of this transaction, whose row waits with it, named
    // the file anew: that name is the one on the disk.
    const std::string PendingKey = GroupID + "\n" + std::string(ItemID);
    std::string OldName = IsFilesFolderItem(Item) ? PendingNoteFile(Session, PendingKey) : std::string();
    std::string Rows;
    if (OldName.empty() && IsFilesFolderItem(Item) &&
        QueryToResult("SELECT EvnTitle FROM Event WHERE EVN_ID = " + QuoteSQLString(ItemID) +
                          " AND EVNGRP_ID = " + QuoteSQLString(GroupID),
                      nullptr, false, Rows)) {
        const size_t Line = Rows.find('\n');
        if (Line != std::string::npos) {
            const std::string_view Row = std::string_view(Rows).substr(Line + 1);
            OldName = URLDecode(Row.substr(0, Row.find('&')));
        }
    }
    // A folder kept on the disk holds the item's only copy, written at once
    // while its row waits for the commit: what the write replaces or removes
    // is copied aside, put back when the row does not stand.
    std::shared_ptr<TDiskFilesBackup> Backup;
    if (IsFilesFolderItem(Item)) {
        const std::string Disk = GetItemAttachmentFolder(Session, Index, Folder, Item, "");
        if (!Disk.empty()) {
            Backup = std::make_shared<TDiskFilesBackup>();
            if (!BackUpDiskFiles(MakeAttachmentPathAbsolute(Disk), {Note.Summary, OldName}, *Backup)) {
                Session.LastError = 4;
                return std::string();
            }
        }
    }
    std::string P;
    AppendParam(P, "AttName", Note.Summary);
    AppendParam(P, "AttDesc", Note.Summary);
    AppendParam(P, "AttType", "F");
    AppendParam(P, "AttSize", std::to_string(Note.Body.size()));
    AppendParam(P, "AttTime", std::to_string(DateTimeToUnixTime(Note.Created)));
    const std::string Stored = SaveItemAttachment(Session, Index, Folder, Item, Note.Body, P);
    // Names are found on the disk without regard to case: the same name in
    // another case is the file just written.
    if (!Stored.empty() && !OldName.empty() && !SameText(OldName, Stored) && IsSafeAttachmentName(OldName)) {
        const int32_t Error = Session.LastError;
        DeleteItemAttachments(Session, Index, Folder, Item, "", OldName);
        Session.LastError = Error;
    }
    if (Backup) {
        // A refused write leaves the files as they were.
        if (Stored.empty()) {
            DeleteItemCopy(Backup->Copy);
            return Stored;
        }
        NoteDiskFilesWritten(Backup);
        Backup->Written = Stored;
        RunAfterRollback(Session, [Backup]() { RestoreDiskFiles(*Backup); });
        RunAfterCommit(Session, [Backup]() { DeleteItemCopy(Backup->Copy); });
        NotePendingNoteWrite(Session, PendingKey, Backup);
    }
    return Stored;
}

}  // namespace corvane
