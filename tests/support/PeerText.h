#pragma once
// The peer scripts print one "NAME=value" line per field, with "\\", "\r"
// and "\n" escaped by a backslash; this reads such a value back.
#include <string>

namespace corvane::testing {

inline std::string UnescapePeerText(const std::string& S) {
    std::string R;
    for (size_t i = 0; i < S.size(); ++i) {
        if (S[i] != '\\' || i + 1 == S.size()) {
            R += S[i];
            continue;
        }
        const char c = S[++i];
        R += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return R;
}

}  // namespace corvane::testing
