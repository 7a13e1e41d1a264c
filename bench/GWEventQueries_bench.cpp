// An interval listing of a calendar of 1,000 events (800 single, 200
// recurring, 50 of those counted from ten years back) over a week, a month
// and a year, beside the anchor of the same work done by hand: the same
// rows read by prepared SELECTs on a raw SQLite connection and each rule
// expanded over the window by libical's recurrence iterator. Same file,
// same connection settings, same run.
#include <benchmark/benchmark.h>
#include <libical/ical.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include "BenchDatabases.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWEventQueries.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GroupwareSchema.h"
#include "groupware/GroupwareUnits.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "platform/Paths.h"
#include "runtime/DBInterface.h"
#include "runtime/StructureUnit.h"

namespace {

using namespace corvane;
using namespace corvane::bench;

std::string Folder;
std::string SQLiteFile() { return Folder + "/gwevents.db"; }
std::string SQLiteConn() { return FromOsPath(SQLiteFile()) + ";;;;7;3"; }

TGWSessionRef Session;
std::string Calendar;  // the folder entry's group-session id

struct TBenchRule {
    const char* RRule;
    const char* Columns;
};
// Rules of the kinds clients write, each as RRULE text and as columns.
const TBenchRule Rules[] = {
    {"FREQ=DAILY", "RcrDayRepetition = 1"},
    {"FREQ=DAILY;INTERVAL=3", "RcrDayRepetition = 3"},
    {"FREQ=WEEKLY;WKST=SU", "RcrWeekRepetition = 1"},
    {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR;WKST=SU", "RcrWeekRepetition = 2, RcrDayOfWeekNumber = 42"},
    {"FREQ=MONTHLY;BYMONTHDAY=28,29,30,31;BYSETPOS=-1", "RcrDayRepetition = 31, RcrMonthRepetition = 1"},
    {"FREQ=MONTHLY;BYDAY=2TU", "RcrDayOfWeekNumber = 4, RcrWeekOfMonthNumber = 2, RcrMonthRepetition = 1"},
    {"FREQ=MONTHLY;BYDAY=-1FR", "RcrDayOfWeekNumber = 32, RcrWeekOfMonthNumber = -1, RcrMonthRepetition = 1"},
    {"FREQ=YEARLY", "RcrYearRepetition = 1"},
};

// The series of each recurring event: its RRULE text and start, for the
// anchor's iterator.
struct TBenchSeries {
    std::string RRule;
    icaltimetype Start;
};
std::unordered_map<std::string, TBenchSeries> Series;

int32_t J(int Y, int M, int D) { return DateToJulianDay(EncodeDate(Y, M, D)); }

icaltimetype IcalStart(int32_t Day) {
    uint16_t y, m, d;
    DecodeDate(JulianDayToDate(Day), y, m, d);
    char text[32];
    std::snprintf(text, sizeof text, "%04u%02u%02uT090000", y, m, d);
    return icaltime_from_string(text);
}

bool Fill() {
    const int32_t jan1 = J(2024, 1, 1), back = J(2014, 3, 3);
    for (int i = 0; i < 1000; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "evn%04d", i);
        const bool recurring = i % 5 == 0;
        const bool counted = recurring && i % 20 == 0;
        const int32_t start = counted ? back + i : recurring ? J(2023, 12, 1) + i % 28 : jan1 + (i * 7) % 366;
        std::string rule;
        if (recurring) {
            const TBenchRule& r = Rules[(i / 5) % std::size(Rules)];
            rule = std::string("rcr") + id;
            // Counted series run on for about ten years and a half.
            const int count = counted ? (r.RRule[5] == 'D' ? 1300 : r.RRule[5] == 'W' ? 600 : 130) : 0;
            if (!ExecDBSQL("INSERT INTO EventRecurrence (RCR_ID, RcrCount) VALUES (" + QuoteSQLString(rule) + ", " +
                           std::to_string(count) + ")") ||
                !ExecDBSQL(std::string("UPDATE EventRecurrence SET ") + r.Columns +
                           " WHERE RCR_ID = " + QuoteSQLString(rule)))
                return false;
            Series[id] = {std::string(r.RRule) + (count ? ";COUNT=" + std::to_string(count) : ""), IcalStart(start)};
        }
        if (!ExecDBSQL("INSERT INTO Event (EVN_ID, EVNGRP_ID, EVNOWN_ID, EVNRCR_ID, EvnFolder, EvnTitle, EvnStartDate, "
                       "EvnStartTime, EvnEndDate, EvnEndTime, EvnNote) VALUES (" +
                       QuoteSQLString(id) + ", 'g1', 'o1', " + QuoteSQLString(rule) + ", 'Calendar', 'Meeting " +
                       std::to_string(i) + "', " + std::to_string(start) + ", 540, " + std::to_string(start) +
                       ", 600, 'Room 4, second floor')"))
            return false;
    }
    return true;
}

struct TWindow {
    int32_t First, Last;
};
const TWindow Week{J(2024, 3, 4), J(2024, 3, 10)};
const TWindow Month{J(2024, 3, 1), J(2024, 3, 31)};
const TWindow Year{J(2024, 1, 1), J(2024, 12, 31)};

void Layer(benchmark::State& state, TWindow W) {
    const std::string spec = std::to_string(W.First) + "-" + std::to_string(W.Last);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string result = GetEventListInterval(Calendar, spec, "", "");
        if (result.empty()) return state.SkipWithError("listing failed");
        bytes = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// The anchor: the plain rows and the series read by prepared statements,
// each row written as result text, each series expanded by libical. A rule
// without a count starts its iterator at the window; a counted one must be
// walked from its first occurrence to know where its count ends.
class TAnchor {
public:
    TAnchor() : FDB(OpenRawSQLite(SQLiteFile())) {
        const std::string columns =
            "EVN_ID, EVNRCR_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnClass, EvnShareType, EvnFlags, EvnTimeFormat, "
            "EvnStartDate, EvnStartTime, EvnEndDate, EvnEndTime, EvnTitle";
        sqlite3_prepare_v2(FDB,
                           ("SELECT " + columns +
                            " FROM Event WHERE EVNGRP_ID = 'g1' AND EvnFolder = 'Calendar' AND EVNRCR_ID = '' AND "
                            "EvnStartDate <= ?2 AND (EvnEndDate >= ?1 OR EvnStartDate >= ?1)")
                               .c_str(),
                           -1, &FPlain, nullptr);
        sqlite3_prepare_v2(FDB,
                           ("SELECT " + columns +
                            ", RcrEndDate, RcrCount FROM Event INNER JOIN EventRecurrence ON RCR_ID = EVNRCR_ID "
                            "WHERE EVNGRP_ID = 'g1' AND EvnFolder = 'Calendar' AND EvnStartDate <= ?2")
                               .c_str(),
                           -1, &FRecurring, nullptr);
    }
    ~TAnchor() {
        sqlite3_finalize(FPlain);
        sqlite3_finalize(FRecurring);
        sqlite3_close(FDB);
    }
    std::string Rows(TWindow W) {
        std::string text;
        const auto row = [&](sqlite3_stmt* st, const std::string* Day) {
            for (int c = 0; c < 14; ++c) {
                const char* v = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                text += URLEncode((Day && (c == 9 || c == 11)) ? *Day : v ? v : "");
                text += '&';
            }
            text += "\r\n";
        };
        sqlite3_bind_int(FPlain, 1, W.First);
        sqlite3_bind_int(FPlain, 2, W.Last);
        while (sqlite3_step(FPlain) == SQLITE_ROW) row(FPlain, nullptr);
        sqlite3_reset(FPlain);
        sqlite3_bind_int(FRecurring, 2, W.Last);
        const icaltimetype windowStart = IcalStart(W.First);
        while (sqlite3_step(FRecurring) == SQLITE_ROW) {
            const TBenchSeries& s = Series[reinterpret_cast<const char*>(sqlite3_column_text(FRecurring, 0))];
            icalrecurrencetype recur = icalrecurrencetype_from_string(s.RRule.c_str());
            icalrecur_iterator* it = icalrecur_iterator_new(recur, s.Start);
            if (recur.count == 0 && icaltime_compare(windowStart, s.Start) > 0)
                icalrecur_iterator_set_start(it, windowStart);
            for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t);
                 t = icalrecur_iterator_next(it)) {
                const int32_t d = J(t.year, t.month, t.day);
                if (d > W.Last) break;
                if (d < W.First) continue;
                const std::string day = std::to_string(d);
                row(FRecurring, &day);
            }
            icalrecur_iterator_free(it);
        }
        sqlite3_reset(FRecurring);
        return text;
    }

private:
    sqlite3* FDB;
    sqlite3_stmt* FPlain = nullptr;
    sqlite3_stmt* FRecurring = nullptr;
};

// The data lines of a result, sorted, without the header line.
std::vector<std::string> SortedRows(const std::string& Text, bool SkipHeader) {
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < Text.size();) {
        size_t end = Text.find("\r\n", pos);
        if (end == std::string::npos) end = Text.size();
        lines.push_back(Text.substr(pos, end - pos));
        pos = end + 2;
    }
    if (SkipHeader && !lines.empty()) lines.erase(lines.begin());
    std::sort(lines.begin(), lines.end());
    return lines;
}

void Raw(benchmark::State& state, TWindow W) {
    TAnchor anchor;
    // Both sides must give the same rows, or the comparison means nothing.
    const std::string spec = std::to_string(W.First) + "-" + std::to_string(W.Last);
    if (SortedRows(anchor.Rows(W), false) != SortedRows(GetEventListInterval(Calendar, spec, "", ""), true))
        return state.SkipWithError("the anchor's rows differ from the listing's");
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = anchor.Rows(W);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK_CAPTURE(Raw, Week, Week);
BENCHMARK_CAPTURE(Layer, Week, Week);
BENCHMARK_CAPTURE(Raw, Month, Month);
BENCHMARK_CAPTURE(Layer, Month, Month);
BENCHMARK_CAPTURE(Raw, Year, Year);
BENCHMARK_CAPTURE(Layer, Year, Year);

}  // namespace

int main(int argc, char** argv) {
    InitGroupwareUnits();
    char folder[] = "/tmp/cvgwevbench.XXXXXX";
    if (!mkdtemp(folder)) return 1;
    Folder = folder;
    SetConfigPath(FromOsPath(Folder) + "\\");
    MailSettings().LogPath = FromOsPath(Folder) + "\\logs\\";
    MailSettings().GroupwareConnectionString = SQLiteConn();
    MailSettings().GroupwareQueryPoolSize = 8;
    TDBQuery* q = GetDefaultDBQuery();
    if (!q) return 1;
    UpdateGroupwareSchema(*q->Connection);
    ReleaseDBQuery(q);
    if (!Fill()) {
        std::fprintf(stderr, "cannot fill the calendar: %s\n", GetLastDBError().c_str());
        return 1;
    }
    Session = CreateGWSession();
    Session->OwnerID = "o1";
    Session->Email = "jo@example.com";
    TGroupRights rights;
    SetGroupRights(rights, 2, true);
    const int32_t own = AddGroupSession(*Session, "g1", "o1", rights);
    Session->GroupSessions[static_cast<size_t>(own)].GroupType = gtPrimary;
    const int32_t cal = AddGroupSession(*Session, "g1", "o1", rights);
    TGroupSession& g = Session->GroupSessions[static_cast<size_t>(cal)];
    g.GroupType = gtFolder;
    g.GroupFolder = "Calendar";
    g.FolderType = "E";
    Calendar = g.GroupSessionID;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Session.Reset();
    FiniGroupwareUnits();
    std::error_code ec;
    std::filesystem::remove_all(Folder, ec);
    return 0;
}
