#pragma once
// Ground of the folder-size cache tests: a mail root, an archive root and an
// external root in the test's folder, a cache database of the test's own
// (an SQLite file, or a MariaDB database the tests start), a cache object of
// the test's own, and the rows of DirectoryCache read back outside the cache.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "AccountsTestSupport.h"
#include "DBTestServers.h"
#include "accounts/DirectoryCache.h"
#include "accounts/IMAPUpdateQueue.h"
#include "accounts/MailStoreHelpers.h"
#include "runtime/DBQueryCache.h"

namespace corvane::testing {

enum class TCacheBackend { SQLite, MariaDB };

inline std::string CacheBackendName(const ::testing::TestParamInfo<TCacheBackend>& Info) {
    return Info.param == TCacheBackend::SQLite ? "SQLite" : "MariaDB";
}

// One row of DirectoryCache as stored.
struct TCacheRow {
    int64_t OwnSize = 0, OwnCount = 0, ChildSize = 0, ChildCount = 0;
    int32_t Flags = 0;
    bool operator==(const TCacheRow& B) const {
        return std::tie(OwnSize, OwnCount, ChildSize, ChildCount, Flags) ==
               std::tie(B.OwnSize, B.OwnCount, B.ChildSize, B.ChildCount, B.Flags);
    }
};
inline std::ostream& operator<<(std::ostream& Out, const TCacheRow& R) {
    return Out << "own " << R.OwnSize << "/" << R.OwnCount << " children " << R.ChildSize << "/" << R.ChildCount
               << " flags " << R.Flags;
}
// Rows by root id and decoded search_path.
using TCacheRows = std::map<std::pair<int32_t, std::string>, TCacheRow>;

// Runs SQL on a connection of its own; False on failure.
inline bool RunOn(const std::string& Conn, const std::string& SQL) {
    TDBQuery* q = TDBQueryCache::GetQueryWithoutCache(GetInstallPath(), Conn);
    if (!q) return false;
    q->SQLTypesProcessing = true;
    std::string text = SQL;
    // Firebird keeps stored paths in ASCII columns, as the cache makes them.
    if (q->Connection->DBType == dbtFireBird)
        for (size_t p; (p = text.find("%ASCII%")) != std::string::npos;) text.replace(p, 7, "CHARACTER SET ASCII");
    const bool ok = TDBQueryCache::GeneralProcessQuery(text, *q, false);
    TDBQueryCache::CloseQueryWithoutCache(q);
    return ok;
}

// Rows of a SELECT as lists of texts, by column name.
inline std::vector<std::map<std::string, std::string>> SelectOn(const std::string& Conn, const std::string& SQL,
                                                                const std::vector<std::string>& Columns) {
    std::vector<std::map<std::string, std::string>> out;
    TDBQuery* q = TDBQueryCache::GetQueryWithoutCache(GetInstallPath(), Conn);
    if (!q) return out;
    q->SQL().SetText(SQL);
    try {
        q->Open();
        while (!q->Eof()) {
            std::map<std::string, std::string> row;
            for (const std::string& c : Columns) row[c] = q->FieldByName(c).AsString();
            out.push_back(row);
            q->Next();
        }
        q->Close();
    } catch (const std::exception&) {
        out.clear();
        out.push_back({{"error", "error"}});
    }
    TDBQueryCache::CloseQueryWithoutCache(q);
    return out;
}

inline TCacheRows ReadCacheRows(const std::string& Conn) {
    TCacheRows rows;
    for (auto& r : SelectOn(Conn, "SELECT * FROM DirectoryCache",
                            {"root_id", "search_path", "ownsize", "owncount", "childrensize", "childrencount",
                             "flags"})) {
        TCacheRow row;
        row.OwnSize = std::stoll(r["ownsize"]);
        row.OwnCount = std::stoll(r["owncount"]);
        row.ChildSize = std::stoll(r["childrensize"]);
        row.ChildCount = std::stoll(r["childrencount"]);
        row.Flags = r["flags"].empty() ? 0 : std::stoi(r["flags"]);
        rows[{std::stoi(r["root_id"]), DecodeStoredPath(r["search_path"])}] = row;
    }
    return rows;
}

class DirectoryCacheFixture : public AccountsTest {
protected:
    void SetUpCache(TCacheBackend Backend) {
        Mail = InsideDir + "\\mail\\";
        Archive = InsideDir + "\\archive\\";
        External = InsideDir + "\\ext\\";
        MailSettings().MailRoot = Mail;
        MailSettings().ArchiveEnabled = 1;
        SetArchivePath(Archive);
        SetExternalDirs({{External, 0}});
        if (Backend == TCacheBackend::MariaDB) {
            MariaDB = std::make_unique<TMariaDBDatabase>();
            Conn = MariaDB->ConnectionString();
        } else {
            Conn = InsideDir + "\\dircache.db;;;;7;3";
        }
        SetDirectoryCacheConnection(Conn);
        Cache = std::make_unique<TDirectoryCache>();
    }
    void TearDown() override {
        // Waves and tracked changes queue folders for the IMAP service: the
        // queue's thread ends here, its writes done while the folders are
        // still there, so that no later test finds it running.
        StopIMAPUpdateQueue();
        // Tracked changes reach the process's own cache, which outlives the
        // test: what it still holds queued is written into this test's
        // database now, not into the next test's.
        // A flush that cannot write keeps its rows queued: that is this
        // test's failure, not a silent gift to the next test.
        if (TDirectoryCache* shared = DirectoryCache()) {
            for (int i = 0; i < 1000 && !shared->WriteCacheEmpty(); ++i) shared->FlushQueues();
            EXPECT_TRUE(shared->WriteCacheEmpty()) << "the process's folder-size cache kept changes it could not write";
        }
        Cache.reset();
        SetDirectoryCacheConnection("");
        SetDirectoryCacheClock(nullptr);
        SetExternalDirs({});
        SetArchivePath("");
        MariaDB.reset();
        AccountsTest::TearDown();
    }
    // The cache's tables made and the root rows of the three roots stored.
    void PrepareRoots() {
        ASSERT_TRUE(Cache->EnsureDatabase());
        ASSERT_TRUE(Cache->AddDirectory(Mail, 0));
        ASSERT_TRUE(Cache->AddDirectory(Archive, 0));
        ASSERT_TRUE(Cache->AddDirectory(External, 0));
    }
    // Adds the folders of a relative path below Root, parents first.
    void AddFolders(const std::string& Root, const std::string& Rel) {
        std::string cur = Root;
        std::string part;
        for (char c : Rel) {
            part += c;
            if (c == '\\') {
                cur += part;
                part.clear();
                ASSERT_TRUE(Cache->AddDirectory(cur, 0)) << cur;
            }
        }
    }
    TCacheRows Rows() {
        Cache->FlushQueues();
        return ReadCacheRows(Conn);
    }
    TCacheRow Row(int32_t Root, const std::string& Path) {
        const TCacheRows rows = Rows();
        auto it = rows.find({Root, Path});
        return it == rows.end() ? TCacheRow{-1, -1, -1, -1, -1} : it->second;
    }

    std::string Mail, Archive, External, Conn;
    std::unique_ptr<TMariaDBDatabase> MariaDB;
    std::unique_ptr<TDirectoryCache> Cache;
};

} // namespace corvane::testing
