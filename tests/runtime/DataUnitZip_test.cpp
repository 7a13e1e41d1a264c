/*
 * Checks the ZIP code from single records up to whole archives: cipher, raw deflate, building and
 * reading headers, streaming a file in, and extracting an entry. MakeZip chains the building
 * functions into an archive in memory; the reading tests store such bytes in a temporary folder,
 * often damaged on purpose, and open them through TFile. Expected field positions are written as
 * byte offsets into the records, so a change of layout shows up here. Where writer and reader
 * could share the same mistake, Python and the unzip tool read the archive as well.
 */
#include "runtime/DataUnitZip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "ArchiveTestSupport.h"
#include "lib/CRC32Unit.h"
#include "lib/FileObj.h"
#include "lib/FileUnit.h"
#include "support/FileTestSupport.h"

namespace corvane {
namespace {

using testing::Hex;
using testing::PythonReadZip;

// Copies the bytes because fields can lie at odd offsets, such as 55 in a central header, where a
// cast pointer would be misaligned. The value is read in the machine's byte order, so the expected
// numbers assume little-endian. Nothing checks the range: Pos plus the size of T must lie within
// S.
template <typename T>
T At(const std::string& S, size_t Pos) {
    T v{};
    std::memcpy(&v, S.data() + Pos, sizeof v);
    return v;
}

// Size and CRC describe the content before packing and encryption, which is what extraction
// compares its result with.
TArchiveEntryInfo InfoFor(const std::string& Data, bool Encrypted = false) {
    TArchiveEntryInfo info{};
    // In the DOS format the high half 0x5A2B holds 45 years after 1980, month 1 and day 11; the
    // low half 0x6000 holds hour 12.
    info.FileDate = 0x5A2B6000;  // 2025-01-11 12:00:00
    info.Size = static_cast<uint32_t>(Data.size());
    info.CRC = CRC32String(Data);
    info.Encrypted = Encrypted ? 1 : 0;
    return info;
}

// An entry "t.txt" of Content, stored without compression.
TArchiveEntry StoredEntry(const std::string& Content) {
    // With method 0 the packed length equals the content's size. Name is the entry's own name; the
    // extraction tests pass the target path separately.
    TArchiveEntry entry;
    entry.Name = "t.txt";
    entry.PackedLength = static_cast<int32_t>(Content.size());
    entry.Method = 0;
    entry.Info = InfoFor(Content);
    return entry;
}

// A whole ZIP in memory: entries of (name, content) deflated, after Prefix.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& Files, const std::string& Comment,
                    const std::string& Prefix = std::string(), const std::string& Password = std::string()) {
    // Starting from Prefix makes every zip.size() below an offset from the start of the file, not
    // from the first entry.
    std::string zip = Prefix, central;
    for (const auto& [name, content] : Files) {
        const TArchiveEntryInfo info = InfoFor(content, !Password.empty());
        std::string data = RawDeflateString(content, zcDefault);
        // Encryption comes after packing, since encrypted bytes hardly compress, and it takes the
        // CRC of the plain content. The packed size passed below therefore includes the 12 bytes
        // the cipher adds.
        if (!Password.empty()) data = ZipEncryptString(data, Password, +info.CRC);
        // The header has to be built before the data is appended, because zip.size() is at this
        // point the offset that goes into the central entry. Each call adds one entry to central.
        zip += BuildZipLocalHeader(zip.size(), name, info, static_cast<uint32_t>(data.size()), &central);
        zip += data;
    }
    TZip64EndRecord rec = NewZip64EndRecord();
    // The offset passed is where the directory will start; BuildZipEnd returns the directory
    // itself followed by the end record.
    zip += BuildZipEnd(zip.size(), Comment, rec, central, static_cast<int32_t>(Files.size()), false);
    return zip;
}

// Gives the tests a folder of their own and two helpers. Record size 1 makes Seek and FilePos
// count in bytes, which all offsets here rely on.
class ZipRecordsTest : public testing::TempFolderTest {
protected:
    // Opens Name (record size 1) for reading and writing.
    void Open(TFile& F, const std::string& Name) {
        AssignFileUTF8(F, I(Name), true);
        ResetFileUTF8(F, fmOpenReadWrite, 1, true);
        ASSERT_EQ(IOResult(), 0);
    }
    // Returns the position of the end record, or -1 if the archive is refused; First receives the
    // position of the first local header. The file is set to position 3 beforehand, so that a
    // reader which merely rewinds to the start would fail the check for a restored position.
    int64_t EndRecordOf(const std::string& Name, int64_t& First, std::string* Comment = nullptr,
                        TZip64EndRecord* Rec = nullptr, std::string* Dir = nullptr) {
        TFile f;
        Open(f, Name);
        Seek(f, 3);
        const int64_t r = ReadZipEndRecord(f, First, Rec, Comment, Dir);
        EXPECT_EQ(FilePos(f), 3) << "position restored";
        CloseFile(f);
        return r;
    }
};

// ---- Cipher ----

TEST(ZipCipherTest, WholeStringFormRoundTripsWithTheCheckByteFromTheCRC) {
    for (const std::string& data : {std::string("a"), std::string(1000, 'z'), std::string("\0\xff\x80", 3)}) {
        const uint32_t crc = CRC32String(data);
        const std::string enc = ZipEncryptString(data, "pass word", crc);
        // The cipher puts a 12-byte header in front and otherwise keeps the length.
        ASSERT_EQ(enc.size(), data.size() + 12);
        // The header is random: a one-byte text encrypts to itself, or
        // decrypts to itself under a wrong key, once in a few hundred runs.
        if (data.size() > 8) {
            EXPECT_NE(enc.substr(12), data);
        }
        EXPECT_EQ(ZipDecryptString(enc, "pass word", crc), data);
        if (data.size() > 8) {
            EXPECT_NE(ZipDecryptString(enc, "pass wore", crc), data);
        }
        // The header's check byte under the right key is the CRC's high byte.
        TZIPDecryptor dec("pass word", 0);
        std::string copy = enc;
        int32_t skip = -1;
        // Decrypts in place and reports in skip how many header bytes precede the content; the
        // content is not moved to the front.
        dec.Decrypt(copy.data(), static_cast<int32_t>(copy.size()), skip);
        EXPECT_EQ(skip, 12);
        EXPECT_EQ(static_cast<uint8_t>(dec.Header[11]), crc >> 24);
        EXPECT_EQ(static_cast<uint8_t>(dec.Header[10]), (crc >> 16) & 0xFF);
        EXPECT_EQ(copy.substr(12), data);
    }
    // Text shorter than the 12-byte header cannot hold any content and gives an empty string.
    EXPECT_EQ(ZipDecryptString("short", "pw", 0), "");
}

TEST(ZipCipherTest, DecryptorRaisesOnAWrongPasswordUnlessTheCRCIsZero) {
    const std::string enc = ZipEncryptString("payload", "right", 0xAB000000u);
    // Pick a wrong password whose deciphered check byte really differs.
    std::string wrong;
    // Only one byte is compared, so about one wrong password in 256 passes the check. A fixed one
    // would fail now and then, as the header is random; fifty candidates make it practically
    // certain that one differs.
    for (int i = 0; i < 50 && wrong.empty(); ++i) {
        std::string probe = enc, candidate = "wrong" + std::to_string(i);
        TZIPDecryptor any(candidate, 0);
        int32_t skip = 0;
        // The header's 12 bytes are enough to learn the check byte.
        any.Decrypt(probe.data(), 12, skip);
        if (static_cast<uint8_t>(any.Header[11]) != 0xAB) wrong = candidate;
    }
    ASSERT_FALSE(wrong.empty());
    std::string copy = enc;
    int32_t skip = 0;
    TZIPDecryptor dec(wrong, 0xAB000000u);
    try {
        dec.Decrypt(copy.data(), static_cast<int32_t>(copy.size()), skip);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Wrong password");
    }
    // CRC 0: nothing to check against, the wrong bytes come out.
    copy = enc;
    TZIPDecryptor unchecked(wrong, 0);
    EXPECT_NO_THROW(unchecked.Decrypt(copy.data(), static_cast<int32_t>(copy.size()), skip));
    EXPECT_NE(copy.substr(12), "payload");
    // The whole-string form checks a CRC of 0 too.
    const std::string zeroCrc = ZipEncryptString("payload", "right", 0);
    EXPECT_EQ(ZipDecryptString(zeroCrc, "right", 0), "payload");
}

// The encryptor carries its key state from call to call, so a long content can go through in
// pieces. The first piece gains the header, 12 + 3 = 15 bytes, and the second stays at 3.
// Decryption needs the pieces joined in the same order.
TEST(ZipCipherTest, EncryptorPrefixesTheHeaderOnlyOnce) {
    TZIPEncryptor enc(0x12345678u, "pw");
    const std::string a = enc.Encrypt("abc");
    const std::string b = enc.Encrypt("def");
    EXPECT_EQ(a.size(), 15u);
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(ZipDecryptString(a + b, "pw", 0x12345678u), "abcdef");
}

// ---- Raw deflate ----

TEST(ZipDataTest, RawDeflateRoundTripsAndAnEmptyFileIsTwoBytes) {
    // The two bytes are one final deflate block with fixed codes that holds nothing but its end
    // mark. An empty content thus still has a packed size of 2.
    EXPECT_EQ(RawDeflateString("", zcDefault), std::string("\x03\x00", 2));
    for (const std::string& data : {std::string("x"), std::string(100000, 'q'), std::string("\x00\x01\x02", 3)}) {
        const std::string raw = RawDeflateString(data, zcMax);
        // ZIP wants deflate data without the zlib wrapper, whose first two bytes at the highest
        // level would be 78 DA.
        EXPECT_NE(raw.substr(0, 2), "\x78\xDA");
        EXPECT_EQ(RawInflateString(raw), data);
    }
    // Damaged data keeps what inflated; the CRC check is the caller's.
    EXPECT_NE(RawInflateString("\xff\xff\xff"), "x");
}

// ---- Writing records ----

TEST(ZipRecordsBuildTest, LocalAndCentralHeadersBelowAndBeyondFourGiB) {
    // 0xFFFFFFFE is the last offset that fits the 32-bit field. 0xFFFFFFFF is itself the mark for
    // "see the extra field", so that offset already needs the ZIP64 form, with version 45 and 12
    // extra bytes: 2 for the id, 2 for the length and 8 for the offset.
    struct Case {
        uint64_t Offset;
        uint16_t Version;
        uint32_t CentralOffset;
        uint16_t Extra;
    } cases[] = {
        {0, 20, 0, 0},
        {0x1000, 20, 0x1000, 0},
        {0xFFFFFFFEull, 20, 0xFFFFFFFEu, 0},
        {0xFFFFFFFFull, 45, 0xFFFFFFFFu, 12},
        {0x123456789ull, 45, 0xFFFFFFFFu, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Offset);
        TArchiveEntryInfo info = InfoFor("content", true);
        std::string central;
        const std::string local = BuildZipLocalHeader(c.Offset, "dir\\a.txt", info, 99, &central);
        // A local header has 30 fixed bytes, followed by the 9 bytes of the name.
        ASSERT_EQ(local.size(), 30u + 9);
        EXPECT_EQ(At<uint32_t>(local, 0), ZipLocalHeaderSignature);
        EXPECT_EQ(At<uint16_t>(local, 4), c.Version);
        // Bit 0 says the entry is encrypted and bit 11 (0x0800) that the name is UTF-8.
        EXPECT_EQ(At<uint16_t>(local, 6), 0x0801);
        EXPECT_EQ(At<uint16_t>(local, 8), 8);
        EXPECT_EQ(At<uint32_t>(local, 10), 0x5A2B6000u);
        // The unary plus makes a plain value of the field, so the macro binds no reference to the
        // field itself.
        EXPECT_EQ(At<uint32_t>(local, 14), +info.CRC);
        EXPECT_EQ(At<uint32_t>(local, 18), 99u);
        EXPECT_EQ(At<uint32_t>(local, 22), 7u);
        EXPECT_EQ(At<uint16_t>(local, 28), 0);
        // Names are stored with forward slashes, whatever separator the caller used.
        EXPECT_EQ(local.substr(30), "dir/a.txt");
        ASSERT_EQ(central.size(), 46u + 9 + c.Extra);
        EXPECT_EQ(At<uint32_t>(central, 0), ZipCentralHeaderSignature);
        EXPECT_EQ(At<uint16_t>(central, 4), 45);
        // Both headers share the 24 bytes from the needed version to the name's length. In the
        // central one they start two bytes later, behind the version that made the archive.
        EXPECT_EQ(central.substr(6, 24), local.substr(4, 24));
        EXPECT_EQ(At<uint16_t>(central, 30), c.Extra);
        EXPECT_EQ(At<uint32_t>(central, 42), +c.CentralOffset);
        if (c.Extra) {
            // The extra field follows the 46 fixed bytes and the 9 of the name, so it starts at
            // 55.
            EXPECT_EQ(At<uint16_t>(central, 55), 1);
            EXPECT_EQ(At<uint16_t>(central, 57), 8);
            EXPECT_EQ(At<uint64_t>(central, 59), c.Offset);
        }
    }
    TArchiveEntryInfo plain = InfoFor("x");
    // A caller that wants no central entry passes null. Without encryption only the UTF-8 bit
    // remains.
    EXPECT_EQ(At<uint16_t>(BuildZipLocalHeader(0, "x", plain, 1, nullptr), 6), 0x0800);
}

TEST(ZipRecordsBuildTest, EndRecordsGainZip64FormsOnlyFromFourGiB) {
    const std::string dir(120, 'D');
    TZip64EndRecord rec{};
    // The directory comes first, so the end record starts at 120 and its fields are counted from
    // there: entries at +8 and +10, directory size at +12, its offset at +16 and the comment's
    // length at +20.
    const std::string low = BuildZipEnd(0x2000, "note", rec, dir, 3, false);
    ASSERT_EQ(low.size(), dir.size() + 22 + 4);
    EXPECT_EQ(At<uint32_t>(low, 120), ZipEndRecordSignature);
    EXPECT_EQ(At<uint16_t>(low, 128), 3);
    EXPECT_EQ(At<uint16_t>(low, 130), 3);
    EXPECT_EQ(At<uint32_t>(low, 132), 120u);
    EXPECT_EQ(At<uint32_t>(low, 136), 0x2000u);
    EXPECT_EQ(At<uint16_t>(low, 140), 4);
    EXPECT_EQ(low.substr(142), "note");
    EXPECT_EQ(+rec.VersionNeeded, 20);

    // Appending keeps the counts of the archive and adds the new entries.
    const uint64_t offset = 0x100000010ull;
    // rec still holds the 3 entries of the first call. With the last argument true the 70000 new
    // ones are added to them, which gives the 70003 expected below.
    const std::string high = BuildZipEnd(offset, "", rec, dir, 70000, true);
    // After the directory come the ZIP64 record (56 bytes), its locator (20) and the usual end
    // record (22).
    ASSERT_EQ(high.size(), dir.size() + 56 + 20 + 22);
    const size_t z = dir.size();
    EXPECT_EQ(At<uint32_t>(high, z), Zip64EndRecordSignature);
    // The record's stated size leaves out its signature and the size field itself: 56 - 12 = 44.
    EXPECT_EQ(At<uint64_t>(high, z + 4), 44u);
    EXPECT_EQ(At<uint16_t>(high, z + 14), 45);
    EXPECT_EQ(At<uint64_t>(high, z + 24), 70003u);
    EXPECT_EQ(At<uint64_t>(high, z + 32), 70003u);
    EXPECT_EQ(At<uint64_t>(high, z + 40), 120u);
    EXPECT_EQ(At<uint64_t>(high, z + 48), offset);
    EXPECT_EQ(At<uint32_t>(high, z + 56), Zip64LocatorSignature);
    EXPECT_EQ(At<uint32_t>(high, z + 60), 0u);
    // The locator holds the position of the ZIP64 record in the file, which is the directory's
    // offset plus its 120 bytes.
    EXPECT_EQ(At<uint64_t>(high, z + 64), offset + 120);
    EXPECT_EQ(At<uint32_t>(high, z + 72), 1u);
    const size_t e = z + 76;
    EXPECT_EQ(At<uint32_t>(high, e), ZipEndRecordSignature);
    // The old fields hold only marks that send a reader to the ZIP64 record; a count of 70003
    // would not fit 16 bits anyway.
    EXPECT_EQ(At<uint16_t>(high, e + 8), 0xFFFF);
    EXPECT_EQ(At<uint16_t>(high, e + 10), 0xFFFF);
    EXPECT_EQ(At<uint32_t>(high, e + 16), 0xFFFFFFFFu);
}

// ---- Reading records ----

TEST_F(ZipRecordsTest, EndRecordIsFoundBehindAPrefixAndWithItsComment) {
    // The comment contains the signature of an end record. A search from the end of the file meets
    // that false one first and has to go on to the real one.
    const std::string comment = "says PK\x05\x06 inside";
    const std::string zip = MakeZip({{"a.txt", "alpha"}, {"b.txt", "beta"}}, comment, std::string(300, '#'));
    Put("a.zip", zip);
    int64_t first = -1;
    std::string c, dir;
    TZip64EndRecord rec{};
    const int64_t at = EndRecordOf("a.zip", first, &c, &rec, &dir);
    EXPECT_EQ(at, static_cast<int64_t>(zip.size() - 22 - comment.size()));
    // The first local header follows the 300 bytes of prefix, which are no part of the archive.
    EXPECT_EQ(first, 300);
    EXPECT_EQ(c, comment);
    EXPECT_EQ(+rec.TotalEntries, 2u);
    EXPECT_EQ(dir.size(), +rec.CentralDirSize);
    EXPECT_EQ(At<uint32_t>(dir, 0), ZipCentralHeaderSignature);

    // A small archive with a comment: its end record is not at size - 22.
    Put("small.zip", MakeZip({{"s.txt", "s"}}, "c"));
    EXPECT_EQ(EndRecordOf("small.zip", first, &c), static_cast<int64_t>(Get("small.zip").size() - 23));
    EXPECT_EQ(c, "c");

    // An archive without entries: the first header is the end of the file.
    Put("empty.zip", std::string(200, 'x') + MakeZip({}, ""));
    // The end record directly follows the 200 filler bytes, and 200 + 22 is the length of the
    // file.
    EXPECT_EQ(EndRecordOf("empty.zip", first), 200);
    EXPECT_EQ(first, 222);
}

TEST_F(ZipRecordsTest, DamagedEndRecordsAreRefused) {
    const std::string good = MakeZip({{"a.txt", std::string(300, 'a')}}, "");
    const size_t end = good.size() - 22;
    // Overwrites bytes without changing the length, so the other offsets in the archive stay
    // valid.
    auto with = [&](size_t Pos, const std::string& Bytes) {
        std::string s = good;
        s.replace(Pos, Bytes.size(), Bytes);
        return s;
    };
    const uint32_t beyond = static_cast<uint32_t>(end + 1), all = 0xFFFFFFFFu;
    // Positions within the end record: 16 is the directory's offset and 20 the comment's length.
    // The directory starts 51 bytes before the end record, as its single entry has 46 fixed bytes
    // and the 5 of "a.txt".
    struct Case {
        const char* What;
        std::string Data;
    } cases[] = {
        {"shorter than an end record", good.substr(end + 1)},
        {"no end record", good.substr(0, end)},
        {"comment past the end", with(end + 20, std::string("\x05\x00", 2))},
        {"directory beyond the end record", with(end + 16, std::string(reinterpret_cast<const char*>(&beyond), 4))},
        {"ZIP64 offset without a ZIP64 record", with(end + 16, std::string(reinterpret_cast<const char*>(&all), 4))},
        {"directory without its signature", with(end - 51, "XXXX")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Put("bad.zip", c.Data);
        int64_t first = 0;
        // The old text shows that a refused archive clears both outputs rather than leaving what
        // an earlier call put there.
        std::string comment = "old", dir = "old";
        EXPECT_EQ(EndRecordOf("bad.zip", first, &comment, nullptr, &dir), -1);
        EXPECT_EQ(comment, "");
        EXPECT_EQ(dir, "");
    }
}

TEST_F(ZipRecordsTest, Zip64EndRecordsAreRead) {
    // A small archive whose end record defers to ZIP64 records, as an
    // archive beyond 4 GiB has them.
    std::string zip, central;
    std::string content;
    for (int i = 0; i < 300; ++i) content += static_cast<char>(i * 37 % 251);
    const TArchiveEntryInfo info = InfoFor(content);
    const std::string data = RawDeflateString(content, zcDefault);
    zip += BuildZipLocalHeader(0, "z.txt", info, static_cast<uint32_t>(data.size()), &central);
    zip += data;
    TZip64EndRecord rec = NewZip64EndRecord();
    rec.VersionNeeded = 45;
    rec.RecordSize = 44;
    rec.TotalEntries = rec.EntriesOnDisk = 1;
    rec.CentralDirSize = central.size();
    rec.CentralDirOffset = zip.size();
    zip += central;
    // Taken before the record is appended, since the locator must point at the record's first
    // byte.
    const uint64_t recordAt = zip.size();
    zip.append(reinterpret_cast<const char*>(&rec), sizeof rec);
    TZip64EndLocator loc{Zip64LocatorSignature, 0, recordAt, 1};
    zip.append(reinterpret_cast<const char*>(&loc), sizeof loc);
    // Counts, size and offset are all marks here, so a reader that ignores the ZIP64 record gets
    // no usable value.
    TZipEndRecord end{ZipEndRecordSignature, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
    zip.append(reinterpret_cast<const char*>(&end), sizeof end);
    Put("z64.zip", zip);
    // Python has to accept the hand-made archive first; if it does, a failure further down lies
    // with the reader and not with this test's bytes.
    ASSERT_NE(PythonReadZip(P("z64.zip")).Output.find("z.txt=" + Hex(content)), std::string::npos);

    int64_t first = -1;
    std::string dir;
    TZip64EndRecord read{};
    // For such an archive the position returned is that of the ZIP64 record, not of the usual end
    // record behind it.
    EXPECT_EQ(EndRecordOf("z64.zip", first, nullptr, &read, &dir), static_cast<int64_t>(recordAt));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(+read.TotalEntries, 1u);
    EXPECT_EQ(+read.CentralDirOffset, +rec.CentralDirOffset);
    EXPECT_EQ(dir, central);

    // The ZIP64 record gone: refused.
    std::string broken = zip;
    // The locator still points here, but the signature no longer matches.
    broken.replace(recordAt, 4, "XXXX");
    Put("z64.zip", broken);
    EXPECT_EQ(EndRecordOf("z64.zip", first), -1);
}

TEST_F(ZipRecordsTest, LocalHeaderWalkStepsOverForeignBytesAndStopsAtTheDirectory) {
    Put("a.zip", MakeZip({{"d/one.txt", "1"}, {"two.txt", "22"}}, "", "stub"));
    TFile f;
    Open(f, "a.zip");
    std::vector<std::string> names;
    TArchiveEntry e;
    // ReadZipLocalEntry leaves the file at the start of the entry's data. The caller has to step
    // over PackedLength bytes itself before it asks for the next entry.
    while (ReadZipLocalEntry(f, e)) {
        names.push_back(e.Name);
        EXPECT_EQ(+e.Info.Flags, 0u);
        Seek(f, FilePos(f) + e.PackedLength);
    }
    // A walk that has ended doesn't move the file any more, so a further call gives the same
    // answer at the same position.
    const int64_t stop = FilePos(f);
    EXPECT_FALSE(ReadZipLocalEntry(f, e));
    EXPECT_EQ(FilePos(f), stop);
    CloseFile(f);
    // Names come back with backslashes, the reverse of what the header builder does.
    EXPECT_EQ(names, (std::vector<std::string>{"d\\one.txt", "two.txt"}));
}

// A packed size of 2 GiB or more would read as negative and step the walk
// back onto entries it has read, round and round.
TEST_F(ZipRecordsTest, LocalHeaderWalkStopsAtAPackedSizeBeyondTwoGiB) {
    std::string zip = MakeZip({{"one.txt", "1"}, {"two.txt", "22"}}, "");
    // Searching from 4 skips the signature of the first header at 0.
    const size_t second = zip.find("PK\x03\x04", 4);
    ASSERT_NE(second, std::string::npos);
    // As a signed 32-bit number this is -16, a step backwards in the loop below.
    const uint32_t huge = 0xFFFFFFF0u;
    std::memcpy(&zip[second + 18], &huge, 4);  // compressed size
    Put("a.zip", zip);
    TFile f;
    Open(f, "a.zip");
    std::vector<std::string> names;
    TArchiveEntry e;
    // The limit of five ends the test even if the walk does go round.
    while (names.size() < 5 && ReadZipLocalEntry(f, e)) {
        names.push_back(e.Name);
        Seek(f, FilePos(f) + e.PackedLength);
    }
    CloseFile(f);
    // The entry with the bad size is not reported either; the walk ends before it.
    EXPECT_EQ(names, (std::vector<std::string>{"one.txt"}));
}

// ---- Streaming and extraction ----

TEST_F(ZipRecordsTest, StreamedEntriesOpenInStandardToolsWithAndWithoutPassword) {
    std::string big;
    for (int i = 0; big.size() < 1500000; ++i) big += "line " + std::to_string(i * 7919 % 100003) + "\n";
    Put("big.txt", big);
    for (const std::string& password : {std::string(), std::string("s3cret")}) {
        SCOPED_TRACE(password);
        TFile src, zip;
        AssignFileUTF8(src, I("big.txt"), true);
        ResetFileUTF8(src, fmOpenRead, 1, true);
        AssignFileUTF8(zip, I("s.zip"), true);
        RewriteFileUTF8(zip, 1, true);
        ASSERT_EQ(IOResult(), 0);
        TArchiveEntryInfo info{};
        info.FileDate = 0x5A2B6000;
        info.Size = static_cast<uint32_t>(big.size());
        // Size and CRC are known only after streaming, so this header merely reserves its 37
        // bytes, with 42 in place of the packed size. No central string is passed, or the
        // directory would gain an entry with these values.
        WriteZipLocalHeader(zip, "big.txt", info, nullptr, 42);
        uint32_t packed = 0;
        std::string central;
        // Fills in the packed size as well as the CRC and the encryption mark in info, all of
        // which the second header needs.
        EXPECT_TRUE(StreamFileToZip(src, zip, password, zcDefault, packed, info));
        EXPECT_EQ(+info.CRC, CRC32String(big));
        EXPECT_EQ(+info.Encrypted, password.empty() ? 0 : 1);
        const int64_t end = FilePos(zip);
        EXPECT_EQ(end, 30 + 7 + static_cast<int64_t>(packed));
        Seek(zip, 0);
        // Written over the first header. It fits exactly because the name is the same, and this
        // time the entry goes into central.
        WriteZipLocalHeader(zip, "big.txt", info, &central, packed);
        // Without this step back the directory would be written over the entry's data, right
        // behind the header.
        Seek(zip, end);
        TZip64EndRecord rec{};
        WriteZipEnd(zip, "", rec, central, 1, false);
        CloseFile(zip);
        CloseFile(src);
        const auto r = PythonReadZip(P("s.zip"), password);
        EXPECT_NE(r.Output.find("big.txt=" + Hex(big)), std::string::npos) << r.Output.substr(0, 300);
        std::vector<std::string> args = {"-t", P("s.zip")};
        if (!password.empty()) args.insert(args.begin(), {"-P", password});
        EXPECT_EQ(testing::RunTool(testing::UnzipTool, args).Code, 0);
    }
}

TEST_F(ZipRecordsTest, ExtractionFailsCleanlyOnBadEntries) {
    const std::string content(5000, 'k');
    const std::string raw = RawDeflateString(content, zcDefault);
    // Each row differs from a good entry in one respect, such as a size that is off by one or a
    // CRC with one bit flipped. Data that unpacks completely but doesn't match what is stated
    // counts as a failure too.
    struct Case {
        const char* What;
        std::string Data;
        uint32_t Size;
        uint32_t CRC;
        uint16_t Method;
        bool Ok;
        const char* Password = "";  // given to the extraction; the data's is "right"
    } cases[] = {
        {"whole", raw, 5000, CRC32String(content), 8, true},
        {"stated size too small", raw, 4999, CRC32String(content), 8, false},
        {"stated size too large", raw, 5001, CRC32String(content), 8, false},
        {"wrong CRC", raw, 5000, CRC32String(content) ^ 1, 8, false},
        {"truncated data", raw.substr(0, raw.size() / 2), 5000, CRC32String(content), 8, false},
        {"corrupt data", std::string(raw.size(), '\xff'), 5000, CRC32String(content), 8, false},
        {"stored", content, 5000, CRC32String(content), 0, true},
        {"unknown method", raw, 5000, CRC32String(content), 14, false},
        {"right password", ZipEncryptString(raw, "right", CRC32String(content)), 5000, CRC32String(content), 8, true,
         "right"},
        {"wrong password", ZipEncryptString(raw, "right", CRC32String(content)), 5000, CRC32String(content), 8, false,
         "wrong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // The file holds nothing but the packed data: extraction starts at the file's current
        // position and expects no header there.
        Put("e.bin", c.Data);
        Put("out/t.txt", "old content");
        TFile f;
        Open(f, "e.bin");
        TArchiveEntry entry;
        entry.Name = "t.txt";
        entry.PackedLength = static_cast<int32_t>(c.Data.size());
        entry.Method = c.Method;
        entry.Info = InfoFor(content);
        entry.Info.Size = c.Size;
        entry.Info.CRC = c.CRC;
        entry.Info.Encrypted = *c.Password ? 1 : 0;
        bool reported = false, failed = false;
        // The callback is told about success and failure alike, with the target path, the packed
        // length and the caller's own number (7). The result is 0 for success and 3 for each kind
        // of failure in the table.
        const int32_t code = ExtractZipEntry(
            f, I("out/t.txt"), entry, 7,
            [&](bool Failed, const std::string& Name, const TArchiveEntryInfo&, int32_t Bytes, int32_t User) {
                reported = true;
                failed = Failed;
                EXPECT_EQ(Name, I("out/t.txt"));
                EXPECT_EQ(Bytes, entry.PackedLength);
                EXPECT_EQ(User, 7);
            },
            c.Password);
        CloseFile(f);
        EXPECT_TRUE(reported);
        EXPECT_EQ(failed, !c.Ok);
        EXPECT_EQ(code, c.Ok ? 0 : 3);
        if (c.Ok) {
            EXPECT_EQ(Get("out/t.txt"), content);
            EXPECT_EQ(FileAgeByName(I("out/t.txt"), true), 0x5A2B6000);
        } else {
            // The file of that name is still whole.
            EXPECT_EQ(Get("out/t.txt"), "old content");
        }
        // Nothing beside it.
        int files = 0;
        for (const auto& e : std::filesystem::directory_iterator(P("out"))) files += e.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 1);
        // A failed entry of a new name leaves no file.
        TFile again;
        // Opened anew so that reading starts at the data again. The call below also shows that the
        // callback may be left out.
        Open(again, "e.bin");
        if (!c.Ok) {
            EXPECT_EQ(ExtractZipEntry(again, I("out/new.txt"), entry, 0, nullptr, c.Password), 3);
            EXPECT_FALSE(Has("out/new.txt"));
        }
        CloseFile(again);
    }
}

TEST_F(ZipRecordsTest, AnEntryOverAReadOnlyFileKeepsItsModeAndTakesTheEntrysTime) {
    const std::string content = "fresh content";
    Put("e.bin", content);
    Put("out/t.txt", "old content");
    namespace fs = std::filesystem;
    // An ordinary user can't open the file for writing now, so overwriting its content in place
    // would not work; the entry has to replace the file, and the old mode has to be carried over.
    fs::permissions(P("out/t.txt"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    TFile f;
    Open(f, "e.bin");
    TArchiveEntry entry = StoredEntry(content);
    EXPECT_EQ(ExtractZipEntry(f, I("out/t.txt"), entry, 0, nullptr, ""), 0);
    CloseFile(f);
    EXPECT_EQ(Get("out/t.txt"), content);
    EXPECT_EQ(FileAgeByName(I("out/t.txt"), true), 0x5A2B6000);
    EXPECT_EQ(fs::status(P("out/t.txt")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Counts everything in the folder, so a temporary file left behind would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(P("out")), fs::directory_iterator()), 1);
}

// A target the caller found missing is renamed to without a look-up; what
// stands in the way of that rename (a file made since, a folder of the path
// that exists in another letter case) still gets the entry, in the one
// file of that name, with nothing left beside it.
TEST_F(ZipRecordsTest, ATargetFoundMissingIsTakenOrReplacedWhateverCameMeanwhile) {
    const std::string content = "fresh content";
    const struct Case {
        const char* What;
        const char* Target;
        const char* Before;  // a file put at "out/t.txt" after the look-up, or null
    } cases[] = {
        {"still missing", "out/t.txt", nullptr},
        {"made meanwhile", "out/t.txt", "made by another"},
        {"folder in another case", "OUT/t.txt", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Every case starts with an empty folder, since the counts below would include what an
        // earlier case left.
        std::filesystem::remove_all(P("out"));
        std::filesystem::create_directories(P("out"));
        if (c.Before) Put("out/t.txt", c.Before);
        Put("e.bin", content);
        TFile f;
        Open(f, "e.bin");
        TArchiveEntry entry = StoredEntry(content);
        // The two flags are the caller's word that the folder exists and the target doesn't. In
        // the second and third case that word is wrong, as a file has appeared or the folder is
        // spelled "out" on disk, and the call must still succeed.
        EXPECT_EQ(ExtractZipEntry(f, I(c.Target), entry, 0, nullptr, "", /*FolderSeen=*/true,
                                  /*TargetMissing=*/true),
                  0);
        CloseFile(f);
        // Read by the lower-case path in all cases: for "OUT/t.txt" the entry must land in the
        // folder that exists, and the last count shows that no second folder was made.
        EXPECT_EQ(Get("out/t.txt"), content);
        EXPECT_EQ(FileAgeByName(I("out/t.txt"), true), 0x5A2B6000);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(P("out")), std::filesystem::directory_iterator()),
                  1);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(P("")), std::filesystem::directory_iterator()), 2)
            << "only out and e.bin";
    }
}

// The limit counts bytes, not characters. 254 letters and a two-byte character make 256, so the
// whole character goes and 254 bytes remain; with 253 letters it ends exactly at 255 and stays. If
// the cut falls behind a complete character, as with the trailing "b", only what follows is lost.
TEST(ZipNamesTest, NamesAreCutWithoutSplittingACharacter) {
    const struct {
        std::string Name;
        size_t Max;
        std::string Cut;
    } cases[] = {
        {std::string(254, 'a') + "\xc3\xa9", 255, std::string(254, 'a')},
        {std::string(253, 'a') + "\xc3\xa9", 255, std::string(253, 'a') + "\xc3\xa9"},
        {std::string(253, 'a') + "\xe2\x82\xac", 255, std::string(253, 'a')},
        {std::string(252, 'a') + "\xe2\x82\xac" + "b", 255, std::string(252, 'a') + "\xe2\x82\xac"},
        {std::string(252, 'a') + "\xf0\x9f\x98\x80", 255, std::string(252, 'a')},
        {"short", 255, "short"},
    };
    for (const auto& c : cases) {
        std::string name = c.Name;
        CutUtf8Name(name, c.Max);
        EXPECT_EQ(name, c.Cut) << c.Name.size();
    }
}

} // namespace
} // namespace corvane
