#pragma once
// Groupware access rights: the rights record of an open group or folder.
// Its bits, its five named levels and the masks that stand for them
// (RightsLevelToMask) are in accounts/RightsLevels.h.
//
// A filled record always has bit 31 of Value set, which marks it as valid; a
// cleared one has every flag false and Value 0x80000000. Plain values: no
// locking.
#include <cstdint>

#include "accounts/RightsLevels.h"

namespace corvane {

struct TGroupRights {
    bool Owner = false;
    bool Write = false;
    bool Delete = false;
    bool Modify = false;
    bool FolderLookup = false;
    bool FolderRead = false;
    bool FolderWrite = false;
    bool FolderDelete = false;
    bool Admin = false;
    uint32_t Value = RightsValid;
};

// Every flag false, Value 0x80000000.
void ClearGroupRights(TGroupRights& Rights);
// Rights of Level (or mask), with the Owner bit added when Owner is set;
// each flag takes its bit of the resulting Value.
void SetGroupRights(TGroupRights& Rights, uint32_t Level, bool Owner);

} // namespace corvane
