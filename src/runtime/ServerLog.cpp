#include "runtime/ServerLog.h"

#include <cstring>
#include <mutex>

#include "lib/SystemFiles.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

using S = TLogSwitch;

constexpr TLogTypeInfo LogTypes[LogTypeCount] = {
    {"ltSMTP", "s", S::Mode, 2869, true, true},
    {"ltPOP3", "p", S::Mode, 3126, true, true},
    {"ltIMAP", "m", S::Mode, 21390, true, true},
    {"ltControl", "c", S::Mode, 3383, true, true},
    {"ltAV", "antivirus\\", S::Mode, 3635, true, true},
    {"ltIM", "i", S::Mode, 227, true, true},
    {"ltIMArchive", "im\\", S::Never, 0, false, true},
    {"ltCalendar", "g", S::Mode, 153, true, true},
    {"ltFTP", "f", S::Mode, 21389, true, true},
    {"ltAS", "antispam\\", S::Mode, 22839, true, true},
    {"ltSIP", "sip\\", S::Mode, 25403, true, true},
    {"ltMaintenance", "maintenance\\", S::Mode, 28067, true, false},
    {"ltError", "e", S::Always, 0, true, false},
    {"ltSpamReport", "reports\\", S::Always, 0, true, false},
    {"ltWebClient", "webmail\\", S::Always, 0, true, false},
    {"ltSyncML", "syncml\\", S::Always, 0, true, false},
    {"ltIMPresence", "im-presence\\", S::Never, 0, false, true},
    {"ltCalDAV", "webdav\\", S::Always, 0, true, false},
    {"ltNone", "", S::Always, 0, true, false},
    {"ltOther", "", S::Always, 0, true, false},
    {"ltMailQueue", "queue\\", S::Flag, 29453, true, false},
    {"ltSMS", "sms\\", S::Mode, 30200, true, true},
    {"ltLDAP", "", S::Always, 0, true, false},
    {"ltPHPError", "", S::Always, 0, true, false},
    {"ltSyncPush", "syncpush\\", S::Mode, 30234, true, true},
    {"ltActiveSync", "activesync\\", S::Always, 0, true, false},
    {"ltLogAnalyzer", "loganalyzer\\la", S::Always, 0, true, false},
    {"ltSIPCalls", "", S::Always, 0, true, true},
    {"ltAPI", "api\\", S::Flag, 34107, true, false},
    {"ltDNS", "dns\\", S::Flag, 34624, true, true},
    {"ltPurple", "purple\\", S::Mode, 227, true, true},
    {"ltZarovi", "zarovi\\", S::Mode, 36000, true, true},
    {"ltPerformance", "performance\\", S::LevelAbove0, 36268, true, false},
    {"ltSQL", "sql\\", S::LevelAbove0, 30784, true, false},
    {"ltADsync", "adsync\\", S::Mode, 45595, true, true},
    {"ltKerberos", "kerberos\\", S::Mode, 45614, true, true},
    {"ltTunnel", "", S::Always, 0, true, true},
    {"ltPHPFPM", "php-fpm\\", S::Always, 0, false, true},
    {"ltMeeting", "conferencing\\", S::Mode, 51084, true, true},
    {"ltDirectoryCache", "directorycache\\", S::Mode, 47818, true, true},
    {"ltVoipConf", "voip\\conf\\", S::Mode, 25403, true, true},
    {"ltVoipEcho", "voip\\echo\\", S::Mode, 25403, true, true},
    {"ltVoipVoicemail", "voip\\voicemail\\", S::Mode, 25403, true, true},
    {"ltVoipIvr", "voip\\ivr\\", S::Mode, 25403, true, true},
    {"ltVoipServices", "voip\\root\\", S::Mode, 25403, true, true},
    {"ltISAPI", "isapi\\", S::Mode, 54078, true, true},
    {"ltAuth", "auth\\", S::Mode, 54726, true, true},
    {"ltSOCKS", "socks\\", S::Mode, 34886, true, true},
};

// Never destroyed: a line may be logged while the process ends.
std::mutex& SuffixLock = *new std::mutex;
std::string& NodeSuffix = *new std::string;

const uint8_t* SettingsBytes() { return reinterpret_cast<const uint8_t*>(&MailSettings()); }

int32_t SettingsInt32(uint32_t Offset) {
    int32_t v;
    std::memcpy(&v, SettingsBytes() + Offset, sizeof v);
    return v;
}

} // namespace

const TLogTypeInfo& LogTypeInfo(TLogType Kind) { return LogTypes[Kind]; }

std::string GetNodeSuffix() {
    std::lock_guard<std::mutex> g(SuffixLock);
    return NodeSuffix;
}

void SetNodeSuffix(std::string_view Suffix) {
    std::lock_guard<std::mutex> g(SuffixLock);
    NodeSuffix.assign(Suffix);
}

bool IsLogLevelAccepted(uint8_t Mode, uint8_t Level) {
    switch (Mode) {
    case 1:
    case 3: return Level >= 1 && Level <= 3;
    case 2: return Level == 2;
    case 4: return Level > 0;
    default: return false;
    }
}

bool GetLogFolder(TLogType Kind, std::string& Folder, uint8_t Level, bool CheckEnabled, bool PrefixOnly,
                  bool* WholeText) {
    if (WholeText) *WholeText = false;
    const TLogTypeInfo& info = LogTypes[Kind];
    bool on = false;
    switch (info.Switch) {
    case S::Mode: {
        const uint8_t mode = SettingsBytes()[info.Offset];
        on = IsLogLevelAccepted(mode, Level);
        if (mode == 4 && WholeText) *WholeText = true;
        break;
    }
    case S::Flag: on = SettingsBytes()[info.Offset] != 0; break;
    case S::LevelAbove0: on = SettingsInt32(info.Offset) > 0; break;
    case S::Always: on = true; break;
    case S::Never: on = false; break;
    }
    Folder = info.Prefix;
    if (PrefixOnly || (CheckEnabled && !on)) return on;
    std::string root = MailSettings().LogPath.Str();
    if (!root.empty() && !IsAbsolutePath(root)) root = GetConfigPath() + root;
    Folder = root + Folder;
    if (info.NodeSuffix) Folder += GetNodeSuffix();
    return on;
}

} // namespace corvane
