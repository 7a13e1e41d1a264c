#include "runtime/ComClients.h"

#include <map>
#include <mutex>

#include "net/DigestUnit.h"
#include "platform/Paths.h"
#include "platform/Threads.h"
#include "platform/Ticks.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

TMultiComClient* TheClient = nullptr;

// Every client of the process by its identity (the first part of its request
// ids). The mail transfer service knows streams only by the process's client
// id, so a response may arrive on another client's stream; it is handed to
// the client that made the request.
std::mutex& ClientsLock() {
    static std::mutex m;
    return m;
}
// Never destroyed: the clients' threads may still look up while the process
// exits.
std::map<std::string, TSingleComClient*>& Clients() {
    static auto& m = *new std::map<std::string, TSingleComClient*>;
    return m;
}

std::string IdentityOf(const TSingleComClient* c) { return std::to_string(reinterpret_cast<uintptr_t>(c)); }

// Hands a response to the client whose request it answers.
void Deliver(TSingleComClient& Receiver, std::string_view RequestId, std::string_view Data) {
    if (Receiver.ResponseQueue.FinishWork(RequestId, Data)) return;
    const std::string owner(RequestId.substr(0, RequestId.find('-')));
    std::lock_guard<std::mutex> g(ClientsLock());
    auto it = Clients().find(owner);
    // A response for nobody (its waiter gave up, or never was) is dropped.
    if (it != Clients().end() && it->second != &Receiver) it->second->ResponseQueue.FinishWork(RequestId, Data);
}

// Limits of the streams' pipes: reads of the response stream wake this often
// to see whether the client is stopping; a write may take this long.
constexpr uint32_t ReceiveWakeMs = 1000;
constexpr uint32_t SendTimeOutMs = 10000;
// The pause before a stream that failed is opened again.
constexpr uint32_t ReopenPauseMs = 1000;

} // namespace

// ---- TRequestQueue ----

TRequestQueue::~TRequestQueue() {
    for (int32_t i = 0; i < Queue.Count(); ++i) delete Queue.Items(i);
}

void TRequestQueue::InitWork(std::string_view RequestId, std::string_view RequestData) {
    auto* e = new TRequestQueuElement;
    e->RequestId = RequestId;
    e->RequestData = RequestData;
    TSectionGuard g(CS);
    const bool wasEmpty = Queue.Count() == 0;
    Queue.Add(e);
    if (wasEmpty) Event.SetEvent();
}

TRequestQueuElement* TRequestQueue::Pop() {
    TSectionGuard g(CS);
    if (Queue.Count() == 0) {
        Event.ResetEvent();
        return nullptr;
    }
    auto* e = static_cast<TRequestQueuElement*>(Queue.Items(0));
    Queue.DeleteIndex(0);
    return e;
}

int32_t TRequestQueue::Count() {
    TSectionGuard g(CS);
    return Queue.Count();
}

// ---- TResponseQueue ----

TResponseQueue::TResponseQueue() {
    for (int32_t i = 0; i < InitialSpareItems; ++i) ItemCache.Add(new TResponseQueuElement);
}

TResponseQueue::~TResponseQueue() {
    Hash.ClearAndFree();
    ItemCache.ClearAndFree();
}

bool TResponseQueue::InitWork(std::string_view RequestId) {
    TSectionGuard g(CS);
    if (Hash.Get(RequestId)) return false;
    TResponseQueuElement* e;
    if (ItemCache.Count() > 0) {
        e = static_cast<TResponseQueuElement*>(ItemCache.Items(ItemCache.Count() - 1));
        ItemCache.DeleteIndex(ItemCache.Count() - 1);
    } else {
        e = new TResponseQueuElement;
    }
    e->Completed = false;
    e->Waiting = false;
    e->Failed = false;
    e->Sent = false;
    e->ResponseData.clear();
    e->Event.ResetEvent();
    Hash.Add(RequestId, e);
    return true;
}

bool TResponseQueue::FinishWork(std::string_view RequestId, std::string_view ResponseData) {
    TSectionGuard g(CS);
    auto* e = static_cast<TResponseQueuElement*>(Hash.Get(RequestId));
    if (!e || e->Failed) return false;
    e->ResponseData = ResponseData;
    e->Completed = true;
    e->Event.SetEvent();
    return true;
}

bool TResponseQueue::FailWork(std::string_view RequestId) {
    TSectionGuard g(CS);
    auto* e = static_cast<TResponseQueuElement*>(Hash.Get(RequestId));
    if (!e || e->Completed) return false;
    e->Failed = true;
    e->Event.SetEvent();
    return true;
}

void TResponseQueue::FailAll() {
    TSectionGuard g(CS);
    for (TObject* o = Hash.FindFirst(); o; o = Hash.FindNext()) {
        auto* e = static_cast<TResponseQueuElement*>(o);
        if (e->Completed) continue;
        e->Failed = true;
        e->Event.SetEvent();
    }
}

bool TResponseQueue::MarkSent(std::string_view RequestId) {
    TSectionGuard g(CS);
    auto* e = static_cast<TResponseQueuElement*>(Hash.Get(RequestId));
    if (!e || e->Failed) return false;
    e->Sent = true;
    return true;
}

void TResponseQueue::FailSent() {
    TSectionGuard g(CS);
    for (TObject* o = Hash.FindFirst(); o; o = Hash.FindNext()) {
        auto* e = static_cast<TResponseQueuElement*>(o);
        if (e->Completed || !e->Sent) continue;
        e->Failed = true;
        e->Event.SetEvent();
    }
}

void TResponseQueue::Retire(std::string_view RequestId, TResponseQueuElement* Element) {
    Hash.Delete(RequestId);
    ItemCache.Add(Element);
}

bool TResponseQueue::WaitForResponse(std::string_view RequestId, std::string& ResponseData, uint32_t TimeOut) {
    TResponseQueuElement* e;
    bool done;
    {
        TSectionGuard g(CS);
        e = static_cast<TResponseQueuElement*>(Hash.Get(RequestId));
        if (!e || e->Waiting) return false;
        e->Waiting = true;
        done = e->Completed || e->Failed;
    }
    if (!done) e->Event.WaitFor(TimeOut == 0 ? 0xFFFFFFFFu : TimeOut);
    TSectionGuard g(CS);
    const bool ok = e->Completed;
    if (ok) ResponseData = std::move(e->ResponseData);
    // Done, failed or given up: the id is no longer pending, and a late
    // response is dropped.
    Retire(RequestId, e);
    return ok;
}

int32_t TResponseQueue::PendingCount() {
    TSectionGuard g(CS);
    return Hash.GetCount();
}

bool TResponseQueue::HasWaiter(std::string_view RequestId) {
    TSectionGuard g(CS);
    auto* e = static_cast<TResponseQueuElement*>(Hash.Get(RequestId));
    return e && e->Waiting;
}

int32_t TResponseQueue::SpareCount() {
    TSectionGuard g(CS);
    return ItemCache.Count();
}

// ---- Worker threads ----

TSendingThread::TSendingThread(TSingleComClient& Client) : TSafeThread(false), FClient(Client) {}

void TSendingThread::Execute() {
    TPipeHolder stream;
    while (!IsTerminated()) {
        TRequestQueuElement* request = FClient.RequestQueue.Pop();
        if (!request) {
            // Stop terminates before it sets the event; the empty Pop may
            // have cleared that event again, so the flag is read after it.
            if (IsTerminated()) break;
            FClient.RequestQueue.Event.WaitFor(0xFFFFFFFFu);
            continue;
        }
        std::unique_ptr<TRequestQueuElement> owned(request);
        // A request whose caller was told it failed, or gave up waiting, is
        // never carried out later (a retry would do it twice).
        if (!FClient.ResponseQueue.MarkSent(owned->RequestId)) continue;
        bool sent = false;
        if (!stream) {
            std::string ack;
            // "-1" is the service refusing the stream.
            if (!CallServicePipe(stSMTP, cmdRequestStream, ack, {FClient.ClientId}, &stream, SendTimeOutMs, nullptr,
                                 /*Raw=*/true) ||
                ack == "-1")
                stream.reset();
        }
        if (stream) sent = stream->WriteLenStr(owned->RequestId + "_" + owned->RequestData);
        if (!sent) {
            // No stream to carry it: the waiter hears of it now rather than never.
            FClient.ResponseQueue.FailWork(owned->RequestId);
            if (stream) stream.reset();
            if (!FClient.Pause(ReopenPauseMs)) break;
        }
    }
}

TReceivingThread::TReceivingThread(TSingleComClient& Client) : TSafeThread(false), FClient(Client) {}

void TReceivingThread::Execute() {
    TPipeHolder stream;
    while (!IsTerminated()) {
        if (!stream) {
            std::string ack;
            if (!CallServicePipe(stSMTP, cmdResponseStream, ack, {FClient.ClientId}, &stream, ReceiveWakeMs, nullptr,
                                 /*Raw=*/true) ||
                ack == "-1") {
                stream.reset();
                if (!FClient.Pause(ReopenPauseMs)) break;
                continue;
            }
        }
        std::string line;
        TPipeError err = piperrNone;
        if (stream->ReadLenStr(line, &err)) {
            const size_t sep = line.find('_');
            // A line without an id is dropped.
            if (sep != std::string::npos)
                Deliver(FClient, std::string_view(line).substr(0, sep), std::string_view(line).substr(sep + 1));
            continue;
        }
        if (err == piperrTimeout) continue;  // idle: nothing was taken
        // The stream broke: responses on it are lost, so are their waits.
        // Which sent request it would have answered is not known here (the
        // service picks the stream), so every sent one fails; requests still
        // queued were carried by no stream and stay pending.
        stream.reset();
        FClient.ResponseQueue.FailSent();
        if (!FClient.Pause(ReopenPauseMs)) break;
    }
}

// ---- TSingleComClient ----

TSingleComClient::TSingleComClient(TServiceType Service, std::string_view Host, std::string_view Id,
                                   int32_t WorkerCount)
    : TargetService(Service), TargetHost(Host), ClientId(Id) {
    {
        std::lock_guard<std::mutex> g(ClientsLock());
        Clients()[IdentityOf(this)] = this;
    }
    AddWorkers(WorkerCount);
}

void TSingleComClient::AddWorkers(int32_t Count) {
    for (int32_t i = 0; i < Count; ++i) {
        SendingThreads.push_back(MakeSafeThread<TSendingThread>(*this));
        ReceivingThreads.push_back(MakeSafeThread<TReceivingThread>(*this));
    }
}

void TSingleComClient::Stop() {
    for (auto& t : SendingThreads) t->Terminate();
    for (auto& t : ReceivingThreads) t->Terminate();
    FStopping.SetEvent();
    RequestQueue.Event.SetEvent();
}

TSingleComClient::~TSingleComClient() {
    {
        std::lock_guard<std::mutex> g(ClientsLock());
        Clients().erase(IdentityOf(this));
    }
    Stop();
    SendingThreads.clear();
    ReceivingThreads.clear();
}

bool TSingleComClient::Pause(uint32_t Ms) { return FStopping.WaitFor(Ms) != TWaitResult::wrSignaled; }

std::string TSingleComClient::NewRequestId() {
    uint32_t count;
    {
        TSectionGuard g(CS);
        count = ++UniqueCount;
    }
    // Separators keep (count, thread) pairs apart: "1" + "23" is not "12" + "3".
    return IdentityOf(this) + "-" + std::to_string(count) + "-" +
           std::to_string(GetCurrentThreadId());
}

std::string TSingleComClient::SendRequest(std::string_view Request) {
    const std::string id = NewRequestId();
    if (!ResponseQueue.InitWork(id)) return std::string();
    RequestQueue.InitWork(id, Request);
    return id;
}

bool TSingleComClient::WaitForResponse(std::string_view RequestId, std::string& ResponseData, uint32_t TimeOut) {
    return ResponseQueue.WaitForResponse(RequestId, ResponseData, TimeOut);
}

// ---- TMultiComClient ----

TMultiComClient::TMultiComClient()
    : ClientId(MD5String(GetInstallPath() + ExecutablePath() + std::to_string(GetTickCount()), /*Hex=*/true)) {}

TMultiComClient::~TMultiComClient() {
    // All clients are told first, so that their workers end together.
    for (auto& local : LocalTargets)
        if (local) local->Stop();
    for (auto& remote : RemoteTargets)
        if (remote)
            for (TObject* o = remote->FindFirst(); o; o = remote->FindNext()) static_cast<TSingleComClient*>(o)->Stop();
    for (auto& local : LocalTargets) local.reset();
    for (auto& remote : RemoteTargets) {
        if (!remote) continue;
        for (TObject* o = remote->FindFirst(); o; o = remote->FindNext()) delete o;
        remote.reset();
    }
}

TSingleComClient* TMultiComClient::Client(TServiceType TargetService, std::string_view TargetHost, bool MakeIt) {
    if (TargetService >= ServiceKindCount) return nullptr;
    TSectionGuard g(CS);
    if (TargetHost.empty()) {
        auto& c = LocalTargets[TargetService];
        if (!c && MakeIt) c = std::make_unique<TSingleComClient>(TargetService, "", ClientId, WorkerCount);
        return c.get();
    }
    auto& table = RemoteTargets[TargetService];
    if (!table) {
        if (!MakeIt) return nullptr;
        table = std::make_unique<THashObjectCollection>();
    }
    auto* c = static_cast<TSingleComClient*>(table->Get(TargetHost));
    if (!c && MakeIt) {
        c = new TSingleComClient(TargetService, TargetHost, ClientId, WorkerCount);
        table->Add(TargetHost, c);
    }
    return c;
}

std::string TMultiComClient::SendRequest(std::string_view RequestData, TServiceType TargetService,
                                         std::string_view TargetHost) {
    TSingleComClient* c = Client(TargetService, TargetHost, true);
    return c ? c->SendRequest(RequestData) : std::string();
}

bool TMultiComClient::WaitForResponse(std::string_view RequestId, TServiceType TargetService,
                                      std::string_view TargetHost, std::string& ResponseData, uint32_t TimeOut) {
    TSingleComClient* c = Client(TargetService, TargetHost, false);
    return c && c->WaitForResponse(RequestId, ResponseData, TimeOut);
}

TMultiComClient& MultiComClient() { return *TheClient; }

void InitComClientsUnit() {
    if (!TheClient) TheClient = new TMultiComClient;
}

void FiniComClientsUnit() {
    delete TheClient;
    TheClient = nullptr;
}

} // namespace corvane
