#include "groupware/GWEvents.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWContacts.h"
#include "groupware/GWEventTimeZones.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWItemLocks.h"
#include "groupware/GWItemOwnership.h"
#include "groupware/GWQueryOptions.h"
#include "groupware/GWTags.h"
#include "groupware/GWTransactions.h"
#include "groupware/GWVersitOptions.h"
#include "lib/ApiResultTable.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

std::mutex EventHookLock;
TEventHooks GEventHooks;

TEventHooks EventHooks() {
    std::lock_guard<std::mutex> lock(EventHookLock);
    return GEventHooks;
}

// Every Event column, so that the listing and the item read give one set.
const char* const EvnSelectColumns =
    "EVN_ID, EVNGRP_ID, EVNOWN_ID, EVNRCR_ID, EvnFolder, EvnClass, EvnShareType, EvnTimeFormat, EvnStartDate, "
    "EvnStartTime, EvnEndDate, EvnEndTime, EvnTitle, EvnType, EvnLocation, EvnNote, EvnDescFormat, EvnContact, "
    "EvnOrganizer, EvnPriority, EvnComplete, EvnCompleted, EvnURL, EvnStatus, EvnFlags, EvnUID, EvnRID, "
    "EvnSequence, EvnMeetingId, EvnExpire, EvnModifiedOWN_ID, Evn_EditCounter, Evn_Created, Evn_Modified, "
    "EvnLockOWN_ID, EvnLockAppMask, EvnLockHash, EvnOriginalFolder, Evn_Deleted";

// The only columns a masked private row keeps.
const char* const EvnBusyColumns[] = {"evn_id",       "evnrcr_id",    "evngrp_id",  "evnclass",
                                   "evnsharetype", "evntimeformat", "evnstartdate", "evnstarttime",
                                   "evnenddate",   "evnendtime",   "evnfolder"};

// Only this much of an options text of a write is read.
constexpr size_t EvnOptionsExamined = 255;

std::string EvnQuoted(std::string_view Value) { return QuoteSQLString(Value); }

TGroupSession& EvnEntry(TGWSessionObject& Session, int32_t Index) {
    return Session.GroupSessions[static_cast<size_t>(Index)];
}

// The value of Name in a text of "&"-joined pairs, as written.
std::string EvnPairValue(std::string_view Params, std::string_view Name) {
    size_t start = 0;
    while (start <= Params.size()) {
        size_t amp = Params.find('&', start);
        if (amp == std::string_view::npos) amp = Params.size();
        const std::string_view pair = Params.substr(start, amp - start);
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos && SameText(pair.substr(0, eq), Name))
            return std::string(pair.substr(eq + 1));
        start = amp + 1;
    }
    return {};
}
// Removes the pairs Name from a row parameter text (and empty pairs).
void EvnRemovePair(std::string& Params, std::string_view Name) {
    std::string out;
    size_t start = 0;
    while (start < Params.size()) {
        size_t amp = Params.find('&', start);
        if (amp == std::string::npos) amp = Params.size();
        const std::string pair = Params.substr(start, amp - start);
        if (!pair.empty() && !SameText(std::string_view(pair).substr(0, pair.find('=')), Name)) out += pair + "&";
        start = amp + 1;
    }
    Params = out;
}
// Replaces (or adds) the pair Name in a row parameter text.
void EvnSetPair(std::string& Params, std::string_view Name, std::string_view EncodedValue) {
    EvnRemovePair(Params, Name);
    Params += std::string(Name) + "=" + std::string(EncodedValue) + "&";
}

int64_t EvnToInt(const std::string& Text, int64_t Default) {
    try {
        return Text.empty() ? Default : std::stoll(Text);
    } catch (const std::exception&) {
        return Default;
    }
}

int64_t EvnNowOption(std::string_view Options) {
    const int64_t t = EvnToInt(GetOptionValue(Options, ";NOW=", false), 0);
    return t != 0 ? t : static_cast<int64_t>(DateTimeToUnixTime(Now()));
}

// The group session of GroupSessionID, or for an item of a virtual folder
// that of the member folder holding it.
bool EvnItemGroupSession(std::string_view GroupSessionID, std::string_view ItemID, TGWSessionRef& Session,
                         int32_t& Index) {
    if (!GetGroupSession(GroupSessionID, Session, Index)) return false;
    if (!ItemID.empty() && EvnEntry(*Session, Index).VirtualFolder &&
        !ResolveVirtualItemGroup(*Session, Index, ItemID)) {
        // The virtual entry is scoped by group only: carrying on with it
        // would reach items of folders its members do not cover.
        Session->LastError = 5;
        return false;
    }
    return true;
}

// The condition of the events of the entry at Index: its group and, for a
// folder entry, its folder, so an id cannot reach an event of a folder the
// entry's rights do not cover.
std::string EvnScope(const TGWSessionObject& Session, int32_t Index) {
    const TGroupSession& g = Session.GroupSessions[static_cast<size_t>(Index)];
    std::string scope = "EVNGRP_ID = " + EvnQuoted(g.GroupID);
    if (g.GroupType == gtFolder && !g.VirtualFolder)
        scope += " AND (" + BuildItemFolderCondition(Session, g, ItemKindEvents, FolderFilterAnyOwner) + ")";
    return scope;
}

bool EvnIsBusyColumn(const std::string& Name) {
    for (const char* c : EvnBusyColumns)
        if (Name == c) return true;
    return false;
}

// Others' private rows keep only their busy time.
void EvnMaskPrivateRows(const TGWSessionObject& Session, int32_t Index, std::string& Result) {
    if (Session.GroupSessions[static_cast<size_t>(Index)].Rights.Admin) return;
    std::string text = Result;
    THeaderIndexList header;
    if (!ParseResultHeader(text, header)) return;
    const size_t headerEnd = Result.find('\n');
    if (headerEnd == std::string::npos) return;
    std::string out = Result.substr(0, headerEnd + 1);
    size_t pos = headerEnd + 1;
    while (pos < Result.size()) {
        size_t end = Result.find('\n', pos);
        if (end == std::string::npos) end = Result.size();
        std::string line = Result.substr(pos, end - pos);
        const bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.pop_back();
        if (!line.empty() && GetResultField(line, "evnsharetype", header) == "P" &&
            !IsSessionOwnerItem(Session, Index, line, header))
            MaskPrivateRow(line, header);
        out += line;
        if (cr) out += '\r';
        if (end < Result.size()) out += '\n';
        pos = end + 1;
    }
    Result = out;
}

// Adds column Name with Value (encoded here) to the first record of Result.
void EvnAddResultColumn(std::string& Result, const std::string& Name, const std::string& Value) {
    const size_t headerEnd = Result.find("\r\n");
    if (headerEnd == std::string::npos) return;
    Result.insert(headerEnd, Name + "&");
    const size_t rowStart = headerEnd + Name.size() + 1 + 2;
    const size_t rowEnd = Result.find("\r\n", rowStart);
    if (rowEnd == std::string::npos) return;
    Result.insert(rowEnd, URLEncode(Value) + "&");
}

// Sets column Name of the first record of Result to Value.
void EvnSetResultField(std::string& Result, const std::string& Name, const std::string& Value) {
    std::string text = Result;
    THeaderIndexList header;
    if (!ParseResultHeader(text, header)) return;
    const size_t rowStart = Result.find('\n');
    if (rowStart == std::string::npos) return;
    size_t rowEnd = Result.find("\r\n", rowStart + 1);
    if (rowEnd == std::string::npos) rowEnd = Result.size();
    std::string line = Result.substr(rowStart + 1, rowEnd - rowStart - 1);
    SetResultField(line, Name, Value, header);
    Result.replace(rowStart + 1, rowEnd - rowStart - 1, line);
}

bool EvnShiftsTimes(const TGWSessionObject& Session, int64_t UseTZ, int64_t StartTime, const std::string& Format) {
    return UseTZ != 0 && Session.IsTZ && StartTime >= 0 && (Format.empty() || Format == "Z" || Format == "L");
}

// The first record of Result (a header line and its row) in SessionZone,
// with the "_TZ" columns (of OccurrenceDay when not 0) added.
void EvnShiftResultRow(std::string& Result, const std::string& Format, int32_t OccurrenceDay,
                       const TvTimeZone& SessionZone) {
    const size_t headerEnd = Result.find("\r\n");
    if (headerEnd == std::string::npos) return;
    const size_t rowStart = headerEnd + 2;
    const size_t rowEnd = Result.find("\r\n", rowStart);
    if (rowEnd == std::string::npos) return;
    TEventResultRow row{SplitResultLine(std::string_view(Result).substr(0, headerEnd)),
                        SplitResultLine(std::string_view(Result).substr(rowStart, rowEnd - rowStart))};
    TItemZoneCache cache;
    ShiftOutgoingEventTimes(row, Format, OccurrenceDay, /*AddColumns=*/true, SessionZone, cache);
    Result = JoinResultLine(row.Header) + "\r\n" + JoinResultLine(row.Fields) + Result.substr(rowEnd);
}

// Creates or deletes the event's online meeting as Params' "meeting_action"
// asks; Params, Extra and ID gain what the meeting adds. The meeting
// store's refusal is left in LastError; the event is written all the same.
void EvnMeetingAction(TGWSessionObject& Session, int32_t Index, std::string& Params, std::string& Extra,
                          std::string& ID, const TEventHooks& Hooks) {
    const std::string action = EvnPairValue(Params, "meeting_action");
    std::string organizer = URLDecode(EvnPairValue(Params, "EvnOrganizer"));
    std::string note = URLDecode(EvnPairValue(Params, "EvnNote"));
    std::string meetingID = URLDecode(EvnPairValue(Params, "EvnMeetingId"));
    bool exists = false;
    if (!ID.empty()) {
        const int32_t lastError = Session.LastError;
        const std::vector<TContactColumns> rows =
            ReadContactRows(GetEventInfo(EvnEntry(Session, Index).GroupSessionID, ID, {}, false));
        Session.LastError = lastError;
        if (!rows.empty() && rows.front().at("evn_id") == ID) {
            exists = true;
            const TContactColumns& r = rows.front();
            if (organizer.empty()) organizer = r.at("evnorganizer");
            if (!HasParamPair(Params, "EvnNote")) note = r.at("evnnote");
            if (meetingID.empty()) meetingID = r.at("evnmeetingid");
        }
    }
    if (organizer.empty()) organizer = Session.Email;
    int32_t error = 0;
    if (action == "create" || action == "1") {
        if ((ID.empty() || exists) && meetingID.empty()) {
            if (ID.empty()) ID = GenerateItemID();
            const std::string request = "type=conference&organizer=" + URLEncode(organizer) +
                                        "&summary=" + URLEncode(note) + "&eventid=" + URLEncode(ID);
            const std::string answer =
                Hooks.SaveMeeting ? Hooks.SaveMeeting(Session, request, {}, error) : std::string();
            if (!Hooks.SaveMeeting) error = MeetingErrorOff;
            const std::string newID = EvnPairValue(answer, "id");
            if (error == 0 && !newID.empty()) {
                Extra += "&EvnMeetingId=" + URLEncode(newID);
                if (!exists) {
                    const std::string body = EvnPairValue(answer, "information_body");
                    const size_t mark = UpperCase(note).find("%MEETING.DESC%");
                    if (note.empty()) note = body;
                    else if (mark != std::string::npos) note.replace(mark, 14, body);
                    else note += "\r\n" + body;
                    EvnSetPair(Params, "EvnNote", URLEncode(note));
                }
            }
        }
    } else if (action == "delete" || action == "0") {
        if (!meetingID.empty()) {
            const bool deleted = Hooks.DeleteMeeting && Hooks.DeleteMeeting(Session, meetingID, error);
            if (!Hooks.DeleteMeeting) error = MeetingErrorOff;
            if (deleted) Extra += "&EvnMeetingId=";
        }
    }
    if (error != 0) Session.LastError = error;
}

} // namespace

void MaskPrivateRow(std::string& Line, const THeaderIndexList& Header) {
    for (const THeaderIndex& h : Header)
        if (!EvnIsBusyColumn(h.FieldName)) ReplaceResultToken(Line, h.Column, {});
}

std::string ParamPairValue(std::string_view Params, std::string_view Name) { return EvnPairValue(Params, Name); }

bool HasParamPair(std::string_view Params, std::string_view Name) {
    size_t start = 0;
    while (start < Params.size()) {
        size_t amp = Params.find('&', start);
        if (amp == std::string_view::npos) amp = Params.size();
        const std::string_view pair = Params.substr(start, amp - start);
        if (SameText(pair.substr(0, pair.find('=')), Name)) return true;
        start = amp + 1;
    }
    return false;
}

void SetEventHooks(const TEventHooks& NewHooks) {
    std::lock_guard<std::mutex> lock(EventHookLock);
    GEventHooks = NewHooks;
}

TEventHooks GetEventHooks() { return EventHooks(); }

bool NeedsRefresh(const TGroupSession& Entry) { return Entry.FolderFilesPath || !Entry.GroupInitFolder.empty(); }

namespace {

// An event id with the rule it links to.
struct TEvnRuleLink {
    std::string Event;
    std::string Rule;
};

// The id quoted at the end of Line after Prefix; empty when Line is no such
// statement.
std::string EvnQuotedTail(const std::string& Line, const std::string& Prefix) {
    if (Line.size() < Prefix.size() + 2 || Line.compare(0, Prefix.size(), Prefix) != 0) return {};
    const std::string quoted = Line.substr(Prefix.size());
    if (quoted.front() != '\'' || quoted.back() != '\'') return {};
    std::string id;
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        id += quoted[i];
        if ((quoted[i] == '\'' || quoted[i] == '\\') && i + 2 < quoted.size() && quoted[i + 1] == quoted[i]) ++i;
    }
    // Only a tail that quotes back to itself names an id.
    return EvnQuoted(id) == quoted ? id : std::string();
}

// What the session's open transaction holds back: the events of the entry
// at Index it inserts (with their rules) and the rule links it sets. Until
// it closes the database knows neither, yet a calendar import, or a client
// in its own transaction, writes an event and its sub-records together.
void EvnQueuedLinks(TGWSessionObject& Session, int32_t Index, std::vector<TEvnRuleLink>& Inserted,
                    std::vector<TEvnRuleLink>& Linked) {
    const TGroupSession& g = EvnEntry(Session, Index);
    const bool folder = g.GroupType == gtFolder && !g.VirtualFolder;
    const std::string linkPrefix = "UPDATE Event SET EVNRCR_ID = ";
    TSectionGuard lock(Session.CS);
    if (!Session.Transaction || Session.Transaction->Index == 0) return;
    for (const TTransactionEntry& e : Session.Transaction->List) {
        if (e.Kind != tekSQL) continue;
        if (e.Insert) {
            if (!SameText(e.Insert->Table, "Event")) continue;
            bool found = false;
            const std::string id = FindDBParam(e.Insert->List, "EVN_ID", found);
            if (id.empty() || FindDBParam(e.Insert->List, "EVNGRP_ID", found) != g.GroupID) continue;
            if (folder && FindDBParam(e.Insert->List, "EvnFolder", found) != g.GroupFolder) continue;
            Inserted.push_back({id, FindDBParam(e.Insert->List, "EVNRCR_ID", found)});
        } else if (e.Line.compare(0, linkPrefix.size(), linkPrefix) == 0) {
            const size_t where = e.Line.find(" WHERE EVN_ID = ");
            if (where == std::string::npos) continue;
            const std::string rule = EvnQuotedTail(e.Line.substr(0, where), linkPrefix);
            const std::string event = EvnQuotedTail(e.Line, e.Line.substr(0, where) + " WHERE EVN_ID = ");
            if (!rule.empty() && !event.empty() && e.Line == EventRuleLinkSQL(rule, event))
                Linked.push_back({event, rule});
        }
    }
}

// Whether the session's open transaction inserts the event ItemID (not
// empty) into the entry at Index, as EvnQueuedLinks would list it. The
// queue is read from its newest entry back: an import asks for the event it
// has just queued, which the first entries read find, where a read from the
// start would walk every earlier item of the transaction for each new one.
bool EvnQueuedInsert(TGWSessionObject& Session, int32_t Index, std::string_view ItemID) {
    const TGroupSession& g = EvnEntry(Session, Index);
    const bool folder = g.GroupType == gtFolder && !g.VirtualFolder;
    TSectionGuard lock(Session.CS);
    if (!Session.Transaction || Session.Transaction->Index == 0) return false;
    const std::vector<TTransactionEntry>& list = Session.Transaction->List;
    for (auto e = list.rbegin(); e != list.rend(); ++e) {
        if (e->Kind != tekSQL || !e->Insert || !SameText(e->Insert->Table, "Event")) continue;
        bool found = false;
        if (FindDBParam(e->Insert->List, "EVN_ID", found) != ItemID) continue;
        if (FindDBParam(e->Insert->List, "EVNGRP_ID", found) != g.GroupID) continue;
        if (folder && FindDBParam(e->Insert->List, "EvnFolder", found) != g.GroupFolder) continue;
        return true;
    }
    return false;
}

} // namespace

std::string EventRuleLinkSQL(std::string_view RecurrenceID, std::string_view EventID) {
    return "UPDATE Event SET EVNRCR_ID = " + EvnQuoted(RecurrenceID) + " WHERE EVN_ID = " + EvnQuoted(EventID);
}

bool IsEventOfEntry(TGWSessionObject& Session, int32_t Index, std::string_view ItemID) {
    if (ItemID.empty()) return false;
    std::string result;
    if (!QueryToResult("SELECT EVN_ID FROM Event WHERE EVN_ID = " + EvnQuoted(ItemID) + " AND " +
                           EvnScope(Session, Index),
                       nullptr, false, result))
        return false;
    if (!ResultIsEmpty(result)) return true;
    return EvnQueuedInsert(Session, Index, ItemID);
}

std::vector<std::string> QueuedEventsOfEntry(TGWSessionObject& Session, int32_t Index) {
    std::vector<TEvnRuleLink> inserted, linked;
    EvnQueuedLinks(Session, Index, inserted, linked);
    std::vector<std::string> ids;
    for (TEvnRuleLink& l : inserted) ids.push_back(std::move(l.Event));
    return ids;
}

std::string EventOfRecurrence(TGWSessionObject& Session, int32_t Index, std::string_view RecurrenceID,
                              std::string_view EventID) {
    if (RecurrenceID.empty()) return {};
    std::string result;
    std::string sql = "SELECT EVN_ID FROM Event WHERE EVNRCR_ID = " + EvnQuoted(RecurrenceID) + " AND " +
                      EvnScope(Session, Index);
    if (!EventID.empty()) sql += " AND EVN_ID = " + EvnQuoted(EventID);
    if (!QueryToResult(sql, nullptr, false, result)) return {};
    for (const TContactColumns& row : ReadContactRows(result)) return row.at("evn_id");
    std::vector<TEvnRuleLink> inserted, linked;
    EvnQueuedLinks(Session, Index, inserted, linked);
    for (const TEvnRuleLink& l : inserted)
        if (l.Rule == RecurrenceID && (EventID.empty() || l.Event == EventID)) return l.Event;
    for (const TEvnRuleLink& l : linked)
        if (l.Rule == RecurrenceID && (EventID.empty() || l.Event == EventID) && IsEventOfEntry(Session, Index, l.Event))
            return l.Event;
    return {};
}

bool QueryEventList(TGWSessionObject& Session, int32_t Index, std::string_view Filter, std::string_view Fields,
                    std::string_view Options, int32_t Flags, std::string& Result) {
    Result.clear();
    if (!(Flags & EventListNoRefresh))
        if (const auto refresh = EventHooks().RefreshFilesFolder; refresh && NeedsRefresh(EvnEntry(Session, Index)))
            refresh(Session, Index);
    Session.LastError = 4;
    std::string filter(Filter), fields(Fields);
    // The field list passes the same guard (without macros), so a
    // sub-select there cannot read another group's rows either.
    if (!GuardItemFilter(Session, Index, QueryPrefixEvents, filter, {"Event"}) ||
        !GuardItemFilter(Session, -1, QueryPrefixEvents, fields, {"Event"}))
        return false;
    TResultAttributes attributes;
    ParseQueryOptions(Options, attributes);
    int32_t folderFlags = (Flags & EventListAnyOwner) ? FolderFilterAnyOwner : 0;
    if (attributes.PrivateBusy) folderFlags |= FolderFilterPrivateEvents;
    BuildFolderFilter(Session, Index, ItemKindEvents, folderFlags, filter);
    ApplyQueryOptions(Session, Index, QueryPrefixEvents, true, attributes, Options, filter);
    std::string sql = std::string("SELECT ") + EvnSelectColumns + " FROM Event";
    if (!fields.empty()) sql.insert(sql.find(" FROM "), GetMissingSelectColumns(fields, sql));
    sql += " WHERE EVNGRP_ID = " + EvnQuoted(EvnEntry(Session, Index).GroupID) + " " + filter;
    TResultRowContext context;
    context.Session = &Session;
    context.GroupIndex = Index;
    if (LowerCase(fields).find("evnfolder") != std::string::npos) context.Callback = RewriteFolderColumn;
    if (!QueryToResult(sql, &attributes, false, Result, &context)) return false;
    if (attributes.PrivateBusy) EvnMaskPrivateRows(Session, Index, Result);
    return true;
}

std::string GetEventList(std::string_view GroupSessionID, std::string_view Filter, std::string_view Fields,
                         std::string_view Options, int32_t Flags) {
    std::string result;
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetGroupSession(GroupSessionID, session, index)) return result;
    try {
        if (!QueryEventList(*session, index, Filter, Fields, Options, Flags, result)) result.clear();
    } catch (const std::exception&) {
        result.clear();
    }
    return result;
}

std::string GetItemList(std::string_view GroupSessionID, std::string_view Filter, std::string_view Fields,
                        std::string_view Options) {
    std::string result;
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetGroupSession(GroupSessionID, session, index)) return result;
    try {
        const TGroupSession& g = EvnEntry(*session, index);
        if (g.GroupType != gtFolder) return result;
        if (g.FolderType == "U") {
            session.Reset();
            // The trash lists both tables under common names; a field list of
            // one table's columns has no meaning there.
            if (!ListGroupItems(GroupSessionID, Filter, Options, result, {}, false)) result.clear();
        } else if (IsEventFolderType(g.FolderType)) {
            if (!QueryEventList(*session, index, Filter, Fields, Options, 0, result)) result.clear();
        } else {
            if (!QueryContactList(*session, index, Filter, Fields, Options, false, result)) result.clear();
        }
    } catch (const std::exception&) {
        result.clear();
    }
    return result;
}

namespace {

std::vector<std::string> EvnColumnValues(const std::string& Result, const char* First, const char* Second) {
    std::vector<std::string> out;
    for (const TContactColumns& row : ReadContactRows(Result)) {
        auto it = row.find(First);
        std::string v = it == row.end() ? std::string() : it->second;
        if (v.empty() && Second) {
            it = row.find(Second);
            if (it != row.end()) v = it->second;
        }
        if (!v.empty()) out.push_back(v);
    }
    return out;
}

} // namespace

std::vector<std::string> GetItemIDList(std::string_view GroupSessionID, std::string_view Filter,
                                       std::string_view Fields, std::string_view FolderType,
                                       std::string_view Options) {
    std::string result;
    if (FolderType.empty() || FolderType == "U") result = GetItemList(GroupSessionID, Filter, Fields, Options);
    else if (IsEventFolderType(FolderType)) result = GetEventList(GroupSessionID, Filter, Fields, Options, 0);
    else result = GetContactList(GroupSessionID, Filter, Fields, Options);
    return EvnColumnValues(result, "itm_id", "evn_id");
}

std::vector<std::string> GetEventMeetingIDs(std::string_view GroupSessionID, std::string_view Filter) {
    // The caller's filter is bracketed, so an "Or" in it cannot drop the
    // meeting condition.
    const std::string filter =
        Filter.empty() ? std::string("EvnMeetingId<>''") : "(" + std::string(Filter) + ") And (EvnMeetingId<>'')";
    return EvnColumnValues(GetEventList(GroupSessionID, filter, "EvnMeetingId", {}, 0), "evnmeetingid", nullptr);
}

std::string GetEventInfo(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Options,
                         bool SkipPrivacy) {
    std::string result;
    TGWSessionRef session;
    int32_t index = 0;
    if (!EvnItemGroupSession(GroupSessionID, ItemID, session, index)) return result;
    TGWSessionObject& s = *session;
    try {
        s.LastError = 4;
        const std::string sql = std::string("SELECT ") + EvnSelectColumns + " FROM Event WHERE EVN_ID = " +
                                EvnQuoted(ItemID) + " AND " + EvnScope(s, index);
        TResultRowContext context;
        context.Session = &s;
        context.GroupIndex = index;
        context.Callback = RewriteFolderColumn;
        if (!QueryToResult(sql, nullptr, false, result, &context)) return {};
        const std::vector<TContactColumns> rows = ReadContactRows(result);
        const TContactColumns* row = rows.empty() ? nullptr : &rows.front();
        std::string format = row ? row->at("evntimeformat") : std::string();
        const int64_t start = row ? EvnToInt(row->at("evnstarttime"), -1) : -1;
        const int64_t useTZ = EvnToInt(EvnPairValue(Options, "use_tzid"), 0);
        int64_t expDate = EvnToInt(EvnPairValue(Options, "_TZExpDate"), 0);
        // A day number beyond 32 bits names no occurrence.
        if (expDate < INT32_MIN || expDate > INT32_MAX) expDate = 0;
        if (row && EvnShiftsTimes(s, useTZ, start, format)) {
            // The stored format chooses the zone of the added columns, so it
            // is the one handed on; the row then reports "L" as "Z".
            EvnShiftResultRow(result, format, static_cast<int32_t>(expDate), s.TZ);
            if (format == "L") EvnSetResultField(result, "evntimeformat", "Z");
        } else if (row && useTZ != 0 && expDate != 0) {
            // Stored days are whatever the row holds: a length or an end
            // that does not fit gives no occurrence columns.
            int64_t length = 0, end = 0;
            if (!__builtin_sub_overflow(EvnToInt(row->at("evnenddate"), 0), EvnToInt(row->at("evnstartdate"), 0),
                                        &length) &&
                !__builtin_add_overflow(expDate, length, &end)) {
                EvnAddResultColumn(result, "_TZExpEvnStartDate", std::to_string(expDate));
                EvnAddResultColumn(result, "_TZExpEvnEndDate", std::to_string(end));
            }
        }
        if (row && EvnPairValue(Options, "revision_extended") == "1") {
            const std::string lockOwner = row->at("evnlockown_id");
            std::string email;
            if (!lockOwner.empty()) {
                s.OwnerEmailCache.AddOwnerID(lockOwner);
                email = s.OwnerEmailCache.GetEmail(lockOwner);
            }
            EvnAddResultColumn(result, "evnlockown_email", email);
        }
        if (!EvnEntry(s, index).Rights.Admin && !SkipPrivacy) {
            s.LastError = 3;
            const std::string share = row ? row->at("evnsharetype") : std::string();
            if (share == "P" || share == "C") {
                std::string text = result;
                THeaderIndexList header;
                ParseResultHeader(text, header);
                if (!IsSessionOwnerItem(s, index, text.substr(0, text.find('\n')), header)) return {};
            }
        }
    } catch (const std::exception&) {
        result.clear();
    }
    return result;
}

std::string GetItemInfo(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Options) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetGroupSession(GroupSessionID, session, index)) return {};
    try {
        const TGroupSession& g = EvnEntry(*session, index);
        if (g.GroupType != gtFolder) return {};
        const bool event = IsEventItem(g.FolderType, g.GroupID, ItemID);
        session.Reset();
        return event ? GetEventInfo(GroupSessionID, ItemID, Options, false)
                     : GetContactInfo(GroupSessionID, ItemID, Options);
    } catch (const std::exception&) {
        return {};
    }
}

namespace {

// Write on a new item, Modify (or ownership) on an existing one; LastError 3
// when refused.
bool EvnCheckWriteRights(TGWSessionObject& Session, int32_t Index, std::string_view ItemID) {
    Session.LastError = 3;
    const TGroupRights& r = EvnEntry(Session, Index).Rights;
    if (ItemID.empty()) return r.Write;
    return r.Modify || IsOwnItem(Session, Index, ItemID);
}

std::string EvnFolderTypeLetter(const TGroupSession& Entry) {
    return Entry.FolderType.empty() ? std::string() : Entry.FolderType.substr(0, 1);
}

} // namespace

std::string AddEventInfo(std::string_view GroupSessionID, std::string_view ParamText, std::string_view ItemID,
                         std::string_view OptionText, std::string_view RecurrenceID) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!EvnItemGroupSession(GroupSessionID, ItemID, session, index)) return {};
    TGWSessionObject& s = *session;
    const std::string_view Options = OptionText.substr(0, std::min(OptionText.size(), EvnOptionsExamined));
    try {
        if (!EvnCheckWriteRights(s, index, ItemID)) return {};
        const TEventHooks hooks = EventHooks();
        const TGroupSession& g = EvnEntry(s, index);
        // The revision pairs are no columns: parameters of nothing else only
        // touch the item, so that a touch can ask for its revision.
        std::string params(ParamText);
        const bool force = HasParamPair(params, "forcerevision");
        const std::string forced = EvnPairValue(params, "forcerevision");
        const std::string comment = force ? URLDecode(EvnPairValue(params, "revisioncomment")) : std::string();
        EvnRemovePair(params, "forcerevision");
        EvnRemovePair(params, "revisioncomment");
        if (params.empty()) {
            if (ItemID.empty()) return {};
            // A touch of a stored item: its follow-up work only.
            if (!IsEventOfEntry(s, index, ItemID)) return {};
            if (!CanModifyItem(s, index, ItemID)) {
                s.LastError = 12;
                return {};
            }
            if (hooks.AddRevision) hooks.AddRevision(s, index, ItemID, comment, forced == "1");
            if (MailSettings().GroupwareNotifications != 0) {
                const std::string data = std::string(ItemID) + ";" + EvnFolderTypeLetter(g) + ";" +
                                         GetGroupFolderPath(s, index, g.GroupFolder) + ";" +
                                         GetOptionValue(Options, ";NOTIF=", false);
                SendItemNotice(s, stCalendar, GetOwnerEmail(&s, g.GroupOwner), naAdd, ntItem, data);
            }
            UpdateItemReminders(s, index, ItemID, false, g.GroupFolder);
            return std::string(ItemID);
        }
        s.LastError = 4;
        const int64_t now = EvnNowOption(Options);
        std::string id(ItemID);
        std::string extra;
        const bool xparams = !GetOptionValue(Options, ";XPARAMS=", false).empty();
        if (!id.empty()) {
            // An update of an event the folder does not hold would change
            // nothing and still answer its id.
            if (!IsEventOfEntry(s, index, id)) return {};
            extra = GetOptionValue(Options, ";XPARAMS=", true);
            if (!xparams && !CanModifyItem(s, index, id)) {
                s.LastError = 12;
                return {};
            }
        } else {
            extra = MakeRecordStamps(s, index, "EVN", "Evn", now, true);
            if (!RecurrenceID.empty()) {
                // Only a rule of an event of this folder: a link to another's
                // rule would open it to this folder's rule operations.
                if (EventOfRecurrence(s, index, RecurrenceID, {}).empty()) {
                    s.LastError = 5;
                    return {};
                }
                extra += "&EVNRCR_ID=" + URLEncode(RecurrenceID);
            }
        }
        if (!EvnPairValue(params, "meeting_action").empty()) EvnMeetingAction(s, index, params, extra, id, hooks);
        std::string startText = EvnPairValue(params, "EvnStartTime");
        if (startText.empty()) startText = EvnPairValue(params, "_TZEvnStartTime");
        const std::string format = URLDecode(EvnPairValue(params, "EvnTimeFormat"));
        if (EvnShiftsTimes(s, EvnToInt(EvnPairValue(params, "use_tzid"), 0), EvnToInt(startText, -1), format))
            ShiftIncomingEventTimes(params, format, s.TZ);
        if (ItemID.empty()) {
            // A new event, under the id the meeting took when it made one.
            if (!ExecSessionInsert(s, BuildRowInsert(params, id, "Event", "EVN_ID", extra))) return {};
            return id;
        }
        // An update reaches only an event of the open folder.
        std::string sql =
            BuildInsertOrUpdateSQL(params, id, "Event", "EVN_ID", extra, false, " AND " + EvnScope(s, index));
        if (!xparams && FindOptionWord(Options, ";NOEDITCOUNTER") == 0 && !sql.empty())
            sql = AddToSetClause(sql, MakeRecordStamps(s, index, "EVN", "Evn", now, false));
        if (sql.empty() || !ExecSessionSQL(s, sql, false)) return {};
        return id;
    } catch (const std::exception&) {
        return {};
    }
}

std::string AddEventCalendar(std::string_view GroupSessionID, std::string_view Text, std::string_view ItemID,
                             std::string_view Options) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!EvnItemGroupSession(GroupSessionID, ItemID, session, index)) return {};
    try {
        if (!EvnCheckWriteRights(*session, index, ItemID)) return {};
        session->LastError = 4;
        const auto import = EventHooks().ImportCalendar;
        const std::string gsid = EvnEntry(*session, index).GroupSessionID;
        session.Reset();
        return import ? import(gsid, ItemID, Text, Options) : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

namespace {

bool EvnOwnQuery(TGWSessionObject& Session, int32_t Index, std::string_view Filter, std::string& Result) {
    return QueryEventList(Session, Index, Filter, {}, {}, EventListAnyOwner | EventListNoRefresh, Result);
}

// Contacts of files folders locked by another owner are not deleted. The
// lock is read from the contact's own row: by the folder type alone the
// items of a files folder would count as events.
bool EvnIsLockedByOther(TGWSessionObject& Session, int32_t Index, std::string_view ItemID) {
    if (!IsFilesFolderEntry(Session, Index)) return false;
    std::string owner;
    GetItemLockOwnerOfKind(Session, Index, ItemID, false, owner);
    const int32_t lastError = Session.LastError;
    const bool holder = IsLockHolder(Session, Index, owner, 1);
    Session.LastError = lastError;
    return !holder;
}

} // namespace

void InitGWEventsUnit() {
    SetOwnEventQuery(EvnOwnQuery);
    TTagItemHooks tags = GetTagItemHooks();
    tags.AddEventInfo = [](std::string_view GroupSessionID, std::string_view RowText, std::string_view ItemID,
                           std::string_view Options) { return AddEventInfo(GroupSessionID, RowText, ItemID, Options, {}); };
    SetTagItemHooks(tags);
    TContactItemHooks contacts = GetContactItemHooks();
    contacts.IsLockedByOther = EvnIsLockedByOther;
    SetContactItemHooks(contacts);
}

void FiniGWEventsUnit() {
    SetOwnEventQuery(nullptr);
    TTagItemHooks tags = GetTagItemHooks();
    tags.AddEventInfo = nullptr;
    SetTagItemHooks(tags);
    TContactItemHooks contacts = GetContactItemHooks();
    contacts.IsLockedByOther = nullptr;
    SetContactItemHooks(contacts);
}

} // namespace corvane
