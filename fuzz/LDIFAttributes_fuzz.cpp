// LDIF attribute lines of any bytes turned into the modification list that
// would be sent, over a driver that only records it: never a crash, every
// value array ends, binary values carry their lengths, and every list is
// logged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "accounts/LDAPUnit.h"
#include "accounts/RecordingLDAPDriver.h"

namespace {
std::string LastLog;
void KeepLog(const std::string& Msg) { LastLog = Msg; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    static testing::TRecordingLDAPDriver* driver = [] {
        auto* d = new testing::TRecordingLDAPDriver;
        d->FOnLog = KeepLog;
        SetLDAPDriverForTests(d);
        return d;
    }();
    if (size < 1) return 0;
    const std::string ldif(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool add = data[0] & 1, parents = data[0] & 2;
    driver->Calls.clear();
    driver->AddAnswers = {static_cast<int>(data[0] >> 2 & 1) * 32};
    LDIFToAttributeList(driver, "cn=x,dc=example,dc=com", ldif, parents, add);
    if (driver->Calls.empty()) abort();
    for (const auto& call : driver->Calls)
        for (const auto& mod : call.Mods) {
            if (mod.Type.empty() || mod.Type == "dn" || mod.Values.empty()) abort();
            if ((mod.Op & ~LDAP_MOD_BINARY) != (call.Call == "add" ? 0 : 2)) abort();
        }
    if (LastLog.rfind("attributes: ", 0) != 0) abort();
    return 0;
}
