#pragma once
// Event import: calendar data sent to an event, task, journal, note or
// files folder (vCalendar/iCalendar or vNote text, ActiveSync calendar,
// task or note XML, SIF XML, the XML of file and note items, plain text)
// stored as Event rows with their recurrence, exceptions, attendees,
// reminders, item attributes and tags.
//
// One call is one session transaction. A recurring master and the objects
// that override its occurrences (same UID, a RECURRENCE-ID) are stored
// together: the overrides as events of their own linked to the master's
// rule, each named by an exception row. An override is claimed by the first
// master of its UID only, and a RECURRENCE-ID without a master stores
// nothing. Whole objects or nothing: a call that fails, or meets an
// exception, takes back every row it queued and answers empty (LastError
// 4; 10 when the commit failed).
//
// A recurrence rule (or RDATE, EXRULE) that the recurrence columns cannot
// hold is stored as the nearest rule they hold, and the error log gets a
// line naming the object, the rule and what was not kept.
//
// Thread-safety: the thread serving the session.
#include <string>
#include <string_view>

namespace corvane {

// Imports Text into the open folder GroupSessionID (ItemID: the item to
// update). The overrides of a master are imported from within the call
// itself, one level deep, so no caller passes the exception flag that
// admits objects with a RECURRENCE-ID. An object that cannot be written
// whole (a refused row, an attachment or file body that cannot be stored)
// fails the whole call as an exception does; the attachment files written
// for the call's new items go with it. Attachments replaced on an existing
// item before such a failure stay replaced (files are not transactional). Result: the id of the last item stored or of the duplicate found
// (";VERIFY"), or with ";EXRESULT" the table "EVN_ID&ItemModified&".
// Options: the format designator, ";PARAMS=" (extra row text), ";VERIFY",
// ";MATCHUID", ";SETUID=", ";NOEDITTAGS", ";EXRESULT", ";RCRID=", ";CIDFILE=".
void ImportVCalendarData(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Text,
                         std::string& Result, std::string_view Options);

// Start-up: the events' calendar import entry; shut-down takes it back.
void InitGWEventImportUnit();
void FiniGWEventImportUnit();

} // namespace corvane
