#include "mail/IPConnectionCounterUnit.h"

#include <memory>

#include "lib/SystemFiles.h"
#include "net/WinsockExtras.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

// A range entry with its text read once, so that matching a new address
// does not read every range text again.
class TRangeInfo : public TCountInfo {
public:
    TRangeInfo(std::string_view Text, int32_t Limit) : TCountInfo(Text, Limit), Range(ParseIPv4Range(Text)) {}
    TIPv4Range Range;
};

// A decimal number, optionally signed, that fits 32 bits; false otherwise.
bool ReadDecimal(std::string_view Text, int64_t Max, int64_t& Value) {
    size_t i = 0;
    bool negative = false;
    if (!Text.empty() && (Text[0] == '-' || Text[0] == '+')) {
        negative = Text[0] == '-';
        i = 1;
    }
    if (i == Text.size()) return false;
    int64_t v = 0;
    for (; i < Text.size(); ++i) {
        const char c = Text[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > Max + 1) return false;
    }
    v = negative ? -v : v;
    if (v > Max || v < -Max - 1) return false;
    Value = v;
    return true;
}

// The limit text of an exceptions line: not a number gives 0.
int32_t LimitOf(std::string_view Text) {
    int64_t v = 0;
    return ReadDecimal(Trim(Text), INT32_MAX, v) ? static_cast<int32_t>(v) : 0;
}

std::string Replaced(std::string_view Text, char From, std::string_view To) {
    std::string r;
    r.reserve(Text.size() + 8);
    for (char c : Text) {
        if (c == From) r.append(To);
        else r.push_back(c);
    }
    return r;
}

} // namespace

// ---- TCountInfo ----

TCountInfo::TCountInfo(std::string_view AIP, int32_t ALimit) : IP(AIP), Limit(ALimit) {}

bool TCountInfo::DecreaseCount() {
    if (Count < 1) return false;
    --Count;
    return true;
}

// ---- Range texts ----

bool ParseIPv4Number(std::string_view Text, uint32_t& Value) {
    uint32_t parts[4] = {0, 0, 0, 0};
    size_t count = 0, start = 0;
    for (;;) {
        const size_t dot = Text.find('.', start);
        const std::string_view part = Text.substr(start, dot == std::string_view::npos ? Text.npos : dot - start);
        int64_t v = 0;
        if (count == 4 || part.empty() || part[0] == '-' || part[0] == '+' || !ReadDecimal(part, 255, v) || v < 0)
            return false;
        parts[count++] = static_cast<uint32_t>(v);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    Value = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    return true;
}

TIPv4Range ParseIPv4Range(std::string_view Text) {
    TIPv4Range r;
    const std::string t = Trim(Text);
    const std::string_view s = t;
    if (const size_t slash = s.find('/'); slash != std::string_view::npos) {
        const std::string right = Trim(s.substr(slash + 1));
        if (!ParseIPv4Number(Trim(s.substr(0, slash)), r.Net)) return r;
        if (right.find('.') != std::string_view::npos) {
            if (!ParseIPv4Number(Replaced(right, '*', "0"), r.Mask)) return r;
        } else {
            // A prefix length that is no number or lies above 32 makes the
            // range match nothing.
            int64_t bits = 0;
            if (!ReadDecimal(right, 32, bits) || bits < 0) return r;
            r.Mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
        }
        r.Masked = true;
        r.Valid = true;
        return r;
    }
    if (s.find('*') != std::string_view::npos) {
        r.Valid = ParseIPv4Number(Replaced(s, '*', "0"), r.Low) && ParseIPv4Number(Replaced(s, '*', "255"), r.High);
        return r;
    }
    if (const size_t dash = s.find('-'); dash != std::string_view::npos) {
        r.Valid = ParseIPv4Number(Trim(s.substr(0, dash)), r.Low) && ParseIPv4Number(Trim(s.substr(dash + 1)), r.High);
        return r;
    }
    return r;
}

bool IPv4InRange(const TIPv4Range& Range, std::string_view IP) {
    uint32_t ip = 0;
    // An IPv4 peer may be written as an IPv4-mapped IPv6 address.
    if (!Range.Valid || !ParseIPv4Number(CanonicalIPText(IP), ip)) return false;
    if (Range.Masked) return (ip & Range.Mask) == (Range.Net & Range.Mask);
    return Range.Low <= ip && ip <= Range.High;
}

// ---- TIPConnectionCounter ----

TIPConnectionCounter::TIPConnectionCounter() = default;

TIPConnectionCounter::~TIPConnectionCounter() {
    IPCounts.ClearAndFree();
    IPRanges.ClearAndFree();
}

void TIPConnectionCounter::LoadBypassFile(std::string_view FN) {
    std::string content;
    LoadFileToString(FN, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/true, nullptr, content);
    if (!content.empty()) LoadBypassText(content);
}

void TIPConnectionCounter::LoadBypassText(std::string_view Text) {
    // Listener threads count while a service reloads its exceptions: the
    // tables are changed under CS, or a lookup would walk a table that is
    // being rebuilt.
    TSectionGuard g(CS);
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = Text.find('\n', start);
        if (end == std::string_view::npos) end = Text.size();
        const std::string_view line = Text.substr(start, end - start);
        start = end + 1;
        const size_t semi = line.find(';');
        if (semi == std::string_view::npos) continue;
        const std::string entry = Trim(line.substr(0, semi));
        const int32_t limit = LimitOf(line.substr(semi + 1));
        if (IsValidIPAddress(entry)) {
            const std::string key = CanonicalIPText(entry);
            if (!IPCounts.Get(key)) AddIP(key, limit)->Exception = true;
        } else if (!IPRanges.Get(entry)) {
            IPRanges.Add(entry, new TRangeInfo(entry, limit));
        }
    }
}

// Departure: addresses were counted as written, so "::ffff:10.0.0.5" or an
// uncompressed IPv6 address passed by an exception entry and counted apart
// from its other writings; each address has one text here (CanonicalIPText).
bool TIPConnectionCounter::RequireConnection(std::string_view IP, int32_t DefaultLimit) {
    TSectionGuard g(CS);
    const std::string key = CanonicalIPText(IP);
    int32_t limit = DefaultLimit, count = 0;
    TCountInfo* info = GetCountInfo(key, limit, count);
    if (!info) {
        GetIPRangeInfo(key, limit);
        info = AddIP(key, limit);
    }
    const bool allowed = limit == 0 || (limit >= 1 && count < limit);
    info->IncreaseCount();
    return allowed;
}

void TIPConnectionCounter::ReleaseConnection(std::string_view IP) {
    TSectionGuard g(CS);
    const std::string key = CanonicalIPText(IP);
    auto* info = static_cast<TCountInfo*>(IPCounts.Get(key));
    if (!info || !info->DecreaseCount()) return;
    // Departure: every address ever seen kept its entry, so a stream of
    // sources grew the table without bound. An entry that is no exception
    // goes once its last connection ends; its limit is found again.
    if (info->Count == 0 && !info->Exception) {
        IPCounts.Delete(key);
        delete info;
    }
}

TCountInfo* TIPConnectionCounter::GetCountInfo(std::string_view IP, int32_t& Limit, int32_t& Count) {
    TSectionGuard g(CS);
    auto* info = static_cast<TCountInfo*>(IPCounts.Get(CanonicalIPText(IP)));
    if (info) {
        Limit = info->Limit;
        Count = info->Count;
    }
    return info;
}

TCountInfo* TIPConnectionCounter::GetIPRangeInfo(std::string_view IP, int32_t& Limit) {
    TSectionGuard g(CS);
    const std::string ip = CanonicalIPText(IP);
    for (TObject* o = IPRanges.FindFirst(); o; o = IPRanges.FindNext()) {
        auto* range = static_cast<TRangeInfo*>(o);
        if (IPv4InRange(range->Range, ip)) {
            Limit = range->Limit;
            return range;
        }
    }
    return nullptr;
}

TCountInfo* TIPConnectionCounter::AddIP(std::string_view IP, int32_t Limit) {
    TSectionGuard g(CS);
    const std::string key = CanonicalIPText(IP);
    auto* info = new TCountInfo(key, Limit);
    IPCounts.Add(key, info, /*FreeIfAlready=*/true);
    return info;
}

// ---- The process-wide counter ----

namespace {
std::unique_ptr<TIPConnectionCounter> Counter;
} // namespace

TIPConnectionCounter* IPConnectionCounter() { return Counter.get(); }

void InitIPConnectionCounterUnit() {
    if (!Counter) Counter = std::make_unique<TIPConnectionCounter>();
}

void FiniIPConnectionCounterUnit() { Counter.reset(); }

} // namespace corvane
