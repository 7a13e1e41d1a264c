#pragma once
// The SHA-1 and SHA-256 compression functions shared by the hash classes and
// the digest routines. Each runs on the processor's SHA instructions when
// the processor has them (tested once, at the first call) and on portable
// code otherwise; both give the same results. Pure functions of their
// arguments, safe on any thread.
#include <cstddef>
#include <cstdint>

namespace corvane {

// Compresses Count 64-byte blocks at Data (message words big-endian) into
// the five SHA-1 chaining words.
void SHA1CompressBlocks(uint32_t State[5], const uint8_t* Data, size_t Count);
// The same for the eight SHA-256 chaining words.
void SHA256CompressBlocks(uint32_t State[8], const uint8_t* Data, size_t Count);

// The portable forms, whatever the processor offers; Rotate clear gives the
// original SHA schedule (no one-bit rotation).
void SHA1CompressBlocksPortable(uint32_t State[5], const uint8_t* Data, size_t Count, bool Rotate);
void SHA256CompressBlocksPortable(uint32_t State[8], const uint8_t* Data, size_t Count);

// True when the SHA instructions are used.
bool HaveSHAInstructions();

} // namespace corvane
