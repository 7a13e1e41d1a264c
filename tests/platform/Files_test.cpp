#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/FileAppend.h"
#include "platform/FileStream.h"
#include "platform/LastError.h"
#include "support/FileTestSupport.h"
#include "support/NoStatusQueries.h"
#include "support/TestZone.h"
#include "support/Waiting.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// A fresh folder per test, removed afterwards.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "corvane-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        Dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(Dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(Dir, ec);
        if (!OtherDir.empty()) fs::remove_all(OtherDir, ec);
    }
    std::string P(const std::string& name) const { return Dir + "/" + name; }
    // A fresh folder of this test on another file system than Dir's
    // (/dev/shm, or the disk's /tmp or /var/tmp when Dir is on /dev/shm), or
    // empty when there is none.
    std::string OtherDevice() {
        struct stat a;
        if (::stat(Dir.c_str(), &a) != 0) return {};
        for (const char* base : {"/dev/shm", "/tmp", "/var/tmp"}) {
            struct stat b;
            if (::stat(base, &b) != 0 || a.st_dev == b.st_dev) continue;
            std::string tmpl = std::string(base) + "/corvane-files-XXXXXX";
            if (!::mkdtemp(tmpl.data())) continue;
            OtherDir = tmpl;
            return OtherDir;
        }
        return {};
    }
    void Put(const std::string& name, const std::string& data) const {
        std::ofstream(P(name), std::ios::binary) << data;
    }
    std::string Get(const std::string& name) const {
        std::ifstream in(P(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::set<std::string> List(const std::string& mask) const {
        std::set<std::string> out;
        TWin32FindData d;
        TFindHandle h = FindFirstFile(Dir + "\\" + mask, true, d);
        if (h == 0) return out;
        do out.insert(d.cFileName);
        while (FindNextFile(h, d));
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        FindClose(h);
        return out;
    }
    std::string Dir;
    std::string OtherDir;
};

using corvane::testing::InChildWithFileSizeLimit;

} // namespace

// The same random run of reads, seeks, position and end queries, writes,
// single reads and truncations on two copies of one file, one read through a
// small read-ahead: every answer and the files left must be the same.
TEST_F(FilesTest, AReadAheadAnswersAsTheFileItself) {
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 256);
    for (const int32_t recSize : {1, 3}) {
        SCOPED_TRACE(recSize);
        Put("plain", data);
        Put("ahead", data);
        TFile plain, ahead;
        AssignFile(plain, Dir + "\\plain", true);
        AssignFile(ahead, Dir + "\\ahead", true);
        Reset(plain, recSize, fmOpenReadWrite);
        Reset(ahead, recSize, fmOpenReadWrite);
        ASSERT_EQ(IOResult(), 0);
        SetReadAhead(ahead, 100);
        // Seeks around the end of what one read brought in.
        for (const int64_t to : {0, 32, 33, 34, 35, 66, 67, 99, 100, 101, 102}) {
            SCOPED_TRACE(to);
            std::string a(static_cast<size_t>(recSize * 5), 'x'), b = a;
            Seek(plain, 0);
            Seek(ahead, 0);
            BlockRead(plain, a.data(), 1, nullptr);
            BlockRead(ahead, b.data(), 1, nullptr);
            Seek(plain, to);
            Seek(ahead, to);
            BlockRead(plain, a.data(), 5, nullptr);
            BlockRead(ahead, b.data(), 5, nullptr);
            ASSERT_EQ(b, a);
            ASSERT_EQ(FilePos(ahead), FilePos(plain));
        }
        std::mt19937 random(7);
        for (int step = 0; step < 3000; ++step) {
            SCOPED_TRACE(step);
            const uint32_t op = random() % 20;
            if (op < 9) {
                const int32_t count = static_cast<int32_t>(random() % (op < 6 ? 40 : 150));
                std::string a(static_cast<size_t>(count * recSize), 'x'), b = a;
                int32_t doneA = -1, doneB = -1;
                BlockRead(plain, a.data(), count, &doneA);
                BlockRead(ahead, b.data(), count, &doneB);
                ASSERT_EQ(doneB, doneA);
                ASSERT_EQ(b, a);
            } else if (op < 13) {
                // Near the position (the read-ahead's edges) or anywhere.
                const int64_t near = FilePos(plain) + static_cast<int64_t>(random() % 240) - 120;
                const int64_t to = op < 11 ? std::max<int64_t>(near, 0)
                                           : static_cast<int64_t>(random() % (data.size() / static_cast<size_t>(recSize) + 20));
                Seek(plain, to);
                Seek(ahead, to);
            } else if (op < 15) {
                ASSERT_EQ(FilePos(ahead), FilePos(plain));
                ASSERT_EQ(Eof(ahead), Eof(plain));
            } else if (op < 18) {
                const std::string bytes(static_cast<size_t>(recSize * static_cast<int32_t>(1 + random() % 30)),
                                        static_cast<char>('A' + step % 26));
                const int32_t count = static_cast<int32_t>(bytes.size()) / recSize;
                int32_t doneA = -1, doneB = -1;
                BlockWrite(plain, bytes.data(), count, &doneA);
                BlockWrite(ahead, bytes.data(), count, &doneB);
                ASSERT_EQ(doneB, doneA);
            } else if (op < 19) {
                std::string a(static_cast<size_t>(recSize * 50), 'x'), b = a;
                ASSERT_EQ(BlockReadOnce(ahead, b.data(), 50), BlockReadOnce(plain, a.data(), 50));
                ASSERT_EQ(b, a);
            } else if (step % 7 == 0) {
                Truncate(plain);
                Truncate(ahead);
            }
            ASSERT_EQ(IOResult(), 0);
        }
        ASSERT_EQ(FilePos(ahead), FilePos(plain));
        CloseFile(plain);
        CloseFile(ahead);
        EXPECT_TRUE(Get("ahead") == Get("plain"));
    }
}

TEST_F(FilesTest, SearchMasksMatchLikeWindows) {
    for (const char* n : {"a.txt", "B.TXT", "readme", "ab.txt.bak", "x.t"}) Put(n, "1");
    fs::create_directory(P("sub"));
    struct Case { const char* mask; std::set<std::string> names; } cases[] = {
        {"*.*", {"a.txt", "B.TXT", "readme", "ab.txt.bak", "x.t", "sub"}},
        {"*", {"a.txt", "B.TXT", "readme", "ab.txt.bak", "x.t", "sub"}},
        {"*.txt", {"a.txt", "B.TXT"}},
        {"?.t*", {"a.txt", "B.TXT", "x.t"}},
        {"README", {"readme"}},
        {"ab.txt.bak", {"ab.txt.bak"}},
        {"sub", {"sub"}},
        {"*.none", {}},
        {"none.txt", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(List(c.mask), c.names) << c.mask;
}

TEST_F(FilesTest, SearchReportsAttributesAndFailures) {
    Put("f", "12345");
    fs::create_directory(P("d"));
    fs::create_symlink(P("d"), P("link"));
    TWin32FindData d;
    TFindHandle h = FindFirstFile(Dir + "\\f", true, d);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(d.nFileSizeLow, 5u);
    EXPECT_EQ(d.dwFileAttributes & faDirectory, 0u);
    EXPECT_FALSE(FindNextFile(h, d));
    EXPECT_TRUE(FindClose(h));

    h = FindFirstFile(Dir + "\\link", true, d);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(d.dwFileAttributes & (faDirectory | faSymLink), uint32_t(faDirectory | faSymLink));
    FindClose(h);

    EXPECT_EQ(FindFirstFile(Dir + "\\nothing*", true, d), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FindFirstFile(Dir + "\\missing\\*.*", true, d), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(FindClose(0));
}

TEST_F(FilesTest, AnsiAndUtf8NamesReachTheSameFileWhateverTheCase) {
    Put("Caf\xc3\xa9.TXT", "x");
    EXPECT_NE(GetFileAttributes(Dir + "\\caf\xe9.txt", false), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributes(Dir + "\\CAF\xc3\xa9.txt", true), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(List("*.txt"), std::set<std::string>{"Caf\xc3\xa9.TXT"});
    TWin32FindData d;
    TFindHandle h = FindFirstFile(Dir + "\\*.txt", false, d);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(d.cFileName, "Caf\xe9.TXT");
    FindClose(h);
    // A name that is not UTF-8 comes back byte for byte in the UTF-8 form.
    Put("bad\xff.dat", "y");
    EXPECT_EQ(List("bad*"), std::set<std::string>{"bad\xff.dat"});
    EXPECT_TRUE(DeleteFile(Dir + "\\bad\xff.dat", true));
}

TEST_F(FilesTest, MoveReplacesOnlyWhenAsked) {
    Put("a", "new");
    Put("b", "old");
    EXPECT_FALSE(MoveFileEx(P("a"), P("b"), 0, true));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Get("b"), "old");
    EXPECT_TRUE(MoveFileEx(P("a"), P("b"), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, true));
    EXPECT_EQ(Get("b"), "new");
    EXPECT_FALSE(fs::exists(P("a")));
    EXPECT_FALSE(MoveFileEx(P("a"), P("c"), MOVEFILE_REPLACE_EXISTING, true));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// What a move reports is what it found before the rename: the moved file's
// size, whether it was a folder or a link, and the size of the file it
// replaced. A link is no file there: a scan of the folder skips it.
TEST_F(FilesTest, MoveReportsWhatItMovedAndReplaced) {
    struct Case {
        const char* What;
        std::function<void()> Make;  // makes "src" and what the target holds
        const char* Dest;
        TMoveReport Want;
        const char* Left;  // the entries afterwards, ";" between
    } cases[] = {
        {"a file to a new name", [this] { Put("src", "12345"); }, "dst", {false, 5, -1}, "dst"},
        {"a file over a file", [this] { Put("src", "12345"); Put("dst", "123"); }, "dst",
         {false, 5, 3}, "dst"},
        // The target's case twin is the file replaced, not a second file.
        {"a file over a case twin", [this] { Put("src", "12"); Put("DST", "1234567"); }, "dst",
         {false, 2, 7}, "DST"},
        {"a folder", [this] { fs::create_directory(P("src")); Put("src/in", "1"); }, "dst",
         {true, 0, -1}, "dst"},
        {"a link to a folder", [this] { fs::create_directory(P("d")); fs::create_directory_symlink(P("d"), P("src")); },
         "dst", {true, 0, -1}, "d;dst"},
        {"a link to a file", [this] { Put("f", "1"); fs::create_symlink(P("f"), P("src")); }, "dst",
         {false, 0, -1, true}, "dst;f"},
        {"a link that leads nowhere", [this] { fs::create_symlink(P("gone"), P("src")); }, "dst",
         {false, 0, -1, true}, "dst"},
        {"a link over a file", [this] { Put("f", "1"); fs::create_symlink(P("f"), P("src")); Put("dst", "123"); },
         "dst", {false, 0, 3, true}, "dst;f"},
        {"a file over a link to a file", [this] { Put("src", "1"); Put("f", "12"); fs::create_symlink(P("f"), P("dst")); },
         "dst", {false, 1, -1}, "dst;f"},
        {"a file over a dangling link", [this] { Put("src", "1"); fs::create_symlink(P("gone"), P("dst")); },
         "dst", {false, 1, -1}, "dst"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        fs::remove_all(Dir);
        fs::create_directory(Dir);
        c.Make();
        TMoveReport r;
        r.Replaced = 99;
        ASSERT_TRUE(MoveFileEx(P("src"), P(c.Dest), MOVEFILE_REPLACE_EXISTING, true, r));
        EXPECT_EQ(r.Folder, c.Want.Folder);
        EXPECT_EQ(r.Size, c.Want.Size);
        EXPECT_EQ(r.Replaced, c.Want.Replaced);
        EXPECT_EQ(r.Link, c.Want.Link);
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(Dir)) left.insert(e.path().filename().string());
        std::set<std::string> want;
        std::stringstream names(c.Left);
        for (std::string n; std::getline(names, n, ';');) want.insert(n);
        EXPECT_EQ(left, want);
    }
}

namespace {
// Makes the move's target, once, right before the rename: another process
// saving it between the move's look-up and its rename.
struct TTargetAppears {
    static inline int Calls = 0;
    static void Hook(const char*, const char* to) {
        if (Calls++ == 0) std::ofstream(to) << "1234567";
    }
    TTargetAppears() {
        Calls = 0;
        SetRenameHookForTesting(Hook);
    }
    ~TTargetAppears() { SetRenameHookForTesting(nullptr); }
};
} // namespace

// A target found missing that appears before the rename is looked up again:
// the move replaces it and reports its size, so a count kept from the
// report stays right.
TEST_F(FilesTest, ATargetThatAppearsDuringTheMoveIsReportedAsReplaced) {
    Put("src", "12");
    const TTargetAppears appears;
    TMoveReport r;
    ASSERT_TRUE(MoveFileEx(P("src"), P("dst"), MOVEFILE_REPLACE_EXISTING, true, r));
    EXPECT_EQ(TTargetAppears::Calls, 2);
    EXPECT_EQ(r.Replaced, 7);
    EXPECT_EQ(r.Size, 2);
    EXPECT_EQ(Get("dst"), "12");
    EXPECT_FALSE(fs::exists(P("src")));
}

// The same across file systems: the target appears while the move copies
// the file beside it.
TEST_F(FilesTest, ATargetThatAppearsDuringACopyingMoveIsReportedAsReplaced) {
    const std::string other = OtherDevice();
    if (other.empty()) GTEST_SKIP() << "no second file system for the test's folders";
    Put("src", "12");
    const TTargetAppears appears;
    TMoveReport r;
    ASSERT_TRUE(MoveFileEx(P("src"), other + "/dst", MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED, true, r));
    EXPECT_EQ(r.Replaced, 7);
    EXPECT_EQ(r.Size, 2);
    std::ifstream in(other + "/dst", std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "12");
    EXPECT_FALSE(fs::exists(P("src")));
}

namespace {
// Counts the renames the current move tries.
struct TCountRenames {
    static inline std::atomic<int> Calls{0};
    static void Hook(const char*, const char*) { ++Calls; }
    TCountRenames() { SetRenameHookForTesting(Hook); }
    ~TCountRenames() { SetRenameHookForTesting(nullptr); }
};
} // namespace

// A move that replaces its target succeeds however often another process
// makes and removes that target meanwhile, also when it found the target
// missing and then there on every try.
TEST_F(FilesTest, AReplacingMoveSucceedsWhileTheTargetComesAndGoes) {
    const std::string dst = P("dst");
    std::atomic<bool> stop{false};
    const auto churn = [&] {
        while (!stop.load()) {
            const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
            ::unlink(dst.c_str());
        }
    };
    std::thread peers[] = {std::thread(churn), std::thread(churn)};
    const TCountRenames renames;
    // Until 40 moves met the target appearing on two tries in a row (each
    // then meets it once more with even odds).
    int failed = 0, raced = 0, moves = 0;
    uint32_t error = 0;
    for (; raced < 40 && moves < 1000000; ++moves) {
        Put("src", "12");
        TCountRenames::Calls = 0;
        TMoveReport r;
        if (!MoveFileEx(P("src"), dst, MOVEFILE_REPLACE_EXISTING, true, r)) {
            ++failed;
            error = GetLastError();
        }
        if (TCountRenames::Calls >= 3) ++raced;
    }
    stop = true;
    for (std::thread& t : peers) t.join();
    EXPECT_EQ(failed, 0) << "last error " << error << " in " << moves << " moves";
    EXPECT_FALSE(fs::exists(P("src")));
}

TEST_F(FilesTest, MoveAcrossFileSystemsCopiesWhenAllowed) {
    const std::string other = OtherDevice();
    if (other.empty()) GTEST_SKIP() << "no second file system (/dev/shm, /tmp, /var/tmp)";
    const std::string target = other + "/target";
    Put("src", "payload");
    std::ofstream(target) << "old";
    EXPECT_FALSE(MoveFileEx(P("src"), target, MOVEFILE_REPLACE_EXISTING, true));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
    EXPECT_TRUE(MoveFileEx(P("src"), target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED, true));
    std::ifstream in(target);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "payload");
    EXPECT_FALSE(fs::exists(P("src")));
    // No temporary copy left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, MovesFromTwoThreadsToOneTargetOnAnotherFileSystemBothComplete) {
    const std::string other = OtherDevice();
    if (other.empty()) GTEST_SKIP() << "no second file system (/dev/shm, /tmp, /var/tmp)";
    const std::string target = other + "/target";
    // Copies large enough to overlap; each round both threads start together.
    const std::string payload[2] = {std::string(1 << 20, 'a'), std::string(1 << 20, 'b')};
    for (int round = 0; round < 20; ++round) {
        for (int t = 0; t < 2; ++t) Put("src" + std::to_string(t), payload[t]);
        std::latch start(2);
        bool moved[2] = {false, false};
        auto move = [&](int t) {
            start.arrive_and_wait();
            moved[t] = MoveFileEx(P("src" + std::to_string(t)), target,
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED, true);
        };
        std::thread a(move, 0), b(move, 1);
        a.join();
        b.join();
        ASSERT_TRUE(moved[0] && moved[1]) << "round " << round;
        EXPECT_FALSE(fs::exists(P("src0")) || fs::exists(P("src1"))) << "round " << round;
        std::ifstream in(target, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_TRUE(ss.str() == payload[0] || ss.str() == payload[1]) << "round " << round << ": a mixed or cut copy";
        EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1) << "round " << round;
    }
}

namespace {
// The flushes a move makes, in order; Fail names the one to fail with EIO.
struct TFlushes {
    static inline std::vector<std::pair<std::string, bool>> Seen;
    static inline std::string Fail;
    static int Hook(const char* path, bool folder) {
        Seen.emplace_back(path, folder);
        return Fail == path ? EIO : 0;
    }
    TFlushes() {
        Seen.clear();
        Fail.clear();
        SetFlushHookForTesting(Hook);
    }
    ~TFlushes() { SetFlushHookForTesting(nullptr); }
};
} // namespace

TEST_F(FilesTest, WriteThroughFlushesTheFileAndBothFoldersAndReportsAFailedFlush) {
    fs::create_directory(P("from"));
    fs::create_directory(P("to"));
    // The file is flushed before it takes its new name.
    const std::vector<std::pair<std::string, bool>> expected = {
        {P("from/f"), false}, {P("to"), true}, {P("from"), true}};
    {
        TFlushes flushes;
        Put("from/f", "x");
        ASSERT_TRUE(MoveFileEx(P("from/f"), P("to/f"), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, true));
        EXPECT_EQ(TFlushes::Seen, expected);
        // Without write-through nothing is flushed.
        TFlushes::Seen.clear();
        ASSERT_TRUE(MoveFileEx(P("to/f"), P("from/f"), MOVEFILE_REPLACE_EXISTING, true));
        EXPECT_TRUE(TFlushes::Seen.empty());
    }
    // Each flush that fails fails the move with its error.
    for (const auto& [failing, folder] : expected) {
        TFlushes flushes;
        TFlushes::Fail = failing;
        Put("from/f", "x");
        EXPECT_FALSE(MoveFileEx(P("from/f"), P("to/f"), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, true))
            << failing;
        EXPECT_EQ(GetLastError(), ErrnoToWinError(EIO)) << failing;
        fs::remove(P("to/f"));
    }
}

// A stream's flush goes through the hook with the path it opened (its
// letter case resolved) and reports a refused flush with its error.
TEST_F(FilesTest, AStreamIsFlushedThroughItsOwnHandle) {
    Put("Data.txt", "x");
    TFileStream stream(P("data.txt"), fmOpenReadWrite, true);
    {
        TFlushes flushes;
        EXPECT_TRUE(FlushFileBuffers(stream));
        EXPECT_EQ(TFlushes::Seen, (std::vector<std::pair<std::string, bool>>{{P("Data.txt"), false}}));
        TFlushes::Fail = P("Data.txt");
        EXPECT_FALSE(FlushFileBuffers(stream));
        EXPECT_EQ(GetLastError(), ErrnoToWinError(EIO));
    }
}

TEST_F(FilesTest, FlushFolderFlushesTheNamedFolderAndReportsFailures) {
    fs::create_directory(P("d"));
    {
        TFlushes flushes;
        // A trailing separator names the same folder.
        ASSERT_TRUE(FlushFolder(P("d/"), true));
        EXPECT_EQ(TFlushes::Seen, (std::vector<std::pair<std::string, bool>>{{P("d"), true}}));
        TFlushes::Fail = P("d");
        EXPECT_FALSE(FlushFolder(P("d"), true));
        EXPECT_EQ(GetLastError(), ErrnoToWinError(EIO));
    }
    EXPECT_FALSE(FlushFolder(P("missing"), true));
    EXPECT_EQ(GetLastError(), ErrnoToWinError(ENOENT));
}

TEST_F(FilesTest, MoveToAnotherFileSystemKeepsTheSourceUntilTheTargetIsFlushed) {
    const std::string other = OtherDevice();
    if (other.empty()) GTEST_SKIP() << "no second file system (/dev/shm, /tmp, /var/tmp)";
    TFlushes flushes;
    TFlushes::Fail = other;
    Put("src", "payload");
    EXPECT_FALSE(MoveFileEx(P("src"), other + "/target", MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED, true));
    EXPECT_EQ(GetLastError(), ErrnoToWinError(EIO));
    EXPECT_EQ(Get("src"), "payload");
    // The copy was flushed before it took the target's name.
    ASSERT_FALSE(TFlushes::Seen.empty());
    EXPECT_EQ(TFlushes::Seen[0].first.rfind(other + "/target.", 0), 0u) << TFlushes::Seen[0].first;
    EXPECT_FALSE(TFlushes::Seen[0].second);
}

// An append lands at the end of a file of the size the caller read, is
// flushed, and a failure leaves the file as it was: no file made, one of
// another size or with a second name untouched, a failed flush or a write
// the disk cut short taken back.
namespace {
int AppendPastTheLimit(const std::string& Path) {
    return AppendToFileFlushed(Path, "line two\r\n", 10, true) ? 0 : GetLastError() == 0 ? 2 : 1;
}
} // namespace

TEST_F(FilesTest, AppendToFileFlushedAddsAtTheEndOrLeavesTheFileAsItWas) {
    const std::string Old = "line one\r\n";
    struct Case {
        const char* Name;
        bool Exists;
        int64_t Size;
        bool FailFlush;
        bool Appended;
        bool Linked = false;
    };
    const Case Cases[] = {
        {"appended", true, 10, false, true},
        {"missing file", false, 0, false, false},
        {"grown meanwhile", true, 9, false, false},
        {"flush fails", true, 10, true, false},
        {"a second name", true, 10, false, false, true},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        fs::remove(P("index"));
        fs::remove(P("second"));
        if (C.Exists) Put("index", Old);
        if (C.Linked) fs::create_hard_link(P("index"), P("second"));
        TFlushes flushes;
        if (C.FailFlush) TFlushes::Fail = P("index");
        EXPECT_EQ(AppendToFileFlushed(Dir + "\\INDEX", "line two\r\n", C.Size, true), C.Appended);
        EXPECT_EQ(fs::exists(P("index")), C.Exists);
        if (C.Exists) {
            EXPECT_EQ(Get("index"), C.Appended ? Old + "line two\r\n" : Old);
        }
        if (C.Linked) {
            EXPECT_EQ(Get("second"), Old);
        }
        if (C.Appended) {
            ASSERT_EQ(TFlushes::Seen.size(), 1u);
            EXPECT_EQ(TFlushes::Seen[0], std::make_pair(P("index"), false));
        }
        EXPECT_FALSE(fs::exists(P("INDEX")));
    }
    // The disk takes three bytes of the line: they go again.
    Put("index", Old);
    EXPECT_EQ(InChildWithFileSizeLimit(13, AppendPastTheLimit, P("index")), 1);
    EXPECT_EQ(Get("index"), Old);
}

namespace {
// The flush hook of SafeReplaceFiles tests: records as TFlushes does, and
// removes the temporary file named Vanish before its flush, so that its
// rename fails.
struct TVanishing {
    static inline std::string Vanish;
    static int Hook(const char* path, bool folder) {
        if (Vanish == path) ::unlink(path);
        return TFlushes::Hook(path, folder);
    }
};
} // namespace

TEST_F(FilesTest, SafeReplaceFilesFlushesAllBeforeAnyRenameAndReportsHowFarItGot) {
    fs::create_directory(P("d"));
    fs::create_directory(P("e"));
    const auto Reset = [&] {
        Put("d/Old.txt", "old");
        ::chmod(P("d/Old.txt").c_str(), 0600);
        fs::remove(P("d/new.txt"));
        fs::remove(P("e/f.txt"));
    };
    // The first part reaches the existing file through another letter case.
    const std::string Dests[] = {Dir + "\\d\\old.TXT", Dir + "\\d\\new.txt", Dir + "\\e\\f.txt"};
    const TSafeWritePart Parts[] = {{Dests[0], "one"}, {Dests[1], "two"}, {Dests[2], "three"}};
    const auto Unchanged = [&](const char* Case) {
        EXPECT_EQ(Get("d/Old.txt"), "old") << Case;
        EXPECT_FALSE(fs::exists(P("d/new.txt")) || fs::exists(P("e/f.txt"))) << Case;
    };
    const auto NoTemporary = [&](const char* Case) {
        EXPECT_EQ(std::distance(fs::directory_iterator(P("d")), fs::directory_iterator()),
                  fs::exists(P("d/new.txt")) ? 2 : 1)
            << Case;
        EXPECT_EQ(std::distance(fs::directory_iterator(P("e")), fs::directory_iterator()),
                  fs::exists(P("e/f.txt")) ? 1 : 0)
            << Case;
    };
    {
        Reset();
        TFlushes flushes;
        size_t Renamed = 9;
        ASSERT_EQ(SafeReplaceFiles(Parts, 3, ".tmp", true, Renamed), TSafeWriteResult::Done);
        EXPECT_EQ(Renamed, 3u);
        EXPECT_EQ(Get("d/Old.txt"), "one");
        EXPECT_EQ(fs::status(P("d/Old.txt")).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(Get("d/new.txt"), "two");
        EXPECT_EQ(Get("e/f.txt"), "three");
        NoTemporary("done");
        // Three files, then each folder once.
        ASSERT_EQ(TFlushes::Seen.size(), 5u);
        for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(TFlushes::Seen[i].second) << TFlushes::Seen[i].first;
        EXPECT_EQ(TFlushes::Seen[3], std::make_pair(P("d"), true));
        EXPECT_EQ(TFlushes::Seen[4], std::make_pair(P("e"), true));
    }
    {
        // A file's flush fails: nothing is renamed.
        Reset();
        TFlushes flushes;
        TFlushes::Fail = P("e/f.txt.tmp");
        size_t Renamed = 9;
        EXPECT_EQ(SafeReplaceFiles(Parts, 3, ".tmp", true, Renamed), TSafeWriteResult::Failed);
        EXPECT_EQ(Renamed, 0u);
        EXPECT_EQ(GetLastError(), ErrnoToWinError(EIO));
        Unchanged("file flush");
        NoTemporary("file flush");
    }
    {
        // The second rename fails: the first file holds its new content.
        Reset();
        TFlushes flushes;
        TVanishing::Vanish = P("d/new.txt.tmp");
        SetFlushHookForTesting(TVanishing::Hook);
        size_t Renamed = 9;
        EXPECT_EQ(SafeReplaceFiles(Parts, 3, ".tmp", true, Renamed), TSafeWriteResult::Failed);
        EXPECT_EQ(Renamed, 1u);
        EXPECT_EQ(Get("d/Old.txt"), "one");
        EXPECT_FALSE(fs::exists(P("d/new.txt")) || fs::exists(P("e/f.txt")));
        NoTemporary("rename");
    }
    {
        // A folder's flush fails: every file is in place.
        Reset();
        TFlushes flushes;
        TFlushes::Fail = P("e");
        size_t Renamed = 9;
        EXPECT_EQ(SafeReplaceFiles(Parts, 3, ".tmp", true, Renamed), TSafeWriteResult::NotFlushed);
        EXPECT_EQ(Renamed, 3u);
        EXPECT_EQ(Get("e/f.txt"), "three");
    }
    {
        // A missing folder and a folder in a file's place fail before anything is written.
        Reset();
        const std::string NoFolder = Dir + "\\x\\f.txt", AFolder = Dir + "\\e";
        const TSafeWritePart Missing[] = {{Dests[0], "one"}, {NoFolder, "two"}};
        size_t Renamed = 9;
        EXPECT_EQ(SafeReplaceFiles(Missing, 2, ".tmp", true, Renamed), TSafeWriteResult::Failed);
        EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
        const TSafeWritePart Folder[] = {{Dests[0], "one"}, {AFolder, "two"}};
        EXPECT_EQ(SafeReplaceFiles(Folder, 2, ".tmp", true, Renamed), TSafeWriteResult::Failed);
        EXPECT_EQ(Renamed, 0u);
        EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
        Unchanged("refused");
        NoTemporary("refused");
    }
}

TEST_F(FilesTest, CopyFileKeepsTimeAndNeverDestroysTheSource) {
    Put("a", "content");
    const auto t = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(P("a"), t);
    EXPECT_TRUE(CopyFile(P("a"), P("b"), true, true));
    EXPECT_EQ(Get("b"), "content");
    EXPECT_EQ(fs::last_write_time(P("b")), t);
    EXPECT_FALSE(CopyFile(P("a"), P("b"), true, true));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // Onto itself (here through another letter case): refused, content kept.
    EXPECT_FALSE(CopyFile(P("a"), P("A"), false, true));
    EXPECT_EQ(Get("a"), "content");
    EXPECT_FALSE(CopyFile(P("missing"), P("c"), false, true));
    EXPECT_FALSE(fs::exists(P("c")));
    EXPECT_FALSE(CopyFile(Dir, P("c"), false, true));  // a folder is not copied
}

// Every byte arrives, whatever the size (around the copy's buffers), the
// target's old length, the file system of the target, or a source that
// reports no size although it has content (a kernel pseudo-file).
TEST_F(FilesTest, CopiesCarryEveryByteWhateverTheSizeOrWhereTheyGo) {
    const std::string other = OtherDevice();
    std::mt19937 rng(7);
    for (const size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{131071},
                              size_t{131072}, size_t{135169}, (size_t{1} << 20) + 3}) {
        std::string data(size, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        Put("src", data);
        for (const std::string& dst : {P("dst"), other.empty() ? std::string() : other + "/dst"}) {
            if (dst.empty()) continue;
            std::ofstream(dst, std::ios::binary) << std::string(size + 5000, 'o');  // longer: cut to size
            EXPECT_TRUE(CopyFile(P("src"), dst, false, true)) << size << " to " << dst;
            std::ifstream in(dst, std::ios::binary);
            std::stringstream got;
            got << in.rdbuf();
            EXPECT_TRUE(got.str() == data) << size << " to " << dst << ": " << got.str().size() << " bytes";
        }
    }
    std::ifstream in("/proc/version", std::ios::binary);
    std::stringstream version;
    version << in.rdbuf();
    ASSERT_FALSE(version.str().empty());
    EXPECT_TRUE(CopyFile("/proc/version", P("version"), false, true));
    EXPECT_EQ(Get("version"), version.str());
}

TEST_F(FilesTest, PrivateFileIsMadeOnceForItsOwnerOnly) {
    EXPECT_TRUE(CreatePrivateFile(P("key"), "first", true));
    EXPECT_EQ(Get("key"), "first");
    EXPECT_EQ(fs::status(P("key")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // A second maker finds it made: nothing is replaced.
    EXPECT_FALSE(CreatePrivateFile(P("key"), "second", true));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(Get("key"), "first");
    // Nor is a link followed to where it leads.
    fs::create_symlink(P("elsewhere"), P("link"));
    EXPECT_FALSE(CreatePrivateFile(P("link"), "third", true));
    EXPECT_FALSE(fs::exists(P("elsewhere")));
    EXPECT_FALSE(CreatePrivateFile(P("missing/key"), "x", true));
    EXPECT_EQ(List("*"), (std::set<std::string>{"key", "link"})) << "no temporary file is left";
}

// The same exclusive making with the permissions any new file gets.
TEST_F(FilesTest, NewFileIsMadeOnceWithTheUsualPermissions) {
    std::ofstream(P("plain")) << "plain";
    EXPECT_TRUE(CreateNewFile(P("new"), "first", true));
    EXPECT_EQ(Get("new"), "first");
    EXPECT_EQ(fs::status(P("new")).permissions(), fs::status(P("plain")).permissions());
    EXPECT_FALSE(CreateNewFile(P("new"), "second", true));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(Get("new"), "first");
    fs::create_symlink(P("elsewhere"), P("link"));
    EXPECT_FALSE(CreateNewFile(P("link"), "third", true));
    EXPECT_FALSE(fs::exists(P("elsewhere")));
    EXPECT_EQ(List("*"), (std::set<std::string>{"link", "new", "plain"})) << "no temporary file is left";
}

namespace {
int CopyUnderLimit(const std::string& dir) {
    return CopyFile(dir + "/big", dir + "/copy", false, true) ? 1 : (GetLastError() == ERROR_DISK_FULL ? 0 : 2);
}
} // namespace

TEST_F(FilesTest, FailedCopyLeavesNoPartialTarget) {
    Put("big", std::string(100000, 'x'));
    EXPECT_EQ(InChildWithFileSizeLimit(50000, CopyUnderLimit, Dir), 0);
    EXPECT_FALSE(fs::exists(P("copy")));
}

TEST_F(FilesTest, FoldersAndDeletion) {
    EXPECT_TRUE(CreateDirectory(P("d"), true));
    EXPECT_FALSE(CreateDirectory(P("d"), true));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectory(P("x/y"), true));
    EXPECT_EQ(GetFileAttributes(P("d"), true) & faDirectory, uint32_t(faDirectory));
    EXPECT_FALSE(DeleteFile(P("d"), true));  // DeleteFile never removes a folder
    Put("d/f", "1");
    EXPECT_FALSE(RemoveDirectory(P("d"), true));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    fs::create_symlink(P("d"), P("link"));
    EXPECT_FALSE(RemoveDirectory(P("link"), true));
    EXPECT_TRUE(DeleteFile(P("link"), true));  // the link goes, its target stays
    EXPECT_TRUE(fs::exists(P("d/f")));
    EXPECT_TRUE(DeleteFile(P("d\\F"), true));
    EXPECT_TRUE(RemoveDirectory(P("d\\"), true));
    EXPECT_EQ(GetFileAttributes(P("d"), true), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(DeleteFile(P("d"), true));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, DosDateTimesRoundTripInLocalTime) {
    // 2021-06-15 13:45:30
    const int32_t dos = int32_t((41u << 25) | (6u << 21) | (15u << 16) | (13u << 11) | (45u << 5) | 15u);
    TFileTime ft = 0;
    ASSERT_TRUE(DosDateTimeToFileTime(dos, ft));
    EXPECT_EQ(FileTimeToDosDateTime(ft), dos);
    EXPECT_EQ(FileTimeToDosDateTime(ft + 10000000), dos);  // odd second rounds down
    Put("f", "1");
    ASSERT_TRUE(SetFileLastWriteTime(P("f"), true, ft));
    TWin32FindData d;
    TFindHandle h = FindFirstFile(P("f"), true, d);
    ASSERT_NE(h, 0u);
    FindClose(h);
    EXPECT_EQ(FileTimeToDosDateTime(d.ftLastWriteTime), dos);
    EXPECT_FALSE(SetFileLastWriteTime(P("missing"), true, ft));
    for (int32_t bad : {0, int32_t((41u << 25) | (2u << 21) | (30u << 16)), int32_t((41u << 25) | (13u << 21) | (1u << 16))})
        EXPECT_FALSE(DosDateTimeToFileTime(bad, ft)) << bad;
    EXPECT_EQ(FileTimeToDosDateTime(UnixNsToFileTime(0)), -1);  // 1970 is before DOS times
}

namespace {
int32_t Dos(uint32_t Y, uint32_t Mo, uint32_t D, uint32_t H, uint32_t Mi, uint32_t S) {
    return int32_t(((Y - 1980) << 25) | (Mo << 21) | (D << 16) | (H << 11) | (Mi << 5) | (S / 2));
}
} // namespace

// Central Europe skips 02:00..02:59 on 2026-03-29 and repeats it on
// 2026-10-25.
TEST_F(FilesTest, DosDateTimesOfExistingLocalTimesRoundTripThroughAFile) {
    corvane::testing::TLocalZone zone(corvane::testing::CentralEurope);
    Put("f", "1");
    const struct {
        int32_t Value;
        bool Exists;
    } cases[] = {
        {Dos(2026, 3, 29, 1, 59, 58), true},  {Dos(2026, 3, 29, 2, 0, 0), false},
        {Dos(2026, 3, 29, 2, 30, 10), false}, {Dos(2026, 3, 29, 3, 0, 0), true},
        {Dos(2026, 10, 25, 2, 30, 10), true}, {Dos(2026, 10, 25, 3, 0, 0), true},
        {Dos(2107, 12, 31, 23, 59, 58), true}, {Dos(2050, 1, 1, 0, 0, 0), true},  // negative as int32
        {Dos(2026, 2, 29, 12, 0, 0), false},  {-1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        EXPECT_EQ(DosDateTimeExists(c.Value), c.Exists);
        if (!c.Exists) continue;
        TFileTime t = 0;
        ASSERT_TRUE(DosDateTimeToFileTime(c.Value, t));
        ASSERT_TRUE(SetFileLastWriteTime(P("f"), true, t));
        TFileTime back = 0;
        ASSERT_TRUE(GetFileLastWriteTime(P("f"), true, back));
        EXPECT_EQ(FileTimeToDosDateTime(back), c.Value);
    }
}

// The write time as a DOS date-time in one step gives what the FILETIME
// road gives, at the ends of the DOS range, across a skipped hour, in odd
// seconds with a fraction, and at the ends of the FILETIME range.
TEST_F(FilesTest, LastWriteDosDateTimeIsTheFileTimesDosDateTime) {
    corvane::testing::TLocalZone zone(corvane::testing::CentralEurope);
    Put("f", "1");
    const int64_t second = 10000000;
    TFileTime dos1980 = 0, dos2107 = 0, skipped = 0;
    ASSERT_TRUE(DosDateTimeToFileTime(Dos(1980, 1, 1, 0, 0, 0), dos1980));
    ASSERT_TRUE(DosDateTimeToFileTime(Dos(2107, 12, 31, 23, 59, 58), dos2107));
    ASSERT_TRUE(DosDateTimeToFileTime(Dos(2026, 3, 29, 1, 59, 58), skipped));
    const TFileTime times[] = {
        0, 1, dos1980 - 1, dos1980, dos1980 + 1, skipped + 2 * second - 1, skipped + 2 * second,
        skipped + 3 * second + 9999999, dos2107 + 2 * second - 1, dos2107 + 2 * second,
        static_cast<TFileTime>(INT64_MAX) - 1, static_cast<TFileTime>(INT64_MAX),
    };
    for (const TFileTime t : times) {
        SCOPED_TRACE(t);
        if (!SetFileLastWriteTime(P("f"), true, t)) continue;  // a time the file system cannot hold
        TFileTime back = 0;
        ASSERT_TRUE(GetFileLastWriteTime(P("f"), true, back));
        int32_t dos = 0;
        ASSERT_TRUE(GetFileLastWriteDosDateTime(P("f"), true, dos));
        EXPECT_EQ(dos, FileTimeToDosDateTime(back));
    }
    int32_t dos = 0;
    EXPECT_FALSE(GetFileLastWriteDosDateTime(P("missing"), true, dos));
}

namespace {
// The fields of wall-clock seconds counted from 1970 as if no clock ever
// changed (gmtime_r would count a zone's leap seconds in).
struct tm WallFields(int64_t Wall) {
    using namespace std::chrono;
    const int64_t days = Wall >= 0 ? Wall / 86400 : (Wall - 86399) / 86400, secs = Wall - days * 86400;
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    struct tm tm = {};
    tm.tm_year = int(ymd.year()) - 1900;
    tm.tm_mon = int(unsigned(ymd.month())) - 1;
    tm.tm_mday = int(unsigned(ymd.day()));
    tm.tm_hour = int(secs / 3600);
    tm.tm_min = int(secs / 60 % 60);
    tm.tm_sec = int(secs % 60);
    return tm;
}

// mktime's reading of a local wall time (tm_isdst -1) in whole seconds;
// false when it gives none.
bool MktimeOf(int64_t Wall, int64_t& T) {
    struct tm tm = WallFields(Wall);
    tm.tm_isdst = -1;
    const time_t t = ::mktime(&tm);
    T = t;
    return t != static_cast<time_t>(-1);
}

int64_t OffsetAt(int64_t T) {
    const time_t t = static_cast<time_t>(T);
    struct tm tm;
    ::localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

// The wall clock at the instant T in seconds as WallFields counts them.
int64_t WallAt(int64_t T) {
    using namespace std::chrono;
    const time_t t = static_cast<time_t>(T);
    struct tm tm;
    ::localtime_r(&t, &tm);
    const sys_days day{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
    return int64_t(day.time_since_epoch().count()) * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Compares DosDateTimeToFileTime with mktime around every change of clocks
// of the zone TZ from 1980 to 2107 and once a month between; mktime
// reads a time before the change first, since it starts from the offset of
// its previous call. Returns the number of changes met, -1 on a mismatch.
int CompareWithMktime(const char* TZ) {
    ::setenv("TZ", TZ, 1);
    ::tzset();
    const auto check = [&](int64_t Wall, int64_t Prime) {
        int64_t primed = 0, expected = 0;
        MktimeOf(Prime, primed);
        if (!MktimeOf(Wall, expected)) return true;
        const struct tm tm = WallFields(Wall);
        if (tm.tm_year + 1900 < 1980 || tm.tm_year + 1900 > 2107 || tm.tm_sec % 2) return true;
        const int32_t dos = Dos(uint32_t(tm.tm_year + 1900), uint32_t(tm.tm_mon + 1), uint32_t(tm.tm_mday),
                                uint32_t(tm.tm_hour), uint32_t(tm.tm_min), uint32_t(tm.tm_sec));
        TFileTime ours = 0;
        if (DosDateTimeToFileTime(dos, ours) && ours == UnixTimeToFileTime(expected, 0)) return true;
        std::fprintf(stderr, "%s: wall %lld: mktime %lld, ours %lld\n", TZ, static_cast<long long>(Wall),
                     static_cast<long long>(expected),
                     static_cast<long long>(FileTimeToUnixNs(ours) / 1000000000));
        return false;
    };
    const int64_t from = 315532800, to = 4354819200;  // 1980 .. 2108, UTC
    constexpr int64_t Step = 6 * 3600;
    int changes = 0;
    for (int64_t at = from; at < to; at += Step) {
        if ((at - from) % (30 * 86400) == 0 && !check(at + OffsetAt(at), at - 86400)) return -1;
        const int64_t before = OffsetAt(at), after = OffsetAt(at + Step);
        if (before == after) continue;
        int64_t lo = at, hi = at + Step;  // the change lies in (lo, hi]
        while (hi - lo > 1) {
            const int64_t mid = lo + (hi - lo) / 2;
            (OffsetAt(mid) == before ? lo : hi) = mid;
        }
        ++changes;
        // Wall times from two hours before the earlier edge of the change
        // to two hours after the later one, and each edge's neighbours.
        const int64_t edgeBefore = WallAt(hi - 1) + 1, edgeAfter = WallAt(hi);
        const int64_t first = std::min(edgeBefore, edgeAfter) - 7200, last = std::max(edgeBefore, edgeAfter) + 7200;
        const int64_t prime = first - 86400;
        for (int64_t w = first; w <= last; w += 600)
            if (!check(w, prime)) return -1;
        for (const int64_t edge : {edgeBefore, edgeAfter})
            for (int64_t w = edge - 2; w <= edge + 2; w += 2)
                if (!check(w, prime)) return -1;
    }
    // Around the leap second at the end of 2016 (counted in zones with leap
    // seconds).
    const int64_t leap = 1483228800 + OffsetAt(1483228800);
    for (int64_t w = leap - 4; w <= leap + 4; w += 2)
        if (!check(w, leap - 86400)) return -1;
    // Every instant about it, the leap second too, is shown as a valid DOS
    // date-time.
    for (int64_t t = 1483228800 - 40; t <= 1483228800 + 40; ++t) {
        TFileTime back = 0;
        if (DosDateTimeToFileTime(FileTimeToDosDateTime(UnixTimeToFileTime(t, 0)), back)) continue;
        std::fprintf(stderr, "%s: instant %lld has no valid DOS date-time\n", TZ, static_cast<long long>(t));
        return -1;
    }
    return changes;
}
} // namespace

// Each zone runs in a child process: the zone is process-wide, and mktime
// keeps the offset of its last call.
TEST(DosDateTimes, ReadAsMktimeDoesAcrossEveryChangeOfClocks) {
    const struct {
        const char* TZ;
        bool Changes;
    } zones[] = {
        {corvane::testing::CentralEurope, true},
        {corvane::testing::Sydney, true},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", true},  // half-hour change
        {corvane::testing::UTCZone, false},
        {"Europe/Berlin", true},
        {"America/New_York", true},
        {"Australia/Lord_Howe", true},
        {"Pacific/Apia", true},     // skipped a whole day
        {"Europe/Moscow", true},    // changes of the standard offset
        {"America/Sao_Paulo", true},
        {"Asia/Kolkata", false},
        {"right/Europe/Berlin", true},  // leap seconds counted in time_t
    };
    for (const auto& z : zones) {
        SCOPED_TRACE(z.TZ);
        // Named zones need the system's zone files.
        if (std::strchr(z.TZ, '/') && !fs::exists(fs::path("/usr/share/zoneinfo") / z.TZ)) continue;
        EXPECT_EXIT(
            {
                const int changes = CompareWithMktime(z.TZ);
                std::_Exit(changes < 0 ? 1 : z.Changes == (changes > 0) ? 0 : 2);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// With TZ unset mktime looked at /etc/localtime on every call; the zone is
// read once now. With TZ set (a rule or a zone file) nothing is asked either.
TEST(DosDateTimes, ReadingOneAsksNoFileStatusOnceTheZoneIsRead) {
    const auto body = [](const std::string&) {
        TFileTime t = 0;
        for (const int32_t dos : {Dos(2026, 1, 15, 12, 0, 0), Dos(2026, 7, 15, 12, 0, 0), Dos(1999, 12, 31, 23, 59, 58)})
            if (!DosDateTimeToFileTime(dos, t) || FileTimeToDosDateTime(t) != dos) return 1;
        return 0;
    };
    const int code = corvane::testing::InChildWithoutStatusQueries(body, "", [] {
        ::unsetenv("TZ");
        ::tzset();
        TFileTime t = 0;
        DosDateTimeToFileTime(Dos(2020, 1, 1, 0, 0, 0), t);
    });
    if (code == 77) GTEST_SKIP() << "no system-call filter here";
    EXPECT_EQ(code, 0);
    for (const char* rule : {corvane::testing::CentralEurope, "Europe/Berlin"}) {
        SCOPED_TRACE(rule);
        if (std::strchr(rule, '/') && !fs::exists(fs::path("/usr/share/zoneinfo") / rule)) continue;
        corvane::testing::TLocalZone zone(rule);
        EXPECT_EQ(corvane::testing::InChildWithoutStatusQueries(body, "", [] {
                      TFileTime t = 0;
                      DosDateTimeToFileTime(Dos(2020, 1, 1, 0, 0, 0), t);
                  }),
                  0);
    }
}

// A zone set again without being put in force is put in force by reading a
// time in it, even one read there before: the time read back from the file
// time then shows that zone's wall clock, not the one in force meanwhile.
TEST(DosDateTimes, AZoneSetAgainIsPutInForceByReadingATimeInIt) {
    corvane::testing::TLocalZone zone(corvane::testing::CentralEurope);
    const int32_t dos = Dos(2026, 7, 15, 12, 0, 0);
    TFileTime t = 0;
    ASSERT_TRUE(DosDateTimeToFileTime(dos, t));
    zone.Set(corvane::testing::Sydney);
    ::setenv("TZ", corvane::testing::CentralEurope, 1);
    ASSERT_TRUE(DosDateTimeToFileTime(dos, t));
    EXPECT_EQ(t, UnixTimeToFileTime(1784109600, 0));
    EXPECT_EQ(FileTimeToDosDateTime(t), dos);
    EXPECT_TRUE(DosDateTimeExists(dos));
}

// A time the change of clocks repeats reads as its earlier instant whatever
// was read before it (mktime followed the offset of its previous call).
TEST(DosDateTimes, ARepeatedTimeReadsAsItsEarlierInstantWhateverCameBefore) {
    corvane::testing::TLocalZone zone(corvane::testing::CentralEurope);
    // 2026-10-25 02:30 is 00:30 UTC in summer time, then 01:30 UTC.
    const TFileTime earlier = UnixTimeToFileTime(1792888200, 0);
    for (const int32_t first : {Dos(2026, 1, 15, 12, 0, 0), Dos(2026, 7, 15, 12, 0, 0), Dos(2026, 10, 25, 3, 30, 0)}) {
        SCOPED_TRACE(first);
        TFileTime t = 0;
        ASSERT_TRUE(DosDateTimeToFileTime(first, t));
        ASSERT_TRUE(DosDateTimeToFileTime(Dos(2026, 10, 25, 2, 30, 0), t));
        EXPECT_EQ(t, earlier);
    }
}

// Every field out of its range is refused; the first and last DOS times
// read and read back in zones far east and west of UTC.
TEST(DosDateTimes, FieldsOutOfRangeAreRefusedAndTheRangeEndsRoundTrip) {
    const int32_t refused[] = {
        Dos(2026, 0, 10, 12, 0, 0),   Dos(2026, 13, 10, 12, 0, 0),  Dos(2026, 15, 10, 12, 0, 0),
        Dos(2026, 1, 0, 12, 0, 0),    Dos(2026, 4, 31, 12, 0, 0),   Dos(2100, 2, 29, 12, 0, 0),
        Dos(2026, 1, 10, 24, 0, 0),   Dos(2026, 1, 10, 31, 0, 0),   Dos(2026, 1, 10, 12, 60, 0),
        Dos(2026, 1, 10, 12, 63, 0),  Dos(2026, 1, 10, 12, 0, 60),  Dos(2026, 1, 10, 12, 0, 62),
    };
    const int32_t read[] = {Dos(1980, 1, 1, 0, 0, 0), Dos(2107, 12, 31, 23, 59, 58), Dos(2000, 2, 29, 12, 0, 0),
                            Dos(2104, 2, 29, 23, 59, 58)};
    for (const char* rule : {"<+14>-14", "<-12>12", corvane::testing::Sydney}) {
        SCOPED_TRACE(rule);
        corvane::testing::TLocalZone zone(rule);
        TFileTime t = 0;
        for (const int32_t dos : refused) EXPECT_FALSE(DosDateTimeToFileTime(dos, t)) << std::hex << dos;
        for (const int32_t dos : read) {
            ASSERT_TRUE(DosDateTimeToFileTime(dos, t)) << std::hex << dos;
            EXPECT_EQ(FileTimeToDosDateTime(t), dos) << std::hex << dos;
        }
    }
}

// TZ changed while the process runs is followed, whether or not someone put
// a zone in force in between (tzset).
TEST(DosDateTimes, ReadingOneFollowsTZChangedAtRunTime) {
    using corvane::testing::CentralEurope;
    using corvane::testing::Sydney;
    corvane::testing::TLocalZone zone(CentralEurope);
    const struct {
        const char* Rule;
        bool PutInForce;  // tzset after the change
        int64_t Expected; // 2026-07-15 12:00 local in Unix seconds; 0: nothing read
    } steps[] = {
        {CentralEurope, true, 1784109600},
        {Sydney, false, 1784080800},
        {CentralEurope, false, 1784109600},
        {Sydney, true, 0},
        {CentralEurope, false, 1784109600},
        {Sydney, false, 1784080800},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        if (steps[i].PutInForce)
            zone.Set(steps[i].Rule);
        else
            ::setenv("TZ", steps[i].Rule, 1);
        if (!steps[i].Expected) continue;
        TFileTime t = 0;
        ASSERT_TRUE(DosDateTimeToFileTime(Dos(2026, 7, 15, 12, 0, 0), t));
        EXPECT_EQ(t, UnixTimeToFileTime(steps[i].Expected, 0));
    }
}

TEST_F(FilesTest, AddingSecondsToADosDateTimeFollowsTheWallClockPastSkippedTimes) {
    corvane::testing::TLocalZone zone(corvane::testing::CentralEurope);
    const struct {
        int32_t From;
        int32_t Seconds;
        int32_t Expected;
    } cases[] = {
        {Dos(2026, 6, 1, 10, 0, 0), 2, Dos(2026, 6, 1, 10, 0, 2)},
        {Dos(2026, 6, 1, 10, 0, 0), 3, Dos(2026, 6, 1, 10, 0, 2)},      // whole steps only
        {Dos(2026, 6, 1, 10, 0, 0), 0, Dos(2026, 6, 1, 10, 0, 2)},      // never the same time
        {Dos(2025, 12, 31, 23, 59, 58), 2, Dos(2026, 1, 1, 0, 0, 0)},
        {Dos(2028, 2, 28, 23, 59, 58), 2, Dos(2028, 2, 29, 0, 0, 0)},
        {Dos(2026, 3, 29, 1, 59, 58), 2, Dos(2026, 3, 29, 3, 0, 0)},    // skipped hour
        {Dos(2026, 3, 29, 1, 30, 0), 3600, Dos(2026, 3, 29, 3, 0, 0)},
        {Dos(2026, 10, 25, 2, 59, 58), 2, Dos(2026, 10, 25, 3, 0, 0)},  // repeated hour: wall clock
        {Dos(2043, 12, 31, 23, 59, 58), 2, Dos(2044, 1, 1, 0, 0, 0)},   // into the sign bit
        {Dos(2107, 12, 31, 23, 59, 58), 2, -1},
        {Dos(2026, 2, 30, 0, 0, 0), 2, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.From);
        EXPECT_EQ(AddDosDateTimeSeconds(c.From, c.Seconds), c.Expected);
    }
    // Every step of a day with a change of clocks exists and goes forward.
    int32_t at = Dos(2026, 3, 28, 23, 0, 0);
    while (static_cast<uint32_t>(at) < static_cast<uint32_t>(Dos(2026, 3, 29, 4, 0, 0))) {
        const int32_t next = AddDosDateTimeSeconds(at, 2);
        ASSERT_GT(static_cast<uint32_t>(next), static_cast<uint32_t>(at));
        ASSERT_TRUE(DosDateTimeExists(next)) << next;
        at = next;
    }
}

TEST_F(FilesTest, LastWriteTimeOfOneFileMatchesItsSearchEntry) {
    Put("Name.txt", "1");
    const TFileTime set = UnixTimeToFileTime(1700000000, 123456700);
    ASSERT_TRUE(SetFileLastWriteTime(P("Name.txt"), true, set));
    TFileTime got = 0;
    ASSERT_TRUE(GetFileLastWriteTime(P("NAME.TXT"), true, got));  // letter case resolved
    EXPECT_EQ(got, set);
    fs::create_directory(P("sub"));
    SetLastError(0);
    EXPECT_FALSE(GetFileLastWriteTime(P("sub"), true, got));
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(GetFileLastWriteTime(P("missing"), true, got));
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_FALSE(GetFileLastWriteTime("", true, got));
}

// A name missing as written is found in its other letter cases (of the
// file or of a folder on the way), and nowhere else: a missing folder, a
// file used as a folder or a folder itself give no stamp.
TEST_F(FilesTest, AChangeStampIsFoundInAnyLetterCaseAndOnlyThere) {
    fs::create_directory(P("Sub"));
    Put("Sub/Data.txt", "12345");
    struct stat real;
    ASSERT_EQ(::stat(P("Sub/Data.txt").c_str(), &real), 0);
    const struct {
        const char* Name;
        bool Found;
    } cases[] = {
        {"Sub/Data.txt", true},     {"sub/data.txt", true},       {"SUB/Data.txt", true},
        {"Sub/DATA.TXT", true},     {"sub/../Sub/data.txt", true}, {"Sub\\data.txt", true},
        {"none/Data.txt", false},   {"Sub/none.txt", false},      {"Sub/Data.txt/x", false},
        {"sub/data.txt/x", false},  {"Sub", false},               {"sub", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TFileChangeStamp stamp;
        SetLastError(0);
        ASSERT_EQ(GetFileChangeStamp(P(c.Name), true, stamp), c.Found);
        if (c.Found) {
            EXPECT_EQ(stamp.Inode, static_cast<uint64_t>(real.st_ino));
            EXPECT_EQ(stamp.Size, 5u);
        } else {
            EXPECT_NE(GetLastError(), 0u);
        }
    }
}

// A folder's stamp is asked of the name as written, and an entry made,
// renamed or removed there moves it.
TEST_F(FilesTest, AFolderStampMovesWithEachEntryAndIsOnlyAFoldersStamp) {
    fs::create_directory(P("Sub"));
    Put("Sub/Data.txt", "12345");
    const struct {
        const char* Name;
        bool Found;
    } cases[] = {{"Sub", true}, {"Sub/", true}, {"sub", false}, {"none", false}, {"Sub/Data.txt", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TFileChangeStamp stamp;
        SetLastError(0);
        EXPECT_EQ(GetFolderChangeStamp(P(c.Name), true, stamp), c.Found);
        if (!c.Found) {
            EXPECT_NE(GetLastError(), 0u);
        }
    }
    TFileChangeStamp before;
    ASSERT_TRUE(GetFolderChangeStamp(P("Sub"), true, before));
    struct stat real;
    ASSERT_EQ(::stat(P("Sub").c_str(), &real), 0);
    EXPECT_EQ(before.Inode, static_cast<uint64_t>(real.st_ino));
    // Each change made once the file system's clock has passed the last one.
    const auto changed = [&](const std::function<void()>& Change) {
        TFileChangeStamp was, now;
        EXPECT_TRUE(GetFolderChangeStamp(P("Sub"), true, was));
        struct stat st {};
        ::stat(P("Sub").c_str(), &st);
        corvane::testing::WaitUntil([&] {
            timespec t{};
            ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
            return t.tv_sec > st.st_ctim.tv_sec || (t.tv_sec == st.st_ctim.tv_sec && t.tv_nsec > st.st_ctim.tv_nsec);
        });
        Change();
        EXPECT_TRUE(GetFolderChangeStamp(P("Sub"), true, now));
        return !(was == now);
    };
    EXPECT_TRUE(changed([&] { Put("Sub/New.txt", "x"); })) << "made";
    EXPECT_TRUE(changed([&] { fs::rename(P("Sub/New.txt"), P("Sub/NEW.TXT")); })) << "renamed";
    EXPECT_TRUE(changed([&] { fs::remove(P("Sub/NEW.TXT")); })) << "removed";
}

// A rename to a new name takes both names as written and never replaces.
TEST_F(FilesTest, ARenameToANewNameTakesTheNamesAsWrittenAndNeverReplaces) {
    const TCountRenames counted;
    TCountRenames::Calls = 0;
    Put("a.tm$", "new");
    Put("b.tmp", "old");
    Put("Other.tm$", "case");
    const struct {
        const char* From;
        const char* To;
        bool Done;
    } cases[] = {
        {"a.tm$", "b.tmp", false},     // there: refused, kept
        {"A.TM$", "c.tmp", false},     // no letter-case resolution of the source
        {"none.tm$", "d.tmp", false},
        {"a.tm$", "a.tmp", true},
        {"Other.tm$", "other.tmp", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.From) + " > " + c.To);
        SetLastError(0);
        EXPECT_EQ(RenameToNewName(P(c.From), P(c.To), true), c.Done);
        if (!c.Done) {
            EXPECT_NE(GetLastError(), 0u);
        }
    }
    EXPECT_EQ(Get("b.tmp"), "old");
    EXPECT_EQ(Get("a.tmp"), "new");
    EXPECT_EQ(Get("other.tmp"), "case");
    EXPECT_FALSE(fs::exists(P("c.tmp")));
    EXPECT_EQ(TCountRenames::Calls.load(), static_cast<int>(std::size(cases))) << "every rename passes the hook";
}

TEST(FileTimes, EverySixtyFourBitValueConvertsWithoutOverflow) {
    constexpr uint64_t Epoch = 116444736000000000ull;  // 1970 as a FILETIME
    constexpr uint64_t Fits = Epoch + INT64_MAX / 100;  // the last FILETIME whose nanoseconds fit
    struct {
        TFileTime In;
        int64_t Ns;
    } toNs[] = {
        {Epoch, 0},
        {Epoch + 1, 100},
        {Epoch - 1, -100},
        {Fits, INT64_MAX / 100 * 100},
        {Fits + 1, INT64_MAX},
        {Epoch - INT64_MAX / 100, -(INT64_MAX / 100 * 100)},
        {Epoch - INT64_MAX / 100 - 1, INT64_MIN},
        {0, INT64_MIN},
        {uint64_t(INT64_MAX), INT64_MAX},
        {uint64_t(INT64_MAX) + 1, INT64_MAX},
        {UINT64_MAX, INT64_MAX},
    };
    for (const auto& c : toNs) EXPECT_EQ(FileTimeToUnixNs(c.In), c.Ns) << c.In;

    struct {
        int64_t In;
        TFileTime Ft;
    } fromNs[] = {
        {0, Epoch},
        {99, Epoch},
        {100, Epoch + 1},
        {-1, Epoch - 1},  // rounded down, also before 1970
        {-100, Epoch - 1},
        {-101, Epoch - 2},
        {INT64_MAX, Epoch + uint64_t(INT64_MAX / 100)},
        {INT64_MIN, Epoch - uint64_t(INT64_MAX / 100) - 1},
        {INT64_MIN + 1, Epoch - uint64_t(INT64_MAX / 100) - 1},
    };
    for (const auto& c : fromNs) {
        EXPECT_EQ(UnixNsToFileTime(c.In), c.Ft) << c.In;
        // Back again: the value rounded down to the 100 ns step (or clamped).
        const int64_t lost = c.In - FileTimeToUnixNs(c.Ft);
        EXPECT_GE(lost, 0) << c.In;
        EXPECT_LT(lost, 100) << c.In;
    }

    struct {
        int64_t Sec, Nsec;
        TFileTime Ft;
    } fromUnix[] = {
        {0, 0, Epoch},
        {0, 150, Epoch + 1},
        {-1, 999999999, Epoch - 1},
        {-11644473600LL, 0, 0},           // 1601-01-01
        {-11644473600LL, -1, 0},          // before 1601
        {INT64_MIN, 0, 0},
        {INT64_MIN, INT64_MIN, 0},
        {20000000000LL, 5, (20000000000ull + 11644473600ull) * 10000000ull},  // the year 2603
        {INT64_MAX, 0, uint64_t(INT64_MAX)},
        {INT64_MAX, INT64_MAX, uint64_t(INT64_MAX)},
    };
    for (const auto& c : fromUnix) EXPECT_EQ(UnixTimeToFileTime(c.Sec, c.Nsec), c.Ft) << c.Sec << "," << c.Nsec;

    // Outside 1980..2107 there is no DOS date-time, however far out.
    for (TFileTime t : {TFileTime(0), Fits + 1, TFileTime(INT64_MAX), TFileTime(UINT64_MAX)})
        EXPECT_EQ(FileTimeToDosDateTime(t), -1) << t;
}

TEST_F(FilesTest, FileTimesFarFromNowAreReadAndWrittenWhole) {
    Put("f", "1");
    // The year 2400: its nanoseconds since 1970 do not fit in 64 bits.
    const TFileTime far = (13569465600ull + 11644473600ull) * 10000000ull + 1234567;
    if (!SetFileLastWriteTime(P("f"), true, far)) GTEST_SKIP() << "the file system keeps no such time";
    struct stat st;
    ASSERT_EQ(::stat(P("f").c_str(), &st), 0);
    if (st.st_mtim.tv_sec < 9300000000LL) GTEST_SKIP() << "the file system keeps no time after 2262";
    // The file system may have clamped it; the find data tells what it keeps.
    const TFileTime kept =
        (uint64_t(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(st.st_mtim.tv_nsec) / 100;
    TWin32FindData d;
    TFindHandle h = FindFirstFile(P("f"), true, d);
    ASSERT_NE(h, 0u);
    FindClose(h);
    EXPECT_EQ(d.ftLastWriteTime, kept);
    EXPECT_GT(kept, UnixNsToFileTime(INT64_MAX));
    EXPECT_EQ(FileTimeToDosDateTime(d.ftLastWriteTime), -1);
    // Extremes are refused or clamped by the system, never wrapped into a
    // time near 1970.
    for (TFileTime t : {TFileTime(0), TFileTime(UINT64_MAX)}) {
        if (!SetFileLastWriteTime(P("f"), true, t)) continue;
        ASSERT_EQ(::stat(P("f").c_str(), &st), 0);
        if (t == 0) EXPECT_LE(st.st_mtim.tv_sec, 0) << t;
        else EXPECT_GT(st.st_mtim.tv_sec, 4102444800LL) << t;  // after 2100
    }
}

TEST_F(FilesTest, SystemTimeIsTheClockOfNewFiles) {
    const TFileTime before = GetSystemTimeAsFileTime();
    Put("now", "1");
    const TFileTime after = GetSystemTimeAsFileTime();
    TWin32FindData d;
    TFindHandle h = FindFirstFile(P("now"), true, d);
    ASSERT_NE(h, 0u);
    FindClose(h);
    constexpr TFileTime Slack = 20000000;  // 2 s: file times tick more coarsely than the clock
    EXPECT_LE(before, after);
    EXPECT_GE(d.ftLastWriteTime + Slack, before);
    EXPECT_LE(d.ftLastWriteTime, after + Slack);
    EXPECT_GT(before, UnixNsToFileTime(1600000000LL * 1000000000LL));  // 2020: the epoch is 1601, units 100 ns
}

TEST_F(FilesTest, UntypedFileCountsRecordsAndReportsShortTransfers) {
    TFile f;
    AssignFile(f, P("missing"), true);
    Reset(f, 1, fmOpenRead);
    EXPECT_EQ(IOResult(), int32_t(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(f.Mode, TFileState::Closed);
    AssignFile(f, Dir, true);
    Reset(f, 1, fmOpenRead);
    EXPECT_EQ(IOResult(), int32_t(ERROR_ACCESS_DENIED));  // a folder is not a file

    EXPECT_EQ(f.SizeAtOpen, -1);

    AssignFile(f, P("r"), true);
    Rewrite(f, 4);
    ASSERT_EQ(IOResult(), 0);
    EXPECT_EQ(f.SizeAtOpen, 0);
    int32_t done = -1;
    BlockWrite(f, "aaaabbbbcccc", 3, &done);
    EXPECT_EQ(done, 3);
    EXPECT_EQ(f.SizeAtOpen, 0);  // what the open saw; FileSize asks again
    EXPECT_EQ(FileSize(f), 3);
    EXPECT_EQ(FilePos(f), 3);
    Seek(f, 1);
    char buf[8] = {};
    BlockRead(f, buf, 2, &done);
    EXPECT_EQ(done, 2);
    EXPECT_EQ(std::string(buf, 8), "bbbbcccc");
    EXPECT_TRUE(Eof(f));
    BlockRead(f, buf, 1, nullptr);
    EXPECT_EQ(IOResult(), ioReadBeyondEnd);
    Seek(f, -1);
    EXPECT_NE(IOResult(), 0);
    Seek(f, 1);
    Truncate(f);
    EXPECT_EQ(FileSize(f), 1);
    CloseFile(f);
    EXPECT_EQ(IOResult(), 0);
    EXPECT_EQ(f.SizeAtOpen, -1);
    Reset(f, 4, fmOpenRead);
    EXPECT_EQ(f.SizeAtOpen, 4);  // bytes, whatever the record size
    CloseFile(f);
    CloseFile(f);
    EXPECT_EQ(IOResult(), ioFileNotOpen);
    BlockRead(f, buf, 1, &done);
    EXPECT_EQ(IOResult(), ioFileNotOpen);

    AssignFile(f, P("r"), true);
    Reset(f, 1, fmOpenRead);
    BlockWrite(f, "x", 1, &done);
    EXPECT_NE(IOResult(), 0);  // opened for reading only
    CloseFile(f);
}

TEST_F(FilesTest, RewriteEmptiesOnlyFilesAndReachesAnotherCase) {
    ASSERT_EQ(::mkdir(P("Folder").c_str(), 0755), 0);
    Put("Folder/keep", "k");
    ASSERT_EQ(::symlink(P("Folder").c_str(), P("ToFolder").c_str()), 0);
    ASSERT_EQ(::mkfifo(P("Fifo").c_str(), 0644), 0);
    Put("Data.TXT", "a longer old content");
    struct Case {
        const char* Name;
        bool Opens;
        const char* OsName;  // the file that holds the bytes written
    } cases[] = {
        {"Folder", false, nullptr},
        {"ToFolder", false, nullptr},
        {"Fifo", true, nullptr},
        {"data.txt", true, "Data.TXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A reader keeps the pipe's bytes until they are checked.
        const int reader = std::string(c.Name) == "Fifo" ? ::open(P("Fifo").c_str(), O_RDONLY | O_NONBLOCK) : -1;
        TFile f;
        AssignFile(f, P(c.Name), true);
        Rewrite(f, 1);
        const int32_t res = IOResult();
        if (!c.Opens) {
            EXPECT_NE(res, 0);
            EXPECT_EQ(f.Mode, TFileState::Closed);
            EXPECT_EQ(f.Handle, -1);
            EXPECT_EQ(Get("Folder/keep"), "k");
            continue;
        }
        ASSERT_EQ(res, 0);
        EXPECT_EQ(f.SizeAtOpen, 0);
        BlockWrite(f, "new", 3, nullptr);
        EXPECT_EQ(IOResult(), 0);
        CloseFile(f);
        if (c.OsName) {
            EXPECT_EQ(Get(c.OsName), "new");
        } else {
            char buf[8] = {};
            EXPECT_EQ(::read(reader, buf, sizeof buf), 3);
            EXPECT_EQ(std::string(buf, 3), "new");
        }
        if (reader >= 0) ::close(reader);
    }
    // No file was made beside them.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"Data.TXT", "Fifo", "Folder", "ToFolder"}));
}

TEST_F(FilesTest, SizesBeyond2GiBAre64Bit) {
    {
        std::ofstream(P("sparse")) << "";
    }
    const int64_t size = (int64_t(3) << 30) + 5;
    fs::resize_file(P("sparse"), size);
    TFile f;
    AssignFile(f, P("sparse"), true);
    Reset(f, 1, fmOpenRead);
    ASSERT_EQ(IOResult(), 0);
    EXPECT_EQ(FileSize(f), size);
    Seek(f, size - 1);
    EXPECT_EQ(FilePos(f), size - 1);
    CloseFile(f);
    TWin32FindData d;
    TFindHandle h = FindFirstFile(P("sparse"), true, d);
    ASSERT_NE(h, 0u);
    FindClose(h);
    EXPECT_EQ((uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow, uint64_t(size));
}

namespace {
int WriteUnderLimit(const std::string& name) {
    TFile f;
    AssignFile(f, name, true);
    Rewrite(f, 1);
    if (IOResult() != 0) return 10;
    std::string data(8192, 'z');
    int32_t done = 0;
    BlockWrite(f, data.data(), 8192, &done);  // partial: up to the limit
    if (IOResult() != 0 || done != 4096) return 11;
    BlockWrite(f, data.data(), 100, &done);   // nothing more fits
    const int32_t r1 = IOResult();
    BlockWrite(f, data.data(), 100, nullptr);
    const int32_t r2 = IOResult();
    CloseFile(f);
    return (r1 == ioDiskFull && r2 == ioDiskFull && done == 0) ? 0 : 12;
}
} // namespace

TEST_F(FilesTest, WritingBeyondTheSizeLimitIsDiskFull) {
    EXPECT_EQ(InChildWithFileSizeLimit(4096, WriteUnderLimit, P("limited")), 0);
    EXPECT_EQ(fs::file_size(P("limited")), 4096u);
}

TEST(InOut, ErrorsCarryTheirCodeAndText) {
    struct Case { int32_t code; const char* text; } cases[] = {
        {ioReadBeyondEnd, "Read beyond end of file"},
        {ioDiskFull, "Disk full"},
        {ioFileNotOpen, "File not open"},
        {int32_t(ERROR_ACCESS_DENIED), "Access is denied."},
    };
    for (const auto& c : cases) {
        try {
            RaiseInOutError(c.code);
            ADD_FAILURE() << "no exception";
        } catch (const EInOutError& e) {
            EXPECT_EQ(e.ErrorCode, c.code);
            EXPECT_STREQ(e.ClassName(), "EInOutError");
            EXPECT_EQ(e.Message(), c.text);
        }
    }
    SetInOutRes(101);
    EXPECT_EQ(PeekInOutRes(), 101);
    EXPECT_THROW(InOutCheck(), EInOutError);
    EXPECT_EQ(PeekInOutRes(), 0);
    EXPECT_NO_THROW(InOutCheck());
}

TEST_F(FilesTest, TextFilesWriteCrLfAndReadAnyLineEnd) {
    Put("t", "one\rtwo\r\nthree\nfour");
    TTextFile t;
    AssignFile(t, P("t"), true);
    Reset(t);
    ASSERT_EQ(IOResult(), 0);
    std::vector<std::string> lines;
    std::string s;
    while (!Eof(t)) {
        Readln(t, s);
        lines.push_back(s);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four"}));
    Write(t, "x");
    EXPECT_EQ(IOResult(), ioNotOpenForOutput);
    CloseFile(t);

    AssignFile(t, P("w"), true);
    Rewrite(t);
    Writeln(t, "a");
    Write(t, std::string(5000, 'b'));
    Readln(t, s);
    EXPECT_EQ(IOResult(), ioNotOpenForInput);
    CloseFile(t);
    EXPECT_EQ(Get("w"), "a\r\n" + std::string(5000, 'b'));
}

TEST_F(FilesTest, AppendCutsAtCtrlZInTheLast128Bytes) {
    struct Case { std::string before; bool cut; std::string after; } cases[] = {
        {"abc\x1a" "junk", true, "abcX"},
        {"abc\x1a" "junk", false, std::string("abc\x1a" "junkX")},
        {"\x1a" + std::string(200, 'q'), true, "\x1a" + std::string(200, 'q') + "X"},  // too far back
        {"", true, "X"},
    };
    for (const auto& c : cases) {
        Put("a", c.before);
        TTextFile t;
        AssignFile(t, P("a"), true);
        Append(t, c.cut);
        Write(t, "X");
        CloseFile(t);
        EXPECT_EQ(IOResult(), 0);
        EXPECT_EQ(Get("a"), c.after);
    }
    TTextFile t;
    AssignFile(t, P("missing"), true);
    Append(t);
    EXPECT_EQ(IOResult(), int32_t(ERROR_FILE_NOT_FOUND));
}

TEST_F(FilesTest, SpecialFoldersAndVolumes) {
    const std::string temp = GetSpecialFolderPath(0, 0, true);
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.back(), '\\');
    EXPECT_EQ(GetSpecialFolderPath(1, 0, true), "");
    SetSpecialFolderRoot(1, 0, "/opt/win");
    SetSpecialFolderRoot(3, 26, "/home/u/appdata/");
    EXPECT_EQ(GetSpecialFolderPath(1, 0, true), "\\opt\\win\\");
    EXPECT_EQ(GetSpecialFolderPath(3, 26, true), "\\home\\u\\appdata\\");
    EXPECT_EQ(GetSpecialFolderPath(3, 5, true), "");
    SetSpecialFolderRoot(0, 0, Dir);
    EXPECT_EQ(GetSpecialFolderPath(0, 0, true), GetSpecialFolderPath(0, 0, false));
    for (int kind : {0, 1, 3}) SetSpecialFolderRoot(kind, 26, "");
    EXPECT_EQ(GetSpecialFolderPath(1, 0, true), "");
    EXPECT_EQ(GetSpecialFolderPath(0, 0, true), temp);

    int64_t avail = 0, total = 0, free = 0;
    ASSERT_TRUE(GetDiskFreeSpaceEx(Dir, true, avail, total, free));
    EXPECT_GT(total, 0);
    EXPECT_LE(free, total);
    EXPECT_LE(avail, free);
    EXPECT_FALSE(GetDiskFreeSpaceEx(P("missing/x"), true, avail, total, free));
    EXPECT_EQ(total, 0);
}

TEST_F(FilesTest, CurrentDirectoryRoundTrips) {
    const std::string before = GetCurrentDirectory(true);
    ASSERT_TRUE(SetCurrentDirectory(Dir, true));
    std::string expect = fs::canonical(Dir).string();
    for (char& c : expect)
        if (c == '/') c = '\\';
    EXPECT_EQ(GetCurrentDirectory(true), expect);
    EXPECT_FALSE(SetCurrentDirectory(P("missing"), true));
    ASSERT_TRUE(SetCurrentDirectory(before, true));
    EXPECT_EQ(GetCurrentDirectory(true), before);
}

namespace {
// Runs Act once, when the copy of a move across file systems is flushed:
// another process acting on the target while the move copies.
struct TDuringTheCopy {
    static inline std::function<void()> Act;
    static inline int Calls = 0;
    static int Hook(const char* path, bool folder) {
        if (!folder && std::strstr(path, ".~mv") && Calls++ == 0 && Act) Act();
        return 0;
    }
    TDuringTheCopy() {
        Calls = 0;
        SetFlushHookForTesting(Hook);
    }
    ~TDuringTheCopy() {
        SetFlushHookForTesting(nullptr);
        Act = nullptr;
    }
};
} // namespace

// A copying move looks at its target again once the copy is made: the size
// reported as replaced is that of what the copy replaced, and a private file
// made meanwhile stays private. A target that became a folder fails the
// move with the source kept; without replacing, one made meanwhile does too.
TEST_F(FilesTest, ACopyingMoveTakesTheTargetAsItIsOnceTheCopyIsMade) {
    const std::string other = OtherDevice();
    if (other.empty()) GTEST_SKIP() << "no second file system for the test's folders";
    enum TChange { Removed, Linked, Folder, MadePrivate };
    struct Case {
        const char* Name;
        bool Before;  // a target "old" of mode 0644 is there when the move starts
        TChange Change;
        bool Replace;
        bool Moved;
        int64_t Replaced;
    };
    const Case Cases[] = {
        {"removed", true, Removed, true, true, -1},
        {"now a link", true, Linked, true, true, -1},
        {"now a folder", true, Folder, true, false, -1},
        {"made private", false, MadePrivate, true, true, 7},
        {"rewritten private", true, MadePrivate, true, true, 7},
        {"made, not replacing", false, MadePrivate, false, false, -1},
    };
    int n = 0;
    for (const Case& C : Cases) {
        const std::string dir = other + "/" + std::to_string(n++);
        ASSERT_TRUE(fs::create_directory(dir));
        const std::string dst = dir + "/dst", elsewhere = dir + "/elsewhere";
        Put("src", "payload");
        ::chmod(P("src").c_str(), 0644);
        if (C.Before) {
            std::ofstream(dst) << "old";
            ::chmod(dst.c_str(), 0644);
        }
        const TDuringTheCopy during;
        TDuringTheCopy::Act = [&] {
            ::unlink(dst.c_str());
            if (C.Change == Linked) {
                std::ofstream(elsewhere) << "kept";
                ASSERT_EQ(::symlink(elsewhere.c_str(), dst.c_str()), 0);
            } else if (C.Change == Folder) {
                ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
            } else if (C.Change == MadePrivate) {
                std::ofstream(dst) << "1234567";
                ::chmod(dst.c_str(), 0600);
            }
        };
        const uint32_t flags = MOVEFILE_COPY_ALLOWED | (C.Replace ? MOVEFILE_REPLACE_EXISTING : 0);
        TMoveReport r;
        EXPECT_EQ(MoveFileEx(P("src"), dst, flags, true, r), C.Moved) << C.Name << ": error " << GetLastError();
        ASSERT_EQ(TDuringTheCopy::Calls, 1) << C.Name;
        EXPECT_EQ(r.Replaced, C.Replaced) << C.Name;
        struct stat st{};
        if (C.Moved) {
            EXPECT_FALSE(fs::exists(P("src"))) << C.Name;
            std::ifstream in(dst, std::ios::binary);
            std::stringstream got;
            got << in.rdbuf();
            EXPECT_EQ(got.str(), "payload") << C.Name;
            ASSERT_EQ(::lstat(dst.c_str(), &st), 0) << C.Name;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << C.Name;
            EXPECT_EQ(st.st_mode & 07777, C.Change == MadePrivate ? 0600u : 0644u) << C.Name;
        } else {
            EXPECT_EQ(Get("src"), "payload") << C.Name;
        }
        if (C.Change == Linked) {
            std::ifstream in(elsewhere);
            std::string kept;
            in >> kept;
            EXPECT_EQ(kept, "kept") << C.Name << ": the link's file is not written through";
        }
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".~mv"), std::string::npos) << C.Name << ": copy left";
    }
}

// A move that fails keeps the source's own permissions, though it took the
// replaced target's for the rename it tried: a private file is not left
// open to others.
TEST_F(FilesTest, AFailedMoveLeavesTheSourceItsPermissions) {
    const std::string other = OtherDevice();
    if (other.empty()) GTEST_SKIP() << "no second file system for the test's folders";
    Put("src", "secret");
    ::chmod(P("src").c_str(), 0600);
    std::ofstream(other + "/dst") << "open";
    ::chmod((other + "/dst").c_str(), 0644);
    EXPECT_FALSE(MoveFileEx(P("src"), other + "/dst", MOVEFILE_REPLACE_EXISTING, true));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
    struct stat st{};
    ASSERT_EQ(::stat(P("src").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Get("src"), "secret");
}

// ---- Files below a root ---------------------------------------------------------------

namespace {

// The folder the beneath hook swaps for a link to SwapTarget, once the root
// is open.
std::string SwapFolder, SwapTarget;

std::string WholeFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
void SwapForLink(std::string_view) {
    fs::remove_all(SwapFolder);
    fs::create_directory_symlink(SwapTarget, SwapFolder);
}

} // namespace

namespace {

// Each call on a file below a root, on a tree whose folders were swapped for
// links (before the call or once it had opened the root), and on names
// that point elsewhere by themselves: whatever the way, nothing outside the
// root is read, written or deleted, and a plain tree works, in any letter
// case, through a link in the root's own path and making missing folders.
// Run in the folder Dir.
void CallsBelowARootCases(const std::string& Dir) {
    const auto P = [&](const std::string& Name) { return Dir + "/" + Name; };
    struct TCase {
        const char* Name;
        const char* Root;  // below the case's folder
        std::string_view Rel;
        // The link made before the call (or, Late, by the hook once the root
        // is open), below the case's folder, and where it leads ("" none).
        const char* Link;
        const char* LinkTo;
        bool Late;
        uint32_t Error;  // 0: the call works
    };
    const TCase cases[] = {
        {"a plain tree", "root", "a\\b\\f.txt", "", "", false, 0},
        {"another letter case", "root", "A/B\\f.txt", "", "", false, 0},
        {"a link in the root's own path", "rootlink", "a\\b\\f.txt", "rootlink", "root", false, 0},
        {"a link at the file's folder", "root", "a\\b\\f.txt", "root/a/b", "outside/a/b", false,
         ERROR_CANT_RESOLVE_FILENAME},
        {"a link at a folder on the way", "root", "a\\b\\f.txt", "root/a", "outside/a", false,
         ERROR_CANT_RESOLVE_FILENAME},
        {"a link met in another letter case", "root", "a\\B\\f.txt", "root/a/b", "outside/a/b", false,
         ERROR_CANT_RESOLVE_FILENAME},
        {"a dangling link", "root", "a\\b\\f.txt", "root/a/b", "nowhere", false, ERROR_CANT_RESOLVE_FILENAME},
        {"a link swapped in once the root is open", "root", "a\\b\\f.txt", "root/a/b", "outside/a/b", true,
         ERROR_CANT_RESOLVE_FILENAME},
        {"\"..\"", "root", "a\\..\\..\\outside\\a\\b\\f.txt", "", "", false, ERROR_INVALID_NAME},
        {"an absolute name", "root", "/outside/a/b/f.txt", "", "", false, ERROR_INVALID_NAME},
        {"a drive name", "root", "c:\\outside\\a\\b\\f.txt", "", "", false, ERROR_INVALID_NAME},
        {"an empty part", "root", "a\\\\b\\f.txt", "", "", false, ERROR_INVALID_NAME},
        {"a NUL in a name", "root", std::string_view("a\\b\\f.txt\0.x", 13), "", "", false, ERROR_INVALID_NAME},
    };
    enum TCall { Save, Delete, Move, MoveIn };
    for (const TCase& c : cases) {
        for (const TCall call : {Save, Delete, Move, MoveIn}) {
            SCOPED_TRACE(std::string(c.Name) + ", call " + std::to_string(call));
            const std::string base = P(std::to_string(&c - cases) + "-" + std::to_string(call));
            fs::create_directories(base + "/root/a/b");
            fs::create_directories(base + "/outside/a/b");
            fs::create_directories(base + "/other");
            std::ofstream(base + "/root/a/b/f.txt", std::ios::binary) << "inside";
            std::ofstream(base + "/outside/a/b/f.txt", std::ios::binary) << "outside";
            std::ofstream(base + "/other/o.txt", std::ios::binary) << "other";
            const std::string link = base + "/" + c.Link, linkTo = base + "/" + c.LinkTo;
            if (*c.Link && c.Late) {
                SwapFolder = link;
                SwapTarget = linkTo;
                SetBeneathHookForTesting(SwapForLink);
            } else if (*c.Link) {
                fs::remove_all(link);
                fs::create_directory_symlink(linkTo, link);
            }
            const std::string root = base + "/" + c.Root;
            // Folders made on the way, by their paths below the case's folder.
            std::vector<std::string> made;
            TBeneathFolders folders;
            folders.MakeFolders = true;
            folders.Context = &made;
            folders.Made = [](std::string_view F, void* Ctx) {
                static_cast<std::vector<std::string>*>(Ctx)->emplace_back(F);
            };
            SetLastError(0);
            bool done = false;
            int64_t size = -2;
            TMoveReport report;
            switch (call) {
                case Save:
                    done = SafeReplaceFileBeneath(root, c.Rel, ".tmp", "new", folders) == TSafeWriteResult::Done;
                    break;
                case Delete: done = DeleteFileBeneath(root, c.Rel, size); break;
                case Move: done = MoveFileBeneath(root, c.Rel, base + "/other", "o.txt", report); break;
                case MoveIn: done = MoveFileBeneath(base + "/other", "o.txt", root, c.Rel, report, folders); break;
            }
            const uint32_t error = GetLastError();
            SetBeneathHookForTesting(nullptr);
            // Outside the root nothing changed; no temporary file is left.
            std::set<std::string> outside;
            for (const auto& e : fs::recursive_directory_iterator(base + "/outside"))
                outside.insert(e.path().filename().string());
            EXPECT_EQ(outside, (std::set<std::string>{"a", "b", "f.txt"}));
            EXPECT_EQ(WholeFile(base + "/outside/a/b/f.txt"), "outside");
            EXPECT_FALSE(fs::exists(base + "/nowhere"));
            EXPECT_TRUE(made.empty());
            if (c.Error != 0) {
                EXPECT_FALSE(done);
                EXPECT_EQ(error, c.Error);
                EXPECT_EQ(WholeFile(base + "/other/o.txt"), "other");
                continue;
            }
            ASSERT_TRUE(done) << error;
            const std::string file = base + "/root/a/b/f.txt";
            std::set<std::string> inside;
            for (const auto& e : fs::directory_iterator(base + "/root/a/b")) inside.insert(e.path().filename().string());
            switch (call) {
                case Save:
                    EXPECT_EQ(inside, std::set<std::string>{"f.txt"});
                    EXPECT_EQ(WholeFile(file), "new");
                    break;
                case Delete:
                    EXPECT_TRUE(inside.empty());
                    EXPECT_EQ(size, 6);
                    break;
                case Move:
                    EXPECT_TRUE(inside.empty());
                    EXPECT_EQ(WholeFile(base + "/other/o.txt"), "inside");
                    EXPECT_EQ(report.Size, 6);
                    EXPECT_EQ(report.Replaced, 5);
                    break;
                case MoveIn:
                    EXPECT_EQ(inside, std::set<std::string>{"f.txt"});
                    EXPECT_EQ(WholeFile(file), "other");
                    EXPECT_FALSE(fs::exists(base + "/other/o.txt"));
                    EXPECT_EQ(report.Replaced, 6);
                    break;
            }
        }
    }
}

// Refuses openat2 on the calling thread alone with Errno, as a kernel
// without it (ENOSYS) or a container's system-call filter (EPERM) does.
bool RefuseOpenat2OnThisThread(int Errno) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(Errno) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

} // namespace

TEST_F(FilesTest, CallsBelowARootNeverFollowALinkBelowIt) { CallsBelowARootCases(Dir); }

// Where openat2 is refused, the calls walk the names themselves: with the
// same answers, and without failing a plain tree.
TEST_F(FilesTest, CallsBelowARootWalkTheNamesWhereOpenat2IsRefused) {
    for (const int Errno : {ENOSYS, EPERM}) {
        SCOPED_TRACE("openat2 refused with errno " + std::to_string(Errno));
        const std::string dir = P("errno-" + std::to_string(Errno));
        fs::create_directory(dir);
        // The filter stays with the thread, which ends with the cases.
        bool refused = false;
        std::thread([&] {
            refused = RefuseOpenat2OnThisThread(Errno);
            if (refused) CallsBelowARootCases(dir);
        }).join();
        if (!refused) GTEST_SKIP() << "no system-call filter can be set here";
    }
}

// A link at the file's own name is no way out: a save replaces the link
// with the file, a deletion takes the link, and missing folders are made
// (and reported) below the root only.
TEST_F(FilesTest, ALinkAtTheNameBelowARootIsReplacedOrDeletedAndFoldersAreMadeInside) {
    fs::create_directories(P("root/a"));
    Put("target.txt", "target");
    fs::create_symlink(P("target.txt"), P("root/a/f.txt"));
    fs::create_symlink(P("target.txt"), P("root/a/g.txt"));
    ASSERT_EQ(SafeReplaceFileBeneath(P("root"), "a\\f.txt", ".tmp", "new"), TSafeWriteResult::Done);
    EXPECT_FALSE(fs::is_symlink(P("root/a/f.txt")));
    EXPECT_EQ(Get("root/a/f.txt"), "new");
    int64_t size = 0;
    ASSERT_TRUE(DeleteFileBeneath(P("root"), "a\\g.txt", size));
    EXPECT_EQ(size, -1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(P("root/a/g.txt"))));
    EXPECT_EQ(Get("target.txt"), "target");

    std::vector<std::string> made;
    TBeneathFolders folders;
    folders.MakeFolders = true;
    folders.Context = &made;
    folders.Made = [](std::string_view F, void* Ctx) { static_cast<std::vector<std::string>*>(Ctx)->emplace_back(F); };
    EXPECT_EQ(SafeReplaceFileBeneath(P("root"), "a\\x\\y\\f.txt", ".tmp", "deep"), TSafeWriteResult::Failed);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(fs::exists(P("root/a/x")));
    ASSERT_EQ(SafeReplaceFileBeneath(P("root") + "\\", "a\\x\\y\\f.txt", ".tmp", "deep", folders),
              TSafeWriteResult::Done);
    EXPECT_EQ(Get("root/a/x/y/f.txt"), "deep");
    EXPECT_EQ(made, (std::vector<std::string>{P("root") + "\\a\\x", P("root") + "\\a\\x\\y"}));

    // A folder alone is made the same way; a link on the way or at its own
    // name is not followed, a file there not taken for a folder.
    made.clear();
    fs::create_directories(P("outside"));
    fs::create_directory_symlink(P("outside"), P("root/link"));
    Put("root/file", "f");
    EXPECT_TRUE(ForceFoldersBeneath(P("root"), "a\\m\\n", folders));
    EXPECT_TRUE(fs::is_directory(P("root/a/m/n")));
    EXPECT_EQ(made, (std::vector<std::string>{P("root") + "\\a\\m", P("root") + "\\a\\m\\n"}));
    EXPECT_TRUE(ForceFoldersBeneath(P("root"), "A\\M", folders));
    EXPECT_EQ(made.size(), 2u);
    for (const char* rel : {"link", "link\\m", "file\\m"}) {
        SCOPED_TRACE(rel);
        EXPECT_FALSE(ForceFoldersBeneath(P("root"), rel, folders));
    }
    EXPECT_TRUE(fs::is_empty(P("outside")));
    EXPECT_EQ(made.size(), 2u);
}

// A file moved below a root over another takes over that one's permissions,
// as a move by path does: a private file stays private.
TEST_F(FilesTest, AMoveBelowARootOverAFileKeepsItsPermissions) {
    fs::create_directories(P("root/a"));
    Put("root/a/private.txt", "private");
    Put("root/a/open.txt", "open");
    ::chmod(P("root/a/private.txt").c_str(), 0600);
    ::chmod(P("root/a/open.txt").c_str(), 0644);
    TMoveReport report;
    ASSERT_TRUE(MoveFileBeneath(P("root"), "a\\open.txt", P("root"), "a\\private.txt", report));
    struct stat st;
    ASSERT_EQ(::stat(P("root/a/private.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Get("root/a/private.txt"), "open");
    EXPECT_EQ(report.Replaced, 7);
}
