// Publishing 1,000 contacts of a global group to a private slapd (each:
// connect, bind, search of the container, search of the contact's entry,
// delete, add, unbind), beside raw libldap doing the same operations for
// the same entries, same run. The groupware side also reads each contact's
// card from its SQLite database and turns it into LDIF.
#include <benchmark/benchmark.h>

// ldap.h declares the synchronous calls used below, such as ldap_bind_s, ldap_search_s and
// ldap_add_s, only when this is nonzero, so it must stand before the include.
#define LDAP_DEPRECATED 1
#include <lber.h>
#include <ldap.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AccountsBench.h"
#include "accounts/LDAPTestServer.h"
#include "accounts/LDAPUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWContacts.h"
#include "groupware/GWFolderList.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLDAPPublish.h"
#include "groupware/GWLookups.h"
#include "groupware/GroupwareSchema.h"
#include "groupware/GroupwareUnits.h"
#include "runtime/DBInterface.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace {

using namespace corvane;
using corvane::testing::TSlapdServer;

constexpr int Contacts = 1000;
constexpr const char* Base = "ou=Groups,dc=example,dc=com";

// Holds what both benchmarks work on: the server, a signed-in session, the ids of the stored cards
// and the DN under which the entries go. Members are destroyed in reverse order, so the session
// goes before the server.
struct TPublishBench {
    std::unique_ptr<TSlapdServer> Server;
    TGWSessionRef Session;
    std::vector<std::string> IDs;
    std::string Container;

    // The steps depend on each other: the settings name the database before the first query is
    // taken, the schema exists before the owner is created, and the group session exists before
    // cards are added to it. There is no benchmark state here to report an error to, so a failed
    // step aborts the program.
    TPublishBench() {
        const std::string inside = FromOsPath(bench::MakeBenchConfigFolder()) + "\\";
        InitGroupwareUnits();
        bench::InstallBenchDomain("example.com");
        Server = std::make_unique<TSlapdServer>();
        if (!Server->Running()) std::abort();
        // Load gives back an empty string on success. The domain entry comes before ou=Groups
        // because a directory server refuses an entry whose parent does not exist.
        if (!Server->Load("dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\no: E\n"
                          "dc: example\n\ndn: ou=Groups,dc=example,dc=com\nobjectClass: organizationalUnit\n"
                          "ou: Groups\n")
                 .empty())
            std::abort();
        TmailStructure& s = MailSettings();
        s.LogPath = inside + "logs\\";
        s.GroupwareConnectionString = "calendar\\groupware.db;;;;7;3";
        s.GroupwareQueryPoolSize = 8;
        // The query is borrowed only to reach its connection for the schema update, and goes back
        // to the pool before other code needs one.
        TDBQuery* q = GetDefaultDBQuery();
        if (!q) std::abort();
        UpdateGroupwareSchema(*q->Connection);
        ReleaseDBQuery(q);
        std::string owner;
        if (!CreateOwner("sales@example.com", nullptr, owner, 0)) std::abort();
        Session = CreateGWSession();
        Session->OwnerID = owner;
        Session->Email = "sales@example.com";
        Session->Sharing = true;
        TGroupRights full;
        SetGroupRights(full, 0x800001FFu, true);
        const int32_t i = AddGroupSession(*Session, GetOwnGroupID(owner, {}), owner, full);
        TGroupSession& g = Session->GroupSessions[static_cast<size_t>(i)];
        g.GroupType = gtPrimary;
        g.GroupRealGlobal = true;
        g.GroupTitle = "Sales";
        for (int n = 0; n < Contacts; ++n) {
            const std::string t = std::to_string(n);
            IDs.push_back(AddVCard(g.GroupSessionID,
                                   "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Person " + t + "\r\nN:P" + t + ";Person\r\n" +
                                       "EMAIL:p" + t + "@example.com\r\nTITLE:Clerk\r\nEND:VCARD\r\n",
                                   "", ";NOGAL"));
            if (IDs.back().empty()) std::abort();
        }
        TSharedSettings& shared = SharedSettings();
        shared.PublishContactsToLDAP = 1;
        // The URL comes from the running server, so these settings can only be filled in after it
        // has started.
        shared.ContactsLDAPServer = Server->URL();
        shared.ContactsLDAPBindDN = TSlapdServer::Admin;
        shared.ContactsLDAPBindPassword = TSlapdServer::AdminPassword;
        shared.ContactsLDAPBaseDN = Base;
        // Built from the same title and base as the group above. The raw benchmark uses this DN as
        // its search base and as the tail of each entry's DN.
        Container = LDAPGroupContainerDN("Sales", Base);
        // The container exists, so each call publishes its one contact.
        if (!PublishContactToLDAP(*Session, 0, IDs[0], lstAdd)) std::abort();
    }
};

// The fixture is built on the first call and shared afterwards. Both benchmarks call this ahead of
// their timed loop, so the setup is not measured.
TPublishBench& Bench() {
    static TPublishBench b;
    return b;
}

void BM_PublishContactToLDAP(benchmark::State& State) {
    TPublishBench& b = Bench();
    for (auto _ : State)
        for (const std::string& id : b.IDs)
            if (!PublishContactToLDAP(*b.Session, 0, id, lstAdd)) State.SkipWithError("publish failed");
    State.counters["contacts"] = Contacts;
}
// One iteration is all 1,000 contacts, so 250 ms would mean 250 µs per contact. Real time is used
// because much of the work is done in the slapd process, which this process's CPU time leaves out.
BENCHMARK(BM_PublishContactToLDAP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same operations on the same entries through libldap, the attributes
// prepared beforehand.
void BM_RawLibldapPublish(benchmark::State& State) {
    TPublishBench& b = Bench();
    const std::string url = b.Server->URL();
    struct TEntry {
        std::string DN, UID, CN, SN, Given, Mail;
    };
    std::vector<TEntry> entries;
    for (int n = 0; n < Contacts; ++n) {
        const std::string t = std::to_string(n);
        entries.push_back({"cn=Person " + t + "+mail=p" + t + "@example.com," + b.Container, b.IDs[n], "Person " + t,
                           "P" + t, "Person", "p" + t + "@example.com"});
    }
    for (auto _ : State) {
        // The entries are taken by non-const reference because libldap's attribute arrays need
        // writable char pointers into these strings.
        for (TEntry& e : entries) {
            LDAP* ld = nullptr;
            if (ldap_initialize(&ld, url.c_str()) != 0) State.SkipWithError("init");
            // A libldap handle starts at protocol version 2, which slapd refuses by default, so
            // version 3 is set before the bind.
            const int version = 3;
            ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
            if (ldap_bind_s(ld, TSlapdServer::Admin, TSlapdServer::AdminPassword, LDAP_AUTH_SIMPLE) != 0)
                State.SkipWithError("bind");
            LDAPMessage* res = nullptr;
            // The result is not used; the search is here only to match the container lookup on the
            // groupware side. It is freed before res is reused for the next search.
            ldap_search_s(ld, b.Container.c_str(), LDAP_SCOPE_SUBTREE, "(objectclass=*)", nullptr, 0, &res);
            ldap_msgfree(res);
            const std::string filter = "(uid=" + e.UID + ")";
            ldap_search_s(ld, b.Container.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0, &res);
            // An entry left by an earlier pass is deleted under the DN the server reports, since
            // adding the same DN again would fail. When nothing matches, the delete is skipped.
            if (LDAPMessage* first = ldap_first_entry(ld, res)) {
                char* dn = ldap_get_dn(ld, first);
                ldap_delete_s(ld, dn);
                ldap_memfree(dn);
            }
            // The entry in first is part of this result, so the result is freed only after its DN
            // has been read.
            ldap_msgfree(res);
            char oc[] = "inetOrgPerson", title[] = "Clerk";
            char* ocv[] = {oc, nullptr};
            char* uidv[] = {e.UID.data(), nullptr};
            char* cnv[] = {e.CN.data(), nullptr};
            char* snv[] = {e.SN.data(), nullptr};
            char* gnv[] = {e.Given.data(), nullptr};
            char* mv[] = {e.Mail.data(), nullptr};
            char* tv[] = {title, nullptr};
            char tOc[] = "objectClass", tUid[] = "uid", tCn[] = "cn", tSn[] = "sn", tGn[] = "givenName",
                 tMail[] = "mail", tTitle[] = "title";
            // The innermost braces fill the first member of the LDAPMod union, the list of C
            // strings, which is the form libldap reads when LDAP_MOD_BVALUES is not set. The value
            // lists and this list of pointers each end in a null.
            LDAPMod mods[7] = {{LDAP_MOD_ADD, tOc, {ocv}},  {LDAP_MOD_ADD, tUid, {uidv}}, {LDAP_MOD_ADD, tCn, {cnv}},
                               {LDAP_MOD_ADD, tSn, {snv}},  {LDAP_MOD_ADD, tGn, {gnv}},   {LDAP_MOD_ADD, tMail, {mv}},
                               {LDAP_MOD_ADD, tTitle, {tv}}};
            LDAPMod* list[] = {&mods[0], &mods[1], &mods[2], &mods[3], &mods[4], &mods[5], &mods[6], nullptr};
            if (ldap_add_s(ld, e.DN.c_str(), list) != 0) State.SkipWithError("add");
            // This closes the connection and also frees the handle, so each entry starts again
            // with ldap_initialize.
            ldap_unbind_s(ld);
        }
    }
    State.counters["contacts"] = Contacts;
}
BENCHMARK(BM_RawLibldapPublish)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
