#pragma once
// A full-name split for the directory tests and benchmarks: the last word the
// last name, the rest the first name; enough to show the parts reach the
// entry.
#include <string>
#include <string_view>

namespace corvane::testing {

inline bool SplitAtLastBlank(std::string_view Full, std::string_view, std::string& First, std::string& Title,
                             std::string& Middle, std::string& Last) {
    Title.clear();
    Middle.clear();
    const size_t blank = Full.rfind(' ');
    First = blank == std::string_view::npos ? std::string() : std::string(Full.substr(0, blank));
    Last = std::string(blank == std::string_view::npos ? Full : Full.substr(blank + 1));
    return true;
}

}  // namespace corvane::testing
