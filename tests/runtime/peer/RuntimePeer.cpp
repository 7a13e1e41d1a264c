// The second process of the runtime's tests: the services' side of the
// pipes, and a service host. It reports what it sees on standard output,
// one line each.
//   serve <pipe> [nostreams]
//                       a service's pipe: command frames, window-message
//                       frames, request and response streams (refused with
//                       "nostreams"); ends on a posted WM_CLOSE
//   kill <pid>          KillProcess as an unprivileged user
//   wait                waits for a line on standard input
//   queue <folder> <source> <count>
//                       after a line on standard input, queues Source
//                       count times under unique names in Folder; says
//                       how many were placed
//   renamed <config folder> <domain> <count>
//                       after a line on standard input, journals count
//                       renames of the domain ("<pid>-<i>" to "new")
//   (anything else)     a service host for the services named in
//                       CORVANE_TEST_SERVICES (comma-separated): with
//                       "-nodaemon" in the foreground, else for the service
//                       manager; /INSTALL, /UNINSTALL and /SILENT apply
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "platform/Application.h"
#include "platform/Messages.h"
#include "platform/NamedPipes.h"
#include "platform/Process.h"
#include "platform/SysUtils.h"
#include "runtime/PipeObjs.h"
#include "runtime/RuntimeUnits.h"
#include "runtime/ServerPaths.h"
#include "runtime/ServiceCommands.h"
#include "runtime/Services.h"
#include "runtime/ServicesUnit.h"
#include "runtime/StructureUnit.h"

using namespace corvane;

namespace {

std::mutex SayLock;
void Say(const std::string& s) {
    std::lock_guard<std::mutex> g(SayLock);
    std::cout << s << std::endl;
}

// A service's pipe: one thread per connection.
class TFrameServer {
public:
    explicit TFrameServer(std::string Pipe) : FPipe(std::move(Pipe)) {}
    ~TFrameServer() { Stop(); }

    // Called for a posted WM_CLOSE.
    std::function<void()> OnClose;
    // Request and response streams are refused ("-1").
    bool RefuseStreams = false;

    bool Start() {
        FListener = CreateNamedPipeServer(FPipe, 16);
        if (FListener == INVALID_PIPE_HANDLE) return false;
        FAccept = std::thread([this] { AcceptLoop(); });
        return true;
    }
    void Stop() {
        if (FListener == INVALID_PIPE_HANDLE) return;
        FStopping = true;
        FQueueChanged.notify_all();
        // Wakes the accepting thread.
        const TPipeHandle wake = OpenNamedPipe(FPipe);
        FAccept.join();
        if (wake != INVALID_PIPE_HANDLE) ClosePipe(wake);
        for (auto& t : FConnections) t.join();
        FConnections.clear();
        CloseNamedPipeServer(FListener);
        FListener = INVALID_PIPE_HANDLE;
    }

private:
    void AcceptLoop() {
        while (!FStopping) {
            const TPipeHandle h = ConnectNamedPipe(FListener, INFINITE);
            if (h == INVALID_PIPE_HANDLE) continue;
            if (FStopping) {
                ClosePipe(h);
                break;
            }
            FConnections.emplace_back([this, h] { Serve(h); });
        }
    }

    void Serve(TPipeHandle h) {
        TPipe pipe(/*Tout=*/2000);
        pipe.FServer = true;
        pipe.PipeHandle = h;
        pipe.Connected = true;
        while (!FStopping) {
            TCommandFrame frame;
            TPipeError err = piperrNone;
            if (!ReadCommandFrame(pipe, frame, &err)) {
                if (err == piperrTimeout) continue;
                if (err == piperrUnknown && !FStopping) Say("dropped");
                return;
            }
            if (!Answer(pipe, frame)) return;
        }
    }

    bool Answer(TPipe& pipe, const TCommandFrame& frame) {
        switch (frame.Code) {
        case cmdPostMessage:
        case cmdSendMessage: {
            uint32_t msg = 0;
            int32_t w = 0, l = 0;
            DecodeWindowMessage(frame.Payload, msg, w, l);
            if (frame.Code == cmdSendMessage) {
                const int32_t result = w + l;
                return pipe.WriteStr(std::string(reinterpret_cast<const char*>(&result), 4));
            }
            Say("posted " + std::to_string(msg) + " " + std::to_string(w) + " " + std::to_string(l));
            if (msg == WM_CLOSE && OnClose) OnClose();
            return true;
        }
        case cmdGroupwareCall:
        case cmdIMCall:
        case cmdControlCall:
        case cmdInvalidate: {
            std::array<std::string, 8> f;
            if (!DecodeCommandFields(frame.Payload, f)) return pipe.WriteLenStr("-1");
            if (frame.Code == cmdInvalidate) return pipe.WriteLenStr(f[0] == "invalidate" ? "1" : "-1");
            std::string r = std::to_string(frame.Code);
            for (const std::string& x : f) r += "|" + x;
            return pipe.WriteLenStr(r);
        }
        case cmdRequestStream: return RefuseStreams ? pipe.WriteLenStr("-1") : RequestStream(pipe, frame.Payload);
        case cmdResponseStream: return RefuseStreams ? pipe.WriteLenStr("-1") : ResponseStream(pipe, frame.Payload);
        case cmdFastLoggerData: return pipe.WriteLenStr("1");
        default: return pipe.WriteLenStr("-1");
        }
    }

    bool RequestStream(TPipe& pipe, const std::string& client) {
        if (!pipe.WriteLenStr("ok")) return false;
        while (!FStopping) {
            std::string line;
            TPipeError err = piperrNone;
            if (!pipe.ReadLenStr(line, &err)) {
                if (err == piperrTimeout) continue;
                return false;
            }
            {
                std::lock_guard<std::mutex> g(FQueueLock);
                FRequests.push_back({client, line});
            }
            FQueueChanged.notify_all();
        }
        return false;
    }

    bool ResponseStream(TPipe& pipe, const std::string& client) {
        if (!pipe.WriteLenStr("ok")) return false;
        std::unique_lock<std::mutex> g(FQueueLock);
        while (!FStopping) {
            auto it = FRequests.begin();
            while (it != FRequests.end() && it->first != client) ++it;
            if (it == FRequests.end()) {
                FQueueChanged.wait(g);
                continue;
            }
            const std::string line = it->second;
            FRequests.erase(it);
            g.unlock();
            const size_t sep = line.find('_');
            const std::string id = line.substr(0, sep), data = line.substr(sep + 1);
            // "break" hangs up the response stream: its client loses what it waits for.
            if (data == "break") return false;
            if (!pipe.WriteLenStr(id + "_echo:" + data)) return false;
            g.lock();
        }
        return false;
    }

    std::string FPipe;
    TPipeHandle FListener = INVALID_PIPE_HANDLE;
    std::atomic<bool> FStopping{false};
    std::thread FAccept;
    std::vector<std::thread> FConnections;
    std::mutex FQueueLock;
    std::condition_variable FQueueChanged;
    std::deque<std::pair<std::string, std::string>> FRequests;
};

// A test service: it serves its pipe while it runs, and a few custom
// control codes change how it answers the manager.
//   200  raises   201  refuse stops   202  accept stops   203  pauses raise
class TTestService : public Services::TService {
public:
    TTestService() : TService("") {
        OnStart = [this](TService*, bool& Started) {
            FServer = std::make_unique<TFrameServer>(Name);
            Started = FServer->Start();
            LogMessage(Started ? "started" : "could not serve " + Name);
        };
        SetOnStop([this](TService*, bool& Stopped) {
            Stopped = !FRefuseStop;
            LogMessage(Stopped ? "stopping" : "stop refused");
            if (Stopped) FServer.reset();
        });
        SetOnPause([this](TService*, bool&) {
            if (FPauseRaises) throw Exception("the pause went wrong");
        });
        SetOnContinue([](TService*, bool&) {});
        Description = "A service of the runtime's tests";
    }
    bool HandleCustomControl(uint32_t Code) override {
        switch (Code) {
        case 200: throw Exception("custom code refused");
        case 201: FRefuseStop = true; break;
        case 202: FRefuseStop = false; break;
        case 203: FPauseRaises = true; break;
        default: break;
        }
        LogMessage("custom " + std::to_string(Code));
        return true;
    }
    Services::TServiceController GetServiceController() override {
        return [this](uint32_t Code) {
            Services::TServiceThread* t = ServiceThread();
            if (!t) return;
            // A paused service thread is suspended until this resume. The
            // pause reports "paused" just before the thread suspends itself,
            // and a resume in between finds nothing to resume: it waits for
            // the suspension and repeats until it has ended it.
            if (Code == SERVICE_CONTROL_CONTINUE) {
                for (int i = 0; i < 10000 && Status() == Services::csPaused && !t->Suspended(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                t->Resume();
                for (int i = 0; i < 10000 && t->Suspended(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    t->Resume();
                }
            }
            PostThreadMessage(t->ThreadID(), Services::CM_SERVICE_CONTROL_CODE, Code, 0);
        };
    }

private:
    std::unique_ptr<TFrameServer> FServer;
    bool FRefuseStop = false;
    bool FPauseRaises = false;
};

// The host in the foreground: its form serves the first service's pipe
// until a posted WM_CLOSE.
class TTestForm : public TObject {
public:
    TTestForm() : FServer(PipeName()) {
        FServer.OnClose = [] { corvane::Application().Terminate(); };
        Say(FServer.Start() ? "ready" : "could not serve");
    }
    static std::string PipeName() {
        const std::string names = GetEnvironmentVariable("CORVANE_TEST_SERVICES");
        return names.substr(0, names.find(','));
    }

private:
    TFrameServer FServer;
};

int Host() {
    std::vector<std::string> names;
    const std::string list = GetEnvironmentVariable("CORVANE_TEST_SERVICES");
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        if (end > at) names.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    ServicesUnit::TServiceApplication& app = ServicesUnit::Application();
    app.Initialize("", "", false, "", "", ServicesUnit::RunAsServiceRequested());
    if (app.RunAsService()) {
        Services::Application().Title = "Runtime peer";
        for (const std::string& n : names) {
            TTestService* s = nullptr;
            app.CreateForm(s);
            s->Name = n;
        }
    } else {
        TTestForm* f = nullptr;
        app.CreateForm(f);
    }
    app.Run();
    // The forms go with the run, and their pipes with them.
    corvane::Application().DestroyComponents();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    InitRuntimeUnits();
    SetErrorLogHook([](const char* t) {
        Say(std::string("error: ") + t);
        return true;
    });
    const std::string cmd = argc > 1 ? argv[1] : "";
    int rc = 0;
    if (cmd == "serve" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "nostreams"))) {
        TFrameServer server(argv[2]);
        server.RefuseStreams = argc == 4;
        std::mutex m;
        std::condition_variable cv;
        bool closed = false;
        server.OnClose = [&] {
            std::lock_guard<std::mutex> g(m);
            closed = true;
            cv.notify_all();
        };
        if (!server.Start()) {
            Say("could not serve");
            return 1;
        }
        Say("ready");
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return closed; });
        g.unlock();
        server.Stop();
        Say("closed");
    } else if (cmd == "kill" && argc == 3) {
        // Without the right to end the target, as an unprivileged user.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
        Say(Services::KillProcess(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10))) ? "killed" : "refused");
    } else if (cmd == "queue" && argc == 5) {
        Say("ready");
        std::string line;
        std::getline(std::cin, line);
        const int count = std::atoi(argv[4]);
        int placed = 0;
        for (int i = 0; i < count; ++i) {
            std::string name;
            GetUniqueFileName(argv[2], ".tmp", /*SkipFolderCheck=*/true, "q", name);
            const std::string header = "X-Queued: " + std::to_string(::getpid()) + " " + std::to_string(i) + "\r\n";
            if (PlaceMessageIntoQueue(name, argv[3], header)) ++placed;
        }
        Say("placed " + std::to_string(placed));
    } else if (cmd == "renamed" && argc == 5) {
        SetConfigPath(argv[2]);
        Say("ready");
        std::string line;
        std::getline(std::cin, line);
        const int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i)
            AppendRenamedLog(std::to_string(::getpid()) + "-" + std::to_string(i), "new", argv[3]);
        Say("done");
    } else if (cmd == "wait") {
        Say("waiting");
        std::string line;
        std::getline(std::cin, line);
    } else {
        rc = Host();
    }
    FiniRuntimeUnits();
    return rc;
}
