/*
 * Runs the groupware log-in, session, substitution and log-out calls against a real database, with
 * every test repeated for SQLite and for MariaDB. A test logs in through the fixture's Login, gets
 * back a session id (empty when refused), and reads the result from the session that FindGWSession
 * returns or from table rows. Tests that need a mail account call TAccounts::Put first, which
 * writes the account and domain records to disk and swaps in a recorder for log-in delays. The
 * mail settings and the delay hook are shared state outside the fixture object, so a test that
 * changes them affects the log-ins after it.
 */
#include "groupware/GWAPIUnit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "GWSessionFixture.h"
#include "groupware/GWLookups.h"
#include "accounts/AccountRecord.h"
#include "accounts/DomainConfig.h"
#include "accounts/LoginPolicy.h"
#include "lib/SystemFiles.h"
#include "net/DigestUnit.h"
#include "runtime/StructureUnit.h"

namespace corvane {
namespace {

using testing::TGWBackend;

class GWAPIUnitTest : public ::testing::TestWithParam<TGWBackend>, protected testing::TGWSessionFixture {
protected:
    // A refused log-in waits seconds on purpose; the tests here skip the
    // wait, and those that check it record it (TAccounts below).
    void SetUp() override {
        // Set before the test body runs, so a refused log-in returns at once unless TAccounts::Put
        // replaces the hook.
        SetLoginDelayHookForTesting(SkipWait);
        SetUpDatabase(GetParam());
    }
    void TearDown() override {
        TearDownDatabase();
        // The hook outlives the fixture object; clearing it here also removes the recorder that
        // TAccounts::Put installs.
        SetLoginDelayHookForTesting(nullptr);
    }
    static void SkipWait(uint32_t) {}

    // LoginUser reports the id twice, as its result and through the reference. Both must agree,
    // also on a refusal, where both are empty, so callers need to look at one only.
    static std::string Login(const std::string& User, const std::string& Password, const std::string& Auth) {
        std::string id;
        const std::string result = LoginUser(User, Password, "192.0.2.7", id, false, Auth);
        EXPECT_EQ(result, id);
        return result;
    }
    static std::string SuperLogin() { return Login("gwadmin", "Gw-S3cret", "PLAIN|"); }
};

// ---- The account store's side ----------------------------------------------------------------

// "Jo" of example.com, password "jo-pw", whose login name is "gwadmin" (the
// super user's); the domain's groupware switch (sharing) and meeting flag
// as asked. Waits after refused log-ins are recorded, not slept.
struct TAccounts {
    // Static because the hook gets only the delay and no object to store it in. Put empties it, so
    // it holds the delays since the last Put.
    static inline std::vector<uint32_t> Waits;
    static void Wait(uint32_t Ms) { Waits.push_back(Ms); }
    // Can be called again within a test to change the account or the domain: each call writes both
    // records anew and starts the recording of waits afresh.
    static void Put(bool Sharing = true, bool Meetings = true, uint8_t Disabled = usNone) {
        TUserSetting jo;
        // The record is saved as raw bytes, so the fields not set below must be zero rather than
        // stack contents.
        std::memset(&jo, 0, sizeof jo);
        jo.Attribute = aaUser;
        jo.Alias = "Jo";
        jo.MailBox = "gwadmin";
        jo.MailBoxPath = "example.com\\jo";
        jo.Password = "jo-pw";
        jo.AccountDisabled = Disabled;
        const std::string folder = GetConfigPath() + "example.com";
        // Scrambles the record in place. It has to come after the last field is set and before the
        // bytes are saved; afterwards jo no longer holds readable fields.
        ScrambleConfigRecord(&jo, sizeof jo, 0);
        SaveStringToFile(std::string(reinterpret_cast<const char*>(&jo), sizeof jo), folder + "\\users.cfg", false,
                         false, false, false);
        TDomainConfig domain;
        std::memset(&domain, 0, sizeof domain);
        domain.Administrator.GW = Sharing ? 1 : 0;
        // The flag is stored the other way round: Meetings true writes 0, and Meetings false
        // writes 4, which makes the policy refuse.
        domain.Flags = Meetings ? 0 : 4;
        ScrambleConfigRecord(&domain, sizeof domain, 0);
        SaveStringToFile(std::string(reinterpret_cast<const char*>(&domain), sizeof domain),
                         folder + "\\domain.cfg", false, false, false, false);
        Waits.clear();
        SetLoginDelayHookForTesting(Wait);
    }
};

// ---- Log-ins ---------------------------------------------------------------------------------

struct TSuperLoginCase {
    const char* Name;
    // The method name, a bar, then the challenge the response was computed from; plain log-ins
    // leave the challenge empty.
    std::string Auth;
    // What the client sends in place of the password: the password itself for plain, a digest for
    // the other methods.
    std::string Response;
    bool Accepted;
};

TEST_P(GWAPIUnitTest, SuperUserLogsInByEachSupportedMethod) {
    const std::string pw = "Gw-S3cret", ch = "<1896.697170952@example.com>";
    // MD5 and SHA1 hash the challenge followed by the password, while DIGEST-MD5 is an HMAC keyed
    // by the password. The refused rows pin this down: a digest that leaves out the challenge, or
    // an HMAC with key and text swapped, must not pass.
    const TSuperLoginCase cases[] = {
        {"plain", "PLAIN|", pw, true},
        {"no method is plain", "", pw, true},
        {"md5", "MD5|" + ch, MD5String(ch + pw, true), true},
        {"md5 of the password alone", "MD5|" + ch, MD5String(pw, true), false},
        {"digest-md5 (hmac)", "DIGEST-MD5|" + ch, HMACMD5(pw, ch), true},
        {"digest-md5 keyed by the challenge", "DIGEST-MD5|" + ch, HMACMD5(ch, pw), false},
        {"sha1", "SHA1|" + ch, SHA1String(ch + pw, true), true},
        {"method names ignore case", "sha1|" + ch, SHA1String(ch + pw, true), true},
        {"wrong password", "PLAIN|", "gw-s3cret", false},
        {"cram-md5 is not offered", "CRAM-MD5|" + ch, HMACMD5(pw, ch), false},
        {"unknown method", "NTLM|" + ch, pw, false},
    };
    for (const TSuperLoginCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string id = Login("gwadmin", c.Response, c.Auth);
        if (!c.Accepted) {
            EXPECT_EQ(id, "");
            continue;
        }
        ASSERT_EQ(id.size(), 32u);
        TGWSessionRef s = FindGWSession(id, false);
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->Super);
        EXPECT_TRUE(s->Admin);
        EXPECT_TRUE(s->Sharing);
        EXPECT_TRUE(s->MeetingAllowed);
        EXPECT_TRUE(s->IgnoreDeferredActions);
        EXPECT_FALSE(s->Anonymous);
        EXPECT_EQ(s->Email, "gwadmin");
        // The super user stands for no owner until SubstituteUser gives the session one.
        EXPECT_EQ(s->OwnerID, "");
        EXPECT_EQ(s->IP, "192.0.2.7");
        EXPECT_EQ(s->FolderRefresh, 1u);
        EXPECT_EQ(s->LastError, 0);
    }
}

TEST_P(GWAPIUnitTest, SessionIdsAreFreshRandomHashes) {
    // The order matters: a and b are made directly after one another, so their handles differ by
    // exactly 1. A log-in between them would break the last check.
    const std::string a = SuperLogin(), b = SuperLogin(), c = Login("", "", "");
    for (const std::string& id : {a, b, c}) {
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    // The running number tells sessions apart in creation order.
    EXPECT_EQ(FindGWSession(b, false)->SessionHandle, FindGWSession(a, false)->SessionHandle + 1);
}

TEST_P(GWAPIUnitTest, AnEmptyConfiguredPasswordLetsNoSuperUserIn) {
    MailSettings().GroupwareSuperUserPassword = "";
    EXPECT_EQ(Login("gwadmin", "", "PLAIN|"), "");
    // This is the correct digest for an empty password, since the challenge "c" followed by
    // nothing is "c". Comparing digests alone would let it in, so the empty setting has to be
    // refused by itself.
    EXPECT_EQ(Login("gwadmin", MD5String("c", true), "MD5|c"), "");
}

TEST_P(GWAPIUnitTest, AnyoneGetsAnAnonymousSessionWithSharingButNoMeetings) {
    // The empty name and "anyone" lead to the same kind of session, and the password is not
    // checked.
    for (const char* user : {"", "anyone"}) {
        SCOPED_TRACE(user);
        const std::string id = Login(user, "whatever", "PLAIN|");
        TGWSessionRef s = FindGWSession(id, false);
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->Anonymous);
        EXPECT_EQ(s->Email, "anyone");
        EXPECT_TRUE(s->Sharing);
        EXPECT_FALSE(s->MeetingAllowed);
        EXPECT_FALSE(s->Super);
        EXPECT_FALSE(s->Admin);
        EXPECT_EQ(s->OwnerID, "");
    }
}

TEST_P(GWAPIUnitTest, GroupwareModeOneRefusesEveryLogInAndOtherModesGiveNoSharing) {
    // The defaults switch sharing on for the domain, so when jo's session lacks it below, the mode
    // is the reason.
    TAccounts::Put();
    struct TCase {
        uint8_t Mode;
        bool Made;
        bool Sharing;
    };
    for (const TCase c : {TCase{0, true, true}, TCase{1, false, false}, TCase{2, true, false}, TCase{7, true, false}}) {
        SCOPED_TRACE(int(c.Mode));
        MailSettings().GroupwareMode = c.Mode;
        // One log-in of each kind: super user, anonymous and account. Mode 1 gives none of them an
        // id; modes 2 and 7 let all three in but take sharing even from the super user.
        for (const std::string& id : {SuperLogin(), Login("", "", ""), Login("jo@example.com", "jo-pw", "PLAIN|")}) {
            ASSERT_EQ(!id.empty(), c.Made);
            if (!c.Made) continue;
            EXPECT_EQ(FindGWSession(id, false)->Sharing, c.Sharing);
        }
    }
}

TEST_P(GWAPIUnitTest, AnAccountLogsInWithItsOwnPasswordAndGetsOneOwnerRow) {
    // Sharing is off here to show that an account's session follows its domain, unlike the super
    // user's and the anonymous one.
    TAccounts::Put(/*Sharing=*/false, /*Meetings=*/true);
    // The groupware's "DIGEST-MD5" is the HMAC-MD5 of the challenge.
    const std::string id = Login("JO@Example.com", HMACMD5("jo-pw", "nonce"), "DIGEST-MD5|nonce");
    ASSERT_FALSE(id.empty());
    TGWSessionRef s = FindGWSession(id, false);
    ASSERT_TRUE(s);
    // The address was typed in mixed case; the session and the owner row keep it in lower case,
    // which is how the second log-in finds the same row.
    EXPECT_EQ(s->Email, "jo@example.com");
    EXPECT_FALSE(s->Super);
    EXPECT_FALSE(s->Anonymous);
    EXPECT_FALSE(s->Sharing);
    EXPECT_TRUE(s->MeetingAllowed);
    ASSERT_FALSE(s->OwnerID.empty());
    EXPECT_EQ(GetOwnerIDByEmail("jo@example.com", false), s->OwnerID);
    // Rows joins the columns with bars: a new owner starts with a day from 8 to 16.
    EXPECT_EQ(Rows("SELECT OWN_Email, OwnDayStart, OwnDayEnd FROM Owners"),
              std::vector<std::string>{"jo@example.com|8|16"});
    // The first log-in also makes the owner's own group. Its title and link are empty, hence the
    // owner id followed by two bare bars.
    EXPECT_EQ(Rows("SELECT GRPOWN_ID, GrpTitle, GrpLink FROM EventGroup"),
              std::vector<std::string>{s->OwnerID + "||"});
    EXPECT_EQ(GetOwnGroupID(s->OwnerID, ""), Rows("SELECT GRP_ID FROM EventGroup").at(0));

    // A second log-in finds the owner row.
    const std::string again = Login("jo@example.com", "jo-pw", "PLAIN|");
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(FindGWSession(again, false)->OwnerID, s->OwnerID);
    EXPECT_EQ(Rows("SELECT OWN_ID FROM Owners").size(), 1u);
    EXPECT_TRUE(TAccounts::Waits.empty());
}

TEST_P(GWAPIUnitTest, WrongDisabledAndBlockedAccountsAreRefused) {
    EXPECT_EQ(Login("jo@example.com", "jo-pw", "PLAIN|"), "") << "no such account";
    TAccounts::Put();
    EXPECT_EQ(Login("jo@example.com", "wrong", "PLAIN|"), "");
    EXPECT_EQ(Login("jo@example.com", "jo-pw", "NTLM|x"), "") << "no such groupware method";
    EXPECT_EQ(Login("jo@example.com", HMACMD5("jo-pw", "n"), "CRAM-MD5|n"), "") << "CRAM-MD5 is method 4 here";
    // Three log-ins were refused since Put, but only two of them waited, 3000 ms each. The refusal
    // before Put went to SkipWait and is not counted.
    EXPECT_EQ(TAccounts::Waits, (std::vector<uint32_t>{3000, 3000}));
    TAccounts::Put(true, true, usDisabledPickup);
    EXPECT_EQ(Login("jo@example.com", "jo-pw", "PLAIN|"), "");
    // Blocked by the login policy after one wrong password.
    TAccounts::Put();
    TmailStructure& s = MailSettings();
    s.LoginPolicyEnabled = 1;
    // With a limit of one attempt, the single wrong password below is enough to block the account,
    // and the right password is then refused too.
    s.LoginPolicyAttempts = 1;
    s.LoginPolicyBlockMinutes = 60;
    s.LoginPolicyRefuse = 1;
    EXPECT_EQ(Login("jo@example.com", "wrong", "PLAIN|"), "");
    EXPECT_EQ(Login("jo@example.com", "jo-pw", "PLAIN|"), "");
    // The settings are read at each log-in, so switching the policy off lets the account in at
    // once, long before the 60 minutes are over.
    s.LoginPolicyEnabled = 0;
    EXPECT_FALSE(Login("jo@example.com", "jo-pw", "PLAIN|").empty());
    // Failed log-ins wrote no owner row.
    EXPECT_EQ(Rows("SELECT OWN_ID FROM Owners").size(), 1u);
    SetLoginDelayHookForTesting(nullptr);
}

TEST_P(GWAPIUnitTest, TheSuperUserNameWithAnAccountPasswordIsNoSuperUser) {
    // An account whose login name is the super user's gets in by its own
    // password, but only as that account.
    TAccounts::Put();
    const std::string id = Login("gwadmin", "jo-pw", "PLAIN|");
    ASSERT_FALSE(id.empty());
    TGWSessionRef s = FindGWSession(id, false);
    EXPECT_FALSE(s->Super);
    EXPECT_FALSE(s->IgnoreDeferredActions);
    // The session takes the account's address, built from its alias, and not the login name that
    // was typed.
    EXPECT_EQ(s->Email, "jo@example.com");
    SetLoginDelayHookForTesting(nullptr);
}

// ---- Acting for another user, making users ------------------------------------------------------

TEST_P(GWAPIUnitTest, OnlyTheSuperUserSubstitutesAndMakesUsers) {
    const std::string anyone = Login("", "", "");
    EXPECT_FALSE(SubstituteUser(anyone, "ann@example.com"));
    EXPECT_EQ(GetLastError(anyone), "2");
    TGWSessionRef a = FindGWSession(anyone, false);
    EXPECT_TRUE(a->Anonymous);
    EXPECT_EQ(a->Email, "anyone");
    // Starts non-empty so that the check after the refused call proves CreateUser clears it.
    std::string owner = "x";
    EXPECT_EQ(CreateUser(anyone, "ann@example.com", 0, owner), "");
    EXPECT_EQ(owner, "");
    EXPECT_EQ(GetLastError(anyone), "2");
    EXPECT_TRUE(Rows("SELECT OWN_ID FROM Owners").empty());

    const std::string super = SuperLogin();
    // Neither an account nor an owner row.
    EXPECT_FALSE(SubstituteUser(super, "ann@example.com"));
    EXPECT_EQ(GetLastError(super), "5");
    // A failed substitution leaves the session as it was, so the super user can go on to create
    // the missing owner.
    EXPECT_TRUE(FindGWSession(super, false)->Super);

    const std::string made = CreateUser(super, "Ann@Example.com", 0, owner);
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(owner, made);
    EXPECT_EQ(CreateUser(super, "ann@example.com", 0, owner), made) << "the existing row";
    EXPECT_EQ(Rows("SELECT OWN_Email FROM Owners"), std::vector<std::string>{"ann@example.com"});

    // The same call failed with 5 above; the owner row made in between is what lets it succeed
    // now, without any account.
    ASSERT_TRUE(SubstituteUser(super, "ann@example.com"));
    TGWSessionRef s = FindGWSession(super, false);
    EXPECT_FALSE(s->Super);
    EXPECT_EQ(s->OwnerID, made);
    EXPECT_EQ(s->Email, "ann@example.com");
    // The 5 left by the earlier failure does not survive the successful calls.
    EXPECT_EQ(s->LastError, 0);
    // One way: the session is no longer the super user's.
    EXPECT_FALSE(SubstituteUser(super, "ann@example.com"));
    EXPECT_EQ(GetLastError(super), "2");
}

// The super user may use meetings; the identity it takes on gets the
// policy's answer for the owner's domain instead.
TEST_P(GWAPIUnitTest, MeetingsAfterSubstitutionAreThePolicysAnswerForTheOwner) {
    struct TCase {
        const char* Name;
        bool Meetings;
        const char* Email;
        bool Allowed;
    } cases[] = {
        {"policy allows", true, "ann@example.com", true},
        {"policy refuses", false, "ann@example.com", false},
        // An unknown domain is answered by the primary domain's record.
        {"an unknown domain", false, "bob@other.org", false},
        {"an account of its own", true, "jo@example.com", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TAccounts::Put(/*Sharing=*/true, c.Meetings);
        // Each case needs a new session, because substitution cannot be undone.
        const std::string super = SuperLogin();
        ASSERT_FALSE(super.empty());
        EXPECT_TRUE(FindGWSession(super, false)->MeetingAllowed);
        std::string owner;
        // ann and bob have no account, so they need an owner row before SubstituteUser accepts
        // them. In the second case ann's row is still there from the first, and CreateUser returns
        // its id.
        ASSERT_FALSE(CreateUser(super, c.Email, 0, owner).empty());
        ASSERT_TRUE(SubstituteUser(super, c.Email));
        TGWSessionRef s = FindGWSession(super, false);
        EXPECT_FALSE(s->Super);
        EXPECT_EQ(s->MeetingAllowed, c.Allowed);
        LogoutUser(super);
    }
}

TEST_P(GWAPIUnitTest, GetLastErrorAddsTheDatabaseErrorToCodeFour) {
    const std::string super = SuperLogin();
    EXPECT_EQ(GetLastError(super), "0");
    // An unknown session id gives an empty text, which keeps it apart from "0", a session without
    // an error.
    EXPECT_EQ(GetLastError("0123456789abcdef0123456789abcdef"), "");
    // Without the owners table the owner cannot be made.
    Exec("DROP TABLE Owners");
    std::string owner;
    EXPECT_EQ(CreateUser(super, "bob@example.com", 0, owner), "");
    const std::string text = GetLastError(super);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the code, a colon, then the database's message.
    EXPECT_EQ(text.rfind("4:DB groupware ", 0), 0u) << text;
    EXPECT_NE(text.find("Owners"), std::string::npos) << text;
}

// ---- Log-out -----------------------------------------------------------------------------------

TEST_P(GWAPIUnitTest, LogoutEndsTheSessionOfASessionOrGroupSessionId) {
    const std::string a = SuperLogin(), b = SuperLogin();
    TGroupRights rights;
    // The lambda returns a copy of the id and lets go of its session reference on return, so
    // nothing here still holds b when it is logged out.
    const std::string group = [&] {
        TGWSessionRef s = FindGWSession(b, false);
        return s->GroupSessions[static_cast<size_t>(AddGroupSession(*s, "g1", "x@example.com", rights))]
            .GroupSessionID;
    }();
    EXPECT_TRUE(LogoutUser(a));
    EXPECT_FALSE(FindGWSession(a, false));
    EXPECT_FALSE(LogoutUser(a));
    EXPECT_EQ(GetLastError(a), "");
    // The id of a group session ends the whole session it belongs to, not just the group's entry.
    EXPECT_TRUE(LogoutUser(group));
    EXPECT_FALSE(FindGWSession(b, false));
}

TEST_P(GWAPIUnitTest, ALogoutWhileAnotherThreadServesTheSessionLeavesItsObjectAlive) {
    const std::string id = SuperLogin();
    // Two signals fix the order: holding tells that the server thread has its reference, so the
    // log-out cannot come first; logoutStarted lets the server go on once the log-out thread is
    // running.
    std::promise<void> holding, logoutStarted;
    std::future<void> logoutStartedSeen = logoutStarted.get_future();
    std::string seenID, seenGroup;
    std::thread server([&] {
        TGWSessionRef s = FindGWSession(id, false);
        const int32_t g = AddGroupSession(*s, "g1", "x@example.com", TGroupRights{});
        holding.set_value();
        logoutStartedSeen.wait();
        // The call goes on with the session it holds; the log-out waits.
        seenID = s->SessionID;
        seenGroup = s->GroupSessions.at(static_cast<size_t>(g)).GroupID;
        s->LastError = 4;
    });
    holding.get_future().wait();
    bool loggedOut = false;
    std::thread logout([&] {
        // Signalled just before the call, as LogoutUser may not return until the server lets go;
        // signalling after it could leave both threads waiting for each other.
        logoutStarted.set_value();
        loggedOut = LogoutUser(id);
    });
    // Both threads are joined before their results are read, which is why loggedOut and the seen
    // strings need no lock.
    server.join();
    logout.join();
    EXPECT_TRUE(loggedOut);
    EXPECT_FALSE(FindGWSession(id, true));
    EXPECT_EQ(seenID, id);
    EXPECT_EQ(seenGroup, "g1");
}

// The TEST_P bodies above run only through this line, once for each backend listed; a further
// backend added here gets all of them.
INSTANTIATE_TEST_SUITE_P(Databases, GWAPIUnitTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
