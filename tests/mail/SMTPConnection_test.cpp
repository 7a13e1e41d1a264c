// The transaction record: the spam-value algebra between message-wide and
// per-recipient values, the attribute array, the cached recipient tests,
// the address queries and the reset.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "AccountsTestSupport.h"
#include "mail/SMTPConnection.h"
#include "runtime/SharedSettings.h"

namespace corvane {
namespace {

// Exercises free functions that keep spam and routing values for the recipients of a
// TSMTPConnection. A value lives either in one message-wide field of the Public block or in
// per-recipient elements of Attributes, and a NotCommon flag in Public puts the message-wide field
// out of force. The first tests work on bare records and follow values as they split, are ORed and
// fold back together. The later ones use a fixture with an installed domain and files on disk for
// locality, source routes, address fields and resets. Conn sets the address list and the recipient
// count independently, so a test may give a count that differs from the number of addresses.
std::unique_ptr<TSMTPConnection> Conn(const std::string& Recipients, uint16_t Count) {
    auto c = std::make_unique<TSMTPConnection>();
    c->Recipient = Recipients;
    c->Public.Recipients = Count;
    return c;
}

TEST(SMTPConnection, ANewRecordIsZeroFilled) {
    TSMTPConnection c;
    const TSMTPPublicBlock zero{};
    // Comparing raw bytes covers the whole block, including members that no test here names.
    EXPECT_EQ(std::memcmp(&c.Public, &zero, sizeof zero), 0);
    EXPECT_EQ(c.State, stInitial);
    EXPECT_TRUE(c.FileName.Empty());
    EXPECT_EQ(c.ClientSocket, nullptr);
    EXPECT_EQ(c.DedupeObject, nullptr);
    for (int32_t kind : {akAction, akSpamReason, akIsSpam, akSpamBypass, akWhitelisted, akTrash}) {
        // With the NotCommon flags at zero, the message-wide fields are in force, so a new record
        // already has a common value of 0 for these kinds.
        EXPECT_TRUE(IsMessageValueCommon(c, kind)) << kind;
        EXPECT_EQ(GetMessageValue(c, kind), 0) << kind;
    }
    EXPECT_FALSE(IsMessageValueCommon(c, akFolder));  // no message-wide form
}

// Items are counted from zero and separated by semicolons. An empty item keeps its place, so in
// "<a@x>;;<c@z>" item 1 is empty and item 2 is "<c@z>". An index past the end or below zero also
// gives an empty string, so the result alone does not tell an empty item from a missing one.
TEST(SMTPConnection, RecipientItems) {
    const struct {
        const char* List;
        int32_t N;
        const char* Item;
    } cases[] = {
        {"<a@x>;<b@y>", 0, "<a@x>"}, {"<a@x>;<b@y>", 1, "<b@y>"}, {"<a@x>;<b@y>", 2, ""},
        {"<a@x>;;<c@z>", 1, ""},     {"<a@x>;;<c@z>", 2, "<c@z>"}, {"", 0, ""},
        {"<a@x>", -1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GetRecipientItem(c.List, c.N), c.Item) << c.List << " " << c.N;
}

TEST(SMTPConnection, AttributesGrowOnlyForValues) {
    auto c = Conn("<a@x>;<b@y>;<c@z>", 3);
    TAttributeValue v;
    SetRecipientAttribute(*c, 2, akFolder, v);  // empty: nothing grows
    EXPECT_TRUE(c->Attributes.empty());
    EXPECT_FALSE(GetRecipientAttribute(*c, 2, akFolder, v));
    v.Text = "Work";
    SetRecipientAttribute(*c, 2, akFolder, v);
    // Elements are indexed by recipient, so a value for recipient 2 needs elements 0 to 2, even
    // though the first two hold nothing yet.
    ASSERT_EQ(c->Attributes.size(), 3u);
    v.Int = 6;
    // The same v is reused and still carries the text from before; the kind decides which of its
    // members counts, here Int and in the next call Word.
    SetRecipientAttribute(*c, 0, akFlags, v);
    v.Word = 9;
    SetRecipientAttribute(*c, 1, akLocality, v);
    SetRecipientAttribute(*c, 1, 18, v);  // no such kind
    TAttributeValue got;
    EXPECT_TRUE(GetRecipientAttribute(*c, 2, akFolder, got));
    EXPECT_EQ(got.Text, "Work");
    EXPECT_TRUE(GetRecipientAttribute(*c, 0, akFlags, got));
    EXPECT_EQ(got.Int, 6);
    EXPECT_TRUE(GetRecipientAttribute(*c, 1, akLocality, got));
    EXPECT_EQ(got.Word, 9);
    // Past the array the getter says false and clears what it was given.
    got.Text = "left";
    EXPECT_FALSE(GetRecipientAttribute(*c, 3, akFolder, got));
    EXPECT_TRUE(got.Text.empty());
    // The return value says whether the recipient has an element, not whether the kind is known or
    // has been set.
    EXPECT_TRUE(GetRecipientAttribute(*c, 0, 42, got));  // an element, an unknown kind
    // Clearing empties the value but keeps the element, so the getter still returns true, now with
    // an empty text, and the array stays at three.
    ClearRecipientAttribute(*c, 2, akFolder);
    ClearRecipientAttribute(*c, 7, akFolder);  // beyond the array: nothing
    EXPECT_TRUE(GetRecipientAttribute(*c, 2, akFolder, got));
    EXPECT_TRUE(got.Text.empty());
    EXPECT_EQ(c->Attributes.size(), 3u);
}

TEST(SMTPConnection, RecipientValueEqualToTheMessageWideOneChangesNothing) {
    auto c = Conn("<a@x>;<b@y>", 2);
    SetMessageSpamAction(*c, saSpam);
    // The message-wide value is in force and already saSpam, so there is nothing to split: no
    // elements appear and both recipients go on reading the shared field.
    SetRecipientSpamAction(*c, 1, saSpam);
    EXPECT_TRUE(IsMessageValueCommon(*c, akAction));
    EXPECT_TRUE(c->Attributes.empty());
    EXPECT_EQ(GetRecipientSpamAction(*c, 0), saSpam);
    EXPECT_EQ(GetMessageSpamAction(*c), saSpam);
}

TEST(SMTPConnection, OneRecipientMarkedSpamSplitsTheMessageValueUntilAllAgree) {
    auto c = Conn("<a@x>;<b@y>;<c@z>", 3);
    // The new value differs from the message-wide 0, so the value splits: recipient 1 gets its own
    // 1 and the others keep the old 0. Elements 0 and 1 are needed to reach recipient 1; recipient
    // 2 has none and reads as 0.
    SetRecipientIsSpam(*c, 1, true);
    EXPECT_EQ(c->Attributes.size(), 2u);  // the copied zeros grew nothing
    EXPECT_FALSE(IsRecipientSpam(*c, 0));
    EXPECT_TRUE(IsRecipientSpam(*c, 1));
    EXPECT_FALSE(IsRecipientSpam(*c, 2));
    // While the recipients differ there is no message-wide answer, and the query falls back to
    // false.
    EXPECT_FALSE(IsMessageSpam(*c));
    EXPECT_FALSE(IsMessageValueCommon(*c, akIsSpam));
    SetRecipientIsSpam(*c, 0, true);
    SetRecipientIsSpam(*c, 2, true);
    // Now all three hold 1, so the value counts as message-wide again and the field in the public
    // block carries it.
    EXPECT_TRUE(IsMessageSpam(*c));
    EXPECT_TRUE(IsMessageValueCommon(*c, akIsSpam));
    EXPECT_EQ(c->Public.IsSpam, 1);
}

// Folding needs an element for each counted recipient and the same value in all of them. With
// three recipients and elements {4, 4}, the third has no element, so the result is 0 and the value
// stays split. With {4, 4, 4} the result is 4, and it replaces the stale stored 1. Two elements of
// 0 also agree and replace the stored 3, whereas two recipients without elements do not fold.
TEST(SMTPConnection, MessageValueFolding) {
    struct TCase {
        const char* Name;
        uint16_t Recipients;
        std::vector<std::pair<int32_t, uint16_t>> Own;  // recipient, own reason bits
        uint16_t Stored;  // message-wide field, out of force
        uint16_t Expected;
        bool CommonAfter;
    } cases[] = {
        {"no recipients", 0, {}, 5, 0, false},
        {"no elements", 2, {}, 0, 0, false},
        {"a later recipient without an element", 3, {{0, 4}, {1, 4}}, 0, 0, false},
        {"values differ", 2, {{0, 4}, {1, 2}}, 0, 0, false},
        {"all agree", 3, {{0, 4}, {1, 4}, {2, 4}}, 1, 4, true},
        {"all agree on zero", 2, {{0, 0}, {1, 0}}, 3, 0, true},
    };
    for (const TCase& t : cases) {
        auto c = Conn("<a@x>;<b@y>;<c@z>", t.Recipients);
        // Setting the flag by hand puts the stored field out of force, so a result that echoes
        // Stored would show that the elements were ignored.
        c->Public.NotCommonSpamReasonSet = 1;
        c->Public.SpamReason = t.Stored;
        // The size comes from the last entry, so Own has to list its recipients in ascending
        // order; a higher index earlier in the list would write past the array.
        if (!t.Own.empty()) c->Attributes.resize(t.Own.back().first + 1);
        for (const auto& [i, bits] : t.Own) c->Attributes[i].SpamReason = bits;
        EXPECT_EQ(GetMessageSpamReason(*c), t.Expected) << t.Name;
        EXPECT_EQ(IsMessageValueCommon(*c, akSpamReason), t.CommonAfter) << t.Name;
        if (t.CommonAfter) {
            EXPECT_EQ(int(c->Public.SpamReason), t.Expected) << t.Name;
        }
    }
}

TEST(SMTPConnection, OrIntoRecipientsGivesElementsOnlyForNonZeroResults) {
    auto c = Conn("<a@x>;<b@y>;<c@z>", 3);
    AddRecipientSpamBypass(*c, 0, 0);  // in force and equal: nothing
    AddRecipientSpamReason(*c, 0, 2);  // splits: recipient 0 gets 2
    ASSERT_FALSE(IsMessageValueCommon(*c, akSpamReason));
    // The value is split, so the bits are ORed into each recipient's own value: recipient 0 goes
    // from 2 to 2 | 8 = 10, the other two from 0 to 8. Those results are not zero, so recipients 1
    // and 2 now need elements too.
    AddMessageSpamReason(*c, 8);
    EXPECT_EQ(c->Attributes.size(), 3u);
    EXPECT_EQ(GetRecipientSpamReason(*c, 0), 10);
    EXPECT_EQ(GetRecipientSpamReason(*c, 1), 8);
    EXPECT_EQ(GetRecipientSpamReason(*c, 2), 8);
    // In force, the bits go into the message-wide value only.
    auto d = Conn("<a@x>;<b@y>", 2);
    AddMessageSpamBypass(*d, 1);
    AddMessageSpamBypass(*d, 4);
    EXPECT_TRUE(d->Attributes.empty());
    EXPECT_EQ(int(d->Public.SpamBypass), 5);
    EXPECT_EQ(GetRecipientSpamBypass(*d, 1), 5);
}

// Each outcome sets action, trash, spam and whitelist marks together with the reason and bypass
// bits. Delete and reject mark as trash, spam sets the spam mark, quarantine sets neither, and the
// last argument of accept sets the whitelist mark. The number arguments are the reason bits
// followed by the bypass bits, so SetRecipientSpam(c, 1, 0, 4) leaves reason 0 and bypass 4 on
// recipient 1.
TEST(SMTPConnection, OutcomeSetters) {
    struct TOutcome {
        uint16_t Action;
        bool Trash, Spam, White;
        uint16_t Reason, Bypass;
    };
    const struct {
        const char* Name;
        void (*Apply)(TSMTPConnection&);
        TOutcome Recipient1;  // recipient 1 of 2; recipient 0 keeps the fresh values
        bool Split;
    } cases[] = {
        {"delete", [](TSMTPConnection& c) { SetRecipientDelete(c, 1, 2, 0); }, {saDelete, true, false, false, 2, 0}, true},
        {"spam", [](TSMTPConnection& c) { SetRecipientSpam(c, 1, 0, 4); }, {saSpam, false, true, false, 0, 4}, true},
        {"quarantine", [](TSMTPConnection& c) { SetRecipientQuarantine(c, 1, 1, 1); },
         {saQuarantine, false, false, false, 1, 1}, true},
        {"reject", [](TSMTPConnection& c) { SetRecipientReject(c, 1, 0, 0); }, {saReject, true, false, false, 0, 0}, true},
        {"accept whitelisted", [](TSMTPConnection& c) { SetRecipientAccept(c, 1, 0, 0, true); },
         {saAccept, false, false, true, 0, 0}, true},
        {"message spam", [](TSMTPConnection& c) { SetMessageSpam(c, 16, 0); }, {saSpam, false, true, false, 16, 0}, false},
        {"message delete", [](TSMTPConnection& c) { SetMessageDelete(c, 0, 2); }, {saDelete, true, false, false, 0, 2}, false},
        {"message reject", [](TSMTPConnection& c) { SetMessageReject(c, 0, 0); }, {saReject, true, false, false, 0, 0}, false},
        {"message quarantine", [](TSMTPConnection& c) { SetMessageQuarantine(c, 0, 0); },
         {saQuarantine, false, false, false, 0, 0}, false},
        {"message accept", [](TSMTPConnection& c) { SetMessageAccept(c, 0, 0, true); }, {saAccept, false, false, true, 0, 0}, false},
    };
    for (const auto& t : cases) {
        auto c = Conn("<a@x>;<b@y>", 2);
        t.Apply(*c);
        EXPECT_EQ(GetRecipientSpamAction(*c, 1), t.Recipient1.Action) << t.Name;
        EXPECT_EQ(IsRecipientTrash(*c, 1), t.Recipient1.Trash) << t.Name;
        EXPECT_EQ(IsRecipientSpam(*c, 1), t.Recipient1.Spam) << t.Name;
        EXPECT_EQ(IsRecipientWhitelisted(*c, 1), t.Recipient1.White) << t.Name;
        EXPECT_EQ(GetRecipientSpamReason(*c, 1), t.Recipient1.Reason) << t.Name;
        EXPECT_EQ(GetRecipientSpamBypass(*c, 1), t.Recipient1.Bypass) << t.Name;
        // A setter for one recipient must leave its neighbour alone: recipient 0 still reads
        // accept, the action of a new record, and is not trash.
        if (t.Split) {
            EXPECT_EQ(GetRecipientSpamAction(*c, 0), saAccept) << t.Name;
            EXPECT_FALSE(IsRecipientTrash(*c, 0)) << t.Name;
        } else {
            // A message-wide outcome on a new record stays in the public block, so both recipients
            // read the same action and no elements are created.
            EXPECT_EQ(GetRecipientSpamAction(*c, 0), t.Recipient1.Action) << t.Name;
            EXPECT_TRUE(c->Attributes.empty()) << t.Name;
        }
    }
}

TEST(SMTPConnection, MatchingRules) {
    auto c = Conn("<a@x>;<b@y>", 2);
    // Starts non-empty to show that the call clears its output when there is no common rule.
    std::string rule = "x";
    GetCommonMatchingRule(*c, rule);
    EXPECT_EQ(rule, "");
    SetMatchingRuleForAll(*c, "Rule 1");
    GetCommonMatchingRule(*c, rule);
    EXPECT_EQ(rule, "Rule 1");
    TAttributeValue v;
    v.Text = "rule 1";  // case counts
    // Recipient 0 keeps "Rule 1" while recipient 1 now has "rule 1". The two differ, so there is
    // no common rule, yet recipient 1 can still be asked for its own.
    SetRecipientAttribute(*c, 1, akMatchingRule, v);
    GetCommonMatchingRule(*c, rule);
    EXPECT_EQ(rule, "");
    EXPECT_TRUE(GetRecipientMatchingRule(*c, 1, rule));
    EXPECT_EQ(rule, "rule 1");
    auto none = Conn("", 0);
    GetCommonMatchingRule(*none, rule);
    EXPECT_EQ(rule, "");
}

// Adds one installed domain, example.com, to the accounts environment, which makes addresses there
// local and those at remote.net not.
class SMTPConnectionAccountsTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        InstallDomains({"example.com"});
    }
    void TearDown() override {
        // The host list is set without a connection, so it outlives the records of a test;
        // emptying it here keeps it from reaching the next one.
        SetSourceRouteHosts({});
        AccountsTest::TearDown();
    }
};

TEST_F(SMTPConnectionAccountsTest, LocalityIsCachedOnlyWhenNegative) {
    auto c = Conn("<a@example.com>;<b@remote.net>", 2);
    EXPECT_TRUE(IsRecipientLocal(*c, 0));
    EXPECT_TRUE(IsRecipientLocal(*c, 0));
    EXPECT_TRUE(c->Attributes.empty());  // a local answer is not stored
    // The negative answer is stored as Locality 3 in the element of recipient 1, which grows the
    // array to two.
    EXPECT_FALSE(IsRecipientLocal(*c, 1));
    ASSERT_EQ(c->Attributes.size(), 2u);
    EXPECT_EQ(c->Attributes[1].Locality, 3);
    // Cached answers win over the address: 1 and 2 are local, 3 is not.
    c->Attributes[1].Locality = 2;
    EXPECT_TRUE(IsRecipientLocal(*c, 1));
    c->Attributes[0].Locality = 3;
    EXPECT_FALSE(IsRecipientLocal(*c, 0));
    EXPECT_FALSE(IsRecipientDistributed(*c, 0));
    // Distributivity is held apart from Locality: a 1 here makes the recipient distributed
    // although its Locality is still 3.
    c->Attributes[0].Distributivity = 1;
    EXPECT_TRUE(IsRecipientDistributed(*c, 0));
}

// A routed address has the form @host,@host:mailbox, with or without angle brackets. The first
// host is looked up in the list without regard to case, so gate.example.org matches the entry
// Gate.Example.org. Whatever follows that host becomes the mailbox, which stays empty when the
// route is not listed.
TEST_F(SMTPConnectionAccountsTest, ListedSourceRoutes) {
    SetSourceRouteHosts("relay.net;Gate.Example.org");
    const struct {
        const char* Address;
        bool Listed;
        const char* Mailbox;
    } cases[] = {
        {"<@relay.net:user@far.com>", true, "user@far.com"},
        // The mailbox is what the route leaves after its first host.
        {"@gate.example.org,@b.net:user@far.com", true, "@b.net:user@far.com"},
        {"<@relay.net#25:user@far.com>", true, "user@far.com"},  // the port is not compared
        {"<@relay:user@far.com>", false, ""},  // a part of a listed host is not listed
        {"<@other.net:user@far.com>", false, ""},
        {"<user@relay.net>", false, ""},  // not routed
    };
    for (const auto& c : cases) {
        std::string mailbox;
        EXPECT_EQ(IsListedSourceRoute(c.Address, &mailbox), c.Listed) << c.Address;
        EXPECT_EQ(mailbox, c.Mailbox) << c.Address;
    }
    // A route without a host is never listed, whatever the list holds.
    for (const char* hosts : {"", "relay.net;", ";relay.net"})
        for (const char* address :
             {"<@:user@far.com>", "<@ :user@far.com>", "<@[]:user@far.com>", "<@#25:user@far.com>"}) {
            SetSourceRouteHosts(hosts);
            std::string mailbox;
            EXPECT_FALSE(IsListedSourceRoute(address, &mailbox)) << hosts << " " << address;
            EXPECT_EQ(mailbox, "") << hosts << " " << address;
        }
    SetSourceRouteHosts({});
    // Also shows that the mailbox pointer may be null when the caller wants just the answer.
    EXPECT_FALSE(IsListedSourceRoute("<@relay.net:user@far.com>", nullptr));
}

// From comes from the sender in the public block and To from the recipient list at
// CurrentRecipient, here item 1. Reply-To is read from the header of the message file. The file
// has no From or To line, so those two values cannot have come from it. Field names are passed
// with their colon and space.
TEST_F(SMTPConnectionAccountsTest, AddressFields) {
    Put("msg.eml", "Subject: Hello\r\nReply-To: <r@x.com>\r\n\r\nbody\r\n");
    auto c = Conn("<a@example.com>;<b@remote.net>", 2);
    c->Public.From = "<s@example.com>";
    c->FileName = I("msg.eml");
    c->CurrentRecipient = 1;
    std::string v;
    GetAddressField(*c, "From: ", v);
    EXPECT_EQ(v, "<s@example.com>");
    GetAddressField(*c, "To: ", v);
    EXPECT_EQ(v, "<b@remote.net>");
    GetAddressField(*c, "Reply-To: ", v);
    EXPECT_EQ(v, "<r@x.com>");
    c->RemoteAddress = "10.1.2.3";
    c->Public.LocalAddress = "10.9.9.9";
    GetRemoteIP(*c, v);
    EXPECT_EQ(v, "10.1.2.3");
    GetLocalIP(*c, v);
    EXPECT_EQ(v, "10.9.9.9");
    GetRemotePort(*c, v);
    EXPECT_EQ(v, "");  // no socket, no port
}

TEST_F(SMTPConnectionAccountsTest, ResetKeepingTheMessageClearsOnlyTheRecipients) {
    Put("data.tmp", "x");
    auto c = Conn("<a@example.com>", 1);
    c->FileName = I("data.tmp");
    c->State = stData;
    c->Public.From = "<s@x.com>";
    c->DynamicHost = "host";
    // Gives the record a split value and an element, so the reset has something to clear.
    SetRecipientSpam(*c, 0, 1, 0);
    c->Public.MIMEFrom = "m";
    ResetSMTPConnection(*c, /*KeepMessage=*/true, /*ClearDynamicHost=*/false);
    EXPECT_TRUE(c->Recipient.empty());
    EXPECT_TRUE(c->Attributes.empty());
    EXPECT_TRUE(c->Public.MIMEFrom.Empty());
    EXPECT_EQ(c->DynamicHost, "host");
    EXPECT_EQ(c->FileName.Str(), I("data.tmp"));
    EXPECT_EQ(c->State, stData);
    EXPECT_EQ(c->Public.From.Str(), "<s@x.com>");
    // The flag stays set although the elements are gone, so the spam value remains split and is
    // not taken from the message-wide field.
    EXPECT_EQ(c->Public.NotCommonIsSpamSet, 1);
    EXPECT_EQ(int(c->Public.Recipients), 1);  // the count is part of the message
    EXPECT_TRUE(Has("data.tmp"));
}

// What happens to the data file depends on the state and the transfer id. In stData without an id
// the file is deleted; with an id it is kept and a .dat file is written beside it; in stDataDone
// it is kept without one. The record itself ends up the same in all three cases.
TEST_F(SMTPConnectionAccountsTest, FullResetDropsAnUnfinishedDataFileOrCheckpointsIt) {
    const struct {
        const char* Name;
        TSMTPState State;
        const char* TransId;
        bool FileKept, Checkpoint;
    } cases[] = {
        {"incomplete data", stData, "", false, false},
        {"resumable transfer", stData, "t1", true, true},
        {"complete message", stDataDone, "", true, false},
    };
    for (const auto& t : cases) {
        Put("data.tmp", "x");
        // The resumable case leaves a checkpoint behind, which would otherwise make the complete
        // message after it appear to have written one.
        std::filesystem::remove(P("data.tmp.dat"));
        auto c = Conn("<a@example.com>;<b@x.com>", 2);
        c->FileName = I("data.tmp");
        c->State = t.State;
        c->TRANSID = t.TransId;
        c->Public.From = "<s@x.com>";
        c->Public.RecurseCount = 5;
        c->Public.OtherScore = 7;
        c->Public.Forwarded = 1;
        c->DynamicHost = "host";
        SetMessageSpam(*c, 1, 1);
        ResetSMTPConnection(*c, /*KeepMessage=*/false, /*ClearDynamicHost=*/true);
        EXPECT_EQ(Has("data.tmp"), t.FileKept) << t.Name;
        EXPECT_EQ(Has("data.tmp.dat"), t.Checkpoint) << t.Name;
        if (t.Checkpoint) {
            // The checkpoint holds the recipient count and then the list, each on its own line.
            // Both are the values from before the reset, so it has to be written before the record
            // is cleared; afterwards the count is 0.
            EXPECT_EQ(Get("data.tmp.dat"), "2\r\n<a@example.com>;<b@x.com>\r\n") << t.Name;
        }
        EXPECT_EQ(c->State, stInitial) << t.Name;
        EXPECT_TRUE(c->FileName.Empty()) << t.Name;
        EXPECT_TRUE(c->Public.From.Empty()) << t.Name;
        EXPECT_TRUE(c->TRANSID.Empty()) << t.Name;
        EXPECT_TRUE(c->DynamicHost.empty()) << t.Name;
        EXPECT_EQ(int(c->Public.Recipients), 0) << t.Name;
        EXPECT_EQ(int(c->Public.RecurseCount), 0) << t.Name;
        EXPECT_EQ(c->Public.IsSpam, 0) << t.Name;
        EXPECT_EQ(int(c->Public.SpamAction), 0) << t.Name;
        // Kept across transactions.
        EXPECT_EQ(int(c->Public.OtherScore), 7) << t.Name;
        EXPECT_EQ(c->Public.Forwarded, 1) << t.Name;
    }
}

} // namespace
} // namespace corvane
