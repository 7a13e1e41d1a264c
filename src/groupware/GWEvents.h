#pragma once
// The event operations of the groupware API on an open folder: listings of
// an event folder (and the item listings that serve both item tables), one
// event, its writes with the online meeting that can be tied to it, and the
// import of calendar text.
//
// Every operation takes the group-session id of an open folder, ends at
// once when the group session is not open (LastError 6), writes through the
// session's transaction store (GWTransactions.h) and answers an id, an
// empty text or false on failure, or a result table. LastError is set in
// steps as the operation goes (3 rights, 4 the work, 12 locked by someone
// else, 111 and up the meeting store), so the last value tells how far it
// came. Nothing raises out of them.
//
// Work of parts not built yet goes through TEventHooks below; each answers
// as that part does when it has nothing.
//
// Thread-safety: the operations belong to the thread serving the session.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ApiResultTable.h"

namespace corvane {

class TGWSessionObject;
struct TGroupSession;

// Bits of the listing flags.
constexpr int32_t EventListAnyOwner = 1;   // no owner or share condition
constexpr int32_t EventListNoRefresh = 4;  // no refresh of a files folder first

// Events of the folder matching Filter (SQL on Event columns), with the
// extra columns Fields, ordered and paged by Options (query options; with
// private_busy=1 others' private events come masked to their busy time).
std::string GetEventList(std::string_view GroupSessionID, std::string_view Filter, std::string_view Fields,
                         std::string_view Options, int32_t Flags);
// The same for the entry at Index of a session already held; false when the
// listing could not run.
bool QueryEventList(TGWSessionObject& Session, int32_t Index, std::string_view Filter, std::string_view Fields,
                    std::string_view Options, int32_t Flags, std::string& Result);
// The items of a folder entry: its events or contacts, or for the trash
// both together.
std::string GetItemList(std::string_view GroupSessionID, std::string_view Filter, std::string_view Fields,
                        std::string_view Options);
// The ids of the items listed (of FolderType's table; empty or "U": as
// GetItemList).
std::vector<std::string> GetItemIDList(std::string_view GroupSessionID, std::string_view Filter,
                                       std::string_view Fields, std::string_view FolderType,
                                       std::string_view Options);
// The meeting ids of the folder's events that have one.
std::vector<std::string> GetEventMeetingIDs(std::string_view GroupSessionID, std::string_view Filter);

// One event's row. Options ("&" pairs): use_tzid, _TZExpDate (the day of an
// occurrence to report), revision_extended=1 (adds evnlockown_email).
// With use_tzid and a session zone, a timed event of the format "Z", "L" or
// "" comes in the session's zone, its "_TZ" columns in the item's own zone
// (GWEventTimeZones.h) and "L" reported as "Z"; with _TZExpDate the
// occurrence's times come as "_TZExp" columns.
// Without Admin right or SkipPrivacy another owner's private or
// confidential event is not given (LastError 3).
std::string GetEventInfo(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Options,
                         bool SkipPrivacy);
// One item of a folder entry, event or contact by its kind.
std::string GetItemInfo(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Options);
// Writes Params as a new event (empty ItemID; Write right; RecurrenceID
// links it to a recurrence) or onto ItemID (Modify right or the owner; the
// item's lock). Empty Params with an ItemID only touch the item: revision,
// change notice and reminders. With use_tzid=1 in Params and a session
// zone, the times of a timed event of the format "Z", "L" or "" are taken
// in the caller's zone and stored in the server's. Options (";" words,
// first 255 characters read): NOW=, XPARAMS=, NOEDITCOUNTER, NOTIF=. The
// item id, empty on failure.
std::string AddEventInfo(std::string_view GroupSessionID, std::string_view Params, std::string_view ItemID,
                         std::string_view Options, std::string_view RecurrenceID);
// Imports calendar text into the folder after the rights test of a write.
std::string AddEventCalendar(std::string_view GroupSessionID, std::string_view Text, std::string_view ItemID,
                             std::string_view Options);

// Whether ItemID is an event of the entry at Index: of its group and, for a
// folder entry, of its folder. The item operations reach no other event.
// An event the session's open transaction inserts counts too, so that an
// event and its sub-records can be written in one transaction.
bool IsEventOfEntry(TGWSessionObject& Session, int32_t Index, std::string_view ItemID);
// The events the session's open transaction inserts into the entry at Index
// (of its group and, for a folder entry, of its folder), in the order
// queued; none without an open transaction. The database knows none of them
// until the transaction commits.
std::vector<std::string> QueuedEventsOfEntry(TGWSessionObject& Session, int32_t Index);
// The event of the entry at Index whose rule RecurrenceID is (only EventID
// when given), counting the events and links the session's open
// transaction holds; empty when there is none.
std::string EventOfRecurrence(TGWSessionObject& Session, int32_t Index, std::string_view RecurrenceID,
                              std::string_view EventID);
// The statement that links EventID to the rule RecurrenceID (an empty one
// clears the link).
std::string EventRuleLinkSQL(std::string_view RecurrenceID, std::string_view EventID);
// Whether a row parameter text ("&"-joined pairs) holds a pair named Name
// (ASCII case ignored), with or without a value.
bool HasParamPair(std::string_view Params, std::string_view Name);
// The value of the first pair named Name (ASCII case ignored), as written
// (still URL-encoded); empty without one.
std::string ParamPairValue(std::string_view Params, std::string_view Name);

// Empties every column of a result line but the busy-time ones (id, rule,
// group, class, share type, time format, start, end, folder): how another
// user's private event is shown.
void MaskPrivateRow(std::string& Line, const THeaderIndexList& Header);

// Meeting store code of a server whose meetings are off.
constexpr int32_t MeetingErrorOff = 111;

// Work of other parts. Until installed: no revision is recorded; a files
// folder has nothing to refresh; calendar import stores nothing (LastError
// 4); the meeting store answers as with meetings off (code 111, nothing
// made or deleted, the event still written).
struct TEventHooks {
    // Records a revision of ItemID with Comment; Force when the call only
    // touches the item.
    void (*AddRevision)(TGWSessionObject& Session, int32_t Index, std::string_view ItemID,
                        std::string_view Comment, bool Force) = nullptr;
    // Before a listing of the entry at Index; Index follows an entry that
    // is opened again.
    void (*RefreshFilesFolder)(TGWSessionObject& Session, int32_t& Index) = nullptr;
    std::string (*ImportCalendar)(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Text,
                                  std::string_view Options) = nullptr;
    // The meeting's parameters (its "id" and "information_body"), empty with
    // Error set on failure. They take the session the operation holds rather
    // than its id, and answer the meeting error rather than leave it with
    // the thread.
    std::string (*SaveMeeting)(TGWSessionObject& Session, std::string_view Request, std::string_view MeetingID,
                               int32_t& Error) = nullptr;
    bool (*DeleteMeeting)(TGWSessionObject& Session, std::string_view MeetingID, int32_t& Error) = nullptr;
};
void SetEventHooks(const TEventHooks& Hooks);
// Whether a listing of Entry calls RefreshFilesFolder first: a file-system
// folder, or an entry opened by a special name that may need opening again.
bool NeedsRefresh(const TGroupSession& Entry);
TEventHooks GetEventHooks();

// Start-up: the events' listing behind IsOwnItem, the tags' event write and
// the contacts' lock test; shut-down takes them back.
void InitGWEventsUnit();
void FiniGWEventsUnit();

} // namespace corvane
