#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <fstream>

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
