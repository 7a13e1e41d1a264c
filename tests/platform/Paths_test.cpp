#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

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
    return {after.Probes - before.Probes, after.Scans - before.Scans, after.Opens - before.Opens};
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
