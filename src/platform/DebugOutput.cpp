#include "platform/DebugOutput.h"

#include <unistd.h>

#include <string>

namespace corvane {

void OutputDebugString(std::string_view Text) {
    std::string line(Text);
    line += '\n';
    // One write, so lines of different threads do not interleave.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace corvane
