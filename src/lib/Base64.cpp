/*
 * Encodes bytes to Base64, whole or cut into 72-column lines, and decodes Base64 or uuencode text
 * through lookup tables built at compile time. EncodeTo does the encoding for strings and files
 * alike; CutLines splits its output and hands back the unfinished line. The file version reads in
 * chunks and carries two things from one chunk to the next: up to two input bytes that do not fill
 * a group, and the unfinished output line. Both are flushed after the read loop.
 */
#include "lib/Base64.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "lib/FileUnit.h"
#include "lib/LogHooks.h"

namespace corvane {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr uint8_t Skip = 0xFF;

using TDecodeTable = std::array<uint8_t, 256>;

// Only codes 33 to 127 carry values; every other byte is skipped.
constexpr TDecodeTable MakeStandardTable() {
    TDecodeTable t{};
    for (auto& v : t) v = Skip;
    // Stops before the 65th character of Alphabet, so "=" keeps Skip and is passed over like a
    // line break.
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(Alphabet[i])] = static_cast<uint8_t>(i);
    return t;
}

constexpr TDecodeTable MakeUUTable() {
    TDecodeTable t{};
    for (auto& v : t) v = Skip;
    for (int c = '!'; c <= '_'; ++c) t[c] = static_cast<uint8_t>(c - 32);
    t['`'] = 0;
    return t;
}

constexpr TDecodeTable StandardTable = MakeStandardTable();
constexpr TDecodeTable UUTable = MakeUUTable();

// Two output characters per 12 input bits, so the encoder does half the lookups.
struct TPairTable {
    std::array<uint16_t, 4096> Pairs{};
    constexpr TPairTable() {
        for (int i = 0; i < 4096; ++i) {
            const auto hi = static_cast<uint8_t>(Alphabet[i >> 6]);
            const auto lo = static_cast<uint8_t>(Alphabet[i & 63]);
            // Stored in memory order (little-endian), as written by memcpy.
            Pairs[i] = static_cast<uint16_t>(hi | (lo << 8));
        }
    }
};
constexpr TPairTable PairTable;

constexpr size_t LineLength = 72;
constexpr int32_t ChunkSize = 2160;        // a multiple of 3: 40 full lines
// A full chunk gives 40 lines of 74 bytes with their CR LF, so 22 chunks make 65,120 bytes per
// write.
constexpr size_t ChunksPerWrite = 22;

// Writes exactly EncodedLength(n) characters and no terminator, so the caller must have sized the
// output. Each three bytes form a 24-bit number whose two 12-bit halves index the pair table:
// "Man" is 0x4D616E, and the halves 0x4D6 and 0x16E give "TW" and "Fu".
void EncodeTo(const uint8_t* in, size_t n, char* out) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        std::memcpy(out, &PairTable.Pairs[v >> 12], 2);
        std::memcpy(out + 2, &PairTable.Pairs[v & 0xFFF], 2);
        out += 4;
    }
    const size_t rest = n - i;
    // One byte left fills two characters and two bytes fill three; the unused low bits are zero
    // and "=" completes the group, so "M" becomes "TQ==".
    if (rest == 1) {
        const uint32_t v = uint32_t(in[i]) << 16;
        out[0] = Alphabet[v >> 18];
        out[1] = Alphabet[(v >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
    } else if (rest == 2) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        out[0] = Alphabet[v >> 18];
        out[1] = Alphabet[(v >> 12) & 63];
        out[2] = Alphabet[(v >> 6) & 63];
        out[3] = '=';
    }
}

// Adding 2 rounds a started group up: 4 bytes give 6 / 3 * 4 = 8 characters.
size_t EncodedLength(size_t n) { return (n + 2) / 3 * 4; }

// Cuts Text into full lines (each followed by CR LF) appended to Out; the
// shorter remainder is returned through Partial.
void CutLines(std::string_view Text, std::string& Out, std::string& Partial) {
    size_t pos = 0;
    // A text of exactly 72 characters becomes a full line and leaves Partial empty, so Partial
    // stays shorter than a line.
    while (Text.size() - pos >= LineLength) {
        Out.append(Text.data() + pos, LineLength);
        Out.append("\r\n", 2);
        pos += LineLength;
    }
    Partial.assign(Text.data() + pos, Text.size() - pos);
}

} // namespace

void Base64Encode(std::string_view Data, std::string& Result) {
    // Data must not point into Result, because this resize overwrites or moves the buffer before
    // the input is read.
    Result.resize(EncodedLength(Data.size()));
    EncodeTo(reinterpret_cast<const uint8_t*>(Data.data()), Data.size(), Result.data());
}

std::string Base64Encode(std::string_view Data) {
    std::string r;
    Base64Encode(Data, r);
    return r;
}

void Base64Decode(std::string_view Text, bool UUAlphabet, std::string& Result) {
    const TDecodeTable& table = UUAlphabet ? UUTable : StandardTable;
    std::string out;
    // Room for all complete groups plus a truncated one: 10 characters reserve 9 bytes and yield
    // at most 7. The surplus is cut off at the end. Result is assigned last, so Text may be a view
    // of it.
    out.resize(Text.size() / 4 * 3 + 3);
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    const auto* p = reinterpret_cast<const uint8_t*>(Text.data());
    const auto* end = p + Text.size();
    uint32_t acc = 0;
    int pending = 0;
    while (p < end) {
        // Fast path: four valid characters in a row at a group boundary.
        if (pending == 0) {
            while (end - p >= 4) {
                const uint8_t a = table[p[0]], b = table[p[1]], c = table[p[2]], d = table[p[3]];
                // Table values are at most 63 and only Skip has the top bit set, so one test of
                // the combined bits covers all four characters.
                if ((a | b | c | d) & 0x80) break;
                const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
                o[0] = static_cast<uint8_t>(v >> 16);
                o[1] = static_cast<uint8_t>(v >> 8);
                o[2] = static_cast<uint8_t>(v);
                o += 3;
                p += 4;
            }
            if (p >= end) break;
        }
        // Slow path: takes one character at a time until a group is complete, which brings pending
        // back to 0 and lets the fast path resume.
        const uint8_t v = table[*p++];
        if (v == Skip) continue;
        acc = (acc << 6) | v;
        if (++pending == 4) {
            o[0] = static_cast<uint8_t>(acc >> 16);
            o[1] = static_cast<uint8_t>(acc >> 8);
            o[2] = static_cast<uint8_t>(acc);
            o += 3;
            acc = 0;
            pending = 0;
        }
    }
    // Three characters hold 18 bits, of which the low 2 are padding; two hold 12 with 4 of
    // padding. "TWE" gives 79236, and shifting by 10 and by 2 leaves the bytes 77 and 97, "Ma". A
    // single character has only 6 bits and is dropped.
    if (pending == 3) {
        o[0] = static_cast<uint8_t>(acc >> 10);
        o[1] = static_cast<uint8_t>(acc >> 2);
        o += 2;
    } else if (pending == 2) {
        o[0] = static_cast<uint8_t>(acc >> 4);
        o += 1;
    }
    out.resize(static_cast<size_t>(o - reinterpret_cast<uint8_t*>(out.data())));
    Result = std::move(out);
}

std::string Base64Decode(std::string_view Text, bool UUAlphabet) {
    std::string r;
    Base64Decode(Text, UUAlphabet, r);
    return r;
}

void Base64EncodeLines(std::string_view Data, std::string& Result) {
    const std::string encoded = Base64Encode(Data);
    std::string out;
    // Counts two extra bytes for each full line and for a shorter last one.
    out.reserve(encoded.size() + (encoded.size() / LineLength + 1) * 2);
    std::string partial;
    CutLines(encoded, out, partial);
    if (!partial.empty()) {
        out += partial;
        out += "\r\n";
    }
    Result = std::move(out);
}

std::string Base64EncodeLines(std::string_view Data) {
    std::string r;
    Base64EncodeLines(Data, r);
    return r;
}

bool Base64EncodeFile(TTextFile& T, std::string_view FileName, std::string* Result, bool UTF8Name) {
    IOResult();  // a result left pending by the caller is not ours to report
    TFile f;
    AssignFileUTF8(f, FileName, UTF8Name);
    ResetFileUTF8(f, fmOpenRead, 1, UTF8Name);
    if (IOResult() != 0) return false;

    bool ok = true;
    std::string pending;   // output lines not yet written to T
    std::string partial;   // the last, shorter line so far
    size_t chunksPending = 0;
    // The 2 extra bytes hold what was carried over in front of a full chunk.
    std::vector<uint8_t> buf(ChunkSize + 2);
    size_t carried = 0;    // 1 or 2 input bytes held back so groups stay whole
    std::string encoded;

    auto encodeAndCut = [&](const uint8_t* data, size_t n) {
        // The unfinished line goes first, so line breaks fall at the same columns as if the whole
        // file were encoded at once.
        encoded = partial;
        const size_t at = encoded.size();
        encoded.resize(at + EncodedLength(n));
        EncodeTo(data, n, encoded.data() + at);
        CutLines(encoded, pending, partial);
    };

    for (;;) {
        int32_t done = 0;
        BlockRead(f, buf.data() + carried, ChunkSize, &done);
        if (const int32_t code = IOResult(); code != 0) {
            WriteErrorLog("Base64 Exception  " + std::string(FileName) + " " + InOutErrorText(code));
            ok = false;
            break;
        }
        if (done <= 0) break;
        const size_t have = carried + static_cast<size_t>(done);
        // Only whole groups are encoded here, because a short group would put "=" in the middle of
        // the text. If a read returns 1000 bytes with none carried, 999 are encoded and 1 moves to
        // the front of the buffer.
        const size_t whole = have - have % 3;
        encodeAndCut(buf.data(), whole);
        carried = have - whole;
        std::memmove(buf.data(), buf.data() + whole, carried);
        if (!Result && ++chunksPending >= ChunksPerWrite) {
            if (!WriteTextDirect(T, pending)) {
                ok = false;
                break;
            }
            pending.clear();
            chunksPending = 0;
        }
    }
    CloseFile(f);
    // Clears any result left by CloseFile, so the caller's next IOResult does not see it.
    IOResult();
    // On failure Result is left unchanged, but T may already hold pieces written earlier.
    if (!ok) return false;

    // Encodes the last 0 to 2 bytes with their padding. With 0 bytes the unfinished line just
    // passes through; with more, the added group can fill it to 72 characters and leave partial
    // empty.
    encodeAndCut(buf.data(), carried);
    if (!partial.empty()) {
        pending += partial;
        pending += "\r\n";
    }
    if (Result) {
        *Result = std::move(pending);
        return true;
    }
    return pending.empty() || WriteTextDirect(T, pending);
}

} // namespace corvane
