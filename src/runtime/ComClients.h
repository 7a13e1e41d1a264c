#pragma once
// Request and response streams between a service and the local mail
// transfer service. A caller hands a request to the process-wide
// TMultiComClient and gets a request id at once; it may do other work and
// later wait for the response of that id. Each target (a service kind and,
// for a remote target, a host) has its own TSingleComClient with a request
// queue, a response queue and worker threads: sending threads write the
// queued requests on request streams, receiving threads read responses from
// response streams and hand them to the waiters. All streams go to the local
// mail transfer service's pipe (commands 0x1023 and 0x1024 with the
// process's client id); the kind and host only choose the client.
//
// A request id is the client's identity, the client's counter and the
// calling thread's id, joined by "-" (never "_"). A request line is the id,
// "_" and the request; a response line the id, "_" and the response, which
// reaches the waiter whole.
//
// The service knows the streams only by the process's client id, so a
// response may come in on the stream of another client of the process; it is
// handed to the client whose id it carries. A request that cannot be written
// fails its waiter at once; a response stream that breaks fails every pending
// request of its client, and both streams are opened again for what follows.
// A waiter may also give a time limit. Every class is safe for many threads;
// one waiter per id.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ObjectCollection.h"
#include "lib/ThreadTools.h"
#include "platform/SyncObjs.h"
#include "runtime/ServiceCommands.h"

namespace corvane {

class TRequestQueuElement : public TObject {
public:
    std::string RequestId;
    std::string RequestData;
};

// First in, first out; Event is set while the queue holds requests.
class TRequestQueue : public TObject {
public:
    TRequestQueue() = default;
    ~TRequestQueue() override;
    TRequestQueue(const TRequestQueue&) = delete;
    TRequestQueue& operator=(const TRequestQueue&) = delete;
    void InitWork(std::string_view RequestId, std::string_view RequestData);
    // The oldest request (the caller owns it); null, with Event reset, when
    // the queue is empty.
    TRequestQueuElement* Pop();
    int32_t Count();

    TCriticalSection CS;
    TObjectCollection Queue;
    TSimpleEvent Event;
};

class TResponseQueuElement : public TObject {
public:
    std::string ResponseData;
    TSimpleEvent Event;
    bool Completed = false;
    bool Waiting = false;
    // The request failed: no response will come.
    bool Failed = false;
    // The request went out on a request stream.
    bool Sent = false;
};

class TResponseQueue : public TObject {
public:
    static constexpr int32_t InitialSpareItems = 200;
    TResponseQueue();
    ~TResponseQueue() override;
    TResponseQueue(const TResponseQueue&) = delete;
    TResponseQueue& operator=(const TResponseQueue&) = delete;

    // Registers a pending id; False when it is pending already.
    bool InitWork(std::string_view RequestId);
    // Hands the response to the id's waiter; False when the id is not pending.
    bool FinishWork(std::string_view RequestId, std::string_view ResponseData);
    // Ends the id's wait without a response; False when it is not pending.
    bool FailWork(std::string_view RequestId);
    // Fails every pending id.
    void FailAll();
    // Marks the id as sent; False when it is no longer pending (its waiter
    // failed or gave up), so that its request is never carried out.
    bool MarkSent(std::string_view RequestId);
    // Fails the pending ids whose requests went out; those still queued
    // were carried by no stream and stay pending.
    void FailSent();
    // Waits for the id's response (TimeOut ms, 0: no limit). False at once for
    // an id that is not pending or already has a waiter; False when the
    // request failed or the time ran out, and then the id is no longer
    // pending. On True the id is done.
    bool WaitForResponse(std::string_view RequestId, std::string& ResponseData, uint32_t TimeOut = 0);
    int32_t PendingCount();
    int32_t SpareCount();
    // True while a caller waits for the id.
    bool HasWaiter(std::string_view RequestId);

private:
    void Retire(std::string_view RequestId, TResponseQueuElement* Element);
    TCriticalSection CS;
    THashObjectCollection Hash;
    TObjectCollection ItemCache;
};

class TSingleComClient;

class TSendingThread : public TSafeThread {
public:
    TSendingThread(TSingleComClient& Client);

protected:
    void Execute() override;

private:
    TSingleComClient& FClient;
};

class TReceivingThread : public TSafeThread {
public:
    TReceivingThread(TSingleComClient& Client);

protected:
    void Execute() override;

private:
    TSingleComClient& FClient;
};

class TSingleComClient : public TObject {
public:
    // Starts WorkerCount sending and WorkerCount receiving threads.
    TSingleComClient(TServiceType Service, std::string_view Host, std::string_view Id, int32_t WorkerCount);
    // Stops and waits for the workers.
    ~TSingleComClient() override;
    TSingleComClient(const TSingleComClient&) = delete;
    TSingleComClient& operator=(const TSingleComClient&) = delete;

    // Queues the request; its new id (empty when the id could not be registered).
    std::string SendRequest(std::string_view Request);
    bool WaitForResponse(std::string_view RequestId, std::string& ResponseData, uint32_t TimeOut = 0);
    // Tells the workers to end (the destructor waits for them).
    void Stop();
    // Starts Count more sending and Count more receiving threads.
    void AddWorkers(int32_t Count);

    const TServiceType TargetService;
    const std::string TargetHost;
    const std::string ClientId;
    TRequestQueue RequestQueue;
    TResponseQueue ResponseQueue;

private:
    friend class TSendingThread;
    friend class TReceivingThread;
    std::string NewRequestId();
    // Waits up to Ms unless the client is being stopped; False when it is.
    bool Pause(uint32_t Ms);
    std::vector<TSafeThreadPtr<TSendingThread>> SendingThreads;
    std::vector<TSafeThreadPtr<TReceivingThread>> ReceivingThreads;
    TCriticalSection CS;
    uint32_t UniqueCount = 0;
    TSimpleEvent FStopping;
};

class TMultiComClient : public TObject {
public:
    static constexpr int32_t WorkerCount = 2;
    TMultiComClient();
    ~TMultiComClient() override;
    TMultiComClient(const TMultiComClient&) = delete;
    TMultiComClient& operator=(const TMultiComClient&) = delete;

    // The local client of the kind (Host empty) or the remote one of the
    // host, made on first use; the request's id, empty when no client could
    // be made.
    std::string SendRequest(std::string_view RequestData, TServiceType TargetService, std::string_view TargetHost);
    // False at once when the target has no client.
    bool WaitForResponse(std::string_view RequestId, TServiceType TargetService, std::string_view TargetHost,
                         std::string& ResponseData, uint32_t TimeOut = 0);
    // The target's client; null when none was made (MakeIt: made now).
    TSingleComClient* Client(TServiceType TargetService, std::string_view TargetHost, bool MakeIt);

    // MD5 (hex) of the installation folder, the executable's path and the
    // tick count at creation.
    std::string ClientId;

private:
    TCriticalSection CS;
    std::array<std::unique_ptr<THashObjectCollection>, ServiceKindCount> RemoteTargets;
    std::array<std::unique_ptr<TSingleComClient>, ServiceKindCount> LocalTargets;
};

// The process-wide client, made by the unit's start-up.
TMultiComClient& MultiComClient();

void InitComClientsUnit();
void FiniComClientsUnit();

} // namespace corvane
