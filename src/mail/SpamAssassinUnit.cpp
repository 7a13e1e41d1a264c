/*
 * Serves constant name tables as pointer-and-count views and owns the rule engine's shared
 * run-time objects. InitSpamAssassinUnit must run before the accessors give anything but null or
 * 0, and FiniSpamAssassinUnit returns them to that state. The broken-rule list is filled in its
 * constructor, and a lookup then only asks whether a name has an entry.
 */
#include "mail/SpamAssassinUnit.h"

#include <iterator>
#include <memory>

#include "lib/ObjectCollection.h"
#include "platform/SyncObjs.h"

namespace corvane {

namespace {
const std::string_view SAEvalTestTable[] = {
    "check_bayes", "check_for_shifted_date", "check_message_size", "check_message_text_size",
    "check_message_html_size", "check_boundary_name", "check_for_mime_html", "html_test",
    "check_for_mime_html_only", "html_image_only", "html_image_ratio", "check_for_missing_to_header",
    "check_for_mime", "sorted_recipients", "check_base64_length", "check_ratware_envelope_from",
    "check_unresolved_template", "tvd_vertical_words", "helo_ip_mismatch", "check_outlook_message_id",
    "html_tag_exists", "check_for_to_in_subject", "subject_is_all_caps", "check_illegal_chars",
    "check_for_faraway_charset_in_headers", "check_from_in_whitelist", "check_from_in_blacklist",
    "check_to_in_blacklist", "check_to_in_whitelist", "check_to_in_more_spam", "check_to_in_all_spam",
    "check_rbl", "check_rbl_envfrom", "check_rbl_txt", "check_rbl_sub", "check_spamcop_uri_rbl",
    "check_uridnsbl", "check_for_spf_pass", "check_for_spf_fail", "check_for_spf_softfail",
    "check_text_alphanum_ratio", "check_for_spf_neutral", "check_for_spf_none", "check_for_spf_helo_pass",
    "check_for_spf_helo_fail", "check_for_spf_helo_softfail", "check_for_spf_helo_neutral",
    "check_for_spf_helo_none", "check_dkim_signed", "check_dkim_verified", "check_dkim_signsome",
    "check_dkim_signall", "check_dkim_testing", "check_dkim_valid", "check_razor2", "check_razor2_range",
    "check_dcc", "html_tag_balance", "check_mime_multipart_ratio",
};
// Adjacent string literals join when the comma between them is lost, which would silently merge
// two names; the fixed count turns that into a build error.
static_assert(std::size(SAEvalTestTable) == 59);

const std::string_view SAConditionNameTable[] = {"Full", "Header", "Body", "URI", "RawBody", "Meta", "MimeHeader"};
// The table is indexed by TSACondition, so it needs one name for each value: sacMimeHeader is 6,
// hence 7 entries. Only the count is checked; the order must be kept by hand, as with "Body" at
// index 2 for sacBody.
static_assert(std::size(SAConditionNameTable) == sacMimeHeader + 1);
const std::string_view SAMethodNameTable[] = {"None", "RegEx", "Exists", "Eval"};
// Same rule for TSAMethod: samEval is 3, hence 4 names.
static_assert(std::size(SAMethodNameTable) == samEval + 1);
const std::string_view SAOptionNameTable[] = {
    "clear_spamtrap_template", "spamtrap", "clear_unsafe_report_template", "unsafe_report", "test", "lang",
    "required_score", "clear_originating_ip_headers", "originating_ip_headers", "dns_local_ports_avoid", "reuse",
    "redirector_pattern", "required_hits", "spf_level",
};
static_assert(std::size(SAOptionNameTable) == 14);
const std::string_view SAPluginNameTable[] = {
    "AntiVirus", "Shortcircuit", "URIEval", "Pyzor", "Hashcash", "AWL", "HTTPSMismatch", "TextCat", "VBounce",
    "AccessDB", "WhiteListSubject", "FreeMail", "AskDNS", "ReplaceTags", "WLBLEval", "URIDetail", "OpenPGP",
};
static_assert(std::size(SAPluginNameTable) == 17);

std::unique_ptr<TBrokenRules> BrokenRulesObject;
std::unique_ptr<TCriticalSection> RuleDataLock;
std::unique_ptr<TCriticalSection> RuleUnitLock;
TDateTime UnitStartTime = 0;

// The collection's entries carry no object of their own. Never destroyed: a
// delivery thread may still mark entries while the process exits.
TObject& BrokenRuleMarker() {
    static auto& marker = *new TObject;
    return marker;
}
} // namespace

// The extern declarations in the header give these constants external linkage; const alone would
// make them local to this source file.
const std::string_view SAFeatureTestName = "Mail::SpamAssassin::Conf::feature_yesno_takes_args";
const std::string_view SAPluginPrefix = "Mail::SpamAssassin::Plugin::";

// The views point into static arrays, so they need no freeing and copying one copies no text.
TSATable SAEvalTests() { return {SAEvalTestTable, std::size(SAEvalTestTable)}; }
TSATable SAConditionNames() { return {SAConditionNameTable, std::size(SAConditionNameTable)}; }
TSATable SAMethodNames() { return {SAMethodNameTable, std::size(SAMethodNameTable)}; }
TSATable SAOptionNames() { return {SAOptionNameTable, std::size(SAOptionNameTable)}; }
TSATable SAPluginNames() { return {SAPluginNameTable, std::size(SAPluginNameTable)}; }

TBrokenRules::TBrokenRules() : ShortenedBrokenList(std::make_unique<THashObjectCollection>()) {
    // Both names share one marker, because only a non-null entry matters to the lookup.
    ShortenedBrokenList->Add("HTML_TAG_BALANCE_BODY", &BrokenRuleMarker());
    ShortenedBrokenList->Add("HTML_TAG_BALANCE_HEAD", &BrokenRuleMarker());
}

// Defined here because the header only forward-declares THashObjectCollection, and unique_ptr
// needs the complete type to delete it.
TBrokenRules::~TBrokenRules() = default;

bool TBrokenRules::IsRuleBrokenWhenShortenedMail(std::string_view RuleName) const {
    return ShortenedBrokenList->Get(RuleName) != nullptr;
}

// Ownership stays with the unit: a pointer obtained here or from SpamAssassinRuleLock dangles once
// shut-down has run, so it must not be kept beyond that.
TBrokenRules* BrokenRules() { return BrokenRulesObject.get(); }
TCriticalSection* SpamAssassinRuleLock() { return RuleDataLock.get(); }
TDateTime SpamAssassinStartTime() { return UnitStartTime; }

// A repeated call keeps the existing objects, so pointers already handed out stay valid, but it
// sets the start time anew.
void InitSpamAssassinUnit() {
    if (!RuleDataLock) RuleDataLock = std::make_unique<TCriticalSection>();
    if (!RuleUnitLock) RuleUnitLock = std::make_unique<TCriticalSection>();
    if (!BrokenRulesObject) BrokenRulesObject = std::make_unique<TBrokenRules>();
    UnitStartTime = Now();
}

// Resetting an empty pointer does nothing, so this also works without a prior start-up, and a
// later InitSpamAssassinUnit builds everything afresh.
void FiniSpamAssassinUnit() {
    BrokenRulesObject.reset();
    RuleUnitLock.reset();
    RuleDataLock.reset();
    UnitStartTime = 0;
}

} // namespace corvane
