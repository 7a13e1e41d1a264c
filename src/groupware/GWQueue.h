#pragma once
// The groupware queue: work too slow for an API call (global address list
// synchronisation, the weather calendars' refresh, files folders that
// mirror a disk folder) is dropped into the queue as a one-line job and run
// by one worker thread.
//
// A job line is the job type in decimal, ";", the URL-encoded first
// argument, ";", the URL-encoded second argument. A line equal (byte for
// byte) to one already pending is not added again. A worker takes every
// pending line at once, runs them in order, pauses, and then starts the
// next worker when lines came in meanwhile; at most one worker runs at a
// time, so a burst of requests becomes one batch and batches start at most
// once per pause.
//
// Jobs belong to other units: each job type reaches its runner through the
// hook of that type (SetGroupwareJobRunner), which the unit doing the work
// installs at start-up. A type without a runner, and any type outside the
// table, is skipped. A job reports nothing back; an exception out of a job
// is logged and the batch goes on with the next line.
//
// Ownership and threads. The hosting service's queue is made and freed by
// the groupware units' start-up (InitGroupwareQueue, FiniGroupwareQueue);
// tests make queues of their own. A queue owns the workers it starts and
// waits for them when it stops. Named lock 0 guards the pending lines and
// the running flag; every call here may come from any thread, except that
// Stop (and so the destructor and FiniGroupwareQueue) must not be called
// from a job or with named lock 0 held, since it waits for the worker.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SyncObjs.h"

namespace corvane {

// The job types of a job line.
enum TGroupwareJobType : int32_t {
    gjtSyncGAL = 0,             // the global address list of one account; argument 1 its address
    gjtSyncAllGALs = 1,         // the global address lists of every account that owns one
    gjtRefreshWeather = 2,      // the weather calendars, when the calendar services exist
    gjtSyncFilesFolder = 3,     // one files folder with its disk folder, without forcing;
                                // both arguments passed on unchanged
    gjtResyncFilesFolders = 4,  // every files folder marked for a full resynchronisation
};
constexpr int32_t GroupwareJobTypeCount = 5;

// The pause of a worker after its batch, in milliseconds.
constexpr uint32_t GroupwareQueuePause = 5000;
// A pause that only Stop ends.
constexpr uint32_t GroupwareQueueEndlessPause = 0xFFFFFFFFu;

// ---- Job lines -----------------------------------------------------------------------------

// Type in decimal, ";", URLEncode(Arg1), ";", URLEncode(Arg2).
std::string MakeGroupwareJobLine(int32_t Type, std::string_view Arg1, std::string_view Arg2);

struct TGroupwareJob {
    int32_t Type = 0;
    std::string Arg1;
    std::string Arg2;
};
// Token 0 read as a number (StrToNum: a text that is no number gives the
// digits before the first bad byte, or 0), tokens 1 and 2 URL-decoded.
TGroupwareJob ParseGroupwareJobLine(std::string_view Line);

// ---- Job runners ---------------------------------------------------------------------------

// Runs one job of its type with the decoded arguments (empty when absent).
using TGroupwareJobRunner = void (*)(std::string_view Arg1, std::string_view Arg2);
// Installs (or, with null, removes) the runner of Type and returns the one
// it replaces; other types are ignored (null). Thread-safe; meant for the
// start-up of the unit doing the work.
TGroupwareJobRunner SetGroupwareJobRunner(TGroupwareJobType Type, TGroupwareJobRunner Runner);
// Runs Job through the runner of its type; nothing for a type outside the
// table or without a runner. Exceptions of the runner pass on.
void RunGroupwareJob(const TGroupwareJob& Job);

// ---- The queue -----------------------------------------------------------------------------

class TGroupwareQueueThread;
// Owns a worker and waits for it when dropped.
struct TGroupwareQueueThreadDeleter {
    void operator()(TGroupwareQueueThread* Thread) const;
};
using TGroupwareQueueThreadPtr = std::unique_ptr<TGroupwareQueueThread, TGroupwareQueueThreadDeleter>;

// How a queue runs its jobs: RunGroupwareJob unless a queue is given its
// own (tests). Called on the worker thread, one job at a time.
using TGroupwareJobDispatch = std::function<void(const TGroupwareJob& Job)>;

class TGroupwareQueue {
public:
    explicit TGroupwareQueue(TGroupwareJobDispatch Dispatch = {}, uint32_t PauseMs = GroupwareQueuePause);
    // Stop; lines still pending are dropped.
    ~TGroupwareQueue();
    TGroupwareQueue(const TGroupwareQueue&) = delete;
    TGroupwareQueue& operator=(const TGroupwareQueue&) = delete;

    // Ends the queue for good: no worker starts any more (jobs may still be
    // queued, and stay pending), a worker's pause ends at once, the lines of
    // its batch not yet begun are skipped, and the call returns once the
    // worker has ended; a job already running is let finish. Stopping a
    // stopped or idle queue does nothing (a second Stop while the first
    // still waits returns at once).
    void Stop();

    // Snapshots under named lock 0.
    bool Running() const;
    bool Stopped() const;
    std::vector<std::string> PendingLines() const;

private:
    friend bool QueueGroupwareJob(TGroupwareQueue& Queue, int32_t Type, std::string_view Arg1,
                                  std::string_view Arg2);
    friend bool StartGroupwareQueue(TGroupwareQueue& Queue);
    friend class TGroupwareQueueThread;

    // Worker side: runs one job, logging what escapes it.
    void RunJob(const std::string& Line) const;

    std::vector<std::string> FPending;
    bool FRunning = false;
    bool FStopped = false;
    // The worker started last, and those that started it and have not been
    // waited for yet; each new worker waits for its predecessors first.
    TGroupwareQueueThreadPtr FWorker;
    std::vector<TGroupwareQueueThreadPtr> FRetired;
    // Set by Stop; the pause waits on it.
    TSimpleEvent FWake;
    const TGroupwareJobDispatch FDispatch;
    const uint32_t FPause;
};

// Adds the job line unless an equal line is pending, then
// StartGroupwareQueue. Always true.
bool QueueGroupwareJob(TGroupwareQueue& Queue, int32_t Type, std::string_view Arg1, std::string_view Arg2);
// Starts a worker on every pending line unless one is running, the queue is
// stopped or nothing is pending; true when it started one. A worker that
// cannot be started is logged, and its lines stay pending for the next call.
bool StartGroupwareQueue(TGroupwareQueue& Queue);

// ---- The hosting service's queue -------------------------------------------------------------

// Makes the process's queue when there is none.
void InitGroupwareQueue();
// Stops the process's queue and frees it.
void FiniGroupwareQueue();
// The process's queue; null before InitGroupwareQueue and after
// FiniGroupwareQueue.
TGroupwareQueue* GroupwareQueue();
// Stops the process's queue (see TGroupwareQueue::Stop) without freeing it:
// for a library that must end its threads before it is unloaded.
void StopGroupwareQueue();

} // namespace corvane
