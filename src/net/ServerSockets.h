#pragma once
// The server half of the socket layer: TServerWinSocket, a listening socket
// with the list of the client sockets it accepted and a cache of idle
// per-connection threads; TServerAcceptThread, the accept loop a hosting
// service runs for it; TServerClientThread, the per-connection thread that
// connection handlers derive from (ClientExecute); and TSocketEvent, a
// wake-up signal that waits in the same select as sockets.
//
// Ownership: the server socket owns its accepted client sockets (freed at
// its Disconnect) and stops its registered threads there; a client thread
// frees its client socket after serving it and frees itself when it ends.
// Thread-safety: the list lock guards both lists; ActiveConnections reads
// the count without it. TSocketEvent may be signalled from any thread.
#include <cstdint>
#include <functional>
#include <vector>

#include "lib/ThreadTools.h"
#include "net/SocketsUnit.h"
#include "platform/SyncObjs.h"

namespace corvane {

class TServerWinSocket;
class TServerClientThread;

class TServerClientWinSocket : public TCustomWinSocket {
public:
    // Registers itself with ServerWinSocket when given.
    TServerClientWinSocket(TSocket Socket, TServerWinSocket* ServerWinSocket);
    ~TServerClientWinSocket() override;
    TServerWinSocket* ServerWinSocket() const { return FServerWinSocket; }

private:
    TServerWinSocket* FServerWinSocket;
};

using TGetThreadEvent =
    std::function<void(TObject* Sender, TServerClientWinSocket* ClientSocket, TServerClientThread*& SocketThread)>;

class TServerAcceptThread;

class TServerWinSocket : public TCustomWinSocket {
public:
    explicit TServerWinSocket(TSocket ASocket);
    ~TServerWinSocket() override;

    TSocket Accept(TSocket Socket, int32_t* pError) override;
    // Stops every registered thread, frees the client sockets, stops the
    // accept thread and closes the listening handle. True.
    bool Disconnect(TSocket Socket, bool CheckErrors) override;

    virtual TServerClientWinSocket* MakeClientSocket(TSocket Socket);
    virtual TServerClientThread* FindServerThread(TServerClientWinSocket* ClientSocket);
    void ListLock() { FListLock.Enter(); }
    void ListUnlock() { FListLock.Leave(); }

    void AddClient(TServerClientWinSocket* AClient);
    void RemoveClient(TServerClientWinSocket* AClient);
    void AddThread(TServerClientThread* AThread);
    void RemoveThread(TServerClientThread* AThread);

    int32_t GetActiveConnections() const { return static_cast<int32_t>(FConnections.size()); }
    // Registered threads that hold a client socket.
    int32_t ActiveThreads();
    TServerClientWinSocket* GetConnections(int32_t Index);
    int32_t RegisteredThreads();

    int32_t BackLog() const { return FBackLog; }
    void SetBackLog(int32_t Value) { FBackLog = Value; }
    int32_t ThreadCacheSize() const { return FThreadCacheSize; }
    void SetThreadCacheSize(int32_t Value);
    int32_t MaxConnections() const { return FMaxConnections; }
    void SetMaxConnections(int32_t Value) { FMaxConnections = Value; }
    bool Paused() const { return FPaused; }
    void SetPaused(bool Value);
    TServerAcceptThread* ServerAcceptThread() const { return FServerAcceptThread; }
    // The hosting service records the accept thread it made; the server
    // socket stops and frees it at Disconnect.
    void SetServerAcceptThread(TServerAcceptThread* Value) { FServerAcceptThread = Value; }
    bool MaxExceeded() const { return FMaxExceeded; }

    TGetThreadEvent OnGetThread;

private:
    friend class TServerAcceptThread;
    int32_t FBackLog = 0;
    int32_t FThreadCacheSize = 10;
    std::vector<TServerClientWinSocket*> FConnections;
    std::vector<TServerClientThread*> FActiveThreads;
    TCriticalSection FListLock;
    TServerAcceptThread* FServerAcceptThread = nullptr;
    int32_t FMaxConnections = 0;
    TSimpleEvent FEvent;
    std::atomic<bool> FMaxExceeded{false};
    bool FPaused = false;
};

class TServerAcceptThread : public TSafeThread {
public:
    TServerAcceptThread(bool CreateSuspended, TServerWinSocket* ASocket)
        : TSafeThread(CreateSuspended), FServerSocket(ASocket) {}
    TServerWinSocket* ServerSocket() const { return FServerSocket; }

protected:
    void Execute() override;

private:
    TServerWinSocket* FServerSocket;
};

class TServerClientThread : public TSafeThread {
public:
    // Made suspended, FreeOnTerminate, priority tpHigher; runs unless
    // CreateSuspended. ASocket is not used: AttachClient hands clients over.
    TServerClientThread(bool CreateSuspended, TServerClientWinSocket* ASocket);
    ~TServerClientThread() override;

    virtual void AttachClient(TServerClientWinSocket* ClientSocket);
    TServerClientWinSocket* ClientSocket() const { return FClientSocket; }
    TServerWinSocket* ServerSocket() const { return FServerSocket; }
    bool KeepInCache() const { return FKeepInCache; }
    void SetKeepInCache(bool Value) { FKeepInCache = Value; }
    bool Terminated() const { return IsTerminated(); }
    // Wakes the thread (a new client or termination).
    void Signal() { FEvent.SetEvent(); }

protected:
    void NotifyTerminate() override;
    void Execute() override;
    // The connection's work; descendants override it.
    virtual void ClientExecute() {}
    virtual bool WaitForClient();
    virtual bool ReleaseClient();

private:
    std::atomic<TServerClientWinSocket*> FClientSocket{nullptr};
    TServerWinSocket* FServerSocket = nullptr;
    TSimpleEvent FEvent;
    std::atomic<bool> FKeepInCache{false};
};

class TSocketEvent : public TObject {
public:
    TSocketEvent();
    ~TSocketEvent() override;
    TSocketEvent(const TSocketEvent&) = delete;
    TSocketEvent& operator=(const TSocketEvent&) = delete;

    void SetEvent();
    // Drains pending signals; True when at least one was pending.
    bool ResetEvent();
    // Does not consume the signal.
    TWaitResult WaitFor(uint32_t Timeout);
    TSocket ReadHandle() const { return read; }

private:
    TSocket write = INVALID_SOCKET;
    TSocket read = INVALID_SOCKET;
};

} // namespace corvane
