/*
 * Turns EventGroup rows into the open entries of a groupware session, and writes those rows for
 * subscriptions, titles and reminder settings. OpenGroupSessions reads the rows, follows links,
 * weighs rights and appends entries to GroupSessions; entry 0 is the primary one, and closing it
 * closes all. Paths find their entry by its title, so subscribing and unsubscribing both go
 * through the title lookups. A change is then announced: other sessions get a notice to weigh on
 * their own threads, while the caller's session is weighed at once. InitGWGroups hands the opening
 * and closing functions to the groupware hooks.
 */
#include "groupware/GWGroups.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "accounts/AddressPaths.h"
#include "accounts/GroupMembership.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWHelperNames.h"
#include "groupware/GWHelperReminders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLookups.h"
#include "groupware/GWTransactions.h"
#include "lib/AnsiStrings.h"
#include "lib/StringUnit.h"
#include "lib/URLCoding.h"
#include "platform/Format.h"
#include "platform/SysUtils.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBInterface.h"
#include "runtime/DBPlugin.h"
#include "runtime/ServerLog.h"

namespace corvane {

namespace {

// Statement templates; every "%s" receives an escaped literal.
#define GROUP_COLUMNS \
    "GRP_ID, GRPOWN_ID, GrpTitle, GrpGlobal, GrpLink, GrpLinkFolder, GrpReminderEmail, GrpRemindersDisabled"
// Group by id.
constexpr const char* GroupByIDSQL = "SELECT " GROUP_COLUMNS " FROM EventGroup WHERE GRP_ID = '%s'";
// The groups an owner sees: his own rows (own group, further groups and
// subscription rows) and every global group. The own group (neither titled
// nor a link) sorts first, so "the first own row" of a walk is that group.
constexpr const char* GroupsOfOwnerSQL = "SELECT " GROUP_COLUMNS
                                         " FROM EventGroup WHERE GRPOWN_ID = '%s' OR GrpGlobal = 1 "
                                         "ORDER BY GrpLink, GrpTitle, GRP_ID";
// The shares of an owner's groups: one row per access entry.
constexpr const char* GroupSharesSQL =
    "SELECT EventGroup.GRP_ID AS GRP_ID, EventGroup.GRPOWN_ID AS GRPOWN_ID, EventGroup.GrpTitle AS GrpTitle, "
    "EventGroup.GrpGlobal AS GrpGlobal, FolderRights.FRTFDR_ID AS FRTFDR_ID, FolderRights.FrtRight AS FrtRight, "
    "FolderRights.FrtEmail AS UsrEmail FROM EventGroup INNER JOIN FolderRights ON FolderRights.FRTGRP_ID = "
    "EventGroup.GRP_ID WHERE EventGroup.GRPOWN_ID = '%s' ORDER BY EventGroup.GRP_ID, FolderRights.FRTFDR_ID";
// The subscription rows of an owner to a group.
constexpr const char* DeleteSubscriptionSQL = "DELETE FROM EventGroup WHERE GrpLink = '%s' AND GRPOWN_ID = '%s'";
// One subscription row (of a folder, or untitled); a link row only, never a group itself.
constexpr const char* DeleteFolderSubscriptionSQL = "DELETE FROM EventGroup WHERE GRP_ID = '%s' AND GrpLink <> ''";
// Global groups with a further condition ("And ..." or empty).
constexpr const char* GlobalGroupsSQL = "SELECT GRP_ID FROM EventGroup WHERE GrpGlobal = 1 %s";
#undef GROUP_COLUMNS

// Full rights with the owner flag.
constexpr uint32_t FullRightsMask = 0x800001FF;
// The title of a resource group begins so.
constexpr std::string_view ResourcesTitle = "@@resources@@\\";

// Null means no hook. It is atomic because SetRenameLDAPGroupHook may replace it while
// SaveGroupRow loads it on another thread.
std::atomic<TRenameLDAPGroupHook> RenameLDAPGroup{nullptr};

// One EventGroup row as the walk reads it.
struct TGroupRow {
    std::string ID;
    std::string Owner;
    std::string Title;
    bool Global = false;
    // The GRP_ID of the group a subscription row points to; empty on a row that is a group itself.
    std::string Link;
    // Narrows a subscription to one folder of the linked group; empty means the whole group.
    std::string LinkFolder;
    std::string ReminderEmail;
    bool RemindersDisabled = false;
};

// The rows of a group SELECT; false when the query failed (logged).
bool ReadGroupRows(const std::string& SQL, std::vector<TGroupRow>& Rows) {
    // Cleared first, so a failed query leaves no rows of an earlier call. A failure in mid-read
    // can still leave some rows here, so callers must test the result before using them.
    Rows.clear();
    TDBThreadSessionGuard session;
    TDBQuery* query = GetDefaultDBQuery();
    if (!query) return false;
    bool ok = false;
    try {
        query->SQL().Clear();
        query->SQL().Add(SQL);
        query->Open();
        while (!query->Eof()) {
            TGroupRow& r = Rows.emplace_back();
            r.ID = Trim(query->FieldUTF8ByName("GRP_ID"));
            r.Owner = Trim(query->FieldUTF8ByName("GRPOWN_ID"));
            // Titles and link folders keep their blanks, unlike the ids and the address, because
            // they are compared character by character with paths.
            r.Title = query->FieldUTF8ByName("GrpTitle");
            r.Global = ParseDBInteger(query->FieldUTF8ByName("GrpGlobal")) != 0;
            r.Link = Trim(query->FieldUTF8ByName("GrpLink"));
            r.LinkFolder = query->FieldUTF8ByName("GrpLinkFolder");
            r.ReminderEmail = Trim(query->FieldUTF8ByName("GrpReminderEmail"));
            r.RemindersDisabled = ParseDBInteger(query->FieldUTF8ByName("GrpRemindersDisabled")) != 0;
            query->Next();
        }
        ok = true;
    } catch (const std::exception& e) {
        LogDBError(e.what(), SQL);
    }
    // Reached after success and after a caught exception alike, so the query is handed back on
    // both ways out.
    ReleaseDBQuery(query);
    return ok;
}

// An empty address matches nothing, not even another empty one; otherwise a session without an
// address would match an entry without one.
bool SameAddress(std::string_view A, std::string_view B) { return !A.empty() && LowerCaseA(A) == LowerCaseA(B); }

// The address the session's access entries are matched against: its
// account's primary address, else its own.
std::string PrimaryAddress(const TGWSessionObject& Session) {
    std::string address;
    if (!Session.User.Alias.Str().empty()) GetAccountAddress(Session.User, address);
    return address.empty() ? Session.Email : address;
}

bool SharingOn(const TGWSessionObject& Session) { return Session.Sharing; }

// Whether an access entry's address names the session: its address, a
// "[group]" it belongs to, or anyone.
bool EntryNamesSession(std::string_view Entry, const TGWSessionObject& Session) {
    // "anyone" must be written exactly so, while addresses are compared without regard to case.
    if (Entry == "anyone" || SameAddress(Entry, Session.Email)) return true;
    // The length test keeps "[]" from being looked up as a group with an empty name.
    if (Entry.size() > 2 && Entry.front() == '[' && Entry.back() == ']')
        return !Session.Email.empty() &&
               IsGroupMember(Session.Email, Entry.substr(1, Entry.size() - 2), /*UseVisited=*/false, nullptr);
    return false;
}

// The walk's text of a title: every "/" becomes "\".
std::string EntryTitle(std::string_view Title) {
    // "Sales/East" becomes "Sales\East". TitleCovers knows the backslash as its sole folder
    // boundary, so a title left with "/" would not cover a path written with "\".
    std::string t(Title);
    for (char& c : t)
        if (c == '/') c = '\\';
    return t;
}

bool TitleCovers(std::string_view Title, std::string_view Path) {
    if (Title.empty() || Path.size() < Title.size() || Path.compare(0, Title.size(), Title) != 0) return false;
    // A title ends at a folder boundary: "~jo@a.com" is no group of "~jo@a.com.au".
    return Path.size() == Title.size() || Path[Title.size()] == '\\' || Title.back() == '\\';
}

std::string RestAfterTitle(std::string_view Title, std::string_view Path) {
    std::string_view rest = Path.substr(Title.size());
    if (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
    return std::string(rest);
}

// SaveGroup for a session found; ExtraText carries code-only columns.
bool SaveGroupRow(TGWSessionObject& Session, std::string_view ID, std::string_view RowText,
                  std::string_view GroupID, std::string_view ExtraText, std::string& NewGroupID);

// Closes the session's subscribed entries of GroupID (of that link folder
// only, when one is given), last first.
void CloseSubscribedEntries(TGWSessionObject& Session, std::string_view GroupID, std::string_view LinkFolder) {
    // Runs from the end, because closing an entry moves those behind it down.
    for (int32_t i = static_cast<int32_t>(Session.GroupSessions.size()) - 1; i >= 0; --i) {
        // One close can take folder entries with it, or empty the list when entry 0 goes, so the
        // index may now lie past the end.
        if (static_cast<size_t>(i) >= Session.GroupSessions.size()) continue;
        // This reference is dead once CloseGroupSessionEntry has run, so it must not be used after
        // that call.
        const TGroupSession& g = Session.GroupSessions[static_cast<size_t>(i)];
        if (g.GroupID == GroupID && g.GroupSubscribed && (LinkFolder.empty() || g.GroupLinkFolder == LinkFolder))
            CloseGroupSessionEntry(Session, i);
    }
}

void ReopenGroupsHook(TGWSessionObject& Session) {
    // Entries stay open: another client of the owner may hold folder
    // entries of them, which a rebuild would turn into unknown ids.
    OpenGroupSessions(Session, Session.SessionID, "*", "", OpenGroupKeepEntries | OpenGroupNoOwnGroups);
}

} // namespace

// ---- Opening ---------------------------------------------------------------------

std::string OpenGroupSessions(TGWSessionObject& Session, std::string_view IdText, std::string_view GroupID,
                              std::string_view Title, int32_t Flags) {
    TGWSessionObject& s = Session;
    // LastError holds the code for the step about to be tried, so a plain return leaves the right
    // one. Here 5 stands if no group id can be found.
    s.LastError = 5;
    std::string groupID(GroupID);
    // Without a group id the owner's own group is meant; "*" asks for all groups the owner sees.
    if (groupID.empty() && !s.OwnerID.empty()) groupID = GetOwnGroupID(s.OwnerID, {});
    if (groupID.empty()) return {};
    const bool all = groupID == "*";
    // Without OpenGroupKeepEntries a "*" walk rebuilds the list, and group-session ids given out
    // earlier stop working.
    if (!(Flags & OpenGroupKeepEntries) && all) s.GroupSessions.clear();
    // A group that is already open is answered with its present id, so opening it twice adds no
    // second entry.
    for (const TGroupSession& g : s.GroupSessions)
        if (g.GroupID == groupID && g.GroupType != gtFolder) return g.GroupSessionID;

    TDBThreadSessionGuard dbSession;
    s.LastError = 4;
    std::string answer;
    // An anonymous session gets one entry without rights and reads no group rows from the
    // database.
    if (all && s.Anonymous) {
        TGroupRights none;
        ClearGroupRights(none);
        AddGroupSession(s, "*", "", none);
        return s.GroupSessions.front().GroupSessionID;
    }
    std::vector<TGroupRow> rows;
    if (all) {
        if (!ReadGroupRows(Format(GroupsOfOwnerSQL, {EscapeSQLString(s.OwnerID)}), rows)) return {};
        // The listing holds global groups of others too; only rows of the
        // owner tell that he has groups.
        const bool hasOwn = std::any_of(rows.begin(), rows.end(),
                                        [&s](const TGroupRow& r) { return r.Owner == s.OwnerID; });
        // An owner without a row of his own gets his group made here, and the listing is read
        // again so that the new row takes part in the walk below.
        if (!hasOwn && !s.OwnerID.empty()) {
            std::string ownGroup;
            CreateOwnerGroup(s.OwnerID, s.Email, 0, ownGroup);
            if (!ReadGroupRows(Format(GroupsOfOwnerSQL, {EscapeSQLString(s.OwnerID)}), rows)) return {};
        }
    } else {
        if (!ReadGroupRows(Format(GroupByIDSQL, {EscapeSQLString(groupID)}), rows)) return {};
        std::string rest;
        if (rows.empty() && SplitOwnerPath(groupID, rest)) {
            groupID = GetOwnGroupID({}, TextBeforeChar(rest, '\\'));
            if (!groupID.empty() && !ReadGroupRows(Format(GroupByIDSQL, {EscapeSQLString(groupID)}), rows)) return {};
        }
    }

    // Set once the walk meets a group of the session's owner. Later rows of that owner are then
    // not admitted, unless the session is the super user's.
    bool ownSeen = false;
    // Kept entries are not opened a second time; an own group among them
    // counts as the walk's own group.
    auto alreadyOpen = [&s](const std::string& OriginalID) {
        // Compares the id of the row itself, not of the linked group, since two subscriptions to
        // different folders of one group share the same GroupID.
        for (const TGroupSession& g : s.GroupSessions)
            if (g.GroupType != gtFolder && g.GroupOriginalID == OriginalID) return &g;
        return static_cast<const TGroupSession*>(nullptr);
    };
    for (const TGroupRow& row : rows) {
        if (const TGroupSession* g = all ? alreadyOpen(row.ID) : nullptr) {
            if (g->GroupOwner == s.OwnerID) ownSeen = true;
            continue;
        }
        // The try block stands inside the loop, so a row that throws is logged and the remaining
        // rows are still opened.
        try {
            // ReadGroupRow
            std::string id = row.ID;
            // For a subscription, id is replaced below by the linked group's id, while originalID
            // goes on naming the subscription row for later updates and deletes.
            const std::string originalID = row.ID;
            std::string link = row.Link;
            const std::string linkFolder = row.LinkFolder;
            std::string reminderEmail = row.ReminderEmail;
            bool global = row.Global;
            bool remindersOff = row.RemindersDisabled;
            // The stored title wins; the caller's Title only fills in for a row without one.
            std::string title = row.Title.empty() ? std::string(Title) : row.Title;
            // In a "*" walk a row that is not global can only have come from the owner condition
            // of the SELECT, so its owner is the session's.
            std::string owner = !all || global ? row.Owner : s.OwnerID;
            bool subscribed = false;

            // ResolveGroupLink
            if (!link.empty()) {
                std::vector<TGroupRow> linked;
                // A failed read skips the row and keeps it in the database. Only a read that
                // succeeds and finds no group may lead to the delete below, or a short database
                // failure would wipe out subscriptions.
                if (!ReadGroupRows(Format(GroupByIDSQL, {EscapeSQLString(link)}), linked)) continue;
                if (!linked.empty()) {
                    const TGroupRow& l = linked.front();
                    // From here the entry describes the linked group: its owner, flags and
                    // reminder address. Of the subscription row, the title (if it has one), the
                    // link folder and originalID remain.
                    id = l.ID;
                    link = l.Link;
                    reminderEmail = l.ReminderEmail;
                    global = l.Global;
                    remindersOff = l.RemindersDisabled;
                    owner = l.Owner;
                    if (title.empty()) title = l.Title;
                    subscribed = true;
                }
                if (linked.empty()) {
                    // The linked group is gone, so all of the owner's subscription rows to it are
                    // deleted, those of single folders included.
                    ExecSessionSQL(s, Format(DeleteSubscriptionSQL, {EscapeSQLString(row.Link), EscapeSQLString(s.OwnerID)}),
                                   /*CommitNow=*/true);
                    continue;
                }
                if (title.empty()) {
                    // Only this row: the owner's other subscriptions of the
                    // group (titled, or of single folders) still stand.
                    ExecSessionSQL(s, Format(DeleteFolderSubscriptionSQL, {EscapeSQLString(originalID)}), /*CommitNow=*/true);
                    continue;
                }
                std::string rest;
                if (SplitOwnerPath(title, rest)) {
                    title = "~" + rest;
                } else {
                    title = "~" + GetOwnerEmail(&s, owner);
                    std::string rowText, saved;
                    AppendParam(rowText, "GrpTitle", title);
                    SaveGroupRow(s, IdText, rowText, originalID, {}, saved);
                }
            }
            // Done before the title is compared or stored, as the lookups expect backslashes.
            title = EntryTitle(title);

            // Rights and admission
            TGroupRights rights;
            ClearGroupRights(rights);
            bool admitted = false;
            // The test for an empty owner matters: a session without an owner id would otherwise
            // own each row that has none.
            if (!owner.empty() && owner == s.OwnerID) {
                SetGroupRights(rights, FullRightsMask, /*Owner=*/true);
                // The first row of the owner becomes his entry. With OpenGroupNoOwnGroups even
                // that one is left out, which is what reopening after a subscription asks for.
                admitted = !ownSeen && !(Flags & OpenGroupNoOwnGroups);
                ownSeen = true;
            } else if (SharingOn(s)) {
                // A subscription to a single folder is judged by that folder: without its read
                // right the entry is not opened, and the folder's rights become those of the
                // entry.
                if (!global && !linkFolder.empty()) {
                    TGroupRights folderRights;
                    admitted = GetFolderRights(s, id, linkFolder, folderRights) && folderRights.FolderRead;
                    if (admitted) rights = folderRights;
                } else {
                    const bool found = GetGroupRights(id, PrimaryAddress(s), rights);
                    // A global group appears in everybody's listing, so it opens only when the
                    // session has an access entry. A group that is not global passes here either
                    // way and carries the rights that were read.
                    admitted = global ? found : true;
                }
                if (admitted && !global) admitted = CheckGroupwareAccess(GetOwnerEmail(&s, owner));
                if (admitted) {
                    // FindGroupByTitle cuts its path argument down to the rest, so it works on a
                    // copy and title stays whole for the entry.
                    std::string path = title;
                    admitted = FindGroupByTitle(s, path, subscribed, false, linkFolder) == -1;
                }
            }
            // The super user overrides the outcome above, so even rows refused as duplicates or
            // for want of rights are opened, with full rights.
            if (s.Super) {
                admitted = true;
                SetGroupRights(rights, FullRightsMask, /*Owner=*/true);
            }
            if (!admitted) {
                // When one group was asked for, a refusal ends the search with an empty answer; a
                // "*" walk goes on to the next row.
                if (!all) break;
                continue;
            }

            TGroupSession& e = s.GroupSessions.emplace_back();
            // The id begins with IdText and "-", which lets SubscribeGroup get back to the session
            // from the part before the dash.
            e.GroupSessionID = (std::string(IdText) + "-" + GenerateUniqueHash()).substr(0, 127);
            e.GroupID = id.substr(0, 127);
            e.GroupOwner = owner;
            e.ReminderEmail = reminderEmail;
            e.Rights = rights;
            e.GroupType = gtGroup;
            e.GroupGlobal = global;
            // Keeps the flag as stored, since GroupGlobal is turned off for resource entries and
            // for the primary entry.
            e.GroupRealGlobal = global;
            e.GroupSubscribed = subscribed;
            e.GroupRemindersDisabled = remindersOff;
            e.GroupTitle = title;
            e.GroupLinkFolder = linkFolder;
            e.GroupOriginalID = originalID;
            // The prefix is 14 characters long, so something must follow it: "@@resources@@\Room1"
            // makes a resource entry, the bare prefix does not. The owner of the resource sees it
            // as an ordinary group.
            if (title.size() > 14 && title.compare(0, ResourcesTitle.size(), ResourcesTitle) == 0 &&
                owner != s.OwnerID) {
                e.GroupType = gtResource;
                e.GroupGlobal = false;
                s.Resources = true;
            }
            if (answer.empty()) answer = e.GroupSessionID;
            if (!all) break;
        } catch (const std::exception& e) {
            LogException("OpenGroup", e);
        }
    }

    if (s.GroupSessions.empty()) return answer;
    // When kept entries leave nothing new to open, the first open entry answers for the "*" walk.
    if (all && answer.empty()) answer = s.GroupSessions.front().GroupSessionID;
    // Entry 0 is treated as the primary group below, so an entry of the session's owner is moved
    // there if one exists further back.
    if (all && s.GroupSessions.front().GroupOwner != s.OwnerID) {
        for (size_t j = 1; j < s.GroupSessions.size(); ++j) {
            if (s.GroupSessions[j].GroupOwner == s.OwnerID) {
                std::swap(s.GroupSessions[0], s.GroupSessions[j]);
                answer = s.GroupSessions[0].GroupSessionID;
                break;
            }
        }
    }
    // The title lookups accept gtGroup and gtResource entries only, so the primary entry is not
    // found by a path. If no entry belongs to the owner, the first one still takes this role.
    s.GroupSessions.front().GroupType = gtPrimary;
    s.GroupSessions.front().GroupGlobal = false;
    return answer;
}

bool OpenGroup(std::string_view SessionID, std::string_view GroupID, std::string_view Title,
               std::string& GroupSessionID, int32_t Flags) {
    GroupSessionID.clear();
    TGWSessionRef session = FindGWSession(SessionID, /*AllowMeetingSession=*/false);
    if (!session) return false;
    // Exceptions end here: they are logged, and the caller sees false with an empty id.
    try {
        GroupSessionID = OpenGroupSessions(*session, SessionID, GroupID, Title, Flags);
    } catch (const std::exception& e) {
        LogException("OpenGroup", e);
        GroupSessionID.clear();
    }
    return !GroupSessionID.empty();
}

// ---- Closing ---------------------------------------------------------------------

void CloseGroupSessionEntry(TGWSessionObject& Session, int32_t Index) {
    auto& list = Session.GroupSessions;
    if (Index < 0 || static_cast<size_t>(Index) >= list.size()) return;
    // Entry 0 carries the whole list, so closing it drops all entries at once.
    if (Index == 0) {
        list.clear();
        return;
    }
    const bool isVirtual = list[static_cast<size_t>(Index)].VirtualFolder;
    // Copied before the erase below, which destroys the entry and its folder list.
    const TVirtualFolders members = isVirtual ? list[static_cast<size_t>(Index)].Folders : TVirtualFolders();
    // The order is kept, since folder entries name their group by its index;
    // folder entries of the closed group go with it.
    list.erase(list.begin() + Index);
    // Ids are collected rather than indexes, because each close below moves the entries behind it.
    std::vector<std::string> orphans;
    for (TGroupSession& g : list) {
        // Folder entries of groups in front of the closed one keep their index. If entry 2 is
        // closed, a folder entry with master 2 is an orphan, and one with master 3 now has master
        // 2.
        if (g.GroupType != gtFolder || g.GroupFolderMaster < Index) continue;
        if (g.GroupFolderMaster == Index)
            orphans.push_back(g.GroupSessionID);
        else
            --g.GroupFolderMaster;
    }
    // The members of a virtual folder have entries of their own, which go with it.
    for (const TVirtualFolder& m : members) orphans.push_back(m.GroupSessionID);
    for (const std::string& id : orphans) {
        int32_t i = -1;
        // An id may already be gone through an earlier nested close, so it is looked up afresh.
        // The test for i > 0 keeps an orphan from emptying the whole list.
        if (Session.FindGroup(id, i) && i > 0) CloseGroupSessionEntry(Session, i);
    }
}

bool CloseGroupSession(std::string_view GroupSessionID) {
    TGWSessionRef session;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, session, index)) return false;
    CloseGroupSessionEntry(*session, index);
    return true;
}

// ---- Listing ---------------------------------------------------------------------

bool GetGroupList(std::string_view SessionID, std::string_view Address, std::string& Result) {
    Result.clear();
    TGWSessionRef ref = FindGWSession(SessionID, /*AllowMeetingSession=*/false);
    if (!ref) return false;
    TGWSessionObject& s = *ref;
    s.LastError = 4;
    std::string address(Address);
    // An address from an ordinary session asks for the shares of that owner's groups; without one,
    // the session's own listing is meant.
    bool shared = !address.empty() && !s.Super;
    if (address.empty() || s.Super) {
        const size_t colon = address.find(':');
        if (s.Super && colon != std::string::npos) {
            // The super user takes the identity after ":" for good.
            s.Email = address.substr(colon + 1);
            s.OwnerID = GetOwnerIDByEmail(s.Email, /*Follow=*/true);
            s.Super = false;
            address.resize(colon);
            shared = !address.empty();
        } else if (s.Super && !address.empty()) {
            // Without a colon the session stays the super user's but now works on this owner,
            // whose groups are listed below.
            s.OwnerID = GetOwnerIDByEmail(address, /*Follow=*/true);
        }
    }
    if (!shared) {
        const std::string sql = Format(GroupsOfOwnerSQL, {EscapeSQLString(s.OwnerID)});
        if (!QueryToResult(sql, nullptr, false, Result)) return false;
        // The listing holds global groups of others too, so the owner's own
        // group is looked for by itself.
        if (s.Super && !s.OwnerID.empty() && GetOwnGroupID(s.OwnerID, {}).empty()) {
            std::string ownGroup;
            if (CreateOwnerGroup(s.OwnerID, s.Email, 0, ownGroup)) {
                // The first answer was made before the group existed, so it is dropped and the
                // listing is read again.
                Result.clear();
                if (!QueryToResult(sql, nullptr, false, Result)) return false;
            }
        }
        return true;
    }
    // Left standing when sharing is off for the session.
    s.LastError = 1;
    if (!SharingOn(s)) return false;
    s.LastError = 4;
    const std::string owner = GetOwnerIDByEmail(address, /*Follow=*/true);
    TAnsiStringList lines;
    std::string all;
    TResultRowContext context;
    // Collects the answer line by line, since each row must be judged by itself before it goes
    // into Result.
    context.List = &lines;
    if (!QueryToResult(Format(GroupSharesSQL, {EscapeSQLString(owner)}), nullptr, false, all, &context)) return false;
    // An answer without even a header is a success with an empty Result.
    if (lines.Count() == 0) return true;
    // The column of UsrEmail in the header.
    int32_t column = -1;
    {
        const std::string& header = lines[0];
        size_t start = 0, amp;
        // A name is counted when a "&" follows it, so the search relies on the last column being
        // closed by one too. UsrEmail stands seventh in the SELECT, which gives column 6.
        for (int32_t i = 0; (amp = header.find('&', start)) != std::string::npos; ++i, start = amp + 1)
            if (LowerCaseA(header.substr(start, amp - start)) == "usremail") column = i;
    }
    Result = lines[0] + "\r\n";
    // The owner sees all access entries of his groups; others see those that name them, directly,
    // through a "[group]" or as "anyone".
    const bool ownerSelf = !owner.empty() && owner == s.OwnerID;
    for (int32_t i = 1; i < lines.Count(); ++i) {
        const std::string& line = lines[i];
        // The field is still URL-encoded in the line, so it is decoded before it is compared with
        // an address. The line itself is passed on unchanged.
        const std::string entry = column < 0 ? std::string() : URLDecode(GetToken(line, column, '&', false, true, true));
        if (s.Super || ownerSelf || EntryNamesSession(entry, s)) Result += line + "\r\n";
    }
    return true;
}

// ---- Subscriptions ---------------------------------------------------------------

bool SubscribeGroup(std::string_view ID, std::string_view Path, std::string_view Title, std::string& GroupID) {
    GroupID.clear();
    // ID may be a group-session id, whose part before the "-" names the session.
    TGWSessionRef ref = FindGWSession(TextBeforeChar(ID, '-'), /*AllowMeetingSession=*/false);
    if (!ref) return false;
    TGWSessionObject& s = *ref;
    s.LastError = 1;
    if (!SharingOn(s)) return false;
    s.LastError = 4;
    try {
        const size_t slash = Path.find('\\');
        const std::string ownerAddress(Path.substr(0, slash));
        const std::string linkFolder = slash == std::string_view::npos ? std::string() : std::string(Path.substr(slash + 1));
        const std::string title = Title.empty() ? "~" + ownerAddress : std::string(Title);
        if (ownerAddress.empty()) {
            s.LastError = 5;
            return false;
        }
        std::string path = title;
        // Looks for the same subscription first, so asking twice returns the existing row and adds
        // none.
        int32_t found = FindGroupByTitle(s, path, /*Exact=*/true, /*ByLinkFolder=*/true, linkFolder);
        if (found < 0 && !linkFolder.empty()) {
            // The first lookup may have shortened path, so it is set again. This second lookup
            // accepts a subscription to the whole group, which already includes the folder.
            path = title;
            found = FindGroupByTitle(s, path, /*Exact=*/true, /*ByLinkFolder=*/true, {});
        }
        if (found >= 0) {
            // The caller gets the id of the subscription row, not that of the linked group.
            GroupID = s.GroupSessions[static_cast<size_t>(found)].GroupOriginalID;
            return !GroupID.empty();
        }
        // Subscribing to the whole group first removes the subscriptions to single folders of the
        // same owner. The first entry's id is passed because UnsubscribeGroup lists all matching
        // entries for index 0 only.
        if (linkFolder.empty() && !s.GroupSessions.empty())
            UnsubscribeGroup(s.GroupSessions.front().GroupSessionID, "~" + ownerAddress);
        if (!CheckGroupwareAccess(ownerAddress)) return false;
        // The link always points to the owner's own group; his titled groups cannot be subscribed
        // this way.
        const std::string linked = GetOwnGroupID({}, ownerAddress);
        if (linked.empty()) return false;
        std::string rowText, extra;
        AppendParam(rowText, "GrpTitle", title);
        // The link columns travel in ExtraText, which code alone fills, because SaveGroup strips
        // them from row text that callers send.
        AppendParam(extra, "GrpLink", linked);
        AppendParam(extra, "GrpLinkFolder", linkFolder);
        // Always a new row: a group-session id would name the caller's open
        // group, which the write would turn into the link.
        if (!SaveGroupRow(s, s.SessionID, rowText, {}, extra, GroupID)) return false;
        // Tells the user's other sessions to subscribe as well; sessions of other users have the
        // linked group's entries refreshed.
        NotifyGroupSessions(s, linked, GroupNoticeSubscribe, false, {}, linkFolder);
        // Picks up the new row while the entries already open keep their ids.
        OpenGroupSessions(s, s.SessionID, "*", "", OpenGroupKeepEntries | OpenGroupNoOwnGroups);
        return true;
    } catch (const std::exception& e) {
        LogException("SubscribeGroup", e);
        GroupID.clear();
        return false;
    }
}

bool UnsubscribeGroup(std::string_view GroupSessionID, std::string_view Path) {
    TGWSessionRef ref;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, ref, index) || Path.empty()) return false;
    TGWSessionObject& s = *ref;
    std::vector<TGroupPathMatch> candidates;
    // Only the primary entry's id lists the matches across the session. With the id of another
    // entry, the lookup by owner path below is the one way to a candidate.
    if (index == 0) candidates = ListGroupsForPath(s, Path);
    std::string rest;
    if (candidates.empty() && SplitOwnerPath(Path, rest)) {
        // Tries the path without its "~" against the titles. The call also cuts rest down to what
        // follows the title, and that remainder goes into the candidate.
        const int32_t i = FindGroupByTitle(s, rest, /*Exact=*/false, /*ByLinkFolder=*/false, {});
        if (i >= 0) candidates.push_back({rest, i});
    }
    s.LastError = 5;
    // Closing entries moves others, so the candidates are read first.
    struct TCandidate {
        // Copies of what the loop below needs, since the indexes in the matches lose their meaning
        // with the first close.
        std::string Rest, GroupID, LinkFolder, OriginalID;
    };
    std::vector<TCandidate> list;
    for (const TGroupPathMatch& m : candidates) {
        const TGroupSession& g = s.GroupSessions[static_cast<size_t>(m.Index)];
        list.push_back({m.Rest, g.GroupID, g.GroupLinkFolder, g.GroupOriginalID});
    }
    bool result = false;
    try {
        for (auto c = list.rbegin(); c != list.rend(); ++c) {
            // The path names the whole group. The delete goes by link and owner, so it also
            // removes this owner's subscriptions to single folders of that group.
            if (c->LinkFolder.empty() && c->Rest.empty()) {
                result = ExecSessionSQL(s, Format(DeleteSubscriptionSQL, {EscapeSQLString(c->GroupID), EscapeSQLString(s.OwnerID)}),
                                        /*CommitNow=*/true);
                // The notice goes out before the entries are closed: the caller's session is
                // weighed against its open entries, and would not count the change if they were
                // gone.
                NotifyGroupSessions(s, c->GroupID, GroupNoticeUnsubscribe, false, {}, {});
                CloseSubscribedEntries(s, c->GroupID, {});
            } else if (!c->LinkFolder.empty()) {
                // Deletes this one row by its own id, so subscriptions to other folders of the
                // same group remain.
                result = ExecSessionSQL(s, Format(DeleteFolderSubscriptionSQL, {EscapeSQLString(c->OriginalID)}),
                                        /*CommitNow=*/false);
                NotifyGroupSessions(s, c->GroupID, GroupNoticeUnsubscribe, false, {}, c->LinkFolder);
                CloseSubscribedEntries(s, c->GroupID, c->LinkFolder);
            }
        }
    } catch (const std::exception& e) {
        LogException("UnsubscribeGroup", e);
        return false;
    }
    // The outcome of the last delete that ran; false if no candidate led to one, for instance when
    // a path goes on below a whole-group subscription.
    return result;
}

// ---- Writing ---------------------------------------------------------------------

namespace {

// RowText without its pairs named one of Names (ASCII case ignored).
std::string WithoutParams(std::string_view RowText, std::initializer_list<std::string_view> Names) {
    // Kept pairs are closed with "&" and empty ones vanish: "GrpTitle=A&&GrpGlobal=1" without
    // GrpTitle becomes "GrpGlobal=1&".
    std::string out;
    size_t start = 0;
    while (start < RowText.size()) {
        size_t amp = RowText.find('&', start);
        if (amp == std::string_view::npos) amp = RowText.size();
        const std::string_view pair = RowText.substr(start, amp - start);
        start = amp + 1;
        if (pair.empty()) continue;
        // The name is trimmed before the comparison, so blanks around it do not carry a pair past
        // the filter. A pair without "=" counts as a name as a whole.
        const std::string name = Trim(pair.substr(0, pair.find('=')));
        bool drop = false;
        for (std::string_view n : Names) drop = drop || SameText(name, n);
        if (drop) continue;
        out += pair;
        out += '&';
    }
    return out;
}

bool SaveGroupRow(TGWSessionObject& Session, std::string_view ID, std::string_view RowText,
                  std::string_view GroupID, std::string_view ExtraText, std::string& NewGroupID) {
    TGWSessionObject& s = Session;
    NewGroupID.clear();
    // Stands for both refusals that follow: an anonymous session, and one that may not write the
    // group.
    s.LastError = 2;
    if (s.Anonymous) return false;
    std::string groupID(GroupID);
    int32_t open = -1;
    const bool isOpen = s.FindGroup(ID, open);
    // Without a group id, the id of an open entry selects the group to update. SubscribeGroup
    // therefore passes the plain session id when it wants a new row.
    if (groupID.empty() && isOpen) groupID = s.GroupSessions[static_cast<size_t>(open)].GroupID;
    if (!IsGroupOwnerSession(ID, groupID)) return false;
    s.LastError = 4;
    // Decides between update and insert for the rest of the function.
    const bool known = !groupID.empty();

    TDBParamList params;
    ParseDBParams(RowText, params, true, /*AllowKeyColumns=*/true, /*Untyped=*/true);
    // These flags tell a column that was not sent from one sent empty, because an absent column
    // must cause no notice and no reminder change.
    bool globalPresent = false, titlePresent = false, disabledPresent = false, emailPresent = false;
    const std::string globalText = FindDBParam(params, "grpglobal", globalPresent);
    const bool global = ParseDBInteger(globalText) == 1;
    const std::string title = FindDBParam(params, "grptitle", titlePresent);
    const std::string disabled = FindDBParam(params, "GrpRemindersDisabled", disabledPresent);
    const std::string reminderEmail = FindDBParam(params, "GrpReminderEmail", emailPresent);
    // The own group is the owner's one untitled, unlinked group: a title
    // would hide it from every lookup of the own group, so it is not stored.
    std::string rowText(RowText);
    if (known && titlePresent && !title.empty()) {
        const std::string groupOwner = GetGroupOwnerID(groupID);
        if (!groupOwner.empty() && GetOwnGroupID(groupOwner, {}) == groupID) {
            rowText = WithoutParams(RowText, {"GrpTitle"});
            // Cleared as well, so the title that is not stored is not checked against the global
            // groups either.
            titlePresent = false;
        }
    }

    if (global && titlePresent) {
        std::string condition = "GrpTitle = '" + EscapeSQLString(title) + "'";
        // Leaves out the group itself; saving a global group again under its own title would
        // otherwise fail.
        if (known) condition += " AND GRP_ID <> '" + EscapeSQLString(groupID) + "'";
        std::string taken;
        // A failed check must not let a second global group take the title.
        if (!QueryToResult(Format(GlobalGroupsSQL, {MakeAndClause(condition, false)}), nullptr, false, taken) ||
            !ResultIsEmpty(taken))
            return false;
        if (isOpen && s.GroupSessions[static_cast<size_t>(open)].GroupTitle != title) {
            // Loaded once, so the pointer tested is the one called. The hook runs before the row
            // is written, while the open entry still has the old title to compare with.
            const TRenameLDAPGroupHook hook = RenameLDAPGroup.load();
            if (hook) hook(s, open, title);
        }
    }
    // The owner is set on a new row only: an update by the super user acting
    // for someone must not hand the group over to that someone.
    std::string extra;
    if (!known && !s.OwnerID.empty()) AppendParam(extra, "GRPOWN_ID", s.OwnerID);
    extra += ExtraText;
    // Goes in as the known id, or empty for a new row, and is read back after the call as the id
    // of the row written.
    std::string id = groupID;
    const std::string sql = BuildInsertOrUpdateSQL(rowText, id, "EventGroup", "GRP_ID", extra, false, {});
    // An empty statement counts as a failure too. NewGroupID is set after this point, so a caller
    // gets an id only for a row that was written.
    if (sql.empty() || !ExecSessionSQL(s, sql, /*CommitNow=*/true)) return false;
    NewGroupID = id;

    // Brings the caller's own primary entry in line with the stored row, since a notice leaves no
    // action in the sender's session.
    if (globalPresent && !s.GroupSessions.empty() && s.GroupSessions.front().GroupID == id)
        s.GroupSessions.front().GroupRealGlobal = global;
    // With the flag set, sessions with any open entry are reached, because a group that has become
    // global may now concern them. Without it, those that have this group open are reached.
    if (globalPresent) NotifyGroupSessions(s, id, GroupNoticeLogout, global, "anyone", {});
    if (known) {
        if (disabledPresent) {
            const bool off = ParseDBInteger(disabled) != 0;
            if (!s.GroupSessions.empty() && s.GroupSessions.front().GroupID == id)
                s.GroupSessions.front().GroupRemindersDisabled = off;
            // Switching reminders off acts on the group's reminders at once; switching them on
            // changes just the stored flag and the entry.
            if (off) ModifyReminders(/*Update=*/false, {}, id, {}, {});
        }
        if (emailPresent) ModifyReminders(/*Update=*/true, {}, id, {}, reminderEmail);
        // Addressed to the sender's own address, so just this user's sessions with the group open
        // are reached.
        if (disabledPresent || emailPresent) NotifyGroupSessions(s, id, GroupNoticeLogout, false, s.Email, {});
    }
    return true;
}

} // namespace

bool SaveGroup(std::string_view ID, std::string_view RowText, std::string_view GroupID, std::string& NewGroupID) {
    NewGroupID.clear();
    TGWSessionRef ref = FindGWSession(ID, /*AllowMeetingSession=*/false);
    if (!ref) return false;
    try {
        // Links are made by SubscribeGroup only: through the row text a
        // group could be turned into a link to any other owner's group.
        return SaveGroupRow(*ref, ID, WithoutParams(RowText, {"GrpLink", "GrpLinkFolder"}), GroupID, {},
                            NewGroupID);
    } catch (const std::exception& e) {
        LogException("SaveGroup", e);
        NewGroupID.clear();
        return false;
    }
}

// ---- Titles and paths ------------------------------------------------------------

int32_t FindGroupByTitle(const TGWSessionObject& Session, std::string& Path, bool Exact, bool ByLinkFolder,
                         std::string_view LinkFolder) {
    // Path is rewritten on a match to what follows the title, even if Exact then refuses it.
    // Callers that still need the full path pass a copy; with no match it stays untouched.
    if (Path.empty()) return -1;
    int32_t best = -1;
    size_t bestLength = 0;
    for (size_t i = 0; i < Session.GroupSessions.size(); ++i) {
        const TGroupSession& g = Session.GroupSessions[i];
        if ((g.GroupType != gtGroup && g.GroupType != gtResource) || !TitleCovers(g.GroupTitle, Path)) continue;
        if (LinkFolder.empty() && !ByLinkFolder) {
            // The longest title wins: for "Sales\East\Cal", an entry "Sales\East" beats "Sales"
            // and leaves "Cal". Of equally long titles the first stays.
            if (g.GroupTitle.size() > bestLength) {
                best = static_cast<int32_t>(i);
                bestLength = g.GroupTitle.size();
            }
        } else if (g.GroupLinkFolder == LinkFolder) {
            // With a link folder in play, the first entry with exactly that folder is taken,
            // whatever the length of its title.
            best = static_cast<int32_t>(i);
            break;
        }
    }
    if (best < 0) return -1;
    Path = RestAfterTitle(Session.GroupSessions[static_cast<size_t>(best)].GroupTitle, Path);
    // Any rest means the path goes deeper than the entry's title, which an exact search does not
    // accept.
    if (Exact && !Path.empty()) return -1;
    return best;
}

std::vector<TGroupPathMatch> ListGroupsForPath(const TGWSessionObject& Session, std::string_view Path) {
    std::vector<TGroupPathMatch> matches;
    for (size_t i = 0; i < Session.GroupSessions.size(); ++i) {
        const TGroupSession& g = Session.GroupSessions[i];
        if ((g.GroupType != gtGroup && g.GroupType != gtResource) || !TitleCovers(g.GroupTitle, Path)) continue;
        std::string rest = RestAfterTitle(g.GroupTitle, Path);
        if (rest.empty() || rest == g.GroupLinkFolder) matches.push_back({std::move(rest), static_cast<int32_t>(i)});
    }
    return matches;
}

bool SplitOwnerPath(std::string_view Path, std::string& Rest) {
    // Rest keeps its old value when the path has no "~"; a lone "~" succeeds with an empty rest.
    if (Path.empty() || Path.front() != '~') return false;
    Rest = std::string(Path.substr(1));
    return true;
}

// ---- Notices to other sessions ---------------------------------------------------

namespace {

// Whether a group notice reaches Session, which holds its call lock (its
// own thread), and the action it leaves there; raises FolderRefresh when it
// reaches. The caller's own session (Own) is only counted.
bool WeighGroupNotice(TGWSessionObject& Session, const TDeferredAction& Notice, bool Own, TDeferredAction& Action) {
    const std::string& groupID = Notice.Param1;
    const int32_t kind = Notice.NoticeKind;
    const bool flag = Notice.NoticeFlag;
    const std::string& address = Notice.NoticeAddress;
    const std::string& linkFolder = Notice.NoticeLinkFolder;
    if (kind == GroupNoticeLogout) {
        const std::string& email = Session.Email;
        // Only logout notices are aimed at an address. It takes the same forms as an access entry:
        // "anyone", a plain address, or a "[group]".
        const bool selected = address == "anyone" || SameAddress(address, email) ||
                              (address.size() > 2 && address.front() == '[' && address.back() == ']' &&
                               !email.empty() &&
                               IsGroupMember(email, std::string_view(address).substr(1, address.size() - 2), false,
                                             nullptr));
        if (!selected) return false;
    }
    // Subscriptions belong to a user, so they are repeated in sessions with the sender's address
    // and not in those of other users.
    const bool sameUser = SameAddress(Session.Email, Notice.SenderEmail);
    bool leaves = false;
    auto leave = [&](TDeferredActionType Type, std::string Param1) {
        Action = TDeferredAction();
        Action.Type_ = Type;
        Action.Param1 = std::move(Param1);
        leaves = true;
    };
    for (const TGroupSession& g : Session.GroupSessions) {
        // A subscribe notice qualifies on any entry of the same user, because his other sessions
        // do not have the new group open yet. A session without entries is not reached at all.
        const bool qualifies = (g.GroupID == groupID && g.GroupType != gtFolder) ||
                               (kind == GroupNoticeSubscribe && sameUser) ||
                               (kind == GroupNoticeLogout && (flag || g.GroupID == groupID));
        if (!qualifies) continue;
        if (!Own) {
            if (kind == GroupNoticeSubscribe && sameUser) {
                leave(datSubscribe, groupID);
            } else if (kind == GroupNoticeUnsubscribe && sameUser) {
                std::string unsubscribe = groupID;
                // The folder is URL-encoded behind the ";", so the receiver can tell where the
                // group id ends.
                if (!linkFolder.empty()) unsubscribe += ";" + URLEncode(linkFolder);
                leave(datUnsubscribe, std::move(unsubscribe));
            } else if (kind == GroupNoticeLogout) {
                if ((linkFolder.empty() && (flag || g.GroupID == groupID)) ||
                    (g.GroupID == groupID && (g.GroupType == gtGroup || g.GroupType == gtFolder))) {
                    leave(datLogout, groupID);
                } else {
                    // This entry gives no reason to log out, but a later one may, so the search
                    // goes on without counting.
                    continue;
                }
            } else if (kind == GroupNoticeTags) {
                leave(datTags, groupID);
            }
        }
        // The first entry that qualifies settles it, so one notice raises the counter by one,
        // however many entries match. Sessions of other users come here too, and are refreshed
        // without an action.
        ++Session.FolderRefresh;
        break;
    }
    return leaves;
}

} // namespace

bool TakeGroupNotice(TGWSessionObject& Session, const TDeferredAction& Notice, TDeferredAction& Action) {
    // Called for the receiving session. It is not the sender, so the action is worked out and not
    // just counted.
    return WeighGroupNotice(Session, Notice, /*Own=*/false, Action);
}

void NotifyGroupSessions(TGWSessionObject& Session, std::string_view GroupID, int32_t Kind, bool Flag,
                         std::string_view Address, std::string_view LinkFolder) {
    try {
        TDeferredAction notice;
        notice.Type_ = datGroupNotice;
        notice.Param1 = std::string(GroupID);
        notice.NoticeKind = Kind;
        notice.NoticeFlag = Flag;
        notice.NoticeAddress = std::string(Address);
        notice.NoticeLinkFolder = std::string(LinkFolder);
        // The sender's address travels with the notice, so the receiver need not read the sending
        // session.
        notice.SenderEmail = Session.Email;
        // Another session's address and group sessions belong to the thread
        // serving it, which may be changing them now: each gets the notice
        // to weigh at its next lookup instead of being read from here.
        {
            // Held for the walk over the session table and given up before the caller's own
            // session is weighed, which can involve a lookup of group membership.
            TNamedLockGuard lock(0, "GWFolders_1431");
            THashObjectCollection* table = GWSessionTable();
            // Without a table the function ends here, so the caller's own counter is not raised
            // either.
            if (!table) return;
            for (TObject* o = table->FindFirst(); o; o = table->FindNext()) {
                auto* t = static_cast<TGWSessionObject*>(o);
                if (t != &Session) AddGroupNotice(*t, notice);
            }
        }
        // Stays empty, because a session weighed as its own sender gets no action.
        TDeferredAction none;
        WeighGroupNotice(Session, notice, /*Own=*/true, none);
    } catch (const std::exception& e) {
        // Callers have already sent their statement by now, so a failed notice is logged and does
        // not turn their result into a failure.
        LogException("NotifyGroupSessions", e);
    }
}

// ---- Hooks -----------------------------------------------------------------------

void SetRenameLDAPGroupHook(TRenameLDAPGroupHook Hook) { RenameLDAPGroup.store(Hook); }

// Gives the groupware core its way to reopen and close groups without calling this unit directly.
void InitGWGroups() {
    TGroupwareGroupHooks hooks;
    hooks.ReopenGroups = ReopenGroupsHook;
    hooks.CloseGroupSession = CloseGroupSessionEntry;
    SetGroupwareGroupHooks(hooks);
}

// Puts an empty set of hooks in place, so the core no longer holds pointers to these functions.
void FiniGWGroups() { SetGroupwareGroupHooks({}); }

} // namespace corvane
