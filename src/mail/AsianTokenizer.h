#pragma once
// The table of CJK code-point ranges that word lists cut into n-grams.
// Filled once at start-up (InitAsianTokenizer, one range: the CJK unified
// ideographs U+4E00 to U+9FFF) and only read afterwards, so readers take
// no lock.
#include <cstdint>
#include <vector>

namespace corvane {

struct TCJKRange {
    uint32_t First;
    uint32_t Last;  // inclusive
};

const std::vector<TCJKRange>& CJKRanges();
// True when C lies in one of the ranges.
bool IsCJKChar(uint32_t C);

void InitAsianTokenizer();
void FiniAsianTokenizer();

} // namespace corvane
