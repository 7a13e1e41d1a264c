#pragma once
// Moving whole buffers, 32-bit integers and length-prefixed strings over a
// connected TCustomWinSocket, with time-outs. A length-prefixed string is a
// 4-byte signed little-endian length and exactly that many bytes.
// The reading helpers close the socket on a time-out or a failed read, so a
// caller's next step sees a closed connection. Nothing raises; the socket's
// own threading rules apply.
#include <cstdint>
#include <string>

#include "net/SocketsUnit.h"

namespace corvane {

// Writes Len bytes in pieces of ChunkSize (0: all at once). False when a
// write moved nothing; True otherwise, also when the socket closed midway.
bool SendAllData(TCustomWinSocket& Socket, const void* Buf, int32_t Len, int32_t ChunkSize);
// The time one reading call may take in all, however slowly the peer sends.
constexpr uint32_t DefaultSocketReadTotalTime = 600000;

// Reads exactly Len bytes, each wait up to Timeout ms and the whole call
// within TotalTime ms (0: DefaultSocketReadTotalTime); running out of
// either closes the socket. With pGot one read is enough and *pGot
// receives its size.
bool SocketReadExact(void* Buf, int32_t Len, TCustomWinSocket& Socket, uint32_t Timeout, int32_t* pGot,
                     uint32_t TotalTime = DefaultSocketReadTotalTime);
bool SocketReadInt(int32_t& Value, TCustomWinSocket& Socket, uint32_t Timeout);
// False when the length cannot be read or is negative or above MaxLen (S
// unchanged then) or the bytes do not all arrive within TotalTime ms (as
// for SocketReadExact). Memory grows with the bytes that arrive, never
// ahead of them by more than a 64 KiB piece, whatever length the peer
// claims.
bool SocketReadString(std::string& S, TCustomWinSocket& Socket, uint32_t Timeout, int32_t MaxLen,
                      uint32_t TotalTime = DefaultSocketReadTotalTime);
bool SocketWriteInt(int32_t Value, TCustomWinSocket& Socket);
bool SocketWriteString(const std::string& S, TCustomWinSocket& Socket);

} // namespace corvane
