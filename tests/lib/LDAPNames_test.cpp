#include "lib/LDAPNames.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(LDAPNames, EscapeAndUnescape) {
    struct Case {
        const char* Value;
        const char* Escaped;
    };
    const Case Cases[] = {
        {"Doe, John", "Doe\\, John"},
        {"a=b", "a\\=b"},
        {"dir\\x", "dir\\\\x"},
        {"\\,=", "\\\\\\,\\="},
        {"+;\"#x", "+;\"#x"},  // nothing else is escaped
        {"", ""},
    };
    for (const auto& C : Cases) {
        EXPECT_EQ(EscapeDNValue(C.Value), C.Escaped) << C.Value;
        EXPECT_EQ(UnescapeDNValue(C.Escaped), C.Value) << C.Escaped;
    }
    // Backslashes before other characters, or last, stay.
    EXPECT_EQ(UnescapeDNValue("a\\2Cb\\"), "a\\2Cb\\");
}

TEST(LDAPNames, AttributeValueOfADN) {
    struct Case {
        const char* DN;
        const char* Name;
        const char* Value;
    };
    const Case Cases[] = {
        {"cn=Doe\\, John,ou=People,dc=example,dc=com", "cn", "Doe, John"},
        {"CN=Ann,DC=x", "cn", "Ann"},
        {"cn=Ann,dc=x", "OU", ""},
        {"cn=Ann,dc=example,dc=com", "dc", "example"},
        {"cn=Ann", "cn", "Ann"},
        // An escaped backslash before the comma does not escape it.
        {"cn=a\\\\,dc=x", "cn", "a\\"},
        {"cn=a\\\\\\,b,dc=x", "cn", "a\\,b"},
        // The name matches inside a longer one that ends with it.
        {"ucn=x,cn=y", "cn", "x"},
        {"cn=", "cn", ""},
        {"", "cn", ""},
    };
    for (const auto& C : Cases) EXPECT_EQ(GetDNAttributeValue(C.DN, C.Name), C.Value) << C.DN;
    // Any value survives escaping inside a DN.
    for (const char* V : {"a\\", "a\\,b", "\\", ",,==", "x=y,z\\"})
        EXPECT_EQ(GetDNAttributeValue("uid=" + EscapeDNValue(V) + ",dc=x", "uid"), V) << V;
}

}  // namespace
}  // namespace corvane
