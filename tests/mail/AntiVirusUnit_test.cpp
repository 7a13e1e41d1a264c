// The anti-virus engine dispatcher: which engines it brings up and asks, in
// what order, and what its time budget does.
#include <thread>

#include "AVTestSupport.h"
#include "mail/AV_Kaspersky.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "runtime/CommandUnit.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane::testing {
namespace {

using AVDispatcherTest = AVTest;

// The outputs start with leftovers (name "old", flags 3, code 0), so the checks prove that
// AVScanFile overwrites them even when no engine looks at the file. In the second case Avast is
// installed but switched off and Kaspersky is switched on but absent, so neither can be brought
// up.
TEST_F(AVDispatcherTest, NothingToScanWithLeavesCode8) {
    InstallEngine(CORVANE_AVENGINE_ASWENGIN, AvastFolder);
    struct Case {
        const char* Label;
        bool AvastOn, KasperskyOn;
        bool EmptyName;
    } cases[] = {
        {"no engine enabled", false, false, false},
        {"enabled engine not installed", false, true, false},
        {"no file name", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        AVUninit();
        SharedSettings().AVAvastEnabled = c.AvastOn;
        SharedSettings().AVKasperskyEnabled = c.KasperskyOn;
        std::string name = "old";
        uint32_t flags = 3;
        int32_t code = 0;
        EXPECT_FALSE(AVScanFile(c.EmptyName ? std::string() : WriteFile("v.txt", EicarText()), 0, name, flags, &code));
        EXPECT_EQ(code, 8);
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(name, "");
    }
}

// A failed AVInit is not final: the second call looks for the engine again and finds it, without
// an AVUninit in between.
TEST_F(AVDispatcherTest, EngineThatComesUpLaterIsFoundOnTheNextCall) {
    SharedSettings().AVAvastEnabled = 1;
    EXPECT_FALSE(AVInit(false));
    InstallEngine(CORVANE_AVENGINE_ASWENGIN, AvastFolder);
    EXPECT_TRUE(AVInit(false));
}

TEST_F(AVDispatcherTest, FirstFindingEndsTheScan) {
    InstallEngine(CORVANE_AVENGINE_ASWENGIN, AvastFolder);
    InstallEngine(CORVANE_AVENGINE_KAVI32, KasperskyFolder);
    SharedSettings().AVAvastEnabled = 1;
    SharedSettings().AVKasperskyEnabled = 1;
    std::string name;
    uint32_t flags;
    // 21 is a marker. Avast's finding leaves the caller's code alone, so it is still 21 after the
    // first scan; for the clean file Kaspersky is asked as well and its result, 0, takes the
    // marker's place.
    int32_t code = 21;
    EXPECT_TRUE(AVScanFile(WriteFile("v.txt", EicarText()), 0, name, flags, &code));
    EXPECT_EQ(name, "EICAR-Test-File (not a virus)");
    EXPECT_EQ(flags, 1u);
    EXPECT_EQ(code, 21);
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_ScanFile"), 0u);
    // A clean file goes to both, Avast first; Kaspersky's value is the code.
    EXPECT_FALSE(AVScanFile(WriteFile("c.txt", "KAVRESULT=0\n"), 0, name, flags, &code));
    // The journals add up over the whole test: Avast's 2 is one call for the infected file and one
    // for the clean file, Kaspersky's 1 is the clean file alone.
    EXPECT_EQ(CountCalls(AvastFolder, "avfilesScanReal"), 2u);
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_ScanFile 4 12355 1 30000"), 1u);
    EXPECT_EQ(code, 0);
}

TEST_F(AVDispatcherTest, EngineThatCouldNotScanLeavesCode8) {
    // Avast scans; the AVG daemon is not listening.
    InstallEngine(CORVANE_AVENGINE_ASWENGIN, AvastFolder);
    SharedSettings().AVAvastEnabled = 1;
    SharedSettings().AVAVGEnabled = 1;
    SharedSettings().AVGHost = "127.0.0.1";
    SharedSettings().AVGPort = 1;
    const struct {
        const char* Label;
        std::string Content;
        bool Infected;
        int32_t Code;
    } cases[] = {
        // One engine's "clean" is no check of the whole when another could not look.
        {"clean to one, unscanned by the other", "clean", false, 8},
        {"a finding stands", EicarText(), true, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        std::string name;
        uint32_t flags = 0;
        // Set to 21 again for each case, so an 8 can only come from this call. The clean file
        // turns 21 into 8 because AVG gave no verdict; the infected one keeps 21, since Avast's
        // finding is enough by itself.
        int32_t code = 21;
        EXPECT_EQ(AVScanFile(WriteFile("f.txt", c.Content), 0, name, flags, &code), c.Infected);
        EXPECT_EQ(code, c.Code);
    }
    // Without the daemon, the engine that scans decides alone.
    AVUninit();
    SharedSettings().AVAVGEnabled = 0;
    std::string name;
    uint32_t flags = 0;
    int32_t code = 21;
    EXPECT_FALSE(AVScanFile(WriteFile("f.txt", "clean"), 0, name, flags, &code));
    EXPECT_EQ(code, 21);
}

TEST_F(AVDispatcherTest, BudgetRunsOutWaitingForAScanSlot) {
    ASSERT_TRUE(AVThreadSessions.Semaphore);
    AVThreadSessions.Semaphore->SetLimit(1);
    InstallEngine(CORVANE_AVENGINE_KAVI32, KasperskyFolder);
    SharedSettings().AVKasperskyEnabled = 1;
    const std::string file = WriteFile("c.txt", "clean");
    // Another thread holds the only slot.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        int32_t nesting = 0;
        ThreadSession(AVThreadSessions, true, nesting, "holder", 0);
        // Set only after the session is entered, and awaited by the main thread before it scans; a
        // scan started earlier could take the slot itself and never wait.
        held = true;
        while (!release) std::this_thread::yield();
        ThreadSession(AVThreadSessions, false, nesting, {}, 0);
    });
    while (!held) std::this_thread::yield();
    std::string name;
    uint32_t flags;
    int32_t code = 0;
    uint32_t waited = 0;
    EXPECT_FALSE(AVScanFile(file, 50, name, flags, &code, &waited));
    EXPECT_EQ(code, 99);
    EXPECT_EQ(waited, 50u);
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_ScanFile"), 0u);
    // Must come before the join: the holder spins until it sees this flag and only then gives its
    // slot back, so joining first would wait forever.
    release = true;
    holder.join();
    // With the slot free, the engine gets what is left of the budget.
    EXPECT_FALSE(AVScanFile(file, 5000, name, flags, &code, &waited));
    ASSERT_EQ(CountCalls(KasperskyFolder, "Scanner_ScanFile"), 1u);
    const std::string call = Journal(KasperskyFolder).back();
    // The last word of the journal line is the time handed to the engine. It and the reported wait
    // must add up to the budget: a wait of 3 leaves 4997, and 4997 + 3 = 5000.
    const int32_t passed = std::stoi(call.substr(call.rfind(' ') + 1));
    EXPECT_GT(passed, 0);
    EXPECT_LE(passed, 5000);
    EXPECT_EQ(uint32_t(5000 - passed), waited);
}

TEST_F(AVDispatcherTest, DatabaseInformationOfTheLastEngine) {
    InstallEngine(CORVANE_AVENGINE_ASWENGIN, AvastFolder);
    InstallEngine(CORVANE_AVENGINE_KAVI32, KasperskyFolder);
    SharedSettings().AVAvastEnabled = 1;
    TAVDBInfo info;
    ASSERT_TRUE(AVGetDBInfo(info, false));
    EXPECT_EQ(info.Version.Str(), "70A-5");
    AVUninit();
    // Avast stays switched on, so both engines come up now, and Kaspersky's version is the one
    // reported because it is asked after Avast.
    SharedSettings().AVKasperskyEnabled = 1;
    ASSERT_TRUE(AVGetDBInfo(info, false));
    EXPECT_EQ(info.Version.Str(), "8.0.4.12");
    std::string date;
    ASSERT_TRUE(GetVirusDBDate(date));
    EXPECT_EQ(date, "12/24/2025");
}

TEST_F(AVDispatcherTest, NoDatabaseDateWithoutEngines) {
    std::string date = "kept";
    EXPECT_FALSE(GetVirusDBDate(date));
    EXPECT_EQ(date, "kept");
}

TEST_F(AVDispatcherTest, UninitUnloadsEveryEngine) {
    InstallEngine(CORVANE_AVENGINE_ASWENGIN, AvastFolder);
    InstallEngine(CORVANE_AVENGINE_KAVI32, KasperskyFolder);
    SharedSettings().AVAvastEnabled = 1;
    SharedSettings().AVKasperskyEnabled = 1;
    ASSERT_TRUE(AVInit(false));
    AVUninit();
    EXPECT_EQ(CountCalls(AvastFolder, "avworkCleanup"), 1u);
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_Unload"), 1u);
    EXPECT_FALSE(KasperskyLoaded());
}

} // namespace
} // namespace corvane::testing

namespace corvane::testing {
namespace {

TEST_F(AVDispatcherTest, VirusDatabaseDateAsASystemVariable) {
    TSMTPConnection conn;
    // Without a database date the variable stays in the text as written instead of turning into
    // nothing. This failed lookup must not stick either: once an engine is there, the same text
    // expands.
    EXPECT_EQ(ExpandSystemVariables(conn, "bases of %%virusdbdate%%", false, false), "bases of %%virusdbdate%%");
    InstallEngine(CORVANE_AVENGINE_KAVI32, KasperskyFolder);
    SharedSettings().AVKasperskyEnabled = 1;
    EXPECT_EQ(ExpandSystemVariables(conn, "bases of %%virusdbdate%%", false, false), "bases of 12/24/2025");
}

} // namespace
} // namespace corvane::testing
