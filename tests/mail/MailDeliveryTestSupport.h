#pragma once
// Ground of the delivery tests: the account tests' configuration folder
// with a local domain, the mail settings block and the delivery handlers
// put back after each test, the service's temporary folder and the logs
// below the test's folder, and the log lines read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AccountsTestSupport.h"
#include "accounts/AccountListCache.h"
#include "accounts/DomainConfig.h"
#include "mail/DeliveryHandlers.h"
#include "runtime/ServerLog.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane::testing {

class MailDeliveryTest : public AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        SavedShared = std::make_unique<TSharedSettings>(SharedSettings());
        SavedKind = RunningServiceKind();
        SetRunningServiceKind(stSMTP);
        TmailStructure& s = MailSettings();
        s.TempPath = InsideDir + "\\temp\\";
        s.LogPath = InsideDir + "\\logs\\";
        s.MailQueueLog = 1;
        s.SMTPLogMode = 4;
        InstallDomains({"example.com", "other.org"});
        TDomainConfig standard;
        std::memset(&standard, 0, sizeof standard);
        standard.DomainType = dtStandard;
        ScrambleConfigRecord(&standard, sizeof standard, 0);
        for (const char* d : {"example.com", "other.org"})
            Put(std::string(d) + "/domain.cfg",
                std::string(reinterpret_cast<const char*>(&standard), sizeof standard));
    }
    void TearDown() override {
        SetDeliveryHandlersForTesting(nullptr);
        FiniAccountCaches();
        SetRunningServiceKind(SavedKind);
        SharedSettings() = *SavedShared;
        AccountsTest::TearDown();
    }

    // The text of every line of the log files below Folder (relative to
    // the logs root; empty: the root's own files), in order.
    std::vector<std::string> LogLines(const std::string& Folder) {
        LogLine(ltSMTP, {}, {}, 1, lfFlush);
        LogLine(ltMailQueue, {}, {}, 1, lfFlush);
        std::vector<std::string> lines;
        const std::filesystem::path dir = P("logs/" + Folder);
        if (!std::filesystem::is_directory(dir)) return lines;
        std::vector<std::filesystem::path> files;
        for (const auto& f : std::filesystem::directory_iterator(dir))
            if (f.is_regular_file()) files.push_back(f.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::string line;
            while (std::getline(in, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                lines.push_back(line);
            }
        }
        return lines;
    }
    // Lines of the trace log with the part before the text cut off: each
    // is expected to end with " " + one of Texts, in order.
    void ExpectTrace(const std::vector<std::string>& Texts) {
        const std::vector<std::string> lines = LogLines("queue");
        ASSERT_EQ(lines.size(), Texts.size()) << Joined(lines);
        for (size_t i = 0; i < Texts.size(); ++i) {
            const std::string tail = " " + Texts[i];
            EXPECT_TRUE(lines[i].size() >= tail.size() &&
                        lines[i].compare(lines[i].size() - tail.size(), tail.size(), tail) == 0 &&
                        lines[i].rfind("SYSTEM", 0) == 0)
                << "line " << i << ": " << lines[i] << "\nexpected: " << Texts[i];
        }
    }
    static std::string Joined(const std::vector<std::string>& Lines) {
        std::string all;
        for (const std::string& l : Lines) all += l + "\n";
        return all;
    }
    // The SMTP service log's lines holding Text.
    size_t SMTPLogCount(const std::string& Text) {
        size_t n = 0;
        for (const std::string& l : LogLines(""))
            if (l.find(Text) != std::string::npos) ++n;
        return n;
    }
    // Files of the service's temporary folder.
    std::vector<std::string> TempFiles() {
        std::vector<std::string> names;
        const std::filesystem::path dir = P("temp");
        if (!std::filesystem::exists(dir)) return names;
        for (const auto& f : std::filesystem::recursive_directory_iterator(dir))
            if (f.is_regular_file()) names.push_back(f.path().string());
        return names;
    }

    std::unique_ptr<TSharedSettings> SavedShared;
    TServiceType SavedKind = stNone;
};

} // namespace corvane::testing
