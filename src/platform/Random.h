#pragma once
// Bytes from the system's random source (the kernel's generator, through
// getrandom), for values that must not be guessed, such as session and
// handle tokens. Nothing is seeded or kept in the process, so two processes
// never share a sequence. Thread-safe; never throws.
#include <cstddef>

namespace corvane {

// Fills Buffer with Size random bytes. False, with the last error set, when
// the system cannot give them (Buffer's content is then undefined).
bool GetSystemRandom(void* Buffer, size_t Size);

} // namespace corvane
