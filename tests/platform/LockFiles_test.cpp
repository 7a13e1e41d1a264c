/*
 * Tests lock files, where holding the file open is the lock and its mere existence is not.
 * CreateLockFile gives a handle of 0 or more, or -1 with the reason in GetLastError.
 * ReleaseLockFile ends the hold and deletes the file. Contention is tried within this process and
 * against a child process, which reports its state line by line so that each step waits for the
 * one before.
 */
#include "platform/LockFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/LastError.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

using namespace corvane;
using corvane::testing::TChildProcess;
using corvane::testing::TTempFolder;

namespace {

// Turns /tmp/x/dir.lock into \tmp\x\dir.lock for the lock functions. The std::filesystem checks
// keep using the path with forward slashes.
std::string Inside(const std::string& osPath) {
    std::string s = osPath;
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

} // namespace

TEST(LockFiles, OneHolderAtATimeAndReleaseDeletesTheFile) {
    TTempFolder dir;
    const std::string name = Inside(dir.Path() + "/dir.lock");
    const int32_t a = CreateLockFile(name, true);
    ASSERT_GE(a, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/dir.lock"));
    // Cleared first, so the code checked below can only come from the refused call.
    SetLastError(0);
    // POSIX record locks don't conflict within one process, so a lock resting on them alone would
    // let this second call through.
    EXPECT_EQ(CreateLockFile(name, true), -1) << "a second opener in the same process";
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(ReleaseLockFile(a));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/dir.lock"));
    EXPECT_FALSE(ReleaseLockFile(a)) << "released twice";
    const int32_t b = CreateLockFile(name, true);
    EXPECT_GE(b, 0);
    EXPECT_TRUE(ReleaseLockFile(b));
}

TEST(LockFiles, AStaleFileThatNobodyHoldsIsTakenAndEmptied) {
    TTempFolder dir;
    dir.AddFile("dir.lock", "left behind by a process that died");
    // The upper-case name must find the existing dir.lock. Had a second file been created beside
    // it, dir.lock would keep its text and the size check would fail.
    const int32_t h = CreateLockFile(Inside(dir.Path() + "/DIR.LOCK"), true);
    ASSERT_GE(h, 0) << "found without regard to case";
    EXPECT_EQ(std::filesystem::file_size(dir.Path() + "/dir.lock"), 0u);
    ReleaseLockFile(h);
}

TEST(LockFiles, AMissingFolderIsAnErrorNotAHold) {
    TTempFolder dir;
    SetLastError(0);
    EXPECT_EQ(CreateLockFile(Inside(dir.Path() + "/missing/dir.lock"), true), -1);
    EXPECT_TRUE(GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) << GetLastError();
}

TEST(LockFiles, AnotherProcessHoldsItUntilItReleasesOrDies) {
    TTempFolder dir;
    const std::string name = Inside(dir.Path() + "/dir.lock");
    // Both passes use the same name, so the second also shows that the first left nothing held.
    for (bool killIt : {false, true}) {
        TChildProcess peer;
        ASSERT_TRUE(peer.Start(CORVANE_PLATFORM_PEER, {"lockfile", name}));
        // Waiting for this line ensures the child has the lock before this process tries;
        // otherwise either could win.
        ASSERT_EQ(peer.ReadLine(), "held");
        SetLastError(0);
        EXPECT_EQ(CreateLockFile(name, true), -1);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        if (killIt) {
            // The child gets no chance to release anything itself. The lock must be free once Kill
            // returns, because the call below tries only once.
            peer.Kill();
        } else {
            peer.WriteLine("release");
            EXPECT_EQ(peer.ReadLine(), "released");
            EXPECT_EQ(peer.Wait(), 0);
        }
        const int32_t h = CreateLockFile(name, true);
        EXPECT_GE(h, 0) << (killIt ? "after the holder died" : "after the holder released");
        ReleaseLockFile(h);
    }
}

TEST(LockFiles, AProcessCannotTakeWhatThisProcessHolds) {
    TTempFolder dir;
    const std::string name = Inside(dir.Path() + "/dir.lock");
    const int32_t h = CreateLockFile(name, true);
    ASSERT_GE(h, 0);
    TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_PLATFORM_PEER, {"lockfile", name}));
    // The child reports the error code it saw, and a refusal ends it with status 1, where an
    // orderly release gives 0.
    EXPECT_EQ(peer.ReadLine(), "refused " + std::to_string(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(peer.Wait(), 1);
    ReleaseLockFile(h);
}
