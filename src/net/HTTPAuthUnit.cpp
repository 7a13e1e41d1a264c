/*
 * Computes and checks the responses of HTTP Digest and NTLM version 1 logins. GetDigestParam picks
 * fields out of header texts for DigestResponseFromHeaders, which both the check and the builder
 * call, so the two sides hash the same way. For NTLM a password is turned into 21 key bytes, which
 * NTLMResponse spreads over three DES keys, and CheckNTLMResponse compares the result with what
 * the client sent. The DES object is created there and handed down, so nothing outlives a call.
 */
#include "net/HTTPAuthUnit.h"

#include <cstring>

#include "net/DigestUnit.h"
#include "net/Hash.h"
#include "platform/SysUtils.h"

namespace corvane {
namespace {

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Pos must not be beyond the end of Text, since the unsigned difference would wrap.
bool MatchesNoCase(std::string_view Text, size_t Pos, std::string_view Key) {
    if (Text.size() - Pos < Key.size()) return false;
    for (size_t i = 0; i < Key.size(); ++i)
        if (Lower(Text[Pos + i]) != Lower(Key[i])) return false;
    return true;
}

bool IsTokenBoundary(char c) { return c == '\n' || c == ' ' || c == ',' || c == ':' || c == ';'; }

} // namespace

// ---- Digest -------------------------------------------------------------------------

std::string GetDigestParam(std::string_view Name, std::string_view HeaderText) {
    const std::string key = std::string(Name) + "=";
    size_t found = std::string_view::npos;
    // The bound is written as a sum because HeaderText may be shorter than the key, where a
    // difference would wrap.
    for (size_t p = 0; p + key.size() <= HeaderText.size(); ++p)
        if ((p == 0 || IsTokenBoundary(HeaderText[p - 1])) && MatchesNoCase(HeaderText, p, key)) {
            found = p;
            break;
        }
    if (found == std::string_view::npos) return std::string();
    const std::string rest = Trim(HeaderText.substr(found + key.size()));
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
        for (size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
            // The character after a backslash is taken as it is, so "a\"b" yields a"b and the
            // inner quote does not end the value; a backslash at the very end stands for itself.
            if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
            value += rest[i];
        }
        return value;
    }
    const size_t comma = rest.find(',');
    for (const char c : Trim(std::string_view(rest).substr(0, comma)))
        if (c != '"') value += c;
    return value;
}

std::string DigestResponseFromHeaders(std::string_view AuthText, std::string_view ChallengeText,
                                      std::string_view Password, bool NoDefaultMethod) {
    const std::string nonce = GetDigestParam("nonce", AuthText);
    if (nonce != GetDigestParam("nonce", ChallengeText)) return std::string();
    // The "-" is no boundary character, so a search for "uri" does not hit "digest-uri"; both
    // names must be asked for.
    std::string uri = GetDigestParam("digest-uri", AuthText);
    if (uri.empty()) uri = GetDigestParam("uri", AuthText);
    std::string algorithm = GetDigestParam("algorithm", ChallengeText);
    if (algorithm.empty()) algorithm = "md5-sess";
    std::string method = GetDigestParam("method", ChallengeText);
    if (method.empty() && !NoDefaultMethod) method = "AUTHENTICATE";
    return CalcDigestResponse(Password, GetDigestParam("username", AuthText), GetDigestParam("realm", AuthText),
                              nonce, GetDigestParam("cnonce", AuthText), GetDigestParam("nc", AuthText),
                              GetDigestParam("qop", AuthText), uri, algorithm, method, "");
}

bool CheckDigestResponse(std::string_view AuthText, std::string_view ChallengeText, std::string_view Password) {
    const std::string response = GetDigestParam("response", AuthText);
    // DigestResponseFromHeaders gives an empty text on a nonce mismatch, which an empty response
    // would equal without this test.
    if (response.empty()) return false;
    return SecretsEqual(response, DigestResponseFromHeaders(AuthText, ChallengeText, Password, false));
}

std::string BuildDigestAuthorization(std::string_view ChallengeParams, std::string_view UserName,
                                     std::string_view Password) {
    // The name goes in a quoted string, so a quote or backslash in it is
    // escaped (and read back unescaped by GetDigestParam).
    std::string quoted;
    for (const char c : UserName) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    // This text serves as answer and challenge at once below, so the nonces agree and the name
    // just added goes into the hash.
    std::string text = std::string(ChallengeParams) + ", username=\"" + quoted + "\"";
    const std::string response = DigestResponseFromHeaders(text, text, Password, false);
    const size_t blank = text.find(' ');
    text.insert(blank == std::string::npos ? 0 : blank + 1, "response=\"" + response + "\", ");
    return text;
}

// ---- NTLM ----------------------------------------------------------------------------

void ExpandDESKey(const uint8_t In[7], uint8_t Out[8]) {
    Out[0] = In[0];
    // The cast drops the bits above the byte: In[0] = 0x01 and In[1] = 0x80 give 0x80 | 0x40 =
    // 0xC0 for Out[1].
    for (int i = 1; i < 7; ++i) Out[i] = static_cast<uint8_t>((In[i - 1] << (8 - i)) | (In[i] >> i));
    Out[7] = static_cast<uint8_t>(In[6] << 1);
}

void DESEncryptBlock(TCipher_1DES& Cipher, const uint8_t Key[8], uint8_t Block[8]) {
    Cipher.SetMode(cmECB);
    Cipher.Init(Key, 8, nullptr);
    Cipher.EncodeBuffer(Block, Block, 8);
    Cipher.Done();
}

std::string NTLMResponse(TCipher_1DES& Cipher, const uint8_t Key21[21], std::string_view Challenge) {
    uint8_t challenge[8] = {};
    // An empty challenge may have no data at all; memcpy must not see it.
    if (!Challenge.empty()) std::memcpy(challenge, Challenge.data(), std::min<size_t>(8, Challenge.size()));
    std::string out;
    for (int i = 0; i < 3; ++i) {
        uint8_t key[8], block[8];
        ExpandDESKey(Key21 + 7 * i, key);
        // DESEncryptBlock overwrites its block, so each of the three keys needs a fresh copy of
        // the challenge.
        std::memcpy(block, challenge, 8);
        DESEncryptBlock(Cipher, key, block);
        out.append(reinterpret_cast<const char*>(block), 8);
    }
    return out;
}

bool CheckNTLMResponse(std::string_view Response, std::string_view Challenge, std::string_view Password) {
    TCipher_1DES des;
    uint8_t lmPassword[14] = {};
    for (size_t i = 0; i < 14 && i < Password.size(); ++i) {
        const char c = Password[i];
        lmPassword[i] = static_cast<uint8_t>((c >= 'a' && c <= 'z') ? c - 32 : c);
    }
    uint8_t key21[21] = {};
    // The password halves act as keys, not as data. Their results fill key21[0..15], and the last
    // five bytes stay zero as NTLMResponse expects.
    for (int half = 0; half < 2; ++half) {
        uint8_t key[8];
        ExpandDESKey(lmPassword + 7 * half, key);
        std::memcpy(key21 + 8 * half, "KGS!@#$%", 8);
        DESEncryptBlock(des, key, key21 + 8 * half);
    }
    std::string expected = NTLMResponse(des, key21, Challenge);
    // Any longer response is measured against the full 48 bytes, so one of 30 bytes fails in the
    // comparison.
    if (Response.size() > 24) {
        std::string unicode;
        unicode.reserve(Password.size() * 2);
        for (const char c : Password) {
            unicode += c;
            unicode += '\0';
        }
        std::memset(key21, 0, sizeof(key21));
        THash::CalcString(&THash_MD4::Class, key21, unicode);
        expected += NTLMResponse(des, key21, Challenge);
    }
    std::memset(lmPassword, 0, sizeof(lmPassword));
    std::memset(key21, 0, sizeof(key21));
    return SecretsEqual(Response, expected);
}

} // namespace corvane
