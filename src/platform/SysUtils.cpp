#include "platform/SysUtils.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <cstring>

namespace corvane {

namespace {
inline unsigned char AsciiUpper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
inline unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }
} // namespace

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string TrimLeft(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && IsBlank(s[b])) ++b;
    return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && IsBlank(s[e - 1])) --e;
    return std::string(s.substr(0, e));
}

std::string UpperCase(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(AsciiUpper(static_cast<unsigned char>(c)));
    return r;
}

std::string LowerCase(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(AsciiLower(static_cast<unsigned char>(c)));
    return r;
}

int32_t CompareText(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Equal bytes, the most, need no case mapping.
        if (a[i] == b[i]) continue;
        int d = AsciiUpper(static_cast<unsigned char>(a[i])) - AsciiUpper(static_cast<unsigned char>(b[i]));
        if (d != 0) return d;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CompareText(a, b) == 0;
}

int32_t CompareStr(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    int d = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (d != 0) return d;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

size_t FindLastByte(std::string_view Text, char Byte) {
    if (Text.empty()) return std::string_view::npos;
    const void* at = memrchr(Text.data(), static_cast<unsigned char>(Byte), Text.size());
    return at ? static_cast<size_t>(static_cast<const char*>(at) - Text.data()) : std::string_view::npos;
}

namespace {

std::atomic<bool> NarrowByteScans{false};

// The first bare LF at or after From (From >= 1), or Size.
size_t BareLineFeedFrom(const unsigned char* P, size_t From, size_t Size) {
    for (size_t i = From; i < Size; ++i)
        if (P[i] == '\n' && P[i - 1] != '\r') return i;
    return Size;
}

#if defined(__x86_64__)
// Blocks of 64 bytes: an LF where the byte before is no CR sets its lane.
// A block with such a lane is searched again byte by byte for the offset.
size_t BareLineFeed16(const unsigned char* P, size_t Size) {
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    size_t i = 1;
    for (; i + 64 <= Size; i += 64) {
        __m128i bare = _mm_setzero_si128();
        for (size_t k = 0; k < 64; k += 16) {
            const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + i + k));
            const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + i + k - 1));
            bare = _mm_or_si128(bare, _mm_andnot_si128(_mm_cmpeq_epi8(before, cr), _mm_cmpeq_epi8(at, lf)));
        }
        if (_mm_movemask_epi8(bare) != 0) break;
    }
    return BareLineFeedFrom(P, i, Size);
}

__attribute__((target("avx2"))) size_t BareLineFeed32(const unsigned char* P, size_t Size) {
    const __m256i lf = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r');
    size_t i = 1;
    for (; i + 128 <= Size; i += 128) {
        __m256i bare = _mm256_setzero_si256();
        for (size_t k = 0; k < 128; k += 32) {
            const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(P + i + k));
            const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(P + i + k - 1));
            bare = _mm256_or_si256(bare,
                                   _mm256_andnot_si256(_mm256_cmpeq_epi8(before, cr), _mm256_cmpeq_epi8(at, lf)));
        }
        if (!_mm256_testz_si256(bare, bare)) break;
    }
    return BareLineFeedFrom(P, i, Size);
}
#endif

} // namespace

size_t FindBareLineFeed(std::string_view Text) {
    if (Text.empty()) return std::string_view::npos;
    if (Text.front() == '\n') return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(Text.data());
    size_t at;
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx2");
    at = wide && !NarrowByteScans.load(std::memory_order_relaxed) ? BareLineFeed32(p, Text.size())
                                                                   : BareLineFeed16(p, Text.size());
#else
    at = BareLineFeedFrom(p, 1, Text.size());
#endif
    return at == Text.size() ? std::string_view::npos : at;
}

void UseNarrowByteScansForTesting(bool Narrow) { NarrowByteScans.store(Narrow); }

std::string GetEnvironmentVariable(std::string_view Name) {
    const char* v = std::getenv(std::string(Name).c_str());
    return v ? std::string(v) : std::string();
}

std::vector<std::string> GetEnvironmentStrings() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

namespace {

constexpr size_t HugePageBytes = size_t{2} << 20;
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

// Freed huge-page ranges kept for the next large block: their contents are
// given up (the system takes the pages back only when it needs memory), but
// while it does not they are reused without a fault.
constexpr size_t MaxSpareRanges = 32;
std::mutex SpareLock;
std::vector<void*> SpareRanges;

void* TakeSpareRange() {
    std::lock_guard<std::mutex> lock(SpareLock);
    if (SpareRanges.empty()) return nullptr;
    void* p = SpareRanges.back();
    SpareRanges.pop_back();
    ASAN_UNPOISON_MEMORY_REGION(p, HugePageBytes);
    return p;
}

bool KeepSpareRange(void* p) {
    std::lock_guard<std::mutex> lock(SpareLock);
    if (SpareRanges.size() >= MaxSpareRanges) return false;
    if (SpareRanges.capacity() == 0) SpareRanges.reserve(MaxSpareRanges);
    SpareRanges.push_back(p);
    // A kept range is freed memory: the address checker reports its use.
    ASAN_POISON_MEMORY_REGION(p, HugePageBytes);
    return true;
}

} // namespace

void* AllocMemoryPages(size_t bytes) {
    if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
    if (bytes == HugePageBytes) {
        if (void* p = TakeSpareRange()) return p;
    }
    if (bytes % HugePageBytes != 0) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    // Map one huge page more and trim, so the range starts on a huge page.
    const size_t span = bytes + HugePageBytes;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    char* const start = static_cast<char*>(raw);
    char* const aligned = reinterpret_cast<char*>(
        (reinterpret_cast<uintptr_t>(start) + HugePageBytes - 1) & ~(HugePageBytes - 1));
    const size_t head = static_cast<size_t>(aligned - start);
    if (head != 0) munmap(start, head);
    if (span - head - bytes != 0) munmap(aligned + bytes, span - head - bytes);
    // Both are advice: without them the pages come on first use as usual.
    madvise(aligned, bytes, MADV_HUGEPAGE);
    madvise(aligned, bytes, MADV_POPULATE_WRITE);
    return aligned;
}

void FreeMemoryPages(void* p, size_t bytes) noexcept {
    if (!p || bytes == 0) return;
    if (bytes == HugePageBytes && madvise(p, bytes, MADV_FREE) == 0 && KeepSpareRange(p)) return;
    // Whatever the caller made unreadable to the address checker must not
    // stay so for the next mapping at this address.
    ASAN_UNPOISON_MEMORY_REGION(p, bytes);
    munmap(p, bytes);
}

} // namespace corvane
