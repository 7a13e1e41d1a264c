#pragma once
// The client of an AVG anti-virus daemon on a TCP port, speaking a line
// protocol of numbered replies. Every scan and every database query opens
// its own connection: read the greeting, send "PARM <parameters>" when
// parameters are set, send "SCAN "<path>"", read the reply (403: infected).
// No connection is made at initialisation.
//
// Replies are read with a wait of AVGReplyTimeoutMs per read; a reply that
// never ends (endless continuation lines, a line without end) is given up
// after MaxAVGReplyBytes received or four waits after it began, so a daemon
// cannot hold a scan forever.
//
// Thread-safety: every routine may be called from any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TAVDBInfo;

constexpr uint32_t DefaultAVGReplyTimeoutMs = 30000;
constexpr size_t MaxAVGReplyBytes = 1 << 20;

// The wait per read of a reply; tests shorten it.
uint32_t AVGReplyTimeoutMs();
void SetAVGReplyTimeoutMs(uint32_t Ms);

// Collects one reply from the bytes as they arrive. Lines whose fourth
// character is "-" are continuation lines and are dropped from the front
// as they complete; the reply is complete at the end of its first other
// line, and its code is the number of that line's first three characters
// (0 when they are no number). Bytes after that line are no part of the
// reply. With KeepWhole the whole text is kept as well (the greeting of a
// database query).
class TAVGReplyReader {
public:
    explicit TAVGReplyReader(bool KeepWhole) : FKeepWhole(KeepWhole) {}
    // Adds Chunk; true once the reply is complete, or given up (Failed).
    bool Add(std::string_view Chunk);
    bool Complete() const { return FComplete; }
    bool Failed() const { return FFailed; }
    // The code of a complete reply; 0 otherwise.
    int32_t Code() const { return FComplete ? FCode : 0; }
    // The reply's last line, without its continuation lines (and, once
    // complete, without what came after it).
    const std::string& Reply() const { return FTail; }
    // Everything received (only with KeepWhole).
    const std::string& WholeText() const { return FWhole; }

private:
    bool FKeepWhole;
    bool FComplete = false;
    bool FFailed = false;
    int32_t FCode = 0;
    size_t FReceived = 0;
    std::string FTail;
    std::string FWhole;
};

// The virus name of a 403 reply: the text after its first ":", trimmed, or
// "Unknown Virus".
std::string AVGVirusName(std::string_view Reply);

// Fills Info's Version and Date from the third line of a greeting.
void ParseAVGGreeting(std::string_view Greeting, TAVDBInfo& Info);

bool AVGInit();
bool AVGEnabled();
// True when the daemon answered 403 for the file (Flags bit 1). The file
// counts as scanned and clean only on a 2xx answer to the scan; anything
// else (no connection, no greeting or a refusal, no whole reply in time, a
// scan error) leaves it not scanned, and NotScanned (when given) gets the
// reason; it is emptied otherwise.
bool AVGScanFile(const std::string& FileName, std::string& VirusName, uint32_t& Flags,
                 std::string* NotScanned = nullptr);
// Fills Info from the daemon's greeting; true when enabled.
bool AVGGetDBInfo(TAVDBInfo& Info);
void AVGUninit();

} // namespace corvane
