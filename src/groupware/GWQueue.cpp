#include "groupware/GWQueue.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/ThreadTools.h"
#include "lib/URLCoding.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServerLog.h"

namespace corvane {

// One batch of job lines, run on its own thread. The queue that starts it
// owns it (rather than the thread freeing itself) so that a stop can wait
// for its end.
class TGroupwareQueueThread : public TSafeThread {
public:
    // Queue: the batch text, lines ending in CR LF.
    TGroupwareQueueThread(TGroupwareQueue& Owner, std::string_view Queue) : TSafeThread(false), FOwner(Owner) {
        SplitToArray(Queue, '\n', List, /*TrimAndSkipEmpty=*/true);
    }

    TStringArray List;

protected:
    void Execute() override;

private:
    TGroupwareQueue& FOwner;
};

void TGroupwareQueueThreadDeleter::operator()(TGroupwareQueueThread* Thread) const { Thread->Destroy(); }

namespace {

std::atomic<TGroupwareJobRunner> Runners[GroupwareJobTypeCount] = {};

TGroupwareQueue* ProcessQueue = nullptr;

} // namespace

std::string MakeGroupwareJobLine(int32_t Type, std::string_view Arg1, std::string_view Arg2) {
    std::string line = std::to_string(Type);
    line += ';';
    line += URLEncode(Arg1);
    line += ';';
    line += URLEncode(Arg2);
    return line;
}

TGroupwareJob ParseGroupwareJobLine(std::string_view Line) {
    TGroupwareJob job;
    job.Type = StrToNum(GetToken(Line, 0, ';', false, true, true));
    job.Arg1 = URLDecode(GetToken(Line, 1, ';', false, true, true));
    job.Arg2 = URLDecode(GetToken(Line, 2, ';', false, true, true));
    return job;
}

TGroupwareJobRunner SetGroupwareJobRunner(TGroupwareJobType Type, TGroupwareJobRunner Runner) {
    if (Type < 0 || Type >= GroupwareJobTypeCount) return nullptr;
    return Runners[Type].exchange(Runner);
}

void RunGroupwareJob(const TGroupwareJob& Job) {
    if (Job.Type < 0 || Job.Type >= GroupwareJobTypeCount) return;
    if (const TGroupwareJobRunner runner = Runners[Job.Type].load()) runner(Job.Arg1, Job.Arg2);
}

// ---- The queue -----------------------------------------------------------------------------

TGroupwareQueue::TGroupwareQueue(TGroupwareJobDispatch Dispatch, uint32_t PauseMs)
    : FDispatch(std::move(Dispatch)), FPause(PauseMs) {}

TGroupwareQueue::~TGroupwareQueue() { Stop(); }

void TGroupwareQueue::Stop() {
    TGroupwareQueueThreadPtr worker;
    std::vector<TGroupwareQueueThreadPtr> retired;
    {
        TNamedLockGuard lock(0, "GWQueue_83");
        FStopped = true;
        worker = std::move(FWorker);
        retired.swap(FRetired);
        if (worker) worker->Terminate();
    }
    FWake.SetEvent();
    // Outside the lock: a worker takes it once more before it ends.
    worker.reset();
    retired.clear();
}

bool TGroupwareQueue::Running() const {
    TNamedLockGuard lock(0, "GWQueue_96");
    return FRunning;
}

bool TGroupwareQueue::Stopped() const {
    TNamedLockGuard lock(0, "GWQueue_101");
    return FStopped;
}

std::vector<std::string> TGroupwareQueue::PendingLines() const {
    TNamedLockGuard lock(0, "GWQueue_106");
    return FPending;
}

void TGroupwareQueue::RunJob(const std::string& Line) const {
    // The worker's top: a failing job must neither end the batch nor leave
    // the queue marked running for good.
    try {
        const TGroupwareJob job = ParseGroupwareJobLine(Line);
        if (FDispatch)
            FDispatch(job);
        else
            RunGroupwareJob(job);
    } catch (const std::exception& e) {
        LogException("Groupware queue job " + Line, e);
    } catch (...) {
        LogLine(ltError, {}, "Groupware queue job " + Line + " failed");
    }
}

void TGroupwareQueueThread::Execute() {
    // The worker that started this one is at its very end; wait for it
    // here, where no lock is held.
    std::vector<TGroupwareQueueThreadPtr> retired;
    {
        TNamedLockGuard lock(0, "GWQueue_131");
        retired.swap(FOwner.FRetired);
    }
    retired.clear();

    for (const std::string& line : List) {
        if (IsTerminated()) break;
        FOwner.RunJob(line);
    }
    if (!IsTerminated()) FOwner.FWake.WaitFor(FOwner.FPause);

    TNamedLockGuard lock(0, "GWHelperUnit_4035");
    FOwner.FRunning = false;
    StartGroupwareQueue(FOwner);
}

bool QueueGroupwareJob(TGroupwareQueue& Queue, int32_t Type, std::string_view Arg1, std::string_view Arg2) {
    std::string line = MakeGroupwareJobLine(Type, Arg1, Arg2);
    {
        TNamedLockGuard lock(0, "GWHelperUnit_3948");
        if (std::find(Queue.FPending.begin(), Queue.FPending.end(), line) == Queue.FPending.end())
            Queue.FPending.push_back(std::move(line));
    }
    StartGroupwareQueue(Queue);
    return true;
}

bool StartGroupwareQueue(TGroupwareQueue& Queue) {
    TNamedLockGuard lock(0, "GWHelperUnit_3964");
    if (Queue.FRunning || Queue.FStopped || Queue.FPending.empty()) return false;
    std::string batch;
    for (const std::string& line : Queue.FPending) {
        batch += line;
        batch += "\r\n";
    }
    Queue.FRunning = true;
    try {
        // Room first: once the worker exists nothing here may throw, since
        // dropping it would wait for a thread that waits for this lock.
        Queue.FRetired.reserve(Queue.FRetired.size() + 1);
        TGroupwareQueueThreadPtr worker(NewSafeThread<TGroupwareQueueThread>(Queue, batch));
        if (Queue.FWorker) Queue.FRetired.push_back(std::move(Queue.FWorker));
        Queue.FWorker = std::move(worker);
    } catch (const std::exception& e) {
        // Left running, the queue would never start again.
        Queue.FRunning = false;
        LogException("StartGroupwareQueue", e);
        return false;
    }
    Queue.FPending.clear();
    return true;
}

// ---- The hosting service's queue -------------------------------------------------------------

void InitGroupwareQueue() {
    TNamedLockGuard lock(0, "GWQueue_187");
    if (!ProcessQueue) ProcessQueue = new TGroupwareQueue;
}

void FiniGroupwareQueue() {
    std::unique_ptr<TGroupwareQueue> queue;
    {
        TNamedLockGuard lock(0, "GWQueue_194");
        queue.reset(std::exchange(ProcessQueue, nullptr));
    }
    queue.reset();
}

TGroupwareQueue* GroupwareQueue() { return ProcessQueue; }

void StopGroupwareQueue() {
    TGroupwareQueue* queue;
    {
        TNamedLockGuard lock(0, "GWQueue_205");
        queue = ProcessQueue;
    }
    if (queue) queue->Stop();
}

} // namespace corvane
