#pragma once
// TCipher: the system's symmetric block ciphers, Blowfish, CAST-256 (RFC
// 2612) and single DES, with five chaining modes that never change a
// message's length. Stored secrets depend on the exact bytes: the "~#1"
// account and "~#2" database password forms are Base64 of a Blowfish
// encryption in the default mode (cmCTS) keyed with InitKey and no vector;
// the packer's archives use CAST-256 the same way. The NTLM check keys DES
// with raw bytes (Init) and uses cmECB on whole blocks.
//
// A class is named by its TCipherClass record (TCipher_Blowfish::Class ...).
// Ownership: an object owns its key schedule, vector, feedback and work
// blocks and its hash object, and wipes the key state when destroyed.
// Thread-safety: an object keeps chaining state between calls and is used by
// one thread at a time; an owner that shares one locks each call together
// with the Done that follows it. Distinct objects are independent.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/Hash.h"
#include "platform/Exceptions.h"
#include "platform/FileStream.h"
#include "platform/SysUtils.h"

namespace corvane {

enum TCipherMode : uint8_t { cmCTS = 0, cmCBC = 1, cmCFB = 2, cmOFB = 3, cmECB = 4 };

// Raised with ErrorCode 3 ("<class> is not initialized call Init() or
// InitKey() before.") when an object is used before it was keyed.
class ECipherException : public Exception {
public:
    ECipherException(int32_t Code, std::string Message) : Exception(std::move(Message)), ErrorCode(Code) {}
    const char* ClassName() const noexcept override { return "ECipherException"; }
    int32_t ErrorCode;
};

class TCipher;

// A class of the family: what a class reference carries.
struct TCipherClassRec {
    const char* ClassName;
    int32_t BufSize;   // block length in bytes
    int32_t KeySize;   // largest key in bytes
    int32_t UserSize;  // key schedule in bytes
    // The self-test answer: the test block encoded under the class name.
    const uint8_t* TestVector;
    std::unique_ptr<TCipher> (*Create)();
};
using TCipherClass = const TCipherClassRec*;

class TCipher : public TObject {
public:
    // Bit 9 of FFlags: a key schedule and a vector are in place.
    static constexpr int32_t InitializedFlag = 9;
    // Bit 0: the object was keyed from a text (InitKey).
    static constexpr int32_t KeyedFromTextFlag = 0;

    ~TCipher() override;
    TCipher(const TCipher&) = delete;
    TCipher& operator=(const TCipher&) = delete;

    TCipherClass ClassType() const { return FClass; }
    static int32_t MaxKeySize(TCipherClass Class) { return Class->KeySize; }

    // Keys the object with Size raw bytes at Key (cut to the key size; a
    // negative Size counts as 0). Vector is a block-length vector, or null
    // for the default one: the encryption of an all-0xFF block.
    virtual void Init(const void* Key, int32_t Size, const void* Vector) = 0;
    // Keys the object with the first bytes of the hash (SHA-1 unless
    // changed) of KeyText, then wipes the digest and restarts the chain.
    void InitKey(std::string_view KeyText, const void* Vector);
    // Restarts the chain from the vector; call it after each message.
    virtual void Done();
    // Wipes the key state: not initialised, vector and feedback 0xFF bytes,
    // work block and schedule zero bytes.
    virtual void Protect();

    // Size bytes from Source to Dest (which may be the same memory) in the
    // current mode, continuing the chain. Raise ECipherException (code 3)
    // when the object is not initialised.
    void EncodeBuffer(const void* Source, void* Dest, int32_t Size);
    void DecodeBuffer(const void* Source, void* Dest, int32_t Size);
    std::string EncodeString(std::string_view Text);
    std::string DecodeString(std::string_view Text);
    // Size bytes from Source's position to Dest's (Dest null: in place in
    // Source); a negative Size is the whole of Source from its start. Ends
    // early when Source yields nothing. Source null does nothing.
    void EncodeStream(TStream* Source, TStream* Dest, int64_t Size);
    void DecodeStream(TStream* Source, TStream* Dest, int64_t Size);
    // The whole of Source into Dest, which is cut after the last byte
    // written; with an empty Dest, or the same name, in place. A file that
    // cannot be opened raises as TFileStream does.
    void EncodeFile(std::string_view Source, std::string_view Dest, bool Utf8 = false);
    void DecodeFile(std::string_view Source, std::string_view Dest, bool Utf8 = false);

    static bool SelfTest(TCipherClass Class);

    TCipherMode Mode() const { return FMode; }
    void SetMode(TCipherMode Mode) { FMode = Mode; }
    THashClass HashClass() const { return FHashClass; }
    void ChangeHashClass(THashClass Class);
    THash& HashObject();
    int32_t Flags() const { return FFlags; }
    bool Initialized() const { return (FFlags & (1 << InitializedFlag)) != 0; }
    int32_t BufSize() const { return FClass->BufSize; }
    const uint8_t* Vector() const { return FVector; }
    const uint8_t* Feedback() const { return FFeedback; }

protected:
    explicit TCipher(TCipherClass Class);

    virtual void EncodeBlock(uint8_t* Block) = 0;
    virtual void DecodeBlock(uint8_t* Block) = 0;

    void SetFlag(int32_t Index, bool Value);
    // The first step of every Init: not initialised, Protect, and Size
    // bounded to 0 .. key size.
    int32_t CheckKeySize(int32_t Size);
    // The last step of every Init: the vector, the feedback, initialised.
    void SetupVector(const void* Vector);

    TCipherMode FMode = cmCTS;
    std::unique_ptr<THash> FHash;
    THashClass FHashClass;
    int32_t FFlags = 0;
    uint8_t FBuffer[16];
    uint8_t FVector[16];
    uint8_t FFeedback[16];
    std::unique_ptr<uint32_t[]> FUser;  // UserSize bytes

private:
    void CheckInitialized() const;
    void Transform(const uint8_t* Source, uint8_t* Dest, int32_t Size, bool Encode);
    void TransformStream(TStream* Source, TStream* Dest, int64_t Size, bool Encode);
    void TransformFile(std::string_view Source, std::string_view Dest, bool Utf8, bool Encode);

    TCipherClass FClass;
};

// Blowfish, 16 rounds; 8-byte blocks, keys of 1 to 56 bytes.
class TCipher_Blowfish : public TCipher {
public:
    static const TCipherClassRec Class;
    TCipher_Blowfish() : TCipher(&Class) {}
    void Init(const void* Key, int32_t Size, const void* Vector) override;

protected:
    void EncodeBlock(uint8_t* Block) override;
    void DecodeBlock(uint8_t* Block) override;
};

// CAST-256 (RFC 2612); 16-byte blocks, keys of up to 32 bytes (zero-padded).
class TCipher_Cast256 : public TCipher {
public:
    static const TCipherClassRec Class;
    TCipher_Cast256() : TCipher(&Class) {}
    void Init(const void* Key, int32_t Size, const void* Vector) override;

protected:
    void EncodeBlock(uint8_t* Block) override;
    void DecodeBlock(uint8_t* Block) override;
};

// Single DES (FIPS 46-3); 8-byte blocks and keys, parity bits ignored.
class TCipher_1DES : public TCipher {
public:
    static const TCipherClassRec Class;
    TCipher_1DES() : TCipher(&Class) {}
    void Init(const void* Key, int32_t Size, const void* Vector) override;

protected:
    void EncodeBlock(uint8_t* Block) override;
    void DecodeBlock(uint8_t* Block) override;
};

} // namespace corvane
