/*
 * Pins down small free functions by example: picking a parameter's value out of a header text,
 * choosing and joining texts, integer and buffer helpers, and deadlines. The first three tests
 * compare results with fixed values. The deadline test depends on the running clock, so it checks
 * against bounds instead of one exact value.
 */
#include <gtest/gtest.h>

#include "lib/SmallHelpers.h"
#include "lib/TimeOut.h"

using namespace corvane;

TEST(ExtractParamValue, QuotedAndPlainValues) {
    struct Case {
        const char* Text;
        const char* Name;
        const char* Value;
    };
    // A quoted value may hold a blank, as in "b1 x", but a tab ends it, and without a closing
    // quote it runs to the end of the text.
    const Case cases[] = {
        {"multipart/mixed; boundary=\"b1 x\"; charset=utf-8", "boundary", "b1 x"},
        {"text/plain; charset=utf-8; format=flowed", "charset", "utf-8;"},  // only a space ends it
        {"text/plain; charset=utf-8", "charset", "utf-8"},
        {"text/plain; charset=utf-8\r\nX: y", "charset", "utf-8"},
        {"a; name=\"unterminated", "name", "unterminated"},
        {"a; name=\"x\ty\"", "name", "x"},
        {"a; name=", "name", ""},
        {"a; name=\"\"", "name", ""},
        {"a; Name=x", "name", ""},  // case-sensitive
        {"a; filename=f.txt; name=n", "name", "f.txt;"},  // first occurrence, even inside another name
        {"", "name", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ExtractParamValue(c.Text, c.Name), c.Value) << c.Text;
}

TEST(SmallHelpers, ConditionalTexts) {
    EXPECT_EQ(IfNotEmpty("", "def", "ovr"), "def");
    EXPECT_EQ(IfNotEmpty("a", "def", ""), "a");
    // The override applies only to a non-empty first text, and an empty override leaves that text
    // as it is.
    EXPECT_EQ(IfNotEmpty("a", "def", "ovr"), "ovr");
    EXPECT_EQ(JoinNonEmpty("", ", ", "v"), "v");
    EXPECT_EQ(JoinNonEmpty("p", ", ", "v"), "p, v");
    EXPECT_EQ(IfThenStr(true, "a", "b"), "a");
    EXPECT_EQ(IfThenStr(false, "a", "b"), "b");
    EXPECT_EQ(CommaIf(true), ",");
    EXPECT_EQ(CommaIf(false), "");
}

TEST(SmallHelpers, NumbersAndBuffers) {
    EXPECT_EQ(ClampInt(1, 0, 10), 1);
    // The value stands between its bounds in the argument list: low 1, value 11, high 10.
    EXPECT_EQ(ClampInt(1, 11, 10), 10);
    EXPECT_EQ(ClampInt(1, 5, 10), 5);
    EXPECT_EQ(MinInt(-3, 2), -3);
    // Cut to 32 bits, 1 << 40 would become 0 and wrongly win over 5.
    EXPECT_EQ(MinInt64(int64_t(1) << 40, 5), 5);
    EXPECT_TRUE(HasCommonBits(6, 3));
    EXPECT_FALSE(HasCommonBits(4, 3));
    const char raw[] = {'a', '\0', 'b'};
    EXPECT_EQ(BufferToAnsiString(raw, 3), std::string(raw, 3));
    EXPECT_EQ(BufferToAnsiString(nullptr, 3), "");
    EXPECT_EQ(OffsetPointer(raw, 2), raw + 2);
}

TEST(TimeOut, DeadlinesLieTheirSpanAfterTheClockAndPassWithIt) {
    TDateTime at;
    StartTimeOut(0, at);
    EXPECT_TRUE(IsTimedOut(at));
    StartTimeOut(60000, at);
    EXPECT_FALSE(IsTimedOut(at));
    // The deadline is the clock's reading at the start plus the span.
    const TDateTime before = Now();
    // The readings before and after bracket the one taken inside the call, so the test needs no
    // exact time. Dividing by MSecsPerDay turns 30 ms into the day fraction a TDateTime counts in.
    StartTimeOut(30, at);
    const TDateTime after = Now();
    EXPECT_GE(at, before + 30 / MSecsPerDay);
    EXPECT_LE(at, after + 30 / MSecsPerDay);
    // A deadline passes once the clock reaches it.
    EXPECT_TRUE(IsTimedOut(Now() - 1 / MSecsPerDay));
    EXPECT_FALSE(IsTimedOut(Now() + 1.0));
}
