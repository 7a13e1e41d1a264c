#include "net/SocketTransfer.h"

#include <cstring>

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

bool SocketReadExact(void* Buf, int32_t Len, TCustomWinSocket& Socket, uint32_t Timeout, int32_t* pGot) {
    if (pGot) *pGot = 0;
    if (Len == 0) return true;
    char* p = static_cast<char*>(Buf);
    int32_t got = 0;
    while (Socket.Connected()) {
        if (!Socket.WaitForData(Timeout)) {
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

bool SocketReadInt(int32_t& Value, TCustomWinSocket& Socket, uint32_t Timeout) {
    uint8_t b[4];
    if (!SocketReadExact(b, 4, Socket, Timeout, nullptr)) return false;
    std::memcpy(&Value, b, 4);
    return true;
}

bool SocketReadString(std::string& S, TCustomWinSocket& Socket, uint32_t Timeout, int32_t MaxLen) {
    int32_t len;
    if (!SocketReadInt(len, Socket, Timeout) || len < 0 || len > MaxLen) return false;
    std::string s(static_cast<size_t>(len), '\0');
    if (len > 0 && !SocketReadExact(s.data(), len, Socket, Timeout, nullptr)) return false;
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
