// Proposing external folders: the mailbox paths of users stored outside the
// mail store (from the record files or the accounts' database), the folders
// proposed for them, and the paths such folders already cover.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "DirectoryCacheTestSupport.h"
#include "accounts/DomainConfig.h"
#include "lib/AnsiStrings.h"

namespace corvane::testing {
namespace {

using L = std::vector<std::string>;

void Fill(TAnsiStringList& List, const L& Lines) {
    for (const std::string& s : Lines) List.Add(s);
}

L Lines(const TAnsiStringList& List) {
    L out;
    for (int32_t i = 0; i < List.Count(); ++i) out.push_back(List[i]);
    return out;
}

TEST(ExternalDirsTest, SuggestsTheGrandparentOfEachPathOnceInOrder) {
    struct TCase {
        L Paths, ExtDirs;
    } cases[] = {
        {{"D:\\store2\\dom.com\\john\\"}, {"D:\\store2\\"}},
        // The same folder in another case is proposed once; the list is sorted.
        {{"E:\\x\\dom.com\\ann\\", "D:\\store2\\dom.com\\john\\", "d:\\STORE2\\other.com\\bob\\"},
         {"D:\\store2\\", "E:\\x\\"}},
        // Without a closing backslash the last component is still the mailbox.
        {{"\\srv\\mail\\dom\\john"}, {"\\srv\\mail\\"}},
        // Paths too short to have a grandparent propose nothing.
        {{"D:\\john\\", "john", "", "\\a\\"}, {}},
        {{}, {}},
    };
    for (const TCase& c : cases) {
        TAnsiStringList list, ext;
        Fill(list, c.Paths);
        ext.Add("left over");
        TDirectoryCache::SuggestExternalDirs(list, ext);
        EXPECT_EQ(Lines(ext), c.ExtDirs) << (c.Paths.empty() ? "" : c.Paths[0]);
        EXPECT_TRUE(ext.Sorted());
        EXPECT_EQ(Lines(list), c.Paths);
    }
}

TEST(ExternalDirsTest, FilterRemovesPathsUnderAnExternalFolder) {
    struct TCase {
        L Paths, ExtDirs, Kept;
    } cases[] = {
        {{"D:\\store2\\dom.com\\john\\", "E:\\x\\dom.com\\ann\\"}, {"D:\\store2\\"}, {"E:\\x\\dom.com\\ann\\"}},
        // Neighbours removed one after the other, case ignored, order kept;
        // a folder whose name only begins like the external one stays.
        {{"d:\\STORE2\\a\\b\\", "D:\\store2\\c\\d\\", "D:\\store22\\a\\b\\", "F:\\y\\z\\", "E:\\x\\q\\r\\"},
         {"E:\\x\\", "D:\\store2\\"},
         {"D:\\store22\\a\\b\\", "F:\\y\\z\\"}},
        {{"D:\\store2\\a\\b\\"}, {}, {"D:\\store2\\a\\b\\"}},
        {{}, {"D:\\store2\\"}, {}},
    };
    for (const TCase& c : cases) {
        TAnsiStringList list, ext;
        Fill(list, c.Paths);
        Fill(ext, c.ExtDirs);
        TDirectoryCache::FilterUserPaths(list, ext);
        EXPECT_EQ(Lines(list), c.Kept);
    }
}

class AnalyzeUserPathsTest : public DirectoryCacheFixture {
protected:
    void SetUp() override {
        DirectoryCacheFixture::SetUp();
        SetUpCache(TCacheBackend::SQLite);
        Outside = InsideDir + "\\store2\\";
        Sync.Progres.Percentage = 55;
        Sync.Progres.TotalFiles = 77;
        Sync.Progres.TotalDirs = 9;
    }
    void TearDown() override {
        SetAccountsDBConnection("");
        DirectoryCacheFixture::TearDown();
    }
    void PutDomain(const std::string& Name) {
        TDomainConfig c;
        std::memset(&c, 0, sizeof c);
        ScrambleConfigRecord(&c, sizeof c, 0);
        Put(Name + "/domain.cfg", std::string(reinterpret_cast<const char*>(&c), sizeof c));
    }
    static TUserSetting UserAt(const std::string& Alias, const std::string& Path) {
        TUserSetting r = MakeUser(Alias);
        r.MailBoxPath = Path;
        return r;
    }
    L Analyze(bool WithSync) {
        Cache->SetWaveSynchronizer(WithSync ? &Sync : nullptr);
        TAnsiStringList list;
        list.Add("kept");
        Cache->AnalyzeUserPaths(list);
        Cache->SetWaveSynchronizer(nullptr);
        L out = Lines(list);
        EXPECT_FALSE(out.empty());
        if (!out.empty()) {
            EXPECT_EQ(out[0], "kept");
            out.erase(out.begin());
        }
        return out;
    }

    std::string Outside;
    TWaveSynchronizer Sync;
};

TEST_F(AnalyzeUserPathsTest, RecordFilesGiveUsersStoredOutsideTheStore) {
    InstallDomains({"a.com", "b.com", "c.com"});
    PutDomain("a.com");
    PutDomain("b.com");
    PutDomain("c.com");
    // A group's record holds other data where a user keeps its path.
    TUserSetting group = MakeRecord(aaGroup, "[staff]");
    group.MailBoxPath = Outside + "a.com\\staff\\";
    Put("a.com/users.cfg", StoredRecords({UserAt("john", Outside + "a.com\\john\\"),
                                          UserAt("rel", "a.com\\rel\\"), group,
                                          UserAt("in", Mail + "a.com\\in\\"),
                                          UserAt("ext", External + "a.com\\ext\\"),
                                          UserAt("arch", Archive + "a.com\\arch\\"), MakeUser("none")}));
    Put("b.com/users.cfg", StoredRecords({UserAt("ann", "/srv/b.com/ann/")}));
    // c.com has no users.cfg: it walks empty.

    EXPECT_EQ(Analyze(true), (L{Outside + "a.com\\john\\", "/srv/b.com/ann/"}));
    Sync.Lock();
    EXPECT_EQ(Sync.Progres.Percentage, 1000);
    EXPECT_EQ(Sync.Progres.TotalDirs, 3);
    EXPECT_EQ(Sync.Progres.TotalFiles, 8);  // every record, the group's too
    Sync.Unlock();

    // Archiving off: its folder no longer counts as storage.
    MailSettings().ArchiveEnabled = 0;
    EXPECT_EQ(Analyze(false),
              (L{Outside + "a.com\\john\\", Archive + "a.com\\arch\\", "/srv/b.com/ann/"}));
}

TEST_F(AnalyzeUserPathsTest, DatabaseStorageReadsTheUsersTable) {
    const std::string accounts = InsideDir + "\\accounts.db;;;;7;3";
    ASSERT_TRUE(RunOn(accounts, "CREATE TABLE users (U_Type INTEGER, U_MailboxPath VARCHAR(255))"));
    L expected;
    std::string values;
    // 230 users (every fifth outside the store, the rest relative or inside
    // the mail root) and 20 accounts of other kinds with outside paths.
    for (int i = 0; i < 250; ++i) {
        std::string path;
        const int type = i < 230 ? 0 : 1;
        if (type == 1 || i % 5 == 0) {
            path = Outside + "d.com\\u" + std::to_string(i) + "\\";
            if (type == 0) expected.push_back(path);
        } else {
            path = i % 2 ? "d.com\\u" + std::to_string(i) + "\\" : Mail + "d.com\\u" + std::to_string(i) + "\\";
        }
        ASSERT_TRUE(RunOn(accounts, "INSERT INTO users (U_Type, U_MailboxPath) VALUES (" + std::to_string(type) +
                                        ", '" + path + "')"));
    }
    MailSettings().AccountStorageMode = 2;
    SetAccountsDBConnection(accounts);
    // Users in record files are not read in this mode.
    InstallDomains({"a.com"});
    PutDomain("a.com");
    Put("a.com/users.cfg", StoredRecords({UserAt("john", Outside + "a.com\\john\\")}));

    L got = Analyze(true);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    Sync.Lock();
    // Reported after the 200th row: 200 * 1000 / 230 = 869.6.
    EXPECT_EQ(Sync.Progres.Percentage, 870);
    EXPECT_EQ(Sync.Progres.TotalFiles, 200);
    EXPECT_EQ(Sync.Progres.TotalDirs, 0);
    Sync.Unlock();

    // No accounts' database: nothing is added, the reset still holds.
    SetAccountsDBConnection(InsideDir + "\\missing\\none.db;;;;7;3");
    EXPECT_EQ(Analyze(true), L{});
    SetAccountsDBConnection("");
    EXPECT_EQ(Analyze(true), L{});
    Sync.Lock();
    EXPECT_EQ(Sync.Progres.Percentage, 0);
    EXPECT_EQ(Sync.Progres.TotalFiles, 0);
    Sync.Unlock();
}

} // namespace
} // namespace corvane::testing
