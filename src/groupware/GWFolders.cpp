/*
 * Opens, describes, adds and deletes groupware folders for a session whose open groups and folders
 * are entries of the GroupSessions vector. Opening goes through TFolderResolver: it splits a path
 * into a group entry and a path inside that group, reads the folder row, and appends a copy of the
 * group entry narrowed to that folder. Special names and multi-line paths gather several such
 * entries as members of one virtual entry. ResolveVirtualItemGroup later leads from an item in a
 * virtual entry back to the member that holds it. Adding and deleting find the group in a similar
 * way, check rights, leave the rows to the folder storage and then notify other sessions. Entries
 * are addressed by index or id, since appending can move the vector's elements.
 */
#include "groupware/GWFolders.h"

#include <exception>
#include <mutex>
#include <vector>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWFileFolders.h"
#include "groupware/GWFolderList.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWGroups.h"
#include "groupware/GWHelperFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLookups.h"
#include "groupware/GWTransactions.h"
#include "lib/AnsiStrings.h"
#include "lib/ApiResultTable.h"
#include "lib/URLCoding.h"
#include "lib/Wildcards.h"
#include "platform/Format.h"
#include "platform/SysUtils.h"
#include "runtime/DBInterface.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// The columns ApplyFolderRow reads, in its order.
constexpr const char* FolderEntryColumns = "Fdr_Created,Fdr_Default,FdrType,FdrParam,FdrGAL,FdrHAB";
// The global address list folders of every group.
constexpr const char* GALFoldersSQL = "SELECT FDR_ID, FDRGRP_ID FROM Folders WHERE FdrGAL = 1 ORDER BY FDRGRP_ID, FDR_ID";
// Arguments: upper prefix, mixed prefix, table, upper prefix, escaped item id.
constexpr const char* ItemGroupAndFolderSQL = "SELECT %sGRP_ID, %sFolder FROM %s WHERE %s_ID = '%s'";
// Arguments: escaped group id, the item condition as an "And" clause.
constexpr const char* ItemClassSQL = "SELECT ItmClass FROM ContactItem WHERE ITMGRP_ID = '%s' %s";

// Start value of TFolderResolver::FRights. The first member's rights replace it before
// FinishVirtual can use it, because FinishVirtual returns early while there is no virtual entry.
constexpr uint32_t FullRights = 0x800001FFu;

// Guards FilesHooks only; the hook functions themselves run without it.
std::mutex FilesHookLock;
TFolderFilesHooks FilesHooks;  // guarded by FilesHookLock

TFolderFilesHooks ReadFilesHooks() {
    // Returns a copy, so the caller can run a hook, which may take long or set hooks itself, after
    // the lock is released.
    std::lock_guard<std::mutex> lock(FilesHookLock);
    return FilesHooks;
}

bool StartsWith(std::string_view Text, std::string_view Prefix) {
    return Text.size() >= Prefix.size() && Text.compare(0, Prefix.size(), Prefix) == 0;
}

bool IsOwnerPath(std::string_view Path) { return StartsWith(Path, "~"); }

// The values of the first row of a SELECT, by column name; empty when none.
std::vector<std::string> FirstRow(const std::string& SQL, std::initializer_list<const char*> Columns, bool& Found) {
    std::vector<std::string> values;
    // Found stays false for a failed query, an unreadable header and an empty result alike, so a
    // caller cannot tell an error from a missing row.
    Found = false;
    std::string result;
    if (!QueryToResult(SQL, nullptr, false, result)) return values;
    THeaderIndexList header;
    if (!ParseResultHeader(result, header)) return values;
    // ParseResultHeader has taken the header line off by now, so the first line is the first data
    // row. Without a line feed the position is npos and substr takes the whole text.
    const size_t end = result.find('\n');
    std::string line = result.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return values;
    Found = true;
    // The values come back in the order of Columns, so callers read them as row[0], row[1]. The
    // names are lowercased because the header index is searched by lower-case names.
    for (const char* c : Columns) values.push_back(GetResultField(line, LowerCase(c), header));
    return values;
}

// The lines of Text that are not empty, without their line ends.
std::vector<std::string> NonEmptyLines(std::string_view Text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < Text.size()) {
        size_t end = Text.find('\n', pos);
        if (end == std::string::npos) end = Text.size();
        std::string line(Text.substr(pos, end - pos));
        // Steps past the line feed. On a last line without one this goes beyond the end, which
        // ends the loop.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
}

int32_t IndexOf(const TGWSessionObject& Session, std::string_view GroupSessionID) {
    int32_t index = -1;
    return Session.FindGroup(GroupSessionID, index) ? index : -1;
}

// A copy of the entry at Index under a new id, appended; its index.
int32_t AppendCopy(TGWSessionObject& Session, int32_t Index) {
    // The copy is complete before push_back, which may reallocate the vector. For the same reason
    // a reference into GroupSessions must not be used after calling this function.
    TGroupSession copy = Session.GroupSessions[static_cast<size_t>(Index)];
    // The session id, "-" and a fresh hash make up the new id, cut to 127 characters.
    copy.GroupSessionID = (Session.SessionID + "-" + GenerateUniqueHash()).substr(0, 127);
    Session.GroupSessions.push_back(std::move(copy));
    return static_cast<int32_t>(Session.GroupSessions.size()) - 1;
}

// Answer of a resolution that named an owner's group and no folder in it.
constexpr int32_t OwnerGroupOnly = -2;

// One OpenFolder call: the session, the entry it was called from, the
// virtual entry being built and the folder list read once for special names.
class TFolderResolver {
public:
    // StartIndex must be a valid index. The entry is kept by its id, which still names it when
    // other entries are added or removed during the resolution.
    TFolderResolver(TGWSessionObject& Session, int32_t StartIndex, bool OpenOwnerGroups)
        : S(Session), FStart(Session.GroupSessions[static_cast<size_t>(StartIndex)].GroupSessionID),
          FOpenOwnerGroups(OpenOwnerGroups) {}

    // The index of the opened entry, OwnerGroupOnly, or -1.
    int32_t Open(std::string_view Path) {
        // A path with line feeds is a set: its non-empty lines are opened one by one and joined in
        // a virtual entry, even if only one of them opens.
        if (Path.find('\n') != std::string_view::npos) return OpenFolderSet(NonEmptyLines(Path), false);
        return ResolveFolderPath(Path, {}, false);
    }

    int32_t ResolveFolderPath(std::string_view Path, std::string_view GroupID, bool Nested) {
        // Special names branch off before any row is read. Nested tells them that a surrounding
        // set is collecting members and will finish the virtual entry itself.
        if (IsVirtualFolderPath(S, Path)) return ResolveSpecialFolder(Path, Nested);
        S.LastError = 4;
        std::string rest(Path);
        int32_t master = FindMaster(rest, GroupID);
        std::string row;
        // A path that names just a group leaves rest empty. That is no folder, so found stays
        // false and only the owner lookup below can still answer it.
        bool found = master >= 0 && !rest.empty() &&
                     ReadFolderRow(S.GroupSessions[static_cast<size_t>(master)].GroupID, rest, FolderEntryColumns, row);
        if (!found) {
            // Second attempt, only for a "~" path without a given group: the owner's group is
            // added to the session and the title search repeated.
            if (!FOpenOwnerGroups || !IsOwnerPath(Path) || !GroupID.empty()) return -1;
            std::string address(Path.substr(1));
            // Cuts at the first "\": from "~" + address + "\Plans\Old" only the address remains.
            // Without a "\" find gives npos and the text stays whole.
            address = address.substr(0, address.find('\\'));
            const std::string own = GetOwnGroupID({}, address);
            if (own.empty()) return -1;
            OpenGroupSessions(S, S.SessionID, own, "~" + address, 0);
            // The search restarts from the full path, because the group just opened carries "~" +
            // address as its title, and FindGroupByTitle strips that from rest.
            rest = std::string(Path);
            master = FindGroupByTitle(S, rest, false, false, {});
            if (master < 0) return -1;
            // Only the owner's group was named. It is open now, but there is no folder entry to
            // return. The value is negative, so a set skips it like a failure.
            if (rest.empty()) return OwnerGroupOnly;
            if (!ReadFolderRow(S.GroupSessions[static_cast<size_t>(master)].GroupID, rest, FolderEntryColumns, row))
                return -1;
        }
        return AppendFolderEntry(master, rest, row);
    }

private:
    // The entry that holds the folder; Path becomes the path inside it.
    int32_t FindMaster(std::string& Path, std::string_view GroupID) {
        // With a group id the path is already relative to that group, so no title is searched and
        // Path stays unchanged. Folder entries are passed over because they share the GroupID of
        // their group.
        if (!GroupID.empty()) {
            for (size_t i = 0; i < S.GroupSessions.size(); ++i)
                if (S.GroupSessions[i].GroupID == GroupID && S.GroupSessions[i].GroupType != gtFolder)
                    return static_cast<int32_t>(i);
            // The session has no entry for the group yet, so one is added that starts with
            // read-only rights. AppendFolderEntry then asks for the rights of the folder itself
            // unless the entry has Owner.
            TGroupRights readOnly;
            SetGroupRights(readOnly, 0, false);
            const int32_t index = AddGroupSession(S, GroupID, GetGroupOwnerID(GroupID), readOnly);
            S.GroupSessions[static_cast<size_t>(index)].GroupType = gtGroup;
            return index;
        }
        std::string rest = Path;
        const int32_t index = FindGroupByTitle(S, rest, false, false, {});
        // A path that begins with no group title belongs to the primary entry, index 0, and is
        // used whole.
        if (index < 0) return S.GroupSessions.empty() ? -1 : 0;
        Path = rest;
        return index;
    }

    int32_t AppendFolderEntry(int32_t Master, const std::string& Path, const std::string& Row) {
        // The copy brings along the master's group, rights and settings. What belongs to a single
        // folder or to a virtual entry is set or cleared below, so that nothing of the master's
        // passes for the folder's.
        const int32_t index = AppendCopy(S, Master);
        TGroupSession& entry = S.GroupSessions[static_cast<size_t>(index)];
        entry.GroupType = gtFolder;
        entry.GroupFolder = Path;
        entry.GroupFolderMaster = Master;
        entry.Folders.clear();
        entry.VirtualFolder = false;
        entry.VirtualGALFolder = false;
        entry.ItemCacheID.clear();
        entry.ItemCacheGroupSessionID.clear();
        // Owner rights hold for the whole group and are kept. Otherwise the folder's own rights
        // replace the copied ones, and without FolderRead the entry is removed again, so a refused
        // folder leaves no entry behind.
        if (!entry.Rights.Owner) {
            TGroupRights rights;
            // The group id is copied and the entry indexed anew after the call, so the code does
            // not rely on the reference should GetFolderRights change the vector.
            const std::string groupID = entry.GroupID;
            if (!GetFolderRights(S, groupID, Path, rights)) {
                S.LastError = 2;
                CloseGroupSessionEntry(S, index);
                return -1;
            }
            if (!rights.FolderRead) {
                S.LastError = 3;
                CloseGroupSessionEntry(S, index);
                return -1;
            }
            S.GroupSessions[static_cast<size_t>(index)].Rights = rights;
        }
        ApplyFolderRow(S.GroupSessions[static_cast<size_t>(index)], Row);
        // Has to follow ApplyFolderRow, which sets FolderFilesPath from the row. The sync is
        // skipped when the session carries SessionFlagNoFilesSync or no hook is installed.
        const TFolderFilesHooks hooks = ReadFilesHooks();
        if (S.GroupSessions[static_cast<size_t>(index)].FolderFilesPath && (S.Flags & SessionFlagNoFilesSync) == 0 &&
            hooks.SyncFilesFolder)
            hooks.SyncFilesFolder(S, index);
        return index;
    }

    int32_t OpenFolderSet(const std::vector<std::string>& Paths, bool ReadOnly) {
        // A path that cannot be opened is skipped and the others still form the set. If none
        // opens, FVirtual remains -1 and that is the answer.
        for (const std::string& path : Paths) {
            const int32_t member = ResolveFolderPath(path, {}, true);
            // A special name adds its members itself.
            if (member >= 0 && member != FVirtual) AddVirtualFolderMember(member, false);
        }
        FinishVirtual(ReadOnly);
        return FVirtual;
    }

    void AddVirtualFolderMember(int32_t Member, bool GAL) {
        // The first member serves as the template: the virtual entry is a copy of it, so its
        // folder type and other fields stand for the whole set. Its rights are saved here for
        // FinishVirtual. Later members add only a Folders element.
        if (FVirtual < 0) {
            FVirtual = AppendCopy(S, Member);
            TGroupSession& v = S.GroupSessions[static_cast<size_t>(FVirtual)];
            v.VirtualFolder = true;
            v.VirtualGALFolder = GAL;
            v.Folders.clear();
            v.ItemCacheID.clear();
            v.ItemCacheGroupSessionID.clear();
            FRights = S.GroupSessions[static_cast<size_t>(Member)].Rights.Value;
        }
        // Read only after the block above, since AppendCopy can move the entries. The member is
        // recorded by its session id, not its index, and stays open as an entry of its own.
        const TGroupSession& m = S.GroupSessions[static_cast<size_t>(Member)];
        S.GroupSessions[static_cast<size_t>(FVirtual)].Folders.push_back({m.GroupFolder, m.GroupID, m.GroupSessionID});
    }

    // The first member's rights without Owner and Admin, or read-only.
    void FinishVirtual(bool ReadOnly) {
        if (FVirtual < 0) return;
        TGroupSession& v = S.GroupSessions[static_cast<size_t>(FVirtual)];
        // The rights of later members are not merged in. Admin is cleared both as a field and as a
        // bit of Value, because the two are stored separately.
        SetGroupRights(v.Rights, ReadOnly ? 0 : FRights, false);
        v.Rights.Admin = false;
        v.Rights.Value &= ~RightAdmin;
    }

    // The rows of the group session OpenFolder was called from, read once.
    const std::vector<std::string>& FolderListRows() {
        if (!FListRead) {
            // Set before the read, so a list that could not be parsed counts as read and gives no
            // rows from then on.
            FListRead = true;
            std::string list = GetFolderList(FStart, {});
            if (ParseResultHeader(list, FHeader)) FRows = NonEmptyLines(list);
        }
        return FRows;
    }

    int32_t ResolveSpecialFolder(std::string_view Path, bool Nested) {
        // The part after "#" is the folder type: "@@ALL@@#E" gives name "@@ALL@@" and type "E".
        // Without "#" the name is the whole path and the type is empty.
        const size_t hash = Path.find('#');
        const std::string name(Path.substr(0, hash));
        const std::string type = hash == std::string_view::npos ? std::string() : std::string(Path.substr(hash + 1));
        const bool gal = name == "@@GAL@@";
        if (gal) {
            for (size_t i = 0; i < S.GroupSessions.size(); ++i) {
                const TGroupSession& e = S.GroupSessions[i];
                // The virtual entry under construction is left out: it may itself be marked as a
                // GAL entry, and a set must not take its members from itself.
                if (!e.VirtualFolder || !e.VirtualGALFolder || static_cast<int32_t>(i) == FVirtual) continue;
                // On its own, the name answers with the GAL entry the session already has, without
                // a query. Inside a set, that entry's members are added to the set being built.
                if (!Nested) return static_cast<int32_t>(i);
                // Copied because adding a member can append to GroupSessions, which would leave e
                // and its Folders dangling during the loop.
                const TVirtualFolders members = e.Folders;
                for (const TVirtualFolder& m : members) {
                    const int32_t index = IndexOf(S, m.GroupSessionID);
                    if (index >= 0) AddVirtualFolderMember(index, false);
                }
                return FVirtual;
            }
            std::string result;
            if (!QueryToResult(GALFoldersSQL, nullptr, false, result)) return -1;
            THeaderIndexList header;
            if (!ParseResultHeader(result, header)) return -1;
            for (const std::string& line : NonEmptyLines(result)) {
                const std::string id = GetResultField(line, "fdr_id", header);
                // Skipping ids that are special names keeps a row from leading the resolution back
                // into this method.
                if (id.empty() || IsVirtualFolderPath(S, id)) continue;
                // FDR_ID is a path inside its group, so the group id goes with it. The folder list
                // rows used further down hold paths that name their group, and are resolved
                // without one.
                const int32_t member = ResolveFolderPath(id, GetResultField(line, "fdrgrp_id", header), true);
                if (member >= 0) AddVirtualFolderMember(member, true);
            }
            // In a set, OpenFolderSet calls FinishVirtual after the last line, so it is left out
            // here.
            if (!Nested) FinishVirtual(/*ReadOnly=*/true);
            return FVirtual;
        }
        // The stored lower-case name is not special to IsVirtualFolderPath, so this call takes the
        // ordinary row path and cannot recurse again.
        if (name == "@@TRASH@@") return ResolveFolderPath(TrashFolderName, {}, Nested);
        const bool isDefault = name == "@@DEFAULT@@";
        const bool isAll = name == "@@ALL@@";
        const bool isPersonal = name == "@@PERSONAL@@";
        const bool isPublic = name == "@@PUBLIC@@";
        if (isDefault || isAll || isPersonal || isPublic) {
            // These four names need a type: "@@DEFAULT@@" alone opens nothing, while
            // "@@DEFAULT@@#E" looks for the default folder of type "E".
            if (type.empty()) return -1;
            const std::vector<std::string>& rows = FolderListRows();
            const std::string primaryGroup = S.GroupSessions.empty() ? std::string() : S.GroupSessions[0].GroupID;
            for (const std::string& line : rows) {
                const std::string id = GetResultField(line, "fdr_id", FHeader);
                if (id.empty() || IsVirtualFolderPath(S, id)) continue;
                if (GetResultField(line, "fdrtype", FHeader) != type) continue;
                const std::string group = GetResultField(line, "fdrgrp_id", FHeader);
                if (isDefault && GetResultField(line, "fdr_default", FHeader) != "1") continue;
                // The group of entry 0 separates the two names: personal takes its folders alone,
                // public takes those of other groups that have a global group session.
                if (isPersonal && group != primaryGroup) continue;
                if (isPublic && (group == primaryGroup || !HasGlobalGroupSession(S, group))) continue;
                const int32_t member = ResolveFolderPath(id, {}, true);
                if (member >= 0) AddVirtualFolderMember(member, false);
                // Stops at the first default folder of the type, whether or not it could be
                // opened.
                if (isDefault) break;
            }
            if (FVirtual < 0) return -1;
            if (!Nested) FinishVirtual(false);
            TGroupSession& v = S.GroupSessions[static_cast<size_t>(FVirtual)];
            // Keeps the special name the members came from and the session's FolderRefresh value
            // of this moment with the virtual entry.
            v.GroupInitFolder = std::string(Path);
            v.GroupFolderRefresh = S.FolderRefresh;
            return FVirtual;
        }
        if (!S.Resources) return -1;
        return ResolveResourceFolder(Path, Nested);
    }

    int32_t ResolveResourceFolder(std::string_view Path, bool Nested) {
        // Default folder of the given type in the group at index i, taken from that group's own
        // folder list; empty when the list cannot be parsed.
        auto defaultFolder = [&](size_t i, std::string_view type) {
            std::string list = GetFolderList(S.GroupSessions[i].GroupSessionID, {});
            THeaderIndexList header;
            if (!ParseResultHeader(list, header)) return std::string();
            TAnsiStringList rows;
            rows.SetText(list);
            return GetDefaultFolderID(rows, header, type);
        };
        const size_t cut = Path.find('\\');
        // With a "\", the rest must equal the default "E" folder of a resource group. The first
        // group that matches decides, and its id is passed on because the name alone does not tell
        // which resource is meant.
        if (cut != std::string_view::npos) {
            const std::string name(Path.substr(cut + 1));
            for (size_t i = 0; i < S.GroupSessions.size(); ++i) {
                if (S.GroupSessions[i].GroupType != gtResource) continue;
                if (defaultFolder(i, "E") == name) return ResolveFolderPath(name, S.GroupSessions[i].GroupID, Nested);
            }
            return -1;
        }
        // Without a "\", the default "C" folders of the resource groups are opened together. A
        // group titled "Room 1" with the folder "Contacts" gives the line "Room 1\Contacts", which
        // OpenFolderSet resolves by title. Resources without such a folder are left out.
        std::vector<std::string> lines;
        for (size_t i = 0; i < S.GroupSessions.size(); ++i) {
            if (S.GroupSessions[i].GroupType != gtResource) continue;
            const std::string folder = defaultFolder(i, "C");
            if (!folder.empty()) lines.push_back(S.GroupSessions[i].GroupTitle + "\\" + folder);
        }
        if (lines.empty()) return -1;
        return OpenFolderSet(lines, /*ReadOnly=*/true);
    }

    TGWSessionObject& S;
    std::string FStart;
    bool FOpenOwnerGroups;
    // The one virtual entry of this resolver, -1 until a first member is added. Nested special
    // names add to the same entry, so sets stay flat.
    int32_t FVirtual = -1;
    uint32_t FRights = FullRights;
    bool FListRead = false;
    // Column positions for FRows, valid once FolderListRows has run.
    THeaderIndexList FHeader;
    std::vector<std::string> FRows;
};

// The entry whose group a path names when called on EntryIndex: on the
// primary entry the group whose title begins the path (Path shortened),
// else EntryIndex with the path whole.
int32_t FindPathMaster(const TGWSessionObject& Session, int32_t EntryIndex, std::string& Path) {
    // Title prefixes count only on the primary entry. On any other entry the path is taken as
    // lying inside that entry's group, even if it begins like a title.
    if (EntryIndex != 0) return EntryIndex;
    std::string rest = Path;
    const int32_t index = FindGroupByTitle(Session, rest, false, false, {});
    if (index < 0) return 0;
    Path = rest;
    return index;
}

bool NoticesOn() { return MailSettings().GroupwareNotifications != 0; }

// A last segment that names one disk folder inside its parent: "." and ".."
// would name the parent or leave it, "/" another folder, control bytes no
// name a client could show.
bool IsDiskFolderSegment(std::string_view Leaf) {
    // "." and ".." are refused only as whole names; "..a" or "a.b" pass.
    if (Leaf.empty() || Leaf == "." || Leaf == "..") return false;
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
    // negative and count as control bytes. A "\" cannot occur, since LeafName cuts after the last
    // one.
    for (const char c : Leaf)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// A files folder added below a mapped one gets its disk folder, the
// parent's disk path and the last segment, and FdrParam's "path" and "sync"
// 2 in RowText. False for a segment that names no folder inside the parent.
bool MapFilesSubFolder(std::string_view GroupID, const std::string& Path, std::string_view FolderType,
                       std::string& RowText) {
    // True here and in the next checks means there is nothing to map: another type, a top-level
    // folder, a missing parent row or a parent without a synchronized disk path. RowText then
    // stays as it came.
    if (FolderType != "F") return true;
    const std::string parent = ParentPath(Path);
    std::string row;
    if (parent.empty() || !ReadFolderRow(GroupID, parent, FolderEntryColumns, row)) return true;
    // ApplyFolderRow reads into a TGroupSession, so a temporary one takes the fields without
    // touching the session's entries.
    TGroupSession probe;
    probe.GroupType = gtFolder;
    ApplyFolderRow(probe, row);
    if (!probe.FolderFilesPath || (probe.FolderFilesSync != 1 && probe.FolderFilesSync != 2)) return true;
    const std::string leaf = LeafName(Path);
    if (!IsDiskFolderSegment(leaf)) return false;
    // A parent whose disk folder became a link would have the folder made
    // where the link leads.
    if (!TSyncFilesClass::MappedInside(GroupID, parent, probe.FolderFilesSync, probe.FolderFilesFullPath))
        return false;
    // The parent's path already ends in "\": "D:\Docs\" and the leaf "Plans" give "D:\Docs\Plans\"
    // as the disk folder.
    const std::string disk = probe.FolderFilesFullPath + leaf + "\\";
    TSyncFilesClass::CreateFolder(disk);
    std::string params = FolderParamValue(RowText, "FdrParam");
    // "path" and "sync" pairs sent by the caller are dropped first, so the values derived from the
    // parent are the only ones in FdrParam.
    params = DropRowParam(DropRowParam(params, "path"), "sync");
    params += "path=" + URLEncode(disk) + "&sync=2";
    // Encoded twice on purpose: disk is a value inside params, and params is itself a value inside
    // RowText. The "&" and "=" of params would otherwise split RowText into extra pairs.
    RowText = DropRowParam(RowText, "FdrParam") + "FdrParam=" + URLEncode(params) + "&";
    return true;
}

} // namespace

// ---- Opening ----------------------------------------------------------------------------

bool IsVirtualFolderPath(const TGWSessionObject& Session, std::string_view Path) {
    // The comparison is case-sensitive: "@@TRASH@@" is a special name, while "@@trash@@" and
    // "@@mycard@@" are paths that ReadFolderRow answers. "Resources" counts as special only in a
    // session with Resources set.
    if (StartsWith(Path, "@@"))
        return !StartsWith(Path, "@@resources@@") && !StartsWith(Path, TrashFolderName) &&
               !StartsWith(Path, MyCardFolderName);
    return Session.Resources && (Path == "Resources" || StartsWith(Path, "Resources\\"));
}

bool OpenFolder(std::string_view GroupSessionID, std::string_view Path, bool OpenOwnerGroups,
                std::string& FolderSessionID) {
    // An unknown group session answers empty: an id that names no folder
    // must not pass for an opened one.
    FolderSessionID.clear();
    TGWSessionRef session;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, session, index)) return false;
    session->LastError = 5;
    if (Path.empty()) return false;
    int32_t opened = -1;
    try {
        // The resolver lives for one call, so its folder list and virtual entry are never shared
        // between two openings.
        TFolderResolver resolver(*session, index, OpenOwnerGroups);
        opened = resolver.Open(Path);
    } catch (const std::exception& e) {
        LogDBError(e.what());
        opened = -1;
    }
    // Success without a folder entry: the owner's group was opened, and "1" is returned in place
    // of an entry id.
    if (opened == OwnerGroupOnly) {
        FolderSessionID = "1";
        return true;
    }
    if (opened < 0) return false;
    FolderSessionID = session->GroupSessions[static_cast<size_t>(opened)].GroupSessionID;
    return true;
}

bool CloseFolder(std::string_view FolderSessionID) { return CloseGroupSession(FolderSessionID); }

std::string GetGroupFolderInfo(std::string_view FolderSessionID, bool Reread) {
    TGWSessionRef session;
    int32_t index = -1;
    if (!GetGroupSession(FolderSessionID, session, index)) return std::string();
    TGroupSession& entry = session->GroupSessions[static_cast<size_t>(index)];
    const bool folder = entry.GroupType == gtFolder;
    // A folder entry takes its group kind and display prefix from its master; any other entry is
    // its own master. An index outside the vector falls back to an ordinary group and the primary
    // entry.
    const int32_t master = folder ? entry.GroupFolderMaster : index;
    const bool masterValid = master >= 0 && static_cast<size_t>(master) < session->GroupSessions.size();
    const TGroupType masterType = masterValid ? session->GroupSessions[static_cast<size_t>(master)].GroupType : gtGroup;
    // With Reread the stored row refreshes the entry. If the row cannot be read, the fields
    // already held are reported.
    if (Reread && folder && masterType != gtResource) {
        std::string row;
        if (ReadFolderRow(entry.GroupID, entry.GroupFolder, FolderEntryColumns, row)) ApplyFolderRow(entry, row);
    }
    const std::string display = GetGroupFolderPath(*session, masterValid ? master : 0, entry.GroupFolder);
    // The parent comes from the display path, so it can be a group title: "Team\Plans" gives
    // "Team", and "Plans" gives an empty parent.
    const size_t cut = display.rfind('\\');
    const std::string parent = cut == std::string::npos ? std::string() : display.substr(0, cut);
    // 0 for the session's own folders, those of resources and entries that are no folder; 1 when
    // the master is a global group; 2 for other shared folders.
    int32_t shared = 0;
    if (folder && masterType != gtResource && !entry.Rights.Owner)
        shared = masterValid && session->GroupSessions[static_cast<size_t>(master)].GroupGlobal ? 1 : 2;
    session->LastError = 2;
    const std::string owner = entry.Rights.Owner ? session->Email : GetGroupOwner(entry.GroupID, /*WantAddress=*/true);
    // One header line and one row. The values below must follow the order of these columns, each
    // encoded and closed by "&".
    std::string out = "FDR_ID&FDR_PARENT&Fdr_Created&Fdr_Default&FdrType&FdrParam&FdrShared&FdrOwner&\r\n";
    out += URLEncode(display) + "&" + URLEncode(parent) + "&" + std::to_string(entry.FolderCreated) + "&" +
           (entry.FolderDefault ? "1" : "0") + "&" + URLEncode(entry.FolderType) + "&" + URLEncode(entry.FolderParam) +
           "&" + std::to_string(shared) + "&" + URLEncode(owner) + "&\r\n";
    return out;
}

// ---- Adding and deleting ----------------------------------------------------------------

bool AddFolder(std::string_view GroupSessionID, std::string_view Path, std::string_view FolderType,
               std::string_view RowText) {
    TGWSessionRef session;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, session, index)) return false;
    TGWSessionObject& s = *session;
    s.LastError = 5;
    try {
        std::string path(Path);
        // Kept because FindPathMaster may shorten path, while the "~" checks and SubscribeGroup
        // need the owner's path as it was given.
        const std::string original = path;
        if (index == 0 && path == "Resources") return false;
        const int32_t master = FindPathMaster(s, index, path);
        const bool ownerPath = index == 0 && IsOwnerPath(original);
        std::string groupID;
        // If the owner already has the folder, the call subscribes the session to it and creates
        // nothing. For an address alone OwnerFolderExists is true as well.
        if (ownerPath && OwnerFolderExists(original.substr(1)))
            return SubscribeGroup(s.SessionID, original.substr(1), {}, groupID) && !groupID.empty();
        if (path.empty() || IsReservedName(LeafName(path))) return false;
        const TGroupSession& m = s.GroupSessions[static_cast<size_t>(master)];
        const std::string group = m.GroupID;
        if (!m.Rights.Owner) {
            TGroupRights rights;
            // The new folder has no rights of its own yet, so FolderWrite on its parent decides.
            if (!GetFolderRights(s, group, ParentPath(path), rights) || !rights.FolderWrite) {
                s.LastError = 3;
                return false;
            }
        }
        std::string rowText(RowText);
        // Must come before WriteFolderRow, because it puts the disk path into the row text that is
        // written.
        if (!MapFilesSubFolder(group, path, FolderType, rowText)) return false;
        s.LastError = 4;
        if (!WriteFolderRow(&s, group, path, /*MakeDefault=*/false, rowText, FolderType)) return false;
        if (NoticesOn())
            SendItemNotice(s, stCalendar, GetGroupOwner(group, /*WantAddress=*/true), naAdd, ntFolder,
                           path + ";" + std::string(FolderType));
        NotifyGroupSessions(s, group, GroupNoticeRefresh, false, {}, {});
        // The folder did not exist at the first check but may now, having just been written to the
        // owner's group. The session is then subscribed to it, and the answer is that of the
        // subscription.
        if (ownerPath && OwnerFolderExists(original.substr(1)))
            return SubscribeGroup(s.SessionID, original.substr(1), {}, groupID) && !groupID.empty();
        return true;
    } catch (const std::exception& e) {
        LogDBError(e.what());
        return false;
    }
}

bool DeleteGroupFolder(std::string_view GroupSessionID, std::string_view Path, int32_t Flags) {
    TGWSessionRef session;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, session, index) || Path.empty()) return false;
    TGWSessionObject& s = *session;
    try {
        std::string path(Path);
        int32_t master = index;
        if (index == 0) {
            std::string rest = path;
            master = FindGroupByTitle(s, rest, false, false, {});
            // A "~" path that matches no title is tried again without its "~". If that fails too,
            // the path is taken whole in the primary entry's group.
            if (master < 0 && IsOwnerPath(path)) {
                rest = path.substr(1);
                master = FindGroupByTitle(s, rest, false, false, {});
            }
            if (master < 0) {
                master = 0;
            } else {
                path = rest;
            }
        }
        s.LastError = 5;
        const TGroupSession& m = s.GroupSessions[static_cast<size_t>(master)];
        // Deleting the subscribed folder itself, or something above it, ends the subscription and
        // leaves the owner's folder alone. The test goes by length: with the link folder "Plans"
        // (5 characters), "Plans" unsubscribes, while "Plans\Old" (9) goes on to a real deletion.
        if (m.GroupSubscribed && ((m.GroupLinkFolder.empty() && path.empty()) ||
                                  (!m.GroupLinkFolder.empty() && m.GroupLinkFolder.size() >= path.size())))
            return UnsubscribeGroup(GroupSessionID, Path);
        // Comes after the subscription check, where an empty path is valid and means the whole
        // subscribed group.
        if (path.empty()) return false;
        const std::string group = m.GroupID;
        if (!m.Rights.Owner) {
            TGroupRights rights;
            if (!GetFolderRights(s, group, path, rights) || !rights.FolderDelete) {
                s.LastError = 3;
                return false;
            }
        }
        // The mapped root of a file-system folder stays; a folder mirrored
        // below it takes its disk folder along.
        std::string row, diskFolder;
        // Read before the deletion, because the disk path is stored in the row that
        // DeleteFolderTree removes.
        if (ReadFolderRow(group, path, FolderEntryColumns, row)) {
            TGroupSession probe;
            probe.GroupType = gtFolder;
            ApplyFolderRow(probe, row);
            if (probe.FolderFilesPath && probe.FolderFilesSync == 1) return false;
            // Only a disk folder still inside its root: one replaced by a
            // link would have the files it leads to deleted.
            if (probe.FolderFilesPath && probe.FolderFilesSync == 2 && (Flags & FolderDeleteKeepDisk) == 0 &&
                TSyncFilesClass::MappedInside(group, path, 2, probe.FolderFilesFullPath))
                diskFolder = probe.FolderFilesFullPath;
        }
        s.LastError = 4;
        // FolderDeleteKeepDisk has done its work above and is masked out; only the bits
        // DeleteFolderTree declares are passed on.
        if (!DeleteFolderTree(s, master, path, Flags & (FolderDeleteKeepRights | FolderDeleteKeepRow | FolderDeleteNoTrash)))
            return false;
        // Runs only after the tree deletion succeeded, so a refused or failed one keeps the files
        // on disk.
        if (!diskFolder.empty()) TSyncFilesClass::DeleteFolder(diskFolder);
        if (NoticesOn())
            SendItemNotice(s, stCalendar, GetGroupOwner(group, /*WantAddress=*/true), naDelete, ntFolder, path);
        NotifyGroupSessions(s, group, GroupNoticeRefresh, false, {}, {});
        return true;
    } catch (const std::exception& e) {
        LogDBError(e.what());
        return false;
    }
}

// ---- Items of virtual folders -----------------------------------------------------------

bool IsEventFolderType(std::string_view FolderType) { return FolderType != "C" && FolderType != "L"; }

// The table names that belong to the two item kinds; they go into the SQL text as they stand.
std::string_view ItemTableName(bool Events) { return Events ? "Event" : "ContactItem"; }

bool IsEventItem(std::string_view FolderType, std::string_view GroupID, std::string_view ItemID) {
    // Outside the trash the folder type settles the kind without a query. The trash (type "U")
    // holds both kinds, so there the item itself is looked up.
    if (FolderType != "U") return IsEventFolderType(FolderType);
    bool found = false;
    const std::vector<std::string> row =
        FirstRow(Format(ItemClassSQL, {EscapeSQLString(GroupID), MakeAndClause("ITM_ID='" + EscapeSQLString(ItemID) + "'", false)}),
                 {"ItmClass"}, found);
    // No contact row with this id in the group means the item is taken for an event. A failed
    // query ends here too.
    if (!found) return true;
    // Item classes use the same letters as folder types: "C" and "L" are contacts, anything else
    // is an event.
    return IsEventFolderType(row[0]);
}

bool ResolveVirtualItemGroup(TGWSessionObject& Session, int32_t& Index, std::string_view ItemID) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size() || ItemID.empty()) return false;
    TGroupSession& entry = Session.GroupSessions[static_cast<size_t>(Index)];
    if (!entry.VirtualFolder) return false;
    // The entry remembers the last item and its member, so repeated calls for the same item need
    // no query. A different id or an emptied cache looks it up again.
    if (entry.ItemCacheID != ItemID || entry.ItemCacheGroupSessionID.empty()) {
        // The virtual entry's type is that of its first member, so one table is searched for the
        // whole set.
        const int32_t kind = IsEventFolderType(entry.FolderType) ? ItemKindEvents : ItemKindContacts;
        const std::string upper(ItemPrefix(kind, true));
        const std::string mixed(ItemPrefix(kind, false));
        bool found = false;
        // For events the query reads SELECT EVNGRP_ID, EvnFolder FROM Event WHERE EVN_ID = '...'.
        // The temporary strings behind the c_str() pointers live until the end of this full
        // expression, so they outlast the call.
        const std::vector<std::string> row =
            FirstRow(Format(ItemGroupAndFolderSQL, {upper, mixed, std::string(ItemTableName(kind == ItemKindEvents)),
                                                    upper, EscapeSQLString(ItemID)}),
                     {(upper + "GRP_ID").c_str(), (mixed + "Folder").c_str()}, found);
        if (!found) return false;
        const TVirtualFolder* member = nullptr;
        // Both group and folder must match, since folders of different groups can have the same
        // path. An item outside the members is refused and the cache stays as it was.
        for (const TVirtualFolder& f : entry.Folders)
            if (f.GroupID == row[0] && f.GroupFolder == row[1]) {
                member = &f;
                break;
            }
        if (!member) return false;
        entry.ItemCacheID = std::string(ItemID);
        entry.ItemCacheGroupSessionID = member->GroupSessionID;
    }
    // Looked up on each call, cached or not, because the member may have been closed or moved to
    // another index since. Index changes only on success.
    const int32_t member = IndexOf(Session, entry.ItemCacheGroupSessionID);
    if (member < 0) return false;
    Index = member;
    return true;
}

void ClearItemCache(TGWSessionObject& Session, std::string_view ItemID) {
    // Goes through all entries, since several virtual entries can have cached the same item. The
    // next ResolveVirtualItemGroup for it then reads its group and folder anew.
    for (TGroupSession& e : Session.GroupSessions)
        if (e.ItemCacheID == ItemID) {
            e.ItemCacheID.clear();
            e.ItemCacheGroupSessionID.clear();
        }
}

// ---- Start-up ---------------------------------------------------------------------------

void SetFolderFilesHooks(const TFolderFilesHooks& Hooks) {
    // Replaces both the old hooks as a whole. A folder opening that has already copied them
    // finishes with the old ones.
    std::lock_guard<std::mutex> lock(FilesHookLock);
    FilesHooks = Hooks;
}

namespace {

// Folder storage opens each folder of a tree it deletes as a folder entry.
int32_t OpenFolderForStorage(TGWSessionObject& Session, std::string_view DisplayPath) {
    if (Session.GroupSessions.empty() || DisplayPath.empty()) return -1;
    try {
        // Resolves from the primary entry, as display paths are written from there, and opens no
        // owner groups. ResolveFolderPath is called directly, so a line feed does not turn the
        // path into a set.
        TFolderResolver resolver(Session, 0, false);
        const int32_t index = resolver.ResolveFolderPath(DisplayPath, {}, false);
        return index >= 0 ? index : -1;
    } catch (const std::exception& e) {
        // An exception becomes -1, the answer the hook has for a folder that could not be opened,
        // and does not reach the deletion that called it.
        LogDBError(e.what());
        return -1;
    }
}

} // namespace

void InitGWFoldersUnit() {
    TFolderItemHooks hooks;
    // From here on DeleteFolderTree can open folders through this unit's resolver.
    hooks.OpenFolder = OpenFolderForStorage;
    SetFolderItemHooks(hooks);
}

void FiniGWFoldersUnit() {
    // Empty structs set every hook to null, so neither storage nor folder opening calls into a
    // unit that has been shut down.
    SetFolderItemHooks({});
    SetFolderFilesHooks({});
}

} // namespace corvane
