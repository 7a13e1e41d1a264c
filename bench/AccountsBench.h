#pragma once
// What the accounts benchmarks share: a temporary configuration folder of
// their own and one local domain in it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/AccountsUnits.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "platform/Paths.h"
#include "runtime/StructureUnit.h"

namespace corvane::bench {

// The OS path Folder in the form settings hold paths.
inline std::string InsidePath(const std::string& Folder) { return FromOsPath(Folder); }

// Waits until the folders a set-up has just made count as left unchanged
// for case resolution (2 s), as a running server's folders mostly are: a
// name missing from them then costs a stat of the folder, not a scan.
inline void LetFoldersSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

// Removes a folder made by MakeBenchConfigFolder with all it holds.
inline void RemoveBenchFolder(const std::string& Folder) {
    std::error_code ec;
    std::filesystem::remove_all(Folder, ec);
    if (ec) std::fprintf(stderr, "cannot remove %s\n", Folder.c_str());
}

// Starts the accounts units and makes a new temporary folder the
// configuration folder, removed when the process exits; answers its OS path.
inline std::string MakeBenchConfigFolder() {
    InitAccountsUnits();
    std::string folder = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (!mkdtemp(folder.data())) std::abort();
    SetConfigPath(InsidePath(folder) + "\\");
    static std::vector<std::string> made;
    if (made.empty())
        std::atexit([] {
            for (const std::string& f : made) RemoveBenchFolder(f);
        });
    made.push_back(folder);
    return folder;
}

// Name as the only local domain.
inline void InstallBenchDomain(const std::string& Name) {
    TDomainTableSource source;
    TDomainTableEntry entry{};
    entry.Name = Name;
    source.Entries.push_back(entry);
    source.AliasGroupOfDomain.push_back(-1);
    InstallDomainTable(source);
}

// The domain's folder under the configuration folder Folder, with an empty
// domain.cfg; answers the folder's OS path.
inline std::string MakeBenchDomainFolder(const std::string& Folder, const std::string& Name) {
    const std::string domain = Folder + "/" + Name;
    std::filesystem::create_directories(domain);
    std::ofstream(domain + "/domain.cfg", std::ios::binary) << std::string(DomainConfigSize, '\0');
    return domain;
}

// The mail root under the configuration folder Folder (archiving off);
// answers it as settings hold it.
inline std::string UseBenchMailRoot(const std::string& Folder) {
    const std::string root = InsidePath(Folder) + "\\mail\\";
    MailSettings().MailRoot = root;
    MailSettings().ArchiveEnabled = 0;
    return root;
}

// The folder-size cache's SQLite database in the configuration folder
// Folder: its OS path, and the connection string that names it to the cache.
inline std::string BenchDirCacheFile(const std::string& Folder) { return Folder + "/dircache.db"; }
inline std::string BenchDirCacheConnection(const std::string& Folder) {
    return InsidePath(Folder) + "\\dircache.db;;;;7;3";
}

} // namespace corvane::bench
