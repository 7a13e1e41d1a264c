#pragma once
// The system's layer over zlib: one-shot compression and decompression of
// memory buffers and byte strings in the zlib format (RFC 1950 around RFC
// 1951 deflate data), and two streaming classes that compress or decompress
// piece by piece into a growing output buffer, the decompressor optionally
// keeping a CRC-32 of what it produced. The packer strips or supplies the
// two-byte zlib header around these to work with raw deflate data.
//
// Decompression takes any bytes: corrupt or truncated input is a failure,
// never a crash. The one-shot forms refuse output beyond a cap (256 MiB
// unless the caller gives another), so a small "bomb" cannot exhaust memory.
//
// Ownership: the one-shot buffer forms allocate their output with malloc;
// the caller releases it with std::free. A streaming object owns its output
// buffer. Thread-safety: the one-shot forms are reentrant; a streaming
// object belongs to one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Exceptions.h"

struct z_stream_s;

namespace corvane {

enum TZCompressionLevel : uint8_t {
    zcNone,     // 0: stored
    zcFastest,  // 1
    zcDefault,  // zlib's default (6)
    zcMax,      // 9
    zcLevel1, zcLevel2, zcLevel3, zcLevel4, zcLevel5, zcLevel6, zcLevel7, zcLevel8, zcLevel9,
};

// The message is zlib's text for the negative result code: "file error",
// "stream error", "data error", "insufficient memory", "buffer error",
// "incompatible version".
CORVANE_DECLARE_EXCEPTION(EZLibError, Exception);
CORVANE_DECLARE_EXCEPTION(EZCompressionError, EZLibError);
CORVANE_DECLARE_EXCEPTION(EZDecompressionError, EZLibError);

// zlib's text for a negative result code; empty for other codes.
std::string ZErrorText(int32_t Code);

constexpr int32_t ZDefaultMaxOutSize = 256 * 1024 * 1024;

// ---- One-shot forms ----

// OutBuffer := a new buffer holding the complete zlib stream of the input at
// Level, OutSize its length. False (OutBuffer nullptr, OutSize 0) on failure,
// which with a valid level means only that memory ran out.
bool ZCompressBuffer(const void* InBuffer, int32_t InSize, void*& OutBuffer, int32_t& OutSize,
                     TZCompressionLevel Level = zcDefault);

// OutBuffer := a new buffer with the inflated data (nullptr when there is
// none), OutSize its length; OutEstimate (0 = none) is the first buffer size.
// True only when the stream ended properly. False for corrupt input, input
// that ends before the stream does, and output beyond MaxOutSize bytes; then
// OutBuffer holds what was inflated so far (at most MaxOutSize bytes).
bool ZDecompressBuffer(const void* InBuffer, int32_t InSize, void*& OutBuffer, int32_t& OutSize,
                       int32_t OutEstimate = 0, int32_t MaxOutSize = ZDefaultMaxOutSize);

// Result := the zlib stream of Data; empty when compression fails.
void ZCompressAnsiString(std::string_view Data, TZCompressionLevel Level, std::string& Result);
std::string ZCompressAnsiString(std::string_view Data, TZCompressionLevel Level = zcDefault);
// Result := raw deflate data of Data (no zlib header or trailer), with the
// window and hash table sized to the input, so that a small input does not
// pay for setting up 32 KB tables (an archive of many small files). Any
// inflater reads it. False, Result empty, when compression fails.
bool ZRawDeflateString(std::string_view Data, TZCompressionLevel Level, std::string& Result);
// Result := the inflated Data; on failure (as ZDecompressBuffer) what was
// inflated so far, or empty with EmptyOnError. True on success.
bool ZDecompressAnsiString(std::string_view Data, bool EmptyOnError, std::string& Result,
                           int32_t MaxOutSize = ZDefaultMaxOutSize);

// ---- Streaming ----

// The zlib stream and the optional running CRC shared by both directions.
class TZStreamCompressorBase {
public:
    virtual ~TZStreamCompressorBase();
    TZStreamCompressorBase(const TZStreamCompressorBase&) = delete;
    TZStreamCompressorBase& operator=(const TZStreamCompressorBase&) = delete;

    // The CRC-32 of all output counted so far; raises Exception("CRC is not
    // calculated!") when the option is off (always for a compressor).
    uint32_t GetCRC() const;

protected:
    explicit TZStreamCompressorBase(bool CalculateCRC);

    std::unique_ptr<z_stream_s> zlib_stream_;
    bool flushed_ = false;  // finished and released
    bool FCalculateCRC = false;
    uint32_t FCRC = 0xFFFFFFFFu;

    // The output buffer: held bytes and capacity.
    uint8_t* FData = nullptr;
    int32_t FDataSize = 0;
    int32_t FBufferSize = 0;

    // Feeds InSize bytes with the zlib flush mode and appends what zlib
    // produces; False on a zlib error (or no room to grow), keeping what was
    // produced. On success the CRC (when on) counts the new bytes.
    bool Run(const void* InBuffer, int32_t InSize, int FlushMode, bool Inflate);
    bool Grow();
};

// Deflate, piece by piece. The output accumulates until ClearBuffer.
class TZStreamCompressor : public TZStreamCompressorBase {
public:
    // Raises EZCompressionError when zlib cannot start a stream at Level.
    explicit TZStreamCompressor(TZCompressionLevel Level = zcDefault);
    ~TZStreamCompressor() override;

    // Feeds InSize bytes; with Finish the stream is finished. False at once
    // for an empty call without Finish, after Flush, and on a zlib error.
    bool Compress(const void* InBuffer, int32_t InSize, bool Finish);
    // Flushes pending output to a byte boundary; errors are ignored.
    void SyncFlush();
    // Once: finishes the stream and releases zlib's state; later calls do nothing.
    void Flush();
    // Forgets the held output; the capacity stays.
    void ClearBuffer() { FDataSize = 0; }

    const uint8_t* CompressedData() const { return FData; }
    int32_t CompressedDataSize() const { return FDataSize; }
    int32_t CompressedBufferSize() const { return FBufferSize; }
};

// Inflate of the zlib format, piece by piece. The output accumulates until
// ClearBuffer. A stream that has not ended when Decompress is called with
// Finish still counts as success (raw deflate data after DecompressPrefix
// has no checksum trailer); callers that need a whole stream check the CRC.
class TZStreamDecompressor : public TZStreamCompressorBase {
public:
    // Raises EZDecompressionError when zlib cannot start a stream.
    explicit TZStreamDecompressor(bool ACalculateCRC = false);
    ~TZStreamDecompressor() override;

    // Feeds InSize bytes and appends the inflated output (counted in the CRC
    // when on); Finish asks zlib to finish. False at once for an empty call
    // without Finish, after Flush, and on a zlib error (corrupt data).
    bool Decompress(const void* InBuffer, int32_t InSize, bool Finish);
    // Makes way for raw deflate data (as if the zlib header 78 9C had been
    // fed; before any other data the stream is switched to raw deflate, so
    // no checksum is computed and bytes after the data's end are ignored).
    bool DecompressPrefix();
    void SyncFlush();
    void Flush();
    void ClearBuffer() { FDataSize = 0; }

    const uint8_t* DecompressedData() const { return FData; }
    int32_t DecompressedDataSize() const { return FDataSize; }
    int32_t DecompressedBufferSize() const { return FBufferSize; }
};

} // namespace corvane
