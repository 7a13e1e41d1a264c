// Renaming one member of a group whose member file holds 10,000 lines,
// beside the floor of that work: reading the file, replacing the line in
// memory and writing the file back, once in place and once as the edit
// writes it (a flushed new file renamed over the old one), which is the
// same work as far as the write goes.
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
        // The edits keep their lock file in the shared run folder until
        // their kept locks are closed; a run leaves none behind.
        std::atexit(corvane::CloseMemberFileLocks);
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

// The floor: one raw read, one line replaced in memory, one raw write by
// Write. Raw calls: streams would add copies and status queries of their own.
template <typename TWrite>
void ReadReplaceLineWrite(benchmark::State& state, const std::string& Line, const std::string& Other, int& From,
                          TWrite&& Write) {
    const std::string& file = MemberFile();
    const std::string names[2] = {Line + ";", Other + ";"};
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
        const size_t at = got == static_cast<ssize_t>(text.size()) ? text.find(names[From]) : std::string::npos;
        if (at == std::string::npos) {
            state.SkipWithError("line missing");
            break;
        }
        text.replace(at, names[From].size(), names[1 - From]);
        if (!Write(file, text)) {
            state.SkipWithError("member file not written");
            break;
        }
        From = 1 - From;
    }
}

// Written in place: the file truncated and filled again.
void BM_ReadReplaceLineWrite(benchmark::State& state) {
    // Each run goes on from the name the last one left in the file.
    static int from = 0;
    ReadReplaceLineWrite(state, Member(5001), "other@bench.example", from, [](const std::string& File, const std::string& Text) {
        const int out = ::open(File.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        const bool written = out >= 0 && ::write(out, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
        if (out >= 0) ::close(out);
        return written;
    });
}
BENCHMARK(BM_ReadReplaceLineWrite);

// Written as the member-file edit writes, so that a crash leaves the old
// file or the new one whole: a new file beside it, flushed, renamed over it,
// then the folder flushed. The floor above leaves that work out.
void BM_ReadReplaceLineWriteSafely(benchmark::State& state) {
    static int from = 0;
    ReadReplaceLineWrite(state, Member(5002), "another@bench.example", from, [](const std::string& File, const std::string& Text) {
        const std::string temporary = File + ".new";
        const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        bool written = out >= 0 && ::write(out, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size()) &&
                       ::fsync(out) == 0;
        if (out >= 0) written = ::close(out) == 0 && written;
        written = written && ::rename(temporary.c_str(), File.c_str()) == 0;
        if (!written) {
            ::unlink(temporary.c_str());
            return false;
        }
        const std::string folder = File.substr(0, File.rfind('/'));
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        written = dir >= 0 && ::fsync(dir) == 0;
        if (dir >= 0) ::close(dir);
        return written;
    });
}
BENCHMARK(BM_ReadReplaceLineWriteSafely);

} // namespace

BENCHMARK_MAIN();
