/*
 * Fills a rights record from one mask, so its flags and Value agree.
 */
#include "groupware/GWHelperRights.h"

namespace corvane {

void ClearGroupRights(TGroupRights& Rights) { Rights = TGroupRights(); }

void SetGroupRights(TGroupRights& Rights, uint32_t Level, bool Owner) {
    ClearGroupRights(Rights);
    // The Owner argument can only add the bit: a mask that already has RightOwner keeps it when
    // Owner is false.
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
