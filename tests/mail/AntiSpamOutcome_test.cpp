// The anti-spam outcome: the score's thresholds, bypasses and quarantine
// per recipient, for which addresses anti-spam applies, the reason texts,
// and the subject tag of spam copies.
#include "mail/AntiSpamOutcome.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "accounts/AccountRecord.h"
#include "accounts/DomainConfig.h"
#include "lib/MimeHeaders.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "platform/Paths.h"
#include "runtime/SharedSettings.h"

namespace corvane {
namespace {

// example.com: anti-spam and challenge-response on; ann an ordinary user,
// off a user without anti-spam, nocr one without challenge-response, list
// a mailing list. other.org: anti-spam off; joe a user there.
class AntiSpamTest : public testing::MailDeliveryTest {
protected:
    // The base SetUp must come first, since everything below writes into the store it prepares.
    // The accounts are written after both domains, and their order in users.cfg carries no meaning
    // for these tests, which look them up by address.
    void SetUp() override {
        MailDeliveryTest::SetUp();
        PutDomain("example.com", /*AS=*/1, /*CR=*/1);
        PutDomain("other.org", 0, 0);
        TUserSetting off = testing::MakeUser("off");
        // The 0x20 bit marks off as having no anti-spam, and 0x80 on nocr takes away
        // challenge-response only, so nocr is still scored but cannot be quarantined.
        off.Properties.ServicesAccess = 0x20;
        TUserSetting nocr = testing::MakeUser("nocr");
        nocr.Properties.ServicesAccess = 0x80;
        Put("example.com/users.cfg",
            testing::StoredRecords({testing::MakeUser("ann"), off, nocr, testing::MakeRecord(aaMailingList, "list")}));
        Put("other.org/users.cfg", testing::StoredRecords({testing::MakeUser("joe")}));
    }

    void PutDomain(const std::string& Name, uint8_t AS, uint8_t CR, uint8_t Forward = uutReject,
                   const std::string& ForwardTo = {}) {
        TDomainConfig c;
        // The whole struct goes to disk byte for byte, so fields not set below, and any padding,
        // must be zero rather than stack leftovers.
        std::memset(&c, 0, sizeof c);
        c.DomainType = dtStandard;
        c.Administrator.AS_ = AS;
        c.Administrator.CR = CR;
        c.Administrator.UnknownUsersForward = Forward;
        c.Administrator.UnknownUsersForwardTo = ForwardTo;
        // Scrambling works in place on the finished bytes, so it has to follow the last field
        // assignment; a field set after it would be stored in plain form inside a scrambled
        // record.
        ScrambleConfigRecord(&c, sizeof c, 0);
        Put(Name + "/domain.cfg", std::string(reinterpret_cast<const char*>(&c), sizeof c));
        // Without dropping the caches a lookup could still answer from the previous record, and
        // tests that switch a domain on or off midway would see the old state.
        FiniAccountCaches();
    }

    // Builds a connection whose recipients are separated by semicolons and addressed by zero-based
    // position. SpamHits is in hundredths of a point, so 300 stands for a score of 3.00.
    std::unique_ptr<TSMTPConnection> Connection(const std::string& Recipients, int32_t SpamHits,
                                                const std::string& From = "<s@far.net>") {
        auto c = std::make_unique<TSMTPConnection>();
        c->Public.From = From;
        c->Public.SpamHits = SpamHits;
        SetConnectionRecipients(*c, Recipients, false, {}, false);
        return c;
    }
};

// One recipient's outcome: action, is-spam, trash, reason and bypass.
struct TOutcome {
    uint16_t Action;
    // IsSpam and Trash are kept apart from Action because they vary independently: a deleted copy
    // is trash, but it is spam as well only if the spam threshold was on and reached.
    bool IsSpam, Trash;
    uint16_t Reason, Bypass;
    // The memberwise comparison lets one EXPECT_EQ check the full outcome, so an unexpected reason
    // or bypass bit fails a row even when the action is right.
    bool operator==(const TOutcome&) const = default;
};

// GoogleTest uses this to print both sides of a failed comparison. The flags appear in hex, and
// std::dec puts the stream back so that later numbers are not printed in hex too.
std::ostream& operator<<(std::ostream& Out, const TOutcome& O) {
    return Out << "{action " << O.Action << ", spam " << O.IsSpam << ", trash " << O.Trash << ", reason 0x"
               << std::hex << O.Reason << ", bypass 0x" << O.Bypass << std::dec << "}";
}

// Reads the outcome back through the public getters, so the tests depend on what callers see and
// not on how the marks are stored on the connection.
TOutcome OutcomeOf(TSMTPConnection& C, int32_t I) {
    return {GetRecipientSpamAction(C, I), IsRecipientSpam(C, I), IsRecipientTrash(C, I), GetRecipientSpamReason(C, I),
            GetRecipientSpamBypass(C, I)};
}

const TOutcome Accepted{saAccept, false, false, 0, 0};
const TOutcome Spam{saSpam, true, false, 0, 0};
const TOutcome Deleted{saDelete, false, true, 0, 0};
const TOutcome DeletedSpam{saDelete, true, true, 0, 0};
// A bypassed recipient is accepted whatever the score, and differs from Accepted only in the
// srBypass reason and the bit that tells why.
const TOutcome NoAntiSpam{saAccept, false, false, srBypass, sbNoAntiSpam};
const TOutcome NotScored{saAccept, false, false, srBypass, sbNotLocal};

TEST_F(AntiSpamTest, ScoreThresholdsAndBypasses) {
    // Recipients: ann (local, anti-spam), off (local, none), x@far.net.
    const struct {
        const char* Name;
        // With the default settings the limits are inclusive: 299 is accepted, 300 is spam and
        // 1000 is deleted. The score is clamped before it is compared, so 500 under a maximum of
        // 200 counts as 200 and is accepted.
        int32_t SpamHits;
        // Changes the default settings for one row; null leaves them as they are.
        std::function<void(TSharedSettings&)> Settings;
        bool Distributed;  // x@far.net belongs to a distributed domain
        // Expected outcomes for recipients 0, 1 and 2 of the same message. Off stays bypassed in
        // every row, which shows that no threshold setting reaches a user without anti-spam.
        TOutcome Ann, Off, Remote;
    } cases[] = {
        {"no score", 0, nullptr, false, Accepted, NoAntiSpam, Accepted},
        {"just below the spam threshold", 299, nullptr, false, Accepted, NoAntiSpam, Accepted},
        {"at the spam threshold", 300, nullptr, false, Spam, NoAntiSpam, Spam},
        {"at the delete threshold", 1000, nullptr, false, DeletedSpam, NoAntiSpam, DeletedSpam},
        {"clamped to the maximum, which reaches the delete threshold", 1500, nullptr, false, DeletedSpam, NoAntiSpam,
         DeletedSpam},
        {"a lower maximum", 500, [](TSharedSettings& s) { s.MaxSpamScore = 200; }, false, Accepted, NoAntiSpam,
         Accepted},
        {"reject instead of delete", 1000, [](TSharedSettings& s) { s.RejectInsteadOfDelete = 1; }, false,
         {saReject, true, true, 0, 0}, NoAntiSpam, {saReject, true, true, 0, 0}},
        {"delete without the spam threshold", 1000, [](TSharedSettings& s) { s.SpamThresholdOn = 0; }, false,
         Deleted, NoAntiSpam, Deleted},
        {"delete threshold off", 2000, [](TSharedSettings& s) { s.DeleteThresholdOn = 0; }, false, Spam, NoAntiSpam,
         Spam},
        {"both thresholds off", 2000,
         [](TSharedSettings& s) {
             // With both thresholds off even a score of 2000 has nothing to be measured against,
             // so the recipient is accepted with no reason or bypass recorded.
             s.DeleteThresholdOn = 0;
             s.SpamThresholdOn = 0;
         },
         false, Accepted, NoAntiSpam, Accepted},
        {"remote recipients left unscored", 500, [](TSharedSettings& s) { s.OutgoingSpamMode = 1; }, false, Spam,
         NoAntiSpam, NotScored},
        {"distributed recipient", 500, nullptr, true, Spam, NoAntiSpam, NotScored},
        {"distributed recipient scored", 500, [](TSharedSettings& s) { s.ScoreDistributedRecipients = 1; }, true,
         Spam, NoAntiSpam, Spam},
        {"drop mode still scores", 500, [](TSharedSettings& s) { s.OutgoingSpamMode = 2; }, false, Spam, NoAntiSpam,
         Spam},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The settings are shared by the whole process, so each row starts again from the saved
        // ones; otherwise a maximum of 200 set in one row would decide the rows after it.
        SharedSettings() = *SavedShared;
        // Calling an empty std::function throws, so rows without a change must be skipped here.
        if (c.Settings) c.Settings(SharedSettings());
        auto conn = Connection("<ann@example.com>;<off@example.com>;<x@far.net>", c.SpamHits);
        if (c.Distributed) {
            TAttributeValue v;
            v.Word = 1;
            SetRecipientAttribute(*conn, 2, akDistributivity, v);
        }
        ApplySpamScore(*conn, /*Rescore=*/false, /*AcceptOthers=*/true);
        EXPECT_EQ(OutcomeOf(*conn, 0), c.Ann);
        EXPECT_EQ(OutcomeOf(*conn, 1), c.Off);
        EXPECT_EQ(OutcomeOf(*conn, 2), c.Remote);
    }
}

// Deletion outranks quarantine, and quarantine outranks plain spam only if its threshold is at
// least as high as the spam threshold. At a score of 300 the lower default threshold leaves the
// copy as spam, while 3.0 quarantines it and keeps the spam mark.
TEST_F(AntiSpamTest, Quarantine) {
    // Quarantine on its own does not make the recipient spam or trash, and it records no reason
    // bits.
    const TOutcome quarantined{saQuarantine, false, false, 0, 0};
    const struct {
        const char* Name;
        const char* Recipient;
        // In hundredths, whereas QuarantineThreshold is in whole points: 3.0 there is met by 300
        // here. Under the default threshold 239 is accepted and 250 is quarantined.
        int32_t SpamHits;
        std::function<void(TSharedSettings&)> Settings;
        const char* From;
        // Set separately from From because the connection's IsLocalUser flag, not the address
        // alone, makes a sender local.
        bool LocalSender;
        TOutcome Expected;
    } cases[] = {
        {"quarantined", "<ann@example.com>", 250, nullptr, "<s@far.net>", false, quarantined},
        {"below the threshold", "<ann@example.com>", 239, nullptr, "<s@far.net>", false, Accepted},
        {"without challenge-response", "<ann@example.com>", 250,
         [](TSharedSettings& s) { s.ChallengeResponseOn = 0; }, "<s@far.net>", false, Accepted},
        {"quarantine does not apply to the recipient", "<nocr@example.com>", 250, nullptr, "<s@far.net>", false,
         {saAccept, false, false, srBypass, sbNoQuarantine}},
        {"local senders are not challenged", "<ann@example.com>", 250, nullptr, "<joe@other.org>", true,
         {saAccept, false, false, srBypass, sbNoChallengeForSender}},
        {"local senders are challenged", "<ann@example.com>", 250,
         [](TSharedSettings& s) { s.ChallengeLocalSenders = 1; }, "<joe@other.org>", true, quarantined},
        // Nobody has no account, and its domain names no address that
        // could hold its challenges.
        {"no challenge address", "<nobody@example.com>", 250, [](TSharedSettings& s) { s.AntiSpamNoAccount = 0; },
         "<s@far.net>", false,
         {saAccept, false, false, srBypass, sbNoChallengeAddress}},
        {"spam stays spam below a lower quarantine threshold", "<ann@example.com>", 300, nullptr, "<s@far.net>", false,
         Spam},
        {"spam quarantined at a quarantine threshold as high", "<ann@example.com>", 300,
         [](TSharedSettings& s) { s.QuarantineThreshold = 3.0; }, "<s@far.net>", false,
         {saQuarantine, true, false, 0, 0}},
        {"deleted copies are not quarantined", "<ann@example.com>", 1000,
         [](TSharedSettings& s) { s.QuarantineThreshold = 3.0; }, "<s@far.net>", false, DeletedSpam},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SharedSettings() = *SavedShared;
        // Both switches are turned on before the row's own change is applied, so that a row can
        // turn one off again. In the other order the row without challenge-response would be
        // quarantined.
        SharedSettings().QuarantineOn = 1;
        SharedSettings().ChallengeResponseOn = 1;
        if (c.Settings) c.Settings(SharedSettings());
        auto conn = Connection(c.Recipient, c.SpamHits, c.From);
        conn->Public.IsLocalUser = c.LocalSender ? 1 : 0;
        ApplySpamScore(*conn, false, true);
        EXPECT_EQ(OutcomeOf(*conn, 0), c.Expected);
    }
}

TEST_F(AntiSpamTest, WhitelistedAndDecidedRecipients) {
    // A whitelisted recipient is accepted above every threshold; one
    // already marked spam is left alone unless rescored.
    auto conn = Connection("<ann@example.com>;<ann@example.com>;<x@far.net>", 2000);
    SetRecipientWhitelisted(*conn, 0, true);
    // Recipients 0 and 1 have the same address, so any difference between them comes from the
    // marks set here and not from the account.
    SetRecipientSpam(*conn, 1, 0, 0);
    ApplySpamScore(*conn, /*Rescore=*/false, /*AcceptOthers=*/true);
    EXPECT_EQ(OutcomeOf(*conn, 0), Accepted);
    EXPECT_TRUE(IsRecipientWhitelisted(*conn, 0));
    EXPECT_EQ(OutcomeOf(*conn, 1), Spam);
    EXPECT_EQ(OutcomeOf(*conn, 2), DeletedSpam);
    // Rescoring drops the earlier spam decision and judges the score of 2000 afresh, which takes
    // recipient 1 past the delete threshold.
    ApplySpamScore(*conn, /*Rescore=*/true, true);
    EXPECT_EQ(OutcomeOf(*conn, 1), DeletedSpam);

    // Without AcceptOthers an undecided recipient keeps its earlier action.
    conn = Connection("<ann@example.com>", 0);
    // An earlier quarantine mark makes the two calls distinguishable: a score of 0 reaches no
    // threshold, so only AcceptOthers can turn the mark into an accept.
    SetRecipientQuarantine(*conn, 0, 0, 0);
    ApplySpamScore(*conn, true, /*AcceptOthers=*/false);
    EXPECT_EQ(GetRecipientSpamAction(*conn, 0), saQuarantine);
    ApplySpamScore(*conn, true, /*AcceptOthers=*/true);
    EXPECT_EQ(GetRecipientSpamAction(*conn, 0), saAccept);
}

// A filter's or rule's delete or reject stands through a later score,
// raised into the spam range or lowered to accept the others; for a
// whitelisted recipient too.
TEST_F(AntiSpamTest, RescoringLeavesDeleteAndRejectMarks) {
    const struct {
        const char* Name;
        // The delete and reject setters share this signature, which lets the table choose between
        // them.
        void (*Mark)(TSMTPConnection&, int32_t, uint16_t, uint16_t);
        // The sign also picks AcceptOthers in the loop: a negative score stands for one lowered to
        // accept the others, a positive one for a raise into the spam range.
        int32_t SpamHits;
        bool Whitelisted;
    } cases[] = {
        {"delete, then a spam score", SetRecipientDelete, 500, false},
        {"delete, then a lowered score", SetRecipientDelete, -100, false},
        {"reject, then a spam score", SetRecipientReject, 500, false},
        {"reject, then a lowered score", SetRecipientReject, -100, false},
        {"delete of a whitelisted recipient, then a lowered score", SetRecipientDelete, -100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto conn = Connection("<ann@example.com>;<ann@example.com>", c.SpamHits);
        // Only recipient 0 is marked. Recipient 1 has the same address and stays unmarked, to
        // prove that the score was really applied.
        c.Mark(*conn, 0, srContentFilter, 0);
        if (c.Whitelisted) SetRecipientWhitelisted(*conn, 0, true);
        // Taken after the whitelisting, so the comparison covers the complete state that scoring
        // finds, including the reason left by the mark.
        const TOutcome marked = OutcomeOf(*conn, 0);
        // Rescore is on because that is the harder case: it replaces an earlier spam mark, yet
        // must leave delete and reject alone.
        ApplySpamScore(*conn, /*Rescore=*/true, /*AcceptOthers=*/c.SpamHits < 0);
        EXPECT_EQ(OutcomeOf(*conn, 0), marked);
        // The other recipient is decided from the score as before.
        EXPECT_EQ(GetRecipientSpamAction(*conn, 1), c.SpamHits < 0 ? saAccept : saSpam);
    }
}

TEST_F(AntiSpamTest, WhetherAntiSpamApplies) {
    const struct {
        const char* Name;
        const char* Address;
        // AntiSpamNoAccount at 0 is what lets an address without an account have anti-spam; under
        // the default settings such an address gets none.
        std::function<void(TSharedSettings&)> Settings;
        bool Expected;
    } cases[] = {
        {"user", "ann@example.com", nullptr, true},
        {"user in angle brackets", "<ann@example.com>", nullptr, true},
        {"user without anti-spam", "off@example.com", nullptr, false},
        {"address without an account", "nobody@example.com", nullptr, false},
        {"address without an account, allowed", "nobody@example.com",
         [](TSharedSettings& s) { s.AntiSpamNoAccount = 0; }, true},
        {"mailing list", "list@example.com", nullptr, true},
        {"mailing list, non-users off", "list@example.com", [](TSharedSettings& s) { s.AntiSpamNonUsersOff = 1; },
         false},
        {"domain with anti-spam off", "joe@other.org", nullptr, false},
        {"domain off, forced member", "joe@other.org",
         [](TSharedSettings& s) { s.AntiSpamForceList = "x@y.z;JOE@other.org"; }, true},
        {"account off, forced member", "off@example.com",
         [](TSharedSettings& s) { s.AntiSpamForceList = "off@example.com"; }, true},
        {"domain without a record", "x@far.net", [](TSharedSettings& s) { s.AntiSpamNoAccount = 0; }, true},
        {"domain without a record, remote recipients unscored", "x@far.net",
         [](TSharedSettings& s) {
             s.AntiSpamNoAccount = 0;
             // Leaving remote recipients unscored takes precedence: the same address has anti-spam
             // in the row before, where only AntiSpamNoAccount is 0.
             s.OutgoingSpamMode = 1;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SharedSettings() = *SavedShared;
        if (c.Settings) c.Settings(SharedSettings());
        // The null record together with true for the lookup makes the function find the account
        // itself.
        EXPECT_EQ(IsAntiSpamEnabled(c.Address, nullptr, true), c.Expected);
    }
    // Without a lookup the address counts as having no account, unless a
    // record is given.
    SharedSettings() = *SavedShared;
    EXPECT_FALSE(IsAntiSpamEnabled("ann@example.com", nullptr, false));
    // A record handed in by the caller replaces the lookup, so the same address now has anti-spam
    // although lookup is still off.
    const TUserSetting ann = testing::MakeUser("ann");
    EXPECT_TRUE(IsAntiSpamEnabled("ann@example.com", &ann, false));

    // An unknown user of a domain that forwards them is judged by the
    // account mail is forwarded to.
    PutDomain("example.com", 1, 1, uutForward, " off@example.com ; ann@example.com");
    EXPECT_FALSE(IsAntiSpamEnabled("nobody@example.com", nullptr, true));
    PutDomain("example.com", 1, 1, uutForward, "ann@example.com");
    EXPECT_TRUE(IsAntiSpamEnabled("nobody@example.com", nullptr, true));
}

TEST_F(AntiSpamTest, RecipientsAnswersAreKept) {
    auto conn = Connection("<ann@example.com>;<off@example.com>", 0);
    EXPECT_TRUE(RecipientHasAntiSpam(*conn, 0));
    EXPECT_FALSE(RecipientHasAntiSpam(*conn, 1));
    TAttributeValue v;
    // The first question stores its answer on the connection as an attribute, 2 for yes and 1 for
    // no, so a no is remembered as well.
    ASSERT_TRUE(GetRecipientAttribute(*conn, 0, akASSupport, v));
    EXPECT_EQ(v.Word, 2);
    ASSERT_TRUE(GetRecipientAttribute(*conn, 1, akASSupport, v));
    EXPECT_EQ(v.Word, 1);
    // The kept answer stands though the domain changed since.
    PutDomain("example.com", 0, 0);
    EXPECT_TRUE(RecipientHasAntiSpam(*conn, 0));
    // Asked without a connection there is no kept answer, so the changed domain counts at once.
    // This also proves that the line above did not merely read an old record.
    EXPECT_FALSE(IsAntiSpamEnabled("ann@example.com", nullptr, true));

    auto any = Connection("<joe@other.org>;<ann@example.com>", 0);
    // At this point both domains have anti-spam off, so no recipient qualifies. Once example.com
    // is on again, ann alone is enough for a yes on the same connection.
    EXPECT_FALSE(IsAntiSpamEnabledForRecipients(*any, nullptr, /*AnyRecipient=*/true, false));
    PutDomain("example.com", 1, 1);
    EXPECT_TRUE(IsAntiSpamEnabledForRecipients(*any, nullptr, true, false));
    EXPECT_FALSE(IsAntiSpamEnabledForRecipients(*any, nullptr, false, false));  // current: joe
    any->CurrentRecipient = 1;
    EXPECT_TRUE(IsAntiSpamEnabledForRecipients(*any, nullptr, false, false));
    // CurrentRecipient still points at ann, so a false answer can only come from the LastRecipient
    // address being used in its place.
    any->LastRecipient = "<joe@other.org>";
    EXPECT_FALSE(IsAntiSpamEnabledForRecipients(*any, nullptr, false, /*UseLastRecipient=*/true));
}

TEST_F(AntiSpamTest, ChallengeOfSenders) {
    const struct {
        bool LocalSender;
        // Matters for local senders only: 0 never challenges them, 1 does so even within the
        // recipient's domain, and 2 only if the two domains differ, compared without regard to
        // case.
        int32_t Setting;
        const char* From;
        bool Expected;
        // The default lets most rows leave the recipient out; the last one sets it to vary the
        // case on the recipient's side.
        const char* Recipient = "<ann@example.com>";
    } cases[] = {
        {false, 0, "<s@far.net>", true},          {true, 0, "<joe@other.org>", false},
        {true, 1, "<joe@example.com>", true},     {true, 2, "<joe@other.org>", true},
        {true, 2, "<joe@Example.COM>", false},    {true, 2, "<joe@example.com>", false, "<ann@EXAMPLE.com>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.From) + " to " + c.Recipient + " setting " + std::to_string(c.Setting));
        // Every row writes this setting, so nothing carries over from one row to the next and no
        // reset is needed.
        SharedSettings().ChallengeLocalSenders = c.Setting;
        auto conn = Connection(c.Recipient, 0, c.From);
        conn->Public.IsLocalUser = c.LocalSender ? 1 : 0;
        EXPECT_EQ(ChallengeAppliesToSender(*conn, 0), c.Expected);
    }
}

TEST_F(AntiSpamTest, ScoresAreClamped) {
    // The maximum is set here so that the expected values do not hang on a default. Scores below 0
    // become 0, those above 1000 become 1000, and INT32_MAX must pass through without overflowing.
    SharedSettings().MaxSpamScore = 1000;
    for (const auto& [score, expected] : std::vector<std::pair<int32_t, int32_t>>{
             {-5, 0}, {0, 0}, {999, 999}, {1000, 1000}, {1500, 1000}, {INT32_MAX, 1000}})
        EXPECT_EQ(ClampSpamScore(score), expected) << score;
}

TEST(SpamReasonText, Letters) {
    const struct {
        // One flag word serves several kinds, and each kind reads only its own bits: 0x1 is P for
        // a body but is ignored for a charset. Letters come out from the lowest bit up, so bypass
        // 0x80, the eighth bit, gives the eighth letter, M. For slLive, 0x800 wins over 0x1000,
        // and neither gives N.
        uint32_t Flags;
        int32_t Kind;
        const char* Expected;
    } cases[] = {
        {0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100, slBody, "PENBRSFK"},
        {0x8 | 0x200, slBody, ""},  // neither is a body letter
        {0x200 | 0x400 | 0x1, slCharset, "FM"},
        {0xFFFF, slBypass, "LWTQOSBMJGKUHRZX"},
        {0x80, slBypass, "M"},
        {0x800 | 0x1000, slLive, "Y"},
        {0x1000, slLive, "H"},
        {0, slLive, "N"},
    };
    for (const auto& c : cases) {
        // The old content must be replaced, not appended to; the row that expects an empty text
        // would fail if it were left in place.
        std::string text = "stale";
        FormatSpamFlagLetters(c.Flags, c.Kind, text);
        EXPECT_EQ(text, c.Expected) << std::hex << c.Flags << " kind " << c.Kind;
    }
}

TEST(SpamReasonText, Reasons) {
    const struct {
        uint16_t Reason, Bypass;
        // Both scores are in hundredths and are printed with sign and two decimals: 520 gives
        // 5.20, 7 gives 0.07 and -150 gives -1.50. They are not clamped at 0 as the total score
        // is.
        int32_t SAScore, OtherScore;
        // In hundredths of a percent, so 9950 is written as 99.50% and 1 as 0.01%.
        uint32_t Bayes;
        // Body, Charset and Live all draw their letters from this one word: 0x1, 0x400 and 0x800
        // together give P, M and Y.
        int32_t SpamBody;
        // An empty filter name leaves the bare word ContentFilter, whereas Body and Bypass keep
        // their equals sign even with no letters after it.
        const char* Filter;
        const char* Expected;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, "", ""},
        {srSpamAssassin | srStaticFilter, 0, 520, 0, 0, 0, "", "SpamAssassin=5.20,StaticFilter"},
        {srSpamAssassin, 0, -150, 0, 0, 0, "", "SpamAssassin=-1.50"},
        {srSpamAssassin, 0, 7, 0, 0, 0, "", "SpamAssassin=0.07"},
        {srBayes, 0, 0, 0, 9950, 0, "", "Bayes=99.50%"},
        // Other is written whenever its score is not 0, and ends with ":".
        {0, 0, 0, 250, 0, 0, "", "Other=2.50"},
        {srBayes | srAntiVirus, 0, 0, -300, 1, 0, "", "Bayes=0.01%,Other=-3.00:AntiVirus"},
        {srBody | srCharset | srLive, 0, 0, 0, 0, 0x1 | 0x400 | 0x800, "", "Body=P,Charset=M,Live=Y"},
        {srBody, 0, 0, 0, 0, 0, "", "Body="},
        {srContentFilter, 0, 0, 0, 0, 0, "", "ContentFilter"},
        {srContentFilter, 0, 0, 0, 0, 0, "Adult words", "ContentFilter=Adult words"},
        {srBypass, sbNoAntiSpam, 0, 0, 0, 0, "", "Bypass=M"},
        {srBypass, 0, 0, 0, 0, 0, "", "Bypass="},
        {0xFFFF & ~(srSpamAssassin | srBayes | srBody | srCharset | srLive | srContentFilter | srRules | srBypass), 0,
         0, 0, 0, 0, "", "StaticFilter,AntiSpam,AntiVirus,Dedupe,Hash,Quarantine,Sender,Blacklist"},
    };
    for (const auto& c : cases) {
        TSMTPConnection conn;
        conn.Public.SAScore = c.SAScore;
        conn.Public.OtherScore = c.OtherScore;
        conn.Public.BayesianProb = c.Bayes;
        conn.Public.SpamBody = c.SpamBody;
        conn.Public.MatchingFilter = c.Filter;
        // The index -1 asks for the message as a whole and not for one recipient. The expected
        // text doubles as the failure message, since these rows have no names.
        EXPECT_EQ(FormatSpamReasons(c.Reason, conn, c.Bypass, -1), c.Expected) << c.Expected;
    }
}

TEST(SpamReasonText, MatchingRules) {
    TSMTPConnection conn;
    conn.Recipient = "<a@x.y>;<b@x.y>;";
    // The recipient list is filled in by hand here, so the count has to agree with the two
    // addresses above.
    conn.Public.Recipients = 2;
    EXPECT_EQ(FormatSpamReasons(srRules, conn, 0, -1), "Rules");
    SetMatchingRuleForAll(conn, "Block list");
    EXPECT_EQ(FormatSpamReasons(srRules, conn, 0, -1), "Rules=Block list");
    TAttributeValue v;
    v.Text = "Own rule";
    // Overrides the shared rule for the second recipient only; the first keeps Block list, which
    // the per-recipient texts below tell apart.
    SetRecipientAttribute(conn, 1, akMatchingRule, v);
    // No rule common to all; each recipient its own.
    EXPECT_EQ(FormatSpamReasons(srRules, conn, 0, -1), "Rules");
    EXPECT_EQ(FormatSpamReasons(srRules, conn, 0, 0), "Rules=Block list");
    EXPECT_EQ(FormatSpamReasons(srRules | srSender, conn, 0, 1), "Rules=Own rule,Sender");
}

class SpamSubjectTest : public testing::MailDeliveryTest {
protected:
    static std::string ReadInside(const std::string& Path) {
        // Binary mode keeps the CRLF line ends that the checks look for. A file that cannot be
        // opened yields an empty string, and the search for the end of the headers then fails the
        // test.
        std::ifstream in(ToOsPath(Path), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(SpamSubjectTest, TheTagGoesInFrontOfTheSubject) {
    const struct {
        const char* Name;
        // Blanks around the tag are trimmed, and a tag with non-ASCII characters is written as an
        // encoded word while the rest of the subject stays as it was.
        const char* Tag;
        std::string Message;
        const char* Subject;  // raw, as the copy holds it
    } cases[] = {
        {"plain", "[Spam]", "Subject: Hello\r\nTo: a@b.c\r\n\r\nbody\r\n", "[Spam] Hello"},
        {"tagged before", "[Spam]", "Subject: [Spam] Hello\r\n\r\nbody\r\n", "[Spam] Hello"},
        {"tag with blanks", "  *SPAM*  ", "Subject: Hello\r\n\r\nx\r\n", "*SPAM* Hello"},
        {"folded subject", "[Spam]", "Subject: Hello\r\n world\r\nTo: a@b.c\r\n\r\nx\r\n", "[Spam] Hello world"},
        {"non-ASCII tag", "[Pub\xC3\xA9]", "Subject: Hello\r\n\r\nx\r\n", "=?utf-8?Q?[Pub=C3=A9]?= Hello"},
        // Without a subject the tag becomes one, so that the copy is
        // marked at all.
        {"no subject", "[Spam]", "To: a@b.c\r\n\r\nbody\r\n", "[Spam]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SharedSettings().SpamSubjectTagText = c.Tag;
        // Written anew for each row, so each copy is made from that row's message.
        Put("msg.tmp", c.Message);
        TSMTPConnection conn;
        conn.FileName = I("msg.tmp");
        TShortString<255> copy{};
        TagSpamSubject(conn, copy, /*DeleteOld=*/false);
        // Tagging must yield a file of its own; the same name would mean that no copy was made,
        // and the checks below would read the original.
        ASSERT_NE(copy.Str(), conn.FileName.Str());
        EXPECT_EQ(Get("msg.tmp"), c.Message);  // the message itself is untouched
        const std::string text = ReadInside(copy.Str());
        const size_t end = text.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << text;
        // The two extra characters take in the line end of the last header, so a subject in last
        // place is found too. Matching from the header name to the line end also rules out a
        // doubled tag and a subject still folded.
        EXPECT_NE(text.substr(0, end + 2).find("Subject: " + std::string(c.Subject) + "\r\n"), std::string::npos)
            << text;
        // Compared from the blank line onward, so the body must be carried over byte for byte.
        EXPECT_EQ(text.substr(end), c.Message.substr(c.Message.find("\r\n\r\n")));
    }
}

TEST_F(SpamSubjectTest, SwitchedOffOrOld) {
    Put("msg.tmp", "Subject: Hello\r\n\r\nbody\r\n");
    TSMTPConnection conn;
    conn.FileName = I("msg.tmp");
    SharedSettings().SpamSubjectTag = 0;
    TShortString<255> copy{};
    TagSpamSubject(conn, copy, false);
    // Switched off, the call leaves the output name empty, which a caller can tell from both a new
    // copy and the message's own name.
    EXPECT_TRUE(copy.Empty());
    EXPECT_TRUE(TempFiles().empty());
    // With DeleteOld the message goes once the copy stands.
    SharedSettings().SpamSubjectTag = 1;
    TagSpamSubject(conn, copy, /*DeleteOld=*/true);
    EXPECT_FALSE(Has("msg.tmp"));
    EXPECT_EQ(GetFileHeaderValue(copy.View(), "Subject: "), "[Spam] Hello");
    // A message that cannot be read leaves its name: no copy.
    conn.FileName = I("missing.tmp");
    TagSpamSubject(conn, copy, false);
    // The name of the copy made above was still in the variable, so this also shows that it is
    // overwritten and not just left alone.
    EXPECT_EQ(copy.Str(), conn.FileName.Str());
}

} // namespace
} // namespace corvane
