/*
 * Fills a buffer from the kernel's random generator, looping over short and interrupted reads.
 * Where getrandom does not exist, the rest of the buffer comes from the device file instead. A
 * failure ends up in errno and from there in the last error.
 */
#include "platform/Random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "platform/LastError.h"

namespace corvane {

namespace {

// Kernels without getrandom: the same generator through its device.
bool ReadUrandom(unsigned char* out, size_t size) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, out + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // End of file sets no errno, so the caller would report a stale one.
            if (n == 0) errno = EIO;
            break;
        }
    }
    // close may overwrite errno, which GetSystemRandom still turns into the last error.
    const int err = errno;
    close(fd);
    errno = err;
    return done == size;
}

} // namespace

bool GetSystemRandom(void* Buffer, size_t Size) {
    auto* out = static_cast<unsigned char*>(Buffer);
    size_t done = 0;
    while (done < Size) {
        // Blocks only until the kernel's generator is first seeded at boot.
        const ssize_t n = getrandom(out + done, Size - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOSYS) {
            if (ReadUrandom(out + done, Size - done)) return true;
        }
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

} // namespace corvane
