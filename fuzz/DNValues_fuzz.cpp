// DN values of any bytes: escaping then unescaping gives the value back, and
// a DN built from escaped values (a two-valued RDN and a parent) gives each
// value back by its attribute name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/LDAPNames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t cut = bytes.find('\x01');
    const std::string a = bytes.substr(0, cut);
    const std::string b = cut == std::string::npos ? std::string() : bytes.substr(cut + 1);
    if (UnescapeDNValue(EscapeDNValue(a)) != a) abort();
    if (UnescapeDNValue(EscapeDNValue(b)) != b) abort();
    const std::string dn = "cn=" + EscapeDNValue(a) + "+mail=" + EscapeDNValue(b) + ",ou=" + EscapeDNValue(b);
    if (GetDNAttributeValue(dn, "cn") != a) abort();
    if (GetDNAttributeValue(dn, "mail") != b) abort();
    // Any text is read without a crash.
    GetDNAttributeValue(bytes, "cn");
    UnescapeDNValue(bytes);
    return 0;
}
