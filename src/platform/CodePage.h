#pragma once
// Conversions between the system's ANSI code page (Windows-1252), UTF-8 and
// UTF-16, from our own tables. Wide texts are std::u16string.
// Any byte sequence is accepted; none of these routines throws.
#include <string>
#include <string_view>

namespace corvane {

// Windows-1252 bytes to UTF-16. The five bytes 1252 leaves undefined
// (0x81 0x8D 0x8F 0x90 0x9D) map to the same-valued code units, as Windows does.
std::u16string AnsiToWide(std::string_view s);
// UTF-16 to Windows-1252; characters the code page lacks become "?".
std::string WideToAnsi(std::u16string_view w);
// The platform's UTF-8 encoder/decoder: 1- to 4-byte sequences, surrogate
// pairs for code points above U+FFFF; an invalid byte becomes U+FFFD and
// decoding resumes at the next byte. Lone surrogates encode as U+FFFD.
std::string WideToUtf8(std::u16string_view w);
std::u16string Utf8ToWideStrict(std::string_view s);
// Windows-1252 <-> UTF-8 through the tables above.
std::string AnsiToUtf8(std::string_view s);
std::string Utf8ToAnsi(std::string_view s);
// Appends the UTF-8 form of one code point; a surrogate or a value above
// U+10FFFF, which UTF-8 cannot carry, is written as U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);
// True when the text is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

// Wide case mapping with towlower/towupper under a fixed C.UTF-8 locale,
// never the environment's.
char16_t WideLowerChar(char16_t c);
char16_t WideUpperChar(char16_t c);
std::u16string WideLowerCase(std::u16string_view w);
std::u16string WideUpperCase(std::u16string_view w);

} // namespace corvane
