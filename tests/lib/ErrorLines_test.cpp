/*
 * Tests formatted error logging through the hook, and the step timer whose report puts the slowest
 * steps first. The tick count is frozen at chosen values so that step times are exact: a step
 * lasts from its Start until the next Start or a Stop. Report text is split back into names and
 * times by ParseReport before it is compared. The fixture removes the hook and releases the clock
 * after each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/AnsiStrings.h"
#include "lib/ErrorLines.h"
#include "lib/LogHooks.h"
#include "platform/Ticks.h"

using namespace corvane;

namespace {
// Splits "name:<ms>ms.;name:<ms>ms.;" into names and times; false when the
// text is not of that form.
bool ParseReport(const std::string& r, std::vector<std::pair<std::string, int>>& steps) {
    steps.clear();
    size_t p = 0;
    while (p < r.size()) {
        size_t colon = r.find(':', p);
        size_t end = r.find("ms.;", p);
        // An empty number is refused here and a non-digit below, since stoi would throw or stop
        // early on them. In "B:50ms.;" colon is 1 and end is 4, which leaves "50".
        if (colon == std::string::npos || end == std::string::npos || colon > end || end == colon + 1) return false;
        std::string digits = r.substr(colon + 1, end - colon - 1);
        if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
        steps.emplace_back(r.substr(p, colon - p), std::stoi(digits));
        p = end + 4;
    }
    return true;
}
std::vector<std::string> HookedLines;
bool CollectHooked(const char* text) {
    HookedLines.emplace_back(text);
    return true;
}
struct ErrorHook : ::testing::Test {
    void SetUp() override {
        HookedLines.clear();
        SetErrorLogHook(CollectHooked);
    }
    void TearDown() override {
        SetErrorLogHook(nullptr);
        ResetTickCountForTesting();
    }
};
} // namespace

TEST_F(ErrorHook, WriteErrorLogFmtFormatsAndReportsTheHooksResult) {
    EXPECT_TRUE(WriteErrorLogFmt("conversion from '%s' to '%s' (%d)", {"a", std::string("b"), 3}));
    ASSERT_EQ(HookedLines.size(), 1u);
    EXPECT_EQ(HookedLines[0], "conversion from 'a' to 'b' (3)");
    // A bad pattern does not escape; a line still goes out.
    EXPECT_TRUE(WriteErrorLogFmt("%d", {"text"}));
    EXPECT_GE(HookedLines.size(), 2u);
    SetErrorLogHook(nullptr);
    // With no hook set, nothing takes the line and the result is false.
    EXPECT_FALSE(WriteErrorLogFmt("x %s", {"y"}));
}

TEST_F(ErrorHook, ReportListsTheSlowestStepsFirstAndConsumesTheTimes) {
    FreezeTickCountForTesting(1000);
    TPerformenceAnalyzer pa("A");
    FreezeTickCountForTesting(1030);
    // Starting B closes A with 1030 - 1000 = 30 ms; starting C closes B with 1080 - 1030 = 50.
    pa.Start("B");
    FreezeTickCountForTesting(1080);
    pa.Start("C");  // never timed
    ASSERT_EQ(pa.RulesTimes().GetCount(), 3);
    EXPECT_EQ(pa.RulesTimes().Get(2), "C");
    std::vector<std::pair<std::string, int>> steps;
    std::string all = pa.Report(0);
    ASSERT_TRUE(ParseReport(all, steps)) << all;
    ASSERT_EQ(steps.size(), 2u) << all;
    EXPECT_EQ(steps[0].first, "B");
    EXPECT_EQ(steps[0].second, 50);
    EXPECT_EQ(steps[1].first, "A");
    EXPECT_EQ(steps[1].second, 30);
    EXPECT_EQ(pa.Report(0), "") << "reporting consumes the times";
}

TEST_F(ErrorHook, ReportOfNStopsAfterNSteps) {
    FreezeTickCountForTesting(5000);
    TPerformenceAnalyzer pa;
    EXPECT_EQ(pa.RulesTimes().GetCount(), 0);
    pa.Stop();  // nothing started: nothing to time
    EXPECT_EQ(pa.Report(0), "");
    pa.Start("A");
    FreezeTickCountForTesting(5030);
    pa.Start("B");
    FreezeTickCountForTesting(5080);
    pa.Stop();
    std::vector<std::pair<std::string, int>> steps;
    std::string one = pa.Report(1);
    ASSERT_TRUE(ParseReport(one, steps)) << one;
    ASSERT_EQ(steps.size(), 1u) << one;
    EXPECT_EQ(steps[0].first, "B");
    // Report(1) used up only B's time, so A is still there, and asking for 5 steps gives the 1
    // that is left.
    std::string rest = pa.Report(5);
    ASSERT_TRUE(ParseReport(rest, steps)) << rest;
    ASSERT_EQ(steps.size(), 1u) << rest;
    EXPECT_EQ(steps[0].first, "A");
}

TEST_F(ErrorHook, StopTwiceAddsTheSameSpanTwice) {
    FreezeTickCountForTesting(0xFFFFFFF0u);  // the step spans the wrap
    TPerformenceAnalyzer pa("A");
    FreezeTickCountForTesting(0x00000010u);
    pa.Stop();
    // 16 ticks to the wrap and 16 after it: unsigned subtraction gives 32.
    uint32_t once = pa.StepTime(0);
    EXPECT_EQ(once, 32u);
    FreezeTickCountForTesting(0x00000010u);  // no time has passed
    pa.Stop();
    // Stop leaves the start tick in place, so the second one adds the full 32 again and makes 64.
    EXPECT_EQ(pa.StepTime(0), 2 * once);
    // A name used twice makes two steps.
    pa.Start("A");
    EXPECT_EQ(pa.RulesTimes().GetCount(), 2);
}
