// The file check with an engine against one plain read of the file (the
// stand-in engine reads the file once, so the check itself should add
// little), and the archive check of a ZIP of 10,000 entries against the
// archive reader alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/AnsiStrings.h"
#include "lib/LibUnits.h"
#include "mail/AntiVirusUnit.h"
#include "mail/FileVirusCheck.h"
#include "platform/Paths.h"
#include "runtime/DataUnit.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace {

namespace fs = std::filesystem;

struct TFixture {
    std::string Folder;     // OS form
    std::string DataFile;   // OS form
    std::string ZipFile;    // OS form
    TFixture() {
        corvane::InitLibUnits();
        Folder = (fs::temp_directory_path() / ("corvane-avbench-" + std::to_string(::getpid()))).string();
        fs::create_directories(Folder + "/avast");
        // The engine is copied into the folder that later becomes the install path. Without an
        // error_code argument, copy_file throws if the source is missing, so the benchmarks don't
        // run without it.
        fs::copy_file(CORVANE_AVENGINE_ASWENGIN, Folder + "/avast/aswengin.so", fs::copy_options::overwrite_existing);
        DataFile = Folder + "/data.bin";
        std::string data(10 * 1024 * 1024, '\0');
        // The remainder runs from 0 to 22, so the content cycles through the letters a to w.
        for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 23);
        std::ofstream(DataFile, std::ios::binary) << data;
        ZipFile = Folder + "/many.zip";
        const std::string cmd = "/usr/bin/python3 " + std::string(CORVANE_MAKE_ZIP) + " many " + ZipFile + " 10000 last.txt";
        // A nonzero status from the script ends the process here rather than leaving the archive
        // benchmarks without their ZIP.
        if (std::system(cmd.c_str()) != 0) std::abort();
        corvane::SetInstallPath(corvane::FromOsPath(Folder) + "\\");
        corvane::TSharedSettings& s = corvane::SharedSettings();
        s.AVEngineScanning = 1;
        s.AVAvastEnabled = 1;
        corvane::SetBlockedFileTypes({".exe", ".scr", ".com", ".pif"});
    }
    ~TFixture() {
        // The engine is shut down before the folder holding its library file is deleted.
        corvane::AVUninit();
        std::error_code ec;
        fs::remove_all(Folder, ec);
    }
};

TFixture& Fixture() {
    static TFixture f;
    return f;
}

void BM_ReadFileOnce(benchmark::State& State) {
    const std::string& file = Fixture().DataFile;
    for (auto _ : State) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        // str() makes a copy of the whole buffer, so this baseline includes one 10 MB copy in
        // memory besides the read.
        benchmark::DoNotOptimize(s.str().size());
    }
}
BENCHMARK(BM_ReadFileOnce)->Unit(benchmark::kMillisecond);

void BM_ScanFileForViruses(benchmark::State& State) {
    const std::string file = corvane::FromOsPath(Fixture().DataFile);
    // The size is asked once outside the loop, so the scan figure doesn't include that query.
    const int64_t size = int64_t(fs::file_size(Fixture().DataFile));
    for (auto _ : State) {
        uint32_t flags = 0;
        std::string finding;
        int32_t code = 0;
        const bool infected =
            corvane::ScanFileForViruses(file, "data.bin", true, false, false, 0, size, flags, finding, code);
        // A false result alone is not enough: the code must also be 21, or the pass is reported as
        // an error.
        if (infected || code != 21) State.SkipWithError("the clean file was not scanned clean");
    }
}
BENCHMARK(BM_ScanFileForViruses)->Unit(benchmark::kMillisecond);

void BM_LoadArchiveEntries(benchmark::State& State) {
    const std::string file = corvane::FromOsPath(Fixture().ZipFile);
    for (auto _ : State) {
        // A fresh list for each pass keeps the count at one load's entries, which must equal the
        // 10000 given to the script.
        corvane::TAnsiStringList list;
        corvane::LoadArchiveEntries(file, &list, true);
        if (list.Count() != 10000) State.SkipWithError("entries missing");
    }
}
BENCHMARK(BM_LoadArchiveEntries)->Unit(benchmark::kMillisecond);

void BM_ArchiveCheck(benchmark::State& State) {
    corvane::SharedSettings().AVEngineScanning = 0;
    const std::string file = corvane::FromOsPath(Fixture().ZipFile);
    for (auto _ : State) {
        uint32_t flags = 0;
        std::string finding;
        int32_t code = 0;
        if (corvane::ScanFileForViruses(file, "many.zip", true, true, false, 0, 1, flags, finding, code))
            State.SkipWithError("a clean archive was found blocked");
    }
    // Puts back the value the fixture assigned, because the settings object is shared by all
    // benchmarks in the process.
    corvane::SharedSettings().AVEngineScanning = 1;
}
BENCHMARK(BM_ArchiveCheck)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
