/*
 * Checks loading of shared libraries through Windows-style calls: LoadLibrary gives a handle,
 * GetProcAddress and GetModuleFileName use it, FreeLibrary gives it back, and failures show in
 * GetLastError. The tests plant copies of one small library under various names and folders, then
 * check which of them the search accepts. Two routes are told apart: the program's own libraries
 * come from the search folder or the executable's folder, while aliased system names come from
 * absolute folders of LD_LIBRARY_PATH. Search folder, aliases, current folder and environment
 * belong to the whole process, so tests must put them back, by hand or through the ModuleSearch
 * fixture.
 */
#include <gtest/gtest.h>
#include <elf.h>
#include <algorithm>
#include <cstring>

#include <stdlib.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Modules.h"
#include "platform/Paths.h"
#include "support/TempFolder.h"

using namespace corvane;

namespace {
// Kept in the host's form with forward slashes, since std::filesystem and ifstream use it too;
// LoadLibrary gets it with a backslash before the file name and has to cope with the mixture.
const std::string ModFolder = std::string(CORVANE_BINARY_DIR) + "/testmodules";

// Yields -1 when the symbol is missing, so a comparison with 42 fails instead of the test calling
// through a null pointer.
int CallAnswer(HMODULE h) {
    auto fn = reinterpret_cast<int (*)()>(GetProcAddress(h, "testmod_answer"));
    return fn ? fn() : -1;
}
} // namespace

TEST(Modules, DllNameFallsBackToSoInTheSameFolder) {
    // All three names must end at testmod.so, which the module file name below confirms; the
    // extension is replaced whatever its letter case.
    for (const char* name : {"testmod.dll", "testmod.DLL", "testmod.so"}) {
        SCOPED_TRACE(name);
        HMODULE h = LoadLibrary(ModFolder + "\\" + name);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(CallAnswer(h), 42);
        EXPECT_EQ(GetProcAddress(h, "no_such_symbol"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
        // A symbol of a library it depends on is not its export.
        EXPECT_EQ(GetProcAddress(h, "malloc"), nullptr);
        EXPECT_NE(GetModuleFileName(h).find("testmod.so"), std::string::npos);
        EXPECT_TRUE(FreeLibrary(h));
    }
}

TEST(Modules, BareNameIsFoundInTheDllDirectory) {
    // This first load must fail, or the later success would not prove that the search folder made
    // the difference. It relies on earlier tests having cleared that folder.
    EXPECT_EQ(LoadLibrary("testmod.dll"), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(GetLoadLibraryErrorText().empty());
    SetDllDirectory(ModFolder);
    HMODULE h = LoadLibrary("testmod.dll");
    // Cleared before the assertion, because a failing ASSERT returns at once and would leave the
    // folder set for later tests.
    SetDllDirectory("");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(CallAnswer(h), 42);
    FreeLibrary(h);
}

TEST(Modules, SystemLibrariesLoadByTheirSonames) {
    HMODULE h = LoadLibrary("Ws2_32.dll");
    ASSERT_NE(h, 0u);
    EXPECT_NE(GetProcAddress(h, "getaddrinfo"), nullptr);
    FreeLibrary(h);
    // SQLAllocHandle is an ODBC driver manager function, so the machine running this test needs
    // such a library installed.
    h = LoadLibrary("ODBC32.dll");
    ASSERT_NE(h, 0u);
    EXPECT_NE(GetProcAddress(h, "SQLAllocHandle"), nullptr);
    FreeLibrary(h);

    // An alias makes a library "missing" for a test of the failure path.
    SetLibraryAlias("ws2_32.dll", "libcorvane-missing.so.1");
    EXPECT_EQ(LoadLibrary("ws2_32.dll"), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    ResetLibraryAliases();
    h = LoadLibrary("ws2_32.dll");
    EXPECT_NE(h, 0u);
    FreeLibrary(h);
}

TEST(Modules, BadArgumentsFailWithoutCrashing) {
    EXPECT_EQ(LoadLibrary(""), 0u);
    EXPECT_EQ(LoadLibrary("/nonexistent/dir/x.dll"), 0u);
    EXPECT_EQ(GetProcAddress(0, "x"), nullptr);
    EXPECT_FALSE(FreeLibrary(0));
    // Handle 0 stands for the running program itself; the check depends on the test executable
    // having test_platform in its path.
    EXPECT_NE(GetModuleFileName(0).find("test_platform"), std::string::npos);
}

// Restores the current folder, the search folder, the aliases and
// LD_LIBRARY_PATH that a test changes.
class ModuleSearch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Dir.Path().empty());
        Cwd = GetCurrentDirectory(true);
        const char* env = getenv("LD_LIBRARY_PATH");
        // An unset variable and an empty one are different states, so the flag is kept beside the
        // copied value. The copy is needed because later setenv calls may invalidate the pointer
        // from getenv.
        HadEnv = env != nullptr;
        if (env) OldEnv = env;
    }
    // GoogleTest runs this after a fatal failure in the test body too. The current folder is moved
    // back here, before the member Dir is destroyed.
    void TearDown() override {
        SetCurrentDirectory(Cwd, true);
        SetDllDirectory("");
        ResetLibraryAliases();
        if (HadEnv)
            setenv("LD_LIBRARY_PATH", OldEnv.c_str(), 1);
        else
            unsetenv("LD_LIBRARY_PATH");
        std::error_code ec;
        // The error_code overload does not throw for a file that is already gone. Copies planted
        // outside Dir depend on this loop for their removal.
        for (const auto& f : Planted) std::filesystem::remove(f, ec);
    }
    // A copy of the test library at Rel below the test's folder.
    std::string Plant(const std::string& rel) { return PlantAt(Dir.Path() + "/" + rel); }
    // Creates missing parent folders first. copy_file throws if the target exists, so a path can
    // be planted again only after its file was removed.
    std::string PlantAt(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::copy_file(ModFolder + "/testmod.so", path);
        Planted.push_back(path);
        return path;
    }
    // Gives the path in the form LoadLibrary takes and GetModuleFileName returns, unlike Plant,
    // which returns the host's form.
    std::string Inside(const std::string& rel) const { return FromOsPath(Dir.Path() + "/" + rel); }

    corvane::testing::TTempFolder Dir;
    std::string Cwd, OldEnv;
    bool HadEnv = false;
    std::vector<std::string> Planted;
};

TEST_F(ModuleSearch, NothingIsLoadedFromTheCurrentFolder) {
    Plant("fresh.so");
    Plant("sub/fresh.so");
    Plant("libcorvane-planted.so.1");
    SetLibraryAlias("planted.dll", "libcorvane-planted.so.1");
    ASSERT_TRUE(SetCurrentDirectory(FromOsPath(Dir.Path()), true));
    for (const char* name : {"fresh.dll", "fresh.so", "sub\\fresh.dll", "planted.dll", "libcorvane-planted.so.1"}) {
        EXPECT_EQ(LoadLibrary(name), 0u) << name;
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND) << name;
    }
    // Current-folder entries of the library path do not count either.
    for (const char* path : {"", ":", ".", "./", "sub", "::."}) {
        // glibc's own loader reads this variable at program start, so a change made here takes
        // effect just through the module code reading it afresh.
        setenv("LD_LIBRARY_PATH", path, 1);
        EXPECT_EQ(LoadLibrary("planted.dll"), 0u) << "LD_LIBRARY_PATH=" << path;
    }
    // The same files load where the search does look: the search folder for
    // the program's own libraries, an absolute library path for system ones.
    SetDllDirectory(FromOsPath(Dir.Path()));
    for (const char* name : {"fresh.dll", "sub\\fresh.dll"}) {
        HMODULE h = LoadLibrary(name);
        ASSERT_NE(h, 0u) << name << GetLoadLibraryErrorText();
        EXPECT_EQ(CallAnswer(h), 42);
        FreeLibrary(h);
    }
    EXPECT_EQ(LoadLibrary("planted.dll"), 0u) << "a system library never comes from the search folder";
    // Of the three entries, the empty one and "." are passed over and the absolute one is used.
    // Its trailing slash must not show up doubled in the module's file name.
    setenv("LD_LIBRARY_PATH", (":.:" + Dir.Path() + "/").c_str(), 1);
    HMODULE h = LoadLibrary("planted.dll");
    ASSERT_NE(h, 0u) << GetLoadLibraryErrorText();
    EXPECT_EQ(GetModuleFileName(h), Inside("libcorvane-planted.so.1"));
    FreeLibrary(h);
}

TEST_F(ModuleSearch, TheExecutablesFolderServesPlugInsButNotSystemLibraries) {
    // Unique names: the test program's folder is shared with other runs.
    const std::string tag = std::to_string(getpid());
    // ExecutablePath separates folders with backslashes: cutting at the last one drops the
    // program's name, and ToOsPath makes the rest usable for planting files.
    const std::string exeFolder = ToOsPath(ExecutablePath().substr(0, ExecutablePath().rfind('\\')));
    PlantAt(exeFolder + "/corvane-plugin-" + tag + ".so");
    PlantAt(exeFolder + "/libcorvane-planted-" + tag + ".so.1");
    SetLibraryAlias("planted.dll", "libcorvane-planted-" + tag + ".so.1");
    HMODULE h = LoadLibrary("corvane-plugin-" + tag + ".dll");
    ASSERT_NE(h, 0u) << GetLoadLibraryErrorText();
    EXPECT_EQ(GetModuleFileName(h), FromOsPath(exeFolder + "/corvane-plugin-" + tag + ".so"));
    FreeLibrary(h);
    // The alias target does lie beside the executable, where the plug-in was just found, yet an
    // aliased name must not be looked up there.
    EXPECT_EQ(LoadLibrary("planted.dll"), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ModuleSearch, FilesThatAreNoLibraryFailTheLoadAndTheSearchGoesOn) {
    std::string elf;
    {
        std::ifstream in(ModFolder + "/testmod.so", std::ios::binary);
        elf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Makes sure the library is far larger than the 64 bytes kept for the header-only case.
    ASSERT_GT(elf.size(), 4096u);
    // Cut inside the last loadable segment, wherever the linker placed it:
    // the loader must find that segment reaching past the file's end.
    size_t loadEnd = 0;
    {
        Elf64_Ehdr eh;
        // Copied out with memcpy because the string's bytes carry no alignment promise for ELF
        // structures.
        std::memcpy(&eh, elf.data(), sizeof eh);
        for (size_t i = 0; i < eh.e_phnum; ++i) {
            Elf64_Phdr ph;
            std::memcpy(&ph, elf.data() + eh.e_phoff + i * eh.e_phentsize, sizeof ph);
            // A segment ends in the file at p_offset + p_filesz; for example offset 12000 and size
            // 500 give 12500. The largest end wins, so the order of the headers does not matter.
            if (ph.p_type == PT_LOAD) loadEnd = std::max<size_t>(loadEnd, ph.p_offset + ph.p_filesz);
        }
    }
    ASSERT_GT(loadEnd, 64u);
    ASSERT_LE(loadEnd, elf.size());
    // The header-only case keeps 64 bytes, the size of Elf64_Ehdr, so the program headers are
    // gone. The cut-short case drops the last byte of the furthest segment: with loadEnd 12500 it
    // keeps 12499. Content is ignored when Folder is set.
    struct {
        const char* What;
        std::string Content;
        bool Folder;
    } cases[] = {
        {"empty file", "", false},
        {"text", "this is not a library\n", false},
        {"ELF header only", elf.substr(0, 64), false},
        {"cut short", elf.substr(0, loadEnd - 1), false},
        {"folder", "", true},
    };
    // The bad files lie in one folder reached by both routes: the library path serves the alias
    // target, the search folder serves plug.dll.
    setenv("LD_LIBRARY_PATH", Dir.Path().c_str(), 1);
    SetLibraryAlias("bad.dll", "libcorvane-bad.so.1");
    SetDllDirectory(FromOsPath(Dir.Path()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        for (const char* file : {"bad.dll", "plug.dll", "libcorvane-bad.so.1"}) {
            const std::string path = Dir.Path() + "/" + file;
            // Clears what the previous case left, whether a file, a folder or nothing.
            std::filesystem::remove_all(path);
            if (c.Folder)
                std::filesystem::create_directory(path);
            else
                Dir.AddFile(file, c.Content);
        }
        for (const std::string& name : {Inside("bad.dll"), std::string("bad.dll"), std::string("plug.dll")}) {
            // Reset each time, so the code left by the previous load cannot satisfy the check. For
            // plug.dll the bad format must be reported even though plug.so does not exist yet.
            SetLastError(0);
            EXPECT_EQ(LoadLibrary(name), 0u) << name;
            EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT) << name;
            EXPECT_FALSE(GetLoadLibraryErrorText().empty()) << name;
        }
        // A library among the names tried after the bad file is found.
        const std::string good = Plant("plug.so");
        HMODULE h = LoadLibrary("plug.dll");
        EXPECT_NE(h, 0u) << GetLoadLibraryErrorText();
        EXPECT_EQ(CallAnswer(h), 42);
        FreeLibrary(h);
        // Has to go before the next case, which expects plug.dll to fail again and plants plug.so
        // anew. Its entry is the last in Planted, so pop_back drops the right one.
        std::filesystem::remove(good);
        Planted.pop_back();
    }
}

TEST(Modules, SystemLibraryFoldersAreAbsoluteAndFollowTheLibraryPath) {
    const char* old = getenv("LD_LIBRARY_PATH");
    const std::string saved = old ? old : "";
    // The empty entry, "." and "rel/dir" are dropped; the last two differ by a trailing slash and
    // must merge into one folder, listed first.
    setenv("LD_LIBRARY_PATH", ":.:rel/dir:/opt/corvane-test/lib/:/opt/corvane-test/lib", 1);
    const std::vector<std::string> folders = SystemLibraryFolders();
    // Restored before any assertion can end the test early.
    if (old)
        setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
    else
        unsetenv("LD_LIBRARY_PATH");
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders[0], "/opt/corvane-test/lib");
    EXPECT_EQ(std::count(folders.begin(), folders.end(), "/opt/corvane-test/lib"), 1);
    for (const auto& f : folders) EXPECT_EQ(f[0], '/') << f;
    EXPECT_NE(std::find(folders.begin(), folders.end(), "/usr/lib/x86_64-linux-gnu"), folders.end());
}
