#pragma once
// The system content filters applied to one message transaction.
//
// A stand-in: until the filter actions are built the system list applies
// nothing and every message is accepted (result 0).
#include <cstdint>
#include <string>

namespace corvane {

struct TSMTPConnection;

// Runs the system filter list over Conn's message: 0 accept, 1 delete,
// 2 reject; Reply receives a reply text.
int32_t ApplySystemContentFilters(TSMTPConnection& Conn, std::string& Reply);

} // namespace corvane
