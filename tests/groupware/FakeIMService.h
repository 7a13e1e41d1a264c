#pragma once
// The instant-messaging service's pipe stood up by a thread of the test, in
// a run folder of its own (CORVANE_RUN_DIR, put back when the fake goes).
// Every call is kept as its command and the further texts joined by "|";
// the answer is the one scripted for the command (empty without one). A
// command can be held: its calls wait until Release.
#include <condition_variable>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/PipeServiceFake.h"
#include "support/TempFolder.h"

namespace corvane::testing {

class TFakeIMService : public TPipeServiceFake {
public:
    TFakeIMService(std::initializer_list<std::pair<const std::string, std::string>> Replies = {})
        : TPipeServiceFake(stIM), FReplies(Replies) {
        const char* old = std::getenv("CORVANE_RUN_DIR");
        FHadOld = old != nullptr;
        if (old) FOld = old;
        ::setenv("CORVANE_RUN_DIR", FRun.Path().c_str(), 1);
        Start();
    }
    ~TFakeIMService() override {
        Release();
        Stop();
        if (FHadOld)
            ::setenv("CORVANE_RUN_DIR", FOld.c_str(), 1);
        else
            ::unsetenv("CORVANE_RUN_DIR");
    }

    void SetReply(const std::string& Command, const std::string& Answer) {
        std::lock_guard<std::mutex> g(FReplyLock);
        FReplies[Command] = Answer;
    }
    void Hold(const std::string& Command) {
        std::lock_guard<std::mutex> g(FReplyLock);
        FHeld = Command;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> g(FReplyLock);
            FHeld.clear();
        }
        FChanged.notify_all();
    }
    // Calls of the held command that are waiting now.
    int Waiting() {
        std::lock_guard<std::mutex> g(FReplyLock);
        return FWaiting;
    }
    std::vector<std::string> Calls() const { return Recorded(); }
    // The calls of one command.
    std::vector<std::string> CallsOf(const std::string& Command) const {
        std::vector<std::string> out;
        for (const std::string& c : Recorded())
            if (c.compare(0, Command.size() + 1, Command + "|") == 0) out.push_back(c);
        return out;
    }

private:
    void Serve(TPipe& Pipe) override {
        TCommandFrame frame;
        std::array<std::string, 8> fields;
        if (!ReadCommandFrame(Pipe, frame) || frame.Code != cmdIMCall || !DecodeCommandFields(frame.Payload, fields)) {
            Record("bad frame");
            return;
        }
        Record(fields[0] + "|" + fields[1] + "|" + fields[2] + "|" + fields[3]);
        std::string answer;
        {
            std::unique_lock<std::mutex> g(FReplyLock);
            if (!FHeld.empty() && FHeld == fields[0]) {
                ++FWaiting;
                FChanged.wait(g, [&] { return FHeld != fields[0]; });
                --FWaiting;
            }
            const auto reply = FReplies.find(fields[0]);
            if (reply != FReplies.end()) answer = reply->second;
        }
        Pipe.WriteLenStr(answer);
    }

    TTempFolder FRun;
    bool FHadOld = false;
    std::string FOld;
    std::mutex FReplyLock;
    std::condition_variable FChanged;
    std::map<std::string, std::string> FReplies;
    std::string FHeld;
    int FWaiting = 0;
};

} // namespace corvane::testing
