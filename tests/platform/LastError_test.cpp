/*
 * Checks how errno values become Windows error codes and message texts, and that the last error
 * belongs to the thread that set it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/LastError.h"

using namespace corvane;

TEST(LastError, ErrnoMapsToWindowsCodesAndTexts) {
    struct Case { int err; uint32_t code; const char* text; } cases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {EACCES, ERROR_ACCESS_DENIED, "Access is denied."},
        {ENOSPC, ERROR_DISK_FULL, "There is not enough space on the disk."},
        {EXDEV, ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
        {ENOTEMPTY, ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrnoToWinError(c.err), c.code);
        EXPECT_EQ(SysErrorMessage(c.code), c.text);
    }
    // An errno without a Windows twin keeps its own text.
    const uint32_t other = ErrnoToWinError(ECHILD);
    // The flag marks the code as a plain errno value; the text is then only required to be
    // non-empty, as its wording isn't fixed here.
    EXPECT_EQ(other, ERRNO_CODE_FLAG | ECHILD);
    EXPECT_FALSE(SysErrorMessage(other).empty());
    EXPECT_EQ(SysErrorMessage(999999), "");
}

TEST(LastError, IsPerThread) {
    SetLastError(5);
    // Starts at 1 so that a final 0 proves the new thread wrote it, having begun with no error
    // instead of inheriting the 5.
    uint32_t seen = 1;
    std::thread([&] { seen = GetLastError(); }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), 5u);
}
