// The shared-mailbox table and sharedimap.dat: lines written and read
// back, entries this process did not make kept through a change, group
// entries of acl.dat granted and withdrawn, the shared names as another
// IMAP UTF-7 decoder reads them, and changes while other threads resolve.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "AccountsTestSupport.h"
#include "accounts/IMAPAcl.h"
#include "accounts/IMAPShared.h"
#include "accounts/IMAPTools.h"
#include "lib/StringEncodings.h"
#include "platform/FileOpenHook.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

using testing::MakeRecord;
using testing::StoredRecords;

class SharedTableTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        InstallDomains({"example.com"});
        Put("example.com/users.cfg", StoredRecords({MakeRecord(aaGroup, "team"), MakeRecord(aaGroup, "sales")}));
        LoadSharedMailboxTable(I("none.dat"));  // empty, and loaded: nothing read behind the test's back
    }
    void TearDown() override {
        SetSharedMailboxes({});
        AccountsTest::TearDown();
    }
    static std::string Lines() {
        std::string all;
        for (const TGeneralMailboxInfo& e : GetSharedMailboxes()) all += SharedMailboxEntryToLine(e) + "|";
        return all;
    }
};

TEST_F(SharedTableTest, LinesReadBackAsTheyWereWritten) {
    const struct {
        const char* Line;
        bool Valid;
        const char* Owner;
        const char* Folder;
        const char* Name;
        const char* Domains;
        bool Inselectable;
    } cases[] = {
        {"team@example.com/.;Team;;1", true, "team@example.com", ".", "Team", "", true},
        {"  mary@example.com/Shared/Sub;Board;other.com;[team@example.com];0\r", true, "mary@example.com", "Shared/Sub",
         "Board", "other.com;[team@example.com]", false},
        {"x@y.com;N;;;;yes", true, "x@y.com", "", "N", ";;", false},
        {"x@y.com;N;1", false, "", "", "", "", false},
        {"no fields", false, "", "", "", "", false},
        {"", false, "", "", "", "", false},
    };
    for (const auto& c : cases) {
        TGeneralMailboxInfo e;
        ASSERT_EQ(SharedMailboxLineToEntry(c.Line, e), c.Valid) << c.Line;
        if (!c.Valid) continue;
        EXPECT_EQ(e.OwnerEmail, c.Owner);
        EXPECT_EQ(e.FFolder, c.Folder);
        EXPECT_EQ(e.FImaginaryMailbox, c.Name);
        EXPECT_EQ(e.FDomain, c.Domains);
        EXPECT_EQ(e.RootInselectable, c.Inselectable);
        EXPECT_EQ(e.SharingType, PublicSharing);
        TGeneralMailboxInfo again;
        ASSERT_TRUE(SharedMailboxLineToEntry(SharedMailboxEntryToLine(e), again));
        EXPECT_EQ(SharedMailboxEntryToLine(again), SharedMailboxEntryToLine(e)) << c.Line;
    }
    SetSharedMailboxes({});
    ASSERT_TRUE(SaveSharedMailboxTable({}));
    EXPECT_EQ(Get("sharedimap.dat"), "");
}

TEST_F(SharedTableTest, EntriesOfTheFileSurviveAChange) {
    Put("sharedimap.dat",
        "mary@example.com/Shared;Board;other.com;[team@example.com];0\r\n"
        "broken line\r\n"
        "\r\n"
        "old@example.com;Old;;1\n");
    ResetSharedMailboxTable();  // as at start-up: the first use reads the file
    EXPECT_EQ(Lines(), "mary@example.com/Shared;Board;other.com;[team@example.com];0|old@example.com;Old;;1|");
    ASSERT_TRUE(UpdateSharedMailbox("team@example.com", "Team", false));
    EXPECT_EQ(Get("sharedimap.dat"),
              "mary@example.com/Shared;Board;other.com;[team@example.com];0\r\n"
              "old@example.com;Old;;1\r\n"
              "team@example.com/.;Team;;1\r\n");
    EXPECT_EQ(Get("mail/example.com/team/acl.dat"), "[team@example.com],.=lr\r\n");
    TGeneralMailboxInfo info;
    ASSERT_TRUE(ResolveSharedFolderName("Team\\Docs", info, true));
    EXPECT_EQ(info.OwnerEmail, "team@example.com");
    EXPECT_EQ(info.SharingType, PublicSharing);

    // The first change after start-up reads the file first as well.
    Put("sharedimap.dat", "old@example.com;Old;;1\r\n");
    ResetSharedMailboxTable();
    ASSERT_TRUE(UpdateSharedMailbox("sales@example.com", "Sales", false));
    EXPECT_EQ(Get("sharedimap.dat"), "old@example.com;Old;;1\r\nsales@example.com/.;Sales;;1\r\n");
}

TEST_F(SharedTableTest, GroupsAddedRenamedAndRemoved) {
    ASSERT_TRUE(UpdateSharedMailbox("team@example.com", "Team", false));
    // Rights changed by hand stay.
    Put("mail/example.com/team/acl.dat", "[team@example.com],.=lrsw\r\njohn@example.com,.=l\r\n");
    ASSERT_TRUE(UpdateSharedMailbox("TEAM@example.com", "Team 2", false));
    EXPECT_EQ(Lines(), "team@example.com/.;Team 2;;1|");
    EXPECT_EQ(AclGet(LoadAclFile(I("mail/example.com/team/acl.dat")), ".", "[team@example.com]"),
              RightsTextToMask("lrsw") + 1);

    ASSERT_TRUE(UpdateSharedMailbox("team@example.com", "x", true));
    EXPECT_EQ(Lines(), "");
    EXPECT_EQ(Get("sharedimap.dat"), "");
    EXPECT_EQ(Get("mail/example.com/team/acl.dat"), "john@example.com,.=l\r\n");

    // A group without an entry: its grant on "inbox" is withdrawn.
    Put("mail/example.com/sales/acl.dat", "[sales@example.com],inbox=lr\r\n");
    ASSERT_TRUE(UpdateSharedMailbox("sales@example.com", "x", true));
    EXPECT_EQ(Get("mail/example.com/sales/acl.dat"), "");

    EXPECT_FALSE(UpdateSharedMailbox("", "Team", false));
    EXPECT_FALSE(UpdateSharedMailbox("team@example.com", "", false));
    EXPECT_EQ(Lines(), "");
}

int FailAclReads(const char* OsPath, bool Create) {
    return !Create && std::string_view(OsPath).ends_with("/acl.dat") ? EIO : 0;
}

// An acl.dat that is there but cannot be read holds grants nobody knows:
// a change must not write its one grant over them.
TEST_F(SharedTableTest, AnAclFileThatCannotBeReadIsLeftAsItIs) {
    const std::string grants = "[team@example.com],.=lrsw\r\njohn@example.com,.=l\r\nmary@example.com,.=lr\r\n";
    for (const bool grant : {true, false}) {
        SCOPED_TRACE(grant ? "grant" : "withdrawal");
        Put("mail/example.com/team/acl.dat", grants);
        SetOpenHookForTesting(FailAclReads);
        UpdateSharedMailboxAcl("sales@example.com", I("mail/example.com/team/acl.dat"), "", !grant);
        UpdateSharedMailboxAcl("team@example.com", I("mail/example.com/team/acl.dat"), ".", !grant);
        SetOpenHookForTesting(nullptr);
        EXPECT_EQ(Get("mail/example.com/team/acl.dat"), grants);
    }
    // A folder in the place of the file is no empty list either.
    std::filesystem::create_directories(P("mail/example.com/sales/acl.dat"));
    UpdateSharedMailboxAcl("sales@example.com", I("mail/example.com/sales/acl.dat"), "", false);
    EXPECT_TRUE(std::filesystem::is_directory(P("mail/example.com/sales/acl.dat")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(P("mail/example.com/sales")),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_NE(testing::TLogCapture::Joined().find("cannot be read"), std::string::npos)
        << testing::TLogCapture::Joined();
    // A missing file is an empty list: the grant makes it.
    UpdateSharedMailboxAcl("sales@example.com", I("mail/example.com/new/acl.dat"), "", false);
    EXPECT_NE(AclGet(LoadAclFile(I("mail/example.com/new/acl.dat")), "inbox", "[sales@example.com]"), 0u);
}

TEST_F(SharedTableTest, OnlyTheLaterOfTwoEntriesOfAnOwnerChanges) {
    TGeneralMailboxInfo a;
    SharedMailboxLineToEntry("team@example.com/.;First;;1", a);
    TGeneralMailboxInfo b;
    SharedMailboxLineToEntry("team@example.com/Docs;Second;;0", b);
    SetSharedMailboxes({a, b});
    ASSERT_TRUE(UpdateSharedMailbox("team@example.com", "Renamed", false));
    EXPECT_EQ(Lines(), "team@example.com/.;First;;1|team@example.com/Docs;Renamed;;0|");
    EXPECT_EQ(Get("mail/example.com/team/acl.dat"), "[team@example.com],Docs=lr\r\n");
    ASSERT_TRUE(UpdateSharedMailbox("team@example.com", "x", true));
    EXPECT_EQ(Lines(), "team@example.com/.;First;;1|");
    DeleteSharedMailboxEntry(1);
    DeleteSharedMailboxEntry(-1);
    EXPECT_EQ(Lines(), "team@example.com/.;First;;1|");
    DeleteSharedMailboxEntry(0);
    EXPECT_EQ(Lines(), "");
}

// A group title with ";" keeps its name, and its mailbox stays open to
// everyone, when the table is read again at the next start.
TEST_F(SharedTableTest, ASemicolonOfASharedNameSurvivesARestart) {
    ASSERT_TRUE(UpdateSharedMailbox("team@example.com", "Sales; EMEA;", false));
    ResetSharedMailboxTable();
    const std::vector<TGeneralMailboxInfo> table = GetSharedMailboxes();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].FImaginaryMailbox, "Sales; EMEA;");
    EXPECT_EQ(table[0].FDomain, "");
    TGeneralMailboxInfo info;
    ASSERT_TRUE(ResolveSharedFolderName("Sales; EMEA;\\inbox", info, true));
    EXPECT_EQ(info.OwnerEmail, "team@example.com");
    EXPECT_TRUE(CanUseSharedMailbox(info, "john@example.com", ""));
}

// The shared names, given as IMAP modified UTF-7, mean the group titles to
// Perl's Encode::IMAPUTF7 as well.
TEST_F(SharedTableTest, SharedNamesDecodeToTheTitlesInPerl) {
    const std::vector<std::u16string> titles = {u"Team", u"Caf\u00e9 & Bar", u"\u65e5\u672c\u8a9e", u"Tab\tend",
                                                u"a~b/c", u"Sales; EMEA;"};
    for (size_t i = 0; i < titles.size(); ++i)
        ASSERT_TRUE(UpdateSharedMailbox("g" + std::to_string(i) + "@example.com", EncodeIMAPUTF7(titles[i]), false));
    static const char* const Script = R"(
use Encode; use Encode::IMAPUTF7;
open(my $f, '<:raw', $ARGV[0]) or die;
while (my $line = <$f>) {
    $line =~ s/\r?\n$//;
    my @fields = split(/;/, $line, -1);
    print unpack('H*', encode('UTF-8', decode('IMAP-UTF-7', $fields[1]))), "\n";
}
print "end\n";
)";
    testing::TChildProcess perl;
    ASSERT_TRUE(perl.Start("/usr/bin/perl", {"-e", Script, P("sharedimap.dat")}));
    std::vector<std::string> decoded;
    for (std::string line = perl.ReadLine(); !line.empty() && line != "end"; line = perl.ReadLine()) {
        std::string bytes;
        for (size_t i = 0; i + 1 < line.size(); i += 2) bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        decoded.push_back(bytes);
    }
    perl.Wait();
    ASSERT_EQ(decoded.size(), titles.size());
    for (size_t i = 0; i < titles.size(); ++i) EXPECT_EQ(decoded[i], WideToUTF8(titles[i])) << i;
}

// Resolvers never see a half-changed table while a group is saved again
// and again.
TEST_F(SharedTableTest, ChangesWhileOtherThreadsResolve) {
    ASSERT_TRUE(UpdateSharedMailbox("sales@example.com", "Sales", false));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                TGeneralMailboxInfo info;
                if (!ResolveSharedFolderName("Sales\\inbox", info, true) || info.OwnerEmail != "sales@example.com")
                    ++bad;
                if (ResolveSharedFolderName("Team\\inbox", info, true) && info.OwnerEmail != "team@example.com") ++bad;
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(UpdateSharedMailbox("team@example.com", "Team", false));
        EXPECT_TRUE(UpdateSharedMailbox("team@example.com", "Team", true));
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(Lines(), "sales@example.com/.;Sales;;1|");
}

// A reload of the file on another thread while groups are saved: each save
// writes its own change and keeps the entries the file had.
TEST_F(SharedTableTest, AReloadWhileGroupsAreSavedDropsNoChange) {
    const std::string kept = "mary@example.com/Shared;Board;other.com;0\r\n";
    Put("sharedimap.dat", kept);
    LoadSharedMailboxTable({});
    std::atomic<bool> stop{false};
    std::thread reloader([&] {
        while (!stop) LoadSharedMailboxTable({});
    });
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(UpdateSharedMailbox("team@example.com", "Team", false));
        EXPECT_EQ(Get("sharedimap.dat"), kept + "team@example.com/.;Team;;1\r\n");
        EXPECT_TRUE(UpdateSharedMailbox("team@example.com", "Team", true));
        EXPECT_EQ(Get("sharedimap.dat"), kept);
    }
    stop = true;
    reloader.join();
    EXPECT_EQ(Lines(), "mary@example.com/Shared;Board;other.com;0|");
}

int FailSharedTableReads(const char* OsPath, bool Create) {
    return !Create && std::string_view(OsPath).ends_with("/sharedimap.dat") ? EIO : 0;
}

// A sharedimap.dat that is there but cannot be read holds entries nobody
// here knows: no change may write the table over them, whether or not the
// file was read before, and readers get the entries once it reads again.
TEST_F(SharedTableTest, ATableFileThatCannotBeReadIsLeftAsItIs) {
    const std::string table = "mary@example.com/Shared;Board;other.com;0\r\nteam@example.com/.;Team;;1\r\n";
    const std::string lines = "mary@example.com/Shared;Board;other.com;0|team@example.com/.;Team;;1|";
    const struct {
        const char* Owner;
        bool Remove;
    } changes[] = {{"sales@example.com", false}, {"team@example.com", false}, {"team@example.com", true}};
    for (const bool readBefore : {false, true}) {
        for (const auto& c : changes) {
            SCOPED_TRACE(std::string(c.Owner) + (c.Remove ? " removed" : " saved") +
                         (readBefore ? ", file read before" : ""));
            Put("sharedimap.dat", table);
            ResetSharedMailboxTable();
            if (readBefore) {
                ASSERT_EQ(Lines(), lines);
            }
            SetOpenHookForTesting(FailSharedTableReads);
            const bool changed = UpdateSharedMailbox(c.Owner, "New", c.Remove);
            SetOpenHookForTesting(nullptr);
            EXPECT_FALSE(changed);
            EXPECT_EQ(Get("sharedimap.dat"), table);
            EXPECT_EQ(Lines(), lines);
            EXPECT_FALSE(std::filesystem::exists(P("mail/example.com/sales/acl.dat")));
            EXPECT_FALSE(std::filesystem::exists(P("mail/example.com/team/acl.dat")));
        }
    }
    EXPECT_NE(testing::TLogCapture::Joined().find("cannot be read"), std::string::npos)
        << testing::TLogCapture::Joined();
    // Nor does a save of the table on its own, before or after the table
    // took the file's entries (which another process then changed).
    const std::string changed = table + "sales@example.com/.;Sales;;1\r\n";
    for (const bool readBefore : {false, true}) {
        SCOPED_TRACE(readBefore ? "a save on its own, file read before" : "a save on its own");
        Put("sharedimap.dat", table);
        ResetSharedMailboxTable();
        if (readBefore) {
            ASSERT_EQ(Lines(), lines);
        }
        Put("sharedimap.dat", changed);
        SetOpenHookForTesting(FailSharedTableReads);
        EXPECT_FALSE(SaveSharedMailboxTable({}));
        SetOpenHookForTesting(nullptr);
        EXPECT_EQ(Get("sharedimap.dat"), changed);
    }
    // A load at start-up that cannot read the file leaves the table to be
    // read at its next use, not empty for the process's life.
    Put("sharedimap.dat", table);
    ResetSharedMailboxTable();
    SetOpenHookForTesting(FailSharedTableReads);
    LoadSharedMailboxTable({});
    SetOpenHookForTesting(nullptr);
    EXPECT_EQ(Lines(), lines);
    // A table another process emptied is read as empty all the same.
    Put("sharedimap.dat", "");
    ASSERT_TRUE(UpdateSharedMailbox("sales@example.com", "Sales", false));
    EXPECT_EQ(Get("sharedimap.dat"), "sales@example.com/.;Sales;;1\r\n");
}

#ifdef CORVANE_ACCOUNTS_PEER  // the thread-checking build has no peer process
// Two processes offer group mailboxes at once: neither drops the other's
// entries of sharedimap.dat or grants of one acl.dat.
TEST_F(SharedTableTest, ChangesFromTwoProcessesAreAllKept) {
    constexpr int Count = 25;
    const std::string mailRoot = InsideDir + "\\mail\\";
    testing::TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("config " + InsideDir));
    ASSERT_EQ(peer.ReadLine(), "ok");
    ASSERT_TRUE(peer.WriteLine("shared " + mailRoot + " " + std::to_string(Count) + " peer"));
    ASSERT_EQ(peer.ReadLine(), "going");
    for (int i = 0; i < Count; ++i) {
        const std::string owner = "own" + std::to_string(i) + "@example.com";
        EXPECT_TRUE(UpdateSharedMailbox(owner, "own" + std::to_string(i), false));
        UpdateSharedMailboxAcl(owner, mailRoot + "acl.dat", "", false);
    }
    EXPECT_EQ(peer.ReadLine(), "done");
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);

    ResetSharedMailboxTable();
    const std::string lines = Lines();
    const TAccessList acl = LoadAclFile(mailRoot + "acl.dat");
    for (const char* tag : {"own", "peer"}) {
        for (int i = 0; i < Count; ++i) {
            const std::string owner = tag + std::to_string(i) + "@example.com";
            EXPECT_NE(lines.find(owner + "/.;" + tag + std::to_string(i) + ";;1|"), std::string::npos) << owner;
            EXPECT_NE(AclGet(acl, "inbox", "[" + owner + "]"), 0u) << owner;
        }
    }
}
#endif

} // namespace
} // namespace corvane
