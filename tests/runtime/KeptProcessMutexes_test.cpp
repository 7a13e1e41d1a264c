// Kept named mutexes: the lock files of the names taken last stay between
// holds, at most the limit of them; a mutex held while other names push it
// beyond the limit stays held and is let go at its end.
#include "runtime/KeptProcessMutexes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "support/RunFolderTest.h"

using namespace corvane;
using corvane::testing::TRunFolderTest;

namespace {

class KeptProcessMutexesTest : public TRunFolderTest {
protected:
    // The lock files in the run folder, each with its inode.
    std::map<std::string, ino_t> LockFiles() const {
        std::map<std::string, ino_t> out;
        for (const auto& e : std::filesystem::directory_iterator(RunDir())) {
            struct stat st {};
            if (e.path().filename().string().rfind("mutex.", 0) == 0 && ::stat(e.path().c_str(), &st) == 0)
                out[e.path().string()] = st.st_ino;
        }
        return out;
    }
};

// Whether another thread gets the mutex Name of Kept at once (and lets it go).
bool OtherThreadGets(TKeptProcessMutexes& Kept, const std::string& Name) {
    bool got = false;
    std::thread other([&] {
        const uint32_t handle = Kept.Take(Name);
        got = handle != 0 && WaitForNamedMutex(handle, 0) == WAIT_OBJECT_0;
        if (got) ReleaseNamedMutex(handle);
        Kept.Put(handle);
    });
    other.join();
    return got;
}

} // namespace

TEST_F(KeptProcessMutexesTest, KeepsTheLockFilesOfTheLastNamesOnly) {
    TKeptProcessMutexes kept(3);
    for (int i = 0; i < 6; ++i) {
        TKeptProcessMutexHold held(kept, "name" + std::to_string(i));
        EXPECT_EQ(LockFiles().size(), static_cast<size_t>(std::min(i + 1, 3))) << i;
    }
    // A hold of a kept name finds its file again.
    const auto files = LockFiles();
    { TKeptProcessMutexHold held(kept, "name5"); }
    EXPECT_EQ(LockFiles(), files);
    kept.CloseUnused();
    EXPECT_TRUE(LockFiles().empty());
}

TEST_F(KeptProcessMutexesTest, AHeldMutexOutlivesTheNamesTakenAfterIt) {
    TKeptProcessMutexes kept(1);
    {
        TKeptProcessMutexHold held(kept, "held");
        for (int i = 0; i < 4; ++i) TKeptProcessMutexHold other(kept, "other" + std::to_string(i));
        EXPECT_FALSE(OtherThreadGets(kept, "held"));
    }
    EXPECT_TRUE(OtherThreadGets(kept, "held"));
    kept.CloseUnused();
    EXPECT_TRUE(LockFiles().empty());
}
