#include "runtime/TimestampFiles.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "platform/SysUtils.h"
#include "runtime/CommandUnit.h"

namespace corvane {

namespace {

constexpr TDateTime UnixEpoch = 25569.0;  // 1970-01-01 as a TDateTime
constexpr double SecondsPerDay = 86400.0;
constexpr uint8_t TimestampLock = 3;
constexpr std::string_view TimestampLockTag = "SMTPUnit_2557";

} // namespace

void WriteTimestampFile(std::string_view FileName, bool Reset) {
    int64_t seconds = 0;
    if (!Reset) {
        // Half a millisecond keeps a time that is a whole second in the
        // calendar from reading as the second before in floating point.
        seconds = static_cast<int64_t>(std::floor((Now() - UnixEpoch) * SecondsPerDay + 0.0005));
    }
    TNamedLockGuard lock(TimestampLock, TimestampLockTag);
    SaveStringToFile(Int64ToStrA(seconds), FileName, /*DeleteIfEmpty=*/false, /*Append=*/false,
                     /*UTF8Name=*/false, /*SafeReplace=*/true);
}

TDateTime ReadTimestampFile(std::string_view FileName) {
    std::string text;
    {
        TNamedLockGuard lock(TimestampLock, TimestampLockTag);
        LoadFileToString(FileName, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false, nullptr, text);
    }
    const std::string number = Trim(text);
    int64_t seconds = 0;
    const char* end = number.data() + number.size();
    const auto [ptr, ec] = std::from_chars(number.data(), end, seconds);
    if (number.empty() || ec != std::errc() || ptr != end || seconds == 0) return 0;
    return UnixEpoch + static_cast<double>(seconds) / SecondsPerDay;
}

} // namespace corvane
