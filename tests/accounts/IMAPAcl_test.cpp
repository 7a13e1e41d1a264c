// IMAP access rights: rights texts and composites, groupware rights as IMAP
// rights, acl.dat read (display names, loose items, odd bytes) and written
// back, its folder keys as another URL decoder reads them, the rights of an
// identity on a folder, a rewrite that cannot finish, and a list kept for
// an unchanged file.
#include "accounts/IMAPAcl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "AccountsTestSupport.h"
#include "accounts/RightsLevels.h"
#include "platform/Files.h"
#include "runtime/SmallFilesCache.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

using testing::MakeRecord;
using testing::MakeUser;
using testing::StoredRecords;

// Every listed (folder, identity, mask) as one text, in byte order: the
// list's own order is nobody's business.
std::string Dump(const TAccessList& List) {
    std::vector<std::string> items;
    for (const auto& [folder, ids] : List.Entries)
        for (const auto& [id, value] : ids) items.push_back(folder + "|" + id + "=" + RightsMaskToText(value - 1, false) + ";");
    std::sort(items.begin(), items.end());
    std::string out;
    for (const std::string& item : items) out += item;
    return out;
}

// The lines of a text, sorted.
std::vector<std::string> SortedLines(const std::string& Text) {
    std::vector<std::string> lines;
    std::istringstream in(Text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(AclRights, TextsAndMasks) {
    const struct {
        const char* Text;
        uint32_t Mask;
    } cases[] = {
        {"''", 0},         {"", 0},          {"LR", 0},        {"lrx", 0x203},
        {"lrswipktexacd", 0x1FFF}, {"rl8", 0x3}, {"'l'", 0x1}, {"l r\x01\xFF", 0x3},
    };
    for (const auto& c : cases) EXPECT_EQ(RightsTextToMask(c.Text), c.Mask) << c.Text;
    EXPECT_EQ(RightsMaskToText(0x1FFF, false), "lrswipktexacd");
    EXPECT_EQ(RightsMaskToText(0x203, true), "lrx8");
    EXPECT_EQ(RightsMaskToText(0, true), "8");
    EXPECT_EQ(RightsMaskToText(0xFFFFE000u, false), "");  // bits beyond the thirteen
}

TEST(AclRights, CompositesFollowTheirParts) {
    const struct {
        const char* Text;
        const char* Expected;
    } cases[] = {
        {"lrd", "lrdet"},      {"lrkx", "lrkxc"},  {"lrswipktexacd", "lrswipktexacd"},
        {"lret", "lretd"},     {"lr8c", "lr8ckx"}, {"lre", "lre"},
        {"", ""},              {"dc", "dcetkx"},   {"tekx", "tekxdc"},
    };
    for (const auto& c : cases) EXPECT_EQ(ApplyImpliedRights(c.Text), c.Expected) << c.Text;
}

TEST(AclRights, GroupwareRightsBecomeImapRights) {
    const struct {
        uint32_t Value;
        const char* Letters;
    } cases[] = {
        {RightOwner, ""},
        {RightWrite, "ip"},
        {RightAdmin, "a"},
        {RightDelete, "te"},
        {RightModify, "sw"},
        {RightFolderLookup, "l"},
        {RightFolderRead, "r"},
        {RightFolderWrite, "k"},
        {RightFolderDelete, "x"},
        {0x200, "s"},
        {0x400, "p"},
        {0x800, "e"},
        {0xFFFFF001u, ""},
        {RightsLevelToMask(0), "lr"},  // what the members of a shared group mailbox get
        {RightsLevelToMask(2), "lrswipktexa"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GroupwareRightsToAclMask(c.Value), RightsTextToMask(c.Letters)) << std::hex << c.Value;
}

TEST(AclRights, IdentityFields) {
    const struct {
        const char* Field;
        const char* Identity;
        const char* Name;
    } cases[] = {
        {"john@example.com", "john@example.com", ""},
        {"\"John Smith\" <John@Example.com>", "John@Example.com", "John Smith"},
        {"John Smith john@example.com", "john@example.com", "John Smith"},
        {"anyone", "anyone", ""},
        {"[sales@example.com]", "[sales@example.com]", ""},
        {"john@example.com.", "john@example.com", ""},
        {"a <b <c>", "c", "a <b"},
        {"<x y.>", "x y", ""},
        {"name <unclosed", "unclosed", "name"},
    };
    for (const auto& c : cases) {
        std::string id, name;
        ParseAclIdentity(c.Field, id, name);
        EXPECT_EQ(id, c.Identity) << c.Field;
        EXPECT_EQ(name, c.Name) << c.Field;
    }
}

TEST(AclPath, ParentsOfFolderKeys) {
    const struct {
        const char* Path;
        bool Strip;
        const char* Name;
        const char* Parent;
    } cases[] = {
        {".", false, ".", ""},           {"inbox", false, "inbox", "."},
        {"a\\b\\c", false, "c", "a\\b"}, {"a \\ b", false, "b", "a"},
        {"a\\b\\", false, "", "a\\b"},   {"a\\b\\", true, "b", "a"},
        {"", false, "", "."},
    };
    for (const auto& c : cases) {
        std::string name, parent;
        SplitFolderPath(c.Path, c.Strip, &name, parent);
        EXPECT_EQ(name, c.Name) << c.Path;
        EXPECT_EQ(parent, c.Parent) << c.Path;
    }
}

class AclFileTest : public testing::AccountsTest {
protected:
    void TearDown() override {
        SetFlushHookForTesting(nullptr);
        SetIMAPAclFilesCache(nullptr);
        AccountsTest::TearDown();
    }
    std::string Acl() const { return I("box/acl.dat"); }
};

TEST_F(AclFileTest, LinesAreReadWithTheirLooseForms) {
    Put("box/acl.dat",
        "john@example.com,inbox=lrs,Projects%5C2024=lrswi\r\n"
        "  \"Mary Major\" <Mary@Example.COM> ; inbox = lr ;%E4rger+und%20Co=l\n"
        "\n"
        "anyone,.=''\r\n"
        "nothing\n"
        "bob@example.com,loose,=w,a=b=c,inbox=LR\n"
        "john@example.com,inbox=lrswipkxtea\n"
        "[team@example.com];Projects=lrd\n"
        "\x01\xff<weird>,bin\x80=\x80l\n");
    const TAccessList list = LoadAclFile(Acl());
    EXPECT_EQ(Dump(list),
              ".|anyone=;"
              "Projects\\2024|john@example.com=lrswi;"
              "Projects|[team@example.com]=lrd;"
              "a|bob@example.com=;"
              "bin\x80|weird=l;"
              "inbox|bob@example.com=;inbox|john@example.com=lrswipktexa;inbox|mary@example.com=lr;"
              "loose|bob@example.com=;"
              "|bob@example.com=w;"
              "\xe4rger und Co|mary@example.com=l;");
    EXPECT_EQ(AclGet(list, "INBOX", "John@Example.com"), RightsTextToMask("lrswipkxtea") + 1);
    EXPECT_EQ(AclGet(list, "inbox", "nothing"), 0u);
    EXPECT_TRUE(LoadAclFile(I("box/missing.dat")).Entries.empty());
    EXPECT_TRUE(LoadAclFile("").Entries.empty());
}

TEST_F(AclFileTest, MegabyteAndBinaryLinesEnd) {
    std::string data(1 << 20, ',');
    data += "\n";
    for (int i = 0; i < 4096; ++i) data += static_cast<char>(i * 37);
    data += "\njohn@example.com," + std::string(1 << 20, 'x') + "=l\n";
    Put("box/acl.dat", data);
    const TAccessList list = LoadAclFile(Acl());
    EXPECT_EQ(AclGet(list, std::string(1 << 20, 'x'), "john@example.com"), 2u);
}

TEST_F(AclFileTest, WrittenListsReadBackWithTheirComposites) {
    TAccessList list;
    AclPut(&list, "inbox", "john@example.com", RightsTextToMask("lrte") + 1);
    AclPut(&list, "Projects\\2024 Q1", "mary@example.com", RightsTextToMask("lrkx") + 1);
    AclPut(&list, ".", "anyone", 1);
    AclPut(&list, "caf\xc3\xa9+50%=,;", "[team@example.com]", RightsTextToMask("lrswipktexacd") + 1);
    AclPut(&list, "inbox", "x y.", RightsTextToMask("l") + 1);
    ASSERT_TRUE(SaveAclFile(list, Acl()));
    const std::string written = Get("box/acl.dat");
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), std::count(written.begin(), written.end(), '\r'));
    EXPECT_EQ(SortedLines(written), (std::vector<std::string>{
                                        "<x y..>,inbox=l\r",  // reads back with its blank and full stop
                                        "[team@example.com],caf%C3%A9%2B50%25%3D%2C%3B=lrswipktexacd\r",
                                        "anyone,.=\r",
                                        "john@example.com,inbox=lrted\r",
                                        "mary@example.com,Projects%5C2024%20Q1=lrkxc\r",
                                    }));
    const TAccessList back = LoadAclFile(Acl());
    EXPECT_EQ(Dump(back),
              ".|anyone=;"
              "Projects\\2024 Q1|mary@example.com=lrkxc;"
              "caf\xc3\xa9+50%=,;|[team@example.com]=lrswipktexacd;"
              "inbox|john@example.com=lrted;"
              "inbox|x y.=l;");
}

// The folder keys of a written acl.dat mean the same names to Python's URL
// decoder as to ours.
TEST_F(AclFileTest, FolderKeysDecodeAlikeInPython) {
    const std::vector<std::string> names = {
        "inbox", "Projects\\2024", "with blank", "plus+sign", "percent%41", "caf\xc3\xa9", "\xe4\xf6\xfc",
        "a=b,c;d", "tab\there", "/slash/", "~spam",
    };
    TAccessList list;
    for (const std::string& n : names) AclPut(&list, n, "john@example.com", 2);
    ASSERT_TRUE(SaveAclFile(list, Acl()));

    static const char* const Script = R"(
import sys, urllib.parse
for line in open(sys.argv[1], 'rb').read().split(b'\r\n'):
    for item in line.split(b',')[1:]:
        key = item.split(b'=')[0].decode('ascii')
        print(urllib.parse.unquote_to_bytes(key).hex())
print('end')
)";
    testing::TChildProcess py;
    ASSERT_TRUE(py.Start("/usr/bin/python3", {"-c", Script, P("box/acl.dat")}));
    std::vector<std::string> decoded;
    for (std::string line = py.ReadLine(); !line.empty() && line != "end"; line = py.ReadLine()) {
        std::string bytes;
        for (size_t i = 0; i + 1 < line.size(); i += 2) bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        decoded.push_back(bytes);
    }
    py.Wait();
    std::vector<std::string> ours;
    for (const auto& [folder, ids] : LoadAclFile(Acl()).Entries) ours.push_back(folder);
    std::sort(decoded.begin(), decoded.end());
    std::sort(ours.begin(), ours.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(decoded, expected);
    EXPECT_EQ(ours, expected);
}

// A rewrite whose new text cannot reach the disk (here its flush fails, as
// on a full disk) leaves the old file whole, also where a small-files cache
// keeps the text of the files (its own writes go in place), and the list
// read afterwards is the one on the disk.
TEST_F(AclFileTest, AFailedRewriteKeepsTheOldFile) {
    TSmallFilesCache cache(1 << 20, 1 << 16, /*WriteImmediately_=*/true);
    for (TSmallFilesCache* filesCache : {static_cast<TSmallFilesCache*>(nullptr), &cache}) {
        SCOPED_TRACE(filesCache ? "small-files cache" : "disk");
        SetIMAPAclFilesCache(filesCache);
        const std::string old = "john@example.com,inbox=lr\r\n";
        Put("box/acl.dat", old);
        TAccessList list = LoadAclFile(Acl());
        AclPut(&list, "inbox", "mary@example.com", 2);
        SetFlushHookForTesting([](const char*, bool Folder) { return Folder ? 0 : ENOSPC; });
        EXPECT_FALSE(SaveAclFile(list, Acl()));
        SetFlushHookForTesting(nullptr);
        EXPECT_EQ(Get("box/acl.dat"), old);
        EXPECT_EQ(AclGet(LoadAclFile(Acl()), "inbox", "mary@example.com"), 0u);
        EXPECT_TRUE(SaveAclFile(list, Acl()));
        EXPECT_EQ(AclGet(LoadAclFile(Acl()), "inbox", "mary@example.com"), 2u);
        // A mailbox folder that does not exist yet is made.
        const std::string made = I(filesCache ? "new/cached/acl.dat" : "new/box/acl.dat");
        EXPECT_TRUE(SaveAclFile(list, made));
        EXPECT_EQ(Dump(LoadAclFile(made)), Dump(list));
    }
    SetIMAPAclFilesCache(nullptr);
}

// Returns once the clock the kernel stamps files with has passed the last
// status change of the file, so that a change made next shows in its times.
void WaitPastStatusChange(const std::string& Path) {
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0) return;
    timespec now{};
    do clock_gettime(CLOCK_REALTIME_COARSE, &now);
    while (now.tv_sec < st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));
}

// A list kept for its unchanged file serves the calls after it, and every
// way another process may change the file shows at the next call.
TEST_F(AclFileTest, AKeptListFollowsEveryChangeOfItsFile) {
    struct TMarginHold {
        uint64_t Old = SetAclSettleMarginForTesting(0);
        ~TMarginHold() { SetAclSettleMarginForTesting(Old); }
    } margin;
    const std::string file = P("box/acl.dat");
    const auto replace = [&](const std::string& Text) {
        std::ofstream(file + ".new", std::ios::binary) << Text;
        std::filesystem::rename(file + ".new", file);
    };
    struct Step {
        const char* What;
        std::function<void()> Change;
        const char* Rights;  // john's on inbox afterwards
    } steps[] = {
        {"rewritten in place, same size", [&] { std::ofstream(file, std::ios::binary) << "john@example.com,inbox=ls\r\n"; }, "ls"},
        {"replaced, same size", [&] { replace("john@example.com,inbox=lw\r\n"); }, "lw"},
        {"replaced, longer", [&] { replace("john@example.com,inbox=lrswi\r\n"); }, "lrswi"},
        {"removed", [&] { std::filesystem::remove(file); }, ""},
        {"made again", [&] { Put("box/acl.dat", "john@example.com,inbox=lr\r\n"); }, "lr"},
    };
    Put("box/acl.dat", "john@example.com,inbox=lr\r\n");
    const std::shared_ptr<const TAccessList> first = LoadAclFileShared(Acl());
    EXPECT_EQ(LoadAclFileShared(Acl()), first);  // kept, not read again
    for (const Step& step : steps) {
        WaitPastStatusChange(file);
        step.Change();
        const std::shared_ptr<const TAccessList> list = LoadAclFileShared(Acl());
        EXPECT_EQ(AclGet(*list, "inbox", "john@example.com"), step.Rights[0] ? RightsTextToMask(step.Rights) + 1 : 0u)
            << step.What;
        EXPECT_EQ(Dump(*list), Dump(LoadAclFile(Acl()))) << step.What;
        EXPECT_EQ(Dump(*LoadAclFileShared(Acl())), Dump(*list)) << step.What;
    }
    // A file changed within the margin is read at every call.
    SetAclSettleMarginForTesting(margin.Old);
    WaitPastStatusChange(file);
    Put("box/acl.dat", "john@example.com,inbox=lw\r\n");
    EXPECT_NE(LoadAclFileShared(Acl()), LoadAclFileShared(Acl()));
}

// Where stat() may answer from a cache (a network file system; /proc's
// stamps here, which stay put whatever its files show) an equal stamp proves
// nothing: every call reads the file, so rights taken back there show at once.
// A huge file is read at every call too, so the kept lists stay bounded.
TEST_F(AclFileTest, AListIsKeptOnlyWhereItsStampProvesItAndWithinABound) {
    struct TMarginHold {
        uint64_t Old = SetAclSettleMarginForTesting(0);
        ~TMarginHold() { SetAclSettleMarginForTesting(Old); }
    } margin;
    struct Case {
        const char* What;
        std::string Path;
        bool Kept;
    };
    std::vector<Case> cases = {
        {"local", Acl(), true},
        {"proc", "/proc/version", false},
    };
    Put("box/acl.dat", "john@example.com,inbox=lr\r\n");
    // Lists are kept up to a bound on their text: a file of megabytes (as
    // many identities as an owner cares to grant) is read at every call.
    std::string big;
    for (int i = 0; big.size() < (size_t(3) << 20); ++i)
        big += "user" + std::to_string(i) + "@example.com,inbox=lr,Projects%5C" + std::to_string(i) + "=lrswi\r\n";
    Put("big/acl.dat", big);
    cases.push_back({"huge", I("big/acl.dat"), false});
    for (const Case& c : cases) {
        const std::shared_ptr<const TAccessList> first = LoadAclFileShared(c.Path);
        EXPECT_EQ(LoadAclFileShared(c.Path) == first, c.Kept) << c.What;
    }
}

// Threads asking while the file is replaced again and again each get one
// whole version, and once the replacing stops the last version is answered.
TEST_F(AclFileTest, KeptListsServeManyThreadsWhileTheFileIsReplaced) {
    struct TMarginHold {
        uint64_t Old = SetAclSettleMarginForTesting(0);
        ~TMarginHold() { SetAclSettleMarginForTesting(Old); }
    } margin;
    const std::string file = P("box/acl.dat");
    const char* const versions[] = {"lr", "lrswi"};
    const auto replace = [&](const char* Rights) {
        std::ofstream(file + ".new", std::ios::binary) << "john@example.com,inbox=" << Rights << "\r\n";
        std::filesystem::rename(file + ".new", file);
    };
    Put("box/acl.dat", "john@example.com,inbox=lr\r\n");
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                const uint32_t got = AclGet(*LoadAclFileShared(Acl()), "inbox", "john@example.com");
                if (got != RightsTextToMask(versions[0]) + 1 && got != RightsTextToMask(versions[1]) + 1) ++wrong;
            }
        });
    for (int i = 1; i <= 201; ++i) replace(versions[i % 2]);
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(AclGet(*LoadAclFileShared(Acl()), "inbox", "john@example.com"), RightsTextToMask(versions[1]) + 1);
}

class FolderRightsTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        InstallDomains({"example.com"});
        TUserSetting team = MakeRecord(aaGroup, "team");
        team.MailingListFile = "example.com\\team.txt";
        Put("example.com/users.cfg", StoredRecords({MakeUser("john"), MakeUser("mary"), team}));
        Put("example.com/team.txt", "mary@example.com\n");
    }
};

TEST_F(FolderRightsTest, TheNearestListedFolderDecides) {
    TAccessList list;
    AclPut(&list, "Projects", "john@example.com", RightsTextToMask("lrsw") + 1);
    AclPut(&list, "Projects\\2024", "anyone", RightsTextToMask("l") + 1);
    AclPut(&list, "Shared", "[team@example.com]", RightsTextToMask("lri") + 1);
    AclPut(&list, "Shared", "john@example.com", 1);  // listed without rights
    AclPut(&list, "*", "john@example.com", RightsTextToMask("lrswipktea") + 1);
    AclPut(&list, "*", "anyone", RightsTextToMask("r") + 1);
    AclPut(&list, ".", "mary@example.com", RightsTextToMask("a") + 1);
    const struct {
        const char* Folder;
        const char* Identity;
        bool ExactOnly;
        const char* Rights;
        bool Inherited;
        const char* Group;
    } cases[] = {
        {"Projects", "John@Example.com", false, "lrsw", false, ""},
        {"Projects\\2024", "john@example.com", false, "l", false, ""},     // not combined with its parent
        {"Projects\\2024\\Q1", "john@example.com", false, "l", true, ""},  // the nearest listed folder
        {"Projects\\Old", "john@example.com", false, "lrsw", true, ""},
        {"Shared", "mary@example.com", false, "lri", false, "[team@example.com]"},
        {"Shared", "Mary@EXAMPLE.com", false, "lri", false, "[team@example.com]"},  // any letter case is a member
        {"Shared", "john@example.com", false, "", false, ""},  // listed without rights: nothing else counts
        {"Shared", "mary@example.com", true, "", false, ""},
        {"Other", "mary@example.com", false, "a", true, ""},  // below ".": its entry is the nearest
        {"", "mary@example.com", false, "a", false, ""},
        {".", "john@example.com", false, "lrswipktea", false, ""},
        {"Nowhere", "JOHN@example.COM", false, "lrswipktea", true, ""},  // the "*" entry in any letter case
        {"PROJECTS\\old", "john@EXAMPLE.com", false, "lrsw", true, ""},
        {".", "nobody@example.com", false, "r", false, ""},
        {".", "nobody@example.com", true, "", false, ""},
    };
    for (const auto& c : cases) {
        bool inherited = !c.Inherited;
        std::string group = "stale";
        const uint32_t mask = GetFolderRights(list, c.Folder, c.Identity, inherited, c.ExactOnly, &group);
        EXPECT_EQ(RightsMaskToText(mask, false), c.Rights) << c.Folder << " " << c.Identity;
        EXPECT_EQ(inherited, c.Inherited) << c.Folder << " " << c.Identity;
        EXPECT_EQ(group, c.Group) << c.Folder << " " << c.Identity;
    }
}

TEST_F(FolderRightsTest, WithoutListedFoldersOnlyTheStarEntriesCount) {
    TAccessList list;
    AclPut(&list, "Elsewhere", "john@example.com", RightsTextToMask("lrsw") + 1);
    AclPut(&list, "*", "anyone", RightsTextToMask("lr") + 1);
    AclPut(&list, "", "john@example.com", RightsTextToMask("a") + 1);  // an empty key is never the top
    bool inherited = false;
    EXPECT_EQ(GetFolderRights(list, "inbox\\sub", "john@example.com", inherited, false, nullptr), 0x3u);
    EXPECT_TRUE(inherited);
    EXPECT_EQ(GetFolderRights(list, ".", "john@example.com", inherited, false, nullptr), 0x3u);
    EXPECT_FALSE(inherited);
    EXPECT_EQ(GetFolderRights(TAccessList(), "inbox", "john@example.com", inherited, false, nullptr), 0u);
}

} // namespace
} // namespace corvane
