/*
 * Keeps the CJK ranges in one process-wide vector; filling clears it first, so a repeat adds no
 * duplicates, and an empty table makes every lookup false.
 */
#include "mail/AsianTokenizer.h"

namespace corvane {

namespace {
std::vector<TCJKRange> CJKRangeTable;
} // namespace

const std::vector<TCJKRange>& CJKRanges() { return CJKRangeTable; }

bool IsCJKChar(uint32_t C) {
    for (const TCJKRange& r : CJKRangeTable)
        if (C >= r.First && C <= r.Last) return true;
    return false;
}

void InitAsianTokenizer() {
    CJKRangeTable.clear();
    CJKRangeTable.push_back({0x4E00, 0x9FFF});
}

void FiniAsianTokenizer() { CJKRangeTable.clear(); }

} // namespace corvane
