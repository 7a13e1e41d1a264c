#pragma once
// The system's locale comparisons: a fixed, deterministic Windows-1252
// collation, independent of the environment's locale. A strict weak order;
// case folding for ASCII and Latin-1 letters; accented letters sort next to
// their base letter; case is the last tiebreak when case counts.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Locale comparison ignoring case: negative, 0 or positive.
int32_t AnsiCompareText(std::string_view a, std::string_view b);
// Locale comparison with case as the last tiebreak.
int32_t AnsiCompareStr(std::string_view a, std::string_view b);
bool AnsiSameText(std::string_view a, std::string_view b);
// Locale case mapping of 8-bit text (ASCII and Latin-1 letters of 1252).
std::string AnsiLowerCase(std::string_view s);
std::string AnsiUpperCase(std::string_view s);
char AnsiLowerChar(char c);
char AnsiUpperChar(char c);

} // namespace corvane
