#pragma once
// The per-account monthly delivery log.
//
// A stand-in: until it is built it does nothing.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// Appends one line for the local sender's account when delivery logging
// is on.
void WriteDeliveryLog(TSMTPConnection& Conn, int32_t Status, std::string_view Recipients, std::string_view Extra);

} // namespace corvane
