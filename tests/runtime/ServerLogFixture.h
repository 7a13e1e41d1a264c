#pragma once
// A test of the server log: a fresh folder as the logs root (and install
// folder), a fixed clock for the lines, and the settings, folders, node
// suffix, plug-in and log buffers put back afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "runtime/DBPlugin.h"
#include "runtime/ServerLog.h"
#include "runtime/StructureUnit.h"
#include "support/TempFolder.h"

namespace corvane::testing {

class TServerLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memcpy(&FSaved, &MailSettings(), sizeof(FSaved));
        FSavedConfig = GetConfigPath();
        FSavedInstall = GetInstallPath();
        FSavedSuffix = GetNodeSuffix();
        ASSERT_FALSE(FDir.Path().empty());
        MailSettings().LogPath = FromOsPath(FDir.Path()) + "\\logs\\";
        SetInstallPath(FromOsPath(FDir.Path()) + "\\");
        SetClock(EncodeDate(2013, 11, 21) + EncodeTime(9, 8, 7, 654));
        InitServerLog();
    }
    void TearDown() override {
        UnloadDBPlugin();
        SetLogClock(nullptr);
        std::memcpy(&MailSettings(), &FSaved, sizeof(FSaved));
        SetConfigPath(FSavedConfig);
        SetInstallPath(FSavedInstall);
        SetNodeSuffix(FSavedSuffix);
        InitServerLog();
    }
    static void SetClock(TDateTime When) {
        ClockValue() = When;
        SetLogClock([] { return ClockValue(); });
    }
    static TDateTime& ClockValue() {
        static TDateTime value = 0;
        return value;
    }
    // An OS path below the test's folder.
    std::string Os(const std::string& Rel) const { return FDir.Path() + "/" + Rel; }
    // The content of a file below the test's folder; empty when missing.
    std::string Read(const std::string& Rel) const {
        std::ifstream f(Os(Rel), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    bool Exists(const std::string& Rel) const { return std::filesystem::exists(Os(Rel)); }

    TTempFolder FDir;

private:
    TmailStructure FSaved;
    std::string FSavedConfig, FSavedInstall, FSavedSuffix;
};

} // namespace corvane::testing
