/*
 * Checks that debug text goes to standard error by its length, embedded NULs included, with a
 * newline after each text, even an empty one.
 */
#include "platform/DebugOutput.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(OutputDebugString, WritesEachTextAsOneLineToStandardError) {
    ::testing::internal::CaptureStderr();
    OutputDebugString("first line");
    OutputDebugString("");
    OutputDebugString(std::string_view("with\0nul", 8));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("first line\n\nwith\0nul\n", 21));
}

} // namespace
} // namespace corvane
