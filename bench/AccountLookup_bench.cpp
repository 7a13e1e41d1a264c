// Account lookup over a domain of 10,000 records: hits through each cache
// beside one unordered_map find, a record copy and a stat of domain.cfg (the
// freshness check each lookup makes); a miss with no cache beside the raw
// alias scan; and building the account list cache's view of the domain
// beside reading and unscrambling the file into a map of aliases.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>

#include "AccountsBench.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountLookup.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountsUnits.h"
#include "accounts/DomainUnit.h"
#include "accounts/SimpleAccountCache.h"
#include "runtime/StructureUnit.h"

namespace {

constexpr int kRecords = 10000;

std::string Alias(int I) {
    return "user" + std::to_string(I) + ";u" + std::to_string(I) + ".alias;Another.Name" + std::to_string(I);
}

struct TBenchDomain {
    std::string Folder;  // OS path of the configuration folder
    std::string UsersFile;
    std::string DomainFile;
};

const TBenchDomain& Domain() {
    static const TBenchDomain domain = [] {
        TBenchDomain d;
        d.Folder = corvane::bench::MakeBenchConfigFolder();
        corvane::MailSettings().AccountStorageMode = 0;
        corvane::SetAccountCacheCapacity(kRecords);
        corvane::bench::InstallBenchDomain("bench.example");
        std::filesystem::create_directories(d.Folder + "/bench.example");
        d.UsersFile = d.Folder + "/bench.example/users.cfg";
        d.DomainFile = d.Folder + "/bench.example/domain.cfg";
        std::ofstream(d.DomainFile, std::ios::binary) << std::string(corvane::DomainConfigSize, '\0');
        std::ofstream out(d.UsersFile, std::ios::binary);
        for (int i = 0; i < kRecords; ++i) {
            corvane::TUserSetting r;
            std::memset(&r, 0, sizeof r);
            r.Attribute = corvane::aaUser;
            r.Alias = Alias(i);
            r.MailBox = "user" + std::to_string(i);
            r.Password = "password" + std::to_string(i);
            corvane::ScrambleConfigRecord(&r, sizeof r, 0);
            out.write(reinterpret_cast<const char*>(&r), sizeof r);
        }
        return d;
    }();
    return domain;
}

void BM_LookupHitAccountListCache(benchmark::State& state) {
    Domain();
    corvane::FiniAccountCaches();
    corvane::CreateAccountListCache();
    corvane::TUserSetting r;
    for (auto _ : state)
        benchmark::DoNotOptimize(corvane::LookupAccount("user5000@bench.example", r, true, nullptr, false));
    corvane::FiniAccountCaches();
}
BENCHMARK(BM_LookupHitAccountListCache);

void BM_LookupHitSimpleCache(benchmark::State& state) {
    Domain();
    corvane::FiniAccountCaches();
    corvane::CreateSimpleAccountCache();
    corvane::TUserSetting r;
    for (auto _ : state)
        benchmark::DoNotOptimize(corvane::LookupAccount("user5000@bench.example", r, true, nullptr, false));
    corvane::FiniAccountCaches();
}
BENCHMARK(BM_LookupHitSimpleCache);

// The floor of a hit: one map find, one record copy, one stat.
void BM_MapFindCopyAndStat(benchmark::State& state) {
    const TBenchDomain& d = Domain();
    std::unordered_map<std::string, corvane::TUserSetting> map;
    corvane::TUserSetting r;
    std::memset(&r, 0, sizeof r);
    for (int i = 0; i < kRecords; ++i) map.emplace("user" + std::to_string(i), r);
    const std::string key = "user5000";
    for (auto _ : state) {
        struct stat st;
        benchmark::DoNotOptimize(::stat(d.DomainFile.c_str(), &st));
        const auto it = map.find(key);
        r = it->second;
        benchmark::DoNotOptimize(r.Alias.Len);
    }
}
BENCHMARK(BM_MapFindCopyAndStat);

void BM_LookupMissWithoutCache(benchmark::State& state) {
    Domain();
    corvane::FiniAccountCaches();
    corvane::TUserSetting r;
    for (auto _ : state)
        benchmark::DoNotOptimize(corvane::LookupAccount("nobody@bench.example", r, true, nullptr, false));
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_LookupMissWithoutCache)->Unit(benchmark::kMillisecond);

void BM_FindAccountIndexAbsent(benchmark::State& state) {
    Domain();
    for (auto _ : state) benchmark::DoNotOptimize(corvane::FindAccountIndex("bench.example", "nobody"));
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_FindAccountIndexAbsent)->Unit(benchmark::kMillisecond);

void BM_BuildAccountList(benchmark::State& state) {
    Domain();
    for (auto _ : state) {
        corvane::TAccountListCache cache;
        benchmark::DoNotOptimize(corvane::GetAccountListDomain(&cache, "bench.example", false));
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_BuildAccountList)->Unit(benchmark::kMillisecond);

// Reading and unscrambling the file into a map from every alias to its
// record, nothing else.
void BM_RawReadIntoAliasMap(benchmark::State& state) {
    const TBenchDomain& d = Domain();
    for (auto _ : state) {
        std::unordered_map<std::string, std::unique_ptr<corvane::TUserSetting>> records;
        std::unordered_map<std::string, corvane::TUserSetting*> aliases;
        std::FILE* f = std::fopen(d.UsersFile.c_str(), "rb");
        auto r = std::make_unique<corvane::TUserSetting>();
        int i = 0;
        while (std::fread(r.get(), sizeof *r, 1, f) == 1) {
            corvane::ScrambleConfigRecord(r.get(), sizeof *r, 0);
            corvane::TUserSetting* raw = r.get();
            const std::string list(r->Alias.View());
            records.emplace(std::to_string(i++), std::move(r));
            size_t start = 0;
            while (start <= list.size()) {
                size_t end = list.find(';', start);
                if (end == std::string::npos) end = list.size();
                std::string alias = list.substr(start, end - start);
                for (char& c : alias) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                aliases.emplace(std::move(alias), raw);
                start = end + 1;
            }
            r = std::make_unique<corvane::TUserSetting>();
        }
        std::fclose(f);
        benchmark::DoNotOptimize(aliases.size());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_RawReadIntoAliasMap)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
