// syncad.dat, slapd.conf and server texts of any bytes: loading and parsing
// never crash, and what is read keeps the documented bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzConfigFolder.h"
#include "accounts/LDAPSyncUnit.h"
#include "accounts/LDAPUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    static int round = 0;
    // Two names in turn, so every input is loaded anew.
    const std::string name = (++round % 2) ? "syncad.dat" : "syncad2.dat";
    fuzzing::PutFile(name, bytes);
    LoadADSyncSettings(fuzzing::ConfigFolder() + "/" + name);
    for (const TADDomain& d : ADDomainList())
        if (d.Objects.empty()) abort();
    TADDomain found;
    FindADDomain(bytes.substr(0, 32), found);

    const std::string conf = (round % 2) ? "slapd.conf" : "slapd2.conf";
    fuzzing::PutFile(conf, bytes);
    TLDAPInfo info;
    ReadSlapdConf(fuzzing::ConfigFolder() + "/" + conf, info);
    if (info.Base.size() > 255 || info.User.size() > 255 || info.Pass.size() > 255) abort();

    uint16_t port = 0;
    bool secure = false;
    std::string rest;
    ParseLDAPURL(bytes, port, secure, rest);
    if (port != 389 && port != 636) abort();
    if (secure != (port == 636)) abort();
    if (rest.size() > bytes.size()) abort();
    return 0;
}
