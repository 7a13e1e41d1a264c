#pragma once
// A service pipe served by a thread of the test for a given number of
// calls: each command frame is kept, and each gets Reply as answer. The
// test's run folder keeps the pipe apart from other runs.
#include <array>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedPipes.h"
#include "runtime/PipeObjs.h"
#include "runtime/ServiceCommands.h"

namespace corvane::testing {

class TOneShotService {
public:
    TOneShotService(TServiceType Kind, std::string Reply, int Calls = 1)
        : FListener(CreateNamedPipeServer(GetServiceName(Kind, false), 2)) {
        FThread = std::thread([this, Reply, Calls] {
            for (int i = 0; i < Calls; ++i) {
                TPipe p(0);
                // Bounded only so that a test that never calls cannot hang the run.
                p.PipeHandle = ConnectNamedPipe(FListener, 60000);
                if (p.PipeHandle == INVALID_PIPE_HANDLE) return;
                TCommandFrame f;
                if (!ReadCommandFrame(p, f)) return;
                Frames.push_back(f);
                p.WriteLenStr(Reply);
            }
        });
    }
    ~TOneShotService() {
        if (FThread.joinable()) FThread.join();
        CloseNamedPipeServer(FListener);
    }
    // Waits until the expected calls were served.
    void Join() {
        if (FThread.joinable()) FThread.join();
    }
    // The eight fields of frame I.
    std::array<std::string, 8> Fields(size_t I) const {
        std::array<std::string, 8> fields;
        DecodeCommandFields(Frames.at(I).Payload, fields);
        return fields;
    }
    std::vector<TCommandFrame> Frames;

private:
    TPipeHandle FListener;
    std::thread FThread;
};

} // namespace corvane::testing
