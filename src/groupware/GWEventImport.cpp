#include "groupware/GWEventImport.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accounts/AddressPaths.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAttributes.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWEventExport.h"
#include "groupware/GWEventRecords.h"
#include "groupware/GWEvents.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLookups.h"
#include "groupware/GWTags.h"
#include "groupware/GWTransactions.h"
#include "groupware/GWVersitAttachments.h"
#include "groupware/GWVersitOptions.h"
#include "lib/LogHooks.h"
#include "lib/MailAddresses.h"
#include "lib/StringEncodings.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "net/DigestUnit.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "runtime/SharedSettings.h"
#include "versit/VersitConvertCalendar.h"
#include "versit/VersitConvertNotes.h"
#include "versit/VersitUnit.h"

namespace corvane {

namespace {

// What one import call shares with the imports of its overrides.
struct TImportCall {
    std::string GroupSessionID;
    TGWSessionObject* Session = nullptr;
    int32_t Index = 0;
    std::string Options;    // the caller's (";CIDFILE=" for the attachments)
    bool Modified = false;  // attachment data was stored
    // New items of the call that may have attachment files: the files are
    // written at once, outside the transaction, so a refused call removes
    // them itself, and a caller's rollback takes them along.
    std::vector<std::string> NewItems;
};

// A failure of one object: the call takes back what it queued.
struct TImportFailed {};

void Require(bool Ok) {
    if (!Ok) throw TImportFailed();
}

std::string DayText(TDateTime Value, bool Minutes) {
    int32_t day = 0, minutes = 0;
    VersitDateTimeToDayMinutes(Value, day, minutes);
    return std::to_string(Minutes ? minutes : day);
}

bool EventRowFound(TImportCall& Call, const std::string& Filter, std::string& ID) {
    std::string list;
    Require(QueryEventList(*Call.Session, Call.Index, Filter, {}, {}, EventListAnyOwner, list));
    const std::vector<TContactColumns> rows = ReadContactRows(list);
    if (rows.empty()) return false;
    const auto it = rows.front().find("evn_id");
    if (it == rows.front().end()) return false;
    ID = it->second;
    return true;
}

std::string ClassLetter(const TvCalendarObject& O) {
    if (O.RecurrenceID != 0) return "O";
    switch (O.Type_) {
    case vctEvent: return "E";
    case vctToDo: return "T";
    case vctJournal: return "J";
    default: return {};
    }
}

std::string RoleLetter(const std::string& Role) {
    if (Role == "CHAIR") return "G";
    if (Role == "REQ-PARTICIPANT") return "Q";
    if (Role == "OPT-PARTICIPANT") return "T";
    if (Role == "NON-PARTICIPANT") return "S";
    return {};
}

void AppendDescription(std::string& Row, const std::string& Description, const std::string& AltDesc) {
    if (!AltDesc.empty()) {
        AppendParam(Row, "EvnNote", AltDesc);
        AppendParam(Row, "EvnDescFormat", "text/html");
    } else {
        AppendParam(Row, "EvnNote", Description);
        AppendParam(Row, "EvnDescFormat", "text/plain");
    }
}

// "x" and "xattr" attributes of an object (and "tz" of Zones), an existing
// item's old ones deleted first.
void WriteAttributes(TImportCall& Call, const std::string& ID, bool Existing, const TXVersitParser& Object,
                     const TvTimeZones* Zones) {
    TGWSessionObject& s = *Call.Session;
    if (Existing) Require(DeleteItemAttributes(s, ID, {}, {}));
    auto write = [&](const char* Type, const std::string& Param, const std::string& Value) {
        std::string attributeID;
        WriteItemAttribute(s, ID, Type, attributeID, {}, Param, Value);
        Require(!attributeID.empty());
    };
    for (const TVersitAttribute& x : Object.X)
        if (!IsHandledXProperty(x.Name)) write("x", x.Name, x.Value);
    for (const TVersitAttribute& a : Object.X_Attributes)
        write("xattr", {}, a.PropName + ";" + a.PropMD5 + ";" + a.Name + ";" + URLEncode(a.Value));
    if (Zones)
        for (const TvTimeZone& z : *Zones) write("tz", {}, TimeZoneToVersit(z, vf8bit));
}

void WriteTags(TImportCall& Call, const std::string& ID, const std::string& Categories, bool Existing,
               std::string_view Options) {
    if (FindOptionWord(Options, ";NOEDITTAGS") > 0) return;
    if (Categories.empty() && !Existing) return;
    bool complete = false;
    WriteItemTagLinks(*Call.Session, Call.Index, /*IsEvent=*/true, ID, Categories, complete);
    Require(complete);
}

// An existing item's files are replaced at once while its rows wait for
// the commit: the old ones are kept aside until then, so an object that
// fails, or a rollback, puts them back with the old rows. The new files
// are written through the backup returned.
TItemAttachmentsBackup KeepOldFiles(TImportCall& Call, const std::string& ID) {
    TItemAttachmentsBackup backup;
    Require(KeepItemAttachmentsUntilCommit(*Call.Session, Call.Index, ID, backup));
    return backup;
}

// The object's attachments replace the item's; an object whose attachments
// cannot be stored fails rather than being kept without them.
void ImportAttachments(TImportCall& Call, const std::string& ID, bool Existing, TvAttachments& Attachments) {
    TItemAttachmentsBackup backup;
    if (Existing)
        backup = KeepOldFiles(Call, ID);
    else
        Call.NewItems.push_back(ID);
    bool modified = false;
    Require(ImportItemAttachments(*Call.Session, Call.Index, ID, !Existing, Call.Options, nullptr, modified, Attachments,
                                  Existing ? &backup : nullptr));
    Call.Modified = Call.Modified || modified;
}

std::string ImportText(TImportCall& Call, std::string ItemID, std::string_view Text, bool Exception,
                       std::string_view Options, int32_t Depth);

// The recurrence columns that differ from the versit rule's fields, and what
// of the object's recurrence the columns cannot keep.
struct TStoredRule {
    int32_t DayRepeat = 0, Week = 0, MonthRepeat = 0, Month = 0;
    std::string Unkept;
};

TStoredRule StoredRule(TvCalendarObject& O) {
    const TvRecurrence& r = O.Recurrence;
    TStoredRule out{r.DayRepeat, r.Week, r.MonthRepeat, r.Month, r.Unkept};
    auto lose = [&out](const std::string& What) { out.Unkept += (out.Unkept.empty() ? "" : "; ") + What; };
    int32_t startDay = 0, minutes = 0;
    VersitDateTimeToDayMinutes(O.DTStart, startDay, minutes);
    const TDateTime start = JulianDayToDate(startDay);
    uint16_t y = 0, m = 0, d = 0;
    DecodeDate(start, y, m, d);
    const int32_t startWeekday = DayOfWeek(start) - 1;
    // Week 5 of a versit rule is the month's last; the columns count groups
    // from the month's end with negative numbers, and 5 is the fifth group.
    if (r.Week == 5) out.Week = -1;
    if (r.SetPos != 0) {
        // One day a month among several weekdays has no column: the nearest
        // the columns hold is the whole week of those weekdays it falls in.
        lose("BYSETPOS over several weekdays");
        out.Week = r.SetPos == 5 ? -1 : r.SetPos;
    }
    if (r.Type_ == rtYearMonthly && r.DayRepeat > 0) {
        // A yearly day of the month: the day column is a day of the month
        // only beside a month repetition, else it counts days. Every month,
        // narrowed to the rule's month (the start's when it names none) and
        // to its years.
        out.MonthRepeat = 1;
        if (out.Month == 0) out.Month = m;
        const int32_t shortest = out.Month == 2 ? 28 : out.Month == 4 || out.Month == 6 || out.Month == 9 ||
                                                         out.Month == 11 ? 30 : 31;
        if (r.Unkept.find("only in the months") == std::string::npos && r.DayRepeat > shortest)
            lose("day " + std::to_string(r.DayRepeat) + " only in the years that have it");
    }
    // A vCalendar day of the year ("YD1 100") has no column.
    if (r.Type_ == rtYearDaily && r.DayRepeat > 0 && r.Day == 0) lose("days of the year");
    if (r.Type_ == rtWeekly && r.WeekRepeat > 1 && r.WeekStart > 0 && r.WeekStart < 7) {
        // Stored weeks start on Sunday: other weeks group the same days only
        // when the weekdays and the start all fall on one side of WKST.
        const int32_t days = (r.Day > 0 ? r.Day : 0) | (1 << startWeekday);
        const int32_t before = days & ((1 << r.WeekStart) - 1);
        if (before != 0 && before != days) lose("WKST");
    }
    return out;
}

// The warning that a peer's rule is stored as the nearest rule the
// recurrence columns hold (or not at all), naming the rule and what it lost.
void WarnUnkeptRule(TvCalendarObject& O, const std::string& Unkept) {
    if (Unkept.empty()) return;
    WriteErrorLog("Calendar import: event " + O.UID + " stored without its rule's " + Unkept + " (RRULE:" +
                  O.Recurrence.Source + ")");
}

// Stores the rule, exception dates and overrides of Master (the object at
// MasterIndex of Cal) for the event ID.
void ImportRecurrence(TImportCall& Call, TvCalendar& Cal, size_t MasterIndex, const std::string& ID, bool Existing,
                      const std::string& Params, std::vector<bool>& Claimed, int32_t Depth) {
    TvCalendarObject& o = *Cal.Objects[MasterIndex];
    const std::string& gsid = Call.GroupSessionID;
    if (o.Recurrence.Type_ == rtNone) {
        WarnUnkeptRule(o, o.Recurrence.Unkept);
        if (Existing) Require(DeleteEventRecurrence(gsid, ID, false));
        return;
    }
    const TvRecurrence& r = o.Recurrence;
    const TStoredRule stored = StoredRule(o);
    WarnUnkeptRule(o, stored.Unkept);
    std::string row;
    if (r.Until_ != 0) {
        int32_t untilDay = 0, untilMinutes = 0, startDay = 0, startMinutes = 0;
        VersitDateTimeToDayMinutes(r.Until_, untilDay, untilMinutes);
        VersitDateTimeToDayMinutes(o.DTStart, startDay, startMinutes);
        // The column holds a day, and a series lists every matching day up
        // to it: an end instant before the occurrences' time of day ends the
        // series the day before.
        if (untilMinutes >= 0 && startMinutes >= 0 && untilMinutes < startMinutes) --untilDay;
        AppendParam(row, "RcrEndDate", std::to_string(untilDay));
    }
    AppendParam(row, "RcrDayRepetition", std::to_string(stored.DayRepeat));
    AppendParam(row, "RcrDayOfWeekNumber", std::to_string(r.Day));
    AppendParam(row, "RcrWeekRepetition", std::to_string(r.WeekRepeat));
    AppendParam(row, "RcrWeekOfMonthNumber", std::to_string(stored.Week));
    AppendParam(row, "RcrMonthRepetition", std::to_string(stored.MonthRepeat));
    AppendParam(row, "RcrMonthOfYearNumber", std::to_string(stored.Month));
    AppendParam(row, "RcrYearRepetition", std::to_string(r.YearRepeat));
    AppendParam(row, "RcrCount", std::to_string(r.Occurences));
    const std::string rule = SetEventRecurrence(gsid, ID, row, {});
    Require(!rule.empty());
    for (const TvException& e : o.Exceptions)
        Require(!AddRecurrenceException(gsid, rule, "ExpDate=" + DayText(e.Date, false) + "&", {}).empty());
    if (Cal.Objects.size() <= 1 || o.UID.empty()) return;
    const TGroupSession& g = Call.Session->GroupSessions[static_cast<size_t>(Call.Index)];
    std::string folder;
    if (g.GroupType != gtFolder) {
        // A new master is only queued: its folder is the one its row names.
        folder = URLDecode(ParamPairValue(Params, "EvnFolder"));
        if (folder.empty() && Existing) {
            const std::vector<TContactColumns> rows = ReadContactRows(GetEventInfo(gsid, ID, {}, true));
            if (!rows.empty()) folder = rows.front().count("evnfolder") ? rows.front().at("evnfolder") : "";
        }
    }
    const std::string flags = URLDecode(ParamPairValue(Params, "EvnFlags"));
    std::string options = ";;RCRID=" + rule + ";;PARAMS=";
    if (!folder.empty()) options += "EvnFolder=" + URLEncode(folder) + "&";
    if (!flags.empty()) options += "EvnFlags=" + URLEncode(flags) + "&";
    for (size_t i = 0; i < Cal.Objects.size(); ++i) {
        TvCalendarObject& x = *Cal.Objects[i];
        // Each override belongs to one master: several masters of one UID
        // would otherwise each store every override again.
        if (i == MasterIndex || Claimed[i] || x.RecurrenceID == 0 || x.UID != o.UID) continue;
        Claimed[i] = true;
        TvCalendar single;
        single.Data.Version = Cal.Data.Version;
        single.Data.Format = Cal.Data.Format;
        single.TimeZones = Cal.TimeZones;
        auto copy = std::make_unique<TvCalendarObject>(&single);
        copy->SetVersit(x.GetVersit());
        single.Objects.push_back(std::move(copy));
        const std::string id = ImportText(Call, {}, single.GetVersit(), /*Exception=*/true, options, Depth + 1);
        Require(!id.empty());
        Require(!AddRecurrenceException(gsid, rule,
                                        "ExpDate=" + DayText(x.RecurrenceID, false) + "&ExpEvnID=" + URLEncode(id) +
                                            "&",
                                        {})
                     .empty());
    }
}

// Stores one calendar object; the id stored or found, empty when the object
// writes nothing (a duplicate's id is answered without writing).
std::string ImportCalendarObject(TImportCall& Call, TvCalendar& Cal, size_t ObjectIndex, const std::string& GivenID,
                                 std::string_view Options, const std::string& Params, std::vector<bool>& Claimed,
                                 int32_t Depth) {
    TGWSessionObject& s = *Call.Session;
    TvCalendarObject& o = *Cal.Objects[ObjectIndex];
    const std::string cls = ClassLetter(o);
    if (o.Type_ != vctToDo && IsAllDayNumber(o.DTStart) && o.DTStart == o.DTEnd) o.DTEnd -= 1;
    const bool task = o.Type_ == vctToDo;
    if (HasVerifyOption(Options) && !o.Summary.empty()) {
        std::string filter = "EvnClass=" + QuoteSQLString(cls) + " And EvnTitle=" + QuoteSQLString(o.Summary);
        const TDateTime first = task ? o.DTStart : o.DTStart;
        const TDateTime second = task ? o.Due : o.DTEnd;
        const char* firstDay = task ? " And EvnEndDate=" : " And EvnStartDate=";
        const char* firstTime = task ? " And EvnEndTime=" : " And EvnStartTime=";
        const char* secondDay = task ? " And EvnStartDate=" : " And EvnEndDate=";
        const char* secondTime = task ? " And EvnStartTime=" : " And EvnEndTime=";
        filter += firstDay + DayText(first, false) + firstTime + DayText(first, true) + secondDay +
                  DayText(second, false) + secondTime + DayText(second, true);
        std::string found;
        if (EventRowFound(Call, filter, found)) return found;
    }
    std::string itemID = GivenID;
    std::string row;
    ApplyItemUID(true, "EVN", "Evn", row, itemID, Options, o.UID,
                 [&](bool, const std::string& Filter, std::string& Result) {
                     return QueryEventList(s, Call.Index, Filter, {}, {}, EventListAnyOwner, Result);
                 });
    const bool existing = !itemID.empty();
    AppendParam(row, "EvnClass", cls);
    AppendParam(row, "EvnShareType", VersitClassToShareType(o.Class_));
    AppendParam(row, "EvnSequence", std::to_string(o.Sequence));
    AppendParam(row, "EvnTitle", o.Summary);
    if (FindOptionWord(Options, ";NOEDITTAGS") == 0) AppendParam(row, "EvnType", o.Categories);
    AppendDescription(row, o.Description, o.AltDesc);
    if (o.Type_ == vctJournal) {
        std::string location;
        const int32_t type = o.FindX("X-OUTLOOK-TYPE");
        if (type >= 0) location = o.X[static_cast<size_t>(type)].Value;
        const int32_t companies = o.FindX("X-OUTLOOK-COMPANIES");
        if (companies >= 0) location += "|" + o.X[static_cast<size_t>(companies)].Value;
        AppendParam(row, "EvnLocation", location);
    } else {
        AppendParam(row, "EvnLocation", o.Location);
    }
    AppendParam(row, "EvnContact", o.Contact);
    AppendParam(row, "EvnOrganizer", o.Organizer);
    AppendParam(row, "EvnPriority", std::to_string(o.Priority));
    AppendParam(row, "EvnComplete", std::to_string(task && o.Status == vsCOMPLETED ? 100 : o.PercentComplete));
    std::string urls;
    for (const std::string& u : o.URL) urls += (urls.empty() ? "" : " ") + u;
    AppendParam(row, "EvnURL", urls);
    AppendParam(row, "EvnStatus", VersitStatusToLetter(o.Status));
    AppendParam(row, "EvnTimeFormat", VersitTimeFormatToLetter(o.TimeFormat));
    AppendParam(row, "EvnCompleted", std::to_string(DateTimeToUnixTimeOrZero(o.Completed)));
    if (!o.MeetingId.empty()) AppendParam(row, "EvnMeetingId", o.MeetingId);
    if (!HasParamPair(Params, "EvnFlags")) {
        int32_t flags = GetBusyStatusFlags(o, o.Transp);
        if (!existing && !o.Organizer.empty()) {
            std::string canonical;
            GetCanonicalAddress(ExtractEmailAddress(o.Organizer), {}, canonical);
            // Addresses compare without case: a client's "Jo@Example.com"
            // is still the user.
            flags |= LowerCase(canonical) == LowerCase(s.Email) ? 1 : 2;
        }
        AppendParam(row, "EvnFlags", std::to_string(flags));
    }
    const TDateTime start = task ? o.Due : o.DTStart;
    const TDateTime end = task ? o.DTStart : o.DTEnd;
    AppendParam(row, "EvnStartDate", DayText(start, false));
    AppendParam(row, "EvnStartTime", DayText(start, true));
    AppendParam(row, "EvnEndDate", DayText(end, false));
    AppendParam(row, "EvnEndTime", DayText(end, true));
    row += Params;
    const std::string id =
        AddEventInfo(Call.GroupSessionID, row, itemID, {}, GetOptionValue(Options, ";RCRID=", false));
    Require(!id.empty());
    s.LastError = 4;
    // An occurrence's rule and exceptions are its master's: a RRULE or
    // EXDATE it carries would replace them.
    if (cls != "O") ImportRecurrence(Call, Cal, ObjectIndex, id, existing, Params, Claimed, Depth);
    const std::string& gsid = Call.GroupSessionID;
    if (existing) Require(DeleteEventAttendees(gsid, id, {}));
    for (const TvAttendee& a : o.Attendees) {
        std::string p;
        AppendParam(p, "CntEmail", LowerCase(a.Value));
        AppendParam(p, "CntContactName", a.Name);
        AppendParam(p, "CntStatus", VersitStatusToLetter(a.Status));
        AppendParam(p, "CntRSVP", a.RSVP ? "1" : "0");
        AppendParam(p, "CntRole", RoleLetter(a.Role));
        Require(!AddEventAttendee(gsid, id, p, {}).empty());
    }
    if (existing) Require(DeleteEventReminders(gsid, id, {}));
    for (const TvAlarm& a : o.Alarms) {
        if (a.Trigger == 0) continue;
        std::string p;
        AppendParam(p, "RmnActionType", a.Action == aaEmail ? "E" : a.Action == aaAudio ? "A" : "P");
        AppendParam(p, "RmnActionValue", a.Value);
        AppendParam(p, "RmnTitle", a.Title);
        if (IsWithinTenYears(a.Trigger)) {
            AppendParam(p, "RmnMinutesBefore", std::to_string(std::llround(-a.Trigger * 1440)));
            AppendParam(p, "RmnTime", "0");
        } else {
            AppendParam(p, "RmnTime", std::to_string(DateTimeToUnixTimeOrZero(a.Trigger)));
            AppendParam(p, "RmnMinutesBefore", "0");
        }
        AppendParam(p, "RmnDaysBefore", "0");
        AppendParam(p, "RmnHoursBefore", "0");
        AppendParam(p, "RmnLastAck", std::to_string(DateTimeToUnixTimeOrZero(a.LastAck)));
        Require(!AddEventReminder(gsid, id, p, {}).empty());
    }
    WriteAttributes(Call, id, existing, o, &Cal.TimeZones);
    ImportAttachments(Call, id, existing, o.Attachments);
    WriteTags(Call, id, o.Categories, existing, Options);
    AddEventInfo(gsid, {}, id, Options, {});
    s.LastError = 4;
    return id;
}

// The first line of Body, cut to 64 bytes without splitting a UTF-8
// character.
std::string NoteTitleOfBody(const std::string& Body) {
    std::string line = Body.substr(0, Body.find_first_of("\r\n"));
    if (line.size() <= 64) return line;
    size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return line.substr(0, cut);
}

std::string ImportNote(TImportCall& Call, TvNote& Note, const std::string& Class, const std::string& GivenID,
                       std::string_view Options, const std::string& Params) {
    TGWSessionObject& s = *Call.Session;
    if (Note.Summary.empty()) Note.Summary = NoteTitleOfBody(Note.Body);
    const bool file = Class == "F";
    const std::string digest = file ? MD5String(Note.Body, /*Hex=*/true) : std::string();
    if (HasVerifyOption(Options)) {
        std::string found;
        if (file && !Note.Temp.empty()) {
            if (EventRowFound(Call, "EvnClass=" + QuoteSQLString(Class) + " And EvnContact=" +
                                        QuoteSQLString(LowerCase(digest)),
                              found))
                return found;
        } else if (file && !Note.Summary.empty()) {
            if (EventRowFound(Call, "EvnClass=" + QuoteSQLString(Class) + " And EvnTitle=" +
                                        QuoteSQLString(Note.Summary),
                              found))
                return found;
        } else if (!file && !Note.Body.empty()) {
            found = FindEventByUID(Note.Body, Call.GroupSessionID);
            if (!found.empty()) return found;
        }
    }
    std::string itemID = GivenID;
    std::string row;
    ApplyItemUID(true, "EVN", "Evn", row, itemID, Options, Note.UID,
                 [&](bool, const std::string& Filter, std::string& Result) {
                     return QueryEventList(s, Call.Index, Filter, {}, {}, EventListAnyOwner, Result);
                 });
    const bool existing = !itemID.empty();
    AppendParam(row, "EvnClass", Class);
    AppendParam(row, "EvnShareType", VersitClassToShareType(Note.Class_));
    AppendParam(row, "EvnTitle", Note.Summary);
    AppendParam(row, "EvnType", Note.Categories);
    AppendDescription(row, Note.Description, Note.AltDesc);
    if (file) {
        AppendParam(row, "EvnLocation", Note.Summary);
        AppendParam(row, "EvnRID", Note.Summary);
        AppendParam(row, "EvnComplete", std::to_string(Note.Body.size()));
        AppendParam(row, "EvnURL", Note.Temp);
        AppendParam(row, "EvnContact", LowerCase(digest));
    }
    const TDateTime modified = Note.Modified != 0 ? Note.Modified : Now();
    int32_t day = 0, minutes = 0;
    VersitDateTimeToDayMinutes(modified, day, minutes);
    AppendParam(row, "EvnStartDate", std::to_string(day));
    AppendParam(row, "EvnStartTime", std::to_string(minutes));
    row += Params;
    const std::string id = AddEventInfo(Call.GroupSessionID, row, itemID, {}, {});
    Require(!id.empty());
    s.LastError = 4;
    WriteAttributes(Call, id, existing, Note, nullptr);
    if (file) {
        // A file's body is its content: a file whose body cannot be stored
        // (a name the attachment rules refuse) is refused whole.
        // The note's write reads the database, so it runs outside the
        // item's writer lock: the backup is checked before it and notes
        // the folder once it is done.
        TItemAttachmentsBackup backup;
        if (existing) {
            backup = KeepOldFiles(Call, id);
            Require(backup.Write(true, nullptr));
        } else {
            Call.NewItems.push_back(id);
        }
        Require(!SaveNoteBodyAsFile(s, Call.Index, id, Note).empty());
        if (existing) backup.Written();
    } else {
        std::string attributeID;
        WriteItemAttribute(s, id, "note", attributeID, {}, {}, Note.Body);
        Require(!attributeID.empty());
    }
    WriteTags(Call, id, Note.Categories, existing, Options);
    AddEventInfo(Call.GroupSessionID, {}, id, Options, {});
    s.LastError = 4;
    if (!file) ImportAttachments(Call, id, existing, Note.Attachments);
    return id;
}

std::string ImportText(TImportCall& Call, std::string ItemID, std::string_view Text, bool Exception,
                       std::string_view Options, int32_t Depth) {
    TGWSessionObject& s = *Call.Session;
    // Only a master's overrides are imported from within: one level.
    if (Depth > 1) return {};
    const bool noItemID = ItemID.empty();
    const std::string params = GetOptionValue(Options, ";PARAMS=", false);
    int32_t mask = 0;
    const TVersitExchangeFormat format = ClassifyVersitFormat(Options, mask, Text);
    std::string cls = "N";
    std::string versit;
    std::unique_ptr<TvNote> fileNote;
    std::string type;
    if (format == vefSIF || format == vefEAS) {
        const bool eas = format == vefEAS;
        std::string xml(Text), root;
        DetectXMLRootFormat(xml, root, false);
        std::unique_ptr<TXVersitParser> stored;
        if (format == vefEAS && !ItemID.empty()) {
            std::string ignored;
            EventToVersit(Call.GroupSessionID, ItemID, {}, ignored, {}, &stored);
        }
        const std::vector<TContactColumns> folder = ReadContactRows(GetGroupFolderInfo(Call.GroupSessionID, false));
        const bool notShared =
            !folder.empty() && folder.front().count("fdrshared") && folder.front().at("fdrshared") == "0";
        if (root == "note") {
            NotesXMLToVNote(Text, eas, mask, versit);
        } else if (root == "File") {
            fileNote = FileNoteXMLToVersit(Text);
            cls = "F";
            if (!fileNote || fileNote->Summary.empty()) return {};
            type = "VNOTE";
        } else if (stored) {
            if (auto* cal = dynamic_cast<TvCalendar*>(stored.get()))
                CalendarXMLToVCalendar(Text, eas, mask, versit, nullptr, notShared, cal);
            else if (auto* note = dynamic_cast<TvNote*>(stored.get()))
                NotesXMLToVNote(Text, eas, mask, versit, note);
        } else {
            std::string ns(Text);
            DetectXMLRootFormat(ns, root, true);
            if (root == "Notes:")
                NotesXMLToVNote(Text, eas, mask, versit);
            else
                CalendarXMLToVCalendar(Text, eas, mask, versit, nullptr, notShared, nullptr);
        }
    } else if (format == vefText) {
        NoteTextToVNote(Text, versit);
    } else {
        versit = std::string(Text);
    }
    if (!fileNote) {
        TVersitParser probe;
        probe.SetVersit(versit);
        type = probe.Data.ObjectType;
    }
    if (type.empty()) return {};
    std::string result;
    if (UpperCase(type) == "VNOTE") {
        std::unique_ptr<TvNote> note = std::move(fileNote);
        if (!note) {
            note = std::make_unique<TvNote>();
            note->SetVersit(versit);
        }
        result = ImportNote(Call, *note, cls, ItemID, Options, params);
        return result;
    }
    TvCalendar cal;
    cal.SetVersit(versit);
    std::vector<bool> claimed(cal.Objects.size(), false);
    for (size_t i = 0; i < cal.Objects.size(); ++i) {
        if (cal.Objects[i]->RecurrenceID != 0 && !Exception) continue;
        // Each object of a call without an item id is a new item.
        if (noItemID) ItemID.clear();
        const std::string id = ImportCalendarObject(Call, cal, i, ItemID, Options, params, claimed, Depth);
        if (!id.empty()) result = id;
        s.LastError = 4;
    }
    return result;
}

std::string ImportCalendarHook(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Text,
                               std::string_view Options) {
    std::string result;
    ImportVCalendarData(GroupSessionID, ItemID, Text, result, Options);
    return result;
}

} // namespace

void ImportVCalendarData(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Text,
                         std::string& Result, std::string_view Options) {
    Result.clear();
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetGroupSession(GroupSessionID, session, index)) return;
    TGWSessionObject& s = *session;
    std::string sanitized;
    if (SharedSettings().GWSanitizeImportSetting != 0) {
        sanitized = SanitizedUTF8(Text, ' ', /*ControlsToo=*/false);
        Text = sanitized;
    }
    TImportCall call;
    call.GroupSessionID = std::string(GroupSessionID);
    call.Session = &s;
    call.Index = index;
    call.Options = std::string(Options);
    BeginSessionTransaction(s);
    const size_t queuedBefore = QueuedEntryCount(s);
    bool ok = true;
    std::string id;
    try {
        s.LastError = 4;
        id = ImportText(call, std::string(ItemID), Text, /*Exception=*/false, Options, 0);
        Result = id;
        if (FindOptionWord(Options, ";EXRESULT") > 0)
            Result = "EVN_ID&ItemModified&\r\n" + URLEncode(id) + "&" + (call.Modified ? "1" : "0") + "&\r\n";
    } catch (const std::exception&) {
        ok = false;
    } catch (const TImportFailed&) {
        ok = false;
    }
    if (!ok) {
        // An event without its rule, attendees or overrides must not be
        // committed as a success: everything this call queued goes, and
        // with it the files written for its new items.
        TakeBackQueued(s, queuedBefore);
        for (const std::string& item : call.NewItems) DiscardNewItemAttachments(s, index, item);
        s.LastError = 4;
        Result.clear();
    }
    // The files are on the disk already, while the new items' rows may yet
    // be rolled back by a caller's transaction around this one: they go
    // with the rows then, not left behind.
    if (ok && !call.NewItems.empty()) RunAfterRollback(s, PlanNewItemAttachmentsDiscard(s, index, call.NewItems));
    if (!EndSessionTransaction(s, false)) {
        if (ok)
            for (const std::string& item : call.NewItems) DiscardNewItemAttachments(s, index, item);
        s.LastError = 10;
        Result.clear();
    }
}

void InitGWEventImportUnit() {
    TEventHooks hooks = GetEventHooks();
    hooks.ImportCalendar = ImportCalendarHook;
    SetEventHooks(hooks);
}

void FiniGWEventImportUnit() {
    TEventHooks hooks = GetEventHooks();
    hooks.ImportCalendar = nullptr;
    SetEventHooks(hooks);
}

} // namespace corvane
