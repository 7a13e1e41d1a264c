#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Modules.h"
#include "platform/Paths.h"

using namespace corvane;

namespace {
const std::string ModFolder = std::string(CORVANE_BINARY_DIR) + "/testmodules";

int CallAnswer(HMODULE h) {
    auto fn = reinterpret_cast<int (*)()>(GetProcAddress(h, "testmod_answer"));
    return fn ? fn() : -1;
}
} // namespace

TEST(Modules, DllNameFallsBackToSoInTheSameFolder) {
    for (const char* name : {"testmod.dll", "testmod.DLL", "testmod.so"}) {
        SCOPED_TRACE(name);
        HMODULE h = LoadLibrary(ModFolder + "\\" + name);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(CallAnswer(h), 42);
        EXPECT_EQ(GetProcAddress(h, "no_such_symbol"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
        EXPECT_NE(GetModuleFileName(h).find("testmod.so"), std::string::npos);
        EXPECT_TRUE(FreeLibrary(h));
    }
}

TEST(Modules, BareNameIsFoundInTheDllDirectory) {
    EXPECT_EQ(LoadLibrary("testmod.dll"), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(GetLoadLibraryErrorText().empty());
    SetDllDirectory(ModFolder);
    HMODULE h = LoadLibrary("testmod.dll");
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
    EXPECT_NE(GetModuleFileName(0).find("test_platform"), std::string::npos);
}

TEST(Modules, ModuleFileNameIsFullWhenLoadedFromTheCurrentFolder) {
    // A fresh copy, so the loader cannot reuse a module loaded by another name.
    std::string dir = (std::filesystem::temp_directory_path() / "corvane-mod-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    std::filesystem::copy_file(ModFolder + "/testmod.so", dir + "/fresh.so");
    const std::string cwd = GetCurrentDirectory(true);
    ASSERT_TRUE(SetCurrentDirectory(FromOsPath(dir), true));
    HMODULE h = LoadLibrary("fresh.dll");
    SetCurrentDirectory(cwd, true);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(CallAnswer(h), 42);
    EXPECT_EQ(GetModuleFileName(h), FromOsPath(dir + "/fresh.so"));
    FreeLibrary(h);
    std::filesystem::remove_all(dir);
}
