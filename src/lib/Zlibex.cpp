#include "lib/Zlibex.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/CRC32Unit.h"

namespace corvane {

namespace {

int ZLevel(TZCompressionLevel Level) {
    switch (Level) {
    case zcNone: return 0;
    case zcFastest: return 1;
    case zcDefault: return Z_DEFAULT_COMPRESSION;
    case zcMax: return 9;
    default:
        if (Level >= zcLevel1 && Level <= zcLevel9) return 1 + (Level - zcLevel1);
        return 100;  // refused by deflateInit
    }
}

// A malloc'ed buffer with its held size, released unless taken.
struct TOutBuffer {
    uint8_t* Data = nullptr;
    size_t Size = 0;
    size_t Capacity = 0;
    ~TOutBuffer() { std::free(Data); }
    bool Reserve(size_t n) {
        if (n <= Capacity) return true;
        auto* p = static_cast<uint8_t*>(std::realloc(Data, n));
        if (!p) return false;
        Data = p;
        Capacity = n;
        return true;
    }
    // Hands the buffer over; nullptr when empty. It is cut to its held size
    // only when more than half of it is unused: shrinking a large block in
    // place makes the allocator hand out fresh pages next time, which costs
    // more than the bytes it saves.
    void* Take() {
        void* p = Data;
        if (Size == 0) {
            std::free(Data);
            p = nullptr;
        } else if (Capacity - Size > Size) {
            if (void* q = std::realloc(Data, Size)) p = q;
        }
        Data = nullptr;
        Size = Capacity = 0;
        return p;
    }
};

// Doubling steps keep growth linear overall, whatever the first guess was.
size_t NextCapacity(size_t current, size_t step, size_t limit) {
    return std::min(limit, current + std::max(step, current));
}

} // namespace

std::string ZErrorText(int32_t Code) {
    switch (Code) {
    case Z_ERRNO: return "file error";
    case Z_STREAM_ERROR: return "stream error";
    case Z_DATA_ERROR: return "data error";
    case Z_MEM_ERROR: return "insufficient memory";
    case Z_BUF_ERROR: return "buffer error";
    case Z_VERSION_ERROR: return "incompatible version";
    default: return {};
    }
}

// ---- One-shot forms ----

bool ZCompressBuffer(const void* InBuffer, int32_t InSize, void*& OutBuffer, int32_t& OutSize,
                     TZCompressionLevel Level) {
    OutBuffer = nullptr;
    OutSize = 0;
    if (InSize < 0 || (InSize > 0 && !InBuffer)) return false;
    z_stream zs{};
    if (deflateInit(&zs, ZLevel(Level)) != Z_OK) return false;
    const size_t in = static_cast<size_t>(InSize);
    TOutBuffer out;
    // Slightly above the input so that it rarely grows.
    bool ok = out.Reserve(std::max<size_t>((in / 10 + in + 267) / 256 * 256, 256));
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(InBuffer));
    zs.avail_in = static_cast<uInt>(in);
    while (ok) {
        if (out.Size == out.Capacity) ok = out.Reserve(NextCapacity(out.Capacity, 256, SIZE_MAX));
        if (!ok) break;
        zs.next_out = out.Data + out.Size;
        zs.avail_out = static_cast<uInt>(std::min<size_t>(out.Capacity - out.Size, UINT32_MAX));
        const uInt room = zs.avail_out;
        const int r = deflate(&zs, Z_FINISH);
        out.Size += room - zs.avail_out;
        if (r == Z_STREAM_END) break;
        if (r != Z_OK && r != Z_BUF_ERROR) ok = false;
    }
    deflateEnd(&zs);
    if (!ok || out.Size > static_cast<size_t>(INT32_MAX)) return false;
    OutSize = static_cast<int32_t>(out.Size);
    OutBuffer = out.Take();
    return true;
}

bool ZDecompressBuffer(const void* InBuffer, int32_t InSize, void*& OutBuffer, int32_t& OutSize,
                       int32_t OutEstimate, int32_t MaxOutSize) {
    OutBuffer = nullptr;
    OutSize = 0;
    if (InSize < 0 || (InSize > 0 && !InBuffer) || MaxOutSize < 0) return false;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    const size_t block = (static_cast<size_t>(InSize) + 255) / 256 * 256;
    // One byte beyond the cap tells "more output" from "exactly the cap".
    const size_t limit = static_cast<size_t>(MaxOutSize) + 1;
    TOutBuffer out;
    const size_t first = OutEstimate > 0 ? static_cast<size_t>(OutEstimate) : std::max<size_t>(block, 256);
    bool ok = out.Reserve(std::min(first, limit));
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(InBuffer));
    zs.avail_in = static_cast<uInt>(InSize);
    while (ok) {
        if (out.Size == out.Capacity) {
            if (out.Capacity >= limit) {
                ok = false;  // beyond the cap
                break;
            }
            ok = out.Reserve(NextCapacity(out.Capacity, std::max<size_t>(block, 256), limit));
            if (!ok) break;
        }
        zs.next_out = out.Data + out.Size;
        zs.avail_out = static_cast<uInt>(out.Capacity - out.Size);
        const uInt room = zs.avail_out;
        const int r = inflate(&zs, Z_NO_FLUSH);
        out.Size += room - zs.avail_out;
        if (r == Z_STREAM_END) break;
        if (r == Z_OK) continue;
        // A buffer error with room left means the input ended before the stream.
        if (r == Z_BUF_ERROR && zs.avail_out == 0) continue;
        ok = false;
    }
    inflateEnd(&zs);
    if (out.Size > static_cast<size_t>(MaxOutSize)) {
        out.Size = static_cast<size_t>(MaxOutSize);
        ok = false;
    }
    OutSize = static_cast<int32_t>(out.Size);
    OutBuffer = out.Take();
    return ok;
}

void ZCompressAnsiString(std::string_view Data, TZCompressionLevel Level, std::string& Result) {
    void* buf = nullptr;
    int32_t size = 0;
    if (Data.size() > static_cast<size_t>(INT32_MAX) ||
        !ZCompressBuffer(Data.data(), static_cast<int32_t>(Data.size()), buf, size, Level)) {
        Result.clear();
        return;
    }
    Result.assign(static_cast<const char*>(buf), static_cast<size_t>(size));
    std::free(buf);
}

bool ZRawDeflateString(std::string_view Data, TZCompressionLevel Level, std::string& Result) {
    Result.clear();
    if (Data.size() > UINT32_MAX) return false;
    // The smallest window (9 bits at least) that holds the whole input and
    // zlib's look-ahead, and a hash table of about the window's size.
    int bits = 9;
    while (bits < MAX_WBITS && (size_t{1} << bits) < Data.size() + 262) ++bits;
    const int memLevel = std::clamp(bits - 7, 1, 8);
    z_stream zs{};
    if (deflateInit2(&zs, ZLevel(Level), Z_DEFLATED, -bits, memLevel, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
    zs.avail_in = static_cast<uInt>(Data.size());
    int r = Z_OK;
    // The bound is room for all of it at once, but stored blocks of an empty
    // input may ask for a little more.
    for (size_t room = deflateBound(&zs, static_cast<uLong>(Data.size())) + 16; r == Z_OK || r == Z_BUF_ERROR;
         room = Result.size() * 2) {
        const size_t done = zs.total_out;
        Result.resize(room);
        zs.next_out = reinterpret_cast<Bytef*>(Result.data() + done);
        zs.avail_out = static_cast<uInt>(std::min<size_t>(room - done, UINT32_MAX));
        r = deflate(&zs, Z_FINISH);
        if (r == Z_BUF_ERROR && zs.avail_out != 0) break;
        if (Result.size() > static_cast<size_t>(INT32_MAX)) break;
    }
    Result.resize(zs.total_out);
    deflateEnd(&zs);
    if (r != Z_STREAM_END) Result.clear();
    return r == Z_STREAM_END;
}

std::string ZCompressAnsiString(std::string_view Data, TZCompressionLevel Level) {
    std::string r;
    ZCompressAnsiString(Data, Level, r);
    return r;
}

bool ZDecompressAnsiString(std::string_view Data, bool EmptyOnError, std::string& Result, int32_t MaxOutSize) {
    void* buf = nullptr;
    int32_t size = 0;
    const bool ok = Data.size() <= static_cast<size_t>(INT32_MAX) &&
                    ZDecompressBuffer(Data.data(), static_cast<int32_t>(Data.size()), buf, size, 0, MaxOutSize);
    if (ok || !EmptyOnError)
        Result.assign(static_cast<const char*>(buf), static_cast<size_t>(size));
    else
        Result.clear();
    std::free(buf);
    return ok;
}

// ---- Streaming ----

TZStreamCompressorBase::TZStreamCompressorBase(bool CalculateCRC)
    : zlib_stream_(std::make_unique<z_stream>()), FCalculateCRC(CalculateCRC) {}

TZStreamCompressorBase::~TZStreamCompressorBase() { std::free(FData); }

uint32_t TZStreamCompressorBase::GetCRC() const {
    if (!FCalculateCRC) throw Exception("CRC is not calculated!");
    return ~FCRC;
}

bool TZStreamCompressorBase::Grow() {
    // Steps of 1024 bytes at first, then doubling, so that a long stream
    // that is never cleared still costs linear time.
    const int64_t next = std::min<int64_t>(
        INT32_MAX, static_cast<int64_t>(FBufferSize) + std::max<int64_t>(1024, FBufferSize) / 1024 * 1024);
    if (next <= FBufferSize) return false;
    auto* p = static_cast<uint8_t*>(std::realloc(FData, static_cast<size_t>(next)));
    if (!p) return false;
    FData = p;
    FBufferSize = static_cast<int32_t>(next);
    return true;
}

bool TZStreamCompressorBase::Run(const void* InBuffer, int32_t InSize, int FlushMode, bool Inflate) {
    z_stream& zs = *zlib_stream_;
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(InBuffer));
    zs.avail_in = InBuffer ? static_cast<uInt>(std::max<int32_t>(InSize, 0)) : 0;
    const int32_t before = FDataSize;
    bool ok = true;
    for (;;) {
        if (FDataSize >= FBufferSize && !Grow()) {
            ok = false;
            break;
        }
        zs.next_out = FData + FDataSize;
        zs.avail_out = static_cast<uInt>(FBufferSize - FDataSize);
        const int r = Inflate ? inflate(&zs, FlushMode) : deflate(&zs, FlushMode);
        FDataSize = FBufferSize - static_cast<int32_t>(zs.avail_out);
        if (r == Z_STREAM_END) break;
        if (r == Z_OK || r == Z_BUF_ERROR) {
            if (zs.avail_out > 0) break;
            continue;
        }
        ok = false;
        break;
    }
    if (ok && FCalculateCRC && FDataSize > before)
        FCRC = UpdateCRC32(FCRC, FData + before, static_cast<size_t>(FDataSize - before));
    return ok;
}

TZStreamCompressor::TZStreamCompressor(TZCompressionLevel Level) : TZStreamCompressorBase(false) {
    const int r = deflateInit(zlib_stream_.get(), ZLevel(Level));
    if (r != Z_OK) throw EZCompressionError(ZErrorText(r));
}

TZStreamCompressor::~TZStreamCompressor() { Flush(); }

bool TZStreamCompressor::Compress(const void* InBuffer, int32_t InSize, bool Finish) {
    if ((InSize <= 0 && !Finish) || flushed_) return false;
    return Run(InBuffer, InSize, Finish ? Z_FINISH : Z_NO_FLUSH, false);
}

void TZStreamCompressor::SyncFlush() {
    if (!flushed_) Run(nullptr, 0, Z_SYNC_FLUSH, false);
}

void TZStreamCompressor::Flush() {
    if (flushed_) return;
    Compress(nullptr, 0, true);
    deflateEnd(zlib_stream_.get());
    flushed_ = true;
}

TZStreamDecompressor::TZStreamDecompressor(bool ACalculateCRC) : TZStreamCompressorBase(ACalculateCRC) {
    const int r = inflateInit(zlib_stream_.get());
    if (r != Z_OK) throw EZDecompressionError(ZErrorText(r));
}

TZStreamDecompressor::~TZStreamDecompressor() { Flush(); }

bool TZStreamDecompressor::Decompress(const void* InBuffer, int32_t InSize, bool Finish) {
    if ((InSize <= 0 && !Finish) || flushed_) return false;
    return Run(InBuffer, InSize, Finish ? Z_FINISH : Z_NO_FLUSH, true);
}

bool TZStreamDecompressor::DecompressPrefix() {
    if (flushed_) return false;
    // Before any data, the stream is switched to raw deflate instead: the
    // same output, without an Adler-32 over every byte for a trailer that
    // raw data never has.
    if (zlib_stream_->total_in == 0 && inflateReset2(zlib_stream_.get(), -MAX_WBITS) == Z_OK) return true;
    static const uint8_t Header[2] = {0x78, 0x9C};
    return Decompress(Header, 2, false);
}

void TZStreamDecompressor::SyncFlush() {
    if (!flushed_) Run(nullptr, 0, Z_SYNC_FLUSH, true);
}

void TZStreamDecompressor::Flush() {
    if (flushed_) return;
    Decompress(nullptr, 0, true);
    inflateEnd(zlib_stream_.get());
    flushed_ = true;
}

} // namespace corvane
