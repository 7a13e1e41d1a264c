#pragma once
// A fresh folder per test with small helpers to put and read files, and a
// way to run a body in a child process under a file-size limit.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/LogHooks.h"
#include "platform/Files.h"

namespace corvane::testing {

class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A test's child (support/TestChild.h) works in the test's folder,
        // which the test removes.
        const char* parent = std::getenv("CORVANE_TEST_CHILD");
        OwnsDir = !parent || !*parent;
        if (OwnsDir) {
            std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-lib-XXXXXX").string();
            ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
            Dir = tmpl;
        } else {
            Dir = parent;
        }
        InsideDir = Dir;
        for (char& c : InsideDir)
            if (c == '/') c = '\\';
    }
    void TearDown() override {
        std::error_code ec;
        if (OwnsDir) std::filesystem::remove_all(Dir, ec);
    }
    // OS path of a name below the folder.
    std::string P(const std::string& name) const { return Dir + "/" + name; }
    // Inside path ("\" separators) of a name below the folder.
    std::string I(const std::string& name) const {
        std::string s = InsideDir + "\\" + name;
        for (char& c : s)
            if (c == '/') c = '\\';
        return s;
    }
    void Put(const std::string& name, const std::string& data) const {
        std::filesystem::create_directories(std::filesystem::path(P(name)).parent_path());
        std::ofstream(P(name), std::ios::binary) << data;
    }
    std::string Get(const std::string& name) const {
        std::ifstream in(P(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Has(const std::string& name) const {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(P(name), ec));
    }
    std::string Dir;        // OS form
    std::string InsideDir;  // inside form
    bool OwnsDir = true;
};

// Limits every file this process writes to LimitBytes: a write past it
// fails as on a full disk (the signal it would raise is ignored).
inline void LimitFileSizeOfThisProcess(rlim_t LimitBytes) {
    InitFilesUnit();
    struct rlimit rl = {LimitBytes, LimitBytes};
    ::setrlimit(RLIMIT_FSIZE, &rl);
}

// Runs Body(Arg) in a child limited to LimitBytes per file; the child's exit
// code, or -1 when it died.
inline int InChildWithFileSizeLimit(rlim_t LimitBytes, int (*Body)(const std::string&), const std::string& Arg) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        LimitFileSizeOfThisProcess(LimitBytes);
        ::_exit(Body(Arg));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collects every performance line while it lives: level 6, every operation
// counted as slow. Restores the silent defaults when it goes, even when an
// assertion ends the test early.
class TPerformanceLines {
public:
    TPerformanceLines() {
        Lines().clear();
        SetPerformanceLogHook([](const char* t) {
            Lines().push_back(t);
            return true;
        });
        SetPerformanceLogLevel(6);
        SetPerformanceThreshold(-1);
    }
    ~TPerformanceLines() {
        SetPerformanceLogHook(nullptr);
        SetPerformanceLogLevel(0);
        SetPerformanceThreshold(0);
    }
    TPerformanceLines(const TPerformanceLines&) = delete;
    TPerformanceLines& operator=(const TPerformanceLines&) = delete;

    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
};

} // namespace corvane::testing
