#pragma once
// The server log: the one writer of every log line of the server's
// components, its 48 log kinds and the process-wide values it reads.
//
// Each kind (TLogType) has a file prefix below the logs root, a rule saying
// when it is on (a log mode byte of the settings, a switch byte, always or
// never), whether the node suffix is added to its folder and whether its
// lines are buffered. The node suffix tells the nodes of a cluster apart in
// shared folders; it is empty unless the hosting service sets it.
//
// FileLog sends a line, as the settings say, to the kind's daily file
// "<logs root><prefix>[<node suffix>]<yyyymmdd>[-<part>].log" (directly,
// through the kind's buffer, or through the fast logger), to the database
// plug-in, to the debugger output and to syslog servers over UDP. Files,
// buffers and syslog are written under named lock 9, so the lines of all
// threads reach each file whole and in order; the database call runs after
// lock 9 is left, so a thread that holds the last database slot can always
// log. Nothing raises to the caller.
//
// All functions may be called from any thread. The node suffix sits behind
// its own lock; the settings are read without one, as everywhere.
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/StringUnit.h"
#include "platform/DateTime.h"

namespace corvane {

enum TLogType : uint8_t {
    ltSMTP, ltPOP3, ltIMAP, ltControl, ltAV, ltIM, ltIMArchive, ltCalendar, ltFTP, ltAS,
    ltSIP, ltMaintenance, ltError, ltSpamReport, ltWebClient, ltSyncML, ltIMPresence, ltCalDAV, ltNone, ltOther,
    ltMailQueue, ltSMS, ltLDAP, ltPHPError, ltSyncPush, ltActiveSync, ltLogAnalyzer, ltSIPCalls, ltAPI, ltDNS,
    ltPurple, ltZarovi, ltPerformance, ltSQL, ltADsync, ltKerberos, ltTunnel, ltPHPFPM, ltMeeting,
    ltDirectoryCache, ltVoipConf, ltVoipEcho, ltVoipVoicemail, ltVoipIvr, ltVoipServices, ltISAPI, ltAuth,
    ltSOCKS
};
constexpr int32_t LogTypeCount = 48;

// How a kind is switched on.
enum class TLogSwitch : uint8_t {
    Mode,         // the log mode byte at Offset, through IsLogLevelAccepted
    Flag,         // on when the byte at Offset is not 0
    LevelAbove0,  // on when the signed 32-bit value at Offset is above 0
    Always,
    Never
};

struct TLogTypeInfo {
    const char* Name;    // "ltSMTP"
    const char* Prefix;  // below the logs root; "\" separates folders
    TLogSwitch Switch;
    uint32_t Offset;     // settings offset of the switch; 0 for Always and Never
    bool NodeSuffix;     // the node suffix follows the prefix in the folder
    bool Buffered;       // lines may wait in the kind's buffer
};

// The kind's entry; Kind must be below LogTypeCount.
const TLogTypeInfo& LogTypeInfo(TLogType Kind);

// The node suffix; empty unless set.
std::string GetNodeSuffix();
void SetNodeSuffix(std::string_view Suffix);

// Log mode byte Mode against a line of Level: 0 off; 1 and 3 accept levels
// 1 to 3; 2 only level 2; 4 every level above 0; any other mode is off.
bool IsLogLevelAccepted(uint8_t Mode, uint8_t Level);

// Whether Kind is on for Level. Folder gets the kind's prefix; unless
// PrefixOnly, and unless CheckEnabled is set and the kind is off, it becomes
// the logs root, the prefix and (when the kind allows it) the node suffix.
// A logs root that is not absolute lies below the configuration folder.
// WholeText (may be null) is set when the kind's mode is 4, which asks for
// the whole text of each line.
bool GetLogFolder(TLogType Kind, std::string& Folder, uint8_t Level, bool CheckEnabled, bool PrefixOnly,
                  bool* WholeText = nullptr);

// Flags of a line.
constexpr uint8_t lfWholeText = 1;  // keep the whole text, not only its first line
constexpr uint8_t lfFlush = 2;      // write nothing new; force out the kind's buffer

// Writes one line; see the unit's comment. An empty source is "SYSTEM"
// (unless the call is a flush request).
void FileLog(uint32_t ThreadId, TLogType Kind, std::string_view Source, std::string_view Text, uint8_t Level,
             uint8_t Flags);
// FileLog with the calling thread's id.
void LogLine(TLogType Kind, std::string_view Source, std::string_view Text, uint8_t Level = 1, uint8_t Flags = 0);
// SafeFormat of Pattern and Args, then LogLine.
void LogFormat(TLogType Kind, std::string_view Source, std::string_view Pattern, std::initializer_list<TVarRec> Args,
               uint8_t Level = 1, uint8_t Flags = 0);
// LogLine of "Exception: " and the exception's message.
void LogExceptionMessage(TLogType Kind, std::string_view Source, const std::exception& E, uint8_t Level = 1,
                         uint8_t Flags = 0);
// An ltError line (level 1, whole text) of Prefix, a space and the message.
void LogException(std::string_view Prefix, const std::exception& E, std::string_view Source = {});
// "<service> function <name>(<argument>) error <code> : <system text>" as
// an ltError line of thread 0, when the function-error switch is on. Code 0
// stands for the calling thread's last error; the argument is quoted unless
// ArgumentRaw.
void LogFunctionError(std::string_view FunctionName, std::string_view Argument, bool ArgumentRaw, int32_t ErrorCode);
// The function-error switch; on at start.
void SetFunctionErrorLogging(bool On);
bool FunctionErrorLogging();
// An ltMaintenance line of level 1, when the maintenance log mode is not 0.
void LogMaintenance(std::string_view Text);
// "<who> <what> <name>" as an ltMaintenance line of Level, when the
// maintenance log mode is not 0; who defaults to "System", what to
// "created" or "updated".
void LogConfigChange(std::string_view Who, std::string_view What, std::string_view Name, bool Created,
                     uint8_t Level);

// ---- Steps of FileLog, for the fast logger and the tests ----

// The line layout: source padded to 15, " [", thread id in 4 or 8
// upper-case hex digits, "] ", the time in the settings' time style, " ",
// the text cut as the settings and WholeText say, continuation lines
// indented by one space. No CR LF at the end.
std::string FormatLogLine(uint32_t ThreadId, std::string_view Source, std::string_view Text, TDateTime When,
                          uint8_t Flags, bool WholeText);
// Every LF of Text followed by a space.
std::string IndentContinuationLines(std::string_view Text);
// "-" and Part (at least 2 digits) before the last "." of Name.
std::string InsertLogPartNumber(std::string_view Name, int32_t Part);
// The first part of Name, from Part on, whose size in whole KB is at most
// LimitKB; Part is moved to it. A missing part numbered above 0 at entry
// sends the search back to 0 once (the day's files were removed).
std::string GetNumberedLogName(std::string_view Name, int32_t& Part, int32_t LimitKB);
// Appends What (a line without its CR LF, or a buffer that ends with one)
// to Folder + yyyymmdd of Day + ".log", numbered by the kind's part number
// when the settings limit the file size. Under named lock 9.
void AppendToDailyLogFile(TLogType Kind, const std::string& Folder, std::string_view What, bool IsBuffer,
                          TDateTime Day);

// Install: the base library's error reports (LogHooks.h) become ltError
// lines of the calling thread, source "SYSTEM", level 1, whole text; the
// report counts as written. Otherwise the hook is emptied. For hosts.
void InstallErrorLogHook(bool Install);

// The clock of the log lines; tests put a fixed one in place (nullptr:
// the real local time).
void SetLogClock(TDateTime (*Clock)());
TDateTime LogNow();

// Unit start-up and shut-down: the buffers are emptied; the syslog socket
// is closed at shut-down.
void InitServerLog();
void FiniServerLog();

} // namespace corvane
