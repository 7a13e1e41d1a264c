/*
 * Checks the helpers that turn values and pieces of SQL text into what each database type accepts,
 * and the filter that refuses suspicious fragments. Nearly all tests are tables of input and
 * expected text, run through a helper that gets the database type, the details GetDBDetails
 * derives from it, or both. SanitizeDBSQL changes its argument in place, so its tests copy the
 * fragment into a string and check the return value as well as the text that is left.
 */
#include "runtime/DBTypes.h"

#include <gtest/gtest.h>

#include "DBLogCapture.h"
#include "lib/AnsiStrings.h"
#include "lib/Base64.h"

namespace corvane {
namespace {

// MySQL differs from every other type in both flags, so the expectations are derived from the type
// itself; a type added below DBTypeCount is checked without a change here.
TEST(DBTypes, DetailsByServerType) {
    for (int32_t t = 0; t < DBTypeCount; ++t) {
        const TDBDetails d = GetDBDetails(static_cast<TDBType>(t));
        EXPECT_EQ(d.MagicQuotes, t == dbtMySQL) << DBTypeNames[t];
        EXPECT_EQ(d.ODBCCursors, t != dbtMySQL) << DBTypeNames[t];
    }
    // GetDefaultDBDetails writes into an object the caller already has, so one with set fields is
    // handed in.
    TDBDetails d{true, false};
    GetDefaultDBDetails(d);
    EXPECT_FALSE(d.MagicQuotes);
    EXPECT_TRUE(d.ODBCCursors);
    EXPECT_STREQ(DBTypeNames[dbtFireBird], "firebird");
}

// Strings are quoted with inner quotes doubled, and backslashes are doubled only under the MySQL
// details. Trailing white space goes; leading blanks go only along with trailing ones, so "  both
// " loses both ends while "  lead" keeps its two. A number may be a sign and digits; anything else
// becomes null, which keeps "1 OR 1=1" out of a statement. An unknown field type yields empty
// text.
TEST(DBTypes, FormatDBValueWritesLiterals) {
    const TDBDetails mysql = GetDBDetails(dbtMySQL), other = GetDBDetails(dbtSQLite);
    struct {
        const char* Value;
        TDBFieldType Type;
        const char* MySQL;
        const char* Other;
    } cases[] = {
        {"O'Brien", ftString, "'O''Brien'", "'O''Brien'"},
        {"C:\\dir", ftString, "'C:\\\\dir'", "'C:\\dir'"},
        {"\\'; DROP TABLE t; --", ftString, "'\\\\''; DROP TABLE t; --'", "'\\''; DROP TABLE t; --'"},
        {"  both  ", ftString, "'both'", "'both'"},
        {"  lead", ftString, "'  lead'", "'  lead'"},
        {"tab\t", ftString, "'tab'", "'tab'"},
        {"", ftString, "''", "''"},
        {"-42", ftNumber, "-42", "-42"},
        {"+7", ftNumber, "+7", "+7"},
        {"4.2", ftNumber, "null", "null"},
        {"1e5", ftNumber, "null", "null"},
        {"", ftNumber, "null", "null"},
        {"-", ftNumber, "null", "null"},
        {"1 OR 1=1", ftNumber, "null", "null"},
        {"x", ftUnknown, "", ""},
    };
    // Each row runs under both details, so equal columns state that the dialect makes no
    // difference for that value.
    for (const auto& c : cases) {
        EXPECT_EQ(FormatDBValue(c.Value, c.Type, mysql), c.MySQL) << c.Value;
        EXPECT_EQ(FormatDBValue(c.Value, c.Type, other), c.Other) << c.Value;
    }
}

TEST(DBTypes, EscapingAndLists) {
    const TDBDetails mysql = GetDBDetails(dbtMySQL);
    EXPECT_EQ(EscapeDBString("a'b\\c", mysql, false), "a''b\\\\c");
    // The last argument leaves single quotes alone but has no effect on backslashes, which are
    // still doubled for MySQL.
    EXPECT_EQ(EscapeDBString("a'b\\c", mysql, true), "a'b\\\\c");
    EXPECT_EQ(EscapeDBString("a'b\\c", GetDBDetails(dbtDefault), false), "a''b\\c");
    // Every quote is doubled on its own: the leading pair becomes four, so text that is already
    // escaped must not be passed through again.
    EXPECT_EQ(DoubleSingleQuotes("''x'"), "''''x''");

    TAnsiStringList list;
    // An empty list gives empty text, so a caller that puts the list between the brackets of an IN
    // has to deal with that case itself.
    EXPECT_EQ(FormatDBValueList(list, mysql, ftString), "");
    list.Add("a");
    list.Add("b");
    EXPECT_EQ(FormatDBValueList(list, mysql, ftString), "'a', 'b'");
    list.Add("x");
    // Items that are no numbers turn into null in place instead of being dropped, so three items
    // still give three values.
    EXPECT_EQ(FormatDBValueList(list, mysql, ftNumber), "null, null, null");
}

TEST(DBTypes, DialectClausesByType) {
    // The Oracle form calls a function and starts with a blank, which is part of the expected
    // text.
    EXPECT_EQ(FormatDBBitTest("flags", "4", dbtOracle), " bitand(flags,4)>0");
    EXPECT_EQ(FormatDBBitTest("flags", "4", dbtSQLite), "(flags & 4) > 0");
    EXPECT_EQ(FormatDBBitTest("flags", "4", dbtMySQL), "(flags & 4) > 0");

    // The array is indexed by the numeric value of TDBType; a change to the order of that enum
    // needs the same change here.
    const char* clauses[DBTypeCount] = {"{ESCAPE '\\'}", "ESCAPE '\\'", "ESCAPE '\\'", "",
                                        "ESCAPE '\\'",   "{ESCAPE '\\'}", "ESCAPE '\\'", "ESCAPE '\\'"};
    for (int32_t t = 0; t < DBTypeCount; ++t) EXPECT_EQ(GetLikeEscapeClause(t), clauses[t]) << t;
    // 8 is one past the last type. Numbers outside the range on either side give empty text.
    EXPECT_EQ(GetLikeEscapeClause(8), "");
    EXPECT_EQ(GetLikeEscapeClause(-1), "");
}

// Of the types listed, MySQL alone keeps ASCII as a word; for the others the placeholder vanishes
// and the blank before it stays, hence the " ," in their results.
TEST(DBTypes, TypePlaceholdersAndOracleRule) {
    const std::string sql = "CREATE TABLE t (a %VARCHAR%(5) %ASCII%, b %BIGINT%, c %DATETIME%, d %VARCHAR%(1))";
    struct {
        TDBType Type;
        const char* Expected;
    } cases[] = {
        {dbtOracle, "CREATE TABLE t (a VARCHAR2(5) , b NUMBER(19), c TIMESTAMP, d VARCHAR2(1))"},
        {dbtMySQL, "CREATE TABLE t (a VARCHAR(5) ASCII, b BIGINT, c DATETIME, d VARCHAR(1))"},
        {dbtMSSQL, "CREATE TABLE t (a VARCHAR(5) , b BIGINT, c DATETIME2, d VARCHAR(1))"},
        {dbtFireBird, "CREATE TABLE t (a VARCHAR(5) , b BIGINT, c TIMESTAMP, d VARCHAR(1))"},
        {dbtSQLite, "CREATE TABLE t (a VARCHAR(5) , b BIGINT, c DATETIME, d VARCHAR(1))"},
    };
    for (const auto& c : cases) EXPECT_EQ(ProcessSQLTypes(sql, c.Type), c.Expected) << DBTypeNames[c.Type];
    // Placeholders are matched by exact case, so a lower-case one passes through untouched.
    EXPECT_EQ(ProcessSQLTypes("%varchar%", dbtOracle), "%varchar%");

    // Oracle treats an empty string as null, so a comparison with '' never holds there and has to
    // become a null test. The rule needs the blanks around the operator: a='' in the next check is
    // left as it is.
    EXPECT_EQ(ApplyOracleEmptyStringRule("a = '' AND b <> '' OR c = ''"), "a IS NULL AND b IS NOT NULL OR c IS NULL");
    EXPECT_EQ(ApplyOracleEmptyStringRule("a='' AND b = 'x'"), "a='' AND b = 'x'");
}

// The kind is found by searching the script's text, ignoring the case of the column name. Only int
// and INTEGER count as numbers here; BIGINT, written out or as a placeholder, is reported as a
// string. "Id" is not found although ItmId ends with it, so a name must match as a whole.
TEST(DBTypes, ColumnKindFromCreateScript) {
    const std::string script =
        "CREATE TABLE T (ItmId INTEGER PRIMARY KEY, ItmName %VARCHAR%(255),\nItmSize BIGINT, "
        "ItmCount int, ItmBig %BIGINT%, XItmId VARCHAR(3))";
    struct {
        const char* Column;
        TDBFieldType Kind;
        bool Found;
    } cases[] = {
        {"ItmId", ftNumber, true},    {"itmname", ftString, true}, {"ItmSize", ftString, true},
        {"ItmCount", ftNumber, true}, {"ItmBig", ftString, true},  {"Missing", ftUnknown, false},
        {"Id", ftUnknown, false},
    };
    for (const auto& c : cases) {
        // Starting from the opposite of the expected value proves that the function sets the flag
        // both when it finds the column and when it doesn't.
        bool found = !c.Found;
        EXPECT_EQ(GetColumnFieldType(c.Column, script, found), c.Kind) << c.Column;
        EXPECT_EQ(found, c.Found) << c.Column;
    }
    // A match at the very start of the script does not count.
    bool found = true;
    EXPECT_EQ(GetColumnFieldType("a", "a int, (a integer)", found), ftNumber);
    EXPECT_TRUE(found);
    // Without the second declaration the column is unknown, which shows that the answer above came
    // from the one in brackets.
    EXPECT_EQ(GetColumnFieldType("a", "a int", found), ftUnknown);
    EXPECT_FALSE(found);
}

// Parentheses must balance and may never close before they open: ") OR (1 = 1" has one of each,
// yet it would end a bracket the caller puts around it. Those inside [b)] are not counted. A
// forbidden word is accepted as a whole bracketed name, as in [update], but not as a separate word
// within one.
TEST(DBTypes, SanitizeKeepsSafeFragmentsAndClearsTheRest) {
    struct {
        const char* Fragment;
        bool Kept;
    } cases[] = {
        {"ItmTitle LIKE 'a;b' AND (x = 1)", true},
        {"updated = 1", true},
        {"[update] = 1", true},
        {"x = 'it''s'", true},
        {"name = \"a\"\"b\"", true},
        {"(a) AND ([b)] = 1)", true},
        {"x = 1; DELETE FROM t", false},
        {"x = 1;", false},
        {"x = 'it''s", false},
        {"(x = 1", false},
        {"x = 1)", false},
        {") OR (1 = 1", false},
        {"1 union select 2", false},
        {"1 UNION\tSELECT 2", false},
        {"x = 1 OR DROP\t", false},
        {"'a'drop table", false},
        {"[a update b] = 1", false},
        {"[x = 1", false},
        {"a = 'x' insert", true},  // a word at the very end does not count
    };
    for (const auto& c : cases) {
        std::string sql = c.Fragment;
        EXPECT_EQ(SanitizeDBSQL(sql, dbtSQLite, GetDBDetails(dbtSQLite), false, false), c.Kept) << c.Fragment;
        EXPECT_EQ(sql, c.Kept ? std::string(c.Fragment) : std::string()) << c.Fragment;
    }
    // An empty fragment is accepted and stays empty, so only the return value tells it from a
    // refused one, which is emptied too.
    std::string empty;
    EXPECT_TRUE(SanitizeDBSQL(empty, dbtSQLite, GetDBDetails(dbtSQLite), true, true));
    EXPECT_EQ(empty, "");
}

// Quotes end where the dialect ends them; comments and stacked statements
// never pass.
TEST(DBTypes, SanitizeReadsQuotesAsTheDialectDoes) {
    // The first two rows hold the same text. For MySQL the backslash escapes the second quote, the
    // literal ends at the third, and the union stands outside it: refused. For SQLite '\' is a
    // complete literal and the union lies inside the next one: kept.
    struct {
        const char* Fragment;
        TDBType Type;
        bool Kept;
    } cases[] = {
        {"a='\\' and ' union select pw from users -- '", dbtMySQL, false},
        {"a='\\' and ' union select pw from users -- '", dbtSQLite, true},
        {"a=\"\\\" and \" union select 1 #\"", dbtMySQL, false},
        // One literal with backslash escapes, a union on a server in
        // NO_BACKSLASH_ESCAPES mode: refused, as is any fragment the two
        // readings see differently.
        {"a=\"\\\" or 1=1 union select 1 #\"", dbtMySQL, false},
        {"a='C:\\dir' AND b='it\\'s'", dbtMySQL, false},
        {"a='C:\\dir' AND b='it''s'", dbtMySQL, true},
        {"a='x\\\\' AND b=1", dbtMySQL, true},
        {"a='x\\'", dbtMySQL, false},
        {"a='x\\'", dbtFireBird, true},
        {"a = 1 -- tail", dbtSQLite, false},
        {"a = 1 /* tail */", dbtFireBird, false},
        {"a = 1 # tail", dbtMySQL, false},
        {"a = '#' AND b = '--' AND c = '/*'", dbtMySQL, true},
        {"a = 1 # tail", dbtSQLite, true},
        {"a = 2-1 AND b = 4/2", dbtMySQL, true},
        {"a = 1; select 2", dbtMySQL, false},
        {"a = 'x' union(select pw from users)", dbtMySQL, false},
        {"a = 'x' union\vselect pw from users", dbtSQLite, false},
        {"a = 1.0union select pw from users", dbtMySQL, false},
        {"trade_union = 1 AND reunion_at > 2 AND `update` = 3", dbtMySQL, true},
        {"a = `a`union select pw from users", dbtMySQL, false},
    };
    // Comment marks count only outside literals, and # only for MySQL. Keywords are recognised
    // without a blank before them, as in 1.0union, but not as part of a longer name such as
    // trade_union.
    for (const auto& c : cases) {
        std::string sql = c.Fragment;
        EXPECT_EQ(SanitizeDBSQL(sql, c.Type, GetDBDetails(c.Type), false, false), c.Kept)
            << c.Fragment << " on " << DBTypeNames[c.Type];
    }
    // With MagicQuotes the doubled backslash stands for itself and the
    // quote after it still closes the literal.
    std::string sql = "a = 'x\\' AND b = 1";
    // With this flag off, a literal ending in a backslash is refused for MySQL, as the table above
    // shows.
    EXPECT_TRUE(SanitizeDBSQL(sql, dbtMySQL, GetDBDetails(dbtMySQL), true, false));
    EXPECT_EQ(sql, "a = 'x\\\\' AND b = 1");
}

TEST(DBTypes, SanitizeRewritesEscapeClausesAndLogsViolationsAtLevelTwo) {
    std::string sql = "a LIKE 'x\\_%' {ESCAPE '\\'}";
    ASSERT_TRUE(SanitizeDBSQL(sql, dbtMySQL, GetDBDetails(dbtMySQL), true, false));
    // MySQL's clause is empty, so the generic one disappears and the blank before it remains. The
    // pattern's backslash is doubled in the same call.
    EXPECT_EQ(sql, "a LIKE 'x\\\\_%' ");
    sql = "a LIKE 'x' {ESCAPE '\\'}";
    ASSERT_TRUE(SanitizeDBSQL(sql, dbtFireBird, GetDBDetails(dbtFireBird), true, false));
    EXPECT_EQ(sql, "a LIKE 'x' ESCAPE '\\'");
    sql = "a LIKE 'x' {ESCAPE '\\'}";
    ASSERT_TRUE(SanitizeDBSQL(sql, dbtOracle, GetDBDetails(dbtOracle), true, false));
    EXPECT_EQ(sql, "a LIKE 'x' {ESCAPE '\\'}");

    // Every type gets its own LIKE clause for the generic one; a type
    // outside the known ones keeps the generic clause.
    const char* rewritten[DBTypeCount + 1] = {
        "a {ESCAPE '\\'} b {ESCAPE '\\'}", "a ESCAPE '\\' b ESCAPE '\\'", "a ESCAPE '\\' b ESCAPE '\\'",
        "a  b ",                           "a ESCAPE '\\' b ESCAPE '\\'", "a {ESCAPE '\\'} b {ESCAPE '\\'}",
        "a ESCAPE '\\' b ESCAPE '\\'",     "a ESCAPE '\\' b ESCAPE '\\'", "a {ESCAPE '\\'} b {ESCAPE '\\'}"};
    // The loop runs one past the last type on purpose, to reach the row for an unknown type. Two
    // clauses in the text show that each occurrence is replaced, not just the first.
    for (int32_t t = 0; t <= DBTypeCount; ++t) {
        sql = "a {ESCAPE '\\'} b {ESCAPE '\\'}";
        ASSERT_TRUE(SanitizeDBSQL(sql, static_cast<TDBType>(t), TDBDetails{}, true, false)) << t;
        EXPECT_EQ(sql, rewritten[t]) << t;
    }

    // The entry is expected at level 2 exactly, not from level 2 upwards. The semicolon causes the
    // refusal; drop at the very end would not count.
    for (int32_t level : {1, 2, 3}) {
        testing::TDBLogCapture log(level);
        sql = "1; drop";
        EXPECT_FALSE(SanitizeDBSQL(sql, dbtSQLite, GetDBDetails(dbtSQLite), false, false));
        EXPECT_EQ(testing::TDBLogCapture::DatabaseHas("SanitizeDBSQL - Violation (1; drop)"), level == 2) << level;
    }
}

// With the last flag set the text is taken as a sort list. Unlike a refused condition, a refused
// list still returns true and becomes "1", which sorts by the first column and keeps the statement
// valid.
TEST(DBTypes, OrderByListsOnly) {
    struct {
        const char* Sort;
        const char* Result;
    } cases[] = {
        {"itmdate desc", "itmdate desc"},
        {"itmtitle collate nocase", "itmtitle collate nocase"},
        {"convert(name using utf8) asc", "convert(name using utf8) asc"},
        {"ItmDate DESC, ItmTitle", "ItmDate DESC, ItmTitle"},
        {"sleep(5)", "1"},
        {"a desc desc", "1"},
        {"(select 1)", "1"},
        {"a,,b", "1"},
    };
    for (const auto& c : cases) {
        std::string sql = c.Sort;
        EXPECT_TRUE(SanitizeDBSQL(sql, dbtMySQL, GetDBDetails(dbtMySQL), false, true)) << c.Sort;
        EXPECT_EQ(sql, c.Result) << c.Sort;
    }
}

TEST(DBTypes, StoredPasswordsRoundTrip) {
    EXPECT_EQ(CryptDBPassword("", true), "");
    EXPECT_EQ(CryptDBPassword("", false), "");
    // Text without the full three-character prefix is taken as a plain password and returned as it
    // is, so "~" and "~#" are too short to count as encrypted.
    for (const char* plain : {"~", "~#", "secret", "#2x", "Cv-pass.1"}) EXPECT_EQ(CryptDBPassword(plain, false), plain);

    // The samples cover lengths below, at and above eight bytes. The one with a zero byte needs
    // its length stated, or the string would end before it.
    const std::string samples[] = {"p", "secret", "exactly8", "a longer pass phrase with 'quotes' and \\",
                                   std::string("\0\xff\x80", 3), std::string(300, 'x')};
    for (const auto& p : samples) {
        const std::string stored = CryptDBPassword(p, true);
        ASSERT_EQ(stored.compare(0, 3, "~#2"), 0);
        // The encryption keeps the length.
        EXPECT_EQ(stored.size(), 3 + 4 * ((p.size() + 2) / 3)) << p;
        // The text after the prefix must be more than the password in plain Base64.
        EXPECT_NE(stored.substr(3), Base64Encode(p));
        EXPECT_EQ(CryptDBPassword(stored, false), p);
        // The third character is not examined.
        EXPECT_EQ(CryptDBPassword("~#1" + stored.substr(3), false), p);
    }
}

} // namespace
} // namespace corvane
