/*
 * Tests groupware sessions, their group sessions, deferred actions, meeting access and owner
 * records against a real database, once per backend. The fixture opens the database and then
 * creates one session in it, which the tests change directly or through the helper functions.
 * Looking that session up by id is more than a read: queued actions run at that moment, so several
 * tests queue something, look the session up and then check what is left. Hooks stand in for other
 * units, and they report through static variables that outlive a test and are reset where a test
 * depends on them.
 */
#include "groupware/GWHelperUnit.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "GWSessionFixture.h"
#include "groupware/GWLookups.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

using testing::TGWBackend;

// Each test gets a new database and one session in it. The parameter chooses the backend.
class GWHelperUnitTest : public ::testing::TestWithParam<TGWBackend>, protected testing::TGWSessionFixture {
protected:
    void SetUp() override {
        SetUpDatabase(GetParam());
        Session = CreateGWSession();
        ASSERT_TRUE(Session);
    }
    void TearDown() override {
        // The session is let go before the database it was created on is taken down.
        Session.Reset();
        TearDownDatabase();
    }
    // Reads through at(), so an index of -1 from a failed search becomes a huge size_t and throws
    // instead of reading outside the container.
    const TGroupSession& Group(int32_t Index) { return Session->GroupSessions.at(static_cast<size_t>(Index)); }

    TGWSessionRef Session;
};

// ---- Sessions and group sessions ----------------------------------------------------------------

TEST_P(GWHelperUnitTest, AGroupSessionIdNamesItsSession) {
    TGroupRights rights;
    SetGroupRights(rights, 1, false);
    const int32_t i = AddGroupSession(*Session, "g1", "ann@example.com", rights);
    const std::string gid = Group(i).GroupSessionID;
    // 65 is the 32 characters of the session id, a '-' and 32 more for the group session. The
    // session can therefore be found from a group session id alone.
    ASSERT_EQ(gid.size(), 65u);
    EXPECT_EQ(gid.substr(0, 33), Session->SessionID + "-");
    EXPECT_EQ(Group(i).GroupID, "g1");
    EXPECT_EQ(Group(i).GroupOwner, "ann@example.com");
    EXPECT_EQ(Group(i).Rights.Value, rights.Value);
    EXPECT_EQ(FindGWSession(gid, false).Get(), Session.Get());

    TGWSessionRef found;
    int32_t index = -1;
    EXPECT_TRUE(GetGroupSession(gid, found, index));
    EXPECT_EQ(index, i);
    // A second group session of another group; the first stays where it was.
    const int32_t j = AddGroupSession(*Session, "g2", "bob@example.com", rights);
    EXPECT_NE(Group(j).GroupSessionID, gid);
    EXPECT_EQ(FindGroupSessionByGroupID("g2", *Session), j);
    EXPECT_EQ(FindGroupSessionByGroupID("g3", *Session), -1);

    // The session exists, the group session does not.
    Session->LastError = 0;
    // The part before the '-' is valid and the rest is made up. The call fails but still hands
    // back the session, sets the index to -1 and leaves error 6 on the session, so a caller must
    // check the result and not just the reference.
    EXPECT_FALSE(GetGroupSession(Session->SessionID + "-0123456789abcdef0123456789abcdef", found, index));
    EXPECT_EQ(found.Get(), Session.Get());
    EXPECT_EQ(index, -1);
    EXPECT_EQ(Session->LastError, 6);
    // Neither exists.
    EXPECT_FALSE(GetGroupSession("0123456789abcdef0123456789abcdef-x", found, index));
    EXPECT_FALSE(found);
    EXPECT_FALSE(FindGWSession("", true));
    EXPECT_FALSE(FindGWSession("-", true));
}

// Both sessions are flagged global, but g2 is of type gtFolder and so doesn't count; g3 has no
// group session at all.
TEST_P(GWHelperUnitTest, OnlyGlobalGroupSessionsOfPlainGroupsCount) {
    const int32_t a = AddGroupSession(*Session, "g1", "a@example.com", TGroupRights{});
    const int32_t b = AddGroupSession(*Session, "g2", "a@example.com", TGroupRights{});
    Session->GroupSessions[static_cast<size_t>(a)].GroupGlobal = true;
    Session->GroupSessions[static_cast<size_t>(b)].GroupGlobal = true;
    Session->GroupSessions[static_cast<size_t>(b)].GroupType = gtFolder;
    EXPECT_TRUE(HasGlobalGroupSession(*Session, "g1"));
    EXPECT_FALSE(HasGlobalGroupSession(*Session, "g2"));
    EXPECT_FALSE(HasGlobalGroupSession(*Session, "g3"));
}

// The refused lookup leaves error 3 on the session and does not remove it, so the next lookup,
// which allows meeting sessions, finds it.
TEST_P(GWHelperUnitTest, AMeetingSessionIsFoundOnlyWhenAllowed) {
    Session->MeetingSession = true;
    EXPECT_FALSE(FindGWSession(Session->SessionID, false));
    EXPECT_EQ(Session->LastError, 3);
    EXPECT_EQ(FindGWSession(Session->SessionID, true).Get(), Session.Get());
}

// ---- Deferred actions ---------------------------------------------------------------------------

struct TActionsSeen {
    // Static because the hooks are plain functions without an object to write to. The list
    // survives from one backend's run to the next and has to be cleared before use.
    static inline std::vector<std::string> Calls;
    static void Reopen(TGWSessionObject&) { Calls.push_back("reopen"); }
    static void Tags(TGWSessionObject&, std::string_view GroupID) { Calls.push_back("tags " + std::string(GroupID)); }
};

TEST_P(GWHelperUnitTest, ADeferredLogoutEndsTheSessionAtItsNextLookup) {
    const std::string id = Session->SessionID;
    AddDeferredAction(*Session, datLogout, "");
    // Asking the table directly does not run deferred actions; only FindGWSession does.
    EXPECT_EQ(GWSessionTable()->Get(id), Session.Get()) << "nothing runs before the lookup";
    EXPECT_FALSE(FindGWSession(id, true));
    // The fixture still holds its own reference, so this shows that the session has left the
    // table, not that the object is gone.
    EXPECT_EQ(GWSessionTable()->Get(id), nullptr);
    EXPECT_FALSE(FindGWSession(id, true));
}

TEST_P(GWHelperUnitTest, SuperUserSessionsIgnoreDeferredActions) {
    Session->IgnoreDeferredActions = true;
    AddDeferredAction(*Session, datLogout, "");
    // The action is dropped when it is added, not skipped at the lookup, so the queue stays empty.
    EXPECT_TRUE(Session->DeferredActions.empty());
    EXPECT_TRUE(FindGWSession(Session->SessionID, false));
}

TEST_P(GWHelperUnitTest, DeferredActionsRunInOrderAtTheNextLookup) {
    TActionsSeen::Calls.clear();
    SetGroupwareGroupHooks({TActionsSeen::Reopen, nullptr});
    SetForgetTagsHook(TActionsSeen::Tags);
    struct TGroup {
        const char* Group;
        const char* Link;
        bool Subscribed;
    };
    // Only the second entry matches the first unsubscribe in all three points: group g1, folder
    // Shared\A and subscribed. The others each differ in at least one and must stay.
    for (const TGroup g : {TGroup{"g1", "", true}, TGroup{"g1", "Shared\\A", true}, TGroup{"g1", "Shared\\B", true},
                           TGroup{"g1", "Shared\\A", false}, TGroup{"g2", "Shared\\A", true}}) {
        const int32_t i = AddGroupSession(*Session, g.Group, "a@example.com", TGroupRights{});
        Session->GroupSessions[static_cast<size_t>(i)].GroupLinkFolder = g.Link;
        Session->GroupSessions[static_cast<size_t>(i)].GroupSubscribed = g.Subscribed;
    }
    // Any non-null value will do, since the test only checks that datHolidays drops the pointer.
    Session->HolidaysP = std::make_shared<int>(1);
    AddDeferredAction(*Session, datSubscribe, "");
    // The action's data is the group id, a ';' and the link folder in URL encoding, or the group
    // id alone.
    AddDeferredAction(*Session, datUnsubscribe, "g1;" + URLEncode("Shared\\A"));
    AddDeferredAction(*Session, datTags, "g7");
    AddDeferredAction(*Session, datHolidays, "");
    ASSERT_TRUE(FindGWSession(Session->SessionID, false));
    EXPECT_TRUE(Session->DeferredActions.empty());
    // Only two of the four actions call a hook. Unsubscribing and dropping the holidays act on the
    // session itself and are checked below.
    EXPECT_EQ(TActionsSeen::Calls, (std::vector<std::string>{"reopen", "tags g7"}));
    EXPECT_FALSE(Session->HolidaysP);
    std::vector<std::string> left;
    for (const TGroupSession& g : Session->GroupSessions) left.push_back(g.GroupID + " " + g.GroupLinkFolder);
    EXPECT_EQ(left, (std::vector<std::string>{"g1 ", "g1 Shared\\B", "g1 Shared\\A", "g2 Shared\\A"}));
    // Without a link folder every subscribed session of the group closes.
    AddDeferredAction(*Session, datUnsubscribe, "g1");
    ASSERT_TRUE(FindGWSession(Session->SessionID, false));
    left.clear();
    for (const TGroupSession& g : Session->GroupSessions) left.push_back(g.GroupID + " " + g.GroupLinkFolder);
    // The g1 sessions with no folder and with Shared\B are closed. The g1 session for Shared\A
    // stays because it is not subscribed, and the g2 one because its group differs.
    EXPECT_EQ(left, (std::vector<std::string>{"g1 Shared\\A", "g2 Shared\\A"}));
}

// Knows one zone and leaves the zone record untouched; the result alone decides whether the
// session counts as having a time zone.
bool FillZone(std::string_view TZID, TvTimeZone&) { return TZID == "Europe/Prague"; }

TEST_P(GWHelperUnitTest, TheSessionHasATimeZoneOnlyWhenOneWasLoaded) {
    struct TCase {
        const char* Name;
        const char* TZID;
        bool Hook;
        bool IsTZ;
    } cases[] = {
        {"no zone id", "", true, false},
        {"no time-zone unit", "Europe/Prague", false, false},
        {"an unknown zone", "Mars/Olympus", true, false},
        {"a loaded zone", "Europe/Prague", true, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SetLoadTimeZoneHook(c.Hook ? FillZone : nullptr);
        TOwnerParams params;
        params.TZID = c.TZID;
        SetSessionOwner(*Session, "o1", "jo@example.com", TUserSetting{}, params);
        EXPECT_EQ(Session->IsTZ, c.IsTZ);
    }
    // The hook is process-wide, so it is removed for the tests that follow.
    SetLoadTimeZoneHook(nullptr);
}

// ---- Meetings -----------------------------------------------------------------------------------

TEST_P(GWHelperUnitTest, MeetingAccessChecksInOrder) {
    struct TCase {
        const char* Name;
        bool On;
        bool Super;
        bool Allowed;
        const char* ID;
        uint8_t Modes;
        int32_t Error;  // 0: granted
    };
    // Each refused row also meets conditions that would grant access later on, which fixes the
    // order. With meetings off, a super user still gets 111. An empty id gives 104 even to a super
    // user, and mamOnlySuper gives 126 although meetings are allowed for the session.
    const TCase cases[] = {
        {"meetings off", false, true, true, "m1", mamAllowEmptyID, 111},
        {"empty id", true, true, true, "", 0, 104},
        {"empty id allowed", true, true, false, "", mamAllowEmptyID, 0},
        {"remote meeting", true, true, true, "m1@other.example", 0, 118},
        {"remote allowed", true, true, true, "m1@other.example", mamAllowRemote, 0},
        {"only the super user", true, false, true, "m1", mamOnlySuper, 126},
        {"not allowed", true, false, false, "m1", 0, 110},
        {"allowed", true, false, true, "m1", 0, 0},
    };
    // A static can be used in the lambda without a capture, so the loop can switch meetings on and
    // off after the hooks are set.
    static bool on = false;
    SetGroupwareSwitchHooks({nullptr, [] { return on; }, [](std::string_view Id) {
                                 const size_t at = Id.find('@');
                                 return at == std::string_view::npos ? std::string() : std::string(Id.substr(at + 1));
                             }});
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        on = c.On;
        Session->Super = c.Super;
        Session->MeetingAllowed = c.Allowed;
        int32_t error = 0;
        EXPECT_EQ(Session->AuthenticateMeeting(c.ID, error, c.Modes), c.Error == 0);
        EXPECT_EQ(error, c.Error);
    }
}

// ---- Owners -------------------------------------------------------------------------------------

TEST_P(GWHelperUnitTest, TheOwnerCacheReadsUnknownIdsInOneQuery) {
    Exec("INSERT INTO Owners (OWN_ID, OWN_Email) VALUES ('o1', 'ann@example.com')");
    Exec("INSERT INTO Owners (OWN_ID, OWN_Email) VALUES ('o2', 'bob@example.com')");
    TOwnerEmailCache& cache = Session->OwnerEmailCache;
    // o3 is not in the Owners table, so its address can only come from the cache.
    cache.AddEmail("o3", "carl@example.com");
    TAnsiStringList ids;
    // The list mixes ids to be read, one already cached, one that exists nowhere and a repeated
    // one. The unknown id does not make the call fail.
    for (const char* id : {"o2", "o1", "o3", "o9", "o1"}) ids.Add(id);
    EXPECT_TRUE(cache.AddOwnerIDs(ids));
    EXPECT_EQ(cache.GetEmail("o1"), "ann@example.com");
    EXPECT_EQ(cache.GetEmail("o2"), "bob@example.com");
    EXPECT_EQ(cache.GetEmail("o3"), "carl@example.com");
    EXPECT_EQ(cache.GetEmail("o9"), "");
    // o1, o2 and o3. The repeated o1 adds no second line, and the unknown o9 is not stored.
    EXPECT_EQ(cache.Count(), 3);
    cache.AddEmail("o1", "other@example.com");
    EXPECT_EQ(cache.GetEmail("o1"), "ann@example.com") << "the first line stays";
}

TEST_P(GWHelperUnitTest, CreateOwnerWritesTheOwnerAndItsPrimaryGroupOrNothing) {
    static int32_t calls = 0;
    static bool succeed = true;
    // The statics keep their values between the runs for the two backends, so they are set again
    // here.
    calls = 0;
    succeed = true;
    SetCreateDefaultFoldersHook(
        [](std::string_view, std::string_view, std::string_view Email, int32_t Flags, void*) {
            ++calls;
            // Succeeds only if the address arrives in lower case and the flags arrive unchanged,
            // so the first CreateOwner also proves what is passed on.
            return succeed && Email == "dan@example.com" && Flags == 3;
        });
    std::string owner;
    ASSERT_TRUE(CreateOwner("Dan@Example.com", Session.Get(), owner, 3));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(owner.size(), 28u);
    EXPECT_EQ(GetOwnerIDByEmail("dan@example.com", false), owner);
    EXPECT_EQ(Rows("SELECT GRPOWN_ID, GrpReminderEmail, GrpDailyEventsEmail FROM EventGroup"),
              std::vector<std::string>{owner + "|dan@example.com|dan@example.com"});
    // A default-folder failure leaves neither row.
    succeed = false;
    EXPECT_FALSE(CreateOwner("eve@example.com", Session.Get(), owner, 3));
    // The variable still held the first owner's id, so a failure must clear it.
    EXPECT_EQ(owner, "");
    EXPECT_EQ(GetOwnerIDByEmail("eve@example.com", false), "");
    EXPECT_EQ(Rows("SELECT GRP_ID FROM EventGroup").size(), 1u);
}

// Creating an owner must hold up between processes, not only between threads: four peers ask for
// the same new address at about the same time, and all must get the same id.
TEST_P(GWHelperUnitTest, OneNewAddressFromSeveralProcessesGetsOneOwnerAndOneGroup) {
    constexpr int Processes = 4;
    std::vector<std::unique_ptr<testing::TChildProcess>> peers;
    const std::string connection = MailSettings().GroupwareConnectionString.Str();
    for (int i = 0; i < Processes; ++i) {
        peers.push_back(std::make_unique<testing::TChildProcess>());
        ASSERT_TRUE(peers.back()->Start(CORVANE_GROUPWARE_PEER, {}));
        ASSERT_TRUE(peers.back()->WriteLine("config " + FromOsPath(Dir.Path())));
        ASSERT_TRUE(peers.back()->WriteLine("conn " + connection));
        // Waiting for "open" keeps a slow start of one process from spreading the requests out.
        // The request itself is sent in a loop of its own, once all peers have answered.
        ASSERT_EQ(peers.back()->ReadLine(), "open");
    }
    // Every process has its connection open before any of them writes.
    for (auto& p : peers) ASSERT_TRUE(p->WriteLine("owner New.User@Example.com"));
    // A set keeps equal ids once, so its size is the number of different owners that were
    // reported.
    std::set<std::string> ids;
    for (auto& p : peers) {
        const std::string id = p->ReadLine();
        EXPECT_NE(id, "failed");
        ids.insert(id);
        ASSERT_TRUE(p->WriteLine("quit"));
        EXPECT_EQ(p->Wait(), 0);
    }
    ASSERT_EQ(ids.size(), 1u);
    const std::string owner = *ids.begin();
    // The single rows show that no peer left a second owner or group behind, and that the address
    // was stored in lower case.
    EXPECT_EQ(Rows("SELECT OWN_ID, OWN_Email FROM Owners"), std::vector<std::string>{owner + "|new.user@example.com"});
    EXPECT_EQ(Rows("SELECT GRPOWN_ID FROM EventGroup"), std::vector<std::string>{owner});
}

INSTANTIATE_TEST_SUITE_P(Databases, GWHelperUnitTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
