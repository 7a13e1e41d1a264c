/*
 * Holds one plan of which file calls fail, with a record of the calls made while the plan is on.
 * FileCallFault records a call and then decides its answer; the other functions set, read or reset
 * the plan, all under PlanLock. StartFileCallCount clears both kinds of failure, so they must be
 * set after it.
 */
#include "platform/FileFaults.h"

#include <mutex>

namespace corvane {

namespace {
std::mutex PlanLock;
uint64_t Count = 0;
uint64_t FailAt = 0;
int FailAtErrno = 0;
std::string PathPattern;
int PathErrno = 0;
std::vector<std::string> Paths;
} // namespace

namespace detail {
std::atomic<bool> FileFaultsOn{false};

int FileCallFault(TFileCall, const char* OsPath) {
    std::lock_guard<std::mutex> guard(PlanLock);
    ++Count;
    Paths.emplace_back(OsPath ? OsPath : "");
    // Count is already raised, so FailAt 1 hits the first call. When the path matches too, this
    // errno wins.
    if (FailAt != 0 && Count == FailAt) return FailAtErrno;
    if (!PathPattern.empty() && OsPath && std::string_view(OsPath).find(PathPattern) != std::string_view::npos)
        return PathErrno;
    return 0;
}
} // namespace detail

void StartFileCallCount() {
    std::lock_guard<std::mutex> guard(PlanLock);
    Count = 0;
    FailAt = 0;
    PathPattern.clear();
    Paths.clear();
    detail::FileFaultsOn.store(true);
}

uint64_t FileCallCount() {
    std::lock_guard<std::mutex> guard(PlanLock);
    return Count;
}

std::vector<std::string> FileCallPaths() {
    std::lock_guard<std::mutex> guard(PlanLock);
    return Paths;
}

void FailFileCallAt(uint64_t N, int Errno) {
    std::lock_guard<std::mutex> guard(PlanLock);
    FailAt = N;
    FailAtErrno = Errno;
}

void FailFileCallsOnPath(std::string_view Pattern, int Errno) {
    std::lock_guard<std::mutex> guard(PlanLock);
    PathPattern = Pattern;
    PathErrno = Errno;
}

void StopFileFaults() {
    std::lock_guard<std::mutex> guard(PlanLock);
    detail::FileFaultsOn.store(false);
    Paths.clear();
    Count = 0;
    FailAt = 0;
    PathPattern.clear();
}

} // namespace corvane
