#include "net/SocketTransfer.h"

#include <algorithm>
#include <cstring>

#include "platform/Ticks.h"

namespace corvane {

bool SendAllData(TCustomWinSocket& Socket, const void* Buf, int32_t Len, int32_t ChunkSize) {
    const char* p = static_cast<const char*>(Buf);
    int32_t sent = 0;
    while (sent < Len && Socket.Connected()) {
        const int32_t rest = Len - sent;
        const int32_t n = ChunkSize > 0 ? std::min(ChunkSize, rest) : rest;
        const int32_t w = Socket.WriteData(p + sent, n);
        if (w == 0) return false;
        sent += w;
    }
    return true;
}

namespace {
// Reads exactly Len bytes before Deadline (GetTickCount64).
bool ReadExactUntil(char* p, int32_t Len, TCustomWinSocket& Socket, uint32_t Timeout, int32_t* pGot,
                    uint64_t Deadline) {
    if (pGot) *pGot = 0;
    if (Len == 0) return true;
    int32_t got = 0;
    while (Socket.Connected()) {
        // The per-wait time-out restarts with each read; the deadline does
        // not, so a peer sending a byte now and then cannot hold the call.
        const uint64_t now = GetTickCount64();
        if (now >= Deadline || !Socket.WaitForData(uint32_t(std::min<uint64_t>(Timeout, Deadline - now)))) {
            Socket.Close();
            return false;
        }
        const int32_t r = Socket.ReadData(p + got, Len - got);
        if (r <= 0) {
            Socket.Close();
            return false;
        }
        got += r;
        if (pGot) {
            *pGot = r;
            return true;
        }
        if (got >= Len) return true;
    }
    return false;
}

uint64_t DeadlineAfter(uint32_t TotalTime) {
    return GetTickCount64() + (TotalTime > 0 ? TotalTime : DefaultSocketReadTotalTime);
}
} // namespace

bool SocketReadExact(void* Buf, int32_t Len, TCustomWinSocket& Socket, uint32_t Timeout, int32_t* pGot,
                     uint32_t TotalTime) {
    return ReadExactUntil(static_cast<char*>(Buf), Len, Socket, Timeout, pGot, DeadlineAfter(TotalTime));
}

bool SocketReadInt(int32_t& Value, TCustomWinSocket& Socket, uint32_t Timeout) {
    uint8_t b[4];
    if (!SocketReadExact(b, 4, Socket, Timeout, nullptr)) return false;
    std::memcpy(&Value, b, 4);
    return true;
}

bool SocketReadString(std::string& S, TCustomWinSocket& Socket, uint32_t Timeout, int32_t MaxLen,
                      uint32_t TotalTime) {
    const uint64_t deadline = DeadlineAfter(TotalTime);
    uint8_t b[4];
    int32_t len;
    if (!ReadExactUntil(reinterpret_cast<char*>(b), 4, Socket, Timeout, nullptr, deadline)) return false;
    std::memcpy(&len, b, 4);
    if (len < 0 || len > MaxLen) return false;
    // The claimed length is only a promise: the buffer grows piece by piece
    // as the bytes come, so four bytes cannot make a peer's length worth of
    // memory.
    constexpr int32_t Piece = 65536;
    std::string s;
    while (int32_t(s.size()) < len) {
        const int32_t got = int32_t(s.size());
        const int32_t n = std::min(Piece, len - got);
        s.resize(size_t(got) + size_t(n));
        if (!ReadExactUntil(s.data() + got, n, Socket, Timeout, nullptr, deadline)) return false;
    }
    S = std::move(s);
    return true;
}

bool SocketWriteInt(int32_t Value, TCustomWinSocket& Socket) {
    uint8_t b[4];
    std::memcpy(b, &Value, 4);
    return SendAllData(Socket, b, 4, 0);
}

bool SocketWriteString(const std::string& S, TCustomWinSocket& Socket) {
    // Length and bytes leave in one write: a lone 4-byte write followed by
    // another small one waits for the peer's delayed acknowledgement
    // (Nagle), tens of milliseconds per message.
    if (S.size() <= 65536) {
        std::string frame(4, '\0');
        const int32_t len = static_cast<int32_t>(S.size());
        std::memcpy(frame.data(), &len, 4);
        frame += S;
        return SendAllData(Socket, frame.data(), static_cast<int32_t>(frame.size()), 0);
    }
    if (!SocketWriteInt(static_cast<int32_t>(S.size()), Socket)) return false;
    return SendAllData(Socket, S.data(), static_cast<int32_t>(S.size()), 0);
}

} // namespace corvane
