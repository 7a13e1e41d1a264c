#pragma once
// The entry points and records of the Windows LDAP library (wldap32) that
// the Windows driver binds, declared once here so the driver's table takes
// its types from these declarations and any library built to them (the
// tests build one) is checked against the same text.
//
// The declarations have C++ linkage inside this namespace and are never
// defined here: they only give types. A library that exports them defines
// the C names and checks each against these with decltype.
//
// Texts are UTF-16 (char16_t), counts and flags 32-bit unsigned as the
// library's ULONG; records take the natural layout of this platform.
#include <cstdint>

namespace corvane::wldap {

struct LDAP;          // a connection
struct LDAPMessage;   // a result message or one of its entries
struct BerElement;    // the state of an attribute walk

// The library's binary value: a 32-bit length, then the bytes.
struct berval {
    uint32_t bv_len;
    char* bv_val;
};

// One attribute modification; with mod_op holding LDAP_MOD_BVALUES (128)
// the values are berval pointers, else UTF-16 texts. Both arrays end with nil.
struct LDAPModW {
    uint32_t mod_op;
    char16_t* mod_type;
    union {
        char16_t** modv_strvals;
        berval** modv_bvals;
    } mod_vals;
};

struct LDAPControlW {
    char16_t* ldctl_oid;
    berval ldctl_value;
    uint8_t ldctl_iscritical;
};

// The library's time limit: two 32-bit fields.
struct l_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

// The identity an NTLM bind passes as its credential: user, domain and
// password with their lengths in characters, then the flags.
struct SEC_WINNT_AUTH_IDENTITY_W {
    char16_t* User;
    uint32_t UserLength;
    char16_t* Domain;
    uint32_t DomainLength;
    char16_t* Password;
    uint32_t PasswordLength;
    uint32_t Flags;
};

constexpr uint32_t SEC_WINNT_AUTH_IDENTITY_ANSI = 1;
constexpr uint32_t SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;
// Plain names: the OpenLDAP headers define the LDAP_ ones as macros.
constexpr uint32_t AUTH_NTLM = 0x1086;
constexpr int32_t OPT_REFERRALS = 8;

LDAP* ldap_initW(const char16_t* HostName, uint32_t PortNumber);
LDAP* ldap_sslinitW(char16_t* HostName, uint32_t PortNumber, int32_t secure);
uint32_t ldap_set_optionW(LDAP* ld, int32_t option, const void* invalue);
uint32_t ldap_get_optionW(LDAP* ld, int32_t option, void* outvalue);
uint32_t ldap_bindW(LDAP* ld, char16_t* dn, char16_t* cred, uint32_t method);
uint32_t ldap_bind_sW(LDAP* ld, char16_t* dn, char16_t* cred, uint32_t method);
uint32_t ldap_unbind(LDAP* ld);
uint32_t ldap_unbind_s(LDAP* ld);
uint32_t ldap_addW(LDAP* ld, char16_t* dn, LDAPModW* attrs[]);
uint32_t ldap_add_sW(LDAP* ld, char16_t* dn, LDAPModW* attrs[]);
uint32_t ldap_modifyW(LDAP* ld, char16_t* dn, LDAPModW* mods[]);
uint32_t ldap_modify_sW(LDAP* ld, char16_t* dn, LDAPModW* mods[]);
uint32_t ldap_deleteW(LDAP* ld, char16_t* dn);
uint32_t ldap_delete_sW(LDAP* ld, char16_t* dn);
uint32_t ldap_searchW(LDAP* ld, char16_t* base, uint32_t scope, char16_t* filter, char16_t* attrs[],
                      uint32_t attrsonly);
uint32_t ldap_search_sW(LDAP* ld, char16_t* base, uint32_t scope, char16_t* filter, char16_t* attrs[],
                        uint32_t attrsonly, LDAPMessage** res);
uint32_t ldap_rename_ext_sW(LDAP* ld, char16_t* dn, char16_t* NewRDN, char16_t* NewParent, int32_t DeleteOldRdn,
                            LDAPControlW** ServerControls, LDAPControlW** ClientControls);
uint32_t ldap_search_extW(LDAP* ld, char16_t* base, uint32_t scope, char16_t* filter, char16_t* attrs[],
                          uint32_t attrsonly, LDAPControlW** ServerControls, LDAPControlW** ClientControls,
                          uint32_t TimeLimit, uint32_t SizeLimit, uint32_t* MessageNumber);
uint32_t ldap_search_ext_sW(LDAP* ld, char16_t* base, uint32_t scope, char16_t* filter, char16_t* attrs[],
                            uint32_t attrsonly, LDAPControlW** ServerControls, LDAPControlW** ClientControls,
                            l_timeval* timeout, uint32_t SizeLimit, LDAPMessage** res);
uint32_t ldap_count_entries(LDAP* ld, LDAPMessage* res);
uint32_t ldap_count_references(LDAP* ld, LDAPMessage* res);
LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* res);
LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry);
char16_t* ldap_first_attributeW(LDAP* ld, LDAPMessage* entry, BerElement** ptr);
char16_t* ldap_next_attributeW(LDAP* ld, LDAPMessage* entry, BerElement* ptr);
char16_t* ldap_get_dnW(LDAP* ld, LDAPMessage* entry);
char16_t** ldap_get_valuesW(LDAP* ld, LDAPMessage* entry, char16_t* attr);
berval** ldap_get_values_lenW(LDAP* ld, LDAPMessage* Message, char16_t* attr);
uint32_t ldap_msgfree(LDAPMessage* res);
void ldap_memfreeW(char16_t* Block);
uint32_t ldap_value_freeW(char16_t** vals);
uint32_t ldap_value_free_len(berval** vals);
void ber_free(BerElement* pBerElement, int32_t fbuf);
void ber_bvfree(berval* bv);
uint32_t ldap_result(LDAP* ld, uint32_t msgid, uint32_t all, l_timeval* timeout, LDAPMessage** res);
uint32_t ldap_result2error(LDAP* ld, LDAPMessage* res, uint32_t freeit);
char16_t* ldap_err2stringW(uint32_t err);
uint32_t ldap_parse_resultW(LDAP* Connection, LDAPMessage* ResultMessage, uint32_t* ReturnCode,
                            char16_t** MatchedDNs, char16_t** ErrorMessage, char16_t*** Referrals,
                            LDAPControlW*** ServerControls, uint8_t Freeit);
uint32_t ldap_create_page_controlW(LDAP* ExternalHandle, uint32_t PageSize, berval* Cookie, uint8_t IsCritical,
                                   LDAPControlW** Control);
uint32_t ldap_parse_page_controlW(LDAP* ExternalHandle, LDAPControlW** ServerControls, uint32_t* TotalCount,
                                  berval** Cookie);
uint32_t ldap_control_freeW(LDAPControlW* Control);
uint32_t ldap_controls_freeW(LDAPControlW** Control);

}  // namespace corvane::wldap
