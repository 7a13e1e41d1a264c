#pragma once
// How many connections one remote IP address may hold at once. The counter
// keeps, per exact address, its open connections and its limit: the
// listener's default limit, or the limit of an exception entry (an exact
// address or an IPv4 range) loaded from an exceptions file. A listener calls
// RequireConnection when a connection arrives and ReleaseConnection once for
// every RequireConnection, allowed or refused, when it ends.
//
// Exceptions file: one entry per line, "<entry>;<limit>". Lines without ";"
// are ignored; a limit that is not a decimal number counts as 0 (no limit);
// a limit below 0 refuses every connection. An entry that is an IPv4 or IPv6
// address is exact; any other entry is a range text (IPv4 only):
//   a.b.c.d/nn        the first nn bits (a shorter address is padded with 0)
//   a.b.c.d/m.m.m.m   equal under the dotted mask ("*" in the mask is 0)
//   a.b.*.*           "*" as 0 for the low end, as 255 for the high end
//   a.b.c.d-e.f.g.h   from low to high, inclusive
// A text is read for "/" first, then "*", then "-". A range that cannot be
// read (a prefix that is no number or above 32, a part above 255, more than
// four parts, none of the three signs) matches nothing, and so does one
// whose low end is above its high end.
//
// Addresses are keyed in one writing each (CanonicalIPText): an IPv4-mapped
// IPv6 address is its IPv4 address, an IPv6 address its compressed form.
//
// Ownership: the counter owns its entries; exception entries stay for its
// life (their count returns to 0), any other entry goes when its count
// returns to 0. Thread-safety: every member of
// TIPConnectionCounter may be called from any thread; CS guards both tables.
// One counter exists per process (IPConnectionCounter()), made at start-up.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ObjectCollection.h"
#include "platform/SyncObjs.h"

namespace corvane {

// One exact address or one range entry.
class TCountInfo : public TObject {
public:
    TCountInfo(std::string_view IP, int32_t Limit);

    const std::string& GetIP() const { return IP; }
    int32_t GetLimit() const { return Limit; }
    int32_t GetCount() const { return Count; }
    void IncreaseCount() { ++Count; }
    // Lowers the count by one; false (and nothing changed) when it is
    // already below 1.
    bool DecreaseCount();

    std::string IP;     // the address, or the range text
    int32_t Limit = 0;  // 0: no limit; below 0: no connection allowed
    int32_t Count = 0;  // open connections (exact entries only)
    bool Exception = false;  // loaded from an exceptions file: kept at count 0
};

// An IPv4 range read from its text: Low..High, or Net under Mask.
struct TIPv4Range {
    bool Valid = false;
    bool Masked = false;
    uint32_t Low = 0, High = 0;  // the inclusive ends
    uint32_t Net = 0, Mask = 0;  // for the "/" forms
};

// Reads a range text as the header describes; Valid false when it cannot
// be read.
TIPv4Range ParseIPv4Range(std::string_view Text);
// IP (a dotted IPv4 address, fewer than four parts padded with 0) within
// Range; false for a range that is not valid or an IP that cannot be read.
bool IPv4InRange(const TIPv4Range& Range, std::string_view IP);
// A dotted IPv4 address of one to four parts (each 0 to 255; missing
// trailing parts 0) as a number, first part most significant; false when
// it cannot be read.
bool ParseIPv4Number(std::string_view Text, uint32_t& Value);

class TIPConnectionCounter {
public:
    TIPConnectionCounter();
    ~TIPConnectionCounter();
    TIPConnectionCounter(const TIPConnectionCounter&) = delete;
    TIPConnectionCounter& operator=(const TIPConnectionCounter&) = delete;

    // Adds the entries of the exceptions file FN; a missing or unreadable
    // file adds nothing. Entries already present (exact address or same
    // range text) are kept as they are. Safe while listeners count.
    void LoadBypassFile(std::string_view FN);
    // The same for a file's content (one entry per line).
    void LoadBypassText(std::string_view Text);

    // Counts one more connection of IP (also when refused) and says whether
    // it is within the limit. The limit is fixed at the address's first
    // connection: its exception entry, the first matching range, or
    // DefaultLimit.
    bool RequireConnection(std::string_view IP, int32_t DefaultLimit);
    // One connection less for IP; an address without an entry, or one whose
    // count is 0 already, is left alone. An entry that is no exception is
    // removed (and freed) when its count returns to 0.
    void ReleaseConnection(std::string_view IP);

    // The exact entry of IP with its limit and count; null when none.
    TCountInfo* GetCountInfo(std::string_view IP, int32_t& Limit, int32_t& Count);
    // The first range entry that matches IP; null when none (Limit then
    // unchanged).
    TCountInfo* GetIPRangeInfo(std::string_view IP, int32_t& Limit);
    // Adds an exact entry with count 0 and returns it (kept by the counter).
    TCountInfo* AddIP(std::string_view IP, int32_t Limit);

    TCriticalSection CS;
    THashObjectCollection IPCounts;  // exact address text to TCountInfo
    THashObjectCollection IPRanges;  // range text to TRangeInfo (a TCountInfo)
};

// The process-wide counter; null before start-up and after shut-down.
TIPConnectionCounter* IPConnectionCounter();
void InitIPConnectionCounterUnit();
void FiniIPConnectionCounterUnit();

} // namespace corvane
