// Lookups and recipient rules over records, domain records and a groups.dat
// made from the input, one item a line:
//   d|<domain 0-3>|<type 0-4>|<unknown users 0-2>|<forward to>|<admin>|<postmasters>|<alias target>
//   u|<domain 0-3>|<kind 0-8>|<aliases>|<forward 0/1>|<remote 0/1>|<disabled 0-3>|<forward or remote text>
//   g|<line of groups.dat>
//   q|<address>
//   s|<look in all domains 0/1>|<sub-address separator>
// Alias domains naming each other, forwards in circles and postmaster
// aliases pointing anywhere must end; a record found without following must
// be found the same with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzAccountStore.h"
#include "accounts/AccountLookup.h"
#include "accounts/RecipientRules.h"
#include "runtime/StructureUnit.h"

namespace {

using namespace corvane;

const char* const Domains[] = {"a.example", "b.example", "c.example", "d.example"};
constexpr size_t DomainCount = 4;
constexpr size_t MaxRecords = 32;
constexpr size_t MaxQueries = 12;

size_t Digit(const std::vector<std::string>& F, size_t I, size_t Limit) {
    if (I >= F.size() || F[I].empty()) return 0;
    return static_cast<unsigned char>(F[I][0]) % Limit;
}

std::string Field(const std::vector<std::string>& F, size_t I) { return I < F.size() ? F[I] : std::string(); }

TDomainConfig EmptyDomain() {
    TDomainConfig c;
    std::memset(&c, 0, sizeof c);
    return c;
}

void Query(const std::string& Address) {
    auto r = std::make_unique<TUserSetting>();
    auto f = std::make_unique<TUserSetting>();
    std::string domain, followed;
    const bool plain = LookupAccount(Address, *r, false, &domain, false);
    const bool follow = LookupAccount(Address, *f, true, &followed, false);
    if (plain && (!follow || r->Alias.Str() != f->Alias.Str() || domain != followed)) abort();
    LookupAccount(Address, *f, true, nullptr, true);
    CanAddressReceive(Address);
    IsRecipientCRActive(Address, nullptr, true);
    GetEffectiveRecipientAddress(Address, nullptr, true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = [] {
        // a and b share their accounts; c and d are standalone.
        fuzzing::InstallFuzzDomains({Domains[0], Domains[1], Domains[2], Domains[3]}, {{0, 1}});
        MailSettings().AccountStorageMode = 0;
        MailSettings().DisableAccountCache = 1;
        return true;
    }();
    (void)installed;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<TDomainConfig> configs(DomainCount, EmptyDomain());
    std::vector<std::vector<TUserSetting>> records(DomainCount);
    std::string groups;
    std::vector<std::string> queries;
    size_t recordCount = 0;
    MailSettings().LookupInAllDomains = 0;
    MailSettings().SubAddressSeparator = 0;
    for (const std::string& line : fuzzing::SplitFields(bytes, '\n')) {
        const std::vector<std::string> f = fuzzing::SplitFields(line, '|');
        const std::string kind = Field(f, 0);
        if (kind == "d") {
            TDomainConfig& c = configs[Digit(f, 1, DomainCount)];
            c.DomainType = static_cast<uint8_t>(Digit(f, 2, 5));
            c.Administrator.UnknownUsersForward = static_cast<uint8_t>(Digit(f, 3, 3));
            c.Administrator.UnknownUsersForwardTo = Field(f, 4);
            c.Administrator.AdminEmail = Field(f, 5);
            c.Administrator.PostMaster = Field(f, 6);
            c.DomainTo_old = Field(f, 7);
            c.Administrator.CR = static_cast<uint8_t>(Digit(f, 8, 2));
        } else if (kind == "u" && recordCount < MaxRecords) {
            TUserSetting r = fuzzing::ZeroRecord(static_cast<uint8_t>(Digit(f, 2, 9)), Field(f, 3));
            const std::string text = Field(f, 7);
            if (r.Attribute == aaUser) {
                r.NULL_ = static_cast<uint8_t>(Digit(f, 4, 2));
                r.Properties.RemoteAddress = static_cast<uint8_t>(Digit(f, 5, 2));
                r.AccountDisabled = static_cast<uint8_t>(Digit(f, 6, 4));
                r.ForwardTo = text;
                r.RemoteAddress = text;
                r.Properties.ServicesAccess = static_cast<uint8_t>(Digit(f, 6, 256));
            } else {
                r.ServicesAccess = static_cast<int32_t>(Digit(f, 6, 256));
            }
            records[Digit(f, 1, DomainCount)].push_back(r);
            ++recordCount;
        } else if (kind == "g") {
            groups += Field(f, 1) + "\n";
        } else if (kind == "q" && queries.size() < MaxQueries) {
            queries.push_back(Field(f, 1).substr(0, 300));
        } else if (kind == "s") {
            MailSettings().LookupInAllDomains = static_cast<uint8_t>(Digit(f, 1, 2));
            const std::string sep = Field(f, 2);
            MailSettings().SubAddressSeparator = sep.empty() ? 0 : sep[0];
        }
    }
    for (size_t i = 0; i < DomainCount; ++i) {
        fuzzing::PutDomainRecord(Domains[i], configs[i]);
        fuzzing::PutRecords(Domains[i], records[i]);
    }
    fuzzing::PutFile("groups.dat", groups);

    TRecipientRuleSettings settings;
    settings.AntiSpamMode = static_cast<uint8_t>(size & 1);
    settings.CRAlwaysOnMembers = queries.empty() ? std::string() : queries.back();
    SetRecipientRuleSettings(settings);
    for (const std::string& q : queries) Query(q);
    // Every alias of every record, in its own domain and in the others.
    size_t asked = 0;
    for (size_t d = 0; d < DomainCount && asked < 24; ++d)
        for (const TUserSetting& r : records[d])
            for (const std::string& alias : fuzzing::SplitFields(r.Alias.Str(), ';')) {
                if (++asked > 24) break;
                Query(alias + "@" + Domains[(d + asked) % DomainCount]);
            }
    Query("postmaster@a.example");
    Query("nobody@c.example");
    return 0;
}
