// The Kaspersky engine client against the stand-in engine library, and its
// scanner initialisation serialised across two processes.
#include <unistd.h>

#include "AVTestSupport.h"
#include "lib/SystemFiles.h"
#include "mail/AV_Kaspersky.h"
#include "support/ChildProcess.h"
#include "support/Waiting.h"

namespace corvane::testing {
namespace {

class KasperskyClientTest : public AVTest {
protected:
    void SetUp() override {
        AVTest::SetUp();
        InstallEngine(CORVANE_AVENGINE_KAVI32, KasperskyFolder);
    }
    // Clears the flags and the name but leaves Code alone, because callers check whether the
    // client wrote it.
    bool Scan(const std::string& Content, std::string& Name, uint32_t& Flags, int32_t& Code, uint32_t Budget = 0) {
        Flags = 0;
        Name.clear();
        return KasperskyScanFile(WriteFile("f.bin", Content), Budget, Name, Flags, Code);
    }
};

TEST_F(KasperskyClientTest, ScannerComesUpOnFirstUseWithTheScanMode) {
    ASSERT_TRUE(KasperskyInit(""));
    EXPECT_FALSE(KasperskyScannerReady());
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_Load " + OsPath(KasperskyFolder) + "/"), 1u);
    // CountCalls is given only the start of the entry here, so it counts initialisations with any
    // arguments.
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_Init"), 0u);
    std::string name;
    uint32_t flags;
    int32_t code = 0;
    Scan("clean", name, flags, code);
    EXPECT_TRUE(KasperskyScannerReady());
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_Init 0 0 6 0 8 0 0 1"), 1u);
    KasperskyUninit();
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_Uninit"), 1u);
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_Unload"), 1u);
    // Set while the scanner is down, so that the next one comes up with it. The third number
    // passed to Scanner_Init then changes from 6 to 4.
    SharedSettings().AVKasperskyScanMode = 1;
    ASSERT_TRUE(KasperskyInit(""));
    Scan("clean", name, flags, code);
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_Init 0 0 4 0 8 0 0 1"), 1u);
}

TEST_F(KasperskyClientTest, ResultValuesBecomeCodes) {
    struct Case {
        const char* Label;
        std::string Content;
        bool Infected;
        uint32_t Flags;
        int32_t Code;
        std::string Name;
    } cases[] = {
        {"clean", "plain", false, 0, 0, ""},
        {"virus", EicarText(), true, 1, 1, "EICAR-Test-File"},
        {"infected, no name", "KAVRESULT=3\n", true, 1, 3, ""},
        {"value 9", "KAVRESULT=9\n", false, 0, 9, ""},
        {"password-protected", "KAVRESULT=10\n", false, 2, 10, ""},
        {"value out of range leaves the code", "KAVRESULT=12\n", false, 0, 55, ""},
        {"the engine could not scan", "KAVFAIL", false, 0, 8, ""},
        // A name filling the whole buffer without an end stays within it.
        {"name without an end", "KAVNOEND", true, 1, 1, std::string(255, 'K')},
    };
    ASSERT_TRUE(KasperskyInit(""));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        std::string name;
        uint32_t flags;
        // A value the client would not give by itself. Result 12 is out of range and must leave
        // the 55 standing, while 9 and 10 replace it.
        int32_t code = 55;
        EXPECT_EQ(Scan(c.Content, name, flags, code), c.Infected);
        // 1 marks a finding and 2 a password-protected file, which by itself is not counted as
        // infected.
        EXPECT_EQ(flags, c.Flags);
        EXPECT_EQ(code, c.Code);
        EXPECT_EQ(name, c.Name);
    }
}

TEST_F(KasperskyClientTest, BudgetPassedToTheEngine) {
    ASSERT_TRUE(KasperskyInit(""));
    std::string name;
    uint32_t flags;
    int32_t code;
    Scan("x", name, flags, code, 0);
    Scan("x", name, flags, code, 1234);
    // A budget of 0 means the default, passed on as 30000, while 1234 goes through unchanged.
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_ScanFile 4 12355 1 30000"), 1u);
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_ScanFile 4 12355 1 1234"), 1u);
}

TEST_F(KasperskyClientTest, FailedInitialisationMeansNotChecked) {
    WriteFile(KasperskyFolder + "/init-fails", "");
    // Succeeds in spite of the marker file, since the scanner's own initialisation waits for the
    // first scan.
    ASSERT_TRUE(KasperskyInit(""));
    std::string name;
    uint32_t flags;
    int32_t code = 0;
    EXPECT_FALSE(Scan(EicarText(), name, flags, code));
    // The same code as when the engine fails on a file. It keeps an unchecked file apart from a
    // clean one, whose code is 0.
    EXPECT_EQ(code, 8);
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_ScanFile"), 0u);
}

TEST_F(KasperskyClientTest, ReinitialisationAtMostOncePerQuarterHour) {
    ASSERT_TRUE(KasperskyInit(""));
    std::string name;
    uint32_t flags;
    int32_t code;
    Scan("KAVRESULT=4\n", name, flags, code);
    // The first result of 4 made the client take the scanner down and bring it up again. This one
    // follows well within the quarter hour, so it is only reported.
    Scan("KAVRESULT=4\n", name, flags, code);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_Uninit"), 1u);
    // The first initialisation and one reinitialisation.
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_Init"), 2u);
    EXPECT_TRUE(KasperskyScannerReady());
}

TEST_F(KasperskyClientTest, DatabaseInformationAndItsCache) {
    ASSERT_TRUE(KasperskyInit(""));
    TAVDBInfo info;
    // With false the engine is asked and its answer is also written to the cache file; with true
    // the cache file is read.
    ASSERT_TRUE(KasperskyGetDBInfo(info, false));
    EXPECT_EQ(info.Version.Str(), "8.0.4.12");
    EXPECT_EQ(info.Date.Str(), "12/24/2025");
    EXPECT_EQ(info.Count, 4242u);
    const std::string cache = OsPath(KasperskyFolder + "/bases/avdbinfo.dat");
    ASSERT_EQ(std::filesystem::file_size(cache), 100u);
    std::string stored;
    LoadFileToString(FromOsPath(cache), false, true, false, nullptr, stored);
    // The file is a byte-for-byte copy of the record, so a change to the fields of TAVDBInfo or
    // their sizes changes the file format as well.
    EXPECT_EQ(stored, std::string(reinterpret_cast<const char*>(&info), sizeof info));

    // From the cache the engine is not asked.
    const size_t asked = CountCalls(KasperskyFolder, "Scanner_GetDatabaseInfo");
    TAVDBInfo cached;
    ASSERT_TRUE(KasperskyGetDBInfo(cached, true));
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_GetDatabaseInfo"), asked);
    EXPECT_EQ(cached.Version.Str(), "8.0.4.12");

    // A year of 0 gives no date; a failed query an empty record and a reinitialisation.
    WriteFile(KasperskyFolder + "/db-year0", "");
    ASSERT_TRUE(KasperskyGetDBInfo(info, false));
    EXPECT_EQ(info.Date.Str(), "");
    EXPECT_EQ(info.Count, 4242u);
    WriteFile(KasperskyFolder + "/db-fails", "");
    // A failed query still returns true, so a caller has to look at the record to see that it
    // holds nothing.
    ASSERT_TRUE(KasperskyGetDBInfo(info, false));
    EXPECT_EQ(info.Count, 0u);
    EXPECT_EQ(info.Version.Str(), "");
    // The cache file has to go too, or a later cached query would return the figures from before
    // the failure.
    EXPECT_FALSE(std::filesystem::exists(cache));
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_Uninit"), 1u);
}

TEST_F(KasperskyClientTest, LoadsByFullPathLeavingTheCurrentFolder) {
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_TRUE(KasperskyInit(""));
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
    ASSERT_FALSE(Journal(KasperskyFolder).empty());
    // The journal's first entry gives the current folder at the time of loading. Comparing before
    // and after would miss a change that was undone, and the folder is shared by all threads of
    // the process.
    EXPECT_EQ(Journal(KasperskyFolder).front(), std::string("loaded cwd=") + before);
}

TEST_F(KasperskyClientTest, BackgroundInitialisation) {
    SharedSettings().AVKasperskyEnabled = 1;
    ASSERT_TRUE(AVInit(true));
    // No file is scanned here, so the scanner can only come up through the background work AVInit
    // began, which may end after AVInit returns.
    WaitUntil([] { return KasperskyScannerReady(); });
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_Init"), 1u);
}

TEST_F(KasperskyClientTest, InitialisationSerialisedAcrossProcesses) {
    const std::string file = OsPath("clean.txt");
    WriteFile("clean.txt", "clean");
    const std::string folder = OsPath(KasperskyFolder);
    constexpr int rounds = 6;
    TChildProcess a, b;
    ASSERT_TRUE(a.Start(CORVANE_AV_KASPERSKY_PEER, {folder, file, std::to_string(rounds)}));
    ASSERT_TRUE(b.Start(CORVANE_AV_KASPERSKY_PEER, {folder, file, std::to_string(rounds)}));
    // Both peers are started before either is told to go, so that their rounds run side by side
    // and not one process after the other.
    a.WriteLine("go");
    b.WriteLine("go");
    EXPECT_EQ(a.ReadLine(), "done " + std::to_string(rounds));
    EXPECT_EQ(b.ReadLine(), "done " + std::to_string(rounds));
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);
    // Each process initialises once a round, so 6 rounds in two processes make 12.
    EXPECT_EQ(CountCalls(KasperskyFolder, "Scanner_Init"), size_t(2 * rounds));
    EXPECT_EQ(CountCalls(KasperskyFolder, "OVERLAP"), 0u);
}

} // namespace
} // namespace corvane::testing
