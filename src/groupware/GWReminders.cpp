/*
 * Collects due reminders of calendar events into a list of reminder objects and renews one item's
 * entries when the item changes. CollectGroupReminders gathers rows in two passes, events expanded
 * over a widened interval and then reminders stored with an absolute time, and hands both to
 * ProcessGroupReminders, which computes the moment of each row, filters it and adds an object.
 * RefreshItemReminders drops an item's entries and collects them again; it is reached through the
 * follow-up hook that InitGWRemindersUnit installs. Named lock 0 guards additions to the list, and
 * a replaceable clock supplies the current time.
 */
#include "groupware/GWReminders.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAttributes.h"
#include "groupware/GWEventQueries.h"
#include "groupware/GWHelperReminders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWIntervals.h"
#include "groupware/GWLookups.h"
#include "groupware/GWTransactions.h"
#include "lib/ApiResultTable.h"
#include "lib/AnsiStrings.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServerLog.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

std::atomic<TReminderClock> GClock{nullptr};

// The pointer is loaded once, so a SetReminderClock(nullptr) from another thread cannot fall
// between the test and the call.
TDateTime ClockNow() {
    const TReminderClock clock = GClock.load();
    return clock ? clock() : Now();
}

const char* const ReminderFields =
    "EvnClass,EvnTimeFormat,EvnStatus,EvnType,EvnFolder,EvnLocation,EvnTitle,EvnNote,EvnMeetingId,EvnOrganizer,"
    "RMN_ID,RmnDaysBefore,RmnHoursBefore,RmnMinutesBefore,RmnTime,RmnLastAck,RmnActionType,RmnActionValue";

// The columns of the absolute-time query: the reminder fields and what the
// interval listing adds of its own.
const char* const AbsoluteColumns =
    "EVN_ID, EVNRCR_ID, EvnStartDate, EvnStartTime, EvnEndDate, EvnEndTime, EvnClass, EvnTimeFormat, EvnStatus, "
    "EvnType, EvnFolder, EvnLocation, EvnTitle, EvnNote, EvnMeetingId, EvnOrganizer, RMN_ID, RmnDaysBefore, "
    "RmnHoursBefore, RmnMinutesBefore, RmnTime, RmnLastAck, RmnActionType, RmnActionValue";

// A whole number of the text, blanks around it allowed; empty reads as 0.
bool ReadNumber(const std::string& Text, int64_t& Value) {
    // The number must fill the whole trimmed text. On failure Value may hold leading digits ("12x"
    // leaves 12), so callers have to check the result before using it.
    const std::string t = Trim(Text);
    Value = 0;
    if (t.empty()) return true;
    const char* end = t.data() + t.size();
    const auto r = std::from_chars(t.data(), end, Value);
    return r.ec == std::errc() && r.ptr == end;
}

int32_t Int32Field(const std::string& Line, const std::string& Name, const THeaderIndexList& Header) {
    int64_t v = 0;
    if (!ReadNumber(GetResultField(Line, Name, Header), v) || v < INT32_MIN || v > INT32_MAX) return 0;
    return static_cast<int32_t>(v);
}

// The rebuilt window: the same spec with its extra days set to 14.
std::string WithExtraDays(std::string_view Spec) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t semi = Spec.find(';', start);
        parts.emplace_back(Spec.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    // Missing parts are filled with empty ones so that 14 lands in fourth place: "2460000-7"
    // becomes "2460000-7;;;14". Parts after the fourth are kept.
    if (parts.size() < 4) parts.resize(4);
    parts[3] = "14";
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ";" : "") + parts[i];
    return out;
}

}  // namespace

void ProcessGroupReminders(std::unordered_set<std::string>& Done, int32_t First, int32_t Last,
                           const std::string& Rows, std::string_view OwnerID, std::string_view Email,
                           TDateTime CurrentTime, std::string_view GroupID, TObjectCollection* Target,
                           int32_t EndMinutes, int32_t StartMinutes) {
    TAnsiStringList lines;
    lines.SetText(Rows);
    if (lines.Count() < 2) return;
    THeaderIndexList header;
    BuildHeaderIndexList(lines[0], header);
    // The order differs from the parameter list, where EndMinutes comes before StartMinutes;
    // callers pass them in that order.
    const TInterval window{First, Last, StartMinutes, EndMinutes};
    std::string groupEmail(Email);
    bool ownerLooked = false;
    for (int32_t i = 1; i < lines.Count(); ++i) {
        const std::string& line = lines[i];
        auto field = [&](const char* Name) { return GetResultField(line, Name, header); };
        const std::string rmnID = field("rmn_id");
        if (Trim(rmnID).empty()) continue;
        if (field("evnclass") == "T" && field("evnstatus") == "M") continue;

        const int32_t startDay = Int32Field(line, "evnstartdate", header);
        const int32_t startMinutes = Int32Field(line, "evnstarttime", header);
        const TDateTime eventTime = DayMinutesToDateTime(startDay, startMinutes);
        // The five numbers stand or fall together: one that is unreadable or out of range clears
        // them all, and the row becomes an unacknowledged reminder at the event's start. The
        // bounds also keep the 32-bit casts below lossless.
        int64_t rmnTime = 0, lastAck = 0, days = 0, hours = 0, minutes = 0;
        if (!ReadNumber(field("rmntime"), rmnTime) || !ReadNumber(field("rmnlastack"), lastAck) ||
            !ReadNumber(field("rmndaysbefore"), days) || !ReadNumber(field("rmnhoursbefore"), hours) ||
            !ReadNumber(field("rmnminutesbefore"), minutes) || rmnTime < 0 || rmnTime > UINT32_MAX ||
            lastAck < 0 || lastAck > UINT32_MAX || std::llabs(days) > 100000 || std::llabs(hours) > 2400000 ||
            std::llabs(minutes) > 144000000)
            rmnTime = lastAck = days = hours = minutes = 0;
        // In days: 1 day, 2 hours and 30 minutes give 1 + 150 / 1440, about 1.104. Negative
        // columns are let through and put the moment after the event's start.
        const TDateTime lead = static_cast<double>(days) + static_cast<double>(hours * 60 + minutes) / 1440.0;
        const TDateTime moment =
            rmnTime != 0 ? UnixTimeToDateTime(static_cast<uint32_t>(rmnTime)) : eventTime - lead;

        int32_t momentDay = 0, momentMinutes = 0;
        DateTimeToDayMinutes(moment, momentDay, momentMinutes);
        if (!EventInInterval(window, momentDay, momentDay, momentMinutes, momentMinutes, "", nullptr)) continue;
        // An acknowledgement covers moments up to and including its own time, so a later
        // occurrence of the same series still gets through.
        if (lastAck != 0 && moment <= UnixTimeToDateTime(static_cast<uint32_t>(lastAck))) continue;
        // A CurrentTime of 0 turns this test off; otherwise a moment equal to the current time
        // counts as past.
        if (CurrentTime != 0 && CurrentTime >= moment) continue;
        // An absolute reminder can turn up in both passes, or under several occurrences of one
        // event, and its moment is the same each time; the key lets it in once. Relative ones
        // differ by occurrence and are not tracked. This test comes last so that a row refused
        // above does not use up the key.
        if (rmnTime != 0 && !Done.insert(rmnID + std::to_string(DateTimeToFileDate(moment))).second) continue;

        auto r = std::make_unique<TReminderObject>();
        // The attribute and e-mail lookups come after the plain fields, so if one throws, the
        // object is still added with its ids, times and texts.
        try {
            r->Already = false;
            r->StartTime = moment;
            r->EventTime = eventTime;
            r->ReminderTime = lead;
            r->Time = static_cast<uint32_t>(rmnTime);
            r->LastAck = static_cast<uint32_t>(lastAck);
            r->EVN_ID = field("evn_id");
            r->RMN_ID = rmnID;
            r->RCR_ID = field("evnrcr_id");
            r->GRP_ID = std::string(GroupID);
            r->OWN_ID = std::string(OwnerID);
            r->ActionType = field("rmnactiontype");
            r->ActionValue = field("rmnactionvalue");
            r->FdrID = r->EvnFolder = field("evnfolder");
            r->Title = field("evntitle");
            r->Note = field("evnnote");
            r->EventType = field("evntype");
            r->EventClass = field("evnclass");
            r->Location = field("evnlocation");
            r->MeetingId = field("evnmeetingid");
            r->MeetingOrganizer = field("evnorganizer");
            r->EvnStartTime = startMinutes;
            r->EvnEndTime = Int32Field(line, "evnendtime", header);
            r->EvnStartDate = DateToJulianDay(std::floor(eventTime));
            // Computed in 64 bits, as the difference of two 32-bit days can overflow. The end is
            // then set relative to the start date derived from eventTime.
            const int64_t span = static_cast<int64_t>(Int32Field(line, "evnenddate", header)) - startDay;
            r->EvnEndDate = static_cast<int32_t>(r->EvnStartDate + span - (span < 0 ? 1 : 0));
            r->EvnTimeFormat = field("evntimeformat");
            if (r->EvnTimeFormat != "Z") {
                std::string tz;
                if (ReadItemAttributes(r->EVN_ID, "AtrType=" + QuoteSQLString("tz"), /*WithValues=*/true, tz,
                                       /*Decoded=*/true))
                    r->TZ = tz;
            }
            // Looked up at the first row that needs it. The flag keeps an owner without an address
            // from being queried again for the following rows.
            if (groupEmail.empty() && !ownerLooked) {
                groupEmail = GetOwnerEmail(nullptr, OwnerID);
                ownerLooked = true;
            }
            r->Email = groupEmail;
        } catch (const std::exception&) {
            // The fields filled so far stand.
        }
        if (MailSettings().CalendarLogMode == 4)
            LogFormat(ltCalendar, "SYSTEM", "ProcessGroupReminders -obtained data for %s (%s,%s) ",
                      {r->EVN_ID, r->Email, r->ActionValue});
        // Taken after the lookups, so the lock is held just for the Add. The object passes to
        // Target here; without a Target it is freed at the end of the iteration. Logging has to
        // come before this, since release empties r.
        TNamedLockGuard lock(0, "GWHelperUnit_2301");
        if (Target) Target->Add(r.release());
    }
}

void CollectGroupReminders(TObjectCollection* Target, TGWSessionObject* Session, std::string_view GroupID,
                           std::string_view OwnerID, std::string_view Email, TDateTime CurrentTime,
                           std::string_view Filter, std::string_view Spec) {
    try {
        // The current day is the clock's, so that "today" and CurrentTime
        // agree under any clock.
        const std::string spec =
            Spec.empty() ? std::to_string(DateToJulianDay(std::floor(ClockNow()))) + "-0" : std::string(Spec);
        TInterval window;
        if (!ParseIntervalSpec(spec, nullptr, nullptr, nullptr, window)) return;
        // Appended as SQL text to the conditions of both passes, so a caller's Filter must start
        // with "And" and have its values quoted, as RefreshItemReminders does.
        const std::string filter = " And (EvnFolder <> '@@trash@@') " + std::string(Filter);
        std::unordered_set<std::string> done;

        // No session: one of no owner and no zone, which the listing's
        // privacy rules and holiday rows leave alone (index -1, no holidays:
        // holiday rows carry no reminder and would be skipped anyway).
        TGWSessionRef own;
        if (!Session) {
            own = TGWSessionRef::Adopt(new TGWSessionObject);
            Session = own.Get();
        }
        std::string rows;
        if (ExpandEventInterval(*Session, -1, GroupID, WithExtraDays(spec), filter,
                                IntervalNoHolidays | IntervalReminderRows, ReminderFields, rows) &&
            !rows.empty())
            ProcessGroupReminders(done, window.StartDay, window.EndDay, rows, OwnerID, Email, CurrentTime, GroupID,
                                  Target, window.EndMinutes, window.StartMinutes);

        const uint32_t from = DateTimeToUnixTime(JulianDayToDate(window.StartDay));
        // The upper bound is the start of the day after the window and is excluded, so the last
        // day counts in full; ProcessGroupReminders then applies the minutes.
        const uint32_t to = DateTimeToUnixTime(JulianDayToDate(window.EndDay + 1));
        rows.clear();
        if (QueryToResult("SELECT " + std::string(AbsoluteColumns) +
                              " FROM Event INNER JOIN EventReminder ON EventReminder.RMNEVN_ID = Event.EVN_ID"
                              " WHERE EVNGRP_ID = " + QuoteSQLString(GroupID) + " AND RmnTime >= " +
                              std::to_string(from) + " AND RmnTime < " + std::to_string(to) + filter,
                          nullptr, false, rows) &&
            !rows.empty())
            ProcessGroupReminders(done, window.StartDay, window.EndDay, rows, OwnerID, Email, CurrentTime, GroupID,
                                  Target, window.EndMinutes, window.StartMinutes);
    } catch (const std::exception&) {
        // Reminders are best effort: a failure leaves what was collected.
    }
}

void RefreshItemReminders(std::string_view GroupID, std::string_view ItemID, std::string_view Email,
                          bool DeleteOnly, std::string_view FolderName, std::string_view OwnerID) {
    // Refreshes run one at a time: writers of one item in two sessions would
    // otherwise each drop the old entries before either adds, and both add.
    // Only reads run under the lock, and nothing it waits for takes it.
    static std::mutex refreshLock;
    std::lock_guard<std::mutex> refresh(refreshLock);
    // An item's entries go by its id alone, whatever folder or group they
    // were collected in: an event moved since (a move refreshes nothing)
    // kept its old folder's entry beside the new one, and was reminded twice.
    if (ItemID.empty())
        ModifyReminders(false, ItemID, GroupID, FolderName, {});
    else
        ModifyReminders(false, ItemID, {}, {}, {});
    if (DeleteOnly) return;
    TObjectCollection* list = nullptr;
    {
        // Covers just the read of the pointer. Collecting runs queries and takes lock 0 itself for
        // each Add, so it must not happen inside this block.
        TNamedLockGuard lock(0, "GWReminders_1");
        list = ReminderList();
    }
    if (!list) return;
    // The empty Spec means today, so a reminder due on another day is not put back by this call,
    // nor is one whose moment has passed.
    CollectGroupReminders(list, nullptr, GroupID, OwnerID, Email, ClockNow(),
                          "And EVN_ID = " + QuoteSQLString(ItemID), {});
}

void SetReminderClock(TReminderClock Clock) { GClock.store(Clock); }

void InitGWRemindersUnit() {
    // The whole set is read, changed and written back so that hooks of other units survive.
    TGroupwareFollowUpHooks hooks = GetGroupwareFollowUpHooks();
    hooks.UpdateReminders = RefreshItemReminders;
    SetGroupwareFollowUpHooks(hooks);
}

void FiniGWRemindersUnit() {
    TGroupwareFollowUpHooks hooks = GetGroupwareFollowUpHooks();
    // Cleared only while it is still this unit's function, so a replacement installed since then
    // stays.
    if (hooks.UpdateReminders == RefreshItemReminders) hooks.UpdateReminders = nullptr;
    SetGroupwareFollowUpHooks(hooks);
}

}  // namespace corvane
