/*
 * Checks what follows an account when it is saved again under another alias: its mail folder,
 * member file, group template, queued mail names, feeds and challenge data, and the calls made to
 * the groupware service. Most tests store a record, put files where it points, read the stored
 * record back, change its alias and save it, then compare both the record and the disk. Groupware
 * traffic goes to a fake service with scripted replies, started before the action and stopped
 * before its call list is read. Settings and the run folder are global to the process, so the
 * fixture saves them before each test and puts them back after it. Where something must not move,
 * the tests ask that the stored record still names the folder or file that holds the data. The
 * last tests work beside a second thread or a peer process.
 */
#include "accounts/AccountRename.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AccountsTestSupport.h"
#include "accounts/AccountEnumeration.h"
#include "accounts/AccountLookup.h"
#include "accounts/AddressPaths.h"
#include "accounts/AccountUnit.h"
#include "accounts/IMAPShared.h"
#include "accounts/IMAPUpdateQueue.h"
#include "accounts/MailStoreHelpers.h"
#include "accounts/MemberFiles.h"
#include "accounts/RecipientRules.h"
#include "accounts/RightsLevels.h"
#include "runtime/DBPlugin.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"
#include "support/ChildProcess.h"
#include "support/FakeGroupwareService.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

using testing::TFakeGroupwareService;

// The rename hook is a plain function with no object to hold results, so what it sees is gathered
// here. SetUp empties the list, so a test reads its own calls only.
std::vector<std::string> RenameRssCalls;
void RecordRssRename(std::string_view Old, std::string_view New) {
    // The views are copied into an owned string, as the list is read long after the hook has
    // returned.
    RenameRssCalls.push_back(std::string(Old) + " > " + std::string(New));
}

// The accounts of example.com in the test's folder, the groupware super
// user "gwadmin", and a run folder of the test's own so that the groupware
// service's pipe is the test's alone.
class AccountRenameTest : public testing::AccountsTest {
protected:
    // The base class sets up first, so the copies taken below hold its state, and TearDown can
    // hand that same state back to it.
    void SetUp() override {
        AccountsTest::SetUp();
        ASSERT_FALSE(FRun.Path().empty());
        // The value is copied before setenv runs, because the pointer from getenv may go stale
        // once the variable is replaced. FHadRun keeps a variable that was not set apart from one
        // set to an empty text.
        const char* old = std::getenv("CORVANE_RUN_DIR");
        FHadRun = old != nullptr;
        if (old) FOldRun = old;
        ::setenv("CORVANE_RUN_DIR", FRun.Path().c_str(), 1);
        FSavedShared = SharedSettings();
        FSavedInstall = GetInstallPath();
        InstallDomains({"example.com"});
        // These credentials show up in the expected log-in call, "LoginUser|gwadmin|secret", so a
        // change here has to be made in the call lists too.
        MailSettings().GroupwareSuperUser = "gwadmin";
        MailSettings().GroupwareSuperUserPassword = "secret";
        ResetSharedMailboxTable();
        RenameRssCalls.clear();
    }
    // Undoes whatever a test may have set, whether it did or not, and runs after a failed ASSERT
    // as well. The base class comes last, the reverse of SetUp.
    void TearDown() override {
        SetRSSRenameHook(nullptr);
        UnloadDBPlugin();
        SetRecipientRuleSettings({});
        SetInstallPath(FSavedInstall);
        ResetSharedMailboxTable();
        SharedSettings() = FSavedShared;
        // A variable that was absent has to be removed again; setting it to an empty text would
        // leave it present for later tests.
        if (FHadRun)
            ::setenv("CORVANE_RUN_DIR", FOldRun.c_str(), 1);
        else
            ::unsetenv("CORVANE_RUN_DIR");
        AccountsTest::TearDown();
    }
    // In Flags the lowest bit makes a group global: the tables below treat 1 and 3 as global, 0
    // and 2 as not.
    static TUserSetting GroupRecord(uint8_t Kind, const std::string& Alias, const std::string& Name, uint8_t Flags,
                                    const std::string& File = {}) {
        TUserSetting r = testing::MakeRecord(Kind, Alias);
        r.Name = Name;
        r.GroupwareFlags = Flags;
        r.MailingListFile = File;
        return r;
    }
    // The calls the service saw, each without its empty trailing fields.
    static std::vector<std::string> Calls(const TFakeGroupwareService& Service) {
        // Trimming the trailing bars keeps the expected lists short, but it also means that an
        // empty last argument cannot be told from a missing one. Bars between arguments stay, so a
        // gap in the middle still shows.
        std::vector<std::string> calls = Service.Calls();
        for (std::string& c : calls)
            while (!c.empty() && c.back() == '|') c.pop_back();
        return calls;
    }
    // This searches the raw text of the file rather than parsed entries, so it suits only an
    // address that is not part of a longer one listed there.
    bool SharedFileLists(const std::string& Owner) const {
        const std::string text = Get("sharedimap.dat");
        return text.find(Owner) != std::string::npos;
    }
    // Saves Record as a new account of example.com; its index.
    static int32_t SaveNew(TUserSetting Record) {
        // An index of -1 asks for a new record, and the save writes the record's place in the
        // store back into it. Tests use that index later to read the record or to save over it.
        int32_t index = -1;
        // ASSERT cannot be used in a function that returns a value, so a failed save is reported
        // here and the test goes on with the index as it is.
        EXPECT_TRUE(SaveAccount("example.com", Record, index, "test", false, false));
        return index;
    }

    testing::TTempFolder FRun;
    bool FHadRun = false;
    std::string FOldRun;
    TSharedSettings FSavedShared;
    std::string FSavedInstall;
};

// Each case gives the full call list in order, so a call that is missing, added or out of place
// fails it. The replies S1, G1 and F1 come back as the first argument of later calls, which shows
// that the session, group and folder just opened are the ones being used.
TEST_F(AccountRenameTest, GroupwareCallsFollowEachKindOfSave) {
    // The owner of a group is added with the mask of level 0, that of a resource with the mask of
    // level 3. The masks are computed, so the expected calls follow if the mapping changes.
    const std::string group0 = std::to_string(RightsLevelToMask(0));
    const std::string level3 = std::to_string(RightsLevelToMask(3));
    const std::string listed = "USRID&USREMAIL&\r\n7&%5Bsales%40example.com%5D&\r\n";
    const std::string others = "USRID&USREMAIL&\r\n7&%5Bother%40example.com%5D&\r\n";
    enum TAction { Sync, Rename };
    const struct {
        const char* Name;
        TAction Action;
        uint8_t Kind;
        const char* Alias;
        // For a group the title is cut at the first semicolon and encoded, so "Sales Team;x" is
        // sent as Sales%20Team. An empty title gives way to the address, sent as
        // sales%40example.com. A resource sends its title as the new folder name instead, and only
        // if the folder has another name.
        const char* Title;
        uint8_t Flags;
        // A removal replaces the whole sequence with a single DeleteOwner between log-in and
        // log-out, and takes the shared mailbox off the list.
        bool Remove;
        // Tells a group that has just stopped being global from one that never was. Flags 0 with
        // WasGlobal set still goes through the calls and sends GrpGlobal=0; flags 2 without it
        // makes no call at all.
        bool WasGlobal;
        std::map<std::string, std::string> Replies;  // over the defaults below
        // False is expected only where the group cannot be opened. A refused log-in still counts
        // as success, and so does a user list or folder that cannot be read.
        bool Result;
        std::vector<std::string> Calls;
        int Shared;  // sales' entry in sharedimap.dat afterwards: 1 listed, 0 not, -1 not asked
    } cases[] = {
        {"a new global group",
         Sync, aaGroup, "sales", "Sales Team;x", 3, false, false, {}, true,
         {"LoginUser|gwadmin|secret", "CreateUser|S1|sales@example.com|0", "SubstituteUser|S1|sales@example.com",
          "OpenGroup|S1", "AddGroup|G1|GrpTitle=Sales%20Team&GrpGlobal=1&", "GetGroupUsers|G1",
          "AddGroupUser|G1|UsrEmail=%5Bsales%40example.com%5D&UsrFriend=" + group0 + "&",
          "SyncGroupUsersContacts|S1|sales@example.com", "LogoutUser|S1"},
         1},
        {"a global group whose owner is listed already",
         Sync, aaGroup, "Sales", "Sales Team", 1, false, false, {{"GetGroupUsers", listed}}, true,
         {"LoginUser|gwadmin|secret", "CreateUser|S1|sales@example.com|0", "SubstituteUser|S1|sales@example.com",
          "OpenGroup|S1", "AddGroup|G1|GrpTitle=Sales%20Team&GrpGlobal=1&", "GetGroupUsers|G1", "LogoutUser|S1"},
         1},
        {"a group that lost its global bit",
         Sync, aaGroup, "sales", "", 0, false, true, {}, true,
         {"LoginUser|gwadmin|secret", "CreateUser|S1|sales@example.com|0", "SubstituteUser|S1|sales@example.com",
          "OpenGroup|S1", "AddGroup|G1|GrpTitle=sales%40example.com&GrpGlobal=0&", "GetGroupUsers|G1",
          "AddGroupUser|G1|UsrEmail=%5Bsales%40example.com%5D&UsrFriend=" + group0 + "&", "LogoutUser|S1"},
         0},
        {"a group that never was global", Sync, aaGroup, "sales", "Sales", 2, false, false, {}, true, {}, -1},
        {"a resource",
         Sync, aaResource, "room", "Room 1", 0, false, true, {{"GetGroupUsers", others}}, true,
         {"LoginUser|gwadmin|secret", "CreateUser|S1|room@example.com|3", "SubstituteUser|S1|room@example.com",
          "OpenGroup|S1", "AddGroup|G1|GrpTitle=%40%40resources%40%40%5Croom%40example.com&GrpGlobal=1&",
          "AddGroup|G1|GrpReminderEmail=room%40example.com&GrpDailyEventsEmail=room%40example.com&",
          "GetGroupUsers|G1", "AddGroupUser|G1|UsrEmail=%5Broom%40example.com%5D&UsrFriend=" + level3 + "&",
          "OpenFolder|G1|@@DEFAULT@@#E", "GetFolderInfo|F1", "RenameFolder|F1|room-old|Room 1",
          "SyncGroupUsersContacts|S1|room@example.com", "LogoutUser|S1"},
         -1},
        {"a resource whose folder has its name",
         Sync, aaResource, "room", "room-old", 0, false, false, {{"GetGroupUsers", others}}, true,
         {"LoginUser|gwadmin|secret", "CreateUser|S1|room@example.com|3", "SubstituteUser|S1|room@example.com",
          "OpenGroup|S1", "AddGroup|G1|GrpTitle=%40%40resources%40%40%5Croom%40example.com&GrpGlobal=1&",
          "AddGroup|G1|GrpReminderEmail=room%40example.com&GrpDailyEventsEmail=room%40example.com&",
          "GetGroupUsers|G1", "AddGroupUser|G1|UsrEmail=%5Broom%40example.com%5D&UsrFriend=" + level3 + "&",
          "OpenFolder|G1|@@DEFAULT@@#E", "GetFolderInfo|F1", "SyncGroupUsersContacts|S1|room@example.com",
          "LogoutUser|S1"},
         -1},
        // An answer that does not come ends the calls that depend on it.
        {"a resource whose folder cannot be read",
         Sync, aaResource, "room", "Room 1", 0, false, false, {{"GetGroupUsers", others}, {"GetFolderInfo", ""}}, true,
         {"LoginUser|gwadmin|secret", "CreateUser|S1|room@example.com|3", "SubstituteUser|S1|room@example.com",
          "OpenGroup|S1", "AddGroup|G1|GrpTitle=%40%40resources%40%40%5Croom%40example.com&GrpGlobal=1&",
          "AddGroup|G1|GrpReminderEmail=room%40example.com&GrpDailyEventsEmail=room%40example.com&",
          "GetGroupUsers|G1", "AddGroupUser|G1|UsrEmail=%5Broom%40example.com%5D&UsrFriend=" + level3 + "&",
          "OpenFolder|G1|@@DEFAULT@@#E", "GetFolderInfo|F1", "SyncGroupUsersContacts|S1|room@example.com",
          "LogoutUser|S1"},
         -1},
        {"a global group whose users cannot be read",
         Sync, aaGroup, "sales", "Sales", 1, false, false, {{"GetGroupUsers", ""}}, true,
         {"LoginUser|gwadmin|secret", "CreateUser|S1|sales@example.com|0", "SubstituteUser|S1|sales@example.com",
          "OpenGroup|S1", "AddGroup|G1|GrpTitle=Sales&GrpGlobal=1&", "GetGroupUsers|G1", "LogoutUser|S1"},
         1},
        {"a group whose groupware group cannot be opened",
         Sync, aaGroup, "sales", "Sales", 1, false, false, {{"OpenGroup", ""}}, false,
         {"LoginUser|gwadmin|secret", "CreateUser|S1|sales@example.com|0", "SubstituteUser|S1|sales@example.com",
          "OpenGroup|S1", "LogoutUser|S1"},
         1},
        {"a removal",
         Sync, aaGroup, "sales", "Sales", 1, true, false, {}, true,
         {"LoginUser|gwadmin|secret", "DeleteOwner|S1|sales@example.com", "LogoutUser|S1"}, 0},
        {"no session, no further call",
         Sync, aaGroup, "sales", "Sales", 1, false, false, {{"LoginUser", ""}}, true, {"LoginUser|gwadmin|secret"}, 1},
        {"a rename",
         Rename, aaUser, "jack", "", 0, false, false, {}, true,
         {"LoginUser|gwadmin|secret", "RenameOwner|S1|john@example.com|jack@example.com", "LogoutUser|S1"}, -1},
    };
    // The shared mailbox file is not reset between cases. The cases that expect sales to be gone
    // come after ones that listed it, so moving them to the front would leave them nothing to take
    // away.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::map<std::string, std::string> replies = {{"LoginUser", "S1"},
                                                      {"OpenGroup", "G1"},
                                                      {"GetGroupUsers", "USRID&USREMAIL&\r\n"},
                                                      {"OpenFolder", "F1"},
                                                      {"GetFolderInfo", "FDR_ID&FDR_NAME&\r\nroom-old&x&\r\n"}};
        // A case's reply replaces the default of the same name. The map is built anew for each
        // case, so one case's replies do not reach the next.
        for (const auto& [k, v] : c.Replies) replies[k] = v;
        TFakeGroupwareService service(replies);
        ASSERT_TRUE(service.Start());
        bool result = false;
        if (c.Action == Sync) {
            // The domain is passed with a capital, and one case has the alias "Sales", while the
            // expected calls all carry lower-case addresses.
            result = SyncGroupToGroupware("Example.com", GroupRecord(c.Kind, c.Alias, c.Title, c.Flags), c.Remove,
                                          c.WasGlobal, false);
        } else {
            // The data rename is called directly, with no stored account behind it, so only the
            // groupware calls of a rename are seen here: john becomes jack within one domain,
            // given as both old and new.
            const TUserSetting old = testing::MakeUser("john");
            TUserSetting renamed = testing::MakeUser(c.Alias);
            result = RenameAccountData("example.com", "example.com", old, renamed);
        }
        // The service is stopped first, so the list is complete by the time it is compared.
        service.Stop();
        EXPECT_EQ(result, c.Result);
        EXPECT_EQ(Calls(service), c.Calls);
        if (c.Shared >= 0) {
            EXPECT_EQ(SharedFileLists("sales@example.com"), c.Shared == 1);
        }
    }
}

// Two ways of being without groupware are tried, nobody answering and log-ins switched off. In
// both, the call succeeds and the shared mailbox list is still brought up to date.
TEST_F(AccountRenameTest, WithoutTheGroupwareOnlyTheSharedMailboxFollows) {
    // No service on the pipe: the calls end at the log-in.
    EXPECT_TRUE(SyncGroupToGroupware("example.com", GroupRecord(aaGroup, "sales", "Sales", 1), false, false, false));
    EXPECT_TRUE(SharedFileLists("sales@example.com"));
    // Groupware log-ins refused: no call at all, the mailbox still follows.
    MailSettings().GroupwareMode = 1;
    // A service does listen this time, so an empty call list shows that no log-in was tried, not
    // merely that nobody answered.
    TFakeGroupwareService service(std::map<std::string, std::string>{{"LoginUser", "S1"}});
    ASSERT_TRUE(service.Start());
    // The group listed by the first call now has flags 0 and is passed as formerly global, so its
    // mailbox has to leave the list again.
    EXPECT_TRUE(SyncGroupToGroupware("example.com", GroupRecord(aaGroup, "sales", "Sales", 0), false, true, false));
    service.Stop();
    EXPECT_TRUE(service.Calls().empty());
    EXPECT_FALSE(SharedFileLists("sales@example.com"));
}

// One rename is followed through everything that knows the user by address: the mail folder, the
// lists it belongs to, groupware, the feed hook and the challenge data in the plug-in.
TEST_F(AccountRenameTest, ARenamedUserTakesItsDataAlong) {
    std::filesystem::create_directories(P("inst"));
    // The setting takes the program's own form of the path, with backslashes, while the plug-in is
    // copied through P into the same folder on disk. TearDown unloads the plug-in before it
    // restores this path.
    SetInstallPath(InsideDir + "\\inst\\");
    std::filesystem::copy_file(CORVANE_ACCOUNTS_DBPLUGIN, P("inst/db.so"));
    TRecipientRuleSettings rules;
    rules.AntiSpamEnabled = true;
    rules.AntiSpamConnection = "challenge-db";
    SetRecipientRuleSettings(rules);
    SetRSSRenameHook(RecordRssRename);

    SaveNew(GroupRecord(aaGroup, "sales", "Sales", 0, "example.com\\sales.txt"));
    SaveNew(GroupRecord(aaMailingList, "news", "News", 0, "example.com\\news.txt"));
    SaveNew(GroupRecord(aaGroup, "staff", "Staff", 0, "example.com\\staff.txt"));
    // The three files hold the address in different shapes: bracketed with extra fields, in
    // another letter case, and as a longer address that merely begins alike. The first two must be
    // changed and the third left alone. Their lines end in a bare newline, which later shows
    // whether a file was written again.
    Put("example.com/sales.txt", "a@x.com;1\n[old@example.com];f1;f2\n");
    Put("example.com/news.txt", "Old@Example.COM;x\nb@x.com\n");
    Put("example.com/staff.txt", "older@example.com;y\n");
    // The record has two aliases, split by a semicolon. The first one forms the address and names
    // the folder; the second stays the same across the rename.
    const int32_t index = SaveNew(testing::MakeUser("old;o2"));
    int32_t count = 0;
    TUserSetting user;
    // The record is read back because the mailbox path is filled in by the save, and SaveNew
    // worked on its own copy.
    ASSERT_TRUE(ReadStoredAccount("example.com", user, index, count));
    std::string oldFolder;
    GetMailboxFolderPath(user.MailBoxPath.View(), false, "", oldFolder);
    // Pins the starting folder, so that the message put below really lies in the mailbox that the
    // rename has to move.
    ASSERT_EQ(oldFolder, I("mail/example.com/old/"));
    Put("mail/example.com/old/1.imap", "message");

    TFakeGroupwareService service(std::map<std::string, std::string>{{"LoginUser", "S1"}});
    ASSERT_TRUE(service.Start());
    user.Alias = "new;o2";
    // The save takes the index by reference, so it gets a copy and the original stays as it was.
    int32_t at = index;
    EXPECT_TRUE(SaveAccount("example.com", user, at, "test", false, false));
    service.Stop();

    TUserSetting stored;
    ASSERT_TRUE(ReadStoredAccount("example.com", stored, at, count));
    std::string newFolder;
    GetMailboxFolderPath(stored.MailBoxPath.View(), false, "", newFolder);
    EXPECT_NE(newFolder, oldFolder);
    EXPECT_EQ(Get("mail/example.com/new/1.imap"), "message");
    EXPECT_FALSE(Has("mail/example.com/old"));
    // The brackets and the fields f1 and f2 survive the change of address, and a rewritten file
    // ends its lines with CR LF.
    EXPECT_EQ(Get("example.com/sales.txt"), "a@x.com;1\r\n[new@example.com];f1;f2\r\n");
    // The entry was first in this file and is now last: the changed member is put at the end, with
    // its field x kept. The letter case of the stored entry did not prevent the match.
    EXPECT_EQ(Get("example.com/news.txt"), "b@x.com\r\nnew@example.com;x\r\n");
    // The bare newline is still there, so this file was not even written again.
    EXPECT_EQ(Get("example.com/staff.txt"), "older@example.com;y\n") << "another member stays as it was";
    const std::vector<std::string> calls = Calls(service);
    // Only the presence of the rename is asked for, so other groupware calls made during the save
    // do not break this test.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "RenameOwner|S1|old@example.com|new@example.com"), calls.end());
    // Exactly one call is expected, made with full addresses built from the first alias; the
    // second alias has no part in it.
    EXPECT_EQ(RenameRssCalls, std::vector<std::string>{"old@example.com > new@example.com"});
    // The plug-in's challenge data moved: the old address is gone, the new one moves back.
    EXPECT_FALSE(UpdateChallengeUser("old@example.com", "other@example.com", false));
    EXPECT_TRUE(UpdateChallengeUser("new@example.com", "old@example.com", true));
}

// Names the IMAP update queue still holds for a mailbox folder that a
// rename moves go with the mail: written where the folder was, they would
// make it again (and a delivery could take it for the account's).
TEST_F(AccountRenameTest, NamesQueuedForAMovedMailboxFollowItToTheNewFolder) {
    // Ends any queue an earlier test left running, so that the one used here starts empty.
    StopIMAPUpdateQueue();
    Put("mail/example.com/old/inbox/1.imap", "message");
    Put("mail/example.com/old/Projects/2.imap", "message");
    const int32_t index = SaveNew(testing::MakeUser("old"));
    // The process's queue made by a path it drops (no flags.dat); the names
    // are due in an hour, so they are still queued when the folder moves.
    ASSERT_TRUE(QueueIMAPFolderUpdate(I("mail/example.com/none/x.imap"), true));
    TIMAPUpdateQueue* queue = IMAPUpdateQueue();
    ASSERT_NE(queue, nullptr);
    // The delay is in milliseconds: 3600 * 1000 is 3,600,000, well within 32 bits.
    constexpr int32_t Hour = 3600 * 1000;
    queue->Add(I("mail/example.com/old/inbox/1.imap"), false, Hour);
    queue->Add(I("mail/example.com/old/Projects/2.imap"), false, Hour);
    // A name already waiting for the new folder has to be joined with those that move in, not
    // replaced by them.
    queue->Add(I("mail/example.com/new/inbox/0.imap"), false, Hour);
    queue->Add(I("mail/example.com/older/inbox/3.imap"), false, Hour);  // shares a prefix only

    int32_t count = 0;
    TUserSetting user;
    ASSERT_TRUE(ReadStoredAccount("example.com", user, index, count));
    user.Alias = "new";
    int32_t at = index;
    ASSERT_TRUE(SaveAccount("example.com", user, at, "test", false, false));
    // The move is confirmed before the queue is flushed; otherwise the checks below could pass or
    // fail for the wrong reason.
    ASSERT_EQ(Get("mail/example.com/new/inbox/1.imap"), "message");

    StopIMAPUpdateQueue();  // writes what is queued
    // Asked only after the queue has written, since it is that write which could bring the old
    // folder back.
    EXPECT_FALSE(Has("mail/example.com/old"));
    // Both names end up in one file. The one that was already meant for this folder comes first,
    // although it was queued after 1.imap.
    EXPECT_EQ(Get("mail/example.com/new/inbox/flagsext.dat"), "0.imap\r\n1.imap\r\n");
    EXPECT_EQ(Get("mail/example.com/new/Projects/flagsext.dat"), "2.imap\r\n");
    EXPECT_EQ(Get("mail/example.com/older/inbox/flagsext.dat"), "3.imap\r\n");
}

// Names queued for the mailbox under its lock (as a delivery queues them)
// while the queue's worker writes what is due and renames move the mailbox
// back and forth: a batch the worker took before a move is written before
// it, never into the folder the move left, and no queued name is lost.
TEST_F(AccountRenameTest, TheQueueWorkerBesideRenamesNeverMakesTheLeftFolderAgain) {
    constexpr int Renames = 150;
    StopIMAPUpdateQueue();
    Put("mail/example.com/ra/inbox/0.imap", "message");
    const int32_t index = SaveNew(testing::MakeUser("ra"));
    const std::string folderA = I("mail/example.com/ra/");
    const std::string folderB = I("mail/example.com/rb/");
    // Both folder locks are taken in the order of their names. With one fixed order, two holders
    // that want the same pair cannot each keep what the other is waiting for.
    std::string first = AccountMailboxLockName(folderA), second = AccountMailboxLockName(folderB);
    if (second < first) std::swap(first, second);
    ASSERT_TRUE(QueueIMAPFolderUpdate(I("mail/example.com/none/x.imap"), true));

    // Shared by the two threads without a lock, hence atomic: stop ends the deliveries, and queued
    // counts the names that must be found at the end.
    std::atomic<bool> stop{false};
    std::atomic<int> queued{0};
    std::thread deliveries([&] {
        for (int n = 0; !stop; ++n) {
            {
                // With both locks held, no rename can come between looking for the folder and
                // queuing a name in it, so the name belongs to the place where the mail is at that
                // moment. The number n makes each name different, which lets the final check
                // simply count lines.
                const TSystemProcessMutexHold a(first), b(second);
                const std::string folder = std::filesystem::exists(P("mail/example.com/ra")) ? folderA : folderB;
                QueueIMAPFolderUpdate(folder + "inbox\\" + std::to_string(n) + ".imap", false);
                ++queued;
            }
            // Waking the worker after each name makes it write again and again while the renames
            // go on, instead of in one batch at the end. The locks have been let go by then, as
            // the inner block has closed.
            if (TIMAPUpdateQueue* queue = IMAPUpdateQueue()) queue->Wake();
            std::this_thread::yield();
        }
    });
    std::string stray;
    // Stops at the first folder that comes back, so that stray names the one that was made again
    // and later renames do not hide it.
    for (int i = 0; i < Renames && stray.empty(); ++i) {
        TUserSetting user;
        int32_t count = 0;
        // Not ASSERT: the thread above must be joined first.
        if (!ReadStoredAccount("example.com", user, index, count)) {
            ADD_FAILURE() << "record not read";
            break;
        }
        // The direction is taken from the stored alias and not from the loop counter, so each turn
        // renames away from where the account really is.
        const bool toB = user.Alias.Str() == "ra";
        user.Alias = toB ? "rb" : "ra";
        int32_t at = index;
        if (!SaveAccount("example.com", user, at, "test", false, false)) {
            ADD_FAILURE() << "rename not saved";
            break;
        }
        // The save has returned, so the folder just left must be gone. If it is there, a late
        // write has made it again.
        if (std::filesystem::exists(P(toB ? "mail/example.com/ra" : "mail/example.com/rb")))
            stray = toB ? "ra" : "rb";
    }
    // The order matters: the deliveries end first, so nothing is queued any more, and only then
    // does stopping the queue write out what is left.
    stop = true;
    deliveries.join();
    StopIMAPUpdateQueue();
    EXPECT_EQ(stray, "") << "a left folder was made again";

    // After all 150 renames, an even number, the mail is back in ra, but the loop may have ended
    // early, so the disk is asked instead.
    const bool atA = std::filesystem::exists(P("mail/example.com/ra"));
    const std::string live = atA ? "mail/example.com/ra" : "mail/example.com/rb";
    EXPECT_FALSE(std::filesystem::exists(P(atA ? "mail/example.com/rb" : "mail/example.com/ra")));
    EXPECT_EQ(Get(live + "/inbox/0.imap"), "message");
    // Every queued name reached the folder that holds the mail.
    const std::string lines = Get(live + "/inbox/flagsext.dat");
    // One line per name: a lost name, or one written into the folder that was left, makes the
    // count too small, and one written twice makes it too large.
    EXPECT_EQ(static_cast<int>(std::count(lines.begin(), lines.end(), '\n')), queued.load());
}

// A group's template follows its rename, unless the new name has one:
// then both stay as they were.
TEST_F(AccountRenameTest, AGroupTemplateFollowsARenameButNeverReplacesAnother) {
    const struct {
        const char* From;
        const char* To;
        bool ToExists;
    } cases[] = {{"sales", "team", false}, {"staff", "crew", true}};
    for (const auto& c : cases) {
        const std::string from = std::string("example.com/") + c.From + ".template.dat";
        const std::string to = std::string("example.com/") + c.To + ".template.dat";
        const int32_t index = SaveNew(GroupRecord(aaGroup, c.From, c.From, 0));
        // Each template's text carries the name of its group, so the checks can tell whose
        // template ended up in which file.
        Put(from, std::string("template of ") + c.From);
        if (c.ToExists) Put(to, "another template");
        TUserSetting group;
        int32_t count = 0;
        ASSERT_TRUE(ReadStoredAccount("example.com", group, index, count));
        group.Alias = c.To;
        int32_t at = index;
        // The save is expected to succeed in both cases; a template that cannot follow does not
        // hold up the rename.
        EXPECT_TRUE(SaveAccount("example.com", group, at, "test", false, false));
        if (c.ToExists) {
            EXPECT_EQ(Get(to), "another template") << c.From;
            EXPECT_EQ(Get(from), std::string("template of ") + c.From);
        } else {
            EXPECT_EQ(Get(to), std::string("template of ") + c.From);
            EXPECT_FALSE(Has(from));
        }
    }
}

// A group's or resource's member file follows its rename, unless a file of
// the new name is there already (another account's): then each account
// keeps its own file and members.
TEST_F(AccountRenameTest, AMemberFileFollowsARenameButNeverReplacesAnother) {
    const struct {
        const char* Name;
        uint8_t Kind;
        const char* From;
        const char* To;
        const char* Taken;  // a file of the new name, empty: none
    } cases[] = {
        {"a group", aaGroup, "sales", "team", ""},
        {"a group onto another group's file", aaGroup, "staff", "crew", "example.com/crew.txt"},
        {"a resource", aaResource, "room", "hall", ""},
        {"a resource onto another's file", aaResource, "desk", "seat", "example.com/seat.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string from = std::string("example.com/") + c.From + ".txt";
        const std::string to = std::string("example.com/") + c.To + ".txt";
        TUserSetting record = GroupRecord(c.Kind, c.From, c.From, 0);
        // A group's file field may have more text after a semicolon. The ";x" added here must
        // outlast the rename, whether or not the path before it changes. Resources keep their path
        // in another field, without such a tail.
        if (c.Kind == aaGroup) record.MailingListFile = std::string("example.com\\") + c.From + ".txt;x";
        else record.ResourceOrganizersFile = std::string("example.com\\") + c.From + ".txt";
        const int32_t index = SaveNew(record);
        // The table uses an empty text for "none", so looking at the first character is enough.
        // The other group is saved as "other-crew", which leaves the alias "crew" free: only its
        // file is in the way, and the rename itself is not refused.
        if (*c.Taken) {
            // The file of a group saved under another name.
            SaveNew(GroupRecord(aaGroup, std::string("other-") + c.To, "", 0, std::string("example.com\\") + c.To + ".txt"));
            Put(c.Taken, "another account's member\r\n");
        }
        Put(from, std::string("member of ") + c.From + "\r\n");
        TUserSetting account;
        int32_t count = 0;
        ASSERT_TRUE(ReadStoredAccount("example.com", account, index, count));
        account.Alias = c.To;
        int32_t at = index;
        SaveAccount("example.com", account, at, "test", false, false);
        TUserSetting stored;
        ASSERT_TRUE(ReadStoredAccount("example.com", stored, at, count));
        // Each kind has its member file in a field of its own. Cut at the first semicolon,
        // "example.com\team.txt;x" gives the path and the tail; a resource's field has no
        // semicolon, so the cut keeps it whole.
        const std::string field = c.Kind == aaGroup ? stored.MailingListFile.Str() : stored.ResourceOrganizersFile.Str();
        if (*c.Taken) {
            EXPECT_EQ(Get(c.Taken), "another account's member\r\n");
            EXPECT_EQ(Get(from), std::string("member of ") + c.From + "\r\n");
            // The record must go on naming the file that was left in place; if it took the new
            // name, the group would get the other account's members.
            EXPECT_EQ(field.substr(0, field.find(';')), std::string("example.com\\") + c.From + ".txt");
        } else {
            EXPECT_EQ(Get(to), std::string("member of ") + c.From + "\r\n");
            EXPECT_FALSE(Has(from));
            EXPECT_EQ(field.substr(0, field.find(';')), std::string("example.com\\") + c.To + ".txt");
        }
        // Asked of groups only: in a field without a semicolon, find returns npos and substr would
        // throw.
        if (c.Kind == aaGroup) {
            EXPECT_EQ(field.substr(field.find(';')), ";x");
        }
    }
}

// The new name is free, but its folder still holds mail from before. The rename must neither mix
// the two mailboxes nor point the record at the foreign mail.
TEST_F(AccountRenameTest, ARenameOntoAFolderHoldingMailKeepsTheOldFolder) {
    const int32_t index = SaveNew(testing::MakeUser("old"));
    Put("mail/example.com/old/1.imap", "mine");
    Put("mail/example.com/new/9.imap", "an earlier account's");
    int32_t count = 0;
    TUserSetting user;
    ASSERT_TRUE(ReadStoredAccount("example.com", user, index, count));
    const std::string path = user.MailBoxPath.Str();
    user.Alias = "new";
    int32_t at = index;
    // The save itself succeeds: the alias changes while the mail stays where it is.
    EXPECT_TRUE(SaveAccount("example.com", user, at, "test", false, false));
    TUserSetting stored;
    ASSERT_TRUE(ReadStoredAccount("example.com", stored, at, count));
    EXPECT_EQ(stored.MailBoxPath.Str(), path);
    EXPECT_EQ(Get("mail/example.com/old/1.imap"), "mine");
    EXPECT_EQ(Get("mail/example.com/new/9.imap"), "an earlier account's");
    // The message must not have been copied in beside the other mail.
    EXPECT_FALSE(Has("mail/example.com/new/1.imap"));
    EXPECT_NE(testing::TLogCapture::Joined().find("is not empty"), std::string::npos);
    // An empty folder of the new name takes the mail.
    Put("mail/example.com/newer/.keep", "");
    // Putting a file and removing it again leaves an empty folder behind, which, unlike one
    // holding mail, is no obstacle.
    std::filesystem::remove(P("mail/example.com/newer/.keep"));
    // At this point the alias is "new" but the mail still lies in "old". The second rename has to
    // start from the folder in the record, not from one worked out from the alias.
    stored.Alias = "newer";
    EXPECT_TRUE(SaveAccount("example.com", stored, at, "test", false, false));
    EXPECT_EQ(Get("mail/example.com/newer/1.imap"), "mine");
}

// Wherever the mail cannot follow a rename, the stored record must name the
// folder that holds it: a caller's new path onto another account's mail, a
// file where the new folder would go, a new folder that cannot be made.
TEST_F(AccountRenameTest, ARenameThatCannotMoveTheMailKeepsTheFolderHoldingIt) {
    const struct {
        const char* Name;
        const char* Old;
        const char* New;
        const char* CallerFolder;  // under mail/example.com/, empty: rebuilt from the alias
        const char* Blocker;       // a file put in the way, empty: none
        const char* OthersMail;    // another account's message, empty: none
    } cases[] = {
        {"the caller's path names a folder holding mail", "a1", "n1", "taken1", "", "mail/example.com/taken1/9.imap"},
        {"a file stands where the new folder goes", "a2", "n2", "", "mail/example.com/n2", ""},
        {"the new folder's parent cannot be made", "a3", "n3", "blocked3\\n3", "mail/example.com/blocked3", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int32_t index = SaveNew(testing::MakeUser(c.Old));
        Put(std::string("mail/example.com/") + c.Old + "/1.imap", "mine");
        if (*c.OthersMail) Put(c.OthersMail, "another account's");
        if (*c.Blocker) Put(c.Blocker, "in the way");
        int32_t count = 0;
        TUserSetting user;
        ASSERT_TRUE(ReadStoredAccount("example.com", user, index, count));
        const std::string path = user.MailBoxPath.Str();
        user.Alias = c.New;
        if (*c.CallerFolder) {
            // The last match is replaced, because the short alias might also occur earlier in the
            // path, for instance in the name of the temporary folder. For the third case the final
            // "a3" becomes "blocked3\n3", whose parent is a plain file.
            std::string moved = path;
            moved.replace(moved.rfind(c.Old), std::strlen(c.Old), c.CallerFolder);
            user.MailBoxPath = moved;
        }
        int32_t at = index;
        EXPECT_TRUE(SaveAccount("example.com", user, at, "test", false, false));
        TUserSetting stored;
        ASSERT_TRUE(ReadStoredAccount("example.com", stored, at, count));
        // The alias does change, and only the path stays behind, so from here on the folder's name
        // and the alias differ.
        EXPECT_EQ(stored.Alias.Str(), c.New);
        EXPECT_EQ(stored.MailBoxPath.Str(), path);
        EXPECT_EQ(Get(std::string("mail/example.com/") + c.Old + "/1.imap"), "mine");
        if (*c.OthersMail) {
            EXPECT_EQ(Get(c.OthersMail), "another account's");
        }
        // The file in the way must be left as it was, neither removed nor overwritten to make
        // room.
        if (*c.Blocker) {
            EXPECT_EQ(Get(c.Blocker), "in the way");
        }
    }
}

// A member file that changed brings a global group's groupware side in
// step; a group that is not global, or a file left as it was, calls nothing.
TEST_F(AccountRenameTest, AMemberEditBringsAGlobalGroupInStep) {
    SaveNew(GroupRecord(aaGroup, "sales", "Sales", 1, "example.com\\sales.txt"));
    SaveNew(GroupRecord(aaGroup, "staff", "Staff", 0, "example.com\\staff.txt"));
    const struct {
        const char* Name;
        const char* Group;
        bool DeleteOnly;
        bool Synchronised;
    } cases[] = {
        {"a global group's member renamed", "sales@example.com", false, true},
        {"a member of a group that is not global renamed", "staff@example.com", false, false},
        {"a removal that finds nobody", "sales@example.com", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Put("example.com/sales.txt", c.DeleteOnly ? "b@x.com\r\n" : "a@x.com\r\n");
        Put("example.com/staff.txt", "a@x.com\r\n");
        TFakeGroupwareService service(std::map<std::string, std::string>{{"LoginUser", "S1"}, {"OpenGroup", "G1"}});
        ASSERT_TRUE(service.Start());
        UpdateGroupMember("a@x.com", c.Group, c.DeleteOnly, "c@x.com", "");
        service.Stop();
        const std::vector<std::string> calls = Calls(service);
        // CreateUser stands for the whole sequence here, whose exact order is checked in the table
        // of the first test.
        EXPECT_EQ(std::find(calls.begin(), calls.end(), "CreateUser|S1|sales@example.com|0") != calls.end(),
                  c.Synchronised);
        // Where nothing is due there must not even be a log-in, so the whole list has to be empty.
        EXPECT_EQ(calls.empty(), !c.Synchronised);
    }
}

// A mailbox path cut to the record's 127 characters names whichever folder
// the cut leaves: two long aliases alike in their first characters would
// share one mailbox.
TEST_F(AccountRenameTest, ALongAliasNeverGetsACutMailboxPath) {
    // 201 characters, so the path made from it goes well beyond the 127 that fit the record.
    const std::string first = std::string(200, 'a') + "1";
    const int32_t index = SaveNew(testing::MakeUser("short"));
    int32_t at = -1;
    TUserSetting created = testing::MakeUser(first);
    // With no earlier folder to fall back on, a new account is refused outright, and the next
    // check shows that no record was left behind.
    EXPECT_FALSE(SaveAccount("example.com", created, at, "test", false, false));
    EXPECT_EQ(FindAccountIndex("example.com", first), -1);
    EXPECT_NE(testing::TLogCapture::Joined().find("mailbox path"), std::string::npos)
        << testing::TLogCapture::Joined();

    // A rename to such an alias keeps the folder it has.
    Put("mail/example.com/short/1.imap", "mine");
    int32_t count = 0;
    TUserSetting user;
    ASSERT_TRUE(ReadStoredAccount("example.com", user, index, count));
    const std::string path = user.MailBoxPath.Str();
    user.Alias = std::string(250, 'z');
    at = index;
    EXPECT_TRUE(SaveAccount("example.com", user, at, "test", false, false));
    TUserSetting stored;
    ASSERT_TRUE(ReadStoredAccount("example.com", stored, at, count));
    // The alias is stored whole, all 250 characters of it. It is the path that has no room, so the
    // record keeps the short one that still leads to the mail.
    EXPECT_EQ(stored.Alias.Str(), std::string(250, 'z'));
    EXPECT_EQ(stored.MailBoxPath.Str(), path);
    EXPECT_EQ(Get("mail/example.com/short/1.imap"), "mine");
}

// An alias another account answers to is not taken over: the two would
// share the mailbox folder and member file named after it.
TEST_F(AccountRenameTest, AnAliasOfAnotherAccountIsNotTakenOver) {
    SaveNew(testing::MakeUser("held;h2"));
    SaveNew(GroupRecord(aaGroup, "sales", "Sales", 0, "example.com\\sales.txt"));
    // These two indexes are used by the cases below, and later saves go over the same records, so
    // the store stays at four accounts.
    const int32_t user = SaveNew(testing::MakeUser("old;jd"));
    const int32_t group = SaveNew(GroupRecord(aaGroup, "team", "Team", 0, "example.com\\team.txt"));
    Put("example.com/sales.txt", "ann@example.com\r\n");
    Put("example.com/team.txt", "bob@example.com\r\n");
    Put("mail/example.com/old/1.imap", "mine");
    // An alias counts as held wherever it stands in the other account's list and in whatever
    // letter case: "h2" is a second alias, and "SALES" matches "sales". The last case shows the
    // limit of the rule, as an account may reorder its own aliases.
    const struct {
        const char* Name;
        int32_t Index;  // -1: a new user
        const char* Alias;
        bool Saved;
    } cases[] = {
        {"a user renamed to another user's second alias", user, "h2;old", false},
        {"a group renamed to another group's alias", group, "SALES", false},
        {"a new user with another user's alias", -1, "held", false},
        {"a user whose own second alias becomes its first", user, "jd;old", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        int32_t count = 0;
        // For a new user this record is saved as it is. For an existing account it is replaced by
        // the stored one, so that only the alias differs.
        TUserSetting record = testing::MakeUser(c.Alias);
        if (c.Index >= 0) {
            ASSERT_TRUE(ReadStoredAccount("example.com", record, c.Index, count));
            record.Alias = c.Alias;
        }
        int32_t at = c.Index;
        EXPECT_EQ(SaveAccount("example.com", record, at, "test", false, false), c.Saved);
        // Checked after each case, as a refused rename must not have touched either group's member
        // file.
        EXPECT_EQ(Get("example.com/sales.txt"), "ann@example.com\r\n");
        EXPECT_EQ(Get("example.com/team.txt"), "bob@example.com\r\n");
    }
    int32_t count = 0;
    TUserSetting stored;
    ASSERT_TRUE(ReadStoredAccount("example.com", stored, user, count));
    // Four accounts were saved at the start; the refused new user must not have added a fifth.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(stored.Alias.Str(), "jd;old");
    // "jd" is now the first alias, so the mail folder was renamed after it.
    EXPECT_EQ(Get("mail/example.com/jd/1.imap"), "mine");
    EXPECT_NE(testing::TLogCapture::Joined().find("held by another account"), std::string::npos)
        << testing::TLogCapture::Joined();
}

#ifdef CORVANE_ACCOUNTS_PEER  // the thread-checking build has no peer process
// Another process appends records straight to the store while this one
// appends them as a save does, under the domain's save lock: every record
// of both is kept.
TEST_F(AccountRenameTest, RecordsWrittenBesideSavesAreAllKept) {
    constexpr int Count = 400;
    testing::TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("config " + InsideDir));
    ASSERT_EQ(peer.ReadLine(), "ok");
    ASSERT_TRUE(peer.WriteLine("appends example.com " + std::to_string(Count) + " p"));
    // The peer answers "going" once it has its order, so waiting for that makes the two series of
    // appends run side by side and not one after the other.
    ASSERT_EQ(peer.ReadLine(), "going");
    for (int i = 0; i < Count; ++i) {
        const TSystemProcessMutexHold saving(AccountSaveLockName("example.com"));
        int32_t index = -1;
        EXPECT_TRUE(WriteAccountRecord("example.com", testing::MakeUser("s" + std::to_string(i)), index));
    }
    // The store is read only after the peer reports that it has finished; otherwise its last
    // records could be missing.
    EXPECT_EQ(peer.ReadLine(), "done");
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);

    std::set<std::string> aliases;
    int32_t count = 0;
    // The number of records is known only from a read, so the bound starts at 1 to allow the first
    // one and is then set from the count it returns.
    for (int32_t index = 0, n = 1; index < n; ++index) {
        TUserSetting user;
        ASSERT_TRUE(ReadStoredAccount("example.com", user, index, count));
        n = count;
        aliases.insert(user.Alias.Str());
    }
    // 400 records from each side make 800. Together with the names below, all of them different,
    // this rules out both a lost record and one written twice.
    EXPECT_EQ(count, 2 * Count);
    for (int i = 0; i < Count; ++i) {
        EXPECT_EQ(aliases.count("s" + std::to_string(i)), 1u) << i;
        EXPECT_EQ(aliases.count("p" + std::to_string(i)), 1u) << i;
    }
}

// Two processes rename the same users at once; whichever save comes last,
// the stored record of each user names the folder that holds its mail.
TEST_F(AccountRenameTest, RenamesFromTwoProcessesLeaveEachRecordWithItsMail) {
    constexpr int Count = 30;
    for (int i = 0; i < Count; ++i) {
        const std::string name = "u" + std::to_string(i);
        SaveNew(testing::MakeUser(name));
        // Each message holds the name its user had at the start, so the mail can be traced to its
        // owner after any number of renames.
        Put("mail/example.com/" + name + "/1.imap", name);
    }
    testing::TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("config " + InsideDir));
    ASSERT_EQ(peer.ReadLine(), "ok");
    ASSERT_TRUE(peer.WriteLine("renames example.com " + InsideDir + "\\mail\\ " + std::to_string(Count) + " p"));
    ASSERT_EQ(peer.ReadLine(), "going");
    for (int i = 0; i < Count; ++i) {
        // The peer may already have renamed this user, in which case the old alias is not found
        // and the user is passed over. If the peer gets in after this lookup, the save below
        // renames the same record once more.
        int32_t index = FindAccountIndex("example.com", "u" + std::to_string(i));
        TUserSetting user;
        int32_t count = 0;
        if (index < 0 || !ReadStoredAccount("example.com", user, index, count)) continue;
        user.Alias = "t" + std::to_string(i);
        // The result is not checked, because which process wins is left open. What counts is the
        // state after both have finished.
        SaveAccount("example.com", user, index, "test", false, false);
    }
    EXPECT_EQ(peer.ReadLine(), "done");
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);

    int32_t count = 0;
    TUserSetting probe;
    ASSERT_TRUE(ReadStoredAccount("example.com", probe, 0, count));
    // Renames must save over their records, so the number of accounts is the same as at the start.
    ASSERT_EQ(count, Count);
    for (int32_t index = 0; index < count; ++index) {
        TUserSetting user;
        ASSERT_TRUE(ReadStoredAccount("example.com", user, index, count));
        const std::string alias = user.Alias.Str();
        SCOPED_TRACE(alias);
        std::string folder;
        GetMailboxFolderPath(user.MailBoxPath.View(), false, "", folder);
        // A rfind limited to position 0 asks whether the path starts with InsideDir. The cut below
        // relies on that.
        ASSERT_EQ(folder.rfind(InsideDir, 0), 0u) << folder;
        // Leaves out InsideDir and the separator after it, giving the relative path with forward
        // slashes that Get takes: for a user now called t7, "mail/example.com/t7/1.imap" if its
        // mail moved along.
        std::string mail = folder.substr(InsideDir.size() + 1) + "1.imap";
        std::replace(mail.begin(), mail.end(), '\\', '/');
        // Whichever letter the alias starts with now, the number after it is still the user's own:
        // t7 must lead to the message that says "u7".
        EXPECT_EQ(Get(mail), "u" + alias.substr(1));
    }
}
#endif

} // namespace
} // namespace corvane
