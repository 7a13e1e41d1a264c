#include "runtime/GeneralSyncUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "ServerLogFixture.h"
#include "platform/SysUtils.h"
#include "runtime/StructureUnit.h"

namespace corvane {
namespace {

// One line of the synchronisation log: its source and its text.
struct TLogLine {
    std::string Source, Text;
};

// Each test gets an install folder of its own holding plug-ins under names
// no other test uses, since loaded plug-ins stay for the whole process; the
// synchronisation log is on for every level and read back from its file.
class SyncPluginTest : public testing::TServerLogTest {
protected:
    void SetUp() override {
        TServerLogTest::SetUp();
        static std::atomic<int> counter{0};
        Tag = "t" + std::to_string(++counter);
        Dir = FDir.Path();
        MailSettings().ADsyncLogMode = 4;
    }
    std::string P(const std::string& Rel) const { return Dir + "/" + Rel; }
    // Installs a plug-in file as "<Name>32.so" of the externalsync folder.
    std::string Install(const std::string& Name, const char* Built = CORVANE_SYNC_PLUGIN_FULL) {
        std::filesystem::create_directories(P("externalsync"));
        std::filesystem::copy_file(Built, P("externalsync/" + Name + "32.so"),
                                   std::filesystem::copy_options::overwrite_existing);
        return Name;
    }
    // The log's lines written since the last call.
    std::vector<TLogLine> Lines() {
        const std::string all = Read("logs/adsync/20131121.log");
        std::vector<TLogLine> out;
        size_t at = FRead;
        for (size_t nl; (nl = all.find("\r\n", at)) != std::string::npos; at = nl + 2) {
            const std::string line = all.substr(at, nl - at);
            const size_t bracket = line.find("] ");
            if (bracket == std::string::npos) continue;
            out.push_back({Trim(line.substr(0, line.find(' '))), line.substr(bracket + 2 + 9)});
        }
        FRead = at;
        return out;
    }
    std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (const TLogLine& l : Lines()) out.push_back(l.Text);
        return out;
    }

    std::string Tag, Dir;

private:
    size_t FRead = 0;
};

TEST_F(SyncPluginTest, AuthenticationPassesTheValueAfterTheFirstSemicolon) {
    const std::string name = Install("Auth" + Tag);
    struct Case {
        std::string AuthString, Password;
        bool Accepted;
    } cases[] = {
        {name + ";alice", "pw:alice", true},
        {"  " + name + " ;  bob  ", "pw:bob", true},
        {name + ";a;b;c", "pw:a;b;c", true},
        {name + ";alice", "pw:bob", false},
        {name, "pw:", true},
        {"missing" + Tag + ";alice", "pw:alice", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.AuthString);
        Lines();
        EXPECT_EQ(AuthenticateByExternalSync(c.AuthString, c.Password), c.Accepted);
        const std::vector<TLogLine> lines = Lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front().Text, "Authenticating " + c.AuthString);
        EXPECT_EQ(lines.back().Text, (c.Accepted ? "Authenticated " : "Could not authenticate ") + c.AuthString);
        EXPECT_EQ(lines.back().Source, "SYSTEM");
    }
    // Only failures are written at level 2.
    MailSettings().ADsyncLogMode = 2;
    Lines();
    EXPECT_TRUE(AuthenticateByExternalSync(name + ";x", "pw:x"));
    EXPECT_FALSE(AuthenticateByExternalSync(name + ";x", "pw:y"));
    EXPECT_EQ(Texts(), (std::vector<std::string>{"Could not authenticate " + name + ";x"}));
}

TEST_F(SyncPluginTest, NamesDifferingInCaseShareOneLoadedPluginThatLogsThroughTheServer) {
    Install("Shared" + Tag);
    TSynchronizationLibraries& libs = *SynchronizationLibraries();
    TSynchronizationLibrary* first = libs.InitLibrary("Shared" + Tag);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->Initialized);
    // Loaded once and initialised once, from whatever thread asks.
    std::vector<std::thread> threads;
    std::vector<TSynchronizationLibrary*> seen(8);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = libs.InitLibrary(i % 2 ? "SHARED" + Tag : "shared" + Tag); });
    for (std::thread& t : threads) t.join();
    for (TSynchronizationLibrary* s : seen) EXPECT_EQ(s, first);
    auto initCount = reinterpret_cast<int32_t (*)()>(GetProcAddress(first->LB, "PluginInitCount"));
    ASSERT_NE(initCount, nullptr);
    EXPECT_EQ(initCount(), 1);
    const std::vector<TLogLine> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Text, "plug-in started in " + Dir + "/");
    EXPECT_EQ(lines[0].Source, "SYSTEM");
    // The plug-in logged at level 3: a log of level 2 only leaves it out.
    MailSettings().ADsyncLogMode = 2;
    Install("Quiet" + Tag);
    ASSERT_NE(libs.InitLibrary("Quiet" + Tag), nullptr);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(SyncPluginTest, AccountListsAreCopiedAndHandedBack) {
    Install("List" + Tag);
    TSynchronizationLibrary* lib = SynchronizationLibraries()->InitLibrary("List" + Tag);
    ASSERT_NE(lib, nullptr);
    auto live = reinterpret_cast<int32_t (*)()>(GetProcAddress(lib->LB, "PluginLiveStrings"));
    ASSERT_NE(live, nullptr);
    int full = 5;
    std::string result = "stale";
    EXPECT_TRUE(lib->GetAccountList("conf\\sync.cfg", 10, 20, &full, result));
    EXPECT_EQ(result, "conf/sync.cfg|10|20|5");
    EXPECT_EQ(live(), 0);
    Lines();
    EXPECT_FALSE(lib->GetAccountList("conf\\sync.cfg", -1, 20, nullptr, result));
    EXPECT_EQ(result, "");
    EXPECT_EQ(Texts(), (std::vector<std::string>{"Could not get accounts list from external synchronization library"}));
    EXPECT_TRUE(lib->EditConfiguration("a.cfg"));
    EXPECT_FALSE(lib->EditConfiguration("a.txt"));

    TSynchronizationLibrary idle;
    Lines();
    EXPECT_FALSE(idle.GetAccountList("x", 0, 1, nullptr, result));
    EXPECT_FALSE(idle.Authenticate("a", "pw:a"));
    EXPECT_FALSE(idle.EditConfiguration("a.cfg"));
    EXPECT_EQ(Texts(), (std::vector<std::string>{"Could not get accounts list - dll not initialized"}));
}

TEST_F(SyncPluginTest, APluginWithoutAnExportIsNotKeptAndIsTriedAgain) {
    const std::string name = Install("Partial" + Tag, CORVANE_SYNC_PLUGIN_NODESTROY);
    EXPECT_EQ(SynchronizationLibraries()->InitLibrary(name), nullptr);
    EXPECT_FALSE(AuthenticateByExternalSync(name + ";x", "pw:x"));
    // The whole plug-in put in its place is loaded on the next call. It goes
    // under the loader's other name for the file, since the system may keep
    // the first image mapped under the old one.
    std::filesystem::remove(P("externalsync/" + name + "32.so"));
    std::filesystem::copy_file(CORVANE_SYNC_PLUGIN_FULL, P("externalsync/lib" + name + "32.so"));
    EXPECT_NE(SynchronizationLibraries()->InitLibrary(name), nullptr);
    EXPECT_TRUE(AuthenticateByExternalSync(name + ";x", "pw:x"));
}

TEST_F(SyncPluginTest, PluginsAreNeverTakenFromTheCurrentFolder) {
    const std::string name = "Cwd" + Tag;
    std::filesystem::copy_file(CORVANE_SYNC_PLUGIN_FULL, P(name + "32.so"));
    SetInstallPath("");
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(Dir);
    std::filesystem::create_directories(P("externalsync"));
    std::filesystem::copy_file(CORVANE_SYNC_PLUGIN_FULL, P("externalsync/" + name + "32.so"));
    TSynchronizationLibrary* lib = SynchronizationLibraries()->InitLibrary(name);
    std::filesystem::current_path(old);
    EXPECT_EQ(lib, nullptr);
}

} // namespace
} // namespace corvane
