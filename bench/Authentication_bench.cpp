// A successful log-in by exact address against what it cannot do without,
// over a small domain of 16 accounts whose passwords are stored enciphered,
// the account list cache warm, NoDelay, not interactive:
// - PLAIN: AuthenticateUser (lookup, password decoding, compare, the
//   bookkeeping of a log-in) beside LookupAccount of the address, decoding
//   its stored password and comparing it with the given one;
// - CRAM-MD5: AuthenticateUser beside the same floor plus one OpenSSL
//   HMAC-MD5 of the challenge under the password, its hex text and the
//   compare with the response;
// - PLAIN with the login policy on (login.dat consulted on each pass), and
//   PLAIN and its floor on 8 threads, reported beside.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "AccountsBench.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountLookup.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountsUnits.h"
#include "accounts/Authentication.h"
#include "accounts/DomainUnit.h"
#include "runtime/StructureUnit.h"

namespace {

constexpr int kAccounts = 16;
const std::string kAddress = "user7@bench.example";
const std::string kPassword = "password-7";
const std::string kChallenge = "<1896.697170952@postoffice.bench.example>";

std::string Hex(const unsigned char* Data, unsigned Len) {
    static const char digits[] = "0123456789abcdef";
    std::string out(Len * 2, '\0');
    for (unsigned i = 0; i < Len; ++i) {
        out[2 * i] = digits[Data[i] >> 4];
        out[2 * i + 1] = digits[Data[i] & 15];
    }
    return out;
}

std::string OpenSSLCramMD5(const std::string& Key, const std::string& Message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_md5(), Key.data(), static_cast<int>(Key.size()), reinterpret_cast<const unsigned char*>(Message.data()),
         Message.size(), mac, &len);
    return Hex(mac, len);
}

struct TBenchDomain {
    std::string CramResponse;
};

const TBenchDomain& Domain() {
    static const TBenchDomain domain = [] {
        const std::string folder = corvane::bench::MakeBenchConfigFolder();
        corvane::bench::UseBenchMailRoot(folder);
        corvane::TmailStructure& s = corvane::MailSettings();
        s.AccountStorageMode = 0;
        s.EncryptPasswords = 1;
        s.MasterPasswordEnabled = 0;
        s.LocalPasswordPrefix = std::string();
        s.FullAddressLogin = 0;
        s.AlternativeAtSigns = 0;
        s.LoginPolicyEnabled = 0;
        s.AuthLogMode = 0;
        s.DisableAccountCache = 0;
        corvane::bench::InstallBenchDomain("bench.example");
        corvane::bench::MakeBenchDomainFolder(folder, "bench.example");
        std::ofstream out(folder + "/bench.example/users.cfg", std::ios::binary);
        for (int i = 0; i < kAccounts; ++i) {
            corvane::TUserSetting r;
            std::memset(&r, 0, sizeof r);
            r.Attribute = corvane::aaUser;
            r.AuthMode = corvane::amStandard;
            const std::string name = "user" + std::to_string(i);
            r.Alias = name + ";alias" + std::to_string(i);
            r.MailBox = name;
            r.MailBoxPath = "bench.example\\" + name;
            r.Password = "password-" + std::to_string(i);
            if (!corvane::ConvertStoredPassword(r.Password, /*Encode=*/true) ||
                !corvane::IsEncipheredPassword(r.Password.View()))
                std::abort();
            corvane::ScrambleConfigRecord(&r, sizeof r, 0);
            out.write(reinterpret_cast<const char*>(&r), sizeof r);
        }
        out.close();
        corvane::CreateAccountListCache();
        TBenchDomain d;
        d.CramResponse = OpenSSLCramMD5(kPassword, kChallenge);
        return d;
    }();
    return domain;
}

bool Authenticate(uint8_t Method, const std::string& Response, const std::string& Challenge) {
    corvane::TUserSetting r;
    std::string domain;
    return corvane::AuthenticateUser(Method, kAddress, Response, Challenge, r, domain, {}, /*NoDelay=*/true,
                                     /*ExactAddress=*/true, /*Interactive=*/false, nullptr, -1, "bench");
}

// Warms the cache and checks that both sides pass before timing them.
void Prepare(benchmark::State& state) {
    const TBenchDomain& d = Domain();
    if (!Authenticate(corvane::amtPlain, kPassword, {}) ||
        !Authenticate(corvane::amtCRAMMD5, d.CramResponse, kChallenge) ||
        Authenticate(corvane::amtPlain, kPassword + "x", {}))
        state.SkipWithError("the fixture account does not authenticate as it should");
}

void BM_AuthenticatePlain(benchmark::State& state) {
    Prepare(state);
    for (auto _ : state) benchmark::DoNotOptimize(Authenticate(corvane::amtPlain, kPassword, {}));
}
BENCHMARK(BM_AuthenticatePlain);
BENCHMARK(BM_AuthenticatePlain)->Threads(8)->UseRealTime();

// The floor of a PLAIN log-in: the lookup, the decoding, the compare.
bool PlainFloor(corvane::TUserSetting& r, const std::string& Given) {
    if (!corvane::LookupAccount(kAddress, r, true, nullptr, false)) return false;
    corvane::ConvertStoredPassword(r.Password, /*Encode=*/false);
    return r.Password.View() == Given;
}

void BM_LookupDecodeCompare(benchmark::State& state) {
    Prepare(state);
    corvane::TUserSetting r;
    if (!PlainFloor(r, kPassword)) state.SkipWithError("the floor does not find the account");
    for (auto _ : state) benchmark::DoNotOptimize(PlainFloor(r, kPassword));
}
BENCHMARK(BM_LookupDecodeCompare);
BENCHMARK(BM_LookupDecodeCompare)->Threads(8)->UseRealTime();

void BM_AuthenticateCramMD5(benchmark::State& state) {
    const std::string response = Domain().CramResponse;
    Prepare(state);
    for (auto _ : state) benchmark::DoNotOptimize(Authenticate(corvane::amtCRAMMD5, response, kChallenge));
}
BENCHMARK(BM_AuthenticateCramMD5);

// The floor of a CRAM-MD5 log-in: the lookup, the decoding, one HMAC-MD5,
// its hex text and the compare.
bool CramFloor(corvane::TUserSetting& r, const std::string& Response) {
    if (!corvane::LookupAccount(kAddress, r, true, nullptr, false)) return false;
    corvane::ConvertStoredPassword(r.Password, /*Encode=*/false);
    return OpenSSLCramMD5(r.Password.Str(), kChallenge) == Response;
}

void BM_LookupDecodeHMACMD5(benchmark::State& state) {
    const std::string response = Domain().CramResponse;
    Prepare(state);
    corvane::TUserSetting r;
    if (!CramFloor(r, response)) state.SkipWithError("the floor does not match the response");
    for (auto _ : state) benchmark::DoNotOptimize(CramFloor(r, response));
}
BENCHMARK(BM_LookupDecodeHMACMD5);

// Single-threaded only: the settings change around the timed loop.
void BM_AuthenticatePlainPolicyOn(benchmark::State& state) {
    Domain();
    corvane::TmailStructure& s = corvane::MailSettings();
    s.LoginPolicyEnabled = 1;
    s.LoginPolicyAttempts = 5;
    s.LoginPolicyBlockMinutes = 10;
    Prepare(state);
    for (auto _ : state) benchmark::DoNotOptimize(Authenticate(corvane::amtPlain, kPassword, {}));
    s.LoginPolicyEnabled = 0;
}
BENCHMARK(BM_AuthenticatePlainPolicyOn);

} // namespace

BENCHMARK_MAIN();
