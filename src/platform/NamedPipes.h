#pragma once
// Named pipes over Unix domain stream sockets in the run folder. The pipe
// "\\.\pipe\<name>" (the name's letter case ignored, as Windows does) is the
// socket "pipe.<lower-cased name>" there. A server listens with a number of
// instances: that many clients may wait to be connected at once, and a
// further client is told the pipe is busy. A connection is a byte stream in
// both directions.
//
// Handles are descriptors owned by the caller (close them with ClosePipe or
// CloseNamedPipeServer); a connection is used by one thread at a time. All
// routines are thread-safe and never throw; failures answer -1 or False and
// set the last error (LastError.h).
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

using TPipeHandle = int32_t;
constexpr TPipeHandle INVALID_PIPE_HANDLE = -1;

// The prefix of the system's pipe names.
constexpr std::string_view PipeNamePrefix = "\\\\.\\pipe\\";

// The socket of a pipe name ("\\.\pipe\X" or a bare "X"); empty when the run
// folder cannot be made.
std::string PipeSocketPath(std::string_view PipeName);

// ---- Server side ----

// Starts listening on the pipe with room for Instances waiting clients (at
// least 1). A socket left behind by a server that ended is replaced; while
// another server listens on the name the call fails (ERROR_ACCESS_DENIED).
TPipeHandle CreateNamedPipeServer(std::string_view PipeName, int32_t Instances);
// Waits up to TimeoutMs (INFINITE: no limit) for the next client and returns
// its connection; -1 with ERROR_SEM_TIMEOUT on time-out.
TPipeHandle ConnectNamedPipe(TPipeHandle Server, uint32_t TimeoutMs);
// Stops listening and removes the socket (when it is still this server's).
bool CloseNamedPipeServer(TPipeHandle Server);

// ---- Client side ----

// Connects to the pipe: -1 with ERROR_FILE_NOT_FOUND when no server listens,
// ERROR_PIPE_BUSY when every instance is taken.
TPipeHandle OpenNamedPipe(std::string_view PipeName);
// False with ERROR_FILE_NOT_FOUND when no server listens on the pipe (a
// socket left behind by a server that ended counts as none). A socket cannot
// tell a free instance without connecting, so while a server listens the
// call returns True after a pause of at most 5 ms (never longer than
// TimeoutMs), and the caller's next open finds out.
bool WaitNamedPipe(std::string_view PipeName, uint32_t TimeoutMs);

// ---- Connections ----

// Reads up to Size bytes, waiting up to TimeoutMs (INFINITE: no limit) for
// the first. True with Done > 0. False with Done 0 and ERROR_BROKEN_PIPE when
// the peer has closed, ERROR_SEM_TIMEOUT when nothing came in time, or the
// system's error. Size 0 succeeds at once.
bool ReadPipe(TPipeHandle Pipe, void* Buffer, uint32_t Size, uint32_t& Done, uint32_t TimeoutMs);
// Writes up to Size bytes, waiting up to TimeoutMs for room; Done holds what
// was written (possibly fewer than Size). False with ERROR_NO_DATA when the
// peer has closed, ERROR_SEM_TIMEOUT when no byte could be written in time.
bool WritePipe(TPipeHandle Pipe, const void* Buffer, uint32_t Size, uint32_t& Done, uint32_t TimeoutMs);
// Closes a connection; the peer's reads then end.
bool ClosePipe(TPipeHandle Pipe);

} // namespace corvane
