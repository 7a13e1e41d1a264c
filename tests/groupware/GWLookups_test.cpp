// Owner, group and rights lookups of the groupware on SQLite and on the
// private MariaDB server: owners found by address (capitals, the account's
// primary address), own groups and group owners, the rank of access entries
// (address over group over anyone, the deepest folder with entries), rights
// masks with bit 31 set, and the WebDAV and free/busy URLs.
#include "groupware/GWLookups.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/DomainUnit.h"
#include "accounts/PatternUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GroupwareSchema.h"
#include "lib/AnsiStrings.h"
#include "lib/StringUnit.h"
#include "lib/URLCoding.h"
#include "platform/Paths.h"
#include "runtime/DBInterface.h"
#include "runtime/DBLogCapture.h"
#include "runtime/DBTestServers.h"
#include "runtime/StructureUnit.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

// Runs the lookup functions against a real database and real account files, once per backend
// through the test parameter, and checks both the answers and, in places, how many SQL statements
// they took. The fixture builds accounts, settings and schema in SetUp; the tests then add rows
// with the Add helpers, make sessions with Session, and call the lookups. Settings, the domain
// table and the query pool are shared by the whole process, so TearDown has to undo them in a
// fixed order. The URL test at the end needs no database and saves and restores the settings
// itself.
enum class TBackend { SQLite, MariaDB };

// A user or group record of the domain example.com.
TUserSetting Account(uint8_t Kind, const std::string& Aliases, const std::string& MemberFile = {}) {
    TUserSetting r;
    // The record is later written to the accounts file as raw bytes, so everything not set here
    // must be zero. The memset has to come before the assignments, or it would wipe them.
    std::memset(&r, 0, sizeof r);
    r.Attribute = Kind;
    r.Alias = Aliases;
    if (!MemberFile.empty()) r.MailingListFile = MemberFile;
    return r;
}

// Each test owns a configuration folder holding the domain example.com (its
// accounts and the member file of the group "sales") and the groupware
// database (an SQLite file there, or a MariaDB database of its own) with the
// groupware schema; the settings and the domain table are put back after.
class GWLookupsTest : public ::testing::TestWithParam<TBackend> {
protected:
    void SetUp() override {
        ASSERT_FALSE(Dir.Path().empty());
        // The copy is taken before the first setting is changed; TearDown assigns the whole
        // structure back.
        FSaved = std::make_unique<TmailStructure>(MailSettings());
        FSavedConfig = GetConfigPath();
        // The pool and the database type are dropped before the new path and connection string are
        // set, so that the first query of this test opens from its own settings and not from those
        // of the test before.
        CloseDBQueryPool();
        ResetGroupwareDBType();
        const std::string inside = FromOsPath(Dir.Path());
        SetConfigPath(inside + "\\");
        TmailStructure& s = MailSettings();
        s.LogPath = inside + "\\logs\\";
        s.MailRoot = inside + "\\mail\\";
        s.EncryptPasswords = 0;
        s.AccountStorageMode = 0;
        s.SubAddressSeparator = 0;
        s.PathStyle = psBackslash;
        // This string serves the SQLite run; the MariaDB run replaces it further down, before the
        // first query is asked for.
        s.GroupwareConnectionString = "calendar\\groupware.db;;;;7;3";
        s.GroupwareQueryPoolSize = 8;
        // Tests that need the super-user use this same name, both for log-ins and for sessions
        // whose address is set directly.
        s.GroupwareSuperUser = "gwadmin";

        // Accounts: john (also "jsmith"), mary, and the group sales whose
        // members are mary and the group team (whose member is carl).
        TDomainTableSource source;
        TDomainTableEntry e{};
        e.Name = "example.com";
        source.Entries.push_back(e);
        // One value for the one domain in Entries; the two lists have to stay the same length when
        // a domain is added.
        source.AliasGroupOfDomain.assign(1, -1);
        ClearPatternCache();
        InstallDomainTable(std::move(source));
        std::string users;
        // Each record is taken by copy because scrambling changes it in place, and the elements of
        // a braced list are const.
        for (TUserSetting r : {Account(aaUser, "John;jsmith"), Account(aaUser, "mary"), Account(aaUser, "carl"),
                               Account(aaGroup, "sales", "example.com\\sales.txt"),
                               Account(aaGroup, "team", "example.com\\team.txt")}) {
            ScrambleConfigRecord(&r, UserSettingSize, 0);
            // Records are joined back to back with no separator, so the file is five times the
            // size of one record.
            users.append(reinterpret_cast<const char*>(&r), sizeof r);
        }
        Dir.AddFile("example.com/users.cfg", users);
        // A name in square brackets is a nested group. carl is listed only in team.txt, so finding
        // him in sales proves that membership is followed through team.
        Dir.AddFile("example.com/sales.txt", "mary@example.com\n[team@example.com]\n");
        Dir.AddFile("example.com/team.txt", "carl@example.com\n");

        if (GetParam() == TBackend::MariaDB) {
            ASSERT_TRUE(testing::DBServers().Error.empty()) << testing::DBServers().Error;
            // The database must exist and its connection string be set before GetDefaultDBQuery
            // below, which opens the connection by that setting.
            Maria = std::make_unique<testing::TMariaDBDatabase>();
            s.GroupwareConnectionString = Maria->ConnectionString();
        }
        // The schema is brought up on the connection of a pooled query, and the query is handed
        // back at once so that the test starts with it free.
        TDBQuery* q = GetDefaultDBQuery();
        ASSERT_NE(q, nullptr) << GetLastDBError();
        UpdateGroupwareSchema(*q->Connection);
        ReleaseDBQuery(q);
    }
    void TearDown() override {
        // Sessions are logged out first, while the database, the settings and the domain table
        // they were made with are still in place.
        for (const std::string& id : FSessions) LogoutUser(id);
        // The pool is closed before the MariaDB database object goes, because its connections
        // still point at that database.
        CloseDBQueryPool();
        Maria.reset();
        ResetGroupwareDBType();
        ClearDomainTable();
        ClearPatternCache();
        // The settings go back after the steps above, which therefore still run with the test's
        // own values.
        MailSettings() = *FSaved;
        SetConfigPath(FSavedConfig);
    }

    // ASSERT returns only from this helper, not from the test that called it. A failed statement
    // marks the test as failed, but the test goes on with its next line.
    static void Exec(const std::string& SQL) { ASSERT_TRUE(ExecDBSQL(SQL)) << SQL << "\n" << GetLastDBError(); }
    // The Add helpers pass ids, addresses, titles and folders through this, so a folder such as
    // A\B's reaches the table as written on both backends.
    static std::string Q(const std::string& Value) { return QuoteSQLString(Value); }
    // The first value of each record of a SELECT.
    static std::vector<std::string> Rows(const std::string& SQL) {
        std::string result;
        // EXPECT is used because ASSERT cannot stand in a function that returns a value; after a
        // failed query the rows come from whatever text was returned.
        EXPECT_TRUE(QueryToResult(SQL, nullptr, false, result)) << SQL << "\n" << GetLastDBError();
        TAnsiStringList lines;
        lines.SetText(result);
        std::vector<std::string> rows;
        for (int32_t i = 1; i < lines.Count(); ++i) rows.push_back(URLDecode(GetToken(lines[i], 0, '&', false, true, true)));
        return rows;
    }

    // Extra replaces the last six column values and goes into the statement as raw SQL, in the
    // order of the column list. Callers quote text themselves, which also lets them store NULL or
    // a number too large for the column's reader.
    void AddOwner(const std::string& Id, const std::string& Email, const std::string& Extra = {}) {
        Exec("INSERT INTO Owners (OWN_ID, OWN_Email, OwnTZID, OwnDateFormat, OwnWeekStart, OwnDayStart, OwnDayEnd, "
             "OwnAutoRevisionMode) VALUES (" +
             Q(Id) + ", " + Q(Email) + (Extra.empty() ? ", '', '', 0, 0, 0, 0" : ", " + Extra) + ")");
    }
    // With Title and Link left empty the row counts as the owner's own group. Owner is not checked
    // against the Owners table, and one test relies on that to make a group whose owner is gone.
    void AddGroup(const std::string& Id, const std::string& Owner, const std::string& Title = {},
                  const std::string& Link = {}) {
        Exec("INSERT INTO EventGroup (GRP_ID, GRPOWN_ID, GrpTitle, GrpLink) VALUES (" + Q(Id) + ", " + Q(Owner) +
             ", " + Q(Title) + ", " + Q(Link) + ")");
    }
    // Entries get increasing ids, so rows of one folder come back in the
    // order they were added.
    void AddEntry(const std::string& Group, const std::string& Folder, const std::string& Email, int64_t Right) {
        char id[16];
        // The number is padded with zeros so that ids sort as text in the order of adding: r0009
        // comes before r0010, while r9 would come after r10. This holds up to 9999 entries in a
        // test.
        std::snprintf(id, sizeof id, "r%04d", ++FEntries);
        Exec("INSERT INTO FolderRights (FRT_ID, FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) VALUES (" + Q(id) + ", " +
             Q(Group) + ", " + Q(Folder) + ", " + Q(Email) + ", " + std::to_string(Right) + ")");
    }
    // A registered session acting for Person (its account record filled when
    // one receives it), logged out at the end of the test.
    TGWSessionRef Session(const std::string& Person, const std::string& OwnerID = {}) {
        TGWSessionRef session = CreateGWSession();
        EXPECT_TRUE(session);
        // EXPECT_TRUE does not stop the function, so a failed creation has to leave here before
        // the session is used.
        if (!session) return session;
        // The address and owner are set directly, without a log-in or password. Anything else a
        // log-in would set, such as the Super flag, is up to the test.
        session->Email = Person;
        session->OwnerID = OwnerID;
        TUserSetting account;
        if (LookupAccount(Person, account, /*Follow=*/true, nullptr, /*ForwardUnknown=*/false))
            session->User = account;
        FSessions.push_back(session->SessionID);
        return session;
    }
    // Statements of the database trace that hold Part.
    static int32_t Traced(const std::string& Part) {
        int32_t n = 0;
        // Counts lines, not occurrences, and covers what was logged since the last Reset. A test
        // needs a living TDBLogCapture for the count to mean anything.
        for (const std::string& line : testing::TDBLogCapture::DatabaseLines())
            if (line.find(Part) != std::string::npos) ++n;
        return n;
    }

    // Declared first and so destroyed last of these members. By then TearDown has closed the pool
    // that had the SQLite file in this folder open.
    testing::TTempFolder Dir;
    std::unique_ptr<testing::TMariaDBDatabase> Maria;
    std::vector<std::string> FSessions;  // logged out at the end

private:
    std::unique_ptr<TmailStructure> FSaved;
    std::string FSavedConfig;
    // Starts at 0 in each test, since googletest makes a new fixture object for every one.
    int32_t FEntries = 0;
};

// Compared with the trace letter by letter. If the lookup's SQL is reworded, the counts drop to 0
// and this text has to follow.
constexpr const char* OwnerByEmail = "FROM Owners WHERE lower(OWN_Email)";

// ---- Owners -----------------------------------------------------------------------------

TEST_P(GWLookupsTest, AnAccountHasOneOwnerWhicheverAliasNamesIt) {
    // LoginUser below passes the same password; the two must be changed together.
    MailSettings().GroupwareSuperUserPassword = "pw";
    // Two spellings of the alias and two of the primary address, so both alias lookup and
    // lower-casing are covered.
    const char* const names[] = {"jsmith@example.com", "JSmith@EXAMPLE.com", "john@example.com", "JOHN@example.com"};
    // The owner each name substitutes and makes, and the session's address.
    auto ownersOf = [&]() {
        std::vector<std::string> owners;
        for (const char* name : names) {
            // Every name gets a fresh super-user session, because SubstituteUser turns the session
            // into that person's, as the address check below shows.
            std::string super;
            LoginUser("gwadmin", "pw", "", super, false, "PLAIN|");
            EXPECT_FALSE(super.empty());
            FSessions.push_back(super);
            std::string made;
            // The owner is made while the session is still the super-user's. Its id and the id the
            // session holds after substitution are both collected, so four names give eight ids
            // that must agree.
            owners.push_back(CreateUser(super, name, 0, made));
            EXPECT_TRUE(SubstituteUser(super, name)) << name;
            TGWSessionRef s = FindGWSession(super, false);
            EXPECT_EQ(s->Email, "john@example.com") << name;
            owners.push_back(s->OwnerID);
        }
        return owners;
    };
    const std::string lower = "SELECT OWN_ID FROM Owners WHERE lower(OWN_Email) = ";
    struct TStage {
        const char* Name;
        const char* Add[2];  // owner row added before the stage: id, address
        // Null means that the id is not known beforehand; the first id made is then what the
        // others are compared with.
        const char* Expected;
    };
    // The order matters, since the stages share one database: the third needs the "legacy" row
    // added by the second to still be there.
    const TStage stages[] = {
        // Made under the primary address, whatever the first name was.
        {"none yet", {nullptr, nullptr}, nullptr},
        {"an owner made under an alias earlier keeps serving", {"legacy", "JSmith@example.com"}, "legacy"},
        {"beside the owner of the primary address, that one serves", {"own-john", "john@example.com"}, "own-john"},
    };
    for (const TStage& st : stages) {
        SCOPED_TRACE(st.Name);
        if (st.Add[0]) {
            Exec("DELETE FROM EventGroup");
            // Removes owners made by the earlier stage but keeps "legacy". Before the second stage
            // no such row exists yet, so the table is emptied; before the third it stays and
            // competes with "own-john".
            Exec("DELETE FROM Owners WHERE OWN_ID <> 'legacy'");
            AddOwner(st.Add[0], st.Add[1]);
        }
        const std::vector<std::string> owners = ownersOf();
        const std::string expected = st.Expected ? st.Expected : owners.front();
        // Without this, eight empty ids would equal each other and the first stage would pass with
        // no owner made.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(owners, std::vector<std::string>(owners.size(), expected));
        if (!st.Expected)
            EXPECT_EQ(Rows("SELECT OWN_Email FROM Owners"), std::vector<std::string>{"john@example.com"});
        else
            EXPECT_EQ(Rows("SELECT OWN_ID FROM Owners WHERE OWN_ID <> 'legacy' AND OWN_ID <> 'own-john'"),
                      std::vector<std::string>{});
    }
    // The earlier owner's rows stay where they were.
    EXPECT_EQ(Rows(lower + "'jsmith@example.com'"), std::vector<std::string>{"legacy"});
}

TEST_P(GWLookupsTest, OwnersAreFoundLowerCasedAndThroughThePrimaryAddressOnlyWhenItDiffers) {
    // The four numbers and two texts all differ, so two columns read in the wrong order would
    // show.
    AddOwner("own-john", "john@example.com", "'Europe/Prague', 'dd.mm.yyyy', 1, 480, 1020, 2");
    AddOwner("own-carl", "Carl@Example.com");
    const struct {
        const char* Address;
        bool Follow;
        const char* OwnerID;
        int32_t Queries;  // owner-by-address statements run
    } cases[] = {
        {"JOHN@Example.COM", true, "own-john", 1},    // capitals are lower-cased
        {"carl@example.com", true, "own-carl", 1},    // a row stored with capitals
        {"JSmith@example.com", true, "own-john", 2},  // the account's primary address
        {"jsmith@example.com", false, "", 1},         // ...only when following
        {"Mary@Example.com", true, "", 1},            // no row; the primary address is the same
        {"nobody@example.com", true, "", 1},          // no account
        {"x' OR ''='", true, "", 1},                  // a literal, not SQL
        {"", true, "", 0},
    };
    testing::TDBLogCapture trace(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Address);
        testing::TDBLogCapture::Reset();
        TOwnerParams params;
        // Both outputs start with a wrong value, so that a lookup finding nothing has to clear
        // them and not just leave them alone.
        params.TZID = "stale";
        std::string id = "stale";
        EXPECT_EQ(GetOwnerParams(c.Address, params, c.Follow, id), *c.OwnerID != 0);
        EXPECT_EQ(id, c.OwnerID);
        // Must come before the GetOwnerIDByEmail call at the end of the loop, which runs
        // statements of its own and would raise the count.
        EXPECT_EQ(Traced(OwnerByEmail), c.Queries) << testing::TDBLogCapture::All();
        if (id == "own-john") {
            EXPECT_EQ(params.TZID, "Europe/Prague");
            EXPECT_EQ(params.DateFormat, "dd.mm.yyyy");
            EXPECT_EQ(params.WeekStart, 1);
            EXPECT_EQ(params.DayStart, 480);
            EXPECT_EQ(params.DayEnd, 1020);
            EXPECT_EQ(params.AutoRevisionMode, 2);
        } else {
            EXPECT_EQ(params.TZID, "");
        }
        // The shorter lookup has to agree with GetOwnerParams in all these cases, including those
        // that find nothing.
        EXPECT_EQ(GetOwnerIDByEmail(c.Address, c.Follow), c.OwnerID);
    }
    EXPECT_EQ(GetPrimaryAccountAddress("JSMITH@EXAMPLE.COM"), "john@example.com");
    EXPECT_EQ(GetPrimaryAccountAddress("nobody@example.com"), "");
}

TEST_P(GWLookupsTest, OwnerNumbersOutsideThirtyTwoBitsReadAsZero) {
    // The values below rely on SQLite, which stores text or a 64-bit number in an integer column
    // as given.
    if (GetParam() == TBackend::MariaDB) GTEST_SKIP() << "the owner columns there hold 32 bits only";
    // 2147483648 is one more than the largest signed 32-bit number and reads as 0, while -5 fits
    // and is kept. The text 'x' and NULL also read as 0.
    AddOwner("o1", "a@example.com", "' UTC ', '', 2147483648, -5, 'x', NULL");
    TOwnerParams params;
    std::string id;
    ASSERT_TRUE(GetOwnerParams("a@example.com", params, false, id));
    EXPECT_EQ(params.TZID, "UTC");  // trimmed
    EXPECT_EQ(params.WeekStart, 0);
    EXPECT_EQ(params.DayStart, -5);
    EXPECT_EQ(params.DayEnd, 0);
    EXPECT_EQ(params.AutoRevisionMode, 0);
}

// An own group is one with neither title nor link. g-shared and g-link are added before g-john, so
// a lookup that merely took john's first group would give the wrong answer.
TEST_P(GWLookupsTest, OwnGroupsAndGroupOwners) {
    AddOwner("own-john", "john@example.com");
    AddOwner("own-mary", "Mary@example.com");
    AddGroup("g-shared", "own-john", "Shared");                // titled: not the own group
    AddGroup("g-link", "own-john", "~mary@example.com", "g-m");  // a subscription
    AddGroup("g-john", "own-john");
    AddGroup("g-m", "own-mary");
    AddGroup("g-orphan", "own-gone");
    // Serves the recurrence checks at the end of this test; the group lookups do not depend on it.
    Exec("INSERT INTO Event (EVN_ID, EVNGRP_ID, EVNRCR_ID) VALUES ('e1', 'g-john', 'rc1')");

    EXPECT_EQ(GetOwnGroupID("own-john", ""), "g-john");
    EXPECT_EQ(GetOwnGroupID("", "John@Example.com"), "g-john");
    EXPECT_EQ(GetOwnGroupID("", "jsmith@example.com"), "g-john");  // owner followed
    EXPECT_EQ(GetOwnGroupID("", "nobody@example.com"), "");
    EXPECT_EQ(GetOwnGroupID("own-gone", ""), "g-orphan");  // the owner row is not needed
    EXPECT_EQ(GetOwnGroupID("own-none", ""), "");

    EXPECT_EQ(GetGroupOwnerID("g-shared"), "own-john");
    EXPECT_EQ(GetGroupOwnerID("g-orphan"), "own-gone");
    // If the text were pasted in unquoted, the condition would hold for all rows and return some
    // owner's id. Quoted, it is just an id that no group has.
    EXPECT_EQ(GetGroupOwnerID("x' OR '1'='1"), "");
    // The address comes back as stored, with its capital M, and is not lower-cased on the way out.
    EXPECT_EQ(GetGroupOwner("g-m", /*WantAddress=*/true), "Mary@example.com");
    EXPECT_EQ(GetGroupOwner("g-m", /*WantAddress=*/false), "own-mary");
    // The group row names an owner id, but the Owners table has no such row, so there is no
    // address to give.
    EXPECT_EQ(GetGroupOwner("g-orphan", true), "");
    EXPECT_EQ(GetGroupOwner("", false), "");

    // Without a session there is neither an own address nor a cache, and the table alone answers.
    EXPECT_EQ(GetOwnerEmail(nullptr, "own-mary"), "Mary@example.com");
    EXPECT_EQ(GetOwnerEmail(nullptr, "own-gone"), "");
    EXPECT_EQ(GetOwnerEmail(nullptr, ""), "");
    EXPECT_EQ(GetEventRecurrenceID("e1"), "rc1");
    EXPECT_EQ(GetEventRecurrenceID("e2"), "");
}

// ---- With a session ---------------------------------------------------------------------

TEST_P(GWLookupsTest, OwnerAddressesComeFromTheSessionItsCacheOrTheTable) {
    AddOwner("own-john", "john@example.com");
    AddOwner("own-mary", "mary@example.com");
    constexpr const char* OwnerByID = "FROM Owners WHERE OWN_ID";
    testing::TDBLogCapture trace(3);
    // Resets the trace, checks the answer and returns how many by-id statements it took: 0 means
    // the session or its cache answered, 1 means the table did.
    auto lookups = [](TGWSessionObject* Session, const char* OwnerID, const char* Expected) {
        testing::TDBLogCapture::Reset();
        EXPECT_EQ(GetOwnerEmail(Session, OwnerID), Expected) << OwnerID;
        return Traced(OwnerByID);
    };

    // The session's own id: its address, no query, even one the table lacks.
    TGWSessionRef user = Session("john.smith@example.com", "own-john");
    EXPECT_EQ(lookups(user.Get(), "own-john", "john.smith@example.com"), 0);
    // Other owners: the table once, then the cache, even after the row went.
    EXPECT_EQ(lookups(user.Get(), "own-mary", "mary@example.com"), 1);
    // With the row gone, only the session's cache can still give mary's address; the same lookup
    // without a session then finds nothing.
    Exec("DELETE FROM Owners WHERE OWN_ID = 'own-mary'");
    EXPECT_EQ(lookups(user.Get(), "own-mary", "mary@example.com"), 0);
    EXPECT_EQ(lookups(nullptr, "own-mary", ""), 1);
    // An unknown owner is not cached: a row made later is found.
    EXPECT_EQ(lookups(user.Get(), "own-new", ""), 1);
    AddOwner("own-new", "new@example.com");
    EXPECT_EQ(lookups(user.Get(), "own-new", "new@example.com"), 1);
    // An empty id is answered with an empty address before the database is asked.
    EXPECT_EQ(lookups(user.Get(), "", ""), 0);

    // Logged in under the super-user name, the session's own id is looked up.
    TGWSessionRef super = Session("gwadmin", "own-john");
    // The session's address here is the super-user name and not that of own-john, so it cannot be
    // used as the answer. The table is asked once and the second lookup takes the cached address.
    EXPECT_EQ(lookups(super.Get(), "own-john", "john@example.com"), 1);
    EXPECT_EQ(lookups(super.Get(), "own-john", "john@example.com"), 0);
}

TEST_P(GWLookupsTest, GroupOwnershipOfSessions) {
    AddOwner("own-john", "john@example.com");
    AddOwner("own-mary", "mary@example.com");
    AddGroup("g-john", "own-john");
    AddGroup("g-mary", "own-mary");
    // Only the id is kept. The session stays registered until TearDown logs it out, so the
    // function under test can find it by that id.
    const std::string john = Session("john@example.com", "own-john")->SessionID;
    const std::string anyone = Session("anyone")->SessionID;
    TGWSessionRef superSession = Session("gwadmin");
    // Session does not log in, so the flag has to be set by hand; the super-user name alone is not
    // what this case tests.
    superSession->Super = true;
    const std::string super = superSession->SessionID;
    const struct {
        std::string SessionID;
        const char* GroupID;
        bool Expected;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef", "", true},  // no group: true even for an unknown session
        {"0123456789abcdef0123456789abcdef", "g-john", false},
        {john, "g-john", true},
        {john + "-0123456789abcdef", "g-john", true},  // a group-session id names its session
        {john, "g-mary", false},
        {john, "g-none", false},
        {super, "g-mary", true},
        {anyone, "g-mary", false},
        {anyone, "g-none", false},  // no owner does not own a group without one
        {anyone, "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsGroupOwnerSession(c.SessionID, c.GroupID), c.Expected) << c.SessionID << " " << c.GroupID;
}

TEST_P(GWLookupsTest, EventsAreFoundByTheirStoredUIDInTheOpenGroup) {
    // The UID has 300 characters while the row stores its first 255. The lookup has to cut the
    // searched UID to the same length or it would never match.
    const std::string longUID(300, 'u');
    // UIDs are stored URL-encoded with '/' left as it is: abc@host/1 x becomes abc%40host/1%20x.
    // Two groups hold the same UID, so only the group session can tell which event is meant.
    Exec("INSERT INTO Event (EVN_ID, EVNGRP_ID, EvnUID) VALUES ('e-john', 'g-john', 'abc%40host/1%20x'), "
         "('e-mary', 'g-mary', 'abc%40host/1%20x'), ('e-quote', 'g-john', 'it%27s'), "
         "('e-long', 'g-john', " + Q(longUID.substr(0, 255)) + ")");
    TGWSessionRef session = Session("john@example.com", "own-john");
    TGroupRights rights;
    // AddGroupSession returns an index into GroupSessions, not an id. The id is copied out at
    // once, since adding the next group session may move the vector's elements.
    const std::string john = session->GroupSessions[size_t(AddGroupSession(*session, "g-john", "", rights))]
                                 .GroupSessionID;
    const std::string mary = session->GroupSessions[size_t(AddGroupSession(*session, "g-mary", "", rights))]
                                 .GroupSessionID;
    const struct {
        std::string UID;
        std::string GroupSessionID;
        const char* EventID;
    } cases[] = {
        {" abc@host/1 x ", john, "e-john"},
        {"abc@host/1 x", mary, "e-mary"},
        {"it's", john, "e-quote"},
        {longUID, john, "e-long"},
        {"abc@host/1", john, ""},
        {"abc@host/1 x", session->SessionID + "-notopen", ""},
        {"abc@host/1 x", session->SessionID, ""},
    };
    // The UID is trimmed before the search and has to match as a whole: "abc@host/1" finds
    // nothing. A session id without an open group finds nothing either.
    for (const auto& c : cases) EXPECT_EQ(FindEventByUID(c.UID, c.GroupSessionID), c.EventID) << c.UID;
}

// ---- Rights -----------------------------------------------------------------------------

struct TEntry {
    // Empty for an entry at group level, otherwise the folder path with backslashes.
    const char* Folder;
    // An address, optionally with a display name, a group in square brackets, or "anyone".
    const char* Email;
    // Either a small level or a full mask. The type is signed and 64 bits wide so that a mask with
    // bit 31 can be given both as a negative and as a large positive number.
    int64_t Right;
};

// Group rights of Person, or with a Path the folder rights of a session of
// Person (its account record looked up, as a log-in fills it).
struct TRightsCase {
    const char* Name;
    std::vector<TEntry> Entries;
    const char* Person;
    bool Expected;
    uint32_t Value;
    // Null asks for group rights and an empty path for folder rights at group level, so the two
    // must not be mixed up.
    const char* Path = nullptr;
};

// Depth is settled before rank. For the path A\B with john's 2 at group level and anyone's 1 on A,
// folder A is the deepest with entries, so its 1 gives 0x8000007A and john's 2 is not looked at.
// If the deepest folder has entries but none matches, the result is no rights, with no step back
// to its parents.
TEST_P(GWLookupsTest, RightsGoToTheBestRankedEntryOfTheDeepestFolderWithEntries) {
    // The masks that the levels 0, 1, 2 and 4 expand to; None has bit 31 alone. Stored masks come
    // back with bit 0 cleared: -2147483137 is 0x800001FF and is expected as 0x800001FE, and
    // 2147483745 is 0x80000061 and is expected as 0x80000060.
    constexpr uint32_t L0 = 0x80000060, L1 = 0x8000007A, L2 = 0x800001FE, L4 = 0x80000072, None = 0x80000000;
    const TRightsCase cases[] = {
        {"anyone 0 then the address 2", {{"", "anyone", 0}, {"", "john@example.com", 2}}, "john@example.com", true,
         L2},
        {"the address 2 then anyone 0", {{"", "john@example.com", 2}, {"", "anyone", 0}}, "john@example.com", true,
         L2},
        {"another address gets anyone's", {{"", "john@example.com", 2}, {"", "anyone", 0}}, "mary@example.com",
         true, L0},
        {"the person's capitals are lowered", {{"", "john@example.com", 2}}, "John@Example.COM", true, L2},
        {"an entry with capitals is compared as stored", {{"", "John@example.com", 2}}, "john@example.com", false,
         None},
        {"an entry with a display name", {{"", "\"John\" <john@example.com>", 1}}, "john@example.com", true, L1},
        {"the group 1 beats anyone 4 for a member", {{"", "anyone", 4}, {"", "[sales@example.com]", 1}},
         "mary@example.com", true, L1},
        {"a member through a nested group", {{"", "[sales@example.com]", 1}, {"", "anyone", 4}},
         "carl@example.com", true, L1},
        {"anyone 4 for who is not a member", {{"", "[sales@example.com]", 1}, {"", "anyone", 4}},
         "john@example.com", true, L4},
        {"the first of two equal ranks", {{"", "john@example.com", 1}, {"", "john@example.com", 2}},
         "john@example.com", true, L1},
        {"a mask with bit 31 stored negative", {{"", "john@example.com", -2147483137}}, "john@example.com", true,
         0x800001FE},
        {"a mask with bit 31 stored positive", {{"", "john@example.com", 2147483745}}, "john@example.com", true,
         0x80000060},
        {"a folder entry opens the group without group rights", {{"Calendar", "john@example.com", 2}},
         "john@example.com", true, None},
        {"an empty entry matches nobody", {{"", "", 2}}, "john@example.com", false, None},
        {"no rows", {}, "john@example.com", false, None},
        {"no person", {{"", "anyone", 2}}, "", false, None},
        // Folder rights.
        {"the parent's anyone 1 over the group level's address 2", {{"", "john@example.com", 2}, {"A", "anyone", 1}},
         "john@example.com", true, L1, "A\\B"},
        {"the deepest folder with entries even when none matches",
         {{"", "anyone", 4}, {"A", "anyone", 4}, {"A\\B", "mary@example.com", 2}}, "john@example.com", false, None,
         "A\\B"},
        {"anyone 0 then the address 2 in the folder", {{"A\\B", "anyone", 0}, {"A\\B", "john@example.com", 2}},
         "john@example.com", true, L2, "A\\B"},
        {"the address 2 then anyone 0 in the folder", {{"A\\B", "john@example.com", 2}, {"A\\B", "anyone", 0}},
         "john@example.com", true, L2, "A\\B"},
        {"the group 1 beats anyone 4 in the folder", {{"A", "anyone", 4}, {"A", "[sales@example.com]", 1}},
         "mary@example.com", true, L1, "A\\B"},
        {"the account's address counts as stored", {{"A", "John@example.com", 2}, {"A", "anyone", 0}},
         "jsmith@example.com", true, L2, "A"},
        {"a sibling folder does not apply", {{"", "anyone", 0}, {"A\\C", "john@example.com", 2}},
         "john@example.com", true, L0, "A\\B"},
        {"a folder mask with bit 31", {{"A", "john@example.com", -2147483137}}, "john@example.com", true,
         0x800001FE, "A"},
        {"the group level alone", {{"", "john@example.com", 3}}, "john@example.com", true, 0x80000062, ""},
        {"no folder rows", {}, "john@example.com", false, None, "A"},
    };
    int32_t n = 0;
    for (const TRightsCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case has a group of its own, so entries of earlier cases, which stay in the table,
        // cannot affect it.
        const std::string group = "g" + std::to_string(++n);
        for (const TEntry& e : c.Entries) AddEntry(group, e.Folder, e.Email, e.Right);
        TGroupRights rights;
        // Starts with a right granted and an odd mask, so a lookup that finds nothing must reset
        // the structure to None to pass.
        rights.Write = true;
        rights.Value = 0x12345;
        if (c.Path) {
            TGWSessionRef session = Session(c.Person);
            EXPECT_EQ(GetFolderRights(*session, group, c.Path, rights), c.Expected);
        } else {
            // The return value and the mask are separate answers: an entry on the folder Calendar
            // alone makes this true although the mask stays None.
            EXPECT_EQ(GetGroupRights(group, c.Person, rights), c.Expected);
        }
        EXPECT_EQ(rights.Value, c.Value);
        TGroupRights expected;
        // The expected flags are derived from the expected mask with the same function, so a case
        // only has to state the mask.
        SetGroupRights(expected, c.Value, false);
        EXPECT_EQ(rights.Write, expected.Write);
        EXPECT_EQ(rights.Admin, expected.Admin);
        EXPECT_EQ(rights.FolderRead, expected.FolderRead);
        EXPECT_FALSE(rights.Owner);
    }
}

// Access asks whether an entry matches, not what it grants: all rights here are 0. An entry on a
// subfolder is enough, which is how john gets into "g" although he is not in sales.
TEST_P(GWLookupsTest, GroupAccessNeedsAMatchingEntry) {
    AddEntry("g", "", "[sales@example.com]", 0);
    AddEntry("g", "Sub", "john@example.com", 0);
    AddEntry("h", "", "anyone", 0);
    const struct {
        const char* Group;
        const char* Address;
        bool Expected;
    } cases[] = {
        {"g", "mary@example.com", true},  {"g", "john@example.com", true}, {"g", "nobody@example.com", false},
        {"h", "nobody@example.com", true}, {"none", "john@example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HasGroupAccess(c.Group, c.Address), c.Expected) << c.Group << " " << c.Address;
}

TEST_P(GWLookupsTest, TheFolderRightsFilterNamesThePathAndEachAncestor) {
    // Backslashes inside a string literal are doubled for MariaDB, where they are an escape
    // character, and left single for SQLite. A single quote is doubled on both.
    const bool maria = GetParam() == TBackend::MariaDB;
    // The group-level term stands first for every path tried here, so entries with an empty folder
    // are selected along with those of the path.
    EXPECT_EQ(BuildFolderRightsFilter(""), "FRTFDR_ID = ''");
    EXPECT_EQ(BuildFolderRightsFilter("Files"), "FRTFDR_ID = '' OR FRTFDR_ID = 'Files'");
    EXPECT_EQ(BuildFolderRightsFilter("A\\B's\\C"),
              maria ? "FRTFDR_ID = '' OR FRTFDR_ID = 'A\\\\B''s\\\\C' OR FRTFDR_ID = 'A\\\\B''s' OR FRTFDR_ID = 'A'"
                    : "FRTFDR_ID = '' OR FRTFDR_ID = 'A\\B''s\\C' OR FRTFDR_ID = 'A\\B''s' OR FRTFDR_ID = 'A'");
    // The filter selects exactly the rows of the path, its ancestors and the
    // group level, on the database itself.
    for (const char* folder : {"", "A", "A\\B's", "A\\B's\\C", "A\\B's\\C\\D", "A\\X", "B"})
        AddEntry("g", folder, "anyone", 0);
    // The filter is a bare chain of ORs, so it needs the brackets: AND binds tighter, and without
    // them rows of other groups could be selected.
    TDBQuery* q = OpenDBQuery("SELECT COUNT(*) AS N FROM FolderRights WHERE FRTGRP_ID = 'g' AND (" +
                              BuildFolderRightsFilter("A\\B's\\C") + ")");
    ASSERT_NE(q, nullptr) << GetLastDBError();
    // Of the seven rows, the group level, A, A\B's and A\B's\C count. The deeper D, the sibling
    // A\X and the unrelated B must not.
    EXPECT_EQ(q->FieldByName("N").AsLargeInt(), 4);
    ReleaseDBQuery(q);
}

// Runs each TEST_P of the fixture once per backend. The names become part of the test names, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Databases, GWLookupsTest, ::testing::Values(TBackend::SQLite, TBackend::MariaDB),
                         [](const auto& Info) { return Info.param == TBackend::SQLite ? "SQLite" : "MariaDB"; });

// ---- URLs -------------------------------------------------------------------------------

TEST(GWLookupsURLTest, WebDAVAndFreeBusyURLsAreBuiltOnTheConfiguredHost) {
    // This test does not use the fixture, so it keeps its own copy of the settings.
    const auto saved = std::make_unique<TmailStructure>(MailSettings());
    const struct {
        const char* Web;
        // When set, its host serves the free/busy URL and its path is dropped; when empty, the
        // host of the web server URL is used.
        const char* FreeBusy;
        // Backslashes and slashes both separate folders in the URL, and each part is encoded by
        // itself: a&b/c becomes a%26b/c. With an empty folder the attachment URL stops after the
        // address, leaving out item and file.
        const char* Folder;
        const char* Item;
        const char* Attachment;
        // Keeps the attachments form when no file is named, and the URL then ends in a slash after
        // the item. Without it, an empty attachment gives the plain address of the item.
        bool Force;
        const char* WebDAV;
        const char* FreeBusyURL;
    } cases[] = {
        {"https://mail.example.com:8443/webmail/", "", "Files\\Sub dir", "ITM1", "a b.txt", false,
         "https://mail.example.com:8443/webdav/attachments/john%40example.com/Files/Sub%20dir/ITM1/a%20b.txt",
         "https://mail.example.com:8443/freebusy/?john%40example.com"},
        {"https://mail.example.com", "http://fb.example.com/calendar/x", "", "ITM1", "a.txt", false,
         "https://mail.example.com/webdav/attachments/john%40example.com/",
         "http://fb.example.com/freebusy/?john%40example.com"},
        {"https://mail.example.com", "", "Files", "ITM1", "", true,
         "https://mail.example.com/webdav/attachments/john%40example.com/Files/ITM1/",
         "https://mail.example.com/freebusy/?john%40example.com"},
        {"https://mail.example.com/", "", "Files\\Sub dir", "ITM1", "", false,
         "https://mail.example.com/webdav/john%40example.com/Files/Sub%20dir/ITM1",
         "https://mail.example.com/freebusy/?john%40example.com"},
        {"https://mail.example.com", "", "a&b/c", "i?d", "", false,
         "https://mail.example.com/webdav/john%40example.com/a%26b/c/i%3Fd",
         "https://mail.example.com/freebusy/?john%40example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.WebDAV);
        // Only scheme, host and port are taken from this URL: the /webmail/ path of the first case
        // appears in neither result, while port 8443 appears in both.
        MailSettings().WebServerURL = c.Web;
        MailSettings().FreeBusyURL = c.FreeBusy;
        EXPECT_EQ(GetWebDAVAttachmentURL("john@example.com", c.Folder, c.Item, c.Attachment, c.Force), c.WebDAV);
        EXPECT_EQ(GetFreeBusyURL("john@example.com"), c.FreeBusyURL);
    }
    // The checks in the loop are EXPECTs, which do not return on failure, so a failed case still
    // gets here and later tests see the old settings.
    MailSettings() = *saved;
}

} // namespace
} // namespace corvane
