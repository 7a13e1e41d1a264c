#pragma once
// Waits for a text to appear in a file that other processes append to (an
// event log), woken by the file system's change notices rather than by
// polling. Gives up after a generous limit so that a test fails instead of
// hanging.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::testing {

inline std::string ReadWholeFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline int CountOf(const std::string& Content, const std::string& Text) {
    int seen = 0;
    for (size_t at = Content.find(Text); at != std::string::npos; at = Content.find(Text, at + 1)) ++seen;
    return seen;
}

// True once the file holds Text Count times or more.
inline bool AwaitFileText(const std::string& Path, const std::string& Text, int Count = 1, int LimitMs = 60000) {
    const std::string folder = Path.substr(0, Path.rfind('/'));
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(watch, folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
    bool found = false;
    for (;;) {
        if (CountOf(ReadWholeFile(Path), Text) >= Count) {
            found = true;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        struct pollfd p = {watch, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
        char buf[4096];
        while (::read(watch, buf, sizeof buf) > 0) {
        }
    }
    ::close(watch);
    return found;
}

} // namespace corvane::testing
