#pragma once
// The system's locale comparisons: a fixed, deterministic Windows-1252
// collation, independent of the environment's locale. A strict weak order;
// case folding for ASCII and Latin-1 letters; accented letters sort next to
// their base letter; case is the last tiebreak when case counts.
//
// The order, by primary weight (every byte is listed once):
//   1. control codes 0x00-0x08, 0x0E-0x1F, 0x7F and the undefined bytes
//      0x81 0x8D 0x8F 0x90 0x9D, in byte order;
//   2. white space: TAB LF VT FF CR, space, no-break space;
//   3. punctuation and symbols, each its own weight:
//      ' ‘ ’ ‚ - (soft hyphen) – — ! ¡ " “ ” „ « » ‹ › # % ‰ & ( ) * , . … / : ; ? ¿ @
//      [ \ ] ^ ˆ _ ` ´ ¨ ¯ ¸ ˜ { | ¦ } ~ † ‡ • · ¶ § © ® ™ ° + ± < = > × ÷ ¬ $ ¢ £ ¤ ¥ €
//   4. digits 0-9 (¹ ² ³ share the weight of their digit), then ¼ ½ ¾;
//   5. letters a-z; an accented letter shares its base letter's weight:
//      a á à â ä ã å ª, c ç, d ð, e é è ê ë, f ƒ, i í ì î ï, n ñ, o ó ò ô ö õ ø º,
//      s š, u ú ù û ü, y ý ÿ, z ž; the ligatures æ œ ß sort as "ae" "oe" "ss";
//      then þ and µ.
// Strings compare level by level over the whole text: first the primary
// weights (so "àa" < "ab"), then the accents (base letter first, then the
// forms in the order listed, a ligature after its spelled-out pair:
// "ae" < "áe" < "æ"), then, for AnsiCompareStr only, case (lower before
// upper: "a" < "A"). A text that is a prefix of the other sorts first.
// Case-insensitive equality is exactly equality after AnsiLowerCase;
// AnsiCompareStr gives 0 only for identical texts.
// All routines are pure and safe to call from any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Locale comparison ignoring case: negative, 0 or positive.
int32_t AnsiCompareText(std::string_view a, std::string_view b);
// Locale comparison with case as the last tiebreak.
int32_t AnsiCompareStr(std::string_view a, std::string_view b);
bool AnsiSameText(std::string_view a, std::string_view b);
// True when AnsiCompareStr gives 0, i.e. the texts are identical.
bool AnsiSameStr(std::string_view a, std::string_view b);
// Locale case mapping of 8-bit text (ASCII and Latin-1 letters of 1252,
// including Š/š, Œ/œ, Ž/ž, Ÿ/ÿ); ß, µ, ª, º, ƒ and all other bytes stay.
std::string AnsiLowerCase(std::string_view s);
// AnsiLowerCase (s) into Out, whose buffer is kept.
void AssignAnsiLowerCase(std::string& Out, std::string_view s);
std::string AnsiUpperCase(std::string_view s);
char AnsiLowerChar(char c);
char AnsiUpperChar(char c);

// The high bit of each byte of a 64-bit word.
inline constexpr uint64_t AsciiHighBits = 0x8080808080808080ULL;
// The eight bytes of Word with A-Z lowered, every other byte (0x80 and up
// too) left: lowering eight bytes costs about what one does alone.
constexpr uint64_t LowerAsciiWord(uint64_t Word) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    // Per byte, with no carry into the next: the high bit of low + (0x80 -
    // 'A') is set from 'A' on, that of low + (0x7F - 'Z') past 'Z'.
    const uint64_t low = Word & ~AsciiHighBits;
    const uint64_t fromA = low + ones * (0x80 - 'A');
    const uint64_t pastZ = low + ones * (0x7F - 'Z');
    const uint64_t upper = (fromA ^ pastZ) & ~Word & AsciiHighBits;
    return Word | (upper >> 2);
}
// A-Z of the Size bytes at Data lowered in place, all other bytes kept.
void LowerAsciiInPlace(char* Data, size_t Size);

} // namespace corvane
