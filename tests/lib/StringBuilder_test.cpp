/*
 * Exercises a text builder that gathers appended pieces and joins them when the text is read. A
 * builder can therefore hold pending pieces or one flat text, and the same operation must give the
 * same result in both states. Reading with ToString is what moves a builder into the flat state,
 * so many tests call it midway. One test runs random operations against a plain string as the
 * model, while the others use small tables whose operations are stored as functions.
 */
#include "lib/StringBuilder.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

#include "platform/Exceptions.h"

using namespace corvane;

TEST(StringBuilder, AppendsSingleBytesAndKeepsLength) {
    StringBuilder sb;
    for (char c : std::string("abcde")) sb.Append(c);
    EXPECT_EQ(sb.Length(), 5);
    EXPECT_EQ(sb.ToString(), "abcde");
    // Length is asked for again because joining the pieces in ToString must not change the count.
    EXPECT_EQ(sb.Length(), 5);
}

TEST(StringBuilder, AppendOverloadsWriteTheirText) {
    StringBuilder sb;
    // Offsets into the source text count from zero. A negative start becomes 0 without shortening
    // the count, so (-4, 2) gives "01"; a count past the end is cut, so (2, 100) on "0123" gives
    // "23"; a start past the end adds nothing. Null pointers and repeat counts of zero or less add
    // nothing either.
    sb.Append(std::string("str"))
        .Append('|')
        .Append("pchar")
        .Append(static_cast<const char*>(nullptr))
        .Append('-', 3)
        .Append('x', 0)
        .Append('x', -2)
        .Append(std::string_view("0123456789"), 2, 3)
        .Append(std::string_view("0123456789"), -4, 2)
        .Append(std::string_view("0123"), 2, 100)
        .Append(std::string_view("0123"), 9, 1)
        .Append("abcdef", 4, 10)  // stops at the terminator
        .Append(true)
        .Append(false)
        .Append(std::numeric_limits<int32_t>::min())
        .Append(' ')
        .Append(std::numeric_limits<uint32_t>::max())
        .Append(' ')
        .Append(std::numeric_limits<int64_t>::min())
        .Append(' ')
        .Append(std::numeric_limits<uint64_t>::max())
        .Append(' ')
        .Append(1.5)
        .Append(' ')
        .Append(0.1 + 0.2);
    // The sum 0.1 + 0.2 is not exactly 0.3 in binary, so "0.3" shows that the conversion rounds
    // instead of printing every digit of the double.
    EXPECT_EQ(sb.ToString(),
              "str|pchar---23401"
              "23efTrueFalse-2147483648 4294967295 -9223372036854775808 18446744073709551615 1.5 0.3");
}

TEST(StringBuilder, ConstructorsAppendTheirValue) {
    EXPECT_EQ(StringBuilder().ToString(), "");
    EXPECT_EQ(StringBuilder(16).ToString(), "");
    EXPECT_EQ(StringBuilder(16, 32).ToString(), "");
    EXPECT_EQ(StringBuilder("abc").ToString(), "abc");
    // After a text, a single number is a capacity, not a start or a length, so all of "abc" stays.
    EXPECT_EQ(StringBuilder("abc", 1).ToString(), "abc");
    // Here the numbers are start 1, length 3 and capacity 0: from index 1, counted from zero,
    // three characters give "bcd".
    EXPECT_EQ(StringBuilder("abcdef", 1, 3, 0).ToString(), "bcd");
    // A capacity is a hint, never a limit.
    StringBuilder small(2);
    small.Append("longer than two");
    EXPECT_EQ(small.ToString(), "longer than two");
    // The capacity reported is the length of the text, 15, and asking for 1000 does not raise it.
    EXPECT_EQ(small.Capacity(), 15);
    EXPECT_EQ(small.EnsureCapacity(1000), 15);
    EXPECT_EQ(StringBuilder::MaxCapacity(), 2147483647);
}

// Appends of every size, rvalue and not, with flattening in between, must
// give exactly the text a plain string gets.
TEST(StringBuilder, MatchesAPlainStringAcrossBlocksAndModes) {
    // The fixed seed lets a failure be repeated on the same build, and the printed i tells the
    // step at which the texts parted.
    std::mt19937 rng(11);
    StringBuilder sb;
    std::string expect;
    for (int i = 0; i < 3000; ++i) {
        // Out of 100 draws, 40 append one character, 40 a text of 0 to 299 bytes, 10 a text of
        // 1000 to 20999 bytes that is moved in, 5 a run of 0 to 699 "#", and 5 read the text.
        // Sizes this far apart mix short pieces with very long ones.
        const int kind = static_cast<int>(rng() % 100);
        if (kind < 40) {
            const char c = static_cast<char>('a' + rng() % 26);
            sb.Append(c);
            expect += c;
        } else if (kind < 80) {
            std::string s(rng() % 300, static_cast<char>('A' + rng() % 26));
            sb.Append(std::string_view(s));
            expect += s;
        } else if (kind < 90) {
            std::string s(1000 + rng() % 20000, static_cast<char>('0' + rng() % 10));
            // The model must take its copy before the move, since s may be empty afterwards.
            expect += s;
            sb.Append(std::move(s));
        } else if (kind < 95) {
            const int32_t n = static_cast<int32_t>(rng() % 700);
            sb.Append('#', n);
            expect.append(static_cast<size_t>(n), '#');
        } else {
            // Reading in the middle of the run joins what is pending, so the appends that follow
            // start from a flat text.
            ASSERT_EQ(sb.ToString(), expect) << i;
        }
        // The length is checked after every step, without reading the text, so that pending pieces
        // are counted while still unjoined.
        ASSERT_EQ(static_cast<size_t>(sb.Length()), expect.size()) << i;
    }
    EXPECT_EQ(sb.ToString(), expect);
    EXPECT_EQ(sb.ToString(1, 5), expect.substr(0, 5));
}

TEST(StringBuilder, AppendingItsOwnTextDoublesIt) {
    for (const std::string& start : {std::string("abc"), std::string(5000, 'z')}) {
        StringBuilder sb(start);
        // The source is the builder's own text, so growing the builder must not spoil the source
        // before it has been copied. The 5000-byte start repeats this with a text far longer than
        // "abc".
        sb.Append(sb.ToString());
        EXPECT_EQ(sb.ToString(), start + start);
        const std::string twice = start + start;
        // With "abcabc" inserted into itself at index 1 the result is "a", then "abcabc", then
        // "bcabc".
        sb.Insert(1, sb.ToString());
        EXPECT_EQ(sb.ToString(), twice.substr(0, 1) + twice + twice.substr(1));
    }
}

TEST(StringBuilder, AppendAndClearAfterToString) {
    StringBuilder sb("abc");
    EXPECT_EQ(sb.ToString(), "abc");
    sb.Append("def").Append('g');
    EXPECT_EQ(sb.ToString(), "abcdefg");
    sb.Clear();
    EXPECT_EQ(sb.Length(), 0);
    EXPECT_EQ(sb.ToString(), "");
    sb.Append("x");
    EXPECT_EQ(sb.ToString(), "x");
    sb.Append("yz").Append('!');
    sb.Clear();  // with appended text not yet joined
    EXPECT_EQ(sb.ToString(), "");
    sb.FromString("new");
    EXPECT_EQ(sb.ToString(), "new");
    // Setting a builder from its own text would leave it empty if the old content were dropped
    // before the new one was taken.
    sb.FromString(sb.ToString());
    EXPECT_EQ(sb.ToString(), "new");
}

TEST(StringBuilder, InsertPlacesTextAtIndexClippedToTheText) {
    struct Case {
        std::function<void(StringBuilder&)> Op;
        std::string Result;
    };
    // An insert index below 0 means the front and one past the end means the end. Remove instead
    // ignores a start outside the text, and cuts a count that runs too far. SetLength shortens the
    // text or fills it up with zero bytes. The casts on the numbers choose which overload is
    // called.
    const Case cases[] = {
        {[](StringBuilder& b) { b.Insert(0, "x"); }, "xabc"},
        {[](StringBuilder& b) { b.Insert(-5, "x"); }, "xabc"},
        {[](StringBuilder& b) { b.Insert(2, std::string_view("xy")); }, "abxyc"},
        {[](StringBuilder& b) { b.Insert(3, 'x'); }, "abcx"},
        {[](StringBuilder& b) { b.Insert(99, 'x'); }, "abcx"},
        {[](StringBuilder& b) { b.Insert(1, true); }, "aTruebc"},
        {[](StringBuilder& b) { b.Insert(1, -42); }, "a-42bc"},
        {[](StringBuilder& b) { b.Insert(1, uint32_t(7)); }, "a7bc"},
        {[](StringBuilder& b) { b.Insert(1, int64_t(-1)); }, "a-1bc"},
        {[](StringBuilder& b) { b.Insert(1, uint64_t(8)); }, "a8bc"},
        {[](StringBuilder& b) { b.Insert(1, 2.25); }, "a2.25bc"},
        {[](StringBuilder& b) { b.Insert(1, "xy", 3); }, "axyxyxybc"},
        {[](StringBuilder& b) { b.Insert(1, "xy", 0); }, "abc"},
        {[](StringBuilder& b) { b.Insert(1, static_cast<const char*>(nullptr)); }, "abc"},
        {[](StringBuilder& b) { b.Remove(1, 1); }, "ac"},
        {[](StringBuilder& b) { b.Remove(1, 50); }, "a"},
        {[](StringBuilder& b) { b.Remove(3, 1); }, "abc"},
        {[](StringBuilder& b) { b.Remove(-1, 2); }, "abc"},
        {[](StringBuilder& b) { b.Remove(0, 0); }, "abc"},
        {[](StringBuilder& b) { b.Reverse(); }, "cba"},
        {[](StringBuilder& b) { b.SetLength(1); }, "a"},
        {[](StringBuilder& b) { b.SetLength(4); }, std::string("abc\0", 4)},
        {[](StringBuilder& b) { b.SetChars(1, 'X'); }, "aXc"},
    };
    for (const auto& c : cases) {
        // Each operation gets a fresh builder for each mode, so no case sees the effect of another
        // and a difference between the modes shows up as a failure.
        StringBuilder sb("abc");  // chunk mode
        c.Op(sb);
        EXPECT_EQ(sb.ToString(), c.Result);
        StringBuilder flat("abc");
        (void)flat.ToString();  // flat mode
        c.Op(flat);
        EXPECT_EQ(flat.ToString(), c.Result);
    }
}

TEST(StringBuilder, ReplaceCharactersAndTexts) {
    struct Case {
        std::string Text;
        std::function<void(StringBuilder&)> Op;
        std::string Result;
    };
    // The two numbers are a zero-based start and a count. A match has to lie wholly inside that
    // range: for "abab" with (1, 3) the first "ab" starts at 0, outside, so only the second is
    // replaced. Matches are taken from the left without overlap, which turns "aaa" into "ba". An
    // empty search text changes nothing, and the case calls also convert the single bytes C9 and
    // E9.
    const Case cases[] = {
        {"aaaa", [](StringBuilder& b) { b.Replace('a', 'b', 1, 2); }, "abba"},
        {"aaaa", [](StringBuilder& b) { b.Replace('a', 'b', 0, 0); }, "aaaa"},
        {"abca", [](StringBuilder& b) { b.Replace('a', 'z'); }, "zbcz"},
        {"a.b.c", [](StringBuilder& b) { b.Replace(".", "::"); }, "a::b::c"},
        {"aaa", [](StringBuilder& b) { b.Replace("aa", "b"); }, "ba"},
        {"Aa", [](StringBuilder& b) { b.Replace("a", "x"); }, "Ax"},
        {"abc", [](StringBuilder& b) { b.Replace("", "x"); }, "abc"},
        {"abc", [](StringBuilder& b) { b.Replace("b", ""); }, "ac"},
        {"x.x.x.x", [](StringBuilder& b) { b.Replace("x", "yy", 2, 3); }, "x.yy.yy.x"},
        {"abab", [](StringBuilder& b) { b.Replace("ab", "X", 1, 3); }, "abX"},
        {"", [](StringBuilder& b) { b.Replace('a', 'b'); }, ""},
        {"caf\xC9", [](StringBuilder& b) { b.LowerCase(); }, "caf\xE9"},
        {"caf\xE9", [](StringBuilder& b) { b.UpperCase(); }, "CAF\xC9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        StringBuilder sb(c.Text);
        c.Op(sb);
        EXPECT_EQ(sb.ToString(), c.Result);
    }
}

TEST(StringBuilder, RangedCallsRaiseOutsideTheText) {
    // The text has length 4, so start 3 with count 2 ends at 5 and must raise. Start 1 with count
    // 2147483647 would overflow a 32-bit sum, so the range check has to notice it without wrapping
    // to a negative end. Single-character access allows the indexes 0 to 3.
    const std::function<void(StringBuilder&)> calls[] = {
        [](StringBuilder& b) { b.Replace('a', 'b', 3, 2); },
        [](StringBuilder& b) { b.Replace('a', 'b', -1, 1); },
        [](StringBuilder& b) { b.Replace('a', 'b', 0, -1); },
        [](StringBuilder& b) { b.Replace('a', 'b', 1, 2147483647); },
        [](StringBuilder& b) { b.Replace("a", "b", 0, 5); },
        [](StringBuilder& b) { b.Replace("a", "b", -1, 0); },
        [](StringBuilder& b) { (void)b.GetChars(4); },
        [](StringBuilder& b) { (void)b.GetChars(-1); },
        [](StringBuilder& b) { b.SetChars(4, 'x'); },
    };
    for (const auto& call : calls) {
        StringBuilder sb("aaaa");
        try {
            call(sb);
            ADD_FAILURE() << "no exception";
        } catch (const ArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.Message(), "Argument out of range");
            EXPECT_STREQ(e.ClassName(), "ArgumentOutOfRangeException");
        }
        // A refused call must leave the text unchanged, so the range has to be checked before
        // anything is written.
        EXPECT_EQ(sb.ToString(), "aaaa");
    }
}

TEST(StringBuilder, ToStringRangeCountsFromOne) {
    StringBuilder sb("abcd");
    struct Case {
        int32_t Start, Length;
        const char* Result;
    };
    // A start below 1 is treated as 1 and the length is kept whole, so (-3, 2) still gives two
    // characters. A start beyond the end or a length of zero or less gives an empty text.
    const Case cases[] = {
        {1, 2, "ab"}, {0, 2, "ab"}, {-3, 2, "ab"}, {2, 2, "bc"}, {3, 10, "cd"},
        {5, 1, ""},   {2, 0, ""},   {2, -1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sb.ToString(c.Start, c.Length), c.Result) << c.Start;
    // Unlike the ranged ToString, Chars counts from zero, so index 2 is the third character.
    EXPECT_EQ(sb.Chars(2), 'c');
}

TEST(StringBuilder, EqualsComparesTextsWhateverTheModes) {
    StringBuilder a("ab");
    StringBuilder b;
    b.Append('a').Append('b');
    (void)b.ToString();  // flat
    EXPECT_FALSE(a.Equals(nullptr));
    EXPECT_TRUE(a.Equals(&b));
    EXPECT_TRUE(b.Equals(&a));
    EXPECT_TRUE(a.Equals(&a));
    // The builder was already flat, so this comparison must take in both the joined text and the
    // character added after it.
    b.Append('C');
    EXPECT_FALSE(a.Equals(&b));
    StringBuilder upper("AB");
    EXPECT_FALSE(a.Equals(&upper));
}
