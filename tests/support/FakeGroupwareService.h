#pragma once
// The groupware service's pipe stood up by a thread of the test. Every call
// comes on a connection of its own; its eight fields are kept (joined by
// "|") before the answer scripted for its function name goes back (empty
// for a function without one), or the answer a script gives for the
// fields. The test's run folder keeps the pipe apart.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "PipeServiceFake.h"

namespace corvane::testing {

class TFakeGroupwareService : public TPipeServiceFake {
public:
    using TFields = std::array<std::string, 8>;
    // The answer to one call; nullopt closes the connection unanswered.
    using TScript = std::function<std::optional<std::string>(const TFields& Fields)>;

    explicit TFakeGroupwareService(std::map<std::string, std::string> Replies)
        : TPipeServiceFake(stCalendar), FReplies(std::move(Replies)) {}
    explicit TFakeGroupwareService(TScript Script) : TPipeServiceFake(stCalendar), FScript(std::move(Script)) {}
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
        if (FScript) {
            if (const std::optional<std::string> answer = FScript(fields)) Pipe.WriteLenStr(*answer);
            return;
        }
        const auto reply = FReplies.find(fields[0]);
        Pipe.WriteLenStr(reply == FReplies.end() ? std::string() : reply->second);
    }

    const std::map<std::string, std::string> FReplies;
    const TScript FScript;
};

} // namespace corvane::testing
