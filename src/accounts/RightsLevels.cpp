/*
 * Maps the low byte of a level to a fixed mask, so 0x102 counts as level 2 and gives 0x800001FE.
 */
#include "accounts/RightsLevels.h"

namespace corvane {

uint32_t RightsLevelToMask(uint32_t Level) {
    if (Level & RightsValid) return Level & ~RightOwner;
    switch (Level & 0xFF) {
    case 0: return 0x80000060u;
    case 1: return 0x8000007Au;
    case 2: return 0x800001FEu;
    case 3: return 0x80000062u;
    case 4: return 0x80000072u;
    default: return RightsValid;
    }
}

} // namespace corvane
