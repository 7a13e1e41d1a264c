#pragma once
// A small compressed-RTF ("LZFu") packer for tests and benchmarks: greedy
// matches in the 4096-byte window that starts with the format's dictionary
// (the last 64 places of each two-byte prefix are tried), copies that may
// overlap their own output, and the closing reference at the write
// position. The CRC is 0.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

inline constexpr std::string_view LZFuDictionary =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}"
    "{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier"
    "{\\colortbl\\red0\\green0\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";

inline void AppendLE32(std::string& Out, uint32_t V) {
    for (int I = 0; I < 4; ++I) Out.push_back(static_cast<char>((V >> (8 * I)) & 0xFF));
}

// The 16-byte header with its sizes, then Body; Type is the 32-bit type word.
inline std::string CompressedRTFStream(std::string_view Body, uint32_t RawSize, uint32_t Type) {
    std::string Out;
    AppendLE32(Out, static_cast<uint32_t>(Body.size() + 12));
    AppendLE32(Out, RawSize);
    AppendLE32(Out, Type);
    AppendLE32(Out, 0);
    Out.append(Body);
    return Out;
}

inline std::string PackLZFu(std::string_view Raw) {
    const std::string All = std::string(LZFuDictionary) + std::string(Raw);
    const size_t Dict = LZFuDictionary.size();
    std::string Body;
    // Chains of earlier positions with the same two-byte prefix.
    std::vector<int64_t> Head(65536, -1), Prev(All.size(), -1);
    auto Key = [&](size_t P) {
        return (static_cast<uint8_t>(All[P]) << 8) | static_cast<uint8_t>(All[P + 1]);
    };
    size_t Inserted = 0;
    auto InsertUpTo = [&](size_t End) {
        for (; Inserted < End; ++Inserted) {
            if (Inserted + 1 >= All.size()) continue;
            Prev[Inserted] = Head[Key(Inserted)];
            Head[Key(Inserted)] = static_cast<int64_t>(Inserted);
        }
    };
    size_t Pos = Dict;
    bool Ended = false;
    while (!Ended) {
        const size_t ControlAt = Body.size();
        Body.push_back(0);
        uint8_t Control = 0;
        for (int Bit = 0; Bit < 8; ++Bit) {
            if (Pos >= All.size()) {
                // The end marker: a reference to the write position itself.
                Control |= static_cast<uint8_t>(1u << Bit);
                const uint32_t Off = Pos & 0xFFF;
                Body.push_back(static_cast<char>(Off >> 4));
                Body.push_back(static_cast<char>((Off & 0x0F) << 4));
                Ended = true;
                break;
            }
            InsertUpTo(Pos);
            size_t BestLen = 0, BestFrom = 0;
            const int64_t Lowest = Pos >= 4095 ? static_cast<int64_t>(Pos - 4095) : 0;
            int64_t Candidate = Pos + 1 < All.size() ? Head[Key(Pos)] : -1;
            for (int Tries = 0; Candidate >= Lowest && Tries < 64; ++Tries, Candidate = Prev[Candidate]) {
                const size_t From = static_cast<size_t>(Candidate);
                size_t Len = 0;
                while (Len < 17 && Pos + Len < All.size() && All[From + Len] == All[Pos + Len]) ++Len;
                if (Len > BestLen) {
                    BestLen = Len;
                    BestFrom = From;
                }
            }
            if (BestLen >= 2) {
                Control |= static_cast<uint8_t>(1u << Bit);
                const uint32_t Off = BestFrom & 0xFFF;
                Body.push_back(static_cast<char>(Off >> 4));
                Body.push_back(static_cast<char>(((Off & 0x0F) << 4) | (BestLen - 2)));
                Pos += BestLen;
            } else {
                Body.push_back(All[Pos++]);
            }
        }
        Body[ControlAt] = static_cast<char>(Control);
    }
    return CompressedRTFStream(Body, static_cast<uint32_t>(Raw.size()), 0x75465A4C);
}

}  // namespace corvane::testing
