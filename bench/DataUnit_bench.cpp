// The internal packer beside Info-ZIP on the same folder of 1,000 small text
// files: packing the folder into a ZIP, and unpacking that ZIP into an empty
// folder. The tools run as child processes, so their figures include a
// process start (a few milliseconds). "UnpackFolder_PackerProcess" pays one
// too: DataUnit_unpack (beside this executable) started with
// "<archive> <folder>" sets up the runtime, unpacks and exits, as a tool run
// would.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/FileUnit.h"
#include "lib/SystemFiles.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Random.h"
#include "runtime/DataUnit.h"
#include "runtime/RuntimeUnits.h"

namespace {

using namespace corvane;

struct TFixture {
    std::string Root, Source, Archive, Dest;
    TFixture() {
        InitRuntimeUnits();
        std::string temp;
        GetTempFolder(false, true, temp);
        uint32_t tag = 0;
        GetSystemRandom(&tag, sizeof tag);
        Root = temp + "corvane-packbench-" + std::to_string(tag) + "\\";
        Source = Root + "src\\";
        Archive = Root + "ref.zip";
        Dest = Root + "dest\\";
        for (int i = 0; i < 1000; ++i) {
            std::string body;
            for (int line = 0; line < 20 + i % 40; ++line)
                body += "Line " + std::to_string(line) + " of file " + std::to_string(i) + ": some mail text\r\n";
            SaveStringToFile(body, Source + "d" + std::to_string(i % 10) + "\\f" + std::to_string(i) + ".txt",
                             false, false, true, false);
        }
        PackToArchive(Archive, Source, false, "", "", true, 0, 0, false, "", false, zcDefault, false, nullptr, 0,
                      true, "", "");
    }
    ~TFixture() { DeleteDirRec(Root, "", true, false, false, true); }
};

TFixture& Fixture() {
    static TFixture f;
    return f;
}

bool RunTool(const std::string& CommandLine, const std::string& Folder) {
    TProcessStart start;
    start.WorkFolder = Folder;
    start.NoInput = true;
    TProcessInformation pi;
    if (!CreateProcessFromCommandLine(CommandLine, start, pi)) return false;
    WaitForProcess(pi.hProcess, INFINITE);
    uint32_t code = 1;
    GetExitCodeProcess(pi.hProcess, code);
    CloseProcessHandle(pi.hThread);
    CloseProcessHandle(pi.hProcess);
    return code == 0;
}

void BM_PackFolder_Packer(benchmark::State& state) {
    TFixture& f = Fixture();
    const std::string out = f.Root + "packer.zip";
    for (auto _ : state)
        if (!PackToArchive(out, f.Source, false, "", "", true, 0, 0, false, "", false, zcDefault, false, nullptr, 0,
                           true, "", ""))
            state.SkipWithError("pack failed");
}
BENCHMARK(BM_PackFolder_Packer)->Unit(benchmark::kMillisecond);

void BM_PackFolder_InfoZip(benchmark::State& state) {
    TFixture& f = Fixture();
    const std::string out = ToOsPath(f.Root + "infozip.zip");
    for (auto _ : state) {
        DeleteFileByName(f.Root + "infozip.zip", true);
        if (!RunTool("/usr/bin/zip -qr \"" + out + "\" .", f.Source)) state.SkipWithError("zip failed");
    }
}
BENCHMARK(BM_PackFolder_InfoZip)->Unit(benchmark::kMillisecond);

void BM_UnpackFolder_Packer(benchmark::State& state) {
    TFixture& f = Fixture();
    for (auto _ : state) {
        int32_t code = 0;
        if (!UnpackArchive(f.Archive, f.Dest, code, true, "", "", "", true, nullptr, 0, nullptr))
            state.SkipWithError("unpack failed");
        state.PauseTiming();
        DeleteDirRec(f.Dest, "", true, false, false, true);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_UnpackFolder_Packer)->Unit(benchmark::kMillisecond);

void BM_UnpackFolder_InfoZip(benchmark::State& state) {
    TFixture& f = Fixture();
    const std::string cmd = "/usr/bin/unzip -qo \"" + ToOsPath(f.Archive) + "\" -d \"" + ToOsPath(f.Dest) + "\"";
    for (auto _ : state) {
        if (!RunTool(cmd, f.Root)) state.SkipWithError("unzip failed");
        state.PauseTiming();
        DeleteDirRec(f.Dest, "", true, false, false, true);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_UnpackFolder_InfoZip)->Unit(benchmark::kMillisecond);

void BM_UnpackFolder_PackerProcess(benchmark::State& state) {
    TFixture& f = Fixture();
    const std::string self = ExecutablePath();
    const std::string child = self.substr(0, self.rfind('\\') + 1) + "DataUnit_unpack";
    const std::string cmd =
        "\"" + ToOsPath(child) + "\" \"" + ToOsPath(f.Archive) + "\" \"" + ToOsPath(f.Dest) + "\"";
    for (auto _ : state) {
        if (!RunTool(cmd, f.Root)) state.SkipWithError("unpack process failed");
        state.PauseTiming();
        DeleteDirRec(f.Dest, "", true, false, false, true);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_UnpackFolder_PackerProcess)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
