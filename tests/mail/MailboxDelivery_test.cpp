// Storing a message into a mailbox: the folder each request leads to for
// POP3 and IMAP users (folder attribute, "%%folder%%" sub-address, shared
// folders with and without insert rights, the spam folder, and names that
// would leave the mailbox), the stored bytes as Python's email package reads
// them, the stored flags in the name, the three forms of a folder copy, the
// forms a user's own rule may not use, deliveries from another process
// while the account (or the owner of the shared folder written into) is
// renamed, two accounts delivering into each other's shared folders, and
// the change notice that names the folder a message went to.
#include "mail/MailboxDelivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MailboxTestSupport.h"
#include "PythonMessagePeer.h"
#include "accounts/AccountEnumeration.h"
#include "accounts/AccountLookup.h"
#include "accounts/AccountUnit.h"
#include "accounts/IMAPTools.h"
#include "accounts/IMAPUpdateQueue.h"
#include "groupware/NotificationMessagesUnit.h"
#include "lib/StringUnit.h"
#include "mail/ContentFilterUnit.h"
#include "mail/SMTPConnection.h"
#include "net/SocketsUnit.h"
#include "platform/Files.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

using testing::Stuffed;
using testing::StoredRecords;

constexpr const char* Plain = "From: <s@far.net>\r\nTo: <x@example.com>\r\nSubject: Report\r\n\r\nLine\r\n.\r\n..\r\n";

class MailboxDeliveryTest : public testing::MailboxTest {
protected:
    // Every message file (".imap", ".tmp") below mail/, by its folder
    // relative to mail/example.com/.
    std::vector<std::pair<std::string, std::string>> StoredFiles() {
        std::vector<std::pair<std::string, std::string>> found;
        const std::filesystem::path root = P("mail/example.com");
        for (const auto& f : std::filesystem::recursive_directory_iterator(P("mail"))) {
            const std::string ext = f.path().extension().string();
            if (!f.is_regular_file() || (ext != ".imap" && ext != ".tmp")) continue;
            std::string folder = f.path().parent_path().lexically_relative(root).generic_string();
            found.emplace_back(folder, f.path().string());
        }
        return found;
    }
    void ClearStored() {
        for (const auto& [folder, path] : StoredFiles()) std::filesystem::remove(path);
    }
    TUserSetting Account(const std::string& Address) {
        TUserSetting a;
        EXPECT_TRUE(LookupAccount(Address, a, true, nullptr, false)) << Address;
        return a;
    }
};

TEST_F(MailboxDeliveryTest, TheFolderFollowsTheRequestAndTheRights) {
    const std::string longName(300, 'x');
    const struct {
        const char* Recipient;
        std::string FolderAttribute;
        bool ToSpam;
        const char* Expected;  // folder below mail/example.com
    } cases[] = {
        {"pat@example.com", "", false, "pat"},
        {"pat@example.com", "inbox", false, "pat"},
        {"pat@example.com", "INBOX", false, "pat"},
        {"pat@example.com", "", true, "pat/~spam"},
        {"pat@example.com", "~mary@example.com\\Shared", false, "pat"},  // no shared folders for POP3
        {"ivy@example.com", "", false, "ivy/inbox"},
        {"ivy@example.com", "Projects", false, "ivy/Projects"},
        {"ivy@example.com", "Projects/", false, "ivy/Projects"},
        {"ivy+%%Projects%%@example.com", "", false, "ivy/Projects"},
        {"ivy+%%Missing%%@example.com", "", false, "ivy/inbox"},
        {"ivy+%%%%@example.com", "", false, "ivy/inbox"},
        {"ivy+%%Projects%%@example.com", "", true, "ivy/~spam"},
        {"ivy@example.com", "Missing", true, "ivy/~spam"},
        {"ivy@example.com", "~mary@example.com\\Shared", false, "mary/Shared"},
        {"ivy@example.com", "~mary@example.com\\ReadOnly", false, "ivy/inbox"},
        {"ivy@example.com", "~mary@example.com\\ReadOnly", true, "ivy/~spam"},
        {"ivy@example.com", "..\\mary\\Shared", false, "ivy/inbox"},
        {"ivy@example.com", "Projects\\..\\..\\mary\\Shared", false, "ivy/inbox"},
        {"ivy@example.com", "/tmp", false, "ivy/inbox"},
        {"ivy@example.com", "C:\\Windows", false, "ivy/inbox"},
        {"ivy@example.com", "con", false, "ivy/inbox"},
        {"ivy@example.com", "Pro\x01jects", false, "ivy/inbox"},
        {"ivy@example.com", longName, false, "ivy/inbox"},
        {"mary@example.com", "Shared", false, "mary/Shared"},
        {"ivy@example.com", ".", false, "ivy/inbox"},
        {"ivy@example.com", "~mary@example.com", false, "ivy/inbox"},
        {"ivy@example.com", "~mary@example.com\\inbox", false, "ivy/inbox"},  // no right there
        {"ivy@example.com", "~nosp@example.com\\inbox", false, "ivy/inbox"},  // nothing shared
        {"ivy@example.com", "\\\\server\\share", false, "ivy/inbox"},
    };
    for (const auto& c : cases) {
        ClearStored();
        auto conn = Message(Stuffed(Plain), std::string("<") + c.Recipient + ">");
        TAttributeValue v;
        v.Text = c.FolderAttribute;
        SetRecipientAttribute(*conn, 0, akFolder, v);
        const TUserSetting account = Account(c.Recipient);
        EXPECT_TRUE(DeliverToMailbox(*conn, c.Recipient, account, c.ToSpam, {}, 0, false, false))
            << c.Recipient << " " << c.FolderAttribute;
        const auto stored = StoredFiles();
        ASSERT_EQ(stored.size(), 1u) << c.Recipient << " " << c.FolderAttribute;
        EXPECT_EQ(stored[0].first, c.Expected) << c.Recipient << " " << c.FolderAttribute;
        const bool pop3 = std::string(c.Expected).rfind("pat", 0) == 0;
        EXPECT_EQ(std::filesystem::path(stored[0].second).extension().string(), pop3 ? ".tmp" : ".imap");
        EXPECT_EQ(Get("msg.tmp"), Stuffed(Plain));  // the source is never changed
    }
    EXPECT_GE(SMTPLogCount("Message File Copy(<s@far.net> -> "), 1u);
}

// The notice after a delivery names the stored file and its folder as
// clients see it: the spam folder by its client name, separators as "/",
// and no separator after the last name, whichever way the folder was
// chosen. The inbox a delivery falls back to is sent as an empty folder.
TEST_F(MailboxDeliveryTest, TheChangeNoticeNamesTheFolderAsClientsSeeIt) {
    std::filesystem::create_directories(P("mail/example.com/ivy/Projects/Sub"));
    std::filesystem::create_directories(P("mail/example.com/ivy/~spam"));
    TCustomWinSocket listener(INVALID_SOCKET);
    listener.SetSocketType(stUDP);
    ASSERT_EQ(listener.WinsockListen("", "127.0.0.1", 0, -1), 0);
    // The notice sockets are opened from the settings of the first notice:
    // closed before, so this test's endpoint counts, and after.
    CloseNotificationSockets();
    struct TClose {
        ~TClose() { CloseNotificationSockets(); }
    } closeAtEnd;
    MailSettings().GroupwareNotificationHosts = "127.0.0.1:" + std::to_string(listener.GetLocalPort());
    MailSettings().GroupwareNotifyLocal = 0;
    SharedSettings().NotifyFolderChanges = 1;
    // ivy uses a spam folder, so a request for it by its client name finds it.
    SharedSettings().AntiSpamEnabled = 1;
    SharedSettings().SpamFolderEnabled = 1;
    SharedSettings().SpamFolderDefault = 1;
    const struct {
        const char* Recipient;
        const char* FolderAttribute;
        bool ToSpam;
        const char* Stored;  // folder below mail/example.com
        const char* Noticed;
    } cases[] = {
        {"ivy@example.com", "", true, "ivy/~spam", "Spam"},
        {"ivy@example.com", "Missing", true, "ivy/~spam", "Spam"},
        {"ivy@example.com", "Spam", false, "ivy/~spam", "Spam"},
        {"ivy@example.com", "Projects", false, "ivy/Projects", "Projects"},
        {"ivy@example.com", "Projects/", false, "ivy/Projects", "Projects"},
        {"ivy@example.com", "Projects\\Sub", false, "ivy/Projects/Sub", "Projects/Sub"},
        {"ivy+%%Projects%%@example.com", "", false, "ivy/Projects", "Projects"},
        {"ivy@example.com", "~mary@example.com\\Shared", false, "mary/Shared", "~mary@example.com/Shared"},
        {"ivy@example.com", "inbox", false, "ivy/inbox", "INBOX"},
        {"ivy@example.com", "", false, "ivy/inbox", ""},
        {"pat@example.com", "", true, "pat/~spam", "Spam"},
        {"pat@example.com", "", false, "pat", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Recipient) + " " + c.FolderAttribute + (c.ToSpam ? " spam" : ""));
        ClearStored();
        auto conn = Message(Stuffed(Plain), std::string("<") + c.Recipient + ">");
        TAttributeValue v;
        v.Text = c.FolderAttribute;
        SetRecipientAttribute(*conn, 0, akFolder, v);
        ASSERT_TRUE(DeliverToMailbox(*conn, c.Recipient, Account(c.Recipient), c.ToSpam, {}, 0, false, false));
        const auto stored = StoredFiles();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].first, c.Stored);
        const std::string file = std::filesystem::path(stored[0].second).filename().string();
        const std::string owner = c.Recipient[0] == 'p' ? "pat@example.com" : "ivy@example.com";
        std::string notice;
        ASSERT_TRUE(listener.AcceptData(notice, 10000)) << "no notice came";
        EXPECT_EQ(notice, "SMTP;" + owner + ";add;item;" + file + ";" + c.Noticed + "\r\n");
    }
}

// POP3 files keep the transfer's stuffing; IMAP files hold the plain
// message. Python reads both (the POP3 one once the stuffing is undone).
TEST_F(MailboxDeliveryTest, StoredFilesReadAsTheMessage) {
    for (const char* recipient : {"pat@example.com", "ivy@example.com"}) {
        ClearStored();
        auto conn = Message(Stuffed(Plain), std::string("<") + recipient + ">");
        ASSERT_TRUE(DeliverToMailbox(*conn, recipient, Account(recipient), false, {}, 0, false, false));
        const auto stored = StoredFiles();
        ASSERT_EQ(stored.size(), 1u);
        std::string bytes = Get(std::filesystem::path(stored[0].second).lexically_relative(Dir).string());
        if (recipient[0] == 'p') {
            EXPECT_EQ(bytes, Stuffed(Plain));
            std::string plain;
            for (size_t i = 0; i < bytes.size(); ++i)
                if (!(bytes[i] == '.' && i > 0 && bytes[i - 1] == '\n')) plain += bytes[i];
            bytes = plain;
        }
        EXPECT_EQ(bytes, Plain);
        Put("peer.eml", bytes);
        const auto fields = testing::ReadWithPython(P("peer.eml"));
        EXPECT_EQ(testing::Field(fields, "ERROR"), "<none>");
        EXPECT_EQ(testing::Field(fields, "SUBJECT"), "Report");
        EXPECT_EQ(testing::Field(fields, "BODY"), "Line\n.\n..\n");
    }
}

// A new message's name is made from the local time to the second and a
// counter that only shows its last four digits: it repeats when the clock
// goes back an hour or the counter wraps within a second. A file already
// there under that name is another message and must stay.
TEST_F(MailboxDeliveryTest, AMessageAlreadyUnderTheNewNameStays) {
    for (const char* recipient : {"pat@example.com", "ivy@example.com"}) {
        ClearStored();
        const bool pop3 = recipient[0] == 'p';
        const std::string folder = pop3 ? "mail/example.com/pat/" : "mail/example.com/ivy/inbox/";
        std::filesystem::create_directories(P(folder));
        // The names the next few messages of this process would take:
        // "yyyymmddhhnnss" + four counter digits + "-" + process id.
        const std::string sample = MakeIMAPMessageFileName(I(folder), false, 0, pop3, true);
        const std::string base = sample.substr(sample.find_last_of('\\') + 1);
        const int counter = std::stoi(base.substr(14, 4));
        const std::string rest = base.substr(18);  // "-" + process id + extension
        std::vector<std::string> taken;
        for (int second = -1; second <= 3; ++second) {
            const std::string when = FormatDateTimeA("yyyymmddhhnnss", Now() + second / 86400.0);
            for (int next = 1; next <= 8; ++next) {
                char digits[8];
                std::snprintf(digits, sizeof digits, "%.4d", (counter + next) % 10000);
                taken.push_back(folder + when + digits + rest);
                Put(taken.back(), "an earlier message\r\n");
            }
        }
        auto conn = Message(Stuffed(Plain), std::string("<") + recipient + ">");
        TUserSetting account;
        ASSERT_TRUE(LookupAccount(recipient, account, true, nullptr, false));
        ASSERT_TRUE(DeliverToMailbox(*conn, recipient, account, false, {}, 0, false, false)) << recipient;
        for (const std::string& name : taken) EXPECT_EQ(Get(name), "an earlier message\r\n") << name;
        size_t found = 0;
        for (const auto& [f, path] : StoredFiles())
            found += Get(std::filesystem::path(path).lexically_relative(Dir).string()) ==
                     (pop3 ? Stuffed(Plain) : std::string(Plain));
        EXPECT_EQ(found, 1u) << recipient;
    }
}

TEST_F(MailboxDeliveryTest, EmptyMessagesAreStoredEmpty) {
    for (const char* recipient : {"pat@example.com", "ivy@example.com"}) {
        ClearStored();
        auto conn = Message("", std::string("<") + recipient + ">");
        ASSERT_TRUE(DeliverToMailbox(*conn, recipient, Account(recipient), false, {}, 0, false, false));
        const auto stored = StoredFiles();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(std::filesystem::file_size(stored[0].second), 0u);
    }
}

TEST_F(MailboxDeliveryTest, TargetsTellTheirForm) {
    const struct {
        const char* Target;
        int32_t Form;
        const char* Left;  // the target afterwards
    } cases[] = {
        {"ivy@example.com:Projects\\2024", 2, "Projects\\2024"},
        {"nobody@example.com:x", 1, "nobody@example.com:x"},  // the colon makes it a path
        {"C:\\mail", 1, "C:\\mail"},
        {"/var/mail", 1, "/var/mail"},
        {"\\share", 1, "\\share"},
        {"Projects", 0, "Projects"},
        {"ivy@example.com", 0, "ivy@example.com"},
    };
    for (const auto& c : cases) {
        std::string target = c.Target;
        TUserSetting account;
        EXPECT_EQ(ParseAccountFolderTarget(target, account), c.Form) << c.Target;
        EXPECT_EQ(target, c.Left) << c.Target;
        if (c.Form == 2) {
            EXPECT_EQ(account.Alias.Str(), "ivy");
        }
    }
}

// A user's own rule copies into its own mailbox only; the administrator's
// filters may name any account's folder or a path.
TEST_F(MailboxDeliveryTest, FolderCopiesGoWhereTheirFormAndSourceAllow) {
    const std::string absolute = I("outside\\folder");
    const struct {
        std::string Target;
        bool System;
        const char* Owner;
        bool Result;
        std::vector<std::string> Folders;  // below mail/example.com, or "outside/folder"
    } cases[] = {
        {"ivy@example.com:Projects", true, "", true, {"ivy/Projects"}},
        {"ivy@example.com:Projects", false, "ivy@example.com", true, {"ivy/Projects"}},
        {"ivy@example.com:Projects", false, "mary@example.com", false, {}},
        {"mary@example.com:Shared", false, "ivy@example.com", false, {}},
        {"ivy@example.com:..\\mary\\Shared", true, "", true, {"ivy/inbox"}},
        {absolute, true, "", true, {"outside"}},
        {absolute, false, "ivy@example.com", false, {}},
        {"Projects", false, "ivy@example.com", true, {"ivy/Projects", "nosp/inbox"}},
        {"Projects", true, "", true, {"ivy/Projects", "nosp/inbox"}},
    };
    for (const auto& c : cases) {
        ClearStored();
        // The mail store's background work may still add its index files to
        // the last case's folder while it goes: try again until it is gone.
        std::error_code gone;
        for (int i = 0; i < 100 && (std::filesystem::remove_all(P("outside"), gone), gone); ++i) gone.clear();
        ASSERT_FALSE(std::filesystem::exists(P("outside")));
        auto conn = Message(Stuffed(Plain), "<ivy@example.com>;<nosp@example.com>");
        EXPECT_EQ(CopyMessageToFolder(*conn, c.Target, 0, c.System, c.Owner), c.Result) << c.Target << " " << c.Owner;
        std::vector<std::string> folders;
        for (const auto& [folder, path] : StoredFiles()) folders.push_back(folder);
        std::sort(folders.begin(), folders.end());
        if (std::filesystem::exists(P("outside/folder")))
            for (const auto& f : std::filesystem::directory_iterator(P("outside/folder"))) {
                if (f.path().extension() != ".imap") continue;  // the IMAP index's files aside
                folders.push_back("outside");
                EXPECT_EQ(Get("outside/folder/" + f.path().filename().string()), Plain);
            }
        EXPECT_EQ(folders, c.Folders) << c.Target << " " << c.Owner;
    }
    auto conn = Message(Stuffed(Plain), "<ivy@example.com>");
    EXPECT_FALSE(CopyMessageToAccountFolder(*conn, "nobody@example.com", "Projects", 0));
}

// Another process delivers to a user while this one renames the user back
// and forth; the deliveries use records read up to seven messages earlier,
// so many of them were read before a rename. Every message ends up once in
// the inbox of the folder the account's record names at the end, none in
// another folder: also when each first asks for another account's folder
// that refuses it, so that the user's folder is let go and taken again.
TEST_F(MailboxDeliveryTest, DeliveriesDuringRenamesFollowTheAccount) {
    constexpr int Count = 400;
    const struct {
        const char* First;
        const char* Second;
        const char* Alias;
        const char* Target;  // the folder asked for
    } cases[] = {
        {"alpha", "beta", "keep", ""},
        {"gamma", "delta", "hold", "~mary@example.com\\ReadOnly"},
    };
    // Seen, never written: mary's folder refuses the second case's user.
    Put("mail/example.com/mary/acl.dat",
        "ivy@example.com,Shared=lrswi,ReadOnly=lr\r\ngamma@example.com,ReadOnly=lr\r\ndelta@example.com,ReadOnly=lr\r\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Target);
        ClearStored();
        const std::string alias = c.Alias;
        TUserSetting user = testing::MakeUser(std::string(c.First) + ";" + alias);
        user.AccountType = atIMAP;
        int32_t index = -1;
        ASSERT_TRUE(SaveAccount("example.com", user, index, "test", false, false));

        testing::TChildProcess peer;
        std::vector<std::string> args = {InsideDir, alias, std::to_string(Count), "8"};
        if (*c.Target) args.push_back(c.Target);
        ASSERT_TRUE(peer.Start(CORVANE_DELIVERY_PEER, args));
        ASSERT_EQ(peer.ReadLine(), "going");
        std::atomic<bool> stop{false};
        int renames = 0;
        std::thread renamer([&] {
            while (!stop.load()) {
                TUserSetting record;
                int32_t count = 0, at = index;
                if (!ReadStoredAccount("example.com", record, at, count)) break;
                record.Alias = (GetToken(record.Alias.View(), 0, ';') == c.First ? c.Second : c.First) + (";" + alias);
                if (!SaveAccount("example.com", record, at, "test", false, false)) break;
                ++renames;
            }
        });
        const std::string ended = peer.ReadLine();
        stop = true;
        renamer.join();
        EXPECT_EQ(ended, "done 0");  // no delivery failed
        // A peer that stopped talking may be stuck on a lock: it is ended,
        // not waited for.
        if (ended.rfind("done", 0) == 0) EXPECT_EQ(peer.Wait(), 0);
        else peer.Kill();
        ASSERT_GT(renames, 2);

        TUserSetting record;
        int32_t count = 0;
        ASSERT_TRUE(ReadStoredAccount("example.com", record, index, count));
        std::string inbox = record.MailBoxPath.Str() + "inbox";
        std::replace(inbox.begin(), inbox.end(), '\\', '/');
        std::map<std::string, int> seen;
        std::vector<std::string> elsewhere;
        for (const auto& [folder, path] : StoredFiles()) {
            if ("example.com/" + folder != inbox) elsewhere.push_back(path);
            ++seen[Get(std::filesystem::path(path).lexically_relative(Dir).string())];
        }
        EXPECT_TRUE(elsewhere.empty()) << elsewhere.size() << " messages outside " << inbox << ", as "
                                       << (elsewhere.empty() ? "" : elsewhere[0]);
        std::string notOnce;
        for (int n = 0; n < Count; ++n)
            if (seen["message " + std::to_string(n) + "\r\n"] != 1) notOnce += " " + std::to_string(n);
        EXPECT_EQ(notOnce, "") << "messages not stored exactly once";
    }
}

// Another process delivers to ivy into a folder that another account shares
// with her, while this one renames that account back and forth. The write
// holds the owner's mailbox lock, as a delivery into the owner's own folder
// would: every message ends up once in the shared folder of the mailbox the
// owner's record names at the end, none in a folder a rename left behind.
TEST_F(MailboxDeliveryTest, DeliveriesIntoAnotherAccountsFolderFollowItsRenames) {
    constexpr int Count = 400;
    TUserSetting owner = testing::MakeUser("alpha;keep");
    owner.AccountType = atIMAP;
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount("example.com", owner, index, "test", false, false));
    TUserSetting record;
    int32_t count = 0;
    ASSERT_TRUE(ReadStoredAccount("example.com", record, index, count));
    std::string mailbox = record.MailBoxPath.Str();
    std::replace(mailbox.begin(), mailbox.end(), '\\', '/');
    std::filesystem::create_directories(P("mail/" + mailbox + "Shared"));
    Put("mail/" + mailbox + "acl.dat", "ivy@example.com,Shared=lrswi\r\n");

    testing::TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_DELIVERY_PEER,
                           {InsideDir, "ivy", std::to_string(Count), "8", "~keep@example.com\\Shared"}));
    ASSERT_EQ(peer.ReadLine(), "going");
    std::atomic<bool> stop{false};
    int renames = 0;
    std::thread renamer([&] {
        while (!stop.load()) {
            TUserSetting r;
            int32_t n = 0, at = index;
            if (!ReadStoredAccount("example.com", r, at, n)) break;
            r.Alias = GetToken(r.Alias.View(), 0, ';') == "alpha" ? "beta;keep" : "alpha;keep";
            if (!SaveAccount("example.com", r, at, "test", false, false)) break;
            ++renames;
        }
    });
    const std::string ended = peer.ReadLine();
    stop = true;
    renamer.join();
    EXPECT_EQ(ended, "done 0");
    if (ended.rfind("done", 0) == 0) EXPECT_EQ(peer.Wait(), 0);
    else peer.Kill();
    ASSERT_GT(renames, 2);

    ASSERT_TRUE(ReadStoredAccount("example.com", record, index, count));
    std::string shared = record.MailBoxPath.Str() + "Shared";
    std::replace(shared.begin(), shared.end(), '\\', '/');
    std::map<std::string, int> seen;
    std::vector<std::string> elsewhere;
    for (const auto& [folder, path] : StoredFiles()) {
        if ("example.com/" + folder != shared) elsewhere.push_back(path);
        ++seen[Get(std::filesystem::path(path).lexically_relative(Dir).string())];
    }
    EXPECT_TRUE(elsewhere.empty()) << elsewhere.size() << " messages outside " << shared << ", as "
                                   << (elsewhere.empty() ? "" : elsewhere[0]);
    std::string notOnce;
    for (int n = 0; n < Count; ++n)
        if (seen["message " + std::to_string(n) + "\r\n"] != 1) notOnce += " " + std::to_string(n);
    EXPECT_EQ(notOnce, "") << "messages not stored exactly once";
}

// ivy and mary share a folder with each other; one process delivers to ivy
// into mary's folder while another delivers to mary into ivy's. Each write
// holds the lock of the mailbox it writes into: neither process waits on
// the other for good (a read gives up after a limit, and the test fails),
// and each message lands once in its folder.
TEST_F(MailboxDeliveryTest, AccountsSharingWithEachOtherDeliverIntoEachOthersFolders) {
    constexpr int Count = 300;
    Put("mail/example.com/ivy/acl.dat", "mary@example.com,Projects=lrswi\r\n");
    const struct {
        const char* Recipient;
        const char* Target;
        const char* Folder;  // below mail/example.com
    } peers[] = {
        {"ivy", "~mary@example.com\\Shared", "mary/Shared"},
        {"mary", "~ivy@example.com\\Projects", "ivy/Projects"},
    };
    testing::TChildProcess children[2];
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(children[i].Start(CORVANE_DELIVERY_PEER, {InsideDir, peers[i].Recipient, std::to_string(Count),
                                                              "8", peers[i].Target}));
    for (auto& child : children) ASSERT_EQ(child.ReadLine(), "going");
    for (int i = 0; i < 2; ++i) {
        const std::string ended = children[i].ReadLine();
        EXPECT_EQ(ended, "done 0") << peers[i].Recipient;
        // A peer that stopped talking may be stuck on a lock: it is ended,
        // not waited for.
        if (ended.rfind("done", 0) == 0) EXPECT_EQ(children[i].Wait(), 0) << peers[i].Recipient;
        else children[i].Kill();
    }

    std::map<std::string, std::map<std::string, int>> seen;  // folder, text, count
    for (const auto& [folder, path] : StoredFiles())
        ++seen[folder][Get(std::filesystem::path(path).lexically_relative(Dir).string())];
    EXPECT_EQ(seen.size(), 2u);
    for (const auto& p : peers) {
        std::string notOnce;
        for (int n = 0; n < Count; ++n)
            if (seen[p.Folder]["message " + std::to_string(n) + "\r\n"] != 1) notOnce += " " + std::to_string(n);
        EXPECT_EQ(notOnce, "") << p.Folder << ": messages not stored exactly once";
        EXPECT_EQ(seen[p.Folder].size(), static_cast<size_t>(Count)) << p.Folder;
    }
}

// A record read before a rename of its account, delivered with after it:
// the message follows the account while the stored record keeps one of its
// aliases, goes to the folder that stayed when the mail could not move, and
// is refused, rather than stored in a folder made again where the account no
// longer is, once no account answers to any of its aliases. Warm: users.cfg
// was last written long ago and a delivery before the rename found the
// record naming the folder, so the delivery after it must see that the
// rename wrote the file.
TEST_F(MailboxDeliveryTest, ARecordReadBeforeARenameFollowsTheAccountOrIsRefused) {
    const struct {
        const char* NewAliases;
        bool NewFolderHoldsMail;  // the rename keeps the old folder
        bool Delivered;
        const char* Expected;  // folder below mail/example.com; "" none
        bool Warm;
    } cases[] = {
        {"ivo;ivy", false, true, "ivo/inbox", false},
        {"ivo", true, true, "ivy/inbox", false},
        {"ivo", false, false, "", false},
        {"ivo;ivy", false, true, "ivo/inbox", true},
        {"ivo", false, false, "", true},
    };
    // An IMAP update queue whose writes the rename does not hold (another
    // process's) makes a moved folder again for names queued before the
    // move; that is not the delivery's doing, so the queue is emptied and
    // kept from taking names here.
    StopIMAPUpdateQueue();
    SetIMAPQueueRefused(true);
    struct TQueueBack {
        ~TQueueBack() { SetIMAPQueueRefused(false); }
    } queueBack;
    for (const auto& c : cases) {
        std::filesystem::remove_all(P("mail/example.com/ivo"));
        std::filesystem::remove_all(P("mail/example.com/ivy"));
        std::filesystem::create_directories(P("mail/example.com/ivy/Projects"));
        Put("example.com/users.cfg", StoredRecords({User("pat", atPOP3), User("ivy", atIMAP)}));
        FiniAccountCaches();
        if (c.NewFolderHoldsMail) Put("mail/example.com/ivo/left.imap", "x");
        const TUserSetting before = Account("ivy@example.com");
        if (c.Warm) {
            ASSERT_TRUE(SetFileLastWriteTime(I("example.com/users.cfg"), false,
                                             GetSystemTimeAsFileTime() - 3600 * 10000000ULL));
            auto early = Message(Stuffed(Plain), "<ivy@example.com>");
            ASSERT_TRUE(DeliverToMailbox(*early, "ivy@example.com", before, false, {}, 0, false, false));
            ClearStored();
        }

        TUserSetting renamed = before;
        renamed.Alias = c.NewAliases;
        int32_t index = FindAccountIndex("example.com", "ivy");
        ASSERT_TRUE(SaveAccount("example.com", renamed, index, "test", false, false)) << c.NewAliases;
        if (c.NewFolderHoldsMail) std::filesystem::remove(P("mail/example.com/ivo/left.imap"));

        auto conn = Message(Stuffed(Plain), "<ivy@example.com>");
        EXPECT_EQ(DeliverToMailbox(*conn, "ivy@example.com", before, false, {}, 0, false, false), c.Delivered)
            << c.NewAliases << (c.Warm ? " warm" : "");
        std::vector<std::string> folders;
        for (const auto& [folder, path] : StoredFiles()) folders.push_back(folder);
        EXPECT_EQ(folders, c.Expected[0] ? std::vector<std::string>{c.Expected} : std::vector<std::string>{})
            << c.NewAliases << (c.Warm ? " warm" : "");
        if (!c.Delivered) {
            EXPECT_FALSE(std::filesystem::exists(P("mail/example.com/ivy"))) << c.NewAliases;
        }
    }
}

} // namespace
} // namespace corvane
