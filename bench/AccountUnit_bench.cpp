// Finding an alias that no record holds in a users.cfg of 10,000 records,
// beside the plain cost of reading and unscrambling every record.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "AccountsBench.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountsUnits.h"
#include "runtime/StructureUnit.h"

namespace {

constexpr int kRecords = 10000;

// A configuration folder holding bench.example\users.cfg; the OS path of the file.
const std::string& UsersFile() {
    static const std::string file = [] {
        const std::string folder = corvane::bench::MakeBenchConfigFolder();
        std::filesystem::create_directories(folder + "/bench.example");
        const std::string path = folder + "/bench.example/users.cfg";
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < kRecords; ++i) {
            corvane::TUserSetting r;
            std::memset(&r, 0, sizeof r);
            r.Attribute = corvane::aaUser;
            r.Alias = "user" + std::to_string(i) + ";u" + std::to_string(i) + ".alias;Another.Name" + std::to_string(i);
            r.Password = "password" + std::to_string(i);
            corvane::ScrambleConfigRecord(&r, sizeof r, 0);
            out.write(reinterpret_cast<const char*>(&r), sizeof r);
        }
        return path;
    }();
    return file;
}

void BM_FindAccountIndexAbsent(benchmark::State& state) {
    UsersFile();
    for (auto _ : state) benchmark::DoNotOptimize(corvane::FindAccountIndex("bench.example", "nobody;no.one"));
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_FindAccountIndexAbsent)->Unit(benchmark::kMillisecond);

// Reading every record and unscrambling it whole, nothing else.
void BM_RawScanAndUnscramble(benchmark::State& state) {
    const std::string& path = UsersFile();
    corvane::TUserSetting r;
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        while (std::fread(&r, sizeof r, 1, f) == 1) {
            corvane::ScrambleConfigRecord(&r, sizeof r, 0);
            benchmark::DoNotOptimize(r.Alias.Len);
        }
        std::fclose(f);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_RawScanAndUnscramble)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
