#pragma once
// A step of a test that must run in another process (two processes writing
// one file, a process that ends in the middle of a delivery): the test
// executable started again as a fresh program that runs the same test in
// the same folder. A fork of the test process cannot serve: another of its
// threads (a list sender, the IMAP update queue's worker, the sanitizer's
// own) may hold a lock, of the allocator or of a table, at the fork, and the
// child, which has no such thread, would wait on it for ever.
//
// The child runs the fixture's set-up in the test's folder (it writes the
// set-up files again, with the same bytes, while the test waits) and the
// test's body, which turns to its step where IsTestChild() says so, before
// it changes any file. The step calls TestChildReady(), which tells the test
// and waits until the test lets it go, and ends with EndTestChild(). The
// test waits for the child within a limit; on expiry the child is killed and
// the test fails, naming it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace corvane::testing {

// The folder (OS form) of the test this process is a child of; empty in the
// test executable's own run.
inline std::string TestChildFolder() {
    const char* f = std::getenv("CORVANE_TEST_CHILD");
    return f ? f : "";
}

inline bool IsTestChild() { return !TestChildFolder().empty(); }

// The arguments the test gave its child (none in the test's own run).
inline std::vector<std::string> TestChildArgs() {
    std::vector<std::string> args;
    const char* all = std::getenv("CORVANE_TEST_CHILD_ARGS");
    if (!all || !*all) return args;
    const std::string s = all;
    for (size_t start = 0;;) {
        const size_t end = s.find('\x1f', start);
        args.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return args;
        start = end + 1;
    }
}

// In the child: tells the test it is set up, then waits until the test lets
// it go (the end of its standard input).
inline void TestChildReady() {
    std::printf("\nready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
}

// Ends the child with Code, or with 99 when a check of the child failed.
// Nothing of the process's exit runs (the leak check, the units' shut-down),
// as for a process that ends in the middle of its work.
[[noreturn]] inline void EndTestChild(int Code) {
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 99 : Code);
}

class TTestChild {
public:
    // How long the test waits for its child to be ready and to end.
    static constexpr int LimitMs = 60000;

    TTestChild() = default;
    TTestChild(const TTestChild&) = delete;
    TTestChild& operator=(const TTestChild&) = delete;

    // Starts the running test again in Folder (the fixture's folder, OS
    // form) with Args, and waits until its step is ready. False (the test
    // failed, the child killed) when it did not get there.
    bool Start(const std::string& Folder, const std::vector<std::string>& Args) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        FName = std::string(test->test_suite_name()) + "." + test->name();
        std::string joined;
        for (size_t i = 0; i < Args.size(); ++i) {
            joined += (i ? "\x1f" : "") + Args[i];
            FName += " " + (Args[i].size() > 40 ? Args[i].substr(0, 40) + "..." : Args[i]);
        }
        // The child reports to the test alone: no report file of its own
        // over the run's, one run of the one test.
        if (!FProcess.Start("/proc/self/exe",
                            {"--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name(),
                             "--gtest_repeat=1"},
                            {"CORVANE_TEST_CHILD=" + Folder, "CORVANE_TEST_CHILD_ARGS=" + joined, "GTEST_OUTPUT="})) {
            ADD_FAILURE() << "the child " << FName << " did not start";
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
        while (std::chrono::steady_clock::now() < deadline && FOutput.size() < (1u << 20)) {
            const std::string line = FProcess.ReadLine();
            if (line == "ready") return true;
            // Silence or the end of the output: the child may have ended.
            if (line.empty() && FProcess.WaitWithin(0) != -2) break;
            FOutput += line + "\n";
        }
        FProcess.Kill();
        ADD_FAILURE() << "the child " << FName << " never got ready:\n" << FOutput << FProcess.RestOfOutput(0);
        return false;
    }

    // Lets the child's step go.
    void Go() { FProcess.CloseInput(); }

    // Lets it go if it waits still, and waits for its end: its exit code, or
    // -1 (the test failed) when it did not end within the limit (it is
    // killed) or a signal ended it.
    int Finish() {
        Go();
        const int code = FProcess.WaitWithin(LimitMs);
        if (code == -2) {
            FProcess.Kill();
            ADD_FAILURE() << "the child " << FName << " did not end within " << LimitMs / 1000
                          << " s and was killed:\n"
                          << FOutput << FProcess.RestOfOutput(0);
            return -1;
        }
        if (code > 127) {
            ADD_FAILURE() << "the child " << FName << " ended by signal " << code - 128 << ":\n"
                          << FOutput << FProcess.RestOfOutput(100);
            return -1;
        }
        if (code == 99) ADD_FAILURE() << "a check of the child " << FName << " failed:\n" << FProcess.RestOfOutput(100);
        return code;
    }

private:
    TChildProcess FProcess;
    std::string FName;
    std::string FOutput;
};

} // namespace corvane::testing
