/*
 * Accepts connections on a listening socket and hands them to worker threads. The accept loop
 * calls Accept, which wraps the new handle in a client socket that enters itself in FConnections,
 * then asks FindServerThread for an idle worker or one supplied by OnGetThread. AttachClient
 * stores the client and signals the worker, which runs ClientExecute, frees the client and then
 * waits again or ends. Handover and release both run under FListLock, and calls made inside them
 * enter it again, so the lock must stay re-entrant. The server's FEvent wakes an accept loop that
 * is paused or at its connection limit.
 */
#include "net/ServerSockets.h"

#include <algorithm>

#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "net/WinsockExtras.h"
#include "platform/Modules.h"

namespace corvane {

// ---- Client sockets ----

TServerClientWinSocket::TServerClientWinSocket(TSocket Socket, TServerWinSocket* ServerWinSocket)
    : TCustomWinSocket(Socket), FServerWinSocket(ServerWinSocket) {
    if (FServerWinSocket) FServerWinSocket->AddClient(this);
}

TServerClientWinSocket::~TServerClientWinSocket() {
    if (FServerWinSocket) FServerWinSocket->RemoveClient(this);
}

// ---- Server socket ----

TServerWinSocket::TServerWinSocket(TSocket ASocket) : TCustomWinSocket(ASocket) {}

TServerWinSocket::~TServerWinSocket() {
    if (FConnected && FSocket != INVALID_SOCKET) TServerWinSocket::Disconnect(FSocket, false);
}

void TServerWinSocket::AddClient(TServerClientWinSocket* AClient) {
    TSectionGuard g(FListLock);
    if (std::find(FConnections.begin(), FConnections.end(), AClient) == FConnections.end())
        FConnections.push_back(AClient);
}

void TServerWinSocket::RemoveClient(TServerClientWinSocket* AClient) {
    TSectionGuard g(FListLock);
    const auto it = std::find(FConnections.begin(), FConnections.end(), AClient);
    if (it != FConnections.end()) FConnections.erase(it);
    // Wakes the accept loop once there is room again: with a limit of 100, the removal that leaves
    // 99 clears the flag and sets the event. Later removals find the flag clear and signal
    // nothing.
    if (FMaxExceeded && static_cast<int32_t>(FConnections.size()) < FMaxConnections) {
        FMaxExceeded = false;
        FEvent.SetEvent();
    }
}

void TServerWinSocket::AddThread(TServerClientThread* AThread) {
    TSectionGuard g(FListLock);
    if (std::find(FActiveThreads.begin(), FActiveThreads.end(), AThread) != FActiveThreads.end()) return;
    FActiveThreads.push_back(AThread);
    // The new thread is already counted here: with a cache size of 10 the tenth thread is kept,
    // while the eleventh ends after its first client.
    if (static_cast<int32_t>(FActiveThreads.size()) <= FThreadCacheSize) AThread->SetKeepInCache(true);
}

void TServerWinSocket::RemoveThread(TServerClientThread* AThread) {
    TSectionGuard g(FListLock);
    const auto it = std::find(FActiveThreads.begin(), FActiveThreads.end(), AThread);
    if (it != FActiveThreads.end()) FActiveThreads.erase(it);
}

void TServerWinSocket::SetThreadCacheSize(int32_t Value) {
    if (Value == FThreadCacheSize) return;
    const int32_t old = FThreadCacheSize;
    FThreadCacheSize = Value;
    TSectionGuard g(FListLock);
    // Lowering the size from 10 to 4 leaves the flag on the four threads at the front of the list;
    // 0 clears it on every one. A thread reads its flag in ReleaseClient, so one already waiting
    // for a client is not woken by this.
    const int32_t keep = std::min(old, Value);
    for (size_t i = 0; i < FActiveThreads.size(); ++i) FActiveThreads[i]->SetKeepInCache(static_cast<int32_t>(i) < keep);
}

void TServerWinSocket::SetPaused(bool Value) {
    if (Value == FPaused) return;
    FPaused = Value;
    // Only resuming needs a signal. Pausing is noticed at the loop's next turn, so an accept
    // already under way still completes.
    if (!Value) FEvent.SetEvent();
}

int32_t TServerWinSocket::ActiveThreads() {
    TSectionGuard g(FListLock);
    return static_cast<int32_t>(std::count_if(FActiveThreads.begin(), FActiveThreads.end(),
                                              [](TServerClientThread* t) { return t->ClientSocket() != nullptr; }));
}

int32_t TServerWinSocket::RegisteredThreads() {
    TSectionGuard g(FListLock);
    return static_cast<int32_t>(FActiveThreads.size());
}

TServerClientWinSocket* TServerWinSocket::GetConnections(int32_t Index) {
    TSectionGuard g(FListLock);
    // An index out of range gives nullptr. The lock is released on return, so a caller that uses
    // the pointer should hold ListLock around both the call and the use, or a worker may free the
    // client meanwhile.
    if (Index < 0 || static_cast<size_t>(Index) >= FConnections.size()) return nullptr;
    return FConnections[static_cast<size_t>(Index)];
}

TServerClientWinSocket* TServerWinSocket::MakeClientSocket(TSocket Socket) {
    return new TServerClientWinSocket(Socket, this);
}

TServerClientThread* TServerWinSocket::FindServerThread(TServerClientWinSocket* ClientSocket) {
    if (SocketsTerminating) return nullptr;
    TSectionGuard g(FListLock);
    // Idle means registered without a client. Attaching under the list lock keeps the thread from
    // deciding in ReleaseClient to end between this test and the handover.
    for (TServerClientThread* t : FActiveThreads)
        if (t->ClientSocket() == nullptr && !t->Terminated()) {
            t->AttachClient(ClientSocket);
            return t;
        }
    TServerClientThread* thread = nullptr;
    // The handler runs with the list lock held. Leaving the thread null refuses the client, which
    // Accept then closes and frees.
    if (OnGetThread) {
        OnGetThread(this, ClientSocket, thread);
        if (thread) thread->AttachClient(ClientSocket);
    }
    return thread;
}

TSocket TServerWinSocket::Accept(TSocket Socket, int32_t* pError) {
    if (pError) *pError = 0;
    TSocket handle = INVALID_SOCKET;
    if (FSocketType == stTCP) {
        TSockAddrStorage addr{};
        int32_t len = FIPv6 ? 28 : 16;
        handle = WsAccept(Socket, &addr, &len);
        if (handle == INVALID_SOCKET && pError) *pError = WSAGetLastError();
        if (handle < 0) handle = INVALID_SOCKET;
    } else if (FSocketType == stUDP) {
        int32_t r;
        // A UDP server has no connection to accept, so it waits for a readable datagram, starting
        // over after each timeout (0). The listening handle itself then becomes the client's
        // handle.
        while ((r = WaitSocketReadable(Socket, FTimeout)) == 0) {
        }
        if (r < 0) {
            Disconnect(Socket, false);
            handle = INVALID_SOCKET;
        } else {
            handle = Socket;
        }
    }
    if (handle == INVALID_SOCKET) return INVALID_SOCKET;
    TServerClientWinSocket* client = MakeClientSocket(handle);
    client->SetIPv6(FIPv6);
    client->SetSocketType(FSocketType);
    // From here the worker owns the client and may already have freed it, so it must not be
    // touched after a successful handover.
    if (FindServerThread(client)) return handle;
    // The listening handle of a UDP server stays open.
    if (FSocketType == stUDP) client->SetSocketHandle(INVALID_SOCKET);
    client->Close();
    delete client;
    // A refused client still returns its handle value, though closed for TCP, so the accept loop
    // does not count it as a failure.
    return handle;
}

bool TServerWinSocket::Disconnect(TSocket Socket, bool CheckErrors) {
    (void)CheckErrors;
    if (!FConnected) return true;
    TSectionGuard guard(FSocketLock);
    const int32_t cacheSize = FThreadCacheSize;
    // Clears the keep flag on every registered thread, so that each one ends after releasing its
    // client instead of waiting for another.
    SetThreadCacheSize(0);
    while (true) {
        TServerClientThread* t;
        {
            TSectionGuard g(FListLock);
            if (FActiveThreads.empty()) break;
            t = FActiveThreads.back();
            // Under the list lock the thread cannot be on its way to freeing
            // itself: it leaves the list first, under the same lock.
            t->SetFreeOnTerminate(false);
            t->Terminate();
            if (TServerClientWinSocket* c = t->ClientSocket(); c && c->Connected()) c->Close();
            t->Signal();
        }
        // Called outside the list lock because the ending thread needs that lock in ReleaseClient.
        // The removal that follows only compares the pointer and does nothing if the thread has
        // already left the list.
        t->Destroy();
        RemoveThread(t);
    }
    while (true) {
        TServerClientWinSocket* c;
        {
            TSectionGuard g(FListLock);
            if (FConnections.empty()) break;
            c = FConnections.back();
        }
        // The destructor calls RemoveClient, which shortens the list and so moves this loop
        // forward.
        delete c;
    }
    TServerAcceptThread* accept = FServerAcceptThread;
    // Must come before the handle is closed: the accept call that then fails finds the thread
    // terminated and leaves the loop without logging an error.
    if (accept) accept->Terminate();
    const bool ok = TCustomWinSocket::Disconnect(Socket, true);
    if (accept) {
        // A failed close may leave the accept thread blocked; it frees itself.
        if (!ok && !SocketsTerminating) accept->SetFreeOnTerminate(true);
        else accept->Destroy();
        FServerAcceptThread = nullptr;
    }
    FThreadCacheSize = cacheSize;
    return true;
}

// ---- Accept thread ----

void TServerAcceptThread::Execute() {
    TServerWinSocket& server = *FServerSocket;
    // Read once, so a later SetMaxConnections does not change the limit this running loop tests. 0
    // means no limit.
    const int32_t maxConnections = server.MaxConnections();
    int32_t failures = 0;
    const std::string exe = GetModuleFileName(0);
    try {
        while (!IsTerminated()) {
            if (server.Paused()) {
                server.FEvent.WaitFor(0xFFFFFFFFu);
                server.FEvent.ResetEvent();
                continue;
            }
            if (maxConnections > 0 && server.GetActiveConnections() >= maxConnections) {
                server.FMaxExceeded = true;
                // A client that left before the flag was set would not wake us.
                if (server.GetActiveConnections() >= maxConnections) server.FEvent.WaitFor(0xFFFFFFFFu);
                server.FEvent.ResetEvent();
                continue;
            }
            int32_t error = 0;
            const TSocket h = server.Accept(server.SocketHandle(), &error);
            if (h == INVALID_SOCKET) {
                ++failures;
                if (SocketsTerminating || !server.Connected() || IsTerminated()) break;
                WriteErrorLog(exe + " Accept Thread -Fatal Failure " + std::to_string(error));
                // Counts consecutive failures, as a success resets the counter: 100 in a row are
                // only logged, the 101st ends the loop.
                if (failures > 100) {
                    WriteErrorLog(exe + " Accept Thread -Unrecoverable Failure " + std::to_string(error));
                    break;
                }
            } else {
                failures = 0;
            }
        }
    } catch (const Exception& E) {
        WriteErrorLog(exe + " Fatal Exception on Server Socket: " + E.Message() + " ");
        throw;
    }
}

// ---- Client threads ----

TServerClientThread::TServerClientThread(bool CreateSuspended, TServerClientWinSocket* ASocket)
    : TSafeThread(CreateSuspended) {
    (void)ASocket;
    SetFreeOnTerminate(true);
    SetPriority(tpHigher);
}

TServerClientThread::~TServerClientThread() { delete FClientSocket.exchange(nullptr); }

void TServerClientThread::AttachClient(TServerClientWinSocket* ClientSocket) {
    // Stored before the event is set, so the woken thread finds its client. A null client only
    // clears the pointer, without registering or waking the thread.
    FClientSocket = ClientSocket;
    if (ClientSocket) {
        FServerSocket = ClientSocket->ServerWinSocket();
        if (FServerSocket) FServerSocket->AddThread(this);
        FEvent.SetEvent();
    }
}

bool TServerClientThread::WaitForClient() {
    if (FEvent.WaitFor(0xFFFFFFFFu) == TWaitResult::wrSignaled) FEvent.ResetEvent();
    return !IsTerminated();
}

bool TServerClientThread::ReleaseClient() {
    // Under the list lock, so that the server never attaches a client to a
    // thread that has decided to end.
    TServerWinSocket* server = FServerSocket;
    if (server) server->ListLock();
    delete FClientSocket.exchange(nullptr);
    // A thread that is not terminated and has its keep flag set stays registered and becomes
    // available to FindServerThread again.
    const bool done = IsTerminated() || !FKeepInCache;
    if (done && server) server->RemoveThread(this);
    if (server) server->ListUnlock();
    return done;
}

void TServerClientThread::Execute() {
    try {
        while (true) {
            // A wake-up without a client, or after termination, skips the work but still goes
            // through ReleaseClient, which decides whether the loop ends.
            if (WaitForClient() && FClientSocket.load()) ClientExecute();
            if (ReleaseClient()) break;
        }
    } catch (...) {
        // Clearing the flag first makes ReleaseClient unregister the thread as well as free the
        // client. The exception goes no further.
        FKeepInCache = false;
        ReleaseClient();
    }
}

void TServerClientThread::NotifyTerminate() {
    if (FServerSocket) FServerSocket->RemoveThread(this);
    TSafeThread::NotifyTerminate();
}

// ---- Socket event ----

TSocketEvent::TSocketEvent() { CreateSocketPair(read, write); }

TSocketEvent::~TSocketEvent() {
    if (read != INVALID_SOCKET) WsCloseSocket(read);
    if (write != INVALID_SOCKET) WsCloseSocket(write);
}

void TSocketEvent::SetEvent() {
    if (read == INVALID_SOCKET) return;
    // Each signal adds a byte to the socket pair, and the read end stays readable until ResetEvent
    // drains it.
    const char b = 1;
    WsSend(write, &b, 1);
}

bool TSocketEvent::ResetEvent() {
    bool any = false;
    // Polls with a zero timeout, so it returns at once when nothing is pending. A failed read
    // closes the read end, after which SetEvent does nothing.
    while (read != INVALID_SOCKET && WaitSocketReadable(read, 0) > 0) {
        char buf[4];
        if (WsRecv(read, buf, sizeof(buf)) < 0) {
            WsCloseSocket(read);
            read = INVALID_SOCKET;
            break;
        }
        any = true;
    }
    return any;
}

TWaitResult TSocketEvent::WaitFor(uint32_t Timeout) {
    const int32_t r = WaitSocketReadable(read, Timeout);
    return r > 0 ? TWaitResult::wrSignaled : r == 0 ? TWaitResult::wrTimeout : TWaitResult::wrError;
}

} // namespace corvane
