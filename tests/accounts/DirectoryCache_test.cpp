/*
 * Checks the directory cache at three levels: how a folder path splits into a root number, base
 * and last name, how names are escaped for storage and filed in a node tree, and how file and
 * folder changes alter the stored totals. The path tests run on SQLite, the move tests once on
 * SQLite and once on MariaDB. A move test builds folders and files through the cache, takes a
 * snapshot of the rows, makes one change and compares the whole table with the snapshot plus the
 * expected differences. This way a row that should have stayed as it was fails the test just like
 * a wrong sum.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "DirectoryCacheTestSupport.h"
#include "lib/StringUnit.h"

namespace corvane::testing {
namespace {

class DirectoryCachePathTest : public DirectoryCacheFixture {
protected:
    void SetUp() override {
        DirectoryCacheFixture::SetUp();
        SetUpCache(TCacheBackend::SQLite);
    }
};

TEST_F(DirectoryCachePathTest, AnalyzeFolderSplitsEveryRoot) {
    // The second folder gets id 0, which the cases below use to show that a path under it is
    // refused until it has a number.
    SetExternalDirs({{External, 11}, {InsideDir + "\\ext2\\", 0}});
    struct TCase {
        std::string Path;
        bool Archive;
        bool Ok;
        int32_t Root;
        std::string Base, Dir;
    };
    // Base and Dir keep the case of the input, while doubled separators and ".." are resolved and
    // a final backslash makes no difference. So "Dom.com\\John\\Inbox" with one separator doubled
    // still gives "Dom.com\\John\\" and "Inbox". A root itself gives two empty strings.
    const std::vector<TCase> cases = {
        {Mail, true, true, 1, "", ""},
        {Mail + "Dom.com\\John\\Inbox", true, true, 1, "Dom.com\\John\\", "Inbox"},
        {Mail + "Dom.com\\\\John\\Inbox\\", true, true, 1, "Dom.com\\John\\", "Inbox"},
        {Mail + "dom.com\\x\\..\\John\\", true, true, 1, "dom.com\\", "John"},
        {Archive + "dom.com\\", true, true, 2, "", "dom.com"},
        {Archive + "dom.com\\", false, false, 0, "", ""},
        {External + "d\\u\\", true, true, 11, "d\\", "u"},
        // An external folder without an id yet is no root.
        {InsideDir + "\\ext2\\d\\", true, false, 0, "", ""},
        {InsideDir + "\\elsewhere\\d\\", true, false, 0, "", ""},
        // ".." may not lead out of a root.
        {Mail + "..\\archive2\\", true, false, 0, "", ""},
        {"..", true, false, 0, "", ""},
        // No folder of the store has ":" in its name.
        {Mail + "dom.com\\a:\\", true, false, 0, "", ""},
    };
    for (const TCase& c : cases) {
        // The setting changes between calls, so the same archive path is root 2 in one case and no
        // root in the next.
        MailSettings().ArchiveEnabled = c.Archive;
        std::string base = "?", dir = "?";
        // Start values no case expects: a result left unwritten shows up, and a refused path has
        // to set the root to 0 itself.
        int32_t root = -5;
        EXPECT_EQ(TDirectoryCache::AnalyzeFolder(c.Path, base, root, dir), c.Ok) << c.Path;
        EXPECT_EQ(root, c.Root) << c.Path;
        // For a refused path only the return value and the root are checked; base and dir are left
        // open.
        if (!c.Ok) continue;
        EXPECT_EQ(base, c.Base) << c.Path;
        EXPECT_EQ(dir, c.Dir) << c.Path;
        // The composed path lies one level below its base, or on the same level when dir is empty,
        // as it is for a root.
        EXPECT_EQ(TDirectoryCache::GetDepth(TDirectoryNode::ComposePath(base, dir)),
                  TDirectoryCache::GetDepth(LowerCaseA(base)) + (dir.empty() ? 0 : 1));
    }
    // Composing lower-cases the path and ends it with a backslash, but two empty parts stay empty,
    // which is the path of a root's own row.
    EXPECT_EQ(TDirectoryNode::ComposePath("Dom.com\\John\\", "Inbox"), "dom.com\\john\\inbox\\");
    EXPECT_EQ(TDirectoryNode::ComposePath("", ""), "");
}

// Root lookups are repeated on one thread with changes in between, so an answer remembered from an
// earlier call would fail here.
TEST_F(DirectoryCachePathTest, AnalyzeFolderFollowsChangedRootsOnTheSameThread) {
    MailSettings().ArchiveEnabled = true;
    const std::string ext2 = InsideDir + "\\ext2\\";
    auto rootOf = [](const std::string& Path) {
        std::string base, dir;
        int32_t root = -5;
        TDirectoryCache::AnalyzeFolder(Path, base, root, dir);
        return root;
    };
    SetExternalDirs({{External, 11}, {ext2, 0}});
    EXPECT_EQ(rootOf(External + "d\\"), 11);
    EXPECT_EQ(rootOf(ext2 + "d\\"), 0);
    // The index counts from zero, so 1 is ext2. Its id goes from 0 to 12 and the path that was
    // refused just above is now accepted.
    SetExternalDirId(1, 12);
    EXPECT_EQ(rootOf(ext2 + "d\\"), 12);
    // The way back from a root number has to follow the change too; the result has no final
    // backslash.
    EXPECT_EQ(TDirectoryCache::ComposeFolder("d\\", 12, "u"), ext2 + "d\\u");
    // The new list replaces the old one as a whole: External is no longer a root, and ext2 answers
    // with 13 instead of 12.
    SetExternalDirs({{ext2, 13}});
    EXPECT_EQ(rootOf(External + "d\\"), 0);
    EXPECT_EQ(rootOf(ext2 + "d\\"), 13);
    EXPECT_EQ(rootOf(Archive + "d\\"), 2);
    // Number 2 goes with the archive to its new place, and the old place stops being a root.
    SetArchivePath(InsideDir + "\\archive2\\");
    EXPECT_EQ(rootOf(Archive + "d\\"), 0);
    EXPECT_EQ(rootOf(InsideDir + "\\archive2\\d\\"), 2);
    EXPECT_EQ(TDirectoryCache::ComposeFolder("", 2, "d"), InsideDir + "\\archive2\\d");
}

// "=", "?", control characters and 8-bit bytes are stored as "=" and two lower-case hex digits, so
// a tab becomes "=09". The backslash stays as it is. "=" has to be escaped itself, or a name that
// really contains "=3d" could not be told from an escaped "=".
TEST_F(DirectoryCachePathTest, StoredFormRoundTrips) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"dom.com\\john\\", "dom.com\\john\\"},
        {"a=b\\", "a=3db\\"},
        {"what?\\", "what=3f\\"},
        {"caf\xe9\\", "caf=e9\\"},
        {std::string("tab\there\\"), "tab=09here\\"},
        {"", ""},
    };
    for (const auto& [text, stored] : cases) {
        EXPECT_EQ(EncodeStoredPath(text), stored);
        EXPECT_EQ(DecodeStoredPath(EncodeStoredPath(text)), text);
    }
}

TEST_F(DirectoryCachePathTest, NodeAddFilesRowsAndKeepsFirstNumbers) {
    TDirectoryNode node("");
    // The missing parent "a" is created on the way as a placeholder, with Real false; only "b" has
    // a row of its own. The name keeps its capital although it is found as "b".
    EXPECT_TRUE(node.Add("a\\b\\", "B", 1, 2, 3, 4, 3));
    TDirectoryNode* a = node.FindChild("a");
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->Real);
    TDirectoryNode* b = a->FindChild("b");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->Real);
    EXPECT_EQ(b->Name, "B");
    EXPECT_EQ(b->ChildSize, 3);
    // Adding the same folder again succeeds but changes nothing: OwnSize stays 1 and does not
    // become 9.
    EXPECT_TRUE(node.Add("a\\b\\", "B", 9, 9, 9, 9, 1));
    EXPECT_EQ(b->OwnSize, 1);
    // A path without a backslash at its end is refused.
    EXPECT_FALSE(node.Add("nobackslash", "x", 0, 0, 0, 0, 0));
    EXPECT_EQ(node.GetChildNode("a\\b\\", "b"), b);
    // The dot path names the node the search starts from; an unknown folder gives null.
    EXPECT_EQ(node.GetChildNode(".\\", "."), &node);
    EXPECT_EQ(node.GetChildNode("a\\c\\", "c"), nullptr);
}

// ---- The worked moves ----

class DirectoryCacheMoveTest : public DirectoryCacheFixture, public ::testing::WithParamInterface<TCacheBackend> {
protected:
    void SetUp() override {
        DirectoryCacheFixture::SetUp();
        SetUpCache(GetParam());
    }
};

TEST_P(DirectoryCacheMoveTest, WorkedMovesChangeExactlyTheirRows) {
    // The expected change of one row. Own values cover the files directly in the folder, child
    // values those in the folders below it. A row not listed has to stay the same.
    struct TDelta {
        int32_t Root;
        std::string Path;
        int64_t OwnSize, OwnCount, ChildSize, ChildCount;
    };
    struct TCase {
        const char* Name;
        // The cache is passed in because each round creates a new one after this list has been
        // built.
        std::function<void(TDirectoryCache&, const std::string& Mail, const std::string& Ext)> Change;
        std::vector<TDelta> Deltas;
    };
    // Files in this folder are not counted in any row, so a move across its border acts like an
    // add or a delete.
    const std::string hole = "dom.com\\~webmail\\~upload\\";
    const std::vector<TCase> cases = {
        {"common parent",
         [](TDirectoryCache& c, const std::string& m, const std::string&) {
             // Both folders lie under "a", so its child sum changes by -100 + 100 = 0 and no row
             // above needs an update.
             EXPECT_TRUE(c.MoveFile(m + "dom.com\\a\\x\\f", m + "dom.com\\a\\y\\f", 100, false, 0));
         },
         {{1, "dom.com\\a\\x\\", -100, -1, 0, 0}, {1, "dom.com\\a\\y\\", 100, 1, 0, 0}}},
        {"replaced file",
         [](TDirectoryCache& c, const std::string& m, const std::string&) {
             // The replaced 30 bytes go away: "y" gains 100 - 30 = 70 with its count unchanged,
             // and the rows above lose 30 and one file.
             EXPECT_TRUE(c.MoveFile(m + "dom.com\\a\\x\\f", m + "dom.com\\a\\y\\m", 100, true, 30));
         },
         {{1, "dom.com\\a\\x\\", -100, -1, 0, 0},
          {1, "dom.com\\a\\y\\", 70, 0, 0, 0},
          {1, "dom.com\\a\\", 0, 0, -30, -1},
          {1, "dom.com\\", 0, 0, -30, -1},
          {1, "", 0, 0, -30, -1}}},
        {"into a subfolder",
         [](TDirectoryCache& c, const std::string& m, const std::string&) {
             // The file stays below "dom.com", so only "a" shifts 50 from own to child and the
             // rows above keep their sums.
             EXPECT_TRUE(c.MoveFile(m + "dom.com\\a\\g", m + "dom.com\\a\\b\\g", 50, false, 0));
         },
         {{1, "dom.com\\a\\", -50, -1, 50, 1}, {1, "dom.com\\a\\b\\", 50, 1, 0, 0}}},
        {"out of a subfolder",
         [](TDirectoryCache& c, const std::string& m, const std::string&) {
             // "dom.com" turns 100 from child into own; the root row sees the same total and is
             // not touched.
             EXPECT_TRUE(c.MoveFile(m + "dom.com\\a\\x\\f", m + "dom.com\\f", 100, false, 0));
         },
         {{1, "dom.com\\a\\x\\", -100, -1, 0, 0},
          {1, "dom.com\\a\\", 0, 0, -100, -1},
          {1, "dom.com\\", 100, 1, -100, -1}}},
        {"from a hole",
         [hole](TDirectoryCache& c, const std::string& m, const std::string&) {
             EXPECT_TRUE(c.MoveFile(m + hole + "up", m + "dom.com\\a\\x\\up", 40, false, 0));
         },
         {{1, "dom.com\\a\\x\\", 40, 1, 0, 0},
          {1, "dom.com\\a\\", 0, 0, 40, 1},
          {1, "dom.com\\", 0, 0, 40, 1},
          {1, "", 0, 0, 40, 1}}},
        {"into a hole",
         [hole](TDirectoryCache& c, const std::string& m, const std::string&) {
             EXPECT_TRUE(c.MoveFile(m + "dom.com\\a\\x\\f", m + hole + "f", 100, false, 0));
         },
         {{1, "dom.com\\a\\x\\", -100, -1, 0, 0},
          {1, "dom.com\\a\\", 0, 0, -100, -1},
          {1, "dom.com\\", 0, 0, -100, -1},
          {1, "", 0, 0, -100, -1}}},
        {"out of the store",
         [this](TDirectoryCache& c, const std::string& m, const std::string&) {
             // A target outside all roots is no error: the call returns true and only the source
             // side is booked.
             EXPECT_TRUE(c.MoveFile(m + "dom.com\\a\\x\\f", InsideDir + "\\outside\\f", 100, false, 0));
         },
         {{1, "dom.com\\a\\x\\", -100, -1, 0, 0},
          {1, "dom.com\\a\\", 0, 0, -100, -1},
          {1, "dom.com\\", 0, 0, -100, -1},
          {1, "", 0, 0, -100, -1}}},
        {"into the store over a file",
         [this](TDirectoryCache& c, const std::string& m, const std::string&) {
             // The rows gain 60 - 30 = 30, but no count, as one file takes the place of another.
             EXPECT_TRUE(c.MoveFile(InsideDir + "\\outside\\m", m + "dom.com\\a\\y\\m", 60, true, 30));
         },
         {{1, "dom.com\\a\\y\\", 30, 0, 0, 0},
          {1, "dom.com\\a\\", 0, 0, 30, 0},
          {1, "dom.com\\", 0, 0, 30, 0},
          {1, "", 0, 0, 30, 0}}},
        {"between holes",
         [hole](TDirectoryCache& c, const std::string& m, const std::string&) {
             EXPECT_TRUE(c.MoveFile(m + hole + "a", m + "other.com\\~webmail\\~upload\\a", 5, false, 0));
         },
         {}},
        {"to another root",
         [](TDirectoryCache& c, const std::string& m, const std::string& e) {
             // The two roots share no row, so the change runs up to the top row on each side.
             EXPECT_TRUE(c.MoveFile(m + "dom.com\\a\\x\\f", e + "e\\f", 100, false, 0));
         },
         {{1, "dom.com\\a\\x\\", -100, -1, 0, 0},
          {1, "dom.com\\a\\", 0, 0, -100, -1},
          {1, "dom.com\\", 0, 0, -100, -1},
          {1, "", 0, 0, -100, -1},
          {11, "e\\", 100, 1, 0, 0},
          {11, "", 0, 0, 100, 1}}},
        {"rename in place",
         [](TDirectoryCache& c, const std::string& m, const std::string&) {
             EXPECT_TRUE(c.MoveFile(m + "dom.com\\a\\x\\f", m + "dom.com\\a\\x\\g", 100, false, 0));
             // The names differ only in case, and rows are keyed by the lower-case path, so source
             // and target are the same folder.
             EXPECT_TRUE(c.MoveFile(m + "dom.com\\a\\x\\f", m + "DOM.com\\a\\x\\F", 100, false, 0));
         },
         {}},
        {"several files, one replacing",
         [](TDirectoryCache& c, const std::string& m, const std::string&) {
             EXPECT_TRUE(c.MoveFiles({m + "dom.com\\a\\x\\f", m + "dom.com\\a\\g"}, m + "dom.com\\a\\y\\",
                                     {TDirCacheFileInfo("f", 100, false, 0), TDirCacheFileInfo("m", 50, true, 30)}));
         },
         {{1, "dom.com\\a\\x\\", -100, -1, 0, 0},
          {1, "dom.com\\a\\", -50, -1, 50, 1},
          {1, "dom.com\\a\\y\\", 150, 2, 0, 0}}},
        {"lists of different lengths",
         [](TDirectoryCache& c, const std::string& m, const std::string&) {
             // One source without any file info is refused before a row changes.
             EXPECT_FALSE(c.MoveFiles({m + "dom.com\\a\\x\\f"}, m + "dom.com\\a\\y\\", {}));
         },
         {}},
        {"replace without a size change",
         [](TDirectoryCache& c, const std::string& m, const std::string&) {
             // With true as the last argument the file counts as already there, so the number of
             // files stays the same and a size of 0 leaves nothing to write.
             EXPECT_TRUE(c.AddFile(m + "dom.com\\a\\x\\f", 0, true));
         },
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new object keeps state held in memory from reaching the next case. The rows live in
        // the database and outlast it, so they are deleted as well, before the roots are prepared
        // again.
        Cache = std::make_unique<TDirectoryCache>();
        ASSERT_TRUE(Cache->EnsureDatabase());
        ASSERT_TRUE(RunOn(Conn, "DELETE FROM DirectoryCache"));
        PrepareRoots();
        AddFolders(Mail, "dom.com\\a\\x\\");
        AddFolders(Mail, "dom.com\\a\\y\\");
        AddFolders(Mail, "dom.com\\a\\b\\");
        AddFolders(External, "e\\");
        ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\a\\x\\f", 100, false));
        ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\a\\y\\m", 30, false));
        ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\a\\g", 50, false));
        ASSERT_TRUE(Cache->AddFile(Mail + hole + "up", 40, false));
        const TCacheRows before = Rows();
        // 100 + 30 + 50 = 180 in three files; the 40 bytes of "up" are left out. A wrong start
        // would make the differences below meaningless.
        ASSERT_EQ(before.at({1, ""}), (TCacheRow{0, 0, 180, 3, 0}));
        c.Change(*Cache, Mail, External);
        TCacheRows expected = before;
        for (const TDelta& d : c.Deltas) {
            // Throws if the row is not in the snapshot, so a case can only list folders created
            // above.
            TCacheRow& r = expected.at({d.Root, d.Path});
            r.OwnSize += d.OwnSize;
            r.OwnCount += d.OwnCount;
            r.ChildSize += d.ChildSize;
            r.ChildCount += d.ChildCount;
        }
        EXPECT_EQ(Rows(), expected);
    }
}

// Folder names that are stored quoted ("=", "?", 8-bit) or that are
// wildcards of a LIKE ("_", "%"): a folder-level change touches its own
// subtree only, never a sibling the wildcard would match, and the names
// read back as given.
TEST_P(DirectoryCacheMoveTest, QuotedAndWildcardNamesChangeOnlyTheirSubtree) {
    PrepareRoots();
    // As a LIKE pattern "a_b" also matches "axb", and "a%b" matches "azzb" too. "x=y" is stored as
    // "x=3dy", which is the plain name of the last entry, so mixing up plain and stored form would
    // hit the wrong folder.
    const std::vector<std::string> names = {"a_b", "axb", "a%b", "azzb", "x=y", "q?\xe9", "x=3dy"};
    for (const std::string& n : names) {
        AddFolders(Mail, "dom.com\\" + n + "\\sub\\");
        ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\" + n + "\\sub\\f", 10, false));
    }
    ASSERT_EQ(Row(1, "dom.com\\"), (TCacheRow{0, 0, 70, 7, 0}));
    // Deleted, moved and copied: each only its own rows.
    EXPECT_TRUE(Cache->DeleteDirectory(Mail + "dom.com\\a_b\\"));
    // With these flags the source rows are gone afterwards, so the copy acts as a move and the sum
    // of "dom.com" stays the same.
    EXPECT_TRUE(Cache->CopyDirectory(Mail + "dom.com\\a%b\\", Mail + "dom.com\\moved\\", true, true));
    EXPECT_TRUE(Cache->DeleteDirectory(Mail + "dom.com\\x=y\\"));
    const TCacheRows rows = Rows();
    EXPECT_EQ(rows.count({1, "dom.com\\a_b\\sub\\"}), 0u);
    EXPECT_EQ(rows.count({1, "dom.com\\a%b\\sub\\"}), 0u);
    EXPECT_EQ(rows.count({1, "dom.com\\x=y\\sub\\"}), 0u);
    for (const char* kept : {"axb", "azzb", "x=3dy", "q?\xe9"})
        EXPECT_EQ(rows.at({1, std::string("dom.com\\") + kept + "\\sub\\"}), (TCacheRow{10, 1, 0, 0, 0})) << kept;
    EXPECT_EQ(rows.at({1, "dom.com\\moved\\sub\\"}), (TCacheRow{10, 1, 0, 0, 0}));
    // Seven folders of 10 bytes less the two deleted ones leave 50; the moved one still counts.
    EXPECT_EQ(rows.at({1, "dom.com\\"}), (TCacheRow{0, 0, 50, 5, 0}));
    EXPECT_EQ(rows.at({1, ""}), (TCacheRow{0, 0, 50, 5, 0}));
    // The tree reads the names back as they were given.
    TDirectoryTree* t = Cache->GetDirectoryTree(Mail + "dom.com\\");
    ASSERT_NE(t, nullptr);
    for (const char* n : {"axb", "x=3dy", "q?\xe9", "moved"}) {
        const TDirectoryNode* node = t->BaseNode->FindChild(n);
        ASSERT_NE(node, nullptr) << n;
        EXPECT_EQ(node->Name, n);
        // The file lies in "sub", so its 10 bytes show up as child size here.
        EXPECT_EQ(node->ChildSize, 10) << n;
    }
    // The tree is given back through the cache class; its nodes must not be used after this.
    TDirectoryCache::ReleaseDirectoryTree(t);
}

// Runs each move test once per backend, and both have to end with the same rows.
INSTANTIATE_TEST_SUITE_P(Backends, DirectoryCacheMoveTest,
                         ::testing::Values(TCacheBackend::SQLite, TCacheBackend::MariaDB), CacheBackendName);

} // namespace
} // namespace corvane::testing
