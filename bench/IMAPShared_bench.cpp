// Resolving a delivery folder: an own folder (folder info, resolution and
// rights) beside one stat of that folder, and another account's folder
// whose acl.dat holds 50 lines beside opening, reading and closing that
// file plus one stat. Owner look-ups go through the account list cache.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "AccountsBench.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountsUnits.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "accounts/IMAPShared.h"
#include "runtime/StructureUnit.h"

namespace {

struct TBenchMail {
    std::string Folder;  // OS path of the configuration folder
    corvane::TUserSetting John;
};

corvane::TUserSetting User(const char* Alias) {
    corvane::TUserSetting r;
    std::memset(&r, 0, sizeof r);
    r.Attribute = corvane::aaUser;
    r.Alias = Alias;
    r.MailBoxPath = std::string("bench.example\\") + Alias + "\\";
    return r;
}

const TBenchMail& Mail() {
    static const TBenchMail mail = [] {
        TBenchMail m;
        m.Folder = corvane::bench::MakeBenchConfigFolder();
        corvane::MailSettings().AccountStorageMode = 0;
        corvane::bench::UseBenchMailRoot(m.Folder);
        corvane::bench::InstallBenchDomain("bench.example");
        corvane::bench::MakeBenchDomainFolder(m.Folder, "bench.example");
        m.John = User("john");
        // A delivering session's record names its domain, so the recipient's
        // own service check reads the domain's settings as in the server.
        m.John.TrueDomainIndex = corvane::GetDomainIndex("bench.example", false) + 1;
        std::ofstream users(m.Folder + "/bench.example/users.cfg", std::ios::binary);
        for (corvane::TUserSetting r : {User("john"), User("mary")}) {
            corvane::ScrambleConfigRecord(&r, sizeof r, 0);
            users.write(reinterpret_cast<const char*>(&r), sizeof r);
        }
        users.close();
        const std::string root = m.Folder + "/mail/bench.example/";
        std::filesystem::create_directories(root + "john/Projects");
        std::filesystem::create_directories(root + "mary/Shared");
        std::ofstream acl(root + "mary/acl.dat", std::ios::binary);
        for (int i = 0; i < 49; ++i) acl << "user" << i << "@bench.example,Folder" << i << "=lrswi\r\n";
        acl << "john@bench.example,Shared=lrswi\r\n";
        // Written out before the wait, as a running server's lists are.
        acl.close();
        // As in the server: owner look-ups are served by the account list cache.
        corvane::CreateAccountListCache();
        corvane::bench::LetFoldersSettle();
        return m;
    }();
    return mail;
}

void Resolve(benchmark::State& state, const char* FolderName) {
    const TBenchMail& m = Mail();
    for (auto _ : state) {
        corvane::TIMAPFolderRecord rec;
        std::string rights;
        if (!corvane::GetIMAPFolderInfo(m.John, "john@bench.example", FolderName, rec.Info, false) ||
            !corvane::ResolveSharedIMAPFolder(rec.Info, rec.Access, false, nullptr, nullptr, false, nullptr) ||
            !corvane::ProcessIMAPFolderRecord(rec, rights, "john@bench.example", "bench.example", true) ||
            rights.empty()) {
            state.SkipWithError("not resolved");
            break;
        }
        benchmark::DoNotOptimize(rights.data());
    }
}

void BM_ResolveOwnFolder(benchmark::State& state) { Resolve(state, "Projects"); }
BENCHMARK(BM_ResolveOwnFolder);

void BM_StatFolder(benchmark::State& state) {
    const std::string folder = Mail().Folder + "/mail/bench.example/john/Projects";
    for (auto _ : state) {
        struct stat st;
        benchmark::DoNotOptimize(::stat(folder.c_str(), &st));
    }
}
BENCHMARK(BM_StatFolder);

void BM_ResolveOtherAccountsFolder(benchmark::State& state) { Resolve(state, "~mary@bench.example\\Shared"); }
BENCHMARK(BM_ResolveOtherAccountsFolder);

// The floor: the access list opened, read whole and closed, and the
// folder's stat. Raw calls: a stdio stream would add a status query of the
// file, a read past its end and an allocation.
void BM_ReadAclAndStat(benchmark::State& state) {
    const std::string root = Mail().Folder + "/mail/bench.example/mary/";
    const std::string acl = root + "acl.dat", folder = root + "Shared";
    char buffer[8192];
    for (auto _ : state) {
        const int fd = ::open(acl.c_str(), O_RDONLY | O_CLOEXEC);
        const bool read = fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0;
        if (fd >= 0) ::close(fd);
        if (!read) {
            state.SkipWithError("acl.dat not read");
            break;
        }
        struct stat st;
        benchmark::DoNotOptimize(::stat(folder.c_str(), &st));
    }
}
BENCHMARK(BM_ReadAclAndStat);

} // namespace

BENCHMARK_MAIN();
