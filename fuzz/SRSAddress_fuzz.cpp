// Addresses of any bytes through the SRS parser, forward and reverse
// rewrites and the BATV decoder. A forward of a plain address must reverse
// to that address; every result is one address in angle brackets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/MailAddresses.h"
#include "mail/SRSAddresses.h"

namespace {

void CheckBracketed(const std::string& S) {
    if (S.size() < 2 || S.front() != '<' || S.back() != '>') std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string address(reinterpret_cast<const char*>(Data), Size);
    constexpr int64_t Now = 20801LL * 86400;
    corvane::TSRSAddressParts p;
    const bool srs = corvane::ParseSRSAddress(address, p);
    if (srs != corvane::IsSRSAddress(address)) std::abort();
    if (p.LocalPart.size() > 63 || p.Domain.size() > 127 || p.OrigDomain.size() > 127 || p.TimeStamp.size() > 15 ||
        p.Hash.size() > 63 || p.FirstHop.size() > 127)
        std::abort();
    const std::string forwarded = corvane::SRSForwardAt("k", address, "fwd.example.net", Now);
    CheckBracketed(forwarded);
    CheckBracketed(corvane::SRSReverseWith(address, true, "k", Now));
    CheckBracketed(corvane::SRSReverseWith(forwarded, true, "k", Now));
    // A plain address that survives the round trip whole comes back.
    const std::string bare = corvane::ExtractEmailAddress(address);
    if (!srs && !bare.empty() && bare.find('@') != std::string::npos && bare.find('=') == std::string::npos &&
        bare.size() < 60 && bare.find('<') == std::string::npos && bare.find('>') == std::string::npos &&
        corvane::ExtractEmailAddress("<" + bare + ">") == bare &&
        corvane::SRSReverseWith(forwarded, true, "k", Now) != "<" + bare + ">")
        std::abort();
    std::string batv;
    if (corvane::DecodeBATV(address, batv)) CheckBracketed(batv);
    else if (!batv.empty()) std::abort();
    return 0;
}
