#pragma once
// The shared state of tarpitting, which slows down clients that behave like
// spammers: per remote IP, six counters of suspicious events, each counted
// within a time bucket; and the table of tarpitted addresses, each with an
// expiry and a one-character reason. The sessions ask whether an event
// count passed its limit, whether an address is tarpitted and whether it is
// exempt; the content-filter action "tarpit" adds one. How long a session
// holds a tarpitted client is the session's business.
//
// The tarpitted table is shared by the server's processes through
// tarpit.dat: a save first merges the file, then rewrites it with the
// entries that have not expired, all under the file's directory lock, so
// each process's entries survive the others' saves.
//
// Buckets: the minute bucket is the number of the current minute,
// trunc(now * 1440); the period bucket trunc(now * 1440 / TarpitPeriod)
// (now in local days; low 32 bits kept). ttMinute counts per minute bucket,
// every other kind per period bucket. TarpitPeriod 0 switches counting off.
//
// Ownership: the object owns both tables and their entries. Thread-safety:
// every member may be called from any thread; CS guards both tables, and the
// file operations take CS first, then the directory lock. One object exists
// per process (Tarpit()), made at start-up with the default path.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ObjectCollection.h"
#include "platform/DateTime.h"
#include "platform/SyncObjs.h"

namespace corvane {

// Event kinds, in this order.
enum TTarpitType : uint8_t { ttRecipient, ttMinute, ttRelaying, ttRSET, ttLogin, ttAccount };
constexpr int32_t TarpitTypeCount = 6;

// One IP of the counter table: per kind, a count and the bucket it counts.
class TTarpitListObject : public TObject {
public:
    struct TItem {
        int32_t Count = 0;
        int32_t Bucket = 0;
    };
    TItem Items[TarpitTypeCount];
};

// One tarpitted IP.
class TTarpitObject : public TObject {
public:
    TDateTime Expire = 0;  // local time
    char Reason = 0;
    // Set in memory by AddTarpit until the next save: such an entry is newer
    // than the file's record of its IP.
    bool Changed = false;
};

// ---- tarpit.dat ----
// A sequence of 64-byte records, no header; a trailing piece shorter than a
// record is ignored.
#pragma pack(push, 1)
struct TTarpitRecord {
    uint8_t IPLength;  // 0 to 54
    char IP[54];       // the rest after IPLength characters is undefined
    char Reason;
    double Expire;     // little-endian IEEE 754, local days since 1899-12-30
};
#pragma pack(pop)
static_assert(sizeof(TTarpitRecord) == 64);

struct TTarpitFileEntry {
    std::string IP;
    char Reason = 0;
    TDateTime Expire = 0;
};

// The entries of a tarpit.dat content, in file order. Records that cannot
// stand for an entry are skipped: a length byte of 0 or above 54, or an
// expiry that is NaN or infinite.
std::vector<TTarpitFileEntry> ReadTarpitRecords(std::string_view Data);
// One record of IP (cut to 54 characters), Reason and Expire, appended to
// Data; the unused IP bytes are 0.
void AppendTarpitRecord(std::string& Data, std::string_view IP, char Reason, TDateTime Expire);

class TTarpitClass {
public:
    // An empty StoragePath means the configuration folder + "tarpit.dat".
    explicit TTarpitClass(std::string_view StoragePath = {});
    ~TTarpitClass();
    TTarpitClass(const TTarpitClass&) = delete;
    TTarpitClass& operator=(const TTarpitClass&) = delete;

    // Counts one event of Type_ for IP; Value gets the count in the current
    // bucket including this event. False with Value untouched when
    // TarpitPeriod is 0; false with Value 0 on an internal error. A new IP
    // sweeps the table first when the last sweep is over 10 minutes old:
    // entries none of whose counters are in their current bucket go.
    bool AddTarpitList(std::string_view IP, TTarpitType Type_, int32_t& Value);
    // Takes one event of Type_ back (the count of an IP with an entry goes
    // down by one). For ttMinute false and nothing done unless TarpitMinute
    // is on with a TarpitMinuteLimit other than 0; otherwise true.
    bool DecreaseTarpitList(std::string_view IP, TTarpitType Type_);
    // Every table is keyed by one writing of an address (CanonicalIPText):
    // "::ffff:10.0.0.5" is 10.0.0.5, an IPv6 address its compressed form.
    // Tarpits IP from now for Period minutes (TarpitPeriod when 0) with
    // Reason, replacing an entry it has. False for an empty IP or with
    // TarpitAddDisabled.
    bool AddTarpit(std::string_view IP, char Reason, int32_t Period);
    // True while IP has an entry that has not expired; Reason gets its
    // reason. Expired entries stay until the next save.
    bool IsTarpit(std::string_view IP, char& Reason);
    // Counts one event and says whether its kind's limit is now passed.
    // Counting needs TarpitSMTP for an SMTP session, TarpitOtherServices
    // otherwise (false without counting when off). With TarpitPerIP, and
    // always for ttMinute, the count is the process-wide object's
    // (CountValue set from it; unchanged when counting is off); otherwise
    // CountValue is the session's own count, raised by one. Recipients,
    // messages per minute and RSETs trip above their setting, relaying and
    // logins on reaching it (a setting of 1 never trips); ttAccount never.
    static bool GeneralProcessTarpit(TTarpitType Type_, int32_t& CountValue, std::string_view RemoteAddress,
                                     bool SMTP);
    // Whether tarpitting applies to the client: false for a local client or
    // one listed in tarpitbypass.dat of the configuration folder; true
    // otherwise, also without the file.
    static bool GeneralCheckTarpitBypass(std::string_view RemoteIP, bool IsLocal);

    // Reads Path (StorageFile when empty, which it then stays) into the
    // tarpitted table, a file record replacing the entry of its IP unless
    // that entry was changed here since the last save. With Clear both
    // tables are emptied first; with Lock CS and the directory lock are
    // taken. A missing file or a read error ends the reading quietly.
    // Always true.
    bool LoadTarpit(std::string_view Path, bool Clear, bool Lock);
    // Merges the file, then rewrites it (safely: a crash leaves the old
    // content or the new) with every entry that has not expired, removing
    // the expired ones; a table of only expired entries deletes the file.
    // False when the file could not be written.
    bool SaveTarpit();
    // 0: reload from the default path, both tables cleared; 1: save; other
    // values: nothing.
    void ProcessTarpit(int32_t Param);

    // The clock of the buckets and expiries; Now unless a test sets another.
    using TClock = TDateTime (*)();
    void SetClock(TClock Clock) { FClock = Clock; }

    std::string StorageFile;
    THashObjectCollection TarpitList;  // IP to TTarpitListObject
    THashObjectCollection Tarpitted;   // IP to TTarpitObject
    TCriticalSection CS;
    TDateTime LastCleanTime = 0;

private:
    void MergeRecords(std::string_view Data);
    TClock FClock;
};

// The process-wide object; null before start-up and after shut-down.
TTarpitClass* Tarpit();
void InitTarpitUnit();
void FiniTarpitUnit();

} // namespace corvane
