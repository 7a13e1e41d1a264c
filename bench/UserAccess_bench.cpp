// Recording one last-access event (SetUserAccess: the account's key, the
// time and the pending line under the object's lock) beside one
// unordered_map find-or-insert under a std::mutex, over the same 1,000
// accounts taken in turn.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "AccountsBench.h"
#include "accounts/AccountsUnits.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserAccess.h"
#include "platform/DateTime.h"
#include "runtime/StructureUnit.h"

namespace {

constexpr int kAccounts = 1000;

struct TBenchAccounts {
    std::vector<corvane::TUserSetting> Records;
    std::vector<std::string> Addresses;
};

const TBenchAccounts& Accounts() {
    static const TBenchAccounts accounts = [] {
        const std::string folder = corvane::bench::MakeBenchConfigFolder();
        corvane::bench::UseBenchMailRoot(folder);
        corvane::MailSettings().AccountStorageMode = 0;
        corvane::bench::InstallBenchDomain("bench.example");
        TBenchAccounts a;
        a.Records.resize(kAccounts);
        for (int i = 0; i < kAccounts; ++i) {
            corvane::TUserSetting& r = a.Records[i];
            std::memset(&r, 0, sizeof r);
            r.Attribute = corvane::aaUser;
            const std::string name = "user" + std::to_string(i);
            r.Alias = name + ";alias" + std::to_string(i);
            r.MailBox = name;
            r.MailBoxPath = "bench.example\\" + name;
            r.TrueDomainIndex = 1;
            a.Addresses.push_back(name + "@bench.example");
        }
        return a;
    }();
    return accounts;
}

void BM_SetUserAccessEvent(benchmark::State& state) {
    const TBenchAccounts& a = Accounts();
    // The object's thread ends first: its passes would write files, which
    // the peer does not; the events still gather in its lines.
    corvane::TUserAccess* access = corvane::TUserAccess::GetInstance();
    access->Halt();
    access->WaitFor();
    int i = 0;
    for (auto _ : state) {
        corvane::SetUserAccess(a.Records[i], corvane::uakLogin, "10.0.0.1");
        if (++i == kAccounts) i = 0;
    }
    corvane::TUserAccess::Finalize();
}
BENCHMARK(BM_SetUserAccessEvent);

struct TLine {
    double LastLogin = 0;
    std::string LastIP;
};

void BM_MapFindOrInsertUnderMutex(benchmark::State& state) {
    const TBenchAccounts& a = Accounts();
    std::mutex lock;
    std::unordered_map<std::string, std::unique_ptr<TLine>> map;
    int i = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(lock);
            std::unique_ptr<TLine>& line = map[a.Addresses[i]];
            if (!line) line = std::make_unique<TLine>();
            line->LastLogin = corvane::Now();
            line->LastIP = "10.0.0.1";
        }
        if (++i == kAccounts) i = 0;
    }
    benchmark::DoNotOptimize(map.size());
}
BENCHMARK(BM_MapFindOrInsertUnderMutex);

} // namespace

BENCHMARK_MAIN();
