#pragma once
// The sub-records of an event through the groupware API: its reminders
// (EventReminder, tied by RMNEVN_ID), attendees (EventContact, CNTEVN_ID),
// its one recurrence rule (EventRecurrence, which the event's EVNRCR_ID
// names) and the exceptions of that rule (EventException, EXPRCR_ID); and
// the deletions of those of a whole folder's events.
//
// Every operation takes the group-session id of an open folder first
// (LastError 6 when it is not open) and reaches only events of that entry
// (its group and, for a folder entry, its folder): a stale or foreign event
// or recurrence id reads nothing and writes nothing. LastError names the
// last step begun: 5 a missing id, 3 a missing right, 4 the work.
//
// Thread-safety: the thread serving the session.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

class TGWSessionObject;

// Result tables of the event's rows (the recurrence: its one row, or an
// empty text when the event does not recur).
std::string GetEventReminders(std::string_view GroupSessionID, std::string_view EventID);
std::string GetEventAttendees(std::string_view GroupSessionID, std::string_view EventID);
std::string GetEventRecurrence(std::string_view GroupSessionID, std::string_view EventID);
std::string GetRecurrenceExceptions(std::string_view GroupSessionID, std::string_view RecurrenceID);

// Write Params (row parameter text) as a new row (empty key) or onto the
// row of the key; Write right or the event is the user's own. The key,
// empty on failure.
std::string AddEventReminder(std::string_view GroupSessionID, std::string_view EventID, std::string_view Params,
                             std::string_view ReminderID);
std::string AddEventAttendee(std::string_view GroupSessionID, std::string_view EventID, std::string_view Params,
                             std::string_view AttendeeID);
// Without RecurrenceID the event's rule is replaced (old rule and
// exceptions removed, the new one linked); with it that row is updated.
std::string SetEventRecurrence(std::string_view GroupSessionID, std::string_view EventID, std::string_view Params,
                               std::string_view RecurrenceID);
// An exception of the rule: Delete right for an occurrence left out,
// Modify for one replaced by another event ("expEvnID" in Params); either
// may be replaced by the rule's event being the user's own.
std::string AddRecurrenceException(std::string_view GroupSessionID, std::string_view RecurrenceID,
                                   std::string_view Params, std::string_view ExceptionID);

// Modify right or the event is the user's own. An empty sub-record id
// deletes all of the event's rows.
bool DeleteEventReminders(std::string_view GroupSessionID, std::string_view EventID, std::string_view ReminderID);
bool DeleteEventAttendees(std::string_view GroupSessionID, std::string_view EventID, std::string_view AttendeeID);
// Removes the event's rule and its exceptions; unless KeepLink the event's
// EVNRCR_ID is cleared. Events that replaced occurrences stay as events.
bool DeleteEventRecurrence(std::string_view GroupSessionID, std::string_view EventID, bool KeepLink);

// The rows of the events of GroupID's Folder matching Filter (guarded as a
// listing's filter), for the deletion of a folder's events; the caller has
// tested its rights.
bool DeleteFolderEventReminders(TGWSessionObject& Session, int32_t Index, std::string_view GroupID,
                                std::string_view Filter, std::string_view Folder);
bool DeleteFolderEventAttendees(TGWSessionObject& Session, int32_t Index, std::string_view GroupID,
                                std::string_view Filter, std::string_view Folder);
bool DeleteFolderEventRecurrences(TGWSessionObject& Session, int32_t Index, std::string_view GroupID,
                                  std::string_view Filter, std::string_view Folder);

} // namespace corvane
