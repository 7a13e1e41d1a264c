/*
 * Assembles or cuts out short texts and returns each as a fresh string, so results do not depend
 * on the views passed in.
 */
#include "lib/SmallHelpers.h"

namespace corvane {

std::string IfNotEmpty(std::string_view A, std::string_view Default, std::string_view Override) {
    if (A.empty()) return std::string(Default);
    return std::string(Override.empty() ? A : Override);
}

std::string JoinNonEmpty(std::string_view Prefix, std::string_view Separator, std::string_view Value) {
    if (Prefix.empty()) return std::string(Value);
    std::string r(Prefix);
    r += Separator;
    r += Value;
    return r;
}

std::string BufferToAnsiString(const void* Buffer, int32_t Length) {
    if (!Buffer || Length <= 0) return {};
    return std::string(static_cast<const char*>(Buffer), static_cast<size_t>(Length));
}

std::string ExtractParamValue(std::string_view Text, std::string_view Name) {
    std::string key(Name);
    key += '=';
    size_t at = Text.find(key);
    if (at == std::string_view::npos) return {};
    size_t p = at + key.size();
    // Covers a text ending right after the "=", where reading Text[p] would run past the end.
    if (p >= Text.size()) return {};
    const bool quoted = Text[p] == '"';
    if (quoted) ++p;
    size_t e = p;
    while (e < Text.size()) {
        // Unsigned, so bytes from 128 up are not negative and do not count as control characters.
        unsigned char c = static_cast<unsigned char>(Text[e]);
        if (c < 32 || (quoted ? c == '"' : c == ' ')) break;
        ++e;
    }
    return std::string(Text.substr(p, e - p));
}

} // namespace corvane
