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
// All functions may be called from any thread. The node suffix sits behind
// its own lock; the settings are read without one, as everywhere.
#include <cstdint>
#include <string>
#include <string_view>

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

} // namespace corvane
