#include "groupware/GWTickets.h"

#include <gtest/gtest.h>

#include "GWFolderFixture.h"
#include "lib/URLCoding.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

using testing::TChildProcess;

// The peer's verdict on a ticket: its lines "text ...", "params ...",
// "signature ok|bad", joined by "\n".
std::string PeerCheck(const std::string& Ticket, const std::string& StoredParams = {}) {
    TChildProcess Py;
    std::vector<std::string> Args = {std::string(CORVANE_TEST_DATA) + "/ticket_peer.py", Ticket, "gwadmin",
                                     "Gw-S3cret"};
    if (!StoredParams.empty()) Args.push_back(StoredParams);
    if (!Py.Start("/usr/bin/python3", Args)) return "cannot start";
    std::string Out;
    for (std::string L = Py.ReadLine(); !L.empty(); L = Py.ReadLine()) Out += (Out.empty() ? "" : "\n") + L;
    Py.Wait();
    return Out;
}

class AccessTickets : public testing::GWFolderFixture {
protected:
    void SetUp() override {
        GWFolderFixture::SetUp();
        Session = Login("jo@example.com");
        ASSERT_TRUE(Session);
        Owner = Session->OwnerID;
        GroupID = Session->GroupSessions[0].GroupID;
        GSID = Session->GroupSessions[0].GroupSessionID;
    }
    void TearDown() override {
        Session.Reset();
        GWFolderFixture::TearDown();
    }
    std::string Params(const std::string& Rights, const std::string& Expire, const std::string& ID) const {
        return "g=" + URLEncode(GroupID) + "&f=&c=&s=" + URLEncode(Owner) + "&r=" + Rights + "&e=" + Expire +
               "&i=" + ID;
    }

    TGWSessionRef Session;
    std::string Owner, GroupID, GSID;
};

// The short form carries the parameter text itself; a receiving service
// (the Python peer: zlib, Base64, SHA-1 and SHA-256) decodes it and finds
// the signature it computes from the super user's name and password.
TEST_P(AccessTickets, ShortTicketDecodesAndVerifies) {
    std::string Ticket;
    ASSERT_TRUE(CreateAccessTicket(GSID, "rights=2&expire=1700000000&id=a%20b&short=1", Ticket));
    EXPECT_EQ(Ticket.find_first_of("+=/"), std::string::npos) << Ticket;
    const std::string P = Params("-2147483138", "1700000000", "a%20b");
    EXPECT_EQ(PeerCheck(Ticket), "text " + P + "&k=" + SignTicket(P, false) + "\nparams " + P + "\nsignature ok");
    std::string Text;
    ASSERT_TRUE(DecodeTicket(Ticket, Text));
    EXPECT_EQ(Text, P + "&k=" + SignTicket(P, false));
    // Another password makes another signature, which the peer refuses.
    MailSettings().GroupwareSuperUserPassword.Assign("other");
    EXPECT_NE(SignTicket(P, false), Text.substr(Text.size() - 10));
}

// The stored form keeps the parameters in a Tickets row and carries its
// id, signed over the same parameter text as the short form.
TEST_P(AccessTickets, StoredTicketKeepsItsParametersInARow) {
    std::string Short, Stored;
    ASSERT_TRUE(CreateAccessTicket(GSID, "rights=0&expire=99&id=x&short=1", Short));
    ASSERT_TRUE(CreateAccessTicket(GSID, "rights=0&expire=99&id=x", Stored));
    std::string ShortText, StoredText;
    ASSERT_TRUE(DecodeTicket(Short, ShortText));
    ASSERT_TRUE(DecodeTicket(Stored, StoredText));
    ASSERT_EQ(StoredText.substr(0, 2), "t=");
    const std::string ID = StoredText.substr(2, StoredText.find('&') - 2);
    EXPECT_EQ(StoredText.substr(StoredText.find("&k=")), ShortText.substr(ShortText.find("&k=")));
    const std::vector<std::string> Row =
        Rows("SELECT Tck_Params, Tck_Created - Tck_Accessed FROM Tickets WHERE TCK_ID = " + QuoteSQLString(ID));
    ASSERT_EQ(Row.size(), 1u);
    const std::string P = Params("-2147483552", "99", "x");
    EXPECT_EQ(Row[0], P + "|0");
    EXPECT_EQ(PeerCheck(Stored, P), "text " + StoredText + "\nparams " + P + "\nsignature ok");
    EXPECT_NE(PeerCheck(Stored, P + "x").find("signature bad"), std::string::npos);
}

// The rights of a ticket never exceed those of the group session that made
// it: a read-only share gives read rights whatever is asked.
TEST_P(AccessTickets, RightsNeverExceedTheSession) {
    const std::string Other = MakeOwner("ann@example.com");
    const int32_t Shared = OpenShared(*Session, Other, "Ann", 0);
    const std::string SharedGSID = Session->GroupSessions[static_cast<size_t>(Shared)].GroupSessionID;
    struct Case {
        std::string Request;
        std::string OwnRights, SharedRights;
    };
    const Case Cases[] = {
        {"rights=2", "-2147483138", "-2147483552"},  // full but owner / read
        {"rights=1", "-2147483526", "-2147483552"},  // read and write
        {"rights=0", "-2147483552", "-2147483552"},
        {"rights=-2147483137", "-2147483138", "-2147483552"},  // a mask with the owner bit
        {"rights=junk", "-2147483552", "-2147483552"},          // read as level 0
    };
    for (const Case& C : Cases) {
        for (const auto& [Id, Want] : {std::pair{GSID, C.OwnRights}, std::pair{SharedGSID, C.SharedRights}}) {
            std::string Ticket, Text;
            ASSERT_TRUE(CreateAccessTicket(Id, C.Request + "&short=1", Ticket));
            ASSERT_TRUE(DecodeTicket(Ticket, Text));
            EXPECT_NE(Text.find("&r=" + Want + "&"), std::string::npos) << C.Request << " " << Text;
        }
    }
}

// A signature keyed by an empty password is one anybody can make: without
// the super user's password no ticket is issued, in either form.
TEST_P(AccessTickets, NoTicketWithoutASuperUserPassword) {
    MailSettings().GroupwareSuperUserPassword.Assign("");
    for (const char* Request : {"rights=0&id=x&short=1", "rights=0&id=x"}) {
        std::string Ticket = "old";
        EXPECT_FALSE(CreateAccessTicket(GSID, Request, Ticket)) << Request;
        EXPECT_TRUE(Ticket.empty()) << Request;
    }
    EXPECT_TRUE(Rows("SELECT TCK_ID FROM Tickets").empty());
}

TEST_P(AccessTickets, UnknownGroupSessionGivesNoTicket) {
    std::string Ticket = "old";
    EXPECT_FALSE(CreateAccessTicket("no-such-session", "short=1", Ticket));
    EXPECT_TRUE(Ticket.empty());
    std::string Text;
    for (const std::string Bad : {"", "!!!", "abc", "eJzLSM3JyQ"})
        EXPECT_FALSE(DecodeTicket(Bad, Text) && !Text.empty()) << Bad;
    EXPECT_EQ(SignTicket("g=1", true).size(), 64u);
    EXPECT_EQ(SignTicket("g=1", true).substr(0, 10), SignTicket("g=1", false));
}

INSTANTIATE_TEST_SUITE_P(Backends, AccessTickets,
                         ::testing::Values(testing::TGWBackend::SQLite, testing::TGWBackend::MariaDB),
                         testing::GWBackendName);

}  // namespace
}  // namespace corvane
