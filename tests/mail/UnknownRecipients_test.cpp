// Local recipients without an account, by their domain's type and policy:
// postmaster aliases, forward lists that cross domains, the catch-all
// account, ETRN-queue domains, backup and distributed relays (with and
// without KeepBackupDomainName), the list removal file, failures, and the
// nesting limit.
#include "mail/UnknownRecipients.h"

#include <gtest/gtest.h>

#include <string>

#include "ForwardTestSupport.h"
#include "mail/SMTPConnection.h"
#include "runtime/SharedSettings.h"

namespace corvane {
namespace {

using testing::ForwardRecord;
using testing::MakeUser;
using testing::RecordingForwardHandlers;
using testing::StoredRecords;

class UnknownRecipientsTest : public testing::ForwardTest {};

TEST_F(UnknownRecipientsTest, EachDomainTypeAndPolicyServesItsWay) {
    const struct {
        const char* Mailbox;
        const char* Domain;
        const char* CatchAll;
        bool Keep;  // KeepBackupDomainName
        const char* Expected;
        const char* Forwards;
    } cases[] = {
        // Postmaster aliases, in any case, go to every administrator address.
        {"postmaster", "example.com", "", false,
         "user boss@example.com rc2 | queue chief@far.net from <s@far.net>", ""},
        {"ABUSE", "example.com", "", false, "user boss@example.com rc2 | queue chief@far.net from <s@far.net>", ""},
        {"abus", "example.com", "", false, "", ""},  // a part of an alias is none
        // A rejecting domain: the catch-all account when there is one.
        {"nobody", "example.com", "catch@example.com;x", false, "user catch@example.com rc2", ""},
        {"nobody", "example.com", "ghost@example.com", false, "", ""},
        // A forward list across domains: a local account, a remote address,
        // an unknown address of another local domain (its own policy, one
        // level deeper), one of the same domain (the catch-all).
        {"nobody", "fwd.com", "catch@example.com", false,
         "user desk@example.com rc2 | queue out@far.net from <s@far.net> | queue helpdesk@far.net from <s@far.net> | "
         "user catch@example.com rc2",
         ""},
        {"nobody", "del.com", "catch@example.com", false, "", ""},
        // The ETRN-queue domain's first account, by its primary alias.
        {"any", "etrn.com", "", false, "user queue@etrn.com rc2", ""},
        // Relays to the domain's hosts, groups expanded.
        {"x", "backup.com", "", false, "queue <x@backup.com>; from <s@far.net> host mx1.backup.net;mx2.backup.net",
         "<x@backup.com>;"},
        {"x", "dist.com", "", false, "queue <x@dist.com>; from <s@far.net> host peer.dist.net", "<x@dist.com>;"},
        // An alias of a backup domain relays under the target's name unless
        // the name is to be kept.
        {"x", "toback.com", "", false, "queue <x@backup.com>; from <s@far.net> host mx1.backup.net;mx2.backup.net",
         "<x@backup.com>;"},
        {"x", "toback.com", "", true, "queue <x@toback.com>; from <s@far.net> host mx1.backup.net;mx2.backup.net",
         "<x@toback.com>;"},
        // An alias of a standard domain takes the target's policy.
        {"postmaster", "alias.com", "", false,
         "user boss@example.com rc2 | queue chief@far.net from <s@far.net>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Mailbox) + "@" + c.Domain);
        ForwardRecord() = {};
        SharedSettings().CatchAllAccount = c.CatchAll;
        SharedSettings().KeepBackupDomainName = c.Keep;
        auto conn = Message();
        std::string forwards = "untouched";
        EXPECT_TRUE(HandleLocalUnknown(*conn, c.Mailbox, c.Domain, &forwards));
        EXPECT_EQ(Recorded(), c.Expected);
        EXPECT_EQ(forwards, *c.Forwards ? c.Forwards : "untouched");
        EXPECT_EQ(int(conn->Public.RecurseCount), 0);
        EXPECT_EQ(conn->Recipient, "<x@example.com>;");
    }
}

// The relay's own record carries the envelope and the list fields, not the
// recipients' state, and the queue's renaming of the message reaches Conn.
TEST_F(UnknownRecipientsTest, ARelayWorksOnARecordOfItsOwn) {
    auto conn = Message();
    conn->Public.MsgID = "abc";
    conn->Public.IsRemoveList = 1;
    conn->Public.RemoveAddressFile = I("lists/l");
    conn->Public.Flags = 7;
    conn->Public.IsLocalUser = 1;
    conn->Public.LocalUser.Alias = "sender";
    conn->ENVID = "env";
    TAttributeValue v;
    v.Text = "NEVER";
    SetRecipientAttribute(*conn, 0, akNotify, v);
    static TSMTPConnection seen;
    TDeliveryHandlers h = RecordingForwardHandlers();
    h.HandleForwards = [](TSMTPConnection& c, std::string_view, std::string_view, bool, bool, bool) {
        seen.Public = c.Public;
        seen.ENVID = c.ENVID;
        seen.Attributes = c.Attributes;
        c.FileName = c.FileName.Str() + ".signed";
        return true;
    };
    SetDeliveryHandlersForTesting(&h);
    ASSERT_TRUE(HandleLocalUnknown(*conn, "x", "backup.com", nullptr));
    EXPECT_EQ(seen.Public.MsgID.Str(), "abc");
    EXPECT_EQ(seen.Public.RemoveAddressFile.Str(), I("lists/l"));
    EXPECT_EQ(int(seen.Public.Flags), 0);
    EXPECT_EQ(seen.Public.LocalUser.Alias.Str(), "sender");  // what IsLocalUser vouches for
    EXPECT_EQ(int(seen.Public.RecurseCount), 1);
    EXPECT_EQ(seen.ENVID.Str(), "");
    EXPECT_TRUE(seen.Attributes.empty() || seen.Attributes[0].Notify.empty());
    EXPECT_EQ(conn->FileName.Str(), I("msg.tmp") + ".signed");
    EXPECT_EQ(conn->Attributes[0].Notify, "NEVER");
}

TEST_F(UnknownRecipientsTest, FailuresAreReportedAndTheRestIsStillServed) {
    SharedSettings().CatchAllAccount = "catch@example.com";
    const struct {
        const char* Mailbox;
        const char* Domain;
        const char* Failing;
        const char* Expected;
    } cases[] = {
        {"nobody", "fwd.com", "desk@example.com",
         "user desk@example.com rc2 | queue out@far.net from <s@far.net> | queue helpdesk@far.net from <s@far.net> | "
         "user catch@example.com rc2"},
        {"nobody", "fwd.com", "helpdesk@far.net",
         "user desk@example.com rc2 | queue out@far.net from <s@far.net> | queue helpdesk@far.net from <s@far.net> | "
         "user catch@example.com rc2"},
        {"nobody", "example.com", "catch@example.com", "user catch@example.com rc2"},
        {"x", "backup.com", "<x@backup.com>;", "queue <x@backup.com>; from <s@far.net> host mx1.backup.net;mx2.backup.net"},
        {"any", "etrn.com", "queue@etrn.com", "user queue@etrn.com rc2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Mailbox) + "@" + c.Domain + " failing " + c.Failing);
        ForwardRecord() = {};
        ForwardRecord().Failing = {c.Failing};
        auto conn = Message();
        std::string forwards;
        EXPECT_FALSE(HandleLocalUnknown(*conn, c.Mailbox, c.Domain, &forwards));
        EXPECT_EQ(Recorded(), c.Expected);
        EXPECT_EQ(forwards, "");
    }
}

// A list copy for an unknown address records the address in the list's
// removal file, whatever else the policy does.
TEST_F(UnknownRecipientsTest, ListCopiesRecordUnknownAddressesForRemoval) {
    SharedSettings().CatchAllAccount = "catch@example.com";
    auto conn = Message();
    conn->Public.IsRemoveList = 1;
    conn->Public.RemoveAddressFile = I("lists/members.txt");
    for (const char* domain : {"example.com", "del.com"}) EXPECT_TRUE(HandleLocalUnknown(*conn, "Gone", domain, nullptr));
    EXPECT_EQ(Get("lists/members.txt.rem"), "Gone@example.com\r\nGone@del.com\r\n");
    EXPECT_EQ(Recorded(), "user catch@example.com rc2");
    conn->Public.IsRemoveList = 0;
    EXPECT_TRUE(HandleLocalUnknown(*conn, "other", "del.com", nullptr));
    EXPECT_EQ(Get("lists/members.txt.rem"), "Gone@example.com\r\nGone@del.com\r\n");
}

// At the nesting limit or beyond (a hand-off may have raised the count past
// it) nothing is delivered, the drop is logged and the answer is true.
TEST_F(UnknownRecipientsTest, TheNestingLimitDropsTheRecipientWithALogLine) {
    SharedSettings().CatchAllAccount = "catch@example.com";
    for (uint16_t count : {31, 32, 33, 200}) {
        SCOPED_TRACE(count);
        ForwardRecord() = {};
        auto conn = Message();
        conn->Public.RecurseCount = count;
        const size_t before = SMTPLogCount("message not delivered to nobody@fwd.com");
        EXPECT_TRUE(HandleLocalUnknown(*conn, "nobody", "fwd.com", nullptr));
        EXPECT_EQ(int(conn->Public.RecurseCount), count);
        EXPECT_EQ(SMTPLogCount("message not delivered to nobody@fwd.com"), before + (count >= 32));
        if (count >= 32) EXPECT_EQ(Recorded(), "");
        else EXPECT_NE(Recorded(), "");
    }
}

// Forward lists that lead back into their own domains end at the nesting
// limit; addresses without a domain are skipped, not queued.
TEST_F(UnknownRecipientsTest, ForwardListsThatLoopOrNameNoDomainEnd) {
    PutDomain("other.org", Domain(dtStandard, uutForward, "a@fwd.com;nodomain;@"));
    PutDomain("fwd.com", Domain(dtStandard, uutForward, "b@other.org"));
    FiniAccountCaches();
    auto conn = Message();
    EXPECT_TRUE(HandleLocalUnknown(*conn, "x", "fwd.com", nullptr));
    EXPECT_EQ(Recorded(), "");
    EXPECT_EQ(int(conn->Public.RecurseCount), 0);
    // x@fwd.com -> b@other.org -> a@fwd.com -> b@other.org again: the loop
    // ends where it closes.
    EXPECT_EQ(SMTPLogCount("Delivery loop: message not delivered to b@other.org (forwarded before)"), 1u);
    EXPECT_GE(SMTPLogCount("Forward to nodomain skipped (no domain)"), 1u);
}

// Two domains whose forward lists name two unknown addresses of each other:
// the nesting limit alone would let the lists branch into billions of
// deliveries. Each unknown address is handled once per forwarding, so the
// remote target gets one copy per other.org address reached (b and d).
TEST_F(UnknownRecipientsTest, ForwardListsBranchingIntoEachOtherEndAfterEachAddressOnce) {
    PutDomain("other.org", Domain(dtStandard, uutForward, "a@fwd.com;c@fwd.com;out@far.net"));
    PutDomain("fwd.com", Domain(dtStandard, uutForward, "b@other.org;d@other.org"));
    FiniAccountCaches();
    auto conn = Message();
    EXPECT_TRUE(HandleLocalUnknown(*conn, "x", "fwd.com", nullptr));
    EXPECT_EQ(Recorded(), "queue out@far.net from <s@far.net> | queue out@far.net from <s@far.net>");
    EXPECT_EQ(int(conn->Public.RecurseCount), 0);
    EXPECT_GE(SMTPLogCount("Delivery loop: message not delivered to b@other.org (forwarded before)"), 1u);
    // A later forwarding of the same record starts afresh.
    ForwardRecord() = {};
    EXPECT_TRUE(HandleLocalUnknown(*conn, "x", "fwd.com", nullptr));
    EXPECT_EQ(ForwardRecord().Lines.size(), 2u);
}

} // namespace
} // namespace corvane
