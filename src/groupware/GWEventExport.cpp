/*
 * Turns one stored item into a calendar or note object and then into text in the format the
 * options ask for. EventToVersit drives the work: ExportItem reads the row, applies the privacy of
 * its share type and fills either a TvCalendar or a TvNote, and the format then decides which
 * writer makes the text. Recurrence, exceptions, attendees and reminders come from statements of
 * their own, read as column maps. Replacement events of a series go through ExportItem again, one
 * level deep, with a set of ids shared by the whole call against repeats. The object passes to the
 * caller after the text has been written from it.
 */
#include "groupware/GWEventExport.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <set>
#include <string>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWAttributes.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWEventQueries.h"
#include "groupware/GWEventRecords.h"
#include "groupware/GWEvents.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWItemOwnership.h"
#include "groupware/GWVersitAttachments.h"
#include "groupware/GWVersitOptions.h"
#include "lib/ApiResultTable.h"
#include "lib/ProcessUnit.h"
#include "lib/StringUnit.h"
#include "lib/TextFormats.h"
#include "lib/URLCoding.h"
#include "platform/SysUtils.h"
#include "versit/VersitConvertCalendar.h"
#include "versit/VersitConvertNotes.h"
#include "versit/VersitExport.h"
#include "versit/VersitUnit.h"

namespace corvane {

namespace {

// The name is lowered before the lookup, so the map's keys must be lower case. An absent column
// reads as empty, which callers cannot tell from a column stored empty.
std::string Col(const TContactColumns& Row, const char* Name) {
    const auto it = Row.find(LowerCase(Name));
    return it == Row.end() ? std::string() : it->second;
}

// A missing, empty, non-numeric or too large value reads as 0, so a caller cannot tell these from
// a stored 0. std::stoll throws on text without a leading number and on values beyond 64 bits, and
// the catch turns both into 0.
int32_t IntCol(const TContactColumns& Row, const char* Name) {
    const std::string v = Trim(Col(Row, Name));
    try {
        if (v.empty()) return 0;
        const long long n = std::stoll(v);
        // A value such as 3000000000 fits long long but not int32_t; it becomes 0 instead of
        // wrapping to a negative number.
        return n < INT32_MIN || n > INT32_MAX ? 0 : static_cast<int32_t>(n);
    } catch (const std::exception&) {
        return 0;
    }
}

// The day and the minutes lie in two columns; one that is missing or unreadable goes in as 0.
TDateTime DayMinutes(const TContactColumns& Row, const char* Day, const char* Minutes) {
    return VersitDayMinutesToDateTime(IntCol(Row, Day), IntCol(Row, Minutes));
}

// Description and its HTML form, as both the calendar and the note carry them.
void SetDescription(const TContactColumns& Row, std::string& Description, std::string& AltDesc) {
    // An HTML note goes out twice, unchanged in AltDesc and as plain text in Description. For any
    // other format AltDesc is left as the caller had it.
    const std::string note = Col(Row, "EvnNote");
    if (LowerCase(Col(Row, "EvnDescFormat")) == "text/html") {
        AltDesc = note;
        Description = HTMLToText(note);
    } else {
        Description = note;
    }
}

// The rows a statement gives; none when it cannot run. Sub-records have no
// column of their own order and their ids are not made in order, so they
// are read in an order of their content: the same item exports the same
// text every time.
std::vector<TContactColumns> SubRows(const std::string& SQL) {
    std::string result;
    if (!QueryToResult(SQL, nullptr, false, result)) return {};
    return ReadContactRows(result);
}

// Item attributes: "x" and "xattr" to the object, "tz" to Calendar's zones
// (when given), "note" to NoteBody (when given).
void AddItemAttributes(const std::string& ItemID, TXVersitParser& Object, TvCalendar* Calendar,
                       std::string* NoteBody) {
    std::string text;
    // Attributes that cannot be read leave the object, the zones and the note body as they were,
    // and the export goes on without them.
    if (!ReadItemAttributes(ItemID, {}, true, text, false)) return;
    for (const TContactColumns& row : ReadContactRows(text)) {
        const std::string type = Col(row, "AtrType");
        const std::string value = Col(row, "DataValue");
        if (type == "x") {
            TVersitAttribute& x = Object.X.emplace_back();
            x.Name = Col(row, "AtrParam");
            x.Value = value;
        } else if (type == "xattr") {
            // The value holds four fields parted by semicolons, with the third and fourth passed
            // first. The fourth is decoded after the split, so an encoded semicolon in it does not
            // cut it short: in "a;b;c;d%3Be" it is "d;e".
            AddVersitAttributeToList(Object.X_Attributes, GetToken(value, 2, ';'),
                                     URLDecode(GetToken(value, 3, ';')), GetToken(value, 0, ';'),
                                     GetToken(value, 1, ';'), veNone);
        } else if (type == "tz" && Calendar) {
            TvTimeZone zone;
            // A zone that cannot be parsed is dropped; the rest of the attributes still go in.
            if (VersitToTimeZone(value, zone, vf8bit)) Calendar->TimeZones.push_back(std::move(zone));
        } else if (type == "note" && NoteBody) {
            *NoteBody = value;
        }
    }
}

void AddX(TVersitAttributeList& List, const char* Name, std::string Value) {
    TVersitAttribute& x = List.emplace_back();
    x.Name = Name;
    x.Value = std::move(Value);
}

// A letter other than these four gives an empty role, not a default one.
std::string AttendeeRole(const std::string& Letter) {
    if (Letter == "G") return "CHAIR";
    if (Letter == "Q") return "REQ-PARTICIPANT";
    if (Letter == "T") return "OPT-PARTICIPANT";
    if (Letter == "S") return "NON-PARTICIPANT";
    return {};
}

// Handed to the calendar XML writer as its callback. It looks the event up by Data.ItemID, so that
// field has to hold the id of the stored row and not the UID the object shows.
TDateTime NextOccurrence(const TReminderCallbackData& Data) { return NextEventStart(Data.ItemID, Data.GroupSessID); }

// What one EventToVersit call shares with the exports of its exceptions.
struct TExportCall {
    // Ids taken up so far, the master's included. An id is entered before its row is read, so an
    // item whose export then fails is not tried again within the call.
    std::set<std::string> Exported;
};

// When ExportItem answers true, exactly one of Calendar and Note is set; EventToVersit tells the
// two cases apart by testing Calendar.
struct TExportedItem {
    std::string ID;  // the item's id (ItemID, or the item of a matched UID)
    TContactColumns Row;
    std::unique_ptr<TvCalendar> Calendar;
    std::unique_ptr<TvNote> Note;
    // Set for notes and files, where EventToVersit still has fields to fill. A calendar object
    // carries the same fact in its Undisclosed.
    bool Withheld = false;  // a private item of another: no details
};

// The stored item as an object; false when nothing is exported. Exceptions
// are followed only when FollowExceptions.
// An exception's event is read as one of MasterRule in the master's group
// (MasterGroup): it is not of the folder's class, so the folder's own reads
// do not reach it.
bool ExportItem(TExportCall& Call, const std::string& GroupSessionID, std::string ItemID,
                std::string_view Options, std::string_view FolderType, bool FollowExceptions,
                TExportedItem& Out, const std::string& MasterGroup = {}, const std::string& MasterRule = {}) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetGroupSession(GroupSessionID, session, index)) return false;
    TGWSessionObject& s = *session;
    // With this option ItemID comes in as a UID and is replaced by the id of the first event
    // found, because the statements for sub-records below go by the row's id.
    if (FindOptionWord(Options, ";MATCHUID") > 0) {
        if (ItemID.empty()) return false;
        std::string list;
        if (!QueryEventList(s, index, ItemUIDFilter("Evn", ItemID), {}, {}, EventListAnyOwner, list)) return false;
        const std::vector<TContactColumns> found = ReadContactRows(list);
        // No event holds that UID: nothing, rather than the event whose id
        // happens to equal the UID.
        if (found.empty()) return false;
        ItemID = Col(found.front(), "EVN_ID");
    }
    // Each event once per call: an exception row naming its own master or
    // another recurring event would otherwise recurse without end.
    if (ItemID.empty() || !Call.Exported.insert(ItemID).second) return false;
    // Privacy is skipped in this read because the share type is judged further down, where a
    // private item can still go out without its details.
    std::string info =
        MasterRule.empty()
            ? GetEventInfo(GroupSessionID, ItemID, {}, /*SkipPrivacy=*/true)
            : std::string();
    // The event must belong to both the master's group and its rule. A replacement id that points
    // into another series or group finds no row, and the caller then records a plain exception
    // date.
    if (!MasterRule.empty() &&
        !QueryToResult("SELECT * FROM Event WHERE EVN_ID = " + QuoteSQLString(ItemID) +
                           " AND EVNGRP_ID = " + QuoteSQLString(MasterGroup) +
                           " AND EVNRCR_ID = " + QuoteSQLString(MasterRule),
                       nullptr, false, info))
        return false;
    const std::vector<TContactColumns> rows = ReadContactRows(info);
    if (rows.empty()) return false;
    const TContactColumns& row = rows.front();
    // Filled ahead of the privacy check, so Out may be used only when the answer is true.
    Out.ID = ItemID;
    Out.Row = row;
    const TGroupSession& g = s.GroupSessions[static_cast<size_t>(index)];
    const std::string share = Col(row, "EvnShareType");
    bool withheld = false;
    // The Admin right or share type "U" skips the check, and so does being the owner or holding
    // the item's ticket. For others "C" exports nothing, "P" exports the item without details, and
    // the remaining types go out in full.
    if (!g.Rights.Admin && share != "U") {
        THeaderIndexList header;
        // ParseResultHeader works on a copy, whose first line is afterwards taken as the item's
        // row for the owner check; info itself stays whole.
        std::string text = info;
        ParseResultHeader(text, header);
        const bool own = IsSessionOwnerItem(s, index, text.substr(0, text.find('\n')), header);
        // The ticket counts for the one item named before its first slash. Replacement events of a
        // series have other ids, so they are judged by their own share type.
        const bool ticket = !g.TicketID.empty() && GetToken(g.TicketID, 0, '/') == ItemID;
        if (!own && !ticket) {
            if (share == "C") return false;
            withheld = share == "P";
        }
    }
    const std::string filter = GetOptionValue(Options, ";FILTER=", false);
    const std::string evnClass = Col(row, "EvnClass");
    const std::string storedUID = Col(row, "EvnUID");

    if (evnClass == "N" || evnClass == "F") {
        auto note = std::make_unique<TvNote>();
        note->Filter = filter;
        note->UID = ItemID;
        note->Created = UnixTimeToDateTimeOrZero(Col(row, "Evn_Created"));
        note->Modified = UnixTimeToDateTimeOrZero(Col(row, "Evn_Modified"));
        note->Class_ = ShareTypeToVersitClass(share);
        // A private note or file of another is withheld as a private event
        // is: its text, body and attachments used to go out whole.
        if (!withheld) {
            note->Summary = Col(row, "EvnTitle");
            note->Categories = Col(row, "EvnType");
            SetDescription(row, note->Description, note->AltDesc);
        }
        if (!storedUID.empty()) AddServerUIDAttribute(note->UID, storedUID, note->X);
        if (!withheld) {
            // The note's text is an attribute of type "note", not a column, so this call is what
            // fills Body. A withheld note keeps it empty.
            AddItemAttributes(ItemID, *note, nullptr, &note->Body);
            ExportItemAttachments(s, index, ItemID, FindOptionWord(Options, ";EMBEDATT") > 0, nullptr,
                                  note->Attachments);
        }
        Out.Withheld = withheld;
        Out.Note = std::move(note);
        return true;
    }

    auto calendar = std::make_unique<TvCalendar>();
    TvCalendar& cal = *calendar;
    // The object is owned through a pointer in cal.Objects, so the reference o stays valid when
    // replacement events are added later and the vector grows.
    auto owned = std::make_unique<TvCalendarObject>(&cal);
    TvCalendarObject& o = *owned;
    cal.Objects.push_back(std::move(owned));
    o.Filter = filter;
    // Class "O" does not tell what kind of item the row is, so the folder's type decides; other
    // classes name the kind themselves.
    o.Type_ = evnClass == "O" ? FolderTypeToCalendarType(FolderType, vctEvent)
                              : FolderTypeToCalendarType(evnClass, vctEvent);
    o.UID = ItemID;
    o.Created = UnixTimeToDateTimeOrZero(Col(row, "Evn_Created"));
    o.Modified = UnixTimeToDateTimeOrZero(Col(row, "Evn_Modified"));
    o.Completed = UnixTimeToDateTimeOrZero(Col(row, "EvnCompleted"));
    o.Sequence = IntCol(row, "EvnSequence");
    o.Class_ = ShareTypeToVersitClass(share);
    // A withheld event still shows when it takes place. What it is about is filled in the block
    // below, and its attendees, reminders, attributes and attachments near the end, both under the
    // same test.
    o.Undisclosed = withheld;
    o.MeetingId = Col(row, "EvnMeetingId");
    o.TimeFormat = TimeFormatLetterToVersit(Col(row, "EvnTimeFormat"));
    const int32_t flags = IntCol(row, "EvnFlags");
    if (!withheld) {
        o.Summary = Col(row, "EvnTitle");
        o.Categories = Col(row, "EvnType");
        const std::string location = Col(row, "EvnLocation");
        if (o.Type_ == vctJournal) {
            // A journal entry keeps two values in the location column, split at the first bar:
            // "Call|A|B" gives type "Call" and companies "A|B". Without a bar the whole text is
            // the type and the companies are empty.
            const size_t bar = location.find('|');
            AddX(o.X, "X-OUTLOOK-TYPE", location.substr(0, bar));
            AddX(o.X, "X-OUTLOOK-COMPANIES", bar == std::string::npos ? std::string() : location.substr(bar + 1));
        } else {
            o.Location = location;
        }
        SetDescription(row, o.Description, o.AltDesc);
        o.Contact = Col(row, "EvnContact");
        o.Organizer = Col(row, "EvnOrganizer");
        o.Priority = IntCol(row, "EvnPriority");
        o.PercentComplete = IntCol(row, "EvnComplete");
        const std::string urls = Col(row, "EvnURL");
        // Several URLs share one column, parted by blanks. Runs of blanks add no empty entry,
        // since a piece is kept only when it has length.
        for (size_t from = 0; from < urls.size();) {
            size_t blank = urls.find(' ', from);
            if (blank == std::string::npos) blank = urls.size();
            if (blank > from) o.URL.push_back(urls.substr(from, blank - from));
            from = blank + 1;
        }
        o.Status = StatusLetterToVersitStatus(Col(row, "EvnStatus"));
        if (flags & 4) o.Transp = vtTransparent;
        // The mask 28 covers the bits 4, 8 and 16. An event gets a status even with none of them
        // set, other kinds only when one is. Flags of 9 give 9 & 28 = 8, "tentative"; a mix such
        // as 12 matches no case and stays "busy".
        if ((flags & 28) != 0 || o.Type_ == vctEvent) {
            const char* busy = "busy";
            switch (flags & 28) {
            case 4: busy = "free"; break;
            case 8: busy = "tentative"; break;
            case 16: busy = "oof"; break;
            default: break;
            }
            AddX(o.X, "X-MICROSOFT-CDO-BUSYSTATUS", busy);
        }
    }
    // This must come before the exceptions are read, because each replacement event copies o.UID
    // as it stands then. An item without a stored UID goes out under its row id.
    if (!storedUID.empty()) AddServerUIDAttribute(o.UID, storedUID, o.X);
    // A task's row holds the due date in the start columns and the start in the end columns, so
    // the two pairs are crossed here. Reading them as for an event would swap start and due date.
    if (o.Type_ == vctToDo) {
        o.DTStart = DayMinutes(row, "EvnEndDate", "EvnEndTime");
        o.Due = DayMinutes(row, "EvnStartDate", "EvnStartTime");
        // A completed task without a completion time takes its last modification instead. Status
        // is not filled for a withheld task, so this does not apply there.
        if (o.Status == vsCOMPLETED && o.Completed == 0) o.Completed = o.Modified;
    } else {
        o.DTStart = DayMinutes(row, "EvnStartDate", "EvnStartTime");
        o.DTEnd = DayMinutes(row, "EvnEndDate", "EvnEndTime");
    }
    const std::string rule = Col(row, "EVNRCR_ID");
    // On a replacement event EVNRCR_ID names the master's rule. Writing that rule out for class
    // "O" would make the single replacement repeat like the whole series.
    if (!rule.empty() && evnClass != "O") {
        const std::vector<TContactColumns> rules = SubRows("SELECT * FROM EventRecurrence WHERE RCR_ID = " + QuoteSQLString(rule));
        if (!rules.empty()) {
            const TContactColumns& r = rules.front();
            TvRecurrence& rc = o.Recurrence;
            rc.Until_ = VersitDayMinutesToDateTime(IntCol(r, "RcrEndDate"), -1);
            rc.Occurences = IntCol(r, "RcrCount");
            rc.DayRepeat = IntCol(r, "RcrDayRepetition");
            rc.Day = IntCol(r, "RcrDayOfWeekNumber");
            rc.WeekRepeat = IntCol(r, "RcrWeekRepetition");
            rc.Week = IntCol(r, "RcrWeekOfMonthNumber");
            // The columns' last group (-1) is the versit rule's week 5.
            if (rc.Week == -1) rc.Week = 5;
            rc.MonthRepeat = IntCol(r, "RcrMonthRepetition");
            rc.Month = IntCol(r, "RcrMonthOfYearNumber");
            rc.YearRepeat = IntCol(r, "RcrYearRepetition");
            // The order of the tests matters, since a yearly rule may carry month and day values
            // too and must be caught before those are looked at. YearRepeat 1 with DayRepeat 1 and
            // Day 2 gives rtYearDaily; YearRepeat 1 with DayRepeat 15, Day 0 and MonthRepeat 1
            // gives rtYearMonthly. Month 6 with DayRepeat 1 and no other repetition falls through
            // to rtDaily. A rule that matches no branch leaves Type_ as it was constructed.
            if (rc.WeekRepeat > 0)
                rc.Type_ = rtWeekly;
            else if (rc.YearRepeat > 0)
                // A day of the month beside a month repetition and no
                // weekday is a yearly day of the month (as the import
                // stores one), a rule by month rather than by day.
                rc.Type_ = rc.DayRepeat == 0 || (rc.Day == 0 && rc.MonthRepeat > 0) ? rtYearMonthly : rtYearDaily;
            // A daily rule narrowed to a month stays daily: as a monthly
            // rule without a month repetition it would be written as none.
            else if (rc.MonthRepeat > 0 || (rc.Month > 0 && rc.DayRepeat == 0))
                rc.Type_ = rc.Day == 0 ? rtMonthPosition : rtMonthDaily;
            else if (rc.DayRepeat > 0)
                rc.Type_ = rtDaily;
        }
    }
    // Exceptions of an exported exception are not followed: they are its
    // master's, and following them is how a self-naming row recursed.
    if (!rule.empty() && FollowExceptions) {
        // Exception rows hold a day without a time, so the series' own start time is added to name
        // the occurrence. With EvnStartTime 540 each exception date lies 540 minutes into its day.
        const int32_t startMinutes = IntCol(row, "EvnStartTime");
        for (const TContactColumns& e : SubRows("SELECT * FROM EventException WHERE EXPRCR_ID = " +
                                                       QuoteSQLString(rule) + " ORDER BY ExpDate, EXP_ID")) {
            const TDateTime date = VersitDayMinutesToDateTime(IntCol(e, "ExpDate"), startMinutes);
            const std::string replacement = Col(e, "ExpEvnID");
            TExportedItem sub;
            // Empty options are passed because the replacement is named by row id, and MATCHUID
            // would take it for a UID. If the replacement cannot be exported, whether missing, of
            // another series, confidential or already taken, the occurrence is recorded as an
            // exception date, so the series does not show it at its old time.
            if (!replacement.empty() &&
                ExportItem(Call, GroupSessionID, replacement, {}, FolderType, /*FollowExceptions=*/false, sub,
                           Col(row, "EVNGRP_ID"), rule) &&
                sub.Calendar && !sub.Calendar->Objects.empty()) {
                std::unique_ptr<TvCalendarObject> x = std::move(sub.Calendar->Objects.front());
                // The calendar the object came from is destroyed at the end of this pass, so its
                // parent pointer must be set to the calendar that now owns it.
                x->ParentObject = &cal;
                x->TimeFormat = o.TimeFormat;
                // The master's UID together with the original occurrence date is what ties the
                // replacement to its series; under its own UID it would read as an unrelated
                // event.
                x->UID = o.UID;
                x->RecurrenceID = date;
                cal.Objects.push_back(std::move(x));
            } else {
                o.Exceptions.push_back({date});
            }
        }
    }
    if (!withheld) {
        for (const TContactColumns& a : SubRows("SELECT * FROM EventContact WHERE CNTEVN_ID = " +
                                                       QuoteSQLString(ItemID) + " ORDER BY CntEmail, CNT_ID")) {
            TvAttendee& at = o.Attendees.emplace_back();
            at.Value = LowerCase(Col(a, "CntEmail"));
            at.Name = Col(a, "CntContactName");
            at.ID = Col(a, "CNT_ID");
            at.Role = AttendeeRole(Col(a, "CntRole"));
            at.Status = StatusLetterToVersitStatus(Col(a, "CntStatus"));
            at.RSVP = IntCol(a, "CntRSVP") != 0;
        }
        for (const TContactColumns& r : SubRows("SELECT * FROM EventReminder WHERE RMNEVN_ID = " +
                                                       QuoteSQLString(ItemID) +
                                                       " ORDER BY RmnTime, RmnMinutesBefore, RmnDaysBefore, "
                                                       "RmnHoursBefore, RmnActionType, RMN_ID")) {
            TvAlarm& al = o.Alarms.emplace_back();
            // A relative trigger is a negative fraction of days before the start: 1 day, 2 hours
            // and 30 minutes give -(1 + 0.0833 + 0.0208), about -1.104.
            al.Trigger = -(IntCol(r, "RmnDaysBefore") + IntCol(r, "RmnHoursBefore") / 24.0 +
                           IntCol(r, "RmnMinutesBefore") / 1440.0);
            // A fixed time replaces the relative trigger. It is a positive date value, while the
            // relative one is zero or below for counts that are not negative.
            if (IntCol(r, "RmnTime") > 0) al.Trigger = UnixTimeToDateTimeOrZero(Col(r, "RmnTime"));
            al.Title = Col(r, "RmnTitle");
            al.LastAck = UnixTimeToDateTimeOrZero(Col(r, "RmnLastAck"));
            const std::string action = Col(r, "RmnActionType");
            // Letters other than "E" and "A", an empty one included, become a display alarm.
            al.Action = action == "E" ? aaEmail : action == "A" ? aaAudio : aaDisplay;
            al.Value = Col(r, "RmnActionValue");
        }
        AddItemAttributes(ItemID, o, &cal, nullptr);
        ExportItemAttachments(s, index, ItemID, FindOptionWord(Options, ";EMBEDATT") > 0, nullptr, o.Attachments);
    }
    Out.Calendar = std::move(calendar);
    return true;
}

// The folder is not shared: reminders of its items are the owner's alone.
bool IsPrivateFolder(const std::string& GroupSessionID) {
    // Folder information that cannot be read counts as shared, so the answer is true only for a
    // stored "0".
    const std::vector<TContactColumns> rows = ReadContactRows(GetGroupFolderInfo(GroupSessionID, false));
    return !rows.empty() && Col(rows.front(), "FdrShared") == "0";
}

// Has to run before GetVersit, which writes from the Data set here. Without a VERSION option the
// object keeps its defaults. A version older than the default also switches to the 7-bit form:
// "1.0" asked of an object whose default is "2.0" does so.
void ApplyVersion(TVersitParser& Object, std::string_view Options) {
    const std::string wanted = GetOptionValue(Options, ";VERSION=", false);
    if (wanted.empty()) return;
    Object.Data.Version = wanted;
    if (!Object.Data.DefaultFormatVersion.empty() &&
        !IsVersionNewerOrEqual(wanted, Object.Data.DefaultFormatVersion, false))
        Object.Data.Format = vf7bit;
}

} // namespace

void EventToVersit(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Options,
                   std::string& Text, std::string_view FolderType, std::unique_ptr<TXVersitParser>* Object) {
    // Both outputs are emptied first, so each early return below leaves the caller with no text
    // and no object from an earlier call.
    Text.clear();
    if (Object) Object->reset();
    const std::string gsid(GroupSessionID);
    TExportCall call;
    TExportedItem item;
    if (!ExportItem(call, gsid, std::string(ItemID), Options, FolderType, /*FollowExceptions=*/true, item)) return;
    int32_t mask = 0;
    const TVersitExchangeFormat format = ClassifyVersitFormat(Options, mask, {});
    // vefXML is not counted here: it is made from the finished versit text, while these two
    // formats are written straight from the object.
    const bool xml = format == vefSIF || format == vefEAS;
    if (item.Calendar) {
        TvCalendar& cal = *item.Calendar;
        if (xml) {
            TReminderCallbackData data;
            // The stored item, whatever UID the object shows.
            data.ItemID = item.ID;
            data.GroupSessID = gsid;
            data.IsPrivate = IsPrivateFolder(gsid);
            VCalendarToCalendarXML(cal, format == vefEAS, mask, Text, &data, NextOccurrence);
        } else {
            ApplyVersion(cal, Options);
            Text = cal.GetVersit();
            if (format == vefXML) {
                // Text is where ExportVersitAs writes its result, so the source has to be a
                // separate copy.
                const std::string versit = Text;
                ExportVersitAs(versit, Options, Text);
            }
        }
        // Moved out last, because cal refers to the object item.Calendar owns and the writers
        // above still read it.
        if (Object) *Object = std::move(item.Calendar);
        return;
    }
    // ExportItem answered true without a calendar, so the note is set. From here on the item is a
    // note or a file.
    TvNote& note = *item.Note;
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetGroupSession(GroupSessionID, session, index)) return;
    TGWSessionObject& s = *session;
    const TGroupSession& g = s.GroupSessions[static_cast<size_t>(index)];
    const std::string& id = item.ID;
    const TContactColumns& row = item.Row;
    if (Col(row, "EvnClass") == "F") {
        // The group's id and the item's id are the starting values handed to
        // ResolveFilesFolderItem. The attachments are then read by the resulting pair, while the
        // URL is asked for by the item's own id.
        std::string folder = g.GroupID, fileItem = id;
        ResolveFilesFolderItem(g, folder, fileItem);
        // A file without a title goes by its location column. The withheld test is needed because
        // ExportItem left the summary empty on purpose, and this line would otherwise fill it in
        // again.
        if (note.Summary.empty() && !item.Withheld) note.Summary = Col(row, "EvnLocation");
        if (!item.Withheld) note.Temp = Col(row, "EvnURL");
        // The XML format goes through versit text like other notes and does not load the file's
        // data; every other format, plain text included, ends in the file note XML.
        if (format == vefXML) {
            ApplyVersion(note, Options);
            ExportVersitAs(note.GetVersit(), Options, Text);
        } else {
            TAttachments attachments;
            if (!item.Withheld && LoadItemAttachments(s, index, folder, fileItem, attachments, {}) &&
                !attachments.empty()) {
                // The first attachment is taken as the file itself: its data becomes the body and
                // its path the URL. For a withheld file neither is loaded.
                note.Body = LoadAttachmentData(s, index, folder, fileItem, attachments.front().Name, {});
                std::string url;
                if (GetAttachmentPath(gsid, id, attachments.front().Name, url, "URL")) note.URL = url;
            }
            VersitToFileNoteXML(note, mask, Text);
        }
    } else if (xml) {
        VNoteToNotesXML(note, format == vefEAS, mask, Text);
    } else if (format == vefText) {
        // Plain text is the body alone, without title or other fields, so a withheld note gives an
        // empty text.
        Text = note.Body;
    } else {
        ApplyVersion(note, Options);
        Text = note.GetVersit();
        if (format == vefXML) {
            const std::string versit = Text;
            ExportVersitAs(versit, Options, Text);
        }
    }
    if (Object) *Object = std::move(item.Note);
}

} // namespace corvane
