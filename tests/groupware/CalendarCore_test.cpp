/*
 * Checks the groupware core from outside: how it builds and quotes SQL, how it reads row text into
 * typed columns, and how it makes item ids and hashes. Most tests walk a table of cases, and
 * RunBuilder sends each builder row to the function it names, once per database. Where two routes
 * must agree, such as pairs against row text or bound values against statement text, one route
 * serves as the model for the other. The database type and the id clock are shared by the whole
 * process, so a test sets them before the calls that depend on them and the fixture clears them
 * afterwards. The id tests freeze the clock, or start peer processes, to crowd many ids into one
 * tick.
 */
#include "groupware/CalendarCore.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "platform/DateTime.h"
#include "runtime/StructureUnit.h"
#include "support/ChildProcess.h"
#include "support/TestZone.h"

namespace corvane {
namespace {

// Quoting follows the database the groupware writes to; each test names it.
class CalendarCoreTest : public ::testing::Test {
protected:
    // Both settings outlive a single test. Left in place, a reported database type would hide the
    // configured string from the next test, and a frozen clock would put its ids in an old tick.
    void TearDown() override {
        ResetGroupwareDBType();
        SetItemIDClock(nullptr);
    }
    // Reports a type the way a connection would, which from then on beats the configured
    // connection string. QuoteSQLString and the builders take no database argument, so this has to
    // run before they are called.
    static void UseSQLite() { SetGroupwareDBType(dbtSQLite, GetDBDetails(dbtSQLite)); }
    // MariaDB goes by the dbtMySQL type. Its details have MagicQuotes on, which is what doubles
    // backslashes in literals.
    static void UseMariaDB() { SetGroupwareDBType(dbtMySQL, GetDBDetails(dbtMySQL)); }
};

// The same statement, text and bound values.
void ExpectSameInsert(const TRowInsert& Got, const TRowInsert& Want) {
    // BoundSQL has a ? for each bound value, while Text() is the full statement with the values
    // written in. Both are compared because equal texts could still split differently into bound
    // and written values.
    EXPECT_EQ(Got.BoundSQL, Want.BoundSQL);
    EXPECT_EQ(Got.Text(), Want.Text());
    // A fatal check, since the loop indexes Got.Bound by the size of Want.Bound. It leaves only
    // this helper; the calling test goes on.
    ASSERT_EQ(Got.Bound.size(), Want.Bound.size());
    for (size_t k = 0; k < Want.Bound.size(); ++k) {
        // IsText says which of Int and Text counts, but both are compared, so the member not in
        // use has to match as well.
        EXPECT_EQ(Got.Bound[k].IsText, Want.Bound[k].IsText);
        EXPECT_EQ(Got.Bound[k].Int, Want.Bound[k].Int);
        EXPECT_EQ(Got.Bound[k].Text, Want.Bound[k].Text);
    }
}

// ---- Builders -------------------------------------------------------------------------

enum class TBuilder { InsertOrUpdate, Quote, SetClause, ValuesClause, AddToSet, MissingColumns, AndClause };

// One flat row shape serves every builder, so the meaning of a field depends on Builder, and
// RunBuilder decides which fields are read. Fields a builder does not use are left as empty
// strings.
struct TBuilderCase {
    const char* Name;
    TBuilder Builder;
    const char* Text;    // row text, value, SQL, column list or condition
    // For InsertOrUpdate this must not be empty: an empty id makes the builder generate one, and
    // the expected text could not name it.
    const char* ID;      // id (in) for InsertOrUpdate
    const char* Table;
    const char* IDColumn;
    const char* Extra;   // extra text, assignment or SELECT template
    bool Flag;           // force insert, or a bare And clause
    // Text added after the id condition, so it brings its own leading blank and And. Only
    // InsertOrUpdate reads it.
    const char* Where;
    const char* SQLite;  // expected under SQLite details
    const char* MariaDB; // expected under MariaDB details (backslashes doubled)
};

const TBuilderCase BuilderCases[] = {
    {"insert quotes a quote, keeps a backslash on SQLite, doubles it on MariaDB", TBuilder::InsertOrUpdate,
     "ItmTitle=O%27Brien%5C&ItmCompany=a%5C%27b&", "c1", "ContactItem", "ITM_ID", "", true, "",
     "Insert Into ContactItem (ItmTitle,ItmCompany,ITM_ID) VALUES ('O''Brien\\','a\\''b','c1')",
     "Insert Into ContactItem (ItmTitle,ItmCompany,ITM_ID) VALUES ('O''Brien\\\\','a\\\\''b','c1')"},
    {"a percent sign and format directives reach the literal as they are", TBuilder::InsertOrUpdate,
     "ItmTitle=100%25%20%25s%25d%25n&", "c2", "ContactItem", "ITM_ID", "", true, "",
     "Insert Into ContactItem (ItmTitle,ITM_ID) VALUES ('100% %s%d%n','c2')",
     "Insert Into ContactItem (ItmTitle,ITM_ID) VALUES ('100% %s%d%n','c2')"},
    {"control bytes inside stay; a value ending in one is trimmed at both ends", TBuilder::InsertOrUpdate,
     "ItmTitle=a%09b%0D%0Ac&ItmCompany=%20x%01&", "c3", "ContactItem", "ITM_ID", "", true, "",
     "Insert Into ContactItem (ItmTitle,ItmCompany,ITM_ID) VALUES ('a\tb\r\nc','x','c3')",
     "Insert Into ContactItem (ItmTitle,ItmCompany,ITM_ID) VALUES ('a\tb\r\nc','x','c3')"},
    {"update escapes the id and keeps the where suffix", TBuilder::InsertOrUpdate, "ItmTitle=T%5C%27&",
     "it'\\d", "ContactItem", "ITM_ID", "", false, " And ITMGRP_ID = 'g'",
     "Update ContactItem Set ItmTitle='T\\''' Where ITM_ID = 'it''\\d' And ITMGRP_ID = 'g'",
     "Update ContactItem Set ItmTitle='T\\\\''' Where ITM_ID = 'it''\\\\d' And ITMGRP_ID = 'g'"},
    {"update with nothing declared to write is empty", TBuilder::InsertOrUpdate, "Nonsense=1&ItmFolder=x&", "c4",
     "ContactItem", "ITM_ID", "NoColumn=2&", false, "", "", ""},
    {"row text cannot set key, folder, stamp or lock columns; extra text can", TBuilder::InsertOrUpdate,
     "ITMGRP_ID=evil&ItmFolder=Other&Itm_Modified=1&ITMLOCKOWN_ID=me&ItmTitle=t&", "c5", "ContactItem", "ITM_ID",
     "ItmFolder=Contacts&", false, "",
     "Update ContactItem Set ItmTitle='t',ItmFolder='Contacts' Where ITM_ID = 'c5'",
     "Update ContactItem Set ItmTitle='t',ItmFolder='Contacts' Where ITM_ID = 'c5'"},
    {"a column given twice is written once: the first row value, unless the extra text sets it",
     TBuilder::InsertOrUpdate, "ItmTitle=first&itmtitle=second&ItmCompany=row&", "c6", "ContactItem", "ITM_ID",
     "ItmCompany=code&ItmCompany=later&", false, "",
     "Update ContactItem Set ItmTitle='first',ItmCompany='code' Where ITM_ID = 'c6'",
     "Update ContactItem Set ItmTitle='first',ItmCompany='code' Where ITM_ID = 'c6'"},
    {"names that are no plain identifier never reach the SQL", TBuilder::InsertOrUpdate,
     "ItmTitle text DEFAULT '',=x&ItmTitle)=y&ItmCompany=ok&", "c7", "ContactItem", "ITM_ID", "", false, "",
     "Update ContactItem Set ItmCompany='ok' Where ITM_ID = 'c7'",
     "Update ContactItem Set ItmCompany='ok' Where ITM_ID = 'c7'"},
    {"the given id beats an id pair in the extra text", TBuilder::InsertOrUpdate, "", "right", "TagLinks", "TGL_ID",
     "TGL_ID=wrong&TGLITM_ID=i%27&TGLTAG_ID=t&", true, "",
     "Insert Into TagLinks (TGL_ID,TGLITM_ID,TGLTAG_ID) VALUES ('right','i''','t')",
     "Insert Into TagLinks (TGL_ID,TGLITM_ID,TGLTAG_ID) VALUES ('right','i''','t')"},
    {"integers are 64-bit and in plain decimal; only a rights mask wraps to 32 bits", TBuilder::InsertOrUpdate,
     "FrtRight=2147483651&FrtEmail=a%40b&", "r1", "FolderRights", "FRT_ID", "", true, "",
     "Insert Into FolderRights (FrtRight,FrtEmail,FRT_ID) VALUES (-2147483645,'a@b','r1')",
     "Insert Into FolderRights (FrtRight,FrtEmail,FRT_ID) VALUES (-2147483645,'a@b','r1')"},
    {"a stamp past 2^31 stays positive", TBuilder::InsertOrUpdate, "ItmTitle=x&", "c8", "ContactItem", "ITM_ID",
     "Itm_Created=4102444800&Itm_Modified=%2B0042&Itm_EditCounter=-007&", false, "",
     "Update ContactItem Set ItmTitle='x',Itm_Created=4102444800,Itm_Modified=42,Itm_EditCounter=-7 Where ITM_ID = "
     "'c8'",
     "Update ContactItem Set ItmTitle='x',Itm_Created=4102444800,Itm_Modified=42,Itm_EditCounter=-7 Where ITM_ID = "
     "'c8'"},
    {"a non-number in an integer column is null", TBuilder::InsertOrUpdate, "FrtRight=1%3B%20drop&", "r2",
     "FolderRights", "FRT_ID", "", false, "", "Update FolderRights Set FrtRight=null Where FRT_ID = 'r2'",
     "Update FolderRights Set FrtRight=null Where FRT_ID = 'r2'"},

    {"quote: quote, backslash, percent and control bytes", TBuilder::Quote, "it's\\%s\x01\n", "", "", "", "", false,
     "", "'it''s\\%s\x01\n'", "'it''s\\\\%s\x01\n'"},
    {"quote: a backslash before a quote cannot end the literal", TBuilder::Quote, "\\' or 1=1 --", "", "", "", "",
     false, "", "'\\'' or 1=1 --'", "'\\\\'' or 1=1 --'"},
    {"set clause", TBuilder::SetClause, "ItmTitle=a%5Cb%25&FrtRight=5&", "", "", "", "", false, "",
     "ItmTitle='a\\b%',FrtRight=5", "ItmTitle='a\\\\b%',FrtRight=5"},
    {"values clause", TBuilder::ValuesClause, "ItmTitle=%27%5C&FrtRight=x&", "", "", "", "", false, "",
     "(ItmTitle,FrtRight) VALUES ('''\\',null)", "(ItmTitle,FrtRight) VALUES ('''\\\\',null)"},
    {"values clause of nothing", TBuilder::ValuesClause, "", "", "", "", "", false, "", "", ""},

    {"add to set: capitals", TBuilder::AddToSet, "UPDATE Event SET a=1", "", "", "", "b=b+1", false, "",
     "UPDATE Event SET b=b+1,a=1", "UPDATE Event SET b=b+1,a=1"},
    {"add to set: leading blanks before update", TBuilder::AddToSet, "  update   T Set x='%s'", "", "", "", "n=2",
     false, "", "  update   T Set n=2,x='%s'", "  update   T Set n=2,x='%s'"},
    {"add to set: an insert is unchanged", TBuilder::AddToSet, "Insert Into T (a) VALUES (' Set ')", "", "", "",
     "n=2", false, "", "Insert Into T (a) VALUES (' Set ')", "Insert Into T (a) VALUES (' Set ')"},
    {"missing columns: placeholder after the last column", TBuilder::MissingColumns, "ItmTitle,itm_id", "", "", "",
     "Select ITM_ID, ItmClass%s From ContactItem", false, "", ", ItmTitle", ", ItmTitle"},
    {"missing columns: from on the next line", TBuilder::MissingColumns, " a , B,,c ", "", "", "",
     "select a,b\nfrom T", false, "", ", c", ", c"},
    {"missing columns: no list", TBuilder::MissingColumns, "", "", "", "", "select a from T", false, "", "", ""},
    {"and clause", TBuilder::AndClause, "a=1 or b=2", "", "", "", "", false, "", "And (a=1 or b=2)",
     "And (a=1 or b=2)"},
    {"and clause, bare", TBuilder::AndClause, "a=1", "", "", "", "", true, "", "And a=1", "And a=1"},
    {"and clause of nothing", TBuilder::AndClause, "", "", "", "", "", false, "", "", ""},
};

// Calls the builder named by the case under whatever database details are in force, so the caller
// must choose the database first. The result is compared as plain text.
std::string RunBuilder(const TBuilderCase& c) {
    TDBParamList list;
    switch (c.Builder) {
    case TBuilder::InsertOrUpdate: {
        // The builder takes the id by reference and may write a new one into it, so it gets a
        // local copy instead of the constant from the table.
        std::string id = c.ID;
        return BuildInsertOrUpdateSQL(c.Text, id, c.Table, c.IDColumn, c.Extra, c.Flag, c.Where);
    }
    case TBuilder::Quote:
        return QuoteSQLString(c.Text);
    case TBuilder::SetClause:
        // The three flags mean: clear the list first, refuse code-only and key columns, and drop
        // undeclared names. Parsing also sets each column's type, and the clause builders need it:
        // FrtRight=5 comes out unquoted, and FrtRight=x becomes null.
        ParseDBParams(c.Text, list, true, false, false);
        return BuildSetClause(list);
    case TBuilder::ValuesClause:
        ParseDBParams(c.Text, list, true, false, false);
        return BuildValuesClause(list);
    case TBuilder::AddToSet:
        // Here Text is the whole statement and Extra the assignment to put in front of the
        // existing ones, as in b=b+1 before a=1.
        return AddToSetClause(c.Text, c.Extra);
    case TBuilder::MissingColumns:
        // Text lists the wanted columns and Extra is the SELECT to search. For "ItmTitle,itm_id"
        // against a SELECT with ITM_ID and ItmClass, itm_id is found in spite of its case and only
        // ", ItmTitle" is returned, with the leading comma ready for the placeholder.
        return GetMissingSelectColumns(c.Text, c.Extra);
    case TBuilder::AndClause:
        return MakeAndClause(c.Text, c.Flag);
    }
    // Reached only if Builder holds none of the enumerators. The switch has no default, so a
    // compiler can warn when a new builder gets no branch.
    return {};
}

// Each case runs under both databases in turn, and the type is set again every time because the
// previous round left the other one in force. The checks are not fatal, so one failing row does
// not hide the rest.
TEST_F(CalendarCoreTest, BuildersWriteEscapedSQLForEachDatabase) {
    for (const TBuilderCase& c : BuilderCases) {
        SCOPED_TRACE(c.Name);
        UseSQLite();
        EXPECT_EQ(RunBuilder(c), c.SQLite) << "SQLite";
        UseMariaDB();
        EXPECT_EQ(RunBuilder(c), c.MariaDB) << "MariaDB";
    }
}

// An empty id asks for a new one, which comes back through the reference. The caller needs it to
// refer to the row later, so the id handed back and the one in the statement must be the same
// text.
TEST_F(CalendarCoreTest, InsertWithoutIdMakesOneAndHandsItBack) {
    UseSQLite();
    std::string id;
    const std::string sql = BuildInsertOrUpdateSQL("ItmTitle=x&", id, "ContactItem", "ITM_ID", "", false, "");
    ASSERT_EQ(id.size(), 28u);
    EXPECT_EQ(sql, "Insert Into ContactItem (ItmTitle,ITM_ID) VALUES ('x','" + id + "')");
}

TEST_F(CalendarCoreTest, DetailsFollowTheConfiguredStringUntilAConnectionReports) {
    // Nothing reported: the configured string's type and driver count.
    const std::string saved = MailSettings().GroupwareConnectionString.Str();
    // A type reported earlier would win over the string, so it has to be forgotten before the
    // configured string can be seen to count.
    ResetGroupwareDBType();
    MailSettings().GroupwareConnectionString = "db;u;p;host;3;2";
    EXPECT_EQ(GroupwareDBType(), dbtMySQL);
    EXPECT_TRUE(GroupwareDBDetails().MagicQuotes);
    // No reset stands between the two strings, so the type has to be worked out from the setting
    // as it is now. A type kept from the first read would still say dbtMySQL here.
    MailSettings().GroupwareConnectionString = "calendar\\groupware.db;;;;7;3";
    EXPECT_EQ(GroupwareDBType(), dbtSQLite);
    EXPECT_FALSE(GroupwareDBDetails().MagicQuotes);
    // The value is a, backslash, quote. SQLite doubles just the quote and gives 'a\''', while
    // MariaDB below doubles the backslash too and gives 'a\\'''.
    EXPECT_EQ(QuoteSQLString("a\\'"), "'a\\'''");
    // A connection's report beats the configured string.
    UseMariaDB();
    EXPECT_EQ(GroupwareDBType(), dbtMySQL);
    EXPECT_TRUE(GroupwareDBDetails().MagicQuotes);
    EXPECT_EQ(QuoteSQLString("a\\'"), "'a\\\\'''");
    // TearDown does not touch MailSettings, so the test puts the string back itself. The checks
    // above are EXPECT and not ASSERT, because a fatal one would return before this line and leave
    // the changed string to later tests.
    MailSettings().GroupwareConnectionString = saved;
}

// ---- Row text --------------------------------------------------------------------------

struct TParseCase {
    const char* Name;
    const char* Text;
    // Lets through the columns that are otherwise for the code alone: keys, folder, stamps and
    // locks.
    bool AllowKeys;
    // Keeps names the schema does not declare, as strings. Names that are no plain identifier are
    // refused even then, since a column name goes into SQL unquoted.
    bool Untyped;
    // In the order the pairs stand in the text. Dropped pairs leave no gap, so a text with nothing
    // usable gives an empty list.
    std::vector<TDBParam> Expected;
};

// The mask rows mark the edge of the wrap: 4294967295 is 2^32 - 1, fits 32 bits and reads as -1,
// while 4294967296 needs a 33rd bit and stays as it is. In " ItmTitle = a=b &" the value stops at
// the second =, leaving a, and the blanks around name and value go. %u00E9 is one character but
// becomes the two UTF-8 bytes C3 A9.
const TParseCase ParseCases[] = {
    {"two pairs without a final ampersand", "ItmTitle=a&ItmCompany=b", false, false,
     {{"ItmTitle", "a", ftString}, {"ItmCompany", "b", ftString}}},
    {"only ampersands", "&&&", false, false, {}},
    {"a segment without = and one with an empty name", "ItmTitle&=x& =y&", false, false, {}},
    {"names and values are trimmed; the value ends at a second =", " ItmTitle = a=b &", false, false,
     {{"ItmTitle", "a", ftString}}},
    {"a key column from row text is dropped", "GRP_ID=7&", false, false, {}},
    {"a key column with keys allowed is kept", "ITMGRP_ID=7&", true, false, {{"ITMGRP_ID", "7", ftString}}},
    {"percent escapes, %u escapes and plus signs", "ItmTitle=a%26b+c&ItmCompany=%u00E9&", false, false,
     {{"ItmTitle", "a&b c", ftString}, {"ItmCompany", "\xC3\xA9", ftString}}},
    {"undeclared columns are dropped when typed", "NoSuchColumn=1&ItmTitle=x&", false, false,
     {{"ItmTitle", "x", ftString}}},
    {"untyped keeps undeclared plain names as strings", "NoSuchColumn=1&", false, true,
     {{"NoSuchColumn", "1", ftString}}},
    {"untyped still refuses names that are no identifier", "a b=1&a;b=2&", false, true, {}},
    {"folder, stamp and lock columns only with keys allowed", "ItmFolder=f&Itm_Created=1&ITMLOCKOWN_ID=o&", false,
     false, {}},
    {"first value of a name wins, any case", "ItmTitle=a&ITMTITLE=b&", false, false, {{"ItmTitle", "a", ftString}}},
    {"integers: 64-bit kept, negatives plain, a rights mask wraps", "FrtRight=4294967295&", false, false,
     {{"FrtRight", "-1", ftNumber}}},
    {"a rights mask above 32 bits does not wrap", "FrtRight=4294967296&", false, false,
     {{"FrtRight", "4294967296", ftNumber}}},
    {"a stamp past 2^31", "Itm_Created=2147483648&", true, false, {{"Itm_Created", "2147483648", ftNumber}}},
};

// The names sit close to the edge of the rule: lockown is code-only but lockow, one letter short,
// is not, and FolderName is free although it contains Folder. Case makes no difference. The
// function needs neither database type nor clock, so the test does without the fixture.
TEST(CalendarCoreColumns, OnlyTheCodeSetsFolderStampAndLockColumns) {
    const struct {
        const char* Name;
        bool CodeOnly;
    } cases[] = {
        {"ItmFolder", true},     {"ITMFOLDER", true},  {"Fdr_Created", true},     {"EvnModified", true},
        {"ItmDeleted", true},    {"EditCounter", true}, {"EvnLock", true},        {"EvnLOCKED", true},
        {"EvnLockOwner", true},  {"lockown", true},     {"ItmLockAppMask", false}, {"ItmTitle", false},
        {"FolderName", false},   {"LctPhnMobile", false}, {"lockow", false},       {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsCodeOnlyColumn(c.Name), c.CodeOnly) << c.Name;
}

TEST_F(CalendarCoreTest, ParseDBParamsReadsDeclaredColumnsOnce) {
    for (const TParseCase& c : ParseCases) {
        SCOPED_TRACE(c.Name);
        TDBParamList list;
        ParseDBParams(c.Text, list, true, c.AllowKeys, c.Untyped);
        // Fatal, because the loop below reads Expected by the index of list, and a longer list
        // would run past its end.
        ASSERT_EQ(list.size(), c.Expected.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].Field, c.Expected[i].Field);
            EXPECT_EQ(list[i].Value, c.Expected[i].Value);
            EXPECT_EQ(list[i].FieldType, c.Expected[i].FieldType);
        }
    }
}

// The second call does not clear, so ItmCompany is appended, but its ItmTitle=c loses to the a
// already held: the first value wins across calls as well as within one text. That leaves two
// columns. The third call clears and leaves one.
TEST_F(CalendarCoreTest, ParseDBParamsAppendsUnlessClearedAndFindsAnyCase) {
    TDBParamList list;
    ParseDBParams("ItmTitle=a&", list, true, false, false);
    ParseDBParams("ItmCompany=b&ItmTitle=c&", list, false, false, false);
    ASSERT_EQ(list.size(), 2u);
    bool found = false;
    EXPECT_EQ(FindDBParam(list, "itmtitle", found), "a");
    EXPECT_TRUE(found);
    // A missing column and an empty value both return "", so found is the way to tell them apart.
    EXPECT_EQ(FindDBParam(list, "ItmSurname", found), "");
    EXPECT_FALSE(found);
    ParseDBParams("ItmSurname=s&", list, true, false, false);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Field, "ItmSurname");
}

// Columns handed over as they are read exactly as their row text does: the
// row text of AppendParam pairs read back by ParseDBParams is the model.
TEST_F(CalendarCoreTest, ColumnsAddedAsTheyAreReadAsTheirRowText) {
    // Each column is tagged ftString, even FrtRight, which the schema declares as a number.
    // AddDBParams therefore has to work out the type itself, as parsing does, or the FieldType
    // comparison fails. The fourth list holds just names that are refused, to show they are
    // dropped on both routes.
    const TDBParamList columns[] = {
        {{"ItmTitle", " blanks around \t", ftString}, {"ItmCompany", "a&b=c+d%41%u0041%", ftString}},
        {{"ItmTitle", "\r\n\x01\xFF\xC3", ftString}, {"ItmCompany", "", ftString}, {"ItmCategory", "=", ftString}},
        {{"ItmTitle", "first", ftString}, {"ITMTITLE", "second", ftString}},
        {{"NoSuchColumn", "1", ftString}, {"ItmFolder", "f", ftString}, {"ITMGRP_ID", "7", ftString},
         {"a b", "x", ftString}, {"", "y", ftString}},
        {{"ItmGender", "+007", ftString}, {"ItmBDate", "-0", ftString}, {"FrtRight", "4294967295", ftString},
         {"ItmAnniversary", "99999999999999999999", ftString}, {"Itm_Created", "-12", ftString}},
        {{" ItmTitle ", "trimmed name", ftString}, {"ItmSurname", "%20", ftString}},
    };
    for (size_t i = 0; i < std::size(columns); ++i) {
        SCOPED_TRACE(i);
        // Columns already read stay first and win over a later namesake.
        TDBParamList model, added;
        // Both lists start with the same held ItmSurname. The last case brings another ItmSurname,
        // which must lose on both routes.
        ParseDBParams("ItmSurname=held&", model, true, false, false);
        added = model;
        ParseDBParams(ParamText(columns[i]), model, false, false, false);
        // Hands over a temporary copy, so the table entry is still whole for its second use below.
        AddDBParams(TDBParamList(columns[i]), added, false);
        ASSERT_EQ(added.size(), model.size());
        for (size_t k = 0; k < added.size(); ++k) {
            EXPECT_EQ(added[k].Field, model[k].Field);
            EXPECT_EQ(added[k].Value, model[k].Value);
            EXPECT_EQ(added[k].FieldType, model[k].FieldType);
        }
        // The insert of the columns is the insert of their row text.
        TDBParamList read;
        // Starts from an empty list this time, because the text insert it is compared with knows
        // nothing of the held ItmSurname.
        AddDBParams(TDBParamList(columns[i]), read, false);
        // Each insert gets its own id variable, as BuildRowInsert takes it by reference. Sharing
        // one would let the first call influence the second.
        std::string textID = "c1", columnsID = "c1";
        const auto fromText = BuildRowInsert(ParamText(columns[i]), textID, "ContactItem", "ITM_ID", "ItmFolder=x&");
        const auto fromColumns = BuildRowInsert(std::move(read), columnsID, "ContactItem", "ITM_ID", "ItmFolder=x&");
        // BuildRowInsert returns a pointer that is dereferenced next, so a null has to end the
        // test here.
        ASSERT_NE(fromText, nullptr);
        ASSERT_NE(fromColumns, nullptr);
        ExpectSameInsert(*fromColumns, *fromText);
    }
}

// Extra columns handed over as pairs insert exactly as the row text that
// AppendParam writes of them: plain values are taken as they are, any other
// through the text.
TEST_F(CalendarCoreTest, ExtraPairsInsertAsTheirRowText) {
    using TPairs = std::vector<std::pair<std::string, std::string>>;
    const TPairs cases[] = {
        {{"ITMGRP_ID", "g-1.x_Y"}, {"ItmFolder", "Contacts"}, {"Itm_EditCounter", "0"}, {"Itm_Created", "-12"}},
        {{"ItmFolder", "Jo's Contacts\\A B"}, {"ItmTitle", " blanks "}, {"ItmCompany", "a&b=c+d%41%"}},
        {{"ItmTitle", ""}, {"ItmCompany", "\r\n\x01\xC3"}, {"ItmCategory", "="}},
        // The first of two namesakes wins; the id column of the pairs loses to the id.
        {{"ItmFolder", "first"}, {"ITMFOLDER", "second"}, {"ITM_ID", "other"}, {"itm_id", "x y"}},
        // Numbers normalised; unknown, blank or odd names dropped or read as the text reads them.
        {{"ItmGender", "007"}, {"FrtRight", "4294967295"}, {"ItmAnniversary", "99999999999999999999"},
         {"ItmBDate", "+1"}, {"NoSuchColumn", "1"}, {" ItmTitle ", "t"}, {"Itm=Title", "u"}, {"", "v"},
         {"a&ItmSurname", "w"}},
        {},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // Text and pairs are filled from the same list in the same order. Order matters, since the
        // first of two namesakes wins.
        std::string text;
        std::vector<TParamPair> pairs;
        for (const auto& [name, value] : cases[i]) {
            AppendParam(text, name, value);
            pairs.push_back({name, value});
        }
        // The id takes part in the comparison too: c1 is a plain value, while "c 1%" has a blank
        // and a percent sign and is not.
        for (const char* given : {"c1", "c 1%"}) {
            SCOPED_TRACE(given);
            TDBParamList columns;
            // ItmSurname=held gives the insert a column from the row. ItmFolder=row is refused as
            // a folder column, so a folder in the insert can come only from the extra pairs or
            // their text.
            ParseDBParams("ItmSurname=held&ItmFolder=row&", columns, true, false, false);
            std::string textID = given, pairsID = given;
            const auto fromText = BuildRowInsert(TDBParamList(columns), textID, "ContactItem", "ITM_ID", text);
            // The pairs arrive as pointer and count. For the empty case the vector's data() may be
            // null, so a count of 0 has to work with a null pointer.
            const auto fromPairs =
                BuildRowInsert(std::move(columns), pairsID, "ContactItem", "ITM_ID", pairs.data(), pairs.size());
            ASSERT_NE(fromText, nullptr);
            ASSERT_NE(fromPairs, nullptr);
            EXPECT_EQ(pairsID, textID);
            ExpectSameInsert(*fromPairs, *fromText);
        }
    }
    // Without an id a new one is made, and it is plain.
    std::string id;
    const TParamPair folder{"ItmFolder", "f"};
    const auto insert = BuildRowInsert(TDBParamList{}, id, "ContactItem", "ITM_ID", &folder, 1);
    ASSERT_NE(insert, nullptr);
    EXPECT_FALSE(id.empty());
    // A plain id reads the same encoded or not, so it can go into row text as it stands.
    EXPECT_TRUE(IsPlainParamValue(id));
    EXPECT_NE(insert->Text().find("'" + id + "'"), std::string::npos);
}

// A number is bound only when binding it stores what the statement text
// would: its plain decimal form. Any other text goes into the statement as
// the text writes it, and a text value is bound as the text quotes it.
TEST_F(CalendarCoreTest, BoundInsertStandsForItsText) {
    struct TCase {
        TDBFieldType Type;
        const char* Value;
        // Whether the value is expected as a bound value behind a ?, or written into the statement
        // itself.
        bool Bound;
    };
    // Binding 007 would store 7 and binding -0 would store 0, which is not what their text says,
    // so such spellings stay in the statement. The long numbers are the two ends of the signed
    // 64-bit range and the first value past each end, which no bound integer can hold. Text is
    // bound whatever it contains, even when empty or all digits. A column of unknown type is not
    // bound.
    const TCase cases[] = {
        {ftNumber, "0", true},
        {ftNumber, "42", true},
        {ftNumber, "-7", true},
        {ftNumber, "9223372036854775807", true},
        {ftNumber, "-9223372036854775808", true},
        {ftNumber, "-0", false},
        {ftNumber, "007", false},
        {ftNumber, "-01", false},
        {ftNumber, "+5", false},
        {ftNumber, " 5", false},
        {ftNumber, "5 ", false},
        {ftNumber, "", false},
        {ftNumber, "-", false},
        {ftNumber, "1e5", false},
        {ftNumber, "9223372036854775808", false},
        {ftNumber, "-9223372036854775809", false},
        {ftNumber, "99999999999999999999", false},
        {ftString, "", true},
        {ftString, "Jo's ", true},
        {ftString, "12", true},
        {ftUnknown, "x", false},
    };
    // Both databases are needed because the text side quotes by the details in force, and so does
    // the refill below.
    for (const bool maria : {false, true}) {
        if (maria) UseMariaDB();
        else UseSQLite();
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(::testing::Message() << maria << " " << cases[i].Value);
            // Each value alone and between two text columns.
            for (const bool between : {false, true}) {
                TDBParamList columns;
                // The neighbours show that order survives when the middle value is not bound. With
                // 007 between them, Bound holds just "a" and "b ", and the second ? must take "b
                // ".
                if (between) columns.push_back({"ItmTitle", "a", ftString});
                columns.push_back({"ItmGender", cases[i].Value, cases[i].Type});
                if (between) columns.push_back({"ItmSuffix", "b ", ftString});
                std::string id;
                // With no id column name and no extra pairs, the statement holds only the columns
                // under test. The expected size of Bound leaves no room for an id.
                const auto insert = BuildRowInsert(std::move(columns), id, "ContactItem", "", nullptr, 0);
                ASSERT_NE(insert, nullptr);
                EXPECT_EQ(insert->Bound.size(), (between ? 2u : 0u) + (cases[i].Bound ? 1u : 0u));
                // Rebuilds the full statement by putting each bound value, formatted as text, in
                // place of its ?. The result must equal Text(). Every ? counts as a placeholder,
                // which holds because no case has one in its value; a new case with a ? in text
                // that is not bound would break this walk.
                std::string filled;
                size_t next = 0;
                for (const char c : insert->BoundSQL) {
                    if (c != '?') {
                        filled += c;
                        continue;
                    }
                    // Stops before reading past the end when the statement has more placeholders
                    // than values. The check after the loop catches the opposite, values left
                    // over.
                    ASSERT_LT(next, insert->Bound.size());
                    const TDBBoundValue& v = insert->Bound[next++];
                    // Text is quoted by the current database details, so "Jo's " goes in as 'Jo''s
                    // ', blank included. A number goes in as plain decimal.
                    filled += v.IsText ? FormatDBValue(v.Text, ftString, GroupwareDBDetails()) : std::to_string(v.Int);
                }
                EXPECT_EQ(next, insert->Bound.size());
                EXPECT_EQ(filled, insert->Text());
            }
        }
    }
}

// A plain value can skip encoding, which is right only if encoding would leave it unchanged. The
// loop proves that by comparing AppendParam's output with the raw value, the empty one included.
TEST_F(CalendarCoreTest, PlainParamValuesAreTheBytesUrlEncodingKeeps) {
    for (const char* plain : {"", "aZ09", "-._", "5d8fbd84800173b067f99d3cd375"}) {
        EXPECT_TRUE(IsPlainParamValue(plain)) << plain;
        std::string text;
        AppendParam(text, "ItmTitle", plain);
        EXPECT_EQ(text, std::string("ItmTitle=") + plain + "&");
    }
    // False does not always mean that encoding changes the value: AppendParam writes a slash as it
    // is, yet a slash is not plain. Such a value only loses the shortcut, whereas calling a & or %
    // plain would alter what is read back.
    for (const char* other : {" ", "a b", "%", "+", "&", "=", "/", "~", "a\x01", "\xC3\xA9", "'"})
        EXPECT_FALSE(IsPlainParamValue(other)) << other;
}

// The whole name has to match, in any case. "ItmTitle text" starts with a declared name but is
// unknown, which keeps a column name with SQL trailing behind it from passing as that column.
TEST_F(CalendarCoreTest, SchemaColumnTypesComeFromTheScripts) {
    EXPECT_EQ(GetSchemaColumnType("ItmTitle"), ftString);
    EXPECT_EQ(GetSchemaColumnType("itmtitle"), ftString);
    EXPECT_EQ(GetSchemaColumnType("FrtRight"), ftNumber);
    EXPECT_EQ(GetSchemaColumnType("NoSuchColumn"), ftUnknown);
    EXPECT_EQ(GetSchemaColumnType(""), ftUnknown);
    EXPECT_EQ(GetSchemaColumnType("ItmTitle text"), ftUnknown);
}

// A blank is written as %20, although the reader also takes a plus sign for one. The second half
// reads the text back to show that separators inside a value, such as & and =, do not split it.
TEST_F(CalendarCoreTest, AppendParamEncodesEveryByteButTheSafeOnes) {
    std::string text;
    AppendParam(text, "ItmTitle", "Board meeting");
    AppendParam(text, "ItmCompany", "A&B=c/d_e-f.g%\r\n");
    EXPECT_EQ(text, "ItmTitle=Board%20meeting&ItmCompany=A%26B%3Dc/d_e-f.g%25%0D%0A&");
    TDBParamList list;
    ParseDBParams(text, list, true, false, false);
    ASSERT_EQ(list.size(), 2u);
    // The line end survives because it was encoded: ParseDBParams trims raw blanks around a value
    // but keeps bytes that came from escapes. The trimming of control bytes in the builder cases
    // belongs to BuildInsertOrUpdateSQL.
    EXPECT_EQ(list[1].Value, "A&B=c/d_e-f.g%\r\n");
}

struct TResultCase {
    const char* Name;
    const char* Result;
    // True for no text at all, or for a header line with nothing after its line feed.
    bool Empty;
    // The first record as row text, with lower-case names and values encoded again. Later records
    // are ignored.
    const char* ParamText;
};

// In "a&b&\r\nx+y&%26&" the header names a and b, and the record decodes to "x y" and "&", which
// are encoded again as x%20y and %26. Text without a line feed is the odd one: it does not count
// as empty, yet it has no record and gives no pairs. Callers therefore cannot take a result that
// is not empty as proof of a row.
const TResultCase ResultCases[] = {
    {"empty text", "", true, ""},
    {"header alone with CR LF", "itm_id&itmtitle&\r\n", true, ""},
    {"header alone with LF", "a&\n", true, ""},
    {"text without a line feed", "a&", false, ""},
    {"a record follows", "ITM_ID&ItmTitle&\r\nc1&Board%20meeting&\r\nc2&x&\r\n", false,
     "itm_id=c1&itmtitle=Board%20meeting&"},
    {"plus read as a blank, last record without line end", "a&b&\r\nx+y&%26&", false, "a=x%20y&b=%26&"},
    {"an empty header name ends the header", "a&&b&\r\n1&2&3&\r\n", false, "a=1&"},
    {"a short record gives empty values", "a&b&\r\n1&\r\n", false, "a=1&b=&"},
};

TEST_F(CalendarCoreTest, ResultTextHelpers) {
    for (const TResultCase& c : ResultCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ResultIsEmpty(c.Result), c.Empty);
        EXPECT_EQ(ResultToParamText(c.Result), c.ParamText);
    }
}

// ---- Identifiers ---------------------------------------------------------------------

TDateTime OneTick() { return EncodeDate(2013, 11, 21) + EncodeTime(14, 30, 10, 0); }

// The first twelve digits: the tick's eight, then the 16-bit value with
// its leading zeros dropped (an odd count gets one back); when that leaves
// fewer than twelve, zeros in front.
std::string HeadOf(const std::string& Id) {
    // With tick 437573c5, the value 01a5 keeps four digits and the id starts 437573c501a5, used as
    // it is. The value 00a5 shrinks to a5, leaving ten digits, so the id starts 00437573c5a5 and
    // the two zeros are skipped. This works only while the tick itself does not begin with 00.
    return Id.compare(0, 2, "00") == 0 ? Id.substr(2, 10) : Id.substr(0, 12);
}
// Goes through HeadOf because the tick starts at the third digit when zeros were put in front.
std::string TickOf(const std::string& Id) { return HeadOf(Id).substr(0, 8); }
// Reads the two to four digits after the tick as hex and keeps the low 12 bits. Both 01a5 and f1a5
// give 1a5, so the top four bits play no part in comparing counters.
uint32_t CounterOf(const std::string& Id) { return std::stoul(HeadOf(Id).substr(8), nullptr, 16) & 0xFFF; }

bool IsLowerHex(const std::string& s) {
    // An empty string passes, so the tests check the length first.
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(CalendarCoreTest, ItemIdStartsWithTheTickAndCounter) {
    SetItemIDClock(OneTick);
    const std::string a = GenerateItemID();
    const std::string b = GenerateItemID();
    ASSERT_EQ(a.size(), 28u);
    ASSERT_TRUE(IsLowerHex(a)) << a;
    // The tick is OneTick packed as a file date. The date half is (2013 - 1980) * 512 + 11 * 32 +
    // 21 = 17269, hex 4375; the time half is 14 * 2048 + 30 * 32 + 10 / 2 = 29637, hex 73c5.
    // Seconds count in steps of two, so ids made within two seconds can share a tick.
    ASSERT_EQ(TickOf(a), "437573c5");
    ASSERT_EQ(TickOf(b), "437573c5");
    // The mask allows for the wrap: after fff comes 000. The check needs both ids to come one
    // right after the other, with no other thread making ids in between.
    EXPECT_EQ(CounterOf(b), (CounterOf(a) + 1) & 0xFFF);
}

// The tick is the local time now: a zone put in force shows in the very
// next id, as in Now, even on a thread that read the clock just before.
TEST_F(CalendarCoreTest, ItemIdTickFollowsAZoneChangeAtOnce) {
    testing::TLocalZone zone(testing::UTCZone);
    // Its result is not needed. It makes this thread read the clock under UTC first, so anything
    // remembered from that reading would show up in the next id.
    GenerateItemID();
    // In this notation the sign is reversed: XYZ-5 is five hours ahead of UTC. An id still made
    // under UTC would have a tick five hours too early, well below before.
    zone.Set("XYZ-5");
    // Real time is used here, so the exact tick is unknown and is bracketed by two readings. A
    // file date has the year in its top bits and seconds in its lowest, so comparing unsigned
    // values compares times.
    const uint32_t before = static_cast<uint32_t>(DateTimeToFileDate(Now()));
    const uint32_t tick = static_cast<uint32_t>(std::stoul(TickOf(GenerateItemID()), nullptr, 16));
    const uint32_t after = static_cast<uint32_t>(DateTimeToFileDate(Now()));
    EXPECT_GE(tick, before);
    EXPECT_LE(tick, after);
}

TEST_F(CalendarCoreTest, ItemIdsOfOneTickStayUniquePastTheCounterAndAcrossThreads) {
    SetItemIDClock(OneTick);
    // Four threads make 20000 ids in one frozen tick, far more than the 4096 values of a 12-bit
    // counter. The counter must wrap several times, so the rest of the id has to keep them apart.
    constexpr int PerThread = 5000;
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (auto& ids : made)
        threads.emplace_back([&ids] {
            // Each thread fills its own vector, so no lock is needed. The outer vector got its
            // full size beforehand and must not grow while threads hold references into it.
            for (int i = 0; i < PerThread; ++i) ids.push_back(GenerateItemID());
        });
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (const auto& ids : made)
        for (const std::string& id : ids) {
            // The generator may not escape a full counter by moving on to a later tick; the tick
            // has to stay that of the clock.
            EXPECT_EQ(TickOf(id), "437573c5");
            all.insert(id);
        }
    // The set drops duplicates, so any repeated id makes it smaller than the number made.
    EXPECT_EQ(all.size(), made.size() * PerThread);
}

TEST_F(CalendarCoreTest, ItemIdsAndHashesOfSeveralProcessesInOneTickDiffer) {
    constexpr int Processes = 4;
    constexpr int PerProcess = 3000;
    // Held by pointer, so a child object keeps its address while the vector grows.
    std::vector<std::unique_ptr<testing::TChildProcess>> peers;
    for (int i = 0; i < Processes; ++i) {
        peers.push_back(std::make_unique<testing::TChildProcess>());
        ASSERT_TRUE(peers.back()->Start(CORVANE_GROUPWARE_PEER, {}));
    }
    // All start counting only once every process is up.
    for (auto& p : peers) ASSERT_TRUE(p->WriteLine("ids " + std::to_string(PerProcess)));
    std::set<std::string> ids, hashes;
    for (auto& p : peers) {
        // The order of reads follows what a peer sends: its ids one per line, then a single hash.
        // Reading any other number of lines would take an id for the hash.
        for (int i = 0; i < PerProcess; ++i) {
            const std::string id = p->ReadLine();
            // The clock set in this process does not reach a peer, so the check confirms that the
            // peers run in the same frozen tick. Without that, different ticks alone could make
            // the ids unique.
            ASSERT_EQ(TickOf(id), "437573c5") << id;
            ids.insert(id);
        }
        const std::string hash = p->ReadLine();
        ASSERT_EQ(hash.size(), 32u);
        ASSERT_TRUE(IsLowerHex(hash)) << hash;
        hashes.insert(hash);
        // The peer is told to quit before Wait, which then expects a normal exit with code 0.
        ASSERT_TRUE(p->WriteLine("quit"));
        EXPECT_EQ(p->Wait(), 0);
    }
    EXPECT_EQ(ids.size(), size_t(Processes) * PerProcess);
    // One hash from each process: generators that started from the same state would repeat it.
    EXPECT_EQ(hashes.size(), size_t(Processes));
}

TEST_F(CalendarCoreTest, UniqueHashIs128RandomBitsInLowerHex) {
    std::set<std::string> hashes;
    // How often each of the 128 bits was set over all hashes.
    std::vector<int> ones(128, 0);
    constexpr int Count = 2000;
    for (int i = 0; i < Count; ++i) {
        const std::string h = GenerateUniqueHash();
        ASSERT_EQ(h.size(), 32u);
        ASSERT_TRUE(IsLowerHex(h)) << h;
        hashes.insert(h);
        for (int d = 0; d < 32; ++d) {
            const int v = std::stoi(h.substr(size_t(d), 1), nullptr, 16);
            // Digit d holds bits d * 4 to d * 4 + 3, lowest first, so a digit 8 at position 0 adds
            // one to index 3 alone.
            for (int b = 0; b < 4; ++b) ones[size_t(d * 4 + b)] += (v >> b) & 1;
        }
    }
    EXPECT_EQ(hashes.size(), size_t(Count));
    // Every bit varies: a counter or a clock in the text would leave bits
    // stuck (the chance of a random bit this far off is below 1e-30).
    for (int b = 0; b < 128; ++b) {
        // With 2000 hashes a random bit is set about 1000 times, and the limits accept 501 to
        // 1499. A stuck bit would count 0 or 2000.
        EXPECT_GT(ones[size_t(b)], Count / 4) << "bit " << b;
        EXPECT_LT(ones[size_t(b)], Count * 3 / 4) << "bit " << b;
    }
}

} // namespace
} // namespace corvane
