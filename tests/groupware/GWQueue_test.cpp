// The groupware queue: job lines, merging of pending lines, one worker at a
// time running its batch in order, failing jobs, the stop, and the job
// runners of each type.
#include "groupware/GWQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Paths.h"
#include "platform/Threads.h"
#include "runtime/StructureUnit.h"
#include "support/TempFolder.h"
#include "support/Waiting.h"

namespace corvane {
namespace {

using corvane::testing::WaitUntil;
using corvane::testing::WaitUntilBlockedOrGone;

// ---- Job lines -----------------------------------------------------------------------------

TEST(GroupwareJobLineTest, EncodesBothArgumentsAndReadsThemBack) {
    const struct {
        int32_t Type;
        const char* Arg1;
        const char* Arg2;
        const char* Line;
    } cases[] = {
        {gjtSyncGAL, "john@example.com", "", "0;john%40example.com;"},
        {gjtSyncAllGALs, "", "", "1;;"},
        // Separators of the line and of the batch inside arguments.
        {gjtSyncFilesFolder, "Files\\Shared docs", "a;b\r\nc", "3;Files%5CShared%20docs;a%3Bb%0D%0Ac"},
        // "+" must not come back as a blank.
        {gjtRefreshWeather, "a+b", "100%", "2;a%2Bb;100%25"},
        {9, "x", "", "9;x;"},
        {-1, "", "y", "-1;;y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        EXPECT_EQ(MakeGroupwareJobLine(c.Type, c.Arg1, c.Arg2), c.Line);
        const TGroupwareJob job = ParseGroupwareJobLine(c.Line);
        EXPECT_EQ(job.Type, c.Type);
        EXPECT_EQ(job.Arg1, c.Arg1);
        EXPECT_EQ(job.Arg2, c.Arg2);
    }
}

TEST(GroupwareJobLineTest, ReadsShortLinesAndDecodesAsRowTextDoes) {
    const struct {
        const char* Line;
        int32_t Type;
        const char* Arg1;
        const char* Arg2;
    } cases[] = {
        {"4", 4, "", ""},
        {"0;a%40b.com", 0, "a@b.com", ""},
        {"3;a+b;%u00e9", 3, "a b", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        const TGroupwareJob job = ParseGroupwareJobLine(c.Line);
        EXPECT_EQ(job.Type, c.Type);
        EXPECT_EQ(job.Arg1, c.Arg1);
        EXPECT_EQ(job.Arg2, c.Arg2);
    }
}

// ---- A queue with recorded jobs ----------------------------------------------------------------

// What a test queue's jobs did. A job whose first argument starts with
// "hold" waits until the test opens that name; "fail" raises a standard
// exception, "fail-other" something else.
class TJobLog {
public:
    void Run(const TGroupwareJob& Job) {
        {
            std::unique_lock<std::mutex> lock(FLock);
            FLines.push_back(MakeGroupwareJobLine(Job.Type, Job.Arg1, Job.Arg2));
            FThreads.push_back(GetCurrentThreadId());
            FMaxActive = std::max(FMaxActive, ++FActive);
            FChanged.notify_all();
            if (Job.Arg1.starts_with("hold"))
                FChanged.wait(lock, [&] { return FAllOpen || FOpen.count(Job.Arg1) > 0; });
        }
        // Give another worker, were there one, the chance to overlap.
        std::this_thread::yield();
        {
            std::lock_guard<std::mutex> lock(FLock);
            --FActive;
        }
        if (Job.Arg1 == "fail") throw std::runtime_error("job failed");
        if (Job.Arg1 == "fail-other") throw 42;
    }

    // Returns once Count jobs have begun.
    void WaitForJobs(size_t Count) {
        std::unique_lock<std::mutex> lock(FLock);
        FChanged.wait(lock, [&] { return FLines.size() >= Count; });
    }
    void Open(const std::string& Name) {
        std::lock_guard<std::mutex> lock(FLock);
        FOpen.insert(Name);
        FChanged.notify_all();
    }
    void OpenAll() {
        std::lock_guard<std::mutex> lock(FLock);
        FAllOpen = true;
        FChanged.notify_all();
    }
    // The line of each job begun, in order.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(FLock);
        return FLines;
    }
    // The thread of each job begun.
    std::vector<uint32_t> Threads() {
        std::lock_guard<std::mutex> lock(FLock);
        return FThreads;
    }
    int32_t MaxActive() {
        std::lock_guard<std::mutex> lock(FLock);
        return FMaxActive;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FLines;
    std::vector<uint32_t> FThreads;
    std::set<std::string> FOpen;
    bool FAllOpen = false;
    int32_t FActive = 0;
    int32_t FMaxActive = 0;
};

class GroupwareQueueTest : public ::testing::Test {
protected:
    // Failed jobs are logged: into the test's own folder.
    void SetUp() override {
        FSavedLogPath = MailSettings().LogPath.Str();
        MailSettings().LogPath = FromOsPath(Dir.Path()) + "\\logs\\";
        MakeQueue(0);
    }
    void TearDown() override {
        Log.OpenAll();
        Queue.reset();
        MailSettings().LogPath = FSavedLogPath;
    }
    void MakeQueue(uint32_t PauseMs) {
        Queue = std::make_unique<TGroupwareQueue>([this](const TGroupwareJob& Job) { Log.Run(Job); }, PauseMs);
    }
    bool Add(int32_t Type, const std::string& Arg1, const std::string& Arg2 = {}) {
        return QueueGroupwareJob(*Queue, Type, Arg1, Arg2);
    }
    // Queues a held job and returns once a worker runs it.
    void HoldWorker(const std::string& Name) {
        const size_t before = Log.Lines().size();
        Add(gjtSyncGAL, Name);
        Log.WaitForJobs(before + 1);
    }

    testing::TTempFolder Dir;
    std::string FSavedLogPath;
    TJobLog Log;  // outlives the queue, whose worker records into it
    std::unique_ptr<TGroupwareQueue> Queue;
};

TEST_F(GroupwareQueueTest, MergesOnlyLinesEqualToAPendingOne) {
    struct TJob {
        int32_t Type;
        const char* Arg1;
        const char* Arg2;
    };
    const struct {
        const char* Name;
        std::vector<TJob> Jobs;
        std::vector<std::string> Pending;
    } cases[] = {
        {"the same job twice", {{0, "a@x.com", ""}, {0, "a@x.com", ""}}, {"0;a%40x.com;"}},
        {"another account", {{0, "a@x.com", ""}, {0, "b@x.com", ""}}, {"0;a%40x.com;", "0;b%40x.com;"}},
        {"letter case differs", {{0, "a@x.com", ""}, {0, "A@x.com", ""}}, {"0;a%40x.com;", "0;A%40x.com;"}},
        {"arguments swapped", {{3, "a", ""}, {3, "", "a"}}, {"3;a;", "3;;a"}},
        {"types differ", {{1, "", ""}, {4, "", ""}}, {"1;;", "4;;"}},
        {"repeats keep the first place", {{1, "", ""}, {2, "", ""}, {1, "", ""}, {2, "", ""}, {1, "", ""}},
         {"1;;", "2;;"}},
        // The running batch's line is no longer pending.
        {"the job now running", {{0, "hold", ""}}, {"0;hold;"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TJobLog log;
        {
            TGroupwareQueue queue([&](const TGroupwareJob& Job) { log.Run(Job); }, 0);
            QueueGroupwareJob(queue, gjtSyncGAL, "hold", "");
            log.WaitForJobs(1);
            for (const TJob& j : c.Jobs) EXPECT_TRUE(QueueGroupwareJob(queue, j.Type, j.Arg1, j.Arg2));
            EXPECT_EQ(queue.PendingLines(), c.Pending);
            log.Open("hold");
            log.WaitForJobs(1 + c.Pending.size());
        }
        // The next batch ran the merged lines, in order, on a new worker.
        const std::vector<std::string> lines = log.Lines();
        const std::vector<uint32_t> threads = log.Threads();
        ASSERT_GE(lines.size(), 1 + c.Pending.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + c.Pending.size()), c.Pending);
        for (size_t i = 1; i <= c.Pending.size(); ++i) {
            EXPECT_NE(threads[i], threads[0]);
            EXPECT_EQ(threads[i], threads[1]);
        }
    }
}

TEST_F(GroupwareQueueTest, StartsAWorkerOnlyWhenIdleWithLinesPending) {
    EXPECT_FALSE(StartGroupwareQueue(*Queue));  // nothing pending
    EXPECT_FALSE(Queue->Running());

    // Queuing on an idle queue starts a worker at once.
    HoldWorker("hold");
    EXPECT_TRUE(Queue->Running());
    EXPECT_TRUE(Add(gjtSyncAllGALs, ""));
    EXPECT_FALSE(StartGroupwareQueue(*Queue));  // one is running
    EXPECT_EQ(Queue->PendingLines(), std::vector<std::string>{"1;;"});

    Log.Open("hold");
    Log.WaitForJobs(2);
    EXPECT_EQ(Log.Lines(), (std::vector<std::string>{"0;hold;", "1;;"}));
    EXPECT_NE(Log.Threads()[0], Log.Threads()[1]);
}

TEST_F(GroupwareQueueTest, RunsTheJobsOfABatchInTheOrderQueued) {
    HoldWorker("hold");
    for (const char* a : {"d@x.com", "b@x.com", "c@x.com", "a@x.com"}) Add(gjtSyncGAL, a);
    Add(gjtResyncFilesFolders, "");
    Log.Open("hold");
    Log.WaitForJobs(6);
    const std::vector<std::string> expected = {"0;hold;",        "0;d%40x.com;", "0;b%40x.com;",
                                               "0;c%40x.com;", "0;a%40x.com;", "4;;"};
    EXPECT_EQ(Log.Lines(), expected);
    const std::vector<uint32_t> threads = Log.Threads();
    EXPECT_TRUE(std::all_of(threads.begin() + 1, threads.end(), [&](uint32_t t) { return t == threads[1]; }));
}

TEST_F(GroupwareQueueTest, ManyThreadsQueuingAtOnceNeverRunTwoJobsAtOnce) {
    constexpr int32_t Producers = 8;
    constexpr int32_t JobsEach = 25;
    std::latch start(Producers);
    std::vector<std::thread> producers;
    for (int32_t p = 0; p < Producers; ++p)
        producers.emplace_back([&, p] {
            start.arrive_and_wait();
            for (int32_t j = 0; j < JobsEach; ++j)
                QueueGroupwareJob(*Queue, gjtSyncFilesFolder, "p" + std::to_string(p), std::to_string(j));
        });
    for (std::thread& t : producers) t.join();
    Log.WaitForJobs(Producers * JobsEach);

    EXPECT_EQ(Log.MaxActive(), 1);
    const std::vector<std::string> lines = Log.Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(Producers * JobsEach));
    for (int32_t p = 0; p < Producers; ++p) {
        // Each producer's jobs ran once each, in the order it queued them.
        std::vector<int32_t> seen;
        for (const std::string& line : lines) {
            const TGroupwareJob job = ParseGroupwareJobLine(line);
            if (job.Arg1 == "p" + std::to_string(p)) seen.push_back(std::stoi(job.Arg2));
        }
        std::vector<int32_t> expected(JobsEach);
        for (int32_t j = 0; j < JobsEach; ++j) expected[j] = j;
        EXPECT_EQ(seen, expected) << "producer " << p;
    }
}

TEST_F(GroupwareQueueTest, AFailingJobNeitherEndsItsBatchNorLeavesTheQueueRunning) {
    HoldWorker("hold");
    Add(gjtSyncGAL, "fail");
    Add(gjtSyncGAL, "fail-other");
    Add(gjtSyncGAL, "after");
    Log.Open("hold");
    Log.WaitForJobs(4);
    EXPECT_EQ(Log.Lines(), (std::vector<std::string>{"0;hold;", "0;fail;", "0;fail-other;", "0;after;"}));

    // The worker ends its batch and clears the flag; the next job gets a
    // worker of its own.
    WaitUntil([&] { return !Queue->Running(); });
    EXPECT_TRUE(Queue->PendingLines().empty());
    Add(gjtSyncAllGALs, "");
    Log.WaitForJobs(5);
    EXPECT_EQ(Log.Lines().back(), "1;;");
}

TEST_F(GroupwareQueueTest, StopEndsTheWorkersPauseAtOnce) {
    MakeQueue(GroupwareQueueEndlessPause);
    Queue->Stop();  // an idle queue stops at once
    MakeQueue(GroupwareQueueEndlessPause);
    Add(gjtSyncAllGALs, "");
    Log.WaitForJobs(1);
    // The worker's batch is done; once it sleeps it is in a pause that
    // nothing but the stop ends, so the stop returning shows that it woke
    // the worker.
    WaitUntilBlockedOrGone(static_cast<pid_t>(Log.Threads()[0]));
    EXPECT_TRUE(Queue->Running());
    Queue->Stop();
    EXPECT_TRUE(Queue->Stopped());
    EXPECT_FALSE(Queue->Running());

    // A stopped queue starts no worker; its jobs stay pending.
    EXPECT_TRUE(Add(gjtRefreshWeather, ""));
    EXPECT_FALSE(StartGroupwareQueue(*Queue));
    EXPECT_EQ(Queue->PendingLines(), std::vector<std::string>{"2;;"});
    EXPECT_FALSE(Queue->Running());
    Queue->Stop();
    EXPECT_EQ(Log.Lines(), std::vector<std::string>{"1;;"});
}

TEST_F(GroupwareQueueTest, StopSkipsTheBatchLinesNotYetBegunAndWaitsForTheRunningJob) {
    HoldWorker("hold1");
    Add(gjtSyncGAL, "hold2");
    Add(gjtSyncGAL, "skipped");
    Log.Open("hold1");
    Log.WaitForJobs(2);  // the second batch is in "hold2"

    std::thread stopper([&] { Queue->Stop(); });
    WaitUntil([&] { return Queue->Stopped(); });
    Log.Open("hold2");
    stopper.join();  // returns once the worker has ended
    EXPECT_EQ(Log.Lines(), (std::vector<std::string>{"0;hold1;", "0;hold2;"}));
    EXPECT_FALSE(Queue->Running());
}

TEST(GroupwareProcessQueueTest, TheStartUpMakesTheQueueAndTheStopEndsItWithoutFreeingIt) {
    ASSERT_NE(GroupwareQueue(), nullptr);
    FiniGroupwareQueue();
    EXPECT_EQ(GroupwareQueue(), nullptr);
    StopGroupwareQueue();  // none to stop

    InitGroupwareQueue();
    TGroupwareQueue* queue = GroupwareQueue();
    ASSERT_NE(queue, nullptr);
    EXPECT_FALSE(queue->Stopped());
    InitGroupwareQueue();  // keeps the queue it has
    EXPECT_EQ(GroupwareQueue(), queue);
    StopGroupwareQueue();
    EXPECT_EQ(GroupwareQueue(), queue);
    EXPECT_TRUE(queue->Stopped());

    // Leave a working queue for the tests after this one.
    FiniGroupwareQueue();
    InitGroupwareQueue();
    ASSERT_NE(GroupwareQueue(), nullptr);
    EXPECT_FALSE(GroupwareQueue()->Stopped());
}

// ---- Job runners ---------------------------------------------------------------------------

// Runner calls whose first argument carries the marker of these tests (so
// that jobs of the process's own queue, run meanwhile, do not count).
constexpr std::string_view RunnerMarker = "gwqueue-runner-test-";

struct TRunnerCalls {
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::string> Lines;
};
TRunnerCalls RunnerCalls;

template <int32_t Type>
void RecordRunnerCall(std::string_view Arg1, std::string_view Arg2) {
    if (!Arg1.starts_with(RunnerMarker)) return;
    std::lock_guard<std::mutex> lock(RunnerCalls.Lock);
    RunnerCalls.Lines.push_back(MakeGroupwareJobLine(Type, Arg1.substr(RunnerMarker.size()), Arg2));
    RunnerCalls.Changed.notify_all();
}

class GroupwareJobRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(RunnerCalls.Lock);
            RunnerCalls.Lines.clear();
        }
        FSaved[0] = SetGroupwareJobRunner(gjtSyncGAL, RecordRunnerCall<0>);
        FSaved[1] = SetGroupwareJobRunner(gjtSyncAllGALs, RecordRunnerCall<1>);
        FSaved[2] = SetGroupwareJobRunner(gjtRefreshWeather, RecordRunnerCall<2>);
        FSaved[3] = SetGroupwareJobRunner(gjtSyncFilesFolder, RecordRunnerCall<3>);
        FSaved[4] = SetGroupwareJobRunner(gjtResyncFilesFolders, RecordRunnerCall<4>);
    }
    void TearDown() override {
        for (int32_t t = 0; t < GroupwareJobTypeCount; ++t)
            SetGroupwareJobRunner(static_cast<TGroupwareJobType>(t), FSaved[t]);
    }
    static std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(RunnerCalls.Lock);
        return RunnerCalls.Lines;
    }
    static void WaitForCalls(size_t Count) {
        std::unique_lock<std::mutex> lock(RunnerCalls.Lock);
        RunnerCalls.Changed.wait(lock, [&] { return RunnerCalls.Lines.size() >= Count; });
    }
    static std::string Marked(std::string_view Text) { return std::string(RunnerMarker) + std::string(Text); }

private:
    TGroupwareJobRunner FSaved[GroupwareJobTypeCount] = {};
};

TEST_F(GroupwareJobRunnerTest, EachTypeReachesItsOwnRunnerAndOtherTypesNone) {
    for (int32_t type : {4, 3, 2, 1, 0, 5, -1, 100}) RunGroupwareJob({type, Marked("t" + std::to_string(type)), "x"});
    EXPECT_EQ(Calls(), (std::vector<std::string>{"4;t4;x", "3;t3;x", "2;t2;x", "1;t1;x", "0;t0;x"}));

    // A type without a runner is skipped; out-of-range types install nothing.
    EXPECT_EQ(SetGroupwareJobRunner(gjtSyncFilesFolder, nullptr), &RecordRunnerCall<3>);
    EXPECT_EQ(SetGroupwareJobRunner(static_cast<TGroupwareJobType>(5), RecordRunnerCall<3>), nullptr);
    RunGroupwareJob({gjtSyncFilesFolder, Marked("gone"), ""});
    RunGroupwareJob({5, Marked("t5"), ""});
    EXPECT_EQ(Calls().size(), 5u);
}

TEST_F(GroupwareJobRunnerTest, AQueueWithoutItsOwnDispatchRunsTheRunnersAndSkipsUnknownTypes) {
    TGroupwareQueue queue({}, 0);
    QueueGroupwareJob(queue, gjtSyncFilesFolder, Marked("Files\\Docs"), "folder id");
    QueueGroupwareJob(queue, 7, Marked("unknown"), "");
    QueueGroupwareJob(queue, gjtResyncFilesFolders, Marked("all"), "");
    WaitForCalls(2);
    queue.Stop();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"3;Files%5CDocs;folder%20id", "4;all;"}));
}

} // namespace
} // namespace corvane
