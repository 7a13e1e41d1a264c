#pragma once
// Groupware access rights: the rights record of an open group or folder, its
// five named levels and the masks that stand for them.
//
// A filled record always has bit 31 of Value set, which marks it as valid; a
// cleared one has every flag false and Value 0x80000000. Plain values: no
// locking.
#include <cstdint>

namespace corvane {

// Bits of TGroupRights::Value.
constexpr uint32_t RightOwner = 1u << 0;
constexpr uint32_t RightWrite = 1u << 1;
constexpr uint32_t RightAdmin = 1u << 2;
constexpr uint32_t RightDelete = 1u << 3;
constexpr uint32_t RightModify = 1u << 4;
constexpr uint32_t RightFolderLookup = 1u << 5;
constexpr uint32_t RightFolderRead = 1u << 6;
constexpr uint32_t RightFolderWrite = 1u << 7;
constexpr uint32_t RightFolderDelete = 1u << 8;
constexpr uint32_t RightsValid = 1u << 31;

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

// The mask of a rights level: 0 read (0x80000060), 1 read and write
// (0x8000007A), 2 full but owner (0x800001FE), 3 read and insert
// (0x80000062), 4 read, insert and modify (0x80000072); only the low 8 bits
// select the level, any other gives 0x80000000. A value with bit 31 set is a
// mask already and comes back with its Owner bit cleared.
uint32_t RightsLevelToMask(uint32_t Level);
// Every flag false, Value 0x80000000.
void ClearGroupRights(TGroupRights& Rights);
// Rights of Level (or mask), with the Owner bit added when Owner is set;
// each flag takes its bit of the resulting Value.
void SetGroupRights(TGroupRights& Rights, uint32_t Level, bool Owner);

} // namespace corvane
