#include "lib/Zlibex.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lib/CRC32Unit.h"

namespace corvane {
namespace {

std::string Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

std::string Text(size_t n) {
    std::string s;
    while (s.size() < n) s += "Received: from mail.example.com by mx " + std::to_string(s.size()) + "\r\n";
    s.resize(n);
    return s;
}

// The raw deflate data inside a zlib stream (a ZIP entry's data).
std::string RawDeflateOf(const std::string& data) {
    const std::string z = ZCompressAnsiString(data, zcDefault);
    return z.substr(2, z.size() - 6);
}

// zlib's own inflate of a whole stream, as the reference reader.
std::string Uncompress(const std::string& z, size_t size) {
    std::string out(size + 1, '\0');
    uLongf len = out.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(z.data()),
                         z.size()),
              Z_OK);
    out.resize(len);
    return out;
}

std::string Compress2(const std::string& data) {
    std::string out(compressBound(data.size()), '\0');
    uLongf len = out.size();
    compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()), data.size(),
              6);
    out.resize(len);
    return out;
}

TEST(ZlibOneShot, RoundTripsAndAgreesWithZlib) {
    const std::string inputs[] = {"", "a", Text(1000), Random(100000, 1), Text(300000)};
    for (const auto& data : inputs) {
        for (TZCompressionLevel level : {zcNone, zcFastest, zcDefault, zcMax, zcLevel3}) {
            void* buf = nullptr;
            int32_t size = -1;
            ASSERT_TRUE(ZCompressBuffer(data.data(), static_cast<int32_t>(data.size()), buf, size, level));
            const std::string z(static_cast<const char*>(buf), static_cast<size_t>(size));
            std::free(buf);
            EXPECT_EQ(Uncompress(z, data.size()), data);

            std::string back = "old";
            EXPECT_TRUE(ZDecompressAnsiString(z, false, back));
            EXPECT_EQ(back, data);
        }
        // What zlib writes, this reads, whatever the first buffer guess.
        const std::string z = Compress2(data);
        for (int32_t estimate : {0, 1, 7, 1 << 20}) {
            void* buf = nullptr;
            int32_t size = -1;
            ASSERT_TRUE(ZDecompressBuffer(z.data(), static_cast<int32_t>(z.size()), buf, size, estimate));
            EXPECT_EQ(std::string(static_cast<const char*>(buf), static_cast<size_t>(size)), data);
            std::free(buf);
        }
        EXPECT_EQ(ZCompressAnsiString(data), Compress2(data));  // the default level is zlib's
    }
}

// zlib's inflate of raw deflate data with the largest window.
std::string RawInflate(const std::string& raw, size_t size) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, -MAX_WBITS), Z_OK);
    std::string out(size + 1, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

TEST(ZlibOneShot, RawDeflateOfAnySizeInflatesWithTheLargestWindow) {
    // Sizes around the window steps, text and random, every level.
    for (size_t size : {size_t{0}, size_t{1}, size_t{249}, size_t{250}, size_t{3000}, size_t{40000}, size_t{300000}})
        for (const std::string& data : {Text(size), Random(size, static_cast<uint32_t>(size))})
            for (TZCompressionLevel level : {zcNone, zcFastest, zcDefault, zcMax}) {
                std::string raw = "stale";
                ASSERT_TRUE(ZRawDeflateString(data, level, raw)) << size;
                EXPECT_EQ(RawInflate(raw, data.size()), data) << size << " " << int(level);
            }
    // As compact as the 32 KB window on a small text.
    const std::string text = Text(2000), zlib = Compress2(text);
    std::string raw;
    ASSERT_TRUE(ZRawDeflateString(text, zcDefault, raw));
    EXPECT_LE(raw.size(), zlib.size() - 6 + 8);
}

TEST(ZlibOneShot, LevelsReachZlib) {
    // The second header byte carries zlib's level class.
    struct Case {
        TZCompressionLevel level;
        unsigned char flg;
    };
    const Case cases[] = {{zcNone, 0x01},   {zcFastest, 0x01}, {zcDefault, 0x9C}, {zcMax, 0xDA},
                          {zcLevel1, 0x01}, {zcLevel5, 0x5E},  {zcLevel6, 0x9C},  {zcLevel9, 0xDA}};
    for (const auto& c : cases) {
        const std::string z = ZCompressAnsiString("abc", c.level);
        ASSERT_GE(z.size(), 2u);
        EXPECT_EQ(static_cast<unsigned char>(z[1]), c.flg) << int(c.level);
    }
    const std::string text = Text(10000);
    EXPECT_GT(ZCompressAnsiString(text, zcNone).size(), text.size());  // stored, not compressed
    EXPECT_LT(ZCompressAnsiString(text, zcFastest).size(), text.size() / 4);
    EXPECT_EQ(ZCompressAnsiString(text, static_cast<TZCompressionLevel>(200)), "");
}

TEST(ZlibOneShot, CorruptOrTruncatedInputFails) {
    const std::string data = Text(5000);
    const std::string z = ZCompressAnsiString(data);
    // Every cut short of the whole stream fails, keeping a prefix of the data.
    for (size_t cut = 0; cut < z.size(); ++cut) {
        std::string out;
        ASSERT_FALSE(ZDecompressAnsiString(z.substr(0, cut), false, out)) << cut;
        ASSERT_EQ(data.compare(0, out.size(), out), 0) << cut;
        ASSERT_FALSE(ZDecompressAnsiString(z.substr(0, cut), true, out));
        ASSERT_EQ(out, "");
    }
    std::string out;
    EXPECT_TRUE(ZDecompressAnsiString(z + "trailing", false, out));  // bytes after the end are ignored
    EXPECT_EQ(out, data);
    std::string bad = z;
    bad[z.size() - 1] ^= 1;  // checksum
    EXPECT_FALSE(ZDecompressAnsiString(bad, false, out));
    EXPECT_EQ(out, data);    // everything inflated before the check stays
    EXPECT_FALSE(ZDecompressAnsiString("\x78\x9C\xFF\xFF\xFF\xFF", false, out));
    EXPECT_FALSE(ZDecompressAnsiString("not zlib at all", false, out));

    void* buf = reinterpret_cast<void*>(1);
    int32_t size = 5;
    EXPECT_FALSE(ZDecompressBuffer(z.data(), -1, buf, size));
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0);
}

TEST(ZlibOneShot, OutputBeyondTheCapFails) {
    const std::string zeros(1 << 20, '\0');
    const std::string bomb = ZCompressAnsiString(zeros, zcMax);
    ASSERT_LT(bomb.size(), 2000u);
    struct Case {
        int32_t cap;
        bool ok;
        size_t size;
    };
    const Case cases[] = {
        {1 << 16, false, 1u << 16},
        {(1 << 20) - 1, false, (1u << 20) - 1},
        {1 << 20, true, 1u << 20},  // exactly the cap is allowed
        {0, false, 0},
    };
    for (const auto& c : cases) {
        void* buf = nullptr;
        int32_t size = -1;
        EXPECT_EQ(ZDecompressBuffer(bomb.data(), static_cast<int32_t>(bomb.size()), buf, size, 0, c.cap), c.ok)
            << c.cap;
        EXPECT_EQ(static_cast<size_t>(size), c.size);
        if (size > 0) {
            EXPECT_EQ(std::string(static_cast<const char*>(buf), static_cast<size_t>(size)),
                      zeros.substr(0, static_cast<size_t>(size)));
        }
        std::free(buf);
    }
    std::string out;
    EXPECT_FALSE(ZDecompressAnsiString(bomb, true, out, 1000));
    EXPECT_EQ(out, "");
}

TEST(ZlibStreams, CompressorPiecesMakeOneStream) {
    const std::string data = Text(200000);
    TZStreamCompressor c(zcDefault);
    EXPECT_FALSE(c.Compress(nullptr, 0, false));  // nothing to do
    EXPECT_EQ(c.CompressedDataSize(), 0);
    std::string z;
    for (size_t pos = 0; pos < data.size(); pos += 10007) {
        const size_t n = std::min<size_t>(10007, data.size() - pos);
        ASSERT_TRUE(c.Compress(data.data() + pos, static_cast<int32_t>(n), false));
        z.append(reinterpret_cast<const char*>(c.CompressedData()), static_cast<size_t>(c.CompressedDataSize()));
        c.ClearBuffer();
    }
    // A sync flush makes everything fed so far readable.
    c.SyncFlush();
    z.append(reinterpret_cast<const char*>(c.CompressedData()), static_cast<size_t>(c.CompressedDataSize()));
    c.ClearBuffer();
    std::string partial;
    EXPECT_FALSE(ZDecompressAnsiString(z, false, partial));  // not finished yet
    EXPECT_EQ(partial, data);

    c.Flush();
    z.append(reinterpret_cast<const char*>(c.CompressedData()), static_cast<size_t>(c.CompressedDataSize()));
    EXPECT_EQ(Uncompress(z, data.size()), data);
    const int32_t held = c.CompressedDataSize();
    c.Flush();  // a second flush does nothing
    EXPECT_EQ(c.CompressedDataSize(), held);
    EXPECT_FALSE(c.Compress("x", 1, true));

    EXPECT_THROW(
        {
            try {
                (void)c.GetCRC();
            } catch (const Exception& e) {
                EXPECT_STREQ(e.what(), "CRC is not calculated!");
                throw;
            }
        },
        Exception);
}

TEST(ZlibStreams, FinishingAnEmptyStream) {
    TZStreamCompressor c(zcFastest);
    ASSERT_TRUE(c.Compress(nullptr, 0, true));
    const std::string z(reinterpret_cast<const char*>(c.CompressedData()), static_cast<size_t>(c.CompressedDataSize()));
    std::string out = "old";
    EXPECT_TRUE(ZDecompressAnsiString(z, false, out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(ZDecompressAnsiString(ZCompressAnsiString(""), false, out));
    EXPECT_EQ(out, "");
}

TEST(ZlibStreams, RawDeflateWithPrefixAndCRC) {
    // A ZIP entry's data: raw deflate, without the zlib header and trailer.
    const std::string data = Text(70000) + Random(5000, 2);
    const std::string z = ZCompressAnsiString(data, zcDefault);
    const std::string raw = z.substr(2, z.size() - 6);
    for (bool clearEachPiece : {true, false}) {
        TZStreamDecompressor d(true);
        ASSERT_TRUE(d.DecompressPrefix());
        std::string out;
        for (size_t pos = 0; pos < raw.size(); pos += 997) {
            const size_t n = std::min<size_t>(997, raw.size() - pos);
            const bool last = pos + n == raw.size();
            ASSERT_TRUE(d.Decompress(raw.data() + pos, static_cast<int32_t>(n), last)) << pos;
            if (clearEachPiece) {
                out.append(reinterpret_cast<const char*>(d.DecompressedData()),
                           static_cast<size_t>(d.DecompressedDataSize()));
                d.ClearBuffer();
            }
        }
        if (!clearEachPiece)
            out.assign(reinterpret_cast<const char*>(d.DecompressedData()),
                       static_cast<size_t>(d.DecompressedDataSize()));
        EXPECT_EQ(out, data);
        EXPECT_EQ(d.GetCRC(), CRC32String(data));  // each byte counted once
    }
}

// Raw data that is whole, followed by other bytes, cut short or damaged: only
// the whole data (with or without bytes after its end) gives the data and its
// CRC; a cut or damaged stream never passes for it.
TEST(ZlibStreams, RawDeflateAfterPrefixEndsWhereTheDataEnds) {
    const std::string data = Text(40000) + Random(3000, 5);
    const std::string z = ZCompressAnsiString(data, zcDefault);
    const std::string raw = RawDeflateOf(data);
    std::string damaged = raw;
    damaged[raw.size() / 3] = static_cast<char>(damaged[raw.size() / 3] ^ 0x20);
    struct Case {
        const char* Name;
        std::string In;
        bool Whole;
    } cases[] = {
        {"whole", raw, true},
        {"zlib trailer after it", raw + z.substr(z.size() - 4), true},
        {"other bytes after it", raw + std::string(300, '\x5A'), true},
        {"a second stream after it", raw + RawDeflateOf("other"), true},
        {"cut short", raw.substr(0, raw.size() / 2), false},
        {"its end missing", raw.substr(0, raw.size() - 16), false},
        {"damaged", damaged, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TZStreamDecompressor d(true);
        ASSERT_TRUE(d.DecompressPrefix());
        bool ok = true;
        std::string out;
        for (size_t pos = 0; ok && pos < c.In.size(); pos += 1000) {
            const size_t n = std::min<size_t>(1000, c.In.size() - pos);
            ok = d.Decompress(c.In.data() + pos, static_cast<int32_t>(n), pos + n == c.In.size());
            out.append(reinterpret_cast<const char*>(d.DecompressedData()),
                       static_cast<size_t>(d.DecompressedDataSize()));
            d.ClearBuffer();
        }
        if (c.Whole) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(out, data);
            EXPECT_EQ(d.GetCRC(), CRC32String(data));
        } else {
            EXPECT_FALSE(ok && out == data && d.GetCRC() == CRC32String(data));
        }
    }
}

TEST(ZlibStreams, DecompressorFailuresAndBuffer) {
    TZStreamDecompressor d(false);
    EXPECT_FALSE(d.Decompress(nullptr, 0, false));
    EXPECT_THROW((void)d.GetCRC(), Exception);
    EXPECT_FALSE(d.Decompress("\x78\x9C\xFF\xFF\xFF", 5, false));  // corrupt

    // Taken piece by piece, a long stream needs only a small buffer.
    const std::string data = Random(1 << 20, 3);
    const std::string z = ZCompressAnsiString(data, zcNone);
    TZStreamDecompressor e(true);
    std::string out;
    for (size_t pos = 0; pos < z.size(); pos += 4096) {
        const size_t n = std::min<size_t>(4096, z.size() - pos);
        ASSERT_TRUE(e.Decompress(z.data() + pos, static_cast<int32_t>(n), false));
        out.append(reinterpret_cast<const char*>(e.DecompressedData()), static_cast<size_t>(e.DecompressedDataSize()));
        e.ClearBuffer();
    }
    EXPECT_EQ(out, data);
    EXPECT_LE(e.DecompressedBufferSize(), 16384);
    EXPECT_EQ(e.GetCRC(), CRC32String(data));
    e.Flush();
    EXPECT_FALSE(e.Decompress(z.data(), 10, true));  // finished
}

} // namespace
} // namespace corvane
