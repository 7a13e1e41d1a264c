#include "platform/LockFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/FileFaults.h"

#include "platform/LastError.h"
#include "platform/Paths.h"

namespace corvane {

namespace {

std::mutex& HeldTableLock() {
    static std::mutex m;
    return m;
}
// Open lock files by descriptor, with their OS paths. Never destroyed: a
// thread may still take or release a lock while the process exits.
std::map<int32_t, std::string>& Held() {
    static auto& m = *new std::map<int32_t, std::string>;
    return m;
}

} // namespace

int32_t CreateLockFile(std::string_view Name, bool UTF8) {
    const std::string path = OsFileName(Name, UTF8);
    // A holder that deletes the file between our open and our lock leaves us
    // a file nobody will find; a few rounds always settle that.
    for (int round = 0; round < 100; ++round) {
        int fd;
        do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            SetLastErrorFromErrno();
            return -1;
        }
        int rc = -1;
        if ((errno = FileCallCheck(TFileCall::Lock, path.c_str())) == 0)
            do rc = ::flock(fd, LOCK_EX | LOCK_NB);
            while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int e = errno;
            ::close(fd);
            if (e == EWOULDBLOCK) {
                SetLastError(ERROR_SHARING_VIOLATION);
            } else {
                errno = e;
                SetLastErrorFromErrno();
            }
            return -1;
        }
        struct stat mine, named;
        if (::fstat(fd, &mine) == 0 && ::stat(path.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
            mine.st_dev == named.st_dev) {
            if (::ftruncate(fd, 0) != 0) {
                SetLastErrorFromErrno();
                ::close(fd);
                return -1;
            }
            std::lock_guard<std::mutex> g(HeldTableLock());
            Held()[fd] = path;
            return fd;
        }
        ::close(fd);
    }
    SetLastError(ERROR_SHARING_VIOLATION);
    return -1;
}

bool ReleaseLockFile(int32_t Handle) {
    std::string path;
    {
        std::lock_guard<std::mutex> g(HeldTableLock());
        auto it = Held().find(Handle);
        if (it == Held().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        path = std::move(it->second);
        Held().erase(it);
    }
    ::unlink(path.c_str());
    ::close(Handle);
    return true;
}

} // namespace corvane
