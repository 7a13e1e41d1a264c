/*
 * Checks the buffered logger from its sorted line cache up to its files and its pipe. In the
 * control service, lines wait in one cache per log kind until a writer pass puts the due ones into
 * their day's file; in other services they are packed into an export payload and sent over the
 * control pipe, where AddString unpacks them. A logger built with false has no thread, so the test
 * makes each step itself, while true starts the writer or exporter. Terminate(false) only signals
 * the stop; Terminate(true) also waits for it.
 */
#include "runtime/FastLoggingUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedPipes.h"
#include "platform/Process.h"
#include "platform/SyncObjs.h"
#include "runtime/PipeObjs.h"
#include "runtime/ServiceCommands.h"
#include "ServerLogFixture.h"
#include "support/FileWatch.h"
#include "support/RunFolderTest.h"

namespace corvane {
namespace {

using testing::TServerLogTest;

// Times default to 21 November 2013; tests pass 22 for a line after midnight.
TDateTime At(int H, int M, int S, int Day = 21) { return EncodeDate(2013, 11, Day) + EncodeTime(H, M, S, 0); }

// One item of an export payload.
std::string Item(TDateTime Date, uint8_t Kind, const std::string& Line) {
    // The layout is 8 bytes of date, 1 byte of kind, 4 bytes of length, then the text, so "s1\r\n"
    // makes 13 + 4 = 17 bytes. The numbers are copied as they lie in memory, which ties the format
    // to the machine's byte order.
    std::string r(reinterpret_cast<const char*>(&Date), 8);
    r += static_cast<char>(Kind);
    const int32_t n = static_cast<int32_t>(Line.size());
    r.append(reinterpret_cast<const char*>(&n), 4);
    return r + Line;
}

// Runs as the control service for the life of the object.
class TAsControlService {
public:
    // The service kind is process-wide and decides whether a logger writes files or uses the pipe.
    // Declare this object before the logger, so that the logger is destroyed while the kind still
    // holds.
    TAsControlService() : FOld(RunningServiceKind()) { SetRunningServiceKind(stControl); }
    ~TAsControlService() { SetRunningServiceKind(FOld); }

private:
    // The kind found at construction, put back by the destructor so that later tests do not run as
    // the control service.
    TServiceType FOld;
};

TEST(TFastLoggerCache, KeepsLinesInTimeOrderAndCutsTheOlderOnes) {
    TFastLoggerCache c;
    const struct {
        int Second;
        const char* Line;
    } adds[] = {{5, "e"}, {1, "a"}, {3, "c1"}, {9, "i"}, {3, "c2"}, {0, "0"}, {5, "e2"}};
    for (const auto& a : adds) c.EnlistLine(At(10, 0, a.Second), a.Line);
    EXPECT_EQ(c.Size(), 10);
    std::string walked;
    // FindNext takes no argument: the position is kept in the cache itself, so two walks cannot
    // run side by side.
    for (const TFastLoggerCacheItem* i = c.FindFirst(); i; i = c.FindNext()) walked += i->Line + " ";
    EXPECT_EQ(walked, "0 a c1 c2 e e2 i ");
    // Cutting returns the lines joined and removes them. Seconds 0 and 1 go, while the two lines
    // at second 3 equal the limit and stay.
    EXPECT_EQ(c.CutString(At(10, 0, 3)), "0a") << "strictly older only";
    EXPECT_EQ(c.CutString(At(10, 0, 6)), "c1c2ee2") << "equal dates keep their arrival order";
    EXPECT_EQ(c.Size(), 10) << "a cut leaves the length";
    // Of the seven lines, two went with the first cut and four with the second; "i" at second 9 is
    // left.
    EXPECT_EQ(c.Count(), 1u);
    c.Clear();
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(c.CutString(At(23, 0, 0)), "");
}

TEST(TFastLogger, AnExportPayloadCarriesEveryKindsLinesAndIsTakenInWhole) {
    TFastLogger from(/*AutoStart=*/false), to(false);
    // Added out of order on purpose: the export sorts by time within a kind, but goes through the
    // kinds one after another, so the SOCKS line comes last although it is the earliest.
    from.AddLine(At(10, 0, 2), ltSMTP, "s2\r\n");
    from.AddLine(At(10, 0, 1), ltSMTP, "s1\r\n");
    from.AddLine(At(10, 0, 0), ltSOCKS, "x\r\n");
    const std::string payload = from.TakeExport();
    EXPECT_EQ(payload, std::string(1, '\3') + Item(At(10, 0, 1), ltSMTP, "s1\r\n") +
                           Item(At(10, 0, 2), ltSMTP, "s2\r\n") + Item(At(10, 0, 0), ltSOCKS, "x\r\n"));
    // Taking an export empties the caches, and without lines just the leading byte 3 is left.
    EXPECT_EQ(from.TakeExport(), std::string(1, '\3')) << "the caches were emptied";

    // Each tail spoils the end of a good payload: 12 bytes are one short of an item's header, and
    // the "cut" item of 16 bytes is shortened to 15. Reading stops at the bad item, and the good
    // items before it must stay.
    const struct {
        const char* Case;
        std::string Tail;
    } tails[] = {{"nothing more", ""},
                 {"a fragment under 13 bytes", std::string(12, '\x7f')},
                 {"an item longer than the rest", Item(At(10, 0, 3), ltSMTP, "cut").substr(0, 15)},
                 {"a kind out of range", Item(At(10, 0, 3), 48, "bad")}};
    for (const auto& t : tails) {
        to.AddString(payload + t.Tail);
        EXPECT_EQ(to.TakeExport(), payload) << t.Case;
    }
    to.AddString("");
    // The item itself is well formed; the first byte alone, 7 in place of 3, makes AddString
    // ignore it.
    to.AddString(std::string(1, '\7') + Item(At(10, 0, 3), ltSMTP, "x"));
    EXPECT_EQ(to.TakeExport(), std::string(1, '\3')) << "other payloads are ignored";
}

TEST_F(TServerLogTest, TheWriterWritesLinesOlderThanTwoSecondsInTimeOrderToTheirDaysFile) {
    TAsControlService control;
    TFastLogger f(false);
    // The day whose file the writer is on. WritePass takes it by reference and moves it on, so the
    // same variable goes into each pass.
    TDateTime day = EncodeDate(2013, 11, 21);
    f.AddLine(At(10, 0, 5), ltError, "b\r\n");
    f.AddLine(At(10, 0, 1), ltError, "a\r\n");
    f.AddLine(At(10, 0, 9), ltError, "c\r\n");
    // With two seconds held back, the limit is 10:00:06: the lines of seconds 1 and 5 are written,
    // the one of second 9 waits.
    f.WritePass(At(10, 0, 8), day);
    EXPECT_EQ(Read("logs/e20131121.log"), "a\r\nb\r\n");
    EXPECT_EQ(f.PendingLines(ltError), 1u);

    // After midnight: a late line of the old day still goes to its file.
    f.AddLine(EncodeDate(2013, 11, 21) + EncodeTime(23, 59, 59, 500), ltError, "late\r\n");
    f.AddLine(At(0, 0, 3, 22), ltError, "new\r\n");
    // The limit is now 23:59:59.000 on the 21st. The line "c" is due, "late" is half a second too
    // young, and the day does not change because the limit has not passed midnight.
    f.WritePass(At(0, 0, 1, 22), day);
    EXPECT_EQ(Read("logs/e20131121.log"), "a\r\nb\r\nc\r\n") << "the last two seconds wait";
    EXPECT_EQ(day, EncodeDate(2013, 11, 21));
    // The limit is 00:00:01 on the 22nd: "late" still goes to the old day's file and then the day
    // moves on. "new", of 00:00:03, waits, so its file does not exist yet.
    f.WritePass(At(0, 0, 3, 22), day);
    EXPECT_EQ(Read("logs/e20131121.log"), "a\r\nb\r\nc\r\nlate\r\n");
    EXPECT_FALSE(Exists("logs/e20131122.log"));
    EXPECT_EQ(day, EncodeDate(2013, 11, 22));
    f.WritePass(At(0, 0, 6, 22), day);
    EXPECT_EQ(Read("logs/e20131122.log"), "new\r\n");
}

TEST_F(TServerLogTest, InTheControlServiceTheLoggersOwnThreadWritesTheLines) {
    TAsControlService control;
    FDir.AddFolder("logs");
    // Nine seconds after the line's time, so the writer thread finds the line due without the
    // clock having to move.
    SetClock(At(10, 0, 10));
    TFastLogger f(true);
    f.AddLine(At(10, 0, 1), ltError, "by the writer\r\n");
    EXPECT_TRUE(testing::AwaitFileText(Os("logs/e20131121.log"), "by the writer\r\n"));
    f.Terminate(true);
}

// Lines younger than the writer's two-second hold-back are not lost at an
// orderly stop; a line of the next day goes to that day's file.
TEST_F(TServerLogTest, AnOrderlyStopWritesEveryLineTakenBeforeIt) {
    TAsControlService control;
    FDir.AddFolder("logs");
    // At this time no line below is two seconds old, and "tomorrow" even lies ahead, so an
    // ordinary pass would leave them all in the caches.
    SetClock(At(23, 59, 59));
    {
        TFastLogger f(true);
        f.AddLine(At(23, 59, 58), ltError, "one\r\n");
        f.AddLine(At(23, 59, 59), ltError, "two\r\n");
        f.AddLine(At(23, 59, 59), ltSMTP, "smtp\r\n");
        f.AddLine(At(0, 0, 1, 22), ltError, "tomorrow\r\n");
        // Returns once the thread has ended, so the caches and files can be checked right away.
        f.Terminate(true);
        EXPECT_EQ(f.PendingLines(ltError), 0u);
    }
    EXPECT_EQ(Read("logs/e20131121.log"), "one\r\ntwo\r\n");
    EXPECT_EQ(Read("logs/s20131121.log"), "smtp\r\n");
    EXPECT_EQ(Read("logs/e20131122.log"), "tomorrow\r\n");
}

// Writers on other threads keep adding while the logger stops: every line
// whose call returned before the stop began is on disk, and each writer's
// lines on disk are the first ones it wrote, without a gap.
TEST_F(TServerLogTest, AStopAmidConcurrentWritersKeepsEveryAcceptedLine) {
    TAsControlService control;
    FDir.AddFolder("logs");
    SetClock(At(10, 0, 10));
    constexpr int Writers = 4;
    // Raised after AddLine has returned, so a value read here never counts a line whose call is
    // still running.
    std::atomic<int> added[Writers] = {};
    std::atomic<bool> stop{false};
    int acceptedBefore[Writers];
    {
        TFastLogger f(true);
        std::vector<std::thread> writers;
        for (int w = 0; w < Writers; ++w)
            writers.emplace_back([&, w] {
                for (int n = 0; !stop; ++n) {
                    f.AddLine(At(10, 0, 9), ltError, "w" + std::to_string(w) + " " + std::to_string(n) + "\r\n");
                    added[w] = n + 1;
                }
            });
        // Waits until each writer is well under way, so that the stop really meets running
        // writers.
        for (int w = 0; w < Writers; ++w)
            while (added[w] < 200) std::this_thread::yield();
        // Must be read before Terminate. Writers may add more in between, which does no harm,
        // since the check below asks for at least this many.
        for (int w = 0; w < Writers; ++w) acceptedBefore[w] = added[w];
        f.Terminate(true);
        // Set after Terminate so that writers keep calling AddLine during and after the stop. They
        // must be joined inside this block, as they use the logger that ends with it.
        stop = true;
        for (std::thread& t : writers) t.join();
    }
    std::vector<std::vector<bool>> seen(Writers);
    const std::string text = Read("logs/e20131121.log");
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        const size_t blank = line.find(' ');
        ASSERT_TRUE(line.size() > 1 && line[0] == 'w' && blank != std::string::npos) << line;
        // A line such as "w2 17" gives writer 2 and number 17.
        const int w = std::stoi(line.substr(1, blank - 1));
        const size_t n = static_cast<size_t>(std::stoi(line.substr(blank + 1)));
        ASSERT_TRUE(w >= 0 && w < Writers) << line;
        // Grows to the highest number met, with false for the numbers not seen yet, so a lost line
        // stays visible as a gap.
        if (seen[w].size() <= n) seen[w].resize(n + 1, false);
        EXPECT_FALSE(seen[w][n]) << "written twice: " << line;
        seen[w][n] = true;
    }
    for (int w = 0; w < Writers; ++w) {
        // The size is the highest number plus one. Being at least the accepted count shows that
        // the end was not cut off, and the count of true values below shows that there is no gap
        // before it.
        EXPECT_GE(seen[w].size(), static_cast<size_t>(acceptedBefore[w])) << "writer " << w;
        EXPECT_EQ(std::count(seen[w].begin(), seen[w].end(), true), static_cast<long>(seen[w].size()))
            << "writer " << w << " lost a line";
    }
}

TEST_F(TServerLogTest, WithASizeLimitAFullPartIsClosedAndTheNextWriteOpensTheNextPart) {
    TAsControlService control;
    // The 3072 characters pass this limit with a single write, yet they are not split: they stay
    // whole in part 00, and the next write opens part 01.
    MailSettings().LogFileSizeLimit = 1;
    TFastLogger f(false);
    const std::string kb3(3072, 'x');
    EXPECT_TRUE(f.WriteLog(ltError, kb3, EncodeDate(2013, 11, 21)));
    EXPECT_TRUE(f.WriteLog(ltError, "next", EncodeDate(2013, 11, 21)));
    f.CloseLog(ltError, true);
    EXPECT_EQ(Read("logs/e20131121-00.log"), kb3);
    EXPECT_EQ(Read("logs/e20131121-01.log"), "next");

    // One call removes both parts of that day; a second call finds no file and returns false.
    EXPECT_TRUE(f.DeleteLog(ltError, EncodeDate(2013, 11, 21)));
    EXPECT_FALSE(Exists("logs/e20131121-00.log"));
    EXPECT_FALSE(Exists("logs/e20131121-01.log"));
    EXPECT_FALSE(f.DeleteLog(ltError, EncodeDate(2013, 11, 21))) << "nothing left to delete";
}

TEST_F(TServerLogTest, DeletingTodaysFileClosesItFirst) {
    TAsControlService control;
    TFastLogger f(false);
    EXPECT_TRUE(f.WriteLog(ltSMTP, "one", EncodeDate(2013, 11, 21)));
    EXPECT_TRUE(f.DeleteLog(ltSMTP, EncodeDate(2013, 11, 21)));
    EXPECT_FALSE(Exists("logs/s20131121.log"));
    // WriteLog keeps the file open between calls. Had the delete not closed it, this text would go
    // into a file that no longer has a name.
    EXPECT_TRUE(f.WriteLog(ltSMTP, "two", EncodeDate(2013, 11, 21)));
    f.CloseLog(ltSMTP, true);
    EXPECT_EQ(Read("logs/s20131121.log"), "two") << "a fresh file, not the deleted one";
}

TEST_F(TServerLogTest, WithTheFastLoggerOnTheServerLogHandsItsLinesOver) {
    MailSettings().FastLogger = 1;
    MailSettings().SMTPLogMode = 1;
    TFastLogger mine(false);
    // Returns the logger in use until now, which must be put back before mine is destroyed at the
    // end of the test.
    TFastLogger* process = ReplaceFastLogger(&mine);
    FileLog(1, ltSMTP, "S", "through the fast logger", 1, 0);
    FileLog(1, ltSMTP, "S", "", 1, lfFlush);
    // The expected payload has one item: the empty flush call adds no line, and the ltIMArchive
    // line is not taken over either.
    FileLog(1, ltIMArchive, "S", "never", 1, 0);
    ReplaceFastLogger(process);
    EXPECT_FALSE(Exists("logs"));
    // Dates are compared byte by byte, so this works only because the fixture's clock stands still
    // between the call and here.
    EXPECT_EQ(mine.TakeExport(), std::string(1, '\3') + Item(LogNow(), ltSMTP,
                                                               "S               [0001] 09:08:07 "
                                                               "through the fast logger\r\n"));
}

class FastLoggerPipeTest : public corvane::testing::TRunFolderTest {};

TEST_F(FastLoggerPipeTest, OutsideTheControlServiceLinesAndDeletesTravelOverTheControlPipe) {
    // In the control service the logger would write files itself and nothing would reach the pipe.
    ASSERT_NE(RunningServiceKind(), stControl);
    // Created before the sender, so that its first connection finds a pipe to connect to.
    const TPipeHandle listener = CreateNamedPipeServer(GetServiceName(stControl, false), 2);
    ASSERT_NE(listener, INVALID_PIPE_HANDLE);
    TFastLogger received(false);
    std::vector<std::string> deletes;
    std::thread service([&] {
        // Answers every frame with "1" until three lines came over.
        size_t lines = 0;
        // Takes a new connection whenever the last one ends, so the delete and the lines need not
        // share one. Lines are counted rather than frames, because how many lines travel in one
        // frame depends on timing.
        while (lines < 3) {
            TPipe p(0);
            p.PipeHandle = ConnectNamedPipe(listener, INFINITE);
            TCommandFrame frame;
            while (lines < 3 && ReadCommandFrame(p, frame)) {
                EXPECT_EQ(frame.Code, cmdFastLoggerData);
                // A first byte of 4 marks a delete, which is kept as raw bytes for comparison. The
                // vector needs no lock, as the test reads it after joining this thread.
                if (!frame.Payload.empty() && frame.Payload[0] == 4) deletes.push_back(frame.Payload);
                else received.AddString(frame.Payload);
                p.WriteLenStr("1");
                lines = received.PendingLines(ltSMTP) + received.PendingLines(ltIMAP);
            }
        }
    });
    {
        TFastLogger sender(true);
        EXPECT_TRUE(sender.DeleteLog(ltIMAP, EncodeDate(2013, 11, 21)));
        sender.AddLine(At(10, 0, 2), ltSMTP, "second\r\n");
        sender.AddLine(At(10, 0, 1), ltSMTP, "first\r\n");
        sender.AddLine(At(10, 0, 1), ltIMAP, "imap\r\n");
        // Comes before Terminate, so the lines arrive through the running exporter and not through
        // its final send.
        service.join();
        sender.Terminate(true);
    }
    CloseNamedPipeServer(listener);
    ASSERT_EQ(deletes.size(), 1u);
    TDateTime day = EncodeDate(2013, 11, 21);
    // A delete request is 10 bytes long: the byte 4, the kind, and the 8 bytes of the date.
    std::string expected(1, '\4');
    expected += static_cast<char>(ltIMAP);
    expected.append(reinterpret_cast<const char*>(&day), 8);
    EXPECT_EQ(deletes[0], expected);
    const std::string all = received.TakeExport();
    // The receiver sorts again by kind and time, so the result does not depend on how the lines
    // were split into frames.
    EXPECT_EQ(all, std::string(1, '\3') + Item(At(10, 0, 1), ltSMTP, "first\r\n") +
                       Item(At(10, 0, 2), ltSMTP, "second\r\n") + Item(At(10, 0, 1), ltIMAP, "imap\r\n"));
}

// The exporter is stopped while its first batch is on the way: the line
// added meanwhile still travels before the thread ends.
TEST_F(FastLoggerPipeTest, AnOrderlyStopSendsTheLinesTheExporterStillHolds) {
    ASSERT_NE(RunningServiceKind(), stControl);
    const TPipeHandle listener = CreateNamedPipeServer(GetServiceName(stControl, false), 2);
    ASSERT_NE(listener, INVALID_PIPE_HANDLE);
    TFastLogger received(false);
    // firstCame tells the test that the first frame has arrived; answer holds back its reply,
    // which keeps the exporter waiting.
    TSimpleEvent firstCame, answer;
    std::thread service([&] {
        // One connection: the first frame is answered once the test says so,
        // the others at once, until the sender closes the pipe.
        TPipe p(0);
        p.PipeHandle = ConnectNamedPipe(listener, INFINITE);
        TCommandFrame frame;
        bool first = true;
        while (ReadCommandFrame(p, frame)) {
            received.AddString(frame.Payload);
            if (first) {
                firstCame.SetEvent();
                // While this waits, the exporter cannot send another frame, so the lines added
                // meanwhile gather in the sender's caches.
                answer.WaitFor(INFINITE);
                first = false;
            }
            p.WriteLenStr("1");
        }
    });
    {
        TFastLogger sender(true);
        sender.AddLine(At(10, 0, 1), ltSMTP, "first\r\n");
        EXPECT_EQ(firstCame.WaitFor(INFINITE), TWaitResult::wrSignaled);
        sender.AddLine(At(10, 0, 2), ltSMTP, "second\r\n");
        sender.AddLine(At(10, 0, 2), ltIMAP, "imap\r\n");
        // The stop must be signalled before the answer is released, or the exporter could send
        // both lines in its normal course and the test would prove nothing. Passing true here
        // would hang: the thread waits for an answer that only the next line gives.
        sender.Terminate(false);
        answer.SetEvent();
        sender.Terminate(true);
    }
    // The service loop ends when the sender closes its pipe, so the join comes after the sender's
    // block.
    service.join();
    CloseNamedPipeServer(listener);
    EXPECT_EQ(received.TakeExport(), std::string(1, '\3') + Item(At(10, 0, 1), ltSMTP, "first\r\n") +
                                         Item(At(10, 0, 2), ltSMTP, "second\r\n") +
                                         Item(At(10, 0, 2), ltIMAP, "imap\r\n"));
}

TEST(TFastLogger, LinesAfterTerminateAreDroppedAndAWaitingExportWakes) {
    TFastLogger f(false);
    // No line is ever added before the stop, so the wait ends through Terminate alone and yields
    // just the leading byte. The result is the same if Terminate runs before this thread gets to
    // wait.
    std::thread waiter([&] { EXPECT_EQ(f.WaitExport(), std::string(1, '\3')); });
    f.Terminate(false);
    waiter.join();
    f.AddLine(At(1, 0, 0), ltSMTP, "x\r\n");
    EXPECT_EQ(f.PendingLines(ltSMTP), 0u);
    EXPECT_TRUE(f.Terminated());
}

} // namespace
} // namespace corvane
