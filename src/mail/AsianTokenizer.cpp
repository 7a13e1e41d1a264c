#include "mail/AsianTokenizer.h"

namespace corvane {

namespace {
std::vector<TCJKRange> Ranges;
} // namespace

const std::vector<TCJKRange>& CJKRanges() { return Ranges; }

bool IsCJKChar(uint32_t C) {
    for (const TCJKRange& r : Ranges)
        if (C >= r.First && C <= r.Last) return true;
    return false;
}

void InitAsianTokenizer() {
    Ranges.clear();
    Ranges.push_back({0x4E00, 0x9FFF});
}

void FiniAsianTokenizer() { Ranges.clear(); }

} // namespace corvane
