// Command-line splitting and switches, version texts and header parameters
// over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/LibUnits.h"
#include "lib/ProcessUnit.h"
#include "lib/SmallHelpers.h"
#include "platform/Process.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvane::InitLibUnits();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // Splitting only drops bytes (separators and quotes).
    size_t total = 0;
    for (const std::string& arg : corvane::SplitCommandLine(in)) total += arg.size();
    if (total > size) abort();
    std::string value = "x";
    if (!corvane::FindCmdLineSwitchValue("port", value, size % 2 == 0, in) && !value.empty()) abort();
    // Versions: the order is total on the numbers and reflexive.
    const size_t cut = size / 2;
    const std::string_view a = in.substr(0, cut), b = in.substr(cut);
    if (!corvane::IsVersionNewerOrEqual(a, a, true)) abort();
    if (!corvane::IsVersionNewerOrEqual(a, b, false) && !corvane::IsVersionNewerOrEqual(b, a, false)) abort();
    corvane::IsVersionNewerOrEqual(a, b, true);
    corvane::IsReleaseCandidate(in);
    const std::string param = corvane::ExtractParamValue(in, "boundary");
    if (param.size() > in.size()) abort();
    return 0;
}
