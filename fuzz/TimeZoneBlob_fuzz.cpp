// Any text read as a Base64 ActiveSync time-zone blob: blob, zone, blob is
// a fixed point after the first cycle, and every blob written is 172 bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/Base64.h"
#include "versit/VersitConvertUnit.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string Text(reinterpret_cast<const char*>(Data), Size);
    TvTimeZone Zone;
    EASTimeZoneToVersit(Text, Zone);
    std::string First, Second;
    VersitTimeZoneToEAS(Zone, First);
    TvTimeZone Again;
    EASTimeZoneToVersit(First, Again);
    VersitTimeZoneToEAS(Again, Second);
    if (Base64Decode(First).size() != 172 || Second != First) {
        std::fprintf(stderr, "blob not a fixed point\n%s\n%s\n", First.c_str(), Second.c_str());
        std::abort();
    }
    return 0;
}
