// The HTTP client's response reader on arbitrary bytes: the header split,
// the fields it reads (status, cookies, framing, redirect target) and the
// body, fed in pieces whose sizes the first byte chooses. Nothing may read
// outside the input, and the body may never exceed the bytes given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/HTTPUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size == 0) return 0;
    const size_t step = 1 + Data[0] % 64;
    const std::string_view reply(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    std::string header, rest;
    if (!corvane::SplitHTTPResponse(reply, header, rest)) return 0;
    corvane::THTTPResponseHead head;
    corvane::ReadResponseHead(header, (Data[0] & 0x80) ? "HEAD" : "GET", head);
    if (!head.Location.empty()) (void)corvane::ResolveRelativeURL("/dir/page?q=1", head.Location);
    corvane::THTTPBodyReader reader(head.Chunked, head.Expected);
    std::string body;
    for (size_t p = 0; p < rest.size() && !reader.Done(); p += step)
        reader.Feed(std::string_view(rest).substr(p, step), body);
    if (body.size() > rest.size() || static_cast<int64_t>(body.size()) != reader.Received()) __builtin_trap();
    return 0;
}
