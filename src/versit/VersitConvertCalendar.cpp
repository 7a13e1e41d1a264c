/*
 * Converts one appointment, task or journal item between its XML form, ActiveSync or SIF, and a
 * TvCalendar whose first object is the item or series and whose further objects are its changed
 * occurrences. Reading finds the kind of item from the XML, updates the first object in place and
 * returns the calendar's text; writing builds an XML tree from the same objects with a TWriter.
 * Order matters both ways: the time zone must be known before the item's dates are converted, and
 * reminders are handled before the recurrence that depends on them. Both directions treat a
 * changed occurrence as an item of its own, moved for that time into a temporary calendar.
 * Throughout, a negative date value means a day without a time, and 0 means no date.
 */
#include "versit/VersitConvertCalendar.h"

#include <cctype>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/Base64.h"
#include "lib/MailAddresses.h"
#include "lib/NumberUnit.h"
#include "lib/XMLUnit.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "versit/VersitConvertNotes.h"
#include "versit/VersitConvertUnit.h"

namespace corvane {

namespace {

// Kept property for the free, tentative, busy or oof word. Transp alone tells just transparent
// from opaque, so without it three of the four states would be written alike.
constexpr const char* BusyStatusName = "X-MICROSOFT-CDO-BUSYSTATUS";
// A moment later than real reminders. ReadItem stores it as the acknowledgement of a relative
// alarm that a fixed moment replaces, and WriteReminders sends it as ReminderDueBy when nothing
// more is due.
constexpr const char* FarFuture = "45010101T000000Z";
// TDateTime counts in days, so a day plus 1 - OneSecond ends at 23:59:59.
constexpr TDateTime OneSecond = 1.0 / 86400;

int32_t ToInt(std::string_view Text) { return StrToIntSafe(Trim(Text)); }

// An absent property and one with an empty value give the same empty string.
// WriteBusyAndMeetingStatus relies on this to fall back to Transp in both cases.
std::string FirstX(const TvCalendarObject& Obj, const std::string& Name) {
    const int32_t I = Obj.FindX(Name);
    return I < 0 ? std::string() : Obj.X[static_cast<size_t>(I)].Value;
}

// The first kept property Name takes Value; added when missing.
void SetX(TvCalendarObject& Obj, const std::string& Name, const std::string& Value) {
    const int32_t I = Obj.FindX(Name);
    if (I >= 0)
        Obj.X[static_cast<size_t>(I)].Value = Value;
    else
        AddVersitAttributeToList(Obj.X, Name, Value, {}, {}, veNone);
}

// The blank-separated words of Text, trimmed, empty ones dropped.
std::vector<std::string> Words(std::string_view Text) {
    std::vector<std::string> Out;
    size_t i = 0;
    // The <= lets the loop run once more for an empty text or after a trailing blank; that piece
    // is empty and dropped. The loop ends because a missing blank sets j to the size and so i to
    // one past it.
    while (i <= Text.size()) {
        size_t j = Text.find(' ', i);
        if (j == std::string_view::npos) j = Text.size();
        std::string W = Trim(Text.substr(i, j - i));
        if (!W.empty()) Out.push_back(std::move(W));
        i = j + 1;
    }
    return Out;
}

// The sign is dropped, as the XML counts minutes before the start. Rounding is needed because the
// fraction is not exact: -15/1440 times 1440 may come out just under 15, and plain truncation
// would then give 14.
int32_t Minutes(TDateTime Trigger) { return static_cast<int32_t>(std::lround(std::fabs(Trigger) * 1440)); }

// ---------------------------------------------------------------- reading

struct TReadContext {
    // Chooses between ActiveSync and SIF element names, date forms and defaults throughout
    // ReadItem.
    bool IsEAS = true;
    int32_t Options = 0;
    // Borrowed, may be null. When set, ReadItem puts these attendees aside in place of the
    // object's own, so the list must stay alive and unchanged during the read.
    const TvAttendees* ParentAttendees = nullptr;
    // Lets ActiveSync reminders through even when neither reminder option is set.
    bool IsPrivateFolder = false;
    // While merging, an open task keeps its finer state and OrganizerEmail is not taken over.
    // Switched off for changed occurrences.
    bool Merging = false;  // a calendar of the caller's
};

// SIF names the kind in its root tag. ActiveSync uses the same root for every kind, so there the
// first child with a telling namespace decides; with none, the item is an event.
TVersitCalendarType DetectCalendarItemKind(const TXMLObject& Node, bool IsEAS) {
    if (!IsEAS) {
        if (Node.XMLTagName == "task") return vctToDo;
        if (Node.XMLTagName == "journal") return vctJournal;
        return vctEvent;
    }
    for (const auto& C : Node.Children) {
        if (C->XMLTagName.empty()) continue;
        // The namespace may stand in the tag or in an xmlns attribute, and both are compared with
        // their colon: "Tasks:Subject" gives "Tasks:", the same as a plain "Subject" whose xmlns
        // is "Tasks:".
        std::string Prefix;
        if (const size_t Colon = C->XMLTagName.find(':'); Colon != std::string::npos)
            Prefix = C->XMLTagName.substr(0, Colon + 1);
        else
            Prefix = C->Attribute("xmlns");
        // A body element can come first in an item of any kind. Without this step a task that
        // starts with its body would be taken for an event.
        if (Prefix == "AirSyncBase:") continue;
        if (Prefix == "Tasks:") return vctToDo;
        if (Prefix == "Journal:") return vctJournal;
        return vctEvent;
    }
    return vctEvent;
}

// Field := the element's text, only when the element is there: a client
// that leaves an element out leaves that field as it was.
bool TakeText(const TXMLObject& Node, std::string_view Name, std::string& Field) {
    // An element that is there but empty does replace the field, so a client can clear a text by
    // sending it empty.
    const TXMLObject* E = Node.Child(Name);
    if (!E) return false;
    Field = E->Value();
    return true;
}

// Splits one number over two places: 3 becomes an opaque event plus the kept word "oof", from
// which WriteBusyAndMeetingStatus gets 3 again.
void ReadBusyAndMeetingStatus(const TXMLObject& Node, TvCalendarObject& Obj) {
    std::string Busy;
    switch (ToInt(Node.ChildValue("BusyStatus"))) {
        case 0: Obj.Transp = vtTransparent; Busy = "free"; break;
        case 1: Obj.Transp = vtOpaque; Busy = "tentative"; break;
        case 2: Obj.Transp = vtOpaque; Busy = "busy"; break;
        case 3: Obj.Transp = vtOpaque; Busy = "oof"; break;
        default: break;
    }
    // Set even when the number is unknown. The word is then empty and the writer goes by Transp,
    // instead of repeating a word left from an earlier read.
    SetX(Obj, BusyStatusName, Busy);
    switch (ToInt(Node.ChildValue("MeetingStatus"))) {
        case 0: Obj.Status = vsNone; break;
        case 1: Obj.Status = vsTENTATIVE; break;
        case 3: Obj.Status = vsCONFIRMED; break;
        case 5: Obj.Status = vsCANCELLED; break;
        // Any other number, 2 or 4 for example, leaves the state the object had.
        default: break;
    }
}

// "Instance" is the n-th of the month's days that are in the mask (5 the
// last): one day a month. With one weekday that is its n-th week; with
// several it is a set position, not a week of each weekday.
void ReadInstance(int32_t Instance, int32_t Mask, TvRecurrence& R) {
    // Mask 62 is Monday to Friday: Instance 2 with it gives SetPos 2, the month's second working
    // day, and Instance 5 gives -1, its last. Mask 4, Tuesday alone, with Instance 2 gives Week 2,
    // the second Tuesday. The 127 keeps the seven weekday bits, so a higher bit cannot make a
    // single day look like several.
    if (Instance != 0 && __builtin_popcount(static_cast<uint32_t>(Mask & 127)) > 1)
        R.SetPos = Instance >= 5 ? -1 : Instance;
    else
        R.Week = Instance;
}

// P is the Recurrence element for ActiveSync, but the item itself for SIF, which keeps these
// elements flat. Zone may be null. The end date can adjust the item's time form, so the form must
// have been set before this call.
void ReadPattern(const TXMLObject& P, const TvTimeZone* Zone, bool UntilAbsolute, bool IsEAS, TvCalendarObject& Obj) {
    TvRecurrence& R = Obj.Recurrence;
    R.Occurences = ToInt(P.ChildValue("Occurrences"));
    const std::string End = P.ChildValue(IsEAS ? "Until" : "PatternEndDate");
    if (!End.empty())
        R.Until_ = ReadEASCalendarDate(End, IsEAS, &Obj.TimeFormat, false, UntilAbsolute, Zone);
    int32_t Interval = ToInt(P.ChildValue("Interval"));
    // Keeps the interval within 1 to 999: 0 becomes 1, as a rule that steps by nothing would not
    // move on, and 5000 becomes 999.
    if (Interval < 1) Interval = 1;
    if (Interval > 999) Interval = 999;
    const int32_t Mask = ToInt(P.ChildValue("DayOfWeekMask"));
    switch (ToInt(P.ChildValue("RecurrenceType"))) {
        // A daily rule may carry a weekday mask too, such as interval 1 with mask 62 for each
        // working day. The writer sends it back when it is not 0.
        case 0: R.Type_ = rtDaily; R.DayRepeat = Interval; R.Day = Mask; break;
        case 1: R.Type_ = rtWeekly; R.WeekRepeat = Interval; R.Day = Mask; break;
        case 2:
            // DayRepeat holds the day of the month here, not a step in days: interval 2 with
            // DayOfMonth 15 gives MonthRepeat 2 and DayRepeat 15. WriteRecurrence reads it the
            // same way.
            R.Type_ = rtMonthPosition;
            R.MonthRepeat = Interval;
            R.DayRepeat = ToInt(P.ChildValue("DayOfMonth"));
            break;
        case 3:
            R.Type_ = rtMonthDaily;
            R.MonthRepeat = Interval;
            ReadInstance(ToInt(P.ChildValue("Instance")), Mask, R);
            R.Day = Mask;
            break;
        // The day and month are not kept in the rule; WriteRecurrence takes them from the start
        // date.
        case 5: R.Type_ = rtYearMonthly; R.YearRepeat = Interval; break;
        case 6:
            // A yearly rule: its interval counts years and "Instance" is the
            // week of the month, or the rule is written as no rule at all.
            R.Type_ = rtYearDaily;
            R.YearRepeat = Interval;
            R.Month = ToInt(P.ChildValue("MonthOfYear"));
            R.Day = Mask;
            ReadInstance(ToInt(P.ChildValue("Instance")), Mask, R);
            break;
        // An unknown type leaves the rule's kind as it was.
        default: break;
    }
}

// The progress words of a task carried as an event: percentage with an
// optional state letter, priority word, location. True when the task was
// completed before this read.
bool ReadTaskProgress(std::string_view Location, TvCalendarObject& Obj) {
    // Takes apart the text that TWriter::Write puts together for such a task. "40%d low Office"
    // gives 40 percent, cancelled, priority 9 and the location Office.
    bool CompletedBefore = false;
    // Reset first, so words the user removed fall back to 0 percent, not started and no priority.
    // Completed is left alone, since its old value decides the result.
    Obj.PercentComplete = 0;
    Obj.Status = vsNEEDSACTION;
    Obj.Priority = 0;
    Obj.Location.clear();
    const std::vector<std::string> Parts = Words(Location);
    if (!Parts.empty()) {
        const std::string& W = Parts[0];
        const size_t Pct = W.find('%');
        // At least one character must stand before the percent sign; a lone "%" counts as no
        // percentage.
        if (Pct != std::string::npos && Pct >= 1) {
            int32_t N = ToInt(W.substr(0, Pct));
            // Clamped before the test for 100, so "150%" completes the task and a negative number
            // counts as not started.
            N = N < 0 ? 0 : N > 100 ? 100 : N;
            Obj.PercentComplete = N;
            if (N == 100) {
                Obj.Status = vsCOMPLETED;
                // A completion moment that is already there is kept, and the true result makes
                // ReadItem leave the task's dates alone. Otherwise this read is recorded as the
                // moment of completion.
                if (Obj.Completed != 0)
                    CompletedBefore = true;
                else
                    Obj.Completed = VersitNow();
            } else {
                Obj.Status = N != 0 ? vsINPROCESS : vsNEEDSACTION;
                // The letter directly follows the percent sign, in either case, and outranks the
                // state derived from the number: "0%W" is vsNone, not vsNEEDSACTION. At 100
                // percent it is not looked at.
                if (Pct + 1 < W.size()) {
                    const char L = static_cast<char>(std::toupper(static_cast<unsigned char>(W[Pct + 1])));
                    if (L == 'D') Obj.Status = vsCANCELLED;
                    if (L == 'W') Obj.Status = vsNone;
                }
            }
        }
    }
    if (Parts.size() > 1) {
        // Words drops empty pieces, so each part has a first character. That letter alone decides,
        // which maps back to one value per word: a priority of 2 goes out as High and returns as
        // 1.
        const char L = static_cast<char>(std::toupper(static_cast<unsigned char>(Parts[1][0])));
        if (L == 'H') Obj.Priority = 1;
        if (L == 'L') Obj.Priority = 9;
        if (L == 'M') Obj.Priority = 5;
    }
    if (Parts.size() > 2) Obj.Location = Parts[2];
    return CompletedBefore;
}

// The attendee list of the item; a missing type or state is taken from
// the attendee of the same address that was put aside.
void ReadAttendees(const TXMLObject& List, const TvAttendees& Aside, TvCalendarObject& Obj) {
    // The keys are views into the strings of Aside, which must therefore outlive the map
    // unchanged. With duplicate addresses try_emplace keeps the first one.
    std::unordered_map<std::string_view, const TvAttendee*> Before;
    for (const auto& Old : Aside) Before.try_emplace(Old.Value, &Old);
    for (const auto& A : List.Children) {
        if (A->XMLTagName != "Attendee" && A->XMLTagName != "Cal:Attendee") continue;
        TvAttendee At;
        At.Value = A->ChildValue("Email");
        At.Name = A->ChildValue("Name");
        const int32_t Type = ToInt(A->ChildValue("AttendeeType"));
        const int32_t State = ToInt(A->ChildValue("Status"));
        // Numbers without a match get the cautious reading: required participant, no answer yet.
        // State 5, which the writer sends for no answer, lands there too.
        At.Role = Type == 2 ? "OPT-PARTICIPANT" : Type == 3 ? "NON-PARTICIPANT" : "REQ-PARTICIPANT";
        At.Status = State == 3 ? vsACCEPTED : State == 4 ? vsDECLINED : vsNEEDSACTION;
        // 0 counts as not given. A client that sends just the address of someone who was optional
        // and had accepted keeps both facts; an address not put aside before stays with the
        // defaults above. The address must match exactly.
        if (Type == 0 || State == 0)
            if (const auto It = Before.find(At.Value); It != Before.end()) {
                if (Type == 0) At.Role = It->second->Role;
                if (State == 0) At.Status = It->second->Status;
            }
        Obj.Attendees.push_back(std::move(At));
    }
}

// Declared ahead because ReadItem and ConvertExceptionItem call each other. The depth is bounded,
// as an item read with EASOptionException does not look for exceptions.
void ReadItem(const TXMLObject& Node, const TReadContext& Ctx, TVersitCalendarType Kind, TvCalendar& Cal,
              TvCalendarObject& Obj);

// The calendar's changed occurrences before the read, found by their
// recurrence id; each is taken at most once.
struct TOldObjects {
    // Slots that were taken stay behind as null, so the indexes in the map remain valid. What is
    // not taken is destroyed with this struct, which is how an occurrence the client no longer
    // lists leaves the calendar.
    std::vector<std::unique_ptr<TvCalendarObject>> Objects;
    // The key is the exact floating-point value, so an occurrence is found again only if its start
    // converts to the very same number.
    std::unordered_map<TDateTime, size_t> ByRecurrenceID;

    // The entry is erased with the first use. A second Exception with the same start gets null and
    // so becomes a new object, rather than sharing one that has already been handed out.
    std::unique_ptr<TvCalendarObject> Take(TDateTime RecurrenceID) {
        const auto It = ByRecurrenceID.find(RecurrenceID);
        if (It == ByRecurrenceID.end()) return nullptr;
        std::unique_ptr<TvCalendarObject> O = std::move(Objects[It->second]);
        ByRecurrenceID.erase(It);
        return O;
    }
};

// How many attendees the new changed occurrences of one item may take from
// the series. Each copy is written into the calendar, so a long list times
// many occurrences would grow it as their product; far above what meetings
// hold, it keeps an item's calendar in proportion to its text.
constexpr size_t kMaxSeriesAttendeeCopies = 100000;

// A changed occurrence: read as one item into the object of the same
// recurrence id (taken from Old) or a new one, then owned by Cal. CopiesLeft
// is what is left of the item's series attendee copies.
std::unique_ptr<TvCalendarObject> ConvertExceptionItem(const TXMLObject& Exception, TDateTime RecurrenceID,
                                                       const TReadContext& Ctx, TVersitCalendarType Kind,
                                                       TvCalendar& Cal, TOldObjects& Old, size_t& CopiesLeft) {
    // The series must have been read first, down to its zone and attendees, because the occurrence
    // copies from it.
    const TvCalendarObject& Main = *Cal.Objects.front();
    std::unique_ptr<TvCalendarObject> Obj = Old.Take(RecurrenceID);
    TReadContext Sub = Ctx;
    // Keeps ReadItem from descending into Exceptions of the occurrence.
    Sub.Options |= EASOptionException;
    Sub.Merging = false;
    // An occurrence changed before keeps its own attendees; a new one starts
    // from the series' attendees, while copies are left; past that it is
    // read as without them.
    Sub.ParentAttendees = nullptr;
    if (!Obj && !(Ctx.Options & (EASOptionExtended | EASOptionNoParentAttendees))) {
        // The budget counts attendees, not lists. A series with 400 attendees can hand its list to
        // 250 new occurrences, 250 * 400 being 100000; the 251st finds 0 left and is read without
        // them.
        if (Main.Attendees.size() <= CopiesLeft) {
            Sub.ParentAttendees = &Main.Attendees;
            CopiesLeft -= Main.Attendees.size();
        } else {
            Sub.Options |= EASOptionNoParentAttendees;
        }
    }
    // ReadItem may replace the zones of the calendar it works on. Doing that in Cal would pull the
    // series' zone away while the caller still holds a pointer to it, hence a calendar of its own.
    TvCalendar Tmp;
    Tmp.Data.Format = Cal.Data.Format;
    if (!Obj) Obj = std::make_unique<TvCalendarObject>(&Tmp);
    Obj->ParentObject = &Tmp;
    // Moving the unique_ptr into Tmp does not move the object, so this reference holds through the
    // read.
    TvCalendarObject& Read = *Obj;
    Tmp.Objects.push_back(std::move(Obj));
    ReadItem(Exception, Sub, Kind, Tmp, Read);
    // Taken back before Tmp ends, or Tmp would destroy the object; the parent pointer must
    // likewise stop pointing at Tmp.
    Obj = std::move(Tmp.Objects.front());
    Tmp.Objects.clear();
    Obj->ParentObject = &Cal;
    // An occurrence without a TimeZone element has just been read as tfUTC. The series' form and
    // zone index are put over it, so both are written in the same zone. UID and recurrence id tie
    // it to the series.
    Obj->TimeFormat = Main.TimeFormat;
    Obj->TimeZoneIndex = Main.TimeZoneIndex;
    Obj->RecurrenceID = RecurrenceID;
    Obj->UID = Main.UID;
    return Obj;
}

// Obj must be the first object of Cal and is updated in place. Most absent texts leave their field
// alone, while dates, alarms and exclusions have rules of their own below. Old values are put
// aside before the steps that overwrite them, so the order of the blocks counts.
void ReadItem(const TXMLObject& Node, const TReadContext& Ctx, TVersitCalendarType Kind, TvCalendar& Cal,
              TvCalendarObject& Obj) {
    const bool IsEAS = Ctx.IsEAS;
    const int32_t Options = Ctx.Options;
    const bool Extended = (Options & EASOptionExtended) != 0;
    Obj.Type_ = Kind;
    const bool IsTask = Kind == vctToDo;

    std::string ReminderText, DueByText;
    TvAlarms PutAside;
    bool HavePutAside = false;
    if (IsEAS) {
        ReminderText = Node.ChildValue("Reminder");
        DueByText = Node.ChildValue("ReminderDueBy");
        if (Kind == vctJournal) {
            SetX(Obj, "X-OUTLOOK-TYPE", Node.ChildValue("OutlookType"));
            SetX(Obj, "X-OUTLOOK-COMPANIES", Node.ChildValue("OutlookCompany"));
        } else {
            if (Ctx.IsPrivateFolder || (Options & (EASOptionPrivateReminders | EASOptionExtended))) {
                // A reminder without a due moment merely changes the offset, so the old alarms are
                // kept aside to preserve their other properties. In the other cases they are
                // cleared: no Reminder means the client removed it. Where reminders are not
                // exchanged at all, this block is skipped and the stored alarms survive.
                if (!ReminderText.empty() && DueByText.empty()) {
                    PutAside = std::move(Obj.Alarms);
                    HavePutAside = !PutAside.empty();
                }
                Obj.Alarms.clear();
            }
            if (Extended)
                if (const TXMLObject* List = Node.Child("Attachments")) {
                    Obj.Attachments.clear();
                    ReadXMLAttachments(*List, Obj.Attachments);
                }
        }
    }

    // Such an item arrives as an event but is stored as a task. Kind stays vctEvent, so the event
    // branch below reads its zone and dates, while Obj.Type_ is switched to vctToDo once the
    // progress text is read.
    const bool TaskAsEvent = (Options & EASOptionTaskAsEvent) && Kind == vctEvent && Node.Child("QZ-Task");
    TDateTime RememberedStart = 0, RememberedDue = 0;
    if (TaskAsEvent) {
        // Remembered as days: the dates are stored negated once read, and a
        // remembered all-day value must not come back as a time of day.
        RememberedStart = std::trunc(std::fabs(Obj.DTStart));
        RememberedDue = std::trunc(std::fabs(Obj.Due));
        // A task with a timed start and no due date counts as due on its start day. A start held
        // as a day, being negative, leaves the due date unknown, which the date rules below tell
        // apart.
        if (RememberedDue == 0 && Obj.DTStart > 0) RememberedDue = RememberedStart;
    }

    if (const TXMLObject* E = Node.Child("Sequence")) Obj.Sequence = E->AsInteger();
    if (const TXMLObject* E = Node.Child("Sensitivity")) UpdateEASSensitivity(E->Value(), Obj.Class_);
    if (Node.Child("Body") || Node.Child("CompressedRTF")) {
        // With EASOptionAirSyncBody the text sits inside the Body element, so ReadEASBody must
        // start there and not at the item.
        const TXMLObject* BodyNode = &Node;
        if (IsEAS && (Options & EASOptionAirSyncBody))
            if (const TXMLObject* B = Node.Child("Body")) BodyNode = B;
        Obj.Description = ReadEASBody(*BodyNode);
    }
    TakeText(Node, "Subject", Obj.Summary);
    {
        const std::string Categories = ReadXMLCategories(Node, "Categories", IsEAS);
        // From an ActiveSync client without EASOptionExtended, an empty list does not clear the
        // categories; from an extended client or SIF it does.
        if (!IsEAS || Extended || !Categories.empty()) Obj.Categories = Categories;
    }
    if (!IsEAS) TakeText(Node, "Organizer", Obj.Organizer);
    TakeText(Node, "Contact", Obj.Contact);
    TakeText(Node, "Geo", Obj.Geo);
    // A task shown as an event packs percentage, priority and location into its Location text.
    // Reading the plain elements here would store that packed text as the place.
    if (!TaskAsEvent) {
        if (const TXMLObject* E = Node.Child("Importance")) {
            const std::string V = E->Value();
            Obj.Priority = V == "0" ? 9 : V == "1" ? 5 : V == "2" ? 1 : 0;
        }
        const std::string Percent = Node.ChildValue("PercentComplete");
        if (!Percent.empty()) Obj.PercentComplete = ToInt(Percent);
        TakeText(Node, "Location", Obj.Location);
    }
    if (const TXMLObject* E = Node.Child("Url")) {
        Obj.URL = Words(E->Value());
    }
    if (IsEAS) {
        if (const TXMLObject* E = Node.Child("DTStamp")) Obj.Modified = ParseVersitDateTime(E->Value(), 1);
    } else {
        if (const TXMLObject* E = Node.Child("CREATED")) Obj.Created = ParseVersitDateTime(E->Value(), 1);
        if (const TXMLObject* E = Node.Child("LAST-MODIFIED")) Obj.Modified = ParseVersitDateTime(E->Value(), 1);
    }

    bool CompletedBefore = false;
    if (TaskAsEvent) {
        // Must run before the dates are read, because its result decides whether they are taken at
        // all.
        CompletedBefore = ReadTaskProgress(Node.ChildValue("Location"), Obj);
        Obj.Type_ = vctToDo;
    }

    const TvTimeZone* Zone = nullptr;
    if (IsTask) {
        if (IsEAS) {
            // Unlike the texts above, task dates are set whether or not the element is there.
            // ActiveSync tasks are read from the UTC elements, SIF tasks from the plain ones.
            Obj.Due = ReadEASCalendarDate(Node.ChildValue("UTCDueDate"), true, nullptr, true, true, nullptr);
            Obj.DTStart = ReadEASCalendarDate(Node.ChildValue("UTCStartDate"), true, nullptr, true, true, nullptr);
        } else {
            Obj.Due = ReadEASCalendarDate(Node.ChildValue("DueDate"), false, nullptr, false, false, nullptr);
            Obj.DTStart = ReadEASCalendarDate(Node.ChildValue("StartDate"), false, nullptr, false, false, nullptr);
        }
        Obj.Completed = ReadEASCalendarDate(Node.ChildValue("DateCompleted"), IsEAS, nullptr, false, true, nullptr);
        if (Node.ChildValue("Complete") == "1") {
            Obj.Status = vsCOMPLETED;
            Obj.PercentComplete = 100;
        } else if (Ctx.Merging) {
            if (Obj.Status == vsCOMPLETED) Obj.Status = vsINPROCESS;
        } else {
            Obj.Status = vsNEEDSACTION;
        }
        if (IsEAS) {
            // Comes after Complete on purpose: where the client sends the finer Status, it
            // outranks the yes or no above. The digits mirror those in TWriter::Write.
            const std::string S = Node.ChildValue("Status");
            if (!S.empty()) {
                switch (S[0]) {
                    case '1': Obj.Status = vsINPROCESS; break;
                    case '2': Obj.Status = vsCOMPLETED; break;
                    case '3': Obj.Status = vsNone; break;
                    case '4': Obj.Status = vsCANCELLED; break;
                    default: Obj.Status = vsNEEDSACTION; break;
                }
            }
        }
    } else {
        const std::string Blob = Node.ChildValue("TimeZone");
        if (Blob.empty()) {
            Obj.TimeFormat = tfUTC;
        } else {
            // Replaces whatever zones the calendar had by exactly one, so index 0 fits. Zone
            // points into this vector, which must not change size until the item is read.
            Cal.TimeZones.assign(1, TvTimeZone());
            EASTimeZoneToVersit(Blob, Cal.TimeZones[0]);
            Obj.TimeZoneIndex = 0;
            Obj.TimeFormat = tfTZ;
            Zone = &Cal.TimeZones[0];
        }
        const bool AllDay = Node.ChildValue("AllDayEvent") == "1";
        if (TaskAsEvent) {
            if (!CompletedBefore) {
                Obj.DTStart = std::trunc(std::fabs(
                    ReadEASCalendarDate(Node.ChildValue("Start"), IsEAS, &Obj.TimeFormat, false, false, Zone)));
                Obj.Due = std::trunc(std::fabs(
                    ReadEASCalendarDate(Node.ChildValue("End"), IsEAS, &Obj.TimeFormat, false, false, Zone)));
                // An all-day event ends on the day after its last one: a task due on the 10th was
                // sent with an end on the 11th and gets the 10th back here.
                if (AllDay && Obj.Due != 0) Obj.Due -= 1;
                const TDateTime Today = std::trunc(VersitNow());
                // The writer stretches an overdue task to today. An end of today is therefore
                // taken as that filler and the remembered due date returns: due on the 5th, sent
                // and read on the 8th, it stays due on the 5th.
                if ((RememberedStart != 0 && RememberedDue != 0) || Node.Child("Recurrence")) {
                    if (Obj.Due == Today) Obj.Due = RememberedDue;
                } else if (RememberedStart != 0) {
                    // The task had a start but no due date. An end on the start day or on today is
                    // what the writer put in for it, so it is not stored as a due date.
                    if (Obj.Due == Obj.DTStart || Obj.Due == Today) Obj.Due = 0;
                } else if (Obj.DTStart == Obj.Due) {
                    // With no remembered start, a single day up to today is taken as the writer's
                    // stand-by for a task without dates, and both are cleared. A single later day
                    // is taken as a due date alone.
                    if (Obj.DTStart <= Today)
                        Obj.DTStart = Obj.Due = 0;
                    else
                        Obj.DTStart = 0;
                }
            }
            // Stored negative, as days. The absolute value comes first because dates kept from
            // before, when the task was already completed, may be negative already.
            Obj.DTStart = -std::fabs(Obj.DTStart);
            Obj.Due = -std::fabs(Obj.Due);
        } else {
            TvAttendees Aside;
            if (Ctx.ParentAttendees) {
                Aside = *Ctx.ParentAttendees;
            } else {
                // The old list must leave the object before the new one is appended, yet stay at
                // hand to fill in missing roles and answers. The clear() is there because a
                // moved-from vector has no guaranteed content.
                Aside = std::move(Obj.Attendees);
                Obj.Attendees.clear();
            }
            // Excluded dates are not merged: they are rebuilt from the Exceptions element further
            // down, or stay empty without one.
            Obj.Exceptions.clear();
            // Set before Start and End are read, since both conversions are given this form.
            if (AllDay && Extended) Obj.TimeFormat = tfFloating;
            Obj.DTStart = ReadEASCalendarDate(Node.ChildValue("Start"), IsEAS, &Obj.TimeFormat, false, false, Zone);
            Obj.DTEnd = ReadEASCalendarDate(Node.ChildValue("End"), IsEAS, &Obj.TimeFormat, false, false, Zone);
            if (AllDay) {
                if (Obj.DTStart > 0) {
                    // Rounds to the nearest midnight, so a start some hours off because of a zone
                    // difference still lands on the intended day: 45000.96 becomes 45001 and
                    // 45000.04 becomes 45000. The minus marks it as a day.
                    Obj.DTStart = -std::floor(Obj.DTStart + 0.5);
                    Obj.DTEnd = -std::floor(std::fabs(Obj.DTEnd) + 0.5);
                } else if (Obj.DTStart < 0 && Obj.DTEnd < 0) {
                    // Both values are days already and the end names the last day. Being negative,
                    // it moves a day later by subtraction: -45000 becomes -45001, the day after
                    // the last.
                    Obj.DTEnd -= 1;
                }
            }
            ReadBusyAndMeetingStatus(Node, Obj);
            if (IsEAS) {
                const std::string UID = Node.ChildValue("UID");
                if (!UID.empty()) Obj.UID = UID;
            }
            if (const TXMLObject* List = Node.Child("Attendees")) {
                // The new list decides who attends; the old one just supplies details for
                // addresses that are in both.
                ReadAttendees(*List, Aside, Obj);
            } else if (!(Options & (EASOptionExtended | EASOptionNoParentAttendees))) {
                // No Attendees element means unchanged for these clients, so the list put aside
                // returns. With either option set, it means that there are none.
                Obj.Attendees = std::move(Aside);
            }
            // Also without attendees: the writer sends the organizer alone.
            if (!Ctx.Merging) TakeText(Node, "OrganizerEmail", Obj.Organizer);
        }
    }

    // ActiveSync events signal a reminder by the Reminder element alone, so "0" is a reminder at
    // the start and not a switched-off one. Tasks and SIF items have an explicit switch.
    const bool SwitchOn = (IsEAS && !IsTask) ? !ReminderText.empty() : Node.ChildValue("ReminderSet") == "1";
    if (SwitchOn && (!IsEAS || Ctx.IsPrivateFolder || (Options & (EASOptionPrivateReminders | EASOptionExtended)))) {
        if (!HavePutAside) {
            // SIF never clears the alarms first: the reminder it sends
            // replaces them, or each sync would add another alarm.
            if (!IsEAS) Obj.Alarms.clear();
            TvAlarm A;
            const int32_t ReminderOptions = IsEAS ? 4 : ToInt(Node.ChildValue("ReminderOptions"));
            // Bit 8 asks for a sound. ActiveSync sends no such options, so 4 stands in and gives a
            // display alarm.
            A.Action = (ReminderOptions & 8) ? aaAudio : aaDisplay;
            // An ActiveSync task names the reminder's moment itself. The other forms give minutes
            // before the start, kept as a negative part of a day: 15 becomes -15/1440, about
            // -0.0104.
            if (IsEAS && IsTask)
                A.Trigger =
                    ReadEASCalendarDate(Node.ChildValue("ReminderTime"), true, &Obj.TimeFormat, true, true, Zone);
            else if (IsEAS)
                A.Trigger = -ToInt(ReminderText) / 1440.0;
            else
                A.Trigger = -ToInt(Node.ChildValue("ReminderMinutesBeforeStart")) / 1440.0;
            Obj.Alarms.push_back(std::move(A));
            // The client's next reminder is at a fixed moment that differs from the usual offset.
            // The relative alarm is marked acknowledged far ahead so that it stays quiet, and a
            // second alarm holds the moment. WriteReminders recognises this pair.
            if (IsEAS && !IsTask && Extended && !DueByText.empty()) {
                Obj.Alarms.front().LastAck = ReadEASCalendarDate(FarFuture, true, nullptr, false, false, nullptr);
                TvAlarm Due;
                Due.Action = aaDisplay;
                Due.Trigger = ReadEASCalendarDate(DueByText, true, &Obj.TimeFormat, true, false, Zone);
                Obj.Alarms.push_back(std::move(Due));
            }
        } else {
            // Alarms with a trigger within ten years hold offsets and all take the new one; a
            // larger value is a fixed moment and stays as it is.
            for (auto& A : PutAside)
                if (IsWithinTenYears(A.Trigger)) A.Trigger = -ToInt(ReminderText) / 1440.0;
            Obj.Alarms = std::move(PutAside);
        }
    }

    // SIF has no Recurrence element; its rule stands directly in the item and is announced by
    // IsRecurring.
    const TXMLObject* Recurrence = IsEAS ? Node.Child("Recurrence") : nullptr;
    if (Node.ChildValue("IsRecurring") == "1" || Recurrence) {
        const bool UntilAbsolute = IsTask && !Extended;
        ReadPattern(Recurrence ? *Recurrence : Node, Zone, UntilAbsolute, IsEAS, Obj);
    }

    // An exception is read as one item: it never holds exceptions of its
    // own, so nesting in the text cannot nest the conversion.
    const TXMLObject* Exceptions = Node.Child("Exceptions");
    // Tests Obj.Type_ and not Kind, so a task that came as an event is left out.
    if (Exceptions && Obj.Type_ == vctEvent && !(Options & EASOptionException)) {
        TOldObjects Old;
        // Starts at 1, object 0 being the series. If two stored occurrences share a recurrence id,
        // the first can be found again and the other is dropped.
        for (size_t i = 1; i < Cal.Objects.size(); ++i) {
            Old.ByRecurrenceID.try_emplace(Cal.Objects[i]->RecurrenceID, Old.Objects.size());
            Old.Objects.push_back(std::move(Cal.Objects[i]));
        }
        // Cuts off the null pointers the moves left behind, before the occurrences that were read
        // are appended.
        Cal.Objects.resize(1);
        std::vector<std::unique_ptr<TvCalendarObject>> Produced;
        // One budget for the whole item, passed by reference and used up across all its new
        // occurrences.
        size_t CopiesLeft = kMaxSeriesAttendeeCopies;
        for (const auto& C : Exceptions->Children) {
            if (C->XMLTagName == "ExcludeDate") {
                Obj.Exceptions.push_back({ReadEASCalendarDate(C->Value(), IsEAS, &Obj.TimeFormat, false, false, Zone)});
            } else if (C->XMLTagName == "Exception" || C->XMLTagName == "Cal:Exception") {
                const std::string Start = C->ChildValue("ExceptionStartTime");
                const bool Deleted = C->ChildValue("IsDeleted") == "1";
                // The start of a changed occurrence leaves the item's form.
                const TDateTime At =
                    ReadEASCalendarDate(Start, IsEAS, Deleted ? &Obj.TimeFormat : nullptr, false, false, Zone);
                if (Deleted)
                    Obj.Exceptions.push_back({At});
                else
                    Produced.push_back(ConvertExceptionItem(*C, At, Ctx, Kind, Cal, Old, CopiesLeft));
            }
        }
        for (auto& P : Produced) Cal.Objects.push_back(std::move(P));
    }
}

}  // namespace

// With a null Calendar the item is read into a fresh one that ends with the call; otherwise it is
// merged into the caller's, which stays changed. Result stays empty when the XML has no element or
// the given calendar no object.
void CalendarXMLToVCalendar(std::string_view XMLText, bool IsEAS, int32_t Options, std::string& Result,
                            const TvAttendees* ParentAttendees, bool IsPrivateFolder, TvCalendar* Calendar) {
    Result.clear();
    TXMLObject Doc;
    Doc.ParseXML(XMLText);
    const TXMLObject* Node = FirstElement(Doc);
    if (!Node) return;
    std::unique_ptr<TvCalendar> Own;
    if (!Calendar) {
        Own = std::make_unique<TvCalendar>();
        // ReadItem works on an object that exists, so a new calendar is given an empty one first.
        Own->Objects.push_back(std::make_unique<TvCalendarObject>(Own.get()));
        Calendar = Own.get();
    }
    if (Calendar->Objects.empty()) return;
    TReadContext Ctx;
    Ctx.IsEAS = IsEAS;
    Ctx.Options = Options;
    Ctx.ParentAttendees = ParentAttendees;
    Ctx.IsPrivateFolder = IsPrivateFolder;
    // Own is set just for the calendar made here, so its absence tells that the caller's data is
    // being updated.
    Ctx.Merging = !Own;
    const TVersitCalendarType Kind = DetectCalendarItemKind(*Node, IsEAS);
    const bool TaskAsEvent = (Options & EASOptionTaskAsEvent) && Kind == vctEvent && Node->Child("QZ-Task");
    ReadItem(*Node, Ctx, Kind, *Calendar, *Calendar->Objects.front());
    // The zone served to turn the event's Start and End into days. The stored task holds days
    // alone, so the zone is dropped before the text is made.
    if (TaskAsEvent) Calendar->TimeZones.clear();
    Result = Calendar->GetVersit(true);
}

// ---------------------------------------------------------------- writing

namespace {

// [MS-OXOCAL] PidLidGlobalObjectId in its "vCal-Uid" form.
std::string GlobalObjId(const std::string& UID) {
    static const unsigned char ClassId[16] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00,
                                              0x74, 0xC5, 0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08};
    // The length is passed because the bytes contain zeros, at which a plain C string would end.
    std::string B(reinterpret_cast<const char*>(ClassId), 16);
    B.append(20, '\0');
    // The 13 counts what surrounds the UID in the sized part: 8 bytes of "vCal-Uid", 4 fixed bytes
    // and the closing zero. A UID of 36 bytes gives 49, written low byte first as 31 00 00 00 in
    // hex.
    const uint32_t Size = static_cast<uint32_t>(UID.size() + 13);
    for (int i = 0; i < 4; ++i) B.push_back(static_cast<char>((Size >> (8 * i)) & 0xFF));
    B += "vCal-Uid";
    B.append("\x01\0\0\0", 4);
    B += UID;
    B.push_back('\0');
    return Base64Encode(B);
}

// Defaults for a recurrence that leaves its day, month, weekday or week open, taken from the start
// date. All stay 0 when there is no start.
struct TDayParts {
    int32_t Day = 0, Month = 0, WeekdayBit = 0, Week = 0;
};

// Uses the absolute value, since an all-day start is negative. The week counts sevens from the
// first of the month, not calendar weeks: day 14 gives 13/7+1 = 2, day 15 gives 3, and 29 to 31
// give 5.
TDayParts DayPartsOf(TDateTime Start) {
    TDayParts P;
    const TDateTime D = std::trunc(std::fabs(Start));
    if (D == 0) return P;
    uint16_t Y = 0, M = 0, Dd = 0;
    DecodeDate(D, Y, M, Dd);
    if (M == 0) return P;
    P.Day = Dd;
    P.Month = M;
    P.WeekdayBit = 1 << (DayOfWeek(D) - 1);
    P.Week = (Dd - 1) / 7 + 1;
    return P;
}

// Writes one item. Write sets Root, P and Zone, which the other methods use, so it is the one to
// call. Cal and Obj are not const, and writing fills in missing values in them. The struct is
// initialised by position in two places, so a member added or moved here must be matched in both.
struct TWriter {
    TvCalendar& Cal;
    TvCalendarObject& Obj;
    bool IsEAS;
    int32_t Options;
    const TReminderCallbackData* ReminderData;
    TNextOccurrenceFn NextOccurrence;
    std::string P;  // element prefix
    TXMLObject* Root = nullptr;
    // Points into Cal.TimeZones, or is null when the dates belong to no zone. Some steps set it to
    // null for a while, as Date reads it at each call.
    const TvTimeZone* Zone = nullptr;

    bool Opt(int32_t Bit) const { return (Options & Bit) != 0; }
    // Puts the item's prefix in front of the name. Elements that must go without it are added
    // through Root directly.
    TXMLObject* Add(std::string_view Name, std::string_view Value) {
        return Root->AddChild(P + std::string(Name), Value);
    }
    void AddIfNotEmpty(std::string_view Name, std::string_view Value) {
        if (!Value.empty()) Add(Name, Value);
    }
    std::string Date(bool ToUTC, bool EASForm, TDateTime Value, TvTimeFormat Form) const {
        return WriteEASCalendarDate(IsEAS, Form, Zone, ToUTC, EASForm, Value);
    }

    void Write(TXMLObject& Doc);
    void WriteBusyAndMeetingStatus();
    // The three results are handed on to WriteRecurrence, which decides from them whether the next
    // occurrence's reminder must be sent.
    void WriteReminders(bool& DueByWritten, bool& Acknowledged, TDateTime& LastRelative);
    void WriteRecurrence(bool DueByWritten, bool Acknowledged, TDateTime LastRelative);
    void WriteExceptionItem(size_t Index, TXMLObject& Into);
};

// Keep the order: root and prefix come first, then the zone that Date uses, then the dates, and
// the reminders ahead of the recurrence. A task may also have its due date filled in here.
void TWriter::Write(TXMLObject& Doc) {
    const bool Task = Obj.Type_ == vctToDo;
    const bool Journal = Obj.Type_ == vctJournal;
    const bool Event = Obj.Type_ == vctEvent;
    const bool TaskAsEvent = Task && Opt(EASOptionTaskAsEvent);
    const bool Meeting = IsEAS && Opt(EASOptionMeetingRequest);

    // The prefix picked here goes in front of each name that Add writes, and it is what tells the
    // kinds apart, as all ActiveSync items except a meeting request share one root name.
    if (!IsEAS) {
        P.clear();
        Root = Doc.AddChild(Task ? "task" : Journal ? "journal" : "appointment");
    } else if (Meeting) {
        P = "Email:";
        Root = Doc.AddChild("Email:MeetingRequest");
    } else if (Obj.Type_ == vctFreeBusy) {
        P.clear();
        Root = Doc.AddChild("ApplicationData");
    } else if (Event || TaskAsEvent) {
        // A task carried as an event carries no mark of its own: the sync
        // layer marks what comes back from the client's task list.
        P = "Cal:";
        Root = Doc.AddChild("ApplicationData");
        if (Event) {
            Root->AddAttribute("xmlns:Cal", "urn:Cal");
            Root->AddAttribute("xmlns:AirSyncBase", "urn:AirSyncBase");
        }
    } else if (Task) {
        P = "Tasks:";
        Root = Doc.AddChild("ApplicationData");
        Root->AddAttribute("xmlns:Tasks", "urn:Tasks");
        Root->AddAttribute("xmlns:AirSyncBase", "urn:AirSyncBase");
        Root->AddAttribute("xmlns:Cal", "urn:Cal");
    } else {
        P = "Journal:";
        Root = Doc.AddChild("ApplicationData");
        Root->AddAttribute("xmlns:Journal", "urn:Journal");
        Root->AddAttribute("xmlns:AirSyncBase", "urn:AirSyncBase");
    }

    WriteXMLCategories(*Root, P + "Categories", Obj.Categories, IsEAS);
    if (IsEAS && Opt(EASOptionExtended) && Event) Root->AddChild("Undisclosed", Obj.Undisclosed ? "1" : "0");
    if (!IsEAS || Opt(EASOptionExtended))
        Root->AddChild("Sensitivity", EASSensitivityText(Obj.Class_, true));
    else
        Add("Sensitivity", EASSensitivityText(Obj.Class_, false));

    if (IsEAS && (Event || Journal || TaskAsEvent)) {
        // A calendar without zones gets the local one, which stays in it after the call. A changed
        // occurrence is excluded: it sits in a temporary calendar without zones and must not be
        // given one that the series does not have.
        if (Cal.TimeZones.empty() && !Opt(EASOptionException)) {
            Cal.TimeZones.emplace_back();
            GetLocalVersitTimeZone(Cal.TimeZones.back());
        }
        // An index that names none of the calendar's zones gives no zone:
        // the dates are then written as the UTC moments they are.
        if (!Cal.TimeZones.empty() && Obj.DTStart > 0 && Obj.TimeZoneIndex >= 0 &&
            static_cast<size_t>(Obj.TimeZoneIndex) < Cal.TimeZones.size()) {
            Zone = &Cal.TimeZones[static_cast<size_t>(Obj.TimeZoneIndex)];
            std::string Blob;
            VersitTimeZoneToEAS(*Zone, Blob);
            Add("TimeZone", Blob);
        }
    }
    if (!IsEAS) Root->AddChild("Sequence", Obj.Sequence);

    if (IsEAS && Event && !Obj.Organizer.empty()) {
        const std::string Bare = ExtractEmailAddress(Obj.Organizer);
        const size_t At = Bare.find('@');
        // An organizer without an address, or with nothing before the "@", is not sent at all.
        if (At != std::string::npos && At > 0) AddIfNotEmpty("OrganizerEmail", Bare);
    }
    if (!IsEAS) {
        Root->AddChild("Organizer", Obj.Organizer);
        Root->AddChild("Contact", Obj.Contact);
        Root->AddChild("Geo", Obj.Geo);
    }

    if (TaskAsEvent && IsEAS) {
        // Packs the task's state into the Location text, as an event has no fields for it;
        // ReadTaskProgress takes it apart again. 75 percent with vsNone, priority 2 and the place
        // Office gives "75%W High Office".
        std::string Progress = Obj.PercentComplete >= 100  ? std::string("100%")
                               : Obj.PercentComplete >= 1 ? std::to_string(Obj.PercentComplete) + "%"
                                                          : std::string("0%");
        switch (Obj.Status) {
            case vsNone: Progress += "W "; break;
            case vsCANCELLED: Progress += "D "; break;
            // These two states replace the number, so a percentage that contradicts them is not
            // shown. Priority 0 goes out as Medium.
            case vsNEEDSACTION: Progress = "0% "; break;
            case vsCOMPLETED: Progress = "100% "; break;
            default: Progress += " "; break;
        }
        const int32_t Pr = Obj.Priority;
        const char* Word = (Pr >= 1 && Pr <= 3) ? "High " : (Pr >= 7 && Pr <= 9) ? "Low " : "Medium ";
        Add("Location", Progress + Word + Obj.Location);
    } else if (!Journal) {
        Add("Location", Obj.Location);
    }

    if (IsEAS && (Event || TaskAsEvent)) {
        AddIfNotEmpty("DTStamp", Date(true, Opt(EASOptionMeetingRequest), Obj.Modified, Obj.TimeFormat));
        if (Meeting) {
            Add("GlobalObjId", GlobalObjId(Obj.UID));
        } else {
            std::string UID = Obj.UID;
            if (UID.size() > 64 && !Opt(EASOptionAirSyncBody)) UID.resize(64);
            AddIfNotEmpty("UID", UID);
        }
    }
    if (!IsEAS) {
        std::string Urls;
        // Joined by single blanks, because Words splits the text at blanks when it is read.
        for (const auto& U : Obj.URL) Urls += (Urls.empty() ? "" : " ") + U;
        Root->AddChild("Url", Urls);
        const std::string Created = Obj.Created != 0 ? FormatVersitDateTime(1, tfUTC, nullptr, Obj.Created) : "";
        const std::string Modified = Obj.Modified != 0 ? FormatVersitDateTime(1, tfUTC, nullptr, Obj.Modified) : "";
        if (!Created.empty()) Root->AddChild("CREATED", Created);
        if (!Modified.empty()) Root->AddChild("LAST-MODIFIED", Modified);
    }

    if (Task) {
        // Changes the object itself, so the caller's task also has this due date afterwards.
        if (Obj.DTStart != 0 && Obj.Due == 0) Obj.Due = Obj.DTStart;
        if (TaskAsEvent && IsEAS) {
            TDateTime S = std::fabs(Obj.DTStart), D = std::fabs(Obj.Due);
            const TDateTime T = std::trunc(VersitNow());
            if (Obj.Status == vsCOMPLETED) {
                // A completed task is shown up to the day it was completed and does not start
                // after that day. Without a completion date both values become 0 and then today.
                const TDateTime C = std::trunc(std::fabs(Obj.Completed));
                if (S == 0 || S > C) S = C;
                D = C;
            } else if (S != 0 && T > D) {
                // An overdue task is stretched to today so that it keeps showing. With a due date
                // alone it runs from that day to today: due on the 5th and written on the 8th, it
                // covers the 5th to the 8th.
                D = T;
            } else if (S == 0 && D != 0 && T > D) {
                S = D;
                D = T;
            }
            if (S == 0) S = T;
            if (D == 0) D = T;
            // An all-day event ends on the day after its last one. ReadItem takes this day off
            // again.
            D += 1;
            AddIfNotEmpty("Start", Date(true, false, S, Obj.TimeFormat));
            AddIfNotEmpty("End", Date(true, false, D, Obj.TimeFormat));
            Add("AllDayEvent", "1");
            Add("BusyStatus", "1");
            Add("MeetingStatus", Obj.Status == vsCANCELLED ? "5" : "0");
        } else {
            const int32_t Pr = Obj.Priority;
            // Importance has three steps for priorities 0 to 9: 1 to 3 are high, 7 to 9 low, and
            // the rest, no priority included, normal.
            Add("Importance", (Pr >= 1 && Pr <= 3) ? "2" : (Pr >= 7 && Pr <= 9) ? "0" : "1");
            if (!IsEAS || Opt(EASOptionExtended)) {
                if (IsEAS) {
                    const char* S = "0";
                    switch (Obj.Status) {
                        case vsNone: S = "3"; break;
                        case vsCANCELLED: S = "4"; break;
                        case vsCOMPLETED: S = "2"; break;
                        case vsINPROCESS: S = "1"; break;
                        default: break;
                    }
                    Root->AddChild("Status", S);
                }
                Add("PercentComplete", std::to_string(Obj.PercentComplete));
            }
            const TvTimeFormat F = tfUTC;
            const TvTimeZone* Saved = Zone;
            Zone = nullptr;
            // Each date goes out in a plain and a UTC form. ReadItem takes the plain one from SIF
            // and the UTC one from ActiveSync.
            if (Obj.DTStart != 0) {
                AddIfNotEmpty("StartDate", Date(false, true, Obj.DTStart, F));
                AddIfNotEmpty("UTCStartDate", Date(true, true, Obj.DTStart, F));
            }
            if (Obj.Due != 0) {
                AddIfNotEmpty("DueDate", Date(false, true, Obj.Due, F));
                AddIfNotEmpty("UTCDueDate", Date(true, true, Obj.Due, F));
            }
            AddIfNotEmpty("DateCompleted", Date(false, true, Obj.Completed, F));
            Add("Complete", Obj.Status == vsCOMPLETED ? "1" : "0");
            Zone = Saved;
        }
    } else {
        // A negative start is a day without a time, which is what makes the event all-day.
        const bool AllDay = Obj.DTStart < 0;
        // SIF keeps its last-day dates whatever the options: the floating
        // day form is the ActiveSync clients' own.
        if (AllDay && Opt(EASOptionExtended) && IsEAS) {
            if (Obj.DTStart != 0)
                AddIfNotEmpty("Start",
                              FormatVersitDateTime(1, tfFloating, nullptr, std::trunc(std::fabs(Obj.DTStart))));
            if (Obj.DTEnd != 0)
                AddIfNotEmpty("End", FormatVersitDateTime(1, tfFloating, nullptr, std::trunc(std::fabs(Obj.DTEnd))));
        } else {
            TDateTime End = Obj.DTEnd;
            // SIF ends an all-day item on its last day, not the day after.
            // Only an all-day item: the reader gives the day back only to
            // one, so a date end after a timed start would lose a day on
            // every round.
            if (!IsEAS && AllDay && End < 0) End += 1;
            AddIfNotEmpty("Start", Date(true, Meeting, Obj.DTStart, Obj.TimeFormat));
            AddIfNotEmpty("End", Date(true, Meeting, End, Obj.TimeFormat));
        }
        if (!Journal) Add("AllDayEvent", AllDay ? "1" : "0");
    }

    if (Event) WriteBusyAndMeetingStatus();

    if (!Meeting) Add("Subject", Obj.Summary);
    if (Opt(EASOptionAirSyncBody)) {
        // Type 1 is plain text. An empty description sends no body element.
        if (IsEAS && !Obj.Description.empty()) {
            TXMLObject* B = Root->AddChild("AirSyncBase:Body");
            B->AddChild("Type", "1");
            B->AddChild("Data", Obj.Description);
            Root->AddChild("AirSyncBase:NativeBodyType", "1");
        }
    } else {
        Add("Body", Obj.Description);
    }
    if (Journal)
        for (const auto& X : Obj.X) {
            if (X.Value.empty()) continue;
            if (X.Name == "X-OUTLOOK-TYPE") Add("OutlookType", X.Value);
            if (X.Name == "X-OUTLOOK-COMPANIES") Add("OutlookCompany", X.Value);
        }

    if (Event && !Meeting) {
        TXMLObject* List = nullptr;
        for (const auto& A : Obj.Attendees) {
            if (A.Value.empty()) continue;
            // Made with the first attendee that has an address, so a list with none of them does
            // not leave an empty element behind.
            if (!List) List = Add("Attendees", "");
            TXMLObject* E = List->AddChild("Attendee");
            E->AddChild("Email", A.Value);
            E->AddChild("Name", A.Name.empty() ? A.Value : A.Name);
            if (Opt(EASOptionAirSyncBody) || Opt(EASOptionExtended)) {
                E->AddChild("AttendeeType", A.Role == "OPT-PARTICIPANT"   ? "2"
                                            : A.Role == "NON-PARTICIPANT" ? "3"
                                                                          : "1");
                // An answer other than accepted or declined is sent as 5, not answered, which
                // ReadAttendees turns into vsNEEDSACTION.
                E->AddChild("Status", A.Status == vsACCEPTED ? "3" : A.Status == vsDECLINED ? "4" : "5");
            }
        }
    }

    // The flags stay false without alarms, in which case WriteRecurrence sends no due moment.
    bool DueByWritten = false, Acknowledged = false;
    TDateTime LastRelative = 0;
    if (!Journal && !Obj.Alarms.empty()) WriteReminders(DueByWritten, Acknowledged, LastRelative);

    if (!Journal && Obj.Recurrence.Type_ != rtNone) WriteRecurrence(DueByWritten, Acknowledged, LastRelative);
    // A meeting request says which instance it is, recurring or not.
    if (Meeting) {
        // 0 is a single meeting, 1 a series and 2 one occurrence of a series. The recurrence id is
        // checked last, so it outranks the rule.
        std::string Instance = Obj.Recurrence.Type_ != rtNone && !Journal ? "1" : "0";
        if (Obj.RecurrenceID != 0) {
            const std::string Id = Date(true, true, Obj.RecurrenceID, Obj.TimeFormat);
            if (!Id.empty()) Root->AddChild("RecurrenceId", Id);
            Instance = "2";
        }
        Root->AddChild("InstanceType", Instance);
        Root->AddChild("ResponseRequested", "1");
    }

    if (IsEAS && Opt(EASOptionExtended) && !Obj.Attachments.empty()) WriteXMLAttachments(*Root, Obj.Attachments);
}

void TWriter::WriteBusyAndMeetingStatus() {
    const std::string Busy = FirstX(Obj, BusyStatusName);
    const char* B = Busy == "free"        ? "0"
                    : Busy == "tentative" ? "1"
                    : Busy == "busy"      ? "2"
                    : Busy == "oof"       ? "3"
                    // An opaque event without a kept word is busy (2);
                    // 1 would read back as tentative.
                    : Obj.Transp == vtTransparent ? "0"
                                                  : "2";
    Add("BusyStatus", B);
    if (!Opt(EASOptionMeetingRequest)) {
        const char* M = Obj.Status == vsTENTATIVE   ? "1"
                        : Obj.Status == vsCONFIRMED ? "3"
                        : Obj.Status == vsCANCELLED ? "5"
                                                    : "0";
        Add("MeetingStatus", M);
    }
}

// Expects at least one alarm, as it starts from the first; Write checks this before the call. The
// three results are set in the branch for extended clients and otherwise keep the values passed
// in.
void TWriter::WriteReminders(bool& DueByWritten, bool& Acknowledged, TDateTime& LastRelative) {
    const bool Task = Obj.Type_ == vctToDo;
    const bool TaskAsEvent = Task && Opt(EASOptionTaskAsEvent);
    TvAlarm& First = Obj.Alarms.front();
    // These forms can express just minutes before the start, so a first alarm with a fixed moment
    // becomes one at the start, in the object too. A plain ActiveSync task is spared, because
    // ReminderTime can hold the moment.
    if (!IsWithinTenYears(First.Trigger) && (!IsEAS || !Task || TaskAsEvent)) First.Trigger = 0;

    if (!IsEAS) {
        Root->AddChild("ReminderSet", "1");
        Root->AddChild("ReminderOptions", First.Action == aaAudio ? "8" : "4");
        Root->AddChild("ReminderMinutesBeforeStart", Minutes(First.Trigger));
        return;
    }
    const bool Private = ReminderData && ReminderData->IsPrivate;
    if (!Task || TaskAsEvent) {
        if (Opt(EASOptionExtended)) {
            bool SeenRelative = false;
            int32_t Mins = 0;
            std::string DueBy;
            // Sorts the alarms into an offset and a fixed moment; with several of a sort, the last
            // one wins. A fixed moment counts while it is not acknowledged, or was acknowledged
            // before it came. One beyond day 900000 is sent as the FarFuture text itself.
            for (const auto& A : Obj.Alarms) {
                if (IsWithinTenYears(A.Trigger)) {
                    Mins = Minutes(A.Trigger);
                    SeenRelative = true;
                    LastRelative = A.Trigger;
                    if (A.LastAck != 0) Acknowledged = true;
                } else if (A.LastAck == 0 || A.LastAck < A.Trigger) {
                    DueBy = A.Trigger > 900000 ? std::string(FarFuture) : Date(true, false, A.Trigger, Obj.TimeFormat);
                }
            }
            if (SeenRelative) Add("Reminder", std::to_string(Mins));
            // The reminder of a single event was acknowledged and no other is pending, so the
            // client is told of a moment that will not come. For a series this stays open, and
            // WriteRecurrence looks for the next occurrence.
            if (DueBy.empty() && Acknowledged && Obj.Recurrence.Type_ == rtNone) DueBy = FarFuture;
            if (!DueBy.empty()) {
                Root->AddChild("ReminderDueBy", DueBy);
                DueByWritten = true;
            }
        } else if (Opt(EASOptionPrivateReminders) || Private) {
            Add("Reminder", std::to_string(Minutes(First.Trigger)));
        }
        return;
    }
    // For a plain task an offset must become a moment: due on day 45000 with a trigger of -0.5,
    // the reminder is at 44999.5, noon of the day before. Clients that are neither extended nor in
    // a private folder get none.
    if (Opt(EASOptionExtended) || Private) {
        // A relative trigger is an offset from the due time, negative before it.
        const TDateTime Time = IsWithinTenYears(First.Trigger) ? std::fabs(Obj.Due) + First.Trigger : First.Trigger;
        Add("ReminderSet", "1");
        const TvTimeZone* Saved = Zone;
        Zone = nullptr;
        Add("ReminderTime", Date(true, true, Time, tfUTC));
        Zone = Saved;
    }
}

// SIF takes the rule's elements directly in the item, a meeting request one level deeper than an
// ordinary item. Expects a rule other than rtNone and Root set by Write.
void TWriter::WriteRecurrence(bool DueByWritten, bool Acknowledged, TDateTime LastRelative) {
    const bool Task = Obj.Type_ == vctToDo;
    const bool TaskAsEvent = Task && Opt(EASOptionTaskAsEvent);
    const bool Meeting = IsEAS && Opt(EASOptionMeetingRequest);
    TXMLObject* Into;
    if (!IsEAS) {
        Root->AddChild("IsRecurring", "1");
        Into = Root;
    } else if (Meeting) {
        Into = Add("Recurrences", "")->AddChild(P + "Recurrence");
    } else {
        // The offset was acknowledged for a past occurrence, so an extended client needs the
        // moment of the next one. Both the callback and its data may be null, and then nothing is
        // sent; a result of 0 means there is no next occurrence.
        if (Opt(EASOptionExtended) && !DueByWritten && Acknowledged && NextOccurrence && ReminderData) {
            const TDateTime Next = NextOccurrence(*ReminderData);
            // The alarm's moment before that occurrence: its offset is negative.
            if (Next != 0) Root->AddChild("ReminderDueBy", Date(true, false, Next + LastRelative, Obj.TimeFormat));
        }
        Into = Add("Recurrence", "");
    }

    const TDayParts D = DayPartsOf(Obj.DTStart);
    TvRecurrence& R = Obj.Recurrence;
    // Also stores the default in the rule: a weekly rule without days is left with the weekday of
    // its start in the object, not just in the XML.
    auto Fill = [](int32_t& Field, int32_t Default) {
        if (Field == 0) Field = Default;
        return std::to_string(Field);
    };
    // A set position is the n-th of the masked days, as "Instance" is.
    const auto InstanceOf = [](TvRecurrence& Rule, const auto& FillWeek, int32_t Week) {
        // Reverses ReadInstance: the -1 it made of 5 goes out as 5, the last, and 2 stays 2. A set
        // position goes before the week, as the two share one element.
        if (Rule.SetPos != 0) return std::to_string(Rule.SetPos < 0 || Rule.SetPos > 5 ? 5 : Rule.SetPos);
        return FillWeek(Rule.Week, Week);
    };
    // Indexed by the value of Type_, so a new kind of rule needs its word at the same position.
    // The empty word belongs to rtNone, which Write filters out, and there is no "4", just as
    // ReadPattern knows none.
    static const char* const TypeWords[] = {"", "0", "1", "2", "3", "5", "6"};
    Into->AddChild("RecurrenceType", TypeWords[R.Type_]);
    if (R.Occurences > 0) Into->AddChild("Occurrences", R.Occurences);
    switch (R.Type_) {
        case rtDaily:
            Into->AddChild("Interval", R.DayRepeat);
            if (R.Day != 0) Into->AddChild("DayOfWeekMask", R.Day);
            break;
        case rtWeekly:
            Into->AddChild("Interval", R.WeekRepeat);
            Into->AddChild("DayOfWeekMask", Fill(R.Day, D.WeekdayBit));
            break;
        case rtMonthPosition:
            Into->AddChild("Interval", R.MonthRepeat);
            Into->AddChild("DayOfMonth", Fill(R.DayRepeat, D.Day));
            break;
        case rtMonthDaily:
            Into->AddChild("Interval", R.MonthRepeat);
            Into->AddChild("Instance", InstanceOf(R, Fill, D.Week));
            Into->AddChild("DayOfWeekMask", Fill(R.Day, D.WeekdayBit));
            break;
        case rtYearMonthly:
            Into->AddChild("Interval", R.YearRepeat);
            // The rule holds no day or month of its own for this kind, so both come from the
            // start.
            Into->AddChild("DayOfMonth", D.Day);
            Into->AddChild("MonthOfYear", D.Month);
            break;
        case rtYearDaily:
            // Years, as the rule counts them: a yearly rule with only a
            // month interval would be written as no rule at all.
            Into->AddChild("Interval", R.YearRepeat);
            Into->AddChild("MonthOfYear", Fill(R.Month, D.Month));
            Into->AddChild("DayOfWeekMask", Fill(R.Day, D.WeekdayBit));
            Into->AddChild("Instance", InstanceOf(R, Fill, D.Week));
            break;
        default: break;
    }

    if (IsEAS) {
        const bool PlainTask = Task && !TaskAsEvent;
        if (PlainTask) Into->AddChild("Start", Date(false, true, Obj.DTStart, Obj.TimeFormat));
        if (R.Until_ != 0) {
            // An end held as -45000 becomes 45000 plus 86399 seconds, 23:59:59 of that day.
            // Without this, an occurrence at ten o'clock on the last day would fall after the end.
            TDateTime Until = std::fabs(R.Until_);
            // Only a date-only end is widened to the last second of its day;
            // an end with its own time is that moment.
            if (!(PlainTask && Opt(EASOptionExtended)) && R.Until_ < 0) Until += 1 - OneSecond;
            Into->AddChild("Until", Date(false, Meeting || PlainTask, Until, Obj.TimeFormat));
        }
    } else {
        Into->AddChild("PatternStartDate", Date(false, false, Obj.DTStart, Obj.TimeFormat));
        if (R.Until_ != 0)
            Into->AddChild("PatternEndDate", Date(false, false, R.Until_, Obj.TimeFormat));
        else
            Into->AddChild("NoEndDate", "1");
    }

    const bool Event = Obj.Type_ == vctEvent;
    // An exception is written as one item, never with exceptions of its own.
    if (Meeting || !Event || Opt(EASOptionException)) return;
    // A series without deleted or changed occurrences gets no empty list.
    if (Obj.Exceptions.empty() && Cal.Objects.size() < 2) return;
    TXMLObject* List = Add("Exceptions", "");
    for (const auto& E : Obj.Exceptions) {
        const std::string At = Date(false, false, E.Date, Obj.TimeFormat);
        // A deleted occurrence is an Exception with a flag in ActiveSync and a bare date in SIF;
        // ReadItem turns both into the same entry.
        if (IsEAS) {
            TXMLObject* X = List->AddChild("Exception");
            X->AddChild("IsDeleted", "1");
            X->AddChild("ExceptionStartTime", At);
        } else {
            List->AddChild("ExcludeDate", At);
        }
    }
    // Starts after the series itself. Each changed occurrence is named by its recurrence id, the
    // start it would have had, which is how ReadItem finds the stored object again, even when the
    // occurrence was moved.
    for (size_t i = 1; i < Cal.Objects.size(); ++i) {
        TXMLObject* X = List->AddChild("Exception");
        X->AddChild("IsDeleted", "0");
        X->AddChild("ExceptionStartTime", Date(false, false, Cal.Objects[i]->RecurrenceID, Obj.TimeFormat));
        WriteExceptionItem(i, *X);
    }
}

// Lends the occurrence to a temporary calendar so that Write sees it as a single item. Its slot in
// Cal is null meanwhile, and Cal.Objects must not change size, as Slot refers into it.
void TWriter::WriteExceptionItem(size_t Index, TXMLObject& Into) {
    TvCalendar Tmp;
    Tmp.Data.Format = Cal.Data.Format;
    std::unique_ptr<TvCalendarObject>& Slot = Cal.Objects[Index];
    TvCalendarObject& E = *Slot;
    const TvTimeFormat SavedFormat = E.TimeFormat;
    // Written in the series' time form so that its dates match the rest of the XML. The old form
    // returns afterwards, since writing should not alter the occurrence.
    E.TimeFormat = Obj.TimeFormat;
    E.ParentObject = &Tmp;
    Tmp.Objects.push_back(std::move(Slot));
    TXMLObject Doc;
    // EASOptionException stops the new writer from adding a local zone or a further list of
    // exceptions. The reminder data stays behind, as it belongs to the series.
    TWriter W{Tmp, E, IsEAS, Options | EASOptionException, nullptr, nullptr, {}, nullptr, nullptr};
    W.Write(Doc);
    // Must come before Tmp ends, which would otherwise destroy the object, and the parent pointer
    // must return to Cal.
    Slot = std::move(Tmp.Objects.front());
    Tmp.Objects.clear();
    E.ParentObject = &Cal;
    E.TimeFormat = SavedFormat;
    // Moves the finished elements under the Exception element. The temporary root with its
    // namespace attributes is left behind.
    if (W.Root)
        for (auto& C : W.Root->Children) Into.AddChild(std::move(C));
}

}  // namespace

// Result stays empty when there is no object or when a free/busy object is asked for in SIF.
// Writing can change the calendar, for instance by adding a local zone or completing a rule, so a
// caller that needs the original must copy it first.
void VCalendarToCalendarXML(TvCalendar& Calendar, bool IsEAS, int32_t Options, std::string& Result,
                            const TReminderCallbackData* ReminderData, TNextOccurrenceFn NextOccurrence) {
    Result.clear();
    if (Calendar.Objects.empty()) return;
    TvCalendarObject& Obj = *Calendar.Objects.front();
    if (!IsEAS && Obj.Type_ == vctFreeBusy) return;
    TXMLObject Doc;
    TWriter W{Calendar, Obj, IsEAS, Options, ReminderData, NextOccurrence, {}, nullptr, nullptr};
    W.Write(Doc);
    Result = UTF8DocumentXML(Doc);
    if (!IsEAS) Result = SIFCleanup(Result);
}

}  // namespace corvane
