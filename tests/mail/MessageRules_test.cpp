// Rules files: the line grammar (action digits, sub-action brackets,
// condition prefixes and the markers joining conditions), the outcome of a
// matching line for the whole message, one recipient and one domain, the
// sub-actions and what they leave in the recipients' attributes, forwards
// and composed notices as Python and GMime read them, the restricted run of
// a user's own file, where ProcessRecipientRuleFile finds a file, and bad
// input.
#include "mail/MessageRules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "GMimeMessagePeer.h"
#include "MailboxTestSupport.h"
#include "PythonMessagePeer.h"
#include "SentMessagesSupport.h"
#include "accounts/AccountLookup.h"
#include "lib/MailAddresses.h"
#include "lib/Wildcards.h"
#include "mail/ContentFilterUnit.h"
#include "mail/EmailCopies.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "runtime/SharedSettings.h"

namespace corvane {
namespace {

const std::string Report =
    "From: <s@far.net>\r\nTo: <ivy@example.com>\r\nSubject: Weekly report\r\n\r\nThe word is here.\r\n";
const std::string ThreeRecipients = "<ivy@example.com>;<pat@example.com>;<x@other.org>";

// The sent-message catchers, the delivery-agent hand-off caught as well.
const TDeliveryHandlers& RulesHandlers() {
    static const TDeliveryHandlers handlers = [] {
        TDeliveryHandlers h = testing::CatchingHandlers();
        h.QueueForDeliveryAgent = [](TSMTPConnection& c, bool, std::string_view list, bool) {
            return testing::CatchSent(c, list.empty() ? std::string_view(c.Recipient) : list);
        };
        return h;
    }();
    return handlers;
}

class MessageRulesTest : public testing::MailboxTest {
protected:
    void SetUp() override {
        MailboxTest::SetUp();
        testing::SentMessages().clear();
        SetDeliveryHandlersForTesting(&RulesHandlers());
    }
    void TearDown() override {
        SetTemplateCommandsForbiddenForTesting(false);
        testing::SentMessages().clear();
        MailboxTest::TearDown();
    }

    std::unique_ptr<TSMTPConnection> Mail(const std::string& Text = Report,
                                          const std::string& Recipients = ThreeRecipients) {
        auto c = Message(Text, Recipients);
        c->Public.Size = static_cast<int32_t>(Text.size());
        return c;
    }
    int32_t Run(TSMTPConnection& Conn, const std::string& Rules, int32_t Index = RuleMessageWide,
                bool DataAvailable = true, const TRuleFileCaller& Caller = {}) {
        Put("rules.dat", Rules);
        return RunRuleFile(Conn, I("rules.dat"), Index, {}, {}, DataAvailable, Caller);
    }
    TUserSetting Account(const std::string& Address) {
        TUserSetting a;
        EXPECT_TRUE(LookupAccount(Address, a, true, nullptr, false)) << Address;
        return a;
    }
    // Message files (".imap", ".tmp") of a folder below the test folder.
    size_t StoredCount(const std::string& Folder) const {
        size_t n = 0;
        for (const auto& f : Files(Folder)) {
            const std::string ext = std::filesystem::path(f.first).extension().string();
            n += ext == ".imap" || ext == ".tmp";
        }
        return n;
    }
};

// ---- Grammar ----

TEST(MessageRulesGrammar, LinesAreDigitsSenderEntriesOrConditions) {
    const struct {
        const char* Line;
        int32_t Kind, Action;
        const char* SubActions;
        const char* Entry;
    } cases[] = {
        {"0", rkActionDigit, 0, "", ""},
        {"5", rkActionDigit, 5, "", ""},
        {"7", rkSender, -1, "", "7"},  // only 0..5 are actions
        {"@far.net", rkSender, -1, "", "@far.net"},
        {"2:*.far.net", rkSender, 2, "", "*.far.net"},
        {"2:  s@far.net  ", rkSender, 2, "", "s@far.net"},
        {"3(C) B~word", rkCondition, 3, "C", "B~word"},
        {"4(F=a@b.c,T=x)|far.net", rkSender, 4, "F=a@b.c,T=x", "far.net"},
        // The character after ")" is skipped whatever it is: here the
        // body kind letter, so the rest reads as a custom-header condition.
        {"3(C)B~word", rkCondition, 3, "C", "~word"},
        {"1()", rkSender, 1, "", ""},
        {"1(C)", rkSender, 1, "C", ""},
        // A "(" without ")" is no bracket form: the line is the entry.
        {"0(F=a@b.c far.net", rkCondition, -1, "", "0(F=a@b.c far.net"},
        {"0(T far.net", rkSender, -1, "", "0(T far.net"},
        {"7:far.net", rkSender, -1, "", "7:far.net"},
        {"S=s@far.net", rkCondition, -1, "", "S=s@far.net"},
        {"abcd=x", rkSender, -1, "", "abcd=x"},  // the marker characters count in the first 4 only
        {"abc=x", rkCondition, -1, "", "abc=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        int32_t action = 99;
        std::string subActions = "old", entry = "old";
        EXPECT_EQ(ParseRuleAction(c.Line, action, subActions, entry), c.Kind);
        EXPECT_EQ(action, c.Action);
        EXPECT_EQ(subActions, c.SubActions);
        EXPECT_EQ(entry, c.Entry);
    }
}

TEST(MessageRulesGrammar, ConditionPrefixesSetKindComparisonOptionsAndNegation) {
    const struct {
        const char* Text;
        uint8_t Kind, Contain, Options;
        bool Negate;
        const char* Operand;
    } cases[] = {
        {"B~word", htBody, ctContainList, 0, false, "word"},
        {"!S=s@far.net", htSender, ctIs, 0, true, "s@far.net"},
        {"$#%B{Hello", htBody, ctStart, saMatchCase | saStripHTML | saWholeWords, false, "Hello"},
        {"H}  .exe ", htCustom, ctEnd, 0, false, ".exe"},
        {"Y^a+b", htAny, ctRegEx, 0, false, "a+b"},
        {"I&[relays]", htIP, ctContainFile, 0, false, "[relays]"},
        {"~Subject: win", htCustom, ctContainList, 0, false, "Subject: win"},
        {"*=", htAll, ctIs, 0, false, ""},
        {"A~.zip", htAttachment, ctContainList, 0, false, ".zip"},
        {"D~", htHasAttachment, ctContainList, 0, false, ""},
        {"C=500", htScore, ctIs, 0, false, "500"},
        {"E=", htLocalIP, ctIs, 0, false, ""},
        {"F=AQ", htTimeCondition, ctIs, 0, false, "AQ"},
        {"G=1000", htSizeGreater, ctIs, 0, false, "1000"},
        {"L=1000", htSizeLower, ctIs, 0, false, "1000"},
        {"M=", htIsSpam, ctIs, 0, false, ""},
        {"N=1;", htSenderRecipient, ctIs, 0, false, "1;"},
        {"P{mail.", htPTRRecord, ctStart, 0, false, "mail."},
        {"Q=zen.example", htRBL, ctIs, 0, false, "zen.example"},
        {"R=ivy@example.com", htRecipient, ctIs, 0, false, "ivy@example.com"},
        {"T=", htSMTPAuth, ctIs, 0, false, ""},
        // Later letters win; other characters are skipped.
        {"BxA~y", htAttachment, ctContainList, 0, false, "y"},
        // No comparison among the first 5: the first 6 characters go.
        {"ABCDEFGH", htLocalIP, ctContainList, 0, false, "GH"},
        {"abc", htCustom, ctContainList, 0, false, ""},
        {"", htCustom, ctContainList, 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        std::string operand = c.Text;
        uint8_t kind = 0, contain = 0, options = 0;
        bool negate = false;
        ParseRuleConditionPrefix(operand, kind, contain, options, negate);
        EXPECT_EQ(int(kind), int(c.Kind));
        EXPECT_EQ(int(contain), int(c.Contain));
        EXPECT_EQ(int(options), int(c.Options));
        EXPECT_EQ(negate, c.Negate);
        EXPECT_EQ(operand, c.Operand);
    }
}

// ---- Outcomes ----

TEST_F(MessageRulesTest, MatchingLinesDecideTheWholeMessage) {
    Put("groups.dat", "[friends]\n*@far.net\n");
    const struct {
        const char* Rules;
        int32_t Result;
        uint16_t Action;  // message-wide spam action afterwards
        bool Ruled;       // reason 0x80 recorded
    } cases[] = {
        {"0\n@far.net\n", 2, saReject, true},
        {"far.net\n", 2, saReject, true},  // the current action starts at 0
        {"1\n0:other.net\n", 0, saAccept, false},
        {"2:*ar.net\n", 0, saDelete, true},
        {"2:*.org\n", 0, saAccept, false},
        {"3:s@far.net\n", 0, saSpam, true},
        {"5:S*@FAR.NET\n", 0, saQuarantine, true},
        {"1:far.net\n", 0, saAccept, true},
        {"4:far.net\n", 0, saAccept, false},
        {"4(R=1) far.net\n", 2, saAccept, false},
        {"0(R=1) far.net\n2:far.net\n", 2, saReject, true},  // the first match ends the run
        {"0:192.0.2.*\n", 2, saReject, true},
        {"0:10.0.0.*\n", 0, saAccept, false},
        {"0:[friends]\n", 2, saReject, true},
        {"0:[strangers]\n", 0, saAccept, false},
        {"0:far.net # the old sender\n", 2, saReject, true},
        {"# 0:far.net\n0:/* far.net */ other.net\n", 0, saAccept, false},
        {"3(C) B~word\n5:far.net\n", 0, saQuarantine, true},  // continue reads on
        {"3(C) B~absent\n0:nobody.net\n", 0, saAccept, false},
        {"3(X) B~word\n5:far.net\n", 0, saQuarantine, true},  // "X" lines never match
        // No form: the digit and the blank are skipped prefix characters
        // and the current action applies.
        {"3 B~word\n", 2, saReject, true},
        {"0:S=s@far.net\n", 2, saReject, true},
        {"0:!S=s@far.net\n", 0, saAccept, false},
        {"0:S=<S@Far.Net>\n", 2, saReject, true},
        {"0:~Subject: weekly\n", 2, saReject, true},
        {"0:$~Subject: weekly\n", 0, saAccept, false},
        {"0:Y~To: <ivy@\n", 2, saReject, true},
        {"0:R~pat@example.com\n", 2, saReject, true},
        {"0:G=100000\n", 0, saAccept, false},
        {"0:L=100000\n", 2, saReject, true},
        {"0:D~\n", 0, saAccept, false},
        {"0:A~.zip\n", 0, saAccept, false},
        {"0:!A~.zip\n", 2, saReject, true},
        // Markers: "&" joins with AND, anything else with OR; AND binds
        // tighter than OR.
        {"0:S=s@far.net{(0)=&xB~absent\n", 0, saAccept, false},
        {"0:S=x@y.z{(0)=|xB~word\n", 2, saReject, true},
        {"0:S=s@far.net{(0)=|xS=q@y.z{(0)=&xS=r@y.z\n", 2, saReject, true},
        {"0:S=q@y.z{(0)=&xS=r@y.z{(0)=|xB~word\n", 2, saReject, true},
        {"0:S=q@y.z{(0)=|xS=s@far.net{(0)=&xB~absent\n", 0, saAccept, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Rules);
        auto conn = Mail();
        EXPECT_EQ(Run(*conn, c.Rules), c.Result);
        EXPECT_EQ(GetMessageSpamAction(*conn), c.Action);
        EXPECT_EQ((GetMessageSpamReason(*conn) & 0x80) != 0, c.Ruled);
    }
}

// Sender patterns match as the wildcard matcher says: the domain for a
// pattern without "@", the address otherwise, case ignored.
TEST_F(MessageRulesTest, SenderPatternsMatchAsTheWildcardMatcher) {
    const char* senders[] = {"<s@far.net>", "<S@Mail.Far.NET>", "<x@net>", "<>", "<a@b@far.net>"};
    const char* patterns[] = {"*.far.net", "*AR.NET", "*", "**", "*r.n?t", "far.net", "FAR.net", "*far.net*",
                              "*.net", "*t", "s@*", "*@far.net", "*@*.far.net", "@*ar.net", "*.", "*a"};
    for (const char* from : senders) {
        for (const char* pattern : patterns) {
            SCOPED_TRACE(std::string(from) + " " + pattern);
            auto conn = Mail();
            conn->Public.From = from;
            std::string sender = LowerCase(ExtractEmailAddress(from));
            std::string mask = LowerCase(ExtractEmailAddress(pattern));
            if (!mask.empty() && mask[0] == '@') mask.erase(0, 1);
            const std::string text =
                mask.find('@') != std::string::npos ? sender
                                                    : (sender.find('@') == std::string::npos
                                                           ? std::string()
                                                           : sender.substr(sender.find('@') + 1));
            EXPECT_EQ(Run(*conn, std::string("0:") + pattern + "\n"), MatchWildcard(text, mask, false) ? 2 : 0);
        }
    }
}

// A file rewritten between two runs is read anew, also when its size is
// the same.
TEST_F(MessageRulesTest, ARewrittenFileIsReadAnew) {
    auto conn = Mail();
    EXPECT_EQ(Run(*conn, "0:far.net\n"), 2);
    conn = Mail();
    EXPECT_EQ(Run(*conn, "0:faz.net\n"), 0);
    conn = Mail();
    EXPECT_EQ(Run(*conn, "0:far.net\n"), 2);
    Put("rules.dat", "");
    EXPECT_EQ(RunRuleFile(*conn, I("rules.dat"), RuleMessageWide, {}, {}, true), 0);
}

TEST_F(MessageRulesTest, PerRecipientAndPerDomainLinesActOnTheirRecipientsOnly) {
    const struct {
        const char* Rules;
        int32_t Index;
        int32_t Result;
        uint16_t Actions[3];
    } cases[] = {
        {"0:far.net\n", 1, 2, {saAccept, saReject, saAccept}},
        {"2:far.net\n", 1, 1, {saAccept, saDelete, saAccept}},
        {"3:far.net\n", 2, 0, {saAccept, saAccept, saSpam}},
        {"5:far.net\n", 0, 0, {saQuarantine, saAccept, saAccept}},
        {"0:far.net\n", static_cast<int32_t>(RulePerDomain | 0), 2, {saReject, saReject, saAccept}},
        {"2:far.net\n", static_cast<int32_t>(RulePerDomain | 2), 1, {saAccept, saAccept, saDelete}},
        // Recipient conditions look at the rule's recipient.
        {"0:M=\n", 1, 0, {saAccept, saAccept, saAccept}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Rules + std::to_string(c.Index));
        auto conn = Mail();
        EXPECT_EQ(Run(*conn, c.Rules, c.Index), c.Result);
        for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(GetRecipientSpamAction(*conn, i), c.Actions[i]) << i;
    }
    auto conn = Mail();
    SetRecipientIsSpam(*conn, 1, true);
    EXPECT_EQ(Run(*conn, "0:M=\n", 1), 2);
    EXPECT_EQ(GetRecipientSpamAction(*conn, 0), saAccept);
}

// ---- Sub-actions ----

TEST_F(MessageRulesTest, SubActionsLeaveFlagsFolderHeaderAndRuleName) {
    const struct {
        const char* Rules;
        int32_t Index;
        int32_t Flags;
        const char* Folder;
        const char* Header;
        const char* Rule;  // recipient 0's matching rule
    } cases[] = {
        {"4(E,G=3,Y=2,O=Projects,H=0X-Rule%3A+one,T=Named) far.net\n", 0, 1 | 0x20 | (3 << 6) | 0x02 | (2 << 2),
         "Projects", "0X-Rule: one", ""},
        {"1(T=Named+rule) far.net\n", 0, 0, "", "", "Named rule"},
        {"1(T=Named) far.net\n", RuleMessageWide, 0, "", "", "Named"},
        {"4(T=Named) far.net\n", RuleMessageWide, 0, "", "", "Named"},
        {"4(H=0X-A%3A 1,C) far.net\n4(h=0X-B%3A 2) far.net\n", 0, 0, "", "0X-A: 1\r\n0X-B: 2", ""},
        {"4(G=x,Y=-) far.net\n", 0, 0x20 | 0x02, "", "", ""},  // a bad number reads as 0
        {"4(Q=1,o=Inbox,T=a,X,T=b) far.net\n", 0, 0, "Inbox", "", ""},
        {"1(T=a,X,T=b) far.net\n", 0, 0, "", "", "a"},
        {"4(O=Box%%extension%%) far.net\n", 0, 0, "Boxnews", "", ""},
        // Not matching: nothing at all.
        {"4(E,O=Projects,H=0X-A%3A 1,T=x) other.net\n", 0, 0, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Rules);
        auto conn = Mail(Report, "<ivy+news@example.com>;<pat@example.com>");
        TAttributeValue v;
        v.Int = 0x100;
        SetRecipientAttribute(*conn, 1, akFlags, v);
        std::string name;
        Run(*conn, c.Rules, c.Index, true, {{}, &name});
        ASSERT_GE(conn->Attributes.size(), 1u);
        EXPECT_EQ(conn->Attributes[0].Flags, c.Flags);
        EXPECT_EQ(conn->Attributes[0].Folder, c.Folder);
        EXPECT_EQ(conn->Attributes[0].Header, c.Header);
        EXPECT_EQ(conn->Attributes[0].MatchingRule, c.Rule);
        // Flags are ORed into what the recipient had.
        EXPECT_EQ(conn->Attributes[1].Flags, c.Index == RuleMessageWide ? 0x100 | c.Flags : 0x100);
    }
    // Variables see the rule's recipient as the current one.
    auto conn = Mail(Report, "<ivy+news@example.com>;<pat@example.com>");
    Run(*conn, "4(O=%%current_recipient%%) far.net\n", 1);
    EXPECT_EQ(conn->Attributes[1].Folder, "pat@example.com");
    EXPECT_EQ(conn->CurrentRecipient, 0);
}

TEST_F(MessageRulesTest, WithoutTheMessageDataLinesThatNeedItWait) {
    const struct {
        const char* Rules;
        bool Data;
        int32_t Result;
        uint16_t Action;
        size_t Sent;
    } cases[] = {
        {"3:B~word\n5:far.net\n", false, 0, saQuarantine, 0},
        {"3:B~word\n5:far.net\n", true, 0, saSpam, 0},
        // A sub-action needing the data ends the list and lets later lines
        // run; from then on every condition needs the data.
        {"4(F=boss@remote.net) far.net\n0:S=s@far.net\n2:far.net\n", false, 0, saDelete, 0},
        {"4(F=boss@remote.net) far.net\n0:S=s@far.net\n", true, 0, saAccept, 1},
        {"4(F=boss@remote.net,C) far.net\n0:S=s@far.net\n", true, 2, saReject, 1},
        // "S" stops here without the data and goes on with it.
        {"4(S) far.net\n0:far.net\n", false, 0, saAccept, 0},
        {"4(S) far.net\n0:far.net\n", true, 2, saReject, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Rules + std::to_string(c.Data));
        testing::SentMessages().clear();
        auto conn = Mail();
        EXPECT_EQ(Run(*conn, c.Rules, RuleMessageWide, c.Data), c.Result);
        EXPECT_EQ(GetMessageSpamAction(*conn), c.Action);
        EXPECT_EQ(testing::SentMessages().size(), c.Sent);
    }
}

TEST_F(MessageRulesTest, ForwardsCarryTheMessageOrTheComposedNotice) {
    // Message-wide: the envelope sender stays; per recipient it is the
    // rule's recipient. Local accounts that already receive it are left out.
    SharedSettings().UseDeliveryAgent = 1;
    for (const int32_t index : {RuleMessageWide, 0}) {
        SCOPED_TRACE(index);
        testing::SentMessages().clear();
        auto conn = Mail(Report, "<ivy@example.com>;<pat@example.com>");
        conn->Public.RecurseCount = 2;
        Run(*conn, "4(F=boss%40remote.net%3Bpat@example.com) far.net\n", index);
        ASSERT_EQ(testing::SentMessages().size(), 1u);
        const auto& sent = testing::SentMessages()[0];
        EXPECT_EQ(sent.To, "<boss@remote.net>;");
        EXPECT_EQ(sent.From, index == RuleMessageWide ? "<s@far.net>" : "<ivy@example.com>");
        EXPECT_EQ(sent.Text, Report);
        EXPECT_EQ(sent.RecurseCount, 2);
        EXPECT_EQ(Get("msg.tmp"), Report);
    }
    SharedSettings().UseDeliveryAgent = 0;

    testing::SentMessages().clear();
    auto conn = Mail();
    Run(*conn,
        "4(M=From: Rules <rules@example.com>%0D%0ATo: Jörg <boss@remote.net>%0D%0ASubject: Grüße: %%subject%%"
        "%0D%0A%0D%0A  Sender %%sender%% wrote.%0D%0A.%0D%0Aend  ,F=boss@remote.net) far.net\n");
    ASSERT_EQ(testing::SentMessages().size(), 1u);
    const std::string notice = testing::SentMessages()[0].Text;
    EXPECT_EQ(notice.rfind("Date: ", 0), 0u) << notice;
    EXPECT_NE(notice.find("\r\n\r\nSender <s@far.net> wrote.\r\n..\r\nend\r\n"), std::string::npos) << notice;
    EXPECT_NE(notice.find("Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n"),
              std::string::npos);
    EXPECT_TRUE(TempFiles().empty());

    // Both readers take the notice with its encoded fields (the lone dot
    // left out: the file keeps the transfer's stuffing).
    std::string plain = notice;
    plain.replace(plain.find("\r\n..\r\n"), 6, "\r\n");
    Put("notice.eml", plain);
    const auto fields = testing::ReadWithPython(P("notice.eml"));
    EXPECT_EQ(testing::Field(fields, "ERROR"), "<none>");
    EXPECT_EQ(testing::Field(fields, "DEFECTS"), "");
    EXPECT_EQ(testing::Field(fields, "SUBJECT"), "Grüße: Weekly report");
    EXPECT_EQ(testing::Field(fields, "FROM_0_ADDRESS"), "rules@example.com");
    EXPECT_EQ(testing::Field(fields, "TO_0_NAME"), "Jörg");
    EXPECT_EQ(testing::Field(fields, "TO_0_ADDRESS"), "boss@remote.net");
    EXPECT_EQ(testing::Field(fields, "BODY"), "Sender <s@far.net> wrote.\nend\n");
    const testing::TGMimeReading gm = testing::ReadWithGMime(P("notice.eml"));
    ASSERT_TRUE(gm.Parsed);
    EXPECT_EQ(testing::JoinedWarnings(gm.Warnings), "");
    EXPECT_EQ(gm.Subject, "Grüße: Weekly report");
    ASSERT_EQ(gm.To.size(), 1u);
    EXPECT_EQ(gm.To[0].first, "Jörg");
    EXPECT_EQ(gm.Charset, "utf-8");
    EXPECT_GE(gm.DateTime, 0);
}

// A value the message brings into a notice is expanded once: a subject
// holding a variable stays as written.
TEST_F(MessageRulesTest, NoticeValuesFromTheMessageAreNotExpandedAgain) {
    auto conn = Mail("From: <s@far.net>\r\nSubject: %%exec /bin/echo ran%% and %%sender%%\r\n\r\nx\r\n");
    Run(*conn, "4(M=From: a@example.com%0D%0ATo: b@remote.net%0D%0ASubject: Re: %%subject%%%0D%0A%0D%0Ax,"
               "F=b@remote.net) far.net\n");
    ASSERT_EQ(testing::SentMessages().size(), 1u);
    EXPECT_NE(testing::SentMessages()[0].Text.find("\r\nSubject: Re: %%exec /bin/echo ran%% and %%sender%%\r\n"),
              std::string::npos)
        << testing::SentMessages()[0].Text;
}

// A rule's header line, applied by the delivery, gives a message both
// readers take.
TEST_F(MessageRulesTest, HeaderLinesOfARuleGiveAReadableMessage) {
    auto conn = Mail();
    Run(*conn, "4(H=0Subject%3A Grüße %%subject%%,H=0X-Rule%3A yes) far.net\n", 0);
    ApplyHeaderEdits(*conn, conn->Attributes[0].Header, /*InPlace=*/false);
    const std::string file = ToOsPath(conn->FileName.View());
    const auto fields = testing::ReadWithPython(file);
    EXPECT_EQ(testing::Field(fields, "DEFECTS"), "");
    EXPECT_EQ(testing::Field(fields, "SUBJECT"), "Grüße Weekly report");
    EXPECT_NE(testing::Field(fields, "FIELDS").find("X-Rule"), std::string::npos);
    const testing::TGMimeReading gm = testing::ReadWithGMime(file);
    EXPECT_EQ(testing::JoinedWarnings(gm.Warnings), "");
    EXPECT_EQ(gm.Subject, "Grüße Weekly report");
}

TEST_F(MessageRulesTest, FolderCopiesGoByRecipientOrByTarget) {
    auto conn = Mail(Report, "<ivy@example.com>;<pat@example.com>");
    Run(*conn, "4(P=Projects) far.net\n", 0);
    EXPECT_EQ(StoredCount("mail/example.com/ivy/Projects"), 1u);
    EXPECT_EQ(StoredCount("mail/example.com/pat"), 0u);
    Run(*conn, "4(P=mary@example.com:Shared) far.net\n");
    EXPECT_EQ(StoredCount("mail/example.com/mary/Shared"), 1u);
    EXPECT_EQ(StoredCount("mail/example.com/ivy/Projects"), 1u);
    Run(*conn, "4(P=Projects) far.net\n", static_cast<int32_t>(RulePerDomain));  // never per domain
    EXPECT_EQ(StoredCount("mail/example.com/ivy/Projects"), 1u);
}

// ---- A user's own file ----

// Variables of a rules file in a mailbox folder expand restricted: a rule
// of the user's cannot run a program or read a file, not even through a
// header line that the delivery expands later; the administrator's files
// can.
TEST_F(MessageRulesTest, AUsersOwnRulesRunNoProgramAndReadNoFile) {
    Put("secret.txt", "classified\r\n");
    const std::string include = "%%include " + I("secret.txt") + "%%";
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own);
        const TRuleFileCaller caller{own ? std::string_view("ivy@example.com") : std::string_view(), nullptr};
        auto conn = Mail();
        Run(*conn, "4(O=%%exec /bin/echo ran%%) far.net\n", 0, true, caller);
        EXPECT_EQ(conn->Attributes[0].Folder, own ? "%%exec /bin/echo ran%%" : "ran\n") << own;

        conn = Mail();
        Run(*conn, "4(O=" + include + ") far.net\n", 0, true, caller);
        EXPECT_EQ(conn->Attributes[0].Folder.find("classified") != std::string::npos, !own);

        conn = Mail();
        Run(*conn, "4(H=0X-Run%3A %%EXEC /bin/echo ran%%,H=0X-Who%3A %%sender%%) far.net\n", 0, true, caller);
        ApplyHeaderEdits(*conn, conn->Attributes[0].Header, /*InPlace=*/false);
        const std::string text = Get(std::filesystem::path(ToOsPath(conn->FileName.View())).lexically_relative(Dir).string());
        EXPECT_NE(text.find(own ? "X-Run: %%EXEC /bin/echo ran%%\r\n" : "X-Run: ran"), std::string::npos) << text;
        EXPECT_NE(text.find("X-Who: <s@far.net>\r\n"), std::string::npos) << text;
    }

    // A "%" before the variable still leaves it as written in a user's
    // header line: the delivery's expander would find "%%exec" inside it.
    auto conn = Mail();
    Run(*conn, "4(H=0X-Run%3A %%%exec /bin/echo ran%%,H=0X-Too%3A %%%%%include " + I("secret.txt") + "%%) far.net\n",
        0, true, {"ivy@example.com", nullptr});
    ApplyHeaderEdits(*conn, conn->Attributes[0].Header, /*InPlace=*/false);
    const std::string text = Get(std::filesystem::path(ToOsPath(conn->FileName.View())).lexically_relative(Dir).string());
    EXPECT_NE(text.find("X-Run: %%%exec /bin/echo ran%%\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("classified"), std::string::npos) << text;

    // Forward lists and folder-copy targets of a user's rule run no program.
    testing::SentMessages().clear();
    conn = Mail(Report, "<ivy@example.com>");
    Run(*conn, "4(F=%%exec /usr/bin/printf x@remote.net%%,P=%%exec /bin/echo Projects%%) far.net\n", 0, true,
        {"ivy@example.com", nullptr});
    for (const auto& sent : testing::SentMessages()) EXPECT_EQ(sent.To.find("x@remote.net"), std::string::npos);
    EXPECT_EQ(StoredCount("mail/example.com/ivy/Projects"), 0u);
}

// A user's own conditions are as restricted as its actions: an operand
// runs no program (not once per body line either), reads no file into a
// comparison, and a list file ("&") is one of the user's folder; the
// administrator's files keep every variable and any list file.
TEST_F(MessageRulesTest, AUsersOwnConditionsRunNoProgramAndReadOnlyItsOwnLists) {
    Put("secret.txt", "Weekly\r\n");
    Put("config/senders.txt", "s@far.net\r\n");
    Put("senders.txt", "s@far.net\r\n");
    Put("mail/example.com/ivy/senders.txt", "s@far.net\r\n");
    const std::string touch = "%%exec /usr/bin/touch " + P("ran") + "%%";
    const struct {
        const char* Name;
        std::string Condition;
        bool OwnMatches, AdminMatches, AdminRuns;
    } cases[] = {
        {"a program in a header operand", "H~X-None: " + touch, false, false, true},
        {"a program in a body operand", "B~" + touch, false, false, true},
        {"a file read into an operand", "~Subject: %%include " + I("secret.txt") + "%%", false, true, false},
        {"a list file elsewhere", "S&" + I("config/senders.txt"), false, true, false},
        {"a list file above the folder", "S&../../../config/senders.txt", false, false, false},
        {"a list file of a drive", "S&c:senders.txt", false, false, false},
        {"a list file of the user's folder", "S&senders.txt", true, true, false},
        // A list file the user may not read is an empty list.
        {"a negated list file elsewhere", "!S&" + I("config/senders.txt"), true, false, false},
        {"message values still fill in", "S=%%sender%%", true, true, false},
    };
    for (const auto& t : cases) {
        for (const bool own : {true, false}) {
            SCOPED_TRACE(std::string(t.Name) + (own ? " (user's)" : " (administrator's)"));
            std::filesystem::remove(P("ran"));
            auto conn = Mail();
            const std::string file = own ? "mail/example.com/ivy/filter.dat" : "rules.dat";
            Put(file, "4(O=hit) " + t.Condition + "\n");
            RunRuleFile(*conn, I(file), 0, {}, {}, /*DataAvailable=*/true,
                        {own ? std::string_view("ivy@example.com") : std::string_view(), nullptr});
            const bool matched = !conn->Attributes.empty() && conn->Attributes[0].Folder == "hit";
            EXPECT_EQ(matched, own ? t.OwnMatches : t.AdminMatches);
            EXPECT_EQ(Has("ran"), !own && t.AdminRuns);
        }
    }
}

// Values the message brings into a forward list or a folder-copy target
// (here its subject) add no recipient and leave no folder.
TEST_F(MessageRulesTest, MessageValuesAddNoForwardAddressAndLeaveNoFolder) {
    auto conn = Mail("From: <s@far.net>\r\nSubject: a@remote.net;victim@evil.net;b@evil.net\r\n\r\nx\r\n");
    Run(*conn, "4(F=%%subject%%) far.net\n");
    for (const auto& sent : testing::SentMessages()) {
        std::string list = sent.To;
        std::replace(list.begin(), list.end(), ',', ';');
        for (size_t start = 0, end; start < list.size(); start = end + 1) {
            end = std::min(list.find(';', start), list.size());
            const std::string item = ExtractEmailAddress(list.substr(start, end - start));
            EXPECT_NE(item, "victim@evil.net") << sent.To;
            EXPECT_NE(item, "b@evil.net") << sent.To;
        }
    }

    std::filesystem::create_directories(P("archive"));
    std::filesystem::create_directories(P("outside"));
    for (const char* subject : {"..\\outside", "../outside"}) {
        SCOPED_TRACE(subject);
        conn = Mail(std::string("From: <s@far.net>\r\nSubject: ") + subject + "\r\n\r\nx\r\n", "<ivy@example.com>");
        Run(*conn, "4(P=" + I("archive") + "\\%%subject%%) far.net\n");
        EXPECT_EQ(StoredCount("outside"), 0u);
    }
}

// Folder copies of a user's own rules stay in the user's mailbox; an
// administrator's rule may name any target.
TEST_F(MessageRulesTest, AUsersOwnFolderCopiesStayInItsMailbox) {
    std::filesystem::create_directories(P("outside"));
    const struct {
        std::string Target;
        const char* Folder;
        size_t Own, Admin;
    } cases[] = {
        {I("outside"), "outside", 0, 1},
        {"mary@example.com:Shared", "mail/example.com/mary/Shared", 0, 1},
        {"ivy@example.com:Projects", "mail/example.com/ivy/Projects", 1, 1},
        {"Projects", "mail/example.com/ivy/Projects", 1, 1},
        {"..\\..\\..\\outside", "outside", 0, 0},
    };
    for (const auto& c : cases) {
        for (const bool own : {true, false}) {
            SCOPED_TRACE(c.Target + (own ? " own" : " admin"));
            for (const char* folder : {"outside", "mail/example.com/mary/Shared", "mail/example.com/ivy/Projects"})
                for (const auto& f : Files(folder)) std::filesystem::remove(P(std::string(folder) + "/" + f.first));
            const TRuleFileCaller caller{own ? std::string_view("ivy@example.com") : std::string_view(), nullptr};
            auto conn = Mail(Report, "<ivy@example.com>");
            Run(*conn, "4(P=" + c.Target + ") far.net\n", RuleMessageWide, true, caller);
            EXPECT_EQ(StoredCount(c.Folder), own ? c.Own : c.Admin);
        }
    }

    // A folder name alone, for the whole message: a user's rule copies into
    // its own mailbox, never into another recipient's.
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "own, two recipients" : "admin, two recipients");
        for (const auto& f : Files("mail/example.com/mary/Shared"))
            std::filesystem::remove(P("mail/example.com/mary/Shared/" + f.first));
        const TRuleFileCaller caller{own ? std::string_view("ivy@example.com") : std::string_view(), nullptr};
        auto conn = Mail(Report, "<ivy@example.com>;<mary@example.com>");
        Run(*conn, "4(P=Shared) far.net\n", RuleMessageWide, true, caller);
        EXPECT_EQ(StoredCount("mail/example.com/mary/Shared"), own ? 0u : 1u);
    }
}

TEST_F(MessageRulesTest, TheAccountsFileIsFoundInItsMailboxThenByNumber) {
    TUserSetting ivy = Account("ivy@example.com");
    const struct {
        uint16_t BW;
        const char* Own;     // filter.dat of the mailbox, or none
        const char* Shared;  // antispam\00007.dat, or none
        int32_t Result;
        const char* Folder;
    } cases[] = {
        {0, "0:far.net\n", "0:far.net\n", 0, ""},
        {7, nullptr, nullptr, 0, ""},
        {7, nullptr, "1(O=%%exec /bin/echo ran%%) far.net\n", 0, "ran\n"},
        {7, "1(O=%%exec /bin/echo ran%%) far.net\n", "0:far.net\n", 0, "%%exec /bin/echo ran%%"},
        {7, "0:far.net\n", nullptr, 2, ""},
        {8, nullptr, "0:far.net\n", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.BW) + (c.Own ? c.Own : "-") + (c.Shared ? c.Shared : "-"));
        std::filesystem::remove(P("mail/example.com/ivy/filter.dat"));
        std::filesystem::remove(P("antispam/00007.dat"));
        if (c.Own) Put("mail/example.com/ivy/filter.dat", c.Own);
        if (c.Shared) Put("antispam/00007.dat", c.Shared);
        ivy.BW = c.BW;
        auto conn = Mail();
        EXPECT_EQ(ProcessRecipientRuleFile(*conn, ivy, "example.com", {}, true, 0, false, {}), c.Result);
        EXPECT_EQ(conn->Attributes.empty() ? std::string() : conn->Attributes[0].Folder, c.Folder);
    }
    // The delivery's rules step refuses a message the file rejects.
    Put("mail/example.com/ivy/filter.dat", "0:far.net\n");
    ivy.BW = 1;
    auto conn = Mail();
    EXPECT_FALSE(ProcessRecipientRules(*conn, ivy, "ivy@example.com"));
    Put("mail/example.com/ivy/filter.dat", "0:other.net\n");
    EXPECT_TRUE(ProcessRecipientRules(*conn, ivy, "ivy@example.com"));
}

TEST_F(MessageRulesTest, ABypassListSkipsTheRules) {
    Put("bypass.dat", "far.net\n");
    Put("rules.dat", "0:far.net\n");
    auto conn = Mail();
    EXPECT_EQ(RunRuleFile(*conn, I("rules.dat"), RuleMessageWide, I("bypass.dat"), {}, true), 0);
    EXPECT_EQ(GetMessageSpamAction(*conn), saAccept);
    Put("other.dat", "near.net\n");
    EXPECT_EQ(RunRuleFile(*conn, I("rules.dat"), RuleMessageWide, I("other.dat"), {}, true), 2);
}

// ---- Bad input ----

TEST_F(MessageRulesTest, BadRulesFilesGiveAResultWithoutHarm) {
    SetTemplateCommandsForbiddenForTesting(true);
    std::string manySubActions = "4(";
    for (int i = 0; i < 10000; ++i) manySubActions += "H=0X-N%3A " + std::to_string(i) + ",";
    manySubActions += "T=many) far.net\n";
    std::string manyConditions = "0:S=q@y.z";
    for (int i = 0; i < 10000; ++i) manyConditions += "{(0)=|xS=q@y.z";
    manyConditions += "\n1:far.net\n";
    const struct {
        std::string Rules;
        int32_t Result;
        uint16_t Action;
    } cases[] = {
        {"0:" + std::string(1 << 20, 'a') + "\n1:far.net\n", 0, saAccept},
        {"0:S~" + std::string(1 << 20, 'a') + "\n0:far.net\n", 2, saReject},
        {"0:^Subject: (a|a)*b" + std::string(1 << 20, 'a') + "\n", 0, saAccept},
        {"0:Y^(a|aa)+$\n0:far.net\n", 2, saReject},
        {manySubActions, 0, saAccept},
        // The evaluator cannot take 10,001 joined conditions: the fault is
        // logged and the run ends with what it had.
        {manyConditions, 0, saAccept},
        {"0(T=boss@remote.net far.net\n1:far.net\n", 0, saAccept},
        {"0:S=s@far.net{(0)=\n", 2, saReject},
        {"0:S=s@far.net{(0)=&\n", 0, saAccept},
        {"0:S=s@far.net{(0)=&x\n", 0, saAccept},
        {"0:{(0)={(0)={(0)=\n", 2, saReject},  // an empty "=" custom condition holds
        {"0(,,,=,\xff,%,%%,M=,F=) far.net\n", 2, saReject},
        {"0(M=%%include /etc/passwd%%,F=boss@remote.net,P=..%5C..%5Cx) far.net\n", 2, saReject},
        {std::string("0:far\0.net\n", 11), 0, saAccept},
        {"\xef\xbb\xbf\r\n\r\n  \r\n", 0, saAccept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Rules.substr(0, 60));
        testing::SentMessages().clear();
        auto conn = Mail();
        EXPECT_EQ(Run(*conn, c.Rules), c.Result);
        EXPECT_EQ(GetMessageSpamAction(*conn), c.Action);
        EXPECT_TRUE(TempFiles().empty());
        EXPECT_FALSE(std::filesystem::exists(P("x")));
    }
    // The 10,000 header lines all reach the recipient.
    auto conn = Mail();
    Run(*conn, manySubActions, 0);
    EXPECT_EQ(conn->Attributes[0].MatchingRule, "");
    EXPECT_NE(conn->Attributes[0].Header.find("0X-N: 9999"), std::string::npos);
    EXPECT_EQ(std::count(conn->Attributes[0].Header.begin(), conn->Attributes[0].Header.end(), '\n'), 9999);
}

} // namespace
} // namespace corvane
