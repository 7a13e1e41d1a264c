#pragma once
// A test that owns a fresh configuration folder: the configuration and
// installation folders point at it while the test runs, and the live
// settings record and domain table are restored afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/Paths.h"
#include "runtime/StructureUnit.h"
#include "support/TempFolder.h"

namespace corvane::testing {

class TConfigFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(FFolder.Path().empty());
        std::memcpy(&FSettings, &MailSettings(), sizeof(FSettings));
        FOldConfig = GetConfigPath();
        FOldInstall = GetInstallPath();
        SetConfigPath(Config());
        SetInstallPath(Config());
    }
    void TearDown() override {
        std::memcpy(&MailSettings(), &FSettings, sizeof(FSettings));
        SetConfigPath(FOldConfig);
        SetInstallPath(FOldInstall);
        SetDomainTable(nullptr);
    }
    // The folder in the system's own form, with its trailing "\".
    std::string Config() const { return FromOsPath(FFolder.Path()) + "\\"; }
    const TTempFolder& Folder() const { return FFolder; }

private:
    TTempFolder FFolder;
    TmailStructure FSettings;
    std::string FOldConfig, FOldInstall;
};

} // namespace corvane::testing
