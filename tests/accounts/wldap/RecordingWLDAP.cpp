// A stand-in for the Windows LDAP library for the driver tests: it exports
// the library's wide entry points (typed by accounts/WindowsLDAPApi.h and
// checked against it below), writes every call with its arguments, decoded
// from UTF-16, into a journal, and answers from a fixed directory of two
// entries. Whatever it hands out is counted until its release call, so a
// test sees what the driver failed to release.
//
// Built whole, without its optional entry points (the secure open and the
// four page-control calls), and without one required entry point
// (ldap_rename_ext_sW).
//
// Binds: a simple bind passes with the password "secret", an NTLM bind with
// the password "right"; anything else answers 49. A search or delete whose
// base names "missing" answers 32 (the search with a message of no entries).
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <type_traits>
#include <vector>

#include "accounts/WindowsLDAPApi.h"

using namespace corvane::wldap;

// The namespace-qualified definition completes a type the API header has only declared. Apart from
// ldap_unbind_s, which deletes the object, the exports ignore the connection handle they are
// given.
struct corvane::wldap::LDAP {
    int32_t Id;
};

// A result (IsResult) or one of the fixed entries.
struct corvane::wldap::LDAPMessage {
    // Tells who owns the message: a result is allocated by ldap_search_sW and deleted by
    // ldap_msgfree, an entry lives in EntryMessages and must not be deleted.
    bool IsResult;
    // Position in Directory() for an entry. A result carries -1, so code that indexes the
    // directory must not be handed a result.
    int32_t Index;
    // For a result, the number of entries found; for an entry, the total that ldap_next_entry uses
    // to know where to stop.
    int32_t Count;
};

// Cursor of an attribute walk: which directory entry is walked and the index of the attribute to
// hand out next.
struct corvane::wldap::BerElement {
    int32_t Entry;
    size_t Next;
};

namespace {

struct TAttr {
    const char* Name;
    // Binary values are refused by ldap_get_valuesW and come out through ldap_get_values_lenW
    // only.
    bool Binary;
    std::vector<std::string> Values;  // UTF-8, or the raw bytes
};

struct TEntry {
    const char* DN;
    std::vector<TAttr> Attrs;
};

// The vector is built on first use and never changed afterwards, so references and pointers into
// it, such as those FindAttr returns, stay valid. Values holding a zero byte need the explicit
// length that objectGUID has, or the string would end at that byte. Each entry needs at least one
// attribute, because ldap_first_attributeW reads Attrs[0] unchecked.
const std::vector<TEntry>& Directory() {
    static const std::vector<TEntry> entries = {
        {"cn=Zoë Ünal,dc=example,dc=org",
         {{"cn", false, {"Zoë Ünal"}},
          {"description", false, {"eins\nzwei"}},
          {"objectGUID", true, {std::string("\x00\x01\xFE\xFF", 4)}},
          {"mail", false, {"zoe@example.org", "z@example.org"}}}},
        {"cn=日本 😀,dc=example,dc=org", {{"cn", false, {"日本 😀"}}}},
    };
    return entries;
}

// One message per directory entry, in the same order. Index and the count of 2 are written out by
// hand, so adding an entry to Directory() means extending this array and its counts too.
LDAPMessage EntryMessages[] = {{false, 0, 2}, {false, 1, 2}};

// Guards the journal, its copy, the live count and the next id. It is not recursive: J, Hold and
// Release take it themselves and must not be called while it is held.
std::mutex Lock;
std::string Journal;
std::string JournalCopy;
int32_t Live = 0;
int32_t NextId = 1;

// Appends one line under the lock, so lines from several threads do not mix.
void J(const std::string& Line) {
    std::lock_guard<std::mutex> g(Lock);
    Journal += Line + "\n";
}

void Hold() {
    std::lock_guard<std::mutex> g(Lock);
    ++Live;
}

void Release() {
    std::lock_guard<std::mutex> g(Lock);
    --Live;
}

// Decodes N UTF-16 units. A surrogate pair is joined first: D83D DE00 gives 0x10000 + (0x3D << 10)
// + 0x200 = 0x1F600, written as F0 9F 98 80. A surrogate without its partner is not rejected but
// written as a three-byte sequence, so it remains visible in the journal.
std::string Utf8(const char16_t* W, size_t N) {
    std::string out;
    for (size_t i = 0; i < N; ++i) {
        uint32_t c = W[i];
        // The i + 1 < N test keeps a high surrogate at the very end from reading past the text.
        // When the pair matches, the increment in the next statement consumes its second half.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < N && W[i + 1] >= 0xDC00 && W[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (W[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A text argument as UTF-8 with its length in UTF-16 units, or "nil".
std::string Text(const char16_t* W) {
    if (!W) return "nil";
    const size_t n = std::char_traits<char16_t>::length(W);
    return "'" + Utf8(W, n) + "'/" + std::to_string(n);
}

// Reverse of Utf8, used for the directory's own texts; it does not validate its input. The lead
// byte gives the number of continuation bytes, each of which adds six bits.
std::u16string Wide(const std::string& U) {
    std::u16string out;
    for (size_t i = 0; i < U.size();) {
        const auto b = static_cast<unsigned char>(U[i]);
        uint32_t c;
        int more;
        if (b < 0x80) c = b, more = 0;
        else if (b < 0xE0) c = b & 0x1F, more = 1;
        else if (b < 0xF0) c = b & 0x0F, more = 2;
        else c = b & 0x07, more = 3;
        ++i;
        // The size test ends a sequence cut off by the end of the string instead of reading beyond
        // it.
        for (; more > 0 && i < U.size(); --more, ++i) c = (c << 6) | (static_cast<unsigned char>(U[i]) & 0x3F);
        // Code points beyond 16 bits are split into a surrogate pair: 0x1F600 less 0x10000 is
        // 0xF600, whose upper part 0x3D gives D83D and whose low ten bits 0x200 give DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Returns a zero-terminated copy that counts as one live item. It is allocated with new[], so it
// has to come back through ldap_memfreeW, or as part of a list through ldap_value_freeW.
char16_t* NewWide(const std::string& U) {
    const std::u16string w = Wide(U);
    auto* out = new char16_t[w.size() + 1];
    std::memcpy(out, w.data(), w.size() * sizeof(char16_t));
    out[w.size()] = 0;
    Hold();
    return out;
}

std::string Hex(const char* P, uint32_t N) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint32_t i = 0; i < N; ++i) {
        // The cast to unsigned char matters where char is signed: a byte such as FE would
        // otherwise give a negative index. The bytes 00 01 FE FF come out as "0001feff".
        out += digits[static_cast<unsigned char>(P[i]) >> 4];
        out += digits[static_cast<unsigned char>(P[i]) & 15];
    }
    return out;
}

// Renders a null-terminated list of modifications; a null list gives an empty text. One with op 2
// and two values reads " [op=2 type='mail'/4 values='a'/1|'b'/1]".
std::string Mods(LDAPModW** Mods) {
    std::string out;
    for (LDAPModW** m = Mods; m && *m; ++m) {
        out += " [op=" + std::to_string((*m)->mod_op) + " type=" + Text((*m)->mod_type) + " values=";
        // This bit of mod_op says which member of mod_vals is filled: counted byte values, shown
        // in hex, or zero-terminated wide strings. Reading the other member would misinterpret the
        // pointers.
        if ((*m)->mod_op & 128) {
            for (berval** v = (*m)->mod_vals.modv_bvals; v && *v; ++v)
                out += (v == (*m)->mod_vals.modv_bvals ? "" : "|") + Hex((*v)->bv_val, (*v)->bv_len);
        } else {
            for (char16_t** v = (*m)->mod_vals.modv_strvals; v && *v; ++v)
                out += (v == (*m)->mod_vals.modv_strvals ? "" : "|") + Text(*v);
        }
        out += "]";
    }
    return out;
}

// Looks the name up without regard to ASCII case. A result message is turned away before the
// lookup, since its index of -1 would reach outside the directory.
const TAttr* FindAttr(LDAPMessage* Entry, const char16_t* Name) {
    if (!Entry || Entry->IsResult || !Name) return nullptr;
    const std::string want = Utf8(Name, std::char_traits<char16_t>::length(Name));
    for (const TAttr& a : Directory()[static_cast<size_t>(Entry->Index)].Attrs)
        if (strcasecmp(a.Name, want.c_str()) == 0) return &a;
    return nullptr;
}

LDAP* NewConnection() {
    // Has to come before the guard below: Hold locks the same mutex, and locking it twice in one
    // thread would hang.
    Hold();
    std::lock_guard<std::mutex> g(Lock);
    return new LDAP{NextId++};
}

// Case-sensitive substring search, so "cn=missing,dc=example" matches "missing". The parameter
// Text hides the function of that name here, hence the direct use of Utf8. A null text names
// nothing.
bool Names(const char16_t* Text, const char* Word) {
    return Text && Utf8(Text, std::char_traits<char16_t>::length(Text)).find(Word) != std::string::npos;
}

}  // namespace

#define WLDAP_EXPORT extern "C" __attribute__((visibility("default")))

WLDAP_EXPORT LDAP* ldap_initW(const char16_t* HostName, uint32_t PortNumber) {
    J("ldap_initW " + Text(HostName) + " " + std::to_string(PortNumber));
    return NewConnection();
}

#ifndef WLDAP_WITHOUT_OPTIONAL
WLDAP_EXPORT LDAP* ldap_sslinitW(char16_t* HostName, uint32_t PortNumber, int32_t secure) {
    J("ldap_sslinitW " + Text(HostName) + " " + std::to_string(PortNumber) + " " + std::to_string(secure));
    return NewConnection();
}
#endif

// Only the two options tested here are read as a 32-bit integer. For another option the journal
// says "nil" even if a value was passed, because the type behind the pointer is not known.
WLDAP_EXPORT uint32_t ldap_set_optionW(LDAP*, int32_t option, const void* invalue) {
    std::string value = "nil";
    if (invalue && (option == 0x11 || option == OPT_REFERRALS))
        value = std::to_string(*static_cast<const int32_t*>(invalue));
    J("ldap_set_optionW " + std::to_string(option) + " " + value);
    return 0;
}

WLDAP_EXPORT uint32_t ldap_get_optionW(LDAP*, int32_t option, void*) {
    J("ldap_get_optionW " + std::to_string(option));
    return 0;
}

// The calls that just return 1 leave no line in the journal. They exist so that a lookup of the
// entry point succeeds.
WLDAP_EXPORT uint32_t ldap_bindW(LDAP*, char16_t*, char16_t*, uint32_t) { return 1; }

WLDAP_EXPORT uint32_t ldap_bind_sW(LDAP*, char16_t* dn, char16_t* cred, uint32_t method) {
    if (method == AUTH_NTLM) {
        // With this method the credential pointer addresses an identity structure rather than a
        // password string.
        const auto* id = reinterpret_cast<const SEC_WINNT_AUTH_IDENTITY_W*>(cred);
        // Each text is followed by two lengths, the measured one and the one the caller stored, as
        // in 'right'/5:5. A test can thus catch a length field that disagrees with its text.
        J("ldap_bind_sW ntlm dn=" + Text(dn) + " user=" + Text(id->User) + ":" + std::to_string(id->UserLength) +
          " domain=" + Text(id->Domain) + ":" + std::to_string(id->DomainLength) + " password=" +
          Text(id->Password) + ":" + std::to_string(id->PasswordLength) + " flags=" + std::to_string(id->Flags));
        return Text(id->Password) == "'right'/5" ? 0 : 49;
    }
    J("ldap_bind_sW dn=" + Text(dn) + " cred=" + Text(cred) + " method=" + std::to_string(method));
    return Text(cred) == "'secret'/6" ? 0 : 49;
}

WLDAP_EXPORT uint32_t ldap_unbind(LDAP*) { return 0; }

WLDAP_EXPORT uint32_t ldap_unbind_s(LDAP* ld) {
    J("ldap_unbind_s");
    delete ld;
    Release();
    return 0;
}

WLDAP_EXPORT uint32_t ldap_addW(LDAP*, char16_t*, LDAPModW*[]) { return 1; }

WLDAP_EXPORT uint32_t ldap_add_sW(LDAP*, char16_t* dn, LDAPModW* attrs[]) {
    J("ldap_add_sW " + Text(dn) + Mods(attrs));
    return 0;
}

WLDAP_EXPORT uint32_t ldap_modifyW(LDAP*, char16_t*, LDAPModW*[]) { return 1; }

WLDAP_EXPORT uint32_t ldap_modify_sW(LDAP*, char16_t* dn, LDAPModW* mods[]) {
    J("ldap_modify_sW " + Text(dn) + Mods(mods));
    return 0;
}

WLDAP_EXPORT uint32_t ldap_deleteW(LDAP*, char16_t*) { return 1; }

WLDAP_EXPORT uint32_t ldap_delete_sW(LDAP*, char16_t* dn) {
    J("ldap_delete_sW " + Text(dn));
    return Names(dn, "missing") ? 32 : 0;
}

WLDAP_EXPORT uint32_t ldap_searchW(LDAP*, char16_t*, uint32_t, char16_t*, char16_t*[], uint32_t) { return 1; }

// Even the "missing" answer sets *res to a counted message, so the caller has to free it after a
// failure as well. The journal tells a null attribute list, attrs=(nil), from an empty one,
// attrs=().
WLDAP_EXPORT uint32_t ldap_search_sW(LDAP*, char16_t* base, uint32_t scope, char16_t* filter, char16_t* attrs[],
                                     uint32_t attrsonly, LDAPMessage** res) {
    std::string names;
    for (char16_t** a = attrs; a && *a; ++a) names += (a == attrs ? "" : ",") + Text(*a);
    J("ldap_search_sW base=" + Text(base) + " scope=" + std::to_string(scope) + " filter=" + Text(filter) +
      " attrs=(" + (attrs ? names : "nil") + ") attrsonly=" + std::to_string(attrsonly));
    const bool missing = Names(base, "missing");
    Hold();
    *res = new LDAPMessage{true, -1, missing ? 0 : static_cast<int32_t>(Directory().size())};
    return missing ? 32 : 0;
}

#ifndef WLDAP_WITHOUT_RENAME
// Controls are journaled only as set or nil; their contents are not read.
WLDAP_EXPORT uint32_t ldap_rename_ext_sW(LDAP*, char16_t* dn, char16_t* NewRDN, char16_t* NewParent,
                                         int32_t DeleteOldRdn, LDAPControlW** ServerControls,
                                         LDAPControlW** ClientControls) {
    J("ldap_rename_ext_sW " + Text(dn) + " " + Text(NewRDN) + " parent=" + Text(NewParent) +
      " delete=" + std::to_string(DeleteOldRdn) + " controls=" + (ServerControls ? "set" : "nil") + "," +
      (ClientControls ? "set" : "nil"));
    return 0;
}
#endif

WLDAP_EXPORT uint32_t ldap_search_extW(LDAP*, char16_t*, uint32_t, char16_t*, char16_t*[], uint32_t,
                                       LDAPControlW**, LDAPControlW**, uint32_t, uint32_t, uint32_t*) {
    return 1;
}

WLDAP_EXPORT uint32_t ldap_search_ext_sW(LDAP*, char16_t*, uint32_t, char16_t*, char16_t*[], uint32_t,
                                         LDAPControlW**, LDAPControlW**, l_timeval*, uint32_t, LDAPMessage**) {
    return 1;
}

WLDAP_EXPORT uint32_t ldap_count_entries(LDAP*, LDAPMessage* res) {
    return res ? static_cast<uint32_t>(res->Count) : 0;
}

WLDAP_EXPORT uint32_t ldap_count_references(LDAP*, LDAPMessage*) { return 0; }

// Entries are pointers into the static array: they add nothing to the live count and remain valid
// after the result is freed.
WLDAP_EXPORT LDAPMessage* ldap_first_entry(LDAP*, LDAPMessage* res) {
    return res && res->Count > 0 ? &EntryMessages[0] : nullptr;
}

WLDAP_EXPORT LDAPMessage* ldap_next_entry(LDAP*, LDAPMessage* entry) {
    // With two entries, index 0 leads on to entry 1, while index 1 gives 1 + 1 >= 2 and ends the
    // walk.
    if (!entry || entry->IsResult || entry->Index + 1 >= entry->Count) return nullptr;
    return &EntryMessages[entry->Index + 1];
}

// Hands out two counted items, the cursor and the name. The cursor starts at 1 because attribute 0
// is returned right here.
WLDAP_EXPORT char16_t* ldap_first_attributeW(LDAP*, LDAPMessage* entry, BerElement** ptr) {
    Hold();
    *ptr = new BerElement{entry->Index, 1};
    return NewWide(Directory()[static_cast<size_t>(entry->Index)].Attrs[0].Name);
}

WLDAP_EXPORT char16_t* ldap_next_attributeW(LDAP*, LDAPMessage*, BerElement* ptr) {
    const std::vector<TAttr>& attrs = Directory()[static_cast<size_t>(ptr->Entry)].Attrs;
    // The end of the walk does not free the cursor; the caller still owes a ber_free.
    if (ptr->Next >= attrs.size()) return nullptr;
    return NewWide(attrs[ptr->Next++].Name);
}

WLDAP_EXPORT char16_t* ldap_get_dnW(LDAP*, LDAPMessage* entry) {
    return NewWide(Directory()[static_cast<size_t>(entry->Index)].DN);
}

// Returns a null-terminated array of wide strings, or null for an unknown or binary attribute.
WLDAP_EXPORT char16_t** ldap_get_valuesW(LDAP*, LDAPMessage* entry, char16_t* attr) {
    const TAttr* a = FindAttr(entry, attr);
    if (!a || a->Binary) return nullptr;
    auto** out = new char16_t*[a->Values.size() + 1];
    for (size_t k = 0; k < a->Values.size(); ++k) {
        out[k] = NewWide(a->Values[k]);
        // Cancels the count NewWide just made, since ldap_value_freeW deletes the strings along
        // with the array and releases once. An attribute with two values therefore raises the live
        // count by one, not two.
        Release();  // the array counts as one
    }
    out[a->Values.size()] = nullptr;
    Hold();
    return out;
}

// Values as the server sent them: UTF-8 text or the raw bytes.
WLDAP_EXPORT berval** ldap_get_values_lenW(LDAP*, LDAPMessage* entry, char16_t* attr) {
    const TAttr* a = FindAttr(entry, attr);
    if (!a) return nullptr;
    auto** out = new berval*[a->Values.size() + 1];
    for (size_t k = 0; k < a->Values.size(); ++k) {
        // The extra byte is never set, so the values are not zero-terminated and a reader must go
        // by bv_len.
        auto* bytes = new char[a->Values[k].size() + 1];
        std::memcpy(bytes, a->Values[k].data(), a->Values[k].size());
        out[k] = new berval{static_cast<uint32_t>(a->Values[k].size()), bytes};
    }
    out[a->Values.size()] = nullptr;
    // The array, its bervals and their bytes count as one item, matching the single Release in
    // ldap_value_free_len.
    Hold();
    return out;
}

WLDAP_EXPORT uint32_t ldap_msgfree(LDAPMessage* res) {
    // Entry messages are static, so freeing one is ignored; deleting it would corrupt the heap.
    if (res && res->IsResult) {
        delete res;
        Release();
    }
    return 0;
}

WLDAP_EXPORT void ldap_memfreeW(char16_t* Block) {
    if (!Block) return;
    delete[] Block;
    Release();
}

WLDAP_EXPORT uint32_t ldap_value_freeW(char16_t** vals) {
    if (!vals) {
        // A null list is journaled but releases nothing, which keeps the live count right and
        // still shows the test that the call was made.
        J("ldap_value_freeW nil");
        return 0;
    }
    for (char16_t** v = vals; *v; ++v) delete[] *v;
    delete[] vals;
    Release();
    return 0;
}

WLDAP_EXPORT uint32_t ldap_value_free_len(berval** vals) {
    if (!vals) return 0;
    for (berval** v = vals; *v; ++v) {
        delete[] (*v)->bv_val;
        delete *v;
    }
    delete[] vals;
    Release();
    return 0;
}

WLDAP_EXPORT void ber_free(BerElement* pBerElement, int32_t fbuf) {
    J("ber_free " + std::to_string(fbuf));
    delete pBerElement;
    Release();
}

WLDAP_EXPORT void ber_bvfree(berval*) {}

WLDAP_EXPORT uint32_t ldap_result(LDAP*, uint32_t, uint32_t, l_timeval*, LDAPMessage**) { return 0; }

WLDAP_EXPORT uint32_t ldap_result2error(LDAP*, LDAPMessage*, uint32_t) { return 0; }

// The texts are static and uncounted, so callers must not pass them to ldap_memfreeW, which would
// delete[] them. Codes 0, 32 and 49 are those the binds, searches and deletes answer; the rest,
// including the 1 of the stubs, share one text.
WLDAP_EXPORT char16_t* ldap_err2stringW(uint32_t err) {
    static char16_t success[] = u"Succès";
    static char16_t noObject[] = u"Objet absent";
    static char16_t badCredentials[] = u"Identité refusée";
    static char16_t other[] = u"Autre erreur";
    switch (err) {
    case 0: return success;
    case 32: return noObject;
    case 49: return badCredentials;
    default: return other;
    }
}

WLDAP_EXPORT uint32_t ldap_parse_resultW(LDAP*, LDAPMessage*, uint32_t*, char16_t**, char16_t**, char16_t***,
                                         LDAPControlW***, uint8_t) {
    return 1;
}

#ifndef WLDAP_WITHOUT_OPTIONAL
// Present so that the optional entry points can be found, but answering 1 without creating or
// parsing a control.
WLDAP_EXPORT uint32_t ldap_create_page_controlW(LDAP*, uint32_t, berval*, uint8_t, LDAPControlW**) { return 1; }
WLDAP_EXPORT uint32_t ldap_parse_page_controlW(LDAP*, LDAPControlW**, uint32_t*, berval**) { return 1; }
WLDAP_EXPORT uint32_t ldap_control_freeW(LDAPControlW*) { return 1; }
WLDAP_EXPORT uint32_t ldap_controls_freeW(LDAPControlW**) { return 1; }
#endif

// For the tests: the journal so far (valid until the next call), its reset,
// and how many handed-out things were not released.
WLDAP_EXPORT const char* wldap_journal() {
    std::lock_guard<std::mutex> g(Lock);
    // The caller gets a pointer into this copy, so calls that append to Journal meanwhile cannot
    // move the text under it. The next wldap_journal call overwrites it.
    JournalCopy = Journal;
    return JournalCopy.c_str();
}

// Clears the journal only. The live count and connection ids carry on, so a leak from before the
// reset still shows in wldap_live.
WLDAP_EXPORT void wldap_reset() {
    std::lock_guard<std::mutex> g(Lock);
    Journal.clear();
}

// Connections, search results, attribute cursors, single wide strings and value lists count one
// each; zero means everything was given back.
WLDAP_EXPORT int32_t wldap_live() {
    std::lock_guard<std::mutex> g(Lock);
    return Live;
}

// Every export has the type its declaration gives.
#define WLDAP_SAME(name) static_assert(std::is_same_v<decltype(&::name), decltype(&corvane::wldap::name)>);
// Compares the function defined here with the one the header declares, at compile time and without
// calling either. The list is kept by hand, so a new export goes unchecked until it is added,
// under the same #ifndef as its definition if it has one.
WLDAP_SAME(ldap_initW)
WLDAP_SAME(ldap_set_optionW)
WLDAP_SAME(ldap_get_optionW)
WLDAP_SAME(ldap_bindW)
WLDAP_SAME(ldap_bind_sW)
WLDAP_SAME(ldap_unbind)
WLDAP_SAME(ldap_unbind_s)
WLDAP_SAME(ldap_addW)
WLDAP_SAME(ldap_add_sW)
WLDAP_SAME(ldap_modifyW)
WLDAP_SAME(ldap_modify_sW)
WLDAP_SAME(ldap_deleteW)
WLDAP_SAME(ldap_delete_sW)
WLDAP_SAME(ldap_searchW)
WLDAP_SAME(ldap_search_sW)
WLDAP_SAME(ldap_search_extW)
WLDAP_SAME(ldap_search_ext_sW)
WLDAP_SAME(ldap_count_entries)
WLDAP_SAME(ldap_count_references)
WLDAP_SAME(ldap_first_entry)
WLDAP_SAME(ldap_next_entry)
WLDAP_SAME(ldap_first_attributeW)
WLDAP_SAME(ldap_next_attributeW)
WLDAP_SAME(ldap_get_dnW)
WLDAP_SAME(ldap_get_valuesW)
WLDAP_SAME(ldap_get_values_lenW)
WLDAP_SAME(ldap_msgfree)
WLDAP_SAME(ldap_memfreeW)
WLDAP_SAME(ldap_value_freeW)
WLDAP_SAME(ldap_value_free_len)
WLDAP_SAME(ber_free)
WLDAP_SAME(ber_bvfree)
WLDAP_SAME(ldap_result)
WLDAP_SAME(ldap_result2error)
WLDAP_SAME(ldap_err2stringW)
WLDAP_SAME(ldap_parse_resultW)
#ifndef WLDAP_WITHOUT_OPTIONAL
WLDAP_SAME(ldap_sslinitW)
WLDAP_SAME(ldap_create_page_controlW)
WLDAP_SAME(ldap_parse_page_controlW)
WLDAP_SAME(ldap_control_freeW)
WLDAP_SAME(ldap_controls_freeW)
#endif
#ifndef WLDAP_WITHOUT_RENAME
WLDAP_SAME(ldap_rename_ext_sW)
#endif
