#pragma once
// Calendar items between the versit calendar model and the item XML of
// ActiveSync clients ("ApplicationData" with "Cal:", "Tasks:" or "Journal:"
// elements, or an "Email:MeetingRequest") and SIF clients ("appointment",
// "task", "journal"), in both directions, with the option bits of
// VersitConvertUnit. Changed occurrences of a recurring item travel nested
// inside its "Exceptions" element and are further objects of the calendar.
//
// Plain functions; the only shared state is the versit clock that gives
// "today" to tasks carried as events (VersitConvertNotes), which tests may
// replace. A calendar passed in stays the caller's and is changed in place.
// Nesting is bounded: an exception is converted as one item and never reads
// or writes exceptions of its own.
#include <cstdint>
#include <string>
#include <string_view>

#include "versit/VersitUnit.h"

namespace corvane {

// What the caller knows of the item whose reminders are written.
struct TReminderCallbackData {
    std::string ItemID;       // the groupware item
    std::string GroupSessID;  // the open folder of the caller's session
    bool IsPrivate = false;   // the folder is not shared
};
// The start of the item's next occurrence after today, or 0.
using TNextOccurrenceFn = TDateTime (*)(const TReminderCallbackData& Data);

// The calendar text of the item XML (its first element); empty when the text
// has no element, or when a given Calendar has no object. With a Calendar the
// item is merged into its first object: fields whose element is missing keep
// their values, changed occurrences update the objects with the same
// recurrence id. ParentAttendees (for an exception) supply the roles and
// states an attendee element leaves out.
void CalendarXMLToVCalendar(std::string_view XMLText, bool IsEAS, int32_t Options, std::string& Result,
                            const TvAttendees* ParentAttendees = nullptr, bool IsPrivateFolder = false,
                            TvCalendar* Calendar = nullptr);

// The item XML of the calendar's first object (the calendar's further
// objects as its changed occurrences); indented, CR LF, no declaration.
// Empty for a calendar without objects and for a SIF free/busy object. The
// object receives a few defaults: the filled recurrence fields, a task's due
// date, a zeroed absolute first alarm; an ActiveSync calendar without zones
// receives the machine's zone.
void VCalendarToCalendarXML(TvCalendar& Calendar, bool IsEAS, int32_t Options, std::string& Result,
                            const TReminderCallbackData* ReminderData = nullptr,
                            TNextOccurrenceFn NextOccurrence = nullptr);

}  // namespace corvane
