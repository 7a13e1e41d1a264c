#pragma once
// A service's pipe stood up by a thread of the test: every window message
// posted or sent to the kind is kept as "<message> <wparam> <lparam>"
// (a sent one is answered 0). The pipe lives in a run folder of its own
// (CORVANE_RUN_DIR, put back when the service goes), so parallel tests
// never meet, and a kind served here counts as a running service.
#include <cstdlib>
#include <string>
#include <vector>

#include "PipeServiceFake.h"
#include "TempFolder.h"

namespace corvane::testing {

class TRecordingService : public TPipeServiceFake {
public:
    explicit TRecordingService(TServiceType Kind) : TPipeServiceFake(Kind) {
        const char* old = std::getenv("CORVANE_RUN_DIR");
        FHadOld = old != nullptr;
        if (old) FOld = old;
        ::setenv("CORVANE_RUN_DIR", FRun.Path().c_str(), 1);
        Start();
    }
    ~TRecordingService() override {
        Stop();
        if (FHadOld)
            ::setenv("CORVANE_RUN_DIR", FOld.c_str(), 1);
        else
            ::unsetenv("CORVANE_RUN_DIR");
    }

    std::vector<std::string> Messages() const { return Recorded(); }

private:
    void Serve(TPipe& Pipe) override {
        // One client may send several frames before it closes.
        TCommandFrame frame;
        while (ReadCommandFrame(Pipe, frame)) {
            uint32_t msg = 0;
            int32_t w = 0, l = 0;
            if ((frame.Code == cmdPostMessage || frame.Code == cmdSendMessage) &&
                DecodeWindowMessage(frame.Payload, msg, w, l)) {
                Record(std::to_string(msg) + " " + std::to_string(w) + " " + std::to_string(l));
                if (frame.Code == cmdSendMessage) Pipe.WriteStr(std::string(4, '\0'));
            }
        }
    }

    TTempFolder FRun;
    bool FHadOld = false;
    std::string FOld;
};

} // namespace corvane::testing
