// What the groupware answers the account unit about directory entries once
// its units have started: the parts of an account's name and the DN of an
// LDIF entry.
#include "groupware/GWDirectoryHooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "accounts/LDAPSyncUnit.h"
#include "lib/Base64.h"

namespace corvane {
namespace {

TEST(GWDirectoryHooks, AccountNamePartsAndEntryDNs) {
    TUserSetting u;
    std::memset(&u, 0, sizeof u);
    u.Attribute = aaUser;
    u.Alias = std::string("ann");
    struct Case {
        const char* Name;
        const char* Last;
        const char* First;
    };
    for (const Case& C : {Case{"Ann Smith;x", "Smith", "Ann"}, Case{"Smith, Dr. Ann", "Smith", "Ann"},
                          Case{";", "ann", ""}}) {
        u.Name = std::string(C.Name);
        std::string last, first;
        EXPECT_TRUE(GetAccountNameParts(u, last, first)) << C.Name;
        EXPECT_EQ(last, C.Last) << C.Name;
        EXPECT_EQ(first, C.First) << C.Name;
    }
    // The DN as the LDIF conversion reads it, also when written in Base64.
    EXPECT_EQ(FindLDIFEntryDN("dn: cn=Ann Smith,ou=Users,dc=corp\r\ncn: Ann Smith\r\nmail: ann@example.com\r\n\r\n"),
              "cn=Ann Smith,ou=Users,dc=corp");
    EXPECT_EQ(FindLDIFEntryDN("dn:: " + Base64Encode(" cn=J\xC3\xBCrgen,dc=corp") + "\r\ncn: J\r\n\r\n"),
              "cn=J\xC3\xBCrgen,dc=corp");
    // Without the groupware the "dn:" line serves.
    FiniGWDirectoryHooks();
    EXPECT_EQ(FindLDIFEntryDN("dn: cn=B,dc=corp\r\ncn: B\r\n\r\n"), "cn=B,dc=corp");
    std::string last, first;
    EXPECT_FALSE(GetAccountNameParts(u, last, first));
    InitGWDirectoryHooks();
}

}  // namespace
}  // namespace corvane
