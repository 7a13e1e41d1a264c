// TFileObj::Readln against std::getline over the same 100 MB file of CR LF
// lines (lengths 0 to 160 bytes), written by the benchmark into a folder of
// its own under the temporary folder and removed afterwards.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "lib/FileObj.h"

using namespace corvane;

namespace {

// Reads one generated text file line by line through TFileObj and through std::getline, opening it
// anew in each timed pass. The static TBenchFile writes the file on first use and records its true
// line and byte counts. Both benchmarks check their own count against Lines and derive their
// throughput from the same two totals.
constexpr int64_t FileBytes = 100 * 1024 * 1024;

class TBenchFile {
public:
    TBenchFile() {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-fileobj-XXXXXX";
        // On failure Folder stays empty and both counts stay 0, and the destructor then has
        // nothing to remove.
        if (!::mkdtemp(templ.data())) return;
        Folder = templ;
        Name = Folder + "/lines.txt";
        std::ofstream out(Name, std::ios::binary);
        // The fixed seed makes the generator repeat its sequence, so each run reads the same
        // content.
        std::mt19937 rng(1);
        std::string line;
        int64_t written = 0;
        while (written < FileBytes) {
            // The remainder gives 0 to 160 characters, all overwritten with a to z, so no line
            // break occurs inside a line. The last line may carry the file past FileBytes by up to
            // 161 bytes, which is why Bytes is taken from written.
            line.assign(rng() % 161, 'x');
            for (char& c : line) c = static_cast<char>('a' + rng() % 26);
            line += "\r\n";
            out << line;
            written += static_cast<int64_t>(line.size());
            ++Lines;
        }
        Bytes = written;
    }
    ~TBenchFile() {
        std::error_code ec;
        if (!Folder.empty()) std::filesystem::remove_all(Folder, ec);
    }
    std::string Folder, Name;
    int64_t Lines = 0, Bytes = 0;
};

TBenchFile& File() {
    static TBenchFile file;
    return file;
}

void BM_FileObj_Readln(benchmark::State& state) {
    TBenchFile& file = File();
    for (auto _ : state) {
        auto f = TFileObj::CreateReset(file.Name);
        std::string s;
        int64_t lines = 0;
        while (!f->Eof()) {
            f->Readln(s);
            ++lines;
        }
        if (lines != file.Lines) state.SkipWithError("line count differs");
    }
    state.SetItemsProcessed(state.iterations() * file.Lines);
    state.SetBytesProcessed(state.iterations() * file.Bytes);
}

void BM_StdGetline(benchmark::State& state) {
    TBenchFile& file = File();
    for (auto _ : state) {
        std::ifstream in(file.Name, std::ios::binary);
        std::string s;
        int64_t lines = 0;
        while (std::getline(in, s)) ++lines;
        // The file ends with CR LF, so getline yields no extra empty line; it does leave the CR at
        // the end of s.
        if (lines != file.Lines) state.SkipWithError("line count differs");
    }
    state.SetItemsProcessed(state.iterations() * file.Lines);
    state.SetBytesProcessed(state.iterations() * file.Bytes);
}

} // namespace

BENCHMARK(BM_FileObj_Readln)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_StdGetline)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();
