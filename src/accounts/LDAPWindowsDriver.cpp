// The driver over the Windows LDAP library's wide entry points. The library
// does not exist on this platform, so in a running server this driver fails
// to load and the OpenLDAP one serves; it loads where a library exporting
// the entry points is named in its place.
#include <cstring>
#include <deque>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "accounts/LDAPUnit.h"
#include "accounts/WindowsLDAPApi.h"
#include "lib/StringEncodings.h"
#include "platform/Modules.h"

namespace corvane {

namespace {

// The entry points, in the library's order, typed from their declarations.
struct TWindowsLDAPApi {
// A slot has the pointer type of the declaration it is named after, so calls through it are
// checked against that signature. It stays null until the driver's constructor binds it.
#define CORVANE_WLDAP_ENTRY(name) decltype(&wldap::name) name = nullptr;
    CORVANE_WLDAP_ENTRY(ldap_initW)
    CORVANE_WLDAP_ENTRY(ldap_sslinitW)
    CORVANE_WLDAP_ENTRY(ldap_set_optionW)
    CORVANE_WLDAP_ENTRY(ldap_get_optionW)
    CORVANE_WLDAP_ENTRY(ldap_bindW)
    CORVANE_WLDAP_ENTRY(ldap_bind_sW)
    CORVANE_WLDAP_ENTRY(ldap_unbind)
    CORVANE_WLDAP_ENTRY(ldap_unbind_s)
    CORVANE_WLDAP_ENTRY(ldap_addW)
    CORVANE_WLDAP_ENTRY(ldap_add_sW)
    CORVANE_WLDAP_ENTRY(ldap_modifyW)
    CORVANE_WLDAP_ENTRY(ldap_modify_sW)
    CORVANE_WLDAP_ENTRY(ldap_deleteW)
    CORVANE_WLDAP_ENTRY(ldap_delete_sW)
    CORVANE_WLDAP_ENTRY(ldap_searchW)
    CORVANE_WLDAP_ENTRY(ldap_search_sW)
    CORVANE_WLDAP_ENTRY(ldap_rename_ext_sW)
    CORVANE_WLDAP_ENTRY(ldap_search_extW)
    CORVANE_WLDAP_ENTRY(ldap_search_ext_sW)
    CORVANE_WLDAP_ENTRY(ldap_count_entries)
    CORVANE_WLDAP_ENTRY(ldap_count_references)
    CORVANE_WLDAP_ENTRY(ldap_first_entry)
    CORVANE_WLDAP_ENTRY(ldap_next_entry)
    CORVANE_WLDAP_ENTRY(ldap_first_attributeW)
    CORVANE_WLDAP_ENTRY(ldap_next_attributeW)
    CORVANE_WLDAP_ENTRY(ldap_get_dnW)
    CORVANE_WLDAP_ENTRY(ldap_get_valuesW)
    CORVANE_WLDAP_ENTRY(ldap_get_values_lenW)
    CORVANE_WLDAP_ENTRY(ldap_msgfree)
    CORVANE_WLDAP_ENTRY(ldap_memfreeW)
    CORVANE_WLDAP_ENTRY(ldap_value_freeW)
    CORVANE_WLDAP_ENTRY(ldap_value_free_len)
    CORVANE_WLDAP_ENTRY(ber_free)
    CORVANE_WLDAP_ENTRY(ber_bvfree)
    CORVANE_WLDAP_ENTRY(ldap_result)
    CORVANE_WLDAP_ENTRY(ldap_result2error)
    CORVANE_WLDAP_ENTRY(ldap_err2stringW)
    CORVANE_WLDAP_ENTRY(ldap_parse_resultW)
    CORVANE_WLDAP_ENTRY(ldap_create_page_controlW)
    CORVANE_WLDAP_ENTRY(ldap_parse_page_controlW)
    CORVANE_WLDAP_ENTRY(ldap_control_freeW)
    CORVANE_WLDAP_ENTRY(ldap_controls_freeW)
#undef CORVANE_WLDAP_ENTRY
};

// A UTF-16 copy of a text that stays put while the call that uses it runs.
class TWideText {
public:
    // The object owns the converted text. Used as a temporary in an argument list, it lives until
    // the end of the full call expression, so the pointer from get() is good for that call but
    // must not be kept.
    explicit TWideText(std::string_view Text) : FText(UTF8ToWide(Text)) {}
    // Never nil: an empty text is an empty string.
    char16_t* get() { return FText.data(); }

private:
    std::u16string FText;
};

// The wide copy of a modification list: names and text values in UTF-16,
// binary values in the library's value records over the same bytes. The
// helpers build one 8-bit list for either driver and this driver makes the
// wide copy, rather than the helpers keeping a second, wide form.
class TWideMods {
public:
    // Builds the wide records in one pass. A text replace of one attribute with two values makes
    // one entry in FMods, three in FTexts (the name and both values) and one pointer array of
    // three, the last nil. The pointers refer to this object's own members, so a copy of it would
    // still point into the original.
    explicit TWideMods(PLDAPMod* Mods) {
        // A nil list is accepted and gives a list holding only the terminator.
        for (PLDAPMod* m = Mods; m && *m; ++m) {
            const TLDAPMod& src = **m;
            wldap::LDAPModW& dst = FMods.emplace_back();
            // The operation keeps its binary flag, which tells the library which member of the
            // value union is set below.
            dst.mod_op = static_cast<uint32_t>(src.mod_op);
            dst.mod_type = FTexts.emplace_back(UTF8ToWide(src.mod_type ? src.mod_type : "")).data();
            if (src.mod_op & LDAP_MOD_BINARY) {
                std::vector<wldap::berval*>& ptrs = FValuePointers.emplace_back();
                // Only the records are new: bv_val still points at the caller's bytes, so the
                // caller's list must outlive the library call. The length narrows to 32 bits.
                for (BerVal** v = static_cast<BerVal**>(src.mod_vals); v && *v; ++v)
                    ptrs.push_back(&FValues.emplace_back(
                        wldap::berval{static_cast<uint32_t>((*v)->bv_len), (*v)->bv_val}));
                // The terminator goes in before data() is taken, because a push_back may move the
                // array. Nothing is added to this array afterwards.
                ptrs.push_back(nullptr);
                dst.mod_vals.modv_bvals = ptrs.data();
            } else {
                std::vector<char16_t*>& ptrs = FTextPointers.emplace_back();
                // A nil mod_vals leaves just the terminator, so an operation without values passes
                // an empty array and not a nil one.
                for (char** v = static_cast<char**>(src.mod_vals); v && *v; ++v)
                    ptrs.push_back(FTexts.emplace_back(UTF8ToWide(*v)).data());
                ptrs.push_back(nullptr);
                dst.mod_vals.modv_strvals = ptrs.data();
            }
        }
        // The list handed to the library is a vector of pointers into FMods. Its own address is
        // given out by get() only once it is complete.
        for (wldap::LDAPModW& m : FMods) FList.push_back(&m);
        FList.push_back(nullptr);
    }
    wldap::LDAPModW** get() { return FList.data(); }

private:
    // Deques, so what the pointers name never moves as more is added.
    std::deque<std::u16string> FTexts;
    std::deque<wldap::berval> FValues;
    // One finished pointer array for each text modification. Growing the deque at its end leaves
    // the arrays already named by mod_vals in place.
    std::deque<std::vector<char16_t*>> FTextPointers;
    std::deque<std::vector<wldap::berval*>> FValuePointers;
    std::deque<wldap::LDAPModW> FMods;
    std::vector<wldap::LDAPModW*> FList;
};

}  // namespace

// Every text goes in as UTF-16 and comes back as UTF-8; the library's
// buffers are released as soon as their text is copied. The asynchronous,
// extended-search, result-parsing and paging entry points are bound (a
// library without the required ones does not load) but offered as no
// operation, as with OpenLDAP: nothing calls them.
class TWindowsDLLLDAPDriver : public TLDAPDriver {
public:
    // Loads the library and binds the whole table. An object exists only when each required entry
    // point was found, which is why the methods call those slots without testing them.
    explicit TWindowsDLLLDAPDriver(const std::string& LibraryName) {
        FAPIH = LoadLibrary(LibraryName);
        if (!FAPIH) throw std::runtime_error("Cannot load library: " + LibraryName);
        bool all = true;
        // Looks up one export and stores it, even when it is nil. A missing required name only
        // clears the flag, and the failure is raised once after all the lookups.
        auto bind = [&](auto& Slot, const char* Name, bool Required) {
            void* p = GetProcAddress(FAPIH, Name);
            Slot = reinterpret_cast<std::remove_reference_t<decltype(Slot)>>(p);
            if (!p && Required) all = false;
        };
// Slot and export name come from the same token, so they cannot drift apart. The second argument
// says whether the driver can do without the entry point.
#define CORVANE_WLDAP_BIND(name, required) bind(A.name, #name, required);
        // The optional ones are the SSL open and the four page-control calls. Their slots may stay
        // nil in a loaded driver, and IsSSLSupported and IsPagingSupported answer from them.
        CORVANE_WLDAP_BIND(ldap_initW, true)
        CORVANE_WLDAP_BIND(ldap_sslinitW, false)
        CORVANE_WLDAP_BIND(ldap_set_optionW, true)
        CORVANE_WLDAP_BIND(ldap_get_optionW, true)
        CORVANE_WLDAP_BIND(ldap_bindW, true)
        CORVANE_WLDAP_BIND(ldap_bind_sW, true)
        CORVANE_WLDAP_BIND(ldap_unbind, true)
        CORVANE_WLDAP_BIND(ldap_unbind_s, true)
        CORVANE_WLDAP_BIND(ldap_addW, true)
        CORVANE_WLDAP_BIND(ldap_add_sW, true)
        CORVANE_WLDAP_BIND(ldap_modifyW, true)
        CORVANE_WLDAP_BIND(ldap_modify_sW, true)
        CORVANE_WLDAP_BIND(ldap_deleteW, true)
        CORVANE_WLDAP_BIND(ldap_delete_sW, true)
        CORVANE_WLDAP_BIND(ldap_searchW, true)
        CORVANE_WLDAP_BIND(ldap_search_sW, true)
        CORVANE_WLDAP_BIND(ldap_rename_ext_sW, true)
        CORVANE_WLDAP_BIND(ldap_search_extW, true)
        CORVANE_WLDAP_BIND(ldap_search_ext_sW, true)
        CORVANE_WLDAP_BIND(ldap_count_entries, true)
        CORVANE_WLDAP_BIND(ldap_count_references, true)
        CORVANE_WLDAP_BIND(ldap_first_entry, true)
        CORVANE_WLDAP_BIND(ldap_next_entry, true)
        CORVANE_WLDAP_BIND(ldap_first_attributeW, true)
        CORVANE_WLDAP_BIND(ldap_next_attributeW, true)
        CORVANE_WLDAP_BIND(ldap_get_dnW, true)
        CORVANE_WLDAP_BIND(ldap_get_valuesW, true)
        CORVANE_WLDAP_BIND(ldap_get_values_lenW, true)
        CORVANE_WLDAP_BIND(ldap_msgfree, true)
        CORVANE_WLDAP_BIND(ldap_memfreeW, true)
        CORVANE_WLDAP_BIND(ldap_value_freeW, true)
        CORVANE_WLDAP_BIND(ldap_value_free_len, true)
        CORVANE_WLDAP_BIND(ber_free, true)
        CORVANE_WLDAP_BIND(ber_bvfree, true)
        CORVANE_WLDAP_BIND(ldap_result, true)
        CORVANE_WLDAP_BIND(ldap_result2error, true)
        CORVANE_WLDAP_BIND(ldap_err2stringW, true)
        CORVANE_WLDAP_BIND(ldap_parse_resultW, true)
        CORVANE_WLDAP_BIND(ldap_create_page_controlW, false)
        CORVANE_WLDAP_BIND(ldap_parse_page_controlW, false)
        CORVANE_WLDAP_BIND(ldap_control_freeW, false)
        CORVANE_WLDAP_BIND(ldap_controls_freeW, false)
#undef CORVANE_WLDAP_BIND
        if (!all) {
            // The destructor does not run for an object whose constructor throws, so the library
            // has to be released here.
            FreeLibrary(FAPIH);
            throw std::runtime_error("LDAP: failed to load all needed functions");
        }
    }
    // The slots point into the library, so connections, messages and BER elements obtained through
    // this driver must be released before it is destroyed.
    ~TWindowsDLLLDAPDriver() override { FreeLibrary(FAPIH); }

    TLDAPHandle ldap_init(const std::string& Host, int Port) override {
        return A.ldap_initW(TWideText(Host).get(), static_cast<uint32_t>(Port));
    }
    // The library opens no URL.
    int ldap_inititalize(TLDAPHandle&, const std::string&) override { return -1; }
    TLDAPHandle ldap_sslinit(const std::string& Host, int Port, int Secure) override {
        // The one connection call that depends on an optional slot, so it is tested before use.
        // nullptr reads to the caller like a failed open.
        if (!A.ldap_sslinitW) return nullptr;
        return A.ldap_sslinitW(TWideText(Host).get(), static_cast<uint32_t>(Port), Secure);
    }
    int ldap_set_option(TLDAPHandle LD, int Option, const void* Value) override {
        // The client time-outs are OpenLDAP's options; this library takes
        // its connect time-out as an argument of a call the driver does not
        // bind, so they are not passed on (they would name other options).
        if (Option == LDAP_OPT_TIMEOUT_OPTION || Option == LDAP_OPT_NETWORK_TIMEOUT_OPTION)
            return WindowsParamError;
        // Value goes through untouched, so it must point at what the library expects for that
        // option, in its own integer widths.
        return static_cast<int>(A.ldap_set_optionW(Conn(LD), Option, Value));
    }
    int ldap_get_option(TLDAPHandle LD, int Option, void* Value) override {
        return static_cast<int>(A.ldap_get_optionW(Conn(LD), Option, Value));
    }
    // Method is passed on as it is, for example 128 for a simple bind. An NTLM bind needs another
    // form of credentials and goes through bind_ntlm.
    int ldap_bind_s(TLDAPHandle LD, const std::string& Who, const std::string& Cred, int Method) override {
        return static_cast<int>(
            A.ldap_bind_sW(Conn(LD), TWideText(Who).get(), TWideText(Cred).get(), static_cast<uint32_t>(Method)));
    }
    int ldap_unbind_s(TLDAPHandle LD) override { return static_cast<int>(A.ldap_unbind_s(Conn(LD))); }
    int ldap_add_s(TLDAPHandle LD, const std::string& DN, PLDAPMod* Mods) override {
        // A named local, so the records, texts and pointer arrays all live until the library has
        // returned.
        TWideMods mods(Mods);
        return static_cast<int>(A.ldap_add_sW(Conn(LD), TWideText(DN).get(), mods.get()));
    }
    int ldap_modify_s(TLDAPHandle LD, const std::string& DN, PLDAPMod* Mods) override {
        TWideMods mods(Mods);
        return static_cast<int>(A.ldap_modify_sW(Conn(LD), TWideText(DN).get(), mods.get()));
    }
    int ldap_delete_s(TLDAPHandle LD, const std::string& DN) override {
        return static_cast<int>(A.ldap_delete_sW(Conn(LD), TWideText(DN).get()));
    }
    int ldap_search_s(TLDAPHandle LD, const std::string& Base, int Scope, const std::string& Filter,
                      const std::vector<std::string>& Attrs, int AttrsOnly, TLDAPMessage& Res) override {
        // An empty list holds only the terminator: all user attributes.
        std::vector<std::u16string> wide;
        // All texts are converted before any pointer is taken. A short string keeps its characters
        // inside the string object, so a vector that regrew later would leave earlier pointers
        // dangling.
        wide.reserve(Attrs.size());
        for (const std::string& a : Attrs) wide.push_back(UTF8ToWide(a));
        std::vector<char16_t*> names;
        for (std::u16string& w : wide) names.push_back(w.data());
        // The library finds the end of the list by this nil: two attribute names make an array of
        // three.
        names.push_back(nullptr);
        wldap::LDAPMessage* res = nullptr;
        const uint32_t rc = A.ldap_search_sW(Conn(LD), TWideText(Base).get(), static_cast<uint32_t>(Scope),
                                             TWideText(Filter).get(), names.data(),
                                             static_cast<uint32_t>(AttrsOnly), &res);
        // Stored whatever the result code, so Res never keeps an old value. A message that is not
        // nil is released by the caller with ldap_msgfree.
        Res = res;
        return static_cast<int>(rc);
    }
    int ldap_rename_s(TLDAPHandle LD, const std::string& DN, const std::string& NewRDN, const char* NewParent,
                      int DeleteOldRDN) override {
        // Held in a local because the argument below may be nil. No new parent must reach the
        // library as nil, while an empty text is passed as an empty string, which is a different
        // request.
        std::u16string parent;
        if (NewParent) parent = UTF8ToWide(NewParent);
        // The two last arguments are the server and client controls, of which none are sent.
        return static_cast<int>(A.ldap_rename_ext_sW(Conn(LD), TWideText(DN).get(), TWideText(NewRDN).get(),
                                                     NewParent ? parent.data() : nullptr, DeleteOldRDN, nullptr,
                                                     nullptr));
    }
    int ldap_count_entries(TLDAPHandle LD, TLDAPMessage Res) override {
        return static_cast<int>(A.ldap_count_entries(Conn(LD), Msg(Res)));
    }
    // Entries are part of the result message and are not released one by one. They stay valid
    // until ldap_msgfree is called on Res.
    TLDAPMessage ldap_first_entry(TLDAPHandle LD, TLDAPMessage Res) override {
        return A.ldap_first_entry(Conn(LD), Msg(Res));
    }
    TLDAPMessage ldap_next_entry(TLDAPHandle LD, TLDAPMessage Entry) override {
        return A.ldap_next_entry(Conn(LD), Msg(Entry));
    }
    // Starts an attribute walk. Ber carries the position: the caller passes it to
    // ldap_next_attribute until Name comes back empty, then releases it with ber_free.
    void ldap_first_attribute(TLDAPHandle LD, TLDAPMessage Entry, std::string& Name, TLDAPBer& Ber) override {
        wldap::BerElement* ber = nullptr;
        TakeText(A.ldap_first_attributeW(Conn(LD), Msg(Entry), &ber), Name);
        Ber = ber;
    }
    void ldap_next_attribute(TLDAPHandle LD, TLDAPMessage Entry, std::string& Name, TLDAPBer Ber) override {
        TakeText(A.ldap_next_attributeW(Conn(LD), Msg(Entry), static_cast<wldap::BerElement*>(Ber)), Name);
    }
    void ldap_get_dn(TLDAPHandle LD, TLDAPMessage Entry, std::string& DN) override {
        TakeText(A.ldap_get_dnW(Conn(LD), Msg(Entry)), DN);
    }
    // Reads the values as text ending at a zero character, so a value with embedded zeros needs
    // ldap_get_values_len. An attribute without values gives an empty list.
    void ldap_get_values(TLDAPHandle LD, TLDAPMessage Entry, const std::string& Attr,
                         std::vector<std::string>& Values) override {
        Values.clear();
        char16_t** vals = A.ldap_get_valuesW(Conn(LD), Msg(Entry), TWideText(Attr).get());
        for (char16_t** v = vals; v && *v; ++v) Values.push_back(WideToUTF8(*v));
        // Released also when nil, as the library expects.
        A.ldap_value_freeW(vals);
    }
    // The library's records hold 32-bit lengths; the caller gets the
    // values copied into one block of this platform's records, released
    // by ldap_value_free_len below. The library's array is released here.
    BerVal** ldap_get_values_len(TLDAPHandle LD, TLDAPMessage Entry, const std::string& Attr) override {
        wldap::berval** vals = A.ldap_get_values_lenW(Conn(LD), Msg(Entry), TWideText(Attr).get());
        if (!vals) return nullptr;
        size_t count = 0, bytes = 0;
        // A first pass counts the values and adds up their lengths, so that a single allocation
        // can hold everything.
        for (wldap::berval** v = vals; *v; ++v, ++count) bytes += (*v)->bv_len;
        // The block holds the pointers with their nil, then the records, then the bytes. With
        // 8-byte pointers and 16-byte records, values of 3 and 5 bytes give a head of 3 * 8 + 2 *
        // 16 = 56 and a block of 64; the data starts at offsets 56 and 59.
        const size_t head = (count + 1) * sizeof(BerVal*) + count * sizeof(BerVal);
        char* block = new char[head + bytes];
        auto** ptrs = reinterpret_cast<BerVal**>(block);
        auto* recs = reinterpret_cast<BerVal*>(block + (count + 1) * sizeof(BerVal*));
        char* data = block + head;
        for (size_t k = 0; k < count; ++k) {
            const uint32_t len = vals[k]->bv_len;
            // An empty value may come with a nil pointer, which memcpy must not be given even for
            // zero bytes. Values get no terminator, so readers have to go by bv_len.
            if (len) std::memcpy(data, vals[k]->bv_val, len);
            recs[k] = BerVal{len, data};
            ptrs[k] = &recs[k];
            data += len;
        }
        ptrs[count] = nullptr;
        // Released only now, since the loop above was still reading from the library's array.
        A.ldap_value_free_len(vals);
        return ptrs;
    }
    int ldap_msgfree(TLDAPMessage Res) override { return static_cast<int>(A.ldap_msgfree(Msg(Res))); }
    // Takes only arrays made by ldap_get_values_len above: the array pointer is the start of the
    // char block, so one delete[] frees pointers, records and bytes. nullptr does nothing.
    void ldap_value_free_len(BerVal** Values) override { delete[] reinterpret_cast<char*>(Values); }
    void ber_free(TLDAPBer Ber, int FreeBuf) override { A.ber_free(static_cast<wldap::BerElement*>(Ber), FreeBuf); }
    // Only for values the library made; its records are its own layout.
    void ber_bvfree(BerVal* Value) override { A.ber_bvfree(reinterpret_cast<wldap::berval*>(Value)); }
    std::string ldap_err2string(int Code) override {
        // The text is the library's own static string, so unlike names and DNs it is not passed to
        // ldap_memfreeW.
        const char16_t* s = A.ldap_err2stringW(static_cast<uint32_t>(Code));
        return s ? WideToUTF8(s) : std::string();
    }
    int bind_ntlm(TLDAPHandle LD, const std::string& User, const std::string& Domain,
                  const std::string& Password) override {
        // Named locals and not temporaries, because the identity record keeps raw pointers to
        // these texts until the bind below has returned.
        TWideText user(User), domain(Domain), password(Password);
        wldap::SEC_WINNT_AUTH_IDENTITY_W identity;
        std::memset(&identity, 0, sizeof(identity));
        identity.User = user.get();
        // Lengths count UTF-16 units without the terminator, so "bob" gives 3.
        identity.UserLength = static_cast<uint32_t>(std::char_traits<char16_t>::length(user.get()));
        identity.Domain = domain.get();
        identity.DomainLength = static_cast<uint32_t>(std::char_traits<char16_t>::length(domain.get()));
        identity.Password = password.get();
        identity.PasswordLength = static_cast<uint32_t>(std::char_traits<char16_t>::length(password.get()));
        identity.Flags = wldap::SEC_WINNT_AUTH_IDENTITY_UNICODE;
        // For this method the library takes the identity record in place of the credential text,
        // hence the cast, and no bind name.
        return static_cast<int>(
            A.ldap_bind_sW(Conn(LD), nullptr, reinterpret_cast<char16_t*>(&identity), wldap::AUTH_NTLM));
    }
    bool IsSSLSupported() override { return A.ldap_sslinitW != nullptr; }
    // Matches ldap_inititalize above, which answers -1.
    bool IsLDAPInitalizeSupported() override { return false; }
    bool IsNTLMSupported() override { return true; }
    // All four are optional when loading, so paging counts as present only when none of them is
    // nil.
    bool IsPagingSupported() override {
        return A.ldap_create_page_controlW && A.ldap_parse_page_controlW && A.ldap_control_freeW &&
               A.ldap_controls_freeW;
    }
    void SetOptReferrals(TLDAPHandle LD, bool On) override {
        // The option is passed by address as a 32-bit number, not as a bool.
        const uint32_t value = On ? 1 : 0;
        A.ldap_set_optionW(Conn(LD), wldap::OPT_REFERRALS, &value);
    }

private:
    // The library's answer to a bad parameter.
    static constexpr int WindowsParamError = 0x59;

    static wldap::LDAP* Conn(TLDAPHandle LD) { return static_cast<wldap::LDAP*>(LD); }
    static wldap::LDAPMessage* Msg(TLDAPMessage M) { return static_cast<wldap::LDAPMessage*>(M); }
    // Takes over a text the library allocated: copies it to UTF-8, then frees it, in that order.
    // Nil clears Out, which gives the attribute walk its empty name at the end.
    void TakeText(char16_t* Text, std::string& Out) {
        if (!Text) {
            Out.clear();
            return;
        }
        Out = WideToUTF8(Text);
        A.ldap_memfreeW(Text);
    }

    // Set first in the constructor and released by the destructor. Zero means the library was not
    // loaded.
    HMODULE FAPIH = 0;
    TWindowsLDAPApi A;
};

// Exceptions of the constructor pass through, so a caller gets either a fully bound driver or a
// std::runtime_error, never a null pointer.
std::unique_ptr<TLDAPDriver> CreateWindowsDLLLDAPDriver(const std::string& LibraryName) {
    return std::make_unique<TWindowsDLLLDAPDriver>(LibraryName);
}

}  // namespace corvane
