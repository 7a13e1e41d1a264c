/*
 * Builds, finds, checks and unpacks ZIP archives, turning packed structs straight into file bytes
 * and back. When writing, each local header also appends its central header to a string the caller
 * keeps, and the end step writes that string followed by the end records. When reading, the end
 * record is searched from the back of the file, while the entry walk goes forward over local
 * headers and leaves the file at the data to inflate. Data passes through deflate before the
 * cipher on the way in, and in reverse order on the way out. The file position carries state
 * between calls, so their order matters.
 */
#include "runtime/DataUnitZip.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include "lib/CRC32Unit.h"
#include "lib/FileObj.h"
#include "lib/FileUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/NewFileNames.h"
#include "platform/ProcessIds.h"
#include "platform/Random.h"

namespace corvane {

namespace {

// This is both the largest 32-bit value and the mark for "see the ZIP64 data", so an offset
// exactly equal to it already counts as too large.
constexpr uint32_t MaxZip32 = 0xFFFFFFFFu;
constexpr int32_t EncryptionHeaderSize = 12;
// Inflate input is fed in slices of this size so that the output of one
// slice stays bounded however well a crafted entry compresses.
constexpr int32_t InflateSlice = 65536;

// Each entry is its index byte sent through eight shifts of the reflected CRC-32 polynomial. Index
// 128 is shifted seven times down to 1, and the eighth step then leaves exactly 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> CrcTable = MakeCrcTable();

// By value: the packed records' fields must not bind to references.
uint16_t Cap16(uint64_t V) { return static_cast<uint16_t>(V > 0xFFFF ? 0xFFFF : V); }
// Saturates instead of wrapping: 0x100000005 becomes 0xFFFFFFFF, not 5. For the directory offset
// that is the value that sends ReadZipEndRecord to the ZIP64 record.
uint32_t Cap32(uint64_t V) { return static_cast<uint32_t>(V > MaxZip32 ? MaxZip32 : V); }

// The bare table step, without the inversion before and after that a file's CRC has. The cipher's
// key update needs this raw form.
inline uint32_t CrcStep(uint32_t Crc, uint8_t C) { return CrcTable[(Crc ^ C) & 0xFF] ^ (Crc >> 8); }

// Copies the object's memory as it is, so T has to be a packed record or a plain integer, and the
// host little-endian.
template <typename T>
void AppendRecord(std::string& Out, const T& Record) {
    Out.append(reinterpret_cast<const char*>(&Record), sizeof(T));
}

int64_t Position(TFile& F) {
    const int64_t p = FilePos(F);
    InOutCheck();
    return p;
}

void SeekTo(TFile& F, int64_t P) {
    Seek(F, P);
    InOutCheck();
}

int64_t SizeOf(TFile& F) {
    const int64_t s = FileSize(F);
    InOutCheck();
    return s;
}

void WriteBytes(TFile& F, std::string_view Data) {
    if (!Data.empty()) BlockWriteExact64(F, Data.data(), Data.size());
}

// Reports failure by its result instead of raising. IOResult is read after each operation so that
// no error stays pending, and the count is compared because a short read at the end of the file
// need not be an error.
template <typename T>
bool ReadRecordAt(TFile& F, int64_t P, T& Record) {
    Seek(F, P);
    int32_t done = 0;
    if (IOResult() != 0) return false;
    BlockRead(F, &Record, sizeof(T), &done);
    return IOResult() == 0 && done == static_cast<int32_t>(sizeof(T));
}

// The view points at the caller's variable, which must outlive it. In memory 0x04034b50 reads 50
// 4B 03 04, the order in which it stands in the file.
std::string_view SignatureBytes(const uint32_t& Signature) {
    return {reinterpret_cast<const char*>(&Signature), 4};
}

// Restores a file's position when it goes.
class TPositionKeeper {
public:
    explicit TPositionKeeper(TFile& F) : FF(F), FPos(FilePos(F)) { IOResult(); }
    ~TPositionKeeper() {
        // The pending error is taken and dropped here, since a destructor that raised during
        // unwinding would end the program.
        if (FPos >= 0) Seek(FF, FPos);
        IOResult();
    }
    TPositionKeeper(const TPositionKeeper&) = delete;
    TPositionKeeper& operator=(const TPositionKeeper&) = delete;

private:
    TFile& FF;
    int64_t FPos;
};

} // namespace

// ---- Records ----

TZip64EndRecord NewZip64EndRecord() {
    TZip64EndRecord r{};
    r.Signature = Zip64EndRecordSignature;
    r.VersionNeeded = 20;
    return r;
}

// Both headers are filled from one common block, so they cannot disagree on sizes, CRC, flags or
// name; only the extra field length differs.
std::string BuildZipLocalHeader(uint64_t Offset, std::string_view Name, const TArchiveEntryInfo& Info,
                                uint32_t CompressedSize, std::string* Central) {
    // Converted before the length is taken, because the length field and the bytes appended must
    // describe the same text.
    const std::string name = ConvertSlashes(Name, /*ToBackslash=*/false);
    const bool beyond = Offset >= MaxZip32;
    TCommonFileHeader common{};
    common.VersionNeededToExtract = beyond ? 45 : 20;
    // 0x0800 marks the name as UTF-8 and bit 0 marks encryption. Bit 3 stays clear because CRC and
    // sizes stand in the header itself.
    common.GeneralPurposeBitFlag = Info.Encrypted ? 0x0801 : 0x0800;
    // Set to deflate whatever Info.Flags says, so the data that follows has to be raw deflate even
    // for input that does not shrink.
    common.CompressionMethod = 8;
    common.LastModFileTimeDate = static_cast<uint32_t>(Info.FileDate);
    common.Crc32 = Info.CRC;
    common.CompressedSize = CompressedSize;
    common.UncompressedSize = Info.Size;
    common.FilenameLength = static_cast<uint16_t>(std::min<size_t>(name.size(), 0xFFFF));
    common.ExtraFieldLength = 0;

    std::string out;
    // 30 is the 4-byte signature plus the 26-byte common block.
    out.reserve(30 + name.size());
    const uint32_t sig = ZipLocalHeaderSignature;
    AppendRecord(out, sig);
    AppendRecord(out, common);
    out.append(name, 0, common.FilenameLength);

    if (Central) {
        TFileHeader fh{};
        fh.CentralFileHeaderSignature = ZipCentralHeaderSignature;
        fh.VersionMadeBy = 45;
        fh.CommonFileHeader = common;
        // The extra field's 12 bytes are a 2-byte tag, a 2-byte size and the 8-byte offset. It is
        // set on the central copy only; the local header keeps 0.
        fh.CommonFileHeader.ExtraFieldLength = beyond ? 12 : 0;
        fh.RelativeOffsetOfLocalHeader = beyond ? MaxZip32 : static_cast<uint32_t>(Offset);
        AppendRecord(*Central, fh);
        Central->append(name, 0, common.FilenameLength);
        if (beyond) {
            // Tag 1 is the ZIP64 extra field. Its size of 8 covers the offset alone, as that is
            // the one field replaced by 0xFFFFFFFF in this header.
            const uint16_t tag = 1, size = 8;
            AppendRecord(*Central, tag);
            AppendRecord(*Central, size);
            AppendRecord(*Central, Offset);
        }
    }
    return out;
}

void WriteZipLocalHeader(TFile& Archive, std::string_view Name, const TArchiveEntryInfo& Info, std::string* Stream,
                         uint32_t CompressedSize) {
    // Taken before the write, since the position where the header begins is the offset the central
    // header must record.
    const int64_t at = Position(Archive);
    WriteBytes(Archive, BuildZipLocalHeader(static_cast<uint64_t>(at), Name, Info, CompressedSize, Stream));
}

std::string BuildZipEnd(uint64_t Offset, std::string_view Comment, TZip64EndRecord& Record,
                        std::string_view Stream, int32_t Count, bool Appending) {
    // When appending, Record must come in with the counts of the existing archive: 3 old entries
    // and a Count of 2 give 5. Stream must then hold the old and the new central headers, because
    // the directory size is taken from Stream alone.
    if (!Appending) Record = NewZip64EndRecord();
    const uint64_t added = static_cast<uint64_t>(std::max<int32_t>(Count, 0));
    Record.EntriesOnDisk += added;
    Record.TotalEntries += added;
    Record.CentralDirSize = Stream.size();
    Record.CentralDirOffset = Offset;
    // The 56-byte record less its 4-byte signature and this 8-byte field.
    Record.RecordSize = 44;

    std::string out(Stream);
    if (Offset >= MaxZip32) {
        Record.VersionNeeded = 45;
        // The ZIP64 record follows the directory without a gap, so its position can be computed
        // before anything is written. Bytes put between them would make the locator point wrong.
        const uint64_t recordAt = Offset + Stream.size();
        AppendRecord(out, Record);
        TZip64EndLocator loc{};
        loc.Signature = Zip64LocatorSignature;
        loc.Zip64RecordDisk = Record.CentralDirDisk;
        loc.Zip64RecordOffset = recordAt;
        loc.TotalDisks = 1;
        AppendRecord(out, loc);
    }
    // The length field has 16 bits, so a longer comment is cut to 65535 bytes to keep field and
    // text in step.
    const std::string_view comment = Comment.substr(0, 0xFFFF);
    TZipEndRecord end{};
    end.Signature = ZipEndRecordSignature;
    end.DiskNumber = Cap16(Record.DiskNumber);
    end.CentralDirDisk = Cap16(Record.CentralDirDisk);
    end.EntriesOnDisk = Cap16(Record.EntriesOnDisk);
    end.TotalEntries = Cap16(Record.TotalEntries);
    end.CentralDirSize = Cap32(Record.CentralDirSize);
    end.CentralDirOffset = Cap32(Record.CentralDirOffset);
    end.CommentLength = static_cast<uint16_t>(comment.size());
    AppendRecord(out, end);
    out.append(comment);
    return out;
}

void WriteZipEnd(TFile& Archive, std::string_view Comment, TZip64EndRecord& Record, std::string_view Stream,
                 int32_t Count, bool Appending) {
    // The current position becomes the directory's offset, so every entry must be written before
    // this call and the file must stand just behind the last one.
    const int64_t at = Position(Archive);
    WriteBytes(Archive, BuildZipEnd(static_cast<uint64_t>(at), Comment, Record, Stream, Count, Appending));
}

int64_t FindSignatureBackwards(TFile& Archive, uint32_t Signature, int64_t Start) {
    try {
        uint32_t first = 0;
        // An end record without a comment sits exactly at Start, so the common case is settled by
        // one small read.
        if (Start >= 0 && ReadRecordAt(Archive, Start, first) && first == Signature) return Start;
        const std::string_view sig = SignatureBytes(Signature);
        char window[200];
        const int64_t size = SizeOf(Archive);
        int64_t current = Start;
        do {
            // Windows of 200 bytes move back by 197, so neighbours share 3 bytes and a signature
            // across a border is still seen whole. From Start 1000 the windows are 803..1002 and
            // 606..805; a signature at 802 ends at 805 and is found in the second.
            const int64_t from = std::max<int64_t>(0, current - 197);
            // A window is cut at the end of the file, so that an archive of
            // fewer than 200 bytes with a comment is still found (appending
            // to it must not lose its entries).
            const int32_t length = static_cast<int32_t>(std::min<int64_t>(sizeof window, size - from));
            SeekTo(Archive, from);
            BlockReadExact(Archive, window, length);
            const int32_t hit = SearchString(sig, std::string_view(window, static_cast<size_t>(length)));
            // SearchString counts from 1 and gives 0 for no match, hence the 1 taken off.
            if (hit > 0) return from + hit - 1;
            current = from;
        } while (current > 0);
    } catch (const Exception&) {
        // A window that cannot be read whole ends the search.
    }
    // Clears an error left by the failed read, so that the caller's next check does not trip over
    // it.
    IOResult();
    return -1;
}

int64_t ReadZipEndRecord(TFile& Archive, int64_t& FirstLocalHeader, TZip64EndRecord* Record, std::string* Comment,
                         std::string* CentralDirectory) {
    // Restores the position on every way out, the early returns included.
    TPositionKeeper keep(Archive);
    if (Comment) Comment->clear();
    if (CentralDirectory) CentralDirectory->clear();
    int64_t result = -1;
    try {
        const int64_t size = SizeOf(Archive);
        // 22 bytes is the end record without a comment, so nothing shorter can be an archive. The
        // same number makes size - 22 the last place where the record can start.
        if (size < 22) return -1;
        const int64_t endAt = FindSignatureBackwards(Archive, ZipEndRecordSignature, size - 22);
        if (endAt < 0) return -1;
        TZipEndRecord end{};
        if (!ReadRecordAt(Archive, endAt, end)) return -1;
        // The directory has to start at or before the end record. The marker value is let through
        // because the true offset then stands in the ZIP64 record.
        if (endAt < static_cast<int64_t>(end.CentralDirOffset) && end.CentralDirOffset != MaxZip32) return -1;
        // Only a comment running past the end of the file is refused; bytes behind the comment are
        // tolerated.
        if (endAt + 22 + end.CommentLength > size) return -1;
        std::string comment(end.CommentLength, '\0');
        // Needs no seek: ReadRecordAt has just left the position right behind the 22-byte record,
        // where the comment starts.
        if (!comment.empty()) BlockReadExact(Archive, comment.data(), static_cast<int32_t>(comment.size()));

        TZip64EndRecord rec{};
        // The directory must end at or before this position, which is the end record itself unless
        // a ZIP64 record stands in front of it.
        int64_t recordAt = endAt;
        if (end.CentralDirOffset == MaxZip32) {
            if (endAt < 56) return -1;
            // The locator is not consulted. With its 20 bytes in between, the ZIP64 record
            // normally starts 76 bytes before the end record, which lies inside the first window
            // searched back from endAt - 56.
            recordAt = FindSignatureBackwards(Archive, Zip64EndRecordSignature, endAt - 56);
            if (recordAt < 0 || !ReadRecordAt(Archive, recordAt, rec)) return -1;
        } else {
            // Plain fields are copied into the wide form so that the checks below, and a caller
            // appending later through BuildZipEnd, deal with one record type.
            rec.Signature = Zip64EndRecordSignature;
            rec.VersionNeeded = 20;
            rec.DiskNumber = end.DiskNumber;
            rec.CentralDirDisk = end.CentralDirDisk;
            rec.EntriesOnDisk = end.EntriesOnDisk;
            rec.TotalEntries = end.TotalEntries;
            rec.CentralDirSize = end.CentralDirSize;
            rec.CentralDirOffset = end.CentralDirOffset;
        }

        if (rec.TotalEntries > 0) {
            TFileHeader first{};
            // Compared while still unsigned: an offset with the top bit set would turn negative in
            // the cast below and pass as small.
            if (rec.CentralDirOffset > static_cast<uint64_t>(endAt)) return -1;
            if (!ReadRecordAt(Archive, static_cast<int64_t>(rec.CentralDirOffset), first) ||
                first.CentralFileHeaderSignature != ZipCentralHeaderSignature)
                return -1;
            // Taken from the first directory record, not from the lowest offset among all of them.
            FirstLocalHeader = first.RelativeOffsetOfLocalHeader;
        } else {
            FirstLocalHeader = size;
        }
        // A directory stated to run past the record is a failed read: it
        // stays empty, and no lying size makes us allocate.
        if (CentralDirectory && rec.CentralDirSize > 0 &&
            rec.CentralDirOffset + rec.CentralDirSize <= static_cast<uint64_t>(recordAt)) {
            std::string dir(static_cast<size_t>(rec.CentralDirSize), '\0');
            SeekTo(Archive, static_cast<int64_t>(rec.CentralDirOffset));
            BlockReadExact64(Archive, dir.data(), dir.size());
            *CentralDirectory = std::move(dir);
        }
        // Handed out only after every check has passed, so a refused archive leaves the caller's
        // Record untouched.
        if (Record) *Record = rec;
        if (Comment) *Comment = std::move(comment);
        result = recordAt;
    } catch (const Exception&) {
        if (CentralDirectory) CentralDirectory->clear();
        if (Comment) Comment->clear();
        result = -1;
    }
    IOResult();
    return result;
}

// Tries a header at each byte position until a signature matches. Entry is filled only at the very
// end, so a False result leaves it as it was.
bool ReadZipLocalEntry(TFile& Archive, TArchiveEntry& Entry) {
    const int64_t start = Position(Archive);
    int64_t at = start;
    TCommonFileHeader h{};
    for (;;) {
        // The signature and the fixed header in one read.
        char head[4 + sizeof h];
        uint32_t sig = 0;
        int32_t done = 0;
        BlockRead(Archive, head, sizeof head, &done);
        InOutCheck();
        std::memcpy(&sig, head, 4);
        // Fewer than 4 bytes is the end of the file, and a central header means the entries are
        // over. Both are a normal end, so the position goes back and nothing is raised.
        if (done < 4 || sig == ZipCentralHeaderSignature) {
            SeekTo(Archive, start);
            return false;
        }
        if (sig == ZipLocalHeaderSignature) {
            // A local signature with a cut-off header is damage and not an end, so it raises
            // instead of returning False.
            if (done < static_cast<int32_t>(sizeof head)) RaiseInOutError(ioReadBeyondEnd);
            std::memcpy(&h, head + 4, sizeof h);
            break;
        }
        // Moves on from the last position tried, not from where the read stopped, so a header
        // starting inside the bytes just read is not missed.
        SeekTo(Archive, ++at);
    }
    std::string name(h.FilenameLength, '\0');
    if (!name.empty()) BlockReadExact(Archive, name.data(), h.FilenameLength);
    // The extra field is stepped over unread, which puts the position on the entry's data.
    if (h.ExtraFieldLength) SeekTo(Archive, Position(Archive) + h.ExtraFieldLength);
    if (!(h.GeneralPurposeBitFlag & 0x0800)) name = AnsiToUtf8(name);
    name = ConvertSlashes(name, /*ToBackslash=*/true);
    // Cut last, because turning code-page text into UTF-8 can make the name longer.
    CutUtf8Name(name, 255);
    // A packed size past 2 GiB would turn negative and step the reader
    // back onto entries it has read: the listing stops here instead.
    if (h.CompressedSize > static_cast<uint32_t>(INT32_MAX)) {
        SeekTo(Archive, start);
        return false;
    }
    Entry.Name = std::move(name);
    // The next call scans from wherever the file then stands, so a caller that skips this entry
    // should move on by PackedLength; otherwise the scan runs through its data and may take a
    // signature in there for a header.
    Entry.PackedLength = static_cast<int32_t>(h.CompressedSize);
    Entry.Method = h.CompressionMethod;
    Entry.BitFlag = h.GeneralPurposeBitFlag;
    Entry.Info.FileDate = static_cast<int32_t>(h.LastModFileTimeDate);
    Entry.Info.Size = h.UncompressedSize;
    Entry.Info.CRC = h.Crc32;
    Entry.Info.Encrypted = (h.GeneralPurposeBitFlag & 1) ? 1 : 0;
    Entry.Info.Flags = h.CompressionMethod == 0 ? 1 : 0;
    return true;
}

// ---- Data ----

std::string RawDeflateString(std::string_view Data, TZCompressionLevel Level) {
    std::string raw;
    ZRawDeflateString(Data, Level, raw);
    return raw;
}

std::string RawInflateString(std::string_view Data, int32_t MaxOutSize) {
    // The decompressor expects a zlib stream, so the two header bytes are put in front; 0x789C is
    // 30876, or 31 times 996, as zlib's header check demands. The closing checksum is still
    // absent, which is why output is kept on error.
    std::string in("\x78\x9C", 2);
    in.append(Data);
    std::string out;
    ZDecompressAnsiString(in, /*EmptyOnError=*/false, out, MaxOutSize);
    return out;
}

uint32_t FileCRC32(TFile& File) {
    TPositionKeeper keep(File);
    // Reads from the start wherever the file stood; the keeper then puts the position back, which
    // StreamFileToZip needs because it reads the same file next.
    SeekTo(File, 0);
    std::unique_ptr<char[]> buf(new char[ZipStreamPiece]);
    // Starts with all bits set and is inverted at the end, so an empty file gives 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (;;) {
        int32_t done = 0;
        BlockRead(File, buf.get(), ZipStreamPiece, &done);
        InOutCheck();
        if (done <= 0) break;
        crc = UpdateCRC32(crc, buf.get(), static_cast<size_t>(done));
    }
    return ~crc;
}

bool StreamFileToZip(TFile& Source, TFile& Archive, std::string_view Password, TZCompressionLevel Level,
                     uint32_t& PackedSize, TArchiveEntryInfo& Info) {
    std::unique_ptr<TZIPEncryptor> enc;
    if (!Password.empty()) {
        Info.Encrypted = 1;
        // The encryption header comes before the data and holds two CRC bytes, so the file is read
        // once in advance. This CRC covers the whole file while the data starts at the current
        // position, so an encrypted Source must stand at its beginning.
        Info.CRC = FileCRC32(Source);
        enc = std::make_unique<TZIPEncryptor>(static_cast<uint32_t>(Info.CRC), Password);
    }
    TZStreamCompressor comp(Level);
    PackedSize = 0;
    uint32_t crc = 0xFFFFFFFFu;
    std::unique_ptr<char[]> buf(new char[ZipStreamPiece]);
    bool headerDropped = false, ended = false;
    while (!ended) {
        int32_t done = 0;
        BlockRead(Source, buf.get(), ZipStreamPiece, &done);
        InOutCheck();
        if (done > 0) {
            if (!enc) crc = UpdateCRC32(crc, buf.get(), static_cast<size_t>(done));
            if (!comp.Compress(buf.get(), done, false)) throw EZCompressionError("stream error");
        } else {
            // Finishing the stream can still yield output, so the loop body runs on once more
            // after the end of the file.
            comp.Flush();
            ended = true;
        }
        std::string_view out(reinterpret_cast<const char*>(comp.CompressedData()),
                             static_cast<size_t>(comp.CompressedDataSize()));
        if (!headerDropped && !out.empty()) {
            // ZIP wants raw deflate, so zlib's two header bytes are dropped, once, from the first
            // output.
            out.remove_prefix(std::min<size_t>(2, out.size()));
            headerDropped = true;
        }
        // The finished stream closes with zlib's 4-byte checksum, which has no place in a ZIP
        // entry either.
        if (ended) out.remove_suffix(std::min<size_t>(4, out.size()));
        if (!out.empty()) {
            std::string piece(out);
            if (enc) piece = enc->Encrypt(piece);
            WriteBytes(Archive, piece);
            // Counts what reaches the archive, so the first enciphered piece includes the 12
            // header bytes: 100 bytes of deflate data count as 112.
            PackedSize += static_cast<uint32_t>(piece.size());
        }
        // Must follow the write, since the view above points into this buffer.
        comp.ClearBuffer();
    }
    // With a password the CRC was set up front and the running one was never fed; storing it here
    // would replace the right value with 0.
    if (!enc) Info.CRC = ~crc;
    return true;
}

bool InflateZipEntry(TFile& Archive, TFileObj& Target, std::string_view Password, TArchiveEntry& Entry) {
    // Sizes left to a data descriptor are not known here: such an entry
    // cannot pass for an empty file.
    if (Entry.PackedLength <= 0) return Entry.Info.Size == 0 && !(Entry.BitFlag & 8);
    // Exceptions raised in here, such as a wrong password or a failed write to Target, come out as
    // False.
    try {
        if (Entry.Method != 0 && Entry.Method != 8) return false;
        const bool encrypted = Entry.Info.Encrypted != 0;
        if (encrypted && Password.empty()) return false;
        std::unique_ptr<TZIPDecryptor> dec;
        if (encrypted) {
            // With a data descriptor the check byte is the time's high byte.
            const uint32_t check = (Entry.BitFlag & 8)
                                       ? (static_cast<uint32_t>(Entry.Info.FileDate) & 0xFFFFu) << 16
                                       : Entry.Info.CRC;
            // The decryptor compares the top byte of this value. With a data descriptor the DOS
            // time is moved up there: a time of 0x6C40 becomes 0x6C400000 and the check byte is
            // 0x6C.
            dec = std::make_unique<TZIPDecryptor>(Password, check);
        }
        std::unique_ptr<TZStreamDecompressor> inflater;
        if (Entry.Method == 8) {
            inflater = std::make_unique<TZStreamDecompressor>(/*ACalculateCRC=*/true);
            // ZIP stores deflate data without a zlib header, so the prefix step has to come before
            // the first entry byte.
            if (!inflater->DecompressPrefix()) return false;
        }
        // Packed lengths of 40, 3000 and 120000000 give buffers of 100, 3000 and 50000000 bytes;
        // the last entry then takes at least three reads.
        const int32_t bufSize =
            static_cast<int32_t>(std::clamp<int64_t>(Entry.PackedLength, 100, ZipStreamThreshold));
        std::unique_ptr<char[]> buf(new char[static_cast<size_t>(bufSize)]);
        int64_t remaining = Entry.PackedLength;
        uint64_t written = 0;
        uint32_t storedCrc = 0xFFFFFFFFu;
        while (remaining > 0) {
            int32_t done = 0;
            // Never asks for more than the entry has left, so the read does not run into the next
            // header.
            BlockRead(Archive, buf.get(), static_cast<int32_t>(std::min<int64_t>(bufSize, remaining)), &done);
            // No bytes while some are still due means a truncated archive; without this test the
            // loop would not end.
            if (IOResult() != 0 || done <= 0) return false;
            remaining -= done;
            int32_t skip = 0;
            if (dec) {
                // Deciphers in place before inflating. Skip comes back as 12 for the first piece,
                // stepping over the encryption header, and as 0 for later ones.
                dec->Decrypt(buf.get(), done, skip);
            }
            // One pass even for an empty rest, so the last piece finishes the stream.
            int32_t at = skip;
            do {
                const int32_t n = std::min(InflateSlice, done - at);
                // True only for the final slice of the final read. An entry of just the 12 header
                // bytes still gets here, with n 0 and last set.
                const bool last = remaining == 0 && at + n == done;
                const char* data = buf.get() + at;
                int32_t outSize = n;
                if (inflater) {
                    if (!inflater->Decompress(data, n, last)) return false;
                    data = reinterpret_cast<const char*>(inflater->DecompressedData());
                    outSize = inflater->DecompressedDataSize();
                } else {
                    storedCrc = UpdateCRC32(storedCrc, data, static_cast<size_t>(n));
                }
                // Added up and compared before the write, so Target never receives a byte beyond
                // the stated size.
                written += static_cast<uint64_t>(outSize);
                // More output than stated is a damaged or hostile entry.
                if (written > Entry.Info.Size) return false;
                if (outSize > 0) Target.BlockWrite(data, outSize);
                if (inflater) inflater->ClearBuffer();
                at += n;
            } while (at < done);
        }
        const uint32_t crc = inflater ? inflater->GetCRC() : ~storedCrc;
        // Both must agree, so output that stopped short fails here even though no step reported an
        // error.
        return crc == Entry.Info.CRC && written == Entry.Info.Size;
    } catch (const std::exception&) {
        IOResult();
        return false;
    }
}

// Name[Max] is the first byte to go. For the bytes 61 C3 A9 and Max 2 it is the continuation byte
// A9, so the cut moves back to 1 and only 61 stays.
void CutUtf8Name(std::string& Name, size_t Max) {
    if (Name.size() <= Max) return;
    size_t cut = Max;
    // Step back over continuation bytes to the start of the cut character.
    while (cut > 0 && (static_cast<uint8_t>(Name[cut]) & 0xC0) == 0x80) --cut;
    Name.resize(cut);
}

int32_t ExtractZipEntry(TFile& Archive, std::string_view TargetPath, TArchiveEntry& Entry, int32_t UserValue,
                        const TPackerFileEvent& Callback, std::string_view Password, bool FolderSeen,
                        bool TargetMissing) {
    const std::string target(TargetPath);
    // A temporary name of this call alone: two unpackers of one folder never
    // truncate or rename away each other's file.
    static std::atomic<uint32_t> tempCount{0};
    // Process id and counter together make the name unique across processes and threads; relaxed
    // order is enough because only distinct numbers matter. Standing beside the target, the file
    // can be renamed into place instead of copied.
    const std::string temp = target + SafeSaveSuffix + "." + std::to_string(GetCurrentProcessId()) + "." +
                             std::to_string(tempCount.fetch_add(1, std::memory_order_relaxed));
    bool ok = false;
    try {
        const std::string folder = FolderOfPath(target);
        // A folder the caller's walk has just found is not asked for again;
        // one removed meanwhile fails the entry instead of being made anew.
        if (!folder.empty() && !FolderSeen) CreateDirectoryTree(folder, /*UTF8Name=*/true);
        // The temporary name has no twin in any letter case; in a folder the
        // walk found but whose names it did not read (the target was there
        // as written) it is opened without reading them.
        if (FolderSeen && !TargetMissing) TakeAsNewName(temp, /*Utf8=*/true);
        std::unique_ptr<TFileObj> out = TFileObj::CreateRewrite(temp);
        if (out->Opened()) {
            ok = InflateZipEntry(Archive, *out, Password, Entry);
            // The time is set on the open file; the rename keeps it, so
            // the target is not opened again for it.
            TFileTime time = 0;
            if (ok && DosDateTimeToFileTime(Entry.Info.FileDate, time)) out->SetLastWriteTime(time);
            // Closed before the rename below, which works on the file by its name.
            out->Close();
        }
    } catch (const std::exception&) {
        ok = false;
    }
    IOResult();
    // A target found missing takes the new name in one rename that refuses
    // what is there; anything in its way (a file made meanwhile, a folder of
    // the path in another letter case) goes to the move, which looks first.
    if (ok) ok = (TargetMissing && RenameToNewName(temp, target, /*UTF8=*/true)) ||
                 MoveFileReplace(temp, target, /*UTF8=*/true);
    if (!ok) {
        // Runs for each kind of failure, so no partial file is left beside the target.
        DeleteFileByName(temp, /*UTF8=*/true);
        if (Callback) Callback(true, target, Entry.Info, Entry.PackedLength, UserValue);
        return 3;
    }
    // Success is reported only once the file stands under its final name.
    if (Callback) Callback(false, target, Entry.Info, Entry.PackedLength, UserValue);
    return 0;
}

// ---- Traditional encryption ----

TZIPEncryptDecrypt::TZIPEncryptDecrypt(std::string_view Password) : gKeys{0x12345678u, 0x23456789u, 0x34567890u} {
    // Both directions start from the same three constants and stir in the password bytes in order,
    // so equal passwords give equal key streams.
    for (const char c : Password) UpdateKeys(static_cast<uint8_t>(c));
}

uint8_t TZIPEncryptDecrypt::KeyStreamByte() const {
    // Only reads the keys; UpdateKeys must follow for each byte or the stream repeats. The product
    // of two 16-bit values fits 32 bits. With an empty password the first t is 0x7892, and 0x7892
    // * 0x7893 gives the byte 0xAB.
    const uint32_t t = (gKeys[2] & 0xFFFF) | 2;
    return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
}

// Takes the plain byte in both directions, which keeps the keys of encryptor and decryptor in
// step.
void TZIPEncryptDecrypt::UpdateKeys(uint8_t Plain) {
    gKeys[0] = CrcStep(gKeys[0], Plain);
    // Each key is built from the one just updated, so these three lines cannot change places. The
    // unsigned wrap-around is part of the cipher.
    gKeys[1] = (gKeys[1] + (gKeys[0] & 0xFF)) * 134775813u + 1;
    gKeys[2] = CrcStep(gKeys[2], static_cast<uint8_t>(gKeys[1] >> 24));
}

TZIPEncryptor::TZIPEncryptor(uint32_t CRC, std::string_view Password) : TZIPEncryptDecrypt(Password) {
    uint8_t random[10];
    if (!GetSystemRandom(random, sizeof random)) std::memset(random, 0, sizeof random);
    Header.resize(EncryptionHeaderSize);
    for (int i = 0; i < 10; ++i) Header[static_cast<size_t>(i)] = static_cast<char>(random[i] % 126);
    // A CRC of 0xCBF43926 puts F4 here and CB in the last byte, the one the decryptor checks.
    Header[10] = static_cast<char>((CRC >> 16) & 0xFF);
    Header[11] = static_cast<char>(CRC >> 24);
    // Enciphering the header moves the keys on by 12 bytes, so the data enciphered later continues
    // the same key stream. The plain byte is saved first because the key update needs it.
    for (char& c : Header) {
        const uint8_t p = static_cast<uint8_t>(c);
        c = static_cast<char>(p ^ KeyStreamByte());
        UpdateKeys(p);
    }
}

std::string TZIPEncryptor::Encrypt(void* DataPtr, int32_t Len) {
    auto* p = static_cast<uint8_t*>(DataPtr);
    for (int32_t i = 0; i < Len; ++i) {
        const uint8_t plain = p[i];
        p[i] = static_cast<uint8_t>(plain ^ KeyStreamByte());
        UpdateKeys(plain);
    }
    std::string out;
    // The swap leaves Header empty, so only the first call puts it in front of the data.
    out.swap(Header);
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(std::max<int32_t>(Len, 0)));
    return out;
}

// Works on a copy, as the view is read-only. Pieces of one entry must go through the same object
// in their order, because the keys carry over.
std::string TZIPEncryptor::Encrypt(std::string_view Data) {
    std::string copy(Data);
    return Encrypt(copy.data(), static_cast<int32_t>(copy.size()));
}

TZIPDecryptor::TZIPDecryptor(std::string_view Password, uint32_t ACRC) : TZIPEncryptDecrypt(Password), FCRC(ACRC) {}

void TZIPDecryptor::Decrypt(void* Buffer, int32_t Count, int32_t& Skip) {
    auto* p = static_cast<uint8_t*>(Buffer);
    for (int32_t i = 0; i < Count; ++i) {
        p[i] = static_cast<uint8_t>(p[i] ^ KeyStreamByte());
        // p[i] is already the plain byte at this point, as the key update requires.
        UpdateKeys(p[i]);
    }
    Skip = 0;
    if (!FFirst) return;
    // The header has to arrive whole in the first call; a first piece of fewer than 12 bytes is
    // refused below like a wrong password.
    Header.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(std::min(Count, EncryptionHeaderSize)));
    FFirst = false;
    Skip = EncryptionHeaderSize;
    // One byte is compared, so about 1 wrong password in 256 gets past this test; the CRC of the
    // data has to catch those.
    if (Header.size() < static_cast<size_t>(EncryptionHeaderSize) ||
        (FCRC != 0 && static_cast<uint8_t>(Header[11]) != (FCRC >> 24)))
        throw Exception("Wrong password");
}

// The result is 12 bytes longer than Data, because this single call also returns the header.
std::string ZipEncryptString(std::string_view Data, std::string_view Password, uint32_t CRC) {
    TZIPEncryptor enc(CRC, Password);
    return enc.Encrypt(Data);
}

std::string ZipDecryptString(std::string_view Data, std::string_view Password, uint32_t CRC) {
    if (Data.size() < static_cast<size_t>(EncryptionHeaderSize)) return std::string();
    std::string copy(Data);
    TZIPDecryptor dec(Password, CRC);
    int32_t skip = 0;
    try {
        dec.Decrypt(copy.data(), static_cast<int32_t>(copy.size()), skip);
    } catch (const Exception&) {
        return std::string();
    }
    // The whole-string form checks even a CRC of 0.
    if (static_cast<uint8_t>(dec.Header[11]) != (CRC >> 24)) return std::string();
    // Drops the 12 header bytes, so input holding nothing but a valid header gives an empty
    // string, just as a failure does.
    return copy.substr(static_cast<size_t>(EncryptionHeaderSize));
}

} // namespace corvane
