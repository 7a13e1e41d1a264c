#include "lib/LDAPNames.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(LDAPNames, EscapeAndUnescape) {
    struct Case {
        std::string Value;
        std::string Escaped;
    };
    const Case Cases[] = {
        {"Doe, John", "Doe\\, John"},
        {"a=b", "a\\=b"},
        {"dir\\x", "dir\\\\x"},
        {"\\,=", "\\\\\\,\\="},
        // Characters that would change the RDN's structure (RFC 4514).
        {"Ann+mail=x", "Ann\\+mail\\=x"},
        {"a;b\"c<d>e", "a\\;b\\\"c\\<d\\>e"},
        {"#x#", "\\#x#"},
        {" a b ", "\\ a b\\ "},
        {" ", "\\ "},
        {std::string("a\0b", 3), "a\\00b"},
        {"J\xC3\xBCrgen", "J\xC3\xBCrgen"},
        {"", ""},
    };
    for (const auto& C : Cases) {
        EXPECT_EQ(EscapeDNValue(C.Value), C.Escaped) << C.Value;
        EXPECT_EQ(UnescapeDNValue(C.Escaped), C.Value) << C.Escaped;
    }
    // The hex form reads back too; a backslash before anything else, or
    // last, stays.
    EXPECT_EQ(UnescapeDNValue("a\\2Cb\\2bc"), "a,b+c");
    EXPECT_EQ(UnescapeDNValue("a\\xb\\"), "a\\xb\\");
    EXPECT_EQ(UnescapeDNValue("a\\2"), "a\\2");
}

TEST(LDAPNames, AttributeValueOfADN) {
    struct Case {
        const char* DN;
        const char* Name;
        const char* Value;
    };
    const Case Cases[] = {
        {"cn=Doe\\, John,ou=People,dc=example,dc=com", "cn", "Doe, John"},
        {"cn=Doe\\2C John,dc=x", "cn", "Doe, John"},
        {"CN=Ann,DC=x", "cn", "Ann"},
        {"cn=Ann,dc=x", "OU", ""},
        {"cn=Ann,dc=example,dc=com", "dc", "example"},
        {"cn=Ann", "cn", "Ann"},
        // An escaped backslash before the comma does not escape it.
        {"cn=a\\\\,dc=x", "cn", "a\\"},
        {"cn=a\\\\\\,b,dc=x", "cn", "a\\,b"},
        // The name matches inside a longer one that ends with it.
        {"ucn=x,cn=y", "cn", "x"},
        // The values of a two-valued RDN.
        {"cn=A\\+B+mail=a@x,dc=x", "cn", "A+B"},
        {"cn=A\\+B+mail=a@x,dc=x", "mail", "a@x"},
        {"cn=", "cn", ""},
        {"", "cn", ""},
    };
    for (const auto& C : Cases) EXPECT_EQ(GetDNAttributeValue(C.DN, C.Name), C.Value) << C.DN;
    // Any value survives escaping inside a DN, also in a two-valued RDN.
    for (const char* V : {"a\\", "a\\,b", "\\", ",,==", "x=y,z\\", "a+mail=b", " #x; ", "<\"q\">"}) {
        EXPECT_EQ(GetDNAttributeValue("uid=" + EscapeDNValue(V) + ",dc=x", "uid"), V) << V;
        const std::string DN = "cn=" + EscapeDNValue(V) + "+mail=" + EscapeDNValue(V) + ",dc=x";
        EXPECT_EQ(GetDNAttributeValue(DN, "cn"), V) << DN;
        EXPECT_EQ(GetDNAttributeValue(DN, "mail"), V) << DN;
    }
}

}  // namespace
}  // namespace corvane
