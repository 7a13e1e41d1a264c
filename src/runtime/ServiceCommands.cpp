/*
 * Lets the server's processes find and call one another over named pipes, and asks the Windows
 * service manager about them or sets how they start. A service kind is turned into its Windows
 * name, which serves both as the pipe's name and as the name given to the service manager, so
 * kinds that share a process share a pipe. Calls travel as a frame of code, length and payload;
 * window messages use a fixed frame without a length. The functions that build and decode frames
 * are two halves of one format and must change together. The running kind is atomic, and the
 * remembered start types have their own mutex.
 */
#include "runtime/ServiceCommands.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "lib/Base64.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/ServiceManager.h"
#include "runtime/Services.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// Stays stNone until SetRunningServiceKind is called; GetServiceTempFolder takes stNone to mean a
// stand-alone program and uses the system's temporary folder.
std::atomic<TServiceType> RunningKind{stNone};

struct TNames {
    // Names the process that hosts the kind, so several kinds share one: stLDAP and stFTP both
    // give "Control". GetServiceTempFolder builds its folder from it.
    const char* Short;
    // Tells apart kinds hosted by the same process: stIMAP is "POP3" by its short name but "IMAP"
    // here.
    const char* Alternative;
    // Used for the service manager and for the pipe alike. With nullptr the name comes out empty,
    // which callers test for before using it.
    const char* Windows;
};

// By kind; nullptr for "none". stNone and stAntivirus are worked out apart.
constexpr TNames NameTable[ServiceKindCount] = {
    /*stSMTP*/ {"SMTP", "SMTP", "CorvaneSMTP"},
    /*stPOP3*/ {"POP3", "POP3", "CorvanePOP3"},
    /*stControl*/ {"Control", "Control", "CorvaneControl"},
    /*stIM*/ {"IM", "IM", "CorvaneIM"},
    /*stCalendar*/ {"GW", "GW", "CorvaneCalendar"},
    /*stDummy*/ {nullptr, nullptr, nullptr},
    /*stSocks*/ {"Control", "SOCKS", "CorvaneControl"},
    /*stLDAP*/ {"Control", "LDAP", "CorvaneControl"},
    /*stIMAP*/ {"POP3", "IMAP", "CorvanePOP3"},
    /*stAntivirus*/ {"SMTP", "SMTP", nullptr},
    /*stFTP*/ {"Control", "FTP", "CorvaneControl"},
    /*stAntiSpam*/ {"SMTP", "SMTP", nullptr},
    /*stSIP*/ {"IM", "SIP", "CorvaneIM"},
    /*stSyncML*/ {"Control", "Control", "CorvaneControl"},
    /*stWebClient*/ {"Control", "Control", "CorvaneControl"},
    /*stCalDAV*/ {"Control", "Control", "CorvaneControl"},
    /*stSMS*/ {"Control", "Control", "CorvaneControl"},
    /*stSyncPush*/ {"Control", "Control", "CorvaneControl"},
    /*stCommtouch*/ {nullptr, nullptr, nullptr},
    /*stTunnels*/ {nullptr, nullptr, "CorvaneControl"},
    /*stSIPCall*/ {"IM", "SIPCall", "CorvaneIM"},
    /*stActiveSync*/ {"Control", "Control", "CorvaneControl"},
    /*stAntiSpamReports*/ {nullptr, nullptr, nullptr},
    /*stPurple*/ {nullptr, nullptr, nullptr},
    /*stZarovi*/ {"Control", "Zarovi", "CorvaneControl"},
    /*stAll*/ {nullptr, nullptr, nullptr},
    /*stNone*/ {nullptr, nullptr, nullptr},
    /*stSNMP*/ {"Control", "Control", "CorvaneControl"},
    /*stProxy*/ {"Control", "Control", "CorvaneControl"},
    /*stVoicemail*/ {nullptr, nullptr, nullptr},
    /*stCorvaneD*/ {"CorvaneD", "CorvaneD", "CorvaneCorvaneD"},
    /*stMeeting*/ {"IM", "IM", "CorvaneCalendar"},
};

// Writes the lowest byte first, whatever the machine's own order: 300 (0x12C) becomes 2C 01 00 00.
// The four bytes at the offset must already exist in the string.
void PutInt(std::string& s, size_t at, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

// Reverses PutInt. The cast to uint8_t matters: a char of 0x80 or more could otherwise be
// sign-extended and spoil the higher bytes. The caller makes sure that four bytes are there.
int32_t GetInt(std::string_view s, size_t at) {
    uint32_t u = 0;
    for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<uint8_t>(s[at + i]);
    return static_cast<int32_t>(u);
}

// Reads exactly N bytes into Out, growing it with what arrives. With
// AtStart, a time-out before the first byte keeps piperrTimeout; any other
// shortfall leaves the stream out of step and reports piperrUnknown.
bool ReadExactly(TPipe& Pipe, uint32_t N, std::string& Out, PPipeError PipeError, bool AtStart) {
    // Growing by at most 64 KB at a time means a large announced length takes memory only as data
    // arrives. For N = 150000 the reads are 65536, 65536 and 18928 bytes.
    constexpr uint32_t chunk = 64 * 1024;
    uint32_t left = N;
    while (left > 0) {
        const size_t at = Out.size();
        const uint32_t n = left < chunk ? left : chunk;
        Out.resize(at + n);
        uint32_t got = 0;
        TPipeError e = piperrNone;
        if (!Pipe.Read(Out.data() + at, static_cast<int32_t>(n), got, /*FullBuffer=*/true, &e)) {
            Out.resize(at + got);
            // True only if not one byte of the frame has come, so the stream still stands at a
            // frame boundary. A false result with piperrNone therefore means a clean end, not a
            // failure.
            const bool untouched = AtStart && left == N && got == 0;
            TPipeError r = piperrUnknown;
            if (untouched && e == piperrTimeout) r = piperrTimeout;
            // A client that hangs up between frames has simply finished.
            if (untouched && e == piperrUnknown && GetLastError() == ERROR_BROKEN_PIPE) r = piperrNone;
            if (PipeError) *PipeError = r;
            return false;
        }
        left -= n;
    }
    if (PipeError) *PipeError = piperrNone;
    return true;
}

// A local static is built on first use, and the language makes that safe between threads.
std::mutex& StartTypesLock() {
    static std::mutex m;
    return m;
}
// The start types last applied or remembered, indexed by the first five service kinds; read and
// written only under StartTypesLock.
uint8_t AppliedStartTypes[5] = {0, 0, 0, 0, 0};

// The stand-in handle of a kind's control window.
constexpr uint32_t WindowHandleBase = 0x7000;
constexpr uint32_t WindowMessageTimeOut = 30000;

} // namespace

TServiceType RunningServiceKind() { return RunningKind.load(); }
void SetRunningServiceKind(TServiceType Kind) { RunningKind.store(Kind); }

// An empty Name is the answer for a kind without a name. The range check must come before the
// table lookup, as Kind is used directly as its index.
void GetServiceName(TServiceType Kind, bool Short, bool Alternative, std::string& Name) {
    Name.clear();
    if (Kind >= ServiceKindCount) return;
    if (Kind == stNone) {
        if (Short) Name = ExecutableFileName();
        return;
    }
    // The antivirus has a Windows name only while the first setting is on and the second is off;
    // its short names still come from the table.
    if (!Short && Kind == stAntivirus) {
        const TmailStructure& s = MailSettings();
        if (s.LocalAntiVirus != 0 && s.SecondAntiVirus == 0) Name = "kavehost";
        return;
    }
    const TNames& n = NameTable[Kind];
    const char* v = !Short ? n.Windows : Alternative ? n.Alternative : n.Short;
    if (v) Name = v;
}

std::string GetServiceName(TServiceType Kind, bool Short, bool Alternative) {
    std::string n;
    GetServiceName(Kind, Short, Alternative, n);
    return n;
}

// Not raw, the fields are joined by ";", which Base64 text cannot contain, so the decoder can
// split without escapes. Raw, only the first field is sent, as it is.
std::string BuildCommandFrame(int32_t Code, const TServiceFields& Fields, bool Raw) {
    std::string frame(8, '\0');
    if (Raw) {
        frame.append(Fields[0]);
    } else {
        for (size_t i = 0; i < Fields.size(); ++i) {
            if (i > 0) frame += ';';
            frame += Base64Encode(Fields[i]);
        }
    }
    PutInt(frame, 0, Code);
    // The length counts its own four bytes but not the code. Eight empty fields give a payload of
    // 7 separators, a frame of 15 bytes and a length of 11, from which the reader takes 4 to get 7
    // again.
    PutInt(frame, 4, static_cast<int32_t>(frame.size() - 4));
    return frame;
}

// One request and one reply. With a Holder, the client made here is left in it and the next call
// uses the same pipe; without one, the client is closed on return. Exceptions do not leave this
// function: they become False with an empty Reply.
bool CallServicePipe(TServiceType Kind, int32_t Code, std::string& Reply, const TServiceFields& Fields,
                     TPipeHolder* Holder, uint32_t TimeOut, PPipeError PipeError, bool Raw) {
    Reply.clear();
    // Set before anything can fail, so a return that never reaches the pipe still reports an
    // error.
    if (PipeError) *PipeError = piperrUnknown;
    try {
        TPipeClient* client = Holder ? Holder->get() : nullptr;
        TPipeHolder own;
        if (!client) {
            auto c = std::make_unique<TPipeClient>(GetServiceName(Kind, false), TimeOut);
            client = c.get();
            if (Holder)
                *Holder = std::move(c);
            else
                own = std::move(c);
        }
        if (!client->Success) return false;
        // ReadCommandFrame refuses a payload above this limit, so it is turned down before
        // anything is written.
        if (Raw && Fields[0].size() > static_cast<size_t>(MaxCommandPayload)) return false;
        return client->WriteStr(BuildCommandFrame(Code, Fields, Raw), PipeError) &&
               client->ReadLenStr(Reply, PipeError);
    } catch (const std::exception&) {
        Reply.clear();
        return false;
    }
}

bool CallGroupwareService(std::string& Reply, std::string_view F1, std::string_view F2, std::string_view F3,
                          std::string_view F4, std::string_view F5, std::string_view F6, uint32_t TimeOut,
                          PPipeError PipeError) {
    return CallServicePipe(stCalendar, cmdGroupwareCall, Reply, {F1, F2, F3, F4, F5, F6, {}, {}}, nullptr, TimeOut,
                           PipeError, false);
}

bool CallIMService(std::string& Reply, std::string_view F1, std::string_view F2, std::string_view F3,
                   std::string_view F4, std::string_view F5, uint32_t TimeOut, PPipeError PipeError) {
    return CallServicePipe(stIM, cmdIMCall, Reply, {F1, F2, F3, F4, F5, {}, {}, {}}, nullptr, TimeOut, PipeError,
                           false);
}

bool CallControlService(std::string& Reply, const TServiceFields& Fields, uint32_t TimeOut, PPipeError PipeError) {
    return CallServicePipe(stControl, cmdControlCall, Reply, Fields, nullptr, TimeOut, PipeError, false);
}

// Without Wait the result is 1 once the frame is written, which says nothing about its handling.
// With Wait it is the receiver's own number, and 0 also stands for any failure, so the two cannot
// be told apart.
int32_t SendPipeWindowMessage(TServiceType Kind, uint32_t Message, int32_t WParam, int32_t LParam, bool Wait,
                              uint32_t TimeOut) {
    TPipeClient client(GetServiceName(Kind, false), TimeOut);
    if (!client.Success) return 0;
    // Four bytes of code and the 16 that ReadCommandFrame expects for these two codes. Only 12 of
    // those are filled; the last four stay zero and DecodeWindowMessage ignores them.
    std::string frame(20, '\0');
    PutInt(frame, 0, Wait ? cmdSendMessage : cmdPostMessage);
    PutInt(frame, 4, static_cast<int32_t>(Message));
    PutInt(frame, 8, WParam);
    PutInt(frame, 12, LParam);
    const bool written = client.WriteStr(frame);
    if (!Wait) return written ? 1 : 0;
    std::string reply;
    // The reply may be shorter than 2048 bytes, hence no wait for a full buffer, but its first
    // four must be there to make the number.
    if (!written || !client.ReadStr(reply, 2048, /*FullBuffer=*/false) || reply.size() < 4) return 0;
    return GetInt(reply, 0);
}

// Asks the service manager first, unlike PostServiceMessage, which only looks for the pipe.
bool SendServiceCommand(TServiceType Kind, uint32_t Message, int32_t WParam, int32_t LParam) {
    if (!IsServiceInState(Kind, SERVICE_RUNNING)) return false;
    return SendPipeWindowMessage(Kind, Message, WParam, LParam, /*Wait=*/false, /*TimeOut=*/0) == 1;
}

// Kinds hosted by one process give the same window. Both texts stay empty for kinds without one,
// and FindServiceWindow relies on that.
void GetServiceWindowClass(TServiceType Kind, std::string& ClassName, std::string& Title) {
    ClassName.clear();
    Title.clear();
    switch (Kind) {
    case stSMTP: ClassName = "TSMTPForm", Title = "SMTP"; break;
    case stPOP3:
    case stIMAP: ClassName = "TPOP3Form", Title = "POP3"; break;
    case stControl:
    case stSocks:
    case stLDAP:
    case stFTP:
    case stSyncML:
    case stWebClient:
    case stCalDAV:
    case stSMS:
    case stSyncPush:
    case stTunnels:
    case stActiveSync:
    case stZarovi:
    case stSNMP:
    case stProxy: ClassName = "TControlForm", Title = "Control"; break;
    case stIM:
    case stSIP:
    case stSIPCall: ClassName = "TIMForm", Title = "Instant Messaging"; break;
    case stCalendar:
    case stMeeting: ClassName = "TGroupWareForm", Title = "GroupWare"; break;
    default: break;
    }
}

// No window is looked up: a kind with a window class counts as found when its pipe can be reached.
// The result is a made-up non-zero number, good for a test against 0 but not for window functions.
uint32_t FindServiceWindow(TServiceType Kind) {
    std::string cls, title;
    GetServiceWindowClass(Kind, cls, title);
    if (cls.empty()) return 0;
    const std::string pipe = GetServiceName(Kind, false);
    return !pipe.empty() && WaitNamedPipe(std::string(PipeNamePrefix) + pipe, 0) ? WindowHandleBase + Kind : 0;
}

int32_t SendServiceWindowMessage(TServiceType Kind, uint32_t Message, int32_t WParam, int32_t LParam) {
    if (FindServiceWindow(Kind) == 0) return 0;
    return SendPipeWindowMessage(Kind, Message, WParam, LParam, /*Wait=*/true, WindowMessageTimeOut);
}

bool PostServiceMessage(TServiceType Kind, uint32_t Message, int32_t WParam, int32_t LParam) {
    if (FindServiceWindow(Kind) == 0) return false;
    return SendPipeWindowMessage(Kind, Message, WParam, LParam, /*Wait=*/false, WindowMessageTimeOut) == 1;
}

bool ServiceExists(std::string_view ServiceName) {
    const SC_HANDLE scm = OpenSCManager(SC_MANAGER_ALL_ACCESS);
    if (scm == 0) return false;
    const SC_HANDLE svc = OpenService(scm, ServiceName, SERVICE_QUERY_STATUS);
    if (svc) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    // Only compared with 0 here, so using the value after the handle is closed does no harm.
    return svc != 0;
}

// The service manager's answer is final when it gives one. If the service cannot be opened or
// queried, or has no name, the presence of the kind's pipe decides instead.
bool IsServiceInState(TServiceType Kind, uint32_t State, std::string_view ServiceName, bool CheckProcess) {
    const std::string name = ServiceName.empty() ? GetServiceName(Kind, false) : std::string(ServiceName);
    if (!name.empty()) {
        const SC_HANDLE scm = OpenSCManager(SC_MANAGER_ALL_ACCESS);
        const SC_HANDLE svc = scm ? OpenService(scm, name, SERVICE_QUERY_STATUS) : 0;
        bool answered = false, result = false;
        TServiceStatus st;
        if (svc && QueryServiceStatus(svc, st)) {
            answered = true;
            result = st.dwCurrentState == State;
            // With CheckProcess, a service reported in another state still counts as running while
            // its process lives.
            if (!result && CheckProcess && State == SERVICE_RUNNING) {
                const uint32_t pid = Services::GetServiceProcessId(svc);
                result = pid != 0 && !Services::ServiceReallyStopped(pid);
            }
        }
        if (svc) CloseServiceHandle(svc);
        if (scm) CloseServiceHandle(scm);
        if (answered) return result;
    }
    return FindServiceWindow(Kind) != 0;
}

void SetServiceStartType(TServiceType Kind, int32_t Mode, std::string_view ServiceName) {
    const std::string name = ServiceName.empty() ? GetServiceName(Kind, false) : std::string(ServiceName);
    if (name.empty()) return;
    const SC_HANDLE scm = OpenSCManager(SC_MANAGER_ALL_ACCESS);
    if (scm == 0) return;
    const SC_HANDLE svc = OpenService(scm, name, SERVICE_ALL_ACCESS);
    if (svc) {
        // 1 is manual and 2 disabled; every other value, 0 included, means automatic.
        const uint32_t start = Mode == 1 ? SERVICE_DEMAND_START : Mode == 2 ? SERVICE_DISABLED : SERVICE_AUTO_START;
        ChangeServiceConfig(svc, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE);
        CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
}

// Touches only kinds whose setting differs from the remembered one, so the service manager is not
// called for unchanged settings.
void ApplyServiceStartTypes() {
    std::lock_guard<std::mutex> g(StartTypesLock());
    const TmailStructure& s = MailSettings();
    for (int k = 0; k < 5; ++k)
        if (s.ServiceStartTypes[k] != AppliedStartTypes[k])
            SetServiceStartType(static_cast<TServiceType>(k), s.ServiceStartTypes[k]);
    for (int k = 0; k < 5; ++k) AppliedStartTypes[k] = s.ServiceStartTypes[k];
}

// Takes the present settings as already applied, without calling the service manager; a later
// ApplyServiceStartTypes then acts only on changes made since.
void RememberServiceStartTypes() {
    std::lock_guard<std::mutex> g(StartTypesLock());
    for (int k = 0; k < 5; ++k) AppliedStartTypes[k] = MailSettings().ServiceStartTypes[k];
}

bool ReadCommandFrame(TPipe& Pipe, TCommandFrame& Frame, PPipeError PipeError) {
    Frame = TCommandFrame();
    std::string head;
    if (!ReadExactly(Pipe, 4, head, PipeError, /*AtStart=*/true)) return false;
    Frame.Code = GetInt(head, 0);
    // Window message frames carry no length: their payload is always 16 bytes.
    if (Frame.Code == cmdPostMessage || Frame.Code == cmdSendMessage)
        return ReadExactly(Pipe, 16, Frame.Payload, PipeError, false);
    std::string len;
    if (!ReadExactly(Pipe, 4, len, PipeError, false)) return false;
    const int32_t n = GetInt(len, 0);
    // A length of 4 is an empty payload. Anything less would turn negative below and become a huge
    // unsigned count; the upper limit is checked before any payload is read.
    if (n < 4 || n - 4 > MaxCommandPayload) {
        if (PipeError) *PipeError = piperrUnknown;
        return false;
    }
    return ReadExactly(Pipe, static_cast<uint32_t>(n - 4), Frame.Payload, PipeError, false);
}

// Demands exactly eight fields, thus seven separators. On False, the fields before the fault have
// already been overwritten.
bool DecodeCommandFields(std::string_view Payload, std::array<std::string, 8>& Fields) {
    size_t at = 0;
    for (size_t i = 0; i < Fields.size(); ++i) {
        size_t end = Payload.find(';', at);
        // A separator must follow every field but the last, and none may follow the last: too few
        // fields fail at the first missing ";", too many at the eighth field.
        if ((end == std::string_view::npos) != (i + 1 == Fields.size())) return false;
        if (end == std::string_view::npos) end = Payload.size();
        Fields[i] = Base64Decode(Payload.substr(at, end - at));
        at = end + 1;
    }
    return true;
}

bool DecodeWindowMessage(std::string_view Payload, uint32_t& Message, int32_t& WParam, int32_t& LParam) {
    if (Payload.size() != 16) return false;
    Message = static_cast<uint32_t>(GetInt(Payload, 0));
    WParam = GetInt(Payload, 4);
    LParam = GetInt(Payload, 8);
    return true;
}

} // namespace corvane
