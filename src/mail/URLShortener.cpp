/*
 * Sends a long link to the configured shortening service as a form POST and digs the short one out
 * of the JSON answer. ShortenURL drives the exchange: it builds body and headers, downloads the
 * reply under a size cap, has ReadShortURL parse it and lets IsPlainLink judge the result. Parsing
 * is strict and covers the whole text, so a reply broken after its link yields nothing. A failure
 * on the way shows only as an empty string, which ShortenURL turns into the original link unless
 * KeepEmpty is set.
 */
#include "mail/URLShortener.h"

#include <vector>

#include "lib/URLCoding.h"
#include "net/HTTPUnit.h"
#include "platform/SysUtils.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

// The answer of a shortener is a few hundred bytes; a larger one is no
// answer.
constexpr int64_t MaxReplySize = 65536;

// A one-pass reader: P only moves forward, save for one step back in String, and is not reset, so
// one reader serves one Read. The text is viewed, not copied, and must outlive the reader.
class TJSONReader {
public:
    explicit TJSONReader(std::string_view Text) : S(Text) {}

    // Reads the whole text as one value; ShortURL gets the top-level
    // object's last "short_url" (empty when that is not a string).
    bool Read(std::string& ShortURL) {
        // The top entry decides which closing bracket fits and whether a comma leads to a key or a
        // value. Depth costs one byte per level here instead of a stack frame.
        std::vector<char> open;  // "{" or "[" of each container entered
        bool rootIsObject = false;
        std::string key;
        // sAfter is entered only while a container is open, which is what makes open.back() valid
        // in that state.
        enum { sValue, sKey, sAfter } state = sValue;
        for (;;) {
            SkipBlanks();
            if (P >= S.size()) return false;
            if (state == sKey) {
                if (S[P] != '"' || !String(&key)) return false;
                SkipBlanks();
                if (P >= S.size() || S[P] != ':') return false;
                ++P;
                state = sValue;
                continue;
            }
            if (state == sAfter) {
                const char c = S[P];
                if (c == ',') {
                    ++P;
                    // After a comma a key or value must follow, so "{"a":1,}" and "[1,]" are both
                    // refused.
                    state = open.back() == '{' ? sKey : sValue;
                } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
                    ++P;
                    open.pop_back();
                    if (open.empty()) break;
                } else {
                    return false;
                }
                continue;
            }
            // A value; a member of the top-level object when one container
            // is open and it is that object.
            const bool member = open.size() == 1 && rootIsObject;
            const char c = S[P];
            if (c == '{' || c == '[') {
                if (open.empty()) rootIsObject = c == '{';
                // A container as the value is no string, so it also wipes a link found earlier.
                // The test uses member as computed before the push, while key still names this
                // value.
                if (member && key == "short_url") ShortURL.clear();
                open.push_back(c);
                ++P;
                SkipBlanks();
                // Empty containers are closed here because the sKey and sValue states would reject
                // the bracket.
                if (P < S.size() && S[P] == (c == '{' ? '}' : ']')) {
                    ++P;
                    open.pop_back();
                    if (open.empty()) break;
                    state = sAfter;
                } else {
                    state = c == '{' ? sKey : sValue;
                }
                continue;
            }
            if (c == '"') {
                std::string text;
                if (!String(&text)) return false;
                if (member && key == "short_url") ShortURL = std::move(text);
            } else {
                if (!Scalar()) return false;
                if (member && key == "short_url") ShortURL.clear();
            }
            if (open.empty()) break;
            state = sAfter;
        }
        // The root value is complete; anything but blanks behind it makes the text invalid, though
        // ShortURL may already be filled.
        SkipBlanks();
        return P == S.size();
    }

private:
    void SkipBlanks() {
        while (P < S.size() && (S[P] == ' ' || S[P] == '\t' || S[P] == '\r' || S[P] == '\n')) ++P;
    }

    // Writes one to four bytes by range: 0x20AC becomes E2 82 AC. The caller replaces surrogates
    // first, and a pair reaches at most 0x10FFFF, which four bytes hold.
    static void PutUTF8(uint32_t C, std::string& Out) {
        if (C < 0x80) {
            Out += static_cast<char>(C);
        } else if (C < 0x800) {
            Out += static_cast<char>(0xC0 | (C >> 6));
            Out += static_cast<char>(0x80 | (C & 0x3F));
        } else if (C < 0x10000) {
            Out += static_cast<char>(0xE0 | (C >> 12));
            Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
            Out += static_cast<char>(0x80 | (C & 0x3F));
        } else {
            Out += static_cast<char>(0xF0 | (C >> 18));
            Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
            Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
            Out += static_cast<char>(0x80 | (C & 0x3F));
        }
    }

    // P never passes S.size(), so the subtraction cannot wrap. "00e9" gives 0xE9. On a bad digit P
    // stays where it stopped, which is harmless as the whole read is given up.
    bool Hex4(uint32_t& Value) {
        if (S.size() - P < 4) return false;
        Value = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = S[P++];
            Value <<= 4;
            if (h >= '0' && h <= '9') Value |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') Value |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') Value |= static_cast<uint32_t>(h - 'A' + 10);
            else return false;
        }
        return true;
    }

    // A string at P (its opening quote); Out gets it decoded.
    bool String(std::string* Out) {
        Out->clear();
        // The opening quote is skipped unchecked; callers have already seen it.
        ++P;
        while (P < S.size()) {
            const char c = S[P++];
            if (c == '"') return true;
            // Raw control characters are invalid in JSON strings. Without the cast, UTF-8 bytes
            // from 0x80 up would be negative where char is signed and be refused too.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                *Out += c;
                continue;
            }
            if (P >= S.size()) return false;
            const char e = S[P++];
            switch (e) {
            case '"': *Out += '"'; break;
            case '\\': *Out += '\\'; break;
            case '/': *Out += '/'; break;
            case 'b': *Out += '\b'; break;
            case 'f': *Out += '\f'; break;
            case 'n': *Out += '\n'; break;
            case 'r': *Out += '\r'; break;
            case 't': *Out += '\t'; break;
            case 'u': {
                uint32_t code;
                if (!Hex4(code)) return false;
                // A high surrogate joins with a low one in the next escape: D83D and DE00 give
                // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                if (code >= 0xD800 && code < 0xDC00 && S.substr(P, 2) == "\\u") {
                    const size_t back = P;
                    P += 2;
                    uint32_t low;
                    if (!Hex4(low)) return false;
                    if (low >= 0xDC00 && low < 0xE000)
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    else
                        P = back;  // the next escape stands on its own
                }
                // A lone surrogate has no UTF-8 form.
                if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
                PutUTF8(code, *Out);
                break;
            }
            default:
                return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    bool Digits() {
        const size_t start = P;
        while (P < S.size() && S[P] >= '0' && S[P] <= '9') ++P;
        return P > start;
    }

    // A number or true, false or null at P.
    bool Scalar() {
        // Only the prefix is compared: "trueish" passes here, but Read then finds an "i" where a
        // comma, a bracket or the end must be and fails.
        for (const std::string_view word : {"true", "false", "null"})
            if (S.substr(P, word.size()) == word) {
                P += word.size();
                return true;
            }
        if (S[P] == '-') ++P;
        // A leading zero stands alone, so "012" leaves "12" behind for Read to refuse.
        if (P < S.size() && S[P] == '0') {
            ++P;
        } else if (!Digits()) {
            return false;
        }
        if (P < S.size() && S[P] == '.') {
            ++P;
            if (!Digits()) return false;
        }
        if (P < S.size() && (S[P] == 'e' || S[P] == 'E')) {
            ++P;
            if (P < S.size() && (S[P] == '+' || S[P] == '-')) ++P;
            if (!Digits()) return false;
        }
        return true;
    }

    std::string_view S;
    size_t P = 0;
};

// One http or https link and nothing more: the short link goes into
// message headers and HTML, where a line break, a blank, a quote or an
// angle bracket of a service's answer would add text of its own.
bool IsPlainLink(std::string_view Link) {
    const std::string lower = LowerCase(Link.substr(0, 8));
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) return false;
    // The cast keeps bytes from 0x80 up, negative in a signed char, from counting as 32 or less.
    for (const char c : Link)
        if (static_cast<unsigned char>(c) <= 32 || c == 127 || c == '"' || c == '\'' || c == '<' || c == '>')
            return false;
    return true;
}

}  // namespace

std::string ShortenerRequestBody(std::string_view URL) {
    return "url=" + URLEncode(URL, /*SpaceAsPlus=*/false) + "&security_token";
}

std::string ReadShortURL(std::string_view Reply) {
    std::string result;
    TJSONReader reader(Reply);
    // Read may have stored a link before it met the error, so a failed read has to clear it.
    if (!reader.Read(result)) result.clear();
    return result;
}

std::string ShortenURL(std::string_view URL, bool KeepEmpty) {
    std::string result;
    // Trimmed first, so a host setting of blanks alone counts as no host.
    const std::string host = Trim(SharedSettings().URLShortenerHost.View());
    if (!host.empty()) {
        const std::string body = ShortenerRequestBody(URL);
        // The length is that of the encoded body, so the body must be final before the headers are
        // built.
        const std::string headers = "Content-Length: " + std::to_string(body.size()) +
                                    "\r\nContent-Type: application/x-www-form-urlencoded;charset=utf-8\r\n";
        TDownloadURLInfo info;
        info.MaxBodySize = MaxReplySize;
        std::string reply;
        // The method travels in front of the body as "POST" and a line break. The outcome is
        // judged by the reply alone: an empty one fails in Read at its first character.
        DownloadURLToString("http://" + host + "/api/shorten", false, "POST\r\n" + body, headers, 0, {}, &info,
                            /*ToString=*/true, nullptr, false, 0, reply);
        CloseDownloadConnection(info);
        result = ReadShortURL(reply);
        // An empty result fails this test too and simply stays empty.
        if (!IsPlainLink(result)) result.clear();
    }
    if (result.empty() && !KeepEmpty) result = std::string(URL);
    return result;
}

}  // namespace corvane
