/*
 * Decides per recipient what a scored message deserves and writes that decision as marks on the
 * connection record, then renders the recorded flags as text. ApplySpamScore walks the recipients
 * and leans on ClampSpamScore for the score and on ChallengeAppliesToSender before it quarantines.
 * IsAntiSpamEnabled answers separately, from domain, account and force list, whether an address is
 * covered; its recipient variant feeds it addresses from the connection. FormatSpamReasons turns
 * the reason and bypass words, such as those ApplySpamScore adds to, into one line, using the
 * letter tables below.
 */
#include "mail/AntiSpamOutcome.h"

#include <cstring>
#include <memory>

#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "accounts/GroupMembership.h"
#include "lib/MailAddresses.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/StringUnit.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "platform/SysUtils.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

// A set bit means anti-spam is off for the account, so the tests below look for zero.
constexpr uint32_t AntiSpamOffBit = 0x20;

// Without a ";" find returns npos and substr takes the whole list, so a single address works too;
// an empty list gives an empty string.
std::string FirstItem(std::string_view List) { return Trim(List.substr(0, List.find(';'))); }

// Hundredths as "d.dd", exactly (a score is an integer of hundredths).
std::string Hundredths(int64_t Value) {
    // The sign is taken off first, because division and remainder of a negative number would put a
    // minus into both parts: -120 becomes "-1.20", and 5 becomes "0.05" through the padding zero.
    const bool negative = Value < 0;
    const uint64_t v = negative ? static_cast<uint64_t>(-Value) : static_cast<uint64_t>(Value);
    const uint64_t cents = v % 100;
    return std::string(negative ? "-" : "") + std::to_string(v / 100) + "." + (cents < 10 ? "0" : "") +
           std::to_string(cents);
}

struct TLetter {
    uint32_t Bit;
    char Letter;
};

// Letters come out in table order. This table and CharsetLetters are applied to the same flag
// word, so their bits must stay distinct.
constexpr TLetter BodyLetters[] = {{0x1, 'P'}, {0x2, 'E'}, {0x4, 'N'}, {0x10, 'B'},
                                   {0x20, 'R'}, {0x40, 'S'}, {0x80, 'F'}, {0x100, 'K'}};
constexpr TLetter CharsetLetters[] = {{0x200, 'F'}, {0x400, 'M'}};
// The order here is not numeric, and it fixes the order of the letters in the text: 0x2800 gives
// "JZ", as 0x2000 stands before 0x800.
constexpr TLetter BypassLetters[] = {{0x1, 'L'},    {0x2, 'W'},    {0x4, 'T'},   {0x40, 'Q'},  {0x8, 'O'},
                                     {0x10, 'S'},   {0x20, 'B'},   {0x80, 'M'},  {0x2000, 'J'}, {0x100, 'G'},
                                     {0x200, 'K'},  {0x4000, 'U'}, {0x8000, 'H'}, {0x400, 'R'}, {0x800, 'Z'},
                                     {0x1000, 'X'}};

// Appends to Text without clearing it; bits that have no entry in the table are ignored.
template <size_t N>
void Letters(uint32_t Flags, const TLetter (&Table)[N], std::string& Text) {
    for (const TLetter& l : Table)
        if (Flags & l.Bit) Text += l.Letter;
}

} // namespace

// The lower bound is applied last, so the result is never negative, whatever the configured
// maximum.
int32_t ClampSpamScore(int32_t Score) {
    const int32_t limit = SharedSettings().MaxSpamScore;
    if (Score > limit) Score = limit;
    if (Score < 0) Score = 0;
    return Score;
}

bool IsAntiSpamEnabled(std::string_view Address, const TUserSetting* Account, bool Lookup) {
    const TSharedSettings& s = SharedSettings();
    std::string address = ExtractEmailAddress(Address);
    std::string mailbox, domain;
    SplitEmailAddress(address, mailbox, domain, /*NoDefaultDomain=*/false);

    auto account = std::make_unique<TUserSetting>();
    std::memset(account.get(), 0, sizeof(TUserSetting));
    bool found = false;
    // A given Account wins over Lookup: no lookup by address takes place then.
    if (Account) {
        *account = *Account;
        found = true;
    } else if (Lookup) {
        found = LookupAccount(address, *account, /*Follow=*/true, nullptr, /*ForwardUnknown=*/false);
    }

    auto config = std::make_unique<TDomainConfig>();
    bool domainOn;
    if (LoadDomainConfig(domain, *config, nullptr, true)) {
        domainOn = config->Administrator.AS_ != 0;
        // With no account found so far, the first address of the domain's forward list stands in,
        // and its account's switch is the one that counts below.
        if (!found && config->Administrator.UnknownUsersForward == uutForward) {
            const std::string target = FirstItem(config->Administrator.UnknownUsersForwardTo.View());
            if (!target.empty())
                found = LookupAccount(target, *account, /*Follow=*/true, nullptr, /*ForwardUnknown=*/false);
        }
    } else {
        domainOn = s.OutgoingSpamMode == 0;
    }

    bool accountOn;
    if (!found) {
        accountOn = !s.AntiSpamNoAccount;
    } else {
        // Users keep the access word in their Properties; the other kinds use the record's own
        // field and can also be switched off together by AntiSpamNonUsersOff.
        if (account->Attribute == aaUser)
            accountOn = (account->Properties.ServicesAccess & AntiSpamOffBit) == 0;
        else
            accountOn = !s.AntiSpamNonUsersOff && (static_cast<uint32_t>(account->ServicesAccess) & AntiSpamOffBit) == 0;
        // The force list is asked about the account's first alias: for "john;j.smith", mail to
        // j.smith is looked up as john at the same domain.
        address = FirstItem(account->Alias.View()) + "@" + domain;
    }
    // Domain and account must both say yes; the force list can only turn a no into a yes.
    if (domainOn && accountOn) return true;
    return !s.AntiSpamForceList.Empty() && IsAddressInMemberList(address, s.AntiSpamForceList.View());
}

bool IsAntiSpamEnabledForRecipients(TSMTPConnection& Conn, const TUserSetting* Account, bool AnyRecipient,
                                    bool UseLastRecipient) {
    // Stops at the first recipient that is covered, and answers false when there are none. A
    // non-null Account is used for every address tried.
    if (AnyRecipient) {
        for (int32_t i = 0; i < Conn.Public.Recipients; ++i)
            if (IsAntiSpamEnabled(GetRecipientItem(Conn.Recipient, i), Account, true)) return true;
        return false;
    }
    const std::string address =
        UseLastRecipient ? Conn.LastRecipient.Str() : GetRecipientItem(Conn.Recipient, Conn.CurrentRecipient);
    return IsAntiSpamEnabled(address, Account, true);
}

bool ChallengeAppliesToSender(const TSMTPConnection& Conn, int32_t Index) {
    if (!Conn.Public.IsLocalUser) return true;
    switch (SharedSettings().ChallengeLocalSenders) {
    case 0: return false;
    case 1: return true;
    default:
        // Both domains lower-cased: a recipient's domain spelt in capitals
        // is still the sender's own.
        return GetAddressDomain(Conn.Public.From.View()) != GetAddressDomain(GetRecipientItem(Conn.Recipient, Index));
    }
}

void ApplySpamScore(TSMTPConnection& Conn, bool Rescore, bool AcceptOthers) {
    const TSharedSettings& s = SharedSettings();
    // Brings the integer score to the scale of the thresholds: 520 becomes 5.2.
    const double messageScore = ClampSpamScore(Conn.Public.SpamHits) / 100.0;
    for (int32_t i = 0; i < Conn.Public.Recipients; ++i) {
        // A delete or reject mark stands: a filter's score action decides
        // again from the score, which must not carry a message a filter or
        // rule deleted or rejected into the spam folder or the inbox. A mark
        // the score itself set earlier stands too: the two are not told
        // apart, and the later score only adds to the reasons.
        const uint16_t action = GetRecipientSpamAction(Conn, i);
        if (action == saDelete || action == saReject) continue;
        // A whitelisted recipient skips the thresholds altogether; without AcceptOthers its
        // present action stays as it is.
        if (IsRecipientWhitelisted(Conn, i)) {
            if (AcceptOthers) SetRecipientAccept(Conn, i, 0, 0, false);
            continue;
        }
        if (!Rescore && (IsRecipientTrash(Conn, i) || IsRecipientSpam(Conn, i))) continue;

        const bool local = IsRecipientLocal(Conn, i);
        double score = messageScore;
        if (!local) {
            // Setting the score to 0 rather than skipping the recipient lets it run through the
            // same steps below and still be accepted at the end, with the bypass recorded as the
            // reason.
            if (s.OutgoingSpamMode == 1 || (!s.ScoreDistributedRecipients && IsRecipientDistributed(Conn, i))) {
                score = 0;
                AddRecipientSpamReason(Conn, i, srBypass);
                AddRecipientSpamBypass(Conn, i, sbNotLocal);
            }
        } else if (!RecipientHasAntiSpam(Conn, i)) {
            score = 0;
            AddRecipientSpamReason(Conn, i, srBypass);
            AddRecipientSpamBypass(Conn, i, sbNoAntiSpam);
        }

        bool decided = false, markedSpam = false;
        // Worked out before the delete test because a deleted or rejected copy is also flagged as
        // spam when it reaches this threshold.
        const bool reachesSpam = s.SpamThresholdOn && score >= s.SpamThreshold;
        if (s.DeleteThresholdOn && score >= s.DeleteThreshold) {
            if (reachesSpam) SetRecipientIsSpam(Conn, i, true);
            if (s.RejectInsteadOfDelete == 1) SetRecipientReject(Conn, i, 0, 0);
            else SetRecipientDelete(Conn, i, 0, 0);
            // The extra condition matters when the spam threshold is 0, which a bypassed score of
            // 0 still reaches: a local recipient without anti-spam is then not marked as spam.
            decided = true;
        } else if (reachesSpam && ((!local && s.OutgoingSpamMode != 1) || RecipientHasAntiSpam(Conn, i))) {
            SetRecipientSpam(Conn, i, 0, 0);
            decided = markedSpam = true;
        }

        // Quarantine may replace a spam mark, but not a delete or reject, and only if its
        // threshold is at least the spam one. With spam at 3 and quarantine at 6, a score of 7
        // ends in quarantine; with quarantine at 2, a 7 stays spam and a 2.5 is quarantined.
        if (score >= s.QuarantineThreshold && s.QuarantineOn && s.ChallengeResponseOn &&
            (!decided || (markedSpam && s.QuarantineThreshold >= s.SpamThreshold))) {
            uint16_t bypass = 0;
            std::string challenge;
            // The first obstacle met is the one recorded, so the order of these tests decides
            // which bypass flag shows.
            if (!RecipientHasQuarantine(Conn, i)) {
                bypass = sbNoQuarantine;
            } else if (!ChallengeAppliesToSender(Conn, i)) {
                bypass = sbNoChallengeForSender;
            } else {
                GetChallengeRecipient(Conn, i, challenge);
                if (challenge.empty()) bypass = sbNoChallengeAddress;
            }
            // A bypass leaves decided unchanged: an earlier spam mark stands, and an undecided
            // recipient can still be accepted below.
            if (bypass) {
                AddRecipientSpamReason(Conn, i, srBypass);
                AddRecipientSpamBypass(Conn, i, bypass);
            } else {
                SetRecipientQuarantine(Conn, i, 0, 0);
                decided = true;
            }
        }
        if (!decided && AcceptOthers) SetRecipientAccept(Conn, i, 0, 0, false);
    }
}

void TagSpamSubject(TSMTPConnection& Conn, TShortString<255>& NewFile, bool DeleteOld) {
    const TSharedSettings& s = SharedSettings();
    if (!s.SpamSubjectTag) return;
    std::string tag =
        ExpandSystemVariables(Conn, s.SpamSubjectTagText.View(), /*Restricted=*/false, /*URLEncode=*/false);
    // Encoded before the comparison, so that the subject is checked against the same form of the
    // tag that is written into the header.
    tag = EncodeHeaderIfNeeded(tag, "utf-8", teQuotedPrintable);
    const std::string subject = GetFileHeaderValue(Conn.FileName.View(), "Subject: ");
    // Keeps tags from piling up: with the tag "[Spam]", "Hi" becomes "[Spam] Hi", and a second
    // pass leaves that alone.
    const std::string newSubject = subject.compare(0, tag.size(), tag) == 0 && !tag.empty()
                                       ? subject
                                       : Trim(tag) + " " + subject;
    NewFile = Conn.FileName;
    // A message without a subject gets one holding the tag: left without,
    // the spam copy would carry no mark that clients can sort on.
    ReplaceMessageHeader(NewFile, "Subject: ", newSubject, DeleteOld, /*AddIfMissing=*/true);
}

void FormatSpamFlagLetters(uint32_t Flags, int32_t Kind, std::string& Text) {
    Text.clear();
    switch (Kind) {
    case slBody: Letters(Flags, BodyLetters, Text); break;
    case slCharset: Letters(Flags, CharsetLetters, Text); break;
    case slBypass: Letters(Flags, BypassLetters, Text); break;
    // Yields exactly one letter, unlike the other kinds, which may yield none; 0x800 wins when
    // both bits are set.
    case slLive: Text = (Flags & 0x800) ? "Y" : (Flags & 0x1000) ? "H" : "N"; break;
    default: break;
    }
}

// Each part appends its own separator and the last one is cut off at the end. A SpamAssassin score
// of 520, another score of 150 and body bits 0x3 give "SpamAssassin=5.20,Other=1.50:Body=PE".
void FormatSpamReasons(uint16_t Reason, TSMTPConnection& Conn, uint16_t Bypass, std::string& Text, int32_t Index) {
    const TSMTPPublicBlock& p = Conn.Public;
    const uint32_t body = static_cast<uint32_t>(p.SpamBody);
    std::string t, letters;
    auto item = [&](uint16_t Bit, const char* Name) {
        if (Reason & Bit) t += std::string(Name) + ",";
    };
    auto withLetters = [&](uint16_t Bit, const char* Name, uint32_t Flags, int32_t Kind) {
        if (!(Reason & Bit)) return;
        FormatSpamFlagLetters(Flags, Kind, letters);
        t += std::string(Name) + "=" + letters + ",";
    };
    if (Reason & srSpamAssassin) t += "SpamAssassin=" + Hundredths(p.SAScore) + ",";
    if (Reason & srBayes) t += "Bayes=" + Hundredths(p.BayesianProb) + "%,";
    // Depends on the score itself, not on a bit in Reason, so it can appear even when Reason is 0.
    if (p.OtherScore != 0) t += "Other=" + Hundredths(p.OtherScore) + ":";
    // These three read different bits of the one body word, and each shows only when its own
    // reason bit is set.
    withLetters(srBody, "Body", body, slBody);
    withLetters(srCharset, "Charset", body, slCharset);
    withLetters(srLive, "Live", body, slLive);
    item(srStaticFilter, "StaticFilter");
    if (Reason & srContentFilter)
        t += "ContentFilter" + (p.MatchingFilter.Empty() ? std::string() : "=" + p.MatchingFilter.Str()) + ",";
    item(srAntiSpam, "AntiSpam");
    if (Reason & srRules) {
        std::string rule;
        if (Index >= 0) GetRecipientMatchingRule(Conn, Index, rule);
        else GetCommonMatchingRule(Conn, rule);
        t += "Rules" + (rule.empty() ? std::string() : "=" + rule) + ",";
    }
    item(srAntiVirus, "AntiVirus");
    item(srDedupe, "Dedupe");
    item(srHash, "Hash");
    item(srQuarantine, "Quarantine");
    item(srSender, "Sender");
    withLetters(srBypass, "Bypass", Bypass, slBypass);
    item(srBlacklist, "Blacklist");
    // Removes the "," or the ":" after Other, whichever came last; the test is needed because
    // pop_back on an empty string is undefined.
    if (!t.empty()) t.pop_back();
    Text = std::move(t);
}

std::string FormatSpamReasons(uint16_t Reason, TSMTPConnection& Conn, uint16_t Bypass, int32_t Index) {
    std::string r;
    FormatSpamReasons(Reason, Conn, Bypass, r, Index);
    return r;
}

} // namespace corvane
