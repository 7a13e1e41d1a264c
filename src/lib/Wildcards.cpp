#include "lib/Wildcards.h"

#include <atomic>

#include "platform/Collation.h"

namespace corvane {

namespace {

inline unsigned char FoldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

inline bool SameByte(char a, char b, bool caseSensitive) {
    if (caseSensitive) return a == b;
    return FoldAscii(static_cast<unsigned char>(a)) == FoldAscii(static_cast<unsigned char>(b));
}

std::string_view UpToNul(std::string_view s) {
    size_t nul = s.find('\0');
    return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// Plain glob match: "*" any run, "?" one byte. Iterative, backtracking only
// to the latest "*": O(len(text) x len(mask)) time, O(1) space. Correct
// because an earlier "*" never needs to take more once a later one exists:
// the later one can absorb whatever the earlier one would have.
bool Glob(std::string_view text, std::string_view mask, bool caseSensitive) {
    size_t t = 0, m = 0;
    size_t starMask = std::string_view::npos, starText = 0;
    while (t < text.size()) {
        if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starText = t;
        } else if (m < mask.size() && (mask[m] == '?' || SameByte(mask[m], text[t], caseSensitive))) {
            ++m;
            ++t;
        } else if (starMask != std::string_view::npos) {
            m = starMask + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

// The reserved device names. The table itself lives as long as the process,
// so a reader on another thread never sees it freed; the unit's start and end
// only publish and withdraw it.
constexpr std::string_view ReservedNameTable[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};
std::atomic<bool> ReservedNamesPublished{false};

} // namespace

bool HasWildcards(std::string_view Text) {
    return Text.find_first_of("*?") != std::string_view::npos;
}

bool MatchMask(std::string_view Text, std::string_view Mask, bool CaseSensitive) {
    Text = UpToNul(Text);
    Mask = UpToNul(Mask);
    // The stored semantics differ from a plain glob in one point only: once
    // the text is used up, the rest of the mask must be "" or a single "*".
    // A rest of two or more stars can only be left over by a mask ending in
    // such a run, so that run must match at least one byte: the mask
    // Q + "**..." means Q + "*?", i.e. all but the last byte match Q + "*".
    size_t run = 0;
    while (run < Mask.size() && Mask[Mask.size() - 1 - run] == '*') ++run;
    if (run >= 2) {
        if (Text.empty()) return false;
        return Glob(Text.substr(0, Text.size() - 1), Mask, CaseSensitive);
    }
    return Glob(Text, Mask, CaseSensitive);
}

bool MatchMask(const char* Text, const char* Mask, bool CaseSensitive) {
    return MatchMask(std::string_view(Text ? Text : ""), std::string_view(Mask ? Mask : ""),
                     CaseSensitive);
}

bool MatchWildcard(std::string_view Text, std::string_view Mask, bool CaseSensitive) {
    if (HasWildcards(Mask)) return MatchMask(Text, Mask, CaseSensitive);
    if (CaseSensitive) return Text == Mask;
    return AnsiSameText(Text, Mask);
}

bool IsReservedName(std::string_view Name) {
    if (!ReservedNamesPublished.load(std::memory_order_acquire)) return false;
    for (std::string_view n : ReservedNameTable)
        if (AnsiSameText(Name, n)) return true;
    return false;
}

void EscapeReservedName(std::string& Name) {
    if (Name.size() <= 4 && IsReservedName(Name)) Name += '@';
}

void InitWildcardsUnit() { ReservedNamesPublished.store(true, std::memory_order_release); }

void FiniWildcardsUnit() { ReservedNamesPublished.store(false, std::memory_order_release); }

} // namespace corvane
