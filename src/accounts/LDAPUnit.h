#pragma once
// The LDAP client of the system: one process-wide driver over a client
// library bound at run time, and the helpers every directory conversation
// goes through (connect, bind, search to LDIF, LDIF to an add or replace,
// rename, delete).
//
// The driver is abstract so the rest is written once against it. The
// OpenLDAP driver binds libldap and liblber by soname; the driver of the
// Windows LDAP library cannot load here, so the OpenLDAP one serves and NTLM
// binds are not offered.
//
// Texts are 8-bit strings holding UTF-8. Handles are the library's own,
// opaque here. The records below take the library's native layouts.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using TLDAPHandle = void*;    // a connection (LDAP*)
using TLDAPMessage = void*;   // a result message or an entry (LDAPMessage*)
using TLDAPBer = void*;       // the BER element of an attribute walk

// struct berval
struct BerVal {
    unsigned long bv_len;
    char* bv_val;
};

// LDAPMod; mod_vals holds char** or, with the binary flag, BerVal**.
struct TLDAPMod {
    int mod_op;
    char* mod_type;
    void* mod_vals;
};
using PLDAPMod = TLDAPMod*;
using LDAPAttrs = std::vector<PLDAPMod>;  // nil-terminated

// struct timeval
struct TTimeVal {
    long tv_sec;
    long tv_usec;
};

// LDAPControl
struct TLDAPControl {
    char* ldctl_oid;
    BerVal ldctl_value;
    char ldctl_iscritical;
};

constexpr int LDAP_MOD_ADD_OP = 0;
constexpr int LDAP_MOD_REPLACE_OP = 2;
constexpr int LDAP_MOD_BINARY = 128;
constexpr int LDAP_AUTH_SIMPLE_METHOD = 128;
constexpr int LDAP_NO_SUCH_OBJECT_CODE = 32;
// The client time-out options of the connections.
constexpr int LDAP_OPT_TIMEOUT_OPTION = 0x5002;
constexpr int LDAP_OPT_NETWORK_TIMEOUT_OPTION = 0x5005;

using TOnLog = void (*)(const std::string& Msg);

// The synchronous operations the helpers use; the asynchronous, extended
// search, result-parsing and paging calls of the C interface are left out,
// since nothing here calls them.
class TLDAPDriver {
public:
    virtual ~TLDAPDriver() = default;
    TOnLog FOnLog = nullptr;

    virtual TLDAPHandle ldap_init(const std::string& Host, int Port) = 0;
    virtual int ldap_inititalize(TLDAPHandle& LD, const std::string& URL) = 0;
    virtual TLDAPHandle ldap_sslinit(const std::string& Host, int Port, int Secure) = 0;
    virtual int ldap_set_option(TLDAPHandle LD, int Option, const void* Value) = 0;
    virtual int ldap_get_option(TLDAPHandle LD, int Option, void* Value) = 0;
    virtual int ldap_bind_s(TLDAPHandle LD, const std::string& Who, const std::string& Cred, int Method) = 0;
    virtual int ldap_unbind_s(TLDAPHandle LD) = 0;
    virtual int ldap_add_s(TLDAPHandle LD, const std::string& DN, PLDAPMod* Mods) = 0;
    virtual int ldap_modify_s(TLDAPHandle LD, const std::string& DN, PLDAPMod* Mods) = 0;
    virtual int ldap_delete_s(TLDAPHandle LD, const std::string& DN) = 0;
    virtual int ldap_search_s(TLDAPHandle LD, const std::string& Base, int Scope, const std::string& Filter,
                              const std::vector<std::string>& Attrs, int AttrsOnly, TLDAPMessage& Res) = 0;
    // NewParent nullptr keeps the parent.
    virtual int ldap_rename_s(TLDAPHandle LD, const std::string& DN, const std::string& NewRDN,
                              const char* NewParent, int DeleteOldRDN) = 0;
    virtual int ldap_count_entries(TLDAPHandle LD, TLDAPMessage Res) = 0;
    virtual TLDAPMessage ldap_first_entry(TLDAPHandle LD, TLDAPMessage Res) = 0;
    virtual TLDAPMessage ldap_next_entry(TLDAPHandle LD, TLDAPMessage Entry) = 0;
    // Empty name when there is none.
    virtual void ldap_first_attribute(TLDAPHandle LD, TLDAPMessage Entry, std::string& Name, TLDAPBer& Ber) = 0;
    virtual void ldap_next_attribute(TLDAPHandle LD, TLDAPMessage Entry, std::string& Name, TLDAPBer Ber) = 0;
    virtual void ldap_get_dn(TLDAPHandle LD, TLDAPMessage Entry, std::string& DN) = 0;
    virtual void ldap_get_values(TLDAPHandle LD, TLDAPMessage Entry, const std::string& Attr,
                                 std::vector<std::string>& Values) = 0;
    // The library's nil-terminated array, freed with ldap_value_free_len.
    virtual BerVal** ldap_get_values_len(TLDAPHandle LD, TLDAPMessage Entry, const std::string& Attr) = 0;
    virtual int ldap_msgfree(TLDAPMessage Res) = 0;
    virtual void ldap_value_free_len(BerVal** Values) = 0;
    virtual void ber_free(TLDAPBer Ber, int FreeBuf) = 0;
    virtual void ber_bvfree(BerVal* Value) = 0;
    virtual std::string ldap_err2string(int Code) = 0;
    virtual int bind_ntlm(TLDAPHandle LD, const std::string& User, const std::string& Domain,
                          const std::string& Password) = 0;
    virtual bool IsSSLSupported() = 0;
    virtual bool IsLDAPInitalizeSupported() = 0;
    virtual bool IsNTLMSupported() = 0;
    virtual void SetOptReferrals(TLDAPHandle LD, bool On) = 0;
    // A connection over Socket, already connected to URL's server; the
    // library owns the socket once this answers 0 (ldap_unbind_s closes it).
    // Then TLS started on it. Both answer -1 where the library lacks them.
    virtual int ldap_init_fd(int32_t Socket, const std::string& URL, TLDAPHandle& LD) {
        (void)Socket, (void)URL, (void)LD;
        return -1;
    }
    virtual int ldap_install_tls(TLDAPHandle LD) {
        (void)LD;
        return -1;
    }
    virtual bool IsInitFdSupported() { return false; }
    // All four page-control entry points were found.
    virtual bool IsPagingSupported() { return false; }
};

// The global driver; nullptr until CreateLDAPDriver succeeds.
TLDAPDriver* LDAPDriver();
// True when the global driver exists afterwards. Only the call that creates
// it stores OnLog. Safe on any thread.
bool CreateLDAPDriver(TOnLog OnLog);
// Which driver is tried first; set to the kind made after a fall-back.
extern bool UseWindowsLDAP;

// Tests: the library names the drivers open (empty: the system's), and
// whether a made driver is dropped so the next call makes one anew.
void SetLDAPLibraryNames(std::string_view LDAPName, std::string_view LBERName);
void SetWindowsLDAPLibraryName(std::string_view Name);
void ResetLDAPDriverForTests();
// Tests: makes Driver the global driver (the unit keeps it).
void SetLDAPDriverForTests(TLDAPDriver* Driver);

// The driver of the Windows LDAP library LibraryName. Throws
// std::runtime_error when the library or a required entry point is missing.
std::unique_ptr<TLDAPDriver> CreateWindowsDLLLDAPDriver(const std::string& LibraryName);

// Client time-outs of every connection, in milliseconds: the network one
// bounds the connect (and an ldaps connection's TLS handshake), the
// operation one every synchronous call.
void SetLDAPTimeouts(int NetworkMs, int OperationMs);

// Helpers.
bool IsBinaryLDAPAttribute(std::string_view Name);
std::string LDAPScopeName(int Scope);
void ParseLDAPURL(std::string_view Server, uint16_t& Port, bool& Secure, std::string& Rest);
// Plain connections open lazily, at the first call. Secure ones open here
// when the library takes a socket of ours (ldap_init_fd), TLS handshake
// included, so nullptr also means the server could not be reached or the
// handshake failed or ran out the network time-out.
TLDAPHandle LDAPConnect(const std::string& Host, uint16_t Port, bool Secure);
int LDAPBind(TLDAPHandle LD, const std::string& Who, const std::string& Cred, int Method);
int LDAPBindNTLM(TLDAPHandle LD, const std::string& User, const std::string& Domain, const std::string& Password);
bool LDAPIsNTLMSupported();
void LDAPUnbind(TLDAPHandle LD);
void LDAPMsgFree(TLDAPMessage Res);
std::string LDAPErrorText(int Code);
int LDAPSearchToLDIF(TLDAPHandle LD, const std::string& Base, const std::string& Filter, TLDAPMessage& Res);
int LDAPSearchToLDIFSync(TLDAPHandle LD, const std::string& Base, int Scope, const std::string& Filter,
                         const std::vector<std::string>& Attrs, int AttrsOnly, TLDAPMessage& Res);
// Entries of Res from First (nullptr: the first) as LDIF, at most Limit (0: all).
void LDAPEntryToLDIF(TLDAPHandle LD, TLDAPMessage Res, int Limit, TLDAPMessage First, std::string& LDIF);
// One LDIF attribute line: "name: value", or "name:: " and Base64 when the
// value is no safe string (RFC 2849). No line end.
std::string LDIFAttributeLine(std::string_view Name, std::string_view Value);
int LDIFToAttributeList(TLDAPHandle LD, const std::string& DN, const std::string& LDIF, bool CreateParents,
                        bool Add);
int LDAPAddEntry(TLDAPHandle LD, const std::string& DN, PLDAPMod* Mods);
int LDAPModifyEntry(TLDAPHandle LD, const std::string& DN, PLDAPMod* Mods);
int LDAPDeleteEntry(TLDAPHandle LD, const std::string& DN);
bool LDAPRenameEntry(TLDAPHandle LD, const std::string& OldDN, const std::string& NewRDN);

}  // namespace corvane
