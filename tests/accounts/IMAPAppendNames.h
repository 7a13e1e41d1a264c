#pragma once
// The file names that two processes append to one flagsext.dat at once:
// long enough that a write cut in two, or two writes mixed, shows as a line
// that is no such name.
#include <string>

namespace corvane::testing {

inline std::string IMAPAppendName(const std::string& Tag, int Index) {
    return Tag + "-" + std::to_string(Index) + "-" + std::string(300, Tag.empty() ? 'x' : Tag[0]) + ".imap";
}

} // namespace corvane::testing
