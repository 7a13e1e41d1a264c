#include "accounts/IMAPUpdateQueue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "AccountsTestSupport.h"
#include "IMAPAppendNames.h"
#include "OneShotService.h"
#include "accounts/MailStoreHelpers.h"
#include "platform/NamedPipes.h"
#include "runtime/PipeObjs.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/Waiting.h"

namespace corvane::testing {
namespace {

constexpr double MS = 1.0 / 86400000.0;

// A queue whose thread never runs: the test runs the passes and sets the
// clock the due times are measured against.
class TTestQueue : public TIMAPUpdateQueue {
public:
    TTestQueue() : TIMAPUpdateQueue(true) {}
    TDateTime Clock = 46000.5;

protected:
    TDateTime CurrentTime() override { return Clock; }
};

// The POP3 service's pipe: serves every frame of a connection until the
// caller drops it, then waits for the next, until Frames frames came.
// BeforeReply, when given, runs before each reply.
class TPOP3Listener {
public:
    TPOP3Listener(std::string Reply, int Frames, std::function<void()> BeforeReply = {})
        : FListener(CreateNamedPipeServer(GetServiceName(stPOP3, false), 2)) {
        FThread = std::thread([this, Reply, Frames, BeforeReply] {
            int served = 0;
            while (served < Frames) {
                TPipe p(0);
                // Bounded only so that a test that never calls cannot hang the run.
                p.PipeHandle = ConnectNamedPipe(FListener, 60000);
                if (p.PipeHandle == INVALID_PIPE_HANDLE) return;
                ++Connections;
                TCommandFrame f;
                while (served < Frames && ReadCommandFrame(p, f)) {
                    std::array<std::string, 8> fields;
                    DecodeCommandFields(f.Payload, fields);
                    Codes.push_back(f.Code);
                    Fields.push_back(fields);
                    ++served;
                    if (BeforeReply) BeforeReply();
                    p.WriteLenStr(Reply);
                }
            }
        });
    }
    ~TPOP3Listener() {
        Join();
        CloseNamedPipeServer(FListener);
    }
    void Join() {
        if (FThread.joinable()) FThread.join();
    }
    int Connections = 0;
    std::vector<int32_t> Codes;
    std::vector<std::array<std::string, 8>> Fields;

private:
    TPipeHandle FListener;
    std::thread FThread;
};

class IMAPUpdateQueueTest : public AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        const char* old = std::getenv("CORVANE_RUN_DIR");
        HadRunDir = old != nullptr;
        if (old) OldRunDir = old;
        ::setenv("CORVANE_RUN_DIR", RunDir.Path().c_str(), 1);
        MailSettings().LogPath = I("logs") + "\\";
        std::memset(MailSettings().RemoteChangeNotices, 0, sizeof MailSettings().RemoteChangeNotices);
        Queue.reset(NewSafeThread<TTestQueue>());
    }
    void TearDown() override {
        Queue.reset();
        StopIMAPUpdateQueue();
        SetIMAPQueueRefused(false);
        if (HadRunDir)
            ::setenv("CORVANE_RUN_DIR", OldRunDir.c_str(), 1);
        else
            ::unsetenv("CORVANE_RUN_DIR");
        AccountsTest::TearDown();
    }
    // Inside path of a folder below the test's mail root, with its "\".
    std::string Folder(const std::string& Rel) { return I("mail/" + Rel) + "\\"; }
    std::string FlagsExt(const std::string& Rel) { return Get("mail/" + Rel + "/flagsext.dat"); }
    bool HasFlagsExt(const std::string& Rel) { return Has("mail/" + Rel + "/flagsext.dat"); }
    // Lines of the error log that contain Text.
    int ErrorLines(const std::string& Text) {
        int n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(P("logs"), ec)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path());
            for (std::string line; std::getline(in, line);)
                if (line.find(Text) != std::string::npos) ++n;
        }
        return n;
    }
    int Drain() {
        int n = 0;
        while (Queue->ProcessEntry()) ++n;
        return n;
    }

    TTempFolder RunDir;
    bool HadRunDir = false;
    std::string OldRunDir;
    TSafeThreadPtr<TTestQueue> Queue;
};

TEST_F(IMAPUpdateQueueTest, BatchesAreWrittenPerFolderAsTheTableSays) {
    const struct {
        const char* Rel;
        std::vector<std::string> Names;  // queued in order; "/" marks the slash form of the path
        bool DoCheck;
        bool FlagsDat;
        const char* Before;  // flagsext.dat before, nullptr: none
        const char* After;   // nullptr: none
    } cases[] = {
        {"a", {"1.imap", "2.imap"}, false, false, nullptr, "1.imap\r\n2.imap\r\n"},
        {"b", {"1.imap", "1.imap"}, false, false, "old\r\n", "old\r\n1.imap\r\n1.imap\r\n"},
        {"c", {"1.imap", "*"}, false, false, "old\r\n", "*\r\n"},
        {"d", {"*", "1.imap"}, false, false, nullptr, "*\r\n"},
        {"e", {"/1.imap", "2.imap"}, false, false, nullptr, "1.imap\r\n2.imap\r\n"},
        {"f", {"1.imap"}, true, false, nullptr, nullptr},
        {"g", {"1.imap"}, true, true, nullptr, "1.imap\r\n"},
        {"h/sub", {"x", "y"}, false, false, nullptr, "x\r\ny\r\n"},  // a missing folder is made
    };
    for (const auto& c : cases) {
        if (c.FlagsDat) Put(std::string("mail/") + c.Rel + "/flags.dat", "");
        if (c.Before) Put(std::string("mail/") + c.Rel + "/flagsext.dat", c.Before);
        for (const std::string& name : c.Names) {
            std::string path = Folder(c.Rel) + (name[0] == '/' ? name.substr(1) : name);
            if (name[0] == '/')
                for (char& ch : path)
                    if (ch == '\\') ch = '/';
            Queue->Add(path, c.DoCheck, 0);
        }
    }
    // One entry per folder, whatever the separators.
    EXPECT_EQ(Queue->PendingFolders().size(), std::size(cases));
    EXPECT_EQ(Drain(), static_cast<int>(std::size(cases)));
    for (const auto& c : cases) {
        if (c.After)
            EXPECT_EQ(FlagsExt(c.Rel), c.After) << c.Rel;
        else
            EXPECT_FALSE(HasFlagsExt(c.Rel)) << c.Rel;
    }
}

TEST_F(IMAPUpdateQueueTest, FoldersAreTakenInQueuingOrderAndKeysIgnoreCase) {
    Queue->Add(Folder("b") + "1", false, 0);
    Queue->Add(Folder("a") + "1", false, 0);
    Queue->Add(I("MAIL/B") + "\\2", false, 0);
    const std::vector<std::string> pending = Queue->PendingFolders();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0], Folder("b"));
    EXPECT_EQ(pending[1], Folder("a"));
    ASSERT_TRUE(Queue->ProcessEntry());
    EXPECT_EQ(FlagsExt("b"), "1\r\n2\r\n");
    EXPECT_FALSE(HasFlagsExt("a"));
    ASSERT_TRUE(Queue->ProcessEntry());
    EXPECT_FALSE(Queue->ProcessEntry());
}

TEST_F(IMAPUpdateQueueTest, PathsWithoutFolderOrNameOrWithParentStepsAreDropped) {
    Put("mail/x/flags.dat", "");
    Put("mail/x/m.imap", "mail");
    for (const std::string& path : {std::string(""), std::string("x.imap"), std::string("\\x.imap"), Folder("x"),
                                    Folder("x") + "..\\..\\escape.imap", Folder("x") + "../y/1.imap",
                                    std::string("\\\\\\"),
                                    // A NUL would end the folder at the mail file before it.
                                    Folder("x") + "m.imap" + std::string("\0\\n", 3)})
        Queue->Add(path, false, 0);
    EXPECT_TRUE(Queue->PendingFolders().empty());
    EXPECT_EQ(Drain(), 0);
    EXPECT_EQ(Get("mail/x/m.imap"), "mail");
    // Names with blanks, control and 8-bit bytes are kept as they are.
    Queue->Add(Folder("x") + "a b\x01\xe9.imap", false, 0);
    EXPECT_EQ(Drain(), 1);
    EXPECT_EQ(FlagsExt("x"), "a b\x01\xe9.imap\r\n");
}

// A name that holds a line break cannot be one line of flagsext.dat: written
// as it is, its pieces would read as other files' names.
TEST_F(IMAPUpdateQueueTest, NamesWithLineBreaksAskForTheWholeFolder) {
    const struct {
        const char* Rel;
        std::vector<std::string> Names;
        const char* After;
    } cases[] = {
        {"lf", {"a\nb.imap"}, "*\r\n"},
        {"cr", {"1.imap", "a\rb.imap", "2.imap"}, "*\r\n"},
        {"crlf", {"x\r\n*\r\ny"}, "*\r\n"},
        {"tab", {"a\tb.imap"}, "a\tb.imap\r\n"},
    };
    for (const auto& c : cases)
        for (const std::string& name : c.Names) Queue->Add(Folder(c.Rel) + name, false, 0);
    EXPECT_EQ(Drain(), static_cast<int>(std::size(cases)));
    for (const auto& c : cases) EXPECT_EQ(FlagsExt(c.Rel), c.After) << c.Rel;
}

// A folder that cannot be made (a file stands in its place) is retried
// 300 ms later each time, and the streak is logged once, at the attempt
// made 2100 ms after the one before; once the folder can be written, the
// names arrive in their order.
TEST_F(IMAPUpdateQueueTest, FailedWritesAreRetriedEachTime300MsLaterAndLoggedOnce) {
    Put("mail/blocked", "a file, not a folder");
    const std::string folder = Folder("blocked");
    Queue->Add(folder + "1.imap", false, 0);
    Queue->Add(folder + "2.imap", false, 0);
    const std::string text = "Could not write to " + folder + "flagsext.dat";
    for (int attempt = 1; attempt <= 10; ++attempt) {
        const int logged = ErrorLines(text);
        ASSERT_TRUE(Queue->ProcessEntry()) << attempt;
        TImapUpdateQueueEntry entry;
        ASSERT_TRUE(Queue->PendingEntry(folder, entry)) << attempt;
        EXPECT_EQ(entry.DelayMS, 300 * attempt);
        EXPECT_EQ(entry.FileNames, (std::vector<std::string>{"1.imap", "2.imap"}));
        // The attempt that failed was made with the delay before this one.
        EXPECT_EQ(ErrorLines(text) - logged, 300 * (attempt - 1) == 2100 ? 1 : 0) << attempt;
        // Not due a millisecond early; due at its time.
        Queue->Clock = entry.TimeStamp - MS;
        EXPECT_FALSE(Queue->ProcessEntry()) << attempt;
        Queue->Clock = entry.TimeStamp;
    }
    EXPECT_EQ(ErrorLines(text), 1);
    std::filesystem::remove(P("mail/blocked"));
    ASSERT_TRUE(Queue->ProcessEntry());
    EXPECT_EQ(FlagsExt("blocked"), "1.imap\r\n2.imap\r\n");
    EXPECT_TRUE(Queue->PendingFolders().empty());
}

TEST_F(IMAPUpdateQueueTest, WholeFolderRetriesStayWholeAndKeepTheirCheck) {
    Put("mail/blocked", "a file");
    Queue->Add(Folder("blocked") + "1.imap", false, 0);
    Queue->Add(Folder("blocked") + "*", false, 0);
    ASSERT_TRUE(Queue->ProcessEntry());
    TImapUpdateQueueEntry entry;
    ASSERT_TRUE(Queue->PendingEntry(Folder("blocked"), entry));
    EXPECT_EQ(entry.FileNames, std::vector<std::string>{"*"});
    EXPECT_FALSE(entry.DoCheck);
}

// After a write the POP3/IMAP service is told to drop the file; the pipe is
// kept while the service answers "1" and opened anew after any other answer.
TEST_F(IMAPUpdateQueueTest, WrittenFilesAreNoticedToThePOP3ServiceOverOneKeptPipe) {
    for (const char* reply : {"1", "0"}) {
        SCOPED_TRACE(reply);
        MailSettings().RemoteChangeNotices[7] = 1;
        TPOP3Listener pop3(reply, 2);
        Queue->Add(Folder("n1") + "1.imap", false, 0);
        Queue->Add(Folder("n2") + "*", false, 0);
        EXPECT_EQ(Drain(), 2);
        pop3.Join();
        ASSERT_EQ(pop3.Fields.size(), 2u);
        EXPECT_EQ(pop3.Connections, std::string(reply) == "1" ? 1 : 2);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(pop3.Codes[i], cmdInvalidate);
            EXPECT_EQ(pop3.Fields[i][0], "invalidate");
        }
        EXPECT_EQ(pop3.Fields[0][1], Folder("n1") + "flagsext.dat");
        EXPECT_EQ(pop3.Fields[1][1], Folder("n2") + "flagsext.dat");
        // The write stands whatever the answer.
        EXPECT_EQ(FlagsExt("n1"), "1.imap\r\n");
        std::filesystem::remove_all(P("mail"));
        Queue.reset(NewSafeThread<TTestQueue>());  // the next reply starts without a pipe
    }
    // With remote invalidation off nobody is asked (no listener runs).
    MailSettings().RemoteChangeNotices[7] = 0;
    Queue->Add(Folder("n3") + "1.imap", false, 0);
    EXPECT_EQ(Drain(), 1);
    EXPECT_EQ(FlagsExt("n3"), "1.imap\r\n");
}

// A service that moves a folder before it answers a notice (its answer
// waits on the move): the notice is sent after the write is done, so the
// move goes ahead and the answer comes in time; the pipe is kept.
TEST_F(IMAPUpdateQueueTest, ANoticeIsAnsweredWhileItsServiceMovesAFolder) {
    MailSettings().RemoteChangeNotices[7] = 1;
    TPOP3Listener pop3("1", 2, [] { TIMAPQueueFolderMove moving; });
    Queue->Add(Folder("m1") + "1.imap", false, 0);
    Queue->Add(Folder("m2") + "2.imap", false, 0);
    EXPECT_EQ(Drain(), 2);
    pop3.Join();
    EXPECT_EQ(pop3.Fields.size(), 2u);
    EXPECT_EQ(pop3.Connections, 1);
}

// Two processes append to one flagsext.dat at once, one name per write:
// every name arrives once and whole.
TEST_F(IMAPUpdateQueueTest, AppendsOfTwoProcessesNeitherMixNorGetLost) {
    constexpr int Count = 400;
    const std::string folder = Folder("shared");
    TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("config " + InsideDir));
    ASSERT_EQ(peer.ReadLine(), "ok");
    ASSERT_TRUE(peer.WriteLine("imapappend " + folder + " " + std::to_string(Count) + " peer"));
    ASSERT_EQ(peer.ReadLine(), "going");
    for (int i = 0; i < Count; ++i) {
        Queue->Add(folder + IMAPAppendName("test", i), false, 0);
        Queue->ProcessEntry();
    }
    ASSERT_EQ(peer.ReadLine(), "done");
    ASSERT_TRUE(peer.WriteLine("quit"));
    EXPECT_EQ(peer.Wait(), 0);

    std::multiset<std::string> expected, found;
    for (int i = 0; i < Count; ++i) {
        expected.insert(IMAPAppendName("test", i));
        expected.insert(IMAPAppendName("peer", i));
    }
    const std::string text = FlagsExt("shared");
    ASSERT_EQ(text.size() >= 2 ? text.substr(text.size() - 2) : text, "\r\n");
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        found.insert(text.substr(start, end - start));
        start = end + 2;
    }
    EXPECT_TRUE(found == expected) << "lines " << found.size() << " of " << expected.size();
}

// ---- The process's queue ----

TEST_F(IMAPUpdateQueueTest, ProcessQueueWritesInTheBackgroundAndStopWritesWhatIsLeft) {
    EXPECT_EQ(IMAPUpdateQueue(), nullptr);
    ASSERT_TRUE(QueueIMAPFolderUpdate(Folder("bg") + "1.imap", false));
    ASSERT_NE(IMAPUpdateQueue(), nullptr);
    WaitUntil([&] { return FlagsExt("bg") == "1.imap\r\n"; });
    // Queued and stopped at once: the stop writes it before it returns.
    ASSERT_TRUE(QueueIMAPFolderUpdate(Folder("bg2") + "2.imap", false));
    StopIMAPUpdateQueue();
    EXPECT_EQ(IMAPUpdateQueue(), nullptr);
    EXPECT_EQ(FlagsExt("bg2"), "2.imap\r\n");
    // A later path makes a new queue.
    ASSERT_TRUE(QueueIMAPFolderUpdate(Folder("bg3") + "3.imap", false));
    EXPECT_NE(IMAPUpdateQueue(), nullptr);
    StopIMAPUpdateQueue();
    EXPECT_EQ(FlagsExt("bg3"), "3.imap\r\n");
}

// A folder moved while the process's queue is being stopped (taken out of
// use, its last pass not yet written): the names it holds for the folder
// still follow the move, so the last pass does not make the old folder again.
TEST_F(IMAPUpdateQueueTest, AFolderMovedWhileTheQueueStopsTakesItsNamesAlong) {
    std::filesystem::create_directories(P("mail/old/inbox"));
    ASSERT_TRUE(QueueIMAPFolderUpdate(Folder("none") + "x.imap", true));
    TIMAPUpdateQueue* queue = IMAPUpdateQueue();
    ASSERT_NE(queue, nullptr);
    queue->Add(Folder("old/inbox") + "1.imap", false, 3600 * 1000);
    std::thread stopping;
    {
        // Held here, the stop's last pass waits for the move below.
        TIMAPQueueFolderMove held;
        stopping = std::thread([] { StopIMAPUpdateQueue(); });
        WaitUntil([] { return IMAPUpdateQueue() == nullptr; });
        std::filesystem::rename(P("mail/old"), P("mail/new"));
        held.Moved(Folder("old"), Folder("new"));
    }
    stopping.join();
    EXPECT_FALSE(Has("mail/old"));
    EXPECT_EQ(FlagsExt("new/inbox"), "1.imap\r\n");
}

TEST_F(IMAPUpdateQueueTest, RefusedQueueTakesNothing) {
    SetIMAPQueueRefused(true);
    EXPECT_FALSE(QueueIMAPFolderUpdate(Folder("r") + "1.imap", false));
    EXPECT_EQ(IMAPUpdateQueue(), nullptr);
    SetIMAPQueueRefused(false);
    EXPECT_TRUE(QueueIMAPFolderUpdate(Folder("r") + "1.imap", false));
    StopIMAPUpdateQueue();
    EXPECT_EQ(FlagsExt("r"), "1.imap\r\n");
}

TEST_F(IMAPUpdateQueueTest, TreeUpdateQueuesEveryFolderButHiddenOnesAndLinks) {
    for (const char* rel : {"t/a/a1", "t/b", "t/.hidden/inner", "outside"})
        std::filesystem::create_directories(P("mail/" + std::string(rel)));
    std::filesystem::create_directory_symlink(P("mail/outside"), P("mail/t/b/link"));
    QueueIMAPFolderTreeUpdate(I("mail/t") + "\\\\", false, false);
    StopIMAPUpdateQueue();
    EXPECT_EQ(FlagsExt("t"), "*\r\n");
    EXPECT_FALSE(HasFlagsExt("t/a"));
    std::filesystem::remove(P("mail/t/flagsext.dat"));

    QueueIMAPFolderTreeUpdate(I("mail/t"), true, false);
    StopIMAPUpdateQueue();
    for (const char* rel : {"t", "t/a", "t/a/a1", "t/b"}) EXPECT_EQ(FlagsExt(rel), "*\r\n") << rel;
    for (const char* rel : {"t/.hidden", "t/.hidden/inner", "outside"}) EXPECT_FALSE(HasFlagsExt(rel)) << rel;
}

// A folder whose name holds "\\" would be read as a path of other folders:
// "a\\b" names a folder that is not there, and "x\\.." leads back up and
// round again. Such folders are not walked.
TEST_F(IMAPUpdateQueueTest, TreeUpdateSkipsFolderNamesHoldingTheSeparator) {
    for (const char* rel : {"t/x", "t/a\\b", "t/x\\.."}) std::filesystem::create_directories(P("mail/" + std::string(rel)));
    QueueIMAPFolderTreeUpdate(I("mail/t"), true, false);
    StopIMAPUpdateQueue();
    for (const char* rel : {"t", "t/x"}) EXPECT_EQ(FlagsExt(rel), "*\r\n") << rel;
    EXPECT_FALSE(std::filesystem::exists(P("mail/t/a"))) << "a folder was made for a name";
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(P("mail/t"))) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"a\\b", "flagsext.dat", "x", "x\\.."}));
}

// The tracked operations queue the files they change when asked to, with
// the check for flags.dat; a folder moved whole is not queued.
TEST_F(IMAPUpdateQueueTest, TrackedOperationsQueueWhatTheyChange) {
    for (const char* rel : {"src", "dst", "tree/sub"}) Put("mail/" + std::string(rel) + "/flags.dat", "");
    Put("mail/nocheck/keep", "");
    Put("mail/src/m1.imap", "one");
    Put("mail/src/m2.imap", "two");
    Put("mail/src/m3.imap", "three");
    Put("mail/tree/sub/t.imap", "t");
    ASSERT_TRUE(CopyFileTracked(Folder("src") + "m1.imap", Folder("dst") + "c1.imap", false, false, false, true));
    ASSERT_TRUE(CopyFileTracked(Folder("src") + "m1.imap", Folder("dst") + "quiet.imap", false, false, false, false));
    ASSERT_TRUE(CopyFileTracked(Folder("src") + "m1.imap", Folder("nocheck") + "c1.imap", false, false, false, true));
    ASSERT_TRUE(MoveFileTracked(Folder("src") + "m2.imap", Folder("dst") + "moved.imap", false, true));
    ASSERT_TRUE(DeleteFileTracked(Folder("src") + "m3.imap", false, true));
    std::string errors;
    ASSERT_TRUE(CopyDirectoryTracked(Folder("tree"), Folder("copy"), "", true, false, false, errors, true));
    ASSERT_TRUE(MoveFileTracked(I("mail/tree"), I("mail/moved"), false, true));
    StopIMAPUpdateQueue();
    EXPECT_EQ(FlagsExt("dst"), "c1.imap\r\nmoved.imap\r\n");
    // The move queued its source after its destination, then the delete.
    EXPECT_EQ(FlagsExt("src"), "m2.imap\r\nm3.imap\r\n");
    EXPECT_FALSE(HasFlagsExt("nocheck"));
    EXPECT_FALSE(HasFlagsExt("copy"));  // no flags.dat there: the check drops it
    EXPECT_EQ(FlagsExt("copy/sub"), "*\r\n");
    EXPECT_FALSE(HasFlagsExt("moved/sub"));

    // Without a mail root the operations change files and nothing else.
    MailSettings().MailRoot = "";
    ASSERT_TRUE(CopyFileTracked(Folder("dst") + "c1.imap", Folder("dst") + "c2.imap", false, false, false, true));
    StopIMAPUpdateQueue();
    EXPECT_EQ(FlagsExt("dst"), "c1.imap\r\nmoved.imap\r\n");
}

} // namespace
} // namespace corvane::testing
