#pragma once
// A test that owns a fresh configuration folder: the configuration and
// installation folders point at it while the test runs, and the live
// settings record and domain table are restored afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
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
    // Every daily log file whose path below the logs root (the default
    // "logs\" of the configuration folder) starts with Prefix, joined.
    std::string ReadLogs(const std::string& Prefix) const {
        std::string all;
        const std::filesystem::path root = FFolder.Path() + "/logs";
        std::error_code ec;
        if (!std::filesystem::exists(root, ec)) return all;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
            const std::string rel = e.path().lexically_relative(root).generic_string();
            if (!e.is_regular_file() || rel.compare(0, Prefix.size(), Prefix) != 0) continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            all += text.str();
        }
        return all;
    }

private:
    TTempFolder FFolder;
    TmailStructure FSettings;
    std::string FOldConfig, FOldInstall;
};

} // namespace corvane::testing
