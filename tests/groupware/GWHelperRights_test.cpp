#include "groupware/GWHelperRights.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// The flags as letters in Value's bit order: O W A D M l r w d.
std::string Flags(const TGroupRights& r) {
    std::string s;
    s += r.Owner ? 'O' : '-';
    s += r.Write ? 'W' : '-';
    s += r.Admin ? 'A' : '-';
    s += r.Delete ? 'D' : '-';
    s += r.Modify ? 'M' : '-';
    s += r.FolderLookup ? 'l' : '-';
    s += r.FolderRead ? 'r' : '-';
    s += r.FolderWrite ? 'w' : '-';
    s += r.FolderDelete ? 'd' : '-';
    return s;
}

TEST(GroupRights, LevelsAndMasksGiveTheirFlags) {
    const struct {
        uint32_t Level;
        bool Owner;
        uint32_t Value;
        const char* Flags;
    } cases[] = {
        {0, false, 0x80000060u, "-----lr--"},
        {1, false, 0x8000007Au, "-W-DMlr--"},
        {2, false, 0x800001FEu, "-WADMlrwd"},
        {3, false, 0x80000062u, "-W---lr--"},
        {4, false, 0x80000072u, "-W--Mlr--"},
        {5, false, 0x80000000u, "---------"},
        {0x102, false, 0x800001FEu, "-WADMlrwd"},     // only the low 8 bits select
        {2, true, 0x800001FFu, "OWADMlrwd"},
        {0x80000023u, false, 0x80000022u, "-W---l---"},  // a mask loses its Owner bit
        {0x80000023u, true, 0x80000023u, "OW---l---"},
        {0x7FFFFFFFu, false, 0x80000000u, "---------"},  // bit 31 clear: level 0xFF
    };
    for (const auto& c : cases) {
        TGroupRights r;
        SetGroupRights(r, c.Level, c.Owner);
        EXPECT_EQ(r.Value, c.Value) << std::hex << c.Level;
        EXPECT_EQ(Flags(r), c.Flags) << std::hex << c.Level;
    }
}

TEST(GroupRights, ClearingLeavesOnlyTheValidBit) {
    TGroupRights r;
    SetGroupRights(r, 2, true);
    ClearGroupRights(r);
    EXPECT_EQ(r.Value, 0x80000000u);
    EXPECT_EQ(Flags(r), "---------");
}

} // namespace
} // namespace corvane
