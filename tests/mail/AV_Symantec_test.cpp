// The Symantec scan client against the stand-in client library.
#include "AVTestSupport.h"
#include "mail/AV_Symantec.h"

namespace corvane::testing {
namespace {

class SymantecClientTest : public AVTest {
protected:
    void SetUp() override {
        AVTest::SetUp();
        InstallEngine(CORVANE_AVENGINE_SYMCSAPI, SymantecFolder);
    }
};

TEST_F(SymantecClientTest, ReturnValuesAndProblemNames) {
    struct Case {
        const char* Label;
        std::string Content;
        bool Infected;
        std::string Name;
        std::string NotScanned;
        bool Results = true;  // the engine hands back results
    } cases[] = {
        {"clean", "plain", false, "", ""},
        {"virus (-1)", EicarText(), true, "EICAR Test String", ""},
        {"virus (-3)", "SYMRET=-3\n", true, "EICAR Test String", ""},
        {"-2 is clean", "SYMRET=-2\n", false, "", ""},
        // A length beyond the buffer the client gave is held to the buffer.
        {"name longer than its buffer", "SYMLONG", true, std::string(512, 'V'), ""},
        // The verdict stands without results to name it by.
        {"virus (-1) without results", "SYMRET=-1\nSYMNORESULTS", true, "Unknown Virus", "", false},
        {"virus (-3) without results", "SYMRET=-3\nSYMNORESULTS", true, "Unknown Virus", "", false},
        {"clean without results", "SYMNORESULTS", false, "", "", false},
        // Neither verdict: the engine did not scan.
        {"scan error", "SYMRET=5\n", false, "", "scan error 5"},
        {"scan error without results", "SYMRET=-9\nSYMNORESULTS", false, "", "scan error -9", false},
    };
    ASSERT_TRUE(SymantecInit());
    size_t withResults = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        // The preset shows that the client clears the reason itself when a file was scanned.
        std::string name, notScanned = "unset";
        uint32_t flags = 0;
        EXPECT_EQ(SymantecScanFile(WriteFile("f.bin", c.Content), name, flags, &notScanned), c.Infected);
        EXPECT_EQ(flags, c.Infected ? 1u : 0u);
        EXPECT_EQ(name, c.Name);
        // The return value alone decides: -1 and -3 are findings, -2 is clean, and 5 or -9 is an
        // error whose number goes into the reason.
        EXPECT_EQ(notScanned, c.NotScanned);
        if (c.Results) ++withResults;
    }
    // Every file: its own client, the path twice, results freed, client shut down.
    const size_t n = std::size(cases);
    EXPECT_EQ(CountCalls(SymantecFolder, "ScanClientStartUp server:127.0.0.1:1344"), n);
    EXPECT_EQ(CountCalls(SymantecFolder, "ScanClientScanFile " + OsPath("f.bin") + " " + OsPath("f.bin") +
                                             " 0 ScanOnly:1"),
              n);
    // The count above matches the start of an entry and would include this longer form, so it
    // needs a check of its own.
    EXPECT_EQ(CountCalls(SymantecFolder, "ScanClientScanFile " + OsPath("f.bin") + " " + OsPath("f.bin") +
                                             " 0 ScanOnly:1 results-set"),
              0u);
    // Results are freed only where the library handed some back, which is 6 of the 10 cases.
    EXPECT_EQ(CountCalls(SymantecFolder, "ScanResultsFree"), withResults);
    EXPECT_EQ(CountCalls(SymantecFolder, "ScanClientShutDown"), n);
    // Asked only for a finding that came with results: the -1 and -3 cases and the long name. 512
    // is the size of the name buffer, which is where that name ends.
    EXPECT_EQ(CountCalls(SymantecFolder, "ScanResultGetProblem 0 1 512"), 3u);
}

TEST_F(SymantecClientTest, ScanServerFromTheDataFile) {
    WriteFile(SymantecFolder + "/symcsapi.dat", "  server:10.1.2.3:1344 \r\n");
    ASSERT_TRUE(SymantecInit());
    EXPECT_EQ(SymantecServer(), "server:10.1.2.3:1344");
    std::string name;
    uint32_t flags = 0;
    SymantecScanFile(WriteFile("f.bin", "x"), name, flags);
    EXPECT_EQ(CountCalls(SymantecFolder, "ScanClientStartUp server:10.1.2.3:1344"), 1u);
}

TEST_F(SymantecClientTest, ClientThatDoesNotStartScansNothing) {
    WriteFile(SymantecFolder + "/symcsapi.dat", "server:refuse");
    // Succeeds although the server refuses, because a client is started only when a file is
    // scanned.
    ASSERT_TRUE(SymantecInit());
    std::string name, notScanned;
    uint32_t flags = 0;
    EXPECT_FALSE(SymantecScanFile(WriteFile("f.bin", EicarText()), name, flags, &notScanned));
    EXPECT_EQ(notScanned, "the client did not start with server:refuse (2)");
    EXPECT_EQ(CountCalls(SymantecFolder, "ScanClientScanFile"), 0u);
}

TEST_F(SymantecClientTest, MissingLibrary) {
    std::filesystem::remove_all(OsPath(SymantecFolder));
    EXPECT_FALSE(SymantecInit());
    std::string name;
    uint32_t flags = 0;
    std::string notScanned;
    EXPECT_FALSE(SymantecScanFile(WriteFile("f.bin", EicarText()), name, flags, &notScanned));
    // The reason is all that tells this result from a clean file, since both return false.
    EXPECT_NE(notScanned, "");
}

} // namespace
} // namespace corvane::testing
