// A second process for the tests of the platform's named objects. It takes
// one object as its arguments say, reports on standard output line by line,
// and lets go of it when a line arrives on standard input (or input ends).
//   lockfile <inside path>        take a lock file
//   mutex <name> <timeout ms>     own a named mutex
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/LastError.h"
#include "platform/LockFiles.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"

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
    Say("usage");
    return 64;
}
