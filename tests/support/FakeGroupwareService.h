#pragma once
// The groupware service's pipe stood up by a thread of the test. Every call
// comes on a connection of its own; its eight fields are kept (joined by
// "|") before the answer scripted for its function name goes back (empty
// for a function without one). The test's run folder keeps the pipe apart.
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedPipes.h"
#include "platform/Process.h"
#include "runtime/PipeObjs.h"
#include "runtime/ServiceCommands.h"

namespace corvane::testing {

class TFakeGroupwareService {
public:
    explicit TFakeGroupwareService(std::map<std::string, std::string> Replies) : FReplies(std::move(Replies)) {}
    ~TFakeGroupwareService() { Stop(); }
    TFakeGroupwareService(const TFakeGroupwareService&) = delete;
    TFakeGroupwareService& operator=(const TFakeGroupwareService&) = delete;

    bool Start() {
        FListener = CreateNamedPipeServer(GetServiceName(stCalendar, false), 4);
        if (FListener == INVALID_PIPE_HANDLE) return false;
        FAccept = std::thread([this] { AcceptLoop(); });
        return true;
    }
    void Stop() {
        if (FListener == INVALID_PIPE_HANDLE) return;
        FStopping = true;
        const TPipeHandle wake = OpenNamedPipe(GetServiceName(stCalendar, false));
        FAccept.join();
        if (wake != INVALID_PIPE_HANDLE) ClosePipe(wake);
        CloseNamedPipeServer(FListener);
        FListener = INVALID_PIPE_HANDLE;
    }
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> g(FLock);
        return FCalls;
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
            TCommandFrame frame;
            std::array<std::string, 8> fields;
            if (!ReadCommandFrame(pipe, frame) || frame.Code != cmdGroupwareCall ||
                !DecodeCommandFields(frame.Payload, fields)) {
                Record("bad frame");
                continue;
            }
            std::string call = fields[0];
            for (size_t i = 1; i < fields.size(); ++i) call += "|" + fields[i];
            Record(call);
            const auto reply = FReplies.find(fields[0]);
            pipe.WriteLenStr(reply == FReplies.end() ? std::string() : reply->second);
        }
    }
    void Record(std::string Call) {
        std::lock_guard<std::mutex> g(FLock);
        FCalls.push_back(std::move(Call));
    }

    const std::map<std::string, std::string> FReplies;
    TPipeHandle FListener = INVALID_PIPE_HANDLE;
    std::atomic<bool> FStopping{false};
    std::thread FAccept;
    mutable std::mutex FLock;
    std::vector<std::string> FCalls;
};

} // namespace corvane::testing
