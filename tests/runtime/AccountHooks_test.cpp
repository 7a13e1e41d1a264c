#include "runtime/AccountHooks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ConfigFolderTest.h"
#include "lib/FileUnit.h"

using namespace corvane;
using corvane::testing::TConfigFolderTest;

TEST(PathStartsWith, ComparesWithoutCaseAndWithoutASeparatorTest) {
    struct {
        const char* Prefix;
        const char* Path;
        bool Strict, DotMatchesAll, Expected;
    } cases[] = {
        {"c:\\Mail\\", "C:\\mail\\a.txt", false, false, true},
        {"c:\\mail", "c:\\mailbox\\x", false, false, true},  // no separator test
        {"c:\\mail\\", "c:\\mail\\", false, false, true},
        {"c:\\mail\\", "c:\\mail\\", true, false, false},  // strict: must be longer
        {"c:\\mail\\", "c:\\mail\\\\", true, false, false},  // doubled trailing backslash counts once
        {"c:\\mail\\", "c:\\mail\\a", true, false, true},
        {"c:\\mail\\x", "c:\\mail\\", false, false, false},
        {".", "anything", false, true, true},
        {".", ".", true, true, false},
        {".", "a", false, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathStartsWith(c.Prefix, c.Path, c.Strict, c.DotMatchesAll), c.Expected)
            << c.Prefix << " / " << c.Path;
}

TEST(ExtractParentFolder, KeepsTheLastBackslashAndIgnoresOneTrailingOne) {
    const std::pair<const char*, const char*> cases[] = {
        {"c:\\a\\b.txt", "c:\\a\\"}, {"c:\\a\\b\\", "c:\\a\\"}, {"name", ""}, {"", ""}};
    for (const auto& [path, parent] : cases) {
        std::string folder = "stale";
        ExtractParentFolder(path, folder);
        EXPECT_EQ(folder, parent) << path;
    }
}

TEST(IsGroupReference, NeedsBracketsAndALetterFirst) {
    EXPECT_TRUE(IsGroupReference("[Staff]"));
    EXPECT_TRUE(IsGroupReference("[a]"));
    for (const char* text : {"[1net]", "[]", "Staff", "[Staff", "Staff]", "[ staff]"})
        EXPECT_FALSE(IsGroupReference(text)) << text;
}

class AccountHooksTest : public TConfigFolderTest {
protected:
    void TearDown() override {
        SetDomainIndexHook(nullptr);
        SetFileSizeHook(nullptr);
        SetNewFolderHook(nullptr);
        Sizes.clear();
        NewFiles = 0;
        NewFolders.clear();
        TConfigFolderTest::TearDown();
    }
    static inline std::map<std::string, int64_t> Sizes;
    static inline int NewFiles = 0;
    static inline std::vector<std::string> NewFolders;
};

TEST_F(AccountHooksTest, LocalDomainsComeFromTheDomainTableUnlessTheAccountStoreAnswers) {
    TDomainTableEntry table[2] = {};
    table[0].Name = "example.com";
    table[1].Name = "Other.org";
    SetDomainTable(table);
    MailSettings().DomainCount = 2;
    struct {
        const char* Text;
        bool Expected;
    } cases[] = {{"example.com", true}, {"OTHER.ORG", true},       {"john@Example.COM", true},
                 {"sip:a@x.com", false}, {"nowhere.net", false},   {"", false},
                 {"john@", false}};
    for (const auto& c : cases) EXPECT_EQ(IsLocalDomain(c.Text, false), c.Expected) << c.Text;

    SetDomainIndexHook([](std::string_view Domain, bool) { return Domain == "alias.net" ? 0 : -1; });
    EXPECT_TRUE(IsLocalDomain("a@alias.net", false));
    EXPECT_FALSE(IsLocalDomain("example.com", false));
    SetDomainIndexHook([](std::string_view, bool NoFallback) { return NoFallback ? -1 : 0; });
    EXPECT_TRUE(IsLocalDomain("x.org", false));
    EXPECT_FALSE(IsLocalDomain("x.org", true));  // the flag reaches the store
}

TEST_F(AccountHooksTest, TrackedSavesReportTheSizeChangeOfEachWrite) {
    SetFileSizeHook([](std::string_view Name, int64_t Delta, bool NewFile, bool) {
        Sizes[std::string(Name)] += Delta;
        NewFiles += NewFile;
    });
    const std::string file = Config() + "sub\\f.dat";
    ASSERT_TRUE(SaveStringToFileTracked("12345", file, false, false, false, false));
    EXPECT_EQ(Sizes[file], 5);  // a new file: its length
    EXPECT_EQ(NewFiles, 1);     // and one file more
    ASSERT_TRUE(SaveStringToFileTracked("ab", file, false, /*Append=*/true, false, false));
    EXPECT_EQ(Sizes[file], 7);  // appended bytes
    ASSERT_TRUE(SaveStringToFileTracked("xyz", file, false, false, false, false));
    EXPECT_EQ(Sizes[file], 3);  // replaced: new minus old
    EXPECT_EQ(FileSizeByName(file, false), 3);
    EXPECT_EQ(NewFiles, 1);
    // An empty new file adds no bytes but one file.
    ASSERT_TRUE(SaveStringToFileTracked("", Config() + "sub\\empty.dat", false, false, false, false));
    EXPECT_EQ(NewFiles, 2);
    EXPECT_EQ(Sizes.count(Config() + "sub\\empty.dat"), 1u);
}

TEST_F(AccountHooksTest, AFailedTrackedSaveReportsNothing) {
    SetFileSizeHook([](std::string_view Name, int64_t Delta, bool, bool) { Sizes[std::string(Name)] += Delta; });
    Folder().AddFile("blocker", "x");  // a file where a folder would be needed
    EXPECT_FALSE(SaveStringToFileTracked("data", Config() + "blocker\\f.dat", false, false, false, false));
    EXPECT_TRUE(Sizes.empty());
}

TEST_F(AccountHooksTest, EnsureFolderExistsCreatesAndReportsEachMissingParent) {
    SetNewFolderHook([](std::string_view Folder, bool) { NewFolders.emplace_back(Folder); });
    Folder().AddFolder("a");
    ASSERT_TRUE(EnsureFolderExists(Config() + "a\\b\\c\\", false));
    EXPECT_TRUE(DirExistsByName(Config() + "a\\b\\c", false));
    EXPECT_EQ(NewFolders, (std::vector<std::string>{Config() + "a\\b", Config() + "a\\b\\c"}));
    NewFolders.clear();
    EXPECT_TRUE(EnsureFolderExists(Config() + "a\\b\\c", false));
    EXPECT_TRUE(NewFolders.empty());
}

// The same bytes name two folders, one read as UTF-8 and one read as ANSI:
// each call makes and reports the folder its flag names.
TEST_F(AccountHooksTest, FoldersAreMadeAndReportedInTheFormTheirFlagGives) {
    SetNewFolderHook([](std::string_view Folder, bool UTF8) {
        NewFolders.push_back(std::string(Folder) + (UTF8 ? " utf8" : " ansi"));
    });
    SetFileSizeHook([](std::string_view Name, int64_t Delta, bool, bool UTF8) {
        Sizes[std::string(Name) + (UTF8 ? " utf8" : " ansi")] += Delta;
    });
    const std::string cafe = Config() + "caf\xc3\xa9";
    ASSERT_TRUE(EnsureFolderExists(cafe + "\\x\\", true));
    EXPECT_TRUE(DirExistsByName(cafe + "\\x", true));
    EXPECT_FALSE(DirExistsByName(cafe, false));
    EXPECT_EQ(NewFolders, (std::vector<std::string>{cafe + " utf8", cafe + "\\x utf8"}));
    NewFolders.clear();
    // An ANSI name is the folder of its characters.
    ASSERT_TRUE(EnsureFolderExists(Config() + "na\xefve", false));
    EXPECT_TRUE(DirExistsByName(Config() + "na\xc3\xafve", true));
    EXPECT_EQ(NewFolders, (std::vector<std::string>{Config() + "na\xefve ansi"}));
    NewFolders.clear();
    // A tracked save with a UTF-8 name makes its folder in that form.
    const std::string file = Config() + "d\xc3\xa9j\xc3\xa0\\f.dat";
    ASSERT_TRUE(SaveStringToFileTracked("12345", file, false, false, /*UTF8Name=*/true, false));
    EXPECT_EQ(FileSizeByName(file, true), 5);
    EXPECT_FALSE(DirExistsByName(Config() + "d\xc3\xa9j\xc3\xa0", false));
    EXPECT_EQ(NewFolders, (std::vector<std::string>{Config() + "d\xc3\xa9j\xc3\xa0 utf8"}));
    EXPECT_EQ(Sizes[file + " utf8"], 5);
}
