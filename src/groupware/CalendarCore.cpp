#include "groupware/CalendarCore.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "groupware/GroupwareSchema.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "platform/Random.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "runtime/CommandUnit.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// ---- Database kind ----

struct TGroupwareDBKind {
    TDBType Type = dbtDefault;
    TDBDetails Details;
    bool Reported = false;  // a connection (or the host) has set it
};

std::mutex& DBKindLock() {
    static std::mutex m;
    return m;
}
TGroupwareDBKind& DBKind() {
    static TGroupwareDBKind k;
    return k;
}

// The type the connection layer gives a string: its type field, overruled
// by the drivers that serve one type only (driver numbers are written 1-based).
TDBType TypeOfConnectionString(std::string_view Connection) {
    const std::string primary = GetToken(Connection, 0, '|');
    const int32_t type = StrToNum(GetToken(primary, 4, ';'));
    const int32_t driver = StrToNum(GetToken(primary, 5, ';'));
    TDBType result = type > 0 && type < DBTypeCount ? static_cast<TDBType>(type) : dbtDefault;
    if (driver == dbdMySQL + 1) result = dbtMySQL;
    else if (driver == dbdSQLite + 1) result = dbtSQLite;
    else if (driver == dbdFireBird + 1) result = dbtFireBird;
    return result;
}

TGroupwareDBKind CurrentDBKind() {
    {
        std::lock_guard<std::mutex> g(DBKindLock());
        if (DBKind().Reported) return DBKind();
    }
    TGroupwareDBKind k;
    k.Type = TypeOfConnectionString(MailSettings().GroupwareConnectionString.View());
    GetDBDetails(k.Type, k.Details);
    return k;
}

// ---- Identifiers ----

std::atomic<TItemIDClock> ItemIDClock{nullptr};
uint16_t ItemCounter = 0;  // guarded by named lock 0

void RandomBytes(uint8_t* Buffer, size_t Size) {
    if (GetSystemRandom(Buffer, Size)) return;
    // The system source failed: a mix of the clock, a counter and an address
    // still differs between calls and processes, though it can be guessed.
    static std::atomic<uint64_t> fallback{0};
    uint64_t x = GetTickCount64() ^ (fallback.fetch_add(0x9E3779B97F4A7C15ull) + reinterpret_cast<uintptr_t>(&x));
    for (size_t i = 0; i < Size; ++i) {
        if (i % 8 == 0) {
            x += 0x9E3779B97F4A7C15ull;
            x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
            x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
            x ^= x >> 31;
        }
        Buffer[i] = static_cast<uint8_t>(x >> (8 * (i % 8)));
    }
}

void AppendHexBytes(std::string& Out, const uint8_t* Bytes, size_t Size) {
    static const char Digits[] = "0123456789abcdef";
    for (size_t i = 0; i < Size; ++i) {
        Out += Digits[Bytes[i] >> 4];
        Out += Digits[Bytes[i] & 15];
    }
}

// Lower-case hex without leading zeros, with one "0" in front of an odd
// count of digits.
void AppendEvenHex(std::string& Out, uint32_t Value) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, Value, 16);
    if ((r.ptr - buf) % 2 != 0) Out += '0';
    Out.append(buf, r.ptr);
}

// ---- Column names ----

// Bytes of a plain identifier: letters, digits and "_". A table, since
// every column name of every row passes here.
constexpr std::array<bool, 256> IdentifierBytes = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[static_cast<size_t>(c)] =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return t;
}();

bool IsPlainIdentifier(std::string_view Name) {
    if (Name.empty()) return false;
    for (char c : Name)
        if (!IdentifierBytes[static_cast<unsigned char>(c)]) return false;
    return true;
}

// Column types found so far, by lower-case name. The scripts are constant,
// so an answer never goes stale; the table is bounded so that names sent by
// callers cannot grow it without end.
constexpr size_t ColumnTypeCacheLimit = 4096;
constexpr size_t ThreadColumnTypeLimit = 512;
std::shared_mutex& ColumnTypeLock() {
    static std::shared_mutex m;
    return m;
}
// Never destroyed: a host's threads may still ask while the process exits.
std::unordered_map<std::string, TDBFieldType>& ColumnTypes() {
    static auto& m = *new std::unordered_map<std::string, TDBFieldType>;
    return m;
}

TDBFieldType LookUpSchemaColumnType(std::string_view ColumnName) {
    for (const std::string& script : GroupwareSchemaScripts()) {
        bool found = false;
        const TDBFieldType type = GetColumnFieldType(ColumnName, script, found);
        if (found) return type;
    }
    return ftUnknown;
}

// Value as a signed 64-bit decimal (optional sign, digits only).
bool ReadInt64(std::string_view Value, int64_t& Result) {
    if (!Value.empty() && Value.front() == '+') Value.remove_prefix(1);
    const size_t digits = !Value.empty() && Value.front() == '-' ? 1 : 0;
    if (Value.size() == digits || Value[digits] < '0' || Value[digits] > '9') return false;
    const char* last = Value.data() + Value.size();
    const auto r = std::from_chars(Value.data(), last, Result, 10);
    return r.ec == std::errc() && r.ptr == last;
}

// The plain decimal text of an integer column's value; other texts are left
// to FormatDBValue, which writes them as null. Most values are written so
// already: they keep their text.
void NormaliseNumber(std::string_view Field, std::string& Value) {
    int64_t v = 0;
    if (!ReadInt64(Value, v)) return;
    if (v >= 0x80000000ll && v <= 0xFFFFFFFFll && IsRightsMaskColumn(Field))
        v = static_cast<int32_t>(static_cast<uint32_t>(v));
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    const std::string_view text(digits, static_cast<size_t>(r.ptr - digits));
    if (Value != text) Value.assign(text);
}

// The names a list holds, by length and last byte (ASCII case ignored), so
// that a new name is searched for in the list only when one of its length
// and ending is there: a row has some fifty columns, and asking each new
// one against all before it was quadratic. Built from the list as it is
// and told of each name added.
class TNameFilter {
public:
    explicit TNameFilter(const TDBParamList& List) {
        for (const TDBParam& p : List) Add(p.Field);
    }
    void Add(std::string_view Name) { FBits[Slot(Name) / 64] |= uint64_t{1} << (Slot(Name) % 64); }
    bool MayHold(std::string_view Name) const { return (FBits[Slot(Name) / 64] >> (Slot(Name) % 64)) & 1; }

private:
    static size_t Slot(std::string_view Name) {
        if (Name.empty()) return 0;
        const unsigned char c = static_cast<unsigned char>(Name.back());
        const unsigned folded = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
        return (Name.size() * 37 + folded) & 255;
    }
    uint64_t FBits[4] = {};
};

// Asked for each new column against those read so far: the length is
// compared first, then the bytes from the end, where the names of one
// table (a shared prefix) differ soonest; ASCII case ignored, as SameText.
int32_t IndexOfParam(const TDBParamList& List, std::string_view Name) {
    const auto lower = [](char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; };
    for (size_t i = 0; i < List.size(); ++i) {
        const std::string& field = List[i].Field;
        if (field.size() != Name.size()) continue;
        size_t k = Name.size();
        while (k > 0 && lower(field[k - 1]) == lower(Name[k - 1])) --k;
        if (k == 0) return static_cast<int32_t>(i);
    }
    return -1;
}

// Adds the pairs of Extra to List; a column List already holds takes the
// extra value, since the code's own text beats the row text. Extra's
// entries are taken.
void MergeExtraParams(TDBParamList& List, TDBParamList&& Extra) {
    List.reserve(List.size() + Extra.size());
    TNameFilter seen(List);
    for (TDBParam& p : Extra) {
        const int32_t i = seen.MayHold(p.Field) ? IndexOfParam(List, p.Field) : -1;
        if (i >= 0) {
            List[static_cast<size_t>(i)] = std::move(p);
            continue;
        }
        seen.Add(p.Field);
        List.push_back(std::move(p));
    }
}

void AppendSetClause(std::string& Out, const TDBParamList& List, const TDBDetails& Details) {
    for (size_t i = 0; i < List.size(); ++i) {
        if (i > 0) Out += ',';
        Out += List[i].Field;
        Out += '=';
        Out += FormatDBValue(List[i].Value, List[i].FieldType, Details);
    }
}

void AppendValuesClause(std::string& Out, const TDBParamList& List, const TDBDetails& Details) {
    if (List.empty()) return;
    Out += '(';
    for (size_t i = 0; i < List.size(); ++i) {
        if (i > 0) Out += ',';
        Out += List[i].Field;
    }
    Out += ") VALUES (";
    for (size_t i = 0; i < List.size(); ++i) {
        if (i > 0) Out += ',';
        Out += FormatDBValue(List[i].Value, List[i].FieldType, Details);
    }
    Out += ')';
}

bool IsBlankByte(char c) { return static_cast<unsigned char>(c) <= 32; }

// Items of a comma list, trimmed, empty ones dropped.
std::vector<std::string_view> CommaItems(std::string_view Text) {
    std::vector<std::string_view> items;
    size_t start = 0;
    while (start <= Text.size()) {
        size_t end = Text.find(',', start);
        if (end == std::string_view::npos) end = Text.size();
        const std::string_view item = TrimView(Text.substr(start, end - start));
        if (!item.empty()) items.push_back(item);
        start = end + 1;
    }
    return items;
}

} // namespace

// ---- Database type and details ------------------------------------------------

TDBType GroupwareDBType() { return CurrentDBKind().Type; }

TDBDetails GroupwareDBDetails() { return CurrentDBKind().Details; }

void SetGroupwareDBType(TDBType DBType, const TDBDetails& Details) {
    std::lock_guard<std::mutex> g(DBKindLock());
    DBKind().Type = DBType;
    DBKind().Details = Details;
    DBKind().Reported = true;
}

void ResetGroupwareDBType() {
    std::lock_guard<std::mutex> g(DBKindLock());
    DBKind() = TGroupwareDBKind();
}

// ---- Fresh identifiers ----------------------------------------------------------

std::string GenerateItemID() {
    uint16_t counter;
    {
        TNamedLockGuard lock(0, "CalendarCore_1002");
        counter = ++ItemCounter;
    }
    const TItemIDClock clock = ItemIDClock.load();
    const uint32_t dos = static_cast<uint32_t>(DateTimeToFileDate(clock ? clock() : Now()));
    uint8_t random[10];
    RandomBytes(random, sizeof random);
    const uint32_t low = ((uint32_t(random[0]) << 8) & 0xF000u) | (counter & 0x0FFFu);

    std::string id;
    id.reserve(28);
    AppendEvenHex(id, dos);
    AppendEvenHex(id, low);
    if (id.size() < 12) id.insert(0, 12 - id.size(), '0');
    AppendHexBytes(id, random + 2, 8);
    return id;
}

std::string GenerateUniqueHash() {
    uint8_t random[16];
    RandomBytes(random, sizeof random);
    std::string hash;
    hash.reserve(32);
    AppendHexBytes(hash, random, sizeof random);
    return hash;
}

void SetItemIDClock(TItemIDClock Clock) { ItemIDClock.store(Clock); }

// ---- Row text ----------------------------------------------------------------------

void AppendParam(std::string& RowText, std::string_view Name, std::string_view Value) {
    std::string encoded;
    URLEncode(Value, /*SpaceAsPlus=*/false, encoded);
    RowText.reserve(RowText.size() + Name.size() + encoded.size() + 2);
    RowText += Name;
    RowText += '=';
    RowText += encoded;
    RowText += '&';
}

std::string ResultToParamText(std::string_view Result) {
    const size_t headerEnd = Result.find('\n');
    if (headerEnd == std::string_view::npos) return {};
    std::string_view header = Result.substr(0, headerEnd);
    if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
    std::string_view record = Result.substr(headerEnd + 1);
    const size_t recordEnd = record.find('\n');
    if (recordEnd != std::string_view::npos) record = record.substr(0, recordEnd);
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
    if (record.empty()) return {};

    std::string text;
    size_t h = 0, r = 0;
    while (h < header.size()) {
        size_t hEnd = header.find('&', h);
        if (hEnd == std::string_view::npos) hEnd = header.size();
        const std::string_view name = header.substr(h, hEnd - h);
        if (name.empty()) break;  // an empty name ends the header
        std::string_view token;
        if (r <= record.size()) {
            size_t rEnd = record.find('&', r);
            if (rEnd == std::string_view::npos) rEnd = record.size();
            token = record.substr(r, rEnd - r);
            r = rEnd + 1;
        }
        AppendParam(text, LowerCase(name), URLDecode(token, /*KeepPlus=*/false));
        h = hEnd + 1;
    }
    return text;
}

namespace {

char LowerASCII(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

// Whether Text ends with the lower-case Suffix, ASCII case ignored.
bool EndsWithLower(std::string_view Text, std::string_view Suffix) {
    if (Suffix.size() > Text.size()) return false;
    const size_t from = Text.size() - Suffix.size();
    for (size_t i = 0; i < Suffix.size(); ++i)
        if (LowerASCII(Text[from + i]) != Suffix[i]) return false;
    return true;
}

} // namespace

// Runs for every column of every row text, so it compares without copies.
bool IsCodeOnlyColumn(std::string_view ColumnName) {
    if (ColumnName.find('_') != std::string_view::npos) return true;
    if (EndsWithLower(ColumnName, "folder") || EndsWithLower(ColumnName, "created") ||
        EndsWithLower(ColumnName, "modified") || EndsWithLower(ColumnName, "deleted") ||
        EndsWithLower(ColumnName, "editcounter") || EndsWithLower(ColumnName, "lock") ||
        EndsWithLower(ColumnName, "locked"))
        return true;
    for (size_t end = 7; end <= ColumnName.size(); ++end)
        if (EndsWithLower(ColumnName.substr(0, end), "lockown")) return true;
    return false;
}

bool IsRightsMaskColumn(std::string_view ColumnName) { return SameText(ColumnName, "FrtRight"); }

namespace {

TDBFieldType SharedSchemaColumnType(std::string_view ColumnName) {
    // The key's room is reused.
    thread_local std::string key;
    key.assign(ColumnName);
    for (char& c : key) c = LowerASCII(c);
    {
        std::shared_lock<std::shared_mutex> g(ColumnTypeLock());
        const auto it = ColumnTypes().find(key);
        if (it != ColumnTypes().end()) return it->second;
    }
    const TDBFieldType type = LookUpSchemaColumnType(key);
    std::unique_lock<std::shared_mutex> g(ColumnTypeLock());
    if (ColumnTypes().size() < ColumnTypeCacheLimit) ColumnTypes().emplace(key, type);
    return type;
}

struct TColumnFacts {
    TDBFieldType Type = ftUnknown;
    bool CodeOnly = false;
};

// The type and the code-only flag of a plain identifier. Asked for every
// column of every row text, mostly in one spelling: each thread first asks
// its own table of names as written, without a lock. Only plain
// identifiers enter the table, so a name found there is one.
struct TColumnFactsTable {
    // Column names are short identifiers: their length and first and last
    // eight bytes (all of a name of up to sixteen), mixed by two multiplies,
    // tell them apart at a fraction of a full-text hash, asked some forty
    // times per row. Names alike in those bytes only share a bucket, and the
    // table is bounded.
    struct TNameHash {
        using is_transparent = void;
        size_t operator()(std::string_view S) const {
            uint64_t Head = 0, Tail = 0;
            if (S.size() >= 8) {
                std::memcpy(&Head, S.data(), 8);
                std::memcpy(&Tail, S.data() + S.size() - 8, 8);
            } else if (!S.empty()) {
                std::memcpy(&Head, S.data(), S.size());
            }
            uint64_t H = (Head ^ (Tail * 0x9E3779B97F4A7C15ULL) ^ S.size()) * 0xFF51AFD7ED558CCDULL;
            return static_cast<size_t>(H ^ (H >> 29));
        }
    };
    std::unordered_map<std::string, TColumnFacts, TNameHash, std::equal_to<>> AsWritten;

    const TColumnFacts* Find(std::string_view ColumnName) const {
        const auto it = AsWritten.find(ColumnName);
        return it != AsWritten.end() ? &it->second : nullptr;
    }
    // For a plain identifier the table does not hold yet.
    TColumnFacts Add(std::string_view ColumnName) {
        const TColumnFacts facts{SharedSchemaColumnType(ColumnName), IsCodeOnlyColumn(ColumnName)};
        if (AsWritten.size() < ThreadColumnTypeLimit) AsWritten.emplace(std::string(ColumnName), facts);
        return facts;
    }
};

TColumnFactsTable& ThreadColumnFacts() {
    thread_local TColumnFactsTable table;
    return table;
}

TColumnFacts ColumnFacts(std::string_view ColumnName) {
    TColumnFactsTable& table = ThreadColumnFacts();
    if (const TColumnFacts* known = table.Find(ColumnName)) return *known;
    return table.Add(ColumnName);
}

} // namespace

TDBFieldType GetSchemaColumnType(std::string_view ColumnName) {
    if (!IsPlainIdentifier(ColumnName)) return ftUnknown;
    return ColumnFacts(ColumnName).Type;
}

namespace {

// The type a pair named Name takes in List, ftUnknown when it is dropped
// (see ParseDBParams).
// Seen, when given, holds List's names.
TDBFieldType TypeOfNewParam(const TDBParamList& List, std::string_view Name, bool AllowKeyColumns, bool Untyped,
                            const TNameFilter* Seen = nullptr) {
    if (Name.size() > 255) return ftUnknown;
    TDBFieldType type = ftString;
    if (Untyped) {
        if (!IsPlainIdentifier(Name)) return ftUnknown;
        if (!AllowKeyColumns && IsCodeOnlyColumn(Name)) return ftUnknown;
    } else {
        // A name the thread's table knows is a plain identifier: its bytes
        // are checked only when it is new.
        TColumnFactsTable& table = ThreadColumnFacts();
        const TColumnFacts* known = table.Find(Name);
        if (!known && !IsPlainIdentifier(Name)) return ftUnknown;
        const TColumnFacts facts = known ? *known : table.Add(Name);
        if (!AllowKeyColumns && facts.CodeOnly) return ftUnknown;
        type = facts.Type;
    }
    if (type == ftUnknown) return ftUnknown;
    // The first value of a column wins.
    if ((!Seen || Seen->MayHold(Name)) && IndexOfParam(List, Name) >= 0) return ftUnknown;
    return type;
}

} // namespace

void ParseDBParams(std::string_view RowText, TDBParamList& List, bool ClearFirst, bool AllowKeyColumns,
                   bool Untyped) {
    if (ClearFirst) List.clear();
    List.reserve(List.size() + static_cast<size_t>(std::count(RowText.begin(), RowText.end(), '&')) + 1);
    TNameFilter seen(List);
    size_t start = 0;
    while (start < RowText.size()) {
        size_t end = RowText.find('&', start);
        if (end == std::string_view::npos) end = RowText.size();
        const std::string_view segment = RowText.substr(start, end - start);
        start = end + 1;

        const size_t eq = segment.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = TrimView(segment.substr(0, eq));
        std::string_view rawValue = segment.substr(eq + 1);
        rawValue = TrimView(rawValue.substr(0, rawValue.find('=')));
        const TDBFieldType type = TypeOfNewParam(List, name, AllowKeyColumns, Untyped, &seen);
        if (type == ftUnknown) continue;

        TDBParam p;
        p.Field.assign(name);
        seen.Add(name);
        URLDecode(rawValue, /*KeepPlus=*/false, p.Value);
        p.FieldType = type;
        if (type == ftNumber) NormaliseNumber(p.Field, p.Value);
        List.push_back(std::move(p));
    }
}

void AddDBParams(TDBParamList&& Columns, TDBParamList& List, bool AllowKeyColumns) {
    List.reserve(List.size() + Columns.size());
    TNameFilter seen(List);
    for (TDBParam& c : Columns) {
        // What ParseDBParams reads back from AppendParam's pair: the encoded
        // value holds no blank, "=" or "+", so only the name is trimmed.
        const std::string_view name = TrimView(c.Field);
        const TDBFieldType type = TypeOfNewParam(List, name, AllowKeyColumns, /*Untyped=*/false, &seen);
        if (type == ftUnknown) continue;
        seen.Add(name);
        // The column moves over whole; only a name with blanks around is
        // made anew.
        if (name.size() != c.Field.size()) c.Field = std::string(name);
        c.FieldType = type;
        if (type == ftNumber) NormaliseNumber(c.Field, c.Value);
        List.push_back(std::move(c));
    }
}

std::string_view StoredTextForm(std::string_view Value) {
    return !Value.empty() && IsBlankByte(Value.back()) ? TrimView(Value) : Value;
}

std::string ParamText(const TDBParamList& Columns) {
    std::string text;
    for (const TDBParam& c : Columns) AppendParam(text, c.Field, c.Value);
    return text;
}

int64_t ParseDBInteger(std::string_view S) {
    S = S.substr(0, S.find_first_of("\r\n"));
    while (!S.empty() && static_cast<unsigned char>(S.front()) <= 32) S.remove_prefix(1);
    while (!S.empty() && static_cast<unsigned char>(S.back()) <= 32) S.remove_suffix(1);
    if (!S.empty() && S.front() == '+') S.remove_prefix(1);
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(S.data(), S.data() + S.size(), v);
    return ec == std::errc() && end == S.data() + S.size() ? v : 0;
}

std::string FindDBParam(const TDBParamList& List, std::string_view Name, bool& Found) {
    const int32_t i = IndexOfParam(List, Name);
    Found = i >= 0;
    return Found ? List[static_cast<size_t>(i)].Value : std::string();
}

// ---- SQL text ----------------------------------------------------------------------

std::string BuildSetClause(const TDBParamList& List) {
    std::string out;
    AppendSetClause(out, List, GroupwareDBDetails());
    return out;
}

std::string BuildValuesClause(const TDBParamList& List) {
    std::string out;
    AppendValuesClause(out, List, GroupwareDBDetails());
    return out;
}

namespace {

// The columns of an inserted row: RowText's, then the code's ExtraText with
// the id pair first, so that it beats an id pair the extra text may carry
// too. An empty ID with an IDColumn becomes a new item id.
void InsertExtraParams(std::string& ID, std::string_view IDColumn, std::string_view ExtraText, TDBParamList& List) {
    TDBParamList extra;
    std::string extraText(ExtraText);
    if (!IDColumn.empty()) {
        if (ID.empty()) ID = GenerateItemID();
        std::string idPair;
        AppendParam(idPair, IDColumn, ID);
        extraText.insert(0, idPair);
    }
    ParseDBParams(extraText, extra, true, /*AllowKeyColumns=*/true, /*Untyped=*/false);
    MergeExtraParams(List, std::move(extra));
}

void InsertParams(std::string_view RowText, std::string& ID, std::string_view IDColumn, std::string_view ExtraText,
                  TDBParamList& List) {
    ParseDBParams(RowText, List, /*ClearFirst=*/true, /*AllowKeyColumns=*/false, /*Untyped=*/false);
    InsertExtraParams(ID, IDColumn, ExtraText, List);
}

// Value when it is the very text std::to_string gives for a 64-bit
// integer: no sign but "-", no leading zero, no "-0", in range.
bool ReadPlainInt64(std::string_view Value, int64_t& Result) {
    const size_t sign = !Value.empty() && Value.front() == '-' ? 1 : 0;
    if (Value.size() == sign || Value[sign] < '0' || Value[sign] > '9') return false;
    if (Value[sign] == '0' && (sign == 1 || Value.size() > 1)) return false;
    const char* last = Value.data() + Value.size();
    const auto r = std::from_chars(Value.data(), last, Result, 10);
    return r.ec == std::errc() && r.ptr == last;
}

// The bound statement of the columns Insert->List holds; nullptr for none.
// Its length is known once each value is placed, so it is written in one
// piece: some twenty columns a row, two rows a contact.
std::unique_ptr<TRowInsert> BindRowInsert(std::unique_ptr<TRowInsert> Insert, std::string_view Table) {
    if (Insert->List.empty()) return nullptr;
    std::unique_ptr<TRowInsert> insert = std::move(Insert);
    insert->Table.assign(Table);
    const TDBParamList& list = insert->List;
    const size_t count = list.size();
    insert->Bound.reserve(count);
    // Columns whose value is written into the statement (null, or a run of
    // digits too long for 64 bits: as the text has it), by index.
    std::vector<std::pair<size_t, std::string>> literal;
    const TDBDetails details = GroupwareDBDetails();
    size_t length = 12 + Table.size() + 2 + 10 + 1 + 2 * (count - 1);
    for (size_t i = 0; i < count; ++i) {
        const TDBParam& p = list[i];
        length += p.Field.size();
        TDBBoundValue v;
        int64_t n = 0;
        if (p.FieldType == ftString) {
            // What FormatDBValue quotes: a value ending in a blank is trimmed.
            v.IsText = true;
            v.Text = StoredTextForm(p.Value);
        } else if (p.FieldType == ftNumber && ReadPlainInt64(p.Value, n)) {
            v.Int = n;
        } else {
            std::string text = FormatDBValue(p.Value, p.FieldType, details);
            length += text.size();
            literal.emplace_back(i, std::move(text));
            continue;
        }
        ++length;  // "?"
        insert->Bound.push_back(v);
    }
    std::string& sql = insert->BoundSQL;
    sql.resize(length);
    char* out = sql.data();
    const auto put = [&out](std::string_view S) {
        std::memcpy(out, S.data(), S.size());
        out += S.size();
    };
    put("Insert Into ");
    put(Table);
    put(" (");
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) *out++ = ',';
        put(list[i].Field);
    }
    put(") VALUES (");
    size_t next = 0;  // the next entry of literal
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) *out++ = ',';
        if (next < literal.size() && literal[next].first == i) put(literal[next++].second);
        else *out++ = '?';
    }
    *out++ = ')';
    return insert;
}

} // namespace

std::unique_ptr<TRowInsert> BuildRowInsert(std::string_view RowText, std::string& ID, std::string_view Table,
                                           std::string_view IDColumn, std::string_view ExtraText) {
    auto insert = std::make_unique<TRowInsert>();
    InsertParams(RowText, ID, IDColumn, ExtraText, insert->List);
    return BindRowInsert(std::move(insert), Table);
}

std::unique_ptr<TRowInsert> BuildRowInsert(TDBParamList Columns, std::string& ID, std::string_view Table,
                                           std::string_view IDColumn, std::string_view ExtraText) {
    auto insert = std::make_unique<TRowInsert>();
    insert->List = std::move(Columns);
    InsertExtraParams(ID, IDColumn, ExtraText, insert->List);
    return BindRowInsert(std::move(insert), Table);
}

bool IsPlainParamValue(std::string_view Value) {
    for (const char c : Value)
        if (!IdentifierBytes[static_cast<unsigned char>(c)] && c != '-' && c != '.') return false;
    return true;
}

std::unique_ptr<TRowInsert> BuildRowInsert(TDBParamList Columns, std::string& ID, std::string_view Table,
                                           std::string_view IDColumn, const TParamPair* Extra, size_t Count) {
    auto insert = std::make_unique<TRowInsert>();
    insert->List = std::move(Columns);
    // What ParseDBParams reads from each pair's text (key columns allowed,
    // typed): a plain value is itself, so only the others take the text.
    TDBParamList extra;
    extra.reserve(Count + 1);
    const auto add = [&extra](std::string_view Name, std::string_view Value) {
        const std::string_view name = TrimView(Name);
        // One pass over the name (find_first_of asks memchr once per byte).
        const bool pairBytes = std::any_of(Name.begin(), Name.end(), [](char c) { return c == '&' || c == '='; });
        if (!IsPlainParamValue(Value) || name.size() != Name.size() || pairBytes) {
            std::string text;
            AppendParam(text, Name, Value);
            ParseDBParams(text, extra, /*ClearFirst=*/false, /*AllowKeyColumns=*/true, /*Untyped=*/false);
            return;
        }
        const TDBFieldType type = TypeOfNewParam(extra, name, /*AllowKeyColumns=*/true, /*Untyped=*/false);
        if (type == ftUnknown) return;
        TDBParam& p = extra.emplace_back(TDBParam{std::string(name), std::string(Value), type});
        if (type == ftNumber) NormaliseNumber(p.Field, p.Value);
    };
    // The id pair first, as InsertExtraParams puts it.
    if (!IDColumn.empty()) {
        if (ID.empty()) ID = GenerateItemID();
        add(IDColumn, ID);
    }
    for (size_t i = 0; i < Count; ++i) add(Extra[i].Name, Extra[i].Value);
    MergeExtraParams(insert->List, std::move(extra));
    return BindRowInsert(std::move(insert), Table);
}

std::string TRowInsert::Text() const {
    std::string sql;
    sql.reserve(64 + BoundSQL.size() + 16 * List.size());
    sql += "Insert Into ";
    sql += Table;
    sql += ' ';
    AppendValuesClause(sql, List, GroupwareDBDetails());
    return sql;
}

std::string BuildInsertOrUpdateSQL(std::string_view RowText, std::string& ID, std::string_view Table,
                                   std::string_view IDColumn, std::string_view ExtraText, bool ForceInsert,
                                   std::string_view WhereSuffix) {
    TDBParamList list, extra;
    const TDBDetails details = GroupwareDBDetails();
    std::string sql;
    if (ID.empty() || ForceInsert) {
        InsertParams(RowText, ID, IDColumn, ExtraText, list);
        sql.reserve(64 + RowText.size() + ExtraText.size());
        sql += "Insert Into ";
        sql += Table;
        sql += ' ';
        AppendValuesClause(sql, list, details);
        return sql;
    }
    ParseDBParams(RowText, list, /*ClearFirst=*/true, /*AllowKeyColumns=*/false, /*Untyped=*/false);
    ParseDBParams(ExtraText, extra, true, /*AllowKeyColumns=*/true, /*Untyped=*/false);
    MergeExtraParams(list, std::move(extra));
    if (list.empty()) return {};
    sql.reserve(64 + RowText.size() + ExtraText.size() + ID.size() + WhereSuffix.size());
    sql += "Update ";
    sql += Table;
    sql += " Set ";
    AppendSetClause(sql, list, details);
    sql += " Where ";
    sql += IDColumn;
    sql += " = '";
    sql += EscapeDBString(ID, details, /*KeepQuotes=*/false);
    sql += '\'';
    sql += WhereSuffix;
    return sql;
}

std::string AddToSetClause(std::string_view SQL, std::string_view Assignment) {
    if (!SameText(GetTokenCollapsed(SQL, 0, ' '), "update")) return std::string(SQL);
    const int32_t p = PosNoCase(" Set ", SQL);
    if (p == 0) return std::string(SQL);
    const size_t at = static_cast<size_t>(p - 1) + 5;
    std::string out;
    out.reserve(SQL.size() + Assignment.size() + 1);
    out.append(SQL.substr(0, at));
    out.append(Assignment);
    out += ',';
    out.append(SQL.substr(at));
    return out;
}

std::string GetMissingSelectColumns(std::string_view Columns, std::string_view SelectSQL) {
    if (Columns.empty()) return {};
    const std::string select = LowerCase(SelectSQL);
    const size_t first = select.find(' ');
    size_t last = select.find(" from ");
    if (last == std::string::npos) last = select.find("\nfrom ");
    std::string list;
    if (first != std::string::npos && last != std::string::npos && last >= first)
        list = select.substr(first, last - first + 1);
    list = ReplaceString(list, "%", ",%", ReplaceAllFlag);
    const std::vector<std::string_view> have = CommaItems(list);

    std::string out;
    for (const std::string_view column : CommaItems(Columns)) {
        const std::string lower = LowerCase(column);
        bool present = false;
        for (const std::string_view item : have)
            if (item == lower) {
                present = true;
                break;
            }
        if (present) continue;
        out += ", ";
        out += column;
    }
    return out;
}

std::string EscapeSQLString(std::string_view Value) {
    return EscapeDBString(Value, GroupwareDBDetails(), /*KeepQuotes=*/false);
}

std::string QuoteSQLString(std::string_view Value) {
    return "'" + EscapeSQLString(Value) + "'";
}

std::string MakeAndClause(std::string_view Condition, bool Bare) {
    if (Condition.empty()) return {};
    if (Bare) return "And " + std::string(Condition);
    return "And (" + std::string(Condition) + ")";
}

bool ResultIsEmpty(std::string_view Result) {
    if (Result.empty()) return true;
    const size_t lf = Result.find('\n');
    return lf != std::string_view::npos && lf + 1 == Result.size();
}

} // namespace corvane
