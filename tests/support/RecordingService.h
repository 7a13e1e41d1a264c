#pragma once
// A service's pipe stood up by a thread of the test: every window message
// posted or sent to the kind is kept as "<message> <wparam> <lparam>"
// (a sent one is answered 0). The pipe lives in a run folder of its own
// (CORVANE_RUN_DIR, put back when the service goes), so parallel tests
// never meet, and a kind served here counts as a running service.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempFolder.h"
#include "platform/NamedPipes.h"
#include "platform/Process.h"
#include "runtime/PipeObjs.h"
#include "runtime/ServiceCommands.h"

namespace corvane::testing {

class TRecordingService {
public:
    explicit TRecordingService(TServiceType Kind) : FKind(Kind) {
        const char* old = std::getenv("CORVANE_RUN_DIR");
        FHadOld = old != nullptr;
        if (old) FOld = old;
        ::setenv("CORVANE_RUN_DIR", FRun.Path().c_str(), 1);
        FListener = CreateNamedPipeServer(GetServiceName(FKind, false), 4);
        if (FListener != INVALID_PIPE_HANDLE) FAccept = std::thread([this] { AcceptLoop(); });
    }
    ~TRecordingService() {
        if (FListener != INVALID_PIPE_HANDLE) {
            FStopping = true;
            const TPipeHandle wake = OpenNamedPipe(GetServiceName(FKind, false));
            FAccept.join();
            if (wake != INVALID_PIPE_HANDLE) ClosePipe(wake);
            CloseNamedPipeServer(FListener);
        }
        if (FHadOld)
            ::setenv("CORVANE_RUN_DIR", FOld.c_str(), 1);
        else
            ::unsetenv("CORVANE_RUN_DIR");
    }
    TRecordingService(const TRecordingService&) = delete;
    TRecordingService& operator=(const TRecordingService&) = delete;

    bool Started() const { return FListener != INVALID_PIPE_HANDLE; }
    std::vector<std::string> Messages() const {
        std::lock_guard<std::mutex> g(FLock);
        return FMessages;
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
            // One client may send several frames before it closes.
            TCommandFrame frame;
            while (ReadCommandFrame(pipe, frame)) {
                uint32_t msg = 0;
                int32_t w = 0, l = 0;
                if ((frame.Code == cmdPostMessage || frame.Code == cmdSendMessage) &&
                    DecodeWindowMessage(frame.Payload, msg, w, l)) {
                    {
                        std::lock_guard<std::mutex> g(FLock);
                        FMessages.push_back(std::to_string(msg) + " " + std::to_string(w) + " " + std::to_string(l));
                    }
                    if (frame.Code == cmdSendMessage) pipe.WriteStr(std::string(4, '\0'));
                }
            }
        }
    }

    const TServiceType FKind;
    TTempFolder FRun;
    bool FHadOld = false;
    std::string FOld;
    TPipeHandle FListener = INVALID_PIPE_HANDLE;
    std::atomic<bool> FStopping{false};
    std::thread FAccept;
    mutable std::mutex FLock;
    std::vector<std::string> FMessages;
};

} // namespace corvane::testing
