#include "mail/AV_AVG.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include "mail/AntiVirusUnit.h"
#include "net/SocketsUnit.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

std::atomic<bool> AVGOn{false};
std::atomic<uint32_t> ReplyTimeoutMs{DefaultAVGReplyTimeoutMs};

constexpr int32_t AVGReadSize = 255;
constexpr int32_t MaxVersionWords = 20;
constexpr uint64_t ReplyWaitsPerReply = 4;

std::string DaemonHost() {
    const std::string host = Trim(SharedSettings().AVGHost.View());
    return host.empty() ? std::string("127.0.0.1") : host;
}

std::unique_ptr<TCustomWinSocket> Connect() {
    const TSharedSettings& S = SharedSettings();
    const std::string host = DaemonHost();
    auto socket = std::make_unique<TCustomWinSocket>(INVALID_SOCKET);
    if (S.AVGPort <= 0 || S.AVGPort > 65535 || socket->WinsockOpen(host, "", uint16_t(S.AVGPort)) != 0) return nullptr;
    return socket;
}

// Reads one reply; its code, 0 when none came whole.
int32_t ReadReply(TCustomWinSocket& Socket, TAVGReplyReader& Reader) {
    char buffer[AVGReadSize];
    const uint32_t wait = ReplyTimeoutMs.load();
    // A daemon that drips a byte now and then would pass every single wait
    // and hold the scan for days before the size cap: the whole reply gets
    // a few waits' time.
    const uint64_t deadline = GetTickCount64() + uint64_t(wait) * ReplyWaitsPerReply;
    while (Socket.Connected()) {
        const uint64_t now = GetTickCount64();
        if (now >= deadline) break;
        if (!Socket.WaitForData(uint32_t(std::min<uint64_t>(wait, deadline - now)))) break;
        const int32_t n = Socket.ReadData(buffer, AVGReadSize);
        if (n <= 0) break;
        if (Reader.Add(std::string_view(buffer, size_t(n)))) break;
    }
    return Reader.Code();
}

bool Send(TCustomWinSocket& Socket, const std::string& Line) {
    return Socket.WriteData(Line.data(), int32_t(Line.size())) == int32_t(Line.size());
}

bool Is2xx(int32_t Code) { return Code >= 200 && Code <= 299; }

// Why a reply is no answer: none came whole, or its code.
std::string ReplyFault(const char* What, const TAVGReplyReader& Reader) {
    if (!Reader.Complete()) return std::string("no whole ") + What + " in time";
    return std::string(What) + " " + std::to_string(Reader.Code()) + " (" + Trim(Reader.Reply()) + ")";
}

// The scan itself; Reason gets why the file was not scanned, and stays
// empty when the daemon gave a verdict.
//
// Only a 2xx reply to the scan is a clean verdict. A daemon that is not
// listening, refuses, closes, answers a scan error or nothing in time has
// not looked at the file, and its silence must not pass the file as clean.
bool ScanWithDaemon(const std::string& FileName, std::string& VirusName, uint32_t& Flags, std::string& Reason) {
    Reason.clear();
    if (!AVGOn) {
        Reason = "the client is not enabled";
        return false;
    }
    // A line break in the path would end the request early and let the rest
    // of the path stand as a request of its own.
    if (FileName.find_first_of("\r\n") != std::string::npos) {
        Reason = "a line break in the path";
        return false;
    }
    const auto socket = Connect();
    if (!socket) {
        Reason = "no connection to " + DaemonHost() + ":" + std::to_string(SharedSettings().AVGPort);
        return false;
    }
    bool found = false;
    TAVGReplyReader greeting(false);
    if (!Is2xx(ReadReply(*socket, greeting))) {
        Reason = ReplyFault("greeting", greeting);
    } else {
        const std::string parameters = SharedSettings().AVGParameters.Str();
        TAVGReplyReader parm(false);
        if (!parameters.empty() && !Send(*socket, "PARM " + parameters + "\r\n")) {
            Reason = "the parameters could not be sent";
        } else if (!parameters.empty() && !Is2xx(ReadReply(*socket, parm))) {
            Reason = ReplyFault("reply to the parameters", parm);
        } else if (!Send(*socket, "SCAN \"" + ToOsPath(FileName) + "\"\r\n")) {
            Reason = "the scan request could not be sent";
        } else {
            TAVGReplyReader reply(false);
            const int32_t code = ReadReply(*socket, reply);
            if (code == 403) {
                Flags |= avfVirus;
                VirusName = AVGVirusName(reply.Reply());
                found = true;
            } else if (!Is2xx(code)) {
                Reason = ReplyFault("scan reply", reply);
            }
        }
    }
    socket->Close();
    return found;
}

} // namespace

uint32_t AVGReplyTimeoutMs() { return ReplyTimeoutMs.load(); }
void SetAVGReplyTimeoutMs(uint32_t Ms) { ReplyTimeoutMs = Ms; }

bool TAVGReplyReader::Add(std::string_view Chunk) {
    if (FComplete || FFailed) return true;
    FReceived += Chunk.size();
    if (FReceived > MaxAVGReplyBytes) {
        FFailed = true;
        return true;
    }
    FTail.append(Chunk);
    if (FKeepWhole) FWhole.append(Chunk);
    size_t lf;
    while ((lf = FTail.find('\n')) != std::string::npos && lf > 3 && FTail[3] == '-') FTail.erase(0, lf + 1);
    lf = FTail.find('\n');
    // The first line that is no continuation ends the reply, whatever
    // follows it: a verdict with one more line end behind it is still the
    // verdict.
    if (lf != std::string::npos) {
        FTail.resize(lf + 1);
        FComplete = true;
        FCode = 0;
        // Three digits make a code; a sign is no digit.
        if (FTail.size() >= 3 && std::isdigit(uint8_t(FTail[0])) && std::isdigit(uint8_t(FTail[1])) &&
            std::isdigit(uint8_t(FTail[2])))
            FCode = (FTail[0] - '0') * 100 + (FTail[1] - '0') * 10 + (FTail[2] - '0');
    }
    return FComplete;
}

std::string AVGVirusName(std::string_view Reply) {
    const size_t colon = Reply.find(':');
    std::string name = colon == std::string_view::npos ? std::string() : Trim(Reply.substr(colon + 1));
    return name.empty() ? std::string("Unknown Virus") : name;
}

void ParseAVGGreeting(std::string_view Greeting, TAVDBInfo& Info) {
    std::string_view line;
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        if (start > Greeting.size()) return;
        const size_t lf = Greeting.find('\n', start);
        line = Greeting.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        start = lf == std::string_view::npos ? Greeting.size() + 1 : lf + 1;
    }
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        // The line's CR is no part of its last word.
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    auto at = [&](size_t i) { return i < words.size() ? words[i] : std::string(); };
    size_t v = 3;
    if (at(v).find('/') == std::string::npos) {
        for (v = 4; v < 4 + MaxVersionWords; ++v)
            if (at(v).empty() || at(v).find('/') != std::string::npos) break;
    }
    const std::string version = at(v);
    const std::string date = at(v + 1);
    Info.Version = version;
    int32_t parts[3] = {-1, -1, -1};
    size_t p = 0;
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        const size_t dash = i < 2 ? date.find('-', p) : date.size();
        if (dash == std::string::npos) {
            ok = false;
            break;
        }
        const auto r = std::from_chars(date.data() + p, date.data() + dash, parts[i]);
        ok = r.ec == std::errc() && r.ptr == date.data() + dash;
        p = dash + 1;
    }
    std::string shortDate;
    if (ok && AVShortDate(parts[0], parts[1], parts[2], shortDate))
        Info.Date = shortDate;
    else
        Info.Date = date;
}

bool AVGInit() {
    AVGOn = true;
    return true;
}

bool AVGEnabled() { return AVGOn.load(); }

bool AVGScanFile(const std::string& FileName, std::string& VirusName, uint32_t& Flags, std::string* NotScanned) {
    std::string reason;
    const bool found = ScanWithDaemon(FileName, VirusName, Flags, reason);
    if (NotScanned) *NotScanned = reason;
    return found;
}

bool AVGGetDBInfo(TAVDBInfo& Info) {
    std::memset(&Info, 0, sizeof Info);
    if (!AVGOn) return false;
    const auto socket = Connect();
    if (!socket) return true;
    TAVGReplyReader greeting(true);
    if (Is2xx(ReadReply(*socket, greeting))) ParseAVGGreeting(greeting.WholeText(), Info);
    socket->Close();
    return true;
}

void AVGUninit() { AVGOn = false; }

} // namespace corvane
