#include "groupware/GWAttachmentLinks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "accounts/AccountLimits.h"
#include "accounts/DirectoryCache.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWContacts.h"
#include "groupware/GWEvents.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWItemLocks.h"
#include "groupware/GWLookups.h"
#include "groupware/GWTickets.h"
#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "net/DigestUnit.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "runtime/DataUnit.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

std::atomic<TAttachmentVirusCheckHook> VirusCheckHook{nullptr};

const char* const LockMarkPrefix = "LOCK";
const char* const LockCopyPrefix = "LOCKCOPY";

// The value of the pair Name (compared with case) of a mode text,
// percent-decoded; empty when absent.
std::string ModePairValue(std::string_view Params, std::string_view Name) {
    size_t Start = 0;
    while (Start <= Params.size()) {
        size_t End = Params.find('&', Start);
        if (End == std::string_view::npos) End = Params.size();
        const std::string_view Pair = Params.substr(Start, End - Start);
        const size_t Eq = Pair.find('=');
        if (Eq != std::string_view::npos && Pair.substr(0, Eq) == Name) return URLDecode(Pair.substr(Eq + 1));
        Start = End + 1;
    }
    return std::string();
}

bool IsDigits(std::string_view S) {
    if (S.empty()) return false;
    for (char c : S)
        if (c < '0' || c > '9') return false;
    return true;
}

// An absolute inside path ("\..." or a drive): what a lock copy's line
// holds after the "=" that ends the file's path. The rest of a name holding
// "=" never starts so, as names hold no separator and no ":".
bool IsAbsoluteInsidePath(std::string_view S) {
    if (!S.empty() && (S[0] == '\\' || S[0] == '/')) return true;
    return S.size() >= 2 && S[1] == ':' && ((S[0] >= 'a' && S[0] <= 'z') || (S[0] >= 'A' && S[0] <= 'Z'));
}

// The line Prefix + Path + "=" + value of Params (a lock mark's value is a
// decimal, a copy's an absolute path), -1 when none. Looked for by its whole
// path rather than by the list's name lookup: an attachment name may hold
// "=", which would end the line's name inside the path; the value's form
// tells "a" + "=" + value from the line of "a=1". Paths compare without
// ASCII case, as the disk layer resolves them.
int32_t FindPathLine(const TAnsiStrings& Params, std::string_view Prefix, std::string_view Path, bool Decimal,
                     std::string& Value) {
    const size_t Head = Prefix.size() + Path.size() + 1;
    for (int32_t i = 0; i < Params.Count(); ++i) {
        const std::string& Line = Params[i];
        if (Line.size() < Head || Line[Head - 1] != '=') continue;
        if (Line.compare(0, Prefix.size(), Prefix) != 0) continue;
        if (!SameText(std::string_view(Line).substr(Prefix.size(), Path.size()), Path)) continue;
        const std::string_view Rest = std::string_view(Line).substr(Head);
        if (Decimal ? !IsDigits(Rest) : !IsAbsoluteInsidePath(Rest)) continue;
        Value = std::string(Rest);
        return i;
    }
    return -1;
}

// Whether Path steps through "." or "..": a path that does can name a
// folder other than the one its text shows.
bool HasDotStep(std::string_view Path) {
    size_t Start = 0;
    while (Start <= Path.size()) {
        size_t End = Path.find_first_of("\\/", Start);
        if (End == std::string_view::npos) End = Path.size();
        const std::string_view Step = Path.substr(Start, End - Start);
        if (Step == "." || Step == "..") return true;
        Start = End + 1;
    }
    return false;
}

// Whether Prefix (absolute, ending in a separator) begins Path, and the
// rest of Path is one plain file name.
bool IsFileOfFolder(std::string_view Path, std::string_view Prefix) {
    const std::string Folder = FromOsPath(Prefix), File = FromOsPath(Path);
    return !Folder.empty() && Folder.back() == '\\' && File.size() > Folder.size() &&
           SameText(std::string_view(File).substr(0, Folder.size()), Folder) && !HasDotStep(File) &&
           IsSafeAttachmentName(std::string_view(File).substr(Folder.size()));
}

// The kept copy of the edit of Path, when its line names a file of the
// service temp folder, where LOCK makes copies; empty otherwise. Any other
// file is no copy: putting it back would write it over the attachment, and
// the copy is deleted once the edit ends.
std::string LockCopyOf(const TAnsiStrings& Params, std::string_view Path) {
    std::string Copy, Temp;
    if (FindPathLine(Params, LockCopyPrefix, Path, false, Copy) < 0) return std::string();
    GetServiceTempFolder(Temp);
    if (IsFileOfFolder(Copy, MakeAttachmentPathAbsolute(Temp))) return Copy;
    WriteErrorLog("Attachment edit copy outside the temp folder ignored: " + Copy);
    return std::string();
}

void TellCache(const std::string& Path, int64_t Change) {
    if (Change == 0) return;
    if (TDirectoryCache* Cache = DirectoryCache()) Cache->AddFile(Path, Change, /*Replace=*/true);
}

// Ends the session's edit of Path without settling it: its lines go, with
// the kept copy.
void DropEdit(TGWSessionObject& Session, std::string_view Path) {
    const std::string Copy = LockCopyOf(Session.Params, Path);
    std::string Value;
    for (int32_t Line; (Line = FindPathLine(Session.Params, LockMarkPrefix, Path, true, Value)) >= 0;)
        Session.Params.Delete(Line);
    for (int32_t Line; (Line = FindPathLine(Session.Params, LockCopyPrefix, Path, false, Value)) >= 0;)
        Session.Params.Delete(Line);
    if (!Copy.empty()) DeleteFileByName(Copy, true);
    ForgetLockedEdit(&Session, Path);
}

// The folder of a file's path, with its separator.
std::string FolderOfFile(const std::string& Path) { return Path.substr(0, Path.find_last_of("\\/") + 1); }

std::string DomainOfAddress(std::string_view Email) {
    const size_t At = Email.find('@');
    return At == std::string_view::npos ? std::string() : std::string(Email.substr(At + 1));
}

bool IsLowerHex12(std::string_view S) {
    if (S.size() != 12) return false;
    for (char c : S)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A ticket target: entries of item id and, after "/", a stored or
// requested name, joined by "|". Anything else could point a ticket's
// holder outside the items it names.
bool IsSafeTicketTarget(std::string_view Target) {
    size_t Start = 0;
    while (Start <= Target.size()) {
        size_t End = Target.find('|', Start);
        if (End == std::string_view::npos) End = Target.size();
        const std::string_view Entry = Target.substr(Start, End - Start);
        const size_t Slash = Entry.find('/');
        if (!IsAttachmentID(Entry.substr(0, Slash))) return false;
        const std::string_view Name = Slash == std::string_view::npos ? std::string_view() : Entry.substr(Slash + 1);
        if (!Name.empty() && !IsSafeAttachmentName(Name)) return false;
        Start = End + 1;
    }
    return true;
}

// Whether ItemID is an item of the group session's disk folder.
bool IsFilesItemOf(const TGWSessionObject& Session, int32_t Index, std::string_view Folder, std::string_view ItemID) {
    std::string F(Folder), I(ItemID);
    ResolveFilesFolderItem(Session.GroupSessions[static_cast<size_t>(Index)], F, I);
    return IsFilesFolderItem(I);
}

// The absolute path of an existing attachment file of a plain item or a
// files-folder item; empty when it is missing or refused (LastError 5).
std::string PlainAttachmentPath(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                                std::string_view Name, std::string_view ItemID, std::string_view RevisionID) {
    std::string F(Folder), I(ItemID);
    ResolveFilesFolderItem(Session.GroupSessions[static_cast<size_t>(Index)], F, I);
    std::string Path;
    if (IsFilesFolderItem(I) && !RevisionID.empty()) {
        // A disk folder's revisions lie in its own "~rev\" folder.
        const std::string Base = GetAttachmentFilePath(Session, Index, F, I, Name, "");
        if (!Base.empty() && IsAttachmentID(RevisionID)) {
            const size_t Cut = Base.rfind('\\') + 1;
            Path = Base.substr(0, Cut) + "~rev\\" + std::string(RevisionID) + "\\" + Base.substr(Cut);
        }
    } else {
        Path = GetAttachmentFilePath(Session, Index, F, I, Name, RevisionID);
    }
    if (Path.empty()) {
        Session.LastError = 5;
        return std::string();
    }
    return MakeAttachmentPathAbsolute(Path);
}

// ---- URL and ticket ----------------------------------------------------------------

// The folder of the item ItemID in the group GroupID; false when the group
// holds no such item (an event or a contact).
bool ItemFolderInGroup(std::string_view GroupID, std::string_view ItemID, std::string& Folder) {
    for (const bool Events : {true, false}) {
        const std::string Upper = Events ? "EVN" : "ITM", Mixed = Events ? "Evn" : "Itm";
        std::string Result;
        if (!QueryToResult("SELECT " + Mixed + "Folder FROM " + std::string(ItemTableName(Events)) + " WHERE " +
                               Upper + "_ID = " + QuoteSQLString(ItemID) + " AND " + Upper +
                               "GRP_ID = " + QuoteSQLString(GroupID),
                           nullptr, false, Result))
            return false;
        for (const TContactColumns& Row : ReadContactRows(Result)) {
            const auto It = Row.find(LowerCase(Mixed + "Folder"));
            Folder = It == Row.end() ? std::string() : It->second;
            return true;
        }
    }
    return false;
}

}  // namespace

bool ItemReadableThroughEntry(TGWSessionObject& Session, int32_t Index, std::string_view ItemID) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size() || ItemID.empty()) return false;
    const TGroupSession& GS = Session.GroupSessions[static_cast<size_t>(Index)];
    if (GS.GroupType == gtFolder) {
        // A folder set reaches items of folders the user may not read; an
        // item of one of its folders was mapped to that folder's entry.
        if (GS.VirtualFolder) return false;
        if (IsEventItem(GS.FolderType, GS.GroupID, ItemID) ? IsEventOfEntry(Session, Index, ItemID)
                                                            : IsContactOfEntry(Session, Index, ItemID))
            return true;
        // An item of the folder that its listing leaves out by its kind (a
        // file's note moved into a calendar) is the folder's all the same.
        std::string Folder;
        return ItemFolderInGroup(GS.GroupID, ItemID, Folder) && Folder == GS.GroupFolder;
    }
    if (GS.Rights.Owner || GS.GroupType == gtPrimary || Session.Super ||
        GS.GroupID == Session.GroupSessions.front().GroupID)
        return true;
    // A group entry of another owner's group (one held at a lower level than
    // some of its folders allow, or none of them): the item's own folder
    // decides.
    std::string Folder;
    TGroupRights Rights;
    return ItemFolderInGroup(GS.GroupID, ItemID, Folder) && GetFolderRights(Session, GS.GroupID, Folder, Rights) &&
           Rights.FolderRead;
}

namespace {

void ResolveLink(TGWSessionObject& Session, int32_t Index, std::string_view Folder, std::string& Result,
                 std::string_view ModeParams, bool Ticket, std::string_view Value, std::string_view Name,
                 std::string_view ItemID) {
    // A name or id that could not be an attachment's gives no link: "/" and
    // ".." pass the URL encoding as they are.
    if (!IsAttachmentID(ItemID) || (!Name.empty() && !IsSafeAttachmentName(Name))) {
        Session.LastError = 5;
        return;
    }
    const TGroupSession& GS = Session.GroupSessions[static_cast<size_t>(Index)];
    Result = GetWebDAVAttachmentURL(Session.Email, GetGroupFolderPath(Session, GS.GroupFolderMaster, GS.GroupFolder),
                                    ItemID, Name, /*ForceAttachment=*/true);
    if (!Ticket) return;
    std::string Target(Value);
    if (Target.empty()) {
        // A "|" in the name would end the entry there and start another,
        // naming what was not asked for; such a name has no target.
        if (Name.find('|') != std::string_view::npos) {
            Session.LastError = 5;
            Result.clear();
            return;
        }
        Target = std::string(ItemID) + "/" + std::string(Name);
    }
    const size_t WebDAV = Result.find("/webdav/");
    if (WebDAV == std::string::npos) return;
    if (!IsSafeTicketTarget(Target)) {
        Session.LastError = 5;
        Result.clear();
        return;
    }
    // Each item the target names is one this entry may read: a ticket would
    // otherwise hand out another folder's attachments on this one's rights.
    for (size_t Start = 0; Start <= Target.size();) {
        size_t End = Target.find('|', Start);
        if (End == std::string::npos) End = Target.size();
        const std::string Entry = Target.substr(Start, End - Start);
        if (!ItemReadableThroughEntry(Session, Index, Entry.substr(0, Entry.find('/')))) {
            Session.LastError = 3;
            Result.clear();
            return;
        }
        Start = End + 1;
    }
    Result.resize(WebDAV + 8);
    bool Renamed = false;
    if (!IsFilesItemOf(Session, Index, Folder, ItemID))
        RenameHexAttachments(Session, Index, Folder, ItemID, Target, Renamed);
    // A description that took the digits' place may hold "|" and so add an
    // entry of its own.
    if (Renamed && !IsSafeTicketTarget(Target)) {
        Session.LastError = 5;
        Result.clear();
        return;
    }
    const std::string Request = "rights=" + URLEncode(ModePairValue(ModeParams, "rights")) +
                                "&id=" + URLEncode(Target) +
                                "&expire=" + URLEncode(ModePairValue(ModeParams, "expire")) +
                                "&short=" + URLEncode(ModePairValue(ModeParams, "short"));
    std::string TicketID;
    // A link without its ticket would let nobody in; no ticket, no link.
    if (!CreateAccessTicket(GS.GroupSessionID, Request, TicketID) || TicketID.empty()) {
        Session.LastError = 4;
        Result.clear();
        return;
    }
    Result = AppendTicketFileName(Result + "ticket/" + TicketID + "/", Name);
}

// ---- The edit cycle ----------------------------------------------------------------

void LockAttachment(TGWSessionObject& Session, int32_t Index, std::string_view ItemID, bool FilesItem,
                    const std::string& Path, std::string& Result) {
    if (!CanModifyItem(Session, Index, ItemID)) {
        Session.LastError = 12;
        return;
    }
    if (FilesItem) {
        // The client writes the path it is given as it stands: not through a
        // disk folder that leads out of its root, nor through a link the
        // file itself is (the listing and the reader do not follow those).
        // Checked now only: the client writes later, by path, so a link
        // swapped in after this answer is not seen here.
        const uint32_t Attr = GetFileAttributes(Path, true);
        if (!FilesDiskFolderWritable(Session, Index) || Attr == INVALID_FILE_ATTRIBUTES || (Attr & faSymLink)) {
            Session.LastError = 5;
            return;
        }
    } else {
        std::string Value;
        // Under the index lock, so that a deletion of the file comes before
        // the size is read or after the edit is noted, never between.
        TAttachmentIndexLock Lock(FolderOfFile(Path));
        // An edit whose file was deleted through the store is over; the file
        // there now is another one, and gets its own edit.
        if (LockedEditDeleted(&Session, Path)) DropEdit(Session, Path);
        // A second LOCK of the same file goes on with the edit it began: the
        // first mark keeps the size and content from before that edit.
        if (FindPathLine(Session.Params, LockMarkPrefix, Path, true, Value) < 0) {
            const int64_t Size = FileSizeByName(Path, true);
            std::string Copy;
            GetUniqueTempFileName(".tmp", false, Copy);
            // Its line is found by an absolute path (FindPathLine).
            if (!Copy.empty()) Copy = MakeAttachmentPathAbsolute(Copy);
            // Without the copy an undone edit could not put the content back.
            if (Size < 0 || Copy.empty() || !CopyFileSafe(Path, Copy, true, true, true)) {
                DeleteFileByName(Copy, true);
                Session.LastError = 4;
                return;
            }
            Session.Params.Add(std::string(LockMarkPrefix) + Path + "=" + std::to_string(Size));
            Session.Params.Add(std::string(LockCopyPrefix) + Path + "=" + Copy);
            NoteLockedEdit(&Session, Path, Size);
        }
    }
    Result = Path;
}

void UnlockAttachment(TGWSessionObject& Session, int32_t Index, std::string_view Folder, std::string_view ItemID,
                      const std::string& Path, std::string& Result) {
    std::string F(Folder), I(ItemID);
    ResolveFilesFolderItem(Session.GroupSessions[static_cast<size_t>(Index)], F, I);
    if (IsFilesFolderItem(I)) {
        Result = "1";
        return;
    }
    std::string Marked, Listed;
    const int32_t Mark = FindPathLine(Session.Params, LockMarkPrefix, Path, true, Marked);
    if (Mark < 0) return;
    const int32_t CopyLine = FindPathLine(Session.Params, LockCopyPrefix, Path, false, Listed);
    const std::string Copy = LockCopyOf(Session.Params, Path);
    if (CopyLine > Mark) Session.Params.Delete(CopyLine);
    Session.Params.Delete(Mark);
    if (CopyLine >= 0 && CopyLine < Mark) Session.Params.Delete(CopyLine);
    const int64_t MarkedSize = std::stoll(Marked.substr(0, 18));

    const std::string ItemFolder = MakeAttachmentPathAbsolute(GetItemAttachmentFolder(Session, Index, F, I, ""));
    const std::string Stored = Path.substr(ItemFolder.size());
    bool Accepted = true;
    bool Restored = false;
    {
        TAttachmentIndexLock Lock(ItemFolder);
        // Only the file that was locked is settled. One deleted or saved
        // over through the store while locked (the store counted what the
        // client had written) holds that save, if any, which counted
        // itself: measured against the mark or replaced by the copy it
        // would be lost or counted twice. The edit ended with the store's
        // write, so the UNLOCK finds no edit to settle. A file merely
        // written anew by its client, in place or as a temporary file
        // renamed over it (as this system's own writers do), is the edit.
        const bool Deleted = LockedEditDeleted(&Session, Path);
        // The change is measured from the size the cache holds of the file,
        // not from this edit's own mark: another session that locked the
        // file as well may have had its UNLOCK count the client's writes
        // already, or have locked it before them. With one edit of the file
        // the two are the same.
        const int64_t CountedSize = LockedFileCachedSize(Path, MarkedSize);
        ForgetLockedEdit(&Session, Path);
        if (Deleted) {
            if (!Copy.empty()) DeleteFileByName(Copy, true);
            return;
        }
        TAttachments Entries, Before;
        LoadItemAttachments(Session, Index, F, I, Entries, "");
        Before = Entries;
        bool IndexChanged = false;
        for (TAttachment& A : Entries) {
            if (A.Name != Stored) continue;
            if (A.Type_ == "P" && FileSizeByName(Path, true) > SharedSettings().PictureThumbnailLimit) {
                std::string Data;
                LoadFileToString(Path, false, true, false, nullptr, Data);
                if (ThumbnailAttachment(A, Data, Path))
                    IndexChanged = SaveItemAttachmentIndex(Session, Index, F, I, Entries, "");
            }
            break;
        }
        const int64_t Current = std::max<int64_t>(FileSizeByName(Path, true), 0);
        const int64_t Change = Current - CountedSize;
        // The cache takes the change once the edit stands; until then the
        // check is given it, as a save gives its growth.
        if (Change > 0 && !CheckAccountQuota(Session.User, Session.Email, DomainOfAddress(Session.Email), Change)) {
            Session.LastError = 8;
            Accepted = false;
        }
        if (Accepted && !ScanAttachmentFile(Session, Path, true)) Accepted = false;
        if (Accepted) {
            TellCache(Path, Change);
        } else if (!Copy.empty() && CopyFileSafe(Copy, Path, false, true, true)) {
            // The content from before the edit goes back, with its entry.
            Restored = true;
            if (IndexChanged) SaveItemAttachmentIndex(Session, Index, F, I, Before, "");
            TellCache(Path, std::max<int64_t>(FileSizeByName(Path, true), 0) - CountedSize);
        } else {
            // Nothing to put back: the new content goes, counted first so
            // that the deletion takes off what the disk holds.
            TellCache(Path, Change);
        }
        NoteLockedFileCounted(Path, std::max<int64_t>(FileSizeByName(Path, true), 0));
    }
    if (!Accepted && !Restored) {
        WriteErrorLog("Attachment edit undone without its earlier content: " + Path);
        DeleteItemAttachments(Session, Index, F, I, "", Stored);
    }
    if (!Copy.empty()) DeleteFileByName(Copy, true);
    Result = Accepted ? "1" : "0";
}

// The paths of the session's lock marks. A mark's value is a decimal and
// its path absolute, so the last "=" ends the path (a name may hold "=");
// a copy's line ("LOCKCOPY") holds no absolute path after "LOCK".
std::vector<std::string> LockedPaths(const TAnsiStrings& Params) {
    const std::string_view Prefix(LockMarkPrefix);
    std::vector<std::string> Paths;
    for (int32_t i = 0; i < Params.Count(); ++i) {
        const std::string_view Line(Params[i]);
        if (Line.substr(0, Prefix.size()) != Prefix) continue;
        const size_t Eq = Line.rfind('=');
        if (Eq == std::string_view::npos || Eq <= Prefix.size() || !IsDigits(Line.substr(Eq + 1))) continue;
        const std::string_view Path = Line.substr(Prefix.size(), Eq - Prefix.size());
        if (IsAbsoluteInsidePath(Path)) Paths.emplace_back(Path);
    }
    return Paths;
}

// The last component of Folder (ending in a separator); empty when none.
std::string_view LastFolderName(std::string_view Folder) {
    if (Folder.size() < 2) return std::string_view();
    const size_t Start = Folder.find_last_of("\\/", Folder.size() - 2);
    return Start == std::string_view::npos ? std::string_view()
                                           : Folder.substr(Start + 1, Folder.size() - Start - 2);
}

// Ends the locked edit of Path as UNLOCK would, in a group session that
// stands in for the edit's own: a marked path is the item folder (the group
// folder, the item id and "\") and the stored name, so that folder is all
// the work needs, whether the group session that made the mark is still
// open, closed, or at another index after a reopen.
void SettlePendingEdit(TGWSessionObject& Session, const std::string& Path) {
    // Deleted meanwhile: its copy put back would bring a deleted attachment
    // back, and the deletion told the cache of it.
    if (!FileExistsByName(Path, true)) return;
    const std::string ItemFolder = FolderOfFile(Path);
    const std::string ItemID(LastFolderName(ItemFolder));
    const std::string GroupFolder =
        IsAttachmentID(ItemID) ? ItemFolder.substr(0, ItemFolder.size() - ItemID.size() - 1) : std::string();
    const std::string FolderID(LastFolderName(GroupFolder));
    // Only a file of an item folder where attachment folders are made (a
    // mailbox's "~gw\attachments\" or the root outside mailboxes, then
    // group id and item id), named as the disk layer takes it as written,
    // is an attachment to settle: anything else would have the edit's
    // undoing write or delete a file that is none.
    const std::string Root =
        IsAttachmentID(FolderID) ? GroupFolder.substr(0, GroupFolder.size() - FolderID.size() - 1) : std::string();
    const std::string_view Mailboxes = "~gw\\attachments\\";
    const std::string Place = FromOsPath(Root);
    const bool InMailbox = Place.size() > Mailboxes.size() &&
                           SameText(std::string_view(Place).substr(Place.size() - Mailboxes.size()), Mailboxes) &&
                           Place[Place.size() - Mailboxes.size() - 1] == '\\';
    const bool InRoot =
        !Root.empty() && SameText(FromOsPath(GroupFolder),
                                  FromOsPath(MakeAttachmentPathAbsolute(GWAttachmentRoot() + FolderID + "\\")));
    if (Root.empty() || HasDotStep(Path) || MakeAttachmentPathAbsolute(Path) != Path ||
        !IsSafeAttachmentName(std::string_view(Path).substr(ItemFolder.size())) || !(InMailbox || InRoot)) {
        WriteErrorLog("Attachment edit of an ended session left unchecked: " + Path);
        return;
    }
    TGroupSession& Standin = Session.GroupSessions.emplace_back();
    Standin.GroupID = FolderID;
    Standin.GroupAttachmentPath = GroupFolder;
    struct TDropStandin {
        decltype(Session.GroupSessions)& Entries;
        ~TDropStandin() { Entries.pop_back(); }
    } Drop{Session.GroupSessions};
    std::string Result;
    UnlockAttachment(Session, static_cast<int32_t>(Session.GroupSessions.size()) - 1, FolderID, ItemID, Path,
                     Result);
    if (Result == "0") WriteErrorLog("Attachment edit of an ended session refused and undone: " + Path);
}

void ResolveAttachmentPathGuarded(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                                  std::string& Result, std::string_view ModeParams, std::string_view Name,
                                  std::string_view ItemID) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return;
    const std::string_view FirstPair = ModeParams.substr(0, ModeParams.find('&'));
    const size_t Eq = FirstPair.find('=');
    const std::string Mode = UpperCase(FirstPair.substr(0, Eq));
    const std::string Value = Eq == std::string_view::npos ? std::string() : URLDecode(FirstPair.substr(Eq + 1));
    if (Mode == "URL" || Mode == "TICKET") {
        ResolveLink(Session, Index, Folder, Result, ModeParams, Mode == "TICKET", Value, Name, ItemID);
        return;
    }
    if (Mode == "REVID") {
        // No revision named, no revision's file.
        if (Value.empty()) {
            Session.LastError = 5;
            return;
        }
        Result = PlainAttachmentPath(Session, Index, Folder, Name, ItemID, Value);
        return;
    }
    if (!Mode.empty() && Mode != "LOCK" && Mode != "UNLOCK") return;
    const TGroupSession& GS = Session.GroupSessions[static_cast<size_t>(Index)];
    std::string Path;
    if (ItemID == "TICKET" && GS.TicketZip) {
        // A bundle is made anew from its files; it is no attachment to edit.
        if (!Mode.empty()) return;
        MakeTicketBundle(Session, Index, Path);
    } else {
        Path = PlainAttachmentPath(Session, Index, Folder, Name, ItemID, "");
    }
    if (Path.empty()) return;
    if (!FileExistsByName(Path, true)) {
        // An edit of a file gone since its LOCK is over: its mark and copy go
        // too, else the mark would take a later file of the name for the edit.
        if (Mode == "UNLOCK") DropEdit(Session, Path);
        return;
    }
    // An edit works on the file as the disk spells it: a name asked in
    // another letter case would otherwise reach the scanner, the marks and
    // the index entry under a spelling that names no file there.
    if (!Mode.empty()) Path = FromOsPath(OsFileName(Path, true));
    if (Mode.empty())
        Result = Path;
    else if (Mode == "LOCK")
        LockAttachment(Session, Index, ItemID, IsFilesItemOf(Session, Index, Folder, ItemID), Path, Result);
    else
        UnlockAttachment(Session, Index, Folder, ItemID, Path, Result);
}

}  // namespace

void SetAttachmentVirusCheckHook(TAttachmentVirusCheckHook Hook) { VirusCheckHook.store(Hook); }

bool ScanAttachmentFile(TGWSessionObject& Session, std::string_view PathOrData, bool IsPath) {
    if (PathOrData.empty()) return true;
    const TSharedSettings& S = SharedSettings();
    if (!S.AntiVirusEnabled || !S.AVScanGroupwareFiles || !Session.AV) return true;
    const TAttachmentVirusCheckHook Hook = VirusCheckHook.load();
    if (!Hook) return true;
    std::string Path, Temp;
    if (IsPath) {
        Path = std::string(PathOrData);
    } else {
        GetUniqueTempFileName(".tmp", false, Temp);
        if (Temp.empty() || !SaveStringToFile(PathOrData, Temp, false, false, true, false)) {
            if (!Temp.empty()) DeleteFileByName(Temp, true);
            // Data the check cannot read is not checked: refused as the
            // check refuses, never stored unchecked.
            LogLine(ltAV, "SYSTEM", "Antivirus - groupware attachment refused: no file to check it in", 1);
            Session.LastError = 9;
            return false;
        }
        Path = Temp;
    }
    const size_t Slash = Path.find_last_of("\\/");
    const std::string DisplayName = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
    std::string Finding;
    const bool Infected = Hook(Path, DisplayName, FileSizeByName(Path, true), Finding);
    if (!Temp.empty()) DeleteFileByName(Temp, true);
    if (!Infected) return true;
    Session.LastError = 9;
    return false;
}

void RenameHexAttachments(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                          std::string_view ItemID, std::string& Target, bool& Renamed) {
    Renamed = false;
    if (Target.size() < 13 || Target[Target.size() - 13] != '/' ||
        !IsLowerHex12(std::string_view(Target).substr(Target.size() - 12)))
        return;
    if (IsFilesFolderItem(ItemID)) return;
    const std::string ItemFolder = GetItemAttachmentFolder(Session, Index, Folder, ItemID, "");
    if (ItemFolder.empty()) return;
    const std::string Absolute = MakeAttachmentPathAbsolute(ItemFolder);
    const std::string Hex = Target.substr(Target.size() - 12);
    TAttachmentIndexLock Lock(Absolute);
    TAttachments Entries;
    if (!LoadItemAttachments(Session, Index, Folder, ItemID, Entries, "")) return;
    std::set<std::string> Taken;
    for (const TAttachment& A : Entries) Taken.insert(UpperCase(A.Name));
    std::string TargetDesc;
    std::vector<std::pair<std::string, std::string>> Moves;  // old and new name
    for (TAttachment& A : Entries) {
        if (!IsLowerHex12(A.Name) || A.Name == A.Desc) continue;
        // The file takes the stored form of its description, and only where
        // that names no other attachment's file: a plain rename over it
        // would lose that one.
        const std::string NewName = StoredAttachmentName(A.Desc);
        // A name the mailbox's scan deletes as its own file keeps the digits.
        if (NewName.empty() || IsMailboxScanFileName(NewName) || Taken.count(UpperCase(NewName)) ||
            FileExistsByName(Absolute + NewName, true))
            continue;
        // Never over a file: one made under the name since the look fails
        // the rename instead.
        if (!MoveFileEx(Absolute + A.Name, Absolute + NewName, 0, true)) continue;
        // The target follows the entry it named, not whichever was renamed
        // last.
        if (A.Name == Hex) TargetDesc = A.Desc;
        Taken.erase(UpperCase(A.Name));
        Taken.insert(UpperCase(NewName));
        Moves.emplace_back(A.Name, NewName);
        A.Name = NewName;
        Renamed = true;
    }
    if (!Renamed) return;
    if (!SaveItemAttachmentIndex(Session, Index, Folder, ItemID, Entries, "")) {
        // The index still lists the old names: the files go back to them,
        // else each entry would name a file that is no longer there. Never
        // over a file: where a later rename was not taken back, its file
        // lies under this one's old name and stays there.
        for (auto It = Moves.rbegin(); It != Moves.rend(); ++It)
            if (!MoveFileEx(Absolute + It->second, Absolute + It->first, 0, true))
                WriteErrorLog("Attachment left under its description, its index unwritten: " + Absolute +
                              It->second);
        Renamed = false;
        return;
    }
    if (!TargetDesc.empty()) Target = Target.substr(0, Target.size() - 12) + TargetDesc;
}

void MakeTicketBundle(TGWSessionObject& Session, int32_t Index, std::string& BundlePath) {
    BundlePath.clear();
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return;
    const TGroupSession& GS = Session.GroupSessions[static_cast<size_t>(Index)];
    const std::string GroupID = GS.GroupID, TicketID = GS.TicketID;
    std::vector<std::pair<std::string, std::string>> Files;
    std::set<std::string> Paths, Names;
    // What the bundle holds, file by file, beside the group and the ticket.
    std::string Holds = GroupID + "\n" + TicketID;
    TFileTime Newest = 0;
    // The latest change of any file: its time can be set back (a copy that
    // keeps times, a restore), its change stamp cannot.
    TFileTime LatestChange = 0;
    size_t Start = 0;
    while (Start < TicketID.size()) {
        size_t End = TicketID.find('|', Start);
        if (End == std::string::npos) End = TicketID.size();
        const std::string Entry = TicketID.substr(Start, End - Start);
        Start = End + 1;
        const size_t Slash = Entry.find('/');
        if (Slash == std::string::npos) continue;
        const std::string Item = Entry.substr(0, Slash), Name = Entry.substr(Slash + 1);
        // Only the entry's own items: a ticket names items by id alone.
        if (!ItemReadableThroughEntry(Session, Index, Item)) continue;
        // Entries are attachments, never the bundle itself.
        const std::string Path = PlainAttachmentPath(Session, Index, GroupID, Name, Item, "");
        if (Path.empty() || !FileExistsByName(Path, true) || !Paths.insert(Path).second) continue;
        std::string InBundle = Name;
        TAttachments Entries;
        LoadItemAttachments(Session, Index, GroupID, Item, Entries, "");
        for (const TAttachment& A : Entries)
            if (A.Name == Name) {
                InBundle = A.Desc;
                break;
            }
        // A description that is no plain file name would unpack outside the
        // receiver's folder; two equal names would unpack over each other.
        if (!IsSafeAttachmentName(InBundle)) InBundle = Name;
        const std::string Wanted = InBundle;
        for (int n = 2; !Names.insert(UpperCase(InBundle)).second; ++n) {
            const size_t Dot = Wanted.rfind('.');
            InBundle = Dot == std::string::npos || Dot == 0
                           ? Wanted + " (" + std::to_string(n) + ")"
                           : Wanted.substr(0, Dot) + " (" + std::to_string(n) + ")" + Wanted.substr(Dot);
        }
        TFileChangeStamp Stamp;
        if (GetFileChangeStamp(Path, true, Stamp)) {
            Newest = std::max(Newest, Stamp.LastWrite);
            LatestChange = std::max(LatestChange, Stamp.Changed);
        }
        Files.emplace_back(Path, InBundle);
        Holds += "\n" + Path + "\t" + InBundle;
    }
    if (Files.empty()) return;
    std::string Folder;
    GetServiceTempFolder(Folder);
    // Named by what it holds: a bundle named by its last item alone would be
    // handed to another ticket that ends in the same item, and one named by
    // its ticket alone, reused by the time of its newest file, would still
    // hand out an attachment deleted since, or an old description.
    const std::string Bundle = Folder + MD5String(Holds, true) + "-TICKET.zip";
    // Reused while its time is the newest file time and no file changed
    // since it was put in place: one written anew with an older time would
    // leave the newest time as it was.
    TFileChangeStamp Existing;
    if (GetFileChangeStamp(Bundle, true, Existing) && Existing.LastWrite == Newest &&
        Existing.Changed >= LatestChange) {
        BundlePath = Bundle;
        return;
    }
    std::string Temp;
    GetUniqueTempFileName(".tmp", false, Temp);
    if (Temp.empty()) return;
    if (!PackFilesToZip(Temp, Files, zcDefault) || !SetFileLastWriteTime(Temp, true, Newest) ||
        !MoveFileReplace(Temp, Bundle, true)) {
        DeleteFileByName(Temp, true);
        return;
    }
    BundlePath = Bundle;
}

// The marks could simply go with the session, but the edit would then
// stand unchecked (no quota, no scan), the folder-size cache never learn of
// its size, and the copy stay in the temp folder for good.
void EndPendingAttachmentEdits(TGWSessionObject& Session, const std::function<void()>& Rollback) noexcept {
    // Each locked file as the disk has it before the rollback. A rollback
    // puts an item's files back by replacing them (another file in the
    // place) or removes them, and judges whether the item is still as its
    // write left it by the folder: an edit settled first, when refused,
    // puts its copy back by a rename into the folder, and the rolled-back
    // writes would then stay. Settled afterwards, an edit whose file was
    // replaced would be measured against a mark that no longer fits it.
    struct TEdit {
        std::string Path;
        bool Existed = false;
        TFileChangeStamp Stamp;
    };
    std::vector<TEdit> Edits;
    try {
        for (std::string& Path : LockedPaths(Session.Params)) {
            TEdit& E = Edits.emplace_back();
            E.Path = std::move(Path);
            E.Existed = GetFileChangeStamp(E.Path, true, E.Stamp);
        }
    } catch (...) {
        // Allocation failed; the edits not noted end with the session.
    }
    if (Rollback) Rollback();
    try {
        for (const TEdit& E : Edits) {
            const std::string& Path = E.Path;
            const std::string Copy = LockCopyOf(Session.Params, Path);
            TFileChangeStamp Now;
            const bool Kept = E.Existed && GetFileChangeStamp(Path, true, Now) && Now.Device == E.Stamp.Device &&
                              Now.Inode == E.Stamp.Inode;
            try {
                if (Kept) SettlePendingEdit(Session, Path);
            } catch (const std::exception& Ex) {
                WriteErrorLog("Attachment edit of an ended session: " + Path + ": " + Ex.what());
            }
            // What the settling left (a deleted file's lines, a failed one's);
            // the copy noted first, in case a failed settling dropped its line.
            DropEdit(Session, Path);
            if (!Copy.empty()) DeleteFileByName(Copy, true);
        }
    } catch (...) {
        // Called from the session's destructor: nothing may leave it. Each
        // edit's failure is logged above; what reaches here is an allocation
        // that failed, with nothing left to log it with.
    }
    // Whatever was left unsettled: a later deletion of the file has no
    // edit of this session to count.
    try {
        ForgetLockedEdit(&Session, "");
    } catch (...) {
    }
}

void ResolveAttachmentPath(TGWSessionObject& Session, int32_t Index, std::string_view Folder, std::string& Result,
                           std::string_view ModeParams, std::string_view Name, std::string_view ItemID) {
    Result.clear();
    try {
        ResolveAttachmentPathGuarded(Session, Index, Folder, Result, ModeParams, Name, ItemID);
    } catch (const std::exception& E) {
        WriteErrorLog(std::string("GetAttachmentPath: ") + E.what());
    }
}

std::string AppendTicketFileName(std::string_view URL, std::string_view Name) {
    std::string Out(URL);
    if (Name.empty()) return Out + "t";
    const std::string Encoded = URLEncodeStrict(Name);
    const size_t Dot = Encoded.rfind('.');
    const std::string Ext = Dot == std::string::npos ? std::string() : Encoded.substr(Dot);
    if (Out.size() + Encoded.size() >= 256 && Out.size() + Ext.size() < 255) {
        std::string Cut = Encoded.substr(0, 255 - (Out.size() + Ext.size()));
        const size_t Pct = Cut.rfind('%');
        if (Pct != std::string::npos && Pct + 2 >= Cut.size()) Cut.resize(Pct);
        if (Cut.empty()) Cut = "t";
        return Out + Cut + Ext;
    }
    return Out + Encoded;
}

}  // namespace corvane
