/*
 * Runs the file, memory and string streams through the same rules for seeking, reading and
 * failing; CheckSeekAndRead is shared by all three. Names are built in backslash form from a
 * temporary folder, so opening a file also exercises the path mapping. What was written is mostly
 * read back through a standard ifstream, which keeps the check independent of the stream under
 * test. Where a failure should leave an error code, the code is usually cleared first, so that a
 * stale value cannot pass.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Exceptions.h"
#include "platform/FileStream.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "support/TempFolder.h"

using namespace corvane;
using corvane::testing::TTempFolder;

namespace {

std::string FileText(const std::string& osPath) {
    std::ifstream f(osPath, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The listing's own descriptor is counted too, so a result only has meaning when compared with
// another call's.
size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Seeks and reads against any stream holding "0123456789".
void CheckSeekAndRead(TStream& s) {
    ASSERT_EQ(s.Size(), 10);
    struct Case {
        int64_t Offset;
        TSeekOrigin Origin;
        int64_t Pos;
        const char* Next2;  // the two bytes read there
    };
    // The rows depend on their order, because a seek from the current position starts where the
    // previous row's read ended: the first row stops at 2, so +3 lands on 5. Seeking past the end
    // is allowed and the read there returns nothing.
    const Case cases[] = {
        {0, soBeginning, 0, "01"}, {3, soCurrent, 5, "56"}, {-3, soEnd, 7, "78"},
        {-4, soCurrent, 5, "56"},  {-1, soEnd, 9, "9"},     {0, soEnd, 10, ""},
        {25, soBeginning, 25, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.Seek(c.Offset, c.Origin), c.Pos) << c.Offset << " " << int(c.Origin);
        char buf[2] = {};
        const int64_t n = s.Read(buf, 2);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.Next2) << c.Offset << " " << int(c.Origin);
    }
    s.SetPosition(4);
    EXPECT_EQ(s.Seek(-5, soCurrent), -1);  // before the start: refused, position kept
    EXPECT_EQ(s.Position(), 4);
    EXPECT_EQ(s.Seek(INT64_MAX, soCurrent), -1);  // beyond any 64-bit position
    EXPECT_EQ(s.Seek(INT64_MAX, soEnd), -1);
    // Even counted from the end, at 10, this lands far before the start.
    EXPECT_EQ(s.Seek(INT64_MIN, soEnd), -1);
    EXPECT_EQ(s.Position(), 4);
    char buf[8];
    // From position 4 only six bytes remain. Read would return the six, but ReadBuffer delivers
    // the full count or raises.
    EXPECT_THROW(s.ReadBuffer(buf, 7), EReadError);
    s.SetPosition(2);
    // An empty read must not move the position: the next call needs exactly the eight bytes from 2
    // to the end.
    EXPECT_EQ(s.Read(buf, 0), 0);
    s.ReadBuffer(buf, 8);
    EXPECT_EQ(std::string(buf, 8), "23456789");
}

} // namespace

TEST(FileStream, WritesReadsAndSeeks) {
    TTempFolder t;
    const std::string name = FromOsPath(t.Path()) + "\\digits.txt";
    {
        TFileStream f(name, fmCreate);
        EXPECT_EQ(f.FileName(), name);
        EXPECT_NE(fcntl(f.Handle(), F_GETFD) & FD_CLOEXEC, 0);  // not inherited by children
        f.WriteBuffer("0123456789", 10);
        EXPECT_EQ(f.Position(), 10);
    }
    EXPECT_EQ(FileText(t.Path() + "/digits.txt"), "0123456789");
    TFileStream f(name, fmOpenRead | fmShareDenyWrite);
    CheckSeekAndRead(f);
    // A stream opened for reading refuses writes and size changes.
    SetLastError(0);
    // A refused write returns 0, unlike a refused read, which returns -1, so the last error is
    // what tells the reason.
    EXPECT_EQ(f.Write("x", 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_THROW(f.WriteBuffer("x", 1), EWriteError);
    try {
        f.SetSize(3);
        ADD_FAILURE() << "SetSize on a read-only stream";
    } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode, ERROR_ACCESS_DENIED);
        EXPECT_EQ(e.Message(), "System Error.  Code: 5.\r\n" + SysErrorMessage(ERROR_ACCESS_DENIED));
    }
}

TEST(FileStream, ReadAndWriteFailuresSetTheLastError) {
    TTempFolder t;
    t.AddFile("w.bin", "abc");
    TFileStream w(FromOsPath(t.Path()) + "\\w.bin", fmOpenWrite);
    char buf[4];
    SetLastError(0);
    EXPECT_EQ(w.Read(buf, 3), -1);  // opened for writing only: an error, not the end
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    try {
        w.ReadBuffer(buf, 3);
        ADD_FAILURE() << "read from a write-only stream";
    } catch (const EReadError& e) {
        EXPECT_EQ(e.Message(), "Stream read error");
    }
    // A full device: nothing is written, the code says why.
    TFileStream full("\\dev\\full", fmOpenWrite, true);
    // Linux's /dev/full opens normally but fails writes with ENOSPC, which shows up here as
    // ERROR_DISK_FULL.
    SetLastError(0);
    EXPECT_EQ(full.Write("xyz", 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    try {
        full.WriteBuffer("xyz", 3);
        ADD_FAILURE() << "write to a full device";
    } catch (const EWriteError& e) {
        EXPECT_EQ(e.Message(), "Stream write error");
    }
}

TEST(FileStream, OpenModesKeepOrReplaceTheContent) {
    TTempFolder t;
    const std::string os = t.AddFile("f.bin", "abcdef");
    const std::string name = FromOsPath(os);
    {
        TFileStream f(name, fmOpenWrite | fmShareExclusive);
        // Opening for writing keeps the content and starts at position 0, so the two bytes replace
        // "ab" and the rest stays.
        EXPECT_EQ(f.Size(), 6);
        f.WriteBuffer("XY", 2);
        char c;
        EXPECT_EQ(f.Read(&c, 1), -1);  // write-only
    }
    EXPECT_EQ(FileText(os), "XYcdef");
    {
        TFileStream f(name, fmOpenReadWrite | fmShareDenyNone);
        f.Seek(0, soEnd);
        f.WriteBuffer("gh", 2);
        f.SetPosition(1);
        char c;
        f.ReadBuffer(&c, 1);
        EXPECT_EQ(c, 'Y');
        // Past the end, a write leaves zeros in the gap.
        f.SetPosition(10);
        f.WriteBuffer("!", 1);
    }
    // Eight bytes, two zeros at positions 8 and 9, then the mark at 10 make 11. The length is
    // given because the literal contains NULs.
    EXPECT_EQ(FileText(os), std::string("XYcdefgh\0\0!", 11));
    { TFileStream f(name, fmCreate | fmShareExclusive); }
    EXPECT_EQ(FileText(os), "");
}

TEST(FileStream, AnExclusiveCreateNeverOpensWhatIsThere) {
    TTempFolder t;
    t.AddFile("Queued.tmp", "kept");
    t.AddFile("outside.txt", "kept too");
    std::filesystem::create_symlink(t.Path() + "/outside.txt", t.Path() + "/link.tmp");
    const std::string root = FromOsPath(t.Path());
    // The first name differs from the existing file only in letter case and the second is a link.
    // Both count as taken, and the link's target must not be emptied.
    for (const char* name : {"\\queued.tmp", "\\link.tmp"}) {
        EXPECT_THROW(TFileStream(root + name, fmCreate | fmExclusive), EFCreateError) << name;
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << name;
    }
    EXPECT_EQ(FileText(t.Path() + "/Queued.tmp"), "kept");
    EXPECT_EQ(FileText(t.Path() + "/outside.txt"), "kept too");
    {
        TFileStream f(root + "\\new.tmp", fmCreate | fmExclusive);
        f.WriteBuffer("new", 3);
    }
    EXPECT_EQ(FileText(t.Path() + "/new.tmp"), "new");
}

TEST(FileStream, OpenFailuresNameTheFileAndTheSystemError) {
    TTempFolder t;
    t.AddFolder("Folder");
    const std::string root = FromOsPath(t.Path());
    struct Case {
        std::string Name;
        uint16_t Mode;
        bool Create;
        uint32_t Code;
    };
    // A missing file and a missing folder on the way give different codes. A folder in the file's
    // place is refused in each mode, also when it is reached through another letter case.
    const Case cases[] = {
        {root + "\\missing.txt", fmOpenRead, false, ERROR_FILE_NOT_FOUND},
        {root + "\\missing.txt", fmOpenReadWrite, false, ERROR_FILE_NOT_FOUND},
        {root + "\\NoFolder\\x.txt", fmOpenRead, false, ERROR_PATH_NOT_FOUND},
        {root + "\\NoFolder\\x.txt", fmCreate, true, ERROR_PATH_NOT_FOUND},
        {root + "\\folder", fmOpenRead, false, ERROR_ACCESS_DENIED},
        {root + "\\Folder", fmCreate, true, ERROR_ACCESS_DENIED},
        {root + "\\Folder", fmOpenWrite, false, ERROR_ACCESS_DENIED},
        {root + "\\Folder", fmOpenReadWrite, false, ERROR_ACCESS_DENIED},
    };
    const size_t descriptors = OpenDescriptors();
    for (const auto& c : cases) {
        SetLastError(0);
        try {
            TFileStream f(c.Name, c.Mode);
            ADD_FAILURE() << "opened " << c.Name;
        } catch (const EStreamError& e) {
            // Only the fmCreate rows expect the "create" wording and exception class; the other
            // modes report a failed open.
            const std::string expected = std::string(c.Create ? "Cannot create file \"" : "Cannot open file \"") +
                                         c.Name + "\". " + SysErrorMessage(c.Code);
            EXPECT_STREQ(e.ClassName(), c.Create ? "EFCreateError" : "EFOpenError") << c.Name;
            EXPECT_EQ(e.Message(), expected);
            EXPECT_EQ(GetLastError(), c.Code) << c.Name;
        }
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);  // a refused folder is closed again
}

TEST(FileStream, NamesGoThroughThePathMapping) {
    TTempFolder t;
    t.AddFile("Data/Notes.TXT", "notes");
    const std::string root = FromOsPath(t.Path());
    {
        TFileStream f(root + "\\data\\notes.txt", fmOpenRead);
        EXPECT_EQ(f.Size(), 5);
    }
    // An ANSI name is stored as UTF-8 and found again in either form.
    { TFileStream f(root + "\\DATA\\Caf\xE9.txt", fmCreate, false); }
    // The ANSI byte E9 becomes the UTF-8 pair C3 A9 on disk, and the file lands in the existing
    // Data folder although DATA was asked for.
    EXPECT_TRUE(std::filesystem::exists(t.Path() + "/Data/Caf\xC3\xA9.txt"));
    TFileStream a(root + "\\data\\CAF\xE9.TXT", fmOpenRead, false);
    TFileStream u(root + "/data/caf\xC3\xA9.txt", fmOpenRead, true);
    EXPECT_EQ(a.Size(), 0);
}

// One set of open modes serves streams and Pascal files in the same unit.
TEST(FileStream, PascalFilesReadWhatAStreamWrote) {
    TTempFolder t;
    const std::string name = FromOsPath(t.Path()) + "\\shared.bin";
    {
        TFileStream f(name, fmCreate | fmShareExclusive);
        f.WriteBuffer("abc", 3);
    }
    TFile f;
    AssignFile(f, name, false);
    Reset(f, 1, fmOpenRead);
    ASSERT_EQ(IOResult(), 0);
    char buf[4] = {};
    int32_t done = 0;
    // Four bytes are asked for and three exist. With a count to fill in, the short read is
    // reported through done.
    BlockRead(f, buf, 4, &done);
    CloseFile(f);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(done)), "abc");
}

TEST(FileStream, SizesBeyond4GB) {
    TTempFolder t;
    // The size is 5368709127; cut to 32 bits it would become 1073741831, so a narrowed size or
    // offset shows up at once.
    const int64_t big = (int64_t(5) << 30) + 7;
    TFileStream f(FromOsPath(t.Path()) + "\\big.bin", fmCreate);
    f.SetSize(big);  // sparse
    EXPECT_EQ(f.Size(), big);
    EXPECT_EQ(f.Position(), 0);
    EXPECT_EQ(f.Seek(-1, soEnd), big - 1);
    f.WriteBuffer("z", 1);
    EXPECT_EQ(f.Seek(big - 2, soBeginning), big - 2);
    char buf[2];
    f.ReadBuffer(buf, 2);
    // The first byte was never written and reads as zero from the hole that SetSize left.
    EXPECT_EQ(std::string(buf, 2), std::string("\0z", 2));
    // Cutting below the position moves the position to the new end.
    f.SetSize(100);
    EXPECT_EQ(f.Size(), 100);
    EXPECT_EQ(f.Position(), 100);
}

TEST(MemoryStream, BehavesLikeAFile) {
    TMemoryStream m;
    EXPECT_EQ(m.Size(), 0);
    m.WriteBuffer("0123456789", 10);
    CheckSeekAndRead(m);
    TStringStream s("0123456789");
    CheckSeekAndRead(s);
}

TEST(MemoryStream, SizeGapsAndClear) {
    TMemoryStream m;
    m.SetPosition(3);
    m.WriteBuffer("ab", 2);
    EXPECT_EQ(std::string(m.Memory(), static_cast<size_t>(m.Size())), std::string("\0\0\0ab", 5));
    m.SetSize(2);
    EXPECT_EQ(m.Position(), 2);
    m.SetSize(4);
    EXPECT_EQ(m.Position(), 2);
    // Byte 3 held 'a' before the cut to two bytes, so growing again must clear the regained space
    // instead of showing old data.
    EXPECT_EQ(std::string(m.Memory(), 4), std::string(4, '\0'));
    m.Clear();
    EXPECT_EQ(m.Size(), 0);
    EXPECT_EQ(m.Position(), 0);
}

TEST(MemoryStream, GrowingBeyondAnyMemoryRaisesAStreamError) {
    TStringStream m("abc");
    // Setting a position far past the end succeeds by itself; the growth needed by the next write
    // is what fails, with an exception even from plain Write.
    m.SetPosition(INT64_MAX - 1);
    EXPECT_THROW(m.Write("x", 1), EStreamError);
    EXPECT_THROW(m.WriteBuffer("x", 1), EStreamError);
    EXPECT_THROW(m.SetSize(INT64_MAX), EStreamError);
    EXPECT_EQ(m.DataString(), "abc");  // unchanged
}

TEST(MemoryStream, LoadsSavesAndCopies) {
    TTempFolder t;
    const std::string name = FromOsPath(t.Path()) + "\\m.bin";
    TStringStream src("hello world");
    src.SetPosition(6);
    src.SaveToFile(name);  // the whole data, whatever the position
    EXPECT_EQ(FileText(t.Path() + "/m.bin"), "hello world");

    TMemoryStream m;
    m.WriteBuffer("old data that is longer", 23);
    // The old content is longer than the file, so a load that did not also shrink the stream would
    // leave a tail behind.
    m.LoadFromFile(name);
    EXPECT_EQ(m.Position(), 0);
    EXPECT_EQ(std::string(m.Memory(), static_cast<size_t>(m.Size())), "hello world");
    EXPECT_THROW(m.LoadFromFile(name + ".missing"), EFOpenError);

    // CopyFrom with a count copies from the source's position; 0 copies it all.
    TStringStream dst;
    src.SetPosition(6);
    EXPECT_EQ(dst.CopyFrom(src, 5), 5);
    EXPECT_EQ(dst.DataString(), "world");
    // A count of 0 rewinds the source first: all 11 bytes follow the "world" already there,
    // although the source stood at its end.
    EXPECT_EQ(dst.CopyFrom(src, 0), 11);
    EXPECT_EQ(dst.DataString(), "worldhello world");
    src.SetPosition(8);
    // From position 8 of 11 only three bytes are left, and a counted copy raises instead of
    // stopping short.
    EXPECT_THROW(dst.CopyFrom(src, 5), EReadError);

    TStringStream s("abc");
    EXPECT_EQ(s.ReadString(2), "ab");
    EXPECT_EQ(s.ReadString(5), "c");
    EXPECT_EQ(s.ReadString(5), "");
    s.SetPosition(1);
    // Writing at 1 overwrites "bc" and extends the data by one byte.
    s.WriteString("XYZ");
    EXPECT_EQ(s.DataString(), "aXYZ");
}

TEST(MemoryStream, CopiesLargeFilesInBlocks) {
    TTempFolder t;
    std::string data(200000, '\0');
    // i * 7 alone repeats every 256 bytes; the second term shifts the pattern along, so a block
    // copied twice or out of place shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    const std::string os = t.AddFile("in.bin", data);
    TFileStream in(FromOsPath(os), fmOpenRead);
    TFileStream out(FromOsPath(t.Path()) + "\\out.bin", fmCreate);
    EXPECT_EQ(out.CopyFrom(in, 0), static_cast<int64_t>(data.size()));
    // The output stream is still open here, so its bytes must already have reached the system
    // without waiting for a close.
    EXPECT_EQ(FileText(t.Path() + "/out.bin"), data);
}
