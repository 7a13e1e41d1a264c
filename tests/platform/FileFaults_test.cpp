// The file-call fault point: off, calls are neither counted nor failed; on,
// a safe write counts its calls, and failing any one of them fails the
// write and leaves the target as it was (or, after the rename, reports the
// unflushed folder); calls on matching paths fail with the given error.
#include "platform/FileFaults.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/LockFiles.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

using testing::TTempFolder;

std::string Read(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(FileFaults, OffNothingIsCountedOrFailed) {
    TTempFolder dir;
    FailFileCallAt(1, EIO);
    FailFileCallsOnPath("a.txt", EIO);
    EXPECT_EQ(SafeReplaceFile(dir.Path() + "/a.txt", ".tmp", "new", false), TSafeWriteResult::Done);
    EXPECT_EQ(FileCallCount(), 0u);
    StopFileFaults();
}

TEST(FileFaults, EachCallOfASafeWriteCanFailAndLeavesTheTargetAsItWas) {
    TTempFolder dir;
    const std::string target = dir.AddFile("a.txt", "old");
    uint64_t calls = 0;
    {
        const TFileFaultScope scope;
        ASSERT_EQ(SafeReplaceFile(target, ".tmp", "new", false), TSafeWriteResult::Done);
        calls = FileCallCount();
    }
    ASSERT_GE(calls, 4u) << "create, write, flush, rename and the folder's flush";
    for (const int error : {EIO, ENOSPC, EACCES})
        for (uint64_t k = 1; k <= calls; ++k) {
            SCOPED_TRACE("call " + std::to_string(k) + " fails with " + std::to_string(error));
            std::filesystem::remove(target);
            std::ofstream(target, std::ios::binary) << "old";
            const TFileFaultScope scope;
            FailFileCallAt(k, error);
            const TSafeWriteResult r = SafeReplaceFile(target, ".tmp", "new", false);
            EXPECT_EQ(FileCallCount(), k) << "the write stops at the failed call";
            if (r == TSafeWriteResult::NotFlushed) {
                EXPECT_GE(k, calls - 1) << "only the folder's flush (its open and its sync) follows the rename";
                EXPECT_EQ(Read(target), "new");
            } else {
                EXPECT_EQ(r, TSafeWriteResult::Failed);
                EXPECT_EQ(Read(target), "old");
            }
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1)
                << "no temporary file is left";
        }
    // The count of a clean run is the same every time.
    const TFileFaultScope scope;
    ASSERT_EQ(SafeReplaceFile(target, ".tmp", "again", false), TSafeWriteResult::Done);
    EXPECT_EQ(FileCallCount(), calls);
}

TEST(FileFaults, CallsOnMatchingPathsFailWithTheGivenError) {
    TTempFolder dir;
    const std::string kept = dir.AddFile("keep.txt", "x");
    const std::string other = dir.AddFile("other.txt", "y");
    const TFileFaultScope scope;
    FailFileCallsOnPath("keep", EACCES);
    EXPECT_FALSE(DeleteFile(kept, false));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_TRUE(DeleteFile(other, false));
    // Each counted call names its path, in order.
    const std::vector<std::string> paths = FileCallPaths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_NE(paths[0].find("keep.txt"), std::string::npos) << paths[0];
    EXPECT_NE(paths[1].find("other.txt"), std::string::npos) << paths[1];
    EXPECT_FALSE(CreateDirectory(dir.Path() + "/keep-folder", false));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/keep-folder"));
    EXPECT_TRUE(CreateDirectory(dir.Path() + "/made", false));
    // A move fails by the name it moves to.
    const std::string moving = dir.AddFile("moving.txt", "z");
    EXPECT_FALSE(MoveFileEx(moving, dir.Path() + "/keep-moved", MOVEFILE_REPLACE_EXISTING, false));
    EXPECT_TRUE(std::filesystem::exists(moving));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/keep-moved"));
    // A listing of a matching folder fails at its first entry.
    TSearchRec rec;
    FailFileCallsOnPath("made", EIO);
    EXPECT_NE(FindFirst(dir.Path() + "/made/*", faAnyFile, rec), 0);
    EXPECT_GE(FileCallCount(), 5u);
}

TEST(FileFaults, ALockFileCanBeRefused) {
    TTempFolder dir;
    const TFileFaultScope scope;
    FailFileCallsOnPath("held.lock", EIO);
    EXPECT_LT(CreateLockFile(dir.Path() + "/held.lock", false), 0);
}

} // namespace
} // namespace corvane
