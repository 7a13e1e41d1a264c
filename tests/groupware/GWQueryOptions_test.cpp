/*
 * Tests the path from a caller's options and filter text to the SQL of a group item listing, from
 * the small steps up to the whole. Options text is first read into result attributes, then macros
 * in a filter are expanded for the database type and group, then the filter guard accepts or
 * empties the filter. The listing tests run these steps together through ListGroupItems, against
 * real tables on each backend. The macro and guard tests set a database type shared by the whole
 * process, so their fixture resets it after each test. The listing tests change rights and folder
 * through the session object and expect the next listing to follow.
 */
#include "groupware/GWQueryOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GWSessionFixture.h"

namespace corvane {
namespace {

using testing::TGWBackend;

// ---- Options text ------------------------------------------------------------------------

struct TOptionsCase {
    const char* Options;
    uint32_t Index;
    // Comes out as 0 when the text is absent or no number. A number too large for 32 bits is held
    // at the maximum instead of wrapping round: 99999999999 gives UINT32_MAX.
    uint32_t Limit;
    const char* Order;
    // Of the values tried below only "1" turns a switch on; "0" and "yes" both leave it false.
    bool TZHandling;
    bool PrivateBusy;
};

// Names match in any letter case, and blanks around names and values are dropped. An item that is
// blank, unknown or without "=" is skipped and reading goes on, so "foo=bar;limit;limit=2" still
// gives 2. An item with "=" but no name stops it: "limit=5;=x;position=3" keeps the 5 already read
// and leaves the position at 0.
TEST(GWQueryOptionsTest, OptionsTextSetsTheAttributesItNames) {
    const TOptionsCase cases[] = {
        {"order=EvnStartDate desc;limit=10;position=20", 20, 10, "EvnStartDate desc", false, false},
        // An item with an empty name ends the reading.
        {"limit=5;=x;position=3", 0, 5, "", false, false},
        {"ORDER=ItmSurname;LIMIT=7;Use_TZID=1;PRIVATE_BUSY=1", 0, 7, "ItmSurname", true, true},
        {"use_tzid=0;private_busy=yes", 0, 0, "", false, false},
        {" ; ;limit= 4 ; position =2;", 2, 4, "", false, false},
        {"limit=abc;position=-3", 0, 0, "", false, false},
        {"limit=99999999999", 0, UINT32_MAX, "", false, false},
        {"foo=bar;limit;limit=2", 0, 2, "", false, false},
        {"order=ItmSurname asc, ItmFirstName desc", 0, 0, "ItmSurname asc, ItmFirstName desc", false, false},
        // The guard: data-changing words and unbalanced brackets empty the order.
        {"order=EvnTitle drop", 0, 0, "", false, false},
        {"order=EvnTitle)", 0, 0, "", false, false},
        {"order='a", 0, 0, "", false, false},
        // ";" ends the item, so the rest is an item of its own (ignored).
        {"order=EvnTitle;drop table Event", 0, 0, "EvnTitle", false, false},
        // A sub-select could probe other rows through the order it gives.
        {"order=(Select Max(OWN_ID) From Owners)", 0, 0, "", false, false},
        {"order=EvnTitle=x", 0, 0, "", false, false},
    };
    for (const TOptionsCase& c : cases) {
        SCOPED_TRACE(c.Options);
        // Made anew for each case, so that the zeros and empty orders expected come from the
        // defaults and not from the case before.
        TResultAttributes a;
        ParseQueryOptions(c.Options, a);
        EXPECT_EQ(a.Index, c.Index);
        EXPECT_EQ(a.Limit, c.Limit);
        EXPECT_EQ(a.Order, c.Order);
        EXPECT_EQ(a.TZHandling, c.TZHandling);
        EXPECT_EQ(a.PrivateBusy, c.PrivateBusy);
    }
}

// Without Reset the options text is not read at all: "position=4" leaves Index at 0 and the
// earlier order stands. With Reset the old values are cleared first and the text is read after
// that. The filter is wrapped either way.
TEST(GWQueryOptionsTest, ResetClearsTheAttributesAndFilterBecomesAnAndClause) {
    TGWSessionObject session;
    TResultAttributes a;
    a.Order = "x";
    a.Limit = 3;
    a.TZHandling = true;
    std::string filter = "ItmSurname = 'A'";
    ApplyQueryOptions(session, -1, 0, /*Reset=*/false, a, "position=4", filter);
    // The brackets keep an Or inside the filter from reaching past it to the conditions that stand
    // before the clause.
    EXPECT_EQ(filter, "And (ItmSurname = 'A')");
    EXPECT_EQ(a.Order, "x");
    EXPECT_EQ(a.Index, 0u);
    // The filter already holds the clause made by the first call; from here on only the attributes
    // are checked.
    ApplyQueryOptions(session, -1, 0, /*Reset=*/true, a, "position=4", filter);
    EXPECT_EQ(a.Order, "");
    EXPECT_EQ(a.Limit, 0u);
    EXPECT_EQ(a.Index, 4u);
    EXPECT_FALSE(a.TZHandling);
    // An empty filter has to stay empty, because "And ()" would not be valid SQL.
    std::string empty;
    ApplyQueryOptions(session, -1, 0, /*Reset=*/true, a, "", empty);
    EXPECT_EQ(empty, "");
    // The 4 of the call before is gone although the options text is empty, so the clearing does
    // not depend on there being items to read.
    EXPECT_EQ(a.Index, 0u);
}

// ---- Macros ------------------------------------------------------------------------------

struct TMacroCase {
    const char* Name;
    TDBType DBType;
    // Position in the session's GroupSessions; -1 means no group session. The test adds just one,
    // so 5 lies past the end, and the tag macro is then left as it stands.
    int32_t GroupIndex;
    // Chooses whose key column a tag condition uses: 0 for contacts, 1 for events.
    int32_t PrefixIndex;
    std::string Filter;
    std::string Expected;
    // Whether either of the two expanders changed the filter. A macro left alone, for want of a
    // closing mark or a group, must report false.
    bool Replaced;
};

class GWQueryMacroTest : public ::testing::Test {
protected:
    // The type set by SetGroupwareDBType outlives the test, so later tests in the same process
    // would otherwise run with it.
    void TearDown() override { ResetGroupwareDBType(); }
};

TEST_F(GWQueryMacroTest, MacrosExpandForTheDatabaseTypeAndGroup) {
    const std::string tagA = MakeTagCondition(0, "g'1", "a");
    const std::string tagEvents = MakeTagCondition(1, "g'1", "O'Brien");
    const TMacroCase cases[] = {
        {"bitand mysql", dbtMySQL, 0, 1, "{BITAND}EvnFlags,4{/BITAND}", "(EvnFlags & 4) > 0", true},
        {"bitand sqlite", dbtSQLite, 0, 1, "{BITAND}EvnFlags,4{/BITAND}", "(EvnFlags & 4) > 0", true},
        {"bitand oracle", dbtOracle, 0, 1, "{BITAND}EvnFlags,4{/BITAND}", " bitand(EvnFlags,4)>0", true},
        {"two bitands", dbtMySQL, 0, 1, "x=1 And {BITAND}a,1{/BITAND} Or {BITAND}b,2{/BITAND}",
         "x=1 And (a & 1) > 0 Or (b & 2) > 0", true},
        {"bitand without closing", dbtMySQL, 0, 1, "{BITAND}a,1", "{BITAND}a,1", false},
        {"bitand closing before opening", dbtMySQL, 0, 1, "{/BITAND}x{BITAND}a,1", "{/BITAND}x{BITAND}a,1", false},
        {"bitand without group", dbtMySQL, -1, 1, "{BITAND}a,1{/BITAND}", "{BITAND}a,1{/BITAND}", false},
        {"tag", dbtSQLite, 0, 0, "x=1 And {TAG}a{/TAG}", "x=1 And " + tagA, true},
        {"tag of events, name quoted", dbtSQLite, 0, 1, "{TAG}O'Brien{/TAG}", tagEvents, true},
        {"tag without closing", dbtSQLite, 0, 0, "{TAG}a", "{TAG}a", false},
        {"tag without group", dbtSQLite, -1, 0, "{TAG}a{/TAG}", "{TAG}a{/TAG}", false},
        {"tag of an unknown group session", dbtSQLite, 5, 0, "{TAG}a{/TAG}", "{TAG}a{/TAG}", false},
    };
    TGWSessionObject session;
    TGroupSession g;
    g.GroupID = "g'1";
    session.GroupSessions.push_back(g);
    for (const TMacroCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SetGroupwareDBType(c.DBType, GetDBDetails(c.DBType));
        std::string filter = c.Filter;
        // The single "|" makes both expanders run; "||" would skip the second one once the first
        // had replaced something. C++ does not fix which operand of "|" runs first, which does no
        // harm here because no case mixes the two kinds of macro.
        const bool replaced = ExpandTagMacros(session, c.GroupIndex, c.PrefixIndex, filter) |
                              ExpandBitAndMacros(c.GroupIndex, filter);
        EXPECT_EQ(filter, c.Expected);
        EXPECT_EQ(replaced, c.Replaced);
    }
    // The expected tag texts were built with MakeTagCondition, so comparing against them says
    // nothing about their content. These two checks look inside: prefix 1 picks the event key, and
    // the quote in the name is doubled so that it cannot end the SQL literal.
    EXPECT_NE(tagEvents.find("EVN_ID In"), std::string::npos);
    EXPECT_NE(tagEvents.find("'O''Brien'"), std::string::npos);
}

// ---- Filter guard --------------------------------------------------------------------------

struct TGuardCase {
    const char* Name;
    std::string Filter;
    // Where this is false the guard must also empty the filter, so each refused case expects "".
    bool Passes;
    std::string Expected;  // the filter after the guard when it passes
};

// What counts is whether a word or mark stands inside a quoted literal: "select", "--", "table"
// and macros are plain text there, but refused or expanded outside. A tag name is the exception,
// as it is taken raw up to its closing mark: in "{TAG}x' Or '{/TAG}" the quotes belong to the name
// and are quoted with it.
TEST_F(GWQueryMacroTest, TheFilterGuardLetsOnlyTheQuerysOwnRowsThrough) {
    SetGroupwareDBType(dbtSQLite, GetDBDetails(dbtSQLite));
    TGWSessionObject session;
    TGroupSession g;
    g.GroupID = "g1";
    session.GroupSessions.push_back(g);
    const std::string tag = MakeTagCondition(0, "g1", "work");
    // The marker in the last case is written as two joined strings because "\x010" would be read
    // as one character, of value 16.
    const TGuardCase cases[] = {
        {"plain condition with Or", "ItmSurname = 'A' Or ItmSurname = 'Z'", true,
         "ItmSurname = 'A' Or ItmSurname = 'Z'"},
        {"own table named", "ContactItem.ItmSurname = 'A'", true, "ContactItem.ItmSurname = 'A'"},
        {"keyword inside a literal", "ItmNote = 'select x -- y /* #'", true, "ItmNote = 'select x -- y /* #'"},
        {"number with a point", "ItmGender = 1.5", true, "ItmGender = 1.5"},
        {"tag macro", "ItmClass = 'C' And {TAG}work{/TAG}", true, "ItmClass = 'C' And " + tag},
        {"bit test macro", "{BITAND}Itm_Deleted,2{/BITAND}", true, "(Itm_Deleted & 2) > 0"},
        {"macros inside a literal stay text", "ItmFolder = 'a{TAG}b{/TAG}{BITAND}c,1{/BITAND}'", true,
         "ItmFolder = 'a{TAG}b{/TAG}{BITAND}c,1{/BITAND}'"},
        {"sub-select", "ITM_ID In (Select ITM_ID From ContactItem Where ITMGRP_ID = 'g2')", false, ""},
        {"sub-select in any case", "Exists (sElEcT 1)", false, ""},
        {"sub-select inside a bit test", "{BITAND}Itm_Deleted,(Select 1){/BITAND}", false, ""},
        {"table sub-query", "Exists (Table Tags)", false, ""},
        {"table word inside a literal", "ItmNote = 'table'", true, "ItmNote = 'table'"},
        {"another table named", "Tags.TagName = 'work'", false, ""},
        {"another table named before a blank", "Tags .TagName = 'work'", false, ""},
        {"line comment", "ItmClass = 'C' -- rest", false, ""},
        {"block comment", "ItmClass = 'C' /* rest */", false, ""},
        {"hash comment", "ItmClass = 'C' # rest", false, ""},
        {"back-quoted name", "`a'` = 1 Or 'x' = 'x'", false, ""},
        {"unbalanced quote", "ItmSurname = 'A", false, ""},
        {"backslash ending a literal", "ItmSurname = 'C:\\' Or ItmSurname = 'x'", true,
         "ItmSurname = 'C:\\' Or ItmSurname = 'x'"},
        {"tag macro without its end", "{TAG}work", false, ""},
        {"tag macro whose end sits in a literal", "{TAG}x' Or '{/TAG}", true,
         MakeTagCondition(0, "g1", "x' Or '")},
        {"data-changing word", "1=1; Delete From Event", false, ""},
        {"slot marker of our own", std::string("\x01") + "0\x01", false, ""},
    };
    for (const TGuardCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string filter = c.Filter;
        // The list holds the table names allowed before a point. ContactItem.ItmSurname passes and
        // Tags.TagName does not, while the point in 1.5 is no table reference.
        EXPECT_EQ(GuardItemFilter(session, 0, QueryPrefixContacts, filter, {"ContactItem"}), c.Passes);
        EXPECT_EQ(filter, c.Expected);
    }
    // MySQL without doubled backslashes reads the same text as one literal
    // running on past the second quote.
    TDBDetails details = GetDBDetails(dbtMySQL);
    // "C:\\" in C++ is a single backslash in the filter. MySQL takes it as escaping the next
    // quote, so the literal runs on to the quote before x, and the last quote then opens one that
    // never closes.
    details.MagicQuotes = false;
    SetGroupwareDBType(dbtMySQL, details);
    std::string backslash = "ItmSurname = 'C:\\' Or ItmSurname = 'x'";
    EXPECT_FALSE(GuardItemFilter(session, 0, QueryPrefixContacts, backslash, {}));
    // Now the guard doubles the backslash, MySQL reads the pair as one character, and the literal
    // ends at its own quote.
    details.MagicQuotes = true;
    SetGroupwareDBType(dbtMySQL, details);
    // Set again because a refused filter comes back empty.
    backslash = "ItmSurname = 'C:\\' Or ItmSurname = 'x'";
    EXPECT_TRUE(GuardItemFilter(session, 0, QueryPrefixContacts, backslash, {}));
    EXPECT_EQ(backslash, "ItmSurname = 'C:\\\\' Or ItmSurname = 'x'");
    // Without a group session the tag macro is not expanded and so refused.
    std::string filter = "{TAG}work{/TAG}";
    EXPECT_FALSE(GuardItemFilter(session, -1, QueryPrefixContacts, filter, {}));
    filter.clear();
    EXPECT_TRUE(GuardItemFilter(session, 0, QueryPrefixContacts, filter, {}));
}

// ---- Listing -----------------------------------------------------------------------------

class GWListGroupItemsTest : public ::testing::TestWithParam<TGWBackend>, protected testing::TGWSessionFixture {
protected:
    void SetUp() override {
        SetUpDatabase(GetParam());
        Session = CreateGWSession();
        ASSERT_TRUE(Session);
        Session->OwnerID = "o1";
        const int32_t index = AddGroupSession(*Session, "g1", "jo@example.com", TGroupRights{});
        Session->GroupSessions[index].GroupFolder = "@@trash@@";
        Session->GroupSessions[index].FolderType = "U";
        Session->GroupSessions[index].GroupType = gtFolder;
        // With admin rights owner and share type do not narrow the listing; the rights test
        // switches this off.
        Session->GroupSessions[index].Rights.Admin = true;
        Index = index;
        GSID = Session->GroupSessions[index].GroupSessionID;
        // Only c1 and c2 belong to both the group and the folder under test. c3 has the wrong
        // folder and c4 the wrong group, so either one showing up means that a condition was lost.
        // Of the events below, e3 plays the part of c4.
        Exec("Insert Into ContactItem (ITM_ID, ITMGRP_ID, ItmFolder, ItmClass, ItmUID, Itm_Deleted) Values "
             "('c1', 'g1', '@@trash@@', 'C', 'u-c1', 0), ('c2', 'g1', '@@trash@@', 'C', 'u-c2', 2), "
             "('c3', 'g1', 'Other', 'C', 'u-c3', 0), ('c4', 'g2', '@@trash@@', 'C', 'u-c4', 0)");
        Exec("Insert Into Event (EVN_ID, EVNGRP_ID, EvnFolder, EvnClass, EvnUID, Evn_Deleted) Values "
             "('e1', 'g1', '@@trash@@', 'E', 'u-e1', 2), ('e2', 'g1', '@@trash@@', 'T', 'u-e2', 0), "
             "('e3', 'g2', '@@trash@@', 'E', 'u-e3', 0)");
        Exec("Insert Into Tags (TAG_ID, TagName, TAGGRP_ID) Values ('t1', 'work', 'g1'), ('t2', 'work', 'g2')");
        // c1 is a row of g1 but is linked to the "work" tag of g2. A tag lookup by name alone,
        // without the group, would wrongly list it.
        Exec("Insert Into TagLinks (TGL_ID, TGLITM_ID, TGLTAG_ID) Values ('l1', 'c2', 't1'), ('l2', 'e2', 't1'), "
             "('l3', 'c1', 't2')");
    }
    void TearDown() override {
        Session.Reset();
        TearDownDatabase();
    }
    // The first two columns of each row, "id class".
    std::vector<std::string> List(const std::string& Filter, const std::string& Options,
                                  const std::string& Columns = {}, bool Count = false) {
        std::string result;
        // A failure is noted and the helper goes on, since the ASSERT macros cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(ListGroupItems(GSID, Filter, Options, result, Columns, Count)) << GetLastDBError();
        std::vector<std::string> rows;
        std::string header;
        for (const std::string& r : Decode(result, header)) rows.push_back(r);
        Header = header;
        return rows;
    }
    static std::vector<std::string> Decode(const std::string& Result, std::string& Header) {
        TAnsiStringList lines;
        lines.SetText(Result);
        std::vector<std::string> rows;
        for (int32_t i = 0; i < lines.Count(); ++i) {
            std::string row;
            const std::string& line = lines[i];
            size_t start = 0, amp;
            int32_t n = 0;
            while ((amp = line.find('&', start)) != std::string::npos) {
                // Cut first and decoded afterwards, because a decoded value may itself contain
                // "&".
                const std::string field = URLDecode(line.substr(start, amp - start));
                if (i == 0) {
                    Header += field + ",";
                } else if (n == 0 || n == 4 || n >= 10) {
                    row += (row.empty() ? "" : " ") + field;
                }
                ++n;
                start = amp + 1;
            }
            if (i > 0) rows.push_back(row);
        }
        return rows;
    }

    // The same object that ListGroupItems finds through GSID, so a change made here shows in the
    // next listing.
    TGWSessionRef Session;
    int32_t Index = -1;
    std::string GSID;
    // Column names from the latest List call.
    std::string Header;
};

TEST_P(GWListGroupItemsTest, ListsContactsAndEventsOfTheFolderTogether) {
    EXPECT_EQ(List("", "order=ITM_ID"), (std::vector<std::string>{"c1 C", "c2 C", "e1 E", "e2 T"}));
    EXPECT_EQ(Header,
              "ITM_ID,ITMGRP_ID,ITMOWN_ID,ItmFolder,ItmClass,ItmShareType,Itm_Created,Itm_Modified,Itm_Deleted,"
              "ItmOriginalFolder,");
    // Position and limit count over contacts and events together: descending gives e2, e1, c2, c1;
    // skipping one and taking two leaves e1 and c2.
    EXPECT_EQ(List("", "order=ITM_ID desc;limit=2;position=1"), (std::vector<std::string>{"e1 E", "c2 C"}));
    // A filter written with the contact column names also applies to the event rows.
    EXPECT_EQ(List("ItmClass <> 'C'", "order=ITM_ID"), (std::vector<std::string>{"e1 E", "e2 T"}));
    // "%s" stands for the column prefix of each table, so one text reads ItmUID for contacts and
    // EvnUID for events.
    EXPECT_EQ(List("", "order=ITM_ID", "%sUID"), (std::vector<std::string>{"c1 C u-c1", "c2 C u-c2", "e1 E u-e1",
                                                                        "e2 T u-e2"}));
}

TEST_P(GWListGroupItemsTest, FilterMacrosAndCountsWork) {
    EXPECT_EQ(List("{TAG}work{/TAG}", "order=ITM_ID"), (std::vector<std::string>{"c2 C", "e2 T"}));
    EXPECT_EQ(List("{BITAND}Itm_Deleted,2{/BITAND}", "order=ITM_ID"), (std::vector<std::string>{"c2 C", "e1 E"}));
    std::string result;
    ASSERT_TRUE(ListGroupItems(GSID, "{TAG}work{/TAG}", "", result, "", /*Count=*/true));
    // One total covers both tables, here c2 and e2. The reply has a single column, so it is
    // compared as raw text and not through List.
    EXPECT_EQ(result, "Count_&\r\n2&\r\n");
}

TEST_P(GWListGroupItemsTest, WithoutAdminRightsOnlyWhatTheSessionMaySeeIsListed) {
    Exec("Update ContactItem Set ITMOWN_ID = 'o1', ItmShareType = 'P' Where ITM_ID = 'c2'");
    Exec("Update Event Set EvnShareType = 'P' Where EVN_ID = 'e2'");
    Session->GroupSessions[Index].Rights.Admin = false;
    // The session's owner is o1, so its own row c2 is listed even though its share type is 'P'.
    EXPECT_EQ(List("", "order=ITM_ID"), std::vector<std::string>{"c2 C"});
    // Folder read adds the rows of others, c1 and e1, but e2 stays out: it is marked 'P' and o1
    // does not own it.
    Session->GroupSessions[Index].Rights.FolderRead = true;
    EXPECT_EQ(List("", "order=ITM_ID"), (std::vector<std::string>{"c1 C", "c2 C", "e1 E"}));
}

TEST_P(GWListGroupItemsTest, RefusedFiltersAndClosedGroupSessionsListNothing) {
    // Filled beforehand to show that a failed listing clears the result and does not merely leave
    // it untouched.
    std::string result = "stale";
    EXPECT_FALSE(ListGroupItems(GSID, "1=1; Delete From Event", "", result, "", false));
    EXPECT_EQ(result, "");
    EXPECT_EQ(Rows("Select Count(*) From Event"), std::vector<std::string>{"3"});
    result = "stale";
    // The ID starts with a real session ID and only its group part is unknown, so the error can be
    // read from that session below.
    EXPECT_FALSE(ListGroupItems(Session->SessionID + "-nosuchgroup", "", "", result, "", false));
    EXPECT_EQ(result, "");
    EXPECT_EQ(Session->LastError, 6);
}

// Both conditions would hold for c1, a row this session may list, only because of data in g2: the
// first through c4, the second through link l3 to tag t2. Getting c1 back would therefore tell
// something about the other group.
TEST_P(GWListGroupItemsTest, AFilterCannotProbeAnotherGroupsRows) {
    // Answered by the rows of group g2, were the sub-select let through.
    for (const char* probe :
         {"ITM_ID = 'c1' And Exists (Select 1 From ContactItem Where ITMGRP_ID = 'g2' And ItmUID = 'u-c4')",
          "ITM_ID In (Select TGLITM_ID From TagLinks, Tags Where TGLTAG_ID = TAG_ID And TAGGRP_ID = 'g2')"}) {
        SCOPED_TRACE(probe);
        std::string result = "stale";
        EXPECT_FALSE(ListGroupItems(GSID, probe, "", result, "", false));
        EXPECT_EQ(result, "");
    }
}

TEST_P(GWListGroupItemsTest, AFolderNameHoldingMacrosIsOnlyAName) {
    Exec("Insert Into ContactItem (ITM_ID, ITMGRP_ID, ItmFolder, ItmClass, ItmUID, Itm_Deleted) Values "
         "('c5', 'g1', 'a{TAG}work{/TAG}', 'C', 'u-c5', 0), ('c6', 'g1', 'b{BITAND}x,1{/BITAND}', 'C', 'u-c6', 0)");
    for (const auto& [folder, id] : {std::pair<const char*, const char*>{"a{TAG}work{/TAG}", "c5 C"},
                                     std::pair<const char*, const char*>{"b{BITAND}x,1{/BITAND}", "c6 C"}}) {
        SCOPED_TRACE(folder);
        // The folder name becomes part of the query too, so its macro marks must survive the
        // expansion of the filter's own macros.
        Session->GroupSessions[Index].GroupFolder = folder;
        EXPECT_EQ(List("ItmClass = 'C'", ""), std::vector<std::string>{id});
        // Here the filter does have a macro to expand, next to the marks in the folder name. Its
        // Or must also stay bracketed: ItmClass = 'C' is true of every contact, so without
        // brackets the other contacts would be listed as well.
        EXPECT_EQ(List("{BITAND}Itm_Deleted,2{/BITAND} Or ItmClass = 'C'", ""), std::vector<std::string>{id});
    }
}

// Runs each listing test once per backend, with the same expected rows for both.
INSTANTIATE_TEST_SUITE_P(Databases, GWListGroupItemsTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
