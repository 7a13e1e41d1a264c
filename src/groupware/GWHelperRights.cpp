#include "groupware/GWHelperRights.h"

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

void ClearGroupRights(TGroupRights& Rights) { Rights = TGroupRights(); }

void SetGroupRights(TGroupRights& Rights, uint32_t Level, bool Owner) {
    ClearGroupRights(Rights);
    Rights.Value = RightsLevelToMask(Level) | (Owner ? RightOwner : 0u);
    const uint32_t v = Rights.Value;
    Rights.Owner = v & RightOwner;
    Rights.Write = v & RightWrite;
    Rights.Admin = v & RightAdmin;
    Rights.Delete = v & RightDelete;
    Rights.Modify = v & RightModify;
    Rights.FolderLookup = v & RightFolderLookup;
    Rights.FolderRead = v & RightFolderRead;
    Rights.FolderWrite = v & RightFolderWrite;
    Rights.FolderDelete = v & RightFolderDelete;
}

} // namespace corvane
