/*
 * Checks number parsing, hexadecimal conversion, text formatting, wrapping 32- and 64-bit
 * arithmetic and three-way comparison against fixed expected results. The larger tests run a local
 * table through one helper, or through two that must agree, and stream the input into the failure
 * message so that a broken row can be identified. Malformed text is expected to give a value
 * rather than an error, and overflow either stops the reading or wraps. The tests share nothing
 * but the four limit constants, so their order does not matter.
 */
#include "lib/NumberUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace corvane {
namespace {

constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

TEST(StrToNum, ReadingRules) {
    struct Case {
        const char* text;
        int32_t expected;
    };
    // Reading stops at the first unusable character, and the minus sign counts only if the number
    // was read to its end: "-7" gives -7 but "-7x" gives 7. The same rule turns "-2147483649" into
    // 214748364, because its last digit overflows. Hex digits may fill all 32 bits, so "$FFFFFFFF"
    // is -1, while the ninth digit of "$100000000" is refused and leaves 0x10000000. Leading
    // spaces are skipped, a leading tab is not.
    const Case cases[] = {
        {" 42", 42},           {"42abc", 42},         {"abc", 0},
        {"", 0},               {"$1F", 31},           {"-7", -7},
        {"-7x", 7},            {"+5", 5},             {"0x1f", 31},
        {"0X1F", 31},          {"x10", 16},           {"X10", 16},
        {"-$1F", -31},         {"$", 0},              {"-", 0},
        {"0x", 0},             {"\t5", 0},            {"5 ", 5},
        {"2147483647", kMax32}, {"-2147483648", kMin32},
        {"2147483648", 214748364},                    // the digit that overflows stops the reading
        {"-2147483649", 214748364},
        {"$FFFFFFFF", -1},     {"$7FFFFFFF", kMax32}, {"$100000000", 0x10000000},
        {"00012", 12},         {"1 2", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StrToNum(c.text), c.expected) << c.text;
        EXPECT_EQ(StrToIntNum(c.text), c.expected) << c.text;
    }
}

TEST(StrToNum, AsInt64KeepsTheLow32Bits) {
    // With true the text is read at 64-bit width and then cut: 4294967296 is 2^32, whose low 32
    // bits are 0, and one more gives 1.
    EXPECT_EQ(StrToNum("4294967296", true), 0);
    EXPECT_EQ(StrToNum("4294967297", true), 1);
    EXPECT_EQ(StrToNum("-1", true), -1);
    EXPECT_EQ(StrToNumber("4294967295", true), -1);
    // With false the 32-bit limit applies during the reading, so the final 5 is refused and
    // 429496729 remains. With true the same text gives 32 one bits, which is -1.
    EXPECT_EQ(StrToNumber("4294967295", false), 429496729);
}

TEST(StrToInt64Num, ReadingRules) {
    struct Case {
        const char* text;
        int64_t expected;
    };
    // The 32-bit rules carry over with wider limits: the last digit of 9223372036854775808 would
    // overflow and is left out, sixteen F digits give -1, and trailing text again costs " -12abc"
    // its sign.
    const Case cases[] = {
        {"9223372036854775807", kMax64},
        {"-9223372036854775808", kMin64},
        {"9223372036854775808", 922337203685477580},
        {"$FFFFFFFFFFFFFFFF", -1},
        {"0x7FFFFFFFFFFFFFFF", kMax64},
        {"4294967296", 4294967296},
        {" -12abc", 12},
        {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StrToInt64Num(c.text), c.expected) << c.text;
        EXPECT_EQ(StrToInt64Safe(c.text), c.expected) << c.text;
    }
}

TEST(StrToFloatSafe, EitherSeparatorAndNoErrors) {
    struct Case {
        const char* text;
        double expected;
    };
    // Unlike the integer readers, this one accepts no partial number: "1.5x" gives 0, not 1.5.
    // Comma and point both serve as the decimal separator, but only one may occur, so "1.000,5"
    // gives 0. Spaces around the number are allowed. A caller cannot tell a failure from a genuine
    // zero.
    const Case cases[] = {
        {"1,5", 1.5},   {"1.5", 1.5},     {"", 0},     {"abc", 0},      {"1.5.3", 0},
        {" -2.5e3 ", -2500}, {"+.5", 0.5}, {"5.", 5},  {"1e", 0},       {"1e999", 0},
        {"inf", 0},     {"nan", 0},       {"0x10", 0}, {"1.5x", 0},     {"-", 0},
        {"1E-2", 0.01}, {"1.000,5", 0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(StrToFloatSafe(c.text), c.expected) << c.text;
}

TEST(HexToInt, EveryByteIsADigit) {
    EXPECT_EQ(HexToInt("ff"), 255);
    EXPECT_EQ(HexToInt("FFFFFFFF"), -1);
    EXPECT_EQ(HexToInt("1G"), 16);          // a non-hex byte counts as 0
    // Taking '$' as a zero digit does not change the value: 0 * 256 + 1 * 16 + 15 = 31.
    EXPECT_EQ(HexToInt("$1F"), 31);
    EXPECT_EQ(HexToInt("100000001"), 1);    // wraps at 32 bits
    EXPECT_EQ(HexToInt(""), 0);
    EXPECT_EQ(HexDigitValue('a'), 10);
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('g'), 0);
}

TEST(IsNumeric, DigitsAndOneLeadingSign) {
    struct Case {
        const char* text;
        bool allowHex, expected;
    };
    // A lone "-" passes although it has no digit, so a true result does not promise a readable
    // number. Spaces are refused, and the sign must come first.
    const Case cases[] = {
        {"-12", false, true}, {"1-2", false, false}, {"1F", false, false}, {"1F", true, true},
        {"", false, false},   {"+7", false, true},   {"7+", false, false}, {"ff", true, true},
        {"fg", true, false},  {" 1", false, false},  {"-", false, true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsNumeric(c.text, c.allowHex), c.expected) << c.text;
}

TEST(HexTexts, NumberToText) {
    EXPECT_EQ(IntToHexStr(255, false), "FF");
    // With false the text is padded to whole bytes, so 4095 becomes "0FFF" and 0 becomes "00";
    // with true the padding zero is left out.
    EXPECT_EQ(IntToHexStr(4095, false), "0FFF");
    EXPECT_EQ(IntToHexStr(4095, true), "FFF");
    EXPECT_EQ(IntToHexStr(0, false), "00");
    EXPECT_EQ(IntToHexStr(-1, false), "FFFFFFFF");
    EXPECT_EQ(IntToHexStr(kMin32, true), "80000000");

    // The width steps through 4, 8 and 16 digits, whichever is the first to hold the value: 65535
    // still fits in 4, 65536 needs 8.
    EXPECT_EQ(IntToHexWidth(65535), "FFFF");
    EXPECT_EQ(IntToHexWidth(65536), "00010000");
    EXPECT_EQ(IntToHexWidth(int64_t{1} << 32), "0000000100000000");
    // This literal is the positive number 4294967295, so 8 digits are enough; -1 has all 64 bits
    // set and takes 16.
    EXPECT_EQ(IntToHexWidth(0xFFFFFFFF), "FFFFFFFF");
    EXPECT_EQ(IntToHexWidth(0), "0000");
    EXPECT_EQ(IntToHexWidth(-1), "FFFFFFFFFFFFFFFF");

    // The same string is reused without clearing, so each call must replace the old text and not
    // append to it.
    std::string s;
    IntToHex8(255, s);
    EXPECT_EQ(s, "000000FF");
    IntToHex8(-1, s);
    EXPECT_EQ(s, "FFFFFFFF");
    IntToHex8(4095, s);
    EXPECT_EQ(s, "00000FFF");
}

TEST(HexTexts, BytesToHexAndBack) {
    // The explicit length keeps the leading zero byte from ending the string. The literal is split
    // because "\xFFA" would be read as one hex escape.
    const std::string bytes("\x00\x7F\x80\xFF" "A", 5);
    EXPECT_EQ(StrToHex(bytes, true), "007F80FF41");
    EXPECT_EQ(StrToHex(bytes, false), "007f80ff41");
    EXPECT_EQ(HexToStr("007f80FF41", 2), bytes);
    EXPECT_EQ(HexToStr("41424", 2), "AB");        // an incomplete last byte is dropped
    // Three digits per byte: "041" is 65, the letter A, and "1FF" is 511, which modulo 256 leaves
    // 255.
    EXPECT_EQ(HexToStr("0411FF", 3), "A\xFF");     // each byte modulo 256
    EXPECT_EQ(HexToStr("4142", 0), "");
    EXPECT_EQ(HexToStr("4142", -2), "");
}

TEST(FloatToStrPrec, RoundsOrFixesDecimals) {
    struct Case {
        int32_t decimals;
        double value;
        const char* expected;
    };
    // Exact halves go to the even neighbour: 2.5 gives "2" and 3.5 gives "4". A result that rounds
    // to zero loses its minus sign, and a negative number of decimals acts like 0.
    const Case cases[] = {
        {0, 2.5, "2"},   {0, 3.5, "4"},   {0, -0.4, "0"},     {0, -2.5, "-2"},
        {-3, 1.5, "2"},  {2, 0.5859375, "0.59"},              {2, 1, "1.00"},
        {0, 1e20, "100000000000000000000"},
        {2, std::nan(""), "NAN"}, {0, HUGE_VAL, "INF"}, {2, -HUGE_VAL, "-INF"},
    };
    for (const auto& c : cases) {
        // The old content must be gone after the call.
        std::string s = "old";
        FloatToStrPrec(c.decimals, s, c.value);
        EXPECT_EQ(s, c.expected) << c.value << " / " << c.decimals;
    }
}

TEST(FormatByteSize, Thresholds) {
    struct Case {
        bool showBytes;
        int64_t value;
        const char* expected;
    };
    // A unit is used once the value exceeds half of it. 536870912 is exactly half a GB and stays
    // in MB, while one byte more gives "0.50 GB". Whole kB round halves to even: 512 bytes are 0.5
    // kB and give "0 kB", 1536 are 1.5 kB and give "2 kB".
    const Case cases[] = {
        {false, 600LL * 1048576, "0.59 GB"}, {false, 536870913, "0.50 GB"},
        {false, 536870912, "512.00 MB"},     {false, 1048576, "1.00 MB"},
        {false, 524289, "0.50 MB"},          {false, 524288, "512 kB"},
        {true, 512, "512 B"},                {false, 512, "0 kB"},
        {true, 513, "1 kB"},                 {false, 1536, "2 kB"},
        {true, 0, "0 B"},                    {true, -5, "-5 B"},
        {false, -5, "0 kB"},                 {false, kMax64, "8589934592.00 GB"},
    };
    for (const auto& c : cases) {
        std::string s;
        FormatByteSize(c.showBytes, s, c.value);
        EXPECT_EQ(s, c.expected) << c.value;
    }
}

TEST(Arithmetic, PowersWrapAt32Bits) {
    struct Case {
        int32_t base, exponent, expected;
    };
    // A negative exponent gives 1, like exponent 0. The exponent kMax32 is odd, so -1 stays -1,
    // and 2 has long been shifted out to 0.
    const Case cases[] = {
        {2, 31, kMin32}, {5, 0, 1},     {2, -1, 1},  {3, 4, 81},
        {2, 32, 0},      {-2, 3, -8},   {0, 5, 0},   {2, kMax32, 0},
        {-1, kMax32, -1}, {1, kMax32, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(IntPow(c.base, c.exponent), c.expected) << c.base << "^" << c.exponent;
    // A wrapped product agrees with repeated 32-bit multiplication.
    uint32_t expected = 1;
    // The reference product is unsigned because overflow of a signed integer is undefined in C++.
    for (int i = 0; i < 40; ++i) expected *= 7u;
    EXPECT_EQ(IntPow(7, 40), static_cast<int32_t>(expected));
}

TEST(Arithmetic, MinimaAndMaxima) {
    EXPECT_EQ(Min32(-1, 1), -1);
    EXPECT_EQ(Max32(-1, 1), 1);
    EXPECT_EQ(Min64(kMin64, kMax64), kMin64);
    EXPECT_EQ(Int64Min(kMax64, 0), 0);
}

TEST(Arithmetic, RotationsAndByteSwaps) {
    EXPECT_EQ(RotateLeft32(0x80000001u, 1), 0x00000003u);
    // Rotation counts work modulo 32, so 33 acts like 1, and a left rotation by -1 is a right
    // rotation by 1.
    EXPECT_EQ(RotateLeft32(0x80000001u, 33), 0x00000003u);
    EXPECT_EQ(RotateLeft32(0x12345678u, 0), 0x12345678u);
    EXPECT_EQ(RotateLeft32(0x12345678u, -1), RotateRight32(0x12345678u, 1));
    EXPECT_EQ(RotateRight32(0x00000003u, 1), 0x80000001u);
    EXPECT_EQ(RotateRight32(0x12345678u, 32), 0x12345678u);
    EXPECT_EQ(RotateRight32(RotateLeft32(0xDEADBEEFu, 13), 13), 0xDEADBEEFu);
    EXPECT_EQ(SwapBytes32(0x12345678u), 0x78563412u);
    // Network order is big-endian, so these two expectations hold on a little-endian host.
    EXPECT_EQ(NetToHostLong(0x12345678u), 0x78563412u);
    EXPECT_EQ(HostToNetLong(0x78563412u), 0x12345678u);
}

TEST(Comparisons, Int64OverTheWholeRange) {
    struct Case {
        int64_t a, b;
        int32_t expected;
    };
    // A - B overflows for the first four pairs.
    const Case cases[] = {
        {kMin64, kMax64, -1}, {kMax64, kMin64, 1}, {kMax64, -1, 1}, {kMin64, 1, -1},
        {5, 5, 0},            {-3, 2, -1},         {kMin64, kMin64, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareInt64(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // The descending comparison must be the exact negation, with equal values still giving 0.
        EXPECT_EQ(CompareInt64Desc(c.a, c.b), -c.expected) << c.a << " vs " << c.b;
    }
}

TEST(Comparisons, Extended) {
    const double inf = HUGE_VAL, nan = std::nan("");
    EXPECT_EQ(CompareExtended(1.5, 1.0), 1);
    EXPECT_EQ(CompareExtended(-1.0, 1.0), -1);
    EXPECT_EQ(CompareExtended(2.0, 2.0), 0);
    // Subtracting to compare would fail here, since infinity minus infinity is NaN.
    EXPECT_EQ(CompareExtended(inf, inf), 0);
    EXPECT_EQ(CompareExtended(-inf, 1e308), -1);
    // NaN is neither less nor greater, so it reports 0, the same result as equality.
    EXPECT_EQ(CompareExtended(nan, 1.0), 0);
    // The smallest positive double still counts as greater than zero, so no tolerance is applied.
    EXPECT_EQ(CompareExtended(4.9e-324, 0.0), 1);
}

TEST(Summing, AddsAndWraps) {
    int64_t acc = 10;
    EXPECT_EQ(AddInt64(acc, 5), 15);
    EXPECT_EQ(acc, 15);
    // The square is added to the running total: 15 + 9 = 24. The new total is both stored and
    // returned.
    EXPECT_EQ(AddInt64Square(acc, -3), 24);
    EXPECT_EQ(acc, 24);
    acc = kMax64;
    EXPECT_EQ(AddInt64(acc, 1), kMin64);
    acc = 0;
    // 2^32 squared is 2^64: wraps to 0.
    EXPECT_EQ(AddInt64Square(acc, int64_t{1} << 32), 0);
}

} // namespace
} // namespace corvane
