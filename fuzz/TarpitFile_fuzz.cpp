// tarpit.dat contents of any bytes: every entry read has an address of 1 to
// 54 characters and a finite expiry, no more entries come out than whole
// records went in, and writing the entries back reads back the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mail/TarpitUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<TTarpitFileEntry> entries = ReadTarpitRecords(bytes);
    if (entries.size() > size / sizeof(TTarpitRecord)) abort();
    std::string written;
    for (const TTarpitFileEntry& e : entries) {
        if (e.IP.empty() || e.IP.size() > 54 || !std::isfinite(e.Expire)) abort();
        AppendTarpitRecord(written, e.IP, e.Reason, e.Expire);
    }
    if (written.size() != entries.size() * sizeof(TTarpitRecord)) abort();
    const std::vector<TTarpitFileEntry> back = ReadTarpitRecords(written);
    if (back.size() != entries.size()) abort();
    for (size_t i = 0; i < back.size(); ++i) {
        if (back[i].IP != entries[i].IP || back[i].Reason != entries[i].Reason) abort();
        if (std::memcmp(&back[i].Expire, &entries[i].Expire, sizeof(double)) != 0) abort();
    }
    return 0;
}
