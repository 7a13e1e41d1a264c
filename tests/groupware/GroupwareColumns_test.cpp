// Every column the groupware code writes is declared, in all three schema
// sets: the row builders drop an undeclared name without a word, so a
// misspelt or missing column would lose its value silently.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "GWContactTestCards.h"
#include "GWSessionFixture.h"
#include "groupware/GWContacts.h"
#include "groupware/GWFolderList.h"
#include "groupware/GWFolders.h"
#include "groupware/GWGroups.h"
#include "groupware/GWTags.h"
#include "groupware/GroupwareSchema.h"
#include "platform/SysUtils.h"
#include "runtime/DBLogCapture.h"
#include "runtime/DBTypes.h"

namespace corvane {
namespace {

using testing::TGWBackend;

// The tables in which each set declares Column of Table ("" when all do).
std::string MissingIn(const std::string& Table, const std::string& Column) {
    // Names the sets that lack the column, each followed by a space, in the order SQLite, MySQL,
    // Firebird. A column declared everywhere gives an empty string, so callers compare with "" and
    // a failure prints the sets at fault.
    std::string missing;
    for (TDBType type : {dbtSQLite, dbtMySQL, dbtFireBird}) {
        // A type without a set is reported as "? " instead of being skipped, so it can't pass as a
        // success.
        const TGroupwareSchema* schema = GroupwareSchemaFor(type);
        const TGroupwareTable* table = schema ? FindGroupwareTable(*schema, Table) : nullptr;
        bool found = false;
        // A table that a set does not have leaves found false, so a wrong table name is reported
        // just like a wrong column name.
        if (table)
            for (const TGroupwareColumn& c : table->Columns) found = found || SameText(c.Name, Column);
        if (!found) missing += (schema ? schema->SetName : std::string("?")) + " ";
    }
    return missing;
}

// The names of a row text.
std::vector<std::string> RowNames(const std::string& Row) {
    std::vector<std::string> names;
    size_t start = 0, amp;
    // Each pair has to end in '&'. "A=1&B=2&" gives A and B, while "A=1&B=2" gives A alone, so a
    // caller whose text lacks the last '&' must add it.
    while ((amp = Row.find('&', start)) != std::string::npos) {
        names.push_back(Row.substr(start, Row.find('=', start) - start));
        start = amp + 1;
    }
    return names;
}

// Splits Text at commas outside quotes and brackets.
std::vector<std::string> SplitTopLevel(const std::string& Text) {
    std::vector<std::string> parts;
    std::string cur;
    int depth = 0;
    bool quoted = false;
    for (char ch : Text) {
        // A doubled quote inside a literal flips the flag twice and so leaves the state as it was.
        // For "a='x,y', b=f(1,2)" the parts are "a='x,y'" and "b=f(1,2)".
        if (ch == '\'') quoted = !quoted;
        if (!quoted && ch == '(') ++depth;
        if (!quoted && ch == ')') --depth;
        if (!quoted && depth == 0 && ch == ',') {
            parts.push_back(Trim(cur));
            cur.clear();
        } else {
            cur += ch;
        }
    }
    // The last part has no comma after it and is added here. Blank text gives no parts, but an
    // empty place between two commas is kept as an empty part.
    if (!Trim(cur).empty()) parts.push_back(Trim(cur));
    return parts;
}

// The table and written columns of an INSERT or UPDATE statement found in a
// trace line; false for any other line.
bool WrittenColumns(const std::string& Line, std::string& Table, std::vector<std::string>& Columns) {
    // The keywords are looked up in the lower-cased copy and the names cut from Line at the same
    // offsets, so both strings must match byte for byte in position.
    const std::string lower = LowerCase(Line);
    Columns.clear();
    // The keyword may stand anywhere in the line, so text that the trace puts in front of the
    // statement does no harm.
    if (size_t p = lower.find("insert into "); p != std::string::npos) {
        const size_t open = Line.find('(', p);
        const size_t close = Line.find(')', open);
        if (open == std::string::npos || close == std::string::npos) return false;
        // 12 is the length of "insert into ". "INSERT INTO Tags (TAG_ID, TagName) VALUES ..."
        // gives the table Tags and, from the first pair of brackets, the columns TAG_ID and
        // TagName.
        Table = Trim(Line.substr(p + 12, open - p - 12));
        Columns = SplitTopLevel(Line.substr(open + 1, close - open - 1));
        return true;
    }
    if (size_t p = lower.find("update "); p != std::string::npos) {
        const size_t set = lower.find(" set ", p);
        // The word "update " alone does not make a statement; without a " set " after it the line
        // is passed over.
        if (set == std::string::npos) return false;
        Table = Trim(Line.substr(p + 7, set - p - 7));
        size_t end = lower.find(" where ", set);
        // Only the assignments between SET and WHERE count, or all up to the end of the line when
        // there is no WHERE. Splitting comes before the cut at '=', so a comma inside a quoted
        // value does not start a new column.
        for (const std::string& a : SplitTopLevel(Line.substr(set + 5, end == std::string::npos ? std::string::npos
                                                                                               : end - set - 5)))
            Columns.push_back(Trim(a.substr(0, a.find('='))));
        return true;
    }
    return false;
}

// Fills one card with as many kinds of property as possible, turns it into item, location and
// attribute rows and looks up each name of those rows. No database is involved: the builders'
// texts are checked directly.
TEST(GroupwareColumns, EveryColumnAnImportedCardFillsIsDeclared) {
    const auto card = testing::Card(
        "N:Lee;Ann;Q.;Dr.;Jr.\r\nFN:Dr. Ann Q. Lee Jr.\r\nNICKNAME:Annie\r\nORG:Acme;Sales\r\nTITLE:Boss\r\n"
        "ROLE:Lead\r\nBDAY:1980-02-03\r\nX-ANNIVERSARY:2001-04-05\r\nNOTE:Met at the fair\r\n"
        "CATEGORIES:a,b\r\nCLASS:PRIVATE\r\nUID:u-1\r\nURL;TYPE=WORK:http://w.test/\r\nURL;TYPE=HOME:http://h.test/\r\n"
        "EMAIL;TYPE=INTERNET,PREF:ann@x.test\r\nEMAIL;TYPE=INTERNET:ann2@x.test\r\nEMAIL;TYPE=INTERNET:ann3@x.test\r\n"
        "IMPP:xmpp:ann@im.test\r\nTEL;TYPE=HOME:1\r\nTEL;TYPE=WORK:2\r\nTEL;TYPE=CELL:3\r\nTEL;TYPE=FAX,WORK:4\r\n"
        "TEL;TYPE=PAGER:5\r\nTEL;TYPE=CAR:6\r\nTEL;TYPE=ISDN:7\r\nTEL;TYPE=X-ASSISTANT:8\r\n"
        "ADR;TYPE=HOME:;;1 Home St;Austin;TX;73301;USA\r\nADR;TYPE=WORK:;Suite 2;2 Work Rd;Lyon;;69001;France\r\n"
        "X-ASSISTANT:Sam\r\nX-MANAGER:Kim\r\nX-SPOUSE:Lou\r\nX-CUSTOM-THING:kept\r\nKEY:a2V5\r\n");
    ASSERT_EQ(MissingIn("ContactItem", "ItmNoSuchColumn"), "sqlite mysql firebird ");  // the check can fail
    // The names are normalised before the rows are built, so the item row is made from the card in
    // its normalised state.
    NormalizeContactNames(*card);
    for (const std::string& name : RowNames(BuildContactItemRow(*card, {})))
        EXPECT_EQ(MissingIn("ContactItem", name), "") << name;
    const std::vector<std::string> locations = BuildContactLocationRows(*card);
    // The card has a home and a work address, so at least two rows are due. With no rows the loop
    // below would check nothing and still pass.
    ASSERT_GE(locations.size(), 2u);
    for (const std::string& row : locations)
        for (const std::string& name : RowNames(row)) EXPECT_EQ(MissingIn("ContactLocation", name), "") << name;
    const std::vector<TContactAttributeRow> attributes = BuildContactAttributeRows(*card);
    ASSERT_FALSE(attributes.empty());
    // RowNames counts a pair only when '&' follows it, so the separator is added here; otherwise
    // the last name of each attribute row would go unchecked.
    for (const TContactAttributeRow& a : attributes)
        for (const std::string& name : RowNames(a.ParamText() + "&"))
            EXPECT_EQ(MissingIn("ItemAttribute", name), "") << name;
}

// Gives each test its own set-up and tear-down of the database. Only SQLite runs here, but
// MissingIn compares the names it writes with all three sets.
class GroupwareColumnsRoad : public ::testing::Test, protected testing::TGWSessionFixture {
protected:
    void SetUp() override { SetUpDatabase(TGWBackend::SQLite); }
    void TearDown() override { TearDownDatabase(); }
};

// The statements of the tool's whole road (log-in, owner, group, default
// folders, a folder added, contacts with locations, attributes and tags):
// each column they write is declared in every set.
TEST_F(GroupwareColumnsRoad, EveryColumnTheContactsRoadWritesIsDeclared) {
    // The trace has to be in place before the log-in, since the statements of every later step are
    // read back from it.
    testing::TDBLogCapture trace(3);
    std::string super, owner, group, folder;
    ASSERT_FALSE(LoginUser("gwadmin", "Gw-S3cret", "192.0.2.7", super, false, "PLAIN|").empty());
    ASSERT_FALSE(CreateUser(super, "ann@example.com", 0, owner).empty());
    // Order matters from here on: the user must exist before the session is switched to it, and
    // the group is then opened through that switched session.
    ASSERT_TRUE(SubstituteUser(super, "ann@example.com"));
    ASSERT_TRUE(OpenGroup(super, "*", "", group, 0));
    ASSERT_NE(GetFolderList(group, {}).find("Contacts"), std::string::npos);
    EXPECT_TRUE(AddFolder(group, "Contacts\\Imported", "C", ""));
    ASSERT_TRUE(corvane::OpenFolder(group, "Contacts", false, folder));
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann\r\nFN:Ann Lee\r\nORG:Acme\r\nCATEGORIES:friends\r\n"
        "EMAIL;TYPE=INTERNET:ann@x.test\r\nTEL;TYPE=CELL:3\r\nADR;TYPE=WORK:;;2 Work Rd;Lyon;;69001;France\r\n"
        "X-CUSTOM-THING:kept\r\nEND:VCARD\r\n";
    // Contacts go in by both input formats, a vCard and the tagged EAS text, so the columns
    // written for either are checked.
    ASSERT_FALSE(AddVCard(folder, card, "", "vcard;VERIFY").empty()) << GetLastDBError();
    ASSERT_FALSE(AddVCard(folder, "<Contacts:FileAs>Bob Stone</Contacts:FileAs>"
                                  "<Contacts:Email1Address>bob@x.test</Contacts:Email1Address>",
                          "", "EAS;VERIFY")
                     .empty());
    EXPECT_TRUE(LogoutUser(super));

    std::set<std::string> seen;
    for (const std::string& line : testing::TDBLogCapture::DatabaseLines()) {
        std::string table;
        std::vector<std::string> columns;
        if (!WrittenColumns(line, table, columns)) continue;
        // A recognised write without columns would skip the loop below and pass unnoticed, so it
        // ends the test.
        ASSERT_FALSE(columns.empty()) << line;
        for (const std::string& c : columns) {
            // Names are kept as Table.Column, for instance "Tags.TAG_ID", for the check at the
            // end, which fails if the trace held no writes at all.
            seen.insert(table + "." + c);
            EXPECT_EQ(MissingIn(table, c), "") << table << "." << c << "\n" << line;
        }
    }
    // The road wrote what it must have written.
    for (const char* expected : {"Owners.OWN_ID", "EventGroup.GRP_ID", "Folders.FDR_ID", "ContactItem.ITM_ID",
                                 "ContactLocation.LCT_ID", "ItemAttribute.ATR_ID", "TagLinks.TGLITM_ID"}) {
        bool found = false;
        // The set orders its strings by exact spelling, so the names are compared one by one with
        // SameText instead of being looked up.
        for (const std::string& s : seen) found = found || SameText(s, expected);
        EXPECT_TRUE(found) << expected << "\n" << testing::TDBLogCapture::All();
    }
}

} // namespace
} // namespace corvane
