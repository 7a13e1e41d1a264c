#include "lib/XMLUnit.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <cstring>
#include <iterator>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <sanitizer/asan_interface.h>

#include "lib/CharsetUnit.h"
#include "lib/NumberUnit.h"
#include "lib/SystemFiles.h"

namespace corvane {

namespace {

// Node memory. Every node and every array of a node is preceded by the
// block it lives in, or nullptr for one of its own on the heap. A block
// holds the nodes and arrays of one parse or copy, handed out in order
// (cheap to make, close together in memory). Live starts at BlockHold;
// its maker subtracts what it did not hand out when it moves on, every
// free subtracts 1, and the block is released at 0. Blocks grow with the
// tree; large ones take whole pages made present at once, since a fault
// per page costs more than filling the page.
struct TNodeBlock {
    std::atomic<size_t> Live;
    size_t PageBytes;  // 0 for a block from the heap
};

constexpr size_t SlotHeader = sizeof(TNodeBlock*);
static_assert(alignof(TXMLObject) <= SlotHeader && alignof(TNodeBlock) <= SlotHeader);
static_assert(sizeof(TNodeBlock) % SlotHeader == 0);
constexpr size_t BlockHold = static_cast<size_t>(-1) / 2;
constexpr size_t FirstBlockBytes = 1024;               // small trees stay small
constexpr size_t MaxBlockBytes = size_t{2} << 20;      // one huge page
constexpr size_t MaxBlockRequest = 8 * 1024;           // larger arrays come from the heap

void ReleaseBlockSlots(TNodeBlock* block, size_t count) noexcept {
    if (block->Live.fetch_sub(count, std::memory_order_acq_rel) != count) return;
    if (block->PageBytes != 0) FreeMemoryPages(block, block->PageBytes);
    else std::free(block);
}

void* HeapSlot(size_t bytes) {
    void* mem = std::malloc(SlotHeader + bytes);
    if (!mem) throw std::bad_alloc();
    *static_cast<TNodeBlock**>(mem) = nullptr;
    return static_cast<char*>(mem) + SlotHeader;
}

// bytes: the size the slot was taken with. A freed slot of a block that
// lives on is made unreadable to the address checker, header included, so
// a use after free or a second free is reported as the heap's would be.
void FreeSlot(void* p, size_t bytes) noexcept {
    if (!p) return;
    char* slot = static_cast<char*>(p) - SlotHeader;
    TNodeBlock* block = *reinterpret_cast<TNodeBlock**>(slot);
    if (!block) {
        std::free(slot);
        return;
    }
    ASAN_POISON_MEMORY_REGION(slot, SlotHeader + ((bytes + SlotHeader - 1) & ~(SlotHeader - 1)));
    ReleaseBlockSlots(block, 1);
}

class TNodeMaker;
// The maker of the parse or copy running on this thread, if any.
thread_local TNodeMaker* CurrentMaker = nullptr;

// Hands out nodes and arrays from blocks of growing size. Not thread-safe:
// one per parse or copy, current on its thread while it lives. What it
// hands out outlives it.
class TNodeMaker {
public:
    TNodeMaker() : FOuter(CurrentMaker) { CurrentMaker = this; }
    TNodeMaker(const TNodeMaker&) = delete;
    TNodeMaker& operator=(const TNodeMaker&) = delete;
    ~TNodeMaker() {
        CurrentMaker = FOuter;
        if (FBlock) ReleaseBlockSlots(FBlock, BlockHold - FHanded);
    }

    std::unique_ptr<TXMLObject> New() {
        static_assert(std::is_nothrow_default_constructible_v<TXMLObject>);
        return std::unique_ptr<TXMLObject>(::new (Take(sizeof(TXMLObject))) TXMLObject());
    }

    void* Take(size_t bytes) {
        bytes = (bytes + SlotHeader - 1) & ~(SlotHeader - 1);
        if (bytes > MaxBlockRequest) return HeapSlot(bytes);
        const size_t need = SlotHeader + bytes;
        if (need > FLeft) NextBlock(need);
        char* slot = FNext;
        FNext += need;
        FLeft -= need;
        ++FHanded;
        *reinterpret_cast<TNodeBlock**>(slot) = FBlock;
        return slot + SlotHeader;
    }

private:
    TNodeMaker* FOuter;
    TNodeBlock* FBlock = nullptr;
    char* FNext = nullptr;
    size_t FLeft = 0;
    size_t FSize = 0;
    size_t FHanded = 0;

    // FSize is the whole block's size, its header included.
    void NextBlock(size_t need) {
        size_t size = FSize == 0 ? FirstBlockBytes : std::min(FSize * 2, MaxBlockBytes);
        size = std::max(size, sizeof(TNodeBlock) + need);
        void* mem = size == MaxBlockBytes ? AllocMemoryPages(size) : nullptr;
        const size_t pageBytes = mem ? size : 0;
        if (!mem) mem = std::malloc(size);
        if (!mem) throw std::bad_alloc();
        if (FBlock) ReleaseBlockSlots(FBlock, BlockHold - FHanded);
        FBlock = ::new (mem) TNodeBlock{{BlockHold}, pageBytes};
        FNext = static_cast<char*>(mem) + sizeof(TNodeBlock);
        FSize = size;
        FLeft = size - sizeof(TNodeBlock);
        FHanded = 0;
    }
};

} // namespace

void* AllocXMLArray(size_t bytes) {
    if (CurrentMaker) return CurrentMaker->Take(bytes);
    return HeapSlot(bytes);
}

void FreeXMLArray(void* p, size_t bytes) noexcept { FreeSlot(p, bytes); }

void* TXMLObject::operator new(size_t size) { return HeapSlot(size); }

// Only nodes of exactly this class are placed in blocks.
void TXMLObject::operator delete(void* p) noexcept { FreeSlot(p, sizeof(TXMLObject)); }

namespace {


// Classes of a byte for the parser's scans, one table lookup each.
enum : uint8_t {
    bcBlank = 1,      // TAB, LF, CR, blank
    bcPlainName = 2,  // attribute or element name in a plain tag: all but blanks,
                      // "=", ">", "/", quotes and "<"
    bcTagName = 4,    // element name as the parser reads it: "-", ".", ":", "_",
                      // digits, ASCII letters, and bytes of 128 and more
};

constexpr std::array<uint8_t, 256> MakeByteClasses() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        uint8_t k = 0;
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (blank) k |= bcBlank;
        if (!blank && c != '=' && c != '>' && c != '/' && c != '"' && c != '\'' && c != '<')
            k |= bcPlainName;
        // Bytes of 128 and more are taken too, so that UTF-8 names stay whole.
        if (c == '-' || c == '.' || c == ':' || c == '_' || (c >= '0' && c <= '9') ||
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80)
            k |= bcTagName;
        t[c] = k;
    }
    return t;
}
constexpr std::array<uint8_t, 256> ByteClasses = MakeByteClasses();

inline bool HasClass(char c, uint8_t k) {
    return (ByteClasses[static_cast<unsigned char>(c)] & k) != 0;
}

// Position of the first byte c in s[from, n), or n. Most searches of the
// parser end within a few bytes, where a call of memchr costs more than
// the search itself.
inline size_t FindByte(const char* s, size_t from, size_t n, char c) {
#ifdef __SSE2__
    const __m128i needle = _mm_set1_epi8(c);
    while (from + 16 <= n) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from));
        const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, needle));
        if (mask != 0) return from + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        from += 16;
    }
    for (; from < n; ++from)
        if (s[from] == c) return from;
    return n;
#else
    const void* p = std::memchr(s + from, c, n - from);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - s) : n;
#endif
}

// Position of the first byte in s[from, n) that is not TAB, LF, CR or blank,
// or n. Indentation between tags is skipped 16 bytes at a time.
inline size_t SkipBlanks(const char* s, size_t from, size_t n) {
#ifdef __SSE2__
    while (from + 16 <= n) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from));
        const __m128i blank =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(' ')),
                                      _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\t'))),
                         _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n')),
                                      _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\r'))));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(blank)) ^ 0xFFFFu;
        if (mask != 0) return from + static_cast<size_t>(__builtin_ctz(mask));
        from += 16;
    }
#endif
    while (from < n && HasClass(s[from], bcBlank)) ++from;
    return from;
}

bool NameMatches(const TXMLObject& node, std::string_view TagName) {
    if (node.XMLTagName == TagName) return true;
    if (!node.XMLNSTag) return false;
    const size_t colon = node.XMLTagName.find(':');
    return colon != std::string::npos &&
           std::string_view(node.XMLTagName).substr(colon + 1) == TagName;
}

// A parsed "[child][@attr]=value" condition.
struct TXPathCond {
    bool Present = false;
    std::string ChildName;
    std::string AttrName;
    std::string Value;
};

TXPathCond ParseCond(std::string_view cond) {
    TXPathCond c;
    if (cond.empty()) return c;
    c.Present = true;
    const size_t eq = cond.find('=');
    std::string_view namePart = cond.substr(0, eq);
    if (eq != std::string_view::npos) {
        for (const char ch : Trim(cond.substr(eq + 1)))
            if (ch != '"') c.Value += ch;
    }
    const size_t at = namePart.find('@');
    if (at != std::string_view::npos) {
        c.AttrName = Trim(namePart.substr(at + 1));
        namePart = namePart.substr(0, at);
    }
    c.ChildName = Trim(namePart);
    return c;
}

bool MeetsCond(const TXMLObject& child, const TXPathCond& c) {
    const TXMLObject* tested = &child;
    if (!c.ChildName.empty()) {
        tested = child.Child(c.ChildName);
        if (!tested) return false;
    }
    if (c.AttrName.empty()) return tested->XMLValue == c.Value;
    return tested->Attribute(c.AttrName, xetXML, false) == c.Value;
}

void AppendIndent(std::string& out, int32_t level) {
    if (level > 1) out.append(static_cast<size_t>(2) * (level - 1), ' ');
}

// Character data inside a section; "]]>" in the data is split over two.
void AppendCData(std::string& out, std::string_view data) {
    out += "<![CDATA[";
    size_t from = 0;
    for (size_t p; (p = data.find("]]>", from)) != std::string_view::npos; from = p + 2) {
        out.append(data.substr(from, p + 2 - from));
        out += "]]><![CDATA[";
    }
    out.append(data.substr(from));
    out += "]]>";
}

void AppendAttribute(std::string& out, const TXMLAttribute& a) {
    out += ' ';
    out += a.Item;
    const std::string& v = a.Value;
    if (v.find('"') == std::string::npos) {
        out += "=\"";
        out += v;
        out += '"';
    } else if (v.find('\'') == std::string::npos) {
        out += "='";
        out += v;
        out += '\'';
    } else {
        out += "=\"";
        for (const char c : v) {
            if (c == '"') out += "&quot;";
            else out += c;
        }
        out += '"';
    }
}

// Frees a subtree level by level, so that deep trees do not recurse.
void FreeChildren(TXMLChildren& kids) {
    if (kids.empty()) return;
    TXMLChildren work = std::move(kids);
    kids.clear();
    while (!work.empty()) {
        std::unique_ptr<TXMLObject> n = std::move(work.back());
        work.pop_back();
        for (auto& c : n->Children) work.push_back(std::move(c));
        n->Children.clear();
    }
}

// Nesting of the frees running on this thread. Up to a bound children are
// freed by plain recursion (no work list); deeper levels go level by level.
thread_local int32_t FreeDepth = 0;
constexpr int32_t MaxFreeDepth = 256;

void ReleaseChildren(TXMLChildren& kids) {
    if (kids.empty()) return;
    if (FreeDepth >= MaxFreeDepth) {
        FreeChildren(kids);
        return;
    }
    ++FreeDepth;
    kids.clear();
    --FreeDepth;
}

void CopyFields(TXMLObject& dst, const TXMLObject& src) {
    dst.Attributes = src.Attributes;
    dst.XMLValue = src.XMLValue;
    dst.XMLTagName = src.XMLTagName;
    dst.XMLNSTag = src.XMLNSTag;
    dst.XMLType = src.XMLType;
    dst.XMLDataType = src.XMLDataType;
}

bool NodeIsValid(const TXMLObject& n) {
    if (n.XMLTagName.empty()) return true;
    if (n.XMLType != xtXMLDeclaration && !IsValidXMLName(n.XMLTagName)) return false;
    for (const auto& a : n.Attributes)
        if (a.Value.empty() || !IsValidXMLName(a.Item)) return false;
    return true;
}

// The parser. Open elements live on an explicit stack; the text gathered for
// the innermost one runs from TextStart to the next "<".
class TXMLParser {
public:
    TXMLParser(TXMLObject& root, std::string_view text, bool keepDecl)
        : FRoot(root), FText(text), FKeepDecl(keepDecl) {
        // Room for a usual document at once, not grown from one entry.
        FOpen.reserve(16);
        FPending.reserve(16);
    }

    // True when the text was read to its end with every element closed by
    // its own end tag.
    bool Run();

private:
    TXMLObject& FRoot;
    std::string_view FText;
    std::string FConverted;  // the text after a conversion to UTF-8
    bool FKeepDecl;
    bool FConvertedOnce = false;
    bool FFaulty = false;  // truncated construct or mismatched end tag
    // Open elements, innermost last, each with the index in FPending where
    // its children start. Children wait there until their parent closes,
    // which then allocates its array once at its final size.
    struct TOpen {
        TXMLObject* Node;
        size_t First;
    };
    std::vector<TOpen> FOpen;
    std::vector<std::unique_ptr<TXMLObject>> FPending;
    TNodeMaker FNodes;

    bool HasChildren(const TOpen& open) const {
        return FPending.size() > open.First || !open.Node->Children.empty();
    }
    void CloseInnermost();

    void GatherText(TXMLObject& node, std::string_view text, bool cdata);
    void FlushText(TXMLObject& node);
    // Byte ranges of one attribute's name and value in the text.
    struct TSpan {
        size_t Name, NameLen, Value, ValueLen;
    };
    std::vector<TSpan> FSpans;  // attributes of the tag being read

    size_t FindTagEnd(size_t lt) const;
    bool ScanPlainTag(size_t lt, size_t& gt, size_t& nameLen);
    void ReadAttributes(size_t lt, size_t gt);
    void AddAttributes(TXMLObject& node) const;
};

// Text read for a node is appended to what it already gathered (text around
// a comment stays together). A node holding character data keeps it raw, so
// escaped text joining it is decoded first.
void TXMLParser::GatherText(TXMLObject& node, std::string_view text, bool cdata) {
    if (text.empty()) return;
    if (cdata) {
        if (node.XMLDataType != xdtCDATA) {
            if (!node.XMLValue.empty()) node.XMLValue = DecodeXMLText(node.XMLValue);
            node.XMLDataType = xdtCDATA;
        }
        node.XMLValue.append(text);
        return;
    }
    if (node.XMLDataType == xdtCDATA) {
        if (node.XMLValue.empty()) {
            node.XMLDataType = xdtPCDATA;
            node.XMLValue.assign(text);
        } else {
            node.XMLValue += DecodeXMLText(text);
        }
        return;
    }
    node.XMLValue.append(text);
}

// Gathered text of the innermost open node, which has children, moves into
// a tag-less child.
void TXMLParser::FlushText(TXMLObject& node) {
    if (node.XMLValue.empty()) return;
    auto text = FNodes.New();
    text->XMLValue = std::move(node.XMLValue);
    text->XMLDataType = node.XMLDataType;
    node.XMLValue.clear();
    node.XMLDataType = xdtPCDATA;
    FPending.push_back(std::move(text));
}

void TXMLParser::CloseInnermost() {
    const TOpen open = FOpen.back();
    FOpen.pop_back();
    if (FPending.size() == open.First) return;
    TXMLChildren& kids = open.Node->Children;
    kids.reserve(kids.size() + (FPending.size() - open.First));
    for (size_t i = open.First; i < FPending.size(); ++i) kids.push_back(std::move(FPending[i]));
    FPending.resize(open.First);
}

// The ">" that ends the tag at lt, skipping quoted attribute values (a ">"
// is legal inside them). A quote without its closing partner is not skipped.
size_t TXMLParser::FindTagEnd(size_t lt) const {
    const char* s = FText.data();
    const size_t n = FText.size();
    char prev = 0;  // last byte that was not a blank
    for (size_t i = lt + 1; i < n; ++i) {
        const char c = s[i];
        if (c == '>') return i;
        if ((c == '"' || c == '\'') && prev == '=') {
            const void* q = std::memchr(s + i + 1, c, n - i - 1);
            if (!q) {
                const void* gt = std::memchr(s + i + 1, '>', n - i - 1);
                return gt ? static_cast<const char*>(gt) - s : std::string_view::npos;
            }
            i = static_cast<const char*>(q) - s;
            prev = c;
            continue;
        }
        if (!IsXMLBlank(c)) prev = c;
    }
    return std::string_view::npos;
}

// Reads a tag of the plain form: name, then blank-separated name="value"
// pairs (either quote), then ">" or "/>". For such a tag the end found by
// FindTagEnd and the attributes found by ReadAttributes are exactly these,
// so both come from one pass. nameLen receives the length of the element
// name the parser reads from it. False for any other form (nothing is kept).
bool TXMLParser::ScanPlainTag(size_t lt, size_t& gt, size_t& nameLen) {
    const char* s = FText.data();
    const size_t n = FText.size();
    FSpans.clear();
    size_t i = lt + 1;
    while (i < n && HasClass(s[i], bcTagName)) ++i;
    nameLen = i - lt - 1;
    while (i < n && HasClass(s[i], bcPlainName)) ++i;
    if (i == lt + 1) return false;
    for (;;) {
        while (i < n && HasClass(s[i], bcBlank)) ++i;
        if (i >= n) return false;
        if (s[i] == '>') {
            gt = i;
            return true;
        }
        if (s[i] == '/') {
            if (i + 1 < n && s[i + 1] == '>') {
                gt = i + 1;
                return true;
            }
            return false;
        }
        if (!HasClass(s[i - 1], bcBlank)) return false;  // attributes are separated by blanks
        const size_t name = i;
        while (i < n && HasClass(s[i], bcPlainName)) ++i;
        if (i == name || i >= n) return false;
        const size_t attrLen = i - name;
        while (i < n && HasClass(s[i], bcBlank)) ++i;
        if (i >= n || s[i] != '=') return false;
        ++i;
        while (i < n && HasClass(s[i], bcBlank)) ++i;
        if (i >= n || (s[i] != '"' && s[i] != '\'')) return false;
        const size_t close = FindByte(s, i + 1, n, s[i]);
        if (close == n) return false;
        if (close > i + 1) {
            TSpan& sp = FSpans.emplace_back();
            sp.Name = name;
            sp.NameLen = attrLen;
            sp.Value = i + 1;
            sp.ValueLen = close - i - 1;
        }
        i = close + 1;
    }
}

// The attribute reader of ParseTagAttributes over the tag [lt, gt], values
// kept raw, attributes with an empty value left out.
void TXMLParser::ReadAttributes(size_t lt, size_t gt) {
    const char* s = FText.data();
    FSpans.clear();
    int state = 1;
    size_t nameStart = 0, nameEnd = 0;
    for (size_t i = lt + 1; i <= gt; ++i) {
        const char c = s[i];
        switch (state) {
        case 1:
            if (IsXMLBlank(c)) state = 2;
            else if (c == '/' || c == '>') i = gt;
            break;
        case 2:
            if (c == '/' || c == '>') {
                i = gt;
                break;
            }
            state = 3;
            nameStart = i;
            break;
        case 3:
            if (c == '=') {
                state = 4;
                nameEnd = i;
            }
            break;
        case 4:
            if (c == '"' || c == '\'') {
                // The value runs to the same quote; none before the tag end
                // leaves the attribute out.
                const void* q = std::memchr(s + i + 1, c, gt - i);
                if (!q) {
                    i = gt;
                    break;
                }
                const size_t end = static_cast<const char*>(q) - s;
                if (end > i + 1) {
                    while (nameStart < nameEnd && static_cast<unsigned char>(s[nameStart]) <= 32)
                        ++nameStart;
                    while (nameEnd > nameStart && static_cast<unsigned char>(s[nameEnd - 1]) <= 32)
                        --nameEnd;
                    FSpans.push_back({nameStart, nameEnd - nameStart, i + 1, end - i - 1});
                }
                i = end;
                state = 2;
            }
            break;
        }
    }
}

// The gathered attributes, the array allocated once at its final size.
void TXMLParser::AddAttributes(TXMLObject& node) const {
    if (FSpans.empty()) return;
    const char* s = FText.data();
    node.Attributes.reserve(node.Attributes.size() + FSpans.size());
    for (const TSpan& sp : FSpans)
        node.Attributes.emplace_back(std::string_view(s + sp.Name, sp.NameLen),
                                     std::string_view(s + sp.Value, sp.ValueLen));
}

bool TXMLParser::Run() {
    FOpen.push_back({&FRoot, 0});
    size_t pos = 0, textStart = 0;
    bool stray = false;
    while (pos < FText.size()) {
        const char* s = FText.data();
        const size_t n = FText.size();
        // The text up to the next "<"; most runs between tags are blanks only.
        size_t lt = SkipBlanks(s, pos, n);
        if (lt == n) break;
        TXMLObject* cur = FOpen.back().Node;
        if (s[lt] != '<') {
            lt = FindByte(s, lt + 1, n, '<');
            if (lt == n) break;
            GatherText(*cur, FText.substr(textStart, lt - textStart), false);
        }
        // Character data section.
        if (n - lt >= 10 && s[lt + 1] == '!' && FText.compare(lt, 9, "<![CDATA[") == 0) {
            const size_t end = FText.find("]]>", lt + 9);
            if (end != std::string_view::npos) {
                GatherText(*cur, FText.substr(lt + 9, end - lt - 9), true);
                pos = textStart = end + 3;
                continue;
            }
            FFaulty = true;  // unterminated: read as a tag
        }
        size_t gt = 0, nameLen = 0;
        const bool plain = lt + 1 < n && s[lt + 1] != '/' && s[lt + 1] != '!' &&
                           ScanPlainTag(lt, gt, nameLen);
        size_t endName = std::string_view::npos;  // end of the name of a plain end tag
        const std::string_view openName = cur->XMLTagName;
        if (!plain && lt + 1 < n && s[lt + 1] == '/' && FOpen.size() > 1 && n - lt - 2 > openName.size() &&
            s[lt + 2 + openName.size()] == '>' && FText.compare(lt + 2, openName.size(), openName) == 0) {
            // "</name>" of the innermost element, as nearly every end tag is:
            // compared at once. Its name was read with the class the scan
            // below reads, so that scan would stop at the same ">".
            gt = endName = lt + 2 + openName.size();
        } else if (!plain && lt + 1 < n && s[lt + 1] == '/') {
            // "</name>", blanks allowed before ">": its end is the first ">".
            size_t i = lt + 2;
            while (i < n && HasClass(s[i], bcTagName)) ++i;
            const size_t nameEnd = i;
            while (i < n && HasClass(s[i], bcBlank)) ++i;
            if (i < n && s[i] == '>') {
                gt = i;
                endName = nameEnd;
            } else {
                gt = FindTagEnd(lt);
            }
        } else if (!plain && lt + 1 < n && s[lt + 1] == '!') {
            // Comments and declarations such as a document type have no
            // attributes: their end is the first ">", so a lone quote in
            // them cannot hide the tags that follow.
            gt = FindByte(s, lt + 1, n, '>');
            if (gt == n) gt = std::string_view::npos;
        } else if (!plain) {
            gt = FindTagEnd(lt);
        }
        if (gt == std::string_view::npos) {
            FFaulty = true;  // truncated tag ends every open element
            break;
        }
        pos = textStart = gt + 1;
        if (s[lt + 1] == '/') {
            std::string_view name = FText.substr(lt + 2, gt - lt - 2);
            if (endName != std::string_view::npos) name = FText.substr(lt + 2, endName - lt - 2);
            while (!name.empty() && IsXMLBlank(name.back())) name.remove_suffix(1);
            if (FOpen.size() == 1) {
                stray = true;  // an end tag at the top ends the parse
                break;
            }
            if (name != cur->XMLTagName) FFaulty = true;
            if (HasChildren(FOpen.back())) FlushText(*cur);
            CloseInnermost();
            continue;
        }
        std::string_view content = FText.substr(lt + 1, gt - lt - 1);
        if (content.size() > 2 && content.compare(0, 3, "!--") == 0) {
            if (content.size() > 4 && content.compare(content.size() - 2, 2, "--") == 0) continue;
            const size_t close = FText.find("-->", gt);
            if (close != std::string_view::npos) {
                pos = textStart = close + 3;
                continue;
            }
            FFaulty = true;  // unterminated comment
        }
        bool decl = false;
        if (content.size() > 2 && content.front() == '?' && content.back() == '?') {
            decl = true;
            content = content.substr(1, content.size() - 2);
        }
        if (!plain || decl) {
            nameLen = 0;
            while (nameLen < content.size() && HasClass(content[nameLen], bcTagName)) ++nameLen;
        }
        if (nameLen == 0) continue;
        auto node = FNodes.New();
        node->XMLTagName.append(content.data(), nameLen);
        node->XMLNSTag = std::find(content.data(), content.data() + nameLen, ':') !=
                         content.data() + nameLen;
        bool closed = s[gt - 1] == '/';
        const bool keep = !decl || (FKeepDecl && FOpen.size() == 1);
        if (decl) {
            node->XMLType = xtXMLDeclaration;
            closed = true;
        }
        if (!plain) ReadAttributes(lt, gt);
        AddAttributes(*node);
        if (decl) {
            if (std::string* enc = node->GetAttribute("encoding")) {
                const std::string charset = LowerCase(DecodeXMLText(*enc));
                if (charset != "utf-8" && FConvertedOnce) {
                    // Once the text is UTF-8, a later declaration naming another
                    // charset says UTF-8 too: read back, it would convert again.
                    if (!FConverted.empty()) *enc = "UTF-8";
                } else if (charset != "utf-8") {
                    FConvertedOnce = true;
                    const std::string rest(FText.substr(gt + 1));
                    std::string converted = IconvConvert(charset, "utf-8//ignore", rest);
                    if (converted != rest) {
                        // The tree now holds UTF-8: a kept declaration says so.
                        *enc = "UTF-8";
                        converted.insert(0, FText.substr(0, gt + 1));
                        FConverted = std::move(converted);
                        FText = FConverted;
                    }
                }
            }
        }
        if (!keep) continue;
        if (!cur->XMLValue.empty()) FlushText(*cur);
        TXMLObject* raw = node.get();
        FPending.push_back(std::move(node));
        if (!closed) FOpen.push_back({raw, FPending.size()});
    }
    // The text ended (or a stray end tag ended it): every open element ends.
    const bool allClosed = FOpen.size() == 1;
    while (!FOpen.empty()) {
        if (HasChildren(FOpen.back())) FlushText(*FOpen.back().Node);
        CloseInnermost();
    }
    return allClosed && !stray && !FFaulty;
}

} // namespace

TXMLObject::TXMLObject(const TXMLObject& XML) : TObject() {
    CopyFields(*this, XML);
    FComplete = XML.FComplete;
    TNodeMaker nodes;
    std::vector<std::pair<const TXMLObject*, TXMLObject*>> work{{&XML, this}};
    while (!work.empty()) {
        auto [src, dst] = work.back();
        work.pop_back();
        dst->Children.reserve(src->Children.size());
        for (const auto& c : src->Children) {
            auto copy = nodes.New();
            CopyFields(*copy, *c);
            work.emplace_back(c.get(), copy.get());
            dst->Children.push_back(std::move(copy));
        }
    }
}

TXMLObject::~TXMLObject() { ReleaseChildren(Children); }

void TXMLObject::Reset() {
    ReleaseChildren(Children);
    Attributes.clear();
    XMLValue.clear();
    XMLTagName.clear();
}

TXMLObject* TXMLObject::AddChild(std::string_view TagName, std::string_view Value,
                                 TXMLEncodeType Encode, TXMLDataType ValueDataType) {
    auto child = std::make_unique<TXMLObject>();
    child->XMLTagName = TagName;
    child->XMLNSTag = TagName.find(':') != std::string_view::npos;
    child->XMLDataType = ValueDataType;
    if (!Value.empty()) child->SetValue(Value, Encode, ValueDataType);
    return AddChild(std::move(child));
}

TXMLObject* TXMLObject::AddChild(std::string_view TagName, const char* Value,
                                 TXMLEncodeType Encode, TXMLDataType ValueDataType) {
    return AddChild(TagName, std::string_view(Value ? Value : ""), Encode, ValueDataType);
}

TXMLObject* TXMLObject::AddChild(std::string_view TagName, int32_t Value) {
    return AddChild(TagName, std::string_view(std::to_string(Value)), xetXML, xdtPCDATA);
}

TXMLObject* TXMLObject::AddChild(std::string_view TagName, bool Value) {
    return AddChild(TagName, std::string_view(Value ? "1" : "0"), xetXML, xdtPCDATA);
}

TXMLObject* TXMLObject::AddChild(std::unique_ptr<TXMLObject> Value) {
    TXMLObject* raw = Value.get();
    if (raw) Children.push_back(std::move(Value));
    return raw;
}

TXMLObject* TXMLObject::AddChildIfNotEmpty(std::string_view TagName, std::string_view Value,
                                           TXMLEncodeType Encode) {
    if (Value.empty()) return nullptr;
    return AddChild(TagName, Value, Encode, xdtPCDATA);
}

void TXMLObject::AddChilds(std::string_view TagName, std::string_view Value,
                           TXMLEncodeType Encode, TXMLDataType ValueDataType) {
    size_t from = 0;
    while (from <= Value.size()) {
        size_t sep = Value.find(";;", from);
        if (sep == std::string_view::npos) sep = Value.size();
        const std::string item = Trim(Value.substr(from, sep - from));
        if (!item.empty()) AddChild(TagName, std::string_view(item), Encode, ValueDataType);
        from = sep + 2;
    }
}

TXMLObject* TXMLObject::SetChild(std::string_view TagName, std::string_view Value,
                                 TXMLEncodeType Encode, TXMLDataType ValueDataType) {
    TXMLObject* child = Child(TagName);
    if (!child) child = AddChild(std::make_unique<TXMLObject>());
    child->XMLTagName = TagName;
    child->XMLNSTag = TagName.find(':') != std::string_view::npos;
    child->SetValue(Value, Encode, ValueDataType);
    return child;
}

void TXMLObject::SetValue(std::string_view Value, TXMLEncodeType Encode,
                          TXMLDataType ValueDataType) {
    XMLDataType = ValueDataType;
    if (ValueDataType == xdtCDATA) XMLValue = Value;
    else XMLValue = EncodeXMLText(Value, Encode);
}

std::string TXMLObject::Value(TXMLEncodeType Decode) const {
    if (XMLDataType == xdtCDATA) return XMLValue;
    return DecodeXMLText(XMLValue, Decode);
}

int32_t TXMLObject::AsInteger() const { return StrToNum(Value(xetXML)); }

bool TXMLObject::AsBoolean() const { return AsInteger() != 0; }

void TXMLObject::AddAttribute(std::string_view Attribute, std::string_view Value,
                              TXMLEncodeType Encode, bool Find, bool CaseInsensitive) {
    if (Value.empty() && !Find) return;
    size_t index = Attributes.size();
    if (Find) {
        for (size_t i = 0; i < Attributes.size(); ++i)
            if (CaseInsensitive ? SameText(Attributes[i].Item, Attribute)
                                : Attributes[i].Item == Attribute) {
                index = i;
                break;
            }
    }
    const bool found = index < Attributes.size();
    if (!Value.empty() || !found) {
        if (!found) Attributes.push_back({std::string(Attribute), {}});
        Attributes[index].Value = EncodeXMLText(Value, Encode);
        return;
    }
    // Empty value, attribute found: the last attribute takes its place.
    if (index + 1 != Attributes.size()) Attributes[index] = std::move(Attributes.back());
    Attributes.pop_back();
}

std::string* TXMLObject::GetAttribute(std::string_view Attribute, bool CaseInsensitive) {
    for (auto& a : Attributes)
        if (CaseInsensitive ? SameText(a.Item, Attribute) : a.Item == Attribute) return &a.Value;
    return nullptr;
}

const std::string* TXMLObject::GetAttribute(std::string_view Attribute,
                                            bool CaseInsensitive) const {
    return const_cast<TXMLObject*>(this)->GetAttribute(Attribute, CaseInsensitive);
}

std::string TXMLObject::Attribute(std::string_view Attribute, TXMLEncodeType Decode,
                                  bool CaseInsensitive) const {
    const std::string* v = GetAttribute(Attribute, CaseInsensitive);
    return v ? DecodeXMLText(*v, Decode) : std::string();
}

TXMLObject* TXMLObject::Child(std::string_view TagName, std::string_view XPathCond) const {
    const TXPathCond cond = ParseCond(XPathCond);
    for (const auto& c : Children)
        if (NameMatches(*c, TagName) && (!cond.Present || MeetsCond(*c, cond))) return c.get();
    return nullptr;
}

std::string TXMLObject::ChildValue(std::string_view TagName, TXMLEncodeType Decode,
                                   std::string_view Default, bool DefaultIfEmpty) const {
    return ChildValueOf(this, TagName, Decode, Default, DefaultIfEmpty);
}

std::string TXMLObject::ChildValueOf(const TXMLObject* XML, std::string_view TagName,
                                     TXMLEncodeType Decode, std::string_view Default,
                                     bool DefaultIfEmpty) {
    const TXMLObject* child = XML ? XML->Child(TagName) : nullptr;
    if (!child) return std::string(Default);
    std::string v = child->Value(Decode);
    if (DefaultIfEmpty && v.empty()) return std::string(Default);
    return v;
}

std::string TXMLObject::XPath(std::string_view Path, TXMLEncodeType Decode, PXMLObject PXML,
                              bool Create_) {
    if (PXML) *PXML = nullptr;
    TXMLObject* node = this;
    std::string attr;
    bool any = false;
    size_t from = 0;
    while (from <= Path.size()) {
        size_t slash = Path.find('/', from);
        if (slash == std::string_view::npos) slash = Path.size();
        const std::string step = Trim(Path.substr(from, slash - from));
        from = slash + 1;
        if (step.empty()) continue;
        any = true;
        std::string rest = step, cond;
        const size_t lb = step.find('[');
        if (lb != std::string::npos) {
            const size_t rb = step.rfind(']');
            if (rb != std::string::npos && rb > lb) {
                cond = step.substr(lb + 1, rb - lb - 1);
                rest = step.substr(0, lb) + step.substr(rb + 1);
            } else {
                cond = step.substr(lb + 1, step.size() > lb + 2 ? step.size() - lb - 2 : 0);
                rest = step.substr(0, lb);
            }
        }
        attr.clear();
        const size_t at = rest.find('@');
        if (at != std::string::npos) {
            attr = Trim(std::string_view(rest).substr(at + 1));
            rest.resize(at);
        }
        const std::string name = Trim(rest);
        TXMLObject* next = node->Child(name, cond);
        if (!next) {
            if (!Create_) return {};
            next = node->AddChild(name);
            const TXPathCond c = ParseCond(cond);
            if (c.Present) {
                if (!c.ChildName.empty()) {
                    TXMLObject* sub = next->AddChild(c.ChildName);
                    if (c.AttrName.empty()) sub->SetValue(c.Value);
                    else sub->AddAttribute(c.AttrName, c.Value);
                } else if (!c.AttrName.empty()) {
                    next->AddAttribute(c.AttrName, c.Value);
                } else {
                    next->SetValue(c.Value);
                }
            }
        }
        node = next;
    }
    if (!any) return {};
    if (PXML) *PXML = node;
    return attr.empty() ? node->Value(Decode) : node->Attribute(attr, Decode);
}

TXMLObject* TXMLObject::SetXPath(std::string_view Path, std::string_view Val) {
    TXMLObject* node = nullptr;
    XPath(Path, xetXML, &node, true);
    if (node) node->SetValue(Val, xetXML, xdtPCDATA);
    return node;
}

std::string TXMLObject::XML(bool Format, bool ID, int32_t level) const {
    std::string out;
    if (ID) out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    // Each frame is a node whose start has been written; Next is the index
    // of the next child to write.
    struct TFrame {
        const TXMLObject* Node;
        int32_t Level;
        size_t Next;
    };
    std::vector<TFrame> stack;
    auto open = [&](const TXMLObject* n, int32_t lvl) {
        if (Format && lvl > 0) AppendIndent(out, lvl);
        if (n->XMLTagName.empty()) {
            if (n->XMLDataType == xdtCDATA && !n->XMLValue.empty()) AppendCData(out, n->XMLValue);
            else out += n->XMLValue;
            stack.push_back({n, lvl, 0});
            return;
        }
        out += '<';
        if (n->XMLType == xtEndTag) out += '/';
        else if (n->XMLType == xtXMLDeclaration) out += '?';
        out += n->XMLTagName;
        for (const auto& a : n->Attributes) AppendAttribute(out, a);
        if (n->Children.empty() && n->XMLValue.empty()) {
            if (n->XMLType == xtNone) out += "/>";
            else if (n->XMLType == xtXMLDeclaration) out += "?>";
            else out += '>';
            if (Format) out += "\r\n";
            return;
        }
        out += '>';
        if (n->XMLDataType == xdtCDATA) AppendCData(out, n->XMLValue);
        else out += n->XMLValue;
        if (Format && !n->Children.empty()) out += "\r\n";
        stack.push_back({n, lvl, 0});
    };
    open(this, level);
    while (!stack.empty()) {
        TFrame& f = stack.back();
        if (f.Next < f.Node->Children.size()) {
            const TXMLObject* child = f.Node->Children[f.Next++].get();
            open(child, f.Level + 1);  // may grow the stack: f is not used after
            continue;
        }
        const TXMLObject* n = f.Node;
        const int32_t lvl = f.Level;
        stack.pop_back();
        if (n->XMLTagName.empty()) continue;
        if (Format && !n->Children.empty() && lvl > 0) AppendIndent(out, lvl);
        out += "</";
        out += n->XMLTagName;
        out += '>';
        if (Format) out += "\r\n";
    }
    return out;
}

bool TXMLObject::SaveToFile(const std::string& FileName, bool Format, bool ID, bool Safe,
                            bool UTF8) const {
    const std::string text = XML(Format, ID, 0);
    if (text.empty()) return false;
    return SaveStringToFile(text, FileName, false, false, UTF8, Safe);
}

void TXMLObject::ParseXML(std::string_view XML, bool ParseXMLDeclaration) {
    TXMLParser parser(*this, XML, ParseXMLDeclaration);
    FComplete = parser.Run();
}

bool TXMLObject::ParseXMLFile(const std::string& FileName, bool ParseXMLDeclaration, bool UTF8) {
    FComplete = false;
    std::string data;
    bool incomplete = true;
    LoadFileToString(FileName, false, UTF8, true, &incomplete, data);
    if (incomplete || data.empty()) return false;
    ParseXML(data, ParseXMLDeclaration);
    return true;
}

bool TXMLObject::Sanitize(bool bFix) {
    if (!NodeIsValid(*this)) return false;
    std::vector<TXMLObject*> work{this};
    while (!work.empty()) {
        TXMLObject* n = work.back();
        work.pop_back();
        auto& kids = n->Children;
        for (size_t i = 0; i < kids.size();) {
            if (NodeIsValid(*kids[i])) {
                work.push_back(kids[i].get());
                ++i;
            } else if (bFix) {
                kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                return false;
            }
        }
    }
    return true;
}

} // namespace corvane
