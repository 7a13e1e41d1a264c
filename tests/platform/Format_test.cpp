/*
 * Checks Pascal-style text formatting by comparing exact output strings. The larger tests are
 * tables of pattern, arguments and expected text, walked by a loop that names the failing row.
 * Format is called both with a pointer and count and with a braced list. A pattern that doesn't
 * suit its arguments has to raise EConvertError quoting that pattern, in narrow and wide form
 * alike. The float-to-text functions are tested separately, because their digit rules differ from
 * those of the format letters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Format.h"

using namespace corvane;

namespace {

// One table row. Expected stays null in the table of mismatches, whose loop never reads it.
struct TFormatCase {
    const char* Pattern;
    // The C++ type of each initializer picks the kind of argument, so the casts in the tables
    // matter: under %x, int32_t(-1) gives eight F digits and int64_t(-1) gives sixteen.
    std::vector<TVarRec> Args;
    const char* Expected;
};

const std::string Hello = "hello";
// U+00E9 has to come out of the narrow Format as the single byte E9, not as a two-byte UTF-8
// sequence.
const std::u16string WideHi = u"h\u00e9!";

} // namespace

TEST(Format, ConversionsFollowThePascalRules) {
    const TFormatCase cases[] = {
        {"plain text", {}, "plain text"},
        {"100%%", {}, "100%"},
        {"%d|%d|%d", {int32_t(0), int32_t(-17), int64_t(-9000000000)}, "0|-17|-9000000000"},
        {"%d", {int32_t(INT32_MIN)}, "-2147483648"},
        {"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
        {"%.5d|%.5d|%.1d", {int32_t(42), int32_t(-42), int32_t(1234)}, "00042|-00042|1234"},
        {"[%6d][%-6d][%6.3d]", {int32_t(42), int32_t(42), int32_t(-7)}, "[    42][42    ][  -007]"},
        {"%u|%u", {int32_t(-1), uint32_t(7)}, "4294967295|7"},
        {"%x|%x|%.4x|%x", {int32_t(255), int32_t(-1), int32_t(10), int64_t(-1)}, "FF|FFFFFFFF|000A|FFFFFFFFFFFFFFFF"},
        {"%X", {uint32_t(0xDEADBEEF)}, "DEADBEEF"},
        {"%e", {1000.0}, "1.00000000000000E+003"},
        {"%e", {-0.00125}, "-1.25000000000000E-003"},
        {"%.3e|%.1e", {123456.0, 9.96}, "1.23E+005|1E+001"},
        {"%e", {0.0}, "0.00000000000000E+000"},
        {"%e", {1.5e300}, "1.50000000000000E+300"},
        {"%f|%f|%.0f|%.3f", {3.14159, -2.0, 2.5, 0.1}, "3.14|-2.00|3|0.100"},
        {"%.2f|%.2f|%.1f", {0.125, 2.675, -0.04}, "0.13|2.67|0.0"},
        {"%.2f", {999.999}, "1000.00"},
        {"%g|%g|%g|%g", {1.5, 100.0, 0.1, 123456789.125}, "1.5|100|0.1|123456789.125"},
        {"%g|%g|%g|%g", {0.0001, 0.00001, 1e15, 1e14}, "0.0001|1E-5|1E15|100000000000000"},
        {"%.3g|%g", {3.14159, -1.0 / 3.0}, "3.14|-0.333333333333333"},
        {"%n|%n|%.0n|%.1n", {1234567.891, -1234.5, 999.0, 12.0}, "1,234,567.89|-1,234.50|999|12.0"},
        {"%m|%m|%m|%.0m", {1234.5, -1.0, 0.0, 1234567.0}, "$1,234.50|($1.00)|$0.00|$1,234,567"},
        {"%s|%s|%s|%s", {Hello, "pc", 'c', WideHi}, "hello|pc|c|h\xe9!"},
        {"[%.3s][%8s][%-8s][%.0s]", {Hello, Hello, Hello, Hello}, "[hel][   hello][hello   ][]"},
        {"%s", {static_cast<const char*>(nullptr)}, ""},
        {"%1:s %0:s %s", {"a", "b", "c"}, "b a b"},
        {"%0:s%0:s%s", {"x", "y"}, "xxy"},
        {"%*d|%-*d|%.*d", {int32_t(5), int32_t(1), int32_t(3), int32_t(2), int32_t(4), int32_t(9)},
         "    1|2  |0009"},
        {"%*.*f", {int32_t(8), int32_t(3), 3.14159}, "   3.142"},
        {"%D %S %X", {int32_t(1), "s", int32_t(255)}, "1 s FF"},
    };
    // A row without arguments passes a count of 0, and data() of an empty vector may then be null.
    for (const auto& c : cases) {
        EXPECT_EQ(Format(c.Pattern, c.Args.data(), c.Args.size()), c.Expected) << c.Pattern;
    }
}

// Not-a-number and infinities print as words whichever float letter is used. Pointers are padded
// with zeros to eight hex digits, so 0xABC gives 00000ABC.
TEST(Format, SpecialFloatsAndPointers) {
    EXPECT_EQ(Format("%f|%e|%g", {std::nan(""), HUGE_VAL, -HUGE_VAL}), "NAN|INF|-INF");
    EXPECT_EQ(Format("%p", {static_cast<const void*>(nullptr)}), "00000000");
    const void* p = reinterpret_cast<const void*>(uintptr_t(0xABC));
    EXPECT_EQ(Format("%p", {p}), "00000ABC");
}

TEST(Format, EmbeddedNulPassesThrough) {
    // The explicit lengths keep the constructor from stopping at the first NUL. The 7 covers six
    // written characters plus the literal's own terminator, so the pattern ends in a NUL as well.
    // Replacing the two characters of %s by the three of arg gives the 8 expected below.
    const std::string pattern("a\0%s\0b", 7);
    const std::string arg("x\0y", 3);
    EXPECT_EQ(Format(pattern, {arg}), std::string("a\0x\0y\0b", 8));
}

// Nothing is converted silently: an integer is refused by %f, a float by %d and a boolean by all
// three letters tried. Other rows run out of arguments, point past the last one (%2:d with two
// arguments), end before the letter, or give a star something other than an integer. The width
// 999999999 fits in 32 bits and must still be refused.
TEST(Format, MismatchesRaiseConvertErrorNamingThePattern) {
    const TFormatCase cases[] = {
        {"%d", {"text"}, nullptr},
        {"%d", {1.5}, nullptr},
        {"%s", {int32_t(1)}, nullptr},
        {"%f", {int32_t(1)}, nullptr},
        {"%x", {1.0}, nullptr},
        {"%p", {int32_t(1)}, nullptr},
        {"%d", {true}, nullptr},
        {"%s", {false}, nullptr},
        {"%f", {true}, nullptr},
        {"%d %d", {int32_t(1)}, nullptr},
        {"%2:d", {int32_t(1), int32_t(2)}, nullptr},
        {"%k", {int32_t(1)}, nullptr},
        {"abc%", {}, nullptr},
        {"%5", {int32_t(1)}, nullptr},
        {"%5%", {}, nullptr},
        {"%*d", {"x", int32_t(1)}, nullptr},
        {"%.*f", {1.0, 1.0}, nullptr},
        {"%99999999999d", {int32_t(1)}, nullptr},
        {"%999999999d", {int32_t(1)}, nullptr},
        {"%:d", {int32_t(1)}, nullptr},
    };
    for (const auto& c : cases) {
        try {
            Format(c.Pattern, c.Args.data(), c.Args.size());
            // Records the failure without leaving the loop, so the remaining patterns are still
            // tried.
            ADD_FAILURE() << "no error for " << c.Pattern;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), std::string("Format '") + c.Pattern + "' invalid or incompatible with argument");
        }
    }
}

TEST(Format, WideFormatTakesBothTextKinds) {
    const std::string ansi = "caf\xe9";
    const std::u16string wide = u"\u4e2d\u6587";
    EXPECT_EQ(WideFormat(u"%s-%s-%d-%.2f-%s", {ansi, wide, int32_t(5), 1.5, 'x'}), u"caf\u00e9-\u4e2d\u6587-5-1.50-x");
    // Width and precision count characters, not bytes: the two-character text gets two spaces to
    // fill four columns, and .1 keeps one whole character.
    EXPECT_EQ(WideFormat(u"[%-4s][%.1s]", {wide, wide}), u"[\u4e2d\u6587  ][\u4e2d]");
    // The doubled percent sign is consumed first, which leaves %1:s to select "b".
    EXPECT_EQ(WideFormat(u"\u00e9%%%1:s", {"a", "b"}), u"\u00e9%b");
    EXPECT_THROW(WideFormat(u"%d", {wide}), EConvertError);
    try {
        WideFormat(u"\u00e9 %q", {int32_t(1)});
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        // The message is narrow text, so the wide pattern is quoted with U+00E9 as the byte E9.
        EXPECT_EQ(e.Message(), "Format '\xe9 %q' invalid or incompatible with argument");
    }
}

// Fifteen digits hide the binary error of 0.1 + 0.2, which 17 decimals bring out. In the fixed
// form, 1e20 falls back to the exponent notation, a negative digit count acts as 0 and a count of
// 40 is cut down. Negative zero loses its sign in both forms.
TEST(Format, FloatToStrUsesFifteenSignificantDigits) {
    const struct {
        double Value;
        const char* General;
        int32_t Digits;
        const char* Fixed;
    } cases[] = {
        {0.0, "0", 2, "0.00"},
        {0.1 + 0.2, "0.3", 17, "0.30000000000000004"},
        {-1.5, "-1.5", 0, "-2"},
        {1.0 / 3.0, "0.333333333333333", 4, "0.3333"},
        {123456789012345.0, "123456789012345", 1, "123456789012345.0"},
        {1234567890123456.0, "1.23456789012346E15", 0, "1234567890123456"},
        {1e20, "1E20", 2, "1E20"},
        {2.5e-7, "2.5E-7", 3, "0.000"},
        {-0.0, "0", 1, "0.0"},
        {1.005, "1.005", 2, "1.00"},  // the double lies just below the half
        {5.0, "5", -3, "5"},
        {5.0, "5", 40, "5.000000000000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FloatToStr(c.Value), c.General) << c.Value;
        EXPECT_EQ(FloatToStrF(c.Value, c.Digits), c.Fixed) << c.Value;
    }
}
