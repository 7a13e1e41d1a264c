#pragma once
// The ZIP layer of the internal packer (DataUnit.h): local, central and end
// records (with the ZIP64 end records once the central directory lies at or
// beyond 4 GiB), finding and reading the end record of an existing archive,
// the walk over local headers, streaming large files in and entries out, raw
// deflate, and the traditional ZIP 2.0 cipher of PKWARE's APPNOTE.
//
// Archives written here carry sizes and CRC in every local header (no data
// descriptors), UTF-8 names (bit 11), deflate as method, and the standard
// 12-byte encryption header whose last byte is the CRC's high byte, so that
// standard tools open them. The records below are the stored layouts, packed
// and little-endian.
//
// Reading takes any bytes: a truncated, damaged or lying archive ends the
// walk or fails the entry, never more. Extraction writes no more than an
// entry's stated size, so a crafted entry cannot fill the disk.
//
// Ownership: the caller owns every open file; nothing is kept between calls.
// Thread-safety: no shared state; a cipher object belongs to one thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/Zlibex.h"
#include "platform/Files.h"

namespace corvane {

class TFileObj;

#pragma pack(push, 1)
// The packer's per-entry block, stored as is in its own container.
struct TArchiveEntryInfo {
    int32_t FileDate;   // local DOS date-time
    uint32_t Size;      // uncompressed
    uint32_t Flags;     // bit 0: stored without compression
    uint8_t Encrypted;  // 0 or 1
    uint32_t CRC;
};
static_assert(sizeof(TArchiveEntryInfo) == 17);

// Fields 4 to 29 of a local header, repeated in the central header.
struct TCommonFileHeader {
    uint16_t VersionNeededToExtract;
    uint16_t GeneralPurposeBitFlag;
    uint16_t CompressionMethod;
    uint32_t LastModFileTimeDate;
    uint32_t Crc32;
    uint32_t CompressedSize;
    uint32_t UncompressedSize;
    uint16_t FilenameLength;
    uint16_t ExtraFieldLength;
};
static_assert(sizeof(TCommonFileHeader) == 26);

// Central directory header without its variable parts.
struct TFileHeader {
    uint32_t CentralFileHeaderSignature;
    uint16_t VersionMadeBy;
    TCommonFileHeader CommonFileHeader;
    uint16_t FileCommentLength;
    uint16_t DiskNumberStart;
    uint16_t InternalFileAttributes;
    uint32_t ExternalFileAttributes;
    uint32_t RelativeOffsetOfLocalHeader;
};
static_assert(sizeof(TFileHeader) == 46);

struct TZip64EndRecord {
    uint32_t Signature;
    uint64_t RecordSize;  // bytes after this field: 44
    uint16_t VersionMadeBy;
    uint16_t VersionNeeded;
    uint32_t DiskNumber;
    uint32_t CentralDirDisk;
    uint64_t EntriesOnDisk;
    uint64_t TotalEntries;
    uint64_t CentralDirSize;
    uint64_t CentralDirOffset;
};
static_assert(sizeof(TZip64EndRecord) == 56);

struct TZip64EndLocator {
    uint32_t Signature;
    uint32_t Zip64RecordDisk;
    uint64_t Zip64RecordOffset;
    uint32_t TotalDisks;
};
static_assert(sizeof(TZip64EndLocator) == 20);

struct TZipEndRecord {
    uint32_t Signature;
    uint16_t DiskNumber;
    uint16_t CentralDirDisk;
    uint16_t EntriesOnDisk;
    uint16_t TotalEntries;
    uint32_t CentralDirSize;
    uint32_t CentralDirOffset;
    uint16_t CommentLength;
};
static_assert(sizeof(TZipEndRecord) == 22);
#pragma pack(pop)

constexpr uint32_t ZipLocalHeaderSignature = 0x04034b50;
constexpr uint32_t ZipCentralHeaderSignature = 0x02014b50;
constexpr uint32_t ZipEndRecordSignature = 0x06054b50;
constexpr uint32_t Zip64EndRecordSignature = 0x06064b50;
constexpr uint32_t Zip64LocatorSignature = 0x07064b50;

// Entries above this size are streamed into an archive; entries are read
// back in pieces of at most this size.
constexpr int64_t ZipStreamThreshold = 50000000;
// Piece size of streaming a file into an archive and of FileCRC32.
constexpr int32_t ZipStreamPiece = 650535;

// One entry as read from an archive.
struct TArchiveEntry {
    std::string Name;  // UTF-8, "\" separators, at most 255 bytes
    int32_t PackedLength = 0;
    TArchiveEntryInfo Info{};
    // The ZIP compression method (0 stored, 8 deflate); unused by the own
    // container.
    uint16_t Method = 8;
    // The ZIP general purpose flags; bit 3 (sizes also in a trailing data
    // descriptor) makes the password check byte the high byte of the time.
    uint16_t BitFlag = 0;
};

// Called once per file packed or entry unpacked: Failed, the stored name
// (packing) or target path (unpacking), the entry's info, a byte count and
// the caller's value.
using TPackerFileEvent =
    std::function<void(bool Failed, const std::string& Name, const TArchiveEntryInfo& Info, int32_t Bytes,
                       int32_t UserValue)>;

// ---- Records ----

// The local header for an entry whose header starts at Offset (version 45
// at or beyond 0xFFFFFFFF, else 20); with Central, the matching central
// header (ZIP64 extra field beyond that offset) is appended to it. Name is
// turned from "\" to "/"; Info gives date, size, CRC and the encrypted bit.
std::string BuildZipLocalHeader(uint64_t Offset, std::string_view Name, const TArchiveEntryInfo& Info,
                                uint32_t CompressedSize, std::string* Central);
// BuildZipLocalHeader at the archive's position, written there.
void WriteZipLocalHeader(TFile& Archive, std::string_view Name, const TArchiveEntryInfo& Info, std::string* Stream,
                         uint32_t CompressedSize);
// The central directory Stream followed by the end records for a directory
// placed at Offset. Unless Appending, Record is reset first; Count is added
// to its entry counts and its size and offset are set. The ZIP64 record and
// locator precede the end record only when Offset is 0xFFFFFFFF or more;
// the end record's fields are capped.
std::string BuildZipEnd(uint64_t Offset, std::string_view Comment, TZip64EndRecord& Record,
                        std::string_view Stream, int32_t Count, bool Appending);
// BuildZipEnd at the archive's position, written there.
void WriteZipEnd(TFile& Archive, std::string_view Comment, TZip64EndRecord& Record, std::string_view Stream,
                 int32_t Count, bool Appending);
// A fresh ZIP64 record: signature, version needed 20, all else 0.
TZip64EndRecord NewZip64EndRecord();

// Start when the 4 bytes there equal Signature; otherwise the first match in
// 200-byte windows (cut at the end of the file) stepped backwards, 197 bytes
// apart, from Start; -1 when none is found or a window cannot be read.
int64_t FindSignatureBackwards(TFile& Archive, uint32_t Signature, int64_t Start);
// Finds and checks the end record. Hands out the position of the first local
// header (the file size when there are no entries), the record (widened to
// ZIP64 form when the archive has none), the comment and the central
// directory (each when asked). Result: the position of the record used, or
// -1 when the archive is refused (Comment and CentralDirectory then empty).
// The file position is restored.
int64_t ReadZipEndRecord(TFile& Archive, int64_t& FirstLocalHeader, TZip64EndRecord* Record, std::string* Comment,
                         std::string* CentralDirectory);
// The next local header from the archive's position, stepping one byte at a
// time over foreign data; False at a central header or the end (the position
// then goes back to where the call began). The position is left at the
// entry's data. Names without bit 11 are read as system-code-page text.
bool ReadZipLocalEntry(TFile& Archive, TArchiveEntry& Entry);

// ---- Data ----

// Raw deflate data of Data (ZRawDeflateString); empty when compression fails.
std::string RawDeflateString(std::string_view Data, TZCompressionLevel Level);
// Raw deflate data inflated, at most MaxOutSize bytes of it; what inflated
// before an error, a missing end or the cap is kept (callers check the CRC
// and the size).
std::string RawInflateString(std::string_view Data, int32_t MaxOutSize = ZDefaultMaxOutSize);
// CRC-32 of a whole open file; the position is restored.
uint32_t FileCRC32(TFile& File);
// Deflates Source from its position into Archive at its position, enciphered
// when Password is given (Info.Encrypted and Info.CRC are then set before the
// data); otherwise Info.CRC is the CRC of what was read. PackedSize is the
// bytes written. File errors raise.
bool StreamFileToZip(TFile& Source, TFile& Archive, std::string_view Password, TZCompressionLevel Level,
                     uint32_t& PackedSize, TArchiveEntryInfo& Info);
// Streams the entry's data from the archive's position into Target: stored
// or deflated, deciphered with Password when the entry is flagged encrypted
// (an entry without the flag is read as it is, whatever Password holds).
// True when the data was whole, within the stated size and matched the CRC.
// Never raises.
bool InflateZipEntry(TFile& Archive, TFileObj& Target, std::string_view Password, TArchiveEntry& Entry);
// Cuts Name to at most Max bytes without splitting a UTF-8 sequence.
void CutUtf8Name(std::string& Name, size_t Max);

// Creates TargetPath (and its folders) and extracts the entry into it. The
// data goes to a temporary file beside the target that replaces it only
// once the entry checked out, so a failure (a wrong password, a damaged
// entry) leaves an existing file as it was and no new one. Callback (may be empty) gets the outcome
// with the packed length. Result 0 on success, 3 on failure. FolderSeen:
// the caller has just found the target's folder in place, so it is not
// looked up again. TargetMissing: the caller has just found no file of any
// letter case at TargetPath, so the finished file takes that name as
// written without a look-up; one that appeared there meanwhile is replaced
// as without the flag.
int32_t ExtractZipEntry(TFile& Archive, std::string_view TargetPath, TArchiveEntry& Entry, int32_t UserValue,
                        const TPackerFileEvent& Callback, std::string_view Password, bool FolderSeen = false,
                        bool TargetMissing = false);

// ---- Traditional encryption ----

class TZIPEncryptDecrypt {
public:
    uint32_t gKeys[3];
    std::string Header;  // the 12-byte encryption header

protected:
    explicit TZIPEncryptDecrypt(std::string_view Password);
    uint8_t KeyStreamByte() const;
    void UpdateKeys(uint8_t Plain);
};

class TZIPEncryptor : public TZIPEncryptDecrypt {
public:
    // Keys from Password; Header made (10 random bytes, then the CRC's bits
    // 16..23 and 24..31) and enciphered.
    TZIPEncryptor(uint32_t CRC, std::string_view Password);
    // Enciphers Len bytes in place; the first call returns Header followed by
    // them and empties Header.
    std::string Encrypt(void* DataPtr, int32_t Len);
    std::string Encrypt(std::string_view Data);
};

class TZIPDecryptor : public TZIPEncryptDecrypt {
public:
    // ACRC 0: the password check byte is not looked at.
    TZIPDecryptor(std::string_view Password, uint32_t ACRC);
    // Deciphers Count bytes in place; the first call takes the first 12 as
    // Header (Skip 12) and raises Exception "Wrong password" when its check
    // byte differs from the CRC's high byte.
    void Decrypt(void* Buffer, int32_t Count, int32_t& Skip);

private:
    bool FFirst = true;
    uint32_t FCRC;
};

// Header and data enciphered as a whole.
std::string ZipEncryptString(std::string_view Data, std::string_view Password, uint32_t CRC);
// The data after the header deciphered; empty when the check byte differs
// from CRC's high byte or Data is shorter than the header.
std::string ZipDecryptString(std::string_view Data, std::string_view Password, uint32_t CRC);

} // namespace corvane
