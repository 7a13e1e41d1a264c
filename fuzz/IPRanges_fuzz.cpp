// Exceptions files and range texts of any bytes. The input is loaded as an
// exceptions file into a counter, which then counts a few addresses; each
// line's entry is also read as a range text and checked against the plain
// definition: a "-" or "*" range holds exactly the numbers from its low to
// its high end, a "/" range those equal to its address under its mask.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/IPConnectionCounterUnit.h"

namespace {

std::string Dotted(uint32_t V) {
    return std::to_string(V >> 24) + "." + std::to_string((V >> 16) & 255) + "." + std::to_string((V >> 8) & 255) +
           "." + std::to_string(V & 255);
}

void CheckRange(std::string_view Text) {
    using namespace corvane;
    const TIPv4Range r = ParseIPv4Range(Text);
    const uint32_t probes[] = {0u, 0xFFFFFFFFu, 0x0A000001u, 0xC0A80101u, r.Low, r.High, r.Low - 1, r.High + 1,
                               r.Net, r.Net ^ 1u, r.Net ^ 0x80000000u};
    for (uint32_t p : probes) {
        const bool in = IPv4InRange(r, Dotted(p));
        bool expected = false;
        if (r.Valid) expected = r.Masked ? (p & r.Mask) == (r.Net & r.Mask) : r.Low <= p && p <= r.High;
        if (in != expected) abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TIPConnectionCounter counter;
    counter.LoadBypassText(text);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        CheckRange(line.substr(0, line.find(';')));
        start = end + 1;
    }
    for (const char* ip : {"10.0.0.1", "192.168.1.1", "255.255.255.255", "0.0.0.0", "::1"}) {
        int32_t limit = 0;
        counter.GetIPRangeInfo(ip, limit);
        counter.RequireConnection(ip, 1);
        counter.RequireConnection(ip, 1);
        counter.ReleaseConnection(ip);
        counter.ReleaseConnection(ip);
        // Released in full: an address that is no exception leaves no entry,
        // an exception's entry stays at 0.
        int32_t count = -1;
        if (counter.GetCountInfo(ip, limit, count) && count != 0) abort();
    }
    return 0;
}
