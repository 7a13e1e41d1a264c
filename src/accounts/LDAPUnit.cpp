/*
 * Runs LDAP operations through one process-wide driver whose client library is loaded at run time.
 * CreateLDAPDriver must succeed first, as connecting, binding, searching and changing entries go
 * through that driver. LDAPConnect yields a handle with its options set, the bind, search and
 * change calls use it, and LDAPUnbind ends it; a search result is freed apart with LDAPMsgFree.
 * Results can be turned into LDIF text, and LDIF text can be parsed into the modification list of
 * an add or a modify. Threads share the driver pointer, the library names and the time-outs, which
 * are kept by locks or atomics.
 */
#include "accounts/LDAPUnit.h"

// Must stand before ldap.h: the header declares the old synchronous calls such as ldap_init and
// ldap_bind_s only when this is set, and the entry table below takes its types from those
// declarations.
#define LDAP_DEPRECATED 1
#include <lber.h>
#include <ldap.h>
#include <openldap.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lib/Base64.h"
#include "lib/StringUnit.h"
#include "net/WinsockExtras.h"
#include "platform/Modules.h"
#include "platform/Winsock.h"

namespace corvane {

// The records the helpers fill are handed to the library as they are.
static_assert(sizeof(BerVal) == sizeof(berval) && offsetof(BerVal, bv_val) == offsetof(berval, bv_val));
// ldap_add_s and ldap_modify_s cast arrays of TLDAPMod pointers to LDAPMod pointers without
// copying, so a field at another offset would make the library read wrong memory.
static_assert(sizeof(TLDAPMod) == sizeof(LDAPMod) && offsetof(TLDAPMod, mod_type) == offsetof(LDAPMod, mod_type) &&
              offsetof(TLDAPMod, mod_vals) == offsetof(LDAPMod, mod_vals));
// SetConnectionOptions passes the address of a TTimeVal as an option value, and the library reads
// it as its own timeval.
static_assert(sizeof(TTimeVal) == sizeof(timeval) && offsetof(TTimeVal, tv_usec) == offsetof(timeval, tv_usec));
static_assert(sizeof(TLDAPControl) == sizeof(LDAPControl) &&
              offsetof(TLDAPControl, ldctl_iscritical) == offsetof(LDAPControl, ldctl_iscritical));
// Operation and method numbers pass through the driver unconverted, so the two sets of names have
// to agree in value.
static_assert(LDAP_MOD_BVALUES == LDAP_MOD_BINARY && LDAP_MOD_REPLACE == LDAP_MOD_REPLACE_OP &&
              LDAP_AUTH_SIMPLE == LDAP_AUTH_SIMPLE_METHOD && LDAP_NO_SUCH_OBJECT == LDAP_NO_SUCH_OBJECT_CODE);
static_assert(LDAP_OPT_TIMEOUT == LDAP_OPT_TIMEOUT_OPTION && LDAP_OPT_NETWORK_TIMEOUT == LDAP_OPT_NETWORK_TIMEOUT_OPTION);

// Names the driver kind CreateLDAPDriver tries first. After a fallback it is changed to the kind
// that did load, so it can differ from what was set before.
bool UseWindowsLDAP = false;

namespace {

// Entry points, typed from the library's own declarations.
struct TOpenLDAPApi {
// Declares a null slot with the exact pointer type of the library function of that name. The
// leading :: picks the global function, not the member being declared.
#define CORVANE_LDAP_ENTRY(name) decltype(&::name) name = nullptr;
    CORVANE_LDAP_ENTRY(ldap_init)
    CORVANE_LDAP_ENTRY(ldap_initialize)
    CORVANE_LDAP_ENTRY(ldap_set_option)
    CORVANE_LDAP_ENTRY(ldap_get_option)
    CORVANE_LDAP_ENTRY(ldap_bind_s)
    CORVANE_LDAP_ENTRY(ldap_unbind_s)
    CORVANE_LDAP_ENTRY(ldap_add_s)
    CORVANE_LDAP_ENTRY(ldap_modify_s)
    CORVANE_LDAP_ENTRY(ldap_delete_s)
    CORVANE_LDAP_ENTRY(ldap_search_s)
    CORVANE_LDAP_ENTRY(ldap_rename_s)
    CORVANE_LDAP_ENTRY(ldap_count_entries)
    CORVANE_LDAP_ENTRY(ldap_first_entry)
    CORVANE_LDAP_ENTRY(ldap_next_entry)
    CORVANE_LDAP_ENTRY(ldap_first_attribute)
    CORVANE_LDAP_ENTRY(ldap_next_attribute)
    CORVANE_LDAP_ENTRY(ldap_get_dn)
    CORVANE_LDAP_ENTRY(ldap_get_values)
    CORVANE_LDAP_ENTRY(ldap_get_values_len)
    CORVANE_LDAP_ENTRY(ldap_msgfree)
    CORVANE_LDAP_ENTRY(ldap_memfree)
    CORVANE_LDAP_ENTRY(ldap_value_free)
    CORVANE_LDAP_ENTRY(ldap_value_free_len)
    CORVANE_LDAP_ENTRY(ber_free)
    CORVANE_LDAP_ENTRY(ber_bvfree)
    CORVANE_LDAP_ENTRY(ldap_err2string)
    CORVANE_LDAP_ENTRY(ldap_init_fd)
    CORVANE_LDAP_ENTRY(ldap_install_tls)
#undef CORVANE_LDAP_ENTRY
    char* ber_pvt_opt_on = nullptr;
};

// Guards the three library names below. CreateLDAPDriver copies them under this lock and loads the
// libraries after letting it go.
std::mutex NamesLock;
std::string LDAPLibraryName = "libldap.dll";
std::string LBERLibraryName = "liblber.dll";
std::string WindowsLibraryName = "wldap32.dll";

// Both time-outs are in milliseconds and are read when a connection is made, so a change leaves
// open handles as they were.
std::atomic<int> NetworkTimeoutMs{10000};
std::atomic<int> OperationTimeoutMs{30000};

// The OpenLDAP client libraries by soname. The Windows build's folder
// attempts (program folder, "ldap" subfolder) do not apply: system
// libraries are taken from the system's paths only.
class TOpenLDAPDriver : public TLDAPDriver {
public:
    // Loads both libraries and fills the entry table, or throws. A constructor that throws gets no
    // destructor call, so each failing path below frees the handles loaded up to then.
    TOpenLDAPDriver(const std::string& LDAPName, const std::string& LBERName) {
        FAPIH = LoadLibrary(LDAPName);
        if (!FAPIH) throw std::runtime_error("Cannot load one of libraries: " + LDAPName);
        FBERH = LoadLibrary(LBERName);
        if (!FBERH) {
            FreeLibrary(FAPIH);
            throw std::runtime_error("Cannot load one of libraries: " + LBERName);
        }
        // Missing entry points are gathered in this flag instead of throwing at once, which leaves
        // one place to free both libraries.
        bool all = true;
        // Stores the symbol, or null when it is missing. Only a missing required symbol fails the
        // driver; an optional one leaves a null slot that its method must test before calling.
        auto bind = [&](auto& Slot, const char* Name, bool Required) {
            void* p = GetProcAddress(FAPIH, Name);
            Slot = reinterpret_cast<std::remove_reference_t<decltype(Slot)>>(p);
            if (!p && Required) all = false;
        };
        // ber_* live in liblber; libldap is asked first.
        auto bindBer = [&](auto& Slot, const char* Name) {
            void* p = GetProcAddress(FAPIH, Name);
            if (!p) p = GetProcAddress(FBERH, Name);
            Slot = reinterpret_cast<std::remove_reference_t<decltype(Slot)>>(p);
            if (!p) all = false;
        };
        bind(A.ldap_init, "ldap_init", true);
        // Optional: without it ldap_inititalize returns -1 and IsLDAPInitalizeSupported tells
        // LDAPConnect not to try.
        bind(A.ldap_initialize, "ldap_initialize", false);
        bind(A.ldap_set_option, "ldap_set_option", true);
        bind(A.ldap_get_option, "ldap_get_option", true);
        bind(A.ldap_bind_s, "ldap_bind_s", true);
        bind(A.ldap_unbind_s, "ldap_unbind_s", true);
        bind(A.ldap_add_s, "ldap_add_s", true);
        bind(A.ldap_modify_s, "ldap_modify_s", true);
        bind(A.ldap_delete_s, "ldap_delete_s", true);
        bind(A.ldap_search_s, "ldap_search_s", true);
        bind(A.ldap_rename_s, "ldap_rename_s", true);
        bind(A.ldap_count_entries, "ldap_count_entries", true);
        bind(A.ldap_first_entry, "ldap_first_entry", true);
        bind(A.ldap_next_entry, "ldap_next_entry", true);
        bind(A.ldap_first_attribute, "ldap_first_attribute", true);
        bind(A.ldap_next_attribute, "ldap_next_attribute", true);
        bind(A.ldap_get_dn, "ldap_get_dn", true);
        bind(A.ldap_get_values, "ldap_get_values", true);
        bind(A.ldap_get_values_len, "ldap_get_values_len", true);
        bind(A.ldap_msgfree, "ldap_msgfree", true);
        bind(A.ldap_memfree, "ldap_memfree", true);
        bind(A.ldap_value_free, "ldap_value_free", true);
        bind(A.ldap_value_free_len, "ldap_value_free_len", true);
        bind(A.ldap_err2string, "ldap_err2string", true);
        // ldap_init_fd and ldap_install_tls are of use only together, as the first wraps a
        // connected socket and the second starts TLS on it. IsInitFdSupported therefore asks for
        // both.
        bind(A.ldap_init_fd, "ldap_init_fd", false);
        bind(A.ldap_install_tls, "ldap_install_tls", false);
        bindBer(A.ber_free, "ber_free");
        bindBer(A.ber_bvfree, "ber_bvfree");
        // This is a data symbol, not a function. Its address is the library's "on" value for
        // boolean options, and a null pointer is "off"; SetOptReferrals passes one or the other
        // and never reads through it.
        bindBer(A.ber_pvt_opt_on, "ber_pvt_opt_on");
        if (!all) {
            FreeLibrary(FBERH);
            FreeLibrary(FAPIH);
            throw std::runtime_error("LDAP: failed to load all needed functions");
        }
    }
    ~TOpenLDAPDriver() override {
        FreeLibrary(FBERH);
        FreeLibrary(FAPIH);
    }

    TLDAPHandle ldap_init(const std::string& Host, int Port) override { return A.ldap_init(Host.c_str(), Port); }
    // LD is left untouched when the entry point is missing and set to the library's handle
    // otherwise, so callers should start with a null LD and test the result code as well.
    int ldap_inititalize(TLDAPHandle& LD, const std::string& URL) override {
        if (!A.ldap_initialize) return -1;
        LDAP* ld = nullptr;
        const int rc = A.ldap_initialize(&ld, URL.c_str());
        LD = ld;
        return rc;
    }
    // The library has no secure open of its own; LDAPConnect goes through
    // ldap_initialize with an ldaps URL instead.
    TLDAPHandle ldap_sslinit(const std::string&, int, int) override { return nullptr; }
    int ldap_set_option(TLDAPHandle LD, int Option, const void* Value) override {
        return A.ldap_set_option(static_cast<LDAP*>(LD), Option, Value);
    }
    int ldap_get_option(TLDAPHandle LD, int Option, void* Value) override {
        return A.ldap_get_option(static_cast<LDAP*>(LD), Option, Value);
    }
    int ldap_bind_s(TLDAPHandle LD, const std::string& Who, const std::string& Cred, int Method) override {
        return A.ldap_bind_s(static_cast<LDAP*>(LD), Who.c_str(), Cred.c_str(), Method);
    }
    int ldap_unbind_s(TLDAPHandle LD) override { return A.ldap_unbind_s(static_cast<LDAP*>(LD)); }
    int ldap_add_s(TLDAPHandle LD, const std::string& DN, PLDAPMod* Mods) override {
        return A.ldap_add_s(static_cast<LDAP*>(LD), DN.c_str(), reinterpret_cast<LDAPMod**>(Mods));
    }
    int ldap_modify_s(TLDAPHandle LD, const std::string& DN, PLDAPMod* Mods) override {
        return A.ldap_modify_s(static_cast<LDAP*>(LD), DN.c_str(), reinterpret_cast<LDAPMod**>(Mods));
    }
    int ldap_delete_s(TLDAPHandle LD, const std::string& DN) override {
        return A.ldap_delete_s(static_cast<LDAP*>(LD), DN.c_str());
    }
    // Res is set whatever the result code is, since the library can hand back a message along with
    // an error. The caller frees it with ldap_msgfree whenever it is not null.
    int ldap_search_s(TLDAPHandle LD, const std::string& Base, int Scope, const std::string& Filter,
                      const std::vector<std::string>& Attrs, int AttrsOnly, TLDAPMessage& Res) override {
        // An empty list holds only the terminator: all user attributes.
        std::vector<char*> names;
        // The C prototype wants char*, hence the cast. The pointers refer to the strings in Attrs,
        // which outlive the call.
        for (const std::string& a : Attrs) names.push_back(const_cast<char*>(a.c_str()));
        names.push_back(nullptr);
        LDAPMessage* res = nullptr;
        const int rc = A.ldap_search_s(static_cast<LDAP*>(LD), Base.c_str(), Scope, Filter.c_str(), names.data(),
                                       AttrsOnly, &res);
        Res = res;
        return rc;
    }
    // A null NewParent leaves the entry under its present parent. The two null arguments at the
    // end stand for the server and client controls, which are not used.
    int ldap_rename_s(TLDAPHandle LD, const std::string& DN, const std::string& NewRDN, const char* NewParent,
                      int DeleteOldRDN) override {
        return A.ldap_rename_s(static_cast<LDAP*>(LD), DN.c_str(), NewRDN.c_str(), NewParent, DeleteOldRDN, nullptr,
                               nullptr);
    }
    int ldap_count_entries(TLDAPHandle LD, TLDAPMessage Res) override {
        return A.ldap_count_entries(static_cast<LDAP*>(LD), static_cast<LDAPMessage*>(Res));
    }
    TLDAPMessage ldap_first_entry(TLDAPHandle LD, TLDAPMessage Res) override {
        return A.ldap_first_entry(static_cast<LDAP*>(LD), static_cast<LDAPMessage*>(Res));
    }
    TLDAPMessage ldap_next_entry(TLDAPHandle LD, TLDAPMessage Entry) override {
        return A.ldap_next_entry(static_cast<LDAP*>(LD), static_cast<LDAPMessage*>(Entry));
    }
    // Starts a walk over the attributes of one entry. Ber receives the library's position in the
    // walk; it goes to each ldap_next_attribute call and is freed by the caller with ber_free. An
    // empty Name means there are no more attributes.
    void ldap_first_attribute(TLDAPHandle LD, TLDAPMessage Entry, std::string& Name, TLDAPBer& Ber) override {
        BerElement* ber = nullptr;
        TakeText(A.ldap_first_attribute(static_cast<LDAP*>(LD), static_cast<LDAPMessage*>(Entry), &ber), Name);
        Ber = ber;
    }
    void ldap_next_attribute(TLDAPHandle LD, TLDAPMessage Entry, std::string& Name, TLDAPBer Ber) override {
        TakeText(A.ldap_next_attribute(static_cast<LDAP*>(LD), static_cast<LDAPMessage*>(Entry),
                                       static_cast<BerElement*>(Ber)),
                 Name);
    }
    void ldap_get_dn(TLDAPHandle LD, TLDAPMessage Entry, std::string& DN) override {
        TakeText(A.ldap_get_dn(static_cast<LDAP*>(LD), static_cast<LDAPMessage*>(Entry)), DN);
    }
    // Copies the values as C strings, so each ends at its first NUL; use ldap_get_values_len for
    // raw bytes. An attribute without values gives an empty list.
    void ldap_get_values(TLDAPHandle LD, TLDAPMessage Entry, const std::string& Attr,
                         std::vector<std::string>& Values) override {
        Values.clear();
        char** vals = A.ldap_get_values(static_cast<LDAP*>(LD), static_cast<LDAPMessage*>(Entry), Attr.c_str());
        if (!vals) return;
        for (char** v = vals; *v; ++v) Values.emplace_back(*v);
        A.ldap_value_free(vals);
    }
    // Returns the library's own null-terminated array, or null. The caller owns it and gives it
    // back through ldap_value_free_len.
    BerVal** ldap_get_values_len(TLDAPHandle LD, TLDAPMessage Entry, const std::string& Attr) override {
        return reinterpret_cast<BerVal**>(
            A.ldap_get_values_len(static_cast<LDAP*>(LD), static_cast<LDAPMessage*>(Entry), Attr.c_str()));
    }
    int ldap_msgfree(TLDAPMessage Res) override { return A.ldap_msgfree(static_cast<LDAPMessage*>(Res)); }
    void ldap_value_free_len(BerVal** Values) override {
        A.ldap_value_free_len(reinterpret_cast<berval**>(Values));
    }
    void ber_free(TLDAPBer Ber, int FreeBuf) override { A.ber_free(static_cast<BerElement*>(Ber), FreeBuf); }
    void ber_bvfree(BerVal* Value) override { A.ber_bvfree(reinterpret_cast<berval*>(Value)); }
    std::string ldap_err2string(int Code) override {
        const char* s = A.ldap_err2string(Code);
        return s ? s : "";
    }
    // The library offers no NTLM bind.
    int bind_ntlm(TLDAPHandle, const std::string&, const std::string&, const std::string&) override {
        return LDAP_AUTH_METHOD_NOT_SUPPORTED;
    }
    bool IsSSLSupported() override { return false; }
    bool IsLDAPInitalizeSupported() override { return A.ldap_initialize != nullptr; }
    bool IsNTLMSupported() override { return false; }
    // The option takes the pointer itself as its value, so no address of a local flag is passed
    // here, unlike for the protocol version and the time-outs.
    void SetOptReferrals(TLDAPHandle LD, bool On) override {
        A.ldap_set_option(static_cast<LDAP*>(LD), LDAP_OPT_REFERRALS, On ? A.ber_pvt_opt_on : nullptr);
    }
    // On success the library owns Socket and closes it on unbind. On -1 or another failure it
    // stays with the caller, as ConnectSecure relies on.
    int ldap_init_fd(int32_t Socket, const std::string& URL, TLDAPHandle& LD) override {
        if (!A.ldap_init_fd) return -1;
        LDAP* ld = nullptr;
        const int rc = A.ldap_init_fd(Socket, LDAP_PROTO_TCP, URL.c_str(), &ld);
        LD = ld;
        return rc;
    }
    int ldap_install_tls(TLDAPHandle LD) override {
        return A.ldap_install_tls ? A.ldap_install_tls(static_cast<LDAP*>(LD)) : -1;
    }
    bool IsInitFdSupported() override { return A.ldap_init_fd && A.ldap_install_tls; }

private:
    // Copies a string the library allocated and frees it with the library's own ldap_memfree. Null
    // becomes empty text, which is what ends the attribute loop in EntriesToLDIF.
    void TakeText(char* Text, std::string& Out) {
        if (!Text) {
            Out.clear();
            return;
        }
        Out = Text;
        A.ldap_memfree(Text);
    }

    // Both handles must stay loaded as long as a slot in A can be called, since the slots point
    // into these libraries.
    HMODULE FAPIH = 0;
    HMODULE FBERH = 0;
    TOpenLDAPApi A;
};

// Serializes making and swapping the driver. Readers take no lock and just load the atomic
// pointer, which is why a replaced driver is retired and not deleted.
std::mutex DriverLock;
std::atomic<TLDAPDriver*> GlobalDriver{nullptr};
// Drivers dropped by tests stay alive, and their libraries loaded, until the
// process ends, as the global driver does: a helper of another thread may
// still hold one.
std::vector<TLDAPDriver*>& RetiredDrivers() {
    // Allocated once and never destroyed, so no static destructor at process exit takes the list
    // away from a thread still running.
    static auto* list = new std::vector<TLDAPDriver*>;
    return *list;
}

// Text is dropped when there is no driver or the driver has no callback.
void Log(const std::string& Text) {
    TLDAPDriver* d = GlobalDriver.load();
    if (d && d->FOnLog) d->FOnLog(Text);
}

// Precondition: a driver is in place, so CreateLDAPDriver has returned true or a test has set one.
// The pointer is not tested here.
TLDAPDriver& D() { return *GlobalDriver.load(); }

}  // namespace

TLDAPDriver* LDAPDriver() { return GlobalDriver.load(); }

// Returns true when a driver exists after the call. OnLog is taken only by the call that makes the
// driver; when one is there already, the callback passed in is not used.
bool CreateLDAPDriver(TOnLog OnLog) {
    if (GlobalDriver.load()) return true;
    // One creation at a time, so two first callers make one driver.
    std::lock_guard<std::mutex> guard(DriverLock);
    // Asked again under the lock: another thread may have finished its driver while this one
    // waited.
    if (GlobalDriver.load()) return true;
    std::string ldapName, lberName, windowsName;
    {
        std::lock_guard<std::mutex> names(NamesLock);
        ldapName = LDAPLibraryName;
        lberName = LBERLibraryName;
        windowsName = WindowsLibraryName;
    }
    auto makeOpenLDAP = [&]() -> std::unique_ptr<TLDAPDriver> {
        return std::make_unique<TOpenLDAPDriver>(ldapName, lberName);
    };
    auto makeWindows = [&]() { return CreateWindowsDLLLDAPDriver(windowsName); };
    // The first choice, then the other one; the flag ends up naming the
    // kind made. Failures are not logged.
    const bool windowsFirst = UseWindowsLDAP;
    std::unique_ptr<TLDAPDriver> made;
    // An exception from the first kind leads to the second. With UseWindowsLDAP false, OpenLDAP is
    // tried, then the Windows library, and the flag turns true only once the latter has been made.
    try {
        made = windowsFirst ? makeWindows() : makeOpenLDAP();
    } catch (const std::exception&) {
        try {
            made = windowsFirst ? makeOpenLDAP() : makeWindows();
            UseWindowsLDAP = !windowsFirst;
        } catch (const std::exception&) {
            // Neither loads: no driver, and the next call tries again.
        }
    }
    if (!made) return false;
    // The callback is set before the pointer is published, so a thread that sees the driver also
    // sees its callback. From the release on, nothing here deletes the driver.
    made->FOnLog = OnLog;
    GlobalDriver.store(made.release());
    return true;
}

// Takes effect at the next creation; a driver already made keeps its libraries. An empty name
// restores the default for that library.
void SetLDAPLibraryNames(std::string_view LDAPName, std::string_view LBERName) {
    std::lock_guard<std::mutex> names(NamesLock);
    LDAPLibraryName = LDAPName.empty() ? "libldap.dll" : std::string(LDAPName);
    LBERLibraryName = LBERName.empty() ? "liblber.dll" : std::string(LBERName);
}

void SetWindowsLDAPLibraryName(std::string_view Name) {
    std::lock_guard<std::mutex> names(NamesLock);
    WindowsLibraryName = Name.empty() ? "wldap32.dll" : std::string(Name);
}

void ResetLDAPDriverForTests() {
    std::lock_guard<std::mutex> guard(DriverLock);
    TLDAPDriver* d = GlobalDriver.exchange(nullptr);
    if (d) RetiredDrivers().push_back(d);
}

// Driver becomes the global one and is itself retired at the next swap, never deleted, so it must
// live as long as the process. Null leaves no driver in place.
void SetLDAPDriverForTests(TLDAPDriver* Driver) {
    std::lock_guard<std::mutex> guard(DriverLock);
    TLDAPDriver* d = GlobalDriver.exchange(Driver);
    if (d) RetiredDrivers().push_back(d);
}

void SetLDAPTimeouts(int NetworkMs, int OperationMs) {
    NetworkTimeoutMs.store(NetworkMs);
    OperationTimeoutMs.store(OperationMs);
}

// Exact match after lowering ASCII letters, so "objectSid" is found through "objectsid" but a name
// with an option after it is not. The list governs both directions: EntriesToLDIF writes these
// values as Base64 after a single colon, and ApplyLDIF decodes them. A name added here changes
// both.
bool IsBinaryLDAPAttribute(std::string_view Name) {
    std::string lower(Name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    for (const char* b : {"objectguid", "thumbnailphoto", "objectsid", "ms-ds-creatorsid", "operatingsystem",
                          "logonhours"})
        if (lower == b) return true;
    return false;
}

std::string LDAPScopeName(int Scope) {
    switch (Scope) {
    case 0: return "LDAP_SCOPE_BASE";
    case 1: return "LDAP_SCOPE_ONELEVEL";
    case 2: return "LDAP_SCOPE_SUBTREE";
    default: return std::to_string(Scope);
    }
}

void ParseLDAPURL(std::string_view Server, uint16_t& Port, bool& Secure, std::string& Rest) {
    Rest = std::string(Server);
    Port = 389;
    Secure = false;
    const size_t at = Rest.find("://");
    if (at == std::string::npos) return;
    if (Rest.rfind("ldaps://", 0) == 0) {
        Secure = true;
        Port = 636;
    }
    Rest.erase(0, at + 3);
}

namespace {

// Has to run before the first operation on the handle, as version and time-outs count from then
// on. The option results are not looked at.
void SetConnectionOptions(TLDAPDriver& d, TLDAPHandle ld) {
    const int version = 3;
    d.ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    d.SetOptReferrals(ld, false);
    // Without client time-outs one server that accepts and never answers
    // would hold its caller (and every caller waiting on its lock) for good.
    const int net = NetworkTimeoutMs.load(), op = OperationTimeoutMs.load();
    // Splits milliseconds into seconds and microseconds: 30500 gives 30 s and 500 * 1000 = 500000
    // us.
    const TTimeVal netTv{net / 1000, (net % 1000) * 1000L};
    const TTimeVal opTv{op / 1000, (op % 1000) * 1000L};
    d.ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &netTv);
    d.ldap_set_option(ld, LDAP_OPT_TIMEOUT, &opTv);
}

std::string SecureURL(const std::string& Host, uint16_t Port) {
    // An IPv6 address goes into the URL in brackets, else its colons would
    // be read as the port's.
    const bool v6 = Host.find(':') != std::string::npos && Host.front() != '[';
    return "ldaps://" + (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(static_cast<unsigned>(Port));
}

// The server's address: a numeric IPv6 or IPv4 address as it is, a name
// through the system's resolver (its first IPv4 address).
bool ServerAddress(std::string Host, uint16_t Port, uint16_t& Family, TSockAddrStorage& Addr, int32_t& Len) {
    // Brackets belong to the URL form only; the numeric parser gets the bare address, so "[::1]"
    // is looked up as "::1".
    if (Host.size() > 1 && Host.front() == '[' && Host.back() == ']') Host = Host.substr(1, Host.size() - 2);
    const std::string service = std::to_string(static_cast<unsigned>(Port));
    // A colon can only mean IPv6 here, as the port comes as an argument of its own. Such text is
    // not tried as a name.
    if (Host.find(':') != std::string::npos) {
        Family = FAMILY_INET6;
        return WsGetAddrInfoNumeric(Host, service, FAMILY_INET6, false, Addr, Len) == 0;
    }
    Family = FAMILY_INET;
    if (WsGetAddrInfoNumeric(Host, service, FAMILY_INET, false, Addr, Len) == 0) return true;
    // Reached only when the text is no numeric IPv4 address. A result of 0 means the name was not
    // resolved; otherwise the address is turned back into text, so the same numeric call fills
    // Addr for both cases.
    const uint32_t ip = ResolveHostToIPv4(Host, true);
    return ip != 0 && WsGetAddrInfoNumeric(WsInetNtoa(ip), service, FAMILY_INET, false, Addr, Len) == 0;
}

// A blocking socket connected to the server within Ms milliseconds (0 or
// less: no limit), or INVALID_SOCKET.
TSocket ConnectWithin(const std::string& Host, uint16_t Port, int Ms) {
    uint16_t family = FAMILY_INET;
    TSockAddrStorage addr{};
    int32_t len = 0;
    if (!ServerAddress(Host, Port, family, addr, len)) return INVALID_SOCKET;
    const TSocket s = WsSocket(family, SOCKTYPE_STREAM, 0);
    if (s == INVALID_SOCKET) return s;
    bool connected = false;
    // A blocking connect would wait as long as the system likes. In non-blocking mode it returns
    // at once with "would block", and the wait for writability carries the limit instead.
    if (WsSetNonBlocking(s, true) == 0) {
        if (WsConnect(s, addr, len) == 0) {
            connected = true;
        } else if (WSAGetLastError() == WSAEWOULDBLOCK &&
                   WsSelect(s, true, Ms > 0 ? static_cast<uint32_t>(Ms) : 0xFFFFFFFFu) > 0) {
            // Writable also when the connect failed; only a connected socket has a peer.
            TSockAddrStorage peer{};
            int32_t peerLen = sizeof(peer);
            connected = WsGetPeerName(s, peer, peerLen) == 0;
        }
    }
    // The library reads and writes as on a blocking socket; on a
    // non-blocking one it spins on "would block".
    if (!connected || WsSetNonBlocking(s, false) != 0) {
        WsCloseSocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Shuts a socket down when Ms milliseconds pass before Done: the library's
// TLS handshake reads blocking and heeds neither of its time-outs, and a
// shut socket makes that read return. It only shuts the socket down, never
// closes it, and is done before the call it guards returns to anyone who
// could close it, so it cannot reach a handle number used again.
class TSocketWatchdog {
public:
    // With Ms of 0 or less no thread is started, and the destructor then has nothing to wait for.
    TSocketWatchdog(TSocket Socket, int Ms) {
        if (Ms <= 0) return;
        FThread = std::thread([this, Socket, Ms] {
            std::unique_lock<std::mutex> lock(FLock);
            // The predicate guards against spurious wake-ups and against a Done set before the
            // wait began. wait_for gives false only when the time has run out with FDone still
            // false.
            if (!FWake.wait_for(lock, std::chrono::milliseconds(Ms), [this] { return FDone; }))
                WsShutdown(Socket, SD_BOTH);
        });
    }
    ~TSocketWatchdog() {
        if (!FThread.joinable()) return;
        {
            // FDone is set under the lock, so it cannot slip in between the thread's test of it
            // and its going to sleep, which would lose the notification.
            std::lock_guard<std::mutex> lock(FLock);
            FDone = true;
        }
        FWake.notify_one();
        // The join is what keeps the promise above: once the destructor returns, no shutdown can
        // follow. Detaching the thread would break it.
        FThread.join();
    }
    // The thread holds this pointer, so the object must not be copied.
    TSocketWatchdog(const TSocketWatchdog&) = delete;
    TSocketWatchdog& operator=(const TSocketWatchdog&) = delete;

private:
    std::mutex FLock;
    std::condition_variable FWake;
    bool FDone = false;
    std::thread FThread;
};

// ldaps over a socket of our own, so the connect and the TLS handshake are
// both bounded by the network time-out: the library runs the handshake
// blocking inside its first call, where neither of its time-outs reaches.
// A failed handshake gives no handle at all, so nothing goes on over the
// socket in the clear.
TLDAPHandle ConnectSecure(TLDAPDriver& d, const std::string& Host, uint16_t Port) {
    // Read once, then used for the connect and again for the handshake. Each gets the full time,
    // so with the default of 10000 ms the two together can take about 20 s.
    const int net = NetworkTimeoutMs.load();
    const TSocket s = ConnectWithin(Host, Port, net);
    if (s == INVALID_SOCKET) {
        Log("ldaps: cannot connect to " + Host + ", port " + std::to_string(static_cast<unsigned>(Port)));
        return nullptr;
    }
    TLDAPHandle ld = nullptr;
    // The URL gives the library the host name it knows the server by; the connection itself is
    // already made on s.
    if (d.ldap_init_fd(s, SecureURL(Host, Port), ld) != 0 || !ld) {
        // Not taken by the library: still ours to close.
        WsCloseSocket(s);
        return nullptr;
    }
    SetConnectionOptions(d, ld);
    int rc;
    {
        // The inner block ends the watchdog before rc is looked at. If it still ran at the unbind
        // below, the socket could be closed, and its number given out again, with a shutdown
        // pending.
        TSocketWatchdog watchdog(s, net);
        // Starts TLS at once on the connected socket, with no StartTLS request sent first, as an
        // ldaps port expects. When the watchdog shuts the socket down, this call returns an error
        // and the path below cleans up.
        rc = d.ldap_install_tls(ld);
    }
    if (rc != 0) {
        Log("ldaps: TLS with " + Host + " failed: " + LDAPErrorText(rc));
        // Closes the socket, which the library owns now.
        d.ldap_unbind_s(ld);
        return nullptr;
    }
    return ld;
}

}  // namespace

// Returns a handle that is not bound yet, or null. For Secure the order is the driver's own secure
// open, then a socket with TLS installed on it, then an ldaps URL. If the driver offers none of
// them, ld stays null and ldap_init is not tried in their place.
TLDAPHandle LDAPConnect(const std::string& Host, uint16_t Port, bool Secure) {
    TLDAPDriver& d = D();
    TLDAPHandle ld = nullptr;
    if (!Secure) {
        ld = d.ldap_init(Host, Port);
    } else if (d.IsSSLSupported()) {
        ld = d.ldap_sslinit(Host, Port, 1);
    } else if (d.IsInitFdSupported()) {
        // Returns directly because ConnectSecure has set the options already; they had to be in
        // place before its handshake.
        return ConnectSecure(d, Host, Port);
    } else if (d.IsLDAPInitalizeSupported()) {
        if (d.ldap_inititalize(ld, SecureURL(Host, Port)) != 0) ld = nullptr;
    }
    if (!ld) return nullptr;
    SetConnectionOptions(d, ld);
    return ld;
}

int LDAPBind(TLDAPHandle LD, const std::string& Who, const std::string& Cred, int Method) {
    return D().ldap_bind_s(LD, Who, Cred, Method);
}

// TOpenLDAPDriver answers LDAP_AUTH_METHOD_NOT_SUPPORTED without contacting the server, so ask
// LDAPIsNTLMSupported before choosing this bind.
int LDAPBindNTLM(TLDAPHandle LD, const std::string& User, const std::string& Domain, const std::string& Password) {
    return D().bind_ntlm(LD, User, Domain, Password);
}

bool LDAPIsNTLMSupported() { return D().IsNTLMSupported(); }

// Ends the session and releases the handle, which must not be used afterwards. Null is ignored, so
// the result of a failed LDAPConnect can be passed.
void LDAPUnbind(TLDAPHandle LD) {
    if (LD) D().ldap_unbind_s(LD);
}

void LDAPMsgFree(TLDAPMessage Res) {
    if (Res) D().ldap_msgfree(Res);
}

// Puts the number before the library's text, such as "(32) No such object". It needs the driver
// even for a plain code.
std::string LDAPErrorText(int Code) { return "(" + std::to_string(Code) + ") " + D().ldap_err2string(Code); }

namespace {

bool IsPasswordAttribute(std::string_view Name) {
    std::string lower(Name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return lower == "unicodepwd" || lower == "userpassword";
}

// Writes entries as LDIF, each followed by a blank line, replacing what LDIF held. It starts at
// First when given, else at the first entry of Res, and a Limit of 0 or less means no limit: First
// with a Limit of 1 writes just that entry. With HidePasswords the value becomes "*" and is not
// even fetched.
void EntriesToLDIF(TLDAPHandle LD, TLDAPMessage Res, int Limit, TLDAPMessage First, std::string& LDIF,
                   bool HidePasswords) {
    TLDAPDriver& d = D();
    LDIF.clear();
    int count = 0;
    std::string dn, name;
    std::vector<std::string> values;
    for (TLDAPMessage e = First ? First : d.ldap_first_entry(LD, Res); e; e = d.ldap_next_entry(LD, e)) {
        d.ldap_get_dn(LD, e, dn);
        LDIF += LDIFAttributeLine("dn", dn);
        LDIF += "\r\n";
        TLDAPBer ber = nullptr;
        // Name turns empty when the library has no more attributes. Every continue in the body
        // still reaches ldap_next_attribute, as that call sits in the loop header.
        for (d.ldap_first_attribute(LD, e, name, ber); !name.empty(); d.ldap_next_attribute(LD, e, name, ber)) {
            if (IsBinaryLDAPAttribute(name)) {
                // Callers rely on the single colon before the Base64 text.
                BerVal** vals = d.ldap_get_values_len(LD, e, name);
                if (!vals) continue;
                for (BerVal** v = vals; *v; ++v) {
                    LDIF += name + ": " + Base64Encode(std::string_view((*v)->bv_val, (*v)->bv_len));
                    LDIF += "\r\n";
                }
                d.ldap_value_free_len(vals);
                continue;
            }
            if (HidePasswords && IsPasswordAttribute(name)) {
                LDIF += name + ": *\r\n";
                continue;
            }
            // Raw values, so a value holding NUL keeps its bytes.
            BerVal** vals = d.ldap_get_values_len(LD, e, name);
            if (!vals) continue;
            for (BerVal** v = vals; *v; ++v) {
                LDIF += LDIFAttributeLine(name, std::string_view((*v)->bv_val, (*v)->bv_len));
                LDIF += "\r\n";
            }
            d.ldap_value_free_len(vals);
        }
        LDIF += "\r\n";
        // 0 frees only the walk's own record: its buffer belongs to the result message, which the
        // caller still holds.
        if (ber) d.ber_free(ber, 0);
        ++count;
        if (Limit > 0 && count >= Limit) break;
    }
}

}  // namespace

// Builds one line without its line end. For example "x" gives "cn: x", while "<x" gives "cn::
// PHg=". An empty value counts as plain and gives "cn: ".
std::string LDIFAttributeLine(std::string_view Name, std::string_view Value) {
    // RFC 2849 safe strings go as they are; anything else (a line break, NUL,
    // a leading blank, colon or "<") would be read as another line, another
    // attribute or a URL, so it goes as Base64.
    bool safe = Value.empty() || (Value.front() != ' ' && Value.front() != ':' && Value.front() != '<');
    for (char c : Value)
        if (c == '\r' || c == '\n' || c == '\0') safe = false;
    std::string line(Name);
    if (safe) {
        line += ": ";
        line += Value;
    } else {
        line += ":: ";
        line += Base64Encode(Value);
    }
    return line;
}

void LDAPEntryToLDIF(TLDAPHandle LD, TLDAPMessage Res, int Limit, TLDAPMessage First, std::string& LDIF) {
    EntriesToLDIF(LD, Res, Limit, First, LDIF, false);
}

namespace {

// Runs a search and, when a log callback is set, logs it with the whole result as LDIF. Sync only
// chooses the wording of the log line. Res is the caller's to free with LDAPMsgFree, also when rc
// is an error.
int Search(TLDAPHandle LD, const std::string& Base, int Scope, const std::string& Filter,
           const std::vector<std::string>& Attrs, int AttrsOnly, TLDAPMessage& Res, bool Sync) {
    TLDAPDriver& d = D();
    Res = nullptr;
    const int rc = d.ldap_search_s(LD, Base, Scope, Filter, Attrs, AttrsOnly, Res);
    // Tested here and not left to Log, so that without a callback the result is not turned into
    // text for nothing.
    if (d.FOnLog) {
        std::string ldif;
        // Limit 0 logs all entries, and the last argument keeps password values out of the log.
        if (Res) EntriesToLDIF(LD, Res, 0, nullptr, ldif, true);
        std::string line = Sync ? "ldap_dosearch_s: " + LDAPErrorText(rc) + ", base='" + Base +
                                      "', scope=" + LDAPScopeName(Scope) + ", filter='" + Filter + "'"
                                : "ldap_dosearch: " + LDAPErrorText(rc) + ", DN='" + Base + "', filter='" +
                                      Filter + "'";
        d.FOnLog(line + "\r\nldif='" + ldif + "'");
    }
    return rc;
}

}  // namespace

// Searches the whole subtree (scope 2) for all user attributes. The caller gets the message in
// Res; the LDIF text goes to the log only, and LDAPEntryToLDIF makes it from Res when needed.
int LDAPSearchToLDIF(TLDAPHandle LD, const std::string& Base, const std::string& Filter, TLDAPMessage& Res) {
    return Search(LD, Base, 2, Filter, {}, 0, Res, false);
}

int LDAPSearchToLDIFSync(TLDAPHandle LD, const std::string& Base, int Scope, const std::string& Filter,
                         const std::vector<std::string>& Attrs, int AttrsOnly, TLDAPMessage& Res) {
    return Search(LD, Base, Scope, Filter, Attrs, AttrsOnly, Res, true);
}

int LDAPAddEntry(TLDAPHandle LD, const std::string& DN, PLDAPMod* Mods) {
    const int rc = D().ldap_add_s(LD, DN, Mods);
    Log("ldap_add_s: " + LDAPErrorText(rc) + ", DN='" + DN + "'");
    return rc;
}

int LDAPModifyEntry(TLDAPHandle LD, const std::string& DN, PLDAPMod* Mods) {
    const int rc = D().ldap_modify_s(LD, DN, Mods);
    Log("ldap_modify_s: " + LDAPErrorText(rc) + ", DN='" + DN + "'");
    return rc;
}

int LDAPDeleteEntry(TLDAPHandle LD, const std::string& DN) {
    const int rc = D().ldap_delete_s(LD, DN);
    Log("ldap_delete_s: " + LDAPErrorText(rc) + ", DN='" + DN + "'");
    return rc;
}

// NewRDN is just the new first part of the name, such as "cn=new", not a full DN; the entry stays
// under its parent. The 1 has the old naming value removed from the entry.
bool LDAPRenameEntry(TLDAPHandle LD, const std::string& OldDN, const std::string& NewRDN) {
    const int rc = D().ldap_rename_s(LD, OldDN, NewRDN, nullptr, 1);
    Log("ldap_dorename: " + LDAPErrorText(rc) + ", OrigDN='" + OldDN + "', NewDN='" + NewRDN + "' ");
    return rc == 0;
}

namespace {

// One attribute being built; the pointer arrays point into the strings
// (kept in place by reserving before they are filled).
struct TLDAPAttrib {
    int mod_op = 0;
    std::string mod_type;
    std::vector<std::string> mod_vals;
    std::vector<char*> mod_strvals;
    std::vector<BerVal> mod_berval;
    std::vector<BerVal*> mod_bvals;
};

// Declared ahead because it and ApplyLDIF call each other.
void CreateLDAPParentEntries(TLDAPHandle LD, const std::string& DN);

// Parses LDIF text for one entry into a modification list and sends it as an add or a modify. DN
// comes from the argument, and a "dn" line in the text is skipped. CreateParents matters only for
// an add. Returns the code of the last add or modify sent.
int ApplyLDIF(TLDAPHandle LD, const std::string& DN, const std::string& LDIF, bool CreateParents, bool Add) {
    const int baseOp = Add ? LDAP_MOD_ADD_OP : LDAP_MOD_REPLACE_OP;
    std::vector<std::string> lines;
    // Splits at LF and leaves any CR at the line's end. Text ending in LF gives an empty last
    // line, which the size test below passes over.
    for (size_t from = 0;;) {
        const size_t lf = LDIF.find('\n', from);
        lines.push_back(LDIF.substr(from, lf == std::string::npos ? std::string::npos : lf - from));
        if (lf == std::string::npos) break;
        from = lf + 1;
    }
    std::vector<TLDAPAttrib> attrs;
    std::string logText, previous;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t colon = line.find(':');
        if (line.size() < 2 || colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        // Skips the colon and the one character after it: in "cn: Ann" the colon is at 2, so the
        // value starts at 4. A line ending at its colon has an empty value. Trailing blanks and
        // the CR are cut before continuation lines are joined, else the CR would end up inside the
        // value.
        std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
        while (!value.empty() && static_cast<unsigned char>(value.back()) <= 32) value.pop_back();
        // A line starting with a blank or tab continues the value, less that first character: "cn:
        // An" and " na" give "Anna". This comes before the name is tested, so the rest of a folded
        // "dn" is used up too and not read as an attribute, and before decoding, which needs the
        // whole Base64 text.
        while (i + 1 < lines.size() && !lines[i + 1].empty() && (lines[i + 1][0] == ' ' || lines[i + 1][0] == '\t'))
            value += lines[++i].substr(1);
        int op = baseOp;
        if (colon + 1 < line.size() && line[colon + 1] == ':') {
            // "::" and ":::": the value after the second (or third) colon.
            const bool binary = colon + 2 < line.size() && line[colon + 2] == ':';
            // Marks the value for the BerVal form, which carries a length, instead of the plain
            // string form.
            if (binary) op += LDAP_MOD_BINARY;
            value = Base64Decode(value);
        }
        if (IsBinaryLDAPAttribute(name)) value = Base64Decode(value);
        // A name holding NUL would reach the library cut short (as another name).
        if (name.empty() || name == "dn" || name.find('\0') != std::string::npos) continue;
        // Consecutive lines of one name become the values of one modification, so a modify
        // replaces the attribute with all of them together. The same name coming back after
        // another one starts a new modification.
        if (attrs.empty() || name != previous) {
            attrs.emplace_back();
            attrs.back().mod_type = name;
        }
        previous = name;
        // The operation belongs to the whole attribute, so the last of its lines decides which
        // form all its values are sent in.
        attrs.back().mod_op = op;
        attrs.back().mod_vals.push_back(value);
        if (!logText.empty()) logText += ",";
        // Passwords never reach the log.
        logText += name + ": " + (IsPasswordAttribute(name) ? std::string("*") : value);
    }
    // Sized once, so the addresses put into list below stay valid until the call. attrs does not
    // grow any more either, which lets pointers into its strings be taken from here on.
    std::vector<TLDAPMod> mods(attrs.size());
    LDAPAttrs list;
    for (size_t k = 0; k < attrs.size(); ++k) {
        TLDAPAttrib& a = attrs[k];
        for (std::string& v : a.mod_vals) {
            a.mod_strvals.push_back(v.data());
            a.mod_berval.push_back(BerVal{static_cast<unsigned long>(v.size()), v.data()});
        }
        a.mod_strvals.push_back(nullptr);
        // A loop of its own, after mod_berval is complete: taking the addresses while it still
        // grew would leave pointers to moved elements.
        for (BerVal& b : a.mod_berval) a.mod_bvals.push_back(&b);
        a.mod_bvals.push_back(nullptr);
        mods[k].mod_op = a.mod_op;
        mods[k].mod_type = a.mod_type.data();
        // mod_vals is read by the library as one or the other array type depending on the flag in
        // mod_op, so the choice here must follow that same flag. Both arrays end with a null
        // pointer.
        mods[k].mod_vals = (a.mod_op & LDAP_MOD_BINARY) ? static_cast<void*>(a.mod_bvals.data())
                                                        : static_cast<void*>(a.mod_strvals.data());
        list.push_back(&mods[k]);
    }
    list.push_back(nullptr);
    int rc;
    if (Add) {
        rc = LDAPAddEntry(LD, DN, list.data());
        // For an add this code means the entry above DN is missing. The parents are made and the
        // same list is sent once more; the second result is the one returned, whether or not the
        // parents could be made.
        if (rc == LDAP_NO_SUCH_OBJECT_CODE && CreateParents) {
            CreateLDAPParentEntries(LD, DN);
            rc = LDAPAddEntry(LD, DN, list.data());
        }
    } else {
        rc = LDAPModifyEntry(LD, DN, list.data());
    }
    Log("attributes: " + logText);
    return rc;
}

// Adds the entries of the DN's dc= chain, topmost first. For "cn=a,dc=example,dc=com" it adds
// "dc=com", then "dc=example,dc=com". Without a "dc=" it does nothing. Results are not checked: a
// parent that exists already just fails to be added, and the caller's retry shows the outcome.
void CreateLDAPParentEntries(TLDAPHandle LD, const std::string& DN) {
    std::string lower = DN;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // Lowering ASCII letters keeps the length, so the position found in lower is valid in DN,
    // whose own spelling is used from here on.
    const size_t at = lower.find("dc=");
    if (at == std::string::npos) return;
    std::vector<std::string> parts;
    const std::string rest = DN.substr(at);
    for (size_t from = 0;;) {
        const size_t comma = rest.find(',', from);
        std::string part(TrimView(std::string_view(rest).substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
        if (!part.empty()) parts.push_back(part);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    std::string built;
    // Goes from the last part to the first, putting each in front of what is built, because a
    // server takes an entry only when its parent exists. The test with k-- stops after index 0
    // without the unsigned k being used below zero.
    for (size_t k = parts.size(); k-- > 0;) {
        built = built.empty() ? parts[k] : parts[k] + "," + built;
        const size_t eq = parts[k].find('=');
        // For "dc=example" eq is 2 and the value "example". A part without "=" gives npos, and
        // npos + 1 wraps to 0, so the whole part is the value.
        const std::string value = parts[k].substr(eq + 1);
        // The two objectClass lines stand together, so they become two values of one attribute.
        // CreateParents is false here, which keeps a missing parent from starting this function
        // again.
        ApplyLDIF(LD, built,
                  "objectClass: dcObject\r\nobjectClass: organization\r\n" + LDIFAttributeLine("dc", value) +
                      "\r\ndescription: root\r\no: Organization",
                  false, true);
    }
}

}  // namespace

// Add true creates the entry DN; false replaces the listed attributes of an existing one. Returns
// the LDAP result code, 0 for success.
int LDIFToAttributeList(TLDAPHandle LD, const std::string& DN, const std::string& LDIF, bool CreateParents,
                        bool Add) {
    return ApplyLDIF(LD, DN, LDIF, CreateParents, Add);
}

}  // namespace corvane
