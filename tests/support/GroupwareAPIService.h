#pragma once
// The groupware service's pipe served by a thread of the test with the real
// groupware: each call's fields are the function's name and its arguments
// in order, run through the groupware operation of that name as the API
// library dispatches its calls (names without regard to case, an argument
// past those given empty). The test's own groupware database and settings
// answer. The names each call came in under are kept, and the answers. A
// function listed in Overrides is not run but answered with the text given
// (a service that answers garbage); "Name#N" overrides only the N-th call
// of Name; one mapped to the text "<close>" is answered by closing the pipe
// without a reply.
//
// The pipe lives in a run folder of its own (CORVANE_RUN_DIR, put back
// when the service goes), so parallel tests never meet. Only test
// executables that link the groupware include this.
#include <array>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "PipeServiceFake.h"
#include "TempFolder.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWEventDeletion.h"
#include "groupware/GWEvents.h"
#include "groupware/GWFolders.h"
#include "groupware/GWGroups.h"
#include "groupware/GWHelperUnit.h"
#include "platform/SysUtils.h"

namespace corvane::testing {

class TGroupwareAPIService : public TPipeServiceFake {
public:
    explicit TGroupwareAPIService(std::map<std::string, std::string> Overrides = {})
        : TPipeServiceFake(stCalendar), FOverrides(std::move(Overrides)) {
        const char* old = std::getenv("CORVANE_RUN_DIR");
        FHadOld = old != nullptr;
        if (old) FOld = old;
        ::setenv("CORVANE_RUN_DIR", FRun.Path().c_str(), 1);
        Start();
    }
    ~TGroupwareAPIService() override {
        Stop();
        if (FHadOld)
            ::setenv("CORVANE_RUN_DIR", FOld.c_str(), 1);
        else
            ::unsetenv("CORVANE_RUN_DIR");
    }

    // The function names of the calls, in order.
    std::vector<std::string> Calls() const {
        std::vector<std::string> names;
        for (const std::string& line : Recorded()) names.push_back(line.substr(0, line.find('\t')));
        return names;
    }
    // The answers given to the calls of Name, in order.
    std::vector<std::string> Answers(const std::string& Name) const {
        std::vector<std::string> answers;
        for (const std::string& line : Recorded())
            if (line.rfind(Name + "\t", 0) == 0) answers.push_back(line.substr(Name.size() + 1));
        return answers;
    }

    // One call as the service runs it; the test reads the groupware back
    // through the same road.
    static std::string Run(const std::array<std::string, 8>& F) {
        const std::string& name = F[0];
        std::string answer;
        if (SameText(name, "LoginUser")) {
            LoginUser(F[1], F[2], {}, answer, false, {});
        } else if (SameText(name, "LogoutUser")) {
            answer = LogoutUser(F[1]) ? "1" : "";
        } else if (SameText(name, "CreateUser")) {
            std::string owner;
            answer = CreateUser(F[1], F[2], std::atoi(F[3].c_str()), owner);
        } else if (SameText(name, "SubstituteUser")) {
            answer = SubstituteUser(F[1], F[2]) ? "1" : "0";
        } else if (SameText(name, "OpenGroup")) {
            OpenGroup(F[1], F[2], {}, answer, 0);
        } else if (SameText(name, "OpenFolder")) {
            OpenFolder(F[1], F[2], false, answer);
        } else if (SameText(name, "AddFolder")) {
            answer = AddFolder(F[1], F[2], F[3], {}) ? "1" : "0";
        } else if (SameText(name, "AddEventInfo")) {
            answer = AddEventInfo(F[1], F[2], F[3], F[4], {});
        } else if (SameText(name, "GetEventInfo")) {
            answer = GetEventInfo(F[1], F[2], F[3], false);
        } else if (SameText(name, "DeleteEvent")) {
            answer = DeleteEvent(F[1], F[2], F[3] == "1", F[4]) ? "1" : "0";
        } else if (SameText(name, "AddAttachment")) {
            // An empty file under the row's name, which the caller fills
            // between LOCK and UNLOCK; the answer is its stored name.
            TGWSessionRef session;
            int32_t index = 0;
            if (GetGroupSession(F[1], session, index))
                answer = SaveItemAttachment(*session, index, session->GroupSessions[static_cast<size_t>(index)].GroupID,
                                            F[2], std::string(), F[3]);
        } else if (SameText(name, "DeleteAttachments")) {
            TGWSessionRef session;
            int32_t index = 0;
            if (GetGroupSession(F[1], session, index)) {
                DeleteAllItemAttachments(*session, index,
                                         session->GroupSessions[static_cast<size_t>(index)].GroupID, F[2]);
                answer = "1";
            }
        } else if (SameText(name, "GetAttachmentList")) {
            GetAttachmentList(F[1], F[2], F[3], answer, F[4]);
        } else if (SameText(name, "GetAttachmentPath")) {
            GetAttachmentPath(F[1], F[2], F[3], answer, F[4]);
        } else if (SameText(name, "GetLastError")) {
            answer = GetLastError(F[1]);
        }
        return answer;
    }

private:
    void Serve(TPipe& Pipe) override {
        TCommandFrame frame;
        std::array<std::string, 8> fields;
        if (!ReadCommandFrame(Pipe, frame) || frame.Code != cmdGroupwareCall ||
            !DecodeCommandFields(frame.Payload, fields)) {
            Record("bad frame");
            return;
        }
        const int nth = ++FCounts[fields[0]];
        auto over = FOverrides.find(fields[0] + "#" + std::to_string(nth));
        if (over == FOverrides.end()) over = FOverrides.find(fields[0]);
        if (over != FOverrides.end() && over->second == "<close>") {
            Record(fields[0] + "\t<close>");
            return;
        }
        const std::string answer = over != FOverrides.end() ? over->second : Run(fields);
        Record(fields[0] + "\t" + answer);
        Pipe.WriteLenStr(answer);
    }

    const std::map<std::string, std::string> FOverrides;
    std::map<std::string, int> FCounts;  // calls per name so far (the serving thread's)
    TTempFolder FRun;
    bool FHadOld = false;
    std::string FOld;
};

} // namespace corvane::testing
