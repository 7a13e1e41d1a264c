// Folder types and the choice of a user's default folder of each type.
#include "groupware/GWHelperFolders.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/AnsiStrings.h"

namespace corvane {
namespace {

// A folder list as the folder list operations write it.
std::string FolderList(std::initializer_list<const char*> Rows) {
    // The header and the rows share one shape: every field ends with an ampersand and every line
    // with CRLF. Rows are matched to the header by position, so each must give ID, type letter and
    // default mark in that order, as in "Friends&C&0&".
    std::string text = "fdr_id&fdrtype&fdr_default&\r\n";
    for (const char* row : Rows) text += std::string(row) + "\r\n";
    return text;
}

// Folds a choice into one string so that a table needs a single expected value. An expected ""
// checks two things: no ID, and no default mark, since a set mark would leave " (default)" behind.
std::string Show(const TDefaultFolder& F) { return F.ID + (F.IsDefault ? " (default)" : ""); }

TEST(FolderTypes, LettersAndDefaultNamesGoTogether) {
    const struct {
        TGWFolderType Type;
        char Letter;
        const char* Name;
    } cases[] = {{TGWFolderType::Events, 'E', "Events"}, {TGWFolderType::Contacts, 'C', "Contacts"},
                 {TGWFolderType::Tasks, 'T', "Tasks"},   {TGWFolderType::Notes, 'N', "Notes"},
                 {TGWFolderType::Journal, 'J', "Journal"}, {TGWFolderType::Files, 'F', "Files"}};
    for (const auto& c : cases) {
        EXPECT_EQ(FolderTypeLetter(c.Type), c.Letter);
        EXPECT_STREQ(DefaultFolderName(c.Type), c.Name);
        // Starts as Files, which is wrong for every case but the last, so a lookup that returns
        // true without setting its result is noticed.
        TGWFolderType back = TGWFolderType::Files;
        ASSERT_TRUE(FolderTypeFromLetter(c.Letter, back)) << c.Letter;
        EXPECT_EQ(back, c.Type);
    }
    TGWFolderType unused;
    // Letters are matched with case: 'C' is Contacts, but 'c' is no type at all.
    EXPECT_FALSE(FolderTypeFromLetter('c', unused));
    EXPECT_FALSE(FolderTypeFromLetter('X', unused));
}

// In the rows "%5C" stands for the backslash between folder levels, so "Work%5CClients" is a
// nested folder. A single marked row wins even when nested, and only then does the result carry
// the default mark. With two marked rows the marks settle nothing, and the choice falls to the
// default name or the first top-level folder, shown without "(default)".
TEST(ResolveDefaultFolders, ChoosesTheMarkedDefaultThenTheNamedThenATopLevelFolder) {
    const struct {
        const char* What;
        std::string List;
        const char* Contacts;
    } cases[] = {
        {"exactly one marked default", FolderList({"Friends&C&0&", "Work%5CClients&C&1&", "Contacts&C&0&"}),
         "Work\\Clients (default)"},
        {"two marked defaults: the default name", FolderList({"Old&C&1&", "Contacts&C&1&", "Other&C&0&"}),
         "Contacts"},
        {"two marked defaults, no default name: a top-level folder",
         FolderList({"A%5CB&C&1&", "Friends&C&1&", "Family&C&0&"}), "Friends"},
        {"none marked, the default name after a top-level folder",
         FolderList({"Friends&C&0&", "Contacts&C&0&"}), "Contacts"},
        {"none marked, the first top-level folder", FolderList({"Work%5CClients&C&&", "Friends&C&&", "Family&C&&"}),
         "Friends"},
        {"nested folders only", FolderList({"Work%5CClients&C&0&", "Work%5CStaff&C&0&"}), ""},
        {"a nested folder named like the default is no default name", FolderList({"X%5CContacts&C&0&"}), ""},
        {"the name is compared with case", FolderList({"Work%5Ca&C&&", "contacts%5Cb&C&&", "contacts&C&&"}),
         "contacts"},
        {"no folder of the type", FolderList({"Events&E&1&"}), ""},
        {"no header", "", ""},
    };
    for (const auto& c : cases) {
        const TDefaultFolders folders = ResolveDefaultFolders(c.List);
        EXPECT_EQ(Show(folders[static_cast<uint8_t>(TGWFolderType::Contacts)]), c.Contacts) << c.What;
    }
}

TEST(ResolveDefaultFolders, EachTypeIsResolvedFromItsOwnRowsOnly) {
    // Field order differs from the usual one and names come in another case:
    // the reader goes by name.
    const std::string list =
        "FDR_DEFAULT&FDRTYPE&FDR_ID&\r\n"
        "1&E&Calendar&\r\n"
        "1&C&Contacts&\r\n"
        "1&C&Business&\r\n"
        "0&T&Tasks&\r\n"
        "1&N&Notes&\n"
        "&J&Diary%5CWork&\r\n"
        "1&X&Strange&\r\n"
        "0&F&Files%20and%20more&\r\n";
    // Two Contacts rows are marked, so the name decides and the mark is dropped. Journal has only
    // the nested "Diary\Work" and stays empty, the unknown type X disturbs no other type, and the
    // Notes row ends in a bare line feed yet is read like the rest.
    const TDefaultFolders folders = ResolveDefaultFolders(list);
    EXPECT_EQ(Show(folders[static_cast<uint8_t>(TGWFolderType::Events)]), "Calendar (default)");
    EXPECT_EQ(Show(folders[static_cast<uint8_t>(TGWFolderType::Contacts)]), "Contacts");
    EXPECT_EQ(Show(folders[static_cast<uint8_t>(TGWFolderType::Tasks)]), "Tasks");
    EXPECT_EQ(Show(folders[static_cast<uint8_t>(TGWFolderType::Notes)]), "Notes (default)");
    EXPECT_EQ(Show(folders[static_cast<uint8_t>(TGWFolderType::Journal)]), "");
    EXPECT_EQ(Show(folders[static_cast<uint8_t>(TGWFolderType::Files)]), "Files and more");
}

TEST(GetDefaultFolderID, GivesTheFirstMarkedRowOfExactlyThatType) {
    std::string text = "FDR_ID&FdrType&Fdr_Default&\r\n";
    THeaderIndexList header;
    // The header is parsed separately from the rows. It tells the lookup below at which position
    // each field stands, whatever the case of the field names.
    ASSERT_TRUE(ParseResultHeader(text, header));
    TAnsiStringList rows;
    for (const char* row : {"Friends&C&0&", "Calendar&E&1&", "Business%5CA&C&1&", "Contacts&C&1&", "Lower&c&1&"})
        rows.Add(row);

    // Unlike ResolveDefaultFolders, a second marked row does not make the choice ambiguous: the
    // first one wins, though "Contacts" follows and is marked too.
    EXPECT_EQ(GetDefaultFolderID(rows, header, "C"), "Business\\A");
    EXPECT_EQ(GetDefaultFolderID(rows, header, "E"), "Calendar");
    EXPECT_EQ(GetDefaultFolderID(rows, header, "c"), "Lower");
    EXPECT_EQ(GetDefaultFolderID(rows, header, "T"), "");
    EXPECT_EQ(GetDefaultFolderID(rows, header, ""), "");
}

} // namespace
} // namespace corvane
