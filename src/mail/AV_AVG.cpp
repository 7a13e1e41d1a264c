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

std::unique_ptr<TCustomWinSocket> Connect() {
    const TSharedSettings& S = SharedSettings();
    std::string host = Trim(S.AVGHost.View());
    if (host.empty()) host = "127.0.0.1";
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
    while ((lf = FTail.find('\n')) != std::string::npos && FTail.size() > 3 && FTail[3] == '-')
        FTail.erase(0, lf + 1);
    lf = FTail.find('\n');
    if (lf != std::string::npos && lf + 1 == FTail.size()) {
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

bool AVGScanFile(const std::string& FileName, std::string& VirusName, uint32_t& Flags) {
    if (!AVGOn) return false;
    // A line break in the path would end the request early and let the rest
    // of the path stand as a request of its own.
    if (FileName.find_first_of("\r\n") != std::string::npos) return false;
    const auto socket = Connect();
    if (!socket) return false;
    bool found = false;
    TAVGReplyReader greeting(false);
    if (Is2xx(ReadReply(*socket, greeting))) {
        const std::string parameters = SharedSettings().AVGParameters.Str();
        bool go = true;
        if (!parameters.empty()) {
            TAVGReplyReader reply(false);
            go = Send(*socket, "PARM " + parameters + "\r\n") && Is2xx(ReadReply(*socket, reply));
        }
        if (go && Send(*socket, "SCAN \"" + ToOsPath(FileName) + "\"\r\n")) {
            TAVGReplyReader reply(false);
            if (ReadReply(*socket, reply) == 403) {
                Flags |= avfVirus;
                VirusName = AVGVirusName(reply.Reply());
                found = true;
            }
        }
    }
    socket->Close();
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
