#pragma once
// S/KEY one-time passwords (RFC 2289, the MD5 variant): the server hands out
// a seed and a sequence count; the client answers with the 64-bit one-time
// password for that count, as 16 hexadecimal digits or as six words of the
// RFC 2289 standard dictionary. How challenges are formed and which pass
// phrase belongs to an account is the authentication's business.
//
// No state; any thread. Nothing raises.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// The 64-bit one-time password for Count (0 is one hash): MD5 of the seed
// lower-cased and the pass phrase as given, folded to 8 bytes, then hashed
// and folded Count times more. 8 raw bytes.
std::string SKeyOneTimePassword(std::string_view PassPhrase, std::string_view Seed, int32_t Count);

// True when Response is that one-time password: either exactly 16 hex digits
// of either case (a leading "+" or "-" reads as the digit 0), or six
// dictionary words in any case, separated by runs of blanks. The sixth
// word's two checksum bits are not compared. A word-form response with fewer
// than six words, or with a word outside the dictionary, is refused whatever
// its other words say; words after the sixth are ignored.
bool VerifySKeyResponse(std::string_view Response, std::string_view PassPhrase, std::string_view Seed,
                        int32_t Count);

// The six-word form of an 8-byte value, with its checksum bits (upper case,
// one blank between words). Value of another length gives "".
std::string SKeySixWords(std::string_view Value);

} // namespace corvane
