// Renaming one member of a group whose member file holds 10,000 lines,
// beside the floor of that work: reading the file, replacing the line in
// memory and writing the file back.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "AccountsBench.h"
#include "accounts/AccountsUnits.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "accounts/MemberFiles.h"
#include "runtime/StructureUnit.h"

namespace {

constexpr int kLines = 10000;

std::string Member(int I) { return "member" + std::to_string(I) + "@bench.example"; }

// The group team@bench.example and its member file; the file's OS path.
const std::string& MemberFile() {
    static const std::string file = [] {
        const std::string folder = corvane::bench::MakeBenchConfigFolder();
        corvane::MailSettings().AccountStorageMode = 0;
        corvane::MailSettings().PathStyle = corvane::psBackslash;
        corvane::bench::InstallBenchDomain("bench.example");
        corvane::bench::MakeBenchDomainFolder(folder, "bench.example");
        corvane::TUserSetting r;
        std::memset(&r, 0, sizeof r);
        r.Attribute = corvane::aaGroup;
        r.Alias = "team";
        r.MailingListFile = "bench.example\\team.txt";
        corvane::ScrambleConfigRecord(&r, sizeof r, 0);
        std::ofstream(folder + "/bench.example/users.cfg", std::ios::binary)
            .write(reinterpret_cast<const char*>(&r), sizeof r);
        std::ofstream out(folder + "/bench.example/team.txt", std::ios::binary);
        for (int i = 0; i < kLines; ++i) out << Member(i) << ";Name " << i << ";1\r\n";
        return folder + "/bench.example/team.txt";
    }();
    return file;
}

void BM_UpdateGroupMember(benchmark::State& state) {
    MemberFile();
    const std::string names[2] = {Member(5000), "renamed@bench.example"};
    // Each run goes on from the name the last one left in the file.
    static int from = 0;
    for (auto _ : state) {
        if (!corvane::UpdateGroupMember(names[from], "team@bench.example", false, names[1 - from], {}))
            state.SkipWithError("no line rewritten");
        from = 1 - from;
    }
}
BENCHMARK(BM_UpdateGroupMember);

// The floor: one raw read, one line replaced in memory, one raw write.
// Raw calls: streams would add copies and status queries of their own.
void BM_ReadReplaceLineWrite(benchmark::State& state) {
    const std::string& file = MemberFile();
    const std::string names[2] = {Member(5001) + ";", "other@bench.example;"};
    // Each run goes on from the name the last one left in the file.
    static int from = 0;
    std::string text;
    for (auto _ : state) {
        const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (in < 0 || ::fstat(in, &st) != 0) {
            if (in >= 0) ::close(in);
            state.SkipWithError("member file not opened");
            break;
        }
        text.resize(static_cast<size_t>(st.st_size));
        const ssize_t got = ::read(in, text.data(), text.size());
        ::close(in);
        const size_t at = got == static_cast<ssize_t>(text.size()) ? text.find(names[from]) : std::string::npos;
        if (at == std::string::npos) {
            state.SkipWithError("line missing");
            break;
        }
        text.replace(at, names[from].size(), names[1 - from]);
        const int out = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        const bool written = out >= 0 && ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (out >= 0) ::close(out);
        if (!written) {
            state.SkipWithError("member file not written");
            break;
        }
        from = 1 - from;
    }
}
BENCHMARK(BM_ReadReplaceLineWrite);

} // namespace

BENCHMARK_MAIN();
