#pragma once
// The challenge-response schemes that the server checks and the HTTP client
// answers: HTTP Digest (RFC 2617, and its SASL form with "digest-uri" and
// the method "AUTHENTICATE") and the NTLM version 1 response check (LM and
// NT responses over an 8-byte server challenge).
//
// All values are 8-bit strings used byte for byte. Bad input never raises:
// the routines give an empty text or false. Secrets (responses) are compared
// in constant time. Every routine keeps its state in locals (each NTLM check
// has its own DES object), so all may run on any number of threads at once.
#include <cstdint>
#include <string>
#include <string_view>

#include "net/Cipher.h"

namespace corvane {

// ---- Digest -------------------------------------------------------------------

// The value of parameter Name in a Digest header text ("name=value" pairs
// separated by ",", values optionally in double quotes, possibly after the
// scheme word). The name matches without regard to case and only at the
// start or after a line feed, blank, ",", ":" or ";" (so "nonce" is not
// found inside "cnonce"). A quoted value loses its quotes and backslash
// escapes; an unquoted one ends at the next "," and is trimmed. Empty when
// the parameter is missing.
std::string GetDigestParam(std::string_view Name, std::string_view HeaderText);

// The request-digest that AuthText (the client's answer) must carry for the
// challenge ChallengeText and Password, as 32 lower-case hex digits; empty
// when the two nonces differ. A challenge without "algorithm" counts as
// "md5-sess", one without "method" as "AUTHENTICATE" unless NoDefaultMethod.
std::string DigestResponseFromHeaders(std::string_view AuthText, std::string_view ChallengeText,
                                      std::string_view Password, bool NoDefaultMethod);

// True when the "response" parameter of AuthText is exactly the expected
// request-digest (lower-case hex); an empty response or a nonce mismatch
// fails.
bool CheckDigestResponse(std::string_view AuthText, std::string_view ChallengeText, std::string_view Password);

// The answer to a Digest challenge: ChallengeParams, then ", username=" and
// the quoted user name, with 'response="<digest>", ' inserted after the
// first blank. Every parameter of the digest comes from the challenge text
// itself, so cnonce, nc and the URI are empty unless the caller put them in.
std::string BuildDigestAuthorization(std::string_view ChallengeParams, std::string_view UserName,
                                     std::string_view Password);

// ---- NTLM ------------------------------------------------------------------------

// Spreads the 56 bits of seven bytes over eight DES key bytes, seven bits
// per byte in the high bits: out1 = in1, out2 = in1 << 7 | in2 >> 1, ...,
// out8 = in7 << 1. The lowest bit of each byte is the parity position, which
// DES ignores.
void ExpandDESKey(const uint8_t In[7], uint8_t Out[8]);

// Encrypts the eight bytes of Block in place with the eight-byte Key, using
// Cipher in cmECB.
void DESEncryptBlock(TCipher_1DES& Cipher, const uint8_t Key[8], uint8_t Block[8]);

// The 24-byte response of the 21-byte key (a 16-byte hash and five zero
// bytes) to the first 8 bytes of Challenge (zero bytes stand in for missing
// ones).
std::string NTLMResponse(TCipher_1DES& Cipher, const uint8_t Key21[21], std::string_view Challenge);

// True when Response is the 24-byte LM response of Password to Challenge,
// or that followed by the 24-byte NT response; any other length fails. The
// LM part uses the first 14 bytes of the password with a to z upper-cased;
// the NT part the whole password as UTF-16LE of Latin-1.
bool CheckNTLMResponse(std::string_view Response, std::string_view Challenge, std::string_view Password);

} // namespace corvane
