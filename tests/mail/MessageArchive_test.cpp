// The message archive: where each mode, direction and date folder puts a
// copy, the refusals (duplicates, unsafe folder names, no root), the
// subscription of new archive folders in subscribed.dat, the flushes that
// make a copy durable, and the groupware's feed copies through the hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "PythonMessagePeer.h"
#include "accounts/MailStoreHelpers.h"
#include "groupware/GWMailHooks.h"
#include "mail/DedupeObject.h"
#include "mail/DeliveryHandlers.h"
#include "mail/MessageArchive.h"
#include "mail/SMTPConnection.h"
#include "platform/DateTime.h"
#include "platform/Files.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const std::string ArchivedMessage = "From: ann@example.com\r\nTo: bob@far.net\r\nSubject: kept copy\r\n\r\n"
                                    "body line\r\n.\r\n..two dots\r\n";

class MessageArchiveTest : public testing::MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        TUserSetting ann = testing::MakeUser("ann");
        ann.MailBoxPath = "example.com\\ann\\";
        Put("example.com/users.cfg", testing::StoredRecords({ann, testing::MakeUser("bob")}));
        Put("msg.tmp", ArchivedMessage);
        // example.com offers the archive service, other.org does not.
        TDomainConfig archiving;
        std::memset(&archiving, 0, sizeof archiving);
        archiving.DomainType = dtStandard;
        archiving.OtherAccess = 128;
        ScrambleConfigRecord(&archiving, sizeof archiving, 0);
        Put("example.com/domain.cfg", std::string(reinterpret_cast<const char*>(&archiving), sizeof archiving));
        Put("other.org/users.cfg", testing::StoredRecords({testing::MakeUser("joe")}));
        SetArchivePath(InsideDir + "\\archive\\");
        MailSettings().ArchiveEnabled = 1;
    }
    void TearDown() override {
        SetFlushHookForTesting(nullptr);
        SetOutgoingQueuePath("");
        SetArchivePath("");
        MailDeliveryTest::TearDown();
    }
    // Every file below the archive root, as paths relative to it ("/").
    std::vector<std::string> ArchiveFiles() {
        std::vector<std::string> names;
        if (!fs::exists(P("archive"))) return names;
        for (const auto& f : fs::recursive_directory_iterator(P("archive")))
            if (f.is_regular_file()) names.push_back(fs::relative(f.path(), P("archive")).string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Every file of the test's folder but the logs.
    std::set<std::string> AllFiles() {
        std::set<std::string> names;
        for (const auto& f : fs::recursive_directory_iterator(Dir)) {
            const std::string name = fs::relative(f.path(), Dir).string();
            if (f.is_regular_file() && name.rfind("logs/", 0) != 0) names.insert(name);
        }
        return names;
    }
    static TDateTime May2024() { return EncodeDate(2024, 5, 17) + 0.5; }
};

// The folder of a name relative to the archive root; "" for none.
std::string FolderOf(const std::string& Name) {
    const size_t p = Name.rfind('/');
    return p == std::string::npos ? "" : Name.substr(0, p + 1);
}

TEST_F(MessageArchiveTest, ModesDirectionsAndDatePatternsChooseTheFolder) {
    const struct {
        uint8_t Mode;
        uint8_t Direction;
        const char* DatePattern;
        const char* Address;
        const char* Folder;
    } cases[] = {
        {0, 1, "\"yyyy-mm\"", "ann@example.com", "example.com/ann/Sent/2024-05/"},
        {0, 0, "\"yyyy-mm\"", "ann@example.com", "example.com/ann/Inbox/2024-05/"},
        {1, 0, "\"yyyy-mm\"", "ann@example.com", "example.com/ann/Inbox/2024-05/"},
        // Mode 2: no direction folders, the date folders stay.
        {2, 1, "\"yyyy-mm\"", "ann@example.com", "example.com/ann/2024-05/"},
        {2, 0, "\"yyyy-mm\"", "ann@example.com", "example.com/ann/2024-05/"},
        // A direction other than sent or received has no folder.
        {0, 7, "\"yyyy-mm\"", "ann@example.com", "example.com/ann/2024-05/"},
        {0, 0, "", "ann@example.com", "example.com/ann/Inbox/"},
        // Without quotes the pattern is a folder name as it stands.
        {0, 0, "monthly", "ann@example.com", "example.com/ann/Inbox/monthly/"},
        {0, 0, "\"yyyy\"/\"mm\"", "ann@example.com", "example.com/ann/Inbox/2024/05/"},
        // The account's folder is in lower case; mail without an address
        // goes to "_outgoing".
        {0, 1, "\"yyyy-mm\"", "Ann@EXAMPLE.com", "example.com/ann/Sent/2024-05/"},
        {0, 1, "\"yyyy-mm\"", "", "_outgoing/Sent/2024-05/"},
        {2, 1, "", "joe@far.net", "far.net/joe/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Address) + " mode " + std::to_string(c.Mode) + " direction " +
                     std::to_string(c.Direction) + " " + c.DatePattern);
        fs::remove_all(P("archive"));
        SharedSettings().ArchiveMode = c.Mode;
        SharedSettings().ArchiveDateFolder = c.DatePattern;
        ASSERT_TRUE(ArchiveMessage(nullptr, I("msg.tmp"), c.Direction, May2024(), c.Address, nullptr));
        const std::vector<std::string> files = ArchiveFiles();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(FolderOf(files[0]), c.Folder);
        EXPECT_EQ(fs::path(files[0]).extension(), ".imap");
        EXPECT_EQ(Get("archive/" + files[0]), ArchivedMessage);
    }
}

TEST_F(MessageArchiveTest, PythonReadsEveryCopyAndCopiesNeverOverwriteEachOther) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ArchiveMessage(nullptr, I("msg.tmp"), 1, May2024(), "ann@example.com", nullptr));
        ASSERT_TRUE(ArchiveMessage(nullptr, I("msg.tmp"), 0, 0, "bob@example.com", nullptr));
    }
    const std::vector<std::string> files = ArchiveFiles();
    ASSERT_EQ(files.size(), 6u);
    for (const std::string& f : files) {
        const auto fields = testing::ReadWithPython(P("archive/" + f));
        EXPECT_EQ(testing::Field(fields, "ERROR"), "<none>") << f;
        EXPECT_EQ(testing::Field(fields, "SUBJECT"), "kept copy") << f;
        EXPECT_EQ(testing::Field(fields, "BODY"), "body line\n.\n..two dots\n") << f;
    }
    // Date 0 is today.
    const std::string month = FormatDateTime("yyyy-mm", Now());
    EXPECT_TRUE(fs::is_directory(P("archive/example.com/bob/Inbox/" + month)));
}

TEST_F(MessageArchiveTest, AMessageIsArchivedOncePerAddressOfItsDedupeRecord) {
    TSMTPConnection conn;
    conn.DedupeObject = TDedupeObject::Create({});
    EXPECT_TRUE(ArchiveMessage(&conn, I("msg.tmp"), 0, May2024(), "ann@example.com", nullptr));
    EXPECT_FALSE(ArchiveMessage(&conn, I("msg.tmp"), 1, May2024(), "ANN@example.com", nullptr));
    EXPECT_TRUE(ArchiveMessage(&conn, I("msg.tmp"), 0, May2024(), "bob@example.com", nullptr));
    // Without an address there is nothing to recognise it by.
    EXPECT_TRUE(ArchiveMessage(&conn, I("msg.tmp"), 0, May2024(), "", nullptr));
    EXPECT_TRUE(ArchiveMessage(&conn, I("msg.tmp"), 0, May2024(), "", nullptr));
    EXPECT_EQ(ArchiveFiles().size(), 4u);
    TDedupeObject::Release(conn.DedupeObject);
}

TEST_F(MessageArchiveTest, UnsafeNamesAndAMissingRootWriteNothing) {
    const struct {
        const char* Address;
        const char* Sent;
        const char* DatePattern;
        bool NoRoot;
    } cases[] = {
        {"../../x@example.com", "Sent", "\"yyyy-mm\"", false},
        {"x@../../etc", "Sent", "\"yyyy-mm\"", false},
        // Control bytes in either half of the address.
        {"a\x01\x7f@example.com", "Sent", "\"yyyy-mm\"", false},
        {"joe@far\r\n.net", "Sent", "\"yyyy-mm\"", false},
        {"ann@example.com", "..\\..\\..", "\"yyyy-mm\"", false},
        {"ann@example.com", "../../..", "\"yyyy-mm\"", false},
        {"ann@example.com", "Sent", "\"yyyy\"\\..\\..\\..", false},
        {"ann@example.com", "C:\\Windows", "", false},
        {"ann@example.com", "Se\x01nt", "", false},
        {"ann@example.com", "\\abs", "", false},
        {"ann@example.com", "Sent", "\"yyyy-mm\"", true},
        // A domain without the archive service.
        {"joe@other.org", "Sent", "\"yyyy-mm\"", false},
    };
    const std::set<std::string> before = AllFiles();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Address) + " " + c.Sent + " " + c.DatePattern);
        SharedSettings().ArchiveSentFolder = c.Sent;
        SharedSettings().ArchiveDateFolder = c.DatePattern;
        SetArchivePath(c.NoRoot ? "" : InsideDir + "\\archive\\");
        EXPECT_FALSE(ArchiveMessage(nullptr, I("msg.tmp"), 1, May2024(), c.Address, nullptr));
        EXPECT_EQ(AllFiles(), before);
        EXPECT_TRUE(ArchiveFiles().empty());
    }
}

TEST_F(MessageArchiveTest, ANewArchiveFolderIsSubscribedWhereTheArchiveOrAParentIs) {
    const struct {
        const char* Before;
        const char* After;  // nullptr: unchanged
    } cases[] = {
        {"INBOX\r\nArchive\r\n", "INBOX\r\nArchive\r\nArchive/Sent/2024-05\r\n"},
        {"archive/sent\r\n", "archive/sent\r\nArchive/Sent/2024-05\r\n"},
        {"INBOX\r\nArchive", "INBOX\r\nArchive\r\nArchive/Sent/2024-05\r\n"},
        {"INBOX\r\nSent\r\n", nullptr},
        {"INBOX\r\nArchived\r\n", nullptr},
        {"Archive/Sent/2024-05\r\n", nullptr},
        {"Archive/Sent/2024-06\r\n", nullptr},
        // A blank line is no subscription of everything.
        {"INBOX\r\n\r\n \r\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Before);
        fs::remove_all(P("archive"));
        Put("mail/example.com/ann/subscribed.dat", c.Before);
        ASSERT_TRUE(ArchiveMessage(nullptr, I("msg.tmp"), 1, May2024(), "ann@example.com", nullptr));
        EXPECT_EQ(Get("mail/example.com/ann/subscribed.dat"), c.After ? c.After : c.Before);
    }
    // A folder that exists already is not subscribed again, nor is one of an
    // account that does not exist.
    Put("mail/example.com/ann/subscribed.dat", "Archive\r\n");
    ASSERT_TRUE(ArchiveMessage(nullptr, I("msg.tmp"), 1, May2024(), "ann@example.com", nullptr));
    EXPECT_EQ(Get("mail/example.com/ann/subscribed.dat"), "Archive\r\n");
    ASSERT_TRUE(ArchiveMessage(nullptr, I("msg.tmp"), 1, May2024(), "nobody@example.com", nullptr));
    EXPECT_FALSE(Has("mail/example.com/nobody/subscribed.dat"));
    // Mode 2 without date folders: the account's own archive folder is
    // the archive folder itself.
    fs::remove_all(P("archive"));
    SharedSettings().ArchiveMode = 2;
    SharedSettings().ArchiveDateFolder = "";
    Put("mail/example.com/ann/subscribed.dat", "Archive\r\n");
    ASSERT_TRUE(ArchiveMessage(nullptr, I("msg.tmp"), 1, May2024(), "ann@example.com", nullptr));
    EXPECT_EQ(Get("mail/example.com/ann/subscribed.dat"), "Archive\r\n");
}

TEST_F(MessageArchiveTest, FoldersSubscribedAtTheSameTimeAreAllKept) {
    Put("mail/example.com/ann/subscribed.dat", "Archive\r\n");
    constexpr int Folders = 8;
    std::vector<std::thread> threads;
    for (int n = 0; n < Folders; ++n)
        threads.emplace_back([this, n] {
            SubscribeArchiveFolder(I("archive/example.com/ann/Sent/f" + std::to_string(n)) + "\\", "ann@example.com");
        });
    for (auto& t : threads) t.join();
    std::set<std::string> lines;
    std::istringstream in(Get("mail/example.com/ann/subscribed.dat"));
    for (std::string line; std::getline(in, line);) lines.insert(line);
    std::set<std::string> expected{"Archive\r"};
    for (int n = 0; n < Folders; ++n) expected.insert("Archive/Sent/f" + std::to_string(n) + "\r");
    EXPECT_EQ(lines, expected);
}

namespace {
struct TArchiveFlushes {
    static inline std::vector<std::pair<std::string, bool>> Seen;
    static inline std::string Fail;
    static int Hook(const char* Path, bool Folder) {
        Seen.emplace_back(Path, Folder);
        return Fail == Path ? EIO : 0;
    }
};
} // namespace

TEST_F(MessageArchiveTest, ACopyIsFlushedWithEveryFolderMadeForItUpToTheRoot) {
    fs::create_directories(P("archive"));
    TArchiveFlushes::Seen.clear();
    TArchiveFlushes::Fail.clear();
    SetFlushHookForTesting(TArchiveFlushes::Hook);
    ASSERT_TRUE(ArchiveMessage(nullptr, I("msg.tmp"), 1, May2024(), "ann@example.com", nullptr));
    const std::vector<std::string> files = ArchiveFiles();
    ASSERT_EQ(files.size(), 1u);
    std::set<std::string> folders;
    bool fileFlushed = false;
    for (const auto& [path, folder] : TArchiveFlushes::Seen) {
        if (folder) folders.insert(path);
        // The copy is flushed under its temporary name, before the rename.
        else if (FolderOf(path) == P("archive/" + FolderOf(files[0]))) fileFlushed = true;
    }
    EXPECT_TRUE(fileFlushed);
    for (const char* f : {"archive/example.com/ann/Sent/2024-05", "archive/example.com/ann/Sent",
                          "archive/example.com/ann", "archive/example.com", "archive"})
        EXPECT_TRUE(folders.count(P(f))) << f;

    // A folder above the copy that cannot be flushed fails the copy.
    fs::remove_all(P("archive/example.com"));
    TArchiveFlushes::Fail = P("archive/example.com");
    EXPECT_FALSE(ArchiveMessage(nullptr, I("msg.tmp"), 1, May2024(), "ann@example.com", nullptr));
    // Into a folder that exists only the copy and its own folder are
    // flushed, so the failing flush above is not met again.
    EXPECT_TRUE(ArchiveMessage(nullptr, I("msg.tmp"), 1, May2024(), "ann@example.com", nullptr));
    SetFlushHookForTesting(nullptr);
}

namespace {
// Local deliveries of the archive copy: the recipient and whether the
// connection was marked to skip the archive.
struct TLocalCopies {
    static inline std::vector<std::pair<std::string, bool>> Seen;
    static bool Deliver(TSMTPConnection& Conn, const TUserSetting&, std::string_view Address, uint16_t) {
        Seen.emplace_back(std::string(Address), Conn.SkipArchive != 0);
        return true;
    }
};
} // namespace

TEST_F(MessageArchiveTest, TheCopyAddressGetsTheMessageQueuedRemotelyOrDeliveredHereUnarchived) {
    SetOutgoingQueuePath(I("out") + "\\");
    TDeliveryHandlers handlers = DefaultDeliveryHandlers();
    handlers.DeliverToUser = TLocalCopies::Deliver;
    SetDeliveryHandlersForTesting(&handlers);
    TLocalCopies::Seen.clear();
    const auto queued = [&] {
        std::vector<std::string> texts;
        if (fs::is_directory(P("out")))
            for (const auto& f : fs::directory_iterator(P("out")))
                if (f.is_regular_file()) texts.push_back(Get("out/" + f.path().filename().string()));
        return texts;
    };

    // No copy address: nothing leaves.
    ASSERT_TRUE(ArchiveMessage(nullptr, I("msg.tmp"), 1, May2024(), "ann@example.com", nullptr));
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(TLocalCopies::Seen.empty());

    // A remote copy address: a queue file with the null sender and the message.
    SharedSettings().ArchiveCopyAddress = "keep@far.net";
    ASSERT_TRUE(ArchiveMessage(nullptr, I("msg.tmp"), 1, May2024(), "ann@example.com", nullptr));
    const std::vector<std::string> files = queued();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("From: <>\r\nTo: <keep@far.net>\r\n", 0), 0u) << files[0];
    EXPECT_NE(files[0].find(ArchivedMessage), std::string::npos) << files[0];
    EXPECT_TRUE(TLocalCopies::Seen.empty());

    // A local copy address: delivered here, marked so that it is not
    // archived again, and nothing more is queued.
    SharedSettings().ArchiveCopyAddress = "bob@example.com";
    ASSERT_TRUE(ArchiveMessage(nullptr, I("msg.tmp"), 0, May2024(), "ann@example.com", nullptr));
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_EQ(TLocalCopies::Seen, (std::vector<std::pair<std::string, bool>>{{"<bob@example.com>", true}}));
    EXPECT_EQ(ArchiveFiles().size(), 3u) << "only the archive's own copies";
    EXPECT_EQ(Get("msg.tmp"), ArchivedMessage) << "the source stays the caller's";
    SetDeliveryHandlersForTesting(nullptr);
}

TEST_F(MessageArchiveTest, FeedMessagesReachTheArchiveThroughTheGroupwareHook) {
    // Received mail is archived in modes below 4, with archiving on.
    EXPECT_TRUE(ArchiveFeedMessage(I("msg.tmp"), "ann@example.com"));
    const std::vector<std::string> files = ArchiveFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(FolderOf(files[0]).rfind("example.com/ann/Inbox/", 0), 0u) << files[0];
    SharedSettings().ArchiveMode = 4;
    EXPECT_FALSE(ArchiveFeedMessage(I("msg.tmp"), "ann@example.com"));
    SharedSettings().ArchiveMode = 0;
    MailSettings().ArchiveEnabled = 0;
    EXPECT_FALSE(ArchiveFeedMessage(I("msg.tmp"), "ann@example.com"));
    EXPECT_EQ(ArchiveFiles().size(), 1u);
}

} // namespace
} // namespace corvane
