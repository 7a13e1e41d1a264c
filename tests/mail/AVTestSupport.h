#pragma once
// Ground of the anti-virus tests: a folder of the test's own that stands as
// the installation folder (the engines' default folders lie below it), the
// shared settings and the installation folder put back after each test, a
// run folder of its own for the named mutex, and every engine unloaded
// again. Engines are the stand-in libraries built beside the tests, copied
// into the engine folders under the names their clients load; each writes
// a journal of its calls beside its copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EicarText.h"
#include "mail/AntiVirusUnit.h"
#include "platform/Paths.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "support/RunFolderTest.h"
#include "support/TempFolder.h"

namespace corvane::testing {

// Engine folders below the installation folder, as the clients default to.
inline const std::string AvastFolder = "avast";
inline const std::string SymantecFolder = "symcsapi";
inline const std::string KasperskyFolder = "kaspersky/bin";

class AVTest : public TRunFolderTest {
protected:
    void SetUp() override {
        TRunFolderTest::SetUp();
        ASSERT_FALSE(Temp.Path().empty());
        SavedShared = std::make_unique<TSharedSettings>(SharedSettings());
        SavedInstall = GetInstallPath();
        SetInstallPath(FromOsPath(Temp.Path()) + "\\");
        AVUninit();
    }
    void TearDown() override {
        AVUninit();
        SetInstallPath(SavedInstall);
        SharedSettings() = *SavedShared;
        TRunFolderTest::TearDown();
    }

    // Copies the stand-in Library into Folder (below the installation
    // folder) under its own file name; the folder's OS path.
    std::string InstallEngine(const std::string& Library, const std::string& Folder) {
        const std::string dir = Temp.Path() + "/" + Folder;
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(Library, dir + "/" + std::filesystem::path(Library).filename().string(),
                                   std::filesystem::copy_options::overwrite_existing);
        return dir;
    }
    // The journal lines of the engine in Folder.
    std::vector<std::string> Journal(const std::string& Folder) const {
        std::ifstream in(Temp.Path() + "/" + Folder + "/journal.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Journal lines that begin with Prefix.
    size_t CountCalls(const std::string& Folder, const std::string& Prefix) const {
        size_t n = 0;
        for (const std::string& line : Journal(Folder))
            if (line.compare(0, Prefix.size(), Prefix) == 0) ++n;
        return n;
    }
    // Writes a file below the test's folder; its inside path.
    std::string WriteFile(const std::string& Name, const std::string& Content) {
        return FromOsPath(Temp.AddFile(Name, Content));
    }
    std::string OsPath(const std::string& Name) const { return Temp.Path() + "/" + Name; }

    TTempFolder Temp;

private:
    std::unique_ptr<TSharedSettings> SavedShared;
    std::string SavedInstall;
};

} // namespace corvane::testing
