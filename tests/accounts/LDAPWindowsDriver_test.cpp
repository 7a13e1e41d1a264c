// The driver of the Windows LDAP library, over a recording library of the
// tests loaded under an overridden name (tests/accounts/wldap), and the
// choice between it and the OpenLDAP driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AccountsTestSupport.h"
#include "accounts/LDAPSyncUnit.h"
#include "accounts/LDAPUnit.h"
#include "lib/Base64.h"
#include "platform/Modules.h"

namespace corvane {
namespace {

const char* const FullLibrary = CORVANE_WLDAP_FULL;
const char* const NoOptionalLibrary = CORVANE_WLDAP_NOOPTIONAL;
const char* const NoRenameLibrary = CORVANE_WLDAP_NORENAME;

// The recording library's own report: its journal of calls and how many
// things it handed out that were not released. The same module the driver
// loads, so the same journal.
class TRecordingLibrary {
public:
    explicit TRecordingLibrary(const char* Path) : FModule(LoadLibrary(Path)) {
        if (!FModule) return;
        FJournal = reinterpret_cast<const char* (*)()>(GetProcAddress(FModule, "wldap_journal"));
        FReset = reinterpret_cast<void (*)()>(GetProcAddress(FModule, "wldap_reset"));
        FLive = reinterpret_cast<int32_t (*)()>(GetProcAddress(FModule, "wldap_live"));
    }
    ~TRecordingLibrary() {
        if (FModule) FreeLibrary(FModule);
    }
    bool Loaded() const { return FJournal && FReset && FLive; }
    std::string Journal() const { return FJournal(); }
    void Reset() const { FReset(); }
    int32_t Live() const { return FLive(); }

private:
    HMODULE FModule;
    const char* (*FJournal)() = nullptr;
    void (*FReset)() = nullptr;
    int32_t (*FLive)() = nullptr;
};

bool InJournal(const std::string& Journal, const std::string& Line) {
    return Journal.find(Line + "\n") != std::string::npos;
}

// The Windows driver as the global driver, over the whole recording library.
class WindowsLDAPDriver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FLibrary.Loaded()) << FullLibrary;
        SetLDAPDriverForTests(CreateWindowsDLLLDAPDriver(FullLibrary).release());
        FLibrary.Reset();
        FLiveBefore = FLibrary.Live();
    }
    void TearDown() override { ResetLDAPDriverForTests(); }

    TRecordingLibrary FLibrary{FullLibrary};
    int32_t FLiveBefore = 0;
};

TEST_F(WindowsLDAPDriver, TextsGoAsUTF16AndComeBackAsUTF8) {
    TLDAPHandle ld = LDAPConnect("hôte.example", 389, false);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(LDAPBind(ld, "cn=Zoë,dc=example", "secret", LDAP_AUTH_SIMPLE_METHOD), 0);
    EXPECT_EQ(LDAPBind(ld, "cn=Zoë,dc=example", "wrong", LDAP_AUTH_SIMPLE_METHOD), 49);
    EXPECT_EQ(LDAPErrorText(49), "(49) Identité refusée");
    EXPECT_EQ(LDAPErrorText(0), "(0) Succès");

    // "😀" is two UTF-16 units.
    TLDAPMessage res = nullptr;
    EXPECT_EQ(LDAPSearchToLDIFSync(ld, "dc=example,dc=org", 1, "(cn=日本 😀)", {"cn", "mail"}, 0, res), 0);
    LDAPMsgFree(res);
    ASSERT_EQ(LDAPSearchToLDIF(ld, "dc=example,dc=org", "(objectClass=*)", res), 0);
    std::string ldif;
    LDAPEntryToLDIF(ld, res, 0, nullptr, ldif);
    EXPECT_EQ(ldif, "dn: cn=Zoë Ünal,dc=example,dc=org\r\n"
                    "cn: Zoë Ünal\r\n"
                    "description:: " + Base64Encode("eins\nzwei") + "\r\n"
                    "objectGUID: AAH+/w==\r\n"
                    "mail: zoe@example.org\r\n"
                    "mail: z@example.org\r\n"
                    "\r\n"
                    "dn: cn=日本 😀,dc=example,dc=org\r\n"
                    "cn: 日本 😀\r\n"
                    "\r\n");

    // Text values as a list; a binary attribute has none, and the library's
    // nil array is released all the same.
    TLDAPDriver& d = *LDAPDriver();
    TLDAPMessage first = d.ldap_first_entry(ld, res);
    std::vector<std::string> values;
    d.ldap_get_values(ld, first, "MAIL", values);
    EXPECT_EQ(values, (std::vector<std::string>{"zoe@example.org", "z@example.org"}));
    d.ldap_get_values(ld, d.ldap_next_entry(ld, first), "cn", values);
    EXPECT_EQ(values, std::vector<std::string>{"日本 😀"});
    d.ldap_get_values(ld, first, "objectGUID", values);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(d.ldap_count_entries(ld, res), 2);
    LDAPMsgFree(res);
    LDAPUnbind(ld);

    const std::string j = FLibrary.Journal();
    for (const char* line : {"ldap_initW 'hôte.example'/12 389", "ldap_set_optionW 17 3", "ldap_set_optionW 8 0",
                             "ldap_bind_sW dn='cn=Zoë,dc=example'/17 cred='secret'/6 method=128",
                             "ldap_search_sW base='dc=example,dc=org'/17 scope=1 filter='(cn=日本 😀)'/10 "
                             "attrs=('cn'/2,'mail'/4) attrsonly=0",
                             // An empty list is the terminator alone: all user attributes.
                             "ldap_search_sW base='dc=example,dc=org'/17 scope=2 "
                             "filter='(objectClass=*)'/15 attrs=() attrsonly=0",
                             "ber_free 0", "ldap_value_freeW nil", "ldap_unbind_s"})
        EXPECT_TRUE(InJournal(j, line)) << line << "\n" << j;
    // The client time-outs are OpenLDAP's options, never passed on here.
    EXPECT_FALSE(InJournal(j, "ldap_set_optionW " + std::to_string(LDAP_OPT_TIMEOUT_OPTION) + " nil")) << j;
    EXPECT_FALSE(InJournal(j, "ldap_set_optionW " + std::to_string(LDAP_OPT_NETWORK_TIMEOUT_OPTION) + " nil")) << j;
    // Every name, DN, value list, BER element, result and connection the
    // library handed out went back to it.
    EXPECT_EQ(FLibrary.Live(), FLiveBefore);
}

TEST_F(WindowsLDAPDriver, ChangesGoAsWideModificationLists) {
    TLDAPHandle ld = LDAPConnect("dc1", 389, false);
    ASSERT_NE(ld, nullptr);
    const std::string password = std::string("\"\0p\0\"\0", 6);
    EXPECT_EQ(LDIFToAttributeList(ld, "cn=Zoë,dc=example,dc=org",
                                  "cn: Zoë\r\nunicodePwd::: " + Base64Encode(password) +
                                      "\r\nmail: a@b\r\nmail: c@d",
                                  false, false),
              0);
    EXPECT_EQ(LDIFToAttributeList(ld, "cn=Ann,dc=example,dc=org", "objectClass: person\r\nsn: Ann", false, true), 0);
    EXPECT_TRUE(LDAPRenameEntry(ld, "cn=Ann,dc=example,dc=org", "cn=Änne"));
    EXPECT_EQ(LDAPDeleteEntry(ld, "cn=missing,dc=example,dc=org"), 32);
    LDAPUnbind(ld);

    const std::string j = FLibrary.Journal();
    for (const char* line :
         {"ldap_modify_sW 'cn=Zoë,dc=example,dc=org'/24 [op=2 type='cn'/2 values='Zoë'/3] "
          "[op=130 type='unicodePwd'/10 values=220070002200] [op=2 type='mail'/4 values='a@b'/3|'c@d'/3]",
          "ldap_add_sW 'cn=Ann,dc=example,dc=org'/24 [op=0 type='objectClass'/11 values='person'/6] "
          "[op=0 type='sn'/2 values='Ann'/3]",
          "ldap_rename_ext_sW 'cn=Ann,dc=example,dc=org'/24 'cn=Änne'/7 parent=nil delete=1 controls=nil,nil",
          "ldap_delete_sW 'cn=missing,dc=example,dc=org'/28"})
        EXPECT_TRUE(InJournal(j, line)) << line << "\n" << j;
    EXPECT_EQ(FLibrary.Live(), FLiveBefore);
}

TEST_F(WindowsLDAPDriver, NTLMBindPassesTheWideIdentity) {
    EXPECT_TRUE(LDAPIsNTLMSupported());
    struct Case {
        const char* User;
        const char* Domain;
        const char* Password;
        int Result;
        const char* Line;
    };
    // Lengths are in UTF-16 units; flags 2 is the wide identity; the DN is nil.
    for (const Case& c : {
             Case{"zoë", "DOMÄNE", "right", 0,
                  "ldap_bind_sW ntlm dn=nil user='zoë'/3:3 domain='DOMÄNE'/6:6 password='right'/5:5 flags=2"},
             Case{"a😀", "", "wrong", 49,
                  "ldap_bind_sW ntlm dn=nil user='a😀'/3:3 domain=''/0:0 password='wrong'/5:5 flags=2"},
         }) {
        FLibrary.Reset();
        TLDAPHandle ld = LDAPConnect("dc1", 389, false);
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(LDAPBindNTLM(ld, c.User, c.Domain, c.Password), c.Result) << c.User;
        LDAPUnbind(ld);
        EXPECT_TRUE(InJournal(FLibrary.Journal(), c.Line)) << c.Line << "\n" << FLibrary.Journal();
    }
}

// A directory domain set to bind with NTLM does so once the Windows driver
// serves: user and domain from the bind address, as the wide identity.
class WindowsLDAPDirectory : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        ASSERT_TRUE(FLibrary.Loaded()) << FullLibrary;
        SetLDAPDriverForTests(CreateWindowsDLLLDAPDriver(FullLibrary).release());
    }
    void TearDown() override {
        ResetLDAPDriverForTests();
        AccountsTest::TearDown();
    }
    TRecordingLibrary FLibrary{FullLibrary};
};

TEST_F(WindowsLDAPDirectory, ADomainBindsWithNTLMWhenSetTo) {
    struct Case {
        uint8_t BindNTLM;
        const char* Password;
        bool Connects;
        const char* Line;
    };
    for (const Case& c : {
             Case{1, "right", true,
                  "ldap_bind_sW ntlm dn=nil user='admin'/5:5 domain='corp.example'/12:12 "
                  "password='right'/5:5 flags=2"},
             Case{1, "wrong", false,
                  "ldap_bind_sW ntlm dn=nil user='admin'/5:5 domain='corp.example'/12:12 "
                  "password='wrong'/5:5 flags=2"},
             Case{0, "secret", true, "ldap_bind_sW dn='admin@Corp.Example'/18 cred='secret'/6 method=128"},
         }) {
        SCOPED_TRACE(c.Line);
        MailSettings().ADBindNTLM = c.BindNTLM;
        TADDomain entry;
        entry.Domain = "example.com";
        entry.User = "admin@Corp.Example";
        entry.Pass = c.Password;
        FLibrary.Reset();
        TLDAPHandle ld = ConnectADDomain(entry, "ldap://dc1");
        EXPECT_EQ(ld != nullptr, c.Connects);
        LDAPUnbind(ld);
        const std::string j = FLibrary.Journal();
        EXPECT_TRUE(InJournal(j, "ldap_initW 'dc1'/3 389")) << j;
        EXPECT_TRUE(InJournal(j, c.Line)) << j;
    }
}

// A search that fails still hands out a result message; it goes back to
// the library like any other.
TEST_F(WindowsLDAPDirectory, AFailedSearchReleasesItsResult) {
    InstallDomains({"example.com"});
    Put("syncad.dat", "<DOMAINS><D><DOMAIN>example.com</DOMAIN><HOST>dc1</HOST><USER>admin@corp</USER>"
                      "<PASS>secret</PASS><DN>ou=missing,dc=example,dc=org</DN></D></DOMAINS>");
    FLibrary.Reset();
    const int32_t before = FLibrary.Live();
    EXPECT_FALSE(ChangeADPassword("example.com", "ann@example.com", "new"));
    const std::string j = FLibrary.Journal();
    EXPECT_TRUE(InJournal(j, "ldap_search_sW base='ou=missing,dc=example,dc=org'/28 scope=2 "
                             "filter='(mail=ann@example.com)'/22 attrs=() attrsonly=0"))
        << j;
    EXPECT_EQ(FLibrary.Live(), before);
}

TEST(WindowsLDAPDriverLoading, RequiredAndOptionalEntryPoints) {
    struct Case {
        const char* Library;
        const char* Error;  // nullptr: loads
        bool Secure;        // the optional secure open was found
        bool Paging;        // the four optional page-control calls were found
    };
    const std::string missing = std::string(FullLibrary) + ".gone";
    for (const Case& c : {
             Case{FullLibrary, nullptr, true, true},
             Case{NoOptionalLibrary, nullptr, false, false},
             Case{NoRenameLibrary, "LDAP: failed to load all needed functions", false, false},
             Case{missing.c_str(), "Cannot load library: ", false, false},
         }) {
        SCOPED_TRACE(c.Library);
        std::unique_ptr<TLDAPDriver> driver;
        std::string error;
        try {
            driver = CreateWindowsDLLLDAPDriver(c.Library);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        if (c.Error) {
            EXPECT_EQ(driver.get(), nullptr);
            EXPECT_EQ(error.rfind(c.Error, 0), 0u) << error;
            continue;
        }
        ASSERT_NE(driver.get(), nullptr) << error;
        EXPECT_EQ(driver->IsSSLSupported(), c.Secure);
        EXPECT_EQ(driver->IsPagingSupported(), c.Paging);
        EXPECT_TRUE(driver->IsNTLMSupported());
        EXPECT_FALSE(driver->IsLDAPInitalizeSupported());
        // No URL open: -1, and the handle is left as it was.
        int marker = 0;
        TLDAPHandle ld = &marker;
        EXPECT_EQ(driver->ldap_inititalize(ld, "ldaps://dc1:636"), -1);
        EXPECT_EQ(ld, &marker);

        // A secure connection goes through the secure open when there is
        // one; without it there is no way to open one.
        TRecordingLibrary library(c.Library);
        ASSERT_TRUE(library.Loaded());
        library.Reset();
        SetLDAPDriverForTests(driver.release());
        ld = LDAPConnect("dc1", 636, true);
        EXPECT_EQ(ld != nullptr, c.Secure);
        LDAPUnbind(ld);
        EXPECT_EQ(InJournal(library.Journal(), "ldap_sslinitW 'dc1'/3 636 1"), c.Secure) << library.Journal();
        ResetLDAPDriverForTests();
    }
}

// The first choice, then the other; the flag names the kind made. The
// Windows driver is the only one that offers NTLM binds.
TEST(LDAPDriverChoice, FallsBackBetweenDrivers) {
    enum Made { None, OpenLDAP, Windows };
    struct Case {
        bool WindowsFirst;
        bool OpenLDAPPresent;
        const char* WindowsLibrary;  // "": the system's name, which does not load here
        Made Expected;
        bool FlagAfter;
    };
    // The names and the flag go back to the system's whatever happens.
    struct TRestore {
        ~TRestore() {
            SetLDAPLibraryNames("", "");
            SetWindowsLDAPLibraryName("");
            UseWindowsLDAP = false;
            ResetLDAPDriverForTests();
        }
    } restore;
    for (const Case& c : {
             Case{false, true, FullLibrary, OpenLDAP, false},
             Case{false, false, FullLibrary, Windows, true},
             Case{true, true, FullLibrary, Windows, true},
             Case{true, true, "", OpenLDAP, false},
             Case{true, true, NoRenameLibrary, OpenLDAP, false},
             Case{false, false, "", None, false},
             Case{true, false, NoRenameLibrary, None, true},
         }) {
        SCOPED_TRACE(std::string(c.WindowsFirst ? "windows first, " : "openldap first, ") +
                     (c.OpenLDAPPresent ? "openldap, " : "no openldap, ") + c.WindowsLibrary);
        ResetLDAPDriverForTests();
        SetLDAPLibraryNames(c.OpenLDAPPresent ? "" : "libcorvane-none-ldap.so.0", "");
        SetWindowsLDAPLibraryName(c.WindowsLibrary);
        UseWindowsLDAP = c.WindowsFirst;
        EXPECT_EQ(CreateLDAPDriver(nullptr), c.Expected != None);
        TLDAPDriver* d = LDAPDriver();
        if (c.Expected == None) {
            EXPECT_EQ(d, nullptr);
        } else {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->IsNTLMSupported(), c.Expected == Windows);
        }
        EXPECT_EQ(UseWindowsLDAP, c.FlagAfter);
    }
}

}  // namespace
}  // namespace corvane
