#pragma once
// Percent-encoding of URLs, form parameters, API result tables and header
// parameters, and finding the first URL in a text. Every routine takes any
// bytes and never throws; all are pure functions, safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Keeps the ASCII letters, digits, "-", ".", "/" and "_"; a blank becomes
// "+" with SpaceAsPlus, every other byte "%" and two upper-case hex digits.
void URLEncode(std::string_view Text, bool SpaceAsPlus, std::string& Result);
std::string URLEncode(std::string_view Text, bool SpaceAsPlus = false);
// Out followed by URLEncode(Text), made in Out's own room; Text must not
// lie inside Out.
void AppendURLEncoded(std::string& Out, std::string_view Text);
// Keeps the letters, digits, "-", "." and "_" only ("/" and the blank are
// encoded as well).
void URLEncodeStrict(std::string_view Text, std::string& Result);
std::string URLEncodeStrict(std::string_view Text);

// Decodes "%XX" to its byte and "%uXXXX" to the UTF-8 form of that UTF-16
// code unit (a high and low surrogate written as two "%u" escapes in a row
// give one 4-byte sequence; a lone surrogate gives U+FFFD). "+" becomes a
// blank unless KeepPlus. What is not a valid escape stays as it is: a "%"
// without two hex digits after it is kept, as is "%u" with four characters
// after it that are not all hex digits; a "%u" with fewer than four
// characters after it loses its "%" and the rest is copied.
void URLDecode(std::string_view Text, bool KeepPlus, std::string& Result);
std::string URLDecode(std::string_view Text, bool KeepPlus = false);

// The script "escape" form of a UTF-8 text: decoded to wide characters (see
// UTF8ToWide); below 128 a letter, digit, "-", ".", "/" or "_" stays, other
// characters become "%XX"; characters of 128 or more "%uXXXX" (upper-case).
void EscapeUnicodeText(std::string_view Text, std::string& Result);
std::string EscapeUnicodeText(std::string_view Text);

// The URL that begins with Prefix (empty means "http://") in Text. Start is
// the 1-based position of the URL; 0 (or below) finds it as the first
// occurrence of Prefix in the ASCII-lower-cased Text (Prefix itself is taken
// as given). From the byte after Prefix the URL runs up to the first blank,
// double quote or "/" (only scheme and host), or with WholeURL up to the
// first LF, blank, double quote or "<"; a terminator in the very last byte
// of Text is included. Result is URLDecode of the trimmed URL; *EndPos (when
// EndPos is given) receives the URL's last position. Without a URL the
// result is empty and *EndPos is 0 when Prefix was not found, or Start when
// Start lies beyond the text.
void ExtractURL(std::string_view Text, std::string_view Prefix, int32_t Start,
                bool WholeURL, int32_t* EndPos, std::string& Result);
std::string ExtractURL(std::string_view Text, std::string_view Prefix = {},
                       int32_t Start = 0, bool WholeURL = false, int32_t* EndPos = nullptr);

} // namespace corvane
