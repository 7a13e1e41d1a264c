#pragma once
// The groupware's rights bits and its five named rights levels. They sit
// here, below the groupware, because the account code turns them into IMAP
// access rights as well; the groupware's rights record (GWHelperRights.h)
// builds on them. A pure table: no state, any thread.
#include <cstdint>

namespace corvane {

// Bits of a groupware rights value (TGroupRights::Value).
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

// The mask of a rights level: 0 read (0x80000060), 1 read and write
// (0x8000007A), 2 full but owner (0x800001FE), 3 read and insert
// (0x80000062), 4 read, insert and modify (0x80000072); only the low 8 bits
// select the level, any other gives 0x80000000. A value with bit 31 set is a
// mask already and comes back with its Owner bit cleared.
uint32_t RightsLevelToMask(uint32_t Level);

} // namespace corvane
