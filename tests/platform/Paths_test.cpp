#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/FolderEntries.h"
#include "platform/Paths.h"
#include "support/TempFolder.h"

using namespace corvane;
using corvane::testing::TTempFolder;

namespace {
void PathsTestAnchor() {}
} // namespace

TEST(Paths, SeparatorsSwapBothWays) {
    EXPECT_EQ(ToOsPath("C\\a\\b/c\\"), "C/a/b/c/");
    EXPECT_EQ(FromOsPath("/srv/a\\b/c"), "\\srv\\a\\b\\c");
    EXPECT_EQ(ToOsPath(""), "");
    EXPECT_EQ(ToOsPath(FromOsPath("/x/y z/\xE9")), "/x/y z/\xE9");
}

// The path to try first: separators swapped, and an ANSI name's bytes above
// 0x7F converted wherever they stand (after a backslash, at the end, alone);
// a UTF-8 name and an ASCII one keep their bytes.
TEST(Paths, ExactOsFileNameSwapsSeparatorsAndConvertsAnsiBytes) {
    struct TCase {
        const char* Name;
        bool Utf8;
        const char* Expected;
    };
    const TCase cases[] = {
        {"\\srv\\a/b\\", false, "/srv/a/b/"},
        {"\\srv\\a/b\\", true, "/srv/a/b/"},
        {"", false, ""},
        {"\\x\\Caf\xE9.txt", false, "/x/Caf\xC3\xA9.txt"},
        {"\\x\\\xE9\\y", false, "/x/\xC3\xA9/y"},
        {"\\x\\y\\\x8C", false, "/x/y/\xC5\x92"},
        {"\xE9", false, "\xC3\xA9"},
        {"\\x\\Caf\xC3\xA9.txt", true, "/x/Caf\xC3\xA9.txt"},
        // Paths longer than a machine word: separators on and beside word
        // edges, runs of them, and 0xDC (a backslash with the top bit set),
        // an ANSI letter, not a separator.
        {"\\\\abcdef\\\\ghijklm\\n\\", true, "//abcdef//ghijklm/n/"},
        {"abcdefg\\hijklmno\\pqrstuv\\", false, "abcdefg/hijklmno/pqrstuv/"},
        {"\\\\\\\\\\\\\\\\\\", false, "/////////"},
        {"folder\xDC\\sub\\x", false, "folder\xC3\x9C/sub/x"},
        {"folder\xDC\\sub\\x", true, "folder\xDC/sub/x"},
        {"\xE9" "bcdefgh\\ijklmnop", false, "\xC3\xA9" "bcdefgh/ijklmnop"},
        {"abcdefgh\\ijklmno\xE9", false, "abcdefgh/ijklmno\xC3\xA9"},
        {"abcdefghijklmnop\\\xE9", false, "abcdefghijklmnop/\xC3\xA9"},
        // Longer than two blocks of sixteen: separators on the block edges,
        // a top-bit byte only in the second block, and 0xDC beside them.
        {"abcdefghijklmno\\\\qrstuvwxyzabcd\\\\ghij", true, "abcdefghijklmno//qrstuvwxyzabcd//ghij"},
        {"abcdefghijklmnopq\xE9stuvwxyzabcdef\\ghij", false, "abcdefghijklmnopq\xC3\xA9stuvwxyzabcdef/ghij"},
        {"abcdefghijklmnopq\xDCstuvwxyzabcdef\\ghij", true, "abcdefghijklmnopq\xDCstuvwxyzabcdef/ghij"},
        {"\\abcdefghijklmnopqrstuvwxyzabcd\\", false, "/abcdefghijklmnopqrstuvwxyzabcd/"},
    };
    // Written into one string in turn, longer and shorter ones: nothing of
    // an earlier path stays behind.
    std::string reused;
    for (const TCase& c : cases) {
        EXPECT_EQ(ExactOsFileName(c.Name, c.Utf8), c.Expected) << c.Name << " " << c.Utf8;
        AssignExactOsFileName(reused, c.Name, c.Utf8);
        EXPECT_EQ(reused, c.Expected) << c.Name << " " << c.Utf8;
    }
}

namespace {
// A thread's object whose destructor asks for a file's attributes, as it
// may at the thread's end after the thread's own path buffers are gone.
struct TQueryAtThreadEnd {
    std::string Path;
    uint32_t* Answer = nullptr;
    ~TQueryAtThreadEnd() {
        if (Answer) *Answer = GetFileAttributes(Path, true);
    }
};
} // namespace

// Made before the thread's first query, the object is destroyed after the
// buffers that query set up: its own query still answers.
TEST(Paths, AQueryFromADestructorAtTheThreadsEndAnswers) {
    TTempFolder t;
    ASSERT_FALSE(t.Path().empty());
    const std::string file = t.AddFile("a-name-longer-than-a-short-string.txt", "x");
    uint32_t answer = INVALID_FILE_ATTRIBUTES;
    std::thread([&] {
        thread_local TQueryAtThreadEnd query;
        query.Path = FromOsPath(file);
        query.Answer = &answer;
        EXPECT_NE(GetFileAttributes(query.Path, true), INVALID_FILE_ATTRIBUTES);
    }).join();
    EXPECT_NE(answer, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(answer & faDirectory, 0u);
}

namespace {
// The path queries that use the thread's buffers, asked of a folder and a
// file in it (inside names); the names of those that answer wrongly.
std::string WrongPathAnswers(const std::string& Folder, const std::string& Name) {
    const std::string file = Folder + "\\" + Name;
    TFileChangeStamp stamp;
    TFileTime written = 0;
    bool isFile = false;
    const uint32_t attr = GetFileAttributes(file, true);
    const struct {
        const char* Query;
        bool Right;
    } answers[] = {
        {"GetFileAttributes", attr != INVALID_FILE_ATTRIBUTES && (attr & faDirectory) == 0},
        {"FolderHoldsFile", FolderHoldsFile(Folder, Name, true, isFile) && isFile},
        {"GetFileChangeStamp", GetFileChangeStamp(file, true, stamp)},
        {"GetFileLastWriteTime", GetFileLastWriteTime(file, true, written)},
        {"GetFolderChangeStamp", GetFolderChangeStamp(Folder, true, stamp)},
        {"GetFileChangeStamp of a missing name", !GetFileChangeStamp(file + "-missing", true, stamp)},
    };
    std::string wrong;
    for (const auto& a : answers)
        if (!a.Right) wrong += std::string(a.Query) + "; ";
    return wrong;
}

// Made before the thread's first query, so destroyed after the thread's
// path buffers: asks every query again from its destructor.
struct TQueriesAtThreadEnd {
    std::string Folder, Name;
    std::string* Wrong = nullptr;
    ~TQueriesAtThreadEnd() {
        if (Wrong) *Wrong = WrongPathAnswers(Folder, Name);
    }
};
} // namespace

// Each query that uses a buffer of the thread answers from a destructor run
// at the thread's end, after those buffers are destroyed.
TEST(Paths, EveryPathQueryFromADestructorAtTheThreadsEndAnswers) {
    TTempFolder t;
    ASSERT_FALSE(t.Path().empty());
    const std::string name = "a-file-name-longer-than-a-short-string.txt";
    const std::string file = t.AddFile("a-folder-name-longer-than-a-short-string/" + name, "x");
    const std::string folder = FromOsPath(file.substr(0, file.rfind('/')));
    std::string wrongInThread = "not asked", wrongAtEnd = "not asked";
    std::thread([&] {
        thread_local TQueriesAtThreadEnd atEnd;
        atEnd.Folder = folder;
        atEnd.Name = name;
        atEnd.Wrong = &wrongAtEnd;
        wrongInThread = WrongPathAnswers(folder, name);
    }).join();
    EXPECT_EQ(wrongInThread, "");
    EXPECT_EQ(wrongAtEnd, "");
}

// Buffers lent inside one another, deeper than the thread keeps: each is
// empty when lent and keeps its own text while the inner ones are used.
TEST(Paths, NestedPathBuffersAreEmptyWhenLentAndNeverShared) {
    constexpr int Depth = 7;
    const std::function<void(int)> nest = [&](int level) {
        TOsPathBuffer buffer;
        EXPECT_EQ(buffer.Text(), "") << level;
        const std::string mine = "/level/" + std::to_string(level) + std::string(40 + level, 'x');
        buffer.Text() = mine;
        if (level + 1 < Depth) nest(level + 1);
        EXPECT_EQ(buffer.Text(), mine) << level;
    };
    for (int round = 0; round < 2; ++round) nest(0);
}

TEST(Paths, ResolvesLetterCaseOneComponentAtATime) {
    TTempFolder t;
    ASSERT_FALSE(t.Path().empty());
    t.AddFile("Domains/Example.COM/Users.cfg", "x");
    t.AddFolder("Domains/Example.COM/Inbox");
    t.AddFile("Twins/AB");
    t.AddFile("Twins/ab");
    t.AddFile("Accents/\xC3\xA9t\xC3\xA9.txt");  // "été.txt"
    struct Case {
        const char* In;
        const char* Out;
    };
    const Case cases[] = {
        {"Domains/Example.COM/Users.cfg", "Domains/Example.COM/Users.cfg"},
        {"domains/example.com/users.CFG", "Domains/Example.COM/Users.cfg"},
        // A new file keeps its case inside the resolved folder.
        {"DOMAINS/example.com/New.Txt", "Domains/Example.COM/New.Txt"},
        {"domains/Missing/Deeper/New.txt", "Domains/Missing/Deeper/New.txt"},
        {"domains/example.com/inbox/", "Domains/Example.COM/Inbox/"},
        {"domains//example.com", "Domains//Example.COM"},
        {"domains/./EXAMPLE.com/../example.com/USERS.CFG", "Domains/./Example.COM/../Example.COM/Users.cfg"},
        // Several entries match: the byte-wise smallest wins.
        {"twins/Ab", "Twins/AB"},
        {"twins/ab", "Twins/ab"},
        // Only ASCII letters fold.
        {"accents/\xC3\x89t\xC3\xA9.txt", "Accents/\xC3\x89t\xC3\xA9.txt"},
        {"ACCENTS/\xC3\xA9T\xC3\xA9.TXT", "Accents/\xC3\xA9t\xC3\xA9.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolveOsPathCase(t.Path() + "/" + c.In), t.Path() + "/" + c.Out) << c.In;
    EXPECT_EQ(ResolveOsPathCase(""), "");
}

TEST(Paths, RelativePathsResolveAgainstTheCurrentFolder) {
    TTempFolder t;
    t.AddFile("Sub/File.TXT");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(t.Path().c_str()), 0);
    const std::string a = ResolveOsPathCase("sub/file.txt");
    const std::string b = ResolveOsPathCase("./SUB/new");
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(a, "Sub/File.TXT");
    EXPECT_EQ(b, "./Sub/new");
}

TEST(Paths, AnsiAndUtf8NamesReachTheSameFile) {
    TTempFolder t;
    // On disk the name is UTF-8 ("Café.txt").
    const std::string onDisk = t.AddFile("Menu/Caf\xC3\xA9.txt", "menu");
    const std::string inside = FromOsPath(t.Path()) + "\\menu\\CAF";
    EXPECT_EQ(OsFileName(inside + "\xC3\xA9.txt", true), onDisk);
    EXPECT_EQ(OsFileName(inside + "\xE9.txt", false), onDisk);
    // The ANSI form of a new name is stored as UTF-8 (Œ is 0x8C in 1252).
    EXPECT_EQ(OsFileName(inside + "\x8C.txt", false), t.Path() + "/Menu/CAF\xC5\x92.txt");
    // Listings come back in the form asked for.
    EXPECT_EQ(InsideFileName("/a/Caf\xC3\xA9.txt", true), "\\a\\Caf\xC3\xA9.txt");
    EXPECT_EQ(InsideFileName("/a/Caf\xC3\xA9.txt", false), "\\a\\Caf\xE9.txt");
    EXPECT_EQ(InsideFileName("x\xE4\xB8\xAD\xFF", false), "x??");
}

TEST(Paths, ExecutableAndModulePaths) {
    const std::string exe = ExecutablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.find('/'), std::string::npos);
    EXPECT_EQ(exe.substr(exe.rfind('\\') + 1), "test_platform");
    EXPECT_EQ(ExecutableFileName(), "test_platform");
    EXPECT_TRUE(std::ifstream(ToOsPath(exe)).good());
    EXPECT_EQ(ModulePathOfAddress(reinterpret_cast<const void*>(&PathsTestAnchor)), exe);

    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    const std::string lib = ModulePathOfAddress(dlsym(libc, "getpid"));
    dlclose(libc);
    EXPECT_EQ(lib.substr(0, 1), "\\");
    EXPECT_NE(lib.find("libc.so.6"), std::string::npos) << lib;
    EXPECT_EQ(ModulePathOfAddress(nullptr), "");
}

// Queries and scans made by Run, on this thread.
template <typename TRun>
TPathCounts CountsOf(TRun Run) {
    const TPathCounts before = PathCountsForTesting();
    Run();
    const TPathCounts after = PathCountsForTesting();
    return {after.Probes - before.Probes, after.Scans - before.Scans, after.Opens - before.Opens,
            after.Stamps - before.Stamps};
}

TEST(Paths, ScansFoldersOnlyWhenAComponentIsMissing) {
    TTempFolder t;
    t.AddFile("Deep/Er/Still/File.txt", "x");
    const std::string base = t.Path() + "/Deep/Er/Still/";
    struct Case {
        const char* What;
        std::string In, Out;
        uint64_t Probes, Scans;
    } cases[] = {
        {"exact", base + "File.txt", base + "File.txt", 1, 0},
        // The whole path, then one scan of its folder, which shows the
        // folder is there.
        {"new name", base + "New.txt", base + "New.txt", 1, 1},
        {"case variant", base + "FILE.TXT", base + "File.txt", 1, 1},
        // The folder that is not there as written: a failed scan, then
        // the resolution from the longest prefix that exists.
        {"folder in another case", t.Path() + "/Deep/Er/STILL/File.txt", base + "File.txt", 4, 2},
    };
    for (const Case& c : cases) {
        std::string out;
        const TPathCounts n = CountsOf([&] { out = ResolveOsPathCase(c.In); });
        EXPECT_EQ(out, c.Out) << c.What;
        EXPECT_EQ(n.Probes, c.Probes) << c.What;
        EXPECT_EQ(n.Scans, c.Scans) << c.What;
    }
}

// A missing last name is resolved by one scan of its folder outside an
// operation; inside one (a fresh scope) by the resolution component by
// component. Both give one answer.
TEST(Paths, AMissingLastNameResolvesAsComponentByComponent) {
    TTempFolder t;
    t.AddFile("Box/Mail.eml", "x");
    t.AddFile("Box/Twins/AB");
    t.AddFile("Box/Twins/ab");
    t.AddFile("Box/Twins/Ab.txt");
    // More twins than a listing's order would put the smallest first by luck.
    for (const char* name : {"aBc", "abC", "ABc", "AbC", "abc.", "ABC.", "Abc."})
        t.AddFile(std::string("Box/Many/") + name);
    t.AddFile("Box/\xC3\xA9t\xC3\xA9.txt");
    t.AddFile("Box/Sub/Deep.txt");
    const std::string root = t.Path() + "/";
    // Links: to a folder, to a file, to nothing, to themselves.
    std::filesystem::create_directory_symlink("Sub", root + "Box/ToSub");
    std::filesystem::create_symlink("Mail.eml", root + "Box/ToMail");
    std::filesystem::create_symlink("Nowhere", root + "Box/Dangling");
    std::filesystem::create_symlink("Loop", root + "Box/Loop");
    struct Case {
        const char* In;
        const char* Out;
    };
    const Case cases[] = {
        {"Box/MAIL.EML", "Box/Mail.eml"},
        {"Box/mail.eml", "Box/Mail.eml"},
        {"Box/New.eml", "Box/New.eml"},
        {"Box/SUB", "Box/Sub"},
        {"Box/Twins/aB", "Box/Twins/AB"},
        {"Box/Twins/AB.TXT", "Box/Twins/Ab.txt"},
        {"Box/Twins/a", "Box/Twins/a"},
        {"Box/Many/abc", "Box/Many/ABc"},
        {"Box/Many/aBC.", "Box/Many/ABC."},
        // Only ASCII letters fold.
        {"Box/\xC3\x89T\xC3\xA9.TXT", "Box/\xC3\x89T\xC3\xA9.TXT"},
        {"Box/\xC3\xA9T\xC3\xA9.TXT", "Box/\xC3\xA9t\xC3\xA9.txt"},
        // Not only the last name missing, or no folder to scan.
        {"BOX/sub/New", "Box/Sub/New"},
        {"Gone/Sub/mail.eml", "Gone/Sub/mail.eml"},
        {"Box/Mail.eml/x", "Box/Mail.eml/x"},
        {"box//SUB", "Box//Sub"},
        {"Box/Sub/", "Box/Sub/"},
        {"Box/sub/..", "Box/Sub/.."},
        {"Box/Sub/../MAIL.eml", "Box/Sub/../Mail.eml"},
        // A link is matched by its own name and read as what it names.
        {"Box/TOSUB", "Box/ToSub"},
        {"Box/ToSub/DEEP.TXT", "Box/ToSub/Deep.txt"},
        {"Box/tosub/deep.txt", "Box/ToSub/Deep.txt"},
        {"Box/DANGLING", "Box/Dangling"},
        {"Box/Dangling/x", "Box/Dangling/x"},
        {"Box/ToMail/x", "Box/ToMail/x"},
        {"Box/tomail/x", "Box/ToMail/x"},
        {"Box/Loop/x", "Box/Loop/x"},
    };
    for (const Case& c : cases) {
        const std::string in = root + c.In;
        const std::string outside = ResolveOsPathCase(in);
        std::string inside;
        {
            const TFolderListingScope scope;
            inside = ResolveOsPathCase(in);
        }
        EXPECT_EQ(outside, root + c.Out) << c.In;
        EXPECT_EQ(inside, outside) << c.In;
        // A failed call's retry gives the same path.
        std::string retried = in;
        errno = ENOENT;
        if (!RetryWithResolvedCase(retried)) retried = in;
        EXPECT_EQ(retried, outside) << c.In;
    }
}

TEST(Paths, OneOperationReadsAFolderOnceAndSeesTheNamesItMakes) {
    TTempFolder t;
    t.AddFile("Box/Old.eml", "old");
    const std::string box = t.Path() + "/Box/";
    {
        const TFolderListingScope scope;
        const TPathCounts n = CountsOf([&] {
            for (int i = 0; i < 20; ++i) EXPECT_EQ(ResolveOsPathCase(box + "m" + std::to_string(i)), box + "m" + std::to_string(i));
            EXPECT_EQ(ResolveOsPathCase(box + "OLD.EML"), box + "Old.eml");
        });
        EXPECT_EQ(n.Scans, 1u);
        // A name resolved as new earlier in the operation is the one a case
        // variant reaches later, as if it had been made meanwhile.
        EXPECT_EQ(ResolveOsPathCase(box + "New.Eml"), box + "New.Eml");
        EXPECT_EQ(ResolveOsPathCase(box + "NEW.EML"), box + "New.Eml");
    }
    // Outside the operation the folder is read again: no trace of New.Eml.
    const TPathCounts n = CountsOf([&] { EXPECT_EQ(ResolveOsPathCase(box + "NEW.EML"), box + "NEW.EML"); });
    EXPECT_EQ(n.Scans, 1u);
}

TEST(Paths, AnOperationCreatesNewNamesInAFolderItReadWithOneOpenEach) {
    TTempFolder t;
    t.AddFile("Box/Old.eml", "old");
    const std::string box = FromOsPath(t.Path()) + "\\Box\\";
    const auto contentOf = [](int fd) {
        char buf[16] = {};
        const ssize_t got = ::read(fd, buf, sizeof buf);
        ::close(fd);
        return std::string(buf, got > 0 ? static_cast<size_t>(got) : 0);
    };
    const TFolderListingScope scope;
    std::string os;
    // The first name that is missing reads the folder.
    int fd = OpenFileByName(box + "m0", true, O_RDWR | O_CREAT, 0644, os);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Later new names: neither a failed open nor a query first.
    const TPathCounts n = CountsOf([&] {
        for (int i = 1; i <= 20; ++i) {
            fd = OpenFileByName(box + "m" + std::to_string(i), true, O_RDWR | O_CREAT | O_TRUNC, 0644, os);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    });
    EXPECT_EQ(n.Opens, 20u);
    EXPECT_EQ(n.Probes + n.Scans, 0u);
    // A case variant of a listed name or of one made meanwhile reaches it.
    fd = OpenFileByName(box + "OLD.EML", true, O_RDWR | O_CREAT, 0644, os);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(contentOf(fd), "old");
    EXPECT_EQ(os, t.Path() + "/Box/Old.eml");
    fd = OpenFileByName(box + "M7", true, O_RDWR | O_CREAT, 0644, os);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(os, t.Path() + "/Box/m7");
    // A name another process made after the listing is opened, not replaced.
    t.AddFile("Box/Late.eml", "late");
    fd = OpenFileByName(box + "Late.eml", true, O_RDWR | O_CREAT, 0644, os);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(contentOf(fd), "late");
}

// A name another process makes after the operation read its folder, once
// found as written by any query, is what a later case variant reaches: a
// file created under the variant would be its twin.
TEST(Paths, ANameMadeAfterTheListingAndFoundAsWrittenTakesItsCaseVariants) {
    const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> finders = {
        {"attributes", [](const std::string& n) { return GetFileAttributes(n, true) != INVALID_FILE_ATTRIBUTES; }},
        {"write time", [](const std::string& n) { TFileTime t = 0; return GetFileLastWriteTime(n, true, t); }},
        {"open",
         [](const std::string& n) {
             std::string os;
             const int fd = OpenFileByName(n, true, O_RDONLY, 0, os);
             if (fd >= 0) ::close(fd);
             return fd >= 0;
         }},
        {"resolution", [](const std::string& n) { return !OsFileName(n, true).empty(); }},
        // A move's look-up of the target it replaces.
        {"move",
         [](const std::string& n) {
             const std::string other = n.substr(0, n.rfind('\\') + 1) + "Other.eml";
             return MoveFileEx(other, n, MOVEFILE_REPLACE_EXISTING, true);
         }},
    };
    for (const auto& [what, find] : finders) {
        SCOPED_TRACE(what);
        TTempFolder t;
        t.AddFile("Box/Old.eml", "old");
        t.AddFile("Box/Other.eml", "other");
        const std::string box = FromOsPath(t.Path()) + "\\Box\\";
        const TFolderListingScope scope;
        EXPECT_EQ(OsFileName(box + "NEW.EML"), t.Path() + "/Box/NEW.EML");  // reads the listing
        t.AddFile("Box/Late.eml", "late");
        ASSERT_TRUE(find(box + "Late.eml"));
        EXPECT_EQ(OsFileName(box + "LATE.EML"), t.Path() + "/Box/Late.eml");
    }
    // A folder made after the listing and found as written on the way to a
    // name below it, missing or there: its other cases reach it too.
    for (const bool below : {false, true}) {
        SCOPED_TRACE(below ? "a file below it" : "a missing name below it");
        TTempFolder t;
        t.AddFile("Box/Old.eml", "old");
        const std::string box = FromOsPath(t.Path()) + "\\Box\\";
        const TFolderListingScope scope;
        EXPECT_EQ(OsFileName(box + "NEW.EML"), t.Path() + "/Box/NEW.EML");  // reads the listing
        t.AddFile("Box/Late/a.eml", "late");
        if (below) {
            EXPECT_NE(GetFileAttributes(box + "Late\\a.eml", true), INVALID_FILE_ATTRIBUTES);
        } else {
            EXPECT_EQ(OsFileName(box + "Late\\b.eml"), t.Path() + "/Box/Late/b.eml");
        }
        EXPECT_EQ(OsFileName(box + "LATE\\c.eml"), t.Path() + "/Box/Late/c.eml");
    }
}

TEST(Paths, NamesAnOperationMadeRemovedOrFailedToMakeStillReachOneFile) {
    TTempFolder t;
    t.AddFile("Box/Old.eml", "old");
    const std::string box = FromOsPath(t.Path()) + "\\Box\\";
    const std::string osBox = t.Path() + "/Box/";
    // Makes Name with Data; the path opened, empty when the open failed.
    const auto make = [&](const std::string& name, const std::string& data) {
        std::string os;
        const int fd = OpenFileByName(box + name, true, O_RDWR | O_CREAT | O_TRUNC, 0644, os);
        if (fd < 0) return std::string();
        EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(fd);
        return os;
    };
    const auto contentOf = [](const std::string& os) {
        std::ifstream in(os, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto filesIn = [&] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(osBox)) names.insert(e.path().filename().string());
        return names;
    };
    const TFolderListingScope scope;
    ASSERT_EQ(make("m0", "0"), osBox + "m0");  // reads the folder
    // A case variant in a folder the operation read: the whole path is
    // asked, the folder is not.
    const TPathCounts n = CountsOf([&] { EXPECT_EQ(ResolveOsPathCase(osBox + "OLD.EML"), osBox + "Old.eml"); });
    EXPECT_EQ(n.Probes, 1u);
    EXPECT_EQ(n.Scans, 0u);
    // Made, removed and made again in another case: one file, the last data.
    ASSERT_EQ(make("m1", "first"), osBox + "m1");
    ASSERT_EQ(::unlink((osBox + "m1").c_str()), 0);
    ASSERT_FALSE(make("M1", "second").empty());
    EXPECT_EQ(contentOf(ResolveOsPathCase(osBox + "m1")), "second");
    // A create that failed (the folder gone meanwhile) is made once the
    // folder is back, and a case variant reaches that file.
    std::filesystem::remove_all(osBox);
    EXPECT_EQ(make("m2", "lost"), "");
    ASSERT_TRUE(std::filesystem::create_directory(osBox));
    EXPECT_EQ(make("m2", "two"), osBox + "m2");
    EXPECT_EQ(make("M2", "three"), osBox + "m2");
    EXPECT_EQ(filesIn(), std::set<std::string>{"m2"});
    EXPECT_EQ(contentOf(osBox + "m2"), "three");
    // A name another process made in another case after the listing is
    // never replaced (the operation may make its own case beside it).
    t.AddFile("Box/LATE.EML", "theirs");
    ASSERT_FALSE(make("late.eml", "ours").empty());
    EXPECT_EQ(contentOf(osBox + "LATE.EML"), "theirs");
}

TEST(Paths, OpenFileByNameCostsOneOpenForAnExistingName) {
    TTempFolder t;
    t.AddFile("Dir/Data.txt", "data");
    const std::string inside = FromOsPath(t.Path()) + "\\Dir\\";
    const auto contentOf = [](int fd) {
        char buf[16] = {};
        const ssize_t got = ::read(fd, buf, sizeof buf);
        ::close(fd);
        return std::string(buf, got > 0 ? static_cast<size_t>(got) : 0);
    };
    std::string os;
    int fd = -1;
    TPathCounts n = CountsOf([&] { fd = OpenFileByName(inside + "Data.txt", true, O_RDONLY, 0, os); });
    ASSERT_GE(fd, 0);
    EXPECT_EQ(contentOf(fd), "data");
    EXPECT_EQ(n.Probes + n.Scans, 0u);
    // Another case reaches the file, also when opened to be created.
    fd = OpenFileByName(inside + "DATA.TXT", true, O_RDONLY, 0, os);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(contentOf(fd), "data");
    fd = OpenFileByName(inside + "data.TXT", true, O_RDWR | O_CREAT, 0644, os);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(contentOf(fd), "data");
    EXPECT_EQ(os, t.Path() + "/Dir/Data.txt");
    // An exclusive create refuses the case twin; a new name keeps its case.
    EXPECT_LT(OpenFileByName(inside + "DATA.txt", true, O_RDWR | O_CREAT | O_EXCL, 0644, os), 0);
    EXPECT_EQ(errno, EEXIST);
    fd = OpenFileByName(inside + "New.TXT", true, O_RDWR | O_CREAT, 0644, os);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(os, t.Path() + "/Dir/New.TXT");
    // A missing folder is still reported as missing.
    EXPECT_LT(OpenFileByName(inside + "Nope\\x.txt", true, O_RDONLY, 0, os), 0);
    EXPECT_EQ(errno, ENOENT);
}

namespace {

// The settle margin for one test; the folders kept so far are forgotten
// when it is set and when it is put back.
class TSettleMargin {
public:
    explicit TSettleMargin(int64_t Nanoseconds) : FOld(SetSettledFolderMarginForTesting(Nanoseconds)) {}
    ~TSettleMargin() { SetSettledFolderMarginForTesting(FOld); }

private:
    int64_t FOld;
};
constexpr int64_t NoMargin = 0;
constexpr int64_t EndlessMargin = int64_t(1) << 62;  // every folder counts as just changed

// Sets a folder's last-write time Seconds after the epoch, so that any
// entry change after it shows in the stamp whatever the clock's tick.
void AgeFolder(const std::string& Path, int64_t Seconds = 1000000000) {
    const timespec times[2] = {{Seconds, 0}, {Seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), times, 0), 0);
}

// Returns once the clock the kernel stamps changes with has passed Path's
// last status change, so that a change made next shows in the stamp even
// when its last-write time is put back.
void WaitPastStatusChange(const std::string& Path) {
    struct stat st {};
    if (stat(Path.c_str(), &st) != 0) return;
    timespec now{};
    do clock_gettime(CLOCK_REALTIME_COARSE, &now);
    while (now.tv_sec < st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));
}

// Runs Change in a child process and waits for it to end.
void InAnotherProcess(const std::function<void()>& Change) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Change();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// What a fresh scan of every folder gives (it refreshes the kept names too).
std::string FreshlyResolved(const std::string& Path) {
    const TFolderListingScope scope;
    return ResolveOsPathCase(Path);
}

} // namespace

// A name missing in every case is answered from the names kept of a folder
// nobody had changed for the margin, with one stat of the folder; a folder
// changed within the margin, and a name with a case twin, are scanned.
TEST(Paths, AMissingNameCostsAStatOfAFolderLeftUnchanged) {
    struct Case {
        const char* What;
        int64_t Margin;
        const char* Name;  // under Box
        const char* Out;
        uint64_t LaterScans, LaterProbes;
    } cases[] = {
        {"settled, missing", NoMargin, "New.txt", "New.txt", 0, 2},
        // Box's kept names show the folder missing: no open, no listing.
        {"settled, missing folder", NoMargin, "Gone/New.txt", "Gone/New.txt", 0, 2},
        {"settled, case twin", NoMargin, "MAIL.EML", "Mail.eml", 1, 1},
        {"just changed, missing", EndlessMargin, "New.txt", "New.txt", 1, 1},
    };
    for (const Case& c : cases) {
        const TSettleMargin margin(c.Margin);
        TTempFolder t;
        t.AddFile("Box/Mail.eml", "x");
        AgeFolder(t.Path() + "/Box");
        const std::string in = t.Path() + "/Box/" + c.Name;
        const TPathCounts first = CountsOf([&] { EXPECT_EQ(ResolveOsPathCase(in), t.Path() + "/Box/" + c.Out) << c.What; });
        EXPECT_GE(first.Scans, 1u) << c.What;
        const TPathCounts later = CountsOf([&] { EXPECT_EQ(ResolveOsPathCase(in), t.Path() + "/Box/" + c.Out) << c.What; });
        EXPECT_EQ(later.Scans, c.LaterScans) << c.What;
        EXPECT_EQ(later.Probes, c.LaterProbes) << c.What;
        // A failed call's retry takes the same way.
        std::string retried = in;
        errno = ENOENT;
        const TPathCounts retry = CountsOf([&] { RetryWithResolvedCase(retried); });
        EXPECT_EQ(retried, t.Path() + "/Box/" + c.Out) << c.What;
        EXPECT_EQ(retry.Scans, c.LaterScans) << c.What;
    }
}

// A path missing several levels below a kept folder costs one query of
// that folder, and what another process makes there under any letter case
// is found at the next call.
TEST(Paths, APathMissingBelowAKeptFolderCostsOneQueryAndFollowsChanges) {
    const TSettleMargin margin(NoMargin);
    struct Case {
        const char* Made;  // under Box, after the first calls; empty: nothing
        const char* Out;   // what Box/Gone/Deeper/New.txt resolves to then
        bool FolderThere;  // whether Box/Gone/Deeper is a folder then
        bool FileThere;    // and holds New.txt
    } cases[] = {
        {"", "Gone/Deeper/New.txt", false, false},
        {"GONE/Deeper", "GONE/Deeper/New.txt", true, false},
        {"gone/DEEPER/new.TXT", "gone/DEEPER/new.TXT", true, true},
        {"Gone", "Gone/Deeper/New.txt", false, false},
    };
    for (const Case& c : cases) {
        TTempFolder t;
        t.AddFile("Box/Mail.eml", "x");
        AgeFolder(t.Path() + "/Box");
        const std::string box = t.Path() + "/Box/";
        const std::string in = box + "Gone/Deeper/New.txt", folder = FromOsPath(box + "Gone/Deeper");
        EXPECT_EQ(ResolveOsPathCase(in), in) << c.Made;  // lists Box and keeps its names
        const TPathCounts later = CountsOf([&] {
            EXPECT_EQ(ResolveOsPathCase(in), in) << c.Made;
            bool file = true;
            EXPECT_FALSE(FolderHoldsFile(folder, "wrapper.dat", true, file)) << c.Made;
        });
        EXPECT_EQ(later.Scans, 0u) << c.Made;
        EXPECT_LE(later.Probes, 3u) << c.Made;
        if (*c.Made) {
            const std::string made = c.Made;
            if (made.find('.') != std::string::npos) t.AddFile("Box/" + made, "y");
            else std::filesystem::create_directories(box + made);
        }
        EXPECT_EQ(ResolveOsPathCase(in), box + c.Out) << c.Made;
        bool file = true;
        EXPECT_EQ(FolderHoldsFile(folder, "New.txt", true, file), c.FolderThere) << c.Made;
        EXPECT_EQ(file, c.FileThere) << c.Made;
    }
}

// A kept folder answers for the paths below it whatever the length of its
// own path (past a thousand bytes as well), and one dropped because it went
// away leaves another of the same path length kept.
TEST(Paths, KeptFoldersAnswerAtAnyPathLengthAndOutliveATwinsDrop) {
    const TSettleMargin margin(NoMargin);
    std::string deep;
    for (int i = 0; i < 5; ++i) deep += std::string(200, static_cast<char>('a' + i)) + "/";
    const char* const unders[] = {"", deep.c_str()};
    for (const std::string under : unders) {
        TTempFolder t;
        const std::string a = t.Path() + "/" + under + "BoxA", b = t.Path() + "/" + under + "BoxB";
        t.AddFile(under + "BoxA/Mail.eml", "x");
        t.AddFile(under + "BoxB/Mail.eml", "x");
        AgeFolder(a);
        AgeFolder(b);
        const std::string inA = a + "/Gone/New.txt", inB = b + "/Gone/New.txt";
        // The first calls list both folders and keep their names.
        EXPECT_EQ(ResolveOsPathCase(inA), inA) << under.size();
        EXPECT_EQ(ResolveOsPathCase(inB), inB) << under.size();
        const TPathCounts kept = CountsOf([&] {
            EXPECT_EQ(ResolveOsPathCase(inA), inA);
            EXPECT_EQ(ResolveOsPathCase(inB), inB);
        });
        EXPECT_EQ(kept.Scans, 0u) << under.size();
        EXPECT_EQ(kept.Probes, 4u) << under.size();
        std::filesystem::remove_all(a);
        EXPECT_EQ(ResolveOsPathCase(inA), inA) << under.size();
        const TPathCounts twin = CountsOf([&] { EXPECT_EQ(ResolveOsPathCase(inB), inB); });
        EXPECT_EQ(twin.Scans, 0u) << under.size();
        EXPECT_EQ(twin.Probes, 2u) << under.size();
    }
}

// A folder seen changed within the margin cannot be settled before the
// margin has passed since that change: its scans until then read no stamp.
// Once it has passed, the next scan reads the stamp and keeps the folder.
TEST(Paths, AFolderSeenChangedLatelyIsScannedWithoutItsStampUntilTheMarginHasPassed) {
    {
        const TSettleMargin margin(EndlessMargin);
        TTempFolder t;
        t.AddFile("Box/Mail.eml", "x");
        const std::string in = t.Path() + "/Box/New.txt";
        const TPathCounts first = CountsOf([&] { EXPECT_EQ(ResolveOsPathCase(in), in); });
        EXPECT_EQ(first.Scans, 1u);
        EXPECT_EQ(first.Stamps, 1u);
        for (int i = 0; i < 2; ++i) {
            const TPathCounts later = CountsOf([&] { EXPECT_EQ(ResolveOsPathCase(in), in); });
            EXPECT_EQ(later.Scans, 1u);
            EXPECT_EQ(later.Stamps, 0u);
        }
    }
    constexpr int64_t Margin = 300000000;  // 0.3 s
    const TSettleMargin margin(Margin);
    TTempFolder t;
    t.AddFile("Box/Mail.eml", "x");
    const std::string box = t.Path() + "/Box";
    const std::string in = box + "/New.txt";
    struct stat st {};
    ASSERT_EQ(stat(box.c_str(), &st), 0);
    const int64_t changed = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    const auto now = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    };
    const TPathCounts first = CountsOf([&] { EXPECT_EQ(ResolveOsPathCase(in), in); });
    if (now() >= changed + Margin) GTEST_SKIP() << "the folder may have settled before it was first scanned";
    EXPECT_EQ(first.Stamps, 1u);
    while (now() <= changed + Margin) std::this_thread::yield();
    const TPathCounts past = CountsOf([&] { EXPECT_EQ(ResolveOsPathCase(in), in); });
    EXPECT_EQ(past.Stamps, 1u);
    EXPECT_EQ(past.Scans, 1u);
    const TPathCounts kept = CountsOf([&] { EXPECT_EQ(ResolveOsPathCase(in), in); });
    EXPECT_EQ(kept.Scans, 0u);
}

// Entries another process adds, renames or removes, and a folder it puts in
// the place of another, are seen at the next look-up of a kept folder.
TEST(Paths, AKeptFolderShowsWhatAnotherProcessChanges) {
    struct Case {
        const char* What;
        const char* Before;  // a second entry of Box, besides "Other.txt"
        std::function<void(const std::string& box)> Change;
        const char* Name;
        const char* Out;
    } cases[] = {
        {"adds a case twin", nullptr,
         [](const std::string& box) { std::ofstream(box + "/NAME.dat") << "y"; }, "name.DAT", "NAME.dat"},
        {"renames an entry to a case twin", nullptr,
         [](const std::string& box) { std::filesystem::rename(box + "/Other.txt", box + "/Name.Dat"); }, "NAME.DAT",
         "Name.Dat"},
        {"removes the case twin", "Name.dat", [](const std::string& box) { std::filesystem::remove(box + "/Name.dat"); },
         "NAME.DAT", "NAME.DAT"},
        {"replaces the folder", nullptr,
         [](const std::string& box) {
             std::filesystem::rename(box, box + ".old");
             std::filesystem::create_directory(box);
             std::ofstream(box + "/name.dat") << "z";
             AgeFolder(box);
         },
         "NAME.DAT", "name.dat"},
        // The folder's times put back as they were: the stamp's ctime still moves.
        {"adds a case twin and sets the times back", nullptr,
         [](const std::string& box) {
             WaitPastStatusChange(box);
             std::ofstream(box + "/NAME.dat") << "y";
             AgeFolder(box);
         },
         "name.DAT", "NAME.dat"},
        {"links in an entry of another folder", nullptr,
         [](const std::string& box) {
             std::ofstream(box + ".src") << "y";
             std::filesystem::create_hard_link(box + ".src", box + "/Name.DAT");
         },
         "name.dat", "Name.DAT"},
        {"moves in an entry of another folder", nullptr,
         [](const std::string& box) {
             std::filesystem::create_directory(box + ".src");
             std::ofstream(box + ".src/NAME.DAT") << "y";
             std::filesystem::rename(box + ".src/NAME.DAT", box + "/NAME.DAT");
         },
         "name.dat", "NAME.DAT"},
        {"removes it and makes it again with the same times", nullptr,
         [](const std::string& box) {
             WaitPastStatusChange(box);
             std::filesystem::remove_all(box);
             std::filesystem::create_directory(box);
             std::ofstream(box + "/Other.txt") << "";
             std::ofstream(box + "/nAme.dat") << "z";
             AgeFolder(box);
         },
         "NAME.DAT", "nAme.dat"},
        {"swaps it with another folder", nullptr,
         [](const std::string& box) {
             std::filesystem::create_directory(box + ".other");
             std::ofstream(box + ".other/Name.dat") << "z";
             AgeFolder(box + ".other");
             if (renameat2(AT_FDCWD, (box + ".other").c_str(), AT_FDCWD, box.c_str(), RENAME_EXCHANGE) != 0) _exit(1);
         },
         "NAME.DAT", "Name.dat"},
    };
    const TSettleMargin margin(NoMargin);
    for (const Case& c : cases) {
        TTempFolder t;
        const std::string box = t.Path() + "/Box";
        t.AddFile("Box/Other.txt");
        if (c.Before) t.AddFile(std::string("Box/") + c.Before);
        AgeFolder(box);
        // A name of no case there, asked twice: the second answer is the
        // kept one, so the change below is seen through it.
        const std::string probe = box + "/Probe.txt";
        ResolveOsPathCase(probe);
        EXPECT_EQ(CountsOf([&] { ResolveOsPathCase(probe); }).Scans, 0u) << c.What;
        InAnotherProcess([&] { c.Change(box); });
        EXPECT_EQ(ResolveOsPathCase(box + "/" + c.Name), box + "/" + c.Out) << c.What;
    }
}

// Against a fresh scan after every change of a sequence: the kept names
// never make a look-up miss an entry or reach one that is not there.
TEST(Paths, KeptNamesAnswerAsAFreshScanAfterEveryChange) {
    const TSettleMargin margin(NoMargin);
    TTempFolder t;
    const std::string box = t.AddFolder("Box");
    const std::function<void()> changes[] = {
        [&] { std::ofstream(box + "/a.txt") << "1"; },
        [&] { std::filesystem::rename(box + "/a.txt", box + "/B.TXT"); },
        [&] { std::ofstream(box + "/A.txt") << "2"; },
        [&] { std::filesystem::remove(box + "/A.txt"); },
        [&] { std::filesystem::create_directory(box + "/c.TXT"); },
        [&] { std::filesystem::rename(box + "/B.TXT", box + "/a.TXT"); },
        [&] { std::filesystem::remove(box + "/c.TXT"); },
    };
    const char* names[] = {"a.txt", "A.TXT", "b.txt", "C.txt", "c.TXT/x", "d.txt"};
    int64_t age = 1000000000;
    for (size_t step = 0; step <= std::size(changes); ++step) {
        if (step > 0) changes[step - 1]();
        AgeFolder(box, age++);
        // Twice each (the second through the names kept), all before the
        // fresh scans, which would renew what is kept.
        std::vector<std::string> got;
        for (int round = 0; round < 2; ++round)
            for (const char* name : names) got.push_back(ResolveOsPathCase(box + "/" + name));
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], FreshlyResolved(box + "/" + names[i % std::size(names)]))
                << "after change " << step << ", " << names[i % std::size(names)];
    }
}

// FolderHoldsFile against its two queries (the folder, then the file in it)
// after every change of a sequence, over names the folder keeps: the answer
// from the kept names never misses a file that is there, in any case, nor
// reports one that is not. A settled folder that lacks the name is answered
// without a scan.
TEST(Paths, FolderHoldsFileAnswersAsItsTwoQueriesAfterEveryChange) {
    const TSettleMargin margin(NoMargin);
    TTempFolder t;
    const std::string box = t.AddFolder("Box");
    const std::string inside = FromOsPath(box);
    const std::function<void()> changes[] = {
        [&] { std::ofstream(box + "/other.dat") << "1"; },
        [&] { std::ofstream(box + "/Wrapper.DAT") << "2"; },
        [&] { std::filesystem::remove(box + "/Wrapper.DAT"); },
        [&] { std::filesystem::create_directory(box + "/wrapper.dat"); },
        [&] { std::filesystem::remove(box + "/wrapper.dat"); },
        [&] { std::filesystem::create_symlink(box + "/none", box + "/WRAPPER.dat"); },
        [&] { std::filesystem::remove(box + "/WRAPPER.dat"); },
        [&] { std::ofstream(box + "/wrapper.dat") << "3"; },
        [&] { std::filesystem::remove_all(box); },
    };
    const auto expected = [](const std::string& Folder, std::string_view Name, bool& File) {
        const uint32_t dir = GetFileAttributes(Folder, true);
        const uint32_t file = GetFileAttributes(Folder + "\\" + std::string(Name), true);
        File = file != INVALID_FILE_ATTRIBUTES && (file & faDirectory) == 0 && file != uint32_t(faSymLink);
        return dir != INVALID_FILE_ATTRIBUTES && (dir & faDirectory) != 0;
    };
    int64_t age = 1000000000;
    for (size_t step = 0; step <= std::size(changes); ++step) {
        if (step > 0) changes[step - 1]();
        if (std::filesystem::exists(box)) AgeFolder(box, age++);
        for (const std::string& folder : {inside, inside + "\\", FromOsPath(t.Path()) + "\\BOX"}) {
            // Twice each: the second through the names the first kept.
            for (int round = 0; round < 2; ++round) {
                bool file = true, fileThen = true;
                const bool dir = FolderHoldsFile(folder, "wrapper.dat", true, file);
                EXPECT_EQ(dir, expected(folder, "wrapper.dat", fileThen)) << "after change " << step << ", " << folder;
                EXPECT_EQ(file, dir && fileThen) << "after change " << step << ", " << folder;
            }
        }
    }
    TTempFolder u;
    const std::string settled = u.AddFolder("Box");
    std::ofstream(settled + "/other.dat") << "1";
    AgeFolder(settled);
    bool file = true;
    ASSERT_TRUE(FolderHoldsFile(FromOsPath(settled), "wrapper.dat", true, file));  // lists and keeps the names
    const TPathCounts later = CountsOf([&] { EXPECT_TRUE(FolderHoldsFile(FromOsPath(settled), "wrapper.dat", true, file)); });
    EXPECT_FALSE(file);
    EXPECT_EQ(later.Scans, 0u);
    EXPECT_EQ(later.Probes, 0u);
}

// Folder times the clock does not explain: a last-write time in the future
// is never taken as settled, and one set back does not hide a change made
// within the margin (its status-change time is the clock's).
TEST(Paths, AFolderWithTimesSetAsideIsScannedWhileItsChangeIsRecent) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t hour = 3600;
    struct Case {
        const char* What;
        int64_t Margin;
        int64_t Modified;  // seconds after the epoch
    } cases[] = {
        {"last write in the future", NoMargin, now.tv_sec + 100 * hour},
        {"last write set back, changed just now", hour * 1000000000, now.tv_sec - 100 * hour},
    };
    for (const Case& c : cases) {
        const TSettleMargin margin(c.Margin);
        TTempFolder t;
        t.AddFile("Box/Mail.eml", "x");
        const std::string box = t.Path() + "/Box";
        AgeFolder(box, c.Modified);
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(ResolveOsPathCase(box + "/New.txt"), box + "/New.txt") << c.What;
            // Still scanned: a twin made now within the same clock tick
            // would leave the stamp as it is.
            EXPECT_EQ(CountsOf([&] { ResolveOsPathCase(box + "/New.txt"); }).Scans, 1u) << c.What;
            std::ofstream(box + "/NEW.TXT") << "y";
            AgeFolder(box, c.Modified);
            EXPECT_EQ(ResolveOsPathCase(box + "/new.txt"), box + "/NEW.TXT") << c.What;
            std::filesystem::remove(box + "/NEW.TXT");
            AgeFolder(box, c.Modified);
        }
    }
}

// Many threads asking more folders than are kept, while case twins appear
// in them: a twin made before a look-up began is always found, a missing
// name always comes back as given.
TEST(Paths, KeptFoldersAnswerRightUnderManyThreadsAndEviction) {
    const TSettleMargin margin(NoMargin);
    TTempFolder t;
    constexpr int folders = 300;  // more than are kept
    std::vector<std::string> boxes;
    for (int i = 0; i < folders; ++i) {
        boxes.push_back(t.AddFolder("B" + std::to_string(i)));
        t.AddFile("B" + std::to_string(i) + "/Other.txt");
        AgeFolder(boxes.back());
    }
    std::atomic<int> made{0};
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 6; ++r)
        readers.emplace_back([&, r] {
            for (int round = 0; !done.load() || round < 2; ++round)
                for (int k = 0; k < folders; ++k) {
                    const int i = (k * 7 + r * 53) % folders;
                    const int before = made.load(std::memory_order_acquire);
                    if (ResolveOsPathCase(boxes[i] + "/Probe.txt") != boxes[i] + "/Probe.txt") ++wrong;
                    const std::string twin = ResolveOsPathCase(boxes[i] + "/twin.TXT");
                    if (twin != boxes[i] + (i < before ? "/Twin.txt" : "/twin.TXT") &&
                        (i < before || twin != boxes[i] + "/Twin.txt"))
                        ++wrong;
                }
        });
    for (int i = 0; i < folders; ++i) {
        std::ofstream(boxes[i] + "/Twin.txt") << "y";
        AgeFolder(boxes[i], 1000000001);  // unlike the time it had
        made.store(i + 1, std::memory_order_release);
    }
    done = true;
    for (std::thread& th : readers) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A folder whose entries come and go without its times moving (/proc, as
// on file systems that serve a folder's times from a cache or keep none)
// is scanned at every miss, never answered from kept names.
TEST(Paths, AFolderWhoseTimesDoNotFollowItsEntriesIsScannedAtEveryMiss) {
    const TSettleMargin margin(NoMargin);
    const std::string fds = "/proc/self/fd";
    struct stat before {}, after {};
    ASSERT_EQ(stat(fds.c_str(), &before), 0);
    EXPECT_EQ(ResolveOsPathCase(fds + "/Probe"), fds + "/Probe");
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // A new entry, and the same stamp.
    EXPECT_TRUE(std::filesystem::is_symlink(fds + "/" + std::to_string(fd)));
    ASSERT_EQ(stat(fds.c_str(), &after), 0);
    const auto times = [](const struct stat& st) {
        return std::vector<int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    };
    EXPECT_EQ(times(after), times(before));
    EXPECT_EQ(CountsOf([&] { EXPECT_EQ(ResolveOsPathCase(fds + "/Probe"), fds + "/Probe"); }).Scans, 1u);
    ::close(fd);
}

// Only local disk and memory file systems count as stamping every change;
// a name that is not there proves nothing either.
TEST(Paths, OnlyLocalFileSystemsStampEveryChange) {
    TTempFolder t;
    t.AddFile("Box/Mail.eml", "x");
    const struct {
        std::string Path;
        bool Stamps;
    } cases[] = {
        {t.Path() + "/Box/Mail.eml", true},
        {t.Path() + "/Box", true},
        {"/proc/version", false},
        {"/proc/self/fd", false},
        {t.Path() + "/Box/Gone.eml", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(StampsShowEveryChange(c.Path), c.Stamps) << c.Path;
}

// A thread still resolving names while the process exits (a server's queue
// worker does) must not find the process's kept folders destroyed under it.
TEST(Paths, AThreadResolvingNamesWhileTheProcessExitsUsesNoFreedMemory) {
    TTempFolder t;
    const std::string box = t.AddFolder("Box");
    // The exit can end the process before the thread touches freed memory,
    // so several processes try.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::atomic<int> rounds{0};
            std::thread([&] {
                // Each round changes the folder, so the miss scans it and
                // notes the change, as the queue worker's writes do.
                for (int i = 0;; ++i) {
                    std::ofstream(box + "/f" + std::to_string(i % 50)) << "x";
                    ResolveOsPathCase(box + "/missing.TXT");
                    ++rounds;
                }
            }).detach();
            while (rounds.load() < 200) std::this_thread::yield();
            std::exit(0);  // runs the destructors of static objects
        }
        // A child that uses freed memory may also hang in its exit: it is
        // given a minute, then killed.
        int status = 0;
        pid_t ended = 0;
        for (int waited = 0; ended == 0 && waited < 6000; ++waited) {
            ended = waitpid(child, &status, WNOHANG);
            if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        ASSERT_TRUE(ended == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}
