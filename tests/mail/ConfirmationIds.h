// Confirmation identifiers of the list-file tests and their second process:
// identifiers have the form the list server makes (32 lower-case hex digits),
// so that a taking pass keeps them; each tag gives its own.
#pragma once

#include <string>

namespace corvane::testing {

inline std::string ConfirmationIdOf(const std::string& Tag) {
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char c : Tag) {
        id += digits[c >> 4];
        id += digits[c & 15];
    }
    id.resize(32, '0');
    return id;
}

} // namespace corvane::testing
