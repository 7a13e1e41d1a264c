// Any text read as a recurrence rule in both grammars: a written rule reads
// back to the same record, and that record is written as the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "versit/VersitValues.h"

using namespace corvane;

namespace {

bool SameRecord(const TvRecurrence& A, const TvRecurrence& B) {
    return A.Type_ == B.Type_ && A.DayRepeat == B.DayRepeat && A.Day == B.Day && A.WeekRepeat == B.WeekRepeat &&
           A.Week == B.Week && A.MonthRepeat == B.MonthRepeat && A.Month == B.Month && A.YearRepeat == B.YearRepeat &&
           A.Until_ == B.Until_ && A.Occurences == B.Occurences;
}

void CheckRule(bool Ok, const char* What, const std::string& Input, const std::string& Written) {
    if (Ok) return;
    std::fprintf(stderr, "%s\ninput: %s\nwritten: %s\n", What, Input.c_str(), Written.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string Text(reinterpret_cast<const char*>(Data), Size);
    for (TVersitFormat Format : {vf8bit, vf7bit}) {
        for (bool AllDay : {false, true}) {
            TvRecurrence First;
            ParseRecurrenceRule(Text, Format, First);
            const std::string Written = FormatRecurrenceRule(First, Format, AllDay);
            TvRecurrence Read;
            ParseRecurrenceRule(Written, Format, Read);
            const std::string Again = FormatRecurrenceRule(Read, Format, AllDay);
            CheckRule(Again == Written, "rule text changed", Text, Written + "\nthen: " + Again);
            TvRecurrence ReadAgain;
            ParseRecurrenceRule(Again, Format, ReadAgain);
            CheckRule(SameRecord(Read, ReadAgain), "rule record changed", Text, Written);
        }
    }
    return 0;
}
