#pragma once
// A service's named pipe served by a thread of the test: each connection is
// handed to Serve, which keeps what it saw with Record. A derived fake calls
// Start once it is whole and Stop in its own destructor, so the thread never
// reaches a half-built or half-gone object.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedPipes.h"
#include "platform/Process.h"
#include "runtime/PipeObjs.h"
#include "runtime/ServiceCommands.h"

namespace corvane::testing {

class TPipeServiceFake {
public:
    TPipeServiceFake(const TPipeServiceFake&) = delete;
    TPipeServiceFake& operator=(const TPipeServiceFake&) = delete;

    bool Started() const { return FListener != INVALID_PIPE_HANDLE; }

protected:
    explicit TPipeServiceFake(TServiceType Kind) : FKind(Kind) {}
    virtual ~TPipeServiceFake() { Stop(); }

    bool Start() {
        FListener = CreateNamedPipeServer(GetServiceName(FKind, false), 4);
        if (FListener == INVALID_PIPE_HANDLE) return false;
        FAccept = std::thread([this] { AcceptLoop(); });
        return true;
    }
    void Stop() {
        if (FListener == INVALID_PIPE_HANDLE) return;
        FStopping = true;
        const TPipeHandle wake = OpenNamedPipe(GetServiceName(FKind, false));
        FAccept.join();
        if (wake != INVALID_PIPE_HANDLE) ClosePipe(wake);
        CloseNamedPipeServer(FListener);
        FListener = INVALID_PIPE_HANDLE;
    }

    // One accepted connection; the pipe closes when it returns.
    virtual void Serve(TPipe& Pipe) = 0;

    void Record(std::string Line) {
        std::lock_guard<std::mutex> g(FLock);
        FRecorded.push_back(std::move(Line));
    }
    std::vector<std::string> Recorded() const {
        std::lock_guard<std::mutex> g(FLock);
        return FRecorded;
    }

private:
    void AcceptLoop() {
        while (!FStopping) {
            const TPipeHandle h = ConnectNamedPipe(FListener, INFINITE);
            if (h == INVALID_PIPE_HANDLE) continue;
            TPipe pipe(/*Tout=*/10000);
            pipe.FServer = true;
            pipe.PipeHandle = h;
            pipe.Connected = true;
            if (FStopping) break;
            Serve(pipe);
        }
    }

    const TServiceType FKind;
    TPipeHandle FListener = INVALID_PIPE_HANDLE;
    std::atomic<bool> FStopping{false};
    std::thread FAccept;
    mutable std::mutex FLock;
    std::vector<std::string> FRecorded;
};

} // namespace corvane::testing
