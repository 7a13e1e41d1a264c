#include "platform/NamedMutex.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/RunFolder.h"
#include "support/ChildProcess.h"
#include "support/RunFolderTest.h"

using namespace corvane;
using corvane::testing::TChildProcess;
using corvane::testing::TRunFolderTest;

namespace {

class NamedMutexTest : public TRunFolderTest {};

// What another thread of this process gets when it tries the mutex at once.
uint32_t TryFromOtherThread(uint32_t h) {
    uint32_t r = 0;
    std::thread t([&] {
        r = WaitForNamedMutex(h, 0);
        if (r == WAIT_OBJECT_0) ReleaseNamedMutex(h);
    });
    t.join();
    return r;
}

} // namespace

TEST_F(NamedMutexTest, RecursiveForTheOwnerExclusiveForOtherThreads) {
    const uint32_t h = CreateNamedMutex("CorvaneTest");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(TryFromOtherThread(h), WAIT_OBJECT_0) << "created not owned";
    ASSERT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForNamedMutex(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(TryFromOtherThread(h), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseNamedMutex(h));
    EXPECT_EQ(TryFromOtherThread(h), WAIT_TIMEOUT) << "entered twice, released once";
    EXPECT_TRUE(ReleaseNamedMutex(h));
    EXPECT_EQ(TryFromOtherThread(h), WAIT_OBJECT_0);
    SetLastError(0);
    EXPECT_FALSE(ReleaseNamedMutex(h)) << "not owned";
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_TRUE(CloseNamedMutex(h));
    EXPECT_EQ(WaitForNamedMutex(h, 0), WAIT_FAILED);
    EXPECT_FALSE(CloseNamedMutex(h));
}

TEST_F(NamedMutexTest, HandlesOfOneNameShareOneMutex) {
    struct {
        const char* Other;
        bool Same;
    } cases[] = {{"Shared", true}, {"Global\\Shared", true}, {"Local\\Shared", true}, {"shared", false},
                 {"Shared2", false}};
    const uint32_t h = CreateNamedMutex("Shared");
    ASSERT_NE(h, 0u);
    ASSERT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0);
    for (const auto& c : cases) {
        const uint32_t o = CreateNamedMutex(c.Other);
        ASSERT_NE(o, 0u);
        EXPECT_EQ(TryFromOtherThread(o), c.Same ? WAIT_TIMEOUT : WAIT_OBJECT_0) << c.Other;
        EXPECT_TRUE(CloseNamedMutex(o));
    }
    ReleaseNamedMutex(h);
    CloseNamedMutex(h);
}

TEST_F(NamedMutexTest, AnotherProcessWaitsUntilTheOwnerReleases) {
    const uint32_t h = CreateNamedMutex("CrossProcess");
    ASSERT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0);
    {
        TChildProcess peer;
        ASSERT_TRUE(peer.Start(CORVANE_PLATFORM_PEER, {"mutex", "CrossProcess", "0"}));
        EXPECT_EQ(peer.ReadLine(), "timeout");
        EXPECT_EQ(peer.Wait(), 2);
    }
    TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_PLATFORM_PEER, {"mutex", "CrossProcess", std::to_string(INFINITE)}));
    ReleaseNamedMutex(h);
    EXPECT_EQ(peer.ReadLine(), "owned");
    EXPECT_EQ(WaitForNamedMutex(h, 0), WAIT_TIMEOUT) << "the peer owns it now";
    peer.WriteLine("release");
    EXPECT_EQ(peer.ReadLine(), "released");
    EXPECT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0);
    ReleaseNamedMutex(h);
    CloseNamedMutex(h);
}

// The shared folder may be cleared away while the process runs (a clean-up
// of the temporary folder): a hold makes it again, for a handle opened
// before it went and for one opened after, and still keeps other processes
// out.
TEST_F(NamedMutexTest, AHoldMakesTheSharedFolderAgainWhenItWasRemoved) {
    const uint32_t before = CreateNamedMutex("Before");
    ASSERT_NE(before, 0u);
    std::filesystem::remove_all(RunDir());
    const uint32_t after = CreateNamedMutex("After");
    ASSERT_NE(after, 0u);
    for (const auto& [h, name] : {std::pair{before, "Before"}, std::pair{after, "After"}}) {
        std::filesystem::remove_all(RunDir());
        ASSERT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0) << name;
        EXPECT_TRUE(std::filesystem::exists(SharedRunFolderEntry("mutex.", name))) << name;
        TChildProcess peer;
        ASSERT_TRUE(peer.Start(CORVANE_PLATFORM_PEER, {"mutex", name, "0"}));
        EXPECT_EQ(peer.ReadLine(), "timeout") << name;
        EXPECT_EQ(peer.Wait(), 2) << name;
        EXPECT_TRUE(ReleaseNamedMutex(h)) << name;
        CloseNamedMutex(h);
    }
}

// A clean-up may take the lock file, or its whole folder, from under a
// holder; the next process then holds a new file. The first holder's release
// must leave that file, or a third process gets in beside the second (and
// every later release does the same to the next).
TEST_F(NamedMutexTest, AHolderWhoseFileWasTakenAwayLeavesTheNextHoldersFile) {
    struct {
        const char* What;
        bool WholeFolder;
    } cases[] = {{"lock file removed", false}, {"shared folder removed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string file = SharedRunFolderEntry("mutex.", "TakenAway");
        TChildProcess first;
        ASSERT_TRUE(first.Start(CORVANE_PLATFORM_PEER, {"mutex", "TakenAway", "0"}));
        ASSERT_EQ(first.ReadLine(), "owned");
        if (c.WholeFolder)
            std::filesystem::remove_all(RunDir());
        else
            std::filesystem::remove(file);
        const uint32_t h = CreateNamedMutex("TakenAway");
        ASSERT_NE(h, 0u);
        ASSERT_EQ(WaitForNamedMutex(h, 0), WAIT_OBJECT_0);
        first.WriteLine("release");
        EXPECT_EQ(first.ReadLine(), "released");
        EXPECT_TRUE(std::filesystem::exists(file)) << "this process's file";
        TChildProcess third;
        ASSERT_TRUE(third.Start(CORVANE_PLATFORM_PEER, {"mutex", "TakenAway", "0"}));
        const std::string got = third.ReadLine();
        EXPECT_EQ(got, "timeout");
        if (got == "owned") third.WriteLine("release");
        EXPECT_EQ(third.Wait(), got == "timeout" ? 2 : 0);
        EXPECT_TRUE(ReleaseNamedMutex(h));
        EXPECT_FALSE(std::filesystem::exists(file));
        CloseNamedMutex(h);
    }
}

// A lock file made under a umask that keeps others from writing is readable
// to every process, before its maker opens it to all or when it never does;
// reading is all a hold needs of it.
TEST_F(NamedMutexTest, AHoldTakesALockFileItMayOnlyRead) {
    const std::string file = SharedRunFolderEntry("mutex.", "ReadOnly");
    std::ofstream(file).put('\n');
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    const uint32_t h = CreateNamedMutex("ReadOnly");
    ASSERT_NE(h, 0u);
    uint32_t got = 0;
    std::thread t([&] {
        // Root writes to any file: this thread gives that right up.
        __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (::syscall(SYS_capget, &head, caps) == 0) {
            caps[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
            ::syscall(SYS_capset, &head, caps);
        }
        got = WaitForNamedMutex(h, 0);
        if (got == WAIT_OBJECT_0) ReleaseNamedMutex(h);
    });
    t.join();
    EXPECT_EQ(got, WAIT_OBJECT_0);
    EXPECT_FALSE(std::filesystem::exists(file)) << "removed by the release";
    CloseNamedMutex(h);
}

// A link at the lock file's path that leads nowhere can be neither made nor
// opened: the hold fails instead of trying for ever.
TEST_F(NamedMutexTest, ALinkLeadingNowhereAtTheLockFilesPathFailsTheHold) {
    const std::string file = SharedRunFolderEntry("mutex.", "Dangling");
    std::filesystem::create_symlink(RunDir() + "/nowhere", file);
    TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_PLATFORM_PEER, {"mutex", "Dangling", std::to_string(INFINITE)}));
    const std::string got = peer.ReadLine();
    EXPECT_EQ(got, "timeout") << "the hold returns";
    if (got.empty())
        peer.Kill();
    else
        EXPECT_EQ(peer.Wait(), 2);
}

TEST_F(NamedMutexTest, OwnershipGoesWithAProcessThatDies) {
    TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_PLATFORM_PEER, {"mutex", "Abandoned", "0"}));
    ASSERT_EQ(peer.ReadLine(), "owned");
    const uint32_t h = CreateNamedMutex("Abandoned");
    EXPECT_EQ(WaitForNamedMutex(h, 0), WAIT_TIMEOUT);
    peer.Kill();
    EXPECT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0);
    ReleaseNamedMutex(h);
    CloseNamedMutex(h);
}

TEST_F(NamedMutexTest, TheLockFileExistsOnlyWhileAProcessHoldsTheMutex) {
    const std::string file = SharedRunFolderEntry("mutex.", "Transient");
    const uint32_t h = CreateNamedMutex("Transient");
    ASSERT_NE(h, 0u);
    EXPECT_FALSE(std::filesystem::exists(file)) << "made, not held";
    ASSERT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(ReleaseNamedMutex(h));
    EXPECT_TRUE(std::filesystem::exists(file)) << "still held once";
    EXPECT_TRUE(ReleaseNamedMutex(h));
    EXPECT_FALSE(std::filesystem::exists(file));
    // Another process's hold makes it, its release takes it away.
    TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_PLATFORM_PEER, {"mutex", "Transient", "0"}));
    ASSERT_EQ(peer.ReadLine(), "owned");
    EXPECT_TRUE(std::filesystem::exists(file));
    peer.WriteLine("release");
    EXPECT_EQ(peer.ReadLine(), "released");
    EXPECT_FALSE(std::filesystem::exists(file));
    CloseNamedMutex(h);
}

TEST_F(NamedMutexTest, AWaiterOfARemovedFileMeetsTheOthersAtTheNewOne) {
    TChildProcess first;
    ASSERT_TRUE(first.Start(CORVANE_PLATFORM_PEER, {"mutex", "Meet", "0"}));
    ASSERT_EQ(first.ReadLine(), "owned");
    const uint32_t h = CreateNamedMutex("Meet");
    ASSERT_NE(h, 0u);
    // This process opens the file the first peer holds and waits on it; the
    // peer removes it as it lets go, before or after that opening. Held
    // here, the mutex is then taken for a further process.
    uint32_t waited = 0;
    std::string second;
    std::thread waiter([&] {
        waited = WaitForNamedMutex(h, INFINITE);
        if (waited != WAIT_OBJECT_0) return;
        TChildProcess peer;
        if (peer.Start(CORVANE_PLATFORM_PEER, {"mutex", "Meet", "0"})) second = peer.ReadLine();
        peer.Wait();
        ReleaseNamedMutex(h);
    });
    first.WriteLine("release");
    EXPECT_EQ(first.ReadLine(), "released");
    waiter.join();
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(second, "timeout");
    CloseNamedMutex(h);
}

TEST_F(NamedMutexTest, AKeepingHandleHoldsOneLockFileUntilItCloses) {
    namespace fs = std::filesystem;
    const std::string file = SharedRunFolderEntry("mutex.", "Kept");
    const uint32_t h = CreateNamedMutex("Kept", /*KeepLockFile=*/true);
    ASSERT_NE(h, 0u);
    EXPECT_FALSE(fs::exists(file)) << "made, not held";
    ASSERT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0);
    struct stat first {};
    ASSERT_EQ(::stat(file.c_str(), &first), 0);
    EXPECT_TRUE(ReleaseNamedMutex(h));
    EXPECT_EQ(TryFromOtherThread(h), WAIT_OBJECT_0);
    // Between holds the file stays, and the next hold takes the same one.
    ASSERT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0);
    struct stat again {};
    ASSERT_EQ(::stat(file.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, first.st_ino);
    EXPECT_TRUE(ReleaseNamedMutex(h));
    // Between holds another process takes it; its release removes the file
    // and the next hold here finds the new one.
    {
        TChildProcess peer;
        ASSERT_TRUE(peer.Start(CORVANE_PLATFORM_PEER, {"mutex", "Kept", "0"}));
        ASSERT_EQ(peer.ReadLine(), "owned");
        EXPECT_EQ(WaitForNamedMutex(h, 0), WAIT_TIMEOUT);
        peer.WriteLine("release");
        EXPECT_EQ(peer.ReadLine(), "released");
        EXPECT_FALSE(fs::exists(file));
    }
    ASSERT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0);
    {
        TChildProcess peer;
        ASSERT_TRUE(peer.Start(CORVANE_PLATFORM_PEER, {"mutex", "Kept", "0"}));
        EXPECT_EQ(peer.ReadLine(), "timeout") << "held through the new file";
        EXPECT_EQ(peer.Wait(), 2);
    }
    EXPECT_TRUE(ReleaseNamedMutex(h));
    // A plain handle beside it neither removes the file nor closes it.
    const uint32_t plain = CreateNamedMutex("Kept");
    ASSERT_EQ(WaitForNamedMutex(plain, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseNamedMutex(plain));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(CloseNamedMutex(h));
    EXPECT_FALSE(fs::exists(file)) << "the last keeping handle takes it away";
    // Closed while another thread holds it, the holder's release removes it.
    const uint32_t k = CreateNamedMutex("Kept", /*KeepLockFile=*/true);
    ASSERT_EQ(WaitForNamedMutex(plain, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseNamedMutex(k));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(ReleaseNamedMutex(plain));
    EXPECT_FALSE(fs::exists(file));
    CloseNamedMutex(plain);
}

// A kept lock file moved away from its path (its folder's files moved by
// hand, say) still has its link, yet no other process opens it there: the
// next hold takes the file the path names, so a process that made a new
// one and holds it keeps this one out.
TEST_F(NamedMutexTest, AKeptLockFileMovedFromItsPathHoldsNoLonger) {
    const std::string file = SharedRunFolderEntry("mutex.", "Moved");
    const uint32_t h = CreateNamedMutex("Moved", /*KeepLockFile=*/true);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseNamedMutex(h));  // the file stays open, unlocked
    ASSERT_EQ(::rename(file.c_str(), (RunDir() + "/moved").c_str()), 0);
    TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_PLATFORM_PEER, {"mutex", "Moved", "0"}));
    ASSERT_EQ(peer.ReadLine(), "owned");
    const uint32_t r = WaitForNamedMutex(h, 0);
    EXPECT_EQ(r, WAIT_TIMEOUT) << "held beside the peer through the moved file";
    if (r == WAIT_OBJECT_0) ReleaseNamedMutex(h);
    peer.WriteLine("release");
    EXPECT_EQ(peer.ReadLine(), "released");
    ASSERT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0);
    {
        TChildProcess other;
        ASSERT_TRUE(other.Start(CORVANE_PLATFORM_PEER, {"mutex", "Moved", "0"}));
        const std::string got = other.ReadLine();
        EXPECT_EQ(got, "timeout") << "held through the file at the path";
        if (got == "owned") other.WriteLine("release");
        other.Wait();
    }
    EXPECT_TRUE(ReleaseNamedMutex(h));
    EXPECT_TRUE(CloseNamedMutex(h));
}

// Cleaners of the temporary folders remove files left untouched for days,
// held or not; a kept lock file, old but still in use, is made young again
// by a hold, as a file made for each hold is.
TEST_F(NamedMutexTest, AHoldFreshensAnOldLockFile) {
    const struct {
        const char* Name;
        bool Keep;
        bool Made;  // the file made by the first hold, else left by a process gone
    } cases[] = {{"OldKept", true, true}, {"OldLeft", true, false}, {"OldLeftPlain", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = SharedRunFolderEntry("mutex.", c.Name);
        const uint32_t h = CreateNamedMutex(c.Name, c.Keep);
        ASSERT_NE(h, 0u);
        if (c.Made) {
            ASSERT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0);
            EXPECT_TRUE(ReleaseNamedMutex(h));
        } else {
            std::ofstream(file).put('\n');
        }
        const time_t old = ::time(nullptr) - 30 * 86400;
        const struct timespec times[2] = {{old, 0}, {old, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        ASSERT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0);
        struct stat held {};
        ASSERT_EQ(::stat(file.c_str(), &held), 0);
        EXPECT_GT(held.st_mtime, old + 86400) << "held through a file a cleaner takes for unused";
        EXPECT_GT(held.st_atime, old + 86400);
        EXPECT_TRUE(ReleaseNamedMutex(h));
        EXPECT_TRUE(CloseNamedMutex(h));
    }
}

// A child forked while the parent keeps the lock file open shares that open
// file, and a lock taken through it would be the parent's: the child must
// take the mutex through a file of its own.
TEST_F(NamedMutexTest, AForkedChildDoesNotHoldThroughTheParentsKeptFile) {
    const uint32_t h = CreateNamedMutex("KeptFork", /*KeepLockFile=*/true);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseNamedMutex(h));  // the file stays open, unlocked
    int toChild[2], toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's answers: 'o' owned, 't' timed out, 'f' failed.
        auto answer = [&](uint32_t r) {
            const char c = r == WAIT_OBJECT_0 ? 'o' : r == WAIT_TIMEOUT ? 't' : 'f';
            return ::write(toParent[1], &c, 1) == 1;
        };
        char c;
        if (::read(toChild[0], &c, 1) != 1) ::_exit(1);  // the parent holds it now
        if (!answer(WaitForNamedMutex(h, 0))) ::_exit(1);
        if (::read(toChild[0], &c, 1) != 1) ::_exit(1);  // the parent let go
        const uint32_t r = WaitForNamedMutex(h, INFINITE);
        if (r == WAIT_OBJECT_0) ReleaseNamedMutex(h);
        ::_exit(answer(r) ? 0 : 1);
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    char got = 0;
    ASSERT_EQ(WaitForNamedMutex(h, INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(::write(toChild[1], "h", 1), 1);
    ASSERT_EQ(::read(toParent[0], &got, 1), 1);
    EXPECT_EQ(got, 't') << "the child held it while the parent did";
    EXPECT_TRUE(ReleaseNamedMutex(h));
    ASSERT_EQ(::write(toChild[1], "r", 1), 1);
    ASSERT_EQ(::read(toParent[0], &got, 1), 1);
    EXPECT_EQ(got, 'o') << "the child takes it once the parent lets go";
    ::close(toChild[1]);
    ::close(toParent[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(CloseNamedMutex(h));
}

// Processes that take the mutex over and over while its lock file comes and
// goes never hold it at once: each adds one to a shared number unguarded
// but for the mutex, and no addition is lost. A holder killed in between
// leaves the mutex to the others; none leaves the lock file behind.
TEST_F(NamedMutexTest, ProcessesTakingItInTurnNeverHoldItAtOnce) {
    const std::string counter = RunDir() + "/counter";
    const std::string file = SharedRunFolderEntry("mutex.", "Turns");
    constexpr int Peers = 4;
    constexpr int Times = 150;
    TChildProcess killed;
    ASSERT_TRUE(killed.Start(CORVANE_PLATFORM_PEER, {"mutex", "Turns", "0"}));
    ASSERT_EQ(killed.ReadLine(), "owned");
    std::vector<TChildProcess> peers(Peers);
    // Half of them keep the lock file between their holds.
    for (size_t i = 0; i < peers.size(); ++i) {
        std::vector<std::string> args = {"count", "Turns", counter, std::to_string(Times)};
        if (i % 2 == 1) args.push_back("kept");
        ASSERT_TRUE(peers[i].Start(CORVANE_PLATFORM_PEER, args));
    }
    killed.Kill();
    for (TChildProcess& p : peers) EXPECT_EQ(p.Wait(), 0);
    long n = 0;
    std::ifstream(counter) >> n;
    EXPECT_EQ(n, Peers * Times);
    // The killed holder's file was taken over and removed by the next release.
    EXPECT_FALSE(std::filesystem::exists(file));
}
