// List removal files: the addresses appended as bare addresses, one line
// each, the file and its folder made when missing; nothing without a
// removal file or an address.
#include "mail/MailingListUnit.h"

#include <gtest/gtest.h>

#include "MailDeliveryTestSupport.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"

namespace corvane {
namespace {

class MailingListUnitTest : public testing::MailDeliveryTest {};

TEST_F(MailingListUnitTest, DeadAddressesAreAppendedToTheRemovalFile) {
    TSMTPConnection conn;
    SetConnectionRecipients(conn, "<a@example.com>;\"B\" <b@other.org>", false, {}, false);
    EXPECT_FALSE(AddDeadListAddresses(conn, {}));  // no removal file
    conn.Public.RemoveAddressFile = I("lists/new/members");
    EXPECT_TRUE(AppendRemoveAddress(conn, "Ann <ann@example.com>"));
    EXPECT_TRUE(AddDeadListAddresses(conn, {}));
    EXPECT_FALSE(AppendRemoveAddress(conn, " "));  // not the whole recipient list
    EXPECT_TRUE(AddDeadListAddresses(conn, "x@example.com;;y@example.com"));
    EXPECT_EQ(Get("lists/new/members.rem"),
              "ann@example.com\r\na@example.com\r\nb@other.org\r\nx@example.com\r\ny@example.com\r\n");
}

} // namespace
} // namespace corvane
