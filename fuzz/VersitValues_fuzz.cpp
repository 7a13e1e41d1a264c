// Every value reader over arbitrary text (dates in each mode, durations,
// UTC offsets), and each written value read back to itself: a value that
// was read and written once reads back to the same value and text.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "versit/VersitValues.h"

using namespace corvane;

namespace {

void CheckValue(bool Ok, const char* What, const std::string& Text) {
    if (Ok) return;
    std::fprintf(stderr, "%s: ", What);
    std::fwrite(Text.data(), 1, Text.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string Text(reinterpret_cast<const char*>(Data), Size);
    for (int32_t Mode = 0; Mode <= 2; ++Mode) {
        TvTimeFormat TF = tfUTC;
        const TDateTime V = ParseVersitDateTime(Text, Mode, &TF);
        if (Mode == 0) CheckValue(V >= 0, "mode 0 negative", Text);
        const TvTimeFormat Form = Mode == 1 ? TF : tfUTC;
        const std::string Written = FormatVersitDateTime(Mode, Form, nullptr, V);
        const TDateTime Back = ParseVersitDateTime(Written, Mode);
        if (Mode == 2 && IsWithinTenYears(V)) {
            // Durations keep whole seconds.
            CheckValue(std::fabs(Back - V) <= 1.0 / 86400, "duration", Text);
        } else {
            const std::string Again = FormatVersitDateTime(Mode, Form, nullptr, Back);
            CheckValue(Again == Written, "date text", Text + "\nmode " + std::to_string(Mode) + ": " + Written + " then " + Again);
        }
    }
    const double Offset = ParseUTCOffset(Text);
    const std::string OffsetText = FormatUTCOffset(Offset);
    CheckValue(FormatUTCOffset(ParseUTCOffset(OffsetText)) == OffsetText, "offset", Text);
    return 0;
}
