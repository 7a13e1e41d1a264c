/*
 * Turns holiday lists and downloaded forecasts from the data folder into calendar files and group
 * folders, and feeds the holidays back into the interval listings of sessions. A refresh opens a
 * TServicesSession, imports each service folder, and then has LoadHolidaySets build a new
 * generation of sets for the shared THolidayStore. A session takes hold of the current generation
 * in LoadSessionHolidays, and the days of a year are read on first use by GetHolidayYear.
 * CreateHolidayStore must run first, because without a store the hooks and the weather job return
 * at once. Store.Lock guards the generation and its lists; GetHolidayYear's fill lock is taken
 * before it, never inside it.
 */
#include "groupware/CalendarServices.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <mutex>
#include <unordered_set>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWEventQueries.h"
#include "groupware/GWEvents.h"
#include "groupware/GWFolderList.h"
#include "groupware/GWFolders.h"
#include "groupware/GWGroups.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWIntervals.h"
#include "groupware/GWQueue.h"
#include "groupware/GWTimeZones.h"
#include "groupware/WeatherService.h"
#include "lib/ApiResultTable.h"
#include "lib/AnsiStrings.h"
#include "lib/CRC32Unit.h"
#include "lib/FileUnit.h"
#include "lib/MailDates.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/StructureUnit.h"
#include "versit/VersitUnit.h"

namespace corvane {

namespace {

// User under whom the service folders are kept. LoadSessionHolidays also compares a session's
// Email with it, to leave the services' own sessions out.
constexpr const char* ServicesOwner = "calendarservices";
// A holiday-list line longer than this is skipped: no title of that size is
// a holiday, and it could not be stored whole.
constexpr size_t HolidayLineLimit = 4096;
// Holiday rows are made for at most this many days of a window.
constexpr int32_t HolidayWindowLimit = 3660;
// The longest a holiday fills the day lists.
constexpr int32_t HolidaySpanLimit = 301;

// Null while the services are off; each user of HolidayStore() here tests for that.
std::atomic<THolidayStore*> GStore{nullptr};
// Counts the loads. It goes into the text hashed for a generation's ID, so two loads within the
// same second still hash different texts.
std::atomic<uint32_t> GGeneration{0};

// Text split at LF, each line without a trailing CR.
std::vector<std::string> SplitLines(std::string_view Text) {
    // An LF at the very end yields one more, empty line: "a\r\nb\n" gives "a", "b" and "". Empty
    // text gives a single empty line, so callers have to cope with empty entries.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= Text.size()) {
        size_t end = Text.find('\n', start);
        if (end == std::string_view::npos) end = Text.size();
        std::string line(Text.substr(start, end - start));
        // Files written on Windows end their lines in CR LF; the CR belongs
        // to no name.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (end == Text.size()) break;
        start = end + 1;
    }
    return lines;
}

// The whole trimmed text must be a number: " 12 " gives 12, while "12a" and "+5" fail. "12a" still
// leaves 12 in Value, so after a false result Value must not be used.
bool ReadInt(std::string_view Text, int32_t& Value) {
    const std::string t = Trim(Text);
    const auto r = std::from_chars(t.data(), t.data() + t.size(), Value);
    return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
}

std::string DateText(TDateTime Day) { return FormatDateTime("yyyymmdd", Day); }

// An all-day event of the day.
void AddAllDayEvent(TvCalendar& Calendar, TDateTime Day, std::string_view FolderName, const std::string& Summary,
                    const std::string& Location, const std::string& Categories) {
    // The caller passes a Day without time of day and greater than 0, since the sign is what marks
    // a whole day.
    auto o = std::make_unique<TvCalendarObject>(&Calendar);
    o->Type_ = vctEvent;
    o->Summary = Summary;
    o->Location = Location;
    o->Categories = Categories;
    // Whole days are held negated.
    o->DTStart = -Day;
    // The end is the day after, exclusive: day 45292 is stored as -45292 to -45293.
    o->DTEnd = -(Day + 1);
    // Built from folder and day alone, such as "H_Korea_20240101", so a day listed again gets the
    // same UID. KeepEarlierHolidays relies on this to let the new entry replace the old.
    o->UID = "H_" + std::string(FolderName) + "_" + DateText(Day);
    Calendar.Objects.push_back(std::move(o));
}

// The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there and
// pass for control characters.
bool IsInvalidPathChar(char C) {
    return static_cast<unsigned char>(C) < 32 || std::string_view("\\/:*?\"<>|").find(C) != std::string_view::npos;
}

// Finds the first pair of that name, ignoring case, in "a=1&b=2" text and decodes its value.
// "cs=weather" asked for "CS" gives "weather"; a missing name and an empty value both give an
// empty string.
std::string ParamValue(std::string_view Params, std::string_view Name) {
    size_t start = 0;
    while (start <= Params.size()) {
        size_t end = Params.find('&', start);
        if (end == std::string_view::npos) end = Params.size();
        const std::string_view pair = Params.substr(start, end - start);
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos && SameText(pair.substr(0, eq), Name))
            return URLDecode(pair.substr(eq + 1));
        start = end + 1;
    }
    return {};
}

// ---- The services' own session -----------------------------------------------------

// A super-user session acting for the calendar services, with its groups
// open; logged out when it goes.
class TServicesSession {
public:
    // Success is judged by FID alone: if it is still empty after the call, Open refuses and the
    // destructor has nothing to log out.
    TServicesSession() {
        const TmailStructure& s = MailSettings();
        LoginUser(s.GroupwareSuperUser.Str(), s.GroupwareSuperUserPassword.Str(), {}, FID, false, {});
    }
    ~TServicesSession() {
        if (!FID.empty()) LogoutUser(FID);
    }
    // A copy would log the same session out a second time.
    TServicesSession(const TServicesSession&) = delete;
    TServicesSession& operator=(const TServicesSession&) = delete;

    // Acts for the services' owner (made when missing) and opens its
    // groups; the group session of the first.
    bool Open(bool MakeOwner, std::string& GroupSessionID) {
        // Cleared first, so that a failure on the early exits cannot leave an old ID with the
        // caller.
        GroupSessionID.clear();
        if (FID.empty()) return false;
        std::string owner;
        // Refreshes pass MakeOwner, as they write. LoadHolidaySets and GetHolidayYear just read
        // and pass false, so reading never creates the user or changes its group.
        if (MakeOwner) CreateUser(FID, ServicesOwner, 0, owner);
        // Has to come before the group calls below, which act for whichever user the session
        // stands for.
        if (!SubstituteUser(FID, ServicesOwner)) return false;
        if (MakeOwner) {
            if (TGWSessionRef s = FindGWSession(FID, false)) {
                s->Flags = 7;
                // The folders carry their kind in FdrParam, which only an
                // administrator's writes keep.
                s->Admin = true;
            }
            MakeGroupGlobal();
        }
        return OpenGroup(FID, "*", {}, GroupSessionID, 0) && !GroupSessionID.empty();
    }
    const std::string& ID() const { return FID; }

private:
    void MakeGroupGlobal() {
        std::string list;
        if (!GetGroupList(FID, {}, list)) return;
        TAnsiStringList lines;
        lines.SetText(list);
        if (lines.Count() < 2) return;
        THeaderIndexList header;
        BuildHeaderIndexList(lines[0], header);
        if (StrToIntSafe(GetResultField(lines[1], "grpglobal", header)) != 0) return;
        std::string id;
        SaveGroup(FID, "GrpTitle=" + URLEncode("Calendar Services") + "&GrpGlobal=1&",
                  GetResultField(lines[1], "grp_id", header), id);
    }

    std::string FID;
};

// ---- Importing service calendars --------------------------------------------------------

// Writes the events of Calendar into the open folder, all in one session
// transaction: whole-day and timed events as read, without their rules.
bool WriteCalendarEvents(const std::string& FolderSessionID, const TvCalendar& Calendar) {
    // The fallback for when no ImportCalendar hook is set; ImportServiceCalendar has already
    // parsed the text by then.
    if (!BeginAPITransaction(FolderSessionID)) return false;
    bool ok = true;
    for (const auto& o : Calendar.Objects) {
        if (!o || o->Type_ != vctEvent) continue;
        // Day numbers and times are kept apart, and a time of -1 marks a whole day. A negative
        // DTStart or DTEnd is a whole day and is negated back before the conversion.
        int32_t sd = 0, sm = -1, ed = 0, em = -1;
        if (o->DTStart < 0) {
            sd = DateToJulianDay(-o->DTStart);
        } else {
            DateTimeToDayMinutes(o->DTStart, sd, sm);
        }
        if (o->DTEnd < 0) {
            ed = DateToJulianDay(-o->DTEnd);
        } else if (o->DTEnd > 0) {
            DateTimeToDayMinutes(o->DTEnd, ed, em);
        } else {
            // Without an end, a whole-day event lasts one day (day 100 gets end day 101, time -1),
            // while a timed one ends at the moment it starts.
            ed = sm < 0 ? sd + 1 : sd;
            em = sm;
        }
        // Day 0 stands for no usable start date; such an event is passed over without failing the
        // import.
        if (sd == 0) continue;
        const std::string params = "EvnClass=E&EvnTitle=" + URLEncode(o->Summary) + "&EvnLocation=" +
                                   URLEncode(o->Location) + "&EvnType=" + URLEncode(o->Categories) +
                                   "&EvnUID=" + URLEncode(o->UID) + "&EvnStartDate=" + std::to_string(sd) +
                                   "&EvnStartTime=" + std::to_string(sm) + "&EvnEndDate=" + std::to_string(ed) +
                                   "&EvnEndTime=" + std::to_string(em) + "&";
        // An empty answer counts as a failure and stops the loop, so the events after it are not
        // tried.
        if (AddEventInfo(FolderSessionID, params, {}, {}, {}).empty()) {
            ok = false;
            break;
        }
    }
    // The transaction is ended before ok is looked at; with the operands swapped, a failed event
    // would leave it open.
    return EndAPITransaction(FolderSessionID) && ok;
}

// Replaces the folder Info.Name with the events of the calendar file.
bool ImportServiceCalendar(const std::string& GroupSessionID, const std::string& FileName,
                           const TServiceFolderInfo& Info, const char* Kind) {
    // All checks on the text come before the folder is deleted, so an empty file or one without
    // events leaves the present folder as it was.
    std::string text;
    LoadFileToString(FileName, false, false, true, nullptr, text);
    if (text.empty()) return false;
    const bool import = GetEventHooks().ImportCalendar != nullptr;
    // The folder is emptied below: a text without one event (damaged or not
    // a calendar) must not wipe it, whichever reader stores the events.
    TvCalendar calendar;
    calendar.SetVersit(text);
    if (std::none_of(calendar.Objects.begin(), calendar.Objects.end(),
                     [](const auto& o) { return o && o->Type_ == vctEvent; }))
        return false;
    // Deleting and adding anew is what makes this a replacement. Neither result is checked here;
    // the OpenFolder below tells whether there is a folder to fill.
    DeleteGroupFolder(GroupSessionID, Info.Name, 7);
    // The "cs=" parameter, "cs=holiday" or "cs=weather", is what LoadHolidaySets later reads to
    // tell the kinds of sets apart.
    AddFolder(GroupSessionID, Info.Name, "E",
              "FdrDisplay=" + URLEncode(Info.Display) + "&FdrDesc=" + URLEncode(Info.Desc) +
                  "&FdrParam=" + URLEncode(std::string("cs=") + Kind));
    std::string folder;
    if (!OpenFolder(GroupSessionID, Info.Name, false, folder) || folder.empty()) return false;
    bool ok = false;
    // The hook receives the raw text, not the parsed calendar, so what it stores does not depend
    // on the reader used for the check above.
    if (import)
        ok = !AddEventCalendar(folder, text, {}, {}).empty();
    else
        ok = WriteCalendarEvents(folder, calendar);
    CloseFolder(folder);
    return ok;
}

// The usable sub-folders of Kind ("holidays" or "weather") with their info.
std::vector<std::pair<std::string, TServiceFolderInfo>> ServiceFolders(const std::string& Root) {
    std::vector<std::pair<std::string, TServiceFolderInfo>> out;
    TSearchRec sr;
    if (FindFirst(Root + "*", faDirectory, sr) == 0) {
        do {
            // Skips plain files as well as "." and "..", which would lead back into this folder or
            // its parent.
            if ((sr.Attr & faDirectory) == 0 || sr.Name.empty() || sr.Name[0] == '.') continue;
            const std::string folder = Root + sr.Name + "\\";
            std::string text;
            LoadFileToString(folder + "info.dat", false, false, true, nullptr, text);
            TServiceFolderInfo info;
            // A folder whose info.dat is empty or lacks a name or display name is left out, and
            // its files are then not touched at all.
            if (ParseServiceFolderInfo(text, info)) out.emplace_back(folder, std::move(info));
        } while (FindNext(sr) == 0);
        FindClose(sr);
    }
    return out;
}

// The names are collected before anything is processed, so the caller can delete lists and write
// calendars without disturbing a running directory search.
std::vector<std::string> FolderFiles(const std::string& Folder) {
    std::vector<std::string> out;
    TSearchRec sr;
    if (FindFirst(Folder + "*", faAnyFile & ~faDirectory, sr) == 0) {
        do {
            if ((sr.Attr & faDirectory) != 0 || sr.Name.empty() || sr.Name[0] == '.') continue;
            const std::string lower = LowerCase(sr.Name);
            if (lower == "info.dat" || std::any_of(lower.begin(), lower.end(), IsInvalidPathChar)) continue;
            out.push_back(sr.Name);
        } while (FindNext(sr) == 0);
        FindClose(sr);
    }
    // Gives a fixed order whatever the file system returns, so "2023.dat" is read before
    // "2024.dat".
    std::sort(out.begin(), out.end());
    return out;
}

bool EndsWithText(const std::string& Name, std::string_view Suffix) {
    // The size test must come first: for a name shorter than the suffix the subtraction would wrap
    // around and substr would throw.
    return Name.size() >= Suffix.size() && SameText(std::string_view(Name).substr(Name.size() - Suffix.size()), Suffix);
}

// Adds to Holidays the events of the calendar file File whose UID it lacks.
void KeepEarlierHolidays(const std::string& File, TvCalendar& Holidays) {
    // With no earlier calendar, as on a set's first list, Holidays stays as it is.
    std::string text;
    LoadFileToString(File, false, false, true, nullptr, text);
    if (text.empty()) return;
    TvCalendar earlier;
    earlier.SetVersit(text);
    // Holds the UIDs of the new lists alone. An old entry for 2024-01-01 is dropped if that day is
    // listed anew, while those of 2023 are carried over.
    std::unordered_set<std::string> listed;
    for (const auto& o : Holidays.Objects) listed.insert(o->UID);
    if (Holidays.TimeZones.empty()) Holidays.TimeZones = earlier.TimeZones;
    for (auto& o : earlier.Objects) {
        if (!o || o->Type_ != vctEvent || listed.count(o->UID) != 0) continue;
        // The object moves to another calendar, and its old parent is destroyed when this function
        // returns.
        o->ParentObject = &Holidays;
        Holidays.Objects.push_back(std::move(o));
    }
}

// Kind 1 means weather; any other value is treated as holidays. The group session must stay open
// for the whole run, because each import works through it.
void ProcessServiceFolders(const std::string& GroupSessionID, int32_t Kind) {
    std::string data = GetCalendarDataFolder();
    if (data.empty()) return;
    if (data.back() != '\\' && data.back() != '/') data += '\\';
    const bool weather = Kind == 1;
    const char* kindName = weather ? "weather" : "holiday";
    for (const auto& [folder, info] : ServiceFolders(data + (weather ? "weather\\" : "holidays\\"))) {
        if (weather) {
            const std::string dat = folder + "weather.dat";
            const int32_t age = FileAgeByName(dat, false);
            // Dates count in days, so 1.0 / 24 is one hour: a forecast file younger than that is
            // left alone, along with its import. An age of -1, no file, goes on to the download.
            if (age != -1 && FileDateToDateTimeSafe(age) > Now() - 1.0 / 24) continue;
            TWeather_Forecast_Result forecast;
            // When the download or the reading fails, the folder is skipped and the group folder
            // keeps the events of its last import.
            if (!DownloadForecast(info.Name, dat) || !ReadForecast(dat, forecast, info.Name)) continue;
            TvCalendar calendar;
            AddWeatherEvents(forecast, info.Display, info.Name, calendar);
            // Not imported here: the file ends in ".ics" and lies in the same folder, so the loop
            // below picks it up like any other calendar.
            SaveStringToFile(calendar.GetVersit(), folder + ServiceCalendarFileName(info.Name), false, false, false,
                             true);
        }
        TvCalendar holidays;
        int32_t added = 0;
        std::vector<std::string> lists;
        for (const std::string& name : FolderFiles(folder)) {
            if (!weather && EndsWithText(name, ".dat")) {
                std::string text;
                LoadFileToString(folder + name, false, false, false, nullptr, text);
                int32_t year = 0;
                // The year is the file name up to its first dot, so "2024.dat" gives 2024. Any
                // other name gives 0, which ReadHolidayList rejects for every line.
                if (!ReadInt(name.substr(0, name.find('.')), year)) year = 0;
                added += ReadHolidayList(text, year, info.Name, holidays);
                lists.push_back(folder + name);
            } else if (EndsWithText(name, ".ics")) {
                // An import replaces the whole group folder, so the last successful one decides
                // its contents. For holidays with new lists, that is the merged calendar imported
                // after this loop.
                ImportServiceCalendar(GroupSessionID, folder + name, info, kindName);
            }
        }
        if (weather || added == 0) {
            // A list without a valid line has nothing to keep.
            for (const std::string& l : lists) DeleteFile(l, false);
            continue;
        }
        const std::string file = folder + ServiceCalendarFileName(info.Name);
        // The set's calendar keeps the holidays of earlier lists (the lists
        // themselves are gone): a new year's list would wipe the years
        // before it from the set otherwise. A day listed anew replaces its
        // old entry.
        KeepEarlierHolidays(file, holidays);
        // The lists go only once their holidays are on disk: a failed save
        // would lose them otherwise.
        if (!SaveStringToFile(holidays.GetVersit(), file, false, false, false, true)) continue;
        for (const std::string& l : lists) DeleteFile(l, false);
        ImportServiceCalendar(GroupSessionID, file, info, kindName);
    }
}

// Whether a service folder of either kind is named Name.
bool IsServiceFolderName(std::string_view Name) {
    // Reads the info files again rather than relying on a finished run, and covers both kinds even
    // when just one was refreshed.
    std::string data = GetCalendarDataFolder();
    if (data.empty()) return false;
    if (data.back() != '\\' && data.back() != '/') data += '\\';
    for (const char* kind : {"holidays\\", "weather\\"})
        for (const auto& f : ServiceFolders(data + kind))
            if (SameText(f.second.Name, Name)) return true;
    return false;
}

bool RefreshKind(int32_t Kind) {
    // True means that the services' session could be opened; the outcome of single folders is not
    // reported, only skipped over.
    bool result = false;
    {
        // The block ends this session before LoadHolidaySets below logs in with one of its own.
        TServicesSession session;
        std::string group;
        if (session.Open(/*MakeOwner=*/true, group)) {
            result = true;
            ProcessServiceFolders(group, Kind);
            // A folder "Korea" of an older release is removed, but never
            // one that a current set fills under that name.
            if (!IsServiceFolderName("Korea")) DeleteGroupFolder(group, "Korea", 5);
        }
    }
    // Forced, because the store would otherwise keep its loaded sets. The new generation is also
    // what makes sessions read their selection again.
    if (THolidayStore* store = HolidayStore()) LoadHolidaySets(*store, true);
    return result;
}

// ---- Hooks -----------------------------------------------------------------------------------

void SessionHolidayRows(TGWSessionObject& Session, int32_t First, int32_t Last,
                        std::vector<TIntervalHoliday>& Holidays) {
    THolidayStore* store = HolidayStore();
    if (!store) return;
    LoadSessionHolidays(Session);
    auto* generation = static_cast<THolidays*>(Session.HolidaysP.get());
    if (!generation || Session.Holidays.empty()) return;
    // Plain pointers will do: the session's HolidaysP keeps the generation alive, and with it the
    // sets. Their order is that of the session's selection.
    std::vector<THoliday*> sets;
    {
        TSectionGuard lock(store->Lock);
        for (const std::string& id : Session.Holidays)
            for (const auto& h : generation->List)
                if (h->ID == id) sets.push_back(h.get());
    }
    // Worked out in 64 bits, as First plus the limit could overflow. Both ends count: First 1000
    // with a distant Last stops at 4659, which makes 3660 days.
    const int32_t last = std::min<int64_t>(Last, static_cast<int64_t>(First) + HolidayWindowLimit - 1);
    for (int32_t d = First; d <= last; ++d) {
        const TDateTime date = JulianDayToDate(d);
        if (date == 0) continue;
        uint16_t y = 0, m = 0, day = 0;
        DecodeDate(date, y, m, day);
        if (m < 1 || m > 12 || day < 1 || day > 31) continue;
        for (size_t i = 0; i < sets.size(); ++i) {
            // Called without the store's lock, since it takes the fill lock first; holding the
            // store's lock here would reverse that order and could deadlock.
            const PHolidayYear year = GetHolidayYear(*store, y, *sets[i]);
            if (!year) continue;
            TSectionGuard lock(store->Lock);
            for (const THolidayDay& h : year->Month[m].Day[day]) {
                TIntervalHoliday row;
                row.Day = d;
                // Counts from 1 over the sets found, so the first selected set has position 1.
                row.SetPosition = static_cast<int32_t>(i) + 1;
                row.SetID = sets[i]->ID;
                // The title shown is the holiday's own; the set's names
                // travel in the folder column.
                row.Title = h.Value;
                row.Category = h.Category;
                row.Location = h.Location;
                Holidays.push_back(std::move(row));
            }
        }
    }
}

void ReleaseSessionHolidays(TGWSessionObject& Session) {
    // Dropping HolidaysP runs the deleter set in LoadSessionHolidays, which also lowers the
    // generation's RefCount.
    Session.Holidays.clear();
    Session.HolidaysP.reset();
}

void RunWeatherJob(std::string_view, std::string_view) {
    if (HolidayStore()) RefreshCalendarServices(1);
}

}  // namespace

// ---- Files ----------------------------------------------------------------------------------------

bool ParseServiceFolderInfo(std::string_view Text, TServiceFolderInfo& Info) {
    // The lines are name, description and display name, in that order. The description may be
    // empty; the other two are required. Info is reset first, so no value of an earlier folder
    // remains.
    Info = TServiceFolderInfo();
    if (Text.empty()) return false;
    const std::vector<std::string> lines = SplitLines(Text);
    if (!lines.empty()) Info.Name = lines[0];
    if (lines.size() > 1) Info.Desc = lines[1];
    if (lines.size() > 2) Info.Display = lines[2];
    return !Info.Name.empty() && !Info.Display.empty();
}

int32_t ReadHolidayList(std::string_view Text, int32_t Year, std::string_view FolderName, TvCalendar& Calendar) {
    // Month headings and day lines alternate: after "[March]", the line "1.Some Day|H" becomes
    // March 1 of Year. Lines before any heading count as January.
    int32_t month = 1, added = 0;
    for (const std::string& line : SplitLines(Text)) {
        if (line.empty() || line.size() > HolidayLineLimit) continue;
        if (line[0] == '[') {
            // Cuts off the first and last characters, so "[March]" gives "March"; a lone "[" gives
            // an empty name.
            const std::string name = line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string();
            month = MonthNameToNumber(name, month);
            continue;
        }
        const size_t dot = line.find('.');
        if (dot == std::string::npos) continue;
        int32_t day = 0;
        TDateTime date = 0;
        // Whole days are held negated, which only dates after 1899-12-30
        // survive: an earlier one would turn into a timed moment.
        if (!ReadInt(std::string_view(line).substr(0, dot), day) || Year < 1900 || Year > 9999 || day < 1 ||
            day > 31 || !TryEncodeDate(static_cast<uint16_t>(Year), static_cast<uint16_t>(month),
                                       static_cast<uint16_t>(day), date) ||
            date <= 0)
            continue;
        // Split at the first dot alone, so "26.St. Stephen" keeps its second dot in the title.
        const std::string rest = line.substr(dot + 1);
        const size_t bar = rest.find('|');
        // Without a bar, the count is npos and the whole rest is the title.
        const std::string title = rest.substr(0, bar);
        // The mark must be exactly "H" or "h" after the bar. "25.Christmas|H" is a public holiday;
        // without the mark, or with any other, the day is a plain one with no category.
        const bool isPublic = bar != std::string::npos && UpperCase(rest.substr(bar + 1)) == "H";
        AddAllDayEvent(Calendar, date, FolderName, title, isPublic ? "type=public" : "type=holiday",
                       isPublic ? "Public Holiday" : "");
        ++added;
    }
    return added;
}

int32_t AddWeatherEvents(const TWeather_Forecast_Result& Forecast, std::string_view DisplayName,
                         std::string_view FolderName, TvCalendar& Calendar) {
    constexpr const char* degree = "\xC2\xB0";
    int32_t added = 0;
    for (const TWeather_Forecast_Item& item : Forecast.List) {
        // A day without its epoch would land in 1899.
        if (item.C_Low.empty() || item.Day <= 0) continue;
        // Without a high value, both scales fall back to the low one. With C_Hi 21, F_Hi 70 and
        // the condition Sunny, the summary for Seoul reads "(Seoul) 21 °C / 70 °F, Sunny".
        const bool high = !item.C_Hi.empty();
        std::string summary = "(" + std::string(DisplayName) + ") " + (high ? item.C_Hi : item.C_Low) + " " +
                              degree + "C / " + (high ? item.F_Hi : item.F_Low) + " " + degree + "F";
        if (!item.Cond.empty()) summary += ", " + item.Cond;
        // The location field carries the single values as name=value pairs, so a reader need not
        // take the summary apart. The high values may be empty here.
        const std::string location = "type=weather&c_hi=" + item.C_Hi + "&c_lo=" + item.C_Low +
                                     "&f_hi=" + item.F_Hi + "&f_lo=" + item.F_Low +
                                     "&cond=" + EscapeUnicodeText(item.Cond) + "&icon=" + item.Icon +
                                     "&loc=" + EscapeUnicodeText(DisplayName);
        // floor drops the time of day, because AddAllDayEvent expects a whole day.
        AddAllDayEvent(Calendar, std::floor(item.Day), FolderName, summary, location, "Weather");
        ++added;
    }
    return added;
}

std::string ServiceCalendarFileName(std::string_view FolderName) {
    // "New/York" becomes "newyork.ics". Stripping these characters keeps the name inside its
    // folder and lets FolderFiles accept it, which skips names that contain them.
    std::string name = LowerCase(FolderName);
    name.erase(std::remove_if(name.begin(), name.end(), IsInvalidPathChar), name.end());
    return name + ".ics";
}

// ---- Refresh ----------------------------------------------------------------------------------------

bool RefreshCalendarServices(int32_t Kind) {
    if (Kind == 2) {
        // Both kinds run before the results are combined, so a failed holiday refresh does not
        // keep the weather from being tried.
        const bool holidays = RefreshKind(0);
        const bool weather = RefreshKind(1);
        return holidays && weather;
    }
    return RefreshKind(Kind);
}

// ---- The store -------------------------------------------------------------------------------------

THolidayStore* HolidayStore() { return GStore.load(); }

void CreateHolidayStore() {
    if (GStore.load()) return;
    // The store is in place before the hooks are set, so a hook called at once already finds it. A
    // second call returns above and leaves the existing store alone.
    GStore.store(new THolidayStore);
    SetIntervalHolidaysHook(SessionHolidayRows);
    SetReleaseHolidaysHook(ReleaseSessionHolidays);
    SetGroupwareJobRunner(gjtRefreshWeather, RunWeatherJob);
}

void FreeHolidayStore() {
    // Taken down in the reverse order of CreateHolidayStore: the hooks go first, and the pointer
    // is made null before the store is deleted.
    SetGroupwareJobRunner(gjtRefreshWeather, nullptr);
    SetReleaseHolidaysHook(nullptr);
    SetIntervalHolidaysHook(nullptr);
    delete GStore.exchange(nullptr);
}

bool LoadHolidaySets(THolidayStore& Store, bool Force) {
    // Held during the login and the folder listing too, so threads that arrive together wait for
    // one load and then find it done.
    TSectionGuard lock(Store.Lock);
    if (Store.Loaded && !Force) return true;
    // Built aside and put into the store at the very end. A failure on the way leaves Current and
    // Loaded as they were, so an unloaded store is tried again by the next call.
    auto generation = std::make_shared<THolidays>();
    generation->ID = CRC32String("holidays-" + std::to_string(GGeneration.fetch_add(1) + 1) + "-" +
                                 std::to_string(DateTimeToUnixTime(Now())));
    generation->Self = generation.get();
    TServicesSession session;
    std::string group;
    if (!session.Open(/*MakeOwner=*/false, group)) return false;
    TAnsiStringList lines;
    lines.SetText(GetFolderList(group, "FdrDisplay,FdrDesc,FdrParam"));
    if (lines.Count() < 1) return false;
    THeaderIndexList header;
    BuildHeaderIndexList(lines[0], header);
    for (int32_t i = 1; i < lines.Count(); ++i) {
        const std::string& row = lines[i];
        const std::string display = GetResultField(row, "fdrdisplay", header);
        // Type "E" is the one ImportServiceCalendar gives its folders; a folder without a display
        // name is not offered as a set.
        if (GetResultField(row, "fdrtype", header) != "E" || display.empty()) continue;
        auto h = std::make_unique<THoliday>();
        h->ID = GetResultField(row, "fdr_id", header).substr(0, 127);
        h->ShortDesc = display.substr(0, 127);
        h->Desc = GetResultField(row, "fdrdesc", header).substr(0, 255);
        const std::string cs = ParamValue(GetResultField(row, "fdrparam", header), "cs");
        // A folder with no "cs" parameter, or an unknown one, counts as a holiday set.
        h->Type_ = SameText(cs, "weather") ? thtWeather : SameText(cs, "all") ? thtAll : thtHoliday;
        generation->List.push_back(std::move(h));
    }
    // The generation before it lives on for as long as sessions hold it; the store merely lets go
    // of its own reference.
    Store.Current = std::move(generation);
    Store.Loaded = true;
    return true;
}

PHolidayYear GetHolidayYear(THolidayStore& Store, int32_t Year, THoliday& Set) {
    // Fills run one at a time and a caller waits for the fill before it: a
    // listing would otherwise take the entry another thread is still filling
    // and show no holidays. Only reads run under it; the store's lock is
    // taken inside it, never around it.
    static std::recursive_mutex fillLock;
    // Recursive, so that a fill which leads back here on the same thread does not block itself.
    std::lock_guard<std::recursive_mutex> fill(fillLock);
    PHolidayYear entry = nullptr;
    {
        TSectionGuard lock(Store.Lock);
        // A year found here is returned as it is, even when empty. The pointer belongs to the set
        // and stays good while the set lives, as the vector holds the years by unique_ptr.
        for (const auto& y : Set.Year)
            if (y->Year == Year) return y.get();
        Set.Year.push_back(std::make_unique<THolidayYear>());
        // Entered before it is filled, so the set reads each year once, whatever the query brings.
        entry = Set.Year.back().get();
        entry->Year = Year;
    }
    TDateTime first = 0, last = 0;
    // A year outside 1 to 9999 has no dates to ask for and keeps its empty entry.
    if (Year < 1 || Year > 9999 || !TryEncodeDate(static_cast<uint16_t>(Year), 1, 1, first) ||
        !TryEncodeDate(static_cast<uint16_t>(Year), 12, 31, last))
        return entry;
    std::string rows;
    {
        // The login and the query run without the store's lock, so other threads can go on using
        // the sets meanwhile. The block logs the session out before the rows are parsed.
        TServicesSession session;
        std::string group, folder;
        if (session.Open(/*MakeOwner=*/false, group) && OpenFolder(group, Set.ID, false, folder) && !folder.empty())
            rows = GetEventListInterval(folder,
                                        std::to_string(DateToJulianDay(first)) + "-" +
                                            std::to_string(DateToJulianDay(last)),
                                        {}, "evntype,evntitle,evnlocation");
    }
    TAnsiStringList lines;
    lines.SetText(rows);
    if (lines.Count() < 2) return entry;
    THeaderIndexList header;
    BuildHeaderIndexList(lines[0], header);
    TSectionGuard lock(Store.Lock);
    for (int32_t i = 1; i < lines.Count(); ++i) {
        const std::string& row = lines[i];
        const int32_t s = StrToIntSafe(GetResultField(row, "evnstartdate", header));
        const int32_t e = StrToIntSafe(GetResultField(row, "evnenddate", header));
        THolidayDay day{GetResultField(row, "evntitle", header), GetResultField(row, "evntype", header),
                        GetResultField(row, "evnlocation", header)};
        // The end day is exclusive: start 100 and end 102 fill days 100 and 101. An event whose
        // end is not after its start fills none, and a long one stops after 301 days.
        for (int32_t d = s; d < e && d - s < HolidaySpanLimit; ++d) {
            const TDateTime date = JulianDayToDate(d);
            if (date == 0) continue;
            uint16_t y = 0, m = 0, dd = 0;
            DecodeDate(date, y, m, dd);
            // Keeps days of the neighbouring years out. An event from December 31 to an end of
            // January 2 puts December 31 into one year's entry and January 1 into the next one's.
            // The other tests guard the array indexes.
            if (y != Year || m < 1 || m > 12 || dd < 1 || dd > 31) continue;
            entry->Month[m].Day[dd].push_back(day);
        }
    }
    return entry;
}

std::shared_ptr<THolidays> AcquireHolidays(THolidayStore& Store) {
    TSectionGuard lock(Store.Lock);
    // RefCount counts the sessions' holds apart from the shared_ptr's own count, so each call must
    // be matched by one ReleaseHolidays. The answer is null while nothing has been loaded.
    if (Store.Current) ++Store.Current->RefCount;
    return Store.Current;
}

void ReleaseHolidays(THolidayStore& Store, std::shared_ptr<THolidays>& Generation) {
    TSectionGuard lock(Store.Lock);
    // The count is lowered while the caller's reference still keeps the generation alive; after
    // the reset it could be gone.
    if (Generation) --Generation->RefCount;
    // The generation itself goes with its last holder.
    Generation.reset();
}

void LoadSessionHolidays(TGWSessionObject& Session) {
    THolidayStore* store = HolidayStore();
    // The services' own sessions are left out because loading the sets opens such a session
    // itself.
    if (!store || SameText(Session.Email, ServicesOwner)) return;
    // The result is not needed: after a failed load, AcquireHolidays hands out whatever generation
    // the store still has, or null.
    LoadHolidaySets(*store, false);
    {
        TSectionGuard lock(store->Lock);
        // Same generation, so the selection read earlier stands. It is read again after a reload
        // or after ReleaseSessionHolidays.
        if (Session.HolidaysP && Session.HolidaysP.get() == store->Current.get()) return;
    }
    Session.HolidaysP.reset();
    Session.Holidays.clear();
    std::shared_ptr<THolidays> generation = AcquireHolidays(*store);
    if (!generation) return;
    // The session's reference counts in the generation until it is let go.
    THolidays* raw = generation.get();
    // The pointer owns nothing itself: the deleter's captured copy keeps the generation alive. It
    // is mutable because ReleaseHolidays resets that copy. With the store already gone, the count
    // is skipped and the copy simply goes with the deleter.
    Session.HolidaysP = std::shared_ptr<void>(raw, [generation](void*) mutable {
        if (THolidayStore* s = HolidayStore()) ReleaseHolidays(*s, generation);
    });
    std::string rows;
    // On a failed query the session keeps the generation with no sets selected, and so shows no
    // holidays.
    if (!QueryToResult("SELECT HolHolidayID, HolSelected FROM HolidaySelection WHERE HOLOWN_ID = " +
                           QuoteSQLString(Session.OwnerID),
                       nullptr, false, rows))
        return;
    TAnsiStringList lines;
    lines.SetText(rows);
    if (lines.Count() < 2) return;
    THeaderIndexList header;
    BuildHeaderIndexList(lines[0], header);
    TSectionGuard lock(store->Lock);
    for (int32_t i = 1; i < lines.Count(); ++i) {
        // A row can also record a set that is not selected; just the value 1 counts.
        if (StrToIntSafe(GetResultField(lines[i], "holselected", header)) != 1) continue;
        const std::string id = GetResultField(lines[i], "holholidayid", header);
        // Takes over an ID only if the generation has that set, so a selection that points to a
        // folder since removed is ignored.
        for (const auto& h : raw->List)
            if (h->ID == id) Session.Holidays.push_back(id);
    }
}

}  // namespace corvane
