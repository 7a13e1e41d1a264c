/*
 * Turns a log call into one formatted line and hands it to the outputs the settings switch on. The
 * wrappers end in FileLog, which asks GetLogFolder whether the kind is on, takes the folder from
 * the thread's cache, and stamps and formats the line. Under the writer lock the line then goes to
 * the fast logger or WriteLogLineBuffered and to syslog; LogToDatabase follows once the lock is
 * left. LogData and SyslogSocket are shared by the threads and belong to that lock. The node
 * suffix has its own lock and a generation counter that makes cached folders stale.
 */
#include "runtime/ServerLog.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/MailDates.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "net/SocketsUnit.h"
#include "net/WinsockExtras.h"
#include "platform/DebugOutput.h"
#include "platform/LastError.h"
#include "platform/LocalClock.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "platform/Threads.h"
#include "platform/Ticks.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBPlugin.h"
#include "runtime/FastLoggingUnit.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

using S = TLogSwitch;

// Indexed directly by TLogType, so the rows must stay in the order of the enum. A prefix that ends
// in a backslash names a folder, while other text after the last backslash starts the file name:
// without a node suffix, "s" leads to s20240305.log. Kinds with the same offset share one switch,
// as ltSIP and the ltVoip kinds do at 25403.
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

// The offsets in LogTypes count bytes from the start of the settings structure, so a change to its
// layout has to be carried over to that table.
const uint8_t* SettingsBytes() { return reinterpret_cast<const uint8_t*>(&MailSettings()); }

int32_t SettingsInt32(uint32_t Offset) {
    int32_t v;
    // Copied byte by byte, so the read does not depend on the offset being aligned for an int32_t.
    std::memcpy(&v, SettingsBytes() + Offset, sizeof v);
    return v;
}

// The buffer state of one kind; touched only under named lock 9.
struct TLogData {
    // The day the text in Buffer belongs to, as a whole number. It is 0 until the first buffered
    // line, which therefore counts as a new day.
    TDateTime Day = 0;
    // The part GetNumberedLogName tries first; that function moves it on as files fill up.
    int32_t PartNumber = 0;
    // Whole lines, each with its CR LF, that are not in the file yet.
    std::string Buffer;
};
// Not deleted at exit, so a line logged after the static destructors still finds it.
TLogData* LogData = new TLogData[LogTypeCount];

std::atomic<bool> FunctionErrorOn{true};
std::atomic<TDateTime (*)()> Clock{nullptr};
// Under named lock 9; made on the first syslog line.
TCustomWinSocket* SyslogSocket = nullptr;
// Set while this thread writes to the database log: a line the plug-in
// path logs itself (its load failure) must not go to the database again.
thread_local bool InDatabaseLog = false;

// Sets InDatabaseLog for its scope and clears it on every way out, so an
// exception does not end the database log of the thread for good.
struct TInDatabaseLog {
    TInDatabaseLog() { InDatabaseLog = true; }
    ~TInDatabaseLog() { InDatabaseLog = false; }
    TInDatabaseLog(const TInDatabaseLog&) = delete;
    TInDatabaseLog& operator=(const TInDatabaseLog&) = delete;
};

// Four upper-case hex digits, eight above 0xFFFF.
void AppendThreadId(std::string& Out, uint32_t ThreadId) {
    static const char Digits[] = "0123456789ABCDEF";
    // Leading zeros are kept: 0x2C becomes "002C" and 0x12345 becomes "00012345".
    const int digits = ThreadId <= 0xFFFF ? 4 : 8;
    for (int i = digits - 1; i >= 0; --i) Out += Digits[(ThreadId >> (4 * i)) & 0xF];
}

// The folder of a kind's files as GetLogFolder builds it, kept per thread
// while the logs root and the node suffix stay as they were, so that a line
// does not build it again. A root that is not absolute follows the
// configuration folder and is built every time.
std::atomic<uint32_t> SuffixGeneration{0};

struct TFolderCache {
    std::string Root;         // the logs root the folder was built from
    uint32_t Generation = 0;  // SuffixGeneration then
    std::string Folder;
};

// A thread's folders; after they are freed at the thread's end (a line may
// still be logged then) the folder is built each time.
thread_local bool FolderCachesGone = false;
struct TFolderCaches {
    TFolderCache Kinds[LogTypeCount];
    TFolderCaches() = default;
    TFolderCaches(const TFolderCaches&) = delete;
    TFolderCaches& operator=(const TFolderCaches&) = delete;
    // The flag is a plain bool without a destructor of its own, so the thread can still read it
    // after this object is gone.
    ~TFolderCaches() { FolderCachesGone = true; }
};
thread_local TFolderCaches FolderCaches;

// Returns the calling thread's own string, which stays valid until a later call for the same kind
// rebuilds it. A null result tells FileLog to build the folder itself.
const std::string* CachedLogFolder(TLogType Kind) {
    if (FolderCachesGone) return nullptr;
    const std::string_view root = MailSettings().LogPath.View();
    if (root.empty() || !IsAbsolutePath(root)) return nullptr;
    TFolderCache& c = FolderCaches.Kinds[Kind];
    // Read before the folder is built. If SetNodeSuffix runs in between, the entry keeps the older
    // number and the next call rebuilds it; read afterwards, the new number could be stored with a
    // folder that has the old suffix.
    const uint32_t generation = SuffixGeneration.load(std::memory_order_acquire);
    // An empty Folder marks an entry that was never built, since a built one holds at least the
    // root.
    if (c.Folder.empty() || c.Generation != generation || c.Root != root) {
        GetLogFolder(Kind, c.Folder, 0, false, false);
        c.Root.assign(root);
        c.Generation = generation;
    }
    return &c.Folder;
}

std::string LowerHexId(uint32_t ThreadId) {
    return LowerCase(IntToHexStr(static_cast<int32_t>(ThreadId), false));
}

// Puts one line into the kind's buffer or file, or with lfFlush only empties the buffer. The
// caller holds the writer lock, because LogData is read and changed here.
void WriteLogLineBuffered(TLogType Kind, uint32_t ThreadId, const std::string& Folder, const std::string& Line,
                          uint8_t Flags, TDateTime When) {
    // Drops the time of day, which is the fraction: 45000.75 becomes 45000.
    const TDateTime day = static_cast<double>(static_cast<int64_t>(When));
    // These kinds never update Day or reset PartNumber here. After a change of day
    // GetNumberedLogName finds that the old part is missing under the new date and goes back to 0.
    if (!LogTypes[Kind].Buffered) {
        if (Flags & lfFlush) return;
        AppendToDailyLogFile(Kind, Folder, Line, false, day);
        return;
    }
    TLogData& data = LogData[Kind];
    const int32_t bufferSize = MailSettings().LogBufferSize;
    const bool buffering = bufferSize != 0;
    // Kept because waiting lines belong in the file of the day they were logged, not in that of
    // the line that pushes them out.
    const TDateTime storedDay = data.Day;
    data.Day = day;
    // Tested with "!=", so a line stamped just before midnight that arrives after one from the new
    // day also switches files correctly.
    if (storedDay != day || (Flags & lfFlush)) {
        if (!data.Buffer.empty()) {
            AppendToDailyLogFile(Kind, Folder, data.Buffer, true, storedDay);
            data.Buffer.clear();
        }
        data.PartNumber = 0;
    }
    if (Flags & lfFlush) return;
    if (buffering) {
        data.Buffer += Line;
        data.Buffer += "\r\n";
    }
    // Thread id 0 forces the buffer out at once, together with the lines that wait in it.
    // Otherwise it goes when it grows past the limit: with a limit of 1000, 990 bytes wait, and a
    // further 50 make 1040 and are written with them.
    if (!buffering || ThreadId == 0 || static_cast<int64_t>(data.Buffer.size()) > bufferSize) {
        if (buffering) {
            AppendToDailyLogFile(Kind, Folder, data.Buffer, true, day);
            data.Buffer.clear();
        } else {
            AppendToDailyLogFile(Kind, Folder, Line, false, day);
        }
    }
}

void LogToDatabase(TLogType Kind, uint8_t Level, std::string_view Source, uint32_t ThreadId, std::string_view Text,
                   TDateTime When) {
    if (InDatabaseLog) return;
    const TInDatabaseLog inLog;
    if (!InitDBPlugin(false)) return;
    const corvane_DBDoLog doLog = DBPlugin().DBDoLog;
    if (!doLog) return;
    // The plug-in gets the addresses of these locals, which last only until this function returns.
    const corvane_shortstring node = MakeShortString(GetNodeSuffix()), source = MakeShortString(Source),
                              id = MakeShortString(LowerHexId(ThreadId)),
                              time = MakeShortString(FormatDateTime("yyyy-mm-dd hh:nn:ss", When)),
                              text = MakeShortString(FirstLineTrimmed(Text));
    const TDBThreadSessionGuard session;
    doLog(&MailSettings().DBLogTarget.Len, Kind, Level, &node, &source, &id, &time, &text);
}

// Sends the line to each listed server as one UDP datagram. The caller holds the writer lock,
// which covers the creation and use of SyslogSocket.
void SendLogLineToSyslog(TLogType Kind, std::string_view Source, uint32_t ThreadId, std::string_view Text,
                         TDateTime When) {
    TStringArray servers;
    SplitToArray(MailSettings().SyslogServers.Str(), ';', servers, /*TrimAndSkipEmpty=*/true);
    std::string tag;
    std::string datagram;
    for (const std::string& server : servers) {
        if (!SyslogSocket) {
            auto socket = std::make_unique<TCustomWinSocket>(INVALID_SOCKET);
            socket->SetSocketType(stUDP);
            // On failure the unique_ptr frees the socket and SyslogSocket stays null, so the next
            // line tries to open it again.
            if (socket->WinsockOpen("", "", 0) != 0) return;
            SyslogSocket = socket.release();
        }
        // Built for the first server and reused for the others, so an empty server list costs no
        // formatting.
        if (datagram.empty()) {
            std::string prefix;
            GetLogFolder(Kind, prefix, 0, false, true);
            // Makes one dotted tag of the prefix: "voip\conf\" becomes "voip.conf." after the
            // program name and a dot.
            for (char& c : prefix)
                if (c == '\\') c = '.';
            tag = ExecutableFileName() + "." + prefix;
            // In the syslog protocol 190 is 23 * 8 + 6: facility local7, severity informational.
            datagram = "<190>" + FormatDateTime("mmm dd hh:nn:ss", When) + " " + tag + "[" + LowerHexId(ThreadId) +
                       "]: " + std::string(Source) + " " + FirstLineTrimmed(Text);
        }
        std::string address, host;
        uint16_t port = 514;
        ParseHostAddressPort(server, 514, address, host, port);
        SyslogSocket->WriteDataTo(datagram.data(), static_cast<int32_t>(datagram.size()), host, address, port);
    }
}

} // namespace

const TLogTypeInfo& LogTypeInfo(TLogType Kind) { return LogTypes[Kind]; }

std::string GetNodeSuffix() {
    std::lock_guard<std::mutex> g(SuffixLock);
    // The copy is made while the lock is held, so the caller's string is not touched by a later
    // SetNodeSuffix.
    return NodeSuffix;
}

void SetNodeSuffix(std::string_view Suffix) {
    std::lock_guard<std::mutex> g(SuffixLock);
    NodeSuffix.assign(Suffix);
    // Raised after the new suffix is in place and before the lock is left, so a thread that sees
    // the new number also gets the new suffix when it rebuilds its folder.
    SuffixGeneration.fetch_add(1, std::memory_order_release);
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

// The result tells whether the kind is on, even when CheckEnabled is false; CheckEnabled only
// decides whether the folder of a kind that is off gets built.
bool GetLogFolder(TLogType Kind, std::string& Folder, uint8_t Level, bool CheckEnabled, bool PrefixOnly,
                  bool* WholeText) {
    if (WholeText) *WholeText = false;
    const TLogTypeInfo& info = LogTypes[Kind];
    bool on = false;
    switch (info.Switch) {
    case S::Mode: {
        const uint8_t mode = SettingsBytes()[info.Offset];
        on = IsLogLevelAccepted(mode, Level);
        // Set from the mode alone, so it can be true for a line whose level is refused.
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
    // A relative logs root lies below the configuration folder, as the
    // default "logs\\" does; the process's current folder says nothing.
    if (!root.empty() && !IsAbsolutePath(root)) root = GetConfigPath() + root;
    // Joined without a separator, so the root has to end with one: "D:\logs\" and "s" with the
    // suffix "_n1" give "D:\logs\s_n1", to which the date is added later.
    Folder = root + Folder;
    if (info.NodeSuffix) Folder += GetNodeSuffix();
    return on;
}

// The space marks a line as the continuation of an entry: "a", LF, "b" becomes "a", LF, " b". An
// LF at the very end gets a space too, which FormatLogLine avoids by cutting the last line end
// first.
std::string IndentContinuationLines(std::string_view Text) {
    std::string r;
    r.reserve(Text.size() + 8);
    size_t at = 0;
    for (size_t lf = Text.find('\n'); lf != std::string_view::npos; lf = Text.find('\n', at)) {
        r.append(Text.substr(at, lf + 1 - at));
        r += ' ';
        at = lf + 1;
    }
    r.append(Text.substr(at));
    return r;
}

std::string FormatLogLine(uint32_t ThreadId, std::string_view Source, std::string_view Text, TDateTime When,
                          uint8_t Flags, bool WholeText) {
    std::string line;
    line.reserve(Source.size() + Text.size() + 48);
    line.append(Source);
    // Only pads; a source longer than 15 characters is kept whole and shifts the rest of the line.
    if (line.size() < 15) line.resize(15, ' ');
    line += " [";
    AppendThreadId(line, ThreadId);
    line += "] ";
    switch (MailSettings().LogTimeStyle) {
    case 0: {
        char t[12];
        FastTimeToStr(t, false, When);
        line.append(t, 8);
        break;
    }
    case 1: line += FormatDateTime("yyyy-mm-dd hh:nn:ss", When); break;
    case 3: {
        char t[12];
        FastTimeToStr(t, true, When);
        // All 12 characters of t are used, so the text is appended by length and no terminating
        // zero is relied on.
        line.append(t, 12);
        break;
    }
    default: {
        std::string rfc;
        DateTimeToRFC822(When, false, rfc);
        line += rfc;
    }
    }
    line += ' ';
    // The number of characters to keep. It shrinks in turn to the first line, to the length limit
    // and to the text without its last line end.
    size_t cut = Text.size();
    if (!(Flags & lfWholeText) && !WholeText) {
        const size_t lf = Text.find('\n');
        if (lf != std::string_view::npos) cut = lf + 1;
    }
    const int32_t maxLength = MailSettings().MaxLogTextLength;
    if (maxLength > 0 && static_cast<size_t>(maxLength) < cut) cut = static_cast<size_t>(maxLength);
    // LF is tested before CR, so a pair goes as a whole: "OK", CR, LF, "more" is first cut to 4
    // characters, then to 3 and to 2, which leaves "OK". A lone CR left by the length limit is
    // dropped as well.
    if (cut > 0 && Text[cut - 1] == '\n') --cut;
    if (cut > 0 && Text[cut - 1] == '\r') --cut;
    const std::string_view text = Text.substr(0, cut);
    if (text.find('\n') == std::string_view::npos)
        line.append(text);
    else
        line += IndentContinuationLines(text);
    return line;
}

std::string InsertLogPartNumber(std::string_view Name, int32_t Part) {
    char number[16];
    // Part 3 turns "20240305.log" into "20240305-03.log", and part 120 gives "-120"; a name
    // without a dot gets the number at its end.
    std::snprintf(number, sizeof number, "-%.2d", Part);
    const size_t dot = Name.rfind('.');
    std::string r(Name);
    r.insert(dot == std::string_view::npos ? r.size() : dot, number);
    return r;
}

// Tries one part after the other until a file has room. Part is the caller's stored number, so the
// next call starts at the part found here.
std::string GetNumberedLogName(std::string_view Name, int32_t& Part, int32_t LimitKB) {
    const bool startedAtZero = Part == 0;
    bool restarted = false;
    for (;;) {
        std::string candidate = InsertLogPartNumber(Name, Part);
        const int64_t size = FileSizeByName(candidate, true);
        // A negative size means there is no such file. This also happens after stepping from a
        // full part 1 to a missing part 2: the search runs once more from 0, and if 0 and 1 are
        // still full it accepts 2. The restarted flag keeps it from going round again.
        if (size < 0 && !startedAtZero && !restarted) {
            Part = 0;
            restarted = true;
            continue;
        }
        // Whole KB are compared, so with a limit of 100 a file of 103423 bytes still takes text
        // and one of 103424 does not. A missing file passes as well. The size is that before the
        // write, so a file may end up larger than the limit.
        if (size / 1024 <= LimitKB) return candidate;
        ++Part;
    }
}

void AppendToDailyLogFile(TLogType Kind, const std::string& Folder, std::string_view What, bool IsBuffer,
                          TDateTime Day) {
    std::string name = Folder + FormatDateTime("yyyymmdd", Day) + ".log";
    const int32_t limit = MailSettings().LogFileSizeLimit;
    // Changes the kind's stored part number, which is why the writer lock is needed here. With a
    // limit of 0 or less the name carries no part number.
    if (limit > 0) name = GetNumberedLogName(name, LogData[Kind].PartNumber, limit);
    if (IsBuffer) {
        SaveStringToFile(What, name, false, /*Append=*/true, /*UTF8Name=*/true, false);
    } else {
        // Line and CR LF are joined first so that they go to the file in a single append.
        std::string line;
        line.reserve(What.size() + 2);
        line.append(What);
        line += "\r\n";
        SaveStringToFile(line, name, false, /*Append=*/true, /*UTF8Name=*/true, false);
    }
}

void FileLog(uint32_t ThreadId, TLogType Kind, std::string_view Source, std::string_view Text, uint8_t Level,
             uint8_t Flags) {
    // LogTypes and LogData are indexed by Kind without a further check, so a value cast from
    // outside the enum has to stop here.
    if (Kind >= LogTypeCount) return;
    try {
        if (Source.empty() && !(Flags & lfFlush)) Source = "SYSTEM";
        std::string prefix;
        bool wholeText = false;
        // Asks for the prefix only, so a line of a kind that is off returns before a folder is
        // built or text is formatted.
        if (!GetLogFolder(Kind, prefix, Level, true, /*PrefixOnly=*/true, &wholeText)) return;
        std::string built;
        const std::string* cached = CachedLogFolder(Kind);
        if (!cached) GetLogFolder(Kind, built, Level, false, false);
        const std::string& folder = cached ? *cached : built;
        // Taken before the lock, as is the formatting, so other threads wait less. Two threads'
        // lines may therefore stand in the file in a slightly different order than their times.
        const TDateTime when = LogNow();
        const std::string line = FormatLogLine(ThreadId, Source, Text, when, Flags, wholeText);
        const TmailStructure& settings = MailSettings();
        ThreadLock(LogWriterLock, "CommandUnit_1543");
        // This inner try ends before ThreadUnlock, so an exception from an output cannot leave the
        // lock held.
        try {
            if (!settings.FileLoggingOff) {
                const bool timed = settings.PerformanceLogLevel > 0;
                const uint32_t start = timed ? GetTickCount() : 0;
                if (settings.FastLogger) {
                    // The fast logger keeps no buffer to flush, and a flush
                    // request must not become a line of its own.
                    TFastLogger* fast = FastLogger();
                    if (fast && !line.empty() && !(Flags & lfFlush)) fast->AddLine(when, Kind, line + "\r\n");
                } else {
                    WriteLogLineBuffered(Kind, ThreadId, folder, line, Flags, when);
                }
                // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0
                // to 0x10 gives 32.
                if (timed) LogPerformance(GetTickCount() - start, "filelog - internal", false);
            }
            if (!(Flags & lfFlush)) {
                if (settings.DebuggerOutput) OutputDebugString(line);
                if (settings.SyslogOn) SendLogLineToSyslog(Kind, Source, ThreadId, Text, when);
            }
        } catch (...) {
            // A log line must never fail its caller.
        }
        ThreadUnlock(LogWriterLock);
        // Outside lock 9: the database call waits for a database slot, and
        // the holder of the last slot may be waiting for lock 9.
        if (!(Flags & lfFlush) && settings.DBLogging && !settings.DBLogTarget.Empty())
            LogToDatabase(Kind, Level, Source, ThreadId, Text, when);
    } catch (...) {
        // As above.
    }
}

void LogLine(TLogType Kind, std::string_view Source, std::string_view Text, uint8_t Level, uint8_t Flags) {
    FileLog(GetCurrentThreadId(), Kind, Source, Text, Level, Flags);
}

void LogFormat(TLogType Kind, std::string_view Source, std::string_view Pattern, std::initializer_list<TVarRec> Args,
               uint8_t Level, uint8_t Flags) {
    // The text is formatted before FileLog tests the switch, so a call for a kind that is off
    // still pays for it.
    LogLine(Kind, Source, SafeFormat(Pattern, Args), Level, Flags);
}

void LogExceptionMessage(TLogType Kind, std::string_view Source, const std::exception& E, uint8_t Level,
                         uint8_t Flags) {
    LogLine(Kind, Source, std::string("Exception: ") + E.what(), Level, Flags);
}

void LogException(std::string_view Prefix, const std::exception& E, std::string_view Source) {
    // No stack traces are kept, so the message ends the text.
    FileLog(GetCurrentThreadId(), ltError, Source, std::string(Prefix) + " " + E.what(), 1, lfWholeText);
}

void SetFunctionErrorLogging(bool On) { FunctionErrorOn = On; }
bool FunctionErrorLogging() { return FunctionErrorOn; }

void LogFunctionError(std::string_view FunctionName, std::string_view Argument, bool ArgumentRaw, int32_t ErrorCode) {
    if (!FunctionErrorOn) return;
    // Read before the other calls here, which might replace the thread's last error. A caller that
    // passes 0 must likewise call straight after the failed function.
    const int32_t code = ErrorCode != 0 ? ErrorCode : static_cast<int32_t>(GetLastError());
    const std::string message = code > 0 ? SysErrorMessage(static_cast<uint32_t>(code)) : std::string();
    const std::string argument = ArgumentRaw ? std::string(Argument) : "'" + std::string(Argument) + "'";
    const std::string service = GetServiceName(RunningServiceKind(), true);
    const std::string function(FunctionName);
    const std::string text =
        SafeFormat("%s function %s(%s) error %d : %s", {service, function, argument, code, message});
    FileLog(0, ltError, "SYSTEM", text, 1, 0);
}

void LogMaintenance(std::string_view Text) {
    if (MailSettings().MaintenanceLogMode == 0) return;
    FileLog(GetCurrentThreadId(), ltMaintenance, "SYSTEM", Text, 1, 0);
}

void LogConfigChange(std::string_view Who, std::string_view What, std::string_view Name, bool Created,
                     uint8_t Level) {
    // Tested before the text is put together, so a switched-off maintenance log costs nothing
    // more.
    if (MailSettings().MaintenanceLogMode == 0) return;
    const std::string who = Who.empty() ? std::string("System") : std::string(Who);
    const std::string what = What.empty() ? std::string(Created ? "created" : "updated") : std::string(What);
    // Trim removes the space left at the end when Name is empty: "System updated " becomes "System
    // updated".
    FileLog(GetCurrentThreadId(), ltMaintenance, "SYSTEM", Trim(who + " " + what + " " + std::string(Name)), Level,
            0);
}

void InstallErrorLogHook(bool Install) {
    // The unary plus turns the lambda into a plain function pointer, which gives both arms of the
    // conditional a common type.
    SetErrorLogHook(Install ? +[](const char* Text) {
        FileLog(GetCurrentThreadId(), ltError, "SYSTEM", Text, 1, lfWholeText);
        return true;
    }
                            : nullptr);
}

void SetLogClock(TDateTime (*NewClock)()) { Clock = NewClock; }

TDateTime LogNow() {
    // Loaded once, so the pointer tested is the one called even if SetLogClock changes it in
    // between.
    TDateTime (*c)() = Clock.load();
    return c ? c() : NowOncePerSecond();
}

void InitServerLog() {
    ThreadLock(LogWriterLock, "CommandUnit_1543");
    for (int32_t i = 0; i < LogTypeCount; ++i) LogData[i] = TLogData{};
    ThreadUnlock(LogWriterLock);
}

// Waiting lines are dropped, not written. A host that wants them in the files has to send each
// buffered kind an lfFlush request before this call.
void FiniServerLog() {
    ThreadLock(LogWriterLock, "CommandUnit_1543");
    for (int32_t i = 0; i < LogTypeCount; ++i) LogData[i] = TLogData{};
    delete SyslogSocket;
    // Cleared so that a line logged after shut-down opens a new socket and does not use the
    // deleted one.
    SyslogSocket = nullptr;
    ThreadUnlock(LogWriterLock);
}

} // namespace corvane
