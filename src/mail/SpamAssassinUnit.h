#pragma once
// The data of the SpamAssassin-format rule engine: its enumerations and
// records, the fixed vocabularies (eval tests, registrar boundaries, state
// codes, display names, options, plugins) and TBrokenRules, the rules that
// give false hits on a shortened message. The engine itself (reading rule
// files, matching, scoring) and the Razor2 client lie outside this library.
//
// The tables are constant and may be read from any thread. The unit's
// start-up makes the broken-rule list, the rule-data lock and the start
// time; they live until its shut-down.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"

namespace corvane {

class THashObjectCollection;
class TCriticalSection;
class TCustomWinSocket;

enum TSACondition : uint8_t { sacFull, sacHeader, sacBody, sacURI, sacRawBody, sacMeta, sacMimeHeader };
enum TSAMethod : uint8_t { samNone, samRegEx, samExists, samEval };
enum TSAOperator : uint8_t { saoContain, saoNotContain };
enum TSAURIBLType : uint8_t { sauNone, sauUridnsbl, sauUrirhsbl, sauUrirhssub, sauUridnssub };
enum TSAHeaderType : uint8_t { shtSpam, shtHam, shtAll };
enum TSAWhiteBlackLevel : uint8_t { salBlack, salWhite, salMoreSpam, salAllSpam };
enum TSAWhiteBlackType : uint8_t { satTo, satFrom };

struct TSAScores {
    bool All = false;  // one score for all four sets
    double A = 0, B = 0, C = 0, D = 0;
    bool DefaultScore = false;  // no score was given
};

// One rule. Name up to 32 bytes, Description up to 50, URIBL up to 32,
// Header and HeaderUnset up to 255 (the engine cuts them).
struct TSAFilter {
    std::string Name;
    std::string Description;
    std::string Flags;
    TSACondition Condition = sacFull;
    TSAScores Scores;
    std::string Value;
    std::string Plugin;
    std::string URIBL;
    TSAURIBLType URIBLType = sauNone;
    TSAMethod Method = samNone;
    void* RegEx = nullptr;  // the engine's compiled expression
    int32_t RegExFlags = 0;
    std::string Pattern;
    std::string Header;
    std::string HeaderUnset;
    TSAOperator HeaderOperator = saoContain;
    uint32_t Hits = 0;
};

struct TSAAddHeader {
    TSAHeaderType HeaderType = shtSpam;
    std::string Name;
    std::string Value;
    bool Removed = false;
};

struct TSAWhiteBlackList {
    TSAWhiteBlackLevel Level = salBlack;
    TSAWhiteBlackType ItemType = satTo;
    std::string Value;  // up to 255 bytes
    bool Removed = false;
};

struct TRazor2_Catalog {
    std::string Server;
    int32_t Seed = 0;
    int32_t Separator = 0;
};

struct TRazor2_Session {
    TCustomWinSocket* Socket = nullptr;
    std::vector<TRazor2_Catalog> Catalogs;
    TDateTime CatalogTimestamp = 0;
    TDateTime TimeStamp = 0;
    int32_t Index = 0;
};

// A constant table of texts.
struct TSATable {
    const std::string_view* Items;
    size_t Count;
    const std::string_view* begin() const { return Items; }
    const std::string_view* end() const { return Items + Count; }
};

TSATable SAEvalTests();
TSATable SAStateCodes();
// The registrar boundaries SpamAssassin publishes: top-level domain labels,
// second-level registration suffixes and the special third-level domains.
TSATable SATopLevelDomains();
TSATable SATwoLevelSuffixes();
TSATable SAThirdLevelDomains();
TSATable SAConditionNames();  // by TSACondition
TSATable SAMethodNames();     // by TSAMethod
TSATable SAOptionNames();
TSATable SAPluginNames();     // without the "Mail::SpamAssassin::Plugin::" prefix
extern const std::string_view SAFeatureTestName;
extern const std::string_view SAPluginPrefix;

// The rules that give false hits when the tested message was shortened.
class TBrokenRules {
public:
    TBrokenRules();
    ~TBrokenRules();
    TBrokenRules(const TBrokenRules&) = delete;
    TBrokenRules& operator=(const TBrokenRules&) = delete;

    // True when RuleName is in the list (the collection's key comparison,
    // which ignores case).
    bool IsRuleBrokenWhenShortenedMail(std::string_view RuleName) const;

    std::unique_ptr<THashObjectCollection> ShortenedBrokenList;
};

// The unit's objects; nullptr (0 for the time) before start-up.
TBrokenRules* BrokenRules();
TCriticalSection* SpamAssassinRuleLock();
TDateTime SpamAssassinStartTime();

void InitSpamAssassinUnit();
void FiniSpamAssassinUnit();

} // namespace corvane
