#pragma once
// A listening TCP socket on 127.0.0.1 and a port of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "net/SocketsUnit.h"

namespace corvane::testing {

struct TListener {
    TCustomWinSocket Socket{INVALID_SOCKET};
    TListener() { EXPECT_EQ(Socket.WinsockListen("", "127.0.0.1", 0, -1), 0); }
    uint16_t Port() { return static_cast<uint16_t>(Socket.GetLocalPort()); }
    std::unique_ptr<TCustomWinSocket> AcceptOne() {
        return std::make_unique<TCustomWinSocket>(Socket.Accept(Socket.SocketHandle(), nullptr));
    }
};

} // namespace corvane::testing
