// Any response against a fixed pass phrase and seed: no crash. The input
// also gives a pass phrase, seed and count whose computed value must verify
// in both its hex and its six-word form, and not in a changed one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "accounts/OneTimePassword.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string input(reinterpret_cast<const char*>(data), size);
    VerifySKeyResponse(input, "pass phrase", "seed", 7);
    if (size < 2) return 0;
    const int32_t count = data[0] % 64;
    const std::string rest = input.substr(1);
    const size_t cut = rest.find('\n');
    const std::string phrase = rest.substr(0, cut);
    const std::string seed = cut == std::string::npos ? std::string("s") : rest.substr(cut + 1);
    const std::string value = SKeyOneTimePassword(phrase, seed, count);
    std::string hex;
    for (char c : value) {
        static const char digits[] = "0123456789ABCDEF";
        hex += digits[static_cast<uint8_t>(c) >> 4];
        hex += digits[static_cast<uint8_t>(c) & 15];
    }
    if (!VerifySKeyResponse(hex, phrase, seed, count)) std::abort();
    if (!VerifySKeyResponse(SKeySixWords(value), phrase, seed, count)) std::abort();
    std::string changed = hex;
    changed[15] = changed[15] == '0' ? '1' : '0';
    if (VerifySKeyResponse(changed, phrase, seed, count)) std::abort();
    return 0;
}
