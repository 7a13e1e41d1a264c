/*
 * Moves bytes over one pipe handle in layers: the string methods go through Read and Write, which
 * loop over ReadCall and WriteCall, where the platform is called and its last error becomes a
 * TPipeError. The layers share the handle, the time limit and one waiting byte that the next Read
 * takes first. The limit counts for each platform call, so a looped transfer can last longer than
 * TimeOut in total.
 */
#include "runtime/PipeObjs.h"

#include <algorithm>
#include <cstring>

#include "lib/TimeOut.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Ticks.h"

namespace corvane {

namespace {

void SetError(PPipeError e, TPipeError v) {
    if (e) *e = v;
}

// Bytes a length-prefixed string is read in: its memory grows with what
// arrives, not with what the peer announced.
constexpr uint32_t LenStrChunk = 64 * 1024;

} // namespace

TPipe::TPipe(uint32_t Tout) : TimeOut(Tout) {}

TPipe::~TPipe() {
    if (PipeHandle != INVALID_PIPE_HANDLE) ClosePipe(PipeHandle);
}

bool TPipe::ReadCall(void* Buf, uint32_t Size, uint32_t& Done, PPipeError PipeError) {
    Done = 0;
    if (PipeHandle == INVALID_PIPE_HANDLE) {
        SetError(PipeError, piperrUnknown);
        return false;
    }
    // A zero TimeOut means no limit, so it is passed on as INFINITE and not as a limit of 0 ms.
    if (ReadPipe(PipeHandle, Buf, Size, Done, TimeOut == 0 ? INFINITE : TimeOut)) {
        SetError(PipeError, piperrNone);
        return true;
    }
    // A time-out is told apart only when a limit was set; with TimeOut 0 a failed call reports
    // piperrUnknown whatever the last error was.
    SetError(PipeError, GetLastError() == ERROR_SEM_TIMEOUT && TimeOut != 0 ? piperrTimeout : piperrUnknown);
    return false;
}

bool TPipe::WriteCall(const void* Buf, uint32_t Size, uint32_t& Done, PPipeError PipeError) {
    Done = 0;
    if (PipeHandle == INVALID_PIPE_HANDLE) {
        SetError(PipeError, piperrUnknown);
        return false;
    }
    if (WritePipe(PipeHandle, Buf, Size, Done, TimeOut == 0 ? INFINITE : TimeOut)) {
        SetError(PipeError, piperrNone);
        return true;
    }
    SetError(PipeError, GetLastError() == ERROR_SEM_TIMEOUT && TimeOut != 0 ? piperrTimeout : piperrUnknown);
    return false;
}

bool TPipe::Read(void* Buf, int32_t BufSize, uint32_t& BytesRead, bool FullBuffer, PPipeError PipeError) {
    BytesRead = 0;
    // Refused before the cast below, which would turn -1 into 4294967295 bytes.
    if (BufSize < 0) {
        SetError(PipeError, piperrUnknown);
        return false;
    }
    auto* p = static_cast<uint8_t*>(Buf);
    uint32_t left = static_cast<uint32_t>(BufSize);
    if (FOneByte && left > 0) {
        *p++ = FByteVal;
        --left;
        BytesRead = 1;
    }
    FOneByte = false;
    // When the waiting byte fills a one-byte buffer, the call ends here and cannot block on the
    // pipe.
    if (left == 0) {
        SetError(PipeError, piperrNone);
        return true;
    }
    bool ok;
    // The counts move on even after a failed call, so BytesRead includes a partial transfer. With
    // BufSize 10 and a waiting byte, 9 are left; calls that bring 4 and 5 end the loop with
    // BytesRead 10.
    do {
        uint32_t done = 0;
        ok = ReadCall(p, left, done, PipeError);
        p += done;
        left -= done;
        BytesRead += done;
    } while (ok && FullBuffer && left > 0);
    return ok;
}

bool TPipe::Write(const void* Buf, uint32_t BufSize, uint32_t& BytesWritten, PPipeError PipeError) {
    BytesWritten = 0;
    const auto* p = static_cast<const uint8_t*>(Buf);
    bool ok = true;
    SetError(PipeError, piperrNone);
    while (BytesWritten < BufSize) {
        uint32_t done = 0;
        ok = WriteCall(p + BytesWritten, BufSize - BytesWritten, done, PipeError);
        BytesWritten += done;
        if (!ok) break;
        // A call that succeeds without taking a byte would keep this loop running forever, so it
        // counts as a failure.
        if (done == 0) {
            SetError(PipeError, piperrUnknown);
            return false;
        }
    }
    return ok;
}

bool TPipe::WriteStr(std::string_view S, PPipeError PipeError) {
    if (S.empty()) {
        SetError(PipeError, piperrNone);
        return true;
    }
    if (S.size() > UINT32_MAX) {
        SetError(PipeError, piperrUnknown);
        return false;
    }
    uint32_t written = 0;
    return Write(S.data(), static_cast<uint32_t>(S.size()), written, PipeError);
}

bool TPipe::ReadStr(std::string& S, uint32_t MaxLen, bool FullBuffer, PPipeError PipeError) {
    // The cap also keeps the size within int32_t for the cast below.
    S.assign(std::min<uint32_t>(MaxLen, MaxPipeStringLength), '\0');
    uint32_t got = 0;
    const bool ok = Read(S.data(), static_cast<int32_t>(S.size()), got, FullBuffer, PipeError);
    // Trimmed on failure too, so S keeps the bytes that came before the error.
    S.resize(got);
    return ok;
}

bool TPipe::WriteLenStr(std::string_view S, PPipeError PipeError) {
    // ReadLenStr takes the length as signed, so a larger size would arrive there as negative.
    if (S.size() > static_cast<size_t>(INT32_MAX)) {
        SetError(PipeError, piperrUnknown);
        return false;
    }
    const uint32_t n = static_cast<uint32_t>(S.size());
    std::string frame(4, '\0');
    // Lowest byte first: a length of 300 (0x12C) goes out as 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    frame.append(S);
    return WriteStr(frame, PipeError);
}

bool TPipe::ReadLenStr(std::string& S, PPipeError PipeError) {
    S.clear();
    uint8_t head[4];
    uint32_t got = 0;
    // The whole length: a stream may deliver it in pieces.
    if (!Read(head, 4, got, /*FullBuffer=*/true, PipeError)) {
        // A time-out after part of the length leaves the stream out of step.
        if (got > 0) SetError(PipeError, piperrUnknown);
        // With no byte of the length read, the error from Read stands: a piperrTimeout here means
        // that the stream is still at the start of a frame.
        return false;
    }
    const int32_t len = static_cast<int32_t>(uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 |
                                             uint32_t(head[3]) << 24);
    if (len == 0) return true;
    if (len < 0 || len > MaxPipeStringLength) {
        SetError(PipeError, piperrUnknown);
        return false;
    }
    uint32_t left = static_cast<uint32_t>(len);
    while (left > 0) {
        const size_t at = S.size();
        const uint32_t chunk = std::min(left, LenStrChunk);
        // A length of 150000 is read as 65536, 65536 and 18928 bytes.
        S.resize(at + chunk);
        // Even a time-out is reported as piperrUnknown here, because the length is already
        // consumed and a new call would take text bytes for a length.
        if (!Read(S.data() + at, static_cast<int32_t>(chunk), got, /*FullBuffer=*/true, PipeError)) {
            S.clear();
            SetError(PipeError, piperrUnknown);
            return false;
        }
        left -= chunk;
    }
    return true;
}

TPipeClient::TPipeClient(std::string_view AName, uint32_t Tout) : TPipe(Tout) {
    FPipeName = std::string(PipeNamePrefix) + std::string(AName);
    TPipeHandle h = OpenNamedPipe(FPipeName);
    if (h == INVALID_PIPE_HANDLE && GetLastError() == ERROR_PIPE_BUSY) {
        // The 2000 ms stand in for the opening only; TimeOut keeps the 0, so later reads and
        // writes still block.
        const uint32_t limit = Tout != 0 ? Tout : 2000;
        TDateTime deadline;
        StartTimeOut(limit, deadline);
        // Another client can take the pipe between the wait and the open, so a busy result goes
        // round again until the deadline; any other error ends the loop at once.
        while (WaitNamedPipe(FPipeName, limit)) {
            h = OpenNamedPipe(FPipeName);
            if (h != INVALID_PIPE_HANDLE || GetLastError() != ERROR_PIPE_BUSY || IsTimedOut(deadline)) break;
            Sleep(1);
        }
    }
    // From here the base class owns the handle and closes it; after a failed open it stays
    // invalid, and reads and writes are refused.
    PipeHandle = h;
    Success = h != INVALID_PIPE_HANDLE;
}

} // namespace corvane
