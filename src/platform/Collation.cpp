#include "platform/Collation.h"

#include <array>
#include <cstring>

namespace corvane {

namespace {

using namespace std::string_view_literals;

constexpr unsigned char LowerOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    switch (c) {
    case 0x8A: return 0x9A;  // S caron
    case 0x8C: return 0x9C;  // OE
    case 0x8E: return 0x9E;  // Z caron
    case 0x9F: return 0xFF;  // Y diaeresis
    default: return c;
    }
}

constexpr unsigned char UpperOf(unsigned char c) {
    if (c >= 'a' && c <= 'z') return c - 32;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
    switch (c) {
    case 0x9A: return 0x8A;
    case 0x9C: return 0x8C;
    case 0x9E: return 0x8E;
    case 0xFF: return 0x9F;
    default: return c;
    }
}

// One step of the order: either one primary weight shared by all its bytes
// (base letter first, then its accented forms in secondary order), or, with
// Each set, one primary weight per byte in the order given.
struct TGroup {
    std::string_view Bytes;
    bool Each;
};

// The order of the lower-case forms; upper-case letters take their lower
// case's weights with the case flag set. See Collation.h.
constexpr TGroup Order[] = {
    // Control codes and the undefined bytes.
    {"\x00\x01\x02\x03\x04\x05\x06\x07\x08\x0E\x0F\x10\x11\x12\x13\x14\x15\x16\x17"
     "\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F\x7F\x81\x8D\x8F\x90\x9D"sv, true},
    // White space.
    {"\x09\x0A\x0B\x0C\x0D\x20\xA0"sv, true},
    // Punctuation and symbols.
    {"\x27\x91\x92\x82\x2D\xAD\x96\x97\x21\xA1\x22\x93\x94\x84\xAB\xBB\x8B\x9B"
     "\x23\x25\x89\x26\x28\x29\x2A\x2C\x2E\x85\x2F\x3A\x3B\x3F\xBF\x40\x5B\x5C\x5D"
     "\x5E\x88\x5F\x60\xB4\xA8\xAF\xB8\x98\x7B\x7C\xA6\x7D\x7E\x86\x87\x95\xB7\xB6"
     "\xA7\xA9\xAE\x99\xB0\x2B\xB1\x3C\x3D\x3E\xD7\xF7\xAC\x24\xA2\xA3\xA4\xA5\x80"sv, true},
    // Digits, superscripts with their digit, then the fractions.
    {"0"sv, false}, {"1\xB9"sv, false}, {"2\xB2"sv, false}, {"3\xB3"sv, false},
    {"4"sv, false}, {"5"sv, false}, {"6"sv, false}, {"7"sv, false}, {"8"sv, false},
    {"9"sv, false}, {"\xBC\xBD\xBE"sv, true},
    // Letters.
    {"a\xE1\xE0\xE2\xE4\xE3\xE5\xAA"sv, false}, {"b"sv, false}, {"c\xE7"sv, false},
    {"d\xF0"sv, false}, {"e\xE9\xE8\xEA\xEB"sv, false}, {"f\x83"sv, false},
    {"g"sv, false}, {"h"sv, false}, {"i\xED\xEC\xEE\xEF"sv, false}, {"j"sv, false},
    {"k"sv, false}, {"l"sv, false}, {"m"sv, false}, {"n\xF1"sv, false},
    {"o\xF3\xF2\xF4\xF6\xF5\xF8\xBA"sv, false}, {"p"sv, false}, {"q"sv, false},
    {"r"sv, false}, {"s\x9A"sv, false}, {"t"sv, false}, {"u\xFA\xF9\xFB\xFC"sv, false},
    {"v"sv, false}, {"w"sv, false}, {"x"sv, false}, {"y\xFD\xFF"sv, false},
    {"z\x9E"sv, false}, {"\xFE\xB5"sv, true},
};

// Ligatures sort as their two letters, after every accented form of that pair.
struct TExpansion {
    unsigned char Byte, First, Second;
};
constexpr TExpansion Expansions[] = {{0xE6, 'a', 'e'}, {0x9C, 'o', 'e'}, {0xDF, 's', 's'}};
constexpr uint8_t LigatureFirst = 100, LigatureSecond = 101;

// A byte's collation elements (one, or two for a ligature).
struct TKey {
    uint8_t Count;
    uint16_t Primary[2];
    uint8_t Secondary[2];
    uint8_t Tertiary;  // 0 lower case or caseless, 1 upper case
};
using TTable = std::array<TKey, 256>;

constexpr TTable BuildTable() {
    TTable t{};
    bool seen[256] = {};
    uint16_t primary = 1;
    for (const auto& g : Order) {
        uint8_t secondary = 0;
        for (char ch : g.Bytes) {
            const auto b = static_cast<unsigned char>(ch);
            if (seen[b] || LowerOf(b) != b) throw "byte listed twice or upper case";
            seen[b] = true;
            t[b] = TKey{1, {primary, 0}, {secondary, 0}, 0};
            if (g.Each) ++primary;
            else ++secondary;
        }
        if (!g.Each) ++primary;
    }
    for (const auto& e : Expansions) {
        if (seen[e.Byte]) throw "ligature listed twice";
        seen[e.Byte] = true;
        t[e.Byte] = TKey{2, {t[e.First].Primary[0], t[e.Second].Primary[0]},
                         {LigatureFirst, LigatureSecond}, 0};
    }
    for (int b = 0; b < 256; ++b) {
        const unsigned char lower = LowerOf(static_cast<unsigned char>(b));
        if (lower == b) continue;
        if (seen[b] || !seen[lower]) throw "upper case without its lower case";
        seen[b] = true;
        t[b] = t[lower];
        t[b].Tertiary = 1;
    }
    for (bool s : seen)
        if (!s) throw "byte missing from the order";
    return t;
}

constexpr TTable Keys = BuildTable();

constexpr int Weight(const TKey& k, int sub, int level) {
    return level == 0 ? k.Primary[sub] : level == 1 ? k.Secondary[sub] : k.Tertiary;
}

// Compares the element sequences of a and b at one level; a shorter
// sequence that is a prefix of the other sorts first.
int32_t CompareLevel(std::string_view a, std::string_view b, int level) {
    size_t ia = 0, ib = 0;
    int sa = 0, sb = 0;
    for (;;) {
        const bool ea = ia >= a.size(), eb = ib >= b.size();
        if (ea || eb) return ea && eb ? 0 : (ea ? -1 : 1);
        const TKey& ka = Keys[static_cast<unsigned char>(a[ia])];
        const TKey& kb = Keys[static_cast<unsigned char>(b[ib])];
        const int wa = Weight(ka, sa, level), wb = Weight(kb, sb, level);
        if (wa != wb) return wa < wb ? -1 : 1;
        if (++sa >= ka.Count) sa = 0, ++ia;
        if (++sb >= kb.Count) sb = 0, ++ib;
    }
}

} // namespace

int32_t AnsiCompareText(std::string_view a, std::string_view b) {
    if (int32_t r = CompareLevel(a, b, 0)) return r;
    return CompareLevel(a, b, 1);
}

int32_t AnsiCompareStr(std::string_view a, std::string_view b) {
    if (int32_t r = AnsiCompareText(a, b)) return r;
    return CompareLevel(a, b, 2);
}

bool AnsiSameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && AnsiCompareText(a, b) == 0;
}

bool AnsiSameStr(std::string_view a, std::string_view b) { return a == b; }

namespace {

// Every byte's lower case at hand: domain and path keys are lowered on
// every look-up, and the case rules themselves are a chain of tests.
constexpr std::array<unsigned char, 256> LowerTable = [] {
    std::array<unsigned char, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = LowerOf(static_cast<unsigned char>(b));
    return t;
}();

} // namespace

char AnsiLowerChar(char c) { return static_cast<char>(LowerTable[static_cast<unsigned char>(c)]); }
char AnsiUpperChar(char c) { return static_cast<char>(UpperOf(static_cast<unsigned char>(c))); }

namespace {

// The table lowers A-Z alone among the ASCII bytes, as the word-wise
// lowering below does.
constexpr bool AsciiLowersAsLetters() {
    for (int b = 0; b < 0x80; ++b)
        if (LowerTable[b] != (b >= 'A' && b <= 'Z' ? b + 32 : b)) return false;
    return true;
}
static_assert(AsciiLowersAsLetters());

// Lowers Data in place: eight bytes at a time where all are ASCII, the
// table a byte elsewhere. A last part word is lowered as the whole last
// word, over bytes already lowered: lowering them again keeps them.
void LowerInPlace(char* Data, size_t Size) {
    const auto table = [Data](size_t From, size_t To) {
        for (size_t j = From; j < To; ++j)
            Data[j] = static_cast<char>(LowerTable[static_cast<unsigned char>(Data[j])]);
    };
    if (Size < 8) return table(0, Size);
    const auto word = [Data, &table](size_t At, size_t From) {
        uint64_t w;
        std::memcpy(&w, Data + At, 8);
        if (w & AsciiHighBits) return table(From, At + 8);
        w = LowerAsciiWord(w);
        std::memcpy(Data + At, &w, 8);
    };
    size_t i = 0;
    for (; i + 8 < Size; i += 8) word(i, i);
    word(Size - 8, i);
}

} // namespace

std::string AnsiLowerCase(std::string_view s) {
    std::string r(s);
    LowerInPlace(r.data(), r.size());
    return r;
}

void AssignAnsiLowerCase(std::string& Out, std::string_view s) {
    Out.assign(s);
    LowerInPlace(Out.data(), Out.size());
}

void LowerAsciiInPlace(char* Data, size_t Size) {
    if (Size < 8) {
        for (size_t i = 0; i < Size; ++i)
            if (Data[i] >= 'A' && Data[i] <= 'Z') Data[i] = static_cast<char>(Data[i] + 32);
        return;
    }
    // The last word overlaps the one before where the size is no multiple
    // of eight: bytes lowered twice stay lowered.
    const auto word = [Data](size_t At) {
        uint64_t w;
        std::memcpy(&w, Data + At, 8);
        w = LowerAsciiWord(w);
        std::memcpy(Data + At, &w, 8);
    };
    for (size_t i = 0; i + 8 < Size; i += 8) word(i);
    word(Size - 8);
}

std::string AnsiUpperCase(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = AnsiUpperChar(c);
    return r;
}

} // namespace corvane
