#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/SysUtils.h"

using namespace corvane;

TEST(SysUtils, TrimRemovesEveryByteUpTo32) {
    const std::string s("\x01\t \r\nab c\x1f \0", 12);
    EXPECT_EQ(Trim(s), "ab c");
    EXPECT_EQ(TrimLeft(s), std::string("ab c\x1f \0", 7));
    EXPECT_EQ(TrimRight(s), "\x01\t \r\nab c");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(Trim(""), "");
}

TEST(SysUtils, AsciiCaseLeavesHighBytesAlone) {
    EXPECT_EQ(UpperCase("ab\xe9z"), "AB\xe9Z");
    EXPECT_EQ(LowerCase("AB\xc9Z"), "ab\xc9z");
    EXPECT_TRUE(SameText("Hello", "hELLO"));
    EXPECT_FALSE(SameText("\xe9", "\xc9"));
    EXPECT_LT(CompareText("abc", "ABD"), 0);
    EXPECT_LT(CompareText("ab", "ABC"), 0);
    EXPECT_GT(CompareStr("\xff", "a"), 0);  // bytes compare unsigned
    EXPECT_EQ(CompareStr("", ""), 0);
}

TEST(SysUtils, EnvironmentVariables) {
    setenv("CORVANE_SYSUTILS_TEST", "a=b /x\\y", 1);
    EXPECT_EQ(GetEnvironmentVariable("CORVANE_SYSUTILS_TEST"), "a=b /x\\y");
    auto listed = [] {
        const std::vector<std::string> all = GetEnvironmentStrings();
        return std::count(all.begin(), all.end(), "CORVANE_SYSUTILS_TEST=a=b /x\\y");
    };
    EXPECT_EQ(listed(), 1);
    unsetenv("CORVANE_SYSUTILS_TEST");
    EXPECT_EQ(GetEnvironmentVariable("CORVANE_SYSUTILS_TEST"), "");
    EXPECT_EQ(listed(), 0);
}
