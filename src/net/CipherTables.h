#pragma once
// Constant tables of the block ciphers (CipherTables.cpp).
#include <cstdint>

namespace corvane {

extern const uint32_t BlowfishP[18];
extern const uint32_t BlowfishS[4][256];
extern const uint32_t CastS[4][256];

} // namespace corvane
