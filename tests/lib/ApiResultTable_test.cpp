/*
 * Pins down a text table: a first line of names separated by "&", then records whose
 * percent-encoded tokens belong to those names by position. The header index is built first, and
 * the by-name getter and setter then need it along with a single record line. Replacing by
 * position works without an index. The tests run through rows of inputs and expected texts, and a
 * failing row prints its input and lets the next rows run.
 */
#include "lib/ApiResultTable.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Flattens an index into "name:column " pairs, so one string comparison covers order, letter case
// and column numbers. The blank after the last pair is part of the expected texts.
std::string Names(const THeaderIndexList& h) {
    std::string out;
    for (const auto& e : h) out += e.FieldName + ":" + std::to_string(e.Column) + " ";
    return out;
}

TEST(ApiResultTable, HeaderIndexLowerCasesNamesAndStopsAtAnEmptyName) {
    // An empty name ends the index even when more names follow: "a&&b&" gives just a, and a name
    // made of blanks counts as empty too. The last name needs no "&" after it, and a bare line
    // feed ends the header as well as a full line break does.
    struct {
        const char* Text;
        const char* Index;
    } cases[] = {
        {"FDR_ID&FdrType&Fdr_Default&\r\nrow&", "fdr_id:0 fdrtype:1 fdr_default:2 "},
        {"FDR_ID&FdrType&Fdr_Default&\nrow&", "fdr_id:0 fdrtype:1 fdr_default:2 "},
        {"a&b", "a:0 b:1 "},
        {"a&&b&", "a:0 "},
        {"&a&b&", ""},
        {"", ""},
        {"  One&Two&  \r\n", "one:0 two:1 "},
        {" a & b &\r\nx&y&\r\n", "a:0 b:1 "},
        {"a& &b&", "a:0 "},
    };
    for (const auto& c : cases) {
        THeaderIndexList h;
        BuildHeaderIndexList(c.Text, h);
        EXPECT_EQ(Names(h), c.Index) << c.Text;
    }
}

TEST(ApiResultTable, ParseResultHeaderDropsTheHeaderAndEndsTheRestWithALineBreak) {
    struct {
        const char* Text;
        bool Keep;
        const char* Rest;
        // False when the header yields no name, as with "&" alone; the header line is still
        // removed from the text in that case.
        bool Result;
    } cases[] = {
        {"A&B&\r\n", false, "", true},
        {"A&B&", false, "", true},
        {"A&B&\r\nx&y&", false, "x&y&\r\n", true},
        {"A&B&\nx&y&\n", false, "x&y&\n", true},
        {"A&B&\r\nx&y&", true, "A&B&\r\nx&y&", true},
        {"&\r\nx&", false, "x&\r\n", false},
    };
    for (const auto& c : cases) {
        std::string text = c.Text;
        THeaderIndexList h;
        // The text is changed in place, so the next check reads what this call left. Without Keep,
        // "x&y&" gains a line break while "x&y&\n" stays as it is; with Keep nothing is added.
        EXPECT_EQ(ParseResultHeader(text, h, c.Keep), c.Result) << c.Text;
        EXPECT_EQ(text, c.Rest) << c.Text;
    }
}

TEST(ApiResultTable, GetResultFieldDecodesByNameWithoutRegardToCase) {
    THeaderIndexList h;
    BuildHeaderIndexList("FDR_ID&FdrType&Note&Missing&\r\n", h);
    // "+" decodes to a blank and %u00e9 to the two UTF-8 bytes C3 A9. The encoded blank at the end
    // survives, so trimming has to come before decoding.
    const std::string line = "Old%20Friends%5CSchool&C&a%26b+c%u00e9%20&";
    EXPECT_EQ(GetResultField(line, "Fdr_id", h), "Old Friends\\School");
    EXPECT_EQ(GetResultField(line, "FDRTYPE", h), "C");
    EXPECT_EQ(GetResultField(line, "note", h), "a&b c\xC3\xA9 ");
    EXPECT_EQ(GetResultField(line, "Missing", h), "");   // the record is short
    EXPECT_EQ(GetResultField(line, "Unknown", h), "");
    // Unencoded blanks at the ends of a value are trimmed away.
    EXPECT_EQ(GetResultField("  x  &y&", "fdr_id", h), "x");
}

TEST(ApiResultTable, SetResultFieldRebuildsOneTokenPerHeaderField) {
    THeaderIndexList h;
    BuildHeaderIndexList("a&b&c&", h);
    struct {
        const char* Line;
        const char* Name;
        const char* Value;
        const char* After;
        // The line is rebuilt to the width of the header: with three names, "1&" is filled up to
        // "1&&z&" and the tokens 4 and 5 of a longer record are dropped. An unknown name leaves
        // the line untouched.
        bool Found;
    } cases[] = {
        {"1&2&3&", "B", "x & y", "1&x%20%26%20y&3&", true},
        {"1&2&3&4&5&", "c", "", "1&2&&", true},
        {"1&", "c", "z", "1&&z&", true},
        {"1&2&3&", "d", "z", "1&2&3&", false},
    };
    for (const auto& c : cases) {
        std::string line = c.Line;
        EXPECT_EQ(SetResultField(line, c.Name, c.Value, h), c.Found) << c.Line;
        EXPECT_EQ(line, c.After) << c.Line;
    }
    // A value written with SetResultField reads back unchanged.
    std::string line = "1&2&3&";
    // Each of these signs has a meaning in the encoded form: a raw "&" would end the token and a
    // raw "+" would read back as a blank.
    SetResultField(line, "a", "50% & more+", h);
    EXPECT_EQ(GetResultField(line, "a", h), "50% & more+");
}

TEST(ApiResultTable, ReplaceResultTokenReplacesByPosition) {
    struct {
        const char* Line;
        // Counted from zero. A position past the end appends one token and doesn't fill the gap,
        // so 3 on "a&b&" gives "a&b&X&".
        int32_t N;
        const char* Value;
        const char* After;
    } cases[] = {
        {"a&b&c&", 0, "X Y", "X%20Y&b&c&"},
        {"a&b&c&", 1, "X", "a&X&c&"},
        {"a&b&c&", 2, "X", "a&b&X&"},
        {"a&b&", 3, "X", "a&b&X&"},
        // A line of one unterminated token is that token: replaced whole, not
        // kept behind the new value.
        {"abc", 0, "X", "X"},
    };
    for (const auto& c : cases) {
        std::string line = c.Line;
        ReplaceResultToken(line, c.N, c.Value);
        EXPECT_EQ(line, c.After) << c.Line << " " << c.N;
    }
}

} // namespace
} // namespace corvane
