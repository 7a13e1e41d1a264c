#pragma once
// Formatted error lines over the error hook, and a timer of named steps
// that reports the slowest ones.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Format.h"
#include "platform/SysUtils.h"

namespace corvane {

class TAnsiStringList;

// SafeFormat of Pattern with Args, then WriteErrorLog; its result is that of
// WriteErrorLog (False without an error hook). Thread-safe; never throws.
bool WriteErrorLogFmt(std::string_view Pattern, const TVarRec* Args, size_t Count);
inline bool WriteErrorLogFmt(std::string_view Pattern, std::initializer_list<TVarRec> Args) {
    return WriteErrorLogFmt(Pattern, Args.begin(), Args.size());
}

// Times named steps: Start(name) ends the running step and starts a new one;
// Stop ends the running step. Report(N) lists the N slowest steps with a
// measured time, slowest first, as "name:<ms>ms.;" each, and consumes the
// times it reports. Step times live in the object slots of RulesTimes as
// integers. Belongs to one thread at a time.
class TPerformenceAnalyzer : public TObject {
public:
    // Starts InitialDesc when it is not empty.
    explicit TPerformenceAnalyzer(std::string_view InitialDesc = {});
    ~TPerformenceAnalyzer() override;
    TPerformenceAnalyzer(const TPerformenceAnalyzer&) = delete;
    TPerformenceAnalyzer& operator=(const TPerformenceAnalyzer&) = delete;

    // Adds the time since the last start to the last step, then appends a
    // step RuleDesc (a name used twice gives two steps) and restarts the clock.
    void Start(std::string_view RuleDesc);
    // Adds the time since the last start to the last step. The clock is not
    // restarted: a second Stop adds that time again.
    void Stop();
    // N = 0: every step.
    std::string Report(int32_t N);

    // The step of line Index's accumulated milliseconds.
    uint32_t StepTime(int32_t Index) const;
    TAnsiStringList& RulesTimes() { return *FRulesTimes; }
    uint32_t StartTick() const { return FStartTick; }

private:
    void Account(uint32_t Now);
    std::unique_ptr<TAnsiStringList> FRulesTimes;
    uint32_t FStartTick = 0;
};

} // namespace corvane
