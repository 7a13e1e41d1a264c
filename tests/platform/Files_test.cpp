#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "support/FileTestSupport.h"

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
    }
    std::string P(const std::string& name) const { return Dir + "/" + name; }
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
};

using corvane::testing::InChildWithFileSizeLimit;

} // namespace

TEST_F(FilesTest, SearchMasksMatchLikeWindows) {
    for (const char* n : {"a.txt", "B.TXT", "readme", "ab.txt.bak", "x.t"}) Put(n, "1");
    fs::create_directory(P("sub"));
    struct Case { const char* mask; std::set<std::string> names; } cases[] = {
        {"*.*", {"a.txt", "B.TXT", "readme", "ab.txt.bak", "x.t", "sub"}},
        {"*", {"a.txt", "B.TXT", "readme", "ab.txt.bak", "x.t", "sub"}},
        {"*.txt", {"a.txt", "B.TXT"}},
        {"?.t*", {"a.txt", "B.TXT", "x.t"}},
        {"README", {"readme"}},
        {"*.none", {}},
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

TEST_F(FilesTest, MoveAcrossFileSystemsCopiesWhenAllowed) {
    struct stat a, b;
    if (::stat("/dev/shm", &b) != 0 || ::stat(Dir.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    const std::string other = "/dev/shm/corvane-move-" + std::to_string(::getpid());
    Put("src", "payload");
    std::ofstream(other) << "old";
    EXPECT_FALSE(MoveFileEx(P("src"), other, MOVEFILE_REPLACE_EXISTING, true));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
    EXPECT_TRUE(MoveFileEx(P("src"), other, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED, true));
    std::ifstream in(other);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "payload");
    EXPECT_FALSE(fs::exists(P("src")));
    std::set<std::string> leftovers;
    for (const auto& e : fs::directory_iterator("/dev/shm"))
        if (e.path().filename().string().rfind("corvane-move-" + std::to_string(::getpid()), 0) == 0)
            leftovers.insert(e.path().filename().string());
    EXPECT_EQ(leftovers.size(), 1u);  // no temporary copy left beside the target
    fs::remove(other);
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

    AssignFile(f, P("r"), true);
    Rewrite(f, 4);
    ASSERT_EQ(IOResult(), 0);
    int32_t done = -1;
    BlockWrite(f, "aaaabbbbcccc", 3, &done);
    EXPECT_EQ(done, 3);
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
