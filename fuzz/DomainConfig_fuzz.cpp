// domain.cfg and diskquot.dat of any bytes: loading, alias chains, the
// per-domain answers and keyed lookups never crash or read past a field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FuzzConfigFolder.h"
#include "accounts/DomainConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    fuzzing::PutFile("fuzz.example/domain.cfg", bytes);
    fuzzing::PutFile("diskquot.dat", bytes);
    auto config = std::make_unique<TDomainConfig>();
    std::string target;
    if (!LoadDomainConfig("fuzz.example", *config, &target, false)) abort();
    if (GetDomainTo(*config).size() > 1024) abort();
    LoadFinalDomainConfig("fuzz.example", *config);
    GetDomainAdminEmail("fuzz.example");
    IsDomainValid("fuzz.example");
    CheckDomainDiskQuota("fuzz.example");
    ReadKeyedNumber(fuzzing::ConfigFolder() + "/diskquot.dat", bytes.substr(0, 16));
    return 0;
}
