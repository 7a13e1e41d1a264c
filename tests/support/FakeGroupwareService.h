#pragma once
// The groupware service's pipe stood up by a thread of the test. Every call
// comes on a connection of its own; its eight fields are kept (joined by
// "|") before the answer scripted for its function name goes back (empty
// for a function without one). The test's run folder keeps the pipe apart.
#include <array>
#include <map>
#include <string>
#include <vector>

#include "PipeServiceFake.h"

namespace corvane::testing {

class TFakeGroupwareService : public TPipeServiceFake {
public:
    explicit TFakeGroupwareService(std::map<std::string, std::string> Replies)
        : TPipeServiceFake(stCalendar), FReplies(std::move(Replies)) {}
    ~TFakeGroupwareService() override { Stop(); }

    using TPipeServiceFake::Start;
    using TPipeServiceFake::Stop;
    std::vector<std::string> Calls() const { return Recorded(); }

private:
    void Serve(TPipe& Pipe) override {
        TCommandFrame frame;
        std::array<std::string, 8> fields;
        if (!ReadCommandFrame(Pipe, frame) || frame.Code != cmdGroupwareCall ||
            !DecodeCommandFields(frame.Payload, fields)) {
            Record("bad frame");
            return;
        }
        std::string call = fields[0];
        for (size_t i = 1; i < fields.size(); ++i) call += "|" + fields[i];
        Record(call);
        const auto reply = FReplies.find(fields[0]);
        Pipe.WriteLenStr(reply == FReplies.end() ? std::string() : reply->second);
    }

    const std::map<std::string, std::string> FReplies;
};

} // namespace corvane::testing
