/*
 * Checks that events are appended as lines to the file named by an environment variable, and that
 * message boxes become lines on standard output or, with the error icon, standard error.
 */
#include "platform/EventLog.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/LastError.h"
#include "support/FileWatch.h"
#include "support/TempFolder.h"

using namespace corvane;

TEST(EventLog, EventsGoToTheNamedFileOneLineEach) {
    corvane::testing::TTempFolder dir;
    const std::string file = dir.Path() + "/events.log";
    ::setenv(EventLogFileVariable, file.c_str(), 1);
    const uint32_t src = RegisterEventSource("CorvaneSMTP");
    ASSERT_NE(src, 0u);
    EXPECT_TRUE(ReportEvent(src, EVENTLOG_ERROR_TYPE, 0, 0, "Service failed on start: no port"));
    // The line holds the fourth argument before the third, hence 7|2. CR and LF each become a
    // space, so one event stays on one line.
    EXPECT_TRUE(ReportEvent(src, EVENTLOG_INFORMATION_TYPE, 2, 7, "two\r\nlines"));
    EXPECT_TRUE(DeregisterEventSource(src));
    // Clearing the code first proves that the refused call set it.
    SetLastError(0);
    EXPECT_FALSE(ReportEvent(src, EVENTLOG_ERROR_TYPE, 0, 0, "after"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    ::unsetenv(EventLogFileVariable);
    EXPECT_EQ(corvane::testing::ReadWholeFile(file),
              "CorvaneSMTP|1|0|0|Service failed on start: no port\nCorvaneSMTP|4|7|2|two  lines\n");
}

TEST(EventLog, MessageBoxesAreLinesOfTheirStream) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBox("Service installed successfully", "Host", MB_ICONINFORMATION), IDOK);
    EXPECT_EQ(MessageBox("it failed", "Host", MB_ICONERROR), IDOK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Host: it failed\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Host: Service installed successfully\n");
}
