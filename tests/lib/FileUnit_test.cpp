/*
 * Checks path helpers, file and folder routines, search records and typed and text file access by
 * their visible results. The path tests run tables of inputs through string functions and touch no
 * disk, while the FileUnitTest cases build small trees in a temporary folder and then look at what
 * is left there. Many routines take a flag choosing UTF-8 or ANSI names, and several tests run
 * both because the results can differ. Failure shows in different ways: a false result, a special
 * number, a code fetched with IOResult, or an exception. Settings that outlast a call, such as the
 * error hook and the current folder, are put back by the test that changes them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "support/FileTestSupport.h"
#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/LastError.h"

using namespace corvane;
using corvane::testing::TempFolderTest;
namespace fs = std::filesystem;

namespace {

// CaptureError is a plain function with no object to keep state in, so the logged lines collect
// here. A test has to clear the list before it installs the hook, or it would read lines left by
// an earlier run.
std::vector<std::string> ErrorLines;
bool CaptureError(const char* text) {
    ErrorLines.push_back(text);
    return true;
}

class FileUnitTest : public TempFolderTest {};

// 2021-06-15 13:45:30 as a DOS date-time.
constexpr int32_t Dos20210615 =
    int32_t((41u << 25) | (6u << 21) | (15u << 16) | (13u << 11) | (45u << 5) | 15u);

} // namespace

// The flags are independent. With keep the result ends in exactly one delimiter, whether or not
// the input had one; without it a trailing delimiter is dropped. Convert and replace each turn "/"
// into a backslash on their own, and collapse shortens runs but leaves two backslashes at the
// start. An empty path stays empty even with keep set, so it doesn't turn into the root folder.
TEST(FileUnit, FormatDirectoryNormalisesFolderPaths) {
    struct Case { const char* dir; bool keep, convert, replace, collapse; const char* result; } cases[] = {
        {"C:/a/b", true, true, false, false, "C:\\a\\b\\"},
        {"C:/a/b", false, true, false, false, "C:\\a\\b"},
        {"C:/a/b", true, false, true, false, "C:\\a\\b\\"},
        {"C:/a/b/", false, false, false, false, "C:/a/b"},  // its own "/" is the delimiter dropped
        {"\\\\srv\\\\share", true, false, false, true, "\\\\srv\\share\\"},
        {"a\\\\b\\\\", false, false, false, true, "a\\b"},
        {"a\\b", true, false, false, true, "a\\b\\"},
        {"\\\\srv\\share\\", true, false, false, true, "\\\\srv\\share\\"},
        {"a\\b\\\\", true, false, false, true, "a\\b\\"},
        {"\\\\\\srv\\share", true, false, false, true, "\\\\srv\\share\\"},
        {"", true, true, true, true, ""},
    };
    for (const auto& c : cases) {
        // Starting with text in the output shows that the routine overwrites it. In the empty path
        // case, a result left untouched would otherwise look correct.
        std::string r = "junk";
        FormatDirectory(c.dir, c.keep, c.convert, c.replace, c.collapse, r);
        EXPECT_EQ(r, c.result) << c.dir;
    }
}

// A leading run of three shrinks to two, since two mark a network path, while a run anywhere else
// shrinks to one. A single leading backslash is not doubled.
TEST(FileUnit, CollapseBackslashesKeepsTheUncPrefix) {
    struct Case { const char* in; const char* out; } cases[] = {
        {"\\\\\\server\\\\x", "\\\\server\\x"},
        {"a\\\\\\b", "a\\b"},
        {"\\\\server\\x", "\\\\server\\x"},  // nothing doubled past the prefix
        {"a\\b\\\\", "a\\b\\"},
        {"\\a", "\\a"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CollapseBackslashes(c.in), c.out) << c.in;
}

// Both separators count, and the cut comes after whichever stands last: "a/b\c" gives "a/b\". A
// bare name gives an empty folder, so folder plus name still rebuilds the path.
TEST(FileUnit, FolderOfPathKeepsTheLastSeparator) {
    struct Case { const char* path; const char* folder; } cases[] = {
        {"\\srv\\a\\b.txt", "\\srv\\a\\"},
        {"a/b\\c", "a/b\\"},
        {"a\\b/c", "a\\b/"},
        {"dir\\", "dir\\"},
        {"name", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FolderOfPath(c.path), c.folder) << c.path;
}

// A shared prefix is not enough: "C:\Database" starts with "C:\Data", but the next character is no
// delimiter. The folder itself counts as inside. Dot parts are resolved before comparing, so
// "C:\Data\..\x" is judged as "C:\x" and falls outside.
TEST(FileUnit, IsSubPathIgnoresCaseAndNeedsTheDelimiter) {
    struct Case { const char* dir; const char* path; bool result; } cases[] = {
        {"C:\\Data", "c:\\data\\x.txt", true},
        {"C:\\Data", "C:\\Database", false},
        {"C:\\Data", "c:\\DATA", true},
        {"", "anything", true},
        {".", "anything", true},
        {"C:\\Data", "C:\\Dat", false},
        // Compared as normalised paths.
        {"C:\\Data", "C:\\Data\\..\\x", false},
        {"C:\\Data", "C:\\Data\\sub\\..\\..\\Data2\\x", false},
        {"C:\\Data", "C:\\Data\\.\\x", true},
        {"C:\\Data\\", "c:\\data\\\\x", true},
        {"C:\\Data\\sub\\..", "C:\\Data\\y", true},
        {"C:\\Data", "C:\\Other\\..\\Data\\x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSubPath(c.dir, c.path, '\\'), c.result) << c.dir << " " << c.path;
    EXPECT_TRUE(IsSubPath("a/b", "A/B/c", '/'));
}

// Delimiters work in pairs and the text between them is a date format: "%yyyy%-%mm%" becomes
// "2021", a literal "-", then "06". In the last row the format "c" yields a date with slashes of
// its own; if the output were scanned again, those would be taken for delimiters.
TEST(FileUnit, ExpandDateTokensReplacesEachDelimitedFormat) {
    const TDateTime dt = EncodeDate(2021, 6, 15) + EncodeTime(13, 45, 30, 0);
    struct Case { const char* text; char delim; const char* result; } cases[] = {
        {"log_%yyyy%-%mm%.txt", '%', "log_2021-06.txt"},
        {"plain.txt", '%', "plain.txt"},
        {"x_|yyyymmdd", '|', "x_20210615"},  // no partner: the rest is the format
        // Text produced by a format is not searched again.
        {"x/c/y", '/', "x6/15/2021 13:45:30y"},
    };
    for (const auto& c : cases) {
        std::string r;
        ExpandDateTokens(c.text, c.delim, r, dt);
        EXPECT_EQ(r, c.result) << c.text;
    }
    std::string now;
    // A zero date asks for the current time. Formatted literally, day zero falls in December 1899,
    // which is what the last check rules out.
    ExpandDateTokens("%yyyy%", '%', now, 0);
    EXPECT_EQ(now.size(), 4u);
    EXPECT_NE(now, "1899");
}

// A folder that already exists counts as success, so callers need not test for it first. A regular
// file in the place of a parent makes the call fail, and so does an empty path.
TEST_F(FileUnitTest, CreateDirectoryTreeCreatesEveryMissingParent) {
    EXPECT_TRUE(CreateDirectoryTree(I("a\\b\\c\\"), true));
    EXPECT_TRUE(fs::is_directory(P("a/b/c")));
    EXPECT_TRUE(CreateDirectoryTree(I("a\\b"), true));    // existing
    EXPECT_TRUE(CreateDirectoryTree(P("x/y/z"), false));  // "/" separates too
    EXPECT_TRUE(fs::is_directory(P("x/y/z")));
    Put("file", "1");
    EXPECT_FALSE(CreateDirectoryTree(I("file\\sub"), true));
    EXPECT_FALSE(CreateDirectoryTree("", true));
    // Paths beyond 255 characters are created whole, not cut short.
    std::string longPath = "long";
    // Each round adds a backslash and 60 letters, giving 4 + 6 * 61 = 370 characters even before
    // the temporary folder is put in front.
    for (int i = 0; i < 6; ++i) longPath += "\\" + std::string(60, char('a' + i));
    ASSERT_GT(longPath.size(), 300u);
    EXPECT_TRUE(CreateDirectoryTree(I(longPath), true));
    EXPECT_TRUE(DirExistsByName(I(longPath), true));
    // The first 250 characters cover "long" and four full parts (4 + 4 * 61 = 248) plus "\e". That
    // names a folder that was not created, so the lookup must use the whole name it is given.
    EXPECT_FALSE(DirExistsByName(I(longPath.substr(0, 250)), true));
}

// The third argument refuses an existing target and the fourth goes through a temporary copy
// beside it. That copy carries the target's name plus ".cpy" and takes the target's place only at
// the end, so a failure leaves the old content whole.
TEST_F(FileUnitTest, CopyFileSafeReplacesWholeOrNotAtAll) {
    Put("src", "new content");
    Put("dst", "old");
    EXPECT_FALSE(CopyFileSafe(I("src"), I("dst"), true, true, true));
    EXPECT_EQ(Get("dst"), "old");
    // Same files with the refusal switched off: the target now holds the new text, and the
    // temporary name has gone because it was moved, not copied.
    EXPECT_TRUE(CopyFileSafe(I("src"), I("dst"), false, true, true));
    EXPECT_EQ(Get("dst"), "new content");
    EXPECT_FALSE(Has("dst.cpy"));
    // The final move fails (the target is a folder): no temporary copy stays.
    fs::create_directories(P("dir/inner"));
    EXPECT_FALSE(CopyFileSafe(I("src"), I("dir"), false, true, true));
    EXPECT_FALSE(Has("dir.cpy"));
    EXPECT_TRUE(fs::is_directory(P("dir/inner")));
    // Without the temporary file: the system copy.
    EXPECT_TRUE(CopyFileSafe(I("src"), I("plain"), true, false, true));
    EXPECT_FALSE(CopyFileSafe(I("src"), I("plain"), true, false, true));
    // A missing source must not leave an empty target behind.
    EXPECT_FALSE(CopyFileSafe(I("missing"), I("other"), false, true, true));
    EXPECT_FALSE(Has("other"));
    EXPECT_EQ(std::string(TempCopySuffix), ".cpy");
}

TEST_F(FileUnitTest, MovesReplaceAndAreTimedAtLevel6) {
    // The results are kept outside the block because the moves have to run while the capture
    // object is alive, whereas the checks come after it has gone.
    bool moved, flushed;
    std::vector<std::string> lines;
    {
        corvane::testing::TPerformanceLines capture;
        Put("a", "A");
        Put("b", "B");
        moved = MoveFileReplace(I("a"), I("b"), true);
        Put("c", "C");
        flushed = MoveFileFlush(I("c"), I("d"), true);
        lines = capture.Lines();
    }
    EXPECT_TRUE(moved);
    EXPECT_TRUE(flushed);
    EXPECT_EQ(Get("b"), "A");
    EXPECT_EQ(Get("d"), "C");
    // One timing line for each of the two moves; the Put calls add none.
    ASSERT_EQ(lines.size(), 2u);
    // The text before "s." is the measured time, which changes from run to run, so the match
    // begins after it.
    EXPECT_NE(lines[0].find("s.  MoveFile " + I("a") + "," + I("b") + " "), std::string::npos) << lines[0];
    // "a" was moved away above, so this move has no source. It must fail without harming the
    // existing target.
    EXPECT_FALSE(MoveFileReplace(I("a"), I("b"), true));
    EXPECT_EQ(Get("b"), "A");
}

// The third argument recurses, the fifth keeps the top folder and the last selects UTF-8 names.
// The mask applies to folder names too, which is why the tree holds folders called "sub.txt" and
// "x.txt".
TEST_F(FileUnitTest, DeleteDirRecHonoursMaskRecurseAndKeepDir) {
    for (const char* n : {"t/a.txt", "t/b.log", "t/sub/c.txt", "t/sub.txt/d.txt", "t/x.txt/e.log"}) Put(n, "1");
    // Mask on files and folders alike, no recursion: only top-level .txt files.
    EXPECT_TRUE(DeleteDirRec(I("t"), "*.txt", false, false, true, true));
    EXPECT_FALSE(Has("t/a.txt"));
    EXPECT_TRUE(Has("t/b.log"));
    EXPECT_TRUE(Has("t/sub/c.txt"));
    // Recursing with the mask: "sub.txt" matches and goes whole, "sub" is
    // skipped; "x.txt" matches but keeps its .log file, so it stays and the
    // call reports that.
    EXPECT_FALSE(DeleteDirRec(I("t\\"), "*.txt", true, false, true, true));
    EXPECT_FALSE(Has("t/sub.txt"));
    EXPECT_TRUE(Has("t/sub/c.txt"));
    EXPECT_TRUE(Has("t/x.txt/e.log"));
    // Everything, the folder included.
    EXPECT_TRUE(DeleteDirRecUTF8(I("t"), "", true, false, false, true));
    EXPECT_FALSE(Has("t"));
    // An empty folder name is refused outright rather than read as the current folder, and a
    // folder that doesn't exist is reported as a failure.
    EXPECT_FALSE(DeleteDirRec("", "", true, false, true, true));
    EXPECT_FALSE(DeleteDirRec(I("missing"), "", true, false, false, true));
}

TEST_F(FileUnitTest, DeleteDirRecNeverFollowsLinksOutOfTheTree) {
    Put("outside/keep.txt", "precious");
    Put("t/f", "1");
    fs::create_directory_symlink(P("outside"), P("t/dirlink"));
    fs::create_symlink(P("outside/keep.txt"), P("t/filelink"));
    // "*.*" has to match names without a dot as well: if "f" or either link stayed, the folder "t"
    // could not be removed. The links go as links, and what they point to is left alone.
    EXPECT_TRUE(DeleteDirRec(I("t"), "*.*", true, false, false, true));
    EXPECT_FALSE(Has("t"));
    EXPECT_EQ(Get("outside/keep.txt"), "precious");
}

TEST_F(FileUnitTest, DeleteDirRecWithKeepDirReportsAFileThatStayed) {
    // A name that is not UTF-8 cannot be named in the system code page: the
    // ANSI walk sees it but cannot delete it.
    Put("t/ok.txt", "1");
    Put("t/sub/bad\xff.txt", "1");
    ErrorLines.clear();
    SetErrorLogHook(CaptureError);
    // Without recursion only "ok.txt" is up for deletion. The bad name lies in "sub", which this
    // call doesn't enter, so it reports success and logs nothing.
    const bool top = DeleteDirRec(I("t"), "*.*", false, true, true, false);
    // The same kind of name now sits at the top level, where even a call without recursion has to
    // try it and fail.
    Put("t/bad\xff.txt", "1");
    const bool logged = DeleteDirRec(I("t"), "*.*", false, true, true, false);
    const bool nested = DeleteDirRec(I("t"), "*.*", true, true, true, false);
    // The hook is global, so it is removed before the checks; otherwise later tests would keep
    // adding to ErrorLines.
    SetErrorLogHook(nullptr);
    EXPECT_TRUE(top);  // nothing it was asked to delete stayed
    EXPECT_FALSE(logged);
    EXPECT_FALSE(nested);  // the file inside "sub" stayed, so "sub" did too
    EXPECT_TRUE(Has("t/sub/bad\xff.txt"));
    ASSERT_FALSE(ErrorLines.empty());
    // Index 0 also proves that the first call logged nothing. The byte with no counterpart appears
    // as "?" in the logged name.
    EXPECT_EQ(ErrorLines[0], "DeleteDirRec: Could not delete file " + I("t") + "\\bad?.txt");
    // The UTF-8 walk names it exactly and clears the tree.
    EXPECT_TRUE(DeleteDirRec(I("t"), "", true, false, false, true));
    EXPECT_FALSE(Has("t"));
}

// The fourth argument skips files that already exist in the target, the fifth collects errors and
// may be null, the sixth recurses and the seventh moves instead of copying. Failures are collected
// while the walk goes on, so one bad entry doesn't stop the rest.
TEST_F(FileUnitTest, CopyDirTreeCopiesMovesAndCollectsErrors) {
    Put("src/a.txt", "A");
    Put("src/sub/b.txt", "B");
    Put("dst/a.txt", "existing");
    fs::create_symlink(P("nowhere"), P("src/sub/dangling"));
    fs::create_directory_symlink(P("src"), P("src/sub/loop"));  // a cycle
    std::string errors;
    EXPECT_FALSE(CopyDirTree(I("src\\"), I("dst\\"), "", true, &errors, true, false, true));
    EXPECT_EQ(Get("dst/a.txt"), "existing");  // skipped, not a failure
    EXPECT_EQ(Get("dst/sub/b.txt"), "B");
    // Exact equality matters here: one line for the dangling link, named relative to the source
    // folder, and none for the skipped "a.txt" or the looping link.
    EXPECT_EQ(errors, "sub\\dangling: The system cannot find the file specified.\r\n");
    EXPECT_FALSE(Has("dst/sub/loop"));

    // Both links go first, because the dangling one would make the next call report failure again.
    fs::remove(P("src/sub/dangling"));
    fs::remove(P("src/sub/loop"));
    EXPECT_TRUE(CopyDirTree(I("src\\"), I("dst\\"), "", false, nullptr, true, false, true));
    EXPECT_EQ(Get("dst/a.txt"), "A");
    // Moving without recursion moves only the top-level files.
    EXPECT_TRUE(CopyDirTree(I("src\\"), I("moved\\"), "", false, nullptr, false, true, false));
    EXPECT_EQ(Get("moved/a.txt"), "A");
    EXPECT_FALSE(Has("src/a.txt"));
    EXPECT_TRUE(Has("src/sub/b.txt"));
    EXPECT_FALSE(Has("moved/sub"));
}

// A link is judged by where it leads. One that points inside the source tree is copied as the
// content of its target, while one that points outside is refused and listed as an error.
TEST_F(FileUnitTest, CopyDirTreeFollowsNoLinkOutOfTheTree) {
    Put("outside.txt", "secret");
    Put("src/in.txt", "inside");
    fs::create_symlink(P("outside.txt"), P("src/out-link"));
    fs::create_symlink(P("src/in.txt"), P("src/in-link"));
    std::string errors;
    EXPECT_FALSE(CopyDirTree(I("src\\"), I("dst\\"), "", false, &errors, true, false, true));
    EXPECT_FALSE(Has("dst/out-link"));
    // rfind with position 0 tests for a prefix, so the wording of the message after the name stays
    // open.
    EXPECT_EQ(errors.rfind("out-link: ", 0), 0u) << errors;
    EXPECT_EQ(Get("dst/in-link"), "inside");
    EXPECT_EQ(Get("dst/in.txt"), "inside");
}

TEST_F(FileUnitTest, SizesAreSixtyFourBitAndFoldersAreZero) {
    Put("f", "12345");
    fs::create_directory(P("d"));
    {
        std::ofstream(P("sparse")) << "";
    }
    // 5 * 2^30 + 7 = 5368709127 needs more than 32 bits. Cut to 32 bits it would read 1073741831,
    // so a lost upper half shows up at once.
    const int64_t big = (int64_t(5) << 30) + 7;
    // Extending the empty file sets its length without writing gigabytes of data.
    fs::resize_file(P("sparse"), big);
    for (bool utf8 : {true, false}) {
        EXPECT_EQ(FileSizeByName(I("f"), utf8), 5);
        EXPECT_EQ(FileSizeByNameUTF8(I("f"), utf8), 5);
        // A folder gives 0 and a missing name -1, so a caller can tell them apart, but a folder
        // looks the same as an empty file.
        EXPECT_EQ(FileSizeByName(I("d"), utf8), 0);
        EXPECT_EQ(FileSizeByName(I("missing"), utf8), -1);
        EXPECT_EQ(FileSizeByName(I("sparse"), utf8), big);
    }
    EXPECT_EQ(FileSizeByName("", true), -1);
    // Relative names are taken from the current folder.
    const std::string cwd = GetCurrentDirectory(true);
    // The current folder belongs to the whole process, so it is saved before the change and
    // restored after the relative lookups.
    ASSERT_TRUE(SetCurrentDirectory(I("d"), true));
    EXPECT_EQ(FileSizeByName("..\\f", true), 5);
    EXPECT_EQ(FileSizeByName(".\\..\\sparse", false), big);
    SetCurrentDirectory(cwd, true);

    TFile f;
    AssignFileUTF8(f, I("sparse"), true);
    ResetFileUTF8(f, fmOpenRead, 1024, true);
    ASSERT_EQ(IOResult(), 0);
    // With records of 1024 bytes the count is 5 * 2^20 = 5242880; the 7 bytes left over make no
    // record.
    EXPECT_EQ(FileSizeRecords(f), big / 1024);
    // Record 4194305 starts at byte 4194305 * 1024 = 4294968320, just past 4 GiB, so both the seek
    // and the position read back depend on 64-bit offsets.
    FileSeek64(f, (int64_t(4) << 20) + 1);
    EXPECT_EQ(FilePos64(f), (int64_t(4) << 20) + 1);
    FileSeek64(f, -5);
    EXPECT_NE(IOResult(), 0);  // reported, not raised
    CloseFile(f);
}

TEST_F(FileUnitTest, AgesAndExistence) {
    Put("f", "1");
    fs::create_directory(P("d"));
    // The low five bits of a DOS time count steps of two seconds. Clearing bit 0 turns 15 into 14,
    // so the stored time is 13:45:28.
    ASSERT_TRUE(SetFileDateByName(I("f"), Dos20210615 & ~1, true));  // even seconds only
    // The routines don't agree on a missing file: FileAgeWide gives -1 in both encodings, while
    // FileAgeByName gives 0 for UTF-8 and -1 for ANSI. Code that tests for one value must know
    // which call and encoding it used.
    struct Case { const char* name; bool utf8; int32_t wide, byName, bySearchNonZero; } cases[] = {
        {"f", true, Dos20210615 & ~1, Dos20210615 & ~1, 1},
        {"f", false, Dos20210615 & ~1, Dos20210615 & ~1, 1},
        {"missing", true, -1, 0, 0},
        {"missing", false, -1, -1, 0},
        {"d", false, -1, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.utf8 ? " utf8" : " ansi"));
        EXPECT_EQ(FileAgeWide(I(c.name), c.utf8), c.wide);
        EXPECT_EQ(FileAgeByName(I(c.name), c.utf8), c.byName);
    }
    EXPECT_GT(FileAgeBySearch(I("d"), true), 0);  // the UTF-8 search sees folders
    EXPECT_EQ(FileAgeBySearch(I("missing"), true), 0);

    EXPECT_TRUE(FileExistsByName(I("f"), true));
    EXPECT_FALSE(FileExistsByName(I("d"), true));
    EXPECT_TRUE(DirExistsByName(I("d"), true));
    EXPECT_FALSE(DirExistsByName(I("f"), true));
    EXPECT_FALSE(FileExistsByName(I("missing"), false));
    // A file dated before 1980 has no DOS date but still exists.
    Put("old", "1");
    fs::last_write_time(P("old"), fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 60));
    EXPECT_EQ(FileAgeWide(I("old"), true), -1);
    // Existence must not be derived from the age, since -1 can also mean a date that the DOS
    // format cannot hold.
    EXPECT_TRUE(FileExistsByName(I("old"), true));
    fs::create_symlink(P("nowhere"), P("dangling"));
    // The link itself is there, but the question is about its target, which is missing.
    EXPECT_FALSE(FileExistsByName(I("dangling"), true));

    EXPECT_FALSE(SetFileDateByName(I("missing"), Dos20210615, true));
    // Zero would mean month 0 and day 0, so the call is refused. The check below shows that the
    // earlier date survived.
    EXPECT_FALSE(SetFileDateByName(I("f"), 0, true));  // no such DOS date
    EXPECT_EQ(FileAgeWide(I("f"), true), Dos20210615 & ~1);
}

// The name holds one accented letter, two bytes in UTF-8 and one byte, E9, in the ANSI record
// below, so each search must return its own encoding.
TEST_F(FileUnitTest, Utf8SearchRecordsAndExclusion) {
    Put("caf\xc3\xa9.txt", "12");
    fs::create_directory(P("sub"));
    TSearchRecUTF8 sr;
    std::vector<std::string> names;
    ASSERT_EQ(FindFirstUTF8(I("*"), 0, sr), 0);  // no folder bit asked: folders skipped
    EXPECT_EQ(SearchRecUTF8Size(sr), 2);
    // FindFirstUTF8 has already filled the record with the first match, so the name is taken
    // before the first step forward.
    do names.push_back(sr.Name);
    while (FindNextUTF8(sr) == 0);
    FindCloseUTF8(sr);
    FindCloseUTF8(sr);  // a second close does nothing
    EXPECT_EQ(names, std::vector<std::string>{"caf\xc3\xa9.txt"});
    EXPECT_EQ(sr.FindHandle, 0u);
    EXPECT_EQ(FindFirstUTF8(I("sub"), faDirectory, sr), 0);
    EXPECT_EQ(sr.Attr & faDirectory, faDirectory);
    FindCloseUTF8(sr);
    // A search without a match returns the system error code and leaves the handle at zero, so
    // there is nothing to close.
    EXPECT_EQ(FindFirstUTF8(I("none*"), faAnyFile, sr), int32_t(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(sr.FindHandle, 0u);

    TSearchRec ansi;
    ASSERT_EQ(FindFirst(I("*.txt"), faAnyFile, ansi), 0);
    EXPECT_EQ(ansi.Name, "caf\xe9.txt");
    EXPECT_EQ(SearchRecSize(ansi), 2);
    EXPECT_EQ(SearchRecTime(ansi), ansi.Time);
    FindClose(ansi);
}

// Only the low two bits choose the mode: 0x40 & 3 is 0, hence reading, and 3 acts like 2.
TEST_F(FileUnitTest, OpenRoutinesTakeTheModeBitsAndReportByIOResult) {
    Put("f", "0123456789");
    TFile f;
    AssignFileUTF8(f, I("f"), true);
    struct Case { int32_t mode; TFileState state; } cases[] = {
        {0, TFileState::Input}, {1, TFileState::Output}, {2, TFileState::InOut}, {3, TFileState::InOut},
        {0x40, TFileState::Input},  // share bits above the low two are ignored
    };
    for (const auto& c : cases) {
        ResetFileUTF8(f, c.mode, 1, true);
        EXPECT_EQ(IOResult(), 0);
        EXPECT_EQ(f.Mode, c.state) << c.mode;
        CloseFile(f);
    }
    AssignFileUTF8(f, I("missing"), true);
    ResetFileUTF8(f, 0, 1, true);
    // A failed open raises nothing. The code waits in IOResult and the file stays closed, so
    // callers have to ask before they use it.
    EXPECT_EQ(IOResult(), int32_t(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(f.Mode, TFileState::Closed);
    // The variable is still assigned to the name "missing", and rewriting creates that file with
    // no records in it.
    RewriteFileUTF8(f, 1, true);
    EXPECT_EQ(IOResult(), 0);
    EXPECT_EQ(FileSizeRecords(f), 0);
    CloseFile(f);
}

TEST_F(FileUnitTest, TextFileRoutines) {
    Put("t", "keep\x1a" "garbage");
    TTextFile t;
    AssignTextUTF8(t, I("t"), true);
    // Byte 1A is the old end-of-text mark. Appending starts there, so the mark and everything
    // behind it give way to the new text.
    AppendTextUTF8(t, true);
    ASSERT_EQ(IOResult(), 0);
    WriteFlush(t, "A");
    EXPECT_EQ(Get("t"), "keepA");  // flushed before close
    WritelnAnsi(t, "B");
    EXPECT_TRUE(WriteTextDirect(t, "C"));  // the buffered line goes first
    CloseFile(t);
    EXPECT_EQ(Get("t"), "keepAB\r\nC");

    AssignTextUTF8(t, I("t"), true);
    RewriteTextUTF8(t, true);
    WritelnAnsi(t, "short");
    WritelnAnsi(t, std::string(300, 'x'));
    CloseFile(t);
    // The name assigned earlier outlives CloseFile, so the file can be opened again without
    // another assign.
    Reset(t);
    std::string s;
    // Reading with a limit of 3 returns "sho" and drops the rest of that line, or the second read
    // would not reach the line of 300. A limit of 1000 is itself cut to 255.
    struct Case { int32_t max; size_t len; } cases[] = {{3, 3}, {1000, 255}};
    for (const auto& c : cases) {
        ReadlnShort(t, s, c.max);
        EXPECT_EQ(s.size(), c.len);
    }
    CloseFile(t);
    // Reading a closed file throws, unlike a failed open, which is left for IOResult to report.
    EXPECT_THROW(ReadlnAnsi(t, s), EInOutError);  // closed
    Reset(t);
    ReadlnAnsi(t, s);
    EXPECT_EQ(s, "short");
    EXPECT_FALSE(WriteTextDirect(t, "x"));  // open for reading
    // Called for its effect alone: it takes up the outcome of the refused write before the file is
    // closed.
    IOResult();
    CloseFile(t);
}
