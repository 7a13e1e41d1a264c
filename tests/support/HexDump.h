#pragma once
// Binary fixtures as text: the dump layout of "hexdump -C", read and made.
#include <cstdio>
#include <sstream>
#include <string>

namespace corvane::testing {

// Bytes of a dump in the layout of "hexdump -C": "offset  16 hex bytes  |text|"
// lines, "*" for a repeat of the line before up to the next offset, and the
// total size on the last line.
inline std::string ParseHexDump(const std::string& Dump) {
    std::string bytes;
    std::string previous;
    bool repeat = false;
    std::istringstream in(Dump);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '*') {
            repeat = true;
            continue;
        }
        const size_t offset = std::stoul(line.substr(0, 8), nullptr, 16);
        if (repeat) {
            while (bytes.size() < offset) bytes += previous;
            repeat = false;
        }
        std::string row;
        const std::string hex = line.substr(8, line.find('|') == std::string::npos ? std::string::npos
                                                                                : line.find('|') - 8);
        std::istringstream hs(hex);
        std::string byte;
        while (hs >> byte) row += static_cast<char>(std::stoul(byte, nullptr, 16));
        bytes += row;
        if (!row.empty()) previous = row;
    }
    return bytes;
}

// The dump of Bytes in the layout ParseHexDump reads.
inline std::string MakeHexDump(const std::string& Bytes) {
    std::string out;
    char buf[32];
    std::string last;
    bool starred = false;
    for (size_t off = 0; off < Bytes.size(); off += 16) {
        const std::string row = Bytes.substr(off, 16);
        if (off > 0 && row == last && row.size() == 16) {
            if (!starred) out += "*\n";
            starred = true;
            continue;
        }
        starred = false;
        last = row;
        std::snprintf(buf, sizeof buf, "%08zx ", off);
        out += buf;
        std::string text;
        for (size_t i = 0; i < 16; ++i) {
            if (i == 8) out += ' ';
            if (i < row.size()) {
                std::snprintf(buf, sizeof buf, " %02x", static_cast<unsigned char>(row[i]));
                out += buf;
                const char c = row[i];
                text += (c >= 32 && c < 127) ? c : '.';
            } else {
                out += "   ";
            }
        }
        out += "  |" + text + "|\n";
    }
    std::snprintf(buf, sizeof buf, "%08zx\n", Bytes.size());
    return out + buf;
}

} // namespace corvane::testing
