#pragma once
// Catalog accounts: the requested catalog files sent back to the sender.
//
// A stand-in: until it is built it answers failure, so the caller keeps the message.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// True when the request was answered.
bool HandleCatalogRequest(TSMTPConnection& Conn, const TUserSetting& Catalog, std::string_view Address);

} // namespace corvane
