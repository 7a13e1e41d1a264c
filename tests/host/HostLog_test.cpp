#include "host/HostLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/LogHooks.h"
#include "platform/Paths.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

bool AllOf(const std::string& s, int (*test)(int)) {
    return std::all_of(s.begin(), s.end(), [&](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

// "e" + yyyymmdd + ".log"
bool IsDailyName(const std::string& name) {
    return name.size() == 13 && name[0] == 'e' && AllOf(name.substr(1, 8), isdigit) && name.substr(9) == ".log";
}

// The lines of a log text, each without its CR LF; a line break inside a
// report stays part of its line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0, end;
    while ((end = text.find("\r\n", start)) != std::string::npos) {
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    EXPECT_EQ(start, text.size()) << "the text ends with CR LF";
    return out;
}

// The text of a line in the layout "SYSTEM" padded to 15, " [", the thread id
// in 4 or 8 upper-case hexadecimal digits, "] ", hh:nn:ss and " "; empty
// when the line has another layout.
std::string TextOf(const std::string& line) {
    const size_t close = line.find("] ");
    if (line.compare(0, 17, "SYSTEM          [") != 0 || close == std::string::npos) return "";
    const std::string id = line.substr(17, close - 17);
    const bool idOk = (id.size() == 4 || id.size() == 8) &&
                      std::all_of(id.begin(), id.end(), [](char c) { return isdigit(c) || (c >= 'A' && c <= 'F'); });
    const std::string time = line.substr(close + 2, 9);
    const bool timeOk = time.size() == 9 && time[2] == ':' && time[5] == ':' && time[8] == ' ' &&
                        AllOf(time.substr(0, 2) + time.substr(3, 2) + time.substr(6, 2), isdigit);
    return idOk && timeOk ? line.substr(close + 11) : "";
}

// Every error log file of the folder, in name order (a run may cross midnight).
std::string ReadLogs(const std::string& config) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(config + "/logs")) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& f : files) {
        EXPECT_TRUE(IsDailyName(std::filesystem::path(f).filename().string())) << f;
        std::stringstream text;
        text << std::ifstream(f, std::ios::binary).rdbuf();
        all += text.str();
    }
    return all;
}

TEST(HostLog, ErrorReportsGoToTheDailyErrorLogInTheServerLogLayoutWhileStarted) {
    testing::TTempFolder dir;
    const std::string config = FromOsPath(dir.Path());
    const std::string file = HostErrorLogFile(config);
    EXPECT_EQ(file.substr(0, config.size() + 6), config + "\\logs\\") << file;
    EXPECT_TRUE(IsDailyName(file.substr(config.size() + 6))) << file;

    StartHostErrorLog(config);
    EXPECT_TRUE(WriteErrorLog("first report"));
    EXPECT_TRUE(WriteErrorLog("two\nlines"));
    StopHostErrorLog();
    EXPECT_FALSE(WriteErrorLog("after the stop"));
    const auto lines = Lines(ReadLogs(dir.Path()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(TextOf(lines[0]), "first report") << lines[0];
    EXPECT_EQ(TextOf(lines[1]), "two\n lines") << lines[1];
}

} // namespace
} // namespace corvane
