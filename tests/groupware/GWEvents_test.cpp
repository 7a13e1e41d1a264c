/*
 * Runs the event functions of the groupware code against SQLite and MariaDB and compares the rows
 * they return or leave behind with expected text. A test opens folder entries on a session with a
 * chosen rights level, writes through those entries, and then checks three things: the returned id
 * or result text, the session's LastError, and the tables read directly by SQL. Time zone tests
 * take their expected values from libical while the process runs under an injected server zone.
 * Hooks stand in for notices, revisions, imports and meetings; they are installed globally, so the
 * teardown clears the event hooks before the next test.
 */
#include "groupware/GWEvents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "GWSessionFixture.h"
#include "GWSessionHelpers.h"
#include "IcalZones.h"
#include "ResultColumns.h"
#include "groupware/GWAttributes.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWContacts.h"
#include "groupware/GWEventRecords.h"
#include "groupware/GWFolderList.h"
#include "groupware/GWFolders.h"
#include "groupware/GWGroups.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWItemLocks.h"
#include "groupware/GWItemOwnership.h"
#include "groupware/GWTags.h"
#include "groupware/GWTransactions.h"
#include "support/ChildProcess.h"
#include "support/TestZone.h"
#include "versit/VersitConvertUnit.h"

namespace corvane {
namespace {

using testing::MakeSession;
using testing::Open;
using testing::TGWBackend;

// Jo (o1, own group g1) and Al (o2, own group g2), each a session with the
// own group as its first entry; folder entries are opened by hand with the
// rights each test needs.
class GWEventsTest : public ::testing::TestWithParam<TGWBackend>, protected testing::TGWSessionFixture {
protected:
    // The database has to exist before the unit is initialised and before sessions are made on it.
    // The asserts of a test body rely on Jo and Al being valid, so a failed session stops the test
    // here instead of at the first dereference.
    void SetUp() override {
        SetUpDatabase(GetParam());
        InitGWEventsUnit();
        Jo = MakeSession("o1", "jo@example.com", "g1");
        Al = MakeSession("o2", "al@example.com", "g2");
        ASSERT_TRUE(Jo && Al);
    }
    // Undoes the setup from the inside out. The event hooks are cleared because they outlive a
    // test: a lambda left installed would go on recording into the static list of the test that
    // set it. Both sessions are released before the database goes, so nothing still holds a
    // session on a database that has been taken down.
    void TearDown() override {
        FiniGWEventsUnit();
        SetEventHooks({});
        Jo.Reset();
        Al.Reset();
        TearDownDatabase();
    }
    // Turns the id of an open folder entry into its index in the session's GroupSessions, for
    // functions that take session and index. An id that is not open leaves -1 and a failed
    // expectation, and some callers cast the result straight to size_t, so pass only ids opened on
    // this same session.
    static int32_t IndexOf(TGWSessionObject& S, const std::string& GroupSessionID) {
        int32_t i = -1;
        EXPECT_TRUE(S.FindGroup(GroupSessionID, i));
        return i;
    }
    // The argument is pasted behind FROM, so it may carry a condition as well as a table name:
    // "EventException WHERE EXPRCR_ID = '...'" counts the exceptions of one rule. Values inside
    // such a condition must be quoted by the caller.
    static int Count(const std::string& Table) { return static_cast<int>(Rows("SELECT 1 FROM " + Table).size()); }
    // An event written through Entry, then owned by Owner.
    static std::string AddEvent(const std::string& Entry, const std::string& Params, const std::string& Owner = {}) {
        // The empty third argument is the item id, which makes this an insert rather than an
        // update. A failed insert is reported with the parameters and the database error, but the
        // helper still returns the empty id, so a test that goes on needs to tolerate that or
        // assert on it.
        const std::string id = AddEventInfo(Entry, Params, "", "", "");
        EXPECT_FALSE(id.empty()) << Params << " " << GetLastDBError();
        if (!Owner.empty())
            ExecDBSQL("UPDATE Event SET EVNOWN_ID = " + QuoteSQLString(Owner) + " WHERE EVN_ID = " +
                      QuoteSQLString(id));
        return id;
    }

    // Created for each test in the setup and dropped in the teardown. Tests change their
    // LastError, TZ and IsTZ directly, which stays within one test because the next one gets new
    // sessions.
    TGWSessionRef Jo, Al;
};

// ---- Rights and privacy ----------------------------------------------------------------

TEST_P(GWEventsTest, OthersPrivateEventsAreMaskedOrHiddenUnlessAdministered) {
    // Al's calendar: Al as its owner, Jo as a reader-writer and Jo as an
    // administrator of it.
    const std::string al = Open(*Al, "g2", "Calendar", 2, "E", true);
    // The number passed to Open picks the rights, and the entries differ in nothing else here: 1
    // reads and writes, 2 administers. Both entries belong to the same session and the same
    // folder, so any difference in the lists below comes from the rights of the entry and not from
    // who is asking.
    const std::string joReader = Open(*Jo, "g2", "Calendar", 1, "E", false);
    const std::string joAdmin = Open(*Jo, "g2", "Calendar", 2, "E", false);
    const std::string open = AddEvent(al, "EvnTitle=Open&EvnStartDate=1&EvnNote=n1&EvnShareType=U&");
    const std::string priv = AddEvent(al, "EvnTitle=Private&EvnStartDate=2&EvnNote=n2&EvnShareType=P&");
    const std::string secret = AddEvent(al, "EvnTitle=Secret&EvnStartDate=3&EvnNote=n3&EvnShareType=C&");
    // Jo writes a private event into Al's calendar. The event is owned by the writing session, not
    // by the calendar's owner, which the assertion after it confirms with o1. That is why Jo still
    // sees it in full as a mere reader, while Al's private event is withheld.
    const std::string hers = AddEvent(joReader, "EvnTitle=Jos&EvnStartDate=4&EvnNote=n4&EvnShareType=P&");
    ASSERT_EQ(Rows("SELECT EVNOWN_ID FROM Event WHERE EVN_ID = " + QuoteSQLString(hers)),
              std::vector<std::string>{"o1"});
    const std::vector<std::string> all = {"1|Open|n1", "2|Private|n2", "3|Secret|n3", "4|Jos|n4"};
    // Asking for busy time changes one row for the reader: the private event appears as "2||", its
    // start day with title and note emptied. The confidential event on day 3 stays out of the
    // reader's list even then. For the administrator and the owner the option masks nothing.
    const struct {
        const char* Name;
        const std::string* Entry;
        const char* Options;
        std::vector<std::string> Rows;  // evnstartdate|evntitle|evnnote
    } lists[] = {
        {"reader", &joReader, "", {"1|Open|n1", "4|Jos|n4"}},
        // A private event of another shows its busy time only.
        {"reader, busy time", &joReader, "private_busy=1", {"1|Open|n1", "2||", "4|Jos|n4"}},
        {"administrator", &joAdmin, "", all},
        {"administrator, busy time", &joAdmin, "private_busy=1", all},
        {"owner", &al, "private_busy=1", all},
    };
    for (const auto& c : lists) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Columns(GetEventList(*c.Entry, "", "", c.Options, 0), {"evnstartdate", "evntitle", "evnnote"}),
                  c.Rows);
    }
    const struct {
        const std::string* Entry;
        const std::string* Event;
        bool Given;
    } reads[] = {
        {&joReader, &open, true},  {&joReader, &priv, false}, {&joReader, &secret, false},
        {&joReader, &hers, true},  {&joAdmin, &priv, true},   {&joAdmin, &secret, true},
        {&al, &secret, true},      {&al, &hers, true},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(*c.Entry + " " + *c.Event);
        EXPECT_EQ(Columns(GetEventInfo(*c.Entry, *c.Event, "", false), {"evn_id"}).size(), c.Given ? 1u : 0u);
        EXPECT_EQ(Columns(GetItemInfo(*c.Entry, *c.Event, ""), {"evn_id"}).size(), c.Given ? 1u : 0u);
        if (!c.Given) {
            // The refused reads in the table go through Jo's entry, so Jo's session is the one
            // that carries the error. The check comes after both GetEventInfo and GetItemInfo and
            // expects 3, the same code the refused writes of other tests leave.
            EXPECT_EQ(Jo->LastError, 3);
            // The caller that asked to skip the privacy rule gets it.
            EXPECT_EQ(Columns(GetEventInfo(*c.Entry, *c.Event, "", true), {"evntitle"}).size(), 1u);
        }
    }
    // The item listing of an event folder is its event listing.
    EXPECT_EQ(Columns(GetItemList(joReader, "", "", ""), {"evntitle"}), (std::vector<std::string>{"Jos", "Open"}));
}

// Level 0 can neither add nor change, level 3 can add but not change another's event. Ownership
// outweighs both: the event Jo wrote through the inserting entry can be changed through the
// reading one as well, since the owner is compared with the session and not with the entry.
TEST_P(GWEventsTest, WritesNeedTheirRightsOrTheOwnersEvent) {
    const std::string al = Open(*Al, "g2", "Calendar", 2, "E", true);
    const std::string reader = Open(*Jo, "g2", "Calendar", 0, "E", false);
    const std::string inserter = Open(*Jo, "g2", "Calendar", 3, "E", false);
    const std::string theirs = AddEvent(al, "EvnTitle=Theirs&");
    const std::string mine = AddEvent(inserter, "EvnTitle=Mine&");
    const struct {
        const char* Name;
        const std::string* Entry;
        const std::string* Item;
        bool Allowed;
    } cases[] = {
        {"reader adds", &reader, nullptr, false},
        {"inserter adds", &inserter, nullptr, true},
        {"inserter changes another's event", &inserter, &theirs, false},
        // Without Modify, the own event may still be changed.
        {"inserter changes the own event", &inserter, &mine, true},
        {"reader changes the own event", &reader, &mine, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // LastError keeps its value between calls, so it is cleared for each case. Otherwise a
        // code left by the case before could satisfy the comparison further down.
        Jo->LastError = 0;
        const std::string item = c.Item ? *c.Item : std::string();
        const std::string id = AddEventInfo(*c.Entry, "EvnLocation=Here&", item, "", "");
        EXPECT_EQ(!id.empty(), c.Allowed);
        if (c.Item && c.Allowed) {
            EXPECT_EQ(id, item);
        }
        EXPECT_EQ(Jo->LastError, c.Allowed ? 4 : 3);
        // No import hook is installed, so the calendar import returns an empty id whether or not
        // the right is there. Only LastError separates the two: 3 means the rights check stopped
        // the call, 4 means it got past that check and then found nobody to do the import.
        EXPECT_EQ(AddEventCalendar(*c.Entry, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", item, ""), "");
        EXPECT_EQ(Jo->LastError, c.Allowed ? 4 : 3);
    }
    // The row without a title is the event the inserter added with a location only. "Mine" got its
    // location through both entries, and "Theirs" kept an empty one, so the refused write left no
    // trace in the row.
    EXPECT_EQ(Rows("SELECT EvnTitle, EvnLocation FROM Event ORDER BY EvnTitle"),
              (std::vector<std::string>{"|Here", "Mine|Here", "Theirs|"}));
    EXPECT_EQ(AddEventInfo("no-such-entry", "EvnTitle=X&", "", "", ""), "");
    // A write the database refuses.
    Exec("DROP TABLE Event");
    EXPECT_EQ(AddEventInfo(al, "EvnTitle=X&", "", "", ""), "");
    // The code is 4 here although the write failed, the same value that allowed writes leave
    // above. A caller therefore has to look at the returned id, which is empty on failure, and not
    // at LastError alone.
    EXPECT_EQ(Al->LastError, 4);
}

// The super user acting for an account through the folders API, as the
// migration tool works: another owner's confidential event is the
// administrator's to read.
TEST_P(GWEventsTest, TheSuperUserReachesAnAccountsCalendarThroughTheFoldersAPI) {
    // These two units are needed only by this test, so it initialises them itself and finishes
    // them in the opposite order at the end. An assert that fails in between returns early and
    // skips that part.
    InitGWFolderListUnit();
    InitGWFoldersUnit();
    std::string super;
    ASSERT_FALSE(LoginUser("gwadmin", "Gw-S3cret", "192.0.2.7", super, false, "PLAIN|").empty());
    std::string owner;
    ASSERT_FALSE(CreateUser(super, "ann@example.com", 0, owner).empty());
    ASSERT_TRUE(SubstituteUser(super, "ann@example.com"));
    std::string group, folder;
    ASSERT_TRUE(OpenGroup(super, "*", "", group, 0));
    EXPECT_NE(GetFolderList(group, {}).find("Calendar"), std::string::npos);
    ASSERT_TRUE(corvane::OpenFolder(group, "Calendar", false, folder));
    const std::string id = AddEventInfo(folder, "EvnTitle=Board&EvnShareType=C&EvnStartDate=9&", "", "", "");
    ASSERT_FALSE(id.empty());
    // The owner becomes one that matches no account, so the read below, which does not ask to skip
    // the privacy rule, can succeed only through the rights of the opened folder. The row is
    // changed by SQL because an event written here gets its owner from the session.
    Exec("UPDATE Event SET EVNOWN_ID = 'someone-else'");
    EXPECT_EQ(Columns(GetEventInfo(folder, id, "", false), {"evntitle", "evnfolder"}),
              std::vector<std::string>{"Board|Calendar"});
    // Asked with the kind "E" and with an empty kind, the list has to be the same: with no kind
    // given, the folder itself decides which items are meant.
    EXPECT_EQ(GetItemIDList(folder, "", "", "E", ""), std::vector<std::string>{id});
    EXPECT_EQ(GetItemIDList(folder, "", "", "", ""), std::vector<std::string>{id});
    EXPECT_FALSE(AddEventReminder(folder, id, "RmnMinutesBefore=15&", "").empty());
    EXPECT_EQ(Columns(GetEventReminders(folder, id), {"rmnminutesbefore"}), std::vector<std::string>{"15"});
    EXPECT_TRUE(LogoutUser(super));
    FiniGWFoldersUnit();
    FiniGWFolderListUnit();
}

// ---- Stamps, touches and options -----------------------------------------------------------

TEST_P(GWEventsTest, UpdatesKeepOrMoveTheStamps) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    // The NOW option replaces the clock, so the stamps become plain numbers that can be compared.
    // A new event starts with an edit counter of 0 and takes NOW as its creation time; the folder
    // and both ids come from the entry and the session.
    const std::string id = AddEventInfo(cal, "EvnTitle=A&", "", ";NOW=1000", "");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Rows("SELECT EVNGRP_ID, EVNOWN_ID, EvnFolder, Evn_EditCounter, Evn_Created FROM Event"),
              std::vector<std::string>{"g1|o1|Calendar|0|1000"});
    // The padding pushes the second option past the part that is read. ";NOW=5000" takes 9
    // characters and the blanks 260, so ";NOEDITCOUNTER" starts at character 270. The cut at 255
    // keeps NOW and loses the other option, so the last case counts its edit: 1 becomes 2 and the
    // time becomes 5000.
    const std::string longOptions = std::string(260, ' ') + ";NOEDITCOUNTER";
    // The cases run on one event and build on each other, so their order matters. The first counts
    // an edit. The second keeps both counter and time, at 1 and 2000. In the third, XPARAMS is
    // decoded to "EvnNote=x&" and wins over the note n sent with the ordinary parameters, again
    // without moving the stamps. The last sends n once more and gets it stored.
    const struct {
        std::string Options;
        const char* Expected;  // EvnTitle|EvnNote|Evn_EditCounter|Evn_Modified
    } cases[] = {
        {";NOW=2000", "B|n|1|2000"},
        {";NOW=3000;NOEDITCOUNTER", "B|n|1|2000"},
        {";NOW=4000;XPARAMS=EvnNote%3Dx%26", "B|x|1|2000"},
        // Only the first 255 characters of the options are read.
        {";NOW=5000" + longOptions, "B|n|2|5000"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(AddEventInfo(cal, "EvnTitle=B&EvnNote=n&", id, c.Options, ""), id) << c.Options;
        EXPECT_EQ(Rows("SELECT EvnTitle, EvnNote, Evn_EditCounter, Evn_Modified FROM Event"),
                  std::vector<std::string>{c.Expected})
            << c.Options;
    }
    // A new event tied to a recurrence of the folder; a rule no event of
    // the folder has is refused.
    const std::string rule = SetEventRecurrence(cal, id, "RcrDayRepetition=1&", "");
    ASSERT_FALSE(rule.empty());
    const std::string linked = AddEventInfo(cal, "EvnTitle=C&", "", "", rule);
    EXPECT_EQ(Rows("SELECT EVNRCR_ID FROM Event WHERE EVN_ID = " + QuoteSQLString(linked)),
              std::vector<std::string>{rule});
    // No event of the folder carries this rule id, so nothing is inserted and LastError is 5, the
    // code for an id that cannot be reached, as opposed to 3 for a missing right.
    EXPECT_EQ(AddEventInfo(cal, "EvnTitle=D&", "", "", "r-1"), "");
    EXPECT_EQ(Jo->LastError, 5);
}

TEST_P(GWEventsTest, ATouchWritesNoRowButAnnouncesTheItem) {
    // The list is static so that the hooks below can write to it without capturing anything. It
    // therefore survives the test, and since the suite runs once per database in one process, it
    // must be emptied before use.
    static std::vector<std::string> seen;
    seen.clear();
    TGroupwareFollowUpHooks follow;
    follow.SendNotice = [](TServiceType, std::string_view Account, TNotificationAction NA, TNotificationType,
                           std::string_view Params) {
        seen.push_back("notice " + std::string(Account) + " " + std::to_string(NA) + " " + std::string(Params));
    };
    SetGroupwareFollowUpHooks(follow);
    TEventHooks hooks;
    hooks.AddRevision = [](TGWSessionObject&, int32_t, std::string_view, std::string_view Comment,
                           bool Force) {
        seen.push_back("revision " + std::string(Comment) + (Force ? " forced" : ""));
    };
    SetEventHooks(hooks);
    MailSettings().GroupwareNotifications = 1;
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    const std::string id = AddEventInfo(cal, "EvnTitle=A&", "", ";NOW=1000", "");
    ASSERT_FALSE(id.empty());
    // With no parameters there is no column to write, so the call is a touch: it returns the id,
    // and the row keeps its title, counter 0 and time 1000 in spite of NOW=2000. The NOTIF text is
    // handed on as the last part of the notice.
    EXPECT_EQ(AddEventInfo(cal, "", id, ";NOW=2000;NOTIF=x", ""), id);
    // Both parameters steer the revision and name no column, so this too is a touch. The comment
    // arrives decoded, "new%20text" as "new text", and the force flag is passed to the hook.
    EXPECT_EQ(AddEventInfo(cal, "forcerevision=1&revisioncomment=new%20text&", id, "", ""), id);
    // A touch needs an item to announce. With neither an item id nor a column, the result is
    // empty, no row appears and no hook is called, which the single row and the four recorded
    // lines below confirm.
    EXPECT_EQ(AddEventInfo(cal, "", "", "", ""), "");
    EXPECT_EQ(Rows("SELECT EvnTitle, Evn_EditCounter, Evn_Modified FROM Event"),
              std::vector<std::string>{"A|0|1000"});
    // For each touch the revision comes before the notice. The notice goes to the address of the
    // session's account and its text is item id, kind, folder and the NOTIF text, separated by
    // semicolons, with the last part empty when none was given. Creating the event at the start
    // adds no line of its own.
    EXPECT_EQ(seen, (std::vector<std::string>{"revision ", "notice jo@example.com 0 " + id + ";E;Calendar;x",
                                              "revision new text forced", "notice jo@example.com 0 " + id + ";E;Calendar;"}));
}

TEST_P(GWEventsTest, AnOccurrenceDayIsReportedWithItsLength) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    // An all-day event of two days is never shifted: its occurrence days come
    // as extra columns.
    const std::string id = AddEvent(cal, "EvnTitle=A&EvnStartDate=100&EvnEndDate=101&EvnStartTime=-1&");
    // The option use_tzid alone is not enough, the session has to have a zone as well. It is
    // switched on after the event is written, so the days 100 and 101 go into the row as given.
    Jo->IsTZ = true;
    // The occurrence starts on the requested day and lasts as long as the series: days 100 to 101
    // are one day apart, so 107 gives 107 and 108. A "?" is expected where the result has no such
    // column, which is the case when zones are not asked for, no day is given, or the day cannot
    // be used.
    const struct {
        const char* Options;
        std::vector<std::string> Expected;  // _tzexpevnstartdate|_tzexpevnenddate
    } cases[] = {
        {"use_tzid=1&_TZExpDate=107", {"107|108"}},
        {"use_tzid=0&_TZExpDate=107", {"?|?"}},
        {"use_tzid=1", {"?|?"}},
        // A day past any calendar gives no occurrence columns.
        {"use_tzid=1&_TZExpDate=9223372036854775807", {"?|?"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Columns(GetEventInfo(cal, id, c.Options, false), {"_tzexpevnstartdate", "_tzexpevnenddate"}),
                  c.Expected)
            << c.Options;
    // Stored days whose distance does not fit (SQLite keeps 64 bits in the
    // day columns, MariaDB's hold 32): no occurrence columns either.
    if (GetParam() == TGWBackend::SQLite) {
        // The distance between these two days is 18446744073709551614, about twice what a signed
        // 64-bit number holds. The length must be found unusable before it is added to the
        // occurrence day; the event itself is still returned, as its title shows.
        Exec("UPDATE Event SET EvnStartDate = -9223372036854775807, EvnEndDate = 9223372036854775807");
        EXPECT_EQ(Columns(GetEventInfo(cal, id, "use_tzid=1&_TZExpDate=107", false),
                          {"evntitle", "_tzexpevnstartdate", "_tzexpevnenddate"}),
                  std::vector<std::string>{"A|?|?"});
    }
    // The lock holder's address is added on request.
    Exec("UPDATE Event SET EvnLockOWN_ID = 'o1'");
    // EvnLockOWN_ID holds an owner id only. The address comes from the Owners row with that id, so
    // the row has to exist before the read that asks for it.
    Exec("INSERT INTO Owners (OWN_ID, OWN_Email) VALUES ('o1', 'jo@example.com')");
    EXPECT_EQ(Columns(GetEventInfo(cal, id, "revision_extended=1", false), {"evnlockown_email"}),
              std::vector<std::string>{"jo@example.com"});
}

// ---- Time zones --------------------------------------------------------------------------

const std::vector<std::string> EventZonePlaces = {"Europe/Berlin",       "America/New_York", "Australia/Sydney",
                                                  "Asia/Kolkata",        "America/Los_Angeles", "Africa/Abidjan"};

// Server zones as the system's zone rules, each with its twin among
// libical's zones.
struct TServerZone {
    // Used only in trace messages, to say under which server zone a case failed.
    const char* What;
    // A POSIX zone rule, in which offsets count westwards: "CET-1" is one hour ahead of UTC and
    // "PST8" eight hours behind. "M3.5.0" is the last Sunday of March, and a change without a time
    // after the slash happens at 02:00 local time.
    const char* Rule;
    // The name under which libical knows the same rules. Expected values are computed with it, so
    // Rule and Place have to describe the same zone in the year tested, 2024; a mismatch would
    // show up as a wrong conversion in the code under test.
    const char* Place;
};
// The four differ in ways that matter for the arithmetic: ahead of UTC, behind it, daylight time
// in the opposite half of the year, and an offset that is not a whole number of hours and never
// changes.
const TServerZone ServerZones[] = {
    {"east", "CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin"},
    {"west", "PST8PDT,M3.2.0,M11.1.0", "America/Los_Angeles"},
    {"southern", "AEST-10AEDT,M10.1.0,M4.1.0/3", "Australia/Sydney"},
    {"+05:30", "IST-5:30", "Asia/Kolkata"},
};

// Gives the day number in which the event columns hold their dates. The parts are narrowed to 16
// bits without a check, so they have to form a real date; the function does not carry day 32 into
// the next month.
int32_t CalendarDay(int Y, int M, int D) {
    return DateToJulianDay(EncodeDate(static_cast<uint16_t>(Y), static_cast<uint16_t>(M), static_cast<uint16_t>(D)));
}

// The bar is the separator that the row helpers put between columns, so the text can be placed
// directly into an expected row in place of its two fields.
std::string DayMinutesText(int32_t Day, int32_t Minutes) { return std::to_string(Day) + "|" + std::to_string(Minutes); }

// libical's day and minutes of the wall-clock Y-M-D H:Mi of From in To, as
// "day|minutes".
std::string IcalDayMinutes(const char* From, const char* To, int Y, int M, int D, int Minutes) {
    int32_t day = 0, minutes = 0;
    // Minutes count from midnight and are split here into hour and minute, 1410 into 23 and 30.
    // Callers have to bring a value past midnight back into the day first and move the date along
    // with it.
    testing::IcalConvert(From, To, Y, M, D, Minutes / 60, Minutes % 60, day, minutes);
    return DayMinutesText(day, minutes);
}

// Both members belong together: the zone takes part only while IsTZ is true. Tests that need a
// session without a zone call this and then clear IsTZ, and that is enough to get unshifted times
// even though TZ is still filled.
void SetSessionZone(TGWSessionObject& Session, const char* TZID) {
    Session.TZ = testing::TIcalZoneTable::Zone(TZID);
    Session.IsTZ = true;
}

// Sends one wall-clock time through two conversions, from the writer's zone to the server's on the
// way in and from there to the reader's on the way out. The stored row is checked in between, so
// two errors that cancel each other would still be noticed.
TEST_P(GWEventsTest, TimesWrittenInOneSessionZoneAreReadInAnotherAsLibicalConvertsThem) {
    testing::TIcalZoneTable zones(EventZonePlaces);
    const std::string jo = Open(*Jo, "g1", "Calendar", 2, "E", true);
    const std::string al = Open(*Al, "g1", "Calendar", 1, "E", false);
    const struct {
        const char* Writer;
        const char* Reader;
    } sessions[] = {{"America/New_York", "Europe/Berlin"},
                    {"Asia/Kolkata", "Australia/Sydney"},
                    {"America/Los_Angeles", "America/New_York"}};
    // The writer's wall-clock starts, on and around daylight changes; each
    // event lasts 90 minutes, so some end on the next day.
    const struct {
        // The minutes are the writer's wall-clock time, whatever the server's zone is. The date is
        // always in 2024, the year in which the days picked here are change days or lie close to
        // them.
        int M, D, Minutes;
    } starts[] = {{1, 15, 600}, {3, 10, 720}, {3, 30, 1410}, {7, 15, 30}, {10, 27, 720}, {11, 3, 555},
                  // 02:30 skipped in New York and Los Angeles: kept as it is
                  // where the server's zone is the writer's.
                  {3, 10, 150}};
    for (const TServerZone& server : ServerZones) {
        testing::TTestZone zone(server.Rule);
        for (const auto& s : sessions) {
            SetSessionZone(*Jo, s.Writer);
            SetSessionZone(*Al, s.Reader);
            for (const auto& t : starts) {
                const int32_t day = CalendarDay(2024, t.M, t.D);
                // Carries the 90 minutes over midnight where needed. The start at 1410 on March 30
                // gives 1500, which is one day more and minute 60, so that event ends at 01:00 on
                // March 31. The other starts stay within their day.
                const int32_t endDay = day + (t.Minutes + 90) / 1440, endMinutes = (t.Minutes + 90) % 1440;
                // Only the day is moved on and the month stays, because libical needs a calendar
                // date here and not a day number. That holds as long as no start that runs past
                // midnight lies on the last day of its month; keep to this when adding starts.
                const int endM = t.M, endD = t.D + (endDay - day);
                const std::string where = std::string(server.What) + ": " + s.Writer + " to " + s.Reader + " " +
                                          std::to_string(t.M) + "/" + std::to_string(t.D) + " " +
                                          std::to_string(t.Minutes);
                SCOPED_TRACE(where);
                const std::string id = AddEventInfo(
                    jo,
                    "EvnTitle=T&EvnTimeFormat=Z&use_tzid=1&EvnStartDate=" + std::to_string(day) +
                        "&EvnStartTime=" + std::to_string(t.Minutes) + "&EvnEndDate=" + std::to_string(endDay) +
                        "&EvnEndTime=" + std::to_string(endMinutes) + "&",
                    "", "", "");
                ASSERT_FALSE(id.empty());
                // Stored in the server's zone.
                EXPECT_EQ(Rows("SELECT EvnStartDate, EvnStartTime, EvnEndDate, EvnEndTime FROM Event WHERE EVN_ID = " +
                               QuoteSQLString(id)),
                          std::vector<std::string>{IcalDayMinutes(s.Writer, server.Place, 2024, t.M, t.D, t.Minutes) +
                                                   "|" +
                                                   IcalDayMinutes(s.Writer, server.Place, 2024, endM, endD,
                                                                  endMinutes)});
                // Read in the reader's, the added columns too (a "Z" item has
                // no zone of its own).
                const std::string start = IcalDayMinutes(s.Writer, s.Reader, 2024, t.M, t.D, t.Minutes);
                // The end is converted from its own wall-clock time and not by adding 90 to the
                // converted start. A daylight change between the two would alter their distance in
                // the other zone, and the code has to convert the two ends separately as well.
                const std::string end = IcalDayMinutes(s.Writer, s.Reader, 2024, endM, endD, endMinutes);
                EXPECT_EQ(Columns(GetEventInfo(al, id, "use_tzid=1", false),
                                  {"evnstartdate", "evnstarttime", "evnenddate", "evnendtime", "evntimeformat"}),
                          std::vector<std::string>{start + "|" + end + "|Z"});
                // The same read again, now for the added columns. With format Z they repeat the
                // reader's times and _tzid names the reader's zone, so a client finds times and
                // zone name together.
                EXPECT_EQ(Columns(GetEventInfo(al, id, "use_tzid=1", false),
                                  {"_tzevnstartdate", "_tzevnstarttime", "_tzevnenddate", "_tzevnendtime", "_tzid"}),
                          std::vector<std::string>{start + "|" + end + "|" + s.Reader});
            }
        }
    }
}

TEST_P(GWEventsTest, OnlyTimedEventsOfTheShiftedFormatsMoveAndOnlyWhenAskedFor) {
    testing::TIcalZoneTable zones(EventZonePlaces);
    testing::TTestZone server("UTC0");
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    const std::string D = std::to_string(CalendarDay(2024, 1, 15));
    const std::string times = "EvnStartDate=" + D + "&EvnStartTime=600&EvnEndDate=" + D + "&EvnEndTime=660&";
    // Written by a session in New York (UTC-5 in January).
    const struct {
        const char* What;
        std::string Params;
        bool SessionZone;
        // The server runs on UTC, so the numbers can be followed by hand. New York's 600 is 10:00
        // EST, stored as 15:00 or 900. With Kolkata named as the zone, 600 less 330 gives 270. In
        // the last case the start comes from the zone column, 480 plus 300 is 780, while the end
        // has no zone column and is taken from the plain value, 660 plus 300 is 960.
        const char* Stored;  // EvnStartTime|EvnEndTime
    } writes[] = {
        {"shifted", "use_tzid=1&" + times, true, "900|960"},
        {"format L", "EvnTimeFormat=L&use_tzid=1&" + times, true, "900|960"},
        {"not asked", times, true, "600|660"},
        {"asked with 0", "use_tzid=0&" + times, true, "600|660"},
        {"no session zone", "use_tzid=1&" + times, false, "600|660"},
        {"another format", "EvnTimeFormat=F&use_tzid=1&" + times, true, "600|660"},
        {"all-day", "use_tzid=1&EvnStartDate=" + D + "&EvnStartTime=-1&EvnEndDate=" + D + "&EvnEndTime=-1&", true,
         "-1|-1"},
        // The caller names its zone for a local time; the "_TZ" values are
        // the times it means.
        {"named zone", "EvnTimeFormat=L&use_tzid=1&_TZID=Asia%2FKolkata&" + times, true, "270|330"},
        {"zone columns", "use_tzid=1&" + times + "_TZEvnStartDate=" + D + "&_TZEvnStartTime=480&", true, "780|960"},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.What);
        SetSessionZone(*Jo, "America/New_York");
        // Has to follow SetSessionZone, which always switches the zone on. The case without a
        // session zone thus keeps New York in TZ and differs only in this flag.
        Jo->IsTZ = w.SessionZone;
        const std::string id = AddEventInfo(cal, w.Params, "", "", "");
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(Rows("SELECT EvnStartDate, EvnStartTime, EvnEndTime FROM Event WHERE EVN_ID = " + QuoteSQLString(id)),
                  std::vector<std::string>{D + "|" + w.Stored});
        // An update is shifted as a new event is.
        EXPECT_EQ(AddEventInfo(cal, w.Params, id, "", ""), id);
        // The same values as after the insert: the conversion starts from the times sent with the
        // call and not from those in the row. If it worked on the stored row, a second write would
        // turn 900 into 1200.
        EXPECT_EQ(Rows("SELECT EvnStartTime, EvnEndTime FROM Event WHERE EVN_ID = " + QuoteSQLString(id)),
                  std::vector<std::string>{w.Stored});
    }
    // Read by a session in Kolkata (UTC+5:30).
    const std::string stored = "EvnStartDate=" + D + "&EvnStartTime=600&EvnEndDate=" + D + "&EvnEndTime=660&";
    // The row always holds 600 and 660, and a shifted read adds Kolkata's 330 minutes to give 930
    // and 990. An event without a format is shifted but gets no added columns. Format L comes back
    // as Z here because the item has no zone of its own, whereas without a session zone it stays L
    // and unshifted.
    const struct {
        const char* What;
        std::string Params;
        const char* Options;
        bool SessionZone;
        const char* Read;  // evnstarttime|evnendtime|evntimeformat|_tzevnstarttime|_tzid
    } reads[] = {
        {"shifted", stored, "use_tzid=1", true, "930|990||?|?"},
        {"format Z", "EvnTimeFormat=Z&" + stored, "use_tzid=1", true, "930|990|Z|930|Asia/Kolkata"},
        // A local time without a zone of its own is given in the session's.
        {"format L", "EvnTimeFormat=L&" + stored, "use_tzid=1", true, "930|990|Z|930|Asia/Kolkata"},
        {"not asked", "EvnTimeFormat=Z&" + stored, "", true, "600|660|Z|?|?"},
        {"no session zone", "EvnTimeFormat=L&" + stored, "use_tzid=1", false, "600|660|L|?|?"},
        {"another format", "EvnTimeFormat=F&" + stored, "use_tzid=1", true, "600|660|F|?|?"},
        {"all-day", "EvnStartDate=" + D + "&EvnStartTime=-1&EvnEndTime=-1&", "use_tzid=1", true, "-1|-1||?|?"},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.What);
        // The event is written with the zone switched off, so 600 goes into the row as server
        // time. The zone is set only afterwards, for the read that is being tested.
        Jo->IsTZ = false;
        const std::string id = AddEvent(cal, r.Params);
        SetSessionZone(*Jo, "Asia/Kolkata");
        Jo->IsTZ = r.SessionZone;
        EXPECT_EQ(Columns(GetEventInfo(cal, id, r.Options, false),
                          {"evnstarttime", "evnendtime", "evntimeformat", "_tzevnstarttime", "_tzid"}),
                  std::vector<std::string>{r.Read});
    }
}

TEST_P(GWEventsTest, AStoredLocalTimeIsReadInTheSessionsZoneWithItsOwnZoneBeside) {
    testing::TIcalZoneTable zones(EventZonePlaces);
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    std::string attribute;
    for (const TServerZone& server : ServerZones) {
        testing::TTestZone zone(server.Rule);
        // 10:00 in New York, in winter and in summer, kept as server time with
        // New York as the item's zone; read from Kolkata.
        for (const int month : {1, 7}) {
            SCOPED_TRACE(std::string(server.What) + " month " + std::to_string(month));
            int32_t day = 0, minutes = 0;
            // Works out what the server would have stored for 10:00 in New York. The day can
            // change as well: with the Sydney server, 10:00 on January 15 is 02:00 on January 16,
            // which is why the day is taken from the result and not from the loop.
            testing::IcalConvert("America/New_York", server.Place, 2024, month, 15, 10, 0, day, minutes);
            Jo->IsTZ = false;
            const std::string id = AddEvent(cal, "EvnTimeFormat=L&EvnStartDate=" + std::to_string(day) +
                                                     "&EvnStartTime=" + std::to_string(minutes) + "&EvnEndDate=" +
                                                     std::to_string(day) + "&EvnEndTime=" + std::to_string(minutes) +
                                                     "&");
            // The item's own zone is kept apart from the event row, as versit text in an attribute
            // named "tz". It is written after the event because it needs the event's id, and
            // before the read because that is where the zone is looked up.
            WriteItemAttribute(*Jo, id, "tz", attribute, {}, "",
                               TimeZoneToVersit(testing::TIcalZoneTable::Zone("America/New_York"), vf8bit));
            ASSERT_FALSE(attribute.empty());
            SetSessionZone(*Jo, "Asia/Kolkata");
            const std::string kolkata = IcalDayMinutes("America/New_York", "Asia/Kolkata", 2024, month, 15, 600);
            const std::string newYork = DayMinutesText(CalendarDay(2024, month, 15), 600);
            // Two zones in one row. The main columns are in the session's zone, 20:30 in January
            // and 19:30 in July, and the format is reported as Z to match. The added columns give
            // 10:00 in both months together with the item's zone. Start and end are equal because
            // the event was stored without length.
            EXPECT_EQ(Columns(GetEventInfo(cal, id, "use_tzid=1", false),
                              {"evntimeformat", "evnstartdate", "evnstarttime", "_tzevnstartdate", "_tzevnstarttime",
                               "_tzevnenddate", "_tzevnendtime", "_tzid"}),
                      std::vector<std::string>{"Z|" + kolkata + "|" + newYork + "|" + newYork + "|America/New_York"});
            // Read by a session in the server's own zone, a "Z" time stays as
            // stored, and so do its added columns.
            Exec("UPDATE Event SET EvnTimeFormat = 'Z' WHERE EVN_ID = " + QuoteSQLString(id));
            // The "tz" attribute is still there, but with format Z it is no longer used: _tzid now
            // names the session's place instead of New York. The server knows its zone only by
            // rule, the session by name, and the two must be found equal so that the times do not
            // move.
            SetSessionZone(*Jo, server.Place);
            EXPECT_EQ(Columns(GetEventInfo(cal, id, "use_tzid=1", false),
                              {"evnstartdate", "evnstarttime", "_tzevnstartdate", "_tzevnstarttime", "_tzid"}),
                      std::vector<std::string>{DayMinutesText(day, minutes) + "|" + DayMinutesText(day, minutes) +
                                               "|" + server.Place});
        }
    }
}

TEST_P(GWEventsTest, AnOccurrenceKeepsTheSeriesWallClockTimeAcrossADaylightChange) {
    testing::TIcalZoneTable zones(EventZonePlaces);
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    const struct {
        const char* ServerRule;
        const char* ServerPlace;
        const char* Item;  // the item's own zone
        int SeriesMonth, SeriesDay, OccurrenceMonth, OccurrenceDay;
        // Each case gives one wall-clock time for two dates on different sides of a daylight
        // change. With the UTC server, 09:00 in New York is 14:00 on January 10 and 13:00 on July
        // 10, yet the occurrence has to be reported as 540 on the later day too.
        int Minutes;  // the series' wall-clock start in the item's zone
    } cases[] = {
        {"UTC0", "Africa/Abidjan", "America/New_York", 1, 10, 7, 10, 540},
        {"IST-5:30", "Asia/Kolkata", "America/New_York", 1, 10, 7, 10, 540},
        // Both zones change, on other days.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin", "America/New_York", 3, 6, 3, 13, 540},
        {"PST8PDT,M3.2.0,M11.1.0", "America/Los_Angeles", "Europe/Berlin", 3, 13, 4, 3, 600},
        // And in opposite directions.
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "Australia/Sydney", "Europe/Berlin", 1, 10, 7, 10, 600},
    };
    std::string attribute;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Item) + " on " + c.ServerPlace);
        testing::TTestZone server(c.ServerRule);
        int32_t day = 0, minutes = 0;
        testing::IcalConvert(c.Item, c.ServerPlace, 2024, c.SeriesMonth, c.SeriesDay, c.Minutes / 60, c.Minutes % 60,
                             day, minutes);
        // The occurrence's server time differs from the series': a daylight
        // change lies between them.
        int32_t occurrenceDay = 0, occurrenceMinutes = 0;
        testing::IcalConvert(c.Item, c.ServerPlace, 2024, c.OccurrenceMonth, c.OccurrenceDay, c.Minutes / 60,
                             c.Minutes % 60, occurrenceDay, occurrenceMinutes);
        // Makes sure the case tests something. If both dates had the same server time, simply
        // reusing the stored minutes would pass. With the Sydney server and Berlin as the item's
        // zone the gap is even two hours, 20:00 in January against 18:00 in July, since the two
        // zones change in opposite directions.
        EXPECT_NE(occurrenceMinutes, minutes);
        Jo->IsTZ = false;
        // The end lies an hour after the start on the same stored day. This needs a series that
        // ends before midnight in the server's zone, which the cases keep to; one that crossed it
        // would put more than 1439 minutes into the row.
        const std::string stored = DayMinutesText(day, minutes) + "|" + DayMinutesText(day, minutes + 60);
        const std::string id = AddEvent(cal, "EvnTimeFormat=L&EvnStartDate=" + std::to_string(day) + "&EvnStartTime=" +
                                                 std::to_string(minutes) + "&EvnEndDate=" + std::to_string(day) +
                                                 "&EvnEndTime=" + std::to_string(minutes + 60) + "&");
        WriteItemAttribute(*Jo, id, "tz", attribute, {}, "",
                           TimeZoneToVersit(testing::TIcalZoneTable::Zone(c.Item), vf8bit));
        // Kolkata must not show up in the result. When an occurrence day is asked for, the row's
        // own columns stay in server time and the added ones are in the item's zone, so the
        // session's zone only has to be present.
        SetSessionZone(*Jo, "Asia/Kolkata");
        const int32_t occurrence = CalendarDay(2024, c.OccurrenceMonth, c.OccurrenceDay);
        // The occurrence in the item's zone, at the series' wall-clock time;
        // the row's own columns stay as stored.
        EXPECT_EQ(Columns(GetEventInfo(cal, id, "use_tzid=1&_TZExpDate=" + std::to_string(occurrence), false),
                          {"evnstartdate", "evnstarttime", "evnenddate", "evnendtime", "_tzexpevnstartdate",
                           "_tzexpevnstarttime", "_tzexpevnenddate", "_tzexpevnendtime"}),
                  std::vector<std::string>{stored + "|" + DayMinutesText(occurrence, c.Minutes) + "|" +
                                           DayMinutesText(occurrence, c.Minutes + 60)});
    }
    // Stored days whose occurrence end no day number holds move nothing and
    // add nothing.
    Exec("UPDATE Event SET EvnStartDate = -2147483648, EvnEndDate = 2147483647");
    // The length would be 2147483647 minus -2147483648, which is 4294967295 days, and day 107 plus
    // that is beyond a 32-bit day number. The stored start must come back unchanged and the
    // occurrence column be absent. The update hits all rows, so any event will do.
    EXPECT_EQ(Columns(GetEventInfo(cal, Rows("SELECT EVN_ID FROM Event").front(), "use_tzid=1&_TZExpDate=107", false),
                      {"evnstartdate", "_tzexpevnstartdate"}),
              std::vector<std::string>{"-2147483648|?"});
}

// ---- Work of other units ---------------------------------------------------------------

TEST_P(GWEventsTest, TheStandInsAnswerAsTheirUnitsDoAndInstalledOnesAreCalled) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    const std::string files = Open(*Jo, "g1", "Files", 2, "F", true);
    // Set by hand on the opened entry to mark the folder as one kept in the file system. The flag
    // belongs to this entry, and without it the listings below would never call the refresh hook.
    Jo->GroupSessions[static_cast<size_t>(IndexOf(*Jo, files))].FolderFilesPath = true;
    const std::string id = AddEvent(cal, "EvnTitle=A&EvnStartTime=60&EvnTimeFormat=L&");
    // Nothing installed: nothing imported.
    EXPECT_EQ(AddEventCalendar(cal, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "", ""), "");
    EXPECT_EQ(Jo->LastError, 4);
    static std::vector<std::string> calls;
    calls.clear();
    TEventHooks hooks;
    // The index is passed by reference and names the entry in the session's GroupSessions, so the
    // hook can tell which folder it was called for. It records the folder name only and changes
    // nothing.
    hooks.RefreshFilesFolder = [](TGWSessionObject& S, int32_t& Index) {
        calls.push_back("refresh " + S.GroupSessions[static_cast<size_t>(Index)].GroupFolder);
    };
    hooks.ImportCalendar = [](std::string_view, std::string_view ItemID, std::string_view Text, std::string_view) {
        calls.push_back("import " + std::string(ItemID) + " " + std::to_string(Text.size()));
        return std::string("imported");
    };
    SetEventHooks(hooks);
    // The import returns exactly what the hook returns. The hook is given the item id and the
    // calendar text unchanged; the two lines with their line ends are 17 and 15 characters long,
    // hence the 32 recorded below.
    EXPECT_EQ(AddEventCalendar(cal, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", id, ""), "imported");
    // Only a file-system folder is refreshed, and not when told so.
    GetEventList(files, "", "", "", 0);
    GetEventList(files, "", "", "", EventListNoRefresh);
    GetEventList(cal, "", "", "", 0);
    // Three listings lead to one refresh. The second is held back by its flag, and the calendar is
    // not a file-system folder.
    EXPECT_EQ(calls, (std::vector<std::string>{"import " + id + " 32", "refresh Files"}));
}

TEST_P(GWEventsTest, TagsOfAnEventAreWrittenAsAnEventWrite) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    const std::string files = Open(*Jo, "g1", "Files", 2, "F", true);
    const std::string id = AddEventInfo(cal, "EvnTitle=A&", "", ";NOW=1000", "");
    const std::string locked = AddEvent(files, "EvnTitle=L&EvnClass=F&");
    // The lock is held by o2 while Jo sets the tags, and it counts here because the item is in a
    // files folder. The lock is set after the item is created, since Jo's own write would
    // otherwise be the one refused.
    Exec("UPDATE Event SET EvnLockOWN_ID = 'o2' WHERE EVN_ID = " + QuoteSQLString(locked));
    // Tags are stored in EvnType, and storing them is an ordinary update: the edit counter of A
    // goes from 0 to 1. For the locked item both the empty EvnType and the counter 0 show that the
    // write was turned away as a whole.
    SetItemTags(cal, id, "Red", "");
    SetItemTags(files, locked, "Red", "");
    // The write carries the record stamps; a locked item keeps its text.
    EXPECT_EQ(Rows("SELECT EvnTitle, EvnType, Evn_EditCounter FROM Event ORDER BY EvnTitle"),
              (std::vector<std::string>{"A|Red|1", "L||0"}));
}

TEST_P(GWEventsTest, ItemOperationsFollowTheKindOfTheFolder) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    const std::string contacts = Open(*Jo, "g1", "Contacts", 2, "C", true);
    const std::string event = AddEvent(cal, "EvnTitle=Meet&");
    const std::string contact = AddContactInfo(contacts, "ItmClassifyAs=Ann&", "", "");
    ASSERT_FALSE(contact.empty());
    TGroupRights full;
    SetGroupRights(full, 2, true);
    // The first entry of a session stands for its own group and not for a folder. Asked through
    // it, both the list and the read of an existing event give no rows.
    const std::string group = Jo->GroupSessions.front().GroupSessionID;
    const struct {
        const std::string* Entry;
        const std::string* Item;
        const char* Column;
        std::vector<std::string> Rows;
    } cases[] = {
        {&cal, &event, "evntitle", {"Meet"}},
        {&contacts, &contact, "itmclassifyas", {"Ann"}},
        // The group itself holds no items of its own.
        {&group, &event, "evntitle", {}},
    };
    // List and single read have to agree on the table: a calendar answers from Event, a contacts
    // folder from ContactItem, with the column names of that table. Reading the wrong one would
    // leave the expected column out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Column);
        EXPECT_EQ(Columns(GetItemList(*c.Entry, "", "", ""), {c.Column}), c.Rows);
        EXPECT_EQ(Columns(GetItemInfo(*c.Entry, *c.Item, ""), {c.Column}), c.Rows);
    }
    EXPECT_EQ(GetItemIDList(contacts, "", "", "C", ""), std::vector<std::string>{contact});
    EXPECT_EQ(GetItemIDList(contacts, "", "", "", ""), std::vector<std::string>{contact});
    EXPECT_EQ(GetItemIDList(cal, "", "", "E", ""), std::vector<std::string>{event});
    // The trash holds both kinds: each item is read from its own table.
    const std::string trash = Open(*Jo, "g1", "@@trash@@", 2, "U", true);
    // The items are moved by changing their folder column directly, so each keeps its id and its
    // table. The trash entry is opened with kind "U" and has to find both.
    Exec("UPDATE Event SET EvnFolder = '@@trash@@'");
    Exec("UPDATE ContactItem SET ItmFolder = '@@trash@@'");
    std::vector<std::string> both = {event, contact};
    std::sort(both.begin(), both.end());
    // Ids are generated, so the order in which the two kinds come back says nothing. Both lists
    // are sorted before they are compared.
    std::vector<std::string> listed = GetItemIDList(trash, "", "", "U", "");
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, both);
    EXPECT_EQ(Columns(GetItemInfo(trash, event, ""), {"evntitle"}), std::vector<std::string>{"Meet"});
    EXPECT_EQ(Columns(GetItemInfo(trash, contact, ""), {"itmclassifyas"}), std::vector<std::string>{"Ann"});
}

// ---- Online meetings ---------------------------------------------------------------------

TEST_P(GWEventsTest, AMeetingActionWithTheStoreOffStillWritesTheEvent) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    const std::string id = AddEventInfo(cal, "EvnTitle=Call&EvnNote=agenda&meeting_action=create&", "", "", "");
    ASSERT_FALSE(id.empty());
    // A failed meeting action does not undo the write. The caller gets the id and finds the reason
    // in LastError, so an id in hand does not mean that a meeting was made.
    EXPECT_EQ(Jo->LastError, MeetingErrorOff);
    // A meeting id is planted so that the delete has something to act on. With the store off the
    // meeting cannot be removed, and the event must keep its reference to it while the title sent
    // in the same call is still changed.
    Exec("UPDATE Event SET EvnMeetingId = 'm-old'");
    EXPECT_EQ(AddEventInfo(cal, "EvnTitle=Call2&meeting_action=delete&", id, "", ""), id);
    EXPECT_EQ(Jo->LastError, MeetingErrorOff);
    EXPECT_EQ(Rows("SELECT EvnTitle, EvnNote, EvnMeetingId FROM Event"),
              std::vector<std::string>{"Call2|agenda|m-old"});
}

TEST_P(GWEventsTest, AMeetingMadeForANewEventIsTiedToItAndDescribedInItsNote) {
    static std::vector<std::string> requests;
    requests.clear();
    TEventHooks hooks;
    // Answers as the meeting store does, with a parameter text holding the new meeting's id and
    // its description. The id goes into EvnMeetingId and the description into the note; the
    // request is kept for the checks below.
    hooks.SaveMeeting = [](TGWSessionObject&, std::string_view Request, std::string_view, int32_t&) {
        requests.push_back(std::string(Request));
        return std::string("id=m-7&information_body=Join here&");
    };
    hooks.DeleteMeeting = [](TGWSessionObject&, std::string_view MeetingID, int32_t&) {
        requests.push_back("delete " + std::string(MeetingID));
        return true;
    };
    SetEventHooks(hooks);
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    const struct {
        // Three ways for the description to reach the note. Without a note it becomes the note.
        // Where the note contains %Meeting.Desc%, written here with %25 for the percent signs, it
        // is put in that place. Otherwise it is added on a new line after the existing text.
        const char* Note;  // parameter text of EvnNote, or none
        const char* Stored;
    } cases[] = {
        {nullptr, "Join here"},
        {"See %25Meeting.Desc%25 below", "See Join here below"},
        {"agenda", "agenda\r\nJoin here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Stored);
        requests.clear();
        std::string params = "EvnTitle=M&meeting_action=1&";
        if (c.Note) params += std::string("EvnNote=") + c.Note + "&";
        const std::string id = AddEventInfo(cal, params, "", "", "");
        ASSERT_FALSE(id.empty());
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].find("type=conference&organizer=jo%40example.com&"), std::string::npos)
            << requests[0];
        // The request already carries the id of the event being created, so the id is settled
        // before the meeting is made. This lets the meeting refer to its event even though the
        // event is new.
        EXPECT_NE(requests[0].find("&eventid=" + id), std::string::npos) << requests[0];
        EXPECT_EQ(Rows("SELECT EvnNote, EvnMeetingId FROM Event WHERE EVN_ID = " + QuoteSQLString(id)),
                  std::vector<std::string>{std::string(c.Stored) + "|m-7"});
        // An event with a meeting gets no second one; deleting clears it.
        EXPECT_EQ(AddEventInfo(cal, "EvnTitle=M2&meeting_action=create&", id, "", ""), id);
        EXPECT_EQ(AddEventInfo(cal, "meeting_action=delete&", id, "", ""), id);
        EXPECT_EQ(requests.back(), "delete m-7");
        // Counts the save and the delete, two requests in all. The create action sent for the
        // existing event in between updated the event but asked for no meeting, because it already
        // had one.
        EXPECT_EQ(requests.size(), 2u);
        EXPECT_EQ(Rows("SELECT EvnMeetingId FROM Event WHERE EVN_ID = " + QuoteSQLString(id)),
                  std::vector<std::string>{""});
    }
    EXPECT_EQ(GetEventMeetingIDs(cal, ""), std::vector<std::string>{});
    // All meetings were deleted in the loop, so the first list is empty. The condition matches one
    // event only, the one made without a note; the other notes contain more than the description.
    // The list then holds that single id, and a filter that matches nothing empties it again.
    Exec("UPDATE Event SET EvnMeetingId = 'm-1' WHERE EvnNote = 'Join here'");
    EXPECT_EQ(GetEventMeetingIDs(cal, ""), std::vector<std::string>{"m-1"});
    EXPECT_EQ(GetEventMeetingIDs(cal, "EvnNote = 'x'"), std::vector<std::string>{});
}

// ---- Item locks --------------------------------------------------------------------------

TEST_P(GWEventsTest, ItemsOfAFilesFolderAreChangedOnlyByTheirLockHolder) {
    // Jo's files folder, and the same folder through a ticket session whose
    // ticket Al issued and one whose ticket names no issuer.
    const std::string files = Open(*Jo, "g1", "Files", 2, "F", true);
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    TGWSessionRef ticket = CreateGWSession();
    ASSERT_TRUE(ticket);
    // A ticket session has no owner of its own to compare with the lock. Whose lock it may pass
    // depends on the entry: the issuer of its ticket, or the owner of the group where no issuer is
    // named.
    ticket->Anonymous = true;
    const std::string byAl = Open(*ticket, "g1", "Files", 2, "F", false);
    const std::string byNobody = Open(*ticket, "g1", "Files", 2, "F", false);
    ticket->GroupSessions[static_cast<size_t>(IndexOf(*ticket, byAl))].TicketIssuer = "o2";
    // Gives group g1 an owner. The entry without an issuer falls back to this row, so the two
    // cases using it expect o1 to pass and o2 to be refused.
    Exec("INSERT INTO EventGroup (GRP_ID, GRPOWN_ID) VALUES ('g1', 'o1')");
    const struct {
        const char* Name;
        TGWSessionObject* Session;
        const std::string* Entry;
        const char* LockOwner;
        bool Allowed;
    } cases[] = {
        {"unlocked", Jo.Get(), &files, "", true},
        {"locked by the caller", Jo.Get(), &files, "o1", true},
        {"locked by another", Jo.Get(), &files, "o2", false},
        {"a calendar ignores the lock", Jo.Get(), &cal, "o2", true},
        {"ticket of the lock holder", ticket.Get(), &byAl, "o2", true},
        {"ticket of another", ticket.Get(), &byAl, "o1", false},
        {"ticket without issuer: the group's owner", ticket.Get(), &byNobody, "o1", true},
        {"ticket without issuer, locked by another", ticket.Get(), &byNobody, "o2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Exec("DELETE FROM Event");
        // The event is written through Jo's own entry even when the case is about the ticket, so
        // every case starts from the same kind of row. The ticket session is used only for the
        // operations under test.
        const std::string entry = *c.Entry == cal ? cal : files;
        const std::string id = AddEventInfo(entry, entry == cal ? "EvnTitle=Doc&" : "EvnTitle=Doc&EvnClass=F&", "", "", "");
        ASSERT_FALSE(id.empty());
        // Lock owner and mask are put straight into the row after the event exists. An empty owner
        // means unlocked, whatever the mask says, as the first case shows with the same mask of 3.
        Exec(std::string("UPDATE Event SET EvnLockOWN_ID = '") + c.LockOwner + "', EvnLockAppMask = 3");
        // The index is looked up in the session of the case, because Jo and the ticket session
        // each have their own list of entries and the same folder can stand at different places in
        // them.
        const int32_t index = IndexOf(*c.Session, *c.Entry);
        EXPECT_EQ(CanModifyItem(*c.Session, index, id), c.Allowed);
        std::string hash, owner;
        int64_t mask = 0;
        // Reading the lock is allowed in every case, also to a caller who may not change the item.
        // That is how a client can find out who holds it.
        EXPECT_TRUE(GetItemLock(*c.Session, index, id, hash, mask, owner));
        EXPECT_EQ(owner, c.LockOwner);
        EXPECT_EQ(mask, 3);
        EXPECT_EQ(AddEventInfo(*c.Entry, "EvnTitle=Changed&", id, "", "") == id, c.Allowed);
        if (!c.Allowed) {
            EXPECT_EQ(c.Session->LastError, 12);
            // A touch writes no column, yet it is refused with 12 like a real change, so a caller
            // who does not hold the lock cannot announce the item as changed either.
            EXPECT_EQ(AddEventInfo(*c.Entry, "", id, "", ""), "");
            EXPECT_EQ(c.Session->LastError, 12);
            // The extra assignments of the lock's own work pass the lock.
            EXPECT_EQ(AddEventInfo(*c.Entry, "EvnTitle=Kept&", id, ";XPARAMS=EvnLockHash%3Dh%26", ""), id);
            // With XPARAMS present the ordinary parameter is written too, so the title becomes
            // "Kept" next to the lock hash. The edit counter stays at 0, as it does for other
            // writes with XPARAMS.
            EXPECT_EQ(Rows("SELECT EvnTitle, EvnLockHash, Evn_EditCounter FROM Event"),
                      std::vector<std::string>{"Kept|h|0"});
        } else {
            EXPECT_EQ(Rows("SELECT EvnTitle FROM Event"), std::vector<std::string>{"Changed"});
        }
    }
    // The remaining checks are about missing items: an empty id can never be modified, even by an
    // administrator of the folder, and an unknown id has no lock owner to report.
    EXPECT_FALSE(CanModifyItem(*Jo, IndexOf(*Jo, files), ""));
    std::string owner;
    EXPECT_FALSE(GetItemLockOwner(*Jo, IndexOf(*Jo, files), "no-such-item", owner));
    EXPECT_FALSE(IsLockHolder(*Jo, IndexOf(*Jo, files), "", 2));
}

TEST_P(GWEventsTest, AContactLockedByAnotherIsNotDeleted) {
    const std::string files = Open(*Jo, "g1", "Files", 2, "F", true);
    const struct {
        const char* LockOwner;
        bool Deleted;
    } cases[] = {{"o2", false}, {"o1", true}, {"", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.LockOwner);
        // The contact is inserted by SQL, which allows a chosen id and a lock from the start.
        // Contacts keep the lock owner in ITMLOCKOWN_ID, a column of their own table, but the rule
        // is the one for events in a files folder.
        Exec(std::string("INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmFolder, ITMLOCKOWN_ID) "
                         "VALUES ('c1', 'g1', 'o1', 'Files', '") +
             c.LockOwner + "')");
        EXPECT_EQ(DeleteContact(files, "c1", false, ";NORECOVERY"), c.Deleted);
        if (!c.Deleted) {
            EXPECT_EQ(Jo->LastError, 12);
        }
        EXPECT_EQ(Count("ContactItem"), c.Deleted ? 0 : 1);
        // Clears the row that a refused deletion leaves behind, since the next case inserts the
        // same id again.
        Exec("DELETE FROM ContactItem");
    }
}

// ---- Reminders, attendees, recurrence and exceptions ----------------------------------------

TEST_P(GWEventsTest, SubRecordsAreTiedToTheirEventAndReadBack) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    const std::string a = AddEvent(cal, "EvnTitle=A&");
    const std::string b = AddEvent(cal, "EvnTitle=B&");
    const std::string r1 = AddEventReminder(cal, a, "RmnMinutesBefore=10&", "");
    const std::string r2 = AddEventReminder(cal, a, "RmnMinutesBefore=20&", "");
    const std::string rb = AddEventReminder(cal, b, "RmnMinutesBefore=30&", "");
    const std::string c1 = AddEventAttendee(cal, a, "CntEmail=x%40y.test&CntRole=R&", "");
    ASSERT_FALSE(r1.empty() || r2.empty() || rb.empty() || c1.empty());
    // The ids are generated, so which reminder comes first is unknown. Sorting the expected rows
    // puts them in the order in which the result is compared.
    std::vector<std::string> tied = {r1 + "|" + a + "|10", r2 + "|" + a + "|20"};
    std::sort(tied.begin(), tied.end());
    EXPECT_EQ(Columns(GetEventReminders(cal, a), {"rmn_id", "rmnevn_id", "rmnminutesbefore"}), tied);
    EXPECT_EQ(Jo->LastError, 4);
    EXPECT_EQ(Columns(GetEventAttendees(cal, a), {"cntevn_id", "cntemail"}),
              std::vector<std::string>{a + "|x@y.test"});
    EXPECT_EQ(Columns(GetEventAttendees(cal, b), {"cntemail"}), std::vector<std::string>{});
    // Updates reach the event's own row only, and keep it tied.
    EXPECT_EQ(AddEventReminder(cal, a, "RmnMinutesBefore=11&", r1), r1);
    // The reminder exists but belongs to B, so naming A as its event finds nothing to update. The
    // result is empty and B's reminder keeps its 30 minutes.
    EXPECT_EQ(AddEventReminder(cal, a, "RmnMinutesBefore=99&", rb), "");
    EXPECT_EQ(Rows("SELECT RmnMinutesBefore FROM EventReminder WHERE RMN_ID = " + QuoteSQLString(rb)),
              std::vector<std::string>{"30"});
    // With a reminder id only that one is deleted; with an empty id, as in the next call, all
    // reminders of the event are. B's reminder survives both.
    EXPECT_TRUE(DeleteEventReminders(cal, a, r2));
    EXPECT_EQ(Columns(GetEventReminders(cal, a), {"rmnminutesbefore"}), std::vector<std::string>{"11"});
    EXPECT_TRUE(DeleteEventReminders(cal, a, ""));
    EXPECT_TRUE(DeleteEventAttendees(cal, a, ""));
    EXPECT_EQ(Rows("SELECT RMNEVN_ID FROM EventReminder"), std::vector<std::string>{b});
    EXPECT_EQ(Count("EventContact"), 0);

    // A rule, its exceptions, and its replacement.
    EXPECT_EQ(GetEventRecurrence(cal, a), "");
    // An event without a rule is a normal answer and not an error: the result is empty, but
    // LastError is 4, the value successful calls leave.
    EXPECT_EQ(Jo->LastError, 4);
    const std::string rule = SetEventRecurrence(cal, a, "RcrDayRepetition=1&RcrCount=5&", "");
    ASSERT_FALSE(rule.empty());
    EXPECT_EQ(Rows("SELECT EVNRCR_ID FROM Event WHERE EVN_ID = " + QuoteSQLString(a)),
              std::vector<std::string>{rule});
    const std::string x1 = AddRecurrenceException(cal, rule, "ExpDate=101&", "");
    // This exception names an event that takes the place of the occurrence, while the first one
    // merely drops its day. The column name may be written in either case, expEvnID here and
    // ExpEvnID in another test.
    const std::string x2 = AddRecurrenceException(cal, rule, "ExpDate=102&expEvnID=" + b + "&", "");
    ASSERT_FALSE(x1.empty() || x2.empty());
    EXPECT_EQ(Columns(GetRecurrenceExceptions(cal, rule), {"exprcr_id", "expdate", "expevnid"}),
              (std::vector<std::string>{rule + "|101|", rule + "|102|" + b}));
    EXPECT_EQ(Columns(GetEventRecurrence(cal, a), {"rcr_id", "rcrcount"}), std::vector<std::string>{rule + "|5"});
    // With its id the rule is updated in place.
    EXPECT_EQ(SetEventRecurrence(cal, a, "RcrCount=7&", rule), rule);
    EXPECT_EQ(Columns(GetEventRecurrence(cal, a), {"rcr_id", "rcrcount"}), std::vector<std::string>{rule + "|7"});
    // Updating the rule under its own id leaves its exceptions alone. They hang on the rule id,
    // which has not changed.
    EXPECT_EQ(Count("EventException"), 2);
    // Without it the old rule goes with its exceptions.
    const std::string next = SetEventRecurrence(cal, a, "RcrWeekRepetition=1&", "");
    // Without a rule id the call replaces: the old rule and its two exceptions are deleted, a rule
    // with a new id is made, and the event is pointed at it. Exceptions are not carried over, so a
    // caller who wants to keep them has to pass the id.
    ASSERT_FALSE(next.empty());
    EXPECT_NE(next, rule);
    EXPECT_EQ(Rows("SELECT RCR_ID FROM EventRecurrence"), std::vector<std::string>{next});
    EXPECT_EQ(Count("EventException"), 0);
    EXPECT_EQ(Rows("SELECT EVNRCR_ID FROM Event WHERE EVN_ID = " + QuoteSQLString(a)),
              std::vector<std::string>{next});
    ASSERT_FALSE(AddRecurrenceException(cal, next, "ExpDate=5&", "").empty());
    // Keeping the link leaves the event pointing at no rule.
    EXPECT_TRUE(DeleteEventRecurrence(cal, a, true));
    EXPECT_EQ(Count("EventRecurrence") + Count("EventException"), 0);
    EXPECT_EQ(Rows("SELECT EVNRCR_ID FROM Event WHERE EVN_ID = " + QuoteSQLString(a)),
              std::vector<std::string>{next});
    // No rule is left at this point, and the call still succeeds: it clears the link that the call
    // before had kept. Deleting the recurrence can therefore be repeated without an error.
    EXPECT_TRUE(DeleteEventRecurrence(cal, a, false));
    EXPECT_EQ(Rows("SELECT EVNRCR_ID FROM Event WHERE EVN_ID = " + QuoteSQLString(a)),
              std::vector<std::string>{""});
    // The event that replaced an occurrence stays.
    EXPECT_EQ(Count("Event"), 2);
}

TEST_P(GWEventsTest, SubRecordRightsFollowTheEventsOwner) {
    const std::string al = Open(*Al, "g2", "Calendar", 2, "E", true);
    // Read and insert only: no Delete, no Modify.
    const std::string inserter = Open(*Jo, "g2", "Calendar", 3, "E", false);
    const std::string reader = Open(*Jo, "g2", "Calendar", 0, "E", false);
    // Written by Jo, so Jo owns it although it is in Al's calendar. The other event is Al's, and
    // the two lead to opposite results through the same entries.
    const std::string mine = AddEvent(inserter, "EvnTitle=Mine&");
    const std::string theirs = AddEvent(al, "EvnTitle=Theirs&");
    // Both rules are set up by the administrator, so that each event has one before the rights of
    // the lesser entries are tried.
    const std::string myRule = SetEventRecurrence(al, mine, "RcrDayRepetition=1&", "");
    const std::string theirRule = SetEventRecurrence(al, theirs, "RcrDayRepetition=1&", "");
    ASSERT_FALSE(myRule.empty() || theirRule.empty());
    const struct {
        const char* Name;
        const std::string* Event;
        const std::string* Rule;
        bool Allowed;
    } cases[] = {{"own event", &mine, &myRule, true}, {"another's event", &theirs, &theirRule, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The reader writes sub-records of the own event only.
        EXPECT_EQ(!AddEventReminder(reader, *c.Event, "RmnMinutesBefore=5&", "").empty(), c.Allowed);
        EXPECT_EQ(!AddEventAttendee(reader, *c.Event, "CntEmail=a&", "").empty(), c.Allowed);
        // A change of the own event first (it asks whose that event is): the
        // exception's right must not follow the last item asked about.
        ASSERT_EQ(AddEventInfo(inserter, "EvnLocation=x&", mine, "", ""), mine);
        EXPECT_EQ(!AddRecurrenceException(inserter, *c.Rule, "ExpDate=3&", "").empty(), c.Allowed);
        // A refusal has to come from the rights, code 3, and not from an id that was not found,
        // code 5. The rule exists in the folder in both cases.
        if (!c.Allowed) {
            EXPECT_EQ(Jo->LastError, 3);
        }
        ASSERT_EQ(AddEventInfo(inserter, "EvnLocation=x&", mine, "", ""), mine);
        EXPECT_EQ(!AddRecurrenceException(inserter, *c.Rule, "ExpDate=4&ExpEvnID=x&", "").empty(), c.Allowed);
        EXPECT_EQ(!SetEventRecurrence(reader, *c.Event, "RcrCount=2&", *c.Rule).empty(), c.Allowed);
        EXPECT_EQ(DeleteEventReminders(inserter, *c.Event, ""), c.Allowed);
        EXPECT_EQ(DeleteEventAttendees(inserter, *c.Event, ""), c.Allowed);
        EXPECT_EQ(DeleteEventRecurrence(inserter, *c.Event, false), c.Allowed);
        if (!c.Allowed) {
            EXPECT_EQ(Jo->LastError, 3);
        }
    }
    // The administrator needs no ownership; an exception needs only Delete,
    // a replacing one Modify.
    EXPECT_FALSE(AddRecurrenceException(al, theirRule, "ExpDate=9&", "").empty());
    // The count is still 0, so the refused attempt to set it to 2 changed nothing. In the same way
    // day 9, added by the administrator, is the only exception of this rule; days 3 and 4 were
    // refused.
    EXPECT_EQ(Rows("SELECT RcrCount FROM EventRecurrence WHERE RCR_ID = " + QuoteSQLString(theirRule)),
              std::vector<std::string>{"0"});
    EXPECT_EQ(Rows("SELECT ExpDate FROM EventException WHERE EXPRCR_ID = " + QuoteSQLString(theirRule)),
              std::vector<std::string>{"9"});
    // For the own event both exceptions were accepted. They went when the inserter deleted the
    // rule in the last step of that case.
    EXPECT_EQ(Count("EventException WHERE EXPRCR_ID = " + QuoteSQLString(myRule)), 0);
    // An empty id is reported as 5 and not as 3: there is no event whose owner could be asked, so
    // the question of rights does not arise.
    EXPECT_EQ(AddEventReminder(reader, "", "RmnMinutesBefore=5&", ""), "");
    EXPECT_EQ(Jo->LastError, 5);
    EXPECT_EQ(AddRecurrenceException(reader, "", "ExpDate=5&", ""), "");
    EXPECT_EQ(Jo->LastError, 5);
}

TEST_P(GWEventsTest, AFoldersSubRecordsAreDeletedForTheEventsAFilterSelects) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    const std::string tasks = Open(*Jo, "g1", "Tasks", 2, "T", true);
    const std::string a = AddEvent(cal, "EvnTitle=A&");
    const std::string b = AddEvent(cal, "EvnTitle=B&");
    const std::string t = AddEvent(tasks, "EvnTitle=T&EvnClass=T&");
    // Each event gets a full set of sub-records, written through the entry of its own folder,
    // because an event is not reachable through another. The task serves as the control: none of
    // the deletions below, which name the Calendar folder, may touch it.
    for (const std::string* e : {&a, &b, &t}) {
        ASSERT_FALSE(AddEventReminder(*e == t ? tasks : cal, *e, "RmnMinutesBefore=1&", "").empty());
        ASSERT_FALSE(AddEventAttendee(*e == t ? tasks : cal, *e, "CntEmail=a&", "").empty());
        const std::string rule = SetEventRecurrence(*e == t ? tasks : cal, *e, "RcrDayRepetition=1&", "");
        ASSERT_FALSE(AddRecurrenceException(*e == t ? tasks : cal, rule, "ExpDate=3&", "").empty());
    }
    const int32_t index = IndexOf(*Jo, cal);
    EXPECT_TRUE(DeleteFolderEventReminders(*Jo, index, "g1", "EvnTitle = 'A'", "Calendar"));
    // An empty filter selects every event of the folder, so A and B both lose their attendees and
    // only the task's is left. The two calls with a filter reach one event each.
    EXPECT_TRUE(DeleteFolderEventAttendees(*Jo, index, "g1", "", "Calendar"));
    EXPECT_TRUE(DeleteFolderEventRecurrences(*Jo, index, "g1", "EvnTitle = 'B'", "Calendar"));
    // A filter the guard refuses deletes nothing.
    EXPECT_FALSE(DeleteFolderEventReminders(*Jo, index, "g1", "1=1 /* x */", "Calendar"));
    const auto of = [](const std::string& SQL) {
        std::vector<std::string> r = Rows(SQL);
        std::sort(r.begin(), r.end());
        return r;
    };
    std::vector<std::string> keep = {b, t};
    std::sort(keep.begin(), keep.end());
    EXPECT_EQ(of("SELECT RMNEVN_ID FROM EventReminder"), keep);
    EXPECT_EQ(of("SELECT CNTEVN_ID FROM EventContact"), std::vector<std::string>{t});
    keep = {a, t};
    std::sort(keep.begin(), keep.end());
    // B is missing from this list because deleting its rule also cleared its link. The counts
    // below agree: of three rules and three exceptions, the one of each that belonged to B is
    // gone.
    EXPECT_EQ(of("SELECT EVN_ID FROM Event WHERE EVNRCR_ID <> ''"), keep);
    EXPECT_EQ(Count("EventRecurrence"), 2);
    EXPECT_EQ(Count("EventException"), 2);
}

// ---- Stale and foreign ids, hostile filters ---------------------------------------------

TEST_P(GWEventsTest, StaleAndForeignIdsReachNoRowOutsideTheFolder) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    const std::string tasks = Open(*Jo, "g1", "Tasks", 2, "T", true);
    const std::string al = Open(*Al, "g2", "Calendar", 2, "E", true);
    const std::string other = AddEvent(tasks, "EvnTitle=OtherFolder&EvnClass=T&");
    const std::string foreign = AddEvent(al, "EvnTitle=Foreign&");
    const std::string otherRule = SetEventRecurrence(tasks, other, "RcrCount=1&", "");
    const std::string foreignRule = SetEventRecurrence(al, foreign, "RcrCount=1&", "");
    const std::string reminder = AddEventReminder(al, foreign, "RmnMinutesBefore=1&", "");
    ASSERT_FALSE(otherRule.empty() || foreignRule.empty() || reminder.empty());
    const std::string mine = AddEvent(cal, "EvnTitle=Mine&");
    // Collects the rows of the five tables into one sorted list, so any insert, deletion or change
    // to the listed columns shows up in one comparison. The edit counter is included so that an
    // update that leaves the title alone is noticed too.
    const auto snapshot = [] {
        std::vector<std::string> all;
        for (const char* t : {"SELECT EVN_ID, EvnTitle, EVNRCR_ID, Evn_EditCounter FROM Event",
                              "SELECT RMN_ID, RMNEVN_ID, RmnMinutesBefore FROM EventReminder",
                              "SELECT CNT_ID FROM EventContact", "SELECT RCR_ID, RcrCount FROM EventRecurrence",
                              "SELECT EXP_ID FROM EventException"})
            for (const std::string& r : Rows(t)) all.push_back(r);
        std::sort(all.begin(), all.end());
        return all;
    };
    // Taken after all setup writes, including the own event. It stays valid for the whole loop,
    // because every call in the loop is expected to do nothing.
    const std::vector<std::string> before = snapshot();
    const struct {
        const char* Name;
        std::string Event;
        std::string Rule;
    } ids[] = {
        {"another folder", other, otherRule},
        {"another group", foreign, foreignRule},
        {"stale", "no-such-event", "no-such-rule"},
        {"quoted", "x' OR '1'='1", "x' OR '1'='1"},
    };
    for (const auto& c : ids) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ResultRows(GetEventInfo(cal, c.Event, "", false)), std::vector<std::string>{});
        EXPECT_EQ(ResultRows(GetEventInfo(cal, c.Event, "", true)), std::vector<std::string>{});
        EXPECT_EQ(AddEventInfo(cal, "EvnTitle=Changed&", c.Event, "", ""), "");
        EXPECT_EQ(AddEventInfo(cal, "", c.Event, "", ""), "");
        EXPECT_EQ(GetEventReminders(cal, c.Event), "");
        EXPECT_EQ(GetEventAttendees(cal, c.Event), "");
        EXPECT_EQ(GetEventRecurrence(cal, c.Event), "");
        EXPECT_EQ(GetRecurrenceExceptions(cal, c.Rule), "");
        EXPECT_EQ(AddEventReminder(cal, c.Event, "RmnMinutesBefore=9&", ""), "");
        // Here the event is a legitimate one and only the reminder id is not. Checking the event
        // alone would let this update reach a row that belongs to another group's event.
        EXPECT_EQ(AddEventReminder(cal, mine, "RmnMinutesBefore=9&", reminder), "");
        EXPECT_EQ(AddEventAttendee(cal, c.Event, "CntEmail=a&", ""), "");
        EXPECT_EQ(SetEventRecurrence(cal, c.Event, "RcrCount=9&", ""), "");
        // As with the reminder, the event is Jo's own and the rule is someone else's. The rule has
        // to be the one this event is linked to, or its count could be changed from outside its
        // folder.
        EXPECT_EQ(SetEventRecurrence(cal, mine, "RcrCount=9&", c.Rule), "");
        EXPECT_EQ(AddRecurrenceException(cal, c.Rule, "ExpDate=1&", ""), "");
        // A new event linked to the rule would open it to the rule
        // operations of this folder.
        EXPECT_EQ(AddEventInfo(cal, "EvnTitle=Linked&", "", "", c.Rule), "");
        EXPECT_EQ(Jo->LastError, 5);
        EXPECT_FALSE(DeleteEventReminders(cal, c.Event, ""));
        EXPECT_FALSE(DeleteEventAttendees(cal, c.Event, ""));
        EXPECT_FALSE(DeleteEventRecurrence(cal, c.Event, false));
        EXPECT_EQ(snapshot(), before);
    }
    // A group session that is not open.
    for (const char* gone : {"", "no-such-entry"}) {
        // An entry that is not open gives an empty text, not even a header. That differs from an
        // unknown event asked for through an open entry, which is compared above by its lack of
        // rows.
        EXPECT_EQ(GetEventList(gone, "", "", "", 0), "");
        EXPECT_EQ(GetEventInfo(gone, mine, "", false), "");
        EXPECT_EQ(GetEventReminders(gone, mine), "");
        EXPECT_FALSE(DeleteEventRecurrence(gone, mine, false));
    }
}

// A calendar import, or a client in its own transaction, writes an event and
// its sub-records before the transaction closes and the event is stored.
TEST_P(GWEventsTest, AnEventAndItsSubRecordsWrittenInOneTransactionAreAllKept) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    const std::string tasks = Open(*Jo, "g1", "Tasks", 2, "T", true);
    // From here on writes are queued and the tables do not show them yet. The ownership and folder
    // checks of the following calls therefore have to find the new event and its rule among the
    // queued writes as well.
    ASSERT_TRUE(BeginSessionTransaction(*Jo));
    const std::string id = AddEventInfo(cal, "EvnTitle=New&", "", "", "");
    const std::string task = AddEventInfo(tasks, "EvnTitle=Task&EvnClass=T&", "", "", "");
    ASSERT_FALSE(id.empty() || task.empty());
    EXPECT_FALSE(AddEventReminder(cal, id, "RmnMinutesBefore=5&", "").empty());
    EXPECT_FALSE(AddEventAttendee(cal, id, "CntEmail=a%40b.test&", "").empty());
    const std::string rule = SetEventRecurrence(cal, id, "RcrDayRepetition=1&", "");
    ASSERT_FALSE(rule.empty());
    // Updates a rule that has not reached its table. Both writes have to be kept in order: the
    // stored row ends with the repetition 1 from the first and the count 4 from the second.
    EXPECT_EQ(SetEventRecurrence(cal, id, "RcrCount=4&", rule), rule);
    // The event that replaces an occurrence, linked to the master's rule.
    const std::string moved = AddEventInfo(cal, "EvnTitle=Moved&", "", "", rule);
    ASSERT_FALSE(moved.empty());
    EXPECT_FALSE(AddRecurrenceException(cal, rule, "ExpDate=3&expEvnID=" + moved + "&", "").empty());
    EXPECT_EQ(AddEventInfo(cal, "", id, "", ""), id);
    EXPECT_EQ(AddEventInfo(cal, "EvnLocation=Here&", id, "", ""), id);
    // The queued event of another folder is still not this folder's.
    EXPECT_EQ(AddEventReminder(cal, task, "RmnMinutesBefore=1&", ""), "");
    // The task is found in the queue, but its folder is compared as it would be for a stored
    // event, so the calendar entry can neither add a reminder to it nor change it.
    EXPECT_EQ(AddEventInfo(cal, "EvnTitle=X&", task, "", ""), "");
    // Stores what was queued; the tables are read only after this. Each sub-record must then carry
    // the id that was given out before its event was stored.
    ASSERT_TRUE(EndSessionTransaction(*Jo, false));
    EXPECT_EQ(Rows("SELECT RMNEVN_ID FROM EventReminder"), std::vector<std::string>{id});
    EXPECT_EQ(Rows("SELECT CNTEVN_ID FROM EventContact"), std::vector<std::string>{id});
    EXPECT_EQ(Rows("SELECT RCR_ID, RcrDayRepetition, RcrCount FROM EventRecurrence"),
              std::vector<std::string>{rule + "|1|4"});
    EXPECT_EQ(Rows("SELECT EXPRCR_ID, ExpEvnID FROM EventException"), std::vector<std::string>{rule + "|" + moved});
    EXPECT_EQ(Columns(GetEventList(cal, "", "", "", 0), {"evntitle", "evnlocation", "evnrcr_id"}),
              (std::vector<std::string>{"Moved||" + rule, "New|Here|" + rule}));
}

// Two server processes replace one event's rule at once, each adding an
// exception to its new rule: the event ends with one rule, and no rule or
// exception is left that no event reaches.
TEST_P(GWEventsTest, TwoProcessesReplacingAnEventsRuleLeaveOneRule) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    const std::string id = AddEvent(cal, "EvnTitle=Series&");
    constexpr int Processes = 2;
    constexpr int Rounds = 10;
    std::vector<std::unique_ptr<testing::TChildProcess>> peers;
    // The peers open the same database as this process by being handed its connection string.
    // Without it the two would not compete for the same rows.
    const std::string connection = MailSettings().GroupwareConnectionString.Str();
    for (int i = 0; i < Processes; ++i) {
        peers.push_back(std::make_unique<testing::TChildProcess>());
        ASSERT_TRUE(peers.back()->Start(CORVANE_EVENTS_PEER, {}));
        ASSERT_TRUE(peers.back()->WriteLine("config " + FromOsPath(Dir.Path())));
        ASSERT_TRUE(peers.back()->WriteLine("conn " + connection));
        // Each peer answers "open" once it is connected. Waiting for this before any work is given
        // out means that neither starts its rounds while the other is still starting up.
        ASSERT_EQ(peers.back()->ReadLine(), "open");
    }
    // Both peers are told to start before either answer is read, so that their rounds can overlap;
    // reading in this loop would run them one after the other. Each then reports a number that
    // must be above zero. It is read with a leading "0", so an empty line counts as 0 and fails
    // the check instead of throwing.
    for (auto& p : peers) ASSERT_TRUE(p->WriteLine("rules " + id + " " + std::to_string(Rounds)));
    // An exception of a rule the other process has just replaced is refused.
    for (auto& p : peers) EXPECT_GT(std::stoi("0" + p->ReadLine()), 0);
    for (auto& p : peers) {
        ASSERT_TRUE(p->WriteLine("quit"));
        EXPECT_EQ(p->Wait(), 0);
    }
    // Which process wrote last is open, so the surviving rule is not known beforehand. It is read
    // from the event, and both tables must then hold exactly this one id: one rule, and one
    // exception belonging to it.
    const std::vector<std::string> linked = Rows("SELECT EVNRCR_ID FROM Event WHERE EVN_ID = " + QuoteSQLString(id));
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(Rows("SELECT RCR_ID FROM EventRecurrence"), linked);
    EXPECT_EQ(Rows("SELECT EXPRCR_ID FROM EventException"), linked);
}

TEST_P(GWEventsTest, HostileFiltersAndFieldListsStayInsideTheFolder) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    const std::string tasks = Open(*Jo, "g1", "Tasks", 2, "T", true);
    const std::string al = Open(*Al, "g2", "Calendar", 2, "E", true);
    // The titles and meeting ids in the other group and the other folder are markers. If one of
    // them turns up in a result of the calendar entry, a row from outside the folder was read.
    ASSERT_FALSE(AddEvent(al, "EvnTitle=Secret&EvnMeetingId=m-secret&").empty());
    ASSERT_FALSE(AddEvent(tasks, "EvnTitle=OtherFolder&EvnClass=T&EvnMeetingId=m-other&").empty());
    const std::string mine = AddEvent(cal, "EvnTitle=Mine&EvnMeetingId=m-mine&");
    ASSERT_FALSE(AddEventReminder(al, Rows("SELECT EVN_ID FROM Event WHERE EvnTitle = 'Secret'")[0],
                                  "RmnMinutesBefore=1&", "")
                     .empty());
    const char* fields[] = {
        "(Select EvnTitle From Event Where EVNGRP_ID = 'g2') As Leak",
        "(Select Max(EvnTitle) From Event e2 Where e2.EVNGRP_ID <> 'x') Leak",
        "EvnTitle /* x */",
        "EvnTitle -- x",
    };
    // No particular result is demanded: the field list may be refused or used in part, as long as
    // neither marker title appears in the text.
    for (const char* f : fields) {
        const std::string r = GetEventList(cal, "", f, "", 0);
        EXPECT_EQ(r.find("Secret"), std::string::npos) << f << "\n" << r;
        EXPECT_EQ(r.find("OtherFolder"), std::string::npos) << f << "\n" << r;
    }
    // The counterpart to the lists above: a plain list of columns, one of them with its table name
    // in front, still works and gives the one event of the folder.
    EXPECT_EQ(Columns(GetEventList(cal, "", "Evn_Deleted, Event.EvnTitle", "", 0), {"evntitle"}),
              std::vector<std::string>{"Mine"});
    // The conditions try to widen the selection by closing a bracket early, by a comment, by a
    // nested query or by the end of a string. The ones with a backslash depend on the database: by
    // default MariaDB reads \' as a quote inside the string, while for SQLite the backslash is an
    // ordinary character and the quote ends the string.
    const char* filters[] = {
        "1=1 Or 1=1",
        "EVNGRP_ID = 'g2' Or 1=1",
        "1=1) Or (1=1",
        "'a' = 'a'' Or 1=1 Or ''='",
        "EvnTitle = 'x\\' Or 1=1 Or EvnTitle = '",
        "EvnTitle = 'x\\' Or 1=1 -- '",
        "1=1 /* ) Or (1=1 */",
        "EVN_ID In (SELECT EVN_ID FROM Event)",
        "EVN_ID In ({TAG}x') Or 1=1 Or ('{/TAG})",
        "Exists(Table Event)",
        "EvnFolder Like '%'",
        "EvnTitle In (Values('Secret'))",
    };
    for (const char* f : filters) {
        SCOPED_TRACE(f);
        for (const std::string& r : {GetEventList(cal, f, "", "", 0), GetEventList(cal, f, "", "", EventListAnyOwner),
                                     GetItemList(cal, f, "", "")}) {
            EXPECT_EQ(r.find("Secret"), std::string::npos) << r;
            EXPECT_EQ(r.find("OtherFolder"), std::string::npos) << r;
        }
        // Both loops accept an empty list, so a filter may be refused or applied. What is
        // returned, though, may only belong to the one event of this folder.
        for (const std::string& m : GetEventMeetingIDs(cal, f)) EXPECT_EQ(m, "m-mine");
        for (const std::string& id : GetItemIDList(cal, f, "", "E", "")) EXPECT_EQ(id, mine);
        DeleteFolderEventReminders(*Jo, IndexOf(*Jo, cal), "g1", f, "Calendar");
        DeleteFolderEventRecurrences(*Jo, IndexOf(*Jo, cal), "g1", f, "Calendar");
        // The only reminder belongs to Al's event in the other group. The deletions above are not
        // checked by their result, because what counts is that this row is still there, whatever
        // the filter made of them.
        EXPECT_EQ(Count("EventReminder"), 1);
    }
}



// Runs each test once per database, with the parameter passed to the setup. Expected rows
// therefore have to hold for both, and a test that needs something only one of them can store has
// to ask for the parameter, as the one with the 64-bit days does.
INSTANTIATE_TEST_SUITE_P(Databases, GWEventsTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
