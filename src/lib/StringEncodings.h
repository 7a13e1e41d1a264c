#pragma once
// UTF-8 and UTF-16 conversions and validation, cutting a text into wrapped
// pieces, and tests for special characters. Every routine takes any bytes
// (invalid UTF-8, embedded NUL, empty) and never throws; all are pure
// functions of their arguments, safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Wide text decoded from UTF-8. Well-formed sequences (RFC 3629) of 1 to 4
// bytes decode; a 4-byte sequence gives a surrogate pair. A 3-byte encoded
// surrogate (ED A0..BF xx) decodes to that UTF-16 unit, so a character beyond
// U+FFFF that was stored as two such sequences (one per UTF-16 unit) comes
// back whole. Any byte that does not start one of these (a stray
// continuation byte, an overlong form, a lead byte without its continuation
// bytes) gives U+FFFD and decoding goes on with the next byte. A sequence cut short
// by the end of the text (a lead byte followed only by valid continuation
// bytes, too few of them) is dropped: the characters before it are the
// result, so a caller decoding a stream in pieces loses nothing but that tail.
std::u16string UTF8ToWide(std::string_view Text);
// UTF-8 text of a wide text (the platform's encoder: pairs become 4-byte
// sequences, lone surrogates U+FFFD).
std::string WideToUTF8(std::u16string_view WideText);
// Lower case of a UTF-8 text: decoded with UTF8ToWide, lower-cased as wide
// text, encoded again (so invalid bytes come back as U+FFFD).
std::string LowerCaseUTF8(std::string_view Text);

// Length of the longest prefix of the first Len bytes of Text (Len is cut to
// the text's length) that ends on a complete UTF-8 sequence, judged by the
// lead byte's announced length only; 0 when none does or Len <= 0.
int32_t UTF8CompleteLength(std::string_view Text, int32_t Len);
// Copy of Text without a trailing incomplete UTF-8 sequence.
std::string TrimIncompleteUTF8(std::string_view Text);

// Replaces in place every byte that does not start a well-formed UTF-8
// sequence (RFC 3629, without U+FFFE and U+FFFF) by ReplaceChar, one byte at
// a time. With ControlsToo, bytes of 32 or less other than LF and CR (TAB and
// the blank included) are replaced as well.
void SanitizeUTF8(std::string& Text, char ReplaceChar, bool ControlsToo);
// Copy variant of SanitizeUTF8.
std::string SanitizedUTF8(std::string_view Text, char ReplaceChar, bool ControlsToo);

// Wide text from UTF-16 bytes: length div 2 characters, the high byte first
// when BigEndian; an odd last byte is ignored.
std::u16string UTF16BytesToWide(std::string_view Bytes, bool BigEndian);
// Two bytes per character, the high byte first when BigEndian.
std::string WideToUTF16Bytes(std::u16string_view WideText, bool BigEndian);

// Kind 0: Text holds a byte of 128 or more; 1: a byte below 32; 2: either;
// any other Kind: False.
bool ContainsSpecialChars(std::string_view Text, int32_t Kind);
// The same for the characters of a wide text.
bool ContainsSpecialCharsW(std::u16string_view WideText, int32_t Kind);

// Pointer to the last character of Text (the system code page is
// single-byte, so its last byte); nullptr for an empty text. The pointer
// points into the caller's text.
const char* LastCharPtr(std::string_view Text);

// Text cut into pieces of ChunkSize bytes, each written as Prefix + piece +
// Suffix. Length div ChunkSize full pieces are cut; with UTF8Boundaries a
// piece ends before a UTF-8 sequence it would split (when no complete
// sequence ends inside the piece at all, as in invalid UTF-8, it is cut at
// ChunkSize bytes); with EscapeReserved each such piece goes through
// EscapeReservedName. The bytes left over form one last piece, neither
// adjusted nor escaped. A ChunkSize below 1 makes the whole text one piece.
std::string SplitIntoChunks(std::string_view Text, std::string_view Prefix,
                            std::string_view Suffix, int32_t ChunkSize,
                            bool UTF8Boundaries, bool EscapeReserved);

} // namespace corvane
