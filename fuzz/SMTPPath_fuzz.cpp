// SMTP paths and address lists of any bytes: the path check never throws or
// changes the path (the forward is off), a rejection always carries a 501
// reply and an acceptance leaves the reply alone; split addresses keep
// their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "accounts/AccountLookup.h"
#include "accounts/LocalAddresses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const bool requireDomain : {false, true}) {
        std::string path = bytes, reply = "-";
        const bool ok = ParseSMTPPath(path, reply, requireDomain);
        if (path != bytes) abort();
        if (ok ? reply != "-" : reply.compare(0, 4, "501 ") != 0) abort();
    }
    std::string mailbox, domain;
    SplitEmailAddress(bytes, mailbox, domain, size % 2 == 0);
    if (mailbox.size() > 255 || domain.size() > 255) abort();
    for (const char c : domain)
        if (c >= 'A' && c <= 'Z') abort();
    AreLocalAddresses(bytes, size == 0 ? 0 : static_cast<int32_t>(data[0] % 8) - 1, size % 3 == 0);
    return 0;
}
