#pragma once
// The Windows file open modes, shared by the stream classes (FileStream.h)
// and the Pascal file routines (Files.h): one access mode or'ed with one
// share mode, or fmCreate (with fmExclusive). Only the low two bits (the
// access), fmCreate and fmExclusive change what is opened; the share modes are accepted and have no effect.
#include <cstdint>

namespace corvane {

constexpr uint16_t fmCreate = 0xFF00;
// With fmCreate: the file must not exist yet, and a link at the name is
// never followed.
constexpr uint16_t fmExclusive = 0x0004;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

} // namespace corvane
