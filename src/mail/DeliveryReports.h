#pragma once
// Delivery status notifications (multipart/report) sent to the envelope
// sender.
//
// A stand-in: until it is built it does nothing.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// Kind 0: success, 1: failure, 2: delay, 3: relayed.
void SendDeliveryStatusNotification(TSMTPConnection& Conn, int32_t Kind, std::string_view Recipients,
                                    std::string_view RemoteHost);

} // namespace corvane
