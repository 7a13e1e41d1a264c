/*
 * Checks how attributes attached to items are stored, read, deleted and tied to transactions, by
 * calling the functions and then comparing the database rows. The first half needs no database: it
 * splits a value into URL-encoded chunks and joins them again. The second half runs against a real
 * database, where an attribute is one row in ItemAttribute and its value is one or more numbered
 * rows in ItemAttributeValue under the same ATR_ID. Writes and deletes go through the fixture's
 * session, while reads and the raw row checks are called without it, so they show what has reached
 * the database.
 */
#include "groupware/GWAttributes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GWSessionFixture.h"

namespace corvane {
namespace {

using testing::TGWBackend;

// ---- Chunks ------------------------------------------------------------------------------

struct TChunkCase {
    // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
    // digits or underscores.
    const char* Name;
    // The plain value before encoding; its length can differ from the sum of Lengths.
    std::string Value;
    std::vector<size_t> Lengths;  // of the encoded chunks
};

class AttributeChunkTest : public ::testing::TestWithParam<TChunkCase> {};

// Compares the chunks in three ways: their sizes, their plain concatenation against the encoded
// text, and the decoded result. The middle check shows that splitting happens after encoding and
// neither adds nor drops a character.
TEST_P(AttributeChunkTest, SplitsIntoChunksOf255AndJoinsBack) {
    const TChunkCase& c = GetParam();
    const std::vector<std::string> chunks = SplitAttributeValue(c.Value);
    std::vector<size_t> lengths;
    std::string joined;
    for (const std::string& chunk : chunks) {
        lengths.push_back(chunk.size());
        joined += chunk;
    }
    EXPECT_EQ(lengths, c.Lengths);
    EXPECT_EQ(joined, URLEncode(c.Value));
    EXPECT_EQ(JoinAttributeValue(chunks), c.Value);
}

std::string Repeat(const std::string& Part, size_t Times) {
    std::string s;
    for (size_t i = 0; i < Times; ++i) s += Part;
    return s;
}

// Empty input still gives one chunk of length 0, and an exact multiple of 255 gives no trailing
// empty chunk. In EscapeAcrossBoundary 43 characters encode to 43 * 6 = 258; the first chunk holds
// 42 of them (252) plus "%C3", the second "%A9", so decoding must wait until the chunks are
// joined. In PlusAndAmpersand four letters stay and three signs become three characters each: 4 +
// 9 = 13.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeChunkTest,
    ::testing::Values(TChunkCase{"Empty", "", {0}}, TChunkCase{"OneByte", "x", {1}},
                      TChunkCase{"Exactly255", std::string(255, 'a'), {255}},
                      TChunkCase{"Exactly256", std::string(256, 'a'), {255, 1}},
                      TChunkCase{"Exactly510", std::string(510, 'a'), {255, 255}},
                      // 600 encoded characters: 200 blanks as "%20".
                      TChunkCase{"SixHundredEncoded", std::string(200, ' '), {255, 255, 90}},
                      // "%C3%A9" cut after 255 characters splits an escape.
                      TChunkCase{"EscapeAcrossBoundary", Repeat("\xC3\xA9", 43), {255, 3}},
                      TChunkCase{"PlusAndAmpersand", "a+b&c=d", {13}}),
    [](const ::testing::TestParamInfo<TChunkCase>& Info) { return std::string(Info.param.Name); });

// ---- Storage -----------------------------------------------------------------------------

class GWAttributesTest : public ::testing::TestWithParam<TGWBackend>, protected testing::TGWSessionFixture {
protected:
    // The fatal assertion on the session keeps a test body from running with a null reference.
    void SetUp() override {
        SetUpDatabase(GetParam());
        Session = CreateGWSession();
        ASSERT_TRUE(Session);
        Session->OwnerID = "o1";
    }
    void TearDown() override {
        // The session is released before the database it was created on is taken down.
        Session.Reset();
        TearDownDatabase();
    }
    // Returns the attribute's id, or an empty string when the write fails. An empty ID asks for a
    // new attribute; the id of an existing one replaces it.
    std::string Write(const std::string& Item, const std::string& Type, const std::string& Param,
                      const std::string& Value, const std::string& ID = {}) {
        // Preset so that a failed write has to clear the output itself; if it left it alone, the
        // caller would see "stale" instead of an empty id.
        std::string out = "stale";
        WriteItemAttribute(*Session, Item, Type, out, ID, Param, Value);
        return out;
    }
    // The last argument asks for the bare value instead of the table text with its header. No
    // match counts as a successful read and gives an empty string, so the expectation here fails
    // only on a read error.
    std::string ReadValue(const std::string& Item, const std::string& Condition) {
        std::string value;
        EXPECT_TRUE(ReadItemAttributes(Item, Condition, true, value, true));
        return value;
    }
    // Returns the stored, still encoded chunks in order, each as its number, a "|" and the text.
    // Numbering starts at 1.
    std::vector<std::string> Chunks(const std::string& ID) {
        return Rows("Select AtvChunk, DataValue From ItemAttributeValue Where ATR_ID = '" + ID +
                    "' Order By AtvChunk");
    }

    TGWSessionRef Session;
};

TEST_P(GWAttributesTest, LongValueIsStoredInChunksAndReadBack) {
    const std::string value(200, ' ');  // 600 encoded characters
    const std::string id = Write("item1", "x", "X-LONG", value);
    ASSERT_FALSE(id.empty());
    const std::vector<std::string> rows = Chunks(id);
    ASSERT_EQ(rows.size(), 3u);
    // 255 characters hold exactly 85 blanks of three characters each.
    EXPECT_EQ(rows[0], "1|" + Repeat("%20", 85));
    // The 2 is the "3|" prefix; 600 - 2 * 255 leaves 90 characters for the last chunk.
    EXPECT_EQ(rows[2].size(), 2 + 90u);
    EXPECT_EQ(ReadValue("item1", ""), value);
}

TEST_P(GWAttributesTest, EmptyValueIsOneEmptyChunkAndReadsBackEmpty) {
    const std::string id = Write("item1", "x", "X-EMPTY", "");
    ASSERT_FALSE(id.empty());
    // The empty chunk is a real row, so a value query still finds the attribute and lists it with
    // an empty field.
    EXPECT_EQ(Chunks(id), std::vector<std::string>{"1|"});
    std::string text;
    ASSERT_TRUE(ReadItemAttributes("item1", "", true, text, false));
    EXPECT_EQ(text, "ATR_ID&AtrType&AtrParam&DataValue&\r\n" + id + "&x&X-EMPTY&&\r\n");
    EXPECT_EQ(ReadValue("item1", ""), "");
}

// The old value takes two chunks (255 + 45) and the new one takes one. A second chunk left behind
// would be joined onto "short", so the old chunks have to go, not just the first be overwritten.
TEST_P(GWAttributesTest, WritingWithAnExistingIdReplacesTypeParameterAndValue) {
    const std::string id = Write("item1", "x", "X-OLD", std::string(300, 'o'));
    ASSERT_EQ(Chunks(id).size(), 2u);
    EXPECT_EQ(Write("item1", "cert", "NEW", "short", id), id);
    EXPECT_EQ(Rows("Select ATR_ID, ATRITM_ID, AtrType, AtrParam From ItemAttribute"),
              std::vector<std::string>{id + "|item1|cert|NEW"});
    EXPECT_EQ(Chunks(id), std::vector<std::string>{"1|short"});
}

TEST_P(GWAttributesTest, ResultListsEachAttributeOnceWithItsWholeValue) {
    // Two chunks, so a query over both tables meets this attribute twice, yet the result must show
    // one line.
    const std::string a = Write("item1", "x", "X-A", std::string(300, 'a'));
    const std::string b = Write("item1", "tz", "", "Europe/Prague");
    Write("item2", "x", "X-OTHER", "other item");
    std::string text;
    ASSERT_TRUE(ReadItemAttributes("item1", "", true, text, false));
    const std::string lineA = a + "&x&X-A&" + std::string(300, 'a') + "&\r\n";
    const std::string lineB = b + "&tz&&Europe/Prague&\r\n";
    // Lines come in order of id, and the ids are not known beforehand, so the expected order is
    // worked out by comparing them.
    EXPECT_EQ(text, "ATR_ID&AtrType&AtrParam&DataValue&\r\n" + (a < b ? lineA + lineB : lineB + lineA));

    // Without values the DataValue column disappears from the header as well as the lines. The
    // same string is reused, so the read must replace its old content.
    ASSERT_TRUE(ReadItemAttributes("item1", "", false, text, false));
    EXPECT_EQ(text, "ATR_ID&AtrType&AtrParam&\r\n" + (a < b ? a + "&x&X-A&\r\n" + b + "&tz&&\r\n"
                                                            : b + "&tz&&\r\n" + a + "&x&X-A&\r\n"));
    EXPECT_EQ(ReadValue("item1", "AtrType = 'tz'"), "Europe/Prague");
    EXPECT_EQ(ReadValue("item1", "ATR_ID = '" + a + "'"), std::string(300, 'a'));
    EXPECT_EQ(ReadValue("item1", "AtrType = 'none'"), "");
}

// The item's id is a value of the query: a quote or a "?" in it, or a "?"
// in the caller's condition, neither breaks the read nor mixes up items.
TEST_P(GWAttributesTest, AwkwardItemIdsAndConditionsReadTheirOwnAttributes) {
    Write("it'em?", "x", "X-Q", "quoted");
    Write("item1", "x", "X-A", "plain");
    const struct {
        const char* Item;
        const char* Condition;
        const char* Value;
    } cases[] = {
        {"it'em?", "", "quoted"},
        {"it'em?", "AtrParam = 'X-Q'", "quoted"},
        {"it'em?", "AtrParam <> 'a?b'", "quoted"},
        {"item1", "AtrParam <> 'a?b'", "plain"},
        {"item1", "AtrParam = 'X-Q'", ""},
        {"it'em", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadValue(c.Item, c.Condition), c.Value) << c.Item << " " << c.Condition;
}

// An item without attributes reads successfully, while a condition the database rejects returns
// false, with values requested or not.
TEST_P(GWAttributesTest, AFailedReadIsToldFromNoAttributes) {
    std::string text;
    EXPECT_TRUE(ReadItemAttributes("nothing", "", true, text, false));
    EXPECT_FALSE(ReadItemAttributes("item1", "NoSuchColumn = 1", true, text, false));
    EXPECT_FALSE(ReadItemAttributes("item1", "NoSuchColumn = 1", false, text, false));
}

struct TDeleteCase {
    const char* Name;
    // The id exists only once the loop has written the attribute, so the case can only say whether
    // to pass it.
    bool ByID;
    const char* Type;
    std::vector<std::string> Left;  // AtrParam of the attributes left on item1
};

// An empty id or type sets no limit, and when both are given both must match. P1 has type "x", so
// its id together with "tz" deletes nothing, and the call still succeeds.
TEST_P(GWAttributesTest, DeleteSelectsByIdTypeOrAll) {
    const TDeleteCase cases[] = {
        {"all", false, "", {}},
        {"by id", true, "", {"P2", "P3"}},
        {"by type", false, "tz", {"P1"}},
        {"by id and other type", true, "tz", {"P1", "P2", "P3"}},
    };
    for (const TDeleteCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The cases share one database, so both tables are emptied before each.
        Exec("Delete From ItemAttribute");
        Exec("Delete From ItemAttributeValue");
        const std::string first = Write("item1", "x", "P1", std::string(400, '1'));
        Write("item1", "tz", "P2", "2");
        Write("item1", "tz", "P3", "3");
        const std::string kept = Write("item2", "x", "Q", "other");
        EXPECT_TRUE(DeleteItemAttributes(*Session, "item1", c.ByID ? first : "", c.Type));
        EXPECT_EQ(Rows("Select AtrParam From ItemAttribute Where ATRITM_ID = 'item1' Order By AtrParam"), c.Left);
        // Counts value rows whose attribute is gone; P1 has two chunks (255 + 145), and both must
        // go with it.
        EXPECT_EQ(Rows("Select Count(*) From ItemAttributeValue Where ATR_ID Not In (Select ATR_ID From "
                       "ItemAttribute)"),
                  std::vector<std::string>{"0"});
        EXPECT_EQ(Chunks(kept).size(), 1u);
    }
}

// The id is returned while the transaction is open, before the row can be seen from outside;
// closing with false keeps the write.
TEST_P(GWAttributesTest, WritesInsideATransactionAppearAtItsClose) {
    ASSERT_TRUE(BeginSessionTransaction(*Session));
    const std::string id = Write("item1", "x", "P", "v");
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(Rows("Select ATR_ID From ItemAttribute").empty());
    ASSERT_TRUE(EndSessionTransaction(*Session, false));
    EXPECT_EQ(Rows("Select ATR_ID From ItemAttribute"), std::vector<std::string>{id});
}

TEST_P(GWAttributesTest, AFailedWriteAnswersNoIdAndLeavesNoRow) {
    // With the value table gone, storing the chunks fails, so the attribute row must not survive
    // alone.
    Exec("Drop Table ItemAttributeValue");
    EXPECT_EQ(Write("item1", "x", "P", "v"), "");
    EXPECT_TRUE(Rows("Select ATR_ID From ItemAttribute").empty());
}

// The flag picks the item table: false for ContactItem, true for Event. The event shares group and
// folder name with c1 and c2, so it shows that one kind's removal spares the other.
TEST_P(GWAttributesTest, ItemsOfAFolderLoseTheirAttributesAndTagLinks) {
    Exec("Insert Into ContactItem (ITM_ID, ITMGRP_ID, ItmFolder, ItmSurname) Values ('c1', 'g1', 'Contacts', 'A'),"
         " ('c2', 'g1', 'Contacts', 'B'), ('c3', 'g1', 'Other', 'A'), ('c4', 'g2', 'Contacts', 'A')");
    Exec("Insert Into Event (EVN_ID, EVNGRP_ID, EvnFolder) Values ('e1', 'g1', 'Contacts')");
    for (const char* item : {"c1", "c2", "c3", "c4", "e1"}) {
        Write(item, "x", "P", std::string(300, 'v'));
        Exec(std::string("Insert Into TagLinks (TGL_ID, TGLITM_ID, TGLTAG_ID) Values ('l") + item + "', '" + item +
             "', 't1')");
    }
    // Only c1 meets all three limits: c2 has another surname, c3 another folder, c4 another group.
    EXPECT_TRUE(RemoveAttributesOfItems(*Session, "g1", "Contacts", false, "ItmSurname = 'A'"));
    EXPECT_TRUE(RemoveTagLinksOfItems(*Session, "g1", "Contacts", false, ""));
    EXPECT_EQ(Rows("Select ATRITM_ID From ItemAttribute Order By ATRITM_ID"),
              (std::vector<std::string>{"c2", "c3", "c4", "e1"}));
    // Four attributes remain with two chunks each (255 + 45).
    EXPECT_EQ(Rows("Select Count(*) From ItemAttributeValue"), std::vector<std::string>{"8"});
    EXPECT_EQ(Rows("Select TGLITM_ID From TagLinks Order By TGLITM_ID"),
              (std::vector<std::string>{"c3", "c4", "e1"}));

    EXPECT_TRUE(RemoveAttributesOfItems(*Session, "g1", "Contacts", true, ""));
    EXPECT_TRUE(RemoveTagLinksOfItems(*Session, "g1", "Contacts", true, ""));
    EXPECT_EQ(Rows("Select ATRITM_ID From ItemAttribute Order By ATRITM_ID"),
              (std::vector<std::string>{"c2", "c3", "c4"}));
    EXPECT_EQ(Rows("Select TGLITM_ID From TagLinks Order By TGLITM_ID"), (std::vector<std::string>{"c3", "c4"}));

    EXPECT_TRUE(RemoveItemTagLinks(*Session, "c3"));
    EXPECT_EQ(Rows("Select TGLITM_ID From TagLinks"), std::vector<std::string>{"c4"});
}

// And binds tighter than Or in SQL, so the extra condition needs its own parentheses. Without them
// the surname 'Z' alone would match, and c3 and c4 would be deleted too; with them only c1 is.
TEST_P(GWAttributesTest, AnOrInTheExtraConditionStaysInsideTheGroupAndFolder) {
    Exec("Insert Into ContactItem (ITM_ID, ITMGRP_ID, ItmFolder, ItmSurname) Values ('c1', 'g1', 'Contacts', 'A'),"
         " ('c2', 'g1', 'Contacts', 'B'), ('c3', 'g1', 'Other', 'Z'), ('c4', 'g2', 'Contacts', 'Z')");
    for (const char* item : {"c1", "c2", "c3", "c4"}) {
        Write(item, "x", "P", "v");
        Exec(std::string("Insert Into TagLinks (TGL_ID, TGLITM_ID, TGLTAG_ID) Values ('l") + item + "', '" + item +
             "', 't1')");
    }
    const char* extra = "ItmSurname = 'A' Or ItmSurname = 'Z'";
    EXPECT_TRUE(RemoveAttributesOfItems(*Session, "g1", "Contacts", false, extra));
    EXPECT_TRUE(RemoveTagLinksOfItems(*Session, "g1", "Contacts", false, extra));
    EXPECT_EQ(Rows("Select ATRITM_ID From ItemAttribute Order By ATRITM_ID"),
              (std::vector<std::string>{"c2", "c3", "c4"}));
    EXPECT_EQ(Rows("Select Count(*) From ItemAttributeValue"), std::vector<std::string>{"3"});
    EXPECT_EQ(Rows("Select TGLITM_ID From TagLinks Order By TGLITM_ID"),
              (std::vector<std::string>{"c2", "c3", "c4"}));
}

// The trailing backslash matters because MariaDB by default treats it as an escape inside a string
// literal, where it could swallow the closing quote, while SQLite takes it literally. Both must
// store the same text.
TEST_P(GWAttributesTest, QuotesInIdsAndTextsAreEscaped) {
    const std::string id = Write("it'em", "x'", "P'\\", "v'\\");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Rows("Select ATRITM_ID, AtrType, AtrParam From ItemAttribute"),
              std::vector<std::string>{"it'em|x'|P'\\"});
    // The condition is SQL text, so the caller doubles the quote; the type given to the delete
    // below is a plain value.
    EXPECT_EQ(ReadValue("it'em", "AtrType = 'x'''"), "v'\\");
    EXPECT_TRUE(DeleteItemAttributes(*Session, "it'em", "", "x'"));
    EXPECT_TRUE(Rows("Select ATR_ID From ItemAttribute").empty());
}

// Runs every storage test once per backend, so expectations have to hold for both.
INSTANTIATE_TEST_SUITE_P(Databases, GWAttributesTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
