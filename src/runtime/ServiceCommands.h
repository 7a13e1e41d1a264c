#pragma once
// The server's services by kind, the command frames sent to them over their
// pipes, and the checks and changes made through the service control
// manager.
//
// Each service kind has a short name (logs, folders), a Windows service name
// that also names its command pipe, and a control window. Control windows
// have no twin here: a window message to a service travels as a
// window-message frame on the service's pipe, so a service's window exists
// while its pipe is served.
//
// A command frame is the 4-byte command code, the 4-byte length (the frame's
// total length minus 4) and the payload: raw bytes, or eight fields, each
// Base64-encoded and joined by ";". The reply is a length-prefixed string.
// A window-message frame is 20 bytes: 0x1000 (post) or 0x1003 (send and
// wait), the message, its two parameters and 4 reserved bytes; the reply to
// 0x1003 is the 4-byte message result.
//
// Every routine may run on any thread; a pipe holder is used by one thread
// at a time. Nothing throws.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/PipeObjs.h"

namespace corvane {

// The kinds of the server's services.
enum TServiceType : uint8_t {
    stSMTP = 0,
    stPOP3 = 1,
    stControl = 2,
    stIM = 3,
    stCalendar = 4,
    stDummy = 5,
    stSocks = 6,
    stLDAP = 7,
    stIMAP = 8,
    stAntivirus = 9,
    stFTP = 10,
    stAntiSpam = 11,
    stSIP = 12,
    stSyncML = 13,
    stWebClient = 14,
    stCalDAV = 15,
    stSMS = 16,
    stSyncPush = 17,
    stCommtouch = 18,
    stTunnels = 19,
    stSIPCall = 20,
    stActiveSync = 21,
    stAntiSpamReports = 22,
    stPurple = 23,
    stZarovi = 24,
    stAll = 25,
    stNone = 26,
    stSNMP = 27,
    stProxy = 28,
    stVoicemail = 29,
    stCorvaneD = 30,
    stMeeting = 31,
};
constexpr int ServiceKindCount = 32;

// Command codes.
constexpr int32_t cmdPostMessage = 0x1000;
constexpr int32_t cmdSendMessage = 0x1003;
constexpr int32_t cmdGroupwareCall = 0x1009;
constexpr int32_t cmdIMCall = 0x100F;
constexpr int32_t cmdControlCall = 0x1010;
constexpr int32_t cmdFastLoggerData = 0x1022;
constexpr int32_t cmdRequestStream = 0x1023;
constexpr int32_t cmdResponseStream = 0x1024;
constexpr int32_t cmdInvalidate = 0x1025;

// The kind of the running process (stNone in a stand-alone program); set
// by the host at start-up.
TServiceType RunningServiceKind();
void SetRunningServiceKind(TServiceType Kind);

// The short name (Short; with Alternative the alternative short name) or the
// Windows service name (not Short) of a kind; empty for "none".
void GetServiceName(TServiceType Kind, bool Short, bool Alternative, std::string& Name);
std::string GetServiceName(TServiceType Kind, bool Short, bool Alternative = false);

// A pipe kept open by a caller for a stream of frames.
using TPipeHolder = std::unique_ptr<TPipeClient>;
using TServiceFields = std::array<std::string_view, 8>;

// The frame CallServicePipe sends: the raw payload is Fields[0] unchanged,
// otherwise the Base64 forms of the eight fields joined by ";".
std::string BuildCommandFrame(int32_t Code, const TServiceFields& Fields, bool Raw);

// Sends one command frame to the kind's pipe and reads the length-prefixed
// reply. With a Holder, its open client is used, or a new one is stored in
// it (and stays there also when the call fails); without one the client is
// closed again. False when the pipe cannot be opened or the exchange fails.
bool CallServicePipe(TServiceType Kind, int32_t Code, std::string& Reply, const TServiceFields& Fields,
                     TPipeHolder* Holder, uint32_t TimeOut, PPipeError PipeError, bool Raw);
// Calls of the groupware (0x1009, fields 7 and 8 empty), IM (0x100F, fields
// 6 to 8 empty) and Control (0x1010) services in Base64 mode.
bool CallGroupwareService(std::string& Reply, std::string_view F1, std::string_view F2, std::string_view F3,
                          std::string_view F4, std::string_view F5, std::string_view F6, uint32_t TimeOut,
                          PPipeError PipeError = nullptr);
bool CallIMService(std::string& Reply, std::string_view F1, std::string_view F2, std::string_view F3,
                   std::string_view F4, std::string_view F5, uint32_t TimeOut, PPipeError PipeError = nullptr);
bool CallControlService(std::string& Reply, const TServiceFields& Fields, uint32_t TimeOut,
                        PPipeError PipeError = nullptr);

// Sends a window-message frame to the kind's pipe: without Wait the result is
// 1 when the frame was written, else 0; with Wait it is the message result
// (0 when the reply is shorter than 4 bytes or missing).
int32_t SendPipeWindowMessage(TServiceType Kind, uint32_t Message, int32_t WParam, int32_t LParam, bool Wait,
                              uint32_t TimeOut);
// A window message to a running service, without waiting: True when the
// frame was written; False without trying when the service is not running.
bool SendServiceCommand(TServiceType Kind, uint32_t Message, int32_t WParam, int32_t LParam);

// The kind's control window: its window class and title, empty for a kind
// without a window. The window exists while the kind's pipe is served;
// FindServiceWindow gives a non-zero stand-in handle then, else 0.
void GetServiceWindowClass(TServiceType Kind, std::string& ClassName, std::string& Title);
uint32_t FindServiceWindow(TServiceType Kind);
// Sends (and waits for the result; 0 when there is no window) or posts
// (False when there is no window or the frame could not be written).
int32_t SendServiceWindowMessage(TServiceType Kind, uint32_t Message, int32_t WParam, int32_t LParam);
bool PostServiceMessage(TServiceType Kind, uint32_t Message, int32_t WParam, int32_t LParam);

// True when the service control manager knows the service.
bool ServiceExists(std::string_view ServiceName);
// True when the service's state is State (the manager's numbers, 4 =
// running). With CheckProcess, a wanted running state and another state, True
// when the service's process still lives. When the manager cannot answer
// (no such service), True when the kind's control window exists.
bool IsServiceInState(TServiceType Kind, uint32_t State, std::string_view ServiceName = {}, bool CheckProcess = false);
// Mode 0 automatic, 1 on demand, 2 disabled, anything else automatic; only
// for an existing service; failures are swallowed.
void SetServiceStartType(TServiceType Kind, int32_t Mode, std::string_view ServiceName = {});
// Applies the start types of the SMTP, POP3, Control, IM and groupware
// services from the settings that changed since the last call.
void ApplyServiceStartTypes();
// Takes the settings' start types as applied.
void RememberServiceStartTypes();

// ---- The services' side ----

// A command frame as a service reads it.
struct TCommandFrame {
    int32_t Code = 0;
    // The payload; for a window-message frame its 16 bytes after the code.
    std::string Payload;
};
// The longest payload a service accepts.
constexpr int32_t MaxCommandPayload = MaxPipeStringLength;
// Reads one frame. False with piperrUnknown for a frame cut short, a length
// below 4 or above MaxCommandPayload + 4: the caller drops the connection.
// False with piperrTimeout when nothing came in time (nothing was taken from
// the pipe), with piperrNone when the client hung up between frames.
bool ReadCommandFrame(TPipe& Pipe, TCommandFrame& Frame, PPipeError PipeError = nullptr);
// The eight fields of a Base64-mode payload; False when it does not hold
// exactly eight.
bool DecodeCommandFields(std::string_view Payload, std::array<std::string, 8>& Fields);
// The message, parameters of a window-message frame's payload.
bool DecodeWindowMessage(std::string_view Payload, uint32_t& Message, int32_t& WParam, int32_t& LParam);

} // namespace corvane
