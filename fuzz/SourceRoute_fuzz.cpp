// Addresses and Deferred-Delivery headers of any bytes: a source route is
// recognised only in its own form, leaves an address in angle brackets of
// at most 255 characters and a host without a "#"; an address that is not
// routed stays as it was. The header reader never throws and gives a date
// of the years it can read, or 0.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "accounts/RecipientRules.h"
#include "lib/SystemFiles.h"
#include "mail/DeferredDelivery.h"
#include "platform/DateTime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string address = bytes, host;
    if (ParseSourceRoute(address, host)) {
        const size_t at = bytes[0] == '<' ? 1 : 0;
        if (bytes.find('@') != at || bytes.find(':') == std::string::npos) abort();
        if (address.size() > 255 || address.front() != '<') abort();
        if (host.find('#') != std::string::npos) abort();
    } else if (address != bytes || !host.empty()) {
        abort();
    }
    // One message file per fuzzing process, removed when the process ends.
    static const struct TScratch {
        std::string Name = "/tmp/corvane-sourceroute-fuzz-" + std::to_string(getpid()) + ".eml";
        ~TScratch() { std::remove(Name.c_str()); }
    } scratch;
    const std::string& file = scratch.Name;
    SaveStringToFile("Deferred-Delivery: " + bytes + "\r\n\r\nbody\r\n", file, false, false, false, false);
    const TDateTime t = GetDeferredDeliveryTime(file);
    if (t != 0 && (t < EncodeDate(1000, 1, 1) || t > EncodeDate(9999, 12, 31) + 1)) abort();
    return 0;
}
