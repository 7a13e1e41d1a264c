/*
 * Drives a session's write queue on SQLite and MariaDB and checks what reaches the TxTest table,
 * the follow-up hooks and a UDP listener. Statements and follow-up work are queued while a
 * transaction level is open; the outermost close runs the statements as one database transaction,
 * then the follow-up work, or drops both when a statement fails. The hooks are plain functions, so
 * they record into static state that tests empty or reset before use. The MariaDB tests use the
 * statement hook to bring about deadlocks and a lost connection at a chosen statement. Further
 * tests compare the stamps written into new and changed rows.
 */
#include "groupware/GWTransactions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GWSessionFixture.h"
#include "groupware/CalendarCore.h"
#include "lib/StringUnit.h"
#include "net/SocketsUnit.h"
#include "runtime/DBPlugin.h"
#include "runtime/ServiceCommands.h"

namespace corvane {
namespace {

using testing::TGWBackend;

// A UDP socket on loopback, port of the system's choice; receives are
// bounded so a missing datagram fails instead of hanging.
class TNoticeListener {
public:
    // Port 0 lets the system choose a free port, which Entry reads back afterwards. Tests
    // therefore assert Bound before they use Entry.
    TNoticeListener() : FSocket(INVALID_SOCKET) {
        FSocket.SetSocketType(stUDP);
        FBound = FSocket.WinsockListen("", "127.0.0.1", 0, -1) == 0;
    }
    bool Bound() const { return FBound; }
    std::string Entry() { return "127.0.0.1:" + std::to_string(FSocket.GetLocalPort()); }
    // On a timeout the result is a text no notice has, so the comparison in the test fails and
    // shows what was missing.
    std::string Receive() {
        std::string data;
        if (!FSocket.AcceptData(data, 10000)) return "<none>";
        return data;
    }

private:
    TCustomWinSocket FSocket;
    bool FBound = false;
};

// What the follow-up hooks and the tags hook saw.
struct TSeen {
    // Static because the hooks are plain functions with no object to write to. The lock covers
    // Calls whichever thread a hook runs on.
    static inline std::mutex Lock;
    static inline std::vector<std::string> Calls;
    static void Add(std::string Call) {
        std::lock_guard<std::mutex> l(Lock);
        Calls.push_back(std::move(Call));
    }
    // Empties the list while reading it, so each check sees only the calls made since the last
    // Take.
    static std::vector<std::string> Take() {
        std::lock_guard<std::mutex> l(Lock);
        std::vector<std::string> c;
        c.swap(Calls);
        return c;
    }
};

// The action is recorded as its number: the expected texts below have 0 for lstAdd and 1 for
// lstModify.
bool Publish(TGWSessionObject&, int32_t GroupIndex, std::string_view ContactID, TLDAPSyncType Action) {
    TSeen::Add("ldap " + std::to_string(GroupIndex) + " " + std::string(ContactID) + " " + std::to_string(Action));
    return true;
}
void Reminders(std::string_view GroupID, std::string_view ItemID, std::string_view Email, bool DeleteOnly,
               std::string_view Folder, std::string_view OwnerID) {
    TSeen::Add("reminders " + std::string(GroupID) + " " + std::string(ItemID) + " " + std::string(Email) + " " +
               (DeleteOnly ? "1" : "0") + " " + std::string(Folder) + " " + std::string(OwnerID));
}
// The brackets make an empty group id visible, as in the "tags []" that a failed close leaves.
void Tags(TGWSessionObject&, std::string_view GroupID) { TSeen::Add("tags [" + std::string(GroupID) + "]"); }

class GWTransactionsTest : public ::testing::TestWithParam<TGWBackend>, protected testing::TGWSessionFixture {
protected:
    void SetUp() override {
        SetUpDatabase(GetParam());
        CloseNotificationSockets();
        // The recorded calls are static and may still hold those of an earlier test.
        TSeen::Take();
        // The primary key gives the tests their failing statement: inserting an id twice. InnoDB
        // is named because the rollback and row-lock checks need an engine with transactions.
        Exec(std::string("CREATE TABLE TxTest (id integer NOT NULL PRIMARY KEY, n integer DEFAULT 0)") +
             (GetParam() == TGWBackend::MariaDB ? " ENGINE=InnoDB" : ""));
        Session = CreateGWSession();
        ASSERT_TRUE(Session);
        // No login takes place, so the owner and address are set by hand; the record stamps below
        // show "o1" as owner.
        Session->OwnerID = "o1";
        Session->Email = "jo@example.com";
    }
    void TearDown() override {
        // The session goes before the database does, since freeing one with an open transaction
        // still runs its undo work.
        Session.Reset();
        CloseNotificationSockets();
        TearDownDatabase();
    }
    static std::string Insert(int32_t Id) { return "INSERT INTO TxTest (id) VALUES (" + std::to_string(Id) + ")"; }
    // Reads the table itself, not the session's queue, so a statement that is only queued does not
    // show here.
    static std::vector<std::string> Ids() { return Rows("SELECT id FROM TxTest ORDER BY id"); }
    // Insert(Id) as an insert whose value runs bound.
    static std::shared_ptr<TRowInsert> BoundInsert(int32_t Id) {
        // The row is given twice, as name and value text in List and as a statement with a
        // placeholder plus its value. BoundSQL spells "Insert Into" unlike Insert does, which the
        // comparison of error texts below has to even out.
        auto insert = std::make_shared<TRowInsert>();
        insert->Table = "TxTest";
        insert->List.push_back({"id", std::to_string(Id), ftNumber});
        insert->BoundSQL = "Insert Into TxTest (id) VALUES (?)";
        insert->Bound.push_back({false, Id, {}});
        return insert;
    }

    TGWSessionRef Session;
};

// ---- Nesting ----------------------------------------------------------------------------------

TEST_P(GWTransactionsTest, OnlyTheOutermostCloseRunsTheQueue) {
    EXPECT_TRUE(BeginSessionTransaction(*Session));
    EXPECT_TRUE(BeginSessionTransaction(*Session));
    EXPECT_TRUE(ExecSessionSQL(*Session, Insert(1), false));
    EXPECT_TRUE(Ids().empty());
    // An inner close succeeds without running anything; it only lowers the depth from 2 to 1.
    EXPECT_TRUE(EndSessionTransaction(*Session, false));
    EXPECT_TRUE(Ids().empty()) << "one level still open";
    EXPECT_EQ(Session->Transaction->Index, 1);
    EXPECT_TRUE(EndSessionTransaction(*Session, false));
    EXPECT_EQ(Ids(), std::vector<std::string>{"1"});
    EXPECT_TRUE(Session->Transaction->List.empty());
    // Closed further, the depth stays 0; with none open a write runs at once.
    EXPECT_TRUE(EndSessionTransaction(*Session, false));
    EXPECT_EQ(Session->Transaction->Index, 0);
    EXPECT_TRUE(ExecSessionSQL(*Session, Insert(2), false));
    EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "2"}));
    // Id 2 is taken by the line before. With no level open the duplicate is reported by the call
    // itself, whereas a queued one shows only at the close.
    EXPECT_FALSE(ExecSessionSQL(*Session, Insert(2), false)) << "a failing statement outside a transaction";
}

TEST_P(GWTransactionsTest, CommitNowInsideNestingRunsEverythingQueuedAndEndsAllLevels) {
    BeginSessionTransaction(*Session);
    BeginSessionTransaction(*Session);
    BeginSessionTransaction(*Session);
    EXPECT_TRUE(ExecSessionSQL(*Session, Insert(1), false));
    // CommitNow runs the queue up to and including this statement and takes the depth from 3
    // straight to 0, without three closes.
    EXPECT_TRUE(ExecSessionSQL(*Session, Insert(2), /*CommitNow=*/true));
    EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(Session->Transaction->Index, 0);
    // Runs at once, as no level is left open.
    EXPECT_TRUE(ExecSessionSQL(*Session, Insert(3), false));
    EXPECT_EQ(Ids().size(), 3u);
}

TEST_P(GWTransactionsTest, ApiTransactionsFindTheirSessionById) {
    // An id that belongs to no session is refused by both calls.
    EXPECT_FALSE(BeginAPITransaction("0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(EndAPITransaction("0123456789abcdef0123456789abcdef"));
    const int32_t g = AddGroupSession(*Session, "g1", "jo@example.com", TGroupRights{});
    // Opened by the id of a group session and closed by the id of the session itself: both lead to
    // the same transaction, so the close runs what was queued between them.
    ASSERT_TRUE(BeginAPITransaction(Session->GroupSessions[static_cast<size_t>(g)].GroupSessionID));
    ASSERT_TRUE(ExecSessionSQL(*Session, Insert(1), false));
    EXPECT_TRUE(Ids().empty());
    EXPECT_TRUE(EndAPITransaction(Session->SessionID));
    EXPECT_EQ(Ids(), std::vector<std::string>{"1"});
}

// ---- Failure and follow-up work -----------------------------------------------------------

TEST_P(GWTransactionsTest, AFailingStatementRollsBackTheQueueAndDropsItsFollowUpWork) {
    TNoticeListener listener;
    ASSERT_TRUE(listener.Bound());
    MailSettings().GroupwareNotificationHosts = listener.Entry();
    MailSettings().GroupwareNotifyLocal = 0;
    // The first slot, for notices, stays empty here, and notices go out as datagrams to the
    // listener instead.
    SetGroupwareFollowUpHooks({nullptr, Publish, Reminders});
    SetForgetTagsHook(Tags);
    const int32_t g = AddGroupSession(*Session, "g1", "jo@example.com", TGroupRights{});
    // Differs from the session's address, to show that reminders are sent with the address of the
    // group session.
    Session->GroupSessions[static_cast<size_t>(g)].ReminderEmail = "rem@example.com";

    BeginSessionTransaction(*Session);
    ASSERT_TRUE(ExecSessionSQL(*Session, Insert(1), false));
    // The follow-up work is queued before the statement that fails. That it is still dropped shows
    // that it waits for the whole queue to succeed and does not run at its own place in it.
    SendItemNotice(*Session, stCalendar, "jo@example.com", naAdd, ntItem, "dropped;1");
    PublishContactDeferred(*Session, g, "c1", lstAdd);
    UpdateItemReminders(*Session, g, "e1", false, "Calendar");
    ASSERT_TRUE(ExecSessionSQL(*Session, Insert(1), false)) << "queued, not run yet";
    EXPECT_FALSE(EndSessionTransaction(*Session, false));
    EXPECT_TRUE(Ids().empty()) << "the first statement was rolled back";
    EXPECT_TRUE(Session->Transaction->List.empty());
    // Neither the contact nor the reminders were handled. The failed close calls the tags hook
    // with an empty group id, which the successful close further down does not.
    EXPECT_EQ(TSeen::Take(), std::vector<std::string>{"tags []"});

    // The next transaction's work stands and its follow-up runs, in order.
    BeginSessionTransaction(*Session);
    ASSERT_TRUE(ExecSessionSQL(*Session, Insert(2), false));
    SendItemNotice(*Session, stCalendar, "jo@example.com", naUpdate, ntFolder, "kept;2");
    PublishContactDeferred(*Session, g, "c2", lstModify);
    UpdateItemReminders(*Session, g, "e2", true, "Calendar");
    EXPECT_TRUE(EndSessionTransaction(*Session, false));
    EXPECT_EQ(Ids(), std::vector<std::string>{"2"});
    // Group index 0, then contact c2 with lstModify as 1; in the reminders line the 1 is
    // DeleteOnly.
    EXPECT_EQ(TSeen::Take(), (std::vector<std::string>{"ldap 0 c2 1",
                                                       "reminders g1 e2 rem@example.com 1 Calendar jo@example.com"}));
    // The first datagram is the kept notice: the dropped one never left.
    EXPECT_EQ(listener.Receive(), "GW;jo@example.com;update;folder;kept;2\r\n");
}

// A bound insert that fails inside the queue takes back what ran before it,
// with the error its text gives; the connection serves the next queue.
TEST_P(GWTransactionsTest, AFailingBoundInsertRollsBackTheQueue) {
    // The first entry takes the error of the bound inserts, the second that of the same inserts as
    // texts.
    std::string errors[2];
    for (const bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "bound inserts" : "texts");
        BeginSessionTransaction(*Session);
        // The third insert repeats id 1, so two rows are already in place when the queue fails.
        // Each call still succeeds, since it only queues.
        for (const int32_t id : {1, 2, 1}) {
            if (bound) ASSERT_TRUE(ExecSessionInsert(*Session, BoundInsert(id)));
            else ASSERT_TRUE(ExecSessionSQL(*Session, Insert(id), false));
        }
        EXPECT_FALSE(EndSessionTransaction(*Session, false));
        // Read directly after the close, before another statement can replace the error.
        errors[bound ? 0 : 1] = GetLastDBError();
        EXPECT_TRUE(Ids().empty());
        EXPECT_TRUE(Session->Transaction->List.empty());
        BeginSessionTransaction(*Session);
        ASSERT_TRUE(ExecSessionInsert(*Session, BoundInsert(3)));
        EXPECT_TRUE(EndSessionTransaction(*Session, false)) << GetLastDBError();
        EXPECT_EQ(Ids(), std::vector<std::string>{"3"});
        // The second pass inserts the same ids and needs an empty table.
        Exec("DELETE FROM TxTest");
    }
    EXPECT_FALSE(errors[0].empty());
    // The two spell the statement's first words differently.
    EXPECT_EQ(ReplaceString(errors[0], "Insert Into", "INSERT INTO", ReplaceAllFlag), errors[1]);
}

// Set as the open hook, this makes each attempt to open a new connection fail.
void RefuseConnection(TDBConnection&) { throw Exception("refused"); }

TEST_P(GWTransactionsTest, ACloseWithNoConnectionDropsItsQueueSoALaterCloseCommitsOnlyItsOwn) {
    SetGroupwareFollowUpHooks({nullptr, Publish, nullptr});
    const int32_t g = AddGroupSession(*Session, "g1", "jo@example.com", TGroupRights{});
    BeginSessionTransaction(*Session);
    ASSERT_TRUE(ExecSessionSQL(*Session, Insert(1), false));
    PublishContactDeferred(*Session, g, "c1", lstAdd);
    // Idle connections are closed first. The hook acts only when a connection is opened, so a
    // pooled one would let the close succeed.
    CloseDBQueryPool();
    SetGroupwareConnectionOpenHook(RefuseConnection);
    // The result is kept and checked later, so that the hook is already gone when the test next
    // needs the database.
    const bool closed = EndSessionTransaction(*Session, false);
    SetGroupwareConnectionOpenHook(nullptr);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(Session->Transaction->List.empty());
    // The failed close still ends the level. Otherwise the next Begin would be a nested one and
    // its close would run nothing.
    EXPECT_EQ(Session->Transaction->Index, 0);

    BeginSessionTransaction(*Session);
    ASSERT_TRUE(ExecSessionSQL(*Session, Insert(2), false));
    PublishContactDeferred(*Session, g, "c2", lstAdd);
    EXPECT_TRUE(EndSessionTransaction(*Session, false));
    EXPECT_EQ(Ids(), std::vector<std::string>{"2"});
    // Only c2 is published; c1 went with the queue that had no connection.
    EXPECT_EQ(TSeen::Take(), std::vector<std::string>{"ldap 0 c2 0"});
}

TEST_P(GWTransactionsTest, FlagsDropQueuedFollowUpWorkButNotWorkDoneAtOnce) {
    TNoticeListener listener;
    ASSERT_TRUE(listener.Bound());
    MailSettings().GroupwareNotificationHosts = listener.Entry();
    MailSettings().GroupwareNotifyLocal = 0;
    SetGroupwareFollowUpHooks({nullptr, Publish, Reminders});
    const int32_t g = AddGroupSession(*Session, "g1", "jo@example.com", TGroupRights{});
    // The flags are set before anything is queued, and each turns away one of the three kinds of
    // follow-up work.
    Session->Flags = SessionFlagNoNotices | SessionFlagNoLDAP | SessionFlagNoReminders;
    BeginSessionTransaction(*Session);
    SendItemNotice(*Session, stCalendar, "jo@example.com", naAdd, ntItem, "inside");
    PublishContactDeferred(*Session, g, "c1", lstAdd);
    UpdateItemReminders(*Session, g, "e1", false, "Calendar");
    // Flagged work is turned away when it is offered, not at the close, so the queue stays empty.
    EXPECT_TRUE(Session->Transaction->List.empty());
    EXPECT_TRUE(EndSessionTransaction(*Session, false));
    // Sent with the flags still set: outside a transaction a notice goes out at once regardless of
    // them. Being the first datagram received, it also proves that "inside" was not sent.
    SendItemNotice(*Session, stCalendar, "jo@example.com", naDelete, ntItem, "outside");
    EXPECT_EQ(listener.Receive(), "GW;jo@example.com;delete;item;outside\r\n");
    EXPECT_TRUE(TSeen::Take().empty());
    // Reminders of a group session that has them disabled are never updated.
    Session->Flags = 0;
    Session->GroupSessions[static_cast<size_t>(g)].GroupRemindersDisabled = true;
    UpdateItemReminders(*Session, g, "e1", false, "Calendar");
    EXPECT_TRUE(TSeen::Take().empty());
}

// Takes the notice slot of the hooks, so that notices are recorded in the same list as other calls
// and their order can be compared.
void Notice(TServiceType, std::string_view, TNotificationAction, TNotificationType, std::string_view Params) {
    TSeen::Add("notice " + std::string(Params));
}

// A session freed (logged out, its last reference let go) inside its
// transaction never ran its queue: its undo work runs as a rollback's does,
// the latest first, and its follow-up work and the work after the commit
// are dropped. A session freed after its transaction closed runs nothing.
TEST_P(GWTransactionsTest, ASessionFreedInsideItsTransactionRunsItsUndoWorkAndNothingElse) {
    SetGroupwareFollowUpHooks({Notice, Publish, Reminders});
    // Undo 2 is registered last and so runs first. With two levels open the undo work still runs
    // once, not once per level. After a close the undo work is gone, and the notice and the commit
    // work have run in the order they were queued.
    const struct {
        const char* Name;
        int32_t Levels;
        bool Closed;
        std::vector<std::string> Seen, Ids;
    } Cases[] = {
        {"open", 1, false, {"undo 2", "undo 1"}, {}},
        {"open two levels deep", 2, false, {"undo 2", "undo 1"}, {}},
        {"closed", 1, true, {"notice n", "after commit"}, {"1"}},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        Exec("DELETE FROM TxTest");
        TGWSessionRef other = OwnerSession();
        ASSERT_TRUE(other);
        for (int32_t i = 0; i < C.Levels; ++i) BeginSessionTransaction(*other);
        // Queued in all cases but written only in the closed one, which is why just that case
        // expects id 1 in the table.
        ASSERT_TRUE(ExecSessionSQL(*other, Insert(1), false));
        RunAfterRollback(*other, [] { TSeen::Add("undo 1"); });
        SendItemNotice(*other, stCalendar, "jo@example.com", naAdd, ntItem, "n");
        RunAfterCommit(*other, [] { TSeen::Add("after commit"); });
        RunAfterRollback(*other, [] { TSeen::Add("undo 2"); });
        if (C.Closed) {
            for (int32_t i = 0; i < C.Levels; ++i) {
                EXPECT_TRUE(EndSessionTransaction(*other, false));
            }
        }
        // The local reference keeps the session alive through the logout; only letting it go below
        // frees the session and, with a transaction still open, starts the undo work.
        EXPECT_TRUE(LogoutUser(other->SessionID));
        other.Reset();
        EXPECT_EQ(TSeen::Take(), C.Seen);
        EXPECT_EQ(Ids(), C.Ids);
    }
}

TEST_P(GWTransactionsTest, NoticesOfAListGoOutTogetherAtTheClose) {
    TNoticeListener listener;
    ASSERT_TRUE(listener.Bound());
    MailSettings().GroupwareNotificationHosts = listener.Entry();
    MailSettings().GroupwareNotifyLocal = 0;
    TAnsiStringList items;
    items.Add("i1");
    items.Add("i2");
    // One datagram goes out for each item, in list order, with the folder name added after the
    // item id.
    SendItemNotices(*Session, stCalendar, "jo@example.com", items, "Contacts", ntItem, naDelete);
    EXPECT_EQ(listener.Receive(), "GW;jo@example.com;delete;item;i1;Contacts\r\n");
    EXPECT_EQ(listener.Receive(), "GW;jo@example.com;delete;item;i2;Contacts\r\n");
    // No transaction was open before the call, and none is left open by it.
    EXPECT_EQ(Session->Transaction->Index, 0);
}

// ---- Record stamps ------------------------------------------------------------------------

TEST_P(GWTransactionsTest, RecordStamps) {
    const int32_t group = AddGroupSession(*Session, "g1", "jo@example.com", TGroupRights{});
    const int32_t folder = AddGroupSession(*Session, "g2", "jo@example.com", TGroupRights{});
    // Only a group session of this type gets a folder stamp, which is the difference between the
    // two pairs of cases.
    Session->GroupSessions[static_cast<size_t>(folder)].GroupType = gtFolder;
    // The apostrophe, spaces and backslash have to be encoded in both forms: as %27, %20 and %5C
    // in the new-row text and by SQL quoting in the update.
    Session->GroupSessions[static_cast<size_t>(folder)].GroupFolder = "Jo's Contacts\\A B";
    // Quoted through the library because the right text depends on the database: MariaDB by
    // default treats a backslash in a string as an escape, SQLite does not.
    const std::string quotedFolder = QuoteSQLString("Jo's Contacts\\A B");
    struct TCase {
        int32_t Index;
        // Selects between two forms. A new row gets encoded name=value pairs with counter 0 and
        // the same time for created and modified. An existing row gets SQL assignments that raise
        // its counter and leave the owner and creation time alone.
        bool NewRow;
        std::string Expected;
    };
    const TCase cases[] = {
        {group, true,
         "ITMGRP_ID=g1&ITMOWN_ID=o1&ItmModifiedOWN_ID=o1&Itm_EditCounter=0&Itm_Created=100&Itm_Modified=100"},
        {folder, true,
         "ITMGRP_ID=g2&ITMOWN_ID=o1&ItmModifiedOWN_ID=o1&Itm_EditCounter=0&Itm_Created=100&Itm_Modified=100"
         "&ItmFolder=Jo%27s%20Contacts%5CA%20B"},
        {group, false, "ItmModifiedOWN_ID='o1',Itm_EditCounter=Itm_EditCounter+1,Itm_Modified=100"},
        {folder, false,
         "ItmModifiedOWN_ID='o1',Itm_EditCounter=Itm_EditCounter+1,Itm_Modified=100,ItmFolder=" + quotedFolder},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Expected);
        EXPECT_EQ(MakeRecordStamps(*Session, c.Index, "ITM", "Itm", 100, c.NewRow), c.Expected);
    }
    // The new-row stamps read back through the row-text reader.
    TDBParamList list;
    ParseDBParams(MakeRecordStamps(*Session, folder, "ITM", "Itm", 100, true), list, true, true, false);
    bool found = false;
    EXPECT_EQ(FindDBParam(list, "ItmFolder", found), "Jo's Contacts\\A B");
    EXPECT_TRUE(found);
}

// The new-row stamps as pairs read back as the stamps' text does, or are
// refused where an id unencoded in the text would read back otherwise.
TEST_P(GWTransactionsTest, RecordStampPairsReadAsTheStampText) {
    const int32_t group = AddGroupSession(*Session, "g1", "jo@example.com", TGroupRights{});
    const int32_t folder = AddGroupSession(*Session, "g2", "jo@example.com", TGroupRights{});
    // The plus sign goes into the stamp text unencoded and would not read back as itself, so the
    // pair form has to refuse this id.
    const int32_t odd = AddGroupSession(*Session, "g+3", "jo@example.com", TGroupRights{});
    Session->GroupSessions[static_cast<size_t>(folder)].GroupType = gtFolder;
    Session->GroupSessions[static_cast<size_t>(folder)].GroupFolder = "Jo's Contacts\\A B";
    // Puts the fields into one string in the order read, so the comparison below covers names,
    // values and order together.
    const auto read = [](std::string_view Text) {
        TDBParamList list;
        ParseDBParams(Text, list, true, true, false);
        std::string out;
        for (const TDBParam& p : list) out += p.Field + "=" + p.Value + ";";
        return out;
    };
    // The indexes -1 and 99 name no group session, yet both forms still have to give stamps, and
    // the same ones. The time of -100 checks that a negative number passes through both alike.
    for (const int32_t index : {group, folder, -1, 99}) {
        SCOPED_TRACE(index);
        TRecordStampPairs stamps;
        ASSERT_TRUE(NewRecordStampPairs(*Session, index, "ITM", "Itm", -100, stamps));
        std::string text;
        // Count says how many of the pairs are filled, so the loop stops there.
        for (size_t i = 0; i < stamps.Count; ++i) AppendParam(text, stamps.Pairs[i].Name, stamps.Pairs[i].Value);
        EXPECT_EQ(read(text), read(MakeRecordStamps(*Session, index, "ITM", "Itm", -100, true)));
        // Six stamps as a rule, and a seventh, ItmFolder, for the folder.
        EXPECT_EQ(stamps.Count, index == folder ? 7u : 6u);
    }
    TRecordStampPairs stamps;
    EXPECT_FALSE(NewRecordStampPairs(*Session, odd, "ITM", "Itm", 1, stamps));
    EXPECT_EQ(stamps.Count, 0u);
    // A space in the owner id is refused in the same way, although this group's own id is fine.
    Session->OwnerID = "o 1";
    EXPECT_FALSE(NewRecordStampPairs(*Session, group, "ITM", "Itm", 1, stamps));
}

// ---- MariaDB: deadlocks and lost connections ----------------------------------------------------

// Both sessions have run their first statement before either runs its
// second, so their second statements wait for each other.
struct TDeadlockMeeting {
    static inline std::mutex Lock;
    static inline std::condition_variable Changed;
    // Arrived counts sessions that have finished the first statement of their first run; Retries
    // counts later runs, each once.
    static inline int32_t Arrived = 0;
    static inline int32_t Retries = 0;
    static void Hook(TGWSessionObject&, int32_t Run, int32_t Statement, TDBQuery&) {
        std::unique_lock<std::mutex> l(Lock);
        // A repeated run only counts itself and doesn't take part in the meeting, so Arrived stays
        // at 2.
        if (Run > 0) {
            if (Statement == 0) ++Retries;
            return;
        }
        if (Statement != 0) return;
        ++Arrived;
        Changed.notify_all();
        // Bounded, so a broken run fails instead of hanging.
        Changed.wait_for(l, std::chrono::seconds(30), [] { return Arrived >= 2; });
    }
};

TEST_P(GWTransactionsTest, ADeadlockVictimIsRunAgainFromTheStart) {
    if (GetParam() != TGWBackend::MariaDB) GTEST_SKIP() << "deadlocks are the server's";
    // The rows are there beforehand, so that each update locks an existing row.
    Exec(Insert(1));
    Exec(Insert(2));
    TGWSessionRef other = CreateGWSession();
    ASSERT_TRUE(other);
    TDeadlockMeeting::Arrived = 0;
    TDeadlockMeeting::Retries = 0;
    SetSessionStatementHook(TDeadlockMeeting::Hook);
    // Queues two updates and closes. The result goes out through a reference, as a thread discards
    // what its function returns.
    auto run = [](TGWSessionObject& S, int32_t First, int32_t Second, bool& Result) {
        BeginSessionTransaction(S);
        ExecSessionSQL(S, "UPDATE TxTest SET n = n + 1 WHERE id = " + std::to_string(First), false);
        ExecSessionSQL(S, "UPDATE TxTest SET n = n + 1 WHERE id = " + std::to_string(Second), false);
        Result = EndSessionTransaction(S, false);
    };
    bool r1 = false, r2 = false;
    // The two sessions take the rows in opposite order: one holds row 1 and wants 2, the other
    // holds 2 and wants 1, so neither can go on until the server rolls one back.
    std::thread t1(run, std::ref(*Session), 1, 2, std::ref(r1));
    std::thread t2(run, std::ref(*other), 2, 1, std::ref(r2));
    t1.join();
    t2.join();
    EXPECT_TRUE(r1);
    EXPECT_TRUE(r2);
    EXPECT_EQ(TDeadlockMeeting::Arrived, 2);
    EXPECT_EQ(TDeadlockMeeting::Retries, 1) << "one victim, run once more";
    // Each row was raised once by each session: the victim's first update
    // was rolled back and made again, not lost and not doubled.
    EXPECT_EQ(Rows("SELECT id, n FROM TxTest ORDER BY id"), (std::vector<std::string>{"1|2", "2|2"}));
}

// Makes the session's queue the deadlock victim on every run: after its
// first statement (row 1) a heavier transaction of another connection takes
// rows 2 and up and then asks for row 1, while the queue's second statement
// asks for row 2. The server rolls back the lighter transaction, the queue's.
struct TAlwaysDeadlocked {
    static inline std::mutex Lock;
    static inline std::condition_variable Changed;
    // Runs counts the queue's runs and Rounds the rounds asked of the helper thread. Locked
    // follows once the helper has tried to take its rows, and Done once it has rolled back.
    // Between rounds the last three are equal.
    static inline int32_t Runs = 0, Rounds = 0, Locked = 0, Done = 0;
    static inline bool Stop = false;
    static void Hook(TGWSessionObject&, int32_t, int32_t Statement, TDBQuery&) {
        // Acts after the first statement only, when the queue holds row 1 and has not yet asked
        // for row 2.
        if (Statement != 0) return;
        std::unique_lock<std::mutex> l(Lock);
        ++Runs;
        // Bounded, so a broken run fails instead of hanging.
        Changed.wait_for(l, std::chrono::seconds(30), [] { return Done == Rounds; });
        // Starts the helper's next round. This comes after the wait for Done, so the helper has
        // given up the locks of the round before.
        ++Rounds;
        Changed.notify_all();
        // The queue may go on only when the helper holds row 2; otherwise its second update could
        // succeed and no deadlock would arise.
        Changed.wait_for(l, std::chrono::seconds(30), [] { return Locked == Rounds; });
    }
    static void Other() {
        TDBThreadSessionGuard dbSession;
        for (;;) {
            {
                std::unique_lock<std::mutex> l(Lock);
                // Unbounded, because the test always sets Stop before it joins this thread.
                Changed.wait(l, [] { return Stop || Rounds > Done; });
                // Stop ends the thread only when no round is open, so a round already asked for is
                // still carried out.
                if (Rounds == Done) return;
            }
            TDBQuery* q = GetDefaultDBQuery();
            // With 30 rows this changes 29 of them against the queue's one. InnoDB prefers to roll
            // back the transaction that changed fewer rows, so the queue is the victim.
            const bool held = q && q->BeginTransaction() && ExecDBSQL("UPDATE TxTest SET n = n + 1 WHERE id >= 2", q);
            {
                std::lock_guard<std::mutex> l(Lock);
                // Counted even if the rows could not be taken, so that the hook is not left
                // waiting until its time runs out.
                ++Locked;
                Changed.notify_all();
            }
            // Waits for the queue's row 1 until the server ends the queue's run.
            if (held) ExecDBSQL("UPDATE TxTest SET n = n + 1 WHERE id = 1", q);
            if (q) {
                // Takes back the helper's own updates, which would otherwise show in the check for
                // changed rows, and frees the rows for the next run.
                q->Rollback();
                ReleaseDBQuery(q);
            }
            std::lock_guard<std::mutex> l(Lock);
            // Raised only after the rollback, since the hook takes it as the sign that the rows
            // are free again.
            ++Done;
            Changed.notify_all();
        }
    }
};

TEST_P(GWTransactionsTest, ADeadlockOnEveryRunGivesUpAfterElevenRuns) {
    if (GetParam() != TGWBackend::MariaDB) GTEST_SKIP() << "deadlocks are the server's";
    // The number of rows is what makes the helper's transaction the heavier one.
    for (int32_t id = 1; id <= 30; ++id) Exec(Insert(id));
    // These are static and have to be equal again before the helper starts, or it would begin a
    // round that nobody asked for.
    TAlwaysDeadlocked::Runs = TAlwaysDeadlocked::Rounds = TAlwaysDeadlocked::Locked = TAlwaysDeadlocked::Done = 0;
    TAlwaysDeadlocked::Stop = false;
    std::thread other(TAlwaysDeadlocked::Other);
    SetSessionStatementHook(TAlwaysDeadlocked::Hook);
    BeginSessionTransaction(*Session);
    ExecSessionSQL(*Session, "UPDATE TxTest SET n = n + 1 WHERE id = 1", false);
    ExecSessionSQL(*Session, "UPDATE TxTest SET n = n + 1 WHERE id = 2", false);
    const bool closed = EndSessionTransaction(*Session, false);
    // Read before further statements on this thread can replace it.
    const std::string error = GetLastDBError();
    // The hook has to go before the helper stops; the close at the end of the test would otherwise
    // wait in it for a round that no thread carries out.
    SetSessionStatementHook(nullptr);
    {
        std::lock_guard<std::mutex> l(TAlwaysDeadlocked::Lock);
        // Set under the lock, so that the helper can't miss the change between testing its
        // condition and going to sleep.
        TAlwaysDeadlocked::Stop = true;
        TAlwaysDeadlocked::Changed.notify_all();
    }
    // Joined before the counters are checked, so that Done has its final value.
    other.join();
    EXPECT_FALSE(closed);
    EXPECT_EQ(TAlwaysDeadlocked::Runs, 11) << "the first run and ten more";
    EXPECT_EQ(TAlwaysDeadlocked::Done, 11);
    // Leaves out the first letter, so that "Deadlock" and "deadlock" both match.
    EXPECT_NE(error.find("eadlock"), std::string::npos) << error;
    // Neither side has left a change: each run of the queue and each round of the helper was
    // rolled back.
    EXPECT_EQ(Rows("SELECT id FROM TxTest WHERE n <> 0"), std::vector<std::string>{});
    // The failed queue is gone: the next close commits only its own line.
    BeginSessionTransaction(*Session);
    ExecSessionSQL(*Session, "UPDATE TxTest SET n = 5 WHERE id = 3", false);
    EXPECT_TRUE(EndSessionTransaction(*Session, false)) << GetLastDBError();
    EXPECT_EQ(Rows("SELECT id, n FROM TxTest WHERE n <> 0"), std::vector<std::string>{"3|5"});
}

struct TConnectionKiller {
    // The hook is a plain function and can't reach the fixture, so the test hands it the server
    // here before setting the hook.
    static inline const testing::TMariaDBDatabase* Maria = nullptr;
    static inline bool Killed = false;
    static void Hook(TGWSessionObject&, int32_t Run, int32_t Statement, TDBQuery& Query) {
        // Acts once, after the first statement of the first run, when one insert has run and the
        // others are still to come.
        if (Run != 0 || Statement != 0) return;
        // Asked through the queue's own query, so the id is that of the connection the queue runs
        // on.
        TDBQuery* q = OpenDBQuery("SELECT CONNECTION_ID()", &Query);
        const std::string id = q ? q->FieldUTF8ByIndex(0) : std::string();
        // Without an id nothing is killed and Killed stays false, which the test then reports.
        if (id.empty()) return;
        Maria->Admin("KILL " + id);
        Killed = true;
    }
};

TEST_P(GWTransactionsTest, AConnectionKilledMidQueueFailsTheQueueWhole) {
    if (GetParam() != TGWBackend::MariaDB) GTEST_SKIP() << "the connection is the server's";
    // The queue as SQL texts, and as inserts that run with their values bound.
    for (const bool bound : {false, true}) {
        SCOPED_TRACE(bound ? "bound inserts" : "texts");
        // Queues the same row in either form, so both passes run through identical steps.
        const auto queue = [&](int32_t Id) {
            return bound ? ExecSessionInsert(*Session, BoundInsert(Id)) : ExecSessionSQL(*Session, Insert(Id), false);
        };
        TConnectionKiller::Maria = Maria.get();
        TConnectionKiller::Killed = false;
        SetSessionStatementHook(TConnectionKiller::Hook);
        BeginSessionTransaction(*Session);
        for (int32_t id : {1, 2, 3}) queue(id);
        EXPECT_FALSE(EndSessionTransaction(*Session, false));
        // Shows that the failure came from the killed connection and not from something else
        // before it.
        EXPECT_TRUE(TConnectionKiller::Killed);
        // Removed before the next queue, whose first statement would match the hook's condition
        // again and lose its connection too.
        SetSessionStatementHook(nullptr);
        // Nothing of the queue reached the table: the second statement was not
        // run again on a new connection outside the transaction.
        EXPECT_TRUE(Ids().empty());
        // The pool serves again afterwards.
        BeginSessionTransaction(*Session);
        queue(4);
        EXPECT_TRUE(EndSessionTransaction(*Session, false)) << GetLastDBError();
        EXPECT_EQ(Ids(), std::vector<std::string>{"4"});
        // The second pass uses the same ids and expects an empty table.
        Exec("DELETE FROM TxTest");
    }
}

// Each test runs once per database; those about deadlocks and killed connections skip themselves
// on SQLite.
INSTANTIATE_TEST_SUITE_P(Databases, GWTransactionsTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
