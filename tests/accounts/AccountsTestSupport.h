#pragma once
// Shared ground of the account and domain tests: a fresh configuration folder
// and mail root per test with the settings they read reset, the maintenance
// log captured, record files written byte for byte (scrambled exactly as the
// server stores them, without going through the code under test), and the
// hex-dump form in which the reviewed record fixtures are kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/FileTestSupport.h"
#include "support/HexDump.h"
#include "accounts/AccountRecord.h"
#include "accounts/AccountsLog.h"
#include "accounts/DomainUnit.h"
#include "accounts/PatternUnit.h"
#include "runtime/StructureUnit.h"

namespace corvane::testing {

// Lines of one log, in order; the tag gives each log its own store.
template <typename Tag>
class TLinesCapture {
public:
    static std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(Mutex());
        return Store();
    }
    static void Clear() {
        std::lock_guard<std::mutex> lock(Mutex());
        Store().clear();
    }
    static void Hook(std::string_view Source, std::string_view Text) {
        std::lock_guard<std::mutex> lock(Mutex());
        Store().push_back(std::string(Source) + ": " + std::string(Text));
    }
    static std::string Joined() {
        std::string all;
        for (const std::string& line : Lines()) all += line + "\n";
        return all;
    }

private:
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Store() {
        static std::vector<std::string> s;
        return s;
    }
};

// Lines of the maintenance log.
using TLogCapture = TLinesCapture<struct TMaintenanceLogTag>;

class AccountsTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        SavedConfig = GetConfigPath();
        SavedSettings = std::make_unique<TmailStructure>(MailSettings());
        SetConfigPath(InsideDir + "\\");
        TmailStructure& s = MailSettings();
        s.MailRoot = InsideDir + "\\mail\\";
        s.EncryptPasswords = 0;
        s.AccountStorageMode = 0;
        s.SubAddressSeparator = 0;
        s.PathStyle = psBackslash;
        ClearDomainTable();
        SetIPLiteralDomains(false);
        ClearPatternCache();
        TLogCapture::Clear();
        SetMaintenanceLogHook(TLogCapture::Hook);
    }
    void TearDown() override {
        SetMaintenanceLogHook(nullptr);
        ClearPatternCache();
        ClearDomainTable();
        MailSettings() = *SavedSettings;
        SetConfigPath(SavedConfig);
        TempFolderTest::TearDown();
    }

    // Installs a table of Names (bind flags from Binds when given).
    static void InstallDomains(const std::vector<std::string>& Names, const std::vector<bool>& Binds = {},
                               std::vector<std::vector<int32_t>> Groups = {}, bool Subdomains = false) {
        TDomainTableSource source;
        for (size_t i = 0; i < Names.size(); ++i) {
            TDomainTableEntry e{};
            e.Name = Names[i];
            e.Bind = i < Binds.size() && Binds[i];
            source.Entries.push_back(e);
        }
        source.AliasGroupOfDomain.assign(Names.size(), -1);
        for (size_t g = 0; g < Groups.size(); ++g)
            for (int32_t m : Groups[g]) source.AliasGroupOfDomain[m] = static_cast<int32_t>(g);
        source.AliasGroups = std::move(Groups);
        source.SubdomainsActive = Subdomains;
        InstallDomainTable(std::move(source));
    }

    std::string SavedConfig;
    std::unique_ptr<TmailStructure> SavedSettings;
};

// A zeroed record of kind Attribute with the given Alias list.
inline TUserSetting MakeRecord(uint8_t Attribute, const std::string& Aliases) {
    TUserSetting r;
    std::memset(&r, 0, sizeof r);
    r.Attribute = Attribute;
    r.Alias = Aliases;
    return r;
}

// A user record with a plain password.
inline TUserSetting MakeUser(const std::string& Aliases, const std::string& Password = {}) {
    TUserSetting r = MakeRecord(aaUser, Aliases);
    r.Password = Password;
    return r;
}

// The stored image of records: each scrambled from position 0, back to back,
// passwords as given (already in their stored form).
inline std::string StoredRecords(const std::vector<TUserSetting>& Records) {
    std::string data;
    for (TUserSetting r : Records) {
        ScrambleConfigRecord(&r, UserSettingSize, 0);
        data.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    return data;
}

// ---- Stored layouts ----

// One field: where the file holds it, and where the structure puts it.
template <class TRecord>
struct TLayoutRow {
    const char* Name;
    size_t Offset;
    size_t Width;
    std::function<std::pair<void*, size_t>(TRecord&)> Field;
};

#define LAYOUT_ROW(Field, Offset, Width)                                                                     \
    {#Field, Offset, Width, [](TRecord& r) -> std::pair<void*, size_t> { return {&r.Field, sizeof r.Field}; }}

// Both ways: bytes written through the field land at the file offset and
// nowhere else, and bytes placed at the file offset read back through it.
template <class TRecord>
inline void CheckLayout(const std::vector<TLayoutRow<TRecord>>& Rows) {
    auto record = std::make_unique<TRecord>();
    auto* raw = reinterpret_cast<uint8_t*>(record.get());
    for (const auto& row : Rows) {
        SCOPED_TRACE(row.Name);
        std::memset(raw, 0, sizeof(TRecord));
        auto [field, size] = row.Field(*record);
        ASSERT_EQ(size, row.Width);
        std::memset(field, 0xA5, size);
        for (size_t i = 0; i < sizeof(TRecord); ++i) {
            const bool inside = i >= row.Offset && i < row.Offset + row.Width;
            ASSERT_EQ(raw[i], inside ? 0xA5 : 0x00) << "byte " << i;
        }
        std::memset(raw, 0, sizeof(TRecord));
        for (size_t i = 0; i < row.Width; ++i) raw[row.Offset + i] = static_cast<uint8_t>(i * 7 + 1);
        const auto* bytes = static_cast<const uint8_t*>(field);
        for (size_t i = 0; i < row.Width; ++i) ASSERT_EQ(bytes[i], static_cast<uint8_t>(i * 7 + 1)) << "byte " << i;
    }
}

inline std::string ReadTestData(const std::string& Name) {
    std::ifstream in(std::string(CORVANE_TEST_DATA) + "/" + Name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace corvane::testing
