// The SELECTs of the event operations are served by indexes: a folder of
// 10,000 events among other owners' calendars, every SELECT the operations
// run taken from the database trace and its plan asked of the database.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "GWSessionFixture.h"
#include "QueryPlans.h"
#include "groupware/GWEventRecords.h"
#include "groupware/GWEventQueries.h"
#include "groupware/GWEvents.h"
#include "groupware/GWHelperRights.h"

namespace corvane {
namespace {

using testing::TGWBackend;

constexpr int FolderEvents = 10000;
constexpr int RecurringEvery = 50;   // 200 recurring events
constexpr int SubRecordsEvery = 10;  // a reminder and an attendee
// Other owners' calendars beside the folder, as on a server of many users.
constexpr int OtherGroups = 2;
constexpr int OtherGroupEvents = 10000;

class GWEventQueryPlansTest : public ::testing::TestWithParam<TGWBackend>, protected testing::TGWSessionFixture {
protected:
    void SetUp() override {
        SetUpDatabase(GetParam());
        InitGWEventsUnit();
        Jo = CreateGWSession();
        ASSERT_TRUE(Jo);
        Jo->OwnerID = "o1";
        Jo->Email = "jo@example.com";
        TGroupRights rights;
        SetGroupRights(rights, 2, true);
        const int32_t own = AddGroupSession(*Jo, "g1", "o1", rights);
        Jo->GroupSessions[static_cast<size_t>(own)].GroupType = gtPrimary;
        const int32_t i = AddGroupSession(*Jo, "g1", "o1", rights);
        TGroupSession& g = Jo->GroupSessions[static_cast<size_t>(i)];
        g.GroupType = gtFolder;
        g.GroupFolder = "Calendar";
        g.FolderType = "E";
        Calendar = g.GroupSessionID;
        Fill();
    }
    void TearDown() override {
        FiniGWEventsUnit();
        Jo.Reset();
        TearDownDatabase();
    }

    // Rows(i) for i below Count, written by multi-row INSERTs.
    static void Insert(const std::string& Head, int Count, const std::function<std::string(int)>& Row) {
        std::string sql;
        for (int i = 0; i < Count; ++i) {
            sql += (sql.empty() ? Head + " VALUES " : std::string(",")) + Row(i);
            if ((i + 1) % 400 == 0 || i + 1 == Count) {
                Exec(sql);
                sql.clear();
            }
        }
    }
    static std::string EventRow(const std::string& ID, const std::string& Group, const std::string& Folder,
                                const std::string& Rule, int Day) {
        return "('" + ID + "', '" + Group + "', 'o-" + Group + "', '" + Rule + "', '" + Folder + "', 'E', 'U', 'Z', 't" +
               ID + "', " + std::to_string(Day) + ", 600, " + std::to_string(Day) + ", 660)";
    }
    void Fill() {
        const std::string head =
            "INSERT INTO Event (EVN_ID, EVNGRP_ID, EVNOWN_ID, EVNRCR_ID, EvnFolder, EvnClass, EvnShareType, "
            "EvnTimeFormat, EvnTitle, EvnStartDate, EvnStartTime, EvnEndDate, EvnEndTime)";
        // Ten years of events, one every few hours.
        const int firstDay = 2456000;
        Insert(head, FolderEvents, [&](int i) {
            return EventRow("e" + std::to_string(i), "g1", "Calendar",
                            i % RecurringEvery == 0 ? "r" + std::to_string(i) : std::string(), firstDay + i * 3650 / FolderEvents);
        });
        for (int g = 0; g < OtherGroups; ++g) {
            const std::string group = "h" + std::to_string(g);
            Insert(head, OtherGroupEvents, [&](int i) {
                return EventRow(group + "-" + std::to_string(i), group, "Calendar", {}, firstDay + i * 3650 / OtherGroupEvents);
            });
        }
        Insert("INSERT INTO EventRecurrence (RCR_ID, RcrDayRepetition)", FolderEvents / RecurringEvery,
               [](int i) { return "('r" + std::to_string(i * RecurringEvery) + "', 7)"; });
        Insert("INSERT INTO EventException (EXP_ID, EXPRCR_ID, ExpDate)", FolderEvents / RecurringEvery * 3, [&](int i) {
            return "('x" + std::to_string(i) + "', 'r" + std::to_string(i / 3 * RecurringEvery) + "', " +
                   std::to_string(firstDay + i) + ")";
        });
        Insert("INSERT INTO EventReminder (RMN_ID, RMNEVN_ID, RmnMinutesBefore)", FolderEvents / SubRecordsEvery,
               [](int i) { return "('m" + std::to_string(i) + "', 'e" + std::to_string(i * SubRecordsEvery) + "', 15)"; });
        Insert("INSERT INTO EventContact (CNT_ID, CNTEVN_ID, CntEmail)", FolderEvents / SubRecordsEvery, [](int i) {
            return "('c" + std::to_string(i) + "', 'e" + std::to_string(i * SubRecordsEvery) + "', 'al@example.com')";
        });
        // MariaDB's statistics are brought up to the rows now rather than
        // whenever its background update runs. SQLite is left as the
        // groupware keeps it, without statistics.
        if (GetParam() == TGWBackend::MariaDB) {
            std::string result;
            ASSERT_TRUE(QueryToResult("ANALYZE TABLE Event, EventRecurrence, EventException, EventReminder, EventContact",
                                      nullptr, false, result))
                << GetLastDBError();
        }
    }

    // Runs Call and checks the plan of every SELECT it ran; the SELECTs.
    std::vector<std::string> ExpectIndexedSelects(const char* What, const std::function<void()>& Call) {
        std::vector<std::string> selects;
        {
            testing::TSelectCapture capture;
            Call();
            selects = capture.Selects();
        }
        EXPECT_FALSE(selects.empty()) << What;
        for (const std::string& sql : selects)
            EXPECT_EQ(testing::TablesReadWhole(sql, GetParam()), std::vector<std::string>{}) << What << ": " << sql;
        return selects;
    }

    TGWSessionRef Jo;
    std::string Calendar;
};

bool AnyHas(const std::vector<std::string>& Selects, const std::string& Part) {
    for (const std::string& s : Selects)
        if (s.find(Part) != std::string::npos) return true;
    return false;
}

TEST_P(GWEventQueryPlansTest, EveryListingAndSubRecordSelectIsServedByAnIndex) {
    // The check itself: a condition no index serves is reported.
    EXPECT_EQ(testing::TablesReadWhole("SELECT EVN_ID FROM Event WHERE EvnTitle = 'te1'", GetParam()),
              std::vector<std::string>{"Event"});

    const std::string& cal = Calendar;
    const struct {
        const char* What;
        std::function<void()> Call;
        std::vector<const char*> Tables;  // what the call's SELECTs must read
    } calls[] = {
        {"folder listing", [&] { EXPECT_NE(GetEventList(cal, "", "", "", 0), ""); }, {"FROM Event"}},
        {"filtered listing", [&] { EXPECT_NE(GetEventList(cal, "EvnTitle = 'te7'", "", "", 0).find("e7"), std::string::npos); },
         {"FROM Event"}},
        {"one event", [&] { EXPECT_NE(GetEventInfo(cal, "e40", "", false).find("te40"), std::string::npos); },
         {"FROM Event"}},
        {"update", [&] { EXPECT_EQ(AddEventInfo(cal, "EvnLocation=Hall&", "e40", "", ""), "e40"); }, {"FROM Event"}},
        {"reminders", [&] { EXPECT_NE(GetEventReminders(cal, "e40").find("m4"), std::string::npos); },
         {"FROM EventReminder"}},
        {"attendees", [&] { EXPECT_NE(GetEventAttendees(cal, "e40").find("c4"), std::string::npos); },
         {"FROM EventContact"}},
        {"rule", [&] { EXPECT_NE(GetEventRecurrence(cal, "e50").find("r50"), std::string::npos); },
         {"FROM EventRecurrence"}},
        {"exceptions", [&] { EXPECT_NE(GetRecurrenceExceptions(cal, "r50").find("x3"), std::string::npos); },
         {"FROM EventException"}},
        {"new exception", [&] { EXPECT_NE(AddRecurrenceException(cal, "r50", "ExpDate=2456100&", ""), ""); },
         {"FROM Event"}},
        // A month in the fourth year: plain rows, weekly series that began
        // years before it and their exceptions.
        {"interval listing",
         [&] {
             const std::string rows = GetEventListInterval(cal, "2457100-2457130", "", "");
             EXPECT_NE(rows.find("\ne3020&"), std::string::npos);  // a plain event of the month
             EXPECT_NE(rows.find("\ne50&"), std::string::npos);    // a series from the first year
         },
         {"FROM Event WHERE", "INNER JOIN EventRecurrence", "FROM EventException WHERE"}},
    };
    for (const auto& c : calls) {
        const std::vector<std::string> selects = ExpectIndexedSelects(c.What, c.Call);
        for (const char* table : c.Tables) EXPECT_TRUE(AnyHas(selects, table)) << c.What << ": " << table;
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, GWEventQueryPlansTest,
                         ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB), testing::GWBackendName);

} // namespace
} // namespace corvane
