/*
 * Formats error lines for the log and keeps a millisecond total per named step in a string list.
 * Start and Stop both charge the ticks since FStartTick to the last line through Account, and only
 * Start moves FStartTick. Report repeatedly takes the largest total from the same slots and zeroes
 * it, so reading the report changes the state.
 */
#include "lib/ErrorLines.h"

#include "lib/AnsiStrings.h"
#include "lib/LogHooks.h"
#include "lib/ProcessUnit.h"
#include "lib/StringUnit.h"

namespace corvane {

namespace {
// A step's time travels in its line's object slot.
TObject* TimeToObject(uint32_t ms) { return reinterpret_cast<TObject*>(static_cast<uintptr_t>(ms)); }
uint32_t ObjectToTime(TObject* o) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(o)); }
} // namespace

bool WriteErrorLogFmt(std::string_view Pattern, const TVarRec* Args, size_t Count) {
    try {
        // Formatting happens inside the try because it can throw as well as the write.
        return WriteErrorLog(SafeFormat(Pattern, Args, Count));
    } catch (...) {
        return false;
    }
}

TPerformenceAnalyzer::TPerformenceAnalyzer(std::string_view InitialDesc)
    : FRulesTimes(std::make_unique<TAnsiStringList>()) {
    if (!InitialDesc.empty()) Start(InitialDesc);
}

TPerformenceAnalyzer::~TPerformenceAnalyzer() = default;

void TPerformenceAnalyzer::Account(uint32_t Now) {
    int32_t last = FRulesTimes->GetCount() - 1;
    if (last < 0) return;
    // Unsigned difference: right across the wrap of the tick count.
    FRulesTimes->PutObject(last, TimeToObject(StepTime(last) + (Now - FStartTick)));
}

void TPerformenceAnalyzer::Start(std::string_view RuleDesc) {
    uint32_t now = TickCount();
    // The running step is charged before the new line is added, because Account writes to the last
    // line.
    Account(now);
    FRulesTimes->AddObject(std::string(RuleDesc), TimeToObject(0));
    FStartTick = now;
}

void TPerformenceAnalyzer::Stop() { Account(TickCount()); }

uint32_t TPerformenceAnalyzer::StepTime(int32_t Index) const { return ObjectToTime(FRulesTimes->GetObject(Index)); }

std::string TPerformenceAnalyzer::Report(int32_t N) {
    std::string result;
    if (N == 0) N = FRulesTimes->GetCount();
    for (int32_t round = 0; round < N; ++round) {
        int32_t best = -1;
        uint32_t bestTime = 0;
        for (int32_t i = 0; i < FRulesTimes->GetCount(); ++i) {
            uint32_t t = StepTime(i);
            // Strict comparison keeps the earlier of equal times and never picks a zero: times 5,
            // 9, 5 with N = 2 report 9, then the first 5.
            if (t > bestTime) {
                best = i;
                bestTime = t;
            }
        }
        if (best < 0) break;
        result += FRulesTimes->Get(best);
        result += ':';
        result += std::to_string(bestTime);
        result += "ms.;";
        FRulesTimes->PutObject(best, TimeToObject(0));
    }
    return result;
}

} // namespace corvane
