#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/FileTestSupport.h"
#include "support/NoStatusQueries.h"
#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/SystemFiles.h"
#include "platform/Exceptions.h"
#include "platform/Paths.h"

using namespace corvane;
using corvane::testing::InChildWithFileSizeLimit;
using corvane::testing::TempFolderTest;
namespace fs = std::filesystem;

namespace {
// A suite name of its own for the tests that need the folder. GoogleTest does not allow TEST and
// TEST_F in one suite, so the tests without a fixture use the name SystemFiles instead.
class SystemFilesTest : public TempFolderTest {};

// Keeps the last backslash. Were there none, find_last_of would give npos, and npos + 1 wraps to
// 0, so the result would be empty.
std::string ProgramFolder() {
    const std::string exe = ExecutablePath();
    return exe.substr(0, exe.find_last_of('\\') + 1);
}
} // namespace

TEST_F(SystemFilesTest, LoadFileToStringReadsWholeFiles) {
    Put("empty", "");
    Put("text", "hello\0world");
    // The literal is split because a hex escape takes in all hex digits that follow: written as
    // one, \xBFa would be a single, too large character.
    Put("bom4", "\xEF\xBB\xBF" "a");
    Put("bom3", "\xEF\xBB\xBF");
    Put("bom2", "\xEF\xBB");
    struct Case { std::string name; bool strip; std::string result; bool incomplete; } cases[] = {
        {"empty", false, "", false},
        {"text", false, std::string("hello\0world", 5), false},
        {"bom4", true, "a", false},
        {"bom4", false, "\xEF\xBB\xBF" "a", false},
        {"bom3", true, "", false},  // a lone mark is an empty text
        {"bom2", true, "\xEF\xBB", false},
        {"missing", true, "", true},
        {"", true, "", true},  // the fixture folder itself cannot be read as a file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string r = "junk";
        // Both outputs start out wrong, the text as junk and the flag as the opposite of what is
        // expected, so a load that leaves either of them untouched fails the case.
        bool incomplete = !c.incomplete;
        LoadFileToString(I(c.name), false, true, c.strip, &incomplete, r);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(incomplete, c.incomplete);
    }
    std::string r = "junk";
    bool incomplete = false;
    // An empty name is reported like a missing file: the flag is set and the old text is cleared,
    // so a caller cannot mistake earlier content for the file's.
    LoadFileToString("", false, true, false, &incomplete, r);
    EXPECT_TRUE(incomplete);
    EXPECT_EQ(r, "");
    LoadFileToUTF8String(I("text"), false, true, false, nullptr, r);  // Incomplete may be absent
    EXPECT_EQ(r, "hello");
}

TEST_F(SystemFilesTest, LoadFileToStringReadsFilesOfEverySizeWhole) {
    // Around the first read's limits and the block size.
    for (const size_t size : {size_t(2047), size_t(2048), size_t(65535), size_t(65536), size_t(65537),
                              size_t(131072 + 65536), size_t(300000)}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        // The i / 251 term keeps the blocks from looking alike. The letter 65536 bytes further on
        // lies 9 or 10 places ahead in the alphabet, so a block that is lost, doubled or swapped
        // changes the text.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        Put("f", data);
        std::string r;
        bool incomplete = true;
        LoadFileToString(I("f"), false, true, false, &incomplete, r);
        EXPECT_FALSE(incomplete);
        // Compared inside EXPECT_TRUE so that a failure prints the size and not up to 300000
        // characters.
        EXPECT_TRUE(r == data) << r.size();
    }
}

TEST_F(SystemFilesTest, ASmallFileIsReadWithoutAskingItsSize) {
    // With its last byte the file has 1001 bytes, well below the 2047 where the sizes of the
    // previous test begin. The lone \xEF at the end starts a UTF-8 sequence that never finishes
    // and must still come back as it is.
    Put("small", std::string(1000, 'x') + "\xEF");
    // The check runs in a child where status queries are barred, so a load that needs the file's
    // size first cannot succeed. The child's verdict is its exit code; 77 means the barrier could
    // not be set up, which skips the test instead of failing it.
    const int code = corvane::testing::InChildWithoutStatusQueries(
        [](const std::string& name) {
            std::string r;
            bool incomplete = true;
            LoadFileToString(name, false, true, false, &incomplete, r);
            return !incomplete && r == std::string(1000, 'x') + "\xEF" ? 0 : 1;
        },
        I("small"));
    if (code == 77) GTEST_SKIP() << "no system-call filter here";
    EXPECT_EQ(code, 0);
}

// Another process replaces the file again and again with whole versions of
// sizes around the first read's limits, or appends to it: a load gives one
// whole version, or a beginning of the growing file, never a mix.
TEST_F(SystemFilesTest, AFileReplacedOrGrowingMeanwhileLoadsAsOneStateOfIt) {
    const size_t sizes[] = {100, 2047, 3000, 65536, 70000, 1500, 200000};
    // Version K is one letter repeated, and letter and size come from the same index: K = 9 gives
    // index 2, so 3000 times 'c'. The content alone therefore tells which size the file must have.
    const auto version = [&](size_t K) {
        return std::string(sizes[K % std::size(sizes)], static_cast<char>('a' + K % std::size(sizes)));
    };
    const std::string growing = [] {
        std::string all;
        // Numbered records with a changing count of dots make the text differ from place to place,
        // so a piece left out or read twice no longer matches the beginning of it.
        for (int k = 0; all.size() < 300000; ++k) all += "record " + std::to_string(k) + std::string(k % 97, '.') + "\n";
        return all;
    }();
    for (const bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "replaced" : "growing");
        Put("f", "");
        const std::string target = P("f"), temp = P("f.new");
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            if (replace) {
                for (size_t k = 0; k < 400; ++k) {
                    // The stream is a temporary that ends with this statement, which closes and
                    // flushes the file. The rename on the next line thus puts a finished version
                    // in place in one step; a named stream still open there could expose a partial
                    // file.
                    std::ofstream(temp, std::ios::binary) << version(k);
                    if (std::rename(temp.c_str(), target.c_str()) != 0) ::_exit(1);
                }
            } else {
                std::ofstream out(target, std::ios::binary | std::ios::app);
                for (size_t at = 0; at < growing.size(); at += 1000) {
                    const size_t piece = std::min<size_t>(1000, growing.size() - at);
                    out.write(growing.data() + at, static_cast<std::streamsize>(piece));
                    // Hands the piece to the system now, so that the reader sees the file grow in
                    // steps instead of in whatever amounts the stream buffers.
                    out.flush();
                }
            }
            ::_exit(0);
        }
        int status = 0, loads = 0;
        // Goes on until the writer has ended and at least 20 loads were made, so that even a very
        // quick writer leaves something to check. The short circuit on done matters: once the
        // child has been collected, waitpid must not be asked for it again.
        for (bool done = false; !done || loads < 20; ++loads) {
            done = done || ::waitpid(writer, &status, WNOHANG) == writer;
            std::string r;
            bool incomplete = true;
            LoadFileToString(I("f"), false, true, false, &incomplete, r);
            if (replace) {
                if (r.empty()) continue;  // the first version not yet in place
                EXPECT_FALSE(incomplete) << r.size();
                EXPECT_EQ(r.find_first_not_of(r[0]), std::string::npos) << "a mix of versions, " << r.size();
                // The letter names the version, and so its size.
                const size_t k = static_cast<size_t>(r[0] - 'a');
                ASSERT_LT(k, std::size(sizes)) << r.size();
                EXPECT_EQ(r.size(), sizes[k]);
            } else {
                // The flag is not checked here, as a file may grow between two reads. What counts
                // is that the text is an unbroken beginning of the whole; an empty load passes
                // too.
                EXPECT_EQ(r, growing.substr(0, r.size())) << r.size();
            }
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// Files under /proc give their size as 0 although they have content. A loader that believed the
// size would return nothing, so it has to read until a read brings no more.
TEST_F(SystemFilesTest, KernelFilesThatReportNoSizeAreReadToTheirEnd) {
    struct {
        const char* Name;
        const char* Holds;  // a line that comes late in the file
    } cases[] = {
        {"/proc/self/status", "\nVmRSS:"},   // one short read
        {"/proc/self/maps", "[stack]"},       // a page per read, several pages
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string r;
        bool incomplete = true;
        LoadFileToString(FromOsPath(c.Name), false, true, false, &incomplete, r);
        EXPECT_FALSE(incomplete);
        EXPECT_NE(r.find(c.Holds), std::string::npos) << r.size();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back(), '\n');
    }
    // A device without an end stops after its first read, unfinished.
    std::string r;
    bool incomplete = false;
    // Reading to the end would never finish here, so the load must give up by itself and set the
    // flag. Whatever was read may be returned, provided that it is all zero bytes.
    LoadFileToString(FromOsPath("/dev/zero"), false, true, false, &incomplete, r);
    EXPECT_TRUE(incomplete);
    EXPECT_EQ(r.find_first_not_of('\0'), std::string::npos);
}

TEST_F(SystemFilesTest, LoadFileToStringDeletesOnlyAfterACompleteRead) {
    Put("once", "data");
    std::string r;
    bool incomplete = true;
    LoadFileToString(I("once"), true, true, false, &incomplete, r);
    EXPECT_EQ(r, "data");
    EXPECT_FALSE(incomplete);
    EXPECT_FALSE(Has("once"));

    // With every descriptor in use the file cannot be opened: it must stay.
    Put("kept", "data");
    // The descriptor limit is lowered in a child so that the test process keeps its own. A failed
    // expectation there would not reach the parent, hence the exit code: 0 if the load reported
    // failure and gave an empty text.
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct rlimit rl = {16, 16};
        ::setrlimit(RLIMIT_NOFILE, &rl);
        // Uses up the remaining descriptors on purpose; the loop ends when open fails at the limit
        // of 16.
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        std::string s;
        bool inc = false;
        LoadFileToString(I("kept"), true, true, false, &inc, s);
        ::_exit(inc && s.empty() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Get("kept"), "data");
}

TEST_F(SystemFilesTest, AnsiAndUtf8NamesMeetOnDisk) {
    // The third flag says whether the name is UTF-8. Here it is false, so the single byte E9 is
    // taken from the system code page and becomes C3 A9 on disk, where the load below finds it
    // under its UTF-8 name.
    EXPECT_TRUE(SaveStringToFile("x", I("caf\xe9.txt"), false, false, false, true));
    std::string r;
    LoadFileToString(I("caf\xc3\xa9.txt"), false, true, false, nullptr, r);
    EXPECT_EQ(r, "x");
    EXPECT_TRUE(Has("caf\xc3\xa9.txt"));
    // Bytes that are not UTF-8 pass through a UTF-8 name unchanged.
    EXPECT_TRUE(SaveStringToFile("raw", I("bad\xff\xfe"), false, false, true, true));
    EXPECT_TRUE(Has("bad\xff\xfe"));
    bool incomplete = true;
    LoadFileToString(I("bad\xff\xfe"), true, true, false, &incomplete, r);
    EXPECT_EQ(r, "raw");
    EXPECT_FALSE(incomplete);
    EXPECT_FALSE(Has("bad\xff\xfe"));
}

// The rows run in order and build on each other: "a" goes from "one" to "onetwo", then to "new"
// and to "d", and the second empty save of "existing" fails because the first has already deleted
// it. Rows cannot be moved or dropped alone.
TEST_F(SystemFilesTest, SaveStringToFileModes) {
    Put("existing", "old");
    struct Case {
        const char* name;
        std::string data;
        bool deleteIfEmpty, append, safe;
        bool result;
        bool exists;
        std::string content;
    } cases[] = {
        {"existing", "", true, false, false, true, false, ""},      // deleted
        {"existing", "", true, false, false, false, false, ""},     // nothing left to delete
        {"e2", "", false, false, false, true, true, ""},            // created empty
        {"a", "one", false, true, false, true, true, "one"},        // append creates
        {"a", "two", false, true, true, true, true, "onetwo"},      // append ignores SafeReplace
        {"a", "new", false, false, true, true, true, "new"},        // safe replace
        {"a", "d", false, false, false, true, true, "d"},           // direct truncating write
        {"deep/er/f.txt", "t", false, false, true, true, true, "t"},  // folders created
        {"deep2/f.txt", "t", false, false, false, true, true, "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (" <- " + c.data));
        EXPECT_EQ(SaveStringToFile(c.data, I(c.name), c.deleteIfEmpty, c.append, true, c.safe), c.result);
        EXPECT_EQ(Has(c.name), c.exists);
        if (c.exists) {
            EXPECT_EQ(Get(c.name), c.content);
        }
        // Whatever the mode, no temporary file may be left beside the target.
        EXPECT_FALSE(Has(std::string(c.name) + ".tmpmvx"));
    }
    EXPECT_FALSE(SaveStringToFile("x", "", false, false, true, true));
    // A safe save keeps a private file private.
    Put("private", "secret");
    fs::permissions(P("private"), fs::perms::owner_read | fs::perms::owner_write);
    // The replacement is a new file, which would get default permissions of its own; the target's
    // owner-only mode has to be carried over to it.
    EXPECT_TRUE(SaveStringToFile("secret2", I("private"), false, false, true, true));
    EXPECT_EQ(fs::status(P("private")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // A target that cannot be replaced: False, the temporary file removed.
    fs::create_directories(P("dir/inner"));
    // The target is a folder with content, so a file can neither be renamed over it nor written
    // into it directly. Both ways have to return false and leave the folder as it was.
    EXPECT_FALSE(SaveStringToFile("x", I("dir"), false, false, true, true));
    EXPECT_FALSE(Has("dir.tmpmvx"));
    EXPECT_TRUE(fs::is_directory(P("dir/inner")));
    EXPECT_FALSE(SaveStringToFile("x", I("dir"), false, false, true, false));
}

// A safe save replaces the entry its name finds: the name as written, the
// file of another letter case, or a link at the name that leads nowhere
// (replaced by the file, not followed); a missing name is made.
TEST_F(SystemFilesTest, SafeSavesReplaceTheEntryTheirNameFinds) {
    struct Case {
        const char* what;
        const char* saved;     // the name saved to
        const char* existing;  // the entry there before (nullptr: none)
        bool danglingLink;     // the entry is a link to a missing file
        const char* entry;     // the one entry there after
    } cases[] = {
        {"as-written", "same.txt", "same.txt", false, "same.txt"},
        {"other-case", "case.txt", "CASE.txt", false, "CASE.txt"},
        {"dangling-link", "link.txt", "link.txt", true, "link.txt"},
        {"missing", "new.txt", nullptr, false, "new.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sub = std::string(c.what) + "/";
        // A folder for each case, so that the count of entries at the end is not disturbed by the
        // case before.
        fs::create_directories(P(sub));
        if (c.existing && c.danglingLink) fs::create_symlink(P(sub + "nowhere"), P(sub + c.existing));
        else if (c.existing) Put(sub + c.existing, "old");
        EXPECT_EQ(SaveStringToFileSafely("new", I(sub + c.saved), true), TSafeWriteResult::Done);
        EXPECT_EQ(Get(sub + c.entry), "new");
        // Asks about the entry itself and not what it points to; with a plain status, a link that
        // was followed would look like a regular file too.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(P(sub + c.entry))));
        // One entry means that no second spelling such as case.txt beside CASE.txt, no temporary
        // file and no target of the dangling link was made.
        EXPECT_EQ(std::distance(fs::directory_iterator(P(sub)), fs::directory_iterator()), 1);
    }
}

namespace {
// What each flush of a safe write saw: the file flushed, its permissions,
// and the target's content at that moment. Fail names the kind of flush
// (file or folder) to fail with EIO.
struct TSafeWriteWatch {
    struct TSeen {
        std::string Path;
        bool Folder;
        fs::perms Mode;
        std::string Target;
    };
    // Static because the hook is a plain function without an object to refer to. Two watches at
    // the same time would therefore share, and overwrite, the same record.
    static inline std::vector<TSeen> Seen;
    static inline std::string TargetPath;
    static inline int FailFolder = -1;  // -1 none, 0 the file's flush, 1 the folder's
    // Runs in the middle of the save, and reads the target from disk anew at each flush, which
    // shows whether the rename has happened yet. The returned error number becomes the result of
    // the flush. With FailFolder at -1 the comparison matches neither 0 nor 1, so nothing fails.
    static int Hook(const char* path, bool folder) {
        std::error_code ec;
        std::ifstream in(TargetPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        Seen.push_back({path, folder, fs::status(path, ec).permissions(), text.str()});
        return FailFolder == int(folder) ? EIO : 0;
    }
    explicit TSafeWriteWatch(const std::string& Target) {
        Seen.clear();
        TargetPath = Target;
        FailFolder = -1;
        SetFlushHookForTesting(Hook);
    }
    // Removes the hook when the block ends, also when a failed ASSERT leaves the test early.
    // Otherwise later saves would go on being recorded.
    ~TSafeWriteWatch() { SetFlushHookForTesting(nullptr); }
};
} // namespace

// The order is what protects the old content: the new file is flushed under its temporary name,
// then renamed, then the folder is flushed so that the rename itself reaches the disk. Renaming
// first could leave the name on a file whose data was lost in a crash. Both the save and the copy
// through a temporary file go through the same checks.
TEST_F(SystemFilesTest, SafeWritesFlushTheNewFileBeforeItTakesTheName) {
    const auto privateMode = fs::perms::owner_read | fs::perms::owner_write;
    struct {
        const char* Case;
        bool Copy;
    } cases[] = {{"SaveStringToFile", false}, {"CopyFileSafe", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        const auto write = [&] {
            return c.Copy ? CopyFileSafe(I("src"), I("t"), false, /*ViaTemp=*/true, true)
                          : SaveStringToFile("new", I("t"), false, false, true, /*SafeReplace=*/true);
        };
        Put("src", "new");
        Put("t", "old");
        fs::permissions(P("t"), privateMode);
        {
            TSafeWriteWatch watch(P("t"));
            ASSERT_TRUE(write());
            // One flush for the file and one for the folder, in this order. The target's content
            // seen at each, "old" and then "new", places the rename between them.
            ASSERT_EQ(TSafeWriteWatch::Seen.size(), 2u);
            const auto& file = TSafeWriteWatch::Seen[0];
            EXPECT_FALSE(file.Folder);
            EXPECT_NE(file.Path, P("t"));
            EXPECT_EQ(file.Target, "old");      // not yet renamed
            EXPECT_EQ(file.Mode, privateMode);  // never open to others while written
            const auto& folder = TSafeWriteWatch::Seen[1];
            EXPECT_TRUE(folder.Folder);
            EXPECT_EQ(folder.Path, Dir);
            EXPECT_EQ(folder.Target, "new");
        }
        EXPECT_EQ(Get("t"), "new");
        EXPECT_EQ(fs::status(P("t")).permissions(), privateMode);
        // A failed flush of the file: the old target stays, nothing is left.
        Put("t", "old");
        {
            TSafeWriteWatch watch(P("t"));
            // Must come after the watch is made, because its constructor sets the field back to
            // -1.
            TSafeWriteWatch::FailFolder = 0;
            EXPECT_FALSE(write());
        }
        EXPECT_EQ(Get("t"), "old");
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(Dir)) ++entries;
        EXPECT_EQ(entries, 2u);  // src and t
        // A failed flush of the folder: the new content is in place, and the
        // save says so.
        if (!c.Copy) {
            TSafeWriteWatch watch(P("t"));
            TSafeWriteWatch::FailFolder = 1;
            // At this point the rename is done and is not taken back, so a plain failure would
            // mislead a caller into thinking that the old file is still there. The separate result
            // tells the two apart.
            EXPECT_EQ(SaveStringToFileSafely("new", I("t"), true), TSafeWriteResult::NotFlushed);
            EXPECT_EQ(Get("t"), "new");
        }
    }
}

TEST_F(SystemFilesTest, SafeWritesNeverFollowALinkAtTheTemporaryName) {
    struct {
        const char* Case;
        const char* Temporary;
        bool Copy;
    } cases[] = {{"SaveStringToFile", "t.tmpmvx", false}, {"CopyFileSafe", "t.cpy", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        Put("outside", "keep");
        Put("src", "new");
        Put("t", "old");
        // Takes the name that the save would first choose for its temporary file and points it at
        // another file. Opening that name in the ordinary way would write the new data into
        // "outside".
        fs::create_symlink(P("outside"), P(c.Temporary));
        EXPECT_TRUE(c.Copy ? CopyFileSafe(I("src"), I("t"), false, true, true)
                           : SaveStringToFile("new", I("t"), false, false, true, true));
        EXPECT_EQ(Get("t"), "new");
        EXPECT_EQ(Get("outside"), "keep");
        // The link is still there, so the save did not clear the name by deleting it, nor did it
        // rename the link onto the target.
        EXPECT_TRUE(fs::is_symlink(P(c.Temporary)));
        fs::remove(P(c.Temporary));
    }
}

namespace {
// Exit 0 when the save under the limit failed and reported it.
int SafeSaveTooBig(const std::string& name) {
    return SaveStringToFile(std::string(300000, 'n'), name, false, false, true, true) ? 1 : 0;
}
int DirectSaveTooBig(const std::string& name) {
    return SaveStringToFile(std::string(300000, 'n'), name, false, false, true, false) ? 1 : 0;
}
} // namespace

TEST_F(SystemFilesTest, AFullDiskLeavesTheOldFileWhole) {
    const std::string old(1000, 'o');
    Put("target", old);
    // The child may write files of up to 100000 bytes and tries to save 300000, so the write
    // breaks off part way. As the bytes go to a temporary file first, the 1000 old ones are not
    // touched.
    EXPECT_EQ(InChildWithFileSizeLimit(100000, SafeSaveTooBig, I("target")), 0);
    EXPECT_EQ(Get("target"), old);
    EXPECT_FALSE(Has("target.tmpmvx"));
    // The direct write has no such guard, but it still reports the failure.
    EXPECT_EQ(InChildWithFileSizeLimit(100000, DirectSaveTooBig, I("direct")), 0);
}

namespace {
// On a 64 KB file system of its own (a private mount namespace, so nothing
// outlives the child): exit 0 when every full-disk case failed cleanly, 77
// when no such file system can be made here.
int OnATinyFileSystem(const std::string& dir) {
    // The mounts are made private first, as a new namespace may otherwise still pass its mounts on
    // to the one it came from. All this takes rights that a normal user often lacks, hence the
    // separate code for skipping.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
        return 77;
    const std::string target = dir + "/target";
    const std::string old(1000, 'o');
    if (!SaveStringToFile(old, target, false, false, true, true)) return 1;
    const std::string big(200000, 'n');
    // 200000 bytes cannot fit into 64 KB. Each check from here on has a return code of its own, so
    // the number shown by the parent names the step that failed.
    if (SaveStringToFile(big, target, false, false, true, true)) return 2;
    std::string r;
    bool incomplete = true;
    LoadFileToString(target, false, true, false, &incomplete, r);
    if (r != old || incomplete) return 3;
    if (FileExistsByName(target + ".tmpmvx", true)) return 4;
    if (SaveStringToFile(big, dir + "/direct", false, false, true, false)) return 5;
    TFile f;
    AssignFile(f, dir + "/block", true);
    Rewrite(f, 1);
    try {
        BlockWriteExact(f, big.data(), int32_t(big.size()));
        return 6;
    } catch (const EInOutError& e) {
        if (e.ErrorCode != ioDiskFull) return 7;
    }
    CloseFile(f);
    // Fetching the result also clears it, so a failure on closing is not left pending for the copy
    // and the load that follow.
    IOResult();
    if (CopyFileSafe(dir + "/direct", target, false, true, true)) return 8;  // the copy does not fit either
    LoadFileToString(target, false, true, false, &incomplete, r);
    return r == old ? 0 : 9;
}
} // namespace

TEST_F(SystemFilesTest, AFullFileSystemLeavesTheOldFileWhole) {
    // The mount happens in the child and goes away with it. _exit leaves without running the test
    // program's own cleanup a second time.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(OnATinyFileSystem(Dir));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SystemFilesTest, SafeSaveIsTimedTwiceAtLevel6) {
    bool ok;
    std::vector<std::string> lines;
    {
        corvane::testing::TPerformanceLines capture;
        ok = SaveStringToFile("12345", I("f"), false, false, true, true);
        // The lines are copied out while the capture is still alive, and checked after it has
        // ended.
        lines = capture.Lines();
    }
    EXPECT_TRUE(ok);
    ASSERT_EQ(lines.size(), 2u);  // temporary file (written, flushed and renamed in one step), target
    EXPECT_NE(lines[0].find("SaveStringToFile " + I("f") + ".tmpmvx, size=5 bytes"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("SaveStringToFile " + I("f") + ", size=5 bytes"), std::string::npos) << lines[1];
}

TEST_F(SystemFilesTest, OpenFileForWritingAppendsOrCreates) {
    Put("f", "abc");
    TFile f;
    // Opened for appending, the position is at the end: one "d" after "abc" gives "abcd" and not
    // "dbc".
    ASSERT_TRUE(OpenFileForWriting(f, I("f"), true, true));
    BlockWriteExact(f, "d", 1);
    CloseFile(f);
    EXPECT_EQ(Get("f"), "abcd");
    ASSERT_TRUE(OpenFileForWriting(f, I("new\\sub\\g"), true, true));
    CloseFile(f);
    EXPECT_TRUE(Has("new/sub/g"));
    Put("blocker", "");
    // "blocker" is a file, so it cannot serve as a folder for "g". Besides returning false, the
    // call must leave the variable closed, ready to be used again.
    EXPECT_FALSE(OpenFileForWriting(f, I("blocker\\g"), false, true));
    EXPECT_EQ(f.Mode, TFileState::Closed);
}

TEST_F(SystemFilesTest, BlockReadsStopAtTheEndAndTheExactFormsRaise100) {
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);
    Put("f", data);
    TFile f;
    AssignFile(f, I("f"), true);
    // A record size of 1 makes the counts below bytes. The result is fetched at once, so that a
    // failed open is not blamed on a later read.
    Reset(f, 1, fmOpenRead);
    ASSERT_EQ(IOResult(), 0);
    std::string buf(400000, 'x');
    int32_t read = -1;
    // Asking for more than there is counts as success here: 400000 wanted, 300000 delivered, by
    // return value and by parameter alike.
    EXPECT_EQ(BlockReadUpTo(f, buf.data(), 400000, read), 300000);
    EXPECT_EQ(read, 300000);
    EXPECT_EQ(buf.substr(0, 300000), data);

    Seek(f, 0);
    uint64_t read64 = 0;
    BlockRead64(f, buf.data(), 299999, read64);
    EXPECT_EQ(read64, 299999u);
    // One byte is left after 299999, so ten wanted give one. The exact forms below treat the same
    // shortfall as an error.
    BlockReadCount(f, buf.data(), 10, read);
    EXPECT_EQ(read, 1);

    // Ten bytes before the end, a request for twenty must raise, yet the ten that exist are still
    // put into the buffer.
    Seek(f, 299990);
    buf.assign(20, 'x');
    try {
        BlockReadExact(f, buf.data(), 20);
        ADD_FAILURE() << "no exception";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, 100);
        EXPECT_EQ(e.Message(), "Read beyond end of file");
    }
    EXPECT_EQ(buf.substr(0, 10), data.substr(299990));  // what there was, was read
    EXPECT_EQ(f.Mode, TFileState::Input);                // and the file stays open
    Seek(f, 0);
    buf.assign(300000, 'x');
    BlockReadExact64(f, buf.data(), 300000);
    EXPECT_EQ(buf, data);
    EXPECT_THROW(BlockReadExact64(f, buf.data(), 1), EInOutError);
    CloseFile(f);
    // A platform error raises at once.
    try {
        BlockReadUpTo(f, buf.data(), 1, read);
        ADD_FAILURE() << "no exception";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, ioFileNotOpen);
    }
    // The error travelled in the exception, so none may stay pending to upset the next file
    // operation.
    EXPECT_EQ(PeekIOResult(), 0);
}

namespace {
// Runs in the child under a limit of 200000 bytes. The return codes differ so that the parent's
// failure message tells which step went wrong.
int WritesUnderLimit(const std::string& name) {
    TFile f;
    AssignFile(f, name, true);
    Rewrite(f, 1);
    if (IOResult() != 0) return 10;
    std::string data(300000, 'w');
    int32_t written = 0;
    try {
        BlockWriteCount(f, data.data(), 300000, written);
        return 11;  // the block after the limit raises
    } catch (const EInOutError& e) {
        if (e.ErrorCode != ioDiskFull || e.Message() != "Disk full") return 12;
    }
    // The plus sign turns each lambda into a plain function pointer; without it the three would
    // have different types and could not stand in one list. The file is already at its limit, so
    // even ten bytes must raise in all three forms.
    for (auto write : {+[](TFile& g, const char* p) { BlockWriteExact(g, p, 10); },
                       +[](TFile& g, const char* p) { BlockWriteAllOrFail(g, p, 10); },
                       +[](TFile& g, const char* p) { BlockWriteExact64(g, p, 10); }}) {
        try {
            write(f, data.data());
            return 13;
        } catch (const EInOutError& e) {
            if (e.ErrorCode != ioDiskFull) return 14;
        }
    }
    // The failed writes must not leave an error behind that closing would then report.
    CloseFile(f);
    return IOResult() == 0 ? 0 : 15;
}
} // namespace

TEST_F(SystemFilesTest, WritesBeyondTheDiskRaise101) {
    EXPECT_EQ(InChildWithFileSizeLimit(200000, WritesUnderLimit, I("w")), 0);
    // The bytes before the limit were kept: a direct block write is not undone when it fails part
    // way.
    EXPECT_EQ(fs::file_size(P("w")), 200000u);

    TFile f;
    AssignFile(f, I("ok"), true);
    Rewrite(f, 1);
    int32_t written = 0;
    EXPECT_EQ(BlockWriteCount(f, std::string(300000, 'a').data(), 300000, written), 300000);
    EXPECT_EQ(written, 300000);
    BlockWriteExact(f, "", 0);
    CloseFile(f);
    EXPECT_EQ(fs::file_size(P("ok")), 300000u);
}

TEST(SystemFiles, PathHelpers) {
    struct Abs { const char* path; bool result; } abs[] = {
        {"\\x", true}, {"/x", true}, {"C:x", true}, {"rel\\x", false}, {"", false},
    };
    for (const auto& c : abs) EXPECT_EQ(IsAbsolutePath(c.path), c.result) << c.path;
    // The colon is the 256th character, one too far to be seen.
    EXPECT_FALSE(IsAbsolutePath(std::string(255, 'a') + ":"));  // only the first 255 characters count

    EXPECT_EQ(ConvertSlashes("a/b\\c", true), "a\\b\\c");
    EXPECT_EQ(ConvertSlashes("a/b\\c", false), "a/b/c");

    // The port stays with the host, while the user part is cut at the first "@", so "a@b@c" gives
    // "b@c". Without a scheme there is no host at all, and a long host is cut to 255 characters.
    struct Host { const char* url; const char* host; } hosts[] = {
        {"http://user:pw@example.com:8080/path", "example.com:8080"},
        {"https://example.com", "example.com"},
        {"example.com/path", ""},
        {"ftp://a@b@c/d", "b@c"},
    };
    for (const auto& c : hosts) EXPECT_EQ(URLHostPart(c.url), c.host) << c.url;
    EXPECT_EQ(URLHostPart("http://" + std::string(300, 'h')).size(), 255u);
}

TEST_F(SystemFilesTest, SpecialFoldersEndInOneBackslash) {
    std::string r;
    GetTempFolder(true, true, r);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back(), '\\');
    EXPECT_NE(r.substr(r.size() - 2), "\\\\");

    GetWindowsFolder(true, true, r);
    EXPECT_EQ(r, "");  // nothing configured
    // The first argument decides what happens when no folder is configured: true gives an empty
    // text, false falls back to the program's folder.
    GetWindowsFolder(false, true, r);
    EXPECT_EQ(r, ProgramFolder());
    // The doubled slash shows that separators are both turned round and reduced to one. The root
    // outlives this test, so it is set back to empty afterwards.
    SetSpecialFolderRoot(2, 0, "/opt//sys");
    GetSystemFolder(true, true, r);
    EXPECT_EQ(r, "\\opt\\sys\\");
    SetSpecialFolderRoot(2, 0, "");
    SetSpecialFolderRoot(3, 0x1A, Dir);
    GetSpecialFolder(3, true, true, 0x1A, r);
    EXPECT_EQ(r, InsideDir + "\\");
    // The root was set for 0x1A, so another number under the same first value must not find it.
    GetSpecialFolder(3, true, true, 0x05, r);
    EXPECT_EQ(r, "");
    SetSpecialFolderRoot(3, 0x1A, "");
    GetSpecialFolder(7, false, false, 0, r);
    EXPECT_EQ(r, ProgramFolder());
}

TEST_F(SystemFilesTest, DiskSizeOfTheVolume) {
    EXPECT_GT(GetDiskSize(InsideDir, true), 0);
    EXPECT_EQ(GetDiskSize(InsideDir, true), GetDiskSize(InsideDir, false));
    EXPECT_GT(GetDiskSize("", true), 0);  // the program's folder
    EXPECT_EQ(GetDiskSize(I("missing\\x"), true), 0);
    EXPECT_EQ(GetDiskSize("C", true), 0);  // "C:" names no volume here
    // A drive letter is asked for with its ":": a folder of that name answers.
    fs::create_directory(P("Q:"));
    const std::string cwd = GetCurrentDirectory(true);
    // "Q:" is looked up relative to the current folder, so the test has to move there. It moves
    // back before comparing, so that a failure leaves no changed folder for later tests.
    ASSERT_TRUE(SetCurrentDirectory(InsideDir, true));
    const int64_t q = GetDiskSize("Q", true);
    SetCurrentDirectory(cwd, true);
    EXPECT_EQ(q, GetDiskSize(InsideDir, true));
}

TEST(SystemFiles, LoadLibraryFromFolderFindsRelativeNamesBesideTheProgram) {
    const std::string cwd = GetCurrentDirectory(true);
    const std::string abs = std::string(CORVANE_BINARY_DIR) + "/testmodules/testmod.dll";
    HMODULE h = LoadLibraryFromFolder(abs);
    ASSERT_NE(h, 0u);
    EXPECT_NE(GetProcAddress(h, "testmod_answer"), nullptr);
    FreeLibrary(h);
    // Loading by folder may change the current folder for a moment, but must put it back, after a
    // success as well as after the failed load further down.
    EXPECT_EQ(GetCurrentDirectory(true), cwd);
    // The test program lies in <build>/tests/lib.
    h = LoadLibraryFromFolder("..\\..\\testmodules\\testmod.dll");
    EXPECT_NE(h, 0u);
    FreeLibrary(h);
    EXPECT_EQ(LoadLibraryFromFolder("nothing-here.dll"), 0u);
    EXPECT_EQ(GetCurrentDirectory(true), cwd);

    EXPECT_TRUE(SetDllSearchFolder(std::string(CORVANE_BINARY_DIR) + "/testmodules"));
    h = LoadLibrary("testmod.dll");
    EXPECT_NE(h, 0u);
    FreeLibrary(h);
    // The search folder holds for the whole process; an empty name removes it, and reading it back
    // confirms that.
    EXPECT_TRUE(SetDllSearchFolder(""));
    EXPECT_EQ(GetDllDirectory(), "");
}

TEST_F(SystemFilesTest, LoadLibraryFromFolderTakesAnAnsiNameAndRestoresAnyFolder) {
    fs::create_directories(P("caf\xc3\xa9"));
    // The file on disk ends in .so while the load below asks for .dll, so the extension has to be
    // mapped as well as the name's encoding.
    fs::copy_file(std::string(CORVANE_BINARY_DIR) + "/testmodules/testmod.so", P("caf\xc3\xa9/m.so"));
    // A current folder whose name the system code page cannot spell.
    fs::create_directories(P("\xd0\x96"));
    const std::string cwd = GetCurrentDirectory(true);
    ASSERT_TRUE(SetCurrentDirectory(I("\xd0\x96"), true));
    const HMODULE h = LoadLibraryFromFolder(I("caf\xe9/m.dll"));
    // The folder is noted and then restored before any ASSERT, since a failing one returns at once
    // and would leave the process in a folder of this test. The noted name must match byte for
    // byte, which a detour through the code page would spoil.
    const std::string after = GetCurrentDirectory(true);
    SetCurrentDirectory(cwd, true);
    ASSERT_NE(h, 0u);
    EXPECT_NE(GetProcAddress(h, "testmod_answer"), nullptr);
    FreeLibrary(h);
    EXPECT_EQ(after, I("\xd0\x96"));
}

TEST(SystemFiles, PendingInOutResultAndMemory) {
    TFile f;
    AssignFile(f, "\\no\\such\\file", true);
    Reset(f, 1, fmOpenRead);
    EXPECT_NE(PeekIOResult(), 0);
    EXPECT_EQ(PeekIOResult(), PeekIOResult());  // left pending
    EXPECT_TRUE(ClearIOResult());
    EXPECT_EQ(PeekIOResult(), 0);
    // A result left pending by earlier work does not fail the whole-file routines.
    const std::string name = std::string(CORVANE_BINARY_DIR) + "/pending-" + std::to_string(::getpid());
    // Plants an error that has nothing to do with the save. If the routine tested the pending
    // result without clearing it first, it would take this for its own failure.
    SetInOutRes(ioReadBeyondEnd);
    EXPECT_TRUE(SaveStringToFile("p", name, false, false, true, false));
    SetInOutRes(ioReadBeyondEnd);
    std::string r;
    bool incomplete = true;
    // The first flag deletes the file after the complete read, so the test leaves nothing behind.
    LoadFileToString(name, true, true, false, &incomplete, r);
    EXPECT_EQ(r, "p");
    EXPECT_FALSE(incomplete);
    EXPECT_EQ(PeekIOResult(), 0);
    void* p = std::malloc(16);
    FreeMemAndNil(p);
    EXPECT_EQ(p, nullptr);
    FreeMemAndNil(p);  // nil stays nil
}
