// Header parameters (quoted strings, RFC 2231 extended and continued
// values) and header field lookups over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/MimeHeaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (const char* name : {"name", "filename", "boundary", "charset"}) {
        const std::string v = corvane::GetHeaderParam(name, in, ';', true, true, '"');
        // Quoting doubles a byte at most; a Q word triples it.
        if (v.size() > 6 * size + 64) abort();
    }
    corvane::GetHeaderParam("name", in, ',', false, true, '\'');
    for (int32_t mode = corvane::hvFirst; mode <= corvane::hvJoin; ++mode) {
        corvane::GetHeaderValueEx(in, "Content-Type: ", mode, {});
        corvane::GetHeaderValueEx(in, "Received: ", mode, "x-");
    }
    corvane::GetHeaderLine(in, "Subject: ");
    corvane::GetMessageCharset(in);
    corvane::IsSMIMEContent(in);
    std::string file;
    corvane::IsUUBeginLine(in, file);
    return 0;
}
