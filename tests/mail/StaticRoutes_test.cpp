// Static routes: the target by activity, the condition, copies to SaveTo,
// failures of the routed copy keeping the message, the route reached by a
// forward or found again for its own address, and a routed message with
// header edits as Python's email package and GMime read it.
#include "mail/StaticRoutes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ForwardTestSupport.h"
#include "GMimeMessagePeer.h"
#include "PythonMessagePeer.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "mail/DeliveryPipeline.h"
#include "mail/SMTPConnection.h"

namespace corvane {
namespace {

using testing::ForwardRecord;

// The forward tests' handlers, and unknown local recipients recorded as
// "unknown <mailbox@domain>".
const TDeliveryHandlers& RouteHandlers() {
    static const TDeliveryHandlers handlers = [] {
        TDeliveryHandlers h = testing::RecordingForwardHandlers();
        h.HandleLocalUnknown = [](TSMTPConnection& c, std::string_view mailbox, std::string_view domain,
                                  std::string*) {
            const std::string address = std::string(mailbox) + "@" + std::string(domain);
            return ForwardRecord().Check(c, "unknown " + address, address);
        };
        return h;
    }();
    return handlers;
}

class StaticRoutesTest : public testing::ForwardTest {
protected:
    void SetUp() override {
        ForwardTest::SetUp();
        SetDeliveryHandlersForTesting(&RouteHandlers());
        Route = testing::MakeRecord(aaStaticRoute, "route");
        Route.ExternalFilter = rfAll;
        TUserSetting off = testing::MakeUser("off");
        off.AccountDisabled = usDisabledReceive;
        Put("example.com/users.cfg", testing::StoredRecords({testing::MakeUser("boss"), testing::MakeUser("desk"),
                                                             off, Route}));
        FiniAccountCaches();
        // The record as the dispatch finds it.
        ASSERT_TRUE(LookupAccount("route@example.com", Route, /*Follow=*/true, nullptr, /*ForwardUnknown=*/false));
    }

    // Routes Text for Recipient (one of Recipients, the current one).
    bool RouteMessage(const std::string& Recipient = "<route@example.com>",
                      const std::string& Text = "To: Bob Smith <bob@example.com>\r\nSubject: hi\r\n\r\nbody\r\n",
                      const std::string& Recipients = {}) {
        Conn = Message(Recipients.empty() ? Recipient : Recipients, Text);
        return HandleStaticRoute(*Conn, Route, Recipient);
    }

    TUserSetting Route{};
    std::unique_ptr<TSMTPConnection> Conn;
};

TEST_F(StaticRoutesTest, TheTargetByActivity) {
    const struct {
        const char* Name;
        uint8_t Activity;
        const char* Value;
        uint8_t ExternalDomain;
        std::string Recipient;
        std::string Text;
        std::string Expected;
    } cases[] = {
        {"a local address", sraForwardAddress, "desk@example.com", 0, "<route@example.com>", "", "user <desk@example.com> rc1"},
        {"a remote address", sraForwardAddress, "out@far.net", 0, "<route@example.com>", "",
         "queue <out@far.net>; from <s@far.net>"},
        {"the To mailbox at another domain", sraForwardDomain, " far.net ", 0, "<route@example.com>", "",
         "queue <bob@far.net>; from <s@far.net>"},
        {"an encoded To", sraForwardDomain, "far.net", 0, "<route@example.com>",
         "To: =?utf-8?Q?B=C3=B6b?= <bob@x.org>, ann@y.org\r\n\r\nbody\r\n", "queue <bob@far.net>; from <s@far.net>"},
        // Without a usable To the recipient's own mailbox goes; a mailbox
        // that would split into two addresses is none.
        {"no To", sraForwardDomain, "far.net", 0, "<route@example.com>", "Subject: x\r\n\r\nbody\r\n",
         "queue <route@far.net>; from <s@far.net>"},
        {"a To that would split", sraForwardDomain, "far.net", 0, "<route@example.com>",
         "To: \"a;evil@bad.net\"@x.org\r\n\r\nbody\r\n", "queue <route@far.net>; from <s@far.net>"},
        // A To mailbox no recipient list takes would send the message to
        // nobody (and delete it); one naming an instant-message or SMS
        // target would have the message's author pick where it goes.
        {"a To that is no valid path", sraForwardDomain, "far.net", 0, "<route@example.com>",
         "To: a[b@x.org\r\n\r\nbody\r\n", "queue <route@far.net>; from <s@far.net>"},
        {"a To naming an SMS number", sraForwardDomain, "far.net", 0, "<route@example.com>",
         "To: sms:+15550100@x.org\r\n\r\nbody\r\n", "queue <route@far.net>; from <s@far.net>"},
        {"a To naming an instant-message target", sraForwardDomain, "far.net", 0, "<route@example.com>",
         "To: xmpp:evil@x.org\r\n\r\nbody\r\n", "queue <route@far.net>; from <s@far.net>"},
        {"a fixed host", sraForwardHost, "mx.far.net", 0, "<route@example.com>", "",
         "queue <route@example.com> from <s@far.net> host mx.far.net"},
        {"dropped", sraDelete, "out@far.net", 0, "<route@example.com>", "", ""},
        {"this domain: an account", sraDeliverToThisDomain, "", 0, "<desk@example.com>", "",
         "user <desk@example.com> rc1"},
        {"this domain: and outside", sraDeliverToThisDomain, "", 1, "<desk@example.com>", "",
         "user <desk@example.com> rc1 | queue <desk@example.com> from <s@far.net>"},
        {"this domain: disabled for receiving", sraDeliverToThisDomain, "", 0, "<off@example.com>", "",
         "unknown off@example.com"},
        {"this domain: no account", sraDeliverToThisDomain, "", 0, "<nobody@example.com>", "",
         "unknown nobody@example.com"},
        // Found again for its own address, the route is no account of the
        // domain: it would route the message again at every level.
        {"this domain: the route itself", sraDeliverToThisDomain, "", 0, "<route@example.com>", "",
         "unknown route@example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ForwardRecord() = {};
        Route.Activity = c.Activity;
        Route.ActivityValue = c.Value;
        Route.ExternalDomain = c.ExternalDomain;
        if (c.Text.empty())
            EXPECT_TRUE(RouteMessage(c.Recipient));
        else
            EXPECT_TRUE(RouteMessage(c.Recipient, c.Text));
        EXPECT_EQ(Recorded(), c.Expected);
        EXPECT_EQ(Conn->FileName.Str(), I("msg.tmp"));
        EXPECT_TRUE(Has("msg.tmp"));
    }
}

// The routed copy carries the envelope and the message-wide spam values;
// its spam action loses its top bit.
TEST_F(StaticRoutesTest, TheCopyCarriesTheEnvelopeAndSpamValues) {
    Route.Activity = sraForwardAddress;
    Route.ActivityValue = "out@far.net";
    TDeliveryHandlers h = RouteHandlers();
    static TSMTPConnection seen;
    h.HandleForwards = [](TSMTPConnection& c, std::string_view, std::string_view, bool, bool, bool) {
        seen.Public = c.Public;
        return true;
    };
    SetDeliveryHandlersForTesting(&h);
    Conn = Message("<route@example.com>");
    Conn->Public.RecurseCount = 4;
    Conn->Public.MsgID = "id-1";
    Conn->Public.Size = 1234;
    SetMessageIsSpam(*Conn, true);
    SetMessageSpamAction(*Conn, 0x82);
    AddMessageSpamBypass(*Conn, 0x10);
    EXPECT_TRUE(HandleStaticRoute(*Conn, Route, "<route@example.com>"));
    SetDeliveryHandlersForTesting(&RouteHandlers());
    // Packed fields, read into aligned values.
    const TSMTPPublicBlock p = seen.Public;
    const int32_t size = p.Size;
    const uint16_t recurse = p.RecurseCount, action = p.SpamAction, bypass = p.SpamBypass;
    EXPECT_EQ(p.From.Str(), "<s@far.net>");
    EXPECT_EQ(p.MsgID.Str(), "id-1");
    EXPECT_EQ(size, 1234);
    EXPECT_EQ(recurse, 4);
    EXPECT_EQ(p.IsSpam, 1);
    EXPECT_EQ(action, 0x02);
    EXPECT_EQ(bypass, 0x10);
}

TEST_F(StaticRoutesTest, TheCondition) {
    Put("match.xml", "<CONTENTFILTER><F><CONDITION><HEADERTYPE>2</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE>"
                     "<CONTAIN>route me</CONTAIN></CONDITION></F></CONTENTFILTER>");
    Put("nomatch.xml", "<CONTENTFILTER><F><CONDITION><HEADERTYPE>2</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE>"
                       "<CONTAIN>other</CONTAIN></CONDITION></F><F><CONDITION><EXPRESSION>3</EXPRESSION>"
                       "</CONDITION></F></CONTENTFILTER>");
    Put("empty.xml", "");
    Put("nofilters.xml", "<CONTENTFILTER></CONTENTFILTER>");
    const struct {
        const char* Name;
        uint8_t Kind;
        const char* File;
        uint8_t ExternalType;
        bool Holds;
    } cases[] = {
        {"always", rfAll, "", 0, true},
        {"an unknown kind", 9, "", 0, true},
        {"the first filter holds", rfFilter, "match.xml", 0, true},
        {"the first filter fails", rfFilter, "nomatch.xml", 0, false},
        {"a missing file", rfFilter, "missing.xml", 0, true},
        {"an empty file", rfFilter, "empty.xml", 0, true},
        {"no file named", rfFilter, "", 0, true},
        {"a file without filters", rfFilter, "nofilters.xml", 0, false},
        // A filter program holds when it exits non-zero.
        {"an external program that holds", rfExternal, "/bin/false", eftExecutable, true},
        {"an external program that does not", rfExternal, "/bin/true", eftExecutable, false},
    };
    Route.Activity = sraForwardAddress;
    Route.ActivityValue = "out@far.net";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ForwardRecord() = {};
        Route.ExternalFilter = c.Kind;
        Route.FilterFile = c.File;
        Route.ExternalFilterFile = c.File;
        Route.ExternalFilterType = c.ExternalType;
        EXPECT_EQ(RouteMessage("<route@example.com>", "Subject: please route me\r\n\r\nbody\r\n"), c.Holds);
        EXPECT_EQ(Recorded(), c.Holds ? "queue <out@far.net>; from <s@far.net>" : "");
    }
}

// The copy to SaveTo goes first, for every routed message, also one that
// is dropped; not when the condition fails.
TEST_F(StaticRoutesTest, SaveToGetsACopy) {
    Route.SaveTo = "keep@far.net";
    Route.Activity = sraDelete;
    EXPECT_TRUE(RouteMessage());
    EXPECT_EQ(Recorded(), "queue <keep@far.net> from <s@far.net>");
    ForwardRecord() = {};
    Route.Activity = sraForwardAddress;
    Route.ActivityValue = "out@far.net";
    EXPECT_TRUE(RouteMessage());
    EXPECT_EQ(Recorded(), "queue <keep@far.net> from <s@far.net> | queue <out@far.net>; from <s@far.net>");
    ForwardRecord() = {};
    Put("nomatch.xml", "<CONTENTFILTER><F><CONDITION><HEADERTYPE>2</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE>"
                       "<CONTAIN>other</CONTAIN></CONDITION></F></CONTENTFILTER>");
    Route.ExternalFilter = rfFilter;
    Route.FilterFile = "nomatch.xml";
    EXPECT_FALSE(RouteMessage());
    EXPECT_EQ(Recorded(), "");
}

// A routed copy that was neither delivered nor queued makes the route's
// answer false, and the delivery run keeps the message.
TEST_F(StaticRoutesTest, AFailedRoutedCopyKeepsTheMessage) {
    const struct {
        const char* Name;
        uint8_t Activity;
        const char* Value;
        uint8_t ExternalDomain;
        std::string Recipient;
        std::string Failing;
    } cases[] = {
        {"a local address", sraForwardAddress, "desk@example.com", 0, "<route@example.com>", "<desk@example.com>"},
        {"a remote address", sraForwardAddress, "out@far.net", 0, "<route@example.com>", "<out@far.net>;"},
        {"another domain", sraForwardDomain, "far.net", 0, "<route@example.com>", "<bob@far.net>;"},
        {"a fixed host", sraForwardHost, "mx.far.net", 0, "<route@example.com>", "<route@example.com>"},
        {"this domain's account", sraDeliverToThisDomain, "", 0, "<desk@example.com>", "<desk@example.com>"},
        {"this domain, no account", sraDeliverToThisDomain, "", 0, "<nobody@example.com>", "nobody@example.com"},
        {"this domain and outside", sraDeliverToThisDomain, "", 1, "<desk@example.com>", "<desk@example.com>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Route.Activity = c.Activity;
        Route.ActivityValue = c.Value;
        Route.ExternalDomain = c.ExternalDomain;
        ForwardRecord() = {};
        EXPECT_TRUE(RouteMessage(c.Recipient));
        ForwardRecord() = {};
        ForwardRecord().Failing = {c.Failing};
        EXPECT_FALSE(RouteMessage(c.Recipient)) << Recorded();
        EXPECT_NE(Recorded(), "");
    }
    // Through the delivery run: the message stays where it was.
    Route.Activity = sraForwardAddress;
    Route.ActivityValue = "out@far.net";
    Put("example.com/users.cfg", testing::StoredRecords({Route}));
    FiniAccountCaches();
    for (const bool fails : {true, false}) {
        ForwardRecord() = {};
        if (fails) ForwardRecord().Failing = {"<out@far.net>;"};
        Conn = Message("<route@example.com>");
        EXPECT_EQ(FinishAll(*Conn, /*DeleteAfter=*/true, /*ResetAfter=*/true, {}, false, false, false), !fails);
        EXPECT_EQ(Has("msg.tmp"), fails);
    }
}

// A route reached by a forward: the connection's current recipient is the
// forwarding one, and the route sends on for its own address.
TEST_F(StaticRoutesTest, ARouteReachedByAForwardSendsOnForItsOwnAddress) {
    Route.Activity = sraForwardHost;
    Route.ActivityValue = "mx.far.net";
    EXPECT_TRUE(RouteMessage("<route@example.com>", "Subject: x\r\n\r\nbody\r\n",
                             "<boss@example.com>;<route@example.com>"));
    EXPECT_EQ(Recorded(), "queue <route@example.com> from <s@far.net> host mx.far.net");
}

// Bad settings and input: a target or host with a line break adds no
// recipient and no line; a route with no target delivers nothing.
TEST_F(StaticRoutesTest, LineBreaksInTheSettingsAddNothing) {
    const struct {
        const char* Name;
        uint8_t Activity;
        const char* Value;
        std::string Expected;
    } cases[] = {
        {"an address", sraForwardAddress, "out@far.net\r\nRCPT TO:<x@far.net>", ""},
        {"a domain", sraForwardDomain, "far.net\r\nx", ""},
        {"a host", sraForwardHost, "mx.far.net\r\nx", "queue <route@example.com> from <s@far.net> host mx.far.netx"},
        {"no target", sraForwardAddress, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ForwardRecord() = {};
        Route.Activity = c.Activity;
        Route.ActivityValue = c.Value;
        // A target that leaves the copy without recipients keeps the message.
        EXPECT_EQ(RouteMessage(), !c.Expected.empty());
        EXPECT_EQ(Recorded(), c.Expected);
    }
}

// The recipient's header edits go into the message before it is routed;
// the routed message reads cleanly.
TEST_F(StaticRoutesTest, HeaderEditsGoWithTheRoutedMessage) {
    Route.Activity = sraForwardAddress;
    Route.ActivityValue = "out@far.net";
    Conn = Message("<route@example.com>", "From: Ann <s@far.net>\r\nTo: route@example.com\r\nSubject: hi\r\n\r\nbody\r\n");
    TAttributeValue edits;
    edits.Text = "0X-Routed: Gr\xC3\xBC\xC3\x9F" "e\r\n0Subject: routed";
    SetRecipientAttribute(*Conn, 0, akHeader, edits);
    EXPECT_TRUE(HandleStaticRoute(*Conn, Route, "<route@example.com>"));
    ASSERT_EQ(ForwardRecord().Texts.size(), 1u) << Recorded();
    const std::string& routed = ForwardRecord().Texts[0];
    Put("routed.eml", routed);
    const auto py = testing::ReadWithPython(P("routed.eml"));
    ASSERT_EQ(testing::Field(py, "ERROR"), "<none>");
    EXPECT_EQ(testing::Field(py, "DEFECTS"), "");
    EXPECT_EQ(testing::Field(py, "SUBJECT"), "routed");
    EXPECT_EQ(testing::Field(py, "FROM_0_ADDRESS"), "s@far.net");
    const testing::TGMimeReading gm = testing::ReadWithGMime(P("routed.eml"));
    ASSERT_TRUE(gm.Parsed);
    EXPECT_TRUE(gm.Warnings.empty());
    EXPECT_EQ(gm.Subject, "routed");
    EXPECT_NE(routed.find("X-Routed: =?utf-8?"), std::string::npos) << routed;
    // The connection names the message as the route left it.
    std::string text;
    LoadFileToString(Conn->FileName.View(), false, false, false, nullptr, text);
    EXPECT_EQ(text, routed);
}

} // namespace
} // namespace corvane
