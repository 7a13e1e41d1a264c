/*
 * Fixes how UTF-8, UTF-16 and raw bytes are converted, checked, cut and split, above all for
 * malformed input. Decoding, sanitizing and finding a complete length each treat bad bytes by
 * their own rule, so a sequence accepted by one may be rejected by another. Tables of byte strings
 * cover the edge cases, and one loop sends every character through an encode and decode round
 * trip. Expected texts are written as byte escapes, so the result does not depend on the encoding
 * of the source.
 */
#include "lib/StringEncodings.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

using namespace std::string_literals;

TEST(UTF8ToWide, DecodesAndRecovers) {
    struct Case {
        std::string text;
        std::u16string expected;
    };
    // A sequence that is invalid inside the text gives one U+FFFD for each bad byte, so F4 90 80
    // 80 yields four. A valid start merely cut off by the end of the text is dropped without a
    // mark. Some literals are split in two because a hex escape takes every hex digit that
    // follows: "\xE9bc" would be read as a single escape.
    const Case cases[] = {
        {"abc", u"abc"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},              // 4 bytes: a surrogate pair
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},              // U+10FFFF
        {"a\xE9" "bc", u"a\xFFFD" "bc"},                    // a Latin-1 byte swallows nothing
        {"\x80" "a", u"\xFFFD" "a"},                        // stray continuation byte
        {"\xC0\xAF", u"\xFFFD\xFFFD"},                      // overlong "/"
        {"\xED\xA0\x80", u"\xD800"},                          // encoded surrogate: its unit
        {"\xED\xA0\xBD\xED\xB8\x80", u"\xD83D\xDE00"},          // a pair stored unit by unit
        {"\xED\x7F", u"\xFFFD\x7F"},
        {"\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},  // above U+10FFFF
        {"\xE2" "A", u"\xFFFD" "A"},                        // lead byte without continuation
        {"\xEF\xBF\xBF", u"\xFFFF"},
        {"a\0b"s, u"a\0b"s},
        {"ab\xE2\x82", u"ab"},                              // unfinished last character
        {"\xF0\x9F\x98", u""},
        {"\xE2\x82\xAC\xC3", u"\u20AC"},
        {"\xFF", u"\xFFFD"},
        {"", u""},
    };
    for (const auto& c : cases) EXPECT_EQ(UTF8ToWide(c.text), c.expected) << c.text;
}

TEST(UTF8ToWide, RoundTripsEveryCodePoint) {
    std::u16string all;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogate values are no characters of their own; UTF-16 uses them in the pairs built
        // below.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (cp < 0x10000) {
            all.push_back(static_cast<char16_t>(cp));
        } else {
            // For U+1F600 the offset is F600: its upper bits give 3D and so D83D, its lower ten
            // bits give 200 and so DE00.
            all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing more than a million units.
    EXPECT_TRUE(UTF8ToWide(WideToUTF8(all)) == all);
}

TEST(LowerCaseUTF8, LowersLettersBeyondAscii) {
    EXPECT_EQ(LowerCaseUTF8("\xC3\x80\xC3\x89 ABC \xD0\x96"), "\xC3\xA0\xC3\xA9 abc \xD0\xB6");
    // The invalid byte FF comes back as EF BF BD, the UTF-8 form of U+FFFD, so the result can be
    // longer than the input.
    EXPECT_EQ(LowerCaseUTF8("A\xFF"), "a\xEF\xBF\xBD");
    // A character beyond U+FFFF stored unit by unit comes back as one 4-byte sequence.
    EXPECT_EQ(LowerCaseUTF8("\xED\xA0\xBD\xED\xB8\x80"), "\xF0\x9F\x98\x80");
}

TEST(UTF8CompleteLength, EndsOnCompleteSequences) {
    struct Case {
        std::string text;
        int32_t len, expected;
    };
    // The result is the number of bytes to keep. When the last sequence does not have exactly the
    // continuation bytes its lead asks for, it is cut off from the lead on: C3 A9 80 has one too
    // many, so nothing is left. With a stray 80 after "a", the "a" is kept.
    const Case cases[] = {
        {"abc", 3, 3},
        {"ab\xE2\x82", 4, 2},            // first two bytes of a 3-byte sequence
        {"ab\xE2\x82\xAC", 5, 5},
        {"ab\xE2\x82\xAC", 4, 2},
        {"ab\xE2\x82\xAC", 99, 5},       // Len is cut to the text
        {"ab\xE2\x82\xAC", 0, 0},
        {"ab\xE2\x82\xAC", -5, 0},
        {"a\x80", 2, 1},                 // stray continuation byte
        {"\xC3", 1, 0},
        {"a\xFF", 2, 1},
        {"\xF0\x9F\x98\x80", 4, 4},
        {"\xC3\xA9\x80", 3, 0},          // too many continuation bytes for the lead
        {"", 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UTF8CompleteLength(c.text, c.len), c.expected) << c.text << " / " << c.len;
    EXPECT_EQ(TrimIncompleteUTF8("ab\xE2\x82"), "ab");
    EXPECT_EQ(TrimIncompleteUTF8("\xE2\x82"), "");
    EXPECT_EQ(TrimIncompleteUTF8("ab\xE2\x82\xAC"), "ab\xE2\x82\xAC");
}

TEST(SanitizeUTF8, ReplacesBytesOutsideWellFormedSequences) {
    struct Case {
        std::string text;
        bool controlsToo;
        std::string expected;
    };
    // Each rejected byte becomes one replacement, so the length stays the same. This check is
    // stricter than UTF8ToWide: encoded surrogates, U+FFFE and U+FFFF are replaced as well. With
    // the controls flag a tab is replaced, while CR, LF and 7F stay.
    const Case cases[] = {
        {"a\tb c\r\n", true, "a?b?c\r\n"},
        {"a\tb c\r\n", false, "a\tb c\r\n"},
        {"\x00\x1F\x7F"s, true, "??\x7F"},
        {"\xC0\x80", false, "??"},                     // overlong
        {"\xED\xA0\x80", false, "???"},                // encoded surrogate
        {"\xEF\xBF\xBF\xEF\xBF\xBE", false, "??????"}, // U+FFFF and U+FFFE
        {"\xF4\x90\x80\x80", false, "????"},
        {"\xE0\x9F\x80", false, "???"},                // overlong 3-byte
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", false, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xE2\x82", false, "a??"},                   // cut short by the end
        {"\xE2\x82" "a", false, "??a"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SanitizedUTF8(c.text, '?', c.controlsToo), c.expected) << c.text;
        std::string inPlace = c.text;
        // The in-place form must agree with the one that returns a copy.
        SanitizeUTF8(inPlace, '?', c.controlsToo);
        EXPECT_EQ(inPlace, c.expected);
    }
}

TEST(UTF16Bytes, BothByteOrders) {
    // The literal is split because "\x00A" would be read as the single byte 0A, and the s suffix
    // keeps the zero bytes that a plain C string would end at. The flag true means high byte
    // first.
    EXPECT_EQ(UTF16BytesToWide("\x00" "A\x20\xAC"s, true), u"A\u20AC");
    EXPECT_EQ(UTF16BytesToWide("A\x00\xAC\x20"s, false), u"A\u20AC");
    EXPECT_EQ(UTF16BytesToWide("A\x00\xAC"s, false), u"A"); // odd last byte ignored
    EXPECT_EQ(UTF16BytesToWide("", true), u"");
    EXPECT_EQ(WideToUTF16Bytes(u"A\u20AC", true), "\x00" "A\x20\xAC"s);
    EXPECT_EQ(WideToUTF16Bytes(u"A\u20AC", false), "A\x00\xAC\x20"s);
}

TEST(ContainsSpecialChars, ByKind) {
    struct Case {
        std::string text;
        int32_t kind;
        bool expected;
    };
    // Kind 0 looks for bytes beyond ASCII, kind 1 for control characters and kind 2 for either;
    // any other kind tried here finds nothing.
    const Case cases[] = {
        {"abc", 0, false}, {"ab\xE9", 0, true},  {"a\tb", 0, false},
        {"a\tb", 1, true}, {"ab\xE9", 1, false}, {"a\x1F", 1, true},
        {"a\tb", 2, true}, {"ab\xE9", 2, true},  {"abc", 2, false},
        {"a\t\xE9", 3, false}, {"a\t\xE9", -1, false}, {"", 2, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ContainsSpecialChars(c.text, c.kind), c.expected) << c.text << " kind " << c.kind;
    EXPECT_TRUE(ContainsSpecialCharsW(u"ab\u20AC", 0));
    EXPECT_FALSE(ContainsSpecialCharsW(u"ab\u20AC", 1));
    EXPECT_TRUE(ContainsSpecialCharsW(u"a\n", 2));
    EXPECT_FALSE(ContainsSpecialCharsW(u"a\n\u20AC", 7));
}

TEST(LastCharPtr, PointsAtTheLastByte) {
    const std::string s = "abc";
    // The result points into the string's own storage, so a named string is needed to compare
    // addresses.
    EXPECT_EQ(LastCharPtr(s), s.data() + 2);
    EXPECT_EQ(LastCharPtr(""), nullptr);
}

TEST(SplitIntoChunks, CutsWrapsAndEscapes) {
    struct Case {
        std::string text;
        int32_t size;
        bool utf8, escape;
        std::string expected;
    };
    // A size of zero or less gives the whole text as one piece, and an empty text gives no piece
    // at all. With escaping on, a full piece that equals a Windows device name in either case gets
    // an "@" appended. When a window holds only continuation bytes there is no boundary to step
    // back to, so the piece keeps its full size.
    const Case cases[] = {
        {"abcdefghij", 4, false, false, "[abcd][efgh][ij]"},
        {"abcdefgh", 4, false, false, "[abcd][efgh]"},
        // "é" would be split after "abc": that piece ends one byte earlier,
        // and the leftover bytes all go into the last piece.
        {"abc\xC3\xA9" "defgh", 4, true, false, "[abc][\xC3\xA9" "de][fgh]"},
        {"abc\xC3\xA9" "defgh", 4, false, false, "[abc\xC3][\xA9" "def][gh]"},
        {"COM1AUX", 4, false, true, "[COM1@][AUX]"},   // the leftover piece is not escaped
        {"nul1", 3, false, true, "[nul@][1]"},
        {"\x80\x80\x80\x80\x80", 2, true, false, "[\x80\x80][\x80\x80][\x80]"},
        {"abc", 0, false, false, "[abc]"},
        {"abc", -3, true, true, "[abc]"},
        {"", 4, false, false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitIntoChunks(c.text, "[", "]", c.size, c.utf8, c.escape), c.expected)
            << c.text << " / " << c.size;
}

} // namespace
} // namespace corvane
