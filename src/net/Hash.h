#pragma once
// THash: the family of incremental message digests that the ciphers and the
// authentication code use: MD4 (RFC 1320), RIPEMD-160, SHA as first
// published in FIPS 180 (no rotation in the schedule) and SHA-1. An object is
// fed with Init, any number of Calc calls and Done, then exposes its digest
// bytes; the class operations hash a buffer, a string, a stream or a file in
// one call and return the digest as Base64 text.
//
// A class is named by its THashClass record (THash_SHA1::Class and so on),
// which creates objects and knows the digest size and the self-test answer.
// Ownership: an object owns nothing outside itself; its digest is wiped when
// it is destroyed. Thread-safety: an object is used by one thread at a time;
// the class operations use private objects and may run on any thread.
// The byte count is 64-bit, so digests are standard for any length.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/FileStream.h"
#include "platform/SysUtils.h"

namespace corvane {

class THash;

// A class of the family: what a class reference carries.
struct THashClassRec {
    const char* ClassName;
    int32_t DigestKeySize;
    // The self-test answer: the digest of the 32-byte self-test block.
    const uint8_t* TestVector;
    std::unique_ptr<THash> (*Create)();
};
using THashClass = const THashClassRec*;

// The fixed 32-byte block that the hash and cipher self-tests process.
extern const uint8_t HashSelfTestBlock[32];

class THash : public TObject {
public:
    ~THash() override = default;

    virtual THashClass ClassType() const = 0;
    virtual void Init() {}
    // Absorbs Size bytes at Data; Size <= 0 does nothing.
    virtual void Calc(const void* Data, int32_t Size) = 0;
    virtual void Done() {}
    // The DigestKeySize digest bytes, valid after Done.
    virtual uint8_t* DigestKey() = 0;
    int32_t DigestKeySize() const { return ClassType()->DigestKeySize; }

    // The digest as text: Format 16 upper-case hex, 64 (or 0, the default)
    // standard Base64, any other value the raw bytes.
    std::string DigestText(int32_t Format = 0);

    // Class operations. Each hashes its input with a new object of the
    // class, copies the raw digest to Digest when it is not null (room for
    // DigestKeySize bytes), and returns the digest in the default format.
    static std::string CalcBuffer(THashClass Class, void* Digest, const void* Buffer, int32_t Size);
    static std::string CalcString(THashClass Class, void* Digest, std::string_view Text);
    // Size bytes from the stream's position; a negative Size hashes the
    // whole stream from its start. Stops early when the stream runs dry.
    static std::string CalcStream(THashClass Class, void* Digest, TStream& Stream, int64_t Size);
    // The whole file, opened for shared reading; raises EFOpenError when it
    // cannot be opened.
    static std::string CalcFile(THashClass Class, void* Digest, std::string_view FileName, bool Utf8 = false);
    // Whether the class hashes the self-test block to its known answer.
    static bool SelfTest(THashClass Class);
};

// MD4, and the frame that the whole family shares: 64-byte blocks, a byte
// count, the chaining words, the padding of Done.
class THash_MD4 : public THash {
public:
    static const THashClassRec Class;
    THash_MD4() = default;
    ~THash_MD4() override;

    THashClass ClassType() const override { return &Class; }
    void Init() override;
    void Calc(const void* Data, int32_t Size) override;
    void Done() override;
    uint8_t* DigestKey() override { return reinterpret_cast<uint8_t*>(FChain); }

protected:
    // Compresses Count whole 64-byte blocks at Data into FChain.
    virtual void CompressBlocks(const uint8_t* Data, size_t Count);
    // Pads the last block; the bit length goes little- or big-endian.
    void Finish(bool BigEndianLength);

    uint64_t FByteCount = 0;
    uint32_t FChain[5] = {};
    uint8_t FBlock[64] = {};
};

class THash_RipeMD160 : public THash_MD4 {
public:
    static const THashClassRec Class;
    THashClass ClassType() const override { return &Class; }

protected:
    void CompressBlocks(const uint8_t* Data, size_t Count) override;
};

// SHA: FSHA1Rotate selects the FIPS 180-1 schedule (SHA-1) over the
// original one; its digest words are written big-endian.
class THash_SHA : public THash_RipeMD160 {
public:
    static const THashClassRec Class;
    THashClass ClassType() const override { return &Class; }
    void Done() override;

protected:
    void CompressBlocks(const uint8_t* Data, size_t Count) override;

    bool FSHA1Rotate = false;
};

class THash_SHA1 : public THash_SHA {
public:
    static const THashClassRec Class;
    THash_SHA1() { FSHA1Rotate = true; }
    THashClass ClassType() const override { return &Class; }
};

} // namespace corvane
