// Recipient rules: whether an address can receive once forwards are
// followed, whether challenge-response applies, whose challenge data serves
// a recipient, and the rename of a user in the challenge data.
#include "accounts/RecipientRules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "AccountsTestSupport.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountLookup.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainConfig.h"
#include "lib/ObjectCollection.h"
#include "runtime/DBPlugin.h"
#include "runtime/SharedSettings.h"

namespace corvane {
namespace {

using testing::MakeRecord;
using testing::MakeUser;
using testing::StoredRecords;

TDomainConfig Domain(uint8_t Type, uint8_t Unknown = uutReject, const std::string& ForwardTo = {},
                     const std::string& Admin = {}, const std::string& Target = {}) {
    TDomainConfig c;
    std::memset(&c, 0, sizeof c);
    c.DomainType = Type;
    c.Administrator.UnknownUsersForward = Unknown;
    c.Administrator.UnknownUsersForwardTo = ForwardTo;
    c.Administrator.AdminEmail = Admin;
    c.Administrator.PostMaster = "postmaster";
    c.DomainTo_old = Target;
    return c;
}

TUserSetting Forward(const std::string& Alias, const std::string& To) {
    TUserSetting r = MakeUser(Alias);
    r.NULL_ = 1;
    r.ForwardTo = To;
    return r;
}

TUserSetting State(const std::string& Alias, uint8_t Disabled) {
    TUserSetting r = MakeUser(Alias);
    r.AccountDisabled = Disabled;
    return r;
}

class RecipientTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        SetRecipientRuleSettings({});
        InstallDomains({"example.com", "fwd.com", "del.com", "backup.com", "alias.com", "loop.com", "pm-ghost.com",
                        "pm-remote.com", "bare.com", "plain.com", "ring-a.com", "ring-b.com"});
        TDomainConfig main = Domain(dtStandard, uutReject, {}, "boss@example.com");
        main.Administrator.CR = 1;
        PutDomain("example.com", main);
        PutDomain("fwd.com", Domain(dtStandard, uutForward, " desk@example.com ;other@example.com", "boss@example.com"));
        PutDomain("del.com", Domain(dtStandard, uutDelete));
        PutDomain("backup.com", Domain(dtBackup));
        PutDomain("alias.com", Domain(dtAlias, uutReject, {}, {}, "example.com"));
        PutDomain("loop.com", Domain(dtStandard, uutForward, "x@loop.com"));
        PutDomain("pm-ghost.com", Domain(dtStandard, uutReject, {}, "ghost@example.com"));
        PutDomain("pm-remote.com", Domain(dtStandard, uutReject, {}, "pm@remote.org"));
        PutDomain("plain.com", Domain(dtStandard, uutReject, {}, "nobody@example.com;boss@example.com"));
        PutDomain("ring-a.com", Domain(dtAlias, uutDelete, {}, {}, "ring-b.com"));
        PutDomain("ring-b.com", Domain(dtAlias, uutDelete, {}, {}, "ring-a.com"));
        Put("groups.dat", "[staff]\nann\n");
        TUserSetting remote = MakeUser("remote");
        remote.Properties.RemoteAddress = 1;
        remote.RemoteAddress = "far@remote.org";
        TUserSetting remoteLoop = remote;
        remoteLoop.Alias = "rloop";
        remoteLoop.RemoteAddress = "rloop@example.com";
        TUserSetting crOff = MakeUser("croff");
        crOff.Properties.ServicesAccess = 0x80 | 0x02;
        TUserSetting list = MakeRecord(aaMailingList, "list");
        TUserSetting listOff = MakeRecord(aaMailingList, "listoff");
        listOff.ServicesAccess = 0x180;
        TUserSetting blank = Forward("blank", "   ");
        Put("example.com/users.cfg",
            StoredRecords({MakeUser("boss;chief"), MakeUser("desk"), Forward("a", "b@example.com"),
                           Forward("b", "A@EXAMPLE.com"), Forward("self", "Self@example.com"),
                           State("off", usDisabledReceive), State("tar", usTarpit), State("nopick", usDisabledPickup),
                           remote, remoteLoop, Forward("chain", "off@example.com"),
                           Forward("fwdok", " boss@example.com "), blank, MakeRecord(aaGroup, "[staff]"), crOff,
                           list, listOff}));
        Put("fwd.com/users.cfg", StoredRecords({State("gone", usDisabledReceive), MakeUser("here")}));
        Put("del.com/users.cfg", StoredRecords({State("gone", usDisabledReceive)}));
    }
    void TearDown() override {
        SetRecipientRuleSettings({});
        FiniAccountCaches();
        AccountsTest::TearDown();
    }
    void PutDomain(const std::string& Name, TDomainConfig C) {
        ScrambleConfigRecord(&C, sizeof C, 0);
        Put(Name + "/domain.cfg", std::string(reinterpret_cast<const char*>(&C), sizeof C));
    }
};

TEST_F(RecipientTest, ForwardsAreFollowedAndLoopsEnd) {
    const struct {
        const char* Address;
        bool Expected;
    } cases[] = {
        {"boss@example.com", true},
        {"far@remote.org", true},  // not a local domain
        {"remote@example.com", true},  // its remote address is not local
        {"rloop@example.com", false},  // remote address pointing at itself
        {"a@example.com", false},  // a and b forward to each other
        {"b@example.com", false},
        {"self@example.com", false},
        {"chain@example.com", false},  // forwards to a receive-disabled user
        {"fwdok@example.com", true},
        {"blank@example.com", true},  // an empty forward is no forward
        {"off@example.com", false},
        {"tar@example.com", false},
        {"nopick@example.com", true},
        {"ann@example.com", true},  // a member of a group account
        {"chief@alias.com", true},
        {"nobody@alias.com", false},  // the alias target rejects unknown users
        {"nobody@example.com", false},
        {"nobody@del.com", true},
        {"nobody@fwd.com", false},  // the forward's whole list is followed, not its first entry
        {"nobody@loop.com", false},  // unknown users forwarded into the same domain
        {"postmaster@example.com", true},
        {"postmaster@pm-ghost.com", false},  // the administrator has no account
        {"postmaster@pm-remote.com", true},  // a remote administrator is taken as served
        {"nobody@bare.com", false},  // no domain record
        {"", false},
        {"boss", true},  // the primary domain
        {"x@ring-a.com", false},  // alias domains naming each other: no final domain record
    };
    for (const auto& c : cases) EXPECT_EQ(CanAddressReceive(c.Address), c.Expected) << c.Address;
    EXPECT_FALSE(CanAddressReceive(std::string(300, 'b') + "@example.com"));
    // A visited set from the caller is used and left holding the texts followed.
    THashObjectCollection visited;
    EXPECT_FALSE(CanAddressReceive("a@example.com", &visited));
    EXPECT_EQ(visited.GetCount(), 2);
    EXPECT_TRUE(CanAddressReceive("fwdok@example.com", &visited));
    EXPECT_NE(visited.Get("BOSS@example.com"), nullptr);
    // A forward already followed in this check is not followed again.
    EXPECT_FALSE(CanAddressReceive("fwdok@example.com", &visited));
}

TEST_F(RecipientTest, ChallengeResponseSwitches) {
    const struct {
        const char* Recipient;
        bool DoLookup;
        uint8_t Mode;
        bool NoUnknown, NoNonUser;
        const char* Always;
        bool Expected;
    } cases[] = {
        {"boss@example.com", true, 1, false, false, "", true},
        {"croff@example.com", true, 1, false, false, "", false},  // bit 0x80 of the user's services
        {"croff@example.com", true, 1, false, false, "CROFF@example.com", true},
        {"croff@example.com", true, 1, false, false, "x@y.com;[staffers@example.com]", false},
        {"list@example.com", true, 1, false, false, "", true},
        {"list@example.com", true, 1, false, true, "", false},  // non-user accounts switched off
        {"listoff@example.com", true, 1, false, false, "", false},
        {"nobody@example.com", true, 1, false, false, "", true},
        {"nobody@example.com", true, 1, true, false, "", false},
        {"croff@example.com", false, 1, false, false, "", true},  // without lookup: no account
        {"croff@example.com", false, 1, true, false, "", false},
        {"boss@del.com", true, 0, false, false, "", false},  // the domain's switch is off
        {"boss@del.com", true, 0, false, false, "boss@del.com", true},
        {"x@bare.com", true, 0, false, false, "", true},  // no domain record: mode 0 turns it on
        {"x@bare.com", true, 1, false, false, "", false},
        {"boss", true, 1, false, false, "", true},  // the primary domain judges
        {"croff", true, 1, false, false, "", false},
    };
    for (const auto& c : cases) {
        TRecipientRuleSettings s;
        s.AntiSpamMode = c.Mode;
        s.CRNoUnknownRecipients = c.NoUnknown;
        s.CRNoNonUserAccounts = c.NoNonUser;
        s.CRAlwaysOnMembers = c.Always;
        SetRecipientRuleSettings(s);
        EXPECT_EQ(IsRecipientCRActive(c.Recipient, nullptr, c.DoLookup), c.Expected)
            << c.Recipient << " / " << c.Always << " / " << int(c.Mode);
    }
    // A given record counts as the account, lookup or not.
    SetRecipientRuleSettings({});
    TUserSetting off = MakeUser("someone");
    off.Properties.ServicesAccess = 0x80;
    EXPECT_FALSE(IsRecipientCRActive("someone@example.com", &off, false));
    off.Properties.ServicesAccess = 0x7F;
    EXPECT_TRUE(IsRecipientCRActive("someone@example.com", &off, false));
}

TEST_F(RecipientTest, AlwaysOnListFollowsGroupMemberFiles) {
    TUserSetting team = MakeRecord(aaGroup, "team");
    team.MailingListFile = "example.com\\team.txt";
    Put("example.com/users.cfg", StoredRecords({MakeUser("croff"), team}));
    Put("example.com/team.txt", "CRoff@example.com\n");
    TRecipientRuleSettings s;
    s.AntiSpamMode = 1;
    s.CRAlwaysOnMembers = "[team@example.com]";
    SetRecipientRuleSettings(s);
    TUserSetting off = MakeUser("croff");
    off.Properties.ServicesAccess = 0x80;
    EXPECT_TRUE(IsRecipientCRActive("croff@example.com", &off, false));
    EXPECT_FALSE(IsRecipientCRActive("other@del.com", nullptr, true));
}

TEST_F(RecipientTest, EffectiveAddressOfTheChallengeData) {
    const struct {
        const char* Recipient;
        const char* Expected;
    } cases[] = {
        {"Chief <CHIEF@example.com>", "boss@example.com"},
        {"<@relay.net,@other.net:chief@example.com>", "boss@example.com"},
        {"chief@alias.com", "boss@example.com"},
        {"off@example.com", "off@example.com"},  // the domain does not forward unknown users
        {"gone@fwd.com", "desk@example.com"},  // the forward's account in its own domain
        {"gone@del.com", "gone@del.com"},
        {"here@fwd.com", "here@fwd.com"},
        {"nobody@fwd.com", "desk@fwd.com"},  // unknown: the recipient's domain
        {"Nobody@Backup.com", "Nobody@Backup.com"},
        {"nobody@example.com", "boss@example.com"},  // the administrator's account
        {"nobody@plain.com", ""},  // the first administrator address has no account
        {"nobody@del.com", ""},  // no administrator
        {"nobody@bare.com", ""},  // no domain record
        {"nobody@remote.org", ""},
        {"x@ring-a.com", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GetEffectiveRecipientAddress(c.Recipient, nullptr, true), c.Expected)
        << c.Recipient;
    // Without lookup the recipient counts as unknown.
    EXPECT_EQ(GetEffectiveRecipientAddress("off@example.com", nullptr, false), "boss@example.com");
    TUserSetting given = MakeUser("given");
    given.TrueDomainIndex = 3;
    EXPECT_EQ(GetEffectiveRecipientAddress("x@example.com", &given, false), "given@del.com");
}

TEST(RecipientRuleSettings, LiveInTheSharedSettingsBlock) {
    const TSharedSettings saved = SharedSettings();
    TRecipientRuleSettings s;
    s.AntiSpamEnabled = true;
    s.AntiSpamMode = 2;
    s.CRNoUnknownRecipients = true;
    s.CRAlwaysOnMembers = "a@x.com;[team]";
    s.AntiSpamConnection = "spam;u;p;host;3;1";
    SetRecipientRuleSettings(s);
    EXPECT_EQ(SharedSettings().AntiSpamEnabled, 1);
    EXPECT_EQ(SharedSettings().AntiSpamMode, 2);
    EXPECT_EQ(SharedSettings().CRNoUnknownRecipients, 1);
    EXPECT_EQ(SharedSettings().CRNoNonUserAccounts, 0);
    EXPECT_EQ(SharedSettings().CRAlwaysOnMembers, "a@x.com;[team]");
    EXPECT_EQ(SharedSettings().AntiSpamConnection, "spam;u;p;host;3;1");
    // A host that sets the block directly is read back the same way.
    SharedSettings().CRNoNonUserAccounts = 1;
    SharedSettings().AntiSpamEnabled = 0;
    const TRecipientRuleSettings back = GetRecipientRuleSettings();
    EXPECT_TRUE(back.CRNoNonUserAccounts);
    EXPECT_FALSE(back.AntiSpamEnabled);
    EXPECT_EQ(back.CRAlwaysOnMembers, "a@x.com;[team]");
    // A long member list keeps every member, its last one too.
    std::string members;
    for (int i = 0; i < 60; ++i) members += "member" + std::to_string(i) + "@example.com;";
    members += "last@example.com";
    s.CRAlwaysOnMembers = members;
    SetRecipientRuleSettings(s);
    EXPECT_EQ(GetRecipientRuleSettings().CRAlwaysOnMembers, members);
    SharedSettings() = saved;
}

TEST(SourceRoute, RouteIsRemovedAndItsFirstHostReturned) {
    const struct {
        const char* Address;
        bool Routed;
        const char* Host;
        const char* Rest;
    } cases[] = {
        // The rest of a longer route keeps its next host, in angle brackets.
        {"@a.net,@b.net:user@c.net", true, "a.net", "<@b.net:user@c.net>"},
        {"<@a.net,@b.net:user@c.net>", true, "a.net", "<@b.net:user@c.net>"},
        {"<@a.net:user@c.net>", true, "a.net", "<user@c.net>"},
        {"@a.net:user@c.net.", true, "a.net", "<user@c.net>"},
        // An address literal loses its brackets; "#" carries the port.
        {"<@[10.0.0.1#2525]:user@c.net>", true, "10.0.0.1:2525", "<user@c.net>"},
        {"@a.net#25:user@c.net", true, "a.net:25", "<user@c.net>"},
        // A blank before the first "," makes ":" the separator.
        {"@a.net x,y:user@c.net", true, "a.net x,y", "<user@c.net>"},
        {"@ a.net :user@c.net", true, "a.net", "<user@c.net>"},
        // A route of hosts only.
        {"@a.net,@b.net:", true, "a.net", "<@b.net:>"},
        {"@a.net:", true, "a.net", "<>"},
        // Not routed: unchanged.
        {"user@c.net", false, "", "user@c.net"},
        {"<user@c.net>", false, "", "<user@c.net>"},
        {"@nothing", false, "", "@nothing"},
        {" @a.net:user@c.net", false, "", " @a.net:user@c.net"},
        {"<<@a.net:user@c.net>", false, "", "<<@a.net:user@c.net>"},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string address = c.Address, host = "untouched";
        EXPECT_EQ(ParseSourceRoute(address, host), c.Routed) << c.Address;
        EXPECT_EQ(address, c.Rest) << c.Address;
        EXPECT_EQ(host, c.Routed ? c.Host : "untouched") << c.Address;
    }
    // The address never grows past 255 characters.
    std::string longAddress = "@h:" + std::string(300, 'x') + "@c.net", host;
    EXPECT_TRUE(ParseSourceRoute(longAddress, host));
    EXPECT_EQ(longAddress.size(), 255u);
    EXPECT_EQ(longAddress.front(), '<');
}

class ChallengeRenameTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        SavedInstall = GetInstallPath();
        std::filesystem::create_directories(P("inst"));
        SetInstallPath(InsideDir + "\\inst\\");
    }
    void TearDown() override {
        UnloadDBPlugin();
        SetRecipientRuleSettings({});
        SetInstallPath(SavedInstall);
        AccountsTest::TearDown();
    }
    static void Settings(bool On, const std::string& Connection) {
        TRecipientRuleSettings s;
        s.AntiSpamEnabled = On;
        s.AntiSpamConnection = Connection;
        SetRecipientRuleSettings(s);
    }
    std::string SavedInstall;
};

TEST_F(ChallengeRenameTest, RenamesReachThePluginOnlyWhenAntiSpamIsOn) {
    Settings(true, "challenge-db");
    EXPECT_FALSE(UpdateChallengeUser("old@example.com", "new@example.com", false));  // no plug-in
    std::filesystem::copy_file(CORVANE_ACCOUNTS_DBPLUGIN, P("inst/db.so"));
    Settings(false, "challenge-db");
    EXPECT_FALSE(UpdateChallengeUser("old@example.com", "new@example.com", false));
    Settings(true, "elsewhere");
    EXPECT_FALSE(UpdateChallengeUser("old@example.com", "new@example.com", false));
    Settings(true, "challenge-db");
    EXPECT_TRUE(UpdateChallengeUser("old@example.com", "new@example.com", false));
    EXPECT_FALSE(UpdateChallengeUser("old@example.com", "other@example.com", false));  // moved already
    EXPECT_TRUE(UpdateChallengeUser("new@example.com", "old@example.com", true));
}

} // namespace
} // namespace corvane
