// The line reader under the message walks: a read error is not the end of
// the file, so a rewrite never takes a cut copy for the whole message.
#include "mail/MimeWalker.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TempFolder.h"

namespace corvane {
namespace {

TEST(LineReader, ReadErrorIsNotTheEnd) {
    testing::TTempFolder dir;
    const std::string file = dir.AddFile("m.eml", "a\r\nb\r\n");

    TLineReader whole;
    ASSERT_TRUE(whole.Open(file));
    int lines = 0;
    while (whole.Next()) ++lines;
    EXPECT_EQ(lines, 2);
    EXPECT_FALSE(whole.Failed);

    // The process's own memory file opens, but reading its unmapped first
    // page fails.
    TLineReader broken;
    ASSERT_TRUE(broken.Open("/proc/self/mem"));
    EXPECT_FALSE(broken.Next());
    EXPECT_TRUE(broken.Failed);
}

} // namespace
} // namespace corvane
