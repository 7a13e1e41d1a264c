#include "groupware/GWItemOwnership.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GWSessionFixture.h"
#include "groupware/GWContacts.h"
#include "groupware/GWHelperRights.h"

namespace corvane {
namespace {

using testing::TGWBackend;

// Session o1 whose own group is g1; g2 (titled "Team") is open beside it.
class GWItemOwnershipTest : public ::testing::TestWithParam<TGWBackend>, protected testing::TGWSessionFixture {
protected:
    void SetUp() override {
        SetUpDatabase(GetParam());
        Session = OwnerSession();
        ASSERT_TRUE(Session);
        Own = Open("g1", "C", gtPrimary);
        Team = Open("g2", "C", gtFolder);
        Session->GroupSessions[static_cast<size_t>(Team)].GroupTitle = "Team";
    }
    void TearDown() override {
        SetOwnEventQuery(nullptr);
        Session.Reset();
        TearDownDatabase();
    }
    int32_t Open(const std::string& Group, const std::string& Type, TGroupType Kind) {
        TGroupRights rights;
        SetGroupRights(rights, 2, false);
        const int32_t i = AddGroupSession(*Session, Group, "jo@example.com", rights);
        TGroupSession& g = Session->GroupSessions[static_cast<size_t>(i)];
        g.GroupType = Kind;
        g.GroupFolder = Type == "C" ? "Contacts" : "Events";
        g.FolderType = Type;
        return i;
    }
    static void AddItem(const std::string& ID, const std::string& Group, const std::string& Owner,
                        const std::string& Folder = "Contacts") {
        Exec("INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmFolder, ItmClassifyAs) VALUES (" +
             QuoteSQLString(ID) + ", " + QuoteSQLString(Group) + ", " + QuoteSQLString(Owner) + ", " +
             QuoteSQLString(Folder) + ", " + QuoteSQLString(ID) + ")");
    }

    TGWSessionRef Session;
    int32_t Own = 0, Team = 0;
};

TEST_P(GWItemOwnershipTest, ARowIsTheSessionsByItsOwnerOrItsGroup) {
    const struct {
        const char* Header;
        const char* Row;
        bool Own;
    } cases[] = {
        {"itm_id&itmown_id&itmgrp_id&", "a&o1&g2&", true},   // the session's owner
        {"itm_id&itmown_id&itmgrp_id&", "a&o2&g1&", true},   // the session's own group
        {"itm_id&itmown_id&itmgrp_id&", "a&o2&g2&", false},
        {"itm_id&itmown_id&itmgrp_id&", "a&&&", false},      // empty columns match nothing
        {"itm_id&", "a&", false},
        {"evn_id&evnown_id&evngrp_id&", "a&o1&g2&", false},  // a contacts folder reads the ITM columns
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Header) + " " + c.Row);
        std::string text = std::string(c.Header) + "\r\n";
        THeaderIndexList header;
        ParseResultHeader(text, header);
        EXPECT_EQ(IsSessionOwnerItem(*Session, Team, c.Row, header), c.Own);
    }
    // An event folder reads the EVN columns.
    const int32_t events = Open("g2", "E", gtFolder);
    std::string text = "evn_id&evnown_id&evngrp_id&\r\n";
    THeaderIndexList header;
    ParseResultHeader(text, header);
    EXPECT_TRUE(IsSessionOwnerItem(*Session, events, "a&o1&g2&", header));
    Session->Anonymous = true;
    EXPECT_FALSE(IsSessionOwnerItem(*Session, events, "a&o1&g2&", header));
}

TEST_P(GWItemOwnershipTest, OwnItemsAreFoundInTheFolderAndTheAnswerIsCached) {
    AddItem("mine", "g2", "o1");
    AddItem("theirs", "g2", "o2");
    AddItem("inown", "g1", "o2");
    AddItem("elsewhere", "g2", "o1", "Other");
    EXPECT_TRUE(IsOwnItem(*Session, Team, "mine"));
    EXPECT_FALSE(IsOwnItem(*Session, Team, "theirs"));
    EXPECT_TRUE(IsOwnItem(*Session, Own, "inown"));
    EXPECT_FALSE(IsOwnItem(*Session, Team, "elsewhere"));  // not an item of the open folder
    EXPECT_FALSE(IsOwnItem(*Session, Team, "x' OR '1'='1"));
    // An empty id answers the last answer of that entry; a changed row is
    // not read again for the id cached.
    EXPECT_TRUE(IsOwnItem(*Session, Team, "mine"));
    EXPECT_TRUE(IsOwnItem(*Session, Team, ""));
    Exec("UPDATE ContactItem SET ITMOWN_ID = 'o2' WHERE ITM_ID = 'mine'");
    EXPECT_TRUE(IsOwnItem(*Session, Team, "mine"));
    EXPECT_FALSE(IsOwnItem(*Session, Team, "theirs"));
    EXPECT_FALSE(IsOwnItem(*Session, Team, ""));
    // A listing that cannot run says no and is not remembered.
    Exec("DROP TABLE ContactItem");
    EXPECT_FALSE(IsOwnItem(*Session, Own, "again"));
    Session->Anonymous = true;
    EXPECT_FALSE(IsOwnItem(*Session, Own, "inown"));
}

TEST_P(GWItemOwnershipTest, EventFoldersAskTheEventListing) {
    const int32_t events = Open("g2", "E", gtFolder);
    // The groupware's own listing, installed when the units start, would
    // answer (and cache) the first question.
    SetOwnEventQuery(nullptr);
    Session->LastError = 3;
    EXPECT_FALSE(IsOwnItem(*Session, events, "e1"));  // no event listing yet
    static std::string filter;
    SetOwnEventQuery([](TGWSessionObject& S, int32_t, std::string_view Filter, std::string& Result) {
        filter = std::string(Filter);
        S.LastError = 4;
        Result = "evn_id&\r\ne1&\r\n";
        return true;
    });
    EXPECT_TRUE(IsOwnItem(*Session, events, "e1"));
    EXPECT_EQ(filter, "(EVNOWN_ID = 'o1' Or EVNGRP_ID = 'g1') And EVN_ID = 'e1'");
    EXPECT_EQ(Session->LastError, 3);  // the caller's step stays
}

TEST_P(GWItemOwnershipTest, ListingsShowTheFolderOfOtherGroupsAsItsDisplayPath) {
    AddItem("a", "g1", "o1");
    AddItem("b", "g2", "o2");
    AddItem("c", "g3", "o3");  // a group not open in the session
    const struct {
        const char* SQL;
        std::vector<std::string> Rows;
    } cases[] = {
        {"SELECT ITM_ID, ItmFolder, ITMGRP_ID FROM ContactItem ORDER BY ITM_ID",
         {"a|Contacts|g1", "b|Team\\Contacts|g2", "c|Contacts|g3"}},
        // Without the group column the hook leaves every row alone.
        {"SELECT ITM_ID, ItmFolder FROM ContactItem ORDER BY ITM_ID", {"a|Contacts", "b|Contacts", "c|Contacts"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.SQL);
        TResultRowContext context;
        context.Session = Session.Get();
        context.Callback = RewriteFolderColumn;
        std::string result;
        ASSERT_TRUE(QueryToResult(c.SQL, nullptr, false, result, &context)) << GetLastDBError();
        EXPECT_EQ(ResultRows(result), c.Rows);
    }
    // The contact list of an open folder runs the hook.
    const std::string list = GetContactList(Session->GroupSessions[static_cast<size_t>(Team)].GroupSessionID,
                                            "", "", "");
    EXPECT_NE(list.find("&Team%5CContacts&"), std::string::npos) << list;
}

INSTANTIATE_TEST_SUITE_P(Databases, GWItemOwnershipTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
