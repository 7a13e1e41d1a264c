// List removal files: the addresses appended as bare addresses, one line
// each, the file and its folder made when missing; nothing without a
// removal file or an address.
#include "mail/MailingListUnit.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "support/TestChild.h"

namespace corvane {
namespace {

// Exercises the removal file of a mailing list and the parsing of member lines. The fixture tests
// set a list path on a connection, append through AppendRemoveAddress or AddDeadListAddresses,
// then read back the list path plus ".rem" and compare its text. One of them also runs as several
// child processes that append to the same file at once. The last test needs no fixture, since it
// works on strings and numbers alone.
class MailingListUnitTest : public testing::MailDeliveryTest {};

TEST_F(MailingListUnitTest, DeadAddressesAreAppendedToTheRemovalFile) {
    TSMTPConnection conn;
    SetConnectionRecipients(conn, "<a@example.com>;\"B\" <b@other.org>", false, {}, false);
    EXPECT_FALSE(AddDeadListAddresses(conn, {}));  // no removal file
    conn.Public.RemoveAddressFile = I("lists/new/members");
    EXPECT_TRUE(AppendRemoveAddress(conn, "Ann <ann@example.com>"));
    EXPECT_TRUE(AddDeadListAddresses(conn, {}));
    EXPECT_FALSE(AppendRemoveAddress(conn, " "));  // not the whole recipient list
    // The empty entry between the two semicolons is skipped and leaves no blank line.
    EXPECT_TRUE(AddDeadListAddresses(conn, "x@example.com;;y@example.com"));
    EXPECT_EQ(Get("lists/new/members.rem"),
              "ann@example.com\r\na@example.com\r\nb@other.org\r\nx@example.com\r\ny@example.com\r\n");
}

// A mailbox taken from the envelope may hold a line break: it must not add
// a line (a member's address) of its own to the removal file. Writers in
// other processes (list deliveries of other services) append whole lines.
TEST_F(MailingListUnitTest, RemovalLinesStayWholeAcrossProcessesAndLineBreaksAddNone) {
    constexpr int Processes = 4, Each = 150;
    TSMTPConnection conn;
    conn.Public.RemoveAddressFile = I("lists/team/members");
    if (testing::IsTestChild()) {
        const std::string p = testing::TestChildArgs().at(0);
        testing::TestChildReady();
        bool ok = true;
        for (int n = 0; n < Each; ++n) ok &= AppendRemoveAddress(conn, "p" + p + "n" + std::to_string(n) + "@example.com");
        testing::EndTestChild(ok ? 0 : 1);
    }
    for (const char* bad : {"evil\r\nboss@example.com", "evil\nboss@example.com", "<evil\rboss@example.com>"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(AppendRemoveAddress(conn, bad));
    }
    // Only the entry with the line break is dropped; the other is still written, and the call
    // reports success.
    EXPECT_TRUE(AddDeadListAddresses(conn, "a\r\nb@example.com;ok@example.com"));
    EXPECT_EQ(Get("lists/team/members.rem"), "ok@example.com\r\n");

    // All of them set up before any writes.
    std::vector<std::unique_ptr<testing::TTestChild>> children;
    for (int p = 0; p < Processes; ++p) {
        children.push_back(std::make_unique<testing::TTestChild>());
        ASSERT_TRUE(children.back()->Start(Dir, {std::to_string(p)}));
    }
    for (const auto& child : children) child->Go();
    for (const auto& child : children) EXPECT_EQ(child->Finish(), 0);
    const std::string text = Get("lists/team/members.rem");
    std::set<std::string> lines;
    size_t count = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find("\r\n", start);
        // Has to stop the test here: npos + 2 wraps round to 1, so the loop would start over and
        // never end.
        ASSERT_NE(end, std::string::npos) << "unfinished last line";
        lines.insert(text.substr(start, end - start));
        ++count;
        start = end + 2;
    }
    EXPECT_EQ(count, size_t(Processes * Each + 1));
    // A set drops duplicates, so equal sizes mean no line occurs twice.
    EXPECT_EQ(lines.size(), count);
    for (int p = 0; p < Processes; ++p)
        for (int n : {0, Each - 1})
            EXPECT_EQ(lines.count("p" + std::to_string(p) + "n" + std::to_string(n) + "@example.com"), 1u);
}

TEST(MemberLines, SplitAndRights) {
    struct Case {
        const char* Line;
        bool Bare;
        const char* Address;
        const char* Rights;
    };
    const Case cases[] = {
        {"  ann@example.com  ", false, "ann@example.com", ""},
        {"Ann <ann@example.com> ; 5 ;name=Ann", false, "Ann <ann@example.com>", "5"},
        {"Ann <ann@example.com> ; 5 ;name=Ann", true, "ann@example.com", "5"},
        {"\"A <b>\" <ann@example.com>;;x", true, "ann@example.com", ""},
        {"ann@example.com.;2", true, "ann@example.com", "2"},
        {"Ann <ann@example.com", true, "Ann <ann@example.com", ""},
    };
    for (const Case& c : cases) {
        // Starts with leftover text to prove that rights are cleared when the line has none.
        std::string line = c.Line, rights = "stale";
        SplitMemberLine(line, rights, c.Bare);
        EXPECT_EQ(line, c.Address) << c.Line;
        EXPECT_EQ(rights, c.Rights) << c.Line;
    }

    struct RightsCase {
        const char* Text;
        int32_t Default;
        int32_t Rights;
    };
    // Text that is empty, not a number, zero, negative or too large yields the default, and a
    // default of 0 in turn yields 3.
    const RightsCase rightsCases[] = {
        {"", 0, 3}, {"0", 0, 3}, {"", 1, 1}, {"5", 0, 5}, {"x", 2, 2}, {"-4", 0, 3}, {"99999999999", 1, 1}, {"66666666666666666666", 2, 2},
    };
    for (const RightsCase& c : rightsCases) EXPECT_EQ(GetMemberRights(c.Text, c.Default), c.Rights) << c.Text;
    EXPECT_TRUE(HasMemberRight("0", MemberMayPost, 0));
    EXPECT_FALSE(HasMemberRight("5", MemberMayPost, 0));
    EXPECT_TRUE(HasMemberRight("5", MemberDigest, 0));
    // Rights given in the text replace the default rather than add to it: 7 would include the
    // digest right, 1 does not.
    EXPECT_FALSE(HasMemberRight("1", MemberDigest, 7));
    // Rights equal to the effective default are written as empty text. A default of 0 counts as 3,
    // so 3 gives "" here but "3" against a default of 1.
    EXPECT_EQ(MemberRightsText(3, 0), "");
    EXPECT_EQ(MemberRightsText(5, 5), "");
    EXPECT_EQ(MemberRightsText(1, 0), "1");
    EXPECT_EQ(MemberRightsText(3, 1), "3");
}

} // namespace
} // namespace corvane
