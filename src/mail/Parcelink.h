#pragma once
// The Parcelink action of a content filter: a message's attachments stored
// as groupware file items and replaced by download links.
//
// A stand-in: until it is built the message is left as it is, the action
// logs that it is not available and reports not done.
#include <cstdint>

namespace corvane {

struct TSMTPConnection;
struct TContentFilterParcelink;

// True when the attachments were replaced by links; Code receives the
// action's result code (0 done).
bool RunParcelinkAction(TSMTPConnection& Conn, const TContentFilterParcelink& Settings, int32_t& Code);

} // namespace corvane
