// Wildcard matching: the input is split into mask and text at its first NUL
// byte (or in half when there is none).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/Wildcards.h"

namespace {

// The recursive definition of the stored masks, for short inputs only.
bool Reference(const char* t, const char* m, bool cs) {
    if (m[0] == '*' && m[1] == '\0') return true;
    if (*t == '\0') return *m == '\0';
    if (*m == '*') return Reference(t, m + 1, cs) || Reference(t + 1, m, cs);
    if (*m == '?') return Reference(t + 1, m + 1, cs);
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return (cs ? *m == *t : fold(*m) == fold(*t)) && Reference(t + 1, m + 1, cs);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t cut = in.find('\0');
    std::string_view mask, text;
    if (cut == std::string_view::npos) {
        cut = size / 2;
        mask = in.substr(0, cut);
        text = in.substr(cut);
    } else {
        mask = in.substr(0, cut);
        text = in.substr(cut + 1);
    }
    const std::string m(mask), t(text); // NUL-terminated copies
    const bool sensitive = corvane::MatchMask(t.c_str(), m.c_str(), true);
    const bool insensitive = corvane::MatchMask(t.c_str(), m.c_str(), false);
    if (sensitive && !insensitive) abort();
    corvane::MatchWildcard(text, mask, false);
    corvane::MatchWildcard(text, mask, true);
    const std::string_view tz(t.c_str()), mz(m.c_str());
    if (tz.size() <= 12 && mz.size() <= 10) {
        if (sensitive != Reference(t.c_str(), m.c_str(), true)) abort();
        if (insensitive != Reference(t.c_str(), m.c_str(), false)) abort();
    }
    return 0;
}
