#include "groupware/GWAPIUnit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "GWSessionFixture.h"
#include "groupware/GWLookups.h"
#include "net/DigestUnit.h"

namespace corvane {
namespace {

using testing::TGWBackend;

class GWAPIUnitTest : public ::testing::TestWithParam<TGWBackend>, protected testing::TGWSessionFixture {
protected:
    void SetUp() override { SetUpDatabase(GetParam()); }
    void TearDown() override { TearDownDatabase(); }

    static std::string Login(const std::string& User, const std::string& Password, const std::string& Auth) {
        std::string id;
        const std::string result = LoginUser(User, Password, "192.0.2.7", id, false, Auth);
        EXPECT_EQ(result, id);
        return result;
    }
    static std::string SuperLogin() { return Login("gwadmin", "Gw-S3cret", "PLAIN|"); }
};

// ---- The account gate's test double -------------------------------------------------------------

// Knows "jo" (password "jo-pw") of example.com; the policy answers per check.
struct TGateDouble {
    static inline bool AllowLogin = true;
    static inline bool AllowSharing = true;
    static inline bool AllowMeetings = true;
    static inline std::string LastUser;
    static inline int32_t LastMethod = -2;

    static bool Authenticate(int32_t Method, std::string_view User, std::string_view Password, std::string_view,
                             std::string_view, TUserSetting& Account) {
        LastUser = std::string(User);
        LastMethod = Method;
        if ((User != "jo@example.com" && User != "JO@Example.com" && User != "gwadmin") || Password != "jo-pw")
            return false;
        std::memset(&Account, 0, sizeof Account);
        Account.Attribute = aaUser;
        Account.Alias = "Jo";
        Account.TrueDomainIndex = 1;
        return true;
    }
    static bool Check(const TUserSetting&, TGWAccountCheck Check, std::string_view Domain) {
        if (Domain != "example.com") return false;
        switch (Check) {
        case TGWAccountCheck::Login:
            return AllowLogin;
        case TGWAccountCheck::Sharing:
            return AllowSharing;
        case TGWAccountCheck::Meetings:
            return AllowMeetings;
        case TGWAccountCheck::AntiVirus:
            return true;
        }
        return false;
    }
    static const TGroupwareAccountGate* Install(bool Login = true, bool Sharing = true, bool Meetings = true) {
        static const TGroupwareAccountGate gate{Authenticate, Check};
        AllowLogin = Login;
        AllowSharing = Sharing;
        AllowMeetings = Meetings;
        SetGroupwareAccountGate(&gate);
        return &gate;
    }
};

// ---- Log-ins ---------------------------------------------------------------------------------

struct TSuperLoginCase {
    const char* Name;
    std::string Auth;
    std::string Response;
    bool Accepted;
};

TEST_P(GWAPIUnitTest, SuperUserLogsInByEachSupportedMethod) {
    const std::string pw = "Gw-S3cret", ch = "<1896.697170952@example.com>";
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
        EXPECT_EQ(s->OwnerID, "");
        EXPECT_EQ(s->IP, "192.0.2.7");
        EXPECT_EQ(s->FolderRefresh, 1u);
        EXPECT_EQ(s->LastError, 0);
    }
}

TEST_P(GWAPIUnitTest, SessionIdsAreFreshRandomHashes) {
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
    EXPECT_EQ(Login("gwadmin", MD5String("c", true), "MD5|c"), "");
}

TEST_P(GWAPIUnitTest, AnyoneGetsAnAnonymousSessionWithSharingButNoMeetings) {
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
    TGateDouble::Install();
    struct TCase {
        uint8_t Mode;
        bool Made;
        bool Sharing;
    };
    for (const TCase c : {TCase{0, true, true}, TCase{1, false, false}, TCase{2, true, false}, TCase{7, true, false}}) {
        SCOPED_TRACE(int(c.Mode));
        MailSettings().GroupwareMode = c.Mode;
        for (const std::string& id : {SuperLogin(), Login("", "", ""), Login("jo@example.com", "jo-pw", "PLAIN|")}) {
            ASSERT_EQ(!id.empty(), c.Made);
            if (!c.Made) continue;
            EXPECT_EQ(FindGWSession(id, false)->Sharing, c.Sharing);
        }
    }
}

TEST_P(GWAPIUnitTest, AnAccountLogsInThroughTheGateAndGetsOneOwnerRow) {
    TGateDouble::Install(/*Login=*/true, /*Sharing=*/false, /*Meetings=*/true);
    const std::string id = Login("JO@Example.com", "jo-pw", "DIGEST-MD5|nonce");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(TGateDouble::LastMethod, 2);
    TGWSessionRef s = FindGWSession(id, false);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Email, "jo@example.com");
    EXPECT_FALSE(s->Super);
    EXPECT_FALSE(s->Anonymous);
    EXPECT_FALSE(s->Sharing);
    EXPECT_TRUE(s->MeetingAllowed);
    ASSERT_FALSE(s->OwnerID.empty());
    EXPECT_EQ(GetOwnerIDByEmail("jo@example.com", false), s->OwnerID);
    EXPECT_EQ(Rows("SELECT OWN_Email, OwnDayStart, OwnDayEnd FROM Owners"),
              std::vector<std::string>{"jo@example.com|8|16"});
    EXPECT_EQ(Rows("SELECT GRPOWN_ID, GrpTitle, GrpLink FROM EventGroup"),
              std::vector<std::string>{s->OwnerID + "||"});
    EXPECT_EQ(GetOwnGroupID(s->OwnerID, ""), Rows("SELECT GRP_ID FROM EventGroup").at(0));

    // A second log-in finds the owner row.
    const std::string again = Login("jo@example.com", "jo-pw", "PLAIN|");
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(FindGWSession(again, false)->OwnerID, s->OwnerID);
    EXPECT_EQ(Rows("SELECT OWN_ID FROM Owners").size(), 1u);
}

TEST_P(GWAPIUnitTest, AccountLogInsFailWithoutGateWrongPasswordOrPolicy) {
    EXPECT_EQ(Login("jo@example.com", "jo-pw", "PLAIN|"), "") << "no gate installed";
    TGateDouble::Install();
    EXPECT_EQ(Login("jo@example.com", "wrong", "PLAIN|"), "");
    TGateDouble::Install(/*Login=*/false);
    EXPECT_EQ(Login("jo@example.com", "jo-pw", "PLAIN|"), "");
    // Failed log-ins write nothing.
    EXPECT_TRUE(Rows("SELECT OWN_ID FROM Owners").empty());
}

TEST_P(GWAPIUnitTest, TheSuperUserNameWithAnAccountPasswordIsNoSuperUser) {
    // An account that shares the super user's name gets in by its own
    // password, but only as that account.
    TGateDouble::Install();
    const std::string id = Login("gwadmin", "jo-pw", "PLAIN|");
    ASSERT_FALSE(id.empty());
    TGWSessionRef s = FindGWSession(id, false);
    EXPECT_FALSE(s->Super);
    EXPECT_FALSE(s->IgnoreDeferredActions);
    EXPECT_EQ(s->Email, "jo@example.com");
    EXPECT_EQ(TGateDouble::LastUser, "gwadmin");
}

// ---- Acting for another user, making users ------------------------------------------------------

TEST_P(GWAPIUnitTest, OnlyTheSuperUserSubstitutesAndMakesUsers) {
    const std::string anyone = Login("", "", "");
    EXPECT_FALSE(SubstituteUser(anyone, "ann@example.com"));
    EXPECT_EQ(GetLastError(anyone), "2");
    TGWSessionRef a = FindGWSession(anyone, false);
    EXPECT_TRUE(a->Anonymous);
    EXPECT_EQ(a->Email, "anyone");
    std::string owner = "x";
    EXPECT_EQ(CreateUser(anyone, "ann@example.com", 0, owner), "");
    EXPECT_EQ(owner, "");
    EXPECT_EQ(GetLastError(anyone), "2");
    EXPECT_TRUE(Rows("SELECT OWN_ID FROM Owners").empty());

    const std::string super = SuperLogin();
    // Neither an account nor an owner row.
    EXPECT_FALSE(SubstituteUser(super, "ann@example.com"));
    EXPECT_EQ(GetLastError(super), "5");
    EXPECT_TRUE(FindGWSession(super, false)->Super);

    const std::string made = CreateUser(super, "Ann@Example.com", 0, owner);
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(owner, made);
    EXPECT_EQ(CreateUser(super, "ann@example.com", 0, owner), made) << "the existing row";
    EXPECT_EQ(Rows("SELECT OWN_Email FROM Owners"), std::vector<std::string>{"ann@example.com"});

    ASSERT_TRUE(SubstituteUser(super, "ann@example.com"));
    TGWSessionRef s = FindGWSession(super, false);
    EXPECT_FALSE(s->Super);
    EXPECT_EQ(s->OwnerID, made);
    EXPECT_EQ(s->Email, "ann@example.com");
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
        bool Gate;
        bool Meetings;
        const char* Email;
        bool Allowed;
    } cases[] = {
        {"policy allows", true, true, "ann@example.com", true},
        {"policy refuses", true, false, "ann@example.com", false},
        {"another domain's policy refuses", true, true, "bob@other.org", false},
        {"no gate", false, true, "ann@example.com", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Gate)
            TGateDouble::Install(/*Login=*/true, /*Sharing=*/true, c.Meetings);
        else
            SetGroupwareAccountGate(nullptr);
        const std::string super = SuperLogin();
        ASSERT_FALSE(super.empty());
        EXPECT_TRUE(FindGWSession(super, false)->MeetingAllowed);
        std::string owner;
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
    EXPECT_EQ(GetLastError("0123456789abcdef0123456789abcdef"), "");
    // Without the owners table the owner cannot be made.
    Exec("DROP TABLE Owners");
    std::string owner;
    EXPECT_EQ(CreateUser(super, "bob@example.com", 0, owner), "");
    const std::string text = GetLastError(super);
    EXPECT_EQ(text.rfind("4:DB groupware ", 0), 0u) << text;
    EXPECT_NE(text.find("Owners"), std::string::npos) << text;
}

// ---- Log-out -----------------------------------------------------------------------------------

TEST_P(GWAPIUnitTest, LogoutEndsTheSessionOfASessionOrGroupSessionId) {
    const std::string a = SuperLogin(), b = SuperLogin();
    TGroupRights rights;
    const std::string group = [&] {
        TGWSessionRef s = FindGWSession(b, false);
        return s->GroupSessions[static_cast<size_t>(AddGroupSession(*s, "g1", "x@example.com", rights))]
            .GroupSessionID;
    }();
    EXPECT_TRUE(LogoutUser(a));
    EXPECT_FALSE(FindGWSession(a, false));
    EXPECT_FALSE(LogoutUser(a));
    EXPECT_EQ(GetLastError(a), "");
    EXPECT_TRUE(LogoutUser(group));
    EXPECT_FALSE(FindGWSession(b, false));
}

TEST_P(GWAPIUnitTest, ALogoutWhileAnotherThreadServesTheSessionLeavesItsObjectAlive) {
    const std::string id = SuperLogin();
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
        logoutStarted.set_value();
        loggedOut = LogoutUser(id);
    });
    server.join();
    logout.join();
    EXPECT_TRUE(loggedOut);
    EXPECT_FALSE(FindGWSession(id, true));
    EXPECT_EQ(seenID, id);
    EXPECT_EQ(seenGroup, "g1");
}

INSTANTIATE_TEST_SUITE_P(Databases, GWAPIUnitTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
