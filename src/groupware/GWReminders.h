#pragma once
// Reminder processing: fills the process-wide reminder list
// (GWHelperReminders.h) with the reminders of a group's events that fall
// due within a window, by default the rest of the current day.
//
// A reminder is relative (days, hours and minutes before its event's start,
// one moment per occurrence of a recurring event) or absolute (RmnTime, Unix
// seconds). The interval listing gives one row per occurrence and reminder
// over the window plus 14 days, so a lead of up to two weeks still lands in
// the window; a second query finds the absolute reminders whose moment lies
// in the window's days. An absolute reminder found by both is kept once.
//
// Entries are appended under named lock 0; the queries run on the caller's
// thread. The clock is the machine's unless a test sets another.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/DateTime.h"

namespace corvane {

class TGWSessionObject;
class TObjectCollection;

// Drops the list's entries of the item (an empty ItemID or FolderName
// matches any) in the group; unless DeleteOnly, collects the item's
// reminders due later today into the list. The follow-up of item writes.
void RefreshItemReminders(std::string_view GroupID, std::string_view ItemID, std::string_view Email,
                          bool DeleteOnly, std::string_view FolderName, std::string_view OwnerID);

// Appends to Target (under named lock 0) a TReminderObject for each reminder
// of the group's events (outside the trash, narrowed by Filter: SQL on Event
// columns with its leading " And ") whose moment lies in the window Spec (an
// interval spec; empty: the current day), is later than CurrentTime (0: no
// such test) and after its last acknowledgement. Session may be null. Quiet
// on any failure: what was found before it stays.
void CollectGroupReminders(TObjectCollection* Target, TGWSessionObject* Session, std::string_view GroupID,
                           std::string_view OwnerID, std::string_view Email, TDateTime CurrentTime,
                           std::string_view Filter, std::string_view Spec);

// One result text of reminder rows (event and EventReminder columns) into
// Target: the rows whose moment falls on days First..Last within the start
// and end minutes (negative: the whole days). Done holds the absolute
// reminders already taken ("RMN_ID" and the moment's DOS date-time) and
// gains those taken here.
void ProcessGroupReminders(std::unordered_set<std::string>& Done, int32_t First, int32_t Last,
                           const std::string& Rows, std::string_view OwnerID, std::string_view Email,
                           TDateTime CurrentTime, std::string_view GroupID, TObjectCollection* Target,
                           int32_t EndMinutes, int32_t StartMinutes);

// The clock RefreshItemReminders and an empty window read; null puts the
// machine's back. For tests.
using TReminderClock = TDateTime (*)();
void SetReminderClock(TReminderClock Clock);

// Installs RefreshItemReminders as the follow-up of item writes; from the
// groupware start-up registry.
void InitGWRemindersUnit();
void FiniGWRemindersUnit();

}  // namespace corvane
