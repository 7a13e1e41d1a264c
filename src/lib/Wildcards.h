#pragma once
// Wildcard matching of names and addresses, and the reserved device names of
// the file system. Pure functions of their arguments, safe on any thread
// while the library's units are started.
#include <string>
#include <string_view>

namespace corvane {

// True when Text holds "*" or "?".
bool HasWildcards(std::string_view Text);

// True when Text matches Mask. A mask holding "*" or "?" goes to MatchMask
// (so both texts end at their first NUL byte); otherwise, with CaseSensitive
// the texts must be byte-equal, else they are compared by the system locale
// ignoring case (accented letters fold too).
bool MatchWildcard(std::string_view Text, std::string_view Mask, bool CaseSensitive);

// Matches a NUL-terminated Text against a NUL-terminated Mask: "*" stands
// for any run of bytes, "?" for exactly one byte, every other byte for
// itself (ASCII case folded unless CaseSensitive). One quirk is kept as
// stored masks rely on it: at the end of the text only an empty rest of the
// mask or a single "*" matches, so "*" matches the empty text while "**"
// does not, and "a**" matches "ab" but not "a". Takes time proportional to
// the product of the two lengths at most, constant stack. A null pointer is
// an empty text.
bool MatchMask(const char* Text, const char* Mask, bool CaseSensitive);
// The same over views; each view ends at its first NUL byte, if any.
bool MatchMask(std::string_view Text, std::string_view Mask, bool CaseSensitive);

// True when Name equals one of the 22 reserved device names ("CON", "PRN",
// "AUX", "NUL", "COM1".."COM9", "LPT1".."LPT9"), compared by the system
// locale ignoring case. The table lives from the unit's start to its end;
// outside that time no name counts as reserved.
bool IsReservedName(std::string_view Name);
// Appends "@" to a Name of at most 4 bytes that is a reserved device name
// ("com1" becomes "com1@"; "COM10" stays).
void EscapeReservedName(std::string& Name);

// Unit start-up and shut-down (the reserved device names table); called from
// the library's ordered unit list only.
void InitWildcardsUnit();
void FiniWildcardsUnit();

} // namespace corvane
