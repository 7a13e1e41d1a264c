// Message files in mailboxes: the stuffing dots taken off and put back,
// also across the conversion's block boundaries; the conversion of a file
// and its date; whole mailboxes converted between the POP3 and the IMAP
// layout and back byte for byte (also when an account's type changes);
// the folders the conversion enters; a source kept when its conversion
// fails; the copy into a missing folder; and the flushes that come before a
// file counts as written.
#include "mail/MailboxFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "MailboxTestSupport.h"
#include "accounts/AccountEnumeration.h"
#include "lib/FileUnit.h"
#include "lib/SystemDates.h"
#include "platform/Files.h"
#include "support/QueueWorker.h"

namespace corvane {
namespace {

using testing::Stuffed;

class MailboxFilesTest : public testing::MailboxTest {};

TEST(MailboxStuffing, DotsComeOffAndBackWhereverTheBlocksEnd) {
    const struct {
        const char* Stuffed;
        const char* Plain;
        bool Stuffing;  // Stuffed is what stuffing makes (so Plain stuffs back to it)
    } cases[] = {
        {"a\r\n..b\r\n", "a\r\n.b\r\n", true},
        {"a\r\n.\r\n", "a\r\n\r\n", false},  // a lone "." line: the end mark's form
        {"a\r\n...\r\n", "a\r\n..\r\n", true},
        {".x\r\n..y\r\n", ".x\r\n.y\r\n", true},  // the file's first byte stays
        {"x.y\r\n..", "x.y\r\n.", true},
        {"\n..\n..\n", "\n.\n.\n", true},
        {"", "", true},
    };
    for (const auto& c : cases) {
        const std::string stuffed = c.Stuffed;
        for (size_t split = 0; split <= stuffed.size(); ++split) {
            std::string plain;
            bool after = false;
            UnstuffDotsBlock(std::string_view(stuffed).substr(0, split), after, plain);
            UnstuffDotsBlock(std::string_view(stuffed).substr(split), after, plain);
            EXPECT_EQ(plain, c.Plain) << c.Stuffed << " split at " << split;
            if (!c.Stuffing) continue;
            std::string again;
            after = false;
            StuffDotsBlock(std::string_view(plain).substr(0, std::min(split, plain.size())), after, again);
            StuffDotsBlock(std::string_view(plain).substr(std::min(split, plain.size())), after, again);
            EXPECT_EQ(again, stuffed) << c.Stuffed << " split at " << split;
        }
    }
}

// A plain text whose stuffed form puts a line feed last in each of the
// first three 64 KB blocks and a "." line first in the next.
std::string DotsAtEveryBlockBoundary() {
    std::string plain;
    for (size_t boundary = 65536; boundary <= 3 * 65536; boundary += 65536) {
        const size_t have = Stuffed(plain).size();
        plain += std::string(boundary - have - 2, 'a') + "\r\n";
        plain += boundary == 2 * 65536 ? ".\r\n" : "..x\r\n";
    }
    return plain + "tail\r\n";
}

TEST_F(MailboxFilesTest, ConversionToIMAPTakesTheStuffingOff) {
    const std::string boundaries = DotsAtEveryBlockBoundary();
    ASSERT_EQ(Stuffed(boundaries)[65535], '\n');
    ASSERT_EQ(Stuffed(boundaries)[65536], '.');
    for (const std::string& plain : {std::string("Subject: x\r\n\r\n.\r\n..\r\nend\r\n"), boundaries, std::string()}) {
        Put("src.tmp", Stuffed(plain));
        ASSERT_TRUE(ConvertPOPToIMAP(I("box\\new.imap"), I("src.tmp"), false, 0));
        EXPECT_TRUE(Get("box/new.imap") == plain) << plain.size() << " bytes";
        EXPECT_FALSE(Has("box/new.imap.cpy"));
        EXPECT_TRUE(Has("src.tmp"));
    }
    EXPECT_FALSE(ConvertPOPToIMAP(I("box\\other.imap"), I("missing.tmp"), false, 0));
    EXPECT_FALSE(Has("box/other.imap"));
}

TEST_F(MailboxFilesTest, ConvertedFilesTakeTheDateAsked) {
    Put("src.tmp", "x\r\n");
    const int32_t old = DateTimeToFileDate(EncodeDate(2020, 3, 4) + 0.5);
    ASSERT_TRUE(SetFileDateByName(I("src.tmp"), old, false));
    const TDateTime given = EncodeDate(2021, 5, 6) + 0.25;
    ASSERT_TRUE(ConvertPOPToIMAP(I("a.imap"), I("src.tmp"), false, given));
    EXPECT_EQ(FileAgeByName(I("a.imap"), false), DateTimeToFileDate(given));
    ASSERT_TRUE(ConvertPOPToIMAP(I("b.imap"), I("src.tmp"), true, 0));
    EXPECT_EQ(FileAgeByName(I("b.imap"), false), old);
    ASSERT_TRUE(ConvertPOPToIMAP(I("c.imap"), I("src.tmp"), false, 0));
    EXPECT_NE(FileAgeByName(I("c.imap"), false), old);
}

// A POP3 mailbox converted to IMAP and back holds its messages byte for
// byte: the way back stuffs the dots again, so that "." and ".." body lines
// read as they were sent.
TEST_F(MailboxFilesTest, MailboxesConvertToIMAPAndBackByteForByte) {
    const std::string one = Stuffed("Subject: one\r\n\r\nA\r\n.\r\n..\r\n.hidden\r\n");
    const std::string two = Stuffed("Subject: two\r\n\r\n" + DotsAtEveryBlockBoundary());
    Put("mail/example.com/pat/one.tmp", one);
    Put("mail/example.com/pat/two.tmp", two);
    Put("mail/example.com/pat/account.dat", "kept");

    ASSERT_TRUE(ConvertMailboxType("example.com\\pat\\", false, false, false));
    auto inbox = Files("mail/example.com/pat/inbox");
    ASSERT_EQ(inbox.count("one.imap") + inbox.count("two.imap"), 2u);
    EXPECT_EQ(inbox["one.imap"], "Subject: one\r\n\r\nA\r\n.\r\n..\r\n.hidden\r\n");
    EXPECT_TRUE(inbox["two.imap"] == "Subject: two\r\n\r\n" + DotsAtEveryBlockBoundary());
    for (const auto& [name, bytes] : Files("mail/example.com/pat"))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;  // no message left in the root

    ASSERT_TRUE(ConvertMailboxType("example.com\\pat\\", true, false, false));
    auto root = Files("mail/example.com/pat");
    EXPECT_EQ(root.count("one.tmp") + root.count("two.tmp"), 2u);
    EXPECT_EQ(root["one.tmp"], one);
    EXPECT_TRUE(root["two.tmp"] == two);
    EXPECT_EQ(root["account.dat"], "kept");
    for (const auto& [name, bytes] : Files("mail/example.com/pat/inbox"))
        EXPECT_EQ(name.find(".imap"), std::string::npos) << name;
}

TEST_F(MailboxFilesTest, CheckOnlyLooksWithoutChanging) {
    const struct {
        const char* File;  // below the mailbox; empty: none
        bool ToPOP3;
        bool AllFolders;
        bool Found;
    } cases[] = {
        {"m.tmp", false, false, true},
        {"", false, false, false},
        {"inbox/m.imap", false, false, false},
        {"inbox/m.imap", true, false, true},
        {"Projects/m.imap", true, false, false},  // the inbox alone
        {"Projects/m.imap", true, true, true},
        {"m.tmp", true, false, false},
    };
    for (const auto& c : cases) {
        testing::RemoveAllWithoutQueueWorker(P("mail/example.com/pat"));
        std::filesystem::create_directories(P("mail/example.com/pat"));
        if (*c.File) Put(std::string("mail/example.com/pat/") + c.File, "x\r\n");
        EXPECT_EQ(ConvertMailboxType("example.com\\pat\\", c.ToPOP3, true, c.AllFolders), c.Found) << c.File;
        if (*c.File) {
            EXPECT_EQ(Get(std::string("mail/example.com/pat/") + c.File), "x\r\n") << c.File;
        }
    }
    EXPECT_FALSE(ConvertMailboxType("", false, true, false));
}

TEST_F(MailboxFilesTest, EveryFolderButHiddenOnesConverts) {
    for (const char* f : {"inbox", "Projects/2024", "~spam", "~other", ".hidden"})
        Put(std::string("mail/example.com/ivy/") + f + "/m.imap", "a\r\n.b\r\n");
    ASSERT_TRUE(ConvertMailboxType("example.com\\ivy\\", true, false, true));
    for (const char* f : {"Projects/2024", "~spam"}) {
        const auto files = Files(std::string("mail/example.com/ivy/") + f);
        EXPECT_EQ(files.count("m.imap"), 0u) << f;
        ASSERT_EQ(files.count("m.tmp"), 1u) << f;
        EXPECT_EQ(files.at("m.tmp"), "a\r\n..b\r\n") << f;
    }
    EXPECT_EQ(Get("mail/example.com/ivy/m.tmp"), "a\r\n..b\r\n");  // the inbox's, moved up
    for (const char* f : {"~other", ".hidden"})
        EXPECT_EQ(Get(std::string("mail/example.com/ivy/") + f + "/m.imap"), "a\r\n.b\r\n") << f;
}

// A file whose converted copy cannot be written stays where it is.
TEST_F(MailboxFilesTest, ASourceStaysWhenItsConversionFails) {
    Put("mail/example.com/pat/stuck.tmp", "a\r\n");
    Put("mail/example.com/pat/fine.tmp", "b\r\n");
    std::filesystem::create_directories(P("mail/example.com/pat/stuck.imap"));  // the target's name is taken
    EXPECT_TRUE(ConvertMailboxType("example.com\\pat\\", false, false, false));
    EXPECT_EQ(Get("mail/example.com/pat/stuck.tmp"), "a\r\n");
    EXPECT_EQ(Get("mail/example.com/pat/inbox/fine.imap"), "b\r\n");
    EXPECT_FALSE(Has("mail/example.com/pat/fine.tmp"));
}

TEST_F(MailboxFilesTest, SavingAnAccountWithAnotherTypeConvertsItsMailbox) {
    Put("mail/example.com/pat/m.tmp", "Subject: s\r\n\r\n..dot\r\n");
    int32_t index = 0;
    TUserSetting pat = User("pat", atIMAP);
    ASSERT_TRUE(SaveAccount("example.com", pat, index, "admin", false, false));
    EXPECT_EQ(Get("mail/example.com/pat/inbox/m.imap"), "Subject: s\r\n\r\n.dot\r\n");
    EXPECT_FALSE(Has("mail/example.com/pat/m.tmp"));

    pat.AccountType = atIMAPPOP3;  // the same layout: nothing moves
    ASSERT_TRUE(SaveAccount("example.com", pat, index, "admin", false, false));
    EXPECT_TRUE(Has("mail/example.com/pat/inbox/m.imap"));

    pat.AccountType = atPOP3;
    ASSERT_TRUE(SaveAccount("example.com", pat, index, "admin", false, false));
    EXPECT_EQ(Get("mail/example.com/pat/m.tmp"), "Subject: s\r\n\r\n..dot\r\n");
    EXPECT_FALSE(Has("mail/example.com/pat/inbox/m.imap"));
}

TEST_F(MailboxFilesTest, CopiesMakeTheirFolder) {
    Put("src.tmp", "a\r\n..b\r\n");
    const TDateTime date = EncodeDate(2022, 1, 2) + 0.5;
    ASSERT_TRUE(CopyToMailbox(I("src.tmp"), I("box\\deep\\"), I("box\\deep\\named.tmp"), ".tmp", false, date));
    EXPECT_EQ(Get("box/deep/named.tmp"), "a\r\n..b\r\n");  // POP3 files keep the stuffing
    EXPECT_EQ(FileAgeByName(I("box\\deep\\named.tmp"), false), DateTimeToFileDate(date));
    ASSERT_TRUE(CopyToMailbox(I("src.tmp"), I("box\\other\\"), "", ".tmp", false, 0));
    const auto files = Files("box/other");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->first.substr(files.begin()->first.size() - 4), ".tmp");
    EXPECT_FALSE(CopyToMailbox(I("missing.tmp"), I("box\\deep\\"), I("box\\deep\\gone.tmp"), ".tmp", false, 0));
    EXPECT_FALSE(Has("box/deep/gone.tmp"));
}

// ---- Flushes ----

std::mutex FlushMutex;
std::vector<std::pair<std::string, bool>> Flushes;

int RecordFlush(const char* OsPath, bool Folder) {
    std::lock_guard<std::mutex> lock(FlushMutex);
    Flushes.emplace_back(OsPath, Folder);
    return 0;
}

// What a write flushed: the file (under its own or its temporary name) and
// the folder that holds it.
struct TFlushed {
    bool File = false;
    bool Folder = false;
};
TFlushed FlushedFor(const std::string& OsFile) {
    std::lock_guard<std::mutex> lock(FlushMutex);
    TFlushed r;
    const std::string folder = OsFile.substr(0, OsFile.rfind('/'));
    for (const auto& [path, isFolder] : Flushes) {
        std::string p = path;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        if (isFolder && p == folder) r.Folder = true;
        if (!isFolder && p.compare(0, folder.size() + 1, folder + "/") == 0) r.File = true;
    }
    return r;
}

TEST_F(MailboxFilesTest, WrittenMessageFilesAreFlushedWithTheirFolder) {
    Put("src.tmp", "a\r\n");
    std::filesystem::create_directories(P("box"));
    SetFlushHookForTesting(RecordFlush);
    const struct {
        const char* Name;
        std::function<bool()> Write;
        const char* File;
    } cases[] = {
        {"ConvertPOPToIMAP", [&] { return ConvertPOPToIMAP(I("box\\a.imap"), I("src.tmp"), false, 0); }, "box/a.imap"},
        {"ConvertIMAPToPOP", [&] { return ConvertIMAPToPOP(I("box\\b.tmp"), I("src.tmp"), false, 0); }, "box/b.tmp"},
        {"CopyToMailbox",
         [&] { return CopyToMailbox(I("src.tmp"), I("box\\"), I("box\\c.tmp"), ".tmp", false, 0); }, "box/c.tmp"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> lock(FlushMutex);
            Flushes.clear();
        }
        EXPECT_TRUE(c.Write()) << c.Name;
        const TFlushed f = FlushedFor(P(c.File));
        EXPECT_TRUE(f.File) << c.Name;
        EXPECT_TRUE(f.Folder) << c.Name;
    }
    SetFlushHookForTesting(nullptr);
}

} // namespace
} // namespace corvane
