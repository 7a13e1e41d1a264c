/*
 * Checks how server strings are found by key and language, using language folders written below a
 * temporary installation. Most tests build a table of their own, which reads its files at the
 * first lookup, so the folders must be filled before that call. The last test goes through the
 * process-wide table and therefore has to restart its unit whenever the install path changes.
 */
#include "runtime/ServerLocalization.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ConfigFolderTest.h"

using namespace corvane;
using corvane::testing::TConfigFolderTest;

namespace {

class ServerLocalizationTest : public TConfigFolderTest {
protected:
    void AddLanguage(const std::string& Name, const std::string& Strings) {
        Folder().AddFile("xml/server/" + Name + "/lang.xml", "<?xml version=\"1.0\"?><STRINGS>" + Strings + "</STRINGS>");
    }
};

} // namespace

TEST_F(ServerLocalizationTest, LooksUpKeysPerLanguageAndFallsBackToEnglish) {
    AddLanguage("en", "<Welcome>Welcome</Welcome><Bye>Goodbye</Bye><Only>English only</Only>");
    // The two spellings of "bye" fall on one key because case is ignored, so the first text never
    // comes back from a lookup.
    AddLanguage("DE", "<welcome>Willkommen</welcome><Bye>Tsch&#252;ss</Bye><bye>Auf Wiedersehen</bye>");
    Folder().AddFolder("xml/server/fr");           // no lang.xml
    // No case below asks for "cz"; the broken file shows that the other languages still load
    // beside it.
    Folder().AddFile("xml/server/cz/lang.xml", "<STRINGS><Welcome>Vitejte");  // cut short
    Folder().AddFile("xml/server/.svn/lang.xml", "<STRINGS><Welcome>hidden</Welcome></STRINGS>");
    TServerLocalization table;
    struct {
        const char* Key;
        const char* Lang;
        const char* Expected;
    } cases[] = {
        {"Welcome", "en", "Welcome"},
        {"WELCOME", "de", "Willkommen"},      // keys and languages ignore case
        {"welcome", "De", "Willkommen"},
        {"bye", "de", "Auf Wiedersehen"},     // the later child wins
        {"Only", "de", "English only"},       // missing in German
        {"Welcome", "fr", "Welcome"},         // a language without its file
        {"Welcome", "xx", "Welcome"},         // an unknown language
        {"Welcome", ".svn", "Welcome"},       // dot folders are no languages
        {"Nothing", "de", ""},
        {"Nothing", "en", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(table.LocalizeString(c.Key, c.Lang), c.Expected) << c.Key << "/" << c.Lang;
}

TEST_F(ServerLocalizationTest, TheFilesAreReadOnceAtTheFirstLookup) {
    AddLanguage("en", "<A>one</A>");
    TServerLocalization table;
    EXPECT_EQ(table.LocalizeString("a", "en"), "one");
    // The table already loaded its strings at the lookup above, so the new text on disk is not
    // seen.
    AddLanguage("en", "<A>two</A>");
    EXPECT_EQ(table.LocalizeString("a", "en"), "one");
}

TEST_F(ServerLocalizationTest, WithoutAnyStringFilesEveryLookupIsEmpty) {
    TServerLocalization table;
    EXPECT_EQ(table.LocalizeString("a", "en"), "");
    EXPECT_EQ(table.LocalizeString("a", "de"), "");
}

TEST_F(ServerLocalizationTest, ManyThreadsLookUpAtOnce) {
    AddLanguage("en", "<A>one</A>");
    AddLanguage("de", "<A>eins</A>");
    TServerLocalization table;
    std::vector<std::thread> threads;
    // One counter per thread: the threads write to different elements and need no lock, and the
    // sums are compared only after the joins.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Even threads begin with English and odd ones with German, so both languages are
            // asked for while the first lookup may still be loading.
            for (int i = 0; i < 200; ++i)
                if (table.LocalizeString("a", (i + t) % 2 ? "de" : "en") != ((i + t) % 2 ? "eins" : "one")) ++wrong[t];
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

TEST(ServerLocalizationGetString, AnEmptyLanguageIsTheDefaultSettingOrEnglish) {
    // The process-wide table reads the installation folder once: give it one
    // before anything else asks.
    corvane::testing::TTempFolder folder;
    folder.AddFile("xml/server/en/lang.xml", "<STRINGS><K>english</K></STRINGS>");
    folder.AddFile("xml/server/de/lang.xml", "<STRINGS><K>deutsch</K></STRINGS>");
    const std::string oldInstall = GetInstallPath();
    const std::string oldLanguage = MailSettings().DefaultLanguage.Str();
    SetInstallPath(FromOsPath(folder.Path()) + "\\");
    // The restart drops what the process-wide table may have read from the former folder.
    FiniServerLocalizationUnit();
    InitServerLocalizationUnit();
    MailSettings().DefaultLanguage = "";
    EXPECT_EQ(TServerLocalization::GetString("k", ""), "english");
    MailSettings().DefaultLanguage = "DE";
    EXPECT_EQ(TServerLocalization::GetString("k", ""), "deutsch");
    EXPECT_EQ(TServerLocalization::GetString("k", "en"), "english");
    MailSettings().DefaultLanguage = oldLanguage;
    SetInstallPath(oldInstall);
    // Without a second restart, later tests would still get the strings of the temporary folder.
    FiniServerLocalizationUnit();
    InitServerLocalizationUnit();
}
