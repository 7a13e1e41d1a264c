#include "net/RSAUnit.h"

#include <string>

#include "lib/Base64.h"
#include "lib/SystemFiles.h"
#include "net/FGIntRSA.h"
#include "platform/SysUtils.h"

namespace corvane {
namespace {

// Clears a text that held key material when it goes.
struct TWipeOnExit {
    std::string& Text;
    ~TWipeOnExit() {
        volatile char* p = Text.data();
        for (size_t i = 0; i < Text.size(); ++i) p[i] = 0;
    }
};

constexpr std::string_view BeginMarker = "-----BEGIN RSA PRIVATE KEY-----";
constexpr std::string_view EndMarker = "-----END RSA PRIVATE KEY-----";

// The text between the marker lines, trimmed; empty when either is missing.
std::string PemBody(std::string_view Text) {
    const size_t begin = Text.find(BeginMarker);
    if (begin == std::string_view::npos) return std::string();
    const size_t start = Text.find('\n', begin + BeginMarker.size());
    if (start == std::string_view::npos) return std::string();
    const size_t end = Text.find(EndMarker, start + 1);
    if (end == std::string_view::npos) return std::string();
    const size_t last = Text.rfind('\n', end - 1);
    if (last == std::string_view::npos || last <= start) return std::string();
    return Trim(Text.substr(start + 1, last - start - 1));
}

// One DER item header at Pos: its tag and the bounds of its content, which
// must lie within Limit.
bool ReadItem(const std::string& Der, size_t& Pos, size_t Limit, uint8_t& Tag, size_t& Start, size_t& Length) {
    if (Pos + 2 > Limit) return false;
    Tag = static_cast<uint8_t>(Der[Pos]);
    size_t len = static_cast<uint8_t>(Der[Pos + 1]);
    Pos += 2;
    if (len & 0x80) {
        const size_t count = len & 0x7F;
        if (count == 0 || count > 4 || Pos + count > Limit) return false;
        len = 0;
        for (size_t i = 0; i < count; ++i) len = (len << 8) | static_cast<uint8_t>(Der[Pos + i]);
        Pos += count;
    }
    if (len > Limit - Pos) return false;
    Start = Pos;
    Length = len;
    return true;
}

} // namespace

bool ClearRSAKey(TRSAKey& Key) {
    for (TFGInt* x : {&Key.n, &Key.e, &Key.d, &Key.p, &Key.q, &Key.dp, &Key.dq, &Key.qp}) FreeFGInt(*x);
    Key.Bits = 0;
    Key.Prepared.reset();
    return true;
}

TRSAKey::~TRSAKey() { ClearRSAKey(*this); }

bool LoadRSAPrivateKey(std::string_view Source, TRSAKey& Key, bool SourceIsText, bool AllowBareBase64) {
    ClearRSAKey(Key);
    std::string text, body, der;
    const TWipeOnExit wipeText{text}, wipeBody{body}, wipeDer{der};
    if (SourceIsText)
        text.assign(Source);
    else
        LoadFileToString(Source, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false, nullptr, text);
    if (text.empty()) return false;
    body = PemBody(text);
    if (body.empty()) {
        if (!AllowBareBase64) return false;
        body = text;
    }
    Base64Decode(body, false, der);

    size_t pos = 0, start = 0, length = 0;
    uint8_t tag = 0;
    if (!ReadItem(der, pos, der.size(), tag, start, length) || tag != 0x30) return false;
    const size_t limit = start + length;
    pos = start;
    if (!ReadItem(der, pos, limit, tag, start, length) || tag != 0x02) return false;  // the version
    pos = start + length;
    // An item that is not an INTEGER ends the key here rather than giving
    // its bytes to a number: such a structure is no key, and the fields
    // read so far still say what it held.
    for (TFGInt* field : {&Key.n, &Key.e, &Key.d, &Key.p, &Key.q, &Key.dp, &Key.dq, &Key.qp}) {
        if (!ReadItem(der, pos, limit, tag, start, length) || tag != 0x02) break;
        if (length > 0) ParseByteString(std::string_view(der).substr(start, length), *field);
        pos = start + length;
    }
    if (Key.n.Number.empty()) return false;
    // The true bit length, not the content bytes rounded down to a multiple
    // of 64 bits: a 1000-bit modulus is 1000 bits, not 960.
    std::string bits;
    FormatBinaryText(Key.n, bits);
    Key.Bits = bits == "0" ? 0 : static_cast<int32_t>(bits.size());
    PrepareRSAKey(Key);
    return true;
}

} // namespace corvane
