#pragma once
// The external filter library and filter URL: a message handed to code
// outside the server, a library loaded for one call or a URL requested
// with the message's values.
//
// A stand-in: until it is built nothing is loaded or requested and both
// calls answer false.
#include <cstdint>
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// True when the library at Path was loaded and one of its two entries was
// found and called; Accepted is that entry's answer being non-zero.
bool CallFilterDLL(TSMTPConnection& Conn, std::string_view Path, bool Cdecl, bool& Accepted);
// True when the request of the URL made from Template produced a body.
bool CallFilterURL(TSMTPConnection& Conn, std::string_view Template, int32_t LogKind, int32_t VariableMode);

} // namespace corvane
