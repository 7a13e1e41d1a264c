// A second process for the tests of the platform's named objects. It takes
// one object as its arguments say, reports on standard output line by line,
// and lets go of it when a line arrives on standard input (or input ends).
//   lockfile <inside path>        take a lock file
//   mutex <name> <timeout ms>     own a named mutex
//   count <name> <file> <times> [kept]
//                                 that many times: own the mutex, add one to
//                                 the number in the file, let go; exits 0
//                                 ("kept": through a handle that keeps the
//                                 lock file open between holds)
//   service                       a service for the service manager: it runs
//                                 until asked to stop and then reports the
//                                 length of its arguments (name included)
//                                 times 100 plus their count as its exit code;
//                                 with the start arguments "outlive" <file> its
//                                 entry returns only once that file is gone
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/LockFiles.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"

using namespace corvane;

namespace {

void Say(const std::string& s) {
    std::cout << s << std::endl;
}

void AwaitLine() {
    std::string line;
    std::getline(std::cin, line);
}

} // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "lockfile" && argc == 3) {
        const int32_t h = CreateLockFile(argv[2], true);
        if (h < 0) {
            Say("refused " + std::to_string(GetLastError()));
            return 1;
        }
        Say("held");
        AwaitLine();
        ReleaseLockFile(h);
        Say("released");
        return 0;
    }
    if (cmd == "mutex" && argc == 4) {
        const uint32_t h = CreateNamedMutex(argv[2]);
        if (h == 0) {
            Say("failed " + std::to_string(GetLastError()));
            return 1;
        }
        const uint32_t timeout = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
        if (WaitForNamedMutex(h, timeout) != WAIT_OBJECT_0) {
            Say("timeout");
            return 2;
        }
        Say("owned");
        AwaitLine();
        ReleaseNamedMutex(h);
        Say("released");
        return 0;
    }
    if (cmd == "count" && (argc == 5 || (argc == 6 && std::string(argv[5]) == "kept"))) {
        const uint32_t h = CreateNamedMutex(argv[2], /*KeepLockFile=*/argc == 6);
        if (h == 0) return 1;
        const long times = std::strtol(argv[4], nullptr, 10);
        for (long i = 0; i < times; ++i) {
            if (WaitForNamedMutex(h, INFINITE) != WAIT_OBJECT_0) return 2;
            long n = 0;
            std::ifstream(argv[3]) >> n;
            // Widen the window a second holder would need.
            std::this_thread::yield();
            std::ofstream(argv[3], std::ios::trunc) << n + 1;
            if (!ReleaseNamedMutex(h)) return 3;
        }
        CloseNamedMutex(h);
        return 0;
    }
    if (cmd == "service") {
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
        const bool ok = StartServiceCtrlDispatcher({{"PeerService", [&](const std::vector<std::string>& args) {
            const SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandler(args[0], [&](uint32_t code) {
                if (code != SERVICE_CONTROL_STOP) return;
                std::lock_guard<std::mutex> g(m);
                stop = true;
                cv.notify_all();
            });
            TServiceStatus st;
            st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
            st.dwCurrentState = SERVICE_RUNNING;
            st.dwControlsAccepted = SERVICE_ACCEPT_STOP;
            SetServiceStatus(h, st);
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return stop; });
            size_t total = 0;
            for (const std::string& a : args) total += a.size();
            st.dwCurrentState = SERVICE_STOPPED;
            st.dwControlsAccepted = 0;
            st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
            st.dwServiceSpecificExitCode = static_cast<uint32_t>(total * 100 + args.size());
            SetServiceStatus(h, st);
            if (args.size() == 3 && args[1] == "outlive") {
                for (int i = 0; i < 6000 && std::filesystem::exists(args[2]); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }}});
        return ok ? 0 : 3;
    }
    Say("usage");
    return 64;
}
