/*
 * Stands in for the LDAP driver by keeping all state in public members, so a test can queue
 * answers before it runs the helpers and read the calls afterwards. Opening a connection hands out
 * the object itself as the handle, and the later calls ignore that handle. Adds and modifies go
 * through one private copier that turns the caller's pointer arrays into owned strings, which stay
 * readable once the caller has freed its arrays. Searches find nothing, so the entry and attribute
 * calls answer null or empty.
 */
#pragma once
// A driver that answers every call without a server and keeps what the
// helpers would have sent: the modification lists of adds and modifies, the
// renames and deletes, and the log lines. Add answers come from a queue
// (empty: 0).
#include <deque>
#include <string>
#include <vector>

#include "accounts/LDAPUnit.h"

namespace corvane::testing {

// Op keeps mod_op as passed, with the LDAP_MOD_BINARY bit still in it, so a comparison has to
// allow for that bit.
struct TRecordedMod {
    int Op = 0;
    std::string Type;
    std::vector<std::string> Values;
};

// All kinds of call share one list, so their order relative to each other can be checked. Mods
// stays empty for delete, rename and bind.
struct TRecordedCall {
    std::string Call;  // "add", "modify", "delete", "rename", "bind"
    std::string DN;
    std::string Other;  // the new RDN of a rename, the credential of a bind
    std::vector<TRecordedMod> Mods;
};

class TRecordingLDAPDriver : public TLDAPDriver {
public:
    std::vector<TRecordedCall> Calls;
    // Taken from the front, one per add: with {5, 0} the first add returns 5, the second 0, and
    // later ones 0 because the queue has run out.
    std::deque<int> AddAnswers;
    std::vector<std::string> Opened;  // the hosts and URLs opened

    TLDAPHandle ldap_init(const std::string& Host, int Port) override {
        Opened.push_back(Host + ":" + std::to_string(Port));
        return this;
    }
    int ldap_inititalize(TLDAPHandle& LD, const std::string& URL) override {
        Opened.push_back(URL);
        LD = this;
        return 0;
    }
    TLDAPHandle ldap_sslinit(const std::string&, int, int) override { return nullptr; }
    int ldap_set_option(TLDAPHandle, int, const void*) override { return 0; }
    int ldap_get_option(TLDAPHandle, int, void*) override { return 0; }
    // The bind succeeds whatever the credential, and its method argument is not kept.
    int ldap_bind_s(TLDAPHandle, const std::string& Who, const std::string& Cred, int) override {
        Calls.push_back({"bind", Who, Cred, {}});
        return 0;
    }
    int ldap_unbind_s(TLDAPHandle) override { return 0; }
    int ldap_add_s(TLDAPHandle, const std::string& DN, PLDAPMod* Mods) override {
        // Recorded before the answer is chosen, so an add that is told to fail still appears in
        // Calls.
        Record("add", DN, Mods);
        if (AddAnswers.empty()) return 0;
        const int rc = AddAnswers.front();
        AddAnswers.pop_front();
        return rc;
    }
    int ldap_modify_s(TLDAPHandle, const std::string& DN, PLDAPMod* Mods) override {
        Record("modify", DN, Mods);
        return 0;
    }
    int ldap_delete_s(TLDAPHandle, const std::string& DN) override {
        Calls.push_back({"delete", DN, "", {}});
        return 0;
    }
    int ldap_search_s(TLDAPHandle, const std::string&, int, const std::string&, const std::vector<std::string>&,
                      int, TLDAPMessage& Res) override {
        // The result is nulled along with the non-zero answer, so the caller holds no stale
        // message.
        Res = nullptr;
        return 32;
    }
    int ldap_rename_s(TLDAPHandle, const std::string& DN, const std::string& NewRDN, const char*, int) override {
        Calls.push_back({"rename", DN, NewRDN, {}});
        return 0;
    }
    int ldap_count_entries(TLDAPHandle, TLDAPMessage) override { return 0; }
    TLDAPMessage ldap_first_entry(TLDAPHandle, TLDAPMessage) override { return nullptr; }
    TLDAPMessage ldap_next_entry(TLDAPHandle, TLDAPMessage) override { return nullptr; }
    void ldap_first_attribute(TLDAPHandle, TLDAPMessage, std::string& Name, TLDAPBer& Ber) override {
        Name.clear();
        Ber = nullptr;
    }
    void ldap_next_attribute(TLDAPHandle, TLDAPMessage, std::string& Name, TLDAPBer) override { Name.clear(); }
    void ldap_get_dn(TLDAPHandle, TLDAPMessage, std::string& DN) override { DN.clear(); }
    void ldap_get_values(TLDAPHandle, TLDAPMessage, const std::string&, std::vector<std::string>& V) override {
        V.clear();
    }
    BerVal** ldap_get_values_len(TLDAPHandle, TLDAPMessage, const std::string&) override { return nullptr; }
    int ldap_msgfree(TLDAPMessage) override { return 0; }
    void ldap_value_free_len(BerVal**) override {}
    void ber_free(TLDAPBer, int) override {}
    void ber_bvfree(BerVal*) override {}
    std::string ldap_err2string(int Code) override { return Code == 0 ? "Success" : "Failure"; }
    int bind_ntlm(TLDAPHandle, const std::string&, const std::string&, const std::string&) override { return 7; }
    bool IsSSLSupported() override { return false; }
    bool IsLDAPInitalizeSupported() override { return true; }
    bool IsNTLMSupported() override { return false; }
    void SetOptReferrals(TLDAPHandle, bool) override {}

private:
    // Walks both levels of pointers up to their null terminator, so Mods and each mod_vals must be
    // null-terminated arrays.
    void Record(const char* Call, const std::string& DN, PLDAPMod* Mods) {
        TRecordedCall c{Call, DN, "", {}};
        for (PLDAPMod* m = Mods; *m; ++m) {
            TRecordedMod r{(*m)->mod_op, (*m)->mod_type, {}};
            // The flag decides how mod_vals is read. Binary values carry a length, so zero bytes
            // inside them survive; text values end at their first zero byte.
            if ((*m)->mod_op & LDAP_MOD_BINARY) {
                for (BerVal** v = static_cast<BerVal**>((*m)->mod_vals); *v; ++v)
                    r.Values.emplace_back((*v)->bv_val, (*v)->bv_len);
            } else {
                for (char** v = static_cast<char**>((*m)->mod_vals); *v; ++v) r.Values.emplace_back(*v);
            }
            c.Mods.push_back(r);
        }
        Calls.push_back(c);
    }
};

}  // namespace corvane::testing
