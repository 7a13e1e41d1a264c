#pragma once
// Base64 (RFC 4648, standard alphabet) of byte strings, decoding of the
// uuencode alphabet, and the encoding of a whole file into 72-column lines
// for message bodies. Decoding never fails: it skips every character outside
// its alphabet (line breaks, blanks, "=" included) and turns a truncated
// last group into its whole bytes, so it takes any input in linear time.
// The routines keep no state and may run on any thread.
#include <string>
#include <string_view>

#include "platform/Files.h"

namespace corvane {

// Result := standard Base64 of Data with "=" padding and no line breaks,
// 4 * ceil(n / 3) characters; empty for empty Data.
void Base64Encode(std::string_view Data, std::string& Result);
std::string Base64Encode(std::string_view Data);

// Result := the bytes of Text in the standard alphabet, or with UUAlphabet
// in the uuencode alphabet ("!" to "_" are 1 to 63, "`" is 0; pass only the
// data characters of a uuencode line, without its length character; a blank
// is skipped, not read as 0). Every fourth valid character completes three
// bytes; at the end three pending characters give two bytes, two give one,
// one gives nothing.
void Base64Decode(std::string_view Text, bool UUAlphabet, std::string& Result);
std::string Base64Decode(std::string_view Text, bool UUAlphabet = false);

// Base64Encode cut into lines of 72 characters, each line (the last, shorter
// one too) followed by CR LF; empty for empty Data.
void Base64EncodeLines(std::string_view Data, std::string& Result);
std::string Base64EncodeLines(std::string_view Data);

// Encodes the file FileName (a UTF-8 name with UTF8Name, else one in the
// system code page) into lines of 72 characters, each followed by CR LF; an
// empty file gives no line. With Result the whole text is stored there and T
// is not touched; without it the text goes to the open text file T in
// pieces of at most 40 KB of input (T's buffer flushed first), so a large
// file is never held whole. False when the file cannot be opened, a write
// to T fails, or reading fails; a read failure is also reported to the
// error log ("Base64 Exception  <file> <message>").
bool Base64EncodeFile(TTextFile& T, std::string_view FileName, std::string* Result, bool UTF8Name);

} // namespace corvane
