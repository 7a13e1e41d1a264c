// ReturnValues texts of external scanners, any bytes. What is read must
// read back the same when written out again as "low-high;" items and a
// "timeout=" item; a time limit is whole seconds or the default; without
// items only exit code 0 is clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/FileVirusCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string_view text(reinterpret_cast<const char*>(Data), Size);
    const corvane::TScannerReturnValues v = corvane::ParseScannerReturnValues(text);
    if (v.TimeLimitMs % 1000 != 0) std::abort();
    std::string again = "timeout=" + std::to_string(v.TimeLimitMs / 1000) + ";";
    for (const auto& r : v.Items) again += std::to_string(r.Low) + "-" + std::to_string(r.High) + ",";
    const corvane::TScannerReturnValues w = corvane::ParseScannerReturnValues(again);
    if (w.TimeLimitMs != v.TimeLimitMs || w.Items.size() != v.Items.size()) std::abort();
    for (size_t i = 0; i < v.Items.size(); ++i)
        if (w.Items[i].Low != v.Items[i].Low || w.Items[i].High != v.Items[i].High) std::abort();
    if (v.Items.empty() && (corvane::IsInfectedExitCode(v, 0) || !corvane::IsInfectedExitCode(v, 1))) std::abort();
    for (const auto& r : v.Items)
        if (r.Low >= INT32_MIN && r.Low <= INT32_MAX && !corvane::IsInfectedExitCode(v, int32_t(r.Low)) &&
            r.Low <= r.High)
            std::abort();
    return 0;
}
