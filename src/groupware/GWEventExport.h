#pragma once
// Event export: a stored item of an event, task, journal, note or files
// folder (its Event row with reminders, attendees, recurrence, exceptions
// and item attributes) as a versit object, written as vCalendar/iCalendar
// or vNote text, as ActiveSync or SIF XML, or as plain XML.
//
// A recurring event carries its exceptions: a plain exception date, or the
// event that replaces the occurrence as a further object of the calendar.
// Those replacing events are exported without exceptions of their own, and
// no event is exported twice in one call, so a stored exception that names
// its own master (or another recurring event) cannot recurse.
//
// Privacy: without the folder's Admin right, another owner's confidential
// item exports nothing and a private one only its times and ids, unless
// the group session holds a ticket for that very item.
//
// Attachments go with the details: file attachments as data with
// ";EMBEDATT", else as the user's server links; ".url" ones as their URL.
//
// Thread-safety: the thread serving the session.
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class TXVersitParser;

// The item ItemID of the open folder GroupSessionID written in the format
// of Options (";MATCHUID" reads ItemID as a UID, ";FILTER=", ";VERSION=",
// ";EMBEDATT", the format designator). Text is empty when the session, folder or item
// is not found, or the item is confidential to the caller. FolderType
// ("E", "T", "J") types an exception occurrence. With Object, the filled
// TvCalendar or TvNote is handed over (nullptr when nothing was exported).
void EventToVersit(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Options,
                   std::string& Text, std::string_view FolderType,
                   std::unique_ptr<TXVersitParser>* Object = nullptr);

} // namespace corvane
