#include "groupware/GWGlobalAddressList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "GWFolderFixture.h"
#include "accounts/DirectoryCache.h"
#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "accounts/PatternUnit.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWContacts.h"
#include "groupware/GWHelperNames.h"
#include "groupware/GWMailHooks.h"
#include "groupware/GWQueue.h"
#include "lib/StringUnit.h"
#include "runtime/SharedSettings.h"
#include "support/FolderWalk.h"
#include "versit/VersitCard.h"

namespace corvane {
namespace {

using testing::TGWBackend;

struct TGALAccount {
    uint8_t Kind;
    const char* Alias;
    const char* Name;
    const char* MemberFile = "";
    uint8_t Flags = 0;  // GroupwareFlags, or the resource type
    bool Unavailable = false;
};

TUserSetting GALRecord(const TGALAccount& A) {
    TUserSetting r;
    std::memset(&r, 0, sizeof r);
    r.Attribute = A.Kind;
    r.Alias = A.Alias;
    r.Name = A.Name;
    if (A.Kind == aaResource) {
        r.ResourceType = A.Flags;
        r.ResourceUnavailable = A.Unavailable;
    } else if (A.Kind == aaGroup) {
        r.MailingListFile = std::string("example.com\\") + A.MemberFile;
        r.GroupwareFlags = A.Flags;
    }
    return r;
}

// The remote member list the test's expansion hook answers; "fail" stands
// for a hook that cannot reach the other servers.
std::string RemoteAnswer;
bool RemoteHook(std::string_view, std::string& Members) {
    if (RemoteAnswer == "fail") return false;
    Members += RemoteAnswer;
    return true;
}

// Accounts of example.com: the users ann, bob, carl and dora; the group
// staff (ann, the group team and, looping back, staff itself), team (bob,
// carl and staff again), hab (as staff, in HAB mode), nolists (as staff,
// no distribution lists); the rooms room1 and room2 (unavailable).
class GWGlobalAddressListTest : public testing::GWFolderFixture {
protected:
    void SetUp() override {
        GWFolderFixture::SetUp();
        if (HasFatalFailure()) return;
        TmailStructure& s = MailSettings();
        s.EncryptPasswords = 0;
        s.AccountStorageMode = 0;
        s.PathStyle = psBackslash;
        ClearPatternCache();
        WriteAccounts({
            {aaUser, "ann", "Ann Archer"},
            {aaUser, "bob", "Bob Baker"},
            {aaUser, "carl", "Carl Clark"},
            {aaUser, "dora", "Dora Dunn"},
            {aaGroup, "staff", "Staff;All Staff", "staff.txt", 0x02},
            {aaGroup, "team", "Team;The Team", "team.txt", 0},
            {aaGroup, "hab", "Hab", "hab.txt", 0x20},
            {aaGroup, "nolists", "No Lists", "nolists.txt", 0x40},
            {aaResource, "room1", "Board Room", "", rtRoom},
            {aaResource, "room2", "Closed Room", "", rtRoom, true},
        });
        Member("staff.txt", "ann@example.com\n[team@example.com]\n[staff@example.com]\n");
        Member("team.txt", "bob@example.com\ncarl@example.com\n[staff@example.com]\n");
        Member("hab.txt", "ann@example.com\n[team@example.com]\n");
        Member("nolists.txt", "ann@example.com\n[team@example.com]\n");
        RemoteAnswer.clear();
        SetRemoteGroupMembersHook(nullptr);
    }
    void TearDown() override {
        SetRemoteGroupMembersHook(nullptr);
        ClearPatternCache();
        GWFolderFixture::TearDown();
    }

    void WriteAccounts(const std::vector<TGALAccount>& Accounts) {
        std::string users;
        for (const TGALAccount& a : Accounts) {
            TUserSetting r = GALRecord(a);
            ScrambleConfigRecord(&r, UserSettingSize, 0);
            users.append(reinterpret_cast<const char*>(&r), sizeof r);
        }
        Dir.AddFile("example.com/users.cfg", users);
        ClearPatternCache();
    }
    void Member(const std::string& File, const std::string& Text) { Dir.AddFile("example.com/" + File, Text); }

    // "class|classify-as|uid|email|owner" of each contact of Folder in the
    // group of Address, sorted.
    std::vector<std::string> Entries(const std::string& Address, const std::string& Folder) {
        const std::string group = OwnGroup(GetOwnerIDByEmail(Address, false));
        const std::string where = " WHERE i.ITMGRP_ID = " + QuoteSQLString(group) + " AND i.ItmFolder = " +
                                  QuoteSQLString(Folder);
        std::vector<std::string> rows =
            Rows("SELECT i.ItmClass, i.ItmClassifyAs, i.ItmUID, l.LctEmail1 FROM ContactItem i JOIN ContactLocation l "
                 "ON l.LCTITM_ID = i.ITM_ID" + where + " AND i.ItmClass = 'C'");
        // A list has a location row per member: listed once, without them.
        for (const std::string& r : Rows("SELECT i.ItmClass, i.ItmClassifyAs, i.ItmUID FROM ContactItem i" + where +
                                         " AND i.ItmClass = 'L'"))
            rows.push_back(r + "|");
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // Every contact row's id, edit counter and modification time.
    std::vector<std::string> Stamps() {
        std::vector<std::string> rows = Rows("SELECT ITM_ID, Itm_EditCounter, Itm_Modified FROM ContactItem");
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    std::vector<std::string> HABFolders(const std::string& Address) {
        std::vector<std::string> rows =
            Rows("SELECT FDR_ID FROM Folders WHERE FdrHAB = 1 AND FDRGRP_ID = " +
                 QuoteSQLString(OwnGroup(GetOwnerIDByEmail(Address, false))));
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // The stored contact of Address's group and Folder with that e-mail, as a card.
    std::unique_ptr<TvCard> StoredCard(const std::string& Address, const std::string& Folder,
                                       const std::string& Email) {
        TGWSessionRef s = Login(Address);
        std::string entry;
        EXPECT_TRUE(OpenFolder(s->GroupSessions[0].GroupSessionID, Folder, false, entry));
        const std::vector<std::string> ids = Rows(
            "SELECT i.ITM_ID FROM ContactItem i JOIN ContactLocation l ON l.LCTITM_ID = i.ITM_ID WHERE "
            "i.ItmClass = 'C' AND i.ItmFolder = " + QuoteSQLString(Folder) + " AND i.ITMGRP_ID = " +
            QuoteSQLString(OwnGroup(GetOwnerIDByEmail(Address, false))) + " AND l.LctEmail1 = " +
            QuoteSQLString(Email));
        std::unique_ptr<TvCard> card;
        if (ids.size() == 1) {
            std::string text;
            ContactToVCard(entry, ids[0], "", text, &card);
        }
        LogoutUser(s->SessionID);
        return card;
    }
    // Adds Text to Folder of Address's group as that owner would by hand.
    std::string AddByHand(const std::string& Address, const std::string& Folder, const std::string& Text,
                          const std::string& Options = ";NOGAL") {
        TGWSessionRef s = Login(Address);
        std::string entry;
        EXPECT_TRUE(OpenFolder(s->GroupSessions[0].GroupSessionID, Folder, false, entry));
        const std::string id = AddVCard(entry, Text, "", Options);
        EXPECT_FALSE(id.empty()) << s->LastError << " " << GetLastDBError();
        LogoutUser(s->SessionID);
        return id;
    }
};

// One run builds the list: every member once (bob and carl come through
// team, and the loops back to staff end), the group and the nested group
// as distribution lists with their local members; the queue job runs it.
// A second run writes nothing.
TEST_P(GWGlobalAddressListTest, NestedGroupsBecomeOneListAndARerunWritesNothing) {
    InitGWGlobalAddressList();  // the job runners, as the units' start installs them
    RunGroupwareJob({gjtSyncGAL, "staff@example.com", ""});
    EXPECT_EQ(Entries("staff@example.com", "Contacts"),
              (std::vector<std::string>{"C|Ann Archer||ann@example.com", "C|Bob Baker||bob@example.com",
                                        "C|Carl Clark||carl@example.com", "L|All Staff|staff@example.com|",
                                        "L|The Team|team@example.com|"}));
    EXPECT_EQ(Rows("SELECT FdrGAL FROM Folders WHERE FDR_ID = 'Contacts' AND FDRGRP_ID = " +
                   QuoteSQLString(OwnGroup(GetOwnerIDByEmail("staff@example.com", false)))),
              std::vector<std::string>{"1"});
    const std::unique_ptr<TvCard> bob = StoredCard("staff@example.com", "Contacts", "bob@example.com");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->Name.FamilyName, "Baker");
    EXPECT_EQ(bob->Name.GivenName, "Bob");
    const int32_t x = bob->FindX(GALNameProperty);
    ASSERT_GE(x, 0) << "the mark of the sync's own entries";
    EXPECT_EQ(bob->X[static_cast<size_t>(x)].Value, "Bob Baker");

    // Both lists name their local members with their names: staff through
    // team too, team through staff nested in it.
    for (const char* uid : {"team@example.com", "staff@example.com"}) {
        const std::vector<std::string> list =
            Rows(std::string("SELECT ITM_ID FROM ContactItem WHERE ItmUID = '") + uid + "'");
        ASSERT_EQ(list.size(), 1u) << uid;
        TGWSessionRef s = Login("staff@example.com");
        std::string entry, text;
        ASSERT_TRUE(OpenFolder(s->GroupSessions[0].GroupSessionID, "Contacts", false, entry));
        std::unique_ptr<TvCard> card;
        ContactToVCard(entry, list[0], "", text, &card);
        ASSERT_TRUE(card) << uid;
        std::vector<std::string> members;
        for (const TvCardEmail& e : card->Email) members.push_back(e.Name + " <" + e.Email + ">");
        std::sort(members.begin(), members.end());
        EXPECT_EQ(members, (std::vector<std::string>{"Ann Archer <ann@example.com>", "Bob Baker <bob@example.com>",
                                                     "Carl Clark <carl@example.com>"}))
            << uid;
        LogoutUser(s->SessionID);
    }

    const std::vector<std::string> before = Stamps();
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    EXPECT_EQ(Stamps(), before);
}

// A list follows its group on every run: a member that comes or goes, or a
// new name, rewrites it; a run that changes nothing leaves it as it is.
TEST_P(GWGlobalAddressListTest, AListFollowsItsGroupsMembersAndName) {
    const auto list = [&] {
        const std::vector<std::string> id = Rows("SELECT ITM_ID FROM ContactItem WHERE ItmUID = 'team@example.com'");
        if (id.size() != 1) return std::string("lists: ") + std::to_string(id.size());
        std::vector<std::string> mail =
            Rows("SELECT LctEmail1 FROM ContactLocation WHERE LCTITM_ID = " + QuoteSQLString(id[0]));
        std::sort(mail.begin(), mail.end());
        std::string text = Rows("SELECT ItmClassifyAs FROM ContactItem WHERE ITM_ID = " + QuoteSQLString(id[0]))[0];
        for (const std::string& m : mail) text += " " + m;
        return text;
    };
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    ASSERT_EQ(list(), "The Team ann@example.com bob@example.com carl@example.com");
    const struct {
        const char* Change;
        std::function<void()> Make;
        const char* Want;
    } steps[] = {
        {"a member comes", [&] { Member("team.txt", "bob@example.com\ncarl@example.com\ndora@example.com\n"); },
         "The Team bob@example.com carl@example.com dora@example.com"},
        {"nothing", [] {}, "The Team bob@example.com carl@example.com dora@example.com"},
        {"a member goes", [&] { Member("team.txt", "bob@example.com\ndora@example.com\n"); },
         "The Team bob@example.com dora@example.com"},
        {"a new name",
         [&] {
             WriteAccounts({{aaUser, "ann", "Ann Archer"},
                            {aaUser, "bob", "Bob Baker"},
                            {aaUser, "dora", "Dora Dunn"},
                            {aaGroup, "staff", "Staff;All Staff", "staff.txt", 0x02},
                            {aaGroup, "team", "Team;Our Team", "team.txt", 0}});
         },
         "Our Team bob@example.com dora@example.com"},
    };
    for (const auto& step : steps) {
        step.Make();
        const std::vector<std::string> before = Stamps();
        ASSERT_TRUE(SyncGAL("staff@example.com", "")) << step.Change;
        EXPECT_EQ(list(), step.Want) << step.Change;
        if (std::string(step.Change) == "nothing") {
            EXPECT_EQ(Stamps(), before);
        }
    }
}

// Only what the sync made goes when a member leaves: a contact and a list
// added by hand stay (the owner's own, so the owner test alone would take
// them), the former member's contact and the former nested group's list go.
TEST_P(GWGlobalAddressListTest, FormerMembersGoAndEntriesAddedByHandStay) {
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    AddByHand("staff@example.com", "Contacts",
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Zed Hand\r\nEMAIL:zed@example.com\r\nEND:VCARD\r\n");
    AddByHand("staff@example.com", "Contacts",
              "BEGIN:VCARD\r\nVERSION:3.0\r\nX-KIND:group\r\nUID:friends@example.com\r\nFN:Friends\r\n"
              "X-MEMBER:mailto:ann@example.com\r\nEND:VCARD\r\n");
    Member("staff.txt", "ann@example.com\n");
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    EXPECT_EQ(Entries("staff@example.com", "Contacts"),
              (std::vector<std::string>{"C|Ann Archer||ann@example.com", "C|Zed Hand||zed@example.com",
                                        "L|All Staff|staff@example.com|", "L|Friends||"}));
}

// A list imported by hand keeping another server's group address as its
// UID is no entry of the sync, though the owner's and named by an address.
TEST_P(GWGlobalAddressListTest, AListImportedWithAForeignGroupUIDStays) {
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    AddByHand("staff@example.com", "Contacts",
              "BEGIN:VCARD\r\nVERSION:3.0\r\nX-KIND:group\r\nUID:sales@other.org\r\nFN:Their Sales\r\n"
              "X-MEMBER:mailto:rita@other.org\r\nEND:VCARD\r\n",
              ";NOGAL;SETUID");
    ASSERT_EQ(Rows("SELECT ItmUID FROM ContactItem WHERE ItmUID = 'sales@other.org'").size(), 1u);
    Member("staff.txt", "ann@example.com\n");
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    EXPECT_EQ(Entries("staff@example.com", "Contacts"),
              (std::vector<std::string>{"C|Ann Archer||ann@example.com", "L|All Staff|staff@example.com|",
                                        "L|Their Sales|sales@other.org|"}));
}

// Two syncs of one group at once (a queued job and the all-accounts job)
// write each entry once.
TEST_P(GWGlobalAddressListTest, TwoSyncsAtOnceWriteEachEntryOnce) {
    MakeOwner("staff@example.com");
    std::atomic<int> ready{0};
    bool ok[2] = {false, false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < 2) std::this_thread::yield();
            ok[i] = SyncGAL("staff@example.com", "");
        });
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(ok[0] && ok[1]);
    EXPECT_EQ(Entries("staff@example.com", "Contacts"),
              (std::vector<std::string>{"C|Ann Archer||ann@example.com", "C|Bob Baker||bob@example.com",
                                        "C|Carl Clark||carl@example.com", "L|All Staff|staff@example.com|",
                                        "L|The Team|team@example.com|"}));
}

// A contact the owner added by hand under a member's address is not taken
// over by the sync (renamed, marked), so it stays when the member leaves.
TEST_P(GWGlobalAddressListTest, AHandMadeContactOfAMemberIsNotTakenOver) {
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    Member("staff.txt", "bob@example.com\n");
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    AddByHand("staff@example.com", "Contacts",
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Annie Home\r\nEMAIL:ann@example.com\r\nEND:VCARD\r\n");
    Member("staff.txt", "ann@example.com\nbob@example.com\n");
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    EXPECT_EQ(Entries("staff@example.com", "Contacts"),
              (std::vector<std::string>{"C|Annie Home||ann@example.com", "C|Bob Baker||bob@example.com",
                                        "L|All Staff|staff@example.com|"}));
    Member("staff.txt", "bob@example.com\n");
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    EXPECT_EQ(Entries("staff@example.com", "Contacts"),
              (std::vector<std::string>{"C|Annie Home||ann@example.com", "C|Bob Baker||bob@example.com",
                                        "L|All Staff|staff@example.com|"}));
}

// A list another user made in the folder under a nested group's address
// is theirs: the sync neither rewrites it nor writes a second list of that
// address, and it stays when the group leaves.
TEST_P(GWGlobalAddressListTest, AListAnotherUserMadeForANestedGroupIsNotTakenOver) {
    const std::string ann = MakeOwner("ann@example.com");
    TGWSessionRef s = Login("staff@example.com");
    s->OwnerID = ann;  // written as ann, who has rights on the folder
    std::string entry;
    ASSERT_TRUE(OpenFolder(s->GroupSessions[0].GroupSessionID, "Contacts", false, entry));
    const std::string list =
        AddVCard(entry,
                 "BEGIN:VCARD\r\nVERSION:3.0\r\nX-KIND:group\r\nUID:team@example.com\r\nFN:Ann's Team\r\n"
                 "X-MEMBER:mailto:dora@example.com\r\nEND:VCARD\r\n",
                 "", ";NOGAL;SETUID");
    ASSERT_FALSE(list.empty()) << s->LastError;
    LogoutUser(s->SessionID);
    ASSERT_EQ(Rows("SELECT ITMOWN_ID FROM ContactItem WHERE ITM_ID = " + QuoteSQLString(list)),
              std::vector<std::string>{ann});
    const auto members = [&] {
        return Rows("SELECT LctEmail1 FROM ContactLocation WHERE LCTITM_ID = " + QuoteSQLString(list));
    };
    const std::vector<std::string> handMade = members();
    ASSERT_FALSE(handMade.empty());

    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    EXPECT_EQ(Entries("staff@example.com", "Contacts"),
              (std::vector<std::string>{"C|Ann Archer||ann@example.com", "C|Bob Baker||bob@example.com",
                                        "C|Carl Clark||carl@example.com", "L|All Staff|staff@example.com|",
                                        "L|Ann's Team|team@example.com|"}));
    EXPECT_EQ(members(), handMade);
    const std::vector<std::string> stamps = Stamps();
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    EXPECT_EQ(Stamps(), stamps) << "a rerun writes nothing";

    Member("staff.txt", "ann@example.com\n");
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    EXPECT_EQ(Entries("staff@example.com", "Contacts"),
              (std::vector<std::string>{"C|Ann Archer||ann@example.com", "L|All Staff|staff@example.com|",
                                        "L|Ann's Team|team@example.com|"}));
    EXPECT_EQ(members(), handMade);
}

// Job 1 syncs the groups that ask for it (bit 0x02) and no other.
TEST_P(GWGlobalAddressListTest, TheAllAccountsJobTakesOnlyTheGroupsThatAsk) {
    MakeOwner("staff@example.com");
    MakeOwner("team@example.com");
    InitGWGlobalAddressList();  // the job runners, as the units' start installs them
    RunGroupwareJob({gjtSyncAllGALs, "", ""});
    EXPECT_EQ(Entries("staff@example.com", "Contacts").size(), 5u);
    EXPECT_TRUE(Entries("team@example.com", "Contacts").empty());
}

// HAB mode spreads the members over sub-folders named after the nested
// groups' display names, without lists at the top; a sub-folder that loses
// its members is deleted.
TEST_P(GWGlobalAddressListTest, HierarchicalBookFollowsTheNesting) {
    ASSERT_TRUE(SyncGAL("hab@example.com", ""));
    EXPECT_EQ(Entries("hab@example.com", "Contacts"), std::vector<std::string>{"C|Ann Archer||ann@example.com"});
    // Team names staff, which loops back to team: one level deeper, then the end.
    EXPECT_EQ(HABFolders("hab@example.com"),
              (std::vector<std::string>{"Contacts\\The Team", "Contacts\\The Team\\All Staff"}));
    EXPECT_EQ(Entries("hab@example.com", "Contacts\\The Team"),
              (std::vector<std::string>{"C|Bob Baker||bob@example.com", "C|Carl Clark||carl@example.com"}));
    EXPECT_EQ(Entries("hab@example.com", "Contacts\\The Team\\All Staff"),
              std::vector<std::string>{"C|Ann Archer||ann@example.com"});

    Member("hab.txt", "ann@example.com\n");
    ASSERT_TRUE(SyncGAL("hab@example.com", ""));
    EXPECT_TRUE(HABFolders("hab@example.com").empty());
    EXPECT_TRUE(Entries("hab@example.com", "Contacts\\The Team").empty());
    EXPECT_TRUE(Entries("hab@example.com", "Contacts\\The Team\\All Staff").empty());
}

// A HAB folder whose group left keeps what the owner added by hand there
// (and so its parent stays); only the sync's entries go.
TEST_P(GWGlobalAddressListTest, AFormerHABFolderKeepsContactsAddedByHand) {
    ASSERT_TRUE(SyncGAL("hab@example.com", ""));
    AddByHand("hab@example.com", "Contacts\\The Team\\All Staff",
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Zed Hand\r\nEMAIL:zed@other.org\r\nEND:VCARD\r\n");
    Member("hab.txt", "ann@example.com\n");
    ASSERT_TRUE(SyncGAL("hab@example.com", ""));
    EXPECT_EQ(Entries("hab@example.com", "Contacts\\The Team\\All Staff"),
              std::vector<std::string>{"C|Zed Hand||zed@other.org"});
    EXPECT_TRUE(Entries("hab@example.com", "Contacts\\The Team").empty());
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM Folders WHERE FDR_ID = " + QuoteSQLString("Contacts\\The Team")),
              std::vector<std::string>{"1"});
}

// Bit 0x40: members only, no distribution lists.
TEST_P(GWGlobalAddressListTest, NoListsFlagWritesNoGroupEntries) {
    ASSERT_TRUE(SyncGAL("nolists@example.com", ""));
    EXPECT_EQ(Entries("nolists@example.com", "Contacts"),
              (std::vector<std::string>{"C|Ann Archer||ann@example.com", "C|Bob Baker||bob@example.com",
                                        "C|Carl Clark||carl@example.com"}));
}

// A resource publishes itself into its default contacts folder with its
// type as category; an unavailable one publishes nothing.
TEST_P(GWGlobalAddressListTest, AResourcePublishesItself) {
    MakeOwner("room1@example.com");
    MakeOwner("room2@example.com");
    ASSERT_TRUE(SyncGAL("room1@example.com", ""));
    ASSERT_TRUE(SyncGAL("room2@example.com", ""));
    EXPECT_EQ(Entries("room1@example.com", "Contacts"), std::vector<std::string>{"C|Board Room||room1@example.com"});
    EXPECT_EQ(Rows("SELECT ItmCategory FROM ContactItem"), std::vector<std::string>{"Room"});
    EXPECT_TRUE(Entries("room2@example.com", "Contacts").empty());
}

// Members of other servers come from the expansion hook (broken cards and
// lists of their own skipped) and are cached in "remote-gal.vcf"; without
// an answer the cache serves, so nothing changes; a remote member that
// leaves goes like a local one.
TEST_P(GWGlobalAddressListTest, RemoteMembersComeFromTheHookOrItsCache) {
    SetRemoteGroupMembersHook(RemoteHook);
    RemoteAnswer =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Rita Remote\r\nN:Remote;Rita\r\nEMAIL:rita@other.org\r\nEND:VCARD\r\n"
        "BEGIN:VCARD\r\nFN:No Mail\r\nEND:VCARD\r\n"
        "BEGIN:VCARD\r\nVERSION:3.0\r\nX-KIND:group\r\nUID:team@example.com\r\nFN:Remote Team\r\nEND:VCARD\r\n"
        "BEGIN:VCARD\r\nbroken";
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    std::vector<std::string> entries = Entries("staff@example.com", "Contacts");
    EXPECT_NE(std::find(entries.begin(), entries.end(), "C|Rita Remote||rita@other.org"), entries.end());
    // The remote list named team, so no local list is made for it.
    EXPECT_EQ(std::find(entries.begin(), entries.end(), "L|The Team|team@example.com|"), entries.end());
    std::string mailbox;
    GetMailboxPathOfAddress("staff@example.com", false, mailbox);
    std::ifstream cache(ToOsPath(mailbox + "remote-gal.vcf"), std::ios::binary);
    std::string cached((std::istreambuf_iterator<char>(cache)), std::istreambuf_iterator<char>());
    EXPECT_EQ(cached, RemoteAnswer);

    const std::vector<std::string> before = Stamps();
    RemoteAnswer = "fail";
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    EXPECT_EQ(Stamps(), before);

    RemoteAnswer = "";
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    entries = Entries("staff@example.com", "Contacts");
    EXPECT_EQ(std::find(entries.begin(), entries.end(), "C|Rita Remote||rita@other.org"), entries.end());
    EXPECT_FALSE(std::filesystem::exists(ToOsPath(mailbox + "remote-gal.vcf"))) << "an empty answer drops the cache";
}

// The remote member file lies in the group's mailbox: the folder-size cache
// counts it when it is made, grows or shrinks, and drops it with the file.
TEST_P(GWGlobalAddressListTest, TheRemoteMemberFileIsCountedInTheMailbox) {
    SetDirectoryCacheConnection(GetParam() == TGWBackend::MariaDB ? Maria->ConnectionString()
                                                                  : FromOsPath(Dir.Path()) + "\\dircache.db;;;;7;3");
    InitDirectoryCacheUnit();
    struct TCacheOff {
        ~TCacheOff() {
            FiniDirectoryCacheUnit();
            SetDirectoryCacheConnection("");
        }
    } off;
    ASSERT_TRUE(DirectoryCache()->EnsureDatabase());
    ASSERT_TRUE(DirectoryCache()->AddDirectory(MailSettings().MailRoot.Str(), 0));
    std::string mailbox;
    GetMailboxPathOfAddress("staff@example.com", false, mailbox);
    SetRemoteGroupMembersHook(RemoteHook);
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Rita Remote\r\nEMAIL:rita@other.org\r\nEND:VCARD\r\n";
    const struct {
        std::string Answer;
        bool Kept;
    } steps[] = {{card, true}, {card + card + card, true}, {card, true}, {"", false}};
    for (const auto& step : steps) {
        RemoteAnswer = step.Answer;
        ASSERT_TRUE(SyncGAL("staff@example.com", ""));
        ASSERT_EQ(std::filesystem::exists(ToOsPath(mailbox + "remote-gal.vcf")), step.Kept) << step.Answer.size();
        DirectoryCache()->FlushQueues();
        // Every folder of the mail root, the mailbox among them.
        const std::string root = MailSettings().MailRoot.Str();
        const auto walk = testing::ReferenceWalk(ToOsPath(root));
        ASSERT_TRUE(walk.count(LowerCaseA(mailbox.substr(root.size())))) << mailbox;
        for (const auto& [rel, n] : walk) {
            int64_t size = -1, count = -1;
            ASSERT_TRUE(DirectoryCache()->GetDirectoryStats(root + rel, size, count, true)) << rel;
            EXPECT_EQ(size, n.Size) << rel << " after " << step.Answer.size();
            EXPECT_EQ(count, n.Count) << rel << " after " << step.Answer.size();
        }
    }
}

// A member's own card newer than the contact replaces it, under the GAL name.
TEST_P(GWGlobalAddressListTest, ANewerOwnCardReplacesTheContact) {
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    AddByHand("ann@example.com", "@@mycard@@",
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Annie\r\nTITLE:Chief Archer\r\nEMAIL:ann@example.com\r\nEND:VCARD\r\n");
    Exec("UPDATE ContactItem SET Itm_Modified = Itm_Modified - 1000 WHERE ItmClassifyAs = 'Ann Archer'");
    ASSERT_TRUE(SyncGAL("staff@example.com", ""));
    const std::unique_ptr<TvCard> ann = StoredCard("staff@example.com", "Contacts", "ann@example.com");
    ASSERT_TRUE(ann);
    EXPECT_EQ(ann->FN, "Ann Archer");
    EXPECT_EQ(ann->Org.Title, "Chief Archer");
}

// ---- Remote lists, paths and cards ----------------------------------------------------------

TEST(GWGlobalAddressListText, HABPathsStayInsideTheFolder) {
    const struct {
        const char* Path;
        const char* Clean;
    } cases[] = {
        {"[team@example.com]\\Sales", "[team@example.com]\\Sales"},
        {"..\\..\\etc", "etc"},
        {"a\\.\\\\b\\..", "a\\b"},
        {" a/b \\\tc\r\n", "a b\\c"},
        {"..", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CleanHABPath(c.Path), c.Clean) << c.Path;
}

TEST(GWGlobalAddressListText, RemoteListsSplitIntoCardsUnderTheirPaths) {
    const std::string card1 = "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD";
    const std::string card2 = "begin:vcard\r\nFN:B\r\nend:vcard";
    const std::string text = "  Sales\\..\\East \r\n" + card1 + "\r\n" + card2 + "\r\n@@__VCARD_DELIM_HAB__@@" +
                             "no card here@@__VCARD_DELIM_HAB__@@" + card1 + "\r\nnoise\r\nBEGIN:VCARD\r\nFN:cut";
    const std::vector<TRemoteGALCard> hab = SplitRemoteGAL(text, true);
    ASSERT_EQ(hab.size(), 4u);
    EXPECT_EQ(hab[0].Path, "Sales\\East");
    EXPECT_EQ(hab[0].Text, card1 + "\r\n");
    EXPECT_EQ(hab[1].Text, card2 + "\r\n");
    EXPECT_EQ(hab[2].Path, "");
    EXPECT_EQ(hab[3].Text, "BEGIN:VCARD\r\nFN:cut\r\n");
    EXPECT_EQ(SplitRemoteGAL(text, false)[0].Path, "") << "paths only in HAB mode";
}

// Names holding line breaks, ";" or quotes stay inside their values.
TEST(GWGlobalAddressListText, BuiltCardsKeepOddNamesInTheirValues) {
    TvCard person;
    ASSERT_TRUE(person.SetVersit(
        BuildGALPersonVCard("x@example.com", "Eve\r\nEMAIL:evil@x.test", "Ev;e", "E\"ve", "")));
    EXPECT_EQ(person.FN, "Eve\r\nEMAIL:evil@x.test");
    ASSERT_EQ(person.Email.size(), 1u);
    EXPECT_EQ(person.Email[0].Email, "x@example.com");
    EXPECT_EQ(person.Name.FamilyName, "Ev;e");
    EXPECT_EQ(person.Name.GivenName, "E\"ve");

    TvCard group;
    ASSERT_TRUE(group.SetVersit(BuildGALGroupVCard("g@example.com", "G", {{"A \"Q\";B", "a@example.com"}})));
    EXPECT_EQ(group.Kind, vkGroup);
    ASSERT_EQ(group.Email.size(), 1u);
    EXPECT_EQ(group.Email[0].Email, "a@example.com");
    // A parameter value cannot hold double quotes: they are dropped.
    EXPECT_EQ(group.Email[0].Name, "A Q;B");
}

TEST(GWGlobalAddressListText, TheGALNameIsAppliedOnce) {
    TvCard card;
    ASSERT_TRUE(card.SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Hand Edited\r\nEND:VCARD\r\n"));
    EXPECT_TRUE(ApplyGALName(card, "Ann Archer", "Room"));
    EXPECT_EQ(card.FN, "Ann Archer");
    EXPECT_EQ(card.Name.FamilyName, "Archer");
    EXPECT_EQ(card.Categories, "Room");
    card.FN = "Edited Again";
    EXPECT_FALSE(ApplyGALName(card, "Ann Archer", "")) << "the mark names the current name";
    EXPECT_EQ(card.FN, "Edited Again");
    TvCard group;
    group.Kind = vkGroup;
    group.FN = "G";
    EXPECT_FALSE(ApplyGALName(group, "G", ""));
    EXPECT_TRUE(ApplyGALName(group, "H", ""));
    EXPECT_EQ(group.FN, "G");
}

INSTANTIATE_TEST_SUITE_P(Backends, GWGlobalAddressListTest,
                         ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB), testing::GWBackendName);

} // namespace
} // namespace corvane
