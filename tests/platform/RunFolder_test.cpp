/*
 * Checks where run files are kept and how a name becomes an entry there. CORVANE_RUN_DIR names the
 * folder; when it is unset, a private folder for each user and a shared one under /tmp take its
 * place. The fixture points the variable at RunDir() until a test changes it.
 */
#include "platform/RunFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/RunFolderTest.h"

using namespace corvane;
using corvane::testing::TRunFolderTest;

class RunFolderTest : public TRunFolderTest {};

TEST_F(RunFolderTest, TheVariableNamesTheFolderWhichIsMadeWhenMissing) {
    const std::string nested = RunDir() + "/a/b";
    ::setenv("CORVANE_RUN_DIR", (nested + "//").c_str(), 1);
    // The slashes added at the end are dropped from the result.
    EXPECT_EQ(RunFolder(), nested);
    EXPECT_TRUE(std::filesystem::is_directory(nested));
}

TEST_F(RunFolderTest, EntriesEscapeEveryByteOutsideASafeSet) {
    struct {
        const char* Name;
        // The percent sign is escaped too, so the names "a/b" and "a%2Fb" cannot meet in one
        // entry. Two dots may stay, since the prefix makes them part of a plain file name.
        const char* Entry;
    } cases[] = {{"CorvaneSMTP", "CorvaneSMTP"},
                 {"a.b-c_d09", "a.b-c_d09"},
                 {"a/b\\c d", "a%2Fb%5Cc%20d"},
                 {"..", ".."},
                 {"\xE9%", "%E9%25"},
                 {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(RunFolderEntry("pipe.", c.Name), RunDir() + "/pipe." + c.Entry) << c.Name;
}

TEST_F(RunFolderTest, LongNamesAreCutButStayDistinct) {
    // The names differ only in their 300th byte, so cutting alone would make them equal.
    const std::string a(300, 'x'), b = std::string(299, 'x') + "y";
    const std::string ea = RunFolderEntry("mutex.", a), eb = RunFolderEntry("mutex.", b);
    EXPECT_LE(ea.size(), MaxRunFolderEntry);
    EXPECT_LE(eb.size(), MaxRunFolderEntry);
    EXPECT_NE(ea, eb);
    EXPECT_EQ(ea, RunFolderEntry("mutex.", a)) << "the same name gives the same entry every time";
    EXPECT_EQ(ea.rfind(RunDir() + "/mutex.xxx", 0), 0u);
}

TEST_F(RunFolderTest, TheDefaultFolderIsPrivateToTheUser) {
    ::unsetenv("CORVANE_RUN_DIR");
    const std::string dir = RunFolder();
    EXPECT_EQ(dir, "/tmp/corvane-run-" + std::to_string(::geteuid()));
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Masks the bits of group and others: 0700 leaves 0, 0750 would leave 050.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(RunFolderTest, TheSharedFolderIsTheVariablesOrOneEveryUserMeetsAt) {
    EXPECT_EQ(SharedRunFolder(), RunDir());
    EXPECT_EQ(SharedRunFolderEntry("mutex.", "a b"), RunDir() + "/mutex.a%20b");
    ::unsetenv("CORVANE_RUN_DIR");
    const std::string dir = SharedRunFolder();
    EXPECT_EQ(dir, "/tmp/corvane-shared");
    struct stat st;
    // Unlike stat, lstat does not follow a link, so a link in the folder's place fails the next
    // check.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 01777, 01777u) << "open to all, sticky";
}
