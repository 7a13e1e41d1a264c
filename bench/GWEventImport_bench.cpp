// Calendar import and export of 1,000 VEVENTs (a tenth of them recurring
// masters, each with two overrides), one call per UID (one session
// transaction each), on the groupware's SQLite store, beside the floor: the
// same calendar texts parsed and written again by libical, plus the inserts
// each object needs (event, attendee, reminder; a master's rule and
// exceptions) prepared once and run raw, one transaction per UID, on the
// same file with the same settings. Then 1,000 new events imported into a
// folder that already holds 10,000.
#include <benchmark/benchmark.h>
#include <libical/ical.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "BenchDatabases.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWEventExport.h"
#include "groupware/GWEventImport.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GroupwareSchema.h"
#include "groupware/GroupwareUnits.h"
#include "platform/Paths.h"
#include "runtime/DBInterface.h"
#include "runtime/StructureUnit.h"

namespace {

using namespace corvane;
using namespace corvane::bench;

std::string Folder;
std::string SQLiteFile() { return Folder + "/calendar.db"; }

constexpr int EventsPerRun = 1000;

std::string Event(const std::string& UID, int N, const std::string& Extra) {
    const std::string day = std::to_string(10 + N % 18);
    return "BEGIN:VEVENT\r\nUID:" + UID + "\r\nSUMMARY:Meeting " + std::to_string(N) +
           "\r\nLOCATION:Room " + std::to_string(N % 7) + "\r\nDTSTART:202403" + day + "T090000Z\r\nDTEND:202403" +
           day + "T100000Z\r\n" + Extra +
           "ATTENDEE;CN=Al;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:al@example.com\r\n"
           "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n";
}

// The calendars of one run, one per UID: 700 plain events and 100 masters
// with two overrides each. Seed makes the UIDs of each run its own.
std::vector<std::string> Calendars(int Seed) {
    std::vector<std::string> out;
    int n = 0;
    for (int i = 0; n < EventsPerRun; ++i) {
        const std::string uid = "u" + std::to_string(Seed) + "-" + std::to_string(i);
        std::string body;
        if (i % 8 == 0) {
            // One statement each: the three numbers in one expression were unsequenced.
            body = Event(uid, n++, "RRULE:FREQ=WEEKLY;COUNT=10\r\n");
            body += Event(uid, n++, "RECURRENCE-ID:20240317T090000Z\r\n");
            body += Event(uid, n++, "RECURRENCE-ID:20240324T090000Z\r\n");
        } else {
            body = Event(uid, n++, "");
        }
        out.push_back("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n" + body + "END:VCALENDAR\r\n");
    }
    return out;
}

TGWSessionRef Session;
int Folders = 0;

std::string OpenFolder() {
    TGroupRights full;
    SetGroupRights(full, 2, true);
    const int32_t i = AddGroupSession(*Session, "g1", "o1", full);
    TGroupSession& g = Session->GroupSessions[static_cast<size_t>(i)];
    g.GroupType = gtFolder;
    g.GroupFolder = "Calendar" + std::to_string(Folders++);
    g.FolderType = "E";
    return g.GroupSessionID;
}

void SetRate(benchmark::State& State) {
    State.counters["events/s"] =
        benchmark::Counter(static_cast<double>(State.iterations()) * EventsPerRun, benchmark::Counter::kIsRate);
}

// Imports one run into Entry; the ids stored, one per calendar.
std::vector<std::string> ImportRun(benchmark::State& State, const std::string& Entry, int Seed) {
    std::vector<std::string> ids;
    for (const std::string& text : Calendars(Seed)) {
        std::string id;
        ImportVCalendarData(Entry, {}, text, id, {});
        if (id.empty()) State.SkipWithError("import failed");
        ids.push_back(id);
    }
    return ids;
}

int Seed = 0;

void BM_Floor_SQLite(benchmark::State& State) {
    sqlite3* db = OpenRawSQLite(SQLiteFile());
    const char* const sql[] = {
        "INSERT INTO Event (EVN_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnClass, EvnTitle, EvnLocation, EvnStartDate, "
        "EvnStartTime, EvnEndDate, EvnEndTime) VALUES (?, 'g1', 'o1', 'Floor', 'E', ?, ?, 2460380, 540, 2460380, 600)",
        "INSERT INTO EventContact (CNT_ID, CNTEVN_ID, CntEmail, CntContactName, CntRole, CntStatus) "
        "VALUES (?, ?, 'al@example.com', 'Al', 'Q', 'A')",
        "INSERT INTO EventReminder (RMN_ID, RMNEVN_ID, RmnMinutesBefore, RmnActionType) VALUES (?, ?, 15, 'P')",
        "INSERT INTO EventRecurrence (RCR_ID, RcrWeekRepetition, RcrCount) VALUES (?, 1, 10)",
        "INSERT INTO EventException (EXP_ID, EXPRCR_ID, ExpEvnID, ExpDate) VALUES (?, ?, ?, 2460387)",
    };
    sqlite3_stmt* st[5] = {};
    for (int i = 0; i < 5; ++i) sqlite3_prepare_v2(db, sql[i], -1, &st[i], nullptr);
    auto run = [&](sqlite3_stmt* s, std::initializer_list<std::string> values) {
        int k = 1;
        for (const std::string& v : values) sqlite3_bind_text(s, k++, v.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(s) != SQLITE_DONE) State.SkipWithError(sqlite3_errmsg(db));
        sqlite3_reset(s);
    };
    int64_t ids = 0;
    auto id = [&] { return "f" + std::to_string(Seed) + "-" + std::to_string(ids++); };
    for (auto _ : State) {
        ++Seed;
        for (const std::string& text : Calendars(Seed)) {
            icalcomponent* c = icalparser_parse_string(text.c_str());
            if (!c) State.SkipWithError("libical refused");
            const std::string written = icalcomponent_as_ical_string(c);
            benchmark::DoNotOptimize(written.size());
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            std::string master, rule;
            for (icalcomponent* e = icalcomponent_get_first_component(c, ICAL_VEVENT_COMPONENT); e;
                 e = icalcomponent_get_next_component(c, ICAL_VEVENT_COMPONENT)) {
                const std::string event = id();
                run(st[0], {event, icalcomponent_get_summary(e), icalcomponent_get_location(e)});
                run(st[1], {id(), event});
                run(st[2], {id(), event});
                if (icalcomponent_get_first_property(e, ICAL_RRULE_PROPERTY)) {
                    rule = id();
                    run(st[3], {rule});
                } else if (!rule.empty()) {
                    run(st[4], {id(), rule, event});
                }
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            icalcomponent_free(c);
        }
    }
    for (sqlite3_stmt* s : st) sqlite3_finalize(s);
    sqlite3_close(db);
    SetRate(State);
}

void BM_Import_SQLite(benchmark::State& State) {
    for (auto _ : State) ImportRun(State, OpenFolder(), ++Seed);
    SetRate(State);
}

void BM_Export_SQLite(benchmark::State& State) {
    const std::string entry = OpenFolder();
    const std::vector<std::string> ids = ImportRun(State, entry, ++Seed);
    size_t bytes = 0;
    for (auto _ : State)
        for (const std::string& id : ids) {
            std::string text;
            EventToVersit(entry, id, {}, text, {});
            if (text.empty()) State.SkipWithError("export failed");
            bytes += text.size();
        }
    benchmark::DoNotOptimize(bytes);
    SetRate(State);
}

// 1,000 new events into a folder that holds 10,000 (and, at later
// iterations, the runs before).
void BM_ImportIntoFullFolder_SQLite(benchmark::State& State) {
    const std::string entry = OpenFolder();
    for (int i = 0; i < 10; ++i) ImportRun(State, entry, ++Seed);
    for (auto _ : State) ImportRun(State, entry, ++Seed);
    SetRate(State);
}

BENCHMARK(BM_Floor_SQLite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Import_SQLite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Export_SQLite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ImportIntoFullFolder_SQLite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    InitGroupwareUnits();
    char folder[] = "/tmp/cvgwicalbench.XXXXXX";
    if (!mkdtemp(folder)) return 1;
    Folder = folder;
    SetConfigPath(FromOsPath(Folder) + "\\");
    MailSettings().LogPath = FromOsPath(Folder) + "\\logs\\";
    MailSettings().MailRoot = FromOsPath(Folder) + "\\mail\\";
    MailSettings().GroupwareConnectionString = FromOsPath(SQLiteFile()) + ";;;;7;3";
    MailSettings().GroupwareQueryPoolSize = 8;
    TDBQuery* q = GetDefaultDBQuery();
    if (!q) {
        std::fprintf(stderr, "cannot open SQLite: %s\n", GetLastDBError().c_str());
        return 1;
    }
    UpdateGroupwareSchema(*q->Connection);
    ReleaseDBQuery(q);
    Session = CreateGWSession();
    Session->OwnerID = "o1";
    Session->Email = "jo@example.com";
    TGroupRights full;
    SetGroupRights(full, 2, true);
    const int32_t own = AddGroupSession(*Session, "g1", "o1", full);
    Session->GroupSessions[static_cast<size_t>(own)].GroupType = gtPrimary;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Session.Reset();
    FiniGroupwareUnits();
    std::error_code ec;
    std::filesystem::remove_all(Folder, ec);
    return 0;
}
