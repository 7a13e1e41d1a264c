// Digest parameters, Digest and NTLM checks and Digest answers over
// arbitrary texts: the input is cut at its first two zero bytes into the
// answer (or response), the challenge and the password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/HTTPAuthUnit.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t a = in.find('\0');
    const std::string_view answer = in.substr(0, a);
    const std::string_view rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
    const size_t b = rest.find('\0');
    const std::string_view challenge = rest.substr(0, b);
    const std::string_view password = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

    for (const char* name : {"nonce", "uri", "digest-uri", "qop", "response", "username"})
        if (GetDigestParam(name, answer).size() > answer.size()) abort();
    CheckDigestResponse(answer, challenge, password);
    const std::string built = BuildDigestAuthorization(challenge, "user", password);
    if (built.find("response=\"") == std::string::npos) abort();
    if (CheckNTLMResponse(answer, challenge, password) && answer.size() != 24 && answer.size() != 48) abort();
    return 0;
}
