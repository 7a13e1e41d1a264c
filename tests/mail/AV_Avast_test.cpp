// The Avast engine client against the stand-in engine library.
#include <unistd.h>

#include <cstring>

#include "AVTestSupport.h"
#include "mail/AV_Avast.h"

namespace corvane::testing {
namespace {

class AvastClientTest : public AVTest {
protected:
    void SetUp() override {
        AVTest::SetUp();
        Install();
    }
    void Install() { InstallEngine(CORVANE_AVENGINE_ASWENGIN, AvastFolder); }
};

TEST_F(AvastClientTest, FirstScanKeepsItsWorkContextUntilUnload) {
    ASSERT_TRUE(AvastInit(""));
    const std::string clean = WriteFile("clean.txt", "nothing here");
    std::string name;
    uint32_t flags = 0;
    EXPECT_FALSE(AvastScanFile(clean, name, flags));
    EXPECT_FALSE(AvastScanFile(clean, name, flags));
    EXPECT_EQ(CountCalls(AvastFolder, "avworkInitialize 0 -1 33021 8519680 32"), 2u);
    EXPECT_EQ(CountCalls(AvastFolder, "avworkInitialize"), 2u);
    // The second scan closed its own context; the first one's stays open.
    EXPECT_EQ(CountCalls(AvastFolder, "avworkClose"), 1u);
    EXPECT_EQ(CountCalls(AvastFolder, "avfilesScanReal " + OsPath("clean.txt") + " 0"), 2u);
    AvastUninit();
    EXPECT_EQ(CountCalls(AvastFolder, "avworkClose"), 2u);
    EXPECT_EQ(CountCalls(AvastFolder, "avworkCleanup"), 1u);
    EXPECT_FALSE(AvastLoaded());
}

TEST_F(AvastClientTest, FindingsAndPasswordProtectedArchives) {
    struct Case {
        const char* Label;
        std::string Content;
        bool PasswordCounts;
        bool Infected;
        uint32_t Flags;
        const char* Name;
    } cases[] = {
        {"clean", "plain text", false, false, 0, ""},
        // The engine's 36-byte name without an end: the first 30 characters, trimmed.
        {"virus", EicarText(), false, true, 1, "EICAR-Test-File (not a virus)"},
        {"password, setting off", "AVTEST-PASSWORD", false, false, 2, ""},
        {"password, setting on", "AVTEST-PASSWORD", true, true, 2, "Password Protected"},
        {"virus in a protected archive", "AVTEST-PASSWORD " + EicarText(), true, true, 1,
         "EICAR-Test-File (not a virus)"},
    };
    ASSERT_TRUE(AvastInit(""));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        SharedSettings().AVPasswordArchivesInfected = c.PasswordCounts;
        std::string name;
        uint32_t flags = 0;
        EXPECT_EQ(AvastScanFile(WriteFile("f.bin", c.Content), name, flags), c.Infected);
        EXPECT_EQ(flags, c.Flags);
        EXPECT_EQ(name, c.Name);
    }
}

TEST_F(AvastClientTest, DatabaseInformation) {
    ASSERT_TRUE(AvastInit(""));
    TAVDBInfo info;
    ASSERT_TRUE(AvastGetDBInfo(info));
    EXPECT_EQ(info.Version.Str(), "70A-5");
    EXPECT_EQ(info.Date.Str(), "12/24/2025");
    EXPECT_EQ(info.Count, 123456u);
    // A date that is none stays as the engine wrote it, trimmed.
    WriteFile(AvastFolder + "/bad-date", "");
    ASSERT_TRUE(AvastGetDBInfo(info));
    EXPECT_EQ(info.Date.Str(), "31.2.2025");
}

TEST_F(AvastClientTest, LoadsByFullPathLeavingTheCurrentFolder) {
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_TRUE(AvastInit(""));
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
    // While the library loaded, the current folder was still the test's own.
    ASSERT_FALSE(Journal(AvastFolder).empty());
    EXPECT_EQ(Journal(AvastFolder).front(), std::string("loaded cwd=") + before);
}

TEST_F(AvastClientTest, MissingBrokenOrPartialLibrariesScanNothing) {
    AvastUninit();
    std::filesystem::remove_all(OsPath(AvastFolder));
    EXPECT_FALSE(AvastInit(""));
    // Not a library at all.
    WriteFile(AvastFolder + "/aswengin.so", "this is text, not a library");
    EXPECT_FALSE(AvastInit(""));
    EXPECT_FALSE(AvastLoaded());
    // A library without the work entries loads but scans nothing, and says so.
    std::filesystem::remove(OsPath(AvastFolder + "/aswengin.so"));
    InstallEngine(CORVANE_AVENGINE_ASWENGIN_PARTIAL, AvastFolder);
    ASSERT_TRUE(AvastInit(""));
    std::string name, notScanned;
    uint32_t flags = 0;
    EXPECT_FALSE(AvastScanFile(WriteFile("v.txt", EicarText()), name, flags, &notScanned));
    EXPECT_EQ(flags, 0u);
    EXPECT_NE(notScanned, "");
    TAVDBInfo info;
    EXPECT_TRUE(AvastGetDBInfo(info));
    EXPECT_EQ(info.Count, 123456u);
}

TEST_F(AvastClientTest, FailedWorkContextLetsALaterScanKeepOne) {
    ASSERT_TRUE(AvastInit(""));
    WriteFile(AvastFolder + "/work-fails", "");
    std::string name, notScanned;
    uint32_t flags = 0;
    const std::string clean = WriteFile("c.txt", "x");
    // Without a work context the file was not scanned.
    EXPECT_FALSE(AvastScanFile(clean, name, flags, &notScanned));
    EXPECT_EQ(notScanned, "no work context (5)");
    std::filesystem::remove(OsPath(AvastFolder + "/work-fails"));
    EXPECT_FALSE(AvastScanFile(clean, name, flags, &notScanned));
    EXPECT_EQ(notScanned, "");
    EXPECT_FALSE(AvastScanFile(clean, name, flags));
    // The second scan kept its context: only the third closed one.
    EXPECT_EQ(CountCalls(AvastFolder, "avworkClose"), 1u);
}

} // namespace
} // namespace corvane::testing
