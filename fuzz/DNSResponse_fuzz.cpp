// The DNS reply reader on arbitrary bytes: the reply as a whole, and names,
// service (SRV) and naming-authority (NAPTR) records read from every
// offset, must end without reading outside the reply.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/DNSQueryUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string reply(reinterpret_cast<const char*>(Data), Size);
    corvane::TDnsQuery q;
    q.SetResponseBuf(reply);
    if (q.ProcessResponse(true)) {
        for (int32_t i = 0; i < q.ResponseANCount(); ++i) (void)q.GetHostname(q.GetAnswerTag(i));
    }
    for (size_t from = 0; from < reply.size() && from < 64; ++from) {
        std::string name, flags, service, regexp;
        int32_t a = 0, b = 0, c = 0;
        try {
            corvane::TDnsQuery::ExtractName(reply, from, name, false, false);
        } catch (const corvane::EDNSFormatError&) {
        }
        try {
            corvane::TDnsQuery::DecodeSRVData(reply, from, a, b, c, name);
        } catch (const corvane::EDNSFormatError&) {
        }
        try {
            corvane::TDnsQuery::DecodeNAPTRData(reply, from, a, b, flags, service, regexp, name);
        } catch (const corvane::EDNSFormatError&) {
        }
    }
    return 0;
}
