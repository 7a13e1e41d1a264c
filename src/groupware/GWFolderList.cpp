#include "groupware/GWFolderList.h"

#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "accounts/GroupMembership.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWHelperFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLookups.h"
#include "groupware/GWTransactions.h"
#include "lib/ApiResultTable.h"
#include "lib/MailAddresses.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "platform/Format.h"
#include "platform/SysUtils.h"
#include "platform/TimeZone.h"
#include "runtime/DBInterface.h"
#include "runtime/DBTypes.h"

namespace corvane {

const TStandardFolder StandardFolders[StandardFolderCount] = {
    {"Calendar", "E"}, {"Tasks", "T"}, {"Journal", "J"}, {"Notes", "N"}, {"Contacts", "C"}, {"Files", "F"},
};

namespace {

// The folder columns of every listing; FDR_ID first, as the readers expect.
constexpr const char* FolderColumns =
    "FDR_ID, FDRGRP_ID, FDR_PARENT, Fdr_Created, FdrType, Fdr_Default, FdrParam, FdrGAL, FdrHAB";

// Arguments: the select list's tail (extra and added columns), the escaped group id.
constexpr const char* OwnFoldersSQL = "SELECT %s%s FROM Folders WHERE FDRGRP_ID = '%s' ORDER BY FDR_ID";
// One row per folder and access entry (a folder without entries gives one
// row with empty access columns), adjacent per folder, parents first: a
// parent's path is a prefix of its children's and sorts before them.
// Arguments: the folder columns, the select list's tail, the escaped group id.
constexpr const char* GroupFoldersWithRightsSQL =
    "SELECT %s%s, FrtEmail, FrtRight FROM Folders LEFT JOIN FolderRights ON FRTGRP_ID = FDRGRP_ID "
    "AND FRTFDR_ID = FDR_ID WHERE FDRGRP_ID = '%s' ORDER BY FDR_ID, FRT_ID";
// Arguments: the escaped group id, the escaped type.
constexpr const char* ClearDefaultsSQL =
    "UPDATE Folders SET Fdr_Default = 0 WHERE FDRGRP_ID = '%s' AND FdrType = '%s' AND Fdr_Default <> 0";

// The lines of a result text without their line ends; empty lines dropped.
std::vector<std::string> SplitLines(const std::string& Text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    std::string_view line;
    while (NextLine(Text, pos, line))
        if (!line.empty()) lines.emplace_back(line);
    return lines;
}

// The first Count "&"-terminated tokens of Line.
std::string FirstTokens(const std::string& Line, int32_t Count) {
    size_t pos = 0;
    for (int32_t i = 0; i < Count; ++i) {
        const size_t amp = Line.find('&', pos);
        if (amp == std::string::npos) return Line;
        pos = amp + 1;
    }
    return Line.substr(0, pos);
}

int32_t ColumnOf(const THeaderIndexList& Header, std::string_view Name) {
    for (const THeaderIndex& h : Header)
        if (h.FieldName == Name) return h.Column;
    return -1;
}

bool DefaultIsMember(std::string_view Email, std::string_view Group) {
    return IsGroupMember(Email, Group, /*UseVisited=*/true, nullptr);
}

// One folder path while a group's rows are filtered.
struct TRightObject {
    int32_t Count = 0;
    uint32_t Rights = RightsValid;
    bool InheritedRights = false;
    bool Done = false;
    int32_t FI = 0;
    int32_t Found = 0;
};

// Rank of an access entry against the session: 3 its address, 2 a group
// it is in, 1 "anyone", 0 none.
int32_t RankFolderEntry(std::string_view Entry, const TFolderRightsContext& Context) {
    const std::string bare = ExtractEmailAddress(Entry);
    if (bare.empty()) return 0;
    if (IsBracketedName(bare)) {
        const auto member = Context.IsMember ? Context.IsMember : DefaultIsMember;
        return !Context.Email.empty() && member(Context.Email, bare) ? 2 : 0;
    }
    if (bare == "anyone") return 1;
    if (!Context.Email.empty() && bare == Context.Email) return 3;
    return 0;
}

// FrtRight read at 64 bits, its low 32 bits taken: a mask stored negative
// or positive is the same mask.
uint32_t ParseRights(const std::string& Text) {
    int64_t v = 0;
    bool neg = false;
    size_t i = 0;
    if (i < Text.size() && (Text[i] == '-' || Text[i] == '+')) neg = Text[i++] == '-';
    if (i == Text.size()) return 0;
    for (; i < Text.size(); ++i) {
        if (Text[i] < '0' || Text[i] > '9') return 0;
        v = v * 10 + (Text[i] - '0');
        if (v > (int64_t{1} << 40)) return 0;
    }
    return static_cast<uint32_t>(static_cast<uint64_t>(neg ? -v : v));
}

// Adds the synthetic rows of a global or subscribed group: its root and, for
// a folder subscription, each ancestor of the subscribed folder.
void AddAncestorFolderRows(const std::string& Header, const TFolderRightsContext& Context,
                           std::vector<std::string>& Rows) {
    auto add = [&](const std::string& path, std::string_view type) {
        if (Context.AncestorCache && !Context.AncestorCache->insert(path).second) return;
        Rows.push_back(MakeFolderPlaceholderRow(Header, path, Context.GroupID, type));
    };
    if (Context.Global && !Context.Subscribed) {
        add(Context.Title, "P");
        return;
    }
    if (!Context.Subscribed) return;
    add(Context.Title, "S");
    size_t pos = 0;
    while ((pos = Context.LinkFolder.find('\\', pos)) != std::string::npos) {
        add(Context.Title + "\\" + Context.LinkFolder.substr(0, pos), "X");
        ++pos;
    }
}

std::mutex ListHookLock;
TFolderListHooks InstalledHooks;  // guarded by ListHookLock

TFolderListHooks ReadHooks() {
    std::lock_guard<std::mutex> lock(ListHookLock);
    return InstalledHooks;
}

} // namespace

void SetFolderListHooks(const TFolderListHooks& NewHooks) {
    std::lock_guard<std::mutex> lock(ListHookLock);
    InstalledHooks = NewHooks;
}

TFolderListHooks GetFolderListHooks() { return ReadHooks(); }

std::string MakeFolderPlaceholderRow(const std::string& Header, std::string_view Path, std::string_view GroupID,
                                     std::string_view Type) {
    THeaderIndexList header;
    BuildHeaderIndexList(Header, header);
    std::string row;
    for (const THeaderIndex& h : header) {
        if (h.FieldName == "fdr_id")
            row += URLEncode(Path);
        else if (h.FieldName == "fdrgrp_id")
            row += URLEncode(GroupID);
        else if (h.FieldName == "fdrtype" || h.FieldName == "grpsharetype")
            row += URLEncode(Type);
        row += '&';
    }
    return row;
}

void AddResourceFolderRow(std::string_view GroupID, std::string& Result) {
    const size_t end = Result.find('\n');
    if (end == std::string::npos) return;
    std::string header = Result.substr(0, end);
    if (!header.empty() && header.back() == '\r') header.pop_back();
    if (header.empty()) return;
    Result += MakeFolderPlaceholderRow(header, "Resources", GroupID, "C") + "\r\n";
}

bool HasSyncedFilesFolder(const std::string& Header, const std::string& Rows) {
    THeaderIndexList header;
    BuildHeaderIndexList(Header, header);
    if (header.empty()) return false;
    for (const std::string& line : SplitLines(Rows)) {
        if (GetResultField(line, "fdrtype", header) != "F") continue;
        // FdrParam holds "name=value" pairs joined by "&", each value encoded.
        const std::string param = GetResultField(line, "fdrparam", header);
        size_t pos = 0;
        while (pos <= param.size()) {
            size_t amp = param.find('&', pos);
            if (amp == std::string::npos) amp = param.size();
            const std::string pair = param.substr(pos, amp - pos);
            pos = amp + 1;
            const size_t eq = pair.find('=');
            if (eq == std::string::npos || pair.substr(0, eq) != "sync") continue;
            const std::string value = URLDecode(pair.substr(eq + 1));
            // A number: "00" is off as "0" is.
            if (StrToNum(Trim(value)) != 0) return true;
        }
    }
    return false;
}

void FilterFoldersByRights(std::string& Result, const TFolderRightsContext& Context) {
    std::vector<std::string> lines = SplitLines(Result);
    Result.clear();
    if (lines.empty()) return;
    THeaderIndexList header;
    BuildHeaderIndexList(lines[0], header);
    if (header.empty()) return;
    const int32_t emailCol = ColumnOf(header, "frtemail");
    const int32_t rightCol = ColumnOf(header, "frtright");
    // The access columns close the select list and are not listed.
    int32_t keep = static_cast<int32_t>(header.size());
    if (emailCol >= 0 && emailCol < keep) keep = emailCol;
    if (rightCol >= 0 && rightCol < keep) keep = rightCol;
    const std::string outHeader = FirstTokens(lines[0], keep);

    std::vector<std::string> out;
    if (Context.TypeFilter.empty() && !Context.Title.empty()) AddAncestorFolderRows(outHeader, Context, out);

    std::map<std::string, TRightObject> objects;
    TRightObject& root = objects[std::string()];
    root.Rights = Context.GroupRights;
    root.Done = true;  // the group itself is no row

    const std::string prefix = Context.Title.empty() ? std::string() : URLEncode(Context.Title + "\\");
    auto emit = [&](TRightObject& object) {
        if (object.Done) return;
        if ((RightsLevelToMask(object.Rights) & RightFolderLookup) == 0) return;
        object.Done = true;
        const std::string& line = lines[static_cast<size_t>(object.FI)];
        if (!Context.TypeFilter.empty() && GetResultField(line, "fdrtype", header) != Context.TypeFilter) return;
        if (!Context.LinkFolder.empty()) {
            const std::string path = GetResultField(line, "fdr_id", header);
            if (path != Context.LinkFolder &&
                !(path.size() > Context.LinkFolder.size() && path.compare(0, Context.LinkFolder.size(),
                                                                          Context.LinkFolder) == 0 &&
                  path[Context.LinkFolder.size()] == '\\'))
                return;
        }
        out.push_back(prefix + FirstTokens(line, keep));
    };

    std::string previous;
    bool havePrevious = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string path = GetResultField(lines[i], "fdr_id", header);
        if (havePrevious && previous != path) emit(objects[previous]);
        previous = path;
        havePrevious = true;

        auto found = objects.find(path);
        if (found == objects.end()) {
            TRightObject object;
            object.FI = static_cast<int32_t>(i);
            const auto parent = objects.find(ParentPath(path));
            if (parent != objects.end()) {
                object.Rights = parent->second.Rights;
                object.InheritedRights = true;
            }
            found = objects.emplace(path, object).first;
        }
        TRightObject& object = found->second;
        if (object.Done) continue;
        ++object.Count;

        const std::string entry = GetResultField(lines[i], "frtemail", header);
        if (entry.empty()) {
            emit(object);
            continue;
        }
        // The folder's own entries replace what it inherited.
        if (object.InheritedRights) {
            object.Rights = RightsValid;
            object.InheritedRights = false;
        }
        const int32_t rank = RankFolderEntry(entry, Context);
        if (rank > object.Found) {
            object.Rights = ParseRights(GetResultField(lines[i], "frtright", header));
            object.FI = static_cast<int32_t>(i);
            object.Found = rank;
            if (rank == 3) emit(object);
        }
    }
    if (havePrevious) emit(objects[previous]);

    Result = outHeader + "\r\n";
    for (const std::string& row : out) Result += row + "\r\n";
}

// ---- Database side --------------------------------------------------------------------

namespace {

// The columns every listing adds after the caller's: the subscribed folder
// and the share type.
std::string AddedColumns(std::string_view LinkFolder, std::string_view TitlePrefix, std::string_view ShareType) {
    std::string added = ",";
    if (!LinkFolder.empty())
        added += Format("'%s' As GrpLinkFolder", {EscapeSQLString(std::string(TitlePrefix) + "\\" + std::string(LinkFolder))});
    else
        added += "'' As GrpLinkFolder";
    added += "," + Format("'%s' As GrpShareType", {EscapeSQLString(ShareType)});
    return added;
}

// The folder list of one open group; see QueryGroupFolders in the header.
std::string QueryGroupFolders(TGWSessionObject& Session, int32_t EntryIndex, bool Own, std::string_view ShareType,
                              TFolderAncestorCache* AncestorCache, std::string_view TypeFilter,
                              std::string_view LinkFolder, std::string_view ExtraColumns,
                              std::string_view TitlePrefix) {
    const TGroupSession entry = Session.GroupSessions[static_cast<size_t>(EntryIndex)];
    // An entry of another owner's group (opened with the rights its access
    // entries give) lists only what those entries let the session see, as
    // the same group does under its title in the primary listing.
    if (Own && !entry.Rights.Owner) {
        Own = false;
        TitlePrefix = {};
        ShareType = entry.GroupType == gtResource ? "R" : entry.GroupGlobal ? "P" : "S";
    }
    const std::string added = AddedColumns(LinkFolder, TitlePrefix, ShareType);
    std::string result;
    if (Own) {
        auto query = [&] {
            result.clear();
            const std::string sql =
                Format(OwnFoldersSQL, {FolderColumns, std::string(ExtraColumns) + added, EscapeSQLString(entry.GroupID)});
            if (!QueryToResult(sql, nullptr, false, result)) result.clear();
        };
        query();
        if (result.empty()) return result;
        if (!Session.DefaultsChecked && entry.GroupOwner == Session.OwnerID) {
            Session.DefaultsChecked = true;
            if (EnsureDefaultFolderFlags(Session, EntryIndex, result)) query();
        }
        // Only the owner's own group gets folders made by a listing: a shared
        // group reached with read rights is never written to.
        if (ResultIsEmpty(result) && entry.GroupOwner == Session.OwnerID && !Session.OwnerID.empty()) {
            CreateDefaultFolders(Session, entry.GroupID, 0);
            query();
        }
        return result;
    }
    try {
        const std::string sql = Format(GroupFoldersWithRightsSQL,
                                       {FolderColumns, std::string(ExtraColumns) + added, EscapeSQLString(entry.GroupID)});
        if (!QueryToResult(sql, nullptr, false, result)) return std::string();
        TFolderRightsContext context;
        context.GroupID = entry.GroupID;
        context.Title = std::string(TitlePrefix);
        context.GroupRights = entry.Rights.Value;
        context.Global = entry.GroupGlobal;
        context.Subscribed = entry.GroupSubscribed;
        context.LinkFolder = std::string(LinkFolder);
        context.TypeFilter = std::string(TypeFilter);
        context.Email = Session.Email;
        context.AncestorCache = AncestorCache;
        FilterFoldersByRights(result, context);
    } catch (const std::exception& e) {
        LogDBError(e.what());
        result.clear();
    }
    return result;
}

// The rows (no header) of every other open group the session may list.
std::string ListSharedGroupFolders(TGWSessionObject& Session, std::string_view ExtraColumns) {
    TFolderAncestorCache cache;
    const TFolderListHooks hooks = ReadHooks();
    std::string rows;
    // Entries may be appended while listing (a folder list fetched on an
    // owner's behalf does not touch this session), so walk by index.
    for (size_t i = 1; i < Session.GroupSessions.size(); ++i) {
        const TGroupSession& entry = Session.GroupSessions[i];
        std::string part;
        if (entry.GroupType == gtGroup && !entry.GroupTitle.empty()) {
            const std::string groupID = entry.GroupID;
            const std::string title = entry.GroupTitle;
            const std::string link = entry.GroupLinkFolder;
            part = QueryGroupFolders(Session, static_cast<int32_t>(i), false, entry.GroupGlobal ? "P" : "S", &cache,
                                     {}, link, ExtraColumns, title);
            const size_t end = part.find('\n');
            const std::string header = end == std::string::npos ? part : part.substr(0, end);
            DropFirstLine(part, false);
            if (hooks.StartFilesSync && HasSyncedFilesFolder(header, part))
                hooks.StartFilesSync(Session, groupID, GetGroupOwner(groupID, /*WantAddress=*/true), {}, false);
        } else if (entry.GroupType == gtResource && !(hooks.HideResourceGroups && hooks.HideResourceGroups())) {
            part = QueryGroupFolders(Session, static_cast<int32_t>(i), false, "R", nullptr, "E",
                                     entry.GroupLinkFolder, ExtraColumns, "Resources");
            DropFirstLine(part, false);
        } else {
            continue;
        }
        if (part.empty()) continue;
        if (part.size() < 2 || part.compare(part.size() - 2, 2, "\r\n") != 0) part += "\r\n";
        rows += part;
    }
    return rows;
}

} // namespace

std::string GetFolderList(std::string_view GroupSessionID, std::string_view ExtraColumns) {
    TGWSessionRef session;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, session, index)) return std::string();
    std::string extra(ExtraColumns);
    if (!extra.empty()) {
        if (!SanitizeDBSQL(extra, GroupwareDBType(), GroupwareDBDetails(), false, false)) extra.clear();
        if (!extra.empty()) extra = "," + extra;
    }
    session->LastError = 4;
    std::string result;
    try {
        const TGroupSession& entry = session->GroupSessions[static_cast<size_t>(index)];
        const bool primary = entry.GroupType == gtPrimary;
        const std::string groupID = entry.GroupID;
        result = QueryGroupFolders(*session, index, /*Own=*/true, "U", nullptr, {}, {}, extra, {});
        if (primary) {
            const std::string shared = ListSharedGroupFolders(*session, extra);
            if (!shared.empty() && !result.empty()) result += shared;
        }
        if (session->Resources) AddResourceFolderRow(groupID, result);
        if (primary && session->LastSyncFolders == 0 && (session->Flags & SessionFlagNoFilesSync) == 0) {
            session->LastSyncFolders = Now();
            const TFolderListHooks hooks = ReadHooks();
            if (hooks.StartFilesSync)
                hooks.StartFilesSync(*session, groupID, GetGroupOwner(groupID, /*WantAddress=*/true), result, true);
        }
    } catch (const std::exception& e) {
        LogDBError(e.what());
    }
    return result;
}

bool EnsureDefaultFolderFlags(TGWSessionObject& Session, int32_t EntryIndex, const std::string& FolderList) {
    if (EntryIndex < 0 || static_cast<size_t>(EntryIndex) >= Session.GroupSessions.size()) return false;
    const TGroupSession& entry = Session.GroupSessions[static_cast<size_t>(EntryIndex)];
    if (entry.GroupOwner != Session.OwnerID) return false;
    const std::string groupID = entry.GroupID;
    const TDefaultFolders picked = ResolveDefaultFolders(FolderList);
    bool changed = false;
    // Clearing a type's flags and setting the new one commit together, so no
    // reader sees a type without its default.
    BeginSessionTransaction(Session);
    for (int32_t t = 0; t < GWFolderTypeCount; ++t) {
        const TDefaultFolder& folder = picked[static_cast<size_t>(t)];
        if (folder.ID.empty() || folder.IsDefault) continue;
        const std::string type(1, FolderTypeLetter(static_cast<TGWFolderType>(t)));
        Session.LastError = 4;
        ExecSessionSQL(Session, Format(ClearDefaultsSQL, {EscapeSQLString(groupID), EscapeSQLString(type)}), false);
        if (WriteFolderRow(&Session, groupID, folder.ID, /*MakeDefault=*/true, {}, type)) changed = true;
    }
    return EndSessionTransaction(Session, false) && changed;
}

bool CreateDefaultFolders(TGWSessionObject& Session, std::string_view GroupID, int32_t Flags) {
    // One transaction: of two sessions making the set at once, the second
    // one's inserts meet the first one's rows and roll back whole.
    BeginSessionTransaction(Session);
    bool ok = true;
    if ((Flags & 1) == 0)
        for (const TStandardFolder& f : StandardFolders)
            ok = WriteFolderRow(&Session, GroupID, f.Name, /*MakeDefault=*/true, {}, f.Type) && ok;
    // The first pass wrote Calendar and Contacts as defaults already; a second
    // write would insert them again, as queued rows are not seen yet.
    if ((Flags & 2) && (Flags & 1))
        for (const TStandardFolder& f : StandardFolders)
            if (std::string_view(f.Type) == "E" || std::string_view(f.Type) == "C")
                ok = WriteFolderRow(&Session, GroupID, f.Name, /*MakeDefault=*/true, {}, f.Type) && ok;
    return EndSessionTransaction(Session, false) && ok;
}

// ---- Start-up -------------------------------------------------------------------------

namespace {

bool InsertStandardFolder(TDBQuery* Query, std::string_view GroupID, const TStandardFolder& Folder,
                          const std::string& Created) {
    std::string extra;
    AppendParam(extra, "FDRGRP_ID", GroupID);
    AppendParam(extra, "FDR_PARENT", "");
    AppendParam(extra, "Fdr_Created", Created);
    AppendParam(extra, "FdrType", Folder.Type);
    AppendParam(extra, "Fdr_Default", "1");
    std::string id = Folder.Name;
    const std::string sql = BuildInsertOrUpdateSQL({}, id, "Folders", "FDR_ID", extra, /*ForceInsert=*/true, {});
    return !sql.empty() && ExecDBSQL(sql, Query);
}

// The standard folders of a new owner's group, on CreateOwner's query and
// inside its transaction, so the owner never stands without them: the group
// is new, so each is inserted; Flags bit 1 flags Calendar and Contacts again.
bool CreateOwnerDefaultFolders(std::string_view GroupID, std::string_view /*OwnerID*/, std::string_view /*Email*/,
                               int32_t Flags, void* Query) {
    TDBQuery* query = static_cast<TDBQuery*>(Query);
    if (!query) return false;
    const std::string created = std::to_string(DateTimeToUnixTime(NowUTC()));
    if ((Flags & 1) == 0) {
        for (const TStandardFolder& f : StandardFolders)
            if (!InsertStandardFolder(query, GroupID, f, created)) return false;
    }
    if (Flags & 2) {
        for (const TStandardFolder& f : StandardFolders) {
            const std::string_view type = f.Type;
            if (type != "E" && type != "C") continue;
            if ((Flags & 1) == 0) {
                const std::string sql = "UPDATE Folders SET Fdr_Default = 1 WHERE FDRGRP_ID = '" + EscapeSQLString(GroupID) +
                                        "' AND FDR_ID = '" + EscapeSQLString(f.Name) + "'";
                if (!ExecDBSQL(sql, query)) return false;
            } else if (!InsertStandardFolder(query, GroupID, f, created)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

void InitGWFolderListUnit() { SetCreateDefaultFoldersHook(CreateOwnerDefaultFolders); }

void FiniGWFolderListUnit() {
    SetCreateDefaultFoldersHook(nullptr);
    SetFolderListHooks({});
}

} // namespace corvane
