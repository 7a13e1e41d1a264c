// RSA private keys from arbitrary text: as PEM, as bare Base64 and as raw
// DER; a key that loads must carry the bit length of its modulus, and the
// private operation with its fields must not fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/Base64.h"
#include "net/FGIntRSA.h"
#include "net/RSAUnit.h"

using namespace corvane;

namespace {

void CheckArmor(std::string_view text, bool allowBare) {
    TRSAKey key;
    if (!LoadRSAPrivateKey(text, key, true, allowBare)) return;
    std::string bits;
    FormatBinaryText(key.n, bits);
    if (key.Bits != (bits == "0" ? 0 : static_cast<int32_t>(bits.size()))) abort();
    // Keep the work small: moduli of up to 1024 bits.
    if (key.Bits <= 1024) {
        std::string out;
        RSAPrivateKeyOperation("\x01\x02\x03", key.d, key.n, key.dp, key.dq, key.p, key.q, out);
    }
    ClearRSAKey(key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    CheckArmor(in, false);
    CheckArmor(in, true);
    CheckArmor(Base64Encode(in), true);
    return 0;
}
