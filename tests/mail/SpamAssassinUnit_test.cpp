// The anti-spam rule data: the registrar-boundary tables against the data
// SpamAssassin publishes (Debian's spamassassin package), the display-name
// tables against their enumerations, and the broken-rule list.
#include "mail/SpamAssassinUnit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

// Compares the built-in anti-spam tables with the data files of an installed SpamAssassin package,
// then checks single entries, name tables and the broken-rule lookup. Two readers turn the
// published files into sorted sets, and the table test expects the built-in tables to be equal to
// them item by item. That test is skipped without the package; the others need no files. The last
// test uses the objects made at program start, while the one before it builds its own.
const char* const TldsFile = "/usr/share/spamassassin/20_aux_tlds.cf";
const char* const BoundariesFile = "/usr/share/perl5/Mail/SpamAssassin/RegistryBoundaries.pm";

// The words of every line of the .cf file that starts with Keyword.
std::set<std::string> PublishedList(const std::string& Keyword) {
    std::set<std::string> items;
    std::ifstream in(TldsFile);
    std::string line;
    while (std::getline(in, line)) {
        // Drops a trailing comment. Without a "#" find gives npos, and substr then keeps the whole
        // line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string word;
        // Skips blank lines and other settings. The whole word must match, so "util_rb_tld"
        // doesn't pick up "util_rb_2tld" lines.
        if (!(words >> word) || word != Keyword) continue;
        while (words >> word) {
            // The cast to unsigned char is needed because tolower is undefined for negative values
            // other than EOF.
            for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            items.insert(word);
        }
    }
    return items;
}

std::set<std::string> PublishedStates() {
    std::ifstream in(BoundariesFile);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::smatch m;
    std::set<std::string> states;
    // The group takes all text between "qw(" and the first ")". Without a match the set stays
    // empty, which the caller's assertion reports.
    if (!std::regex_search(text, m, std::regex(R"(%US_STATES\s*=\s*qw\(([^)]*)\))"))) return states;
    // The list alternates key and value, and only the keys are kept.
    std::istringstream words(m[1].str());
    std::string key, value;
    while (words >> key >> value) states.insert(key);
    return states;
}

// Copies the entries into strings, so whole tables can be compared and printed on failure.
std::vector<std::string> Items(TSATable Table) { return {Table.begin(), Table.end()}; }

TEST(SpamAssassinData, DomainTablesFollowThePublishedData) {
    if (!std::ifstream(TldsFile) || !std::ifstream(BoundariesFile))
        GTEST_SKIP() << "the spamassassin package's data is not installed";
    struct TCase {
        const char* Name;
        TSATable Table;
        std::set<std::string> Published;
    } cases[] = {
        {"top-level", SATopLevelDomains(), PublishedList("util_rb_tld")},
        {"two-level", SATwoLevelSuffixes(), PublishedList("util_rb_2tld")},
        {"third-level", SAThirdLevelDomains(), PublishedList("util_rb_3tld")},
        {"states", SAStateCodes(), PublishedStates()},
    };
    for (const TCase& c : cases) {
        // Catches a file whose layout no longer fits the readers, before an empty set is compared.
        ASSERT_FALSE(c.Published.empty()) << c.Name;
        // Sorted without duplicates: the published set in order.
        EXPECT_EQ(Items(c.Table), std::vector<std::string>(c.Published.begin(), c.Published.end())) << c.Name;
    }
}

TEST(SpamAssassinData, BoundaryExamples) {
    const auto has = [](TSATable Table, std::string_view Item) {
        for (std::string_view s : Table)
            if (s == Item) return true;
        return false;
    };
    EXPECT_TRUE(has(SATopLevelDomains(), "ac"));
    EXPECT_TRUE(has(SATopLevelDomains(), "zw"));
    EXPECT_TRUE(has(SATwoLevelSuffixes(), "com.ac"));
    EXPECT_TRUE(has(SATwoLevelSuffixes(), "org.zw"));
    EXPECT_TRUE(has(SAThirdLevelDomains(), "demon.co.uk"));
    // Each table holds names of its own level, so a two-level name must not turn up among the
    // top-level ones.
    EXPECT_FALSE(has(SATopLevelDomains(), "com.ac"));
    EXPECT_EQ(Items(SAStateCodes()).size(), 54u);
}

TEST(SpamAssassinData, DisplayNamesByEnumeration) {
    // The enumerators serve as indexes, so the enumeration and its name table must keep the same
    // order.
    EXPECT_EQ(SAConditionNames().Items[sacFull], "Full");
    EXPECT_EQ(SAConditionNames().Items[sacRawBody], "RawBody");
    EXPECT_EQ(SAConditionNames().Items[sacMimeHeader], "MimeHeader");
    EXPECT_EQ(SAMethodNames().Items[samRegEx], "RegEx");
    EXPECT_EQ(SAMethodNames().Items[samEval], "Eval");
    EXPECT_EQ(SAEvalTests().Count, 59u);
    // The last entry, at Count - 1, shows that no name was lost or added further up.
    EXPECT_EQ(SAEvalTests().Items[58], "check_mime_multipart_ratio");
    EXPECT_EQ(SAOptionNames().Items[13], "spf_level");
    // Plugin names are stored without the common prefix; joining the two gives the full module
    // name.
    EXPECT_EQ(std::string(SAPluginPrefix) + std::string(SAPluginNames().Items[16]),
              "Mail::SpamAssassin::Plugin::OpenPGP");
}

TEST(BrokenRules, ListedWhenTheMessageWasShortened) {
    TBrokenRules rules;
    struct TCase {
        const char* Name;
        bool Broken;
    } cases[] = {
        {"HTML_TAG_BALANCE_BODY", true},
        {"HTML_TAG_BALANCE_HEAD", true},
        // The collection's keys ignore case.
        {"html_tag_balance_body", true},
        {"HTML_TAG_BALANCE", false},
        {"HTML_TAG_BALANCE_BODY ", false},
        {"BAYES_99", false},
        {"", false},
    };
    // Apart from case the whole name has to match: a shorter name or a trailing space is not
    // found.
    for (const TCase& c : cases) EXPECT_EQ(rules.IsRuleBrokenWhenShortenedMail(c.Name), c.Broken) << c.Name;
}

TEST(BrokenRules, MadeAtStartUp) {
    // The mail units run around the whole test program.
    ASSERT_NE(BrokenRules(), nullptr);
    EXPECT_TRUE(BrokenRules()->IsRuleBrokenWhenShortenedMail("HTML_TAG_BALANCE_HEAD"));
    EXPECT_NE(SpamAssassinRuleLock(), nullptr);
    EXPECT_GT(SpamAssassinStartTime(), 0);
}

} // namespace
} // namespace corvane
