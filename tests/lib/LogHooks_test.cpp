/*
 * Checks that log reports go to the hook installed for their kind and are dropped when there is
 * none. Three capture hooks append the text they get to file-wide vectors, which the tests compare
 * with the expected lines. Hooks, prefix, levels and threshold outlive a single test, so the
 * fixture resets them together with the vectors before and after each one.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lib/LogHooks.h"
#include "platform/Exceptions.h"

using namespace corvane;

namespace {

std::vector<std::string> ErrorLines, DatabaseLines, PerformanceLines;

bool CaptureError(const char* t) {
    ErrorLines.emplace_back(t);
    return true;
}
bool CaptureDatabase(const char* t) {
    DatabaseLines.emplace_back(t);
    return true;
}
bool CapturePerformance(const char* t) {
    PerformanceLines.emplace_back(t);
    return true;
}

class LogHooksTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        SetErrorLogHook(nullptr);
        SetDatabaseLogHook(nullptr);
        SetPerformanceLogHook(nullptr);
        SetPerformanceThreshold(0);
        SetPerformanceLogLevel(0);
        SetDatabaseLogLevel(0);
        SetLogPrefix("--");
        ErrorLines.clear();
        DatabaseLines.clear();
        PerformanceLines.clear();
    }
};

} // namespace

TEST_F(LogHooksTest, WithoutHooksEveryReportIsDropped) {
    EXPECT_FALSE(WriteErrorLog("e"));
    EXPECT_FALSE(WriteDatabaseLog("d"));
    EXPECT_FALSE(WritePerformanceLog("p"));
    EXPECT_FALSE(WriteExceptionLog("x", EConvertError("m")));
    EXPECT_FALSE(PerformanceLogEnabled(0));
    // Even a forced line needs a hook; without one this call just has to return.
    LogPerformance(99999, "slow", true);
    EXPECT_EQ(GetLogPrefix(), "--");
    EXPECT_EQ(GetDatabaseLogLevel(), 0);
}

TEST_F(LogHooksTest, HooksReceiveTheirLines) {
    SetErrorLogHook(CaptureError);
    SetDatabaseLogHook(CaptureDatabase);
    SetPerformanceLogHook(CapturePerformance);
    EXPECT_TRUE(WriteErrorLog("err"));
    EXPECT_TRUE(WriteDatabaseLog("select 1"));
    EXPECT_TRUE(WritePerformanceLog("perf"));
    SetLogPrefix("[svc]");
    EXPECT_TRUE(WriteDatabaseLog("select 2"));
    EXPECT_EQ(ErrorLines, std::vector<std::string>{"err"});
    // Of these three writers only the database one adds the prefix, and it uses the one set at the
    // time of the write: "--" for the first line, "[svc]" for the second.
    EXPECT_EQ(DatabaseLines, (std::vector<std::string>{"-- select 1", "[svc] select 2"}));
    EXPECT_EQ(PerformanceLines, std::vector<std::string>{"perf"});
}

TEST_F(LogHooksTest, ExceptionLineIsTextBlankMessageWithoutLineEnd) {
    SetErrorLogHook(CaptureError);
    EXPECT_TRUE(WriteExceptionLog("Saving failed", EConvertError("bad value"), "ignored"));
    EXPECT_TRUE(WriteExceptionLog("Std", std::runtime_error("boom")));
    EXPECT_EQ(ErrorLines, (std::vector<std::string>{"Saving failed bad value", "Std boom"}));
}

TEST_F(LogHooksTest, PerformanceLinesFollowThresholdAndLevel) {
    SetPerformanceLogHook(CapturePerformance);
    // The threshold is in seconds while durations come in milliseconds, and it has to be passed,
    // not just reached: 2000 is not logged, 2001 is.
    SetPerformanceThreshold(2);
    EXPECT_TRUE(PerformanceLogEnabled(0));
    EXPECT_FALSE(PerformanceLogEnabled(6));
    SetPerformanceLogLevel(6);
    EXPECT_TRUE(PerformanceLogEnabled(6));

    LogPerformance(2000, "exactly", false);
    LogPerformance(2001, "over", false);
    LogPerformance(5, "forced", true);
    // Seconds are rounded to whole numbers with halves going to the even one: 2500 gives 2 and
    // 3500 gives 4, while 2501 is past the half and gives 3.
    LogPerformance(2500, "half to even", false);
    LogPerformance(3500, "half to even up", false);
    LogPerformance(2501, "above half", false);
    EXPECT_EQ(PerformanceLines, (std::vector<std::string>{"--: :2 s.  over", "--: :5 ms.  forced",
                                                          "--: :2 s.  half to even", "--: :4 s.  half to even up",
                                                          "--: :3 s.  above half"}));
    EXPECT_FALSE(PerformanceThresholdExceeded(2000));
    EXPECT_TRUE(PerformanceThresholdExceeded(2001));
}
