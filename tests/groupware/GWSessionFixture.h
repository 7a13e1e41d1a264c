#pragma once
// The fixture of the session and session-transaction tests: a configuration
// folder of the test's own with the domain example.com, the groupware
// database (an SQLite file there, or a MariaDB database of its own) with
// the groupware schema, the super user "gwadmin", and no hooks installed.
// Settings (the record and the shared block), the domain table and every hook are put back afterwards, and
// sessions the test left in the table are logged out.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "accounts/DomainUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWTransactions.h"
#include "groupware/GroupwareSchema.h"
#include "lib/AnsiStrings.h"
#include "lib/URLCoding.h"
#include "platform/Paths.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBInterface.h"
#include "runtime/DBTestServers.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "support/TempFolder.h"

namespace corvane::testing {

enum class TGWBackend { SQLite, MariaDB };

inline std::string GWBackendName(const ::testing::TestParamInfo<TGWBackend>& Info) {
    return Info.param == TGWBackend::SQLite ? "SQLite" : "MariaDB";
}

class TGWSessionFixture {
protected:
    void SetUpDatabase(TGWBackend Backend) {
        ASSERT_FALSE(Dir.Path().empty());
        FSaved = std::make_unique<TmailStructure>(MailSettings());
        FSavedShared = SharedSettings();
        FSavedConfig = GetConfigPath();
        CloseDBQueryPool();
        ResetGroupwareDBType();
        ResetHooks();
        const std::string inside = FromOsPath(Dir.Path());
        SetConfigPath(inside + "\\");
        TmailStructure& s = MailSettings();
        s.LogPath = inside + "\\logs\\";
        s.MailRoot = inside + "\\mail\\";
        s.GroupwareMode = 0;
        s.GroupwareConnectionString = "calendar\\groupware.db;;;;7;3";
        s.GroupwareQueryPoolSize = 8;
        s.GroupwareSuperUser = "gwadmin";
        s.GroupwareSuperUserPassword = "Gw-S3cret";
        TDomainTableSource source;
        TDomainTableEntry e{};
        e.Name = "example.com";
        source.Entries.push_back(e);
        source.AliasGroupOfDomain.assign(1, -1);
        InstallDomainTable(std::move(source));
        if (Backend == TGWBackend::MariaDB) {
            ASSERT_TRUE(DBServers().Error.empty()) << DBServers().Error;
            Maria = std::make_unique<TMariaDBDatabase>();
            s.GroupwareConnectionString = Maria->ConnectionString();
        }
        TDBQuery* q = GetDefaultDBQuery();
        ASSERT_NE(q, nullptr) << GetLastDBError();
        UpdateGroupwareSchema(*q->Connection);
        ReleaseDBQuery(q);
    }
    void TearDownDatabase() {
        LogoutAll();
        ResetHooks();
        CloseDBQueryPool();
        Maria.reset();
        ResetGroupwareDBType();
        ClearDomainTable();
        if (FSaved) MailSettings() = *FSaved;
        SharedSettings() = FSavedShared;
        SetConfigPath(FSavedConfig);
    }
    static void ResetHooks() {
        SetGroupwareGroupHooks({});
        SetCreateDefaultFoldersHook(nullptr);
        SetReleaseHolidaysHook(nullptr);
        SetForgetTagsHook(nullptr);
        SetLoadTimeZoneHook(nullptr);
        SetGroupwareSwitchHooks({});
        SetGroupwareFollowUpHooks({});
        SetSessionStatementHook(nullptr);
    }
    // Ends every session still in the table.
    static void LogoutAll() {
        std::vector<std::string> ids;
        {
            TNamedLockGuard lock(0, "GWSessionFixture_1");
            THashObjectCollection* table = GWSessionTable();
            if (!table) return;
            for (TObject* o = table->FindFirst(); o; o = table->FindNext())
                ids.push_back(static_cast<TGWSessionObject*>(o)->SessionID);
        }
        for (const std::string& id : ids) LogoutUser(id);
    }
    static void Exec(const std::string& SQL) { ASSERT_TRUE(ExecDBSQL(SQL)) << SQL << "\n" << GetLastDBError(); }
    // The record lines of a SELECT, each the row's values decoded and joined by "|".
    static std::vector<std::string> Rows(const std::string& SQL) {
        std::string result;
        EXPECT_TRUE(QueryToResult(SQL, nullptr, false, result)) << SQL << "\n" << GetLastDBError();
        return ResultRows(result);
    }
    // The same of a result text.
    static std::vector<std::string> ResultRows(const std::string& Result) {
        TAnsiStringList lines;
        lines.SetText(Result);
        std::vector<std::string> rows;
        for (int32_t i = 1; i < lines.Count(); ++i) {
            std::string row;
            const std::string& line = lines[i];
            size_t start = 0, amp;
            while ((amp = line.find('&', start)) != std::string::npos) {
                if (start > 0) row += '|';
                row += URLDecode(line.substr(start, amp - start));
                start = amp + 1;
            }
            rows.push_back(row);
        }
        return rows;
    }
    // A session acting for the owner o1, jo@example.com, with nothing open.
    static TGWSessionRef OwnerSession() {
        TGWSessionRef s = CreateGWSession();
        if (s) {
            s->OwnerID = "o1";
            s->Email = "jo@example.com";
        }
        return s;
    }

    TTempFolder Dir;
    std::unique_ptr<TMariaDBDatabase> Maria;

private:
    std::unique_ptr<TmailStructure> FSaved;
    TSharedSettings FSavedShared;
    std::string FSavedConfig;
};

} // namespace corvane::testing
