/*
 * Checks how paths are normalised, completed and named, and how message files and rename journals
 * are written to disk. The tests set the live path settings and compare the results with exact
 * strings, or work on files in a temporary configuration folder. Some state outlives a single
 * call: the counter in unique names, the node suffix, the kind of the running service and the
 * process-wide set of black holes. In builds that provide a peer program, the queue and the
 * journal are also written by several processes at once.
 */
#include "runtime/ServerPaths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <set>
#include <string>

#include "ConfigFolderTest.h"
#include "lib/FileUnit.h"
#include "lib/SystemFiles.h"
#include "runtime/ServerLog.h"
#include "runtime/ServiceCommands.h"
#include "support/ChildProcess.h"

using namespace corvane;
using corvane::testing::TConfigFolderTest;

namespace {

// Whether Name is Head, Digits decimal digits and Tail; the digits go to *Out.
bool HasShape(const std::string& Name, const std::string& Head, size_t Digits, const std::string& Tail,
              std::string* Out = nullptr) {
    // The length is checked first so that the subtraction and the cuts below stay inside the
    // string.
    if (Name.size() != Head.size() + Digits + Tail.size()) return false;
    if (Name.compare(0, Head.size(), Head) != 0 || Name.compare(Name.size() - Tail.size(), Tail.size(), Tail) != 0)
        return false;
    const std::string digits = Name.substr(Head.size(), Digits);
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    if (Out) *Out = digits;
    return true;
}

class ServerPathsTest : public TConfigFolderTest {
protected:
    // The suffix and the service kind apply to the whole process, and a later test would find them
    // in its file names and temporary folders.
    void TearDown() override {
        SetNodeSuffix("");
        SetRunningServiceKind(stNone);
        TConfigFolderTest::TearDown();
    }
    std::string ReadDisk(const std::string& Name) {
        std::string data;
        LoadFileToString(Name, false, false, false, nullptr, data);
        return data;
    }
};

} // namespace

// One function returns the converted path and the other changes it in place; both must agree. A
// style that is neither of the two known ones leaves mixed separators as they are.
TEST_F(ServerPathsTest, SeparatorsFollowThePathStyle) {
    struct {
        uint8_t Style;
        const char* In;
        const char* Out;
    } cases[] = {{psBackslash, "a/b\\c/", "a\\b\\c\\"}, {psSlash, "a/b\\c\\", "a/b/c/"}, {7, "a/b\\c", "a/b\\c"}};
    for (const auto& c : cases) {
        MailSettings().PathStyle = c.Style;
        EXPECT_EQ(ConvertPathSeparators(c.In), c.Out) << int(c.Style);
        std::string path = c.In;
        NormalizePathSeparators(path);
        EXPECT_EQ(path, c.Out) << int(c.Style);
    }
}

// A replacement of '\0' means that the character is dropped. The colon after the drive letter
// stays. The other style's separator is treated differently: "/" is removed under the backslash
// style, but "\" is kept under the slash style. The extra set adds characters to the invalid ones
// for that call.
TEST_F(ServerPathsTest, InvalidCharactersAreReplacedOrRemoved) {
    struct {
        uint8_t Style;
        const char* In;
        char Replacement;
        TCharSet Extra;
        const char* Out;
    } cases[] = {
        {psBackslash, "a?b", '_', {}, "a_b"},
        {psBackslash, "a?b", '\0', {}, "ab"},
        {psBackslash, "c:\\x/\"y*<z>|", '\0', {}, "c:\\xyz"},
        {psSlash, "c:/x\\?y", '-', {}, "c:/x\\-y"},
        {psBackslash, "a#b", '\0', {'#'}, "ab"},
    };
    for (const auto& c : cases) {
        MailSettings().PathStyle = c.Style;
        EXPECT_EQ(RemoveInvalidPathChars(c.In, c.Replacement, c.Extra), c.Out) << c.In;
    }
}

TEST_F(ServerPathsTest, MailboxFoldersAreSanitisedAndMayHavePrefixFolders) {
    // Outer blanks go, and a dot at the end becomes "_". Windows device names such as "con" get an
    // "@" whatever their case, while "com10" is no device name and stays.
    EXPECT_EQ(SanitizeMailboxDirName(" john. "), "john_");
    EXPECT_EQ(SanitizeMailboxDirName("con"), "con@");
    EXPECT_EQ(SanitizeMailboxDirName("COM1"), "COM1@");
    EXPECT_EQ(SanitizeMailboxDirName("com10"), "com10");

    TmailStructure& s = MailSettings();
    // Only the first name before the ";" makes the folder. A third argument, as in the next call,
    // takes the place of the first.
    EXPECT_EQ(BuildMailboxPath("c:\\mail\\dom", "john;j.smith", ""), "c:\\mail\\dom\\john\\");
    EXPECT_EQ(BuildMailboxPath("c:\\mail\\dom", "what?.", "d:/x"), "d:\\x\\what_\\");
    // Four characters in steps of two give "ab\cd\" in front of the full name. A step of 0 makes a
    // single folder of the whole prefix, which is sanitised on its own: "conrad" yields "con", so
    // the folder is "con@". A prefix length of 0 adds no folder although the switch is on.
    s.MailboxPrefixFolders = 1;
    s.MailboxPrefixChars = 4;
    s.PrefixFolderChars = 2;
    EXPECT_EQ(BuildMailboxPath("c:\\mail\\dom", "abcdef", ""), "c:\\mail\\dom\\ab\\cd\\abcdef\\");
    s.PrefixFolderChars = 0;
    s.MailboxPrefixChars = 3;
    EXPECT_EQ(BuildMailboxPath("c:\\mail\\dom", "conrad", ""), "c:\\mail\\dom\\con@\\conrad\\");
    s.MailboxPrefixChars = 0;
    EXPECT_EQ(BuildMailboxPath("c:\\mail\\dom", "abc", ""), "c:\\mail\\dom\\abc\\");
}

// Each prefix folder is sanitised after it has been cut from the name, since a harmless name can
// yield a harmful piece: "..x" with two characters gives "..", which would climb one level and is
// made "._". Path delimiters in a name become "_", so "..\..\x" ends up as the single folder
// ".._.._x".
TEST_F(ServerPathsTest, NoMailboxFolderLeadsOutOfTheMailFolder) {
    TmailStructure& s = MailSettings();
    s.PathDelimiter = '\\';
    struct {
        uint8_t Chars, Width;
        const char* Mailbox;
        const char* Expected;
    } cases[] = {
        {2, 0, "..x", "c:\\mail\\dom\\._\\..x\\"},
        {4, 2, "....x", "c:\\mail\\dom\\._\\._\\....x\\"},
        {3, 0, "a\\.b", "c:\\mail\\dom\\a__\\a_.b\\"},
        {0, 0, "..", "c:\\mail\\dom\\._\\"},
        {0, 0, "..\\..\\x", "c:\\mail\\dom\\.._.._x\\"},
    };
    for (const auto& c : cases) {
        s.MailboxPrefixFolders = c.Chars != 0;
        s.MailboxPrefixChars = c.Chars;
        s.PrefixFolderChars = c.Width;
        EXPECT_EQ(BuildMailboxPath("c:\\mail\\dom", c.Mailbox, ""), c.Expected) << c.Mailbox;
    }
}

// A path that starts with "\" or a drive is taken as it is; others go below the given base, or
// below the configuration folder when the base is empty. An empty path stays empty unless
// KeepEmpty asks for the base folder itself.
TEST_F(ServerPathsTest, RelativePathsLieBelowTheConfigurationFolder) {
    std::string r;
    struct {
        const char* Path;
        const char* Base;
        bool KeepEmpty;
        std::string Expected;
    } cases[] = {
        {"", "", false, ""},
        {"", "", true, Config()},
        {"relay.dat", "", false, Config() + "relay.dat"},
        {"sub/x.dat", "", false, Config() + "sub\\x.dat"},
        {"sub\\x.dat", "d:\\base\\", false, "d:\\base\\sub\\x.dat"},
        {"\\abs\\x", "", false, "\\abs\\x"},
        {"c:\\x", "", false, "c:\\x"},
    };
    for (const auto& c : cases) {
        ExpandConfigPath(c.Path, c.Base, false, c.KeepEmpty, r);
        EXPECT_EQ(r, c.Expected) << c.Path;
    }
    ResolveRelativePath("d:\\b\\", "x", r);
    EXPECT_EQ(r, "d:\\b\\x");
    // The base is relative here too, so it is first put below the configuration folder.
    ResolveRelativePath("rel\\", "x", r);
    EXPECT_EQ(r, Config() + "rel\\x");
    ResolveRelativePath("d:\\b\\", "\\abs", r);
    EXPECT_EQ(r, "\\abs");
    // Both halves around the ";" are expanded separately: the first is relative and the second
    // absolute. A single path gets no ";" added.
    ExpandConfigPathPair("a.dat;\\b.dat", "", false, r);
    EXPECT_EQ(r, Config() + "a.dat;\\b.dat");
    ExpandConfigPathPair("a.dat", "", false, r);
    EXPECT_EQ(r, Config() + "a.dat");
}

TEST_F(ServerPathsTest, UniqueNamesCarryTimeCounterAndNodeSuffix) {
    const std::string folder = Config() + "queue\\";
    std::string a, b;
    // With the check skipped the name is only composed; the next call, without the skip, also
    // creates the folder.
    GetUniqueFileName(folder, ".tmp", /*SkipFolderCheck=*/true, "m", a);
    EXPECT_FALSE(DirExistsByName(folder, false));
    GetUniqueFileName(folder, ".tmp", /*SkipFolderCheck=*/false, "m", b);
    EXPECT_TRUE(DirExistsByName(folder, false));
    const std::string process = "-" + std::to_string(::getpid());
    std::string da, db;
    ASSERT_TRUE(HasShape(a, folder + "m", 18, process + ".tmp", &da)) << a;
    ASSERT_TRUE(HasShape(b, folder + "m", 18, process + ".tmp", &db)) << b;
    // The last four of the 18 digits are a counter that goes up by one per call. Adding 10000
    // before the remainder covers the wrap: from 9999 to 0000 gives (0 + 10000 - 9999) % 10000 =
    // 1.
    EXPECT_EQ((std::stoi(db.substr(14)) + 10000 - std::stoi(da.substr(14))) % 10000, 1);

    // The suffix normally follows the prefix directly; with the setting at 1 it moves behind the
    // process id.
    SetNodeSuffix("N7");
    GetUniqueFileName("", ".eml", true, "p", a);
    EXPECT_TRUE(HasShape(a, "pN7", 18, process + ".eml")) << a;
    MailSettings().UniqueNameNodeSuffix = 1;
    GetUniqueFileName("", ".eml", true, "p", a);
    EXPECT_TRUE(HasShape(a, "p", 18, process + "N7.eml")) << a;
}

// Whatever the node suffix holds, a unique name is one file of its folder
// that can be made there; a suffix that was safe stays as it is.
TEST_F(ServerPathsTest, TheNodeSuffixNeverLeavesTheFolder) {
    const std::string folder = Config() + "copies\\";
    const std::string process = "-" + std::to_string(::getpid());
    // Replacement is one "_" per character. A dot inside an otherwise harmless suffix stays, as in
    // "n.1_x-2", but it is replaced too once the suffix has something else to mend: "a.b/c"
    // becomes "a_b_c". A leading dot is always replaced in these cases.
    const struct {
        std::string Suffix;
        std::string Shown;
    } cases[] = {
        {"node7", "node7"},   {"n.1_x-2", "n.1_x-2"}, {"node2\\", "node2_"}, {"node2/", "node2_"},
        {"n:1", "n_1"},       {"*?", "__"},           {"..", "__"},           {".n", "_n"},
        {"a\"<>|b", "a____b"}, {"a.b/c", "a_b_c"},     {"t\tx", "t_x"},
    };
    for (const auto& c : cases) {
        SetNodeSuffix(c.Suffix);
        for (const uint8_t place : {0, 1}) {
            SCOPED_TRACE(c.Shown + " " + std::to_string(place));
            MailSettings().UniqueNameNodeSuffix = place;
            std::string name;
            GetUniqueFileName(folder, ".tmp", /*SkipFolderCheck=*/false, {}, name);
            EXPECT_TRUE(place == 0 ? HasShape(name, folder + c.Shown, 18, process + ".tmp")
                                   : HasShape(name, folder, 18, process + c.Shown + ".tmp"))
                << name;
            // Writing the file proves more than the shape does: the name must really work in this
            // folder.
            EXPECT_TRUE(SaveStringToFile("x", name, false, false, false, false)) << name;
            EXPECT_TRUE(FileExistsByName(name, false)) << name;
        }
    }
}

TEST_F(ServerPathsTest, TheCounterShowsOnlyItsLastFourDigits) {
    std::string first, name;
    GetUniqueFileName("", "", true, "", first);
    // Exactly 10000 further calls bring the counter round once. The first 14 digits are left out
    // of the comparison because they may change while the loop runs.
    for (int i = 0; i < 10000; ++i) GetUniqueFileName("", "", true, "", name);
    EXPECT_EQ(name.substr(14), first.substr(14));  // 10000 later, the same four digits
}

// Without a running service the folder is the system's own temporary folder. With one, a folder
// named after the service is added below the configured path, and asking for a unique name creates
// it.
TEST_F(ServerPathsTest, TemporaryFilesGoToTheServicesOwnFolder) {
    std::string folder, system;
    GetServiceTempFolder(folder);
    GetTempFolder(false, false, system);
    EXPECT_EQ(folder, system);
    EXPECT_EQ(folder.back(), '\\');
    SetRunningServiceKind(stSMTP);
    MailSettings().TempPath = Config() + "temp\\";
    GetServiceTempFolder(folder);
    EXPECT_EQ(folder, Config() + "temp\\" + GetServiceName(stSMTP, true) + "\\");
    std::string name;
    GetUniqueTempFileName(".tmp", false, name);
    EXPECT_EQ(name.substr(0, folder.size()), folder);
    EXPECT_TRUE(DirExistsByName(folder, false));
}

TEST_F(ServerPathsTest, BlackHolesCoverTheirSubFoldersUnlessAskedDirectly) {
    MailSettings().MailRoot = "c:\\mail\\";
    // The entries mix the accepted forms: quotes and outer blanks, an empty line, forward slashes,
    // a missing final "\" and both kinds of line end.
    Folder().AddFile("holes.dat", " \"C:\\Mail\\Dom\\Box\" \r\n\r\nc:/mail/other\nd:\\outside\\box\\\n");
    TBlackHoleCache cache;
    EXPECT_FALSE(cache.Contains("c:\\mail\\dom\\box\\", false));  // empty set
    EXPECT_TRUE(cache.LoadFromFile(Config() + "holes.dat"));
    // A direct question matches the listed folder alone, while the other also looks at the parent
    // folders. That climb is confined to the mail root, so the subfolder of the listed
    // "d:\outside\box\" is not covered.
    struct {
        const char* Path;
        bool Direct, Expected;
    } cases[] = {
        {"c:\\mail\\dom\\box\\", false, true},
        {"C:\\MAIL\\DOM\\BOX\\", true, true},
        {"c:\\mail\\dom\\box\\sub\\deeper\\", false, true},
        {"c:\\mail\\dom\\box\\sub\\", true, false},
        {"c:\\mail\\dom\\", false, false},
        {"c:\\mail\\other\\x\\", false, true},
        {"d:\\outside\\box\\sub\\", false, false},  // not below the mail root
    };
    for (const auto& c : cases) EXPECT_EQ(cache.Contains(c.Path, c.Direct), c.Expected) << c.Path;
    // Loading replaces the set instead of adding to it, so the entry that is gone from the file no
    // longer answers.
    Folder().AddFile("holes.dat", "c:\\mail\\other\\\n");
    EXPECT_TRUE(cache.LoadFromFile(Config() + "holes.dat"));
    EXPECT_FALSE(cache.Contains("c:\\mail\\dom\\box\\", false));

    EXPECT_TRUE(IsBlackHolePath("c:\\mail\\dom\\x\\~WebMail\\~upload\\f", true));
    EXPECT_FALSE(IsBlackHolePath("c:\\mail\\dom\\x", false));
}

// The upload folder is a hole wherever it stands in a path, in any case;
// other "~" names and a cut-off name are not.
TEST_F(ServerPathsTest, TheUploadFolderIsAHoleAnywhereInAPath) {
    MailSettings().MailRoot = "c:\\mail\\";
    // The name needs a "\" in front, so "~webmail\~upload\" at the very start does not count. It
    // may run on behind, so "~uploads" does. After a partial match the search must go on, as with
    // the doubled "~webmail" folder.
    const struct {
        const char* Path;
        bool Expected;
    } cases[] = {
        {"\\~webmail\\~upload", true},
        {"c:\\mail\\d\\u\\~WEBMAIL\\~Upload\\", true},
        {"c:\\mail\\~x\\~webmail\\~upload\\f", true},
        {"c:\\mail\\~webmail\\~webmail\\~upload", true},
        {"c:\\mail\\u\\~webmail\\~uploads\\", true},
        // A "~" first, 8-bit bytes beside the name, doubled separators.
        {"~\\~webmail\\~upload", true},
        {"\xE9\\~WebMail\\~UPLOAD\xE9", true},
        {"c:\\mail\\u\\\\~webmail\\\\~upload\\", false},
        {"c:\\mail\\u\\~webmail~\\~upload\\", false},
        {"~webmail\\~upload\\", false},
        {"c:\\mail\\u\\~webmail\\~uploa", false},
        {"c:\\mail\\u\\~webmail\\upload\\", false},
        {"c:\\mail\\u\\webmail\\~upload\\", false},
        {"c:\\mail\\u\\~web\\~upload\\", false},
        {"~", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsBlackHolePath(c.Path, true), c.Expected) << c.Path;
}

TEST_F(ServerPathsTest, ProcessWideBlackHolesAnswerEveryPathFormUntilEmptied) {
    MailSettings().MailRoot = "c:\\mail\\";
    TBlackHoleCache* holes = BlackHoleCache();
    ASSERT_NE(holes, nullptr);
    // The entry has no final "\", and neither have some of the questions; both sides must be
    // brought to one form before they are compared. Whole folder names count, so "boxes" is not
    // covered by "box".
    Folder().AddFile("holes.dat", "c:\\mail\\dom\\box\n");
    EXPECT_TRUE(holes->LoadFromFile(Config() + "holes.dat"));
    struct {
        const char* Path;
        bool Direct, Expected;
    } cases[] = {
        {"C:/Mail/Dom/Box", true, true},  // no trailing "\", slashes and capitals
        {"c:\\mail\\dom\\box\\", true, true},
        {"c:\\mail\\dom\\Box\\sub", false, true},
        {"c:\\mail\\dom\\box\\sub", true, false},
        {"c:\\mail\\dom\\boxes", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsBlackHolePath(c.Path, c.Direct), c.Expected) << c.Path;
    // Emptied again, the set answers no path, and later tests see it empty.
    Folder().AddFile("holes.dat", "");
    EXPECT_TRUE(holes->LoadFromFile(Config() + "holes.dat"));
    EXPECT_FALSE(IsBlackHolePath("c:\\mail\\dom\\box\\", true));
}

TEST_F(ServerPathsTest, RenamesAreJournalledPerDomain) {
    // The whole part of the time is the day number that starts each journal line, so it is taken
    // before and after the writes.
    const int64_t before = int64_t(std::floor(Now()));
    AppendRenamedLog("old@example.com", "new@example.com", "example.com");
    AppendRenamedLog("a", "b", "example.com");
    const int64_t after = int64_t(std::floor(Now()));
    const std::string journal = ReadDisk(Config() + "example.com\\renamed.dat");
    const size_t firstEnd = journal.find("\r\n");
    ASSERT_NE(firstEnd, std::string::npos);
    const std::string first = journal.substr(0, firstEnd);
    const size_t at = first.find('@');
    ASSERT_NE(at, std::string::npos);
    const int64_t day = std::stoll(first.substr(0, at));
    EXPECT_GE(day, before);
    EXPECT_LE(day, after);  // the day may turn between the calls
    EXPECT_EQ(first.substr(at), "@old@example.com@new@example.com");
    // Compares the last six characters of what follows the first line. If that rest is
    // "41599@a@b\r\n", it is 11 long and the cut starts at 5, behind the day number.
    EXPECT_EQ(journal.substr(firstEnd + 2).substr(journal.size() - firstEnd - 2 - 6), "@a@b\r\n");
}

TEST_F(ServerPathsTest, AQueueFileIsTheHeaderFollowedByTheWholeMessage) {
    std::string body;
    // The body is made large so that a copy which stops after a first block would be noticed.
    for (int i = 0; body.size() < 200000; ++i) body += "line " + std::to_string(i) + "\r\n";
    Folder().AddFile("msg.eml", body);
    // Neither "queue" nor "in" exists yet; placing the message has to create them.
    const std::string target = Config() + "queue\\in\\q.tmp";
    EXPECT_TRUE(PlaceMessageIntoQueue(target, Config() + "msg.eml", "X-Header: 1\r\n"));
    EXPECT_EQ(ReadDisk(target), "X-Header: 1\r\n" + body);

    struct {
        const char* Case;
        std::string Target, Source;
    } failures[] = {
        {"missing source", Config() + "q2.tmp", Config() + "none.eml"},
        {"unwritable target", Config() + "msg.eml\\q3.tmp", Config() + "msg.eml"},
    };
    for (const auto& c : failures) {
        EXPECT_FALSE(PlaceMessageIntoQueue(c.Target, c.Source, "H")) << c.Case;
        // A failed call must leave no partial file that could be taken for a queued message. The
        // reason goes to the error log together with the path concerned.
        EXPECT_FALSE(FileExistsByName(c.Target, false)) << c.Case;
    }
    const std::string errors = ReadLogs("e");
    EXPECT_NE(errors.find("Message was not placed into outgoing queue Can not open file " + Config() +
                          "none.eml for reading"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("Message was not placed into outgoing queue Can not open file " + Config() +
                          "msg.eml\\q3.tmp for writing"),
              std::string::npos)
        << errors;
}

TEST_F(ServerPathsTest, AQueueFileIsNeverOverwrittenNorWrittenThroughALink) {
    Folder().AddFile("msg.eml", "body\r\n");
    Folder().AddFile("queued.tmp", "an earlier message\r\n");
    Folder().AddFile("outside.txt", "keep me");
    // The target name exists as a link to a file outside the queue; writing through it would
    // destroy that file's content.
    ASSERT_EQ(::symlink((Folder().Path() + "/outside.txt").c_str(), (Folder().Path() + "/link.tmp").c_str()), 0);
    EXPECT_FALSE(PlaceMessageIntoQueue(Config() + "queued.tmp", Config() + "msg.eml", "H\r\n"));
    EXPECT_EQ(ReadDisk(Config() + "queued.tmp"), "an earlier message\r\n");
    EXPECT_FALSE(PlaceMessageIntoQueue(Config() + "link.tmp", Config() + "msg.eml", "H\r\n"));
    EXPECT_EQ(ReadDisk(Config() + "outside.txt"), "keep me");
    // A refused call may remove only what it created itself, so the link has to remain.
    EXPECT_TRUE(FileExistsByName(Config() + "link.tmp", false));
}

TEST_F(ServerPathsTest, ASourceThatFailsToReadQueuesNothing) {
    // Reading a process's memory at offset 0 fails (EIO) after a good open.
    const std::string target = Config() + "q.tmp";
    // The header alone must not stay behind as a message without its body.
    EXPECT_FALSE(PlaceMessageIntoQueue(target, FromOsPath("/proc/self/mem"), "X-Header: 1\r\n"));
    EXPECT_FALSE(FileExistsByName(target, false));
    EXPECT_NE(ReadLogs("e").find("Error by joining message"), std::string::npos);
}

#ifdef CORVANE_RUNTIME_PEER
TEST_F(ServerPathsTest, ProcessesQueuingAtOnceLoseNoMessage) {
    constexpr int Processes = 3, Each = 40;
    const std::string body(3000, 'b');
    Folder().AddFile("msg.eml", body);
    const std::string queue = Config() + "queue\\";
    ASSERT_TRUE(CreateDirectoryTree(queue, false));
    corvane::testing::TChildProcess peers[Processes];
    for (auto& p : peers) {
        // Each peer reports when it is ready and then waits, so that the later "go" starts them
        // all at nearly the same moment and their names really compete.
        ASSERT_TRUE(p.Start(CORVANE_RUNTIME_PEER, {"queue", queue, Config() + "msg.eml", std::to_string(Each)}));
        ASSERT_EQ(p.ReadLine(), "ready");
    }
    for (auto& p : peers) p.WriteLine("go");
    for (auto& p : peers) EXPECT_EQ(p.ReadLine(), "placed " + std::to_string(Each));
    std::set<std::string> headers;
    TSearchRec sr;
    ASSERT_EQ(FindFirst(queue + "*.tmp", faAnyFile, sr, false), 0);
    do {
        const std::string data = ReadDisk(queue + sr.Name);
        const size_t end = data.find("\r\n");
        ASSERT_NE(end, std::string::npos) << sr.Name;
        EXPECT_EQ(data.substr(end + 2), body) << sr.Name;
        // Two messages given the same name would leave one header missing here, so 3 * 40 = 120
        // different headers show that none was overwritten. The body check above finds files mixed
        // from two writers.
        headers.insert(data.substr(0, end));
    } while (FindNext(sr) == 0);
    FindClose(sr);
    EXPECT_EQ(headers.size(), size_t(Processes * Each));
}

TEST_F(ServerPathsTest, ProcessesJournallingAtOnceKeepEveryLineWhole) {
    constexpr int Processes = 2, Each = 4000;
    // The domain folder is made beforehand, so the processes compete only for the journal file.
    ASSERT_TRUE(CreateDirectoryTree(Config() + "example.com\\", false));
    corvane::testing::TChildProcess peers[Processes];
    for (auto& p : peers) {
        ASSERT_TRUE(p.Start(CORVANE_RUNTIME_PEER, {"renamed", Config(), "example.com", std::to_string(Each)}));
        ASSERT_EQ(p.ReadLine(), "ready");
    }
    for (auto& p : peers) p.WriteLine("go");
    for (auto& p : peers) EXPECT_EQ(p.ReadLine(), "done");
    const std::string journal = ReadDisk(Config() + "example.com\\renamed.dat");
    std::set<std::string> olds;
    size_t start = 0, torn = 0;
    while (start < journal.size()) {
        const size_t end = journal.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = journal.substr(start, end - start);
        start = end + 2;
        const size_t at = line.find('@');
        // The length test keeps the subtraction below from going negative. A whole line such as
        // "41599@x7@new" has its first "@" at 5 and is 12 long, so the old name is the 12 - 5 - 5
        // = 2 characters "x7". Anything else counts as torn.
        if (at == std::string::npos || line.size() < at + 5 || line.compare(line.size() - 4, 4, "@new") != 0) {
            ++torn;
            continue;
        }
        olds.insert(line.substr(at + 1, line.size() - at - 5));
    }
    EXPECT_EQ(torn, 0u);
    // The set holds each old name once, so a lost line makes it smaller than 2 * 4000 = 8000.
    EXPECT_EQ(olds.size(), size_t(Processes * Each));
}
#endif

// Outer blanks and the quotes are removed, while the blank inside the name becomes "_", so a
// quoted name still gives a single word.
TEST(NormalizeLoginName, LowerCaseWithoutBlanksAndQuotes) {
    std::string r;
    NormalizeLoginName(" \"John Smith\"@Example.com ", r);
    EXPECT_EQ(r, "john_smith@example.com");
}
