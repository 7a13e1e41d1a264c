// The directory client beside raw libldap on one private slapd, same run:
// - SyncAccountToLDAP of an unchanged account (mode 1, same RDN: connect,
//   bind, one replace, unbind) beside a raw loop doing the same connect,
//   simple bind, modify of the same attributes and unbind;
// - LDAPEntryToLDIF of a 1,000-entry search result beside a raw walk of the
//   same result writing the same text.
#include <benchmark/benchmark.h>

// Has to stand before ldap.h, which declares ldap_bind_s, ldap_modify_s and ldap_unbind_s, used by
// the raw loop, only when this is set.
#define LDAP_DEPRECATED 1
#include <lber.h>
#include <ldap.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AccountsBench.h"
#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "accounts/LDAPSyncUnit.h"
#include "accounts/LDAPUnit.h"
#include "accounts/LDAPTestServer.h"
#include "accounts/LastBlankNameSplit.h"
#include "lib/Base64.h"

namespace {

using corvane::testing::SplitAtLastBlank;
using corvane::testing::TSlapdServer;

void NoLog(const std::string&) {}

// Sets up the one directory both sides work on, in an order that matters: the server runs before
// its URL enters the settings, and the settings are complete before the first sync. Setup failures
// that are checked abort the program, so no run is timed against a half-built directory.
struct TBenchDirectory {
    std::unique_ptr<TSlapdServer> Server;
    corvane::TUserSetting Account{};
    TBenchDirectory() {
        using namespace corvane;
        bench::MakeBenchConfigFolder();
        bench::InstallBenchDomain("example.com");
        Server = std::make_unique<TSlapdServer>();
        if (!Server->Running()) std::abort();
        SetFullNameSplitHook(SplitAtLastBlank);
        TmailStructure& s = MailSettings();
        s.LDAPSyncServer = Server->URL();
        // For example.com the base becomes dc=sync,dc=example,dc=com, which the raw loop spells
        // out in its DN.
        s.LDAPSyncBaseDN = std::string("dc=sync,%domain_dc%");
        s.LDAPSyncBindDN = std::string(TSlapdServer::Admin);
        s.LDAPSyncPassword = std::string(TSlapdServer::AdminPassword);
        std::memset(&Account, 0, sizeof Account);
        Account.Attribute = aaUser;
        Account.Alias = std::string("ann;anna");
        Account.Name = std::string("Ann Smith");
        if (!CreateLDAPDriver(NoLog)) std::abort();
        // Run once with mode 0 so that the entry is there before any timing: an LDAP modify does
        // not create a missing entry, and the raw loop would fail.
        if (!SyncAccountToLDAP(Account, Account, "example.com", 0)) std::abort();
        // 1,000 entries for the search.
        TLDAPHandle ld = LDAPConnect("127.0.0.1", Server->Port(), false);
        LDAPBind(ld, TSlapdServer::Admin, TSlapdServer::AdminPassword, 128);
        // The parent goes in first, because a directory server refuses an entry whose parent does
        // not exist.
        LDIFToAttributeList(ld, "ou=many,dc=example,dc=com", "objectClass: organizationalUnit\r\nou: many", true,
                            true);
        // Each entry carries a description with a line break and a title with a non-ASCII letter.
        // LDIF cannot hold either as plain text, so writing the result back out includes Base64
        // work.
        for (int i = 0; i < 1000; ++i) {
            const std::string n = std::to_string(i);
            LDIFToAttributeList(ld, "cn=Person " + n + ",ou=many,dc=example,dc=com",
                                "objectClass: inetOrgPerson\r\ncn: Person " + n + "\r\nsn: P" + n +
                                    "\r\nmail: p" + n + "@example.com\r\ndescription:: " +
                                    Base64Encode("line one\nline " + n) + "\r\ntitle: J\xC3\xBCrgen's " + n,
                                false, true);
        }
        LDAPUnbind(ld);
    }
};

TBenchDirectory& Directory() {
    static TBenchDirectory d;
    return d;
}

// The same record is passed as old and new account, so the entry keeps its name and every pass
// repeats the same work.
void BM_SyncAccountToLDAP(benchmark::State& state) {
    TBenchDirectory& d = Directory();
    for (auto _ : state)
        if (!corvane::SyncAccountToLDAP(d.Account, d.Account, "example.com", 1)) state.SkipWithError("sync failed");
}
// Wall-clock time, because much of a pass is spent waiting for the server, which this thread's CPU
// time would leave out.
BENCHMARK(BM_SyncAccountToLDAP)->UseRealTime();

void BM_RawLibldapModify(benchmark::State& state) {
    TBenchDirectory& d = Directory();
    const std::string url = d.Server->URL();
    // The entry is named by cn and mail together, so this text has to match what the setup sync
    // created. The replaced cn and mail lists below must keep these two values, as a server
    // refuses a modify that removes a value used in the entry's name.
    const std::string dn = "cn=Ann Smith+mail=ann@example.com,dc=sync,dc=example,dc=com";
    // Writable arrays, since LDAPMod takes char* and not const char*.
    char oc[] = "inetOrgPerson", cn[] = "Ann Smith", sn[] = "Smith", gn[] = "Ann", m1[] = "ann@example.com",
         m2[] = "anna@example.com";
    char* ocv[] = {oc, nullptr};
    char* cnv[] = {cn, nullptr};
    char* snv[] = {sn, nullptr};
    char* gnv[] = {gn, nullptr};
    char* mv[] = {m1, m2, nullptr};
    char tOc[] = "objectClass", tCn[] = "cn", tSn[] = "sn", tGn[] = "givenName", tMail[] = "mail";
    // Without LDAP_MOD_BVALUES in the operation, libldap reads the values as null-terminated lists
    // of C strings. Replacing values with equal ones leaves the entry the same for the next pass.
    LDAPMod mods[5] = {{LDAP_MOD_REPLACE, tOc, {ocv}}, {LDAP_MOD_REPLACE, tCn, {cnv}}, {LDAP_MOD_REPLACE, tSn, {snv}},
                       {LDAP_MOD_REPLACE, tGn, {gnv}}, {LDAP_MOD_REPLACE, tMail, {mv}}};
    LDAPMod* list[] = {&mods[0], &mods[1], &mods[2], &mods[3], &mods[4], nullptr};
    for (auto _ : state) {
        LDAP* ld = nullptr;
        if (ldap_initialize(&ld, url.c_str()) != 0) state.SkipWithError("init");
        // libldap starts with protocol version 2 unless told otherwise, so version 3 is set before
        // the bind. ldap_initialize only prepares the handle; the connection opens with the bind.
        const int version = 3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        if (ldap_bind_s(ld, TSlapdServer::Admin, TSlapdServer::AdminPassword, LDAP_AUTH_SIMPLE) != 0)
            state.SkipWithError("bind");
        if (ldap_modify_s(ld, dn.c_str(), list) != 0) state.SkipWithError("modify");
        // Closes the connection and frees the handle, so the next pass pays for a new connection.
        ldap_unbind_s(ld);
    }
}
BENCHMARK(BM_RawLibldapModify)->UseRealTime();

// One search result, fetched before the timed loops and read by both. The connection stays open
// because libldap needs its handle to walk the messages.
struct TSearchResult {
    corvane::TLDAPHandle LD = nullptr;
    corvane::TLDAPMessage Res = nullptr;
    TSearchResult() {
        TBenchDirectory& d = Directory();
        LD = corvane::LDAPConnect("127.0.0.1", d.Server->Port(), false);
        corvane::LDAPBind(LD, TSlapdServer::Admin, TSlapdServer::AdminPassword, 128);
        if (corvane::LDAPSearchToLDIF(LD, "ou=many,dc=example,dc=com", "(objectClass=inetOrgPerson)", Res) != 0)
            std::abort();
    }
};

TSearchResult& Result() {
    static TSearchResult r;
    return r;
}

void BM_LDAPEntryToLDIF(benchmark::State& state) {
    TSearchResult& r = Result();
    std::string ldif;
    for (auto _ : state) {
        corvane::LDAPEntryToLDIF(r.LD, r.Res, 0, nullptr, ldif);
        benchmark::DoNotOptimize(ldif.data());
    }
    // Both walks report their text size, so a difference in output shows beside the times.
    state.counters["bytes"] = static_cast<double>(ldif.size());
}
BENCHMARK(BM_LDAPEntryToLDIF)->Unit(benchmark::kMillisecond);

void BM_RawLibldapWalk(benchmark::State& state) {
    TSearchResult& r = Result();
    LDAP* ld = static_cast<LDAP*>(r.LD);
    std::string ldif;
    for (auto _ : state) {
        ldif.clear();
        for (LDAPMessage* e = ldap_first_entry(ld, static_cast<LDAPMessage*>(r.Res)); e;
             e = ldap_next_entry(ld, e)) {
            char* dn = ldap_get_dn(ld, e);
            // Lines are formatted by the same function the library offers, which leaves the walk
            // and the assembly as the parts compared.
            ldif += corvane::LDIFAttributeLine("dn", dn);
            ldif += "\r\n";
            ldap_memfree(dn);
            // ldap_first_attribute allocates this cursor and ldap_next_attribute advances it, so
            // each entry needs its own.
            BerElement* ber = nullptr;
            for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
                // Values come with their lengths, so zero bytes inside one survive. The list ends
                // with a null pointer and may itself be null, hence both tests in the loop.
                berval** vals = ldap_get_values_len(ld, e, a);
                for (berval** v = vals; v && *v; ++v) {
                    ldif += corvane::LDIFAttributeLine(a, std::string_view((*v)->bv_val, (*v)->bv_len));
                    ldif += "\r\n";
                }
                ldap_value_free_len(vals);
                ldap_memfree(a);
            }
            ldif += "\r\n";
            // The 0 frees the cursor alone; its buffer belongs to the search result, which the
            // next pass reads again.
            if (ber) ber_free(ber, 0);
        }
        benchmark::DoNotOptimize(ldif.data());
    }
    state.counters["bytes"] = static_cast<double>(ldif.size());
}
BENCHMARK(BM_RawLibldapWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
