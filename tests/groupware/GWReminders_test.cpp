// Reminder processing under a clock the tests set: which reminders of a
// group fall due today, the fields of a scheduled reminder, the two passes
// kept apart, and the refresh that item writes run.
#include "groupware/GWReminders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "GWSessionFixture.h"
#include "groupware/GWEventRecords.h"
#include "groupware/GWEvents.h"
#include "groupware/GWHelperReminders.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWIntervals.h"
#include "lib/SystemDates.h"
#include "runtime/CommandUnit.h"
#include "support/TestZone.h"

namespace corvane {
namespace {

using testing::TGWBackend;

// 2026-03-10, a Tuesday; the clock stands at Clock on that day.
const TDateTime Today = EncodeDate(2026, 3, 10);
TDateTime ClockValue = 0;
TDateTime TestClock() { return ClockValue; }

int32_t D(int32_t Offset = 0) { return DateToJulianDay(Today) + Offset; }
std::string N(int64_t V) { return std::to_string(V); }
uint32_t UnixAt(int32_t DayOffset, int32_t Hour, int32_t Minute) {
    return DateTimeToUnixTime(Today + DayOffset + (Hour * 60 + Minute) / 1440.0);
}

class GWRemindersTest : public ::testing::TestWithParam<TGWBackend>, protected testing::TGWSessionFixture {
protected:
    void SetUp() override {
        SetUpDatabase(GetParam());
        InitGWEventsUnit();
        InitReminderList();
        ReminderList()->ClearAndFree();
        ClockValue = Today + 9 / 24.0;
        SetReminderClock(TestClock);
        Jo = CreateGWSession();
        ASSERT_TRUE(Jo);
        Jo->OwnerID = "o1";
        Jo->Email = "jo@example.com";
        TGroupRights full;
        SetGroupRights(full, 2, true);
        const int32_t p = AddGroupSession(*Jo, "g1", "o1", full);
        Jo->GroupSessions[static_cast<size_t>(p)].GroupType = gtPrimary;
        Cal = Folder("Calendar", "E");
        Tasks = Folder("Tasks", "T");
    }
    void TearDown() override {
        SetReminderClock(nullptr);
        FiniGWRemindersUnit();
        if (ReminderList()) ReminderList()->ClearAndFree();
        FiniGWEventsUnit();
        Jo.Reset();
        TearDownDatabase();
    }
    std::string Folder(const std::string& Name, const std::string& Type) {
        TGroupRights full;
        SetGroupRights(full, 2, true);
        const int32_t i = AddGroupSession(*Jo, "g1", "o1", full);
        TGroupSession& g = Jo->GroupSessions[static_cast<size_t>(i)];
        g.GroupType = gtFolder;
        g.GroupFolder = Name;
        g.FolderType = Type;
        return g.GroupSessionID;
    }
    // An event at Minutes on day D(DayOffset), an hour long.
    static std::string Event(const std::string& Entry, const std::string& Title, int32_t DayOffset, int32_t Minutes,
                             const std::string& Extra = {}) {
        const std::string id = AddEventInfo(Entry,
                                            "EvnTitle=" + Title + "&EvnStartDate=" + N(D(DayOffset)) +
                                                "&EvnStartTime=" + N(Minutes) + "&EvnEndDate=" + N(D(DayOffset)) +
                                                "&EvnEndTime=" + N(Minutes + 60) + "&" + Extra,
                                            "", "", "");
        EXPECT_FALSE(id.empty()) << GetLastDBError();
        return id;
    }
    static std::string Reminder(const std::string& Entry, const std::string& EventID, const std::string& Params) {
        const std::string id = AddEventReminder(Entry, EventID, Params + "&RmnActionType=E&RmnActionValue=x", "");
        EXPECT_FALSE(id.empty()) << GetLastDBError();
        return id;
    }
    // "title@hh:mm" of each reminder in the list, sorted.
    static std::vector<std::string> Scheduled() {
        std::vector<std::string> out;
        TNamedLockGuard lock(0, "GWReminders_test_1");
        for (int32_t i = 0; i < ReminderList()->Count(); ++i) {
            const auto* r = static_cast<const TReminderObject*>(ReminderList()->GetObject(i));
            const int32_t minutes = static_cast<int32_t>(std::lround((r->StartTime - std::floor(r->StartTime)) * 1440));
            char buf[16];
            std::snprintf(buf, sizeof buf, "%02d:%02d", minutes / 60, minutes % 60);
            out.push_back(r->Title + "@" + (std::floor(r->StartTime) == Today ? "" : "other ") + buf);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    void Collect(TDateTime At, const std::string& Spec = {}) {
        ClockValue = At;
        CollectGroupReminders(ReminderList(), nullptr, "g1", "o1", "rem@example.com", At, "", Spec);
    }

    testing::TLocalZone Zone{testing::UTCZone};
    TGWSessionRef Jo;
    std::string Cal, Tasks;
};

TEST_P(GWRemindersTest, OnlyMomentsLaterTodayAreScheduled) {
    const std::string lead15 = "RmnMinutesBefore=15";
    Reminder(Cal, Event(Cal, "ten", 0, 600), lead15);
    // A lead of three days for an event three days ahead falls due today.
    Reminder(Cal, Event(Cal, "ahead", 3, 660), "RmnDaysBefore=3");
    // Hours and minutes together.
    Reminder(Cal, Event(Cal, "noon", 0, 720), "RmnHoursBefore=1&RmnMinutesBefore=30");
    // Tomorrow's and yesterday's moments are not today's.
    Reminder(Cal, Event(Cal, "tomorrow", 1, 600), lead15);
    Reminder(Cal, Event(Cal, "yesterday", -1, 600), lead15);
    // Acknowledged at or after its moment: not again; acknowledged before: due.
    Reminder(Cal, Event(Cal, "acked", 0, 840), lead15 + "&RmnLastAck=" + N(UnixAt(0, 13, 45)));
    Reminder(Cal, Event(Cal, "ackedBefore", 0, 900), lead15 + "&RmnLastAck=" + N(UnixAt(0, 8, 0)));
    // A completed task has no reminder; an open one has.
    Reminder(Tasks, Event(Tasks, "doneTask", 0, 960, "EvnClass=T&EvnStatus=M"), lead15);
    Reminder(Tasks, Event(Tasks, "openTask", 0, 960, "EvnClass=T&EvnStatus=N"), lead15);
    // The trash is never reminded of.
    const std::string trashed = Event(Cal, "trashed", 0, 1000);
    Reminder(Cal, trashed, lead15);
    Exec("UPDATE Event SET EvnFolder = '@@trash@@' WHERE EVN_ID = '" + trashed + "'");

    Collect(Today + 9 / 24.0);
    EXPECT_EQ(Scheduled(), (std::vector<std::string>{"ackedBefore@14:45", "ahead@11:00", "noon@10:30",
                                                     "openTask@15:45", "ten@09:45"}));
    ReminderList()->ClearAndFree();
    Collect(Today + 9 / 24.0 + 50 / 1440.0);
    EXPECT_EQ(Scheduled(),
              (std::vector<std::string>{"ackedBefore@14:45", "ahead@11:00", "noon@10:30", "openTask@15:45"}));
    // A window of its own: tomorrow.
    ReminderList()->ClearAndFree();
    Collect(Today + 9 / 24.0, N(D(1)) + "-" + N(D(1)));
    EXPECT_EQ(Scheduled(), (std::vector<std::string>{"tomorrow@other 09:45"}));
}

TEST_P(GWRemindersTest, OccurrencesOfASeriesGiveOnlyTodaysMoment) {
    const std::string id = Event(Cal, "daily", -5, 600);
    ASSERT_FALSE(SetEventRecurrence(Cal, id, "RcrDayRepetition=1&", "").empty()) << GetLastDBError();
    Reminder(Cal, id, "RmnMinutesBefore=30");
    // A lead of ten days: the occurrence ten days ahead is within the two
    // weeks searched, and the later ones fall on later days.
    const std::string far = Event(Cal, "far", -4, 1380);
    ASSERT_FALSE(SetEventRecurrence(Cal, far, "RcrDayRepetition=1&", "").empty());
    Reminder(Cal, far, "RmnDaysBefore=10");
    Collect(Today + 8 / 24.0);
    EXPECT_EQ(Scheduled(), (std::vector<std::string>{"daily@09:30", "far@23:00"}));
}

TEST_P(GWRemindersTest, AnAbsoluteReminderFoundByBothPassesIsScheduledOnce) {
    const std::string id = Event(Cal, "abs", 0, 600);
    const std::string rid = Reminder(Cal, id, "RmnTime=" + N(UnixAt(0, 11, 0)));
    // An absolute moment for an event weeks away: only the second pass finds it.
    Reminder(Cal, Event(Cal, "later", 30, 600), "RmnTime=" + N(UnixAt(0, 12, 0)));
    Collect(Today + 9 / 24.0);
    EXPECT_EQ(Scheduled(), (std::vector<std::string>{"abs@11:00", "later@12:00"}));

    TNamedLockGuard lock(0, "GWReminders_test_2");
    const auto* r = static_cast<const TReminderObject*>(ReminderList()->GetObject(0));
    EXPECT_EQ(r->RMN_ID, rid);
    EXPECT_EQ(r->EVN_ID, id);
    EXPECT_EQ(r->Time, UnixAt(0, 11, 0));
    EXPECT_EQ(r->GRP_ID, "g1");
    EXPECT_EQ(r->OWN_ID, "o1");
    EXPECT_EQ(r->Email, "rem@example.com");
    EXPECT_EQ(r->EvnFolder, "Calendar");
    EXPECT_EQ(r->FdrID, "Calendar");
    EXPECT_EQ(r->ActionType, "E");
    EXPECT_EQ(r->ActionValue, "x");
    EXPECT_EQ(r->EvnStartDate, D());
    EXPECT_EQ(r->EvnEndDate, D());
    EXPECT_EQ(r->EvnStartTime, 600);
    EXPECT_EQ(r->EvnEndTime, 660);
    EXPECT_DOUBLE_EQ(r->EventTime, Today + 10 / 24.0);
    EXPECT_FALSE(r->Already);
}

TEST_P(GWRemindersTest, TouchingAnEventRefreshesItsRemindersAndDeletingDropsThem) {
    InitGWRemindersUnit();
    Exec("INSERT INTO Owners (OWN_ID, OWN_Email) VALUES ('o1', 'jo@example.com')");
    const std::string id = Event(Cal, "ten", 0, 600);
    const std::string other = Event(Cal, "eleven", 0, 660);
    Reminder(Cal, id, "RmnMinutesBefore=15");
    Reminder(Cal, other, "RmnMinutesBefore=15");
    ASSERT_EQ(AddEventInfo(Cal, "", id, "", ""), id);
    ASSERT_EQ(AddEventInfo(Cal, "", other, "", ""), other);
    EXPECT_EQ(Scheduled(), (std::vector<std::string>{"eleven@10:45", "ten@09:45"}));
    // A second touch replaces the entry rather than adding one; the group
    // without a reminder address takes its owner's.
    ASSERT_EQ(AddEventInfo(Cal, "", id, "", ""), id);
    EXPECT_EQ(Scheduled(), (std::vector<std::string>{"eleven@10:45", "ten@09:45"}));
    {
        TNamedLockGuard lock(0, "GWReminders_test_3");
        ASSERT_EQ(ReminderList()->Count(), 2);
        const auto* last = static_cast<const TReminderObject*>(ReminderList()->GetObject(1));
        EXPECT_EQ(last->Title, "ten");
        EXPECT_EQ(last->Email, "jo@example.com");
    }
    RefreshItemReminders("g1", id, "", /*DeleteOnly=*/true, "Calendar", "o1");
    EXPECT_EQ(Scheduled(), (std::vector<std::string>{"eleven@10:45"}));
    // A group with reminders off queues nothing.
    Jo->GroupSessions[1].GroupRemindersDisabled = true;
    ASSERT_EQ(AddEventInfo(Cal, "", id, "", ""), id);
    EXPECT_EQ(Scheduled(), (std::vector<std::string>{"eleven@10:45"}));
}

// An event moved to another folder and touched there keeps one entry: the
// entry collected in its old folder goes with the refresh of the new one.
TEST_P(GWRemindersTest, AnEventMovedAndTouchedIsRemindedOnce) {
    InitGWRemindersUnit();
    Exec("INSERT INTO Owners (OWN_ID, OWN_Email) VALUES ('o1', 'jo@example.com')");
    const std::string id = Event(Cal, "ten", 0, 600);
    Reminder(Cal, id, "RmnMinutesBefore=15");
    ASSERT_EQ(AddEventInfo(Cal, "", id, "", ""), id);
    ASSERT_EQ(Scheduled(), (std::vector<std::string>{"ten@09:45"}));
    // Moved as a move leaves its reminders: by its row alone.
    Exec("UPDATE Event SET EvnFolder = 'Work' WHERE EVN_ID = " + QuoteSQLString(id));
    const std::string work = Folder("Work", "E");
    ASSERT_EQ(AddEventInfo(work, "", id, "", ""), id);
    EXPECT_EQ(Scheduled(), (std::vector<std::string>{"ten@09:45"}));
    {
        TNamedLockGuard lock(0, "GWReminders_test_4");
        ASSERT_EQ(ReminderList()->Count(), 1);
        EXPECT_EQ(static_cast<const TReminderObject*>(ReminderList()->GetObject(0))->EvnFolder, "Work");
    }
    // Deleting it from there drops that entry too.
    RefreshItemReminders("g1", id, "", /*DeleteOnly=*/true, "Work", "o1");
    EXPECT_TRUE(Scheduled().empty());
}

// Writers of one event in several sessions refresh its reminders at once:
// the list keeps one entry, not one per writer.
TEST_P(GWRemindersTest, RefreshesOfOneItemAtOnceLeaveOneEntry) {
    const std::string id = Event(Cal, "ten", 0, 600);
    Reminder(Cal, id, "RmnMinutesBefore=15");
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&] { RefreshItemReminders("g1", id, "rem@example.com", false, "", "o1"); });
        for (std::thread& w : writers) w.join();
        ASSERT_EQ(Scheduled(), (std::vector<std::string>{"ten@09:45"})) << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, GWRemindersTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

}  // namespace
}  // namespace corvane
