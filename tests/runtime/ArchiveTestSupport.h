#pragma once
// Runs the standard archive tools (Info-ZIP's zip and unzip, Python's
// zipfile) on archives of the tests, and builds small ZIP files by hand.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace corvane::testing {

struct TToolResult {
    int Code = -1;
    std::string Output;  // standard output and error together
};

// Program is an absolute path; nothing is taken from the search path.
inline TToolResult RunTool(const std::string& Program, const std::vector<std::string>& Args,
                           const std::string& Cwd = std::string()) {
    TToolResult r;
    int fds[2];
    if (::pipe(fds) != 0) return r;
    std::vector<std::string> all;
    if (!Cwd.empty()) {
        // posix_spawn has no working folder before glibc 2.29's addchdir.
        all = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", Cwd, Program};
    } else {
        all = {Program};
    }
    all.insert(all.end(), Args.begin(), Args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.Output.append(buf, static_cast<size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.Code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::close(fds[0]);
    return r;
}

inline const std::string ZipTool = "/usr/bin/zip";
inline const std::string UnzipTool = "/usr/bin/unzip";
inline const std::string PythonTool = "/usr/bin/python3";

// Python's zipfile reading every entry of Archive (with Password when not
// empty): prints "name=<hex of content>" per file entry, "BAD" on a failed
// check.
inline TToolResult PythonReadZip(const std::string& Archive, const std::string& Password = std::string()) {
    static const char* Script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "pw = sys.argv[2].encode() if len(sys.argv) > 2 else None\n"
        "if z.testzip() if pw is None else None: print('BAD')\n"
        "for i in z.infolist():\n"
        "    if i.is_dir(): continue\n"
        "    print(i.filename + '=' + z.read(i, pwd=pw).hex())\n";
    std::vector<std::string> args = {"-c", Script, Archive};
    if (!Password.empty()) args.push_back(Password);
    return RunTool(PythonTool, args);
}

inline std::string Hex(const std::string& S) {
    static const char* D = "0123456789abcdef";
    std::string h;
    for (unsigned char c : S) {
        h += D[c >> 4];
        h += D[c & 15];
    }
    return h;
}

} // namespace corvane::testing
