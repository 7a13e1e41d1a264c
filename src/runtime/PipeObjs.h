#pragma once
// Named-pipe connections between the server's processes. TPipe is one pipe
// end with blocking or time-limited reads and writes, whole-buffer loops and
// length-prefixed strings; TPipeClient is the client end that opens a
// service's pipe by the service's name. The services make their server ends
// as TPipe objects with FServer set and PipeHandle taken from the platform's
// ConnectNamedPipe.
//
// Every failure is reported by the Boolean result and the optional
// TPipeError; nothing throws. A length-prefixed string longer than
// MaxPipeStringLength, or with a negative length, is refused as garbage:
// the caller should drop the connection. A TPipe is used by one thread at a
// time; it closes its handle when it goes.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/NamedPipes.h"
#include "platform/SysUtils.h"

namespace corvane {

enum TPipeError : uint8_t { piperrNone = 0, piperrUnknown = 1, piperrTimeout = 2 };
using PPipeError = TPipeError*;

// The longest length-prefixed string a pipe accepts.
constexpr int32_t MaxPipeStringLength = 128 * 1024 * 1024;

class TPipe : public TObject {
public:
    // Tout: the limit of each read or write in ms; 0 makes them blocking.
    explicit TPipe(uint32_t Tout);
    ~TPipe() override;
    TPipe(const TPipe&) = delete;
    TPipe& operator=(const TPipe&) = delete;

    // Reads into Buf: a waiting byte (FOneByte) first, then one read call, or
    // with FullBuffer calls until BufSize bytes arrived or a call failed.
    // Returns the success of the last call (True when the waiting byte alone
    // filled the buffer).
    bool Read(void* Buf, int32_t BufSize, uint32_t& BytesRead, bool FullBuffer, PPipeError PipeError = nullptr);
    // Writes until all bytes are written, a call fails or writes nothing.
    bool Write(const void* Buf, uint32_t BufSize, uint32_t& BytesWritten, PPipeError PipeError = nullptr);
    // The text's bytes; an empty text writes nothing and succeeds.
    bool WriteStr(std::string_view S, PPipeError PipeError = nullptr);
    // At most MaxLen bytes; S holds what was read.
    bool ReadStr(std::string& S, uint32_t MaxLen, bool FullBuffer, PPipeError PipeError = nullptr);
    // The 4-byte little-endian length and the bytes, in one write.
    bool WriteLenStr(std::string_view S, PPipeError PipeError = nullptr);
    // A 4-byte length, then that many bytes. Length 0 gives an empty text.
    // False (S empty) when the length is cut short, negative or above
    // MaxPipeStringLength, or when the bytes stop before the length is full.
    bool ReadLenStr(std::string& S, PPipeError PipeError = nullptr);

    // This system always has named pipes.
    bool FWindowsNT = true;
    std::string FPipeName;
    bool FServer = false;
    bool FOneByte = false;
    uint8_t FByteVal = 0;
    uint32_t TimeOut;
    TPipeHandle PipeHandle = INVALID_PIPE_HANDLE;
    bool Connected = false;

private:
    bool ReadCall(void* Buf, uint32_t Size, uint32_t& Done, PPipeError PipeError);
    bool WriteCall(const void* Buf, uint32_t Size, uint32_t& Done, PPipeError PipeError);
};

class TPipeClient : public TPipe {
public:
    // Opens "\\.\pipe\" + AName. A busy pipe is retried for Tout ms (2000 when
    // Tout is 0), about every millisecond; Success tells the outcome.
    TPipeClient(std::string_view AName, uint32_t Tout);

    bool Success = false;
};

} // namespace corvane
