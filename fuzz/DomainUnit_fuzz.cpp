// domains.cfg, subdomains.dat and bind.dat of any bytes: the host's table
// load, name lookups, subdomain rules, IP literals and bind lists never
// crash, and every installed name finds its own index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzConfigFolder.h"
#include "accounts/DomainUnit.h"
#include "host/HostDomains.h"
#include "platform/Collation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    fuzzing::PutFile("domains.cfg", bytes);
    fuzzing::PutFile("subdomains.dat", bytes);
    int32_t count = 0;
    LoadHostDomainTable(&count);
    SetIPLiteralDomains(size % 2 == 0);
    for (int32_t i = 0; i < count; ++i) {
        const std::string name = GetDomainName(i);
        fuzzing::PutFile(name.find_first_of("/\\:") == std::string::npos && name != "." && name != ".."
                             ? name + "/bind.dat"
                             : "bind.dat",
                         bytes);
        const int32_t found = GetDomainIndex(name, true);
        if (name.empty() ? found != -1 : (found < 0 || AnsiLowerCase(GetDomainName(found)) != AnsiLowerCase(name)))
            abort();
        GetDomainBindList(i);
    }
    std::string text = bytes.substr(0, 300);
    NormalizeDomainName(text);
    text = "[" + bytes.substr(0, 20) + "]";
    GetDomainIndex(text, false);
    IsLocalDomain(bytes.substr(0, 300), false);
    IsValidDomainName(bytes);
    // The unit keeps every replaced table for readers that may still hold
    // it; drop them with the table, so that each input starts from nothing
    // and the leak check stays on.
    FiniDomainUnit();
    InitDomainUnit();
    return 0;
}
