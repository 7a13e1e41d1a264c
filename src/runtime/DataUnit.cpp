/*
 * Packs files into ZIP archives or the own container, unpacks both kinds and lists their entries,
 * with TArchiveHeader::OwnFormat choosing the branch in the shared code. Packing runs from
 * PackToArchive through PackFolderTree to PackOneFile over one shared TPackRun, while
 * PackFilesToZip fills the same record and calls PackOneFile directly. Reading starts with
 * ReadArchiveHeader, which leaves the file at the first entry; each ReadArchiveEntry then leaves
 * it at that entry's data, and the caller must move exactly PackedLength bytes on before the next
 * call. ZIP directory records gather in Central during packing, so WriteZipEnd has to come after
 * the last entry.
 */
#include "runtime/DataUnit.h"

#include <cstdlib>
#include <cstring>

#include "lib/AnsiStrings.h"
#include "lib/CRC32Unit.h"
#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/Wildcards.h"
#include "net/Cipher.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

// Four bytes without a terminating zero, so users must give the length 4 and not treat it as a C
// string.
const char OwnMagic[4] = {'I', 'L', 'D', 'S'};
// Read ahead of an archive being unpacked or listed: one read serves the
// headers, names and data of many small entries.
constexpr int32_t UnpackReadAhead = 128 * 1024;

// The archive name goes through here before any file is opened, which is why the file calls
// further down can pass UTF8=true throughout.
std::string ToUTF8If(std::string_view Text, bool IsUTF8) {
    return IsUTF8 ? std::string(Text) : AnsiToUtf8(Text);
}

// Lower-cases the whole list first, so "*.TMP;*.Bak" gives "*.tmp" and "*.bak". Matching is
// case-sensitive, so the names compared with these masks must be lower-cased too.
std::vector<std::string> SplitMasks(std::string_view Masks) {
    std::vector<std::string> items;
    SplitToArray(LowerCase(Masks), ';', items);
    return items;
}

// Callers append names directly to the result. An empty folder stays empty, since a lone backslash
// would mean the root of the current drive.
std::string WithBackslash(std::string_view Folder) {
    std::string f(Folder);
    if (!f.empty() && f.back() != '\\' && f.back() != '/') f += '\\';
    return f;
}

// Used where a file error must end the surrounding walk by raising; a bare IOResult() call drops
// the error instead.
void CheckIO() { InOutCheck(); }

bool OpenArchive(TFile& F, std::string_view Name, int32_t Mode) {
    AssignFileUTF8(F, Name, /*UTF8=*/true);
    ResetFileUTF8(F, Mode, 1, /*UTF8=*/true);
    return IOResult() == 0;
}

} // namespace

bool IsContainedEntryName(std::string_view Name) {
    // "/" separates as "\" does on this system, so both are checked alike.
    if (Name.empty() || Name.front() == '\\' || Name.front() == '/' || Name.find(':') != std::string_view::npos)
        return false;
    // Whole components are compared, so "a\..\b" is refused for its middle part while "a..b"
    // passes.
    size_t start = 0;
    // With "<=" a name ending in a separator gets one last, empty component; a start equal to the
    // size is still valid for substr. Without a further separator, end becomes the size and start
    // passes it, which ends the loop.
    while (start <= Name.size()) {
        size_t end = Name.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = Name.size();
        if (Name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

namespace {

// An entry without a name has no target and no line of its own; it is
// passed over with a log line and the walk goes on with the next entry.
bool SkipUnnamedEntry(std::string_view Archive, const TArchiveEntry& Entry) {
    // Only logs: the caller still has to move past the entry's data. Testing this first also lets
    // callers use Name.back() afterwards, which needs a non-empty name.
    if (!Entry.Name.empty()) return false;
    WriteErrorLog("Internal packer: Entry without a name skipped in " + std::string(Archive));
    return true;
}

// No existing component below Dest on the way to the entry is a symbolic
// link, so writing the target cannot land elsewhere. FolderSeen: every
// folder on the way exists as a folder (the walk asked each one already).
// TargetMissing: the walk reached the target itself and found it in no
// letter case.
bool IsLinkFree(const std::string& Dest, std::string_view Name, bool& FolderSeen, bool& TargetMissing) {
    // For Dest "C:\out\" and Name "a\b.txt" this asks about "C:\out\a" and then "C:\out\a\b.txt".
    // Dest must end with a separator, because the first component is appended as it is.
    std::string path = Dest;
    size_t start = 0;
    FolderSeen = false;
    TargetMissing = false;
    while (start < Name.size()) {
        size_t end = Name.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = Name.size();
        // False for each component of a name that ends in a separator, so for "a\" both output
        // flags stay false.
        const bool last = end >= Name.size();
        path.append(Name.substr(start, end - start));
        const uint32_t attr = GetFileAttributes(path, /*UTF8=*/true);
        // Set before the attributes are judged: getting to the last component already proves that
        // the parents are folders, whether or not the target exists.
        if (last) FolderSeen = true;
        // Nothing can exist below a missing component, so no link can either and the walk may stop
        // here.
        if (attr == INVALID_FILE_ATTRIBUTES) {
            TargetMissing = last;
            return true;
        }
        if (attr & faSymLink) return false;
        // A plain file in the middle of the path also has nothing below it. FolderSeen stays
        // false, so the caller does not take the folders as present.
        if (!last && !(attr & faDirectory)) return true;
        path += '\\';
        start = end + 1;
    }
    return true;
}

// State of one packing run. The options are set before the first file is packed; after that the
// archive position, Central, Count and Cipher change from file to file.
struct TPackRun {
    TFile Archive;
    TArchiveHeader Header{};
    // ZIP directory records in memory, one added per packed file. When appending, it first
    // receives the records already in the archive, so that the new directory covers both.
    std::string Central;
    TZip64EndRecord Record{};
    // Files packed in this run alone; failed ones are not counted, nor are entries an appended
    // archive already had.
    int32_t Count = 0;
    // Made at the first encrypted own-container entry and then kept for the run.
    std::unique_ptr<TCipher> Cipher;

    std::string NamePrefix;
    std::vector<std::string> Excludes;
    bool Recurse = false;
    // Zero or less means no limit.
    int32_t MaxFileSize = 0;
    bool AgeSet = false;
    bool OlderThanLimit = false;
    int32_t AgeLimit = 0;
    bool DeleteAfter = false;
    std::string Password;
    TZCompressionLevel Level = zcDefault;
    bool IncludeHidden = false;
    // Borrowed, not owned: the function object must outlive the run, and the pointer must be set
    // before the first file is packed.
    const TPackerFileEvent* OnFile = nullptr;
    int32_t UserValue = 0;
    // When not empty, it replaces the file's own name in the archive; prefix and relative folder
    // still go before it.
    std::string StoredName;
};

void ReportFile(const TPackRun& Run, bool Failed, const std::string& Name, const TArchiveEntryInfo& Info,
                int32_t Bytes) {
    // Tests whether the function object is empty, not whether the pointer is null.
    if (*Run.OnFile) (*Run.OnFile)(Failed, Name, Info, Bytes, Run.UserValue);
}

// Failures end here: they are logged and reported through OnFile, and the walk goes on with the
// next file. A caller that needs to know of them must watch the callback, as PackFilesToZip does.
void PackOneFile(TPackRun& Run, const std::string& Path, std::string Name) {
    // The own container states the name length in a single byte, so 255 is the longest name its
    // record can hold.
    CutUtf8Name(Name, 255);
    TArchiveEntryInfo info{};
    TFile src;
    AssignFileUTF8(src, Path, /*UTF8=*/true);
    ResetFileUTF8(src, fmOpenRead, 1, /*UTF8=*/true);
    if (IOResult() != 0) {
        WriteErrorLog("Internal packer: Can not Open file " + Path + " for reading");
        ReportFile(Run, true, Name, info, 0);
        return;
    }
    int32_t bytes = 0;
    try {
        info.FileDate = FileAgeByName(Path, /*UTF8=*/true);
        const int64_t size = FileSize(src);
        CheckIO();
        // Sizes are 32-bit signed in both formats.
        if (size > INT32_MAX) throw Exception("File too large");
        info.Size = static_cast<uint32_t>(size);
        info.Flags = 0;
        if (!Run.Header.OwnFormat && size > ZipStreamThreshold) {
            const int64_t at = FilePos(Run.Archive);
            CheckIO();
            // CRC and packed length are known only after the data has passed through, so this
            // first header is provisional. It gets no Central, otherwise the file would appear
            // twice in the directory.
            WriteZipLocalHeader(Run.Archive, Name, info, nullptr, 42);
            uint32_t packed = 0;
            StreamFileToZip(src, Run.Archive, Run.Password, Run.Level, packed, info);
            const int64_t end = FilePos(Run.Archive);
            CheckIO();
            // Goes back to write the final header over the provisional one, then returns to the
            // end so that the next entry follows the data. Both headers must take up the same
            // number of bytes, or the second would run into the data or leave a gap.
            Seek(Run.Archive, at);
            CheckIO();
            WriteZipLocalHeader(Run.Archive, Name, info, &Run.Central, packed);
            Seek(Run.Archive, end);
            CheckIO();
            bytes = static_cast<int32_t>(size);
        } else {
            std::string data(static_cast<size_t>(size), '\0');
            // An empty file skips the read but still gets an entry.
            if (size > 0) BlockReadExact(src, data.data(), static_cast<int32_t>(size));
            TransformEntryData(/*Encode=*/true, Run.Password, Run.Header, Run.Level, Run.Cipher, data, info);
            if (Run.Header.OwnFormat) {
                // Record order is name length, name, info, packed length, data, and
                // ReadArchiveEntry must read the same order. For "a.txt" that makes 1 + 5 + 17 + 4
                // = 27 bytes ahead of the data.
                std::string rec;
                rec += static_cast<char>(Name.size());
                rec += Name;
                rec.append(reinterpret_cast<const char*>(&info), sizeof info);
                // Taken after compression and encryption, because a reader uses this length to
                // find the next entry.
                const int32_t packed = static_cast<int32_t>(data.size());
                rec.append(reinterpret_cast<const char*>(&packed), 4);
                rec += data;
                BlockWriteExact64(Run.Archive, rec.data(), rec.size());
            } else {
                WriteZipLocalHeader(Run.Archive, Name, info, &Run.Central, static_cast<uint32_t>(data.size()));
                if (!data.empty()) BlockWriteExact64(Run.Archive, data.data(), data.size());
            }
            bytes = static_cast<int32_t>(data.size());
        }
        CloseFile(src);
        IOResult();
        // Comes after the entry has been written and the source closed; an error on the way there
        // jumps to the handler and leaves the source in place.
        if (Run.DeleteAfter) DeleteFileByName(Path, /*UTF8=*/true);
    } catch (const std::exception& e) {
        CloseFile(src);
        IOResult();
        WriteErrorLog("Internal packer: Error during archiving of " + Path + ": " + e.what());
        ReportFile(Run, true, Name, info, bytes);
        return;
    }
    ++Run.Count;
    ReportFile(Run, false, Name, info, bytes);
}

// Applies to files only; PackFolderTree enters subfolders without asking here.
bool Excluded(const TPackRun& Run, const std::string& RelativePath, const std::string& Name) {
    if (Run.Excludes.empty()) return false;
    const std::string name = LowerCase(Name);
    const std::string rel = LowerCase(RelativePath + Name);
    for (const std::string& mask : Run.Excludes) {
        if (mask.empty()) continue;
        // A mask with a backslash is compared with the path relative to the packed folder, other
        // masks with the bare file name. So "*.tmp" excludes "sub\a.tmp", while "sub\*.txt"
        // excludes "sub\a.txt" but not "a.txt".
        const bool withPath = mask.find('\\') != std::string::npos;
        if (MatchWildcard(withPath ? rel : name, mask, /*CaseSensitive=*/true)) return true;
    }
    return false;
}

// Base stays fixed while RelativePath grows by "name\" per level, and the same RelativePath serves
// the disk path and the stored name. With Base "C:\src\" and folder "sub", "C:\src\sub\a.txt" is
// stored as the prefix plus "sub\a.txt".
void PackFolderTree(TPackRun& Run, const std::string& Base, const std::string& RelativePath,
                    const std::string& Mask) {
    TSearchRecUTF8 sr;
    // A folder that yields nothing, or cannot be searched, adds no entries and does not fail the
    // run.
    if (FindFirstUTF8(Base + RelativePath + "*.*", faAnyFile, sr) != 0) return;
    do {
        if (sr.Name == "." || sr.Name == "..") continue;
        // Links are none of the folder's own files or folders: a file link
        // would pack a file from anywhere (and mail it, for a catalog), a
        // folder link back up would never end.
        if (sr.Attr & faSymLink) continue;
        const bool hidden = (sr.Attr & (faHidden | faSysFile)) != 0;
        // Folders are handled before the mask test, so with recursion "*.txt" also finds files in
        // subfolders whose names do not match it.
        if (sr.Attr & faDirectory) {
            if (Run.Recurse && (!hidden || Run.IncludeHidden))
                PackFolderTree(Run, Base, RelativePath + sr.Name + "\\", Mask);
            continue;
        }
        if (!Mask.empty() && !MatchWildcard(sr.Name, Mask, /*CaseSensitive=*/true)) continue;
        if (hidden && !Run.IncludeHidden) continue;
        if (Excluded(Run, RelativePath, sr.Name)) continue;
        // A file of exactly the limit is still packed.
        if (Run.MaxFileSize > 0 && sr.Size > Run.MaxFileSize) continue;
        // DOS date-times hold the year in the highest bits and the seconds in the lowest, so
        // comparing them as numbers compares them in time. A file dated exactly at the limit
        // passes in both directions.
        if (Run.AgeSet && (Run.OlderThanLimit ? sr.Time > Run.AgeLimit : sr.Time < Run.AgeLimit)) continue;
        PackOneFile(Run, Base + RelativePath + sr.Name,
                    Run.NamePrefix + RelativePath + (Run.StoredName.empty() ? sr.Name : Run.StoredName));
    } while (FindNextUTF8(sr) == 0);
    FindCloseUTF8(sr);
}

void EnsureArchiveCipher(std::string_view Password, std::unique_ptr<TCipher>& Cipher) {
    // The password counts only in the call that creates the cipher; later calls ignore it. One
    // Cipher pointer must therefore serve a single password.
    if (Cipher) return;
    Cipher = std::make_unique<TCipher_Cast256>();
    Cipher->InitKey(Password, nullptr);
}

} // namespace

// An empty list matches nothing, so callers for whom "no masks" means "all names" must test for
// that themselves.
bool MatchesAnyMask(std::string_view Name, const std::vector<std::string>& Masks) {
    for (const std::string& mask : Masks)
        if (!mask.empty() && MatchWildcard(Name, mask, /*CaseSensitive=*/true)) return true;
    return false;
}

bool TransformEntryData(bool Encode, std::string_view Password, const TArchiveHeader& Header,
                        TZCompressionLevel Level, std::unique_ptr<TCipher>& Cipher, std::string& Data,
                        TArchiveEntryInfo& Info) {
    if (Encode) {
        Info.Encrypted = Password.empty() ? 0 : 1;
        // Taken from the plain data before compression, as decoding compares it after inflating.
        // Info.Size is not set here; the caller must have filled it.
        Info.CRC = CRC32String(Data);
        if (Header.OwnFormat) {
            // Compression comes before encryption, because enciphered data hardly compresses.
            // Decoding runs the two steps in reverse.
            Data = ZCompressAnsiString(Data, Level);
            if (!Password.empty()) {
                EnsureArchiveCipher(Password, Cipher);
                Data = Cipher->EncodeString(Data);
                Cipher->Done();
            }
        } else {
            Data = RawDeflateString(Data, Level);
            // Uses the CRC of the plain data, so Info.CRC must be set by now.
            if (!Password.empty()) Data = ZipEncryptString(Data, Password, Info.CRC);
        }
        return true;
    }
    if (Info.Encrypted) {
        if (Header.OwnFormat) {
            EnsureArchiveCipher(Password, Cipher);
            Data = Cipher->DecodeString(Data);
            Cipher->Done();
        } else {
            Data = ZipDecryptString(Data, Password, Info.CRC);
        }
    }
    // With the lowest bit of Flags set, the data is taken as it stands and not inflated.
    // PackOneFile writes Flags as 0.
    if (!(Info.Flags & 1)) {
        // An entry that states its size is inflated one byte beyond it at
        // most: a stream that claims little and inflates much costs no more
        // than its claim, and the byte beyond fails the size check below.
        // Older own containers state no size and keep the library's cap.
        const bool sized = !Header.OwnFormat || Header.Version >= 3;
        // For a stated size of 1000 the cap is 1001, so a stream that would give 5000 bytes cannot
        // end up at 1000 and pass. Testing the size against the default first also keeps the cast
        // and the "+ 1" from overflowing.
        const int32_t cap = sized && Info.Size < static_cast<uint32_t>(ZDefaultMaxOutSize)
                                ? static_cast<int32_t>(Info.Size) + 1
                                : ZDefaultMaxOutSize;
        if (Header.OwnFormat) {
            std::string out;
            // A stream that does not inflate whole is damaged, also in the
            // older versions that carry no CRC to tell.
            if (!ZDecompressAnsiString(Data, /*EmptyOnError=*/false, out, cap)) return false;
            Data = std::move(out);
        } else {
            Data = RawInflateString(Data, cap);
        }
    }
    // Raw inflating returns no success flag here, so for ZIP entries this comparison is what
    // detects damaged data or a wrong password.
    if (!Header.OwnFormat || Header.Version >= 3) return CRC32String(Data) == Info.CRC && Data.size() == Info.Size;
    return true;
}

// Writes the magic, the record length and the record, 4 + 4 + 9 = 17 bytes. The length lets a
// reader cope with a shorter or longer record.
void WriteArchiveHeader(const TArchiveHeader& Header, TFile& Archive) {
    std::string rec(OwnMagic, 4);
    const int32_t length = sizeof(TArchiveHeader);
    rec.append(reinterpret_cast<const char*>(&length), 4);
    rec.append(reinterpret_cast<const char*>(&Header), sizeof Header);
    BlockWriteExact64(Archive, rec.data(), rec.size());
}

void ReadArchiveHeader(TArchiveHeader& Header, TFile& Archive, std::string_view ArchiveName, std::string* Comment,
                       bool AtStartWhenUnknown) {
    // Stays in force for a headerless container. The other fields are left alone in that case, so
    // callers pass a zeroed header and get version 0.
    Header.OwnFormat = 1;
    char magic[4] = {};
    int32_t done = 0;
    BlockRead(Archive, magic, 4, &done);
    CheckIO();
    bool zip = false;
    if (done == 4 && std::memcmp(magic, OwnMagic, 4) == 0) {
        int32_t length = 0;
        BlockReadExact(Archive, &length, 4);
        // A negative length counts as zero, and a short record leaves the remaining fields as the
        // caller set them. With a length of 5, OwnFormat and Version are read and CreationTime
        // keeps its value.
        const int32_t take = length < 0 ? 0 : std::min<int32_t>(length, sizeof(TArchiveHeader));
        if (take > 0) BlockReadExact(Archive, &Header, take);
        // Bytes of a longer header are not part of the record.
        if (length > take) {
            // The record starts at offset 8, after magic and length. With a length of 20, 9 bytes
            // are read and the first entry is at 28.
            Seek(Archive, 8 + static_cast<int64_t>(length));
            CheckIO();
        }
        return;
    }
    // "PK" 3 4 starts a ZIP's first local header; "PK" 5 6 is the end record, with which a ZIP
    // without entries begins.
    if (done == 4 && magic[0] == 'P' && magic[1] == 'K' &&
        ((magic[2] == 3 && magic[3] == 4) || (magic[2] == 5 && magic[3] == 6))) {
        zip = true;
        if (Comment) {
            int64_t first = 0;
            ReadZipEndRecord(Archive, first, nullptr, Comment, nullptr);
        }
        // Undoes the four bytes read above and the move made to fetch the comment.
        Seek(Archive, 0);
        CheckIO();
    } else {
        // A ZIP may have other data in front, such as the program part of a self-extracting file.
        // The end record still identifies it and gives the position of the first entry.
        int64_t first = 0;
        if (ReadZipEndRecord(Archive, first, nullptr, Comment, nullptr) >= 0) {
            zip = true;
            Seek(Archive, first);
            CheckIO();
        } else if (AtStartWhenUnknown) {
            // The four bytes tested as magic belong to the first entry here, so reading has to
            // start over.
            Seek(Archive, 0);
            CheckIO();
        } else {
            // Used for appending: the existing bytes stay, and a new ZIP is written behind them.
            zip = true;
            Seek(Archive, FileSize(Archive));
            CheckIO();
        }
    }
    if (zip) {
        Header.OwnFormat = 0;
        if (!ArchiveName.empty()) Header.CreationTime = FileAgeByName(ArchiveName, /*UTF8=*/true);
    }
}

bool ReadArchiveEntry(const TArchiveHeader& Header, TFile& Archive, TArchiveEntry& Entry) {
    // Clears what the previous entry left. Containers before version 3 hold no info, so Info then
    // keeps its defaults.
    Entry = TArchiveEntry();
    if (!Header.OwnFormat) return ReadZipLocalEntry(Archive, Entry);
    try {
        uint8_t length = 0;
        int32_t done = 0;
        BlockRead(Archive, &length, 1, &done);
        // The own container has no end mark; finding no further length byte is its normal end.
        if (IOResult() != 0 || done != 1) return false;
        std::string name(length, '\0');
        // From version 2 on, the name takes just its own length. Before that it sits in a fixed
        // field of 255 bytes, which must be read whole to reach the packed length.
        if (Header.Version >= 2) {
            if (length) BlockReadExact(Archive, name.data(), length);
        } else {
            char field[255];
            BlockReadExact(Archive, field, sizeof field);
            name.assign(field, length);
        }
        // Later steps, such as the test for a trailing backslash that marks a folder, look for "\"
        // only.
        Entry.Name = ConvertSlashes(name, /*ToBackslash=*/true);
        if (Header.Version >= 3) BlockReadExact(Archive, &Entry.Info, sizeof Entry.Info);
        BlockReadExact(Archive, &Entry.PackedLength, 4);
        const int64_t size = FileSize(Archive);
        CheckIO();
        // Callers allocate a buffer of this length, so a negative or impossible value must not get
        // through.
        if (Entry.PackedLength < 0 || Entry.PackedLength > size) return false;
    } catch (const Exception&) {
        // Clears the pending error, so that a later check does not report it again.
        IOResult();
        return false;
    }
    return true;
}

bool PackToArchive(std::string_view ArchiveName, std::string_view SourcePath, bool Append,
                   std::string_view NamePrefix, std::string_view ExcludeMasks, bool Recurse, int32_t MaxFileSize,
                   int32_t AgeDays, bool DeleteAfter, std::string_view Password, bool OwnFormat,
                   TZCompressionLevel Level, bool IncludeHidden, const TPackerFileEvent& OnFile, int32_t UserValue,
                   bool NamesAreUTF8, std::string_view Comment, std::string_view StoredName) {
    if (ArchiveName.empty() || SourcePath.empty()) return false;
    TPackRun run;
    const std::string archive = ToUTF8If(ArchiveName, NamesAreUTF8);
    const std::string source = ToUTF8If(SourcePath, NamesAreUTF8);
    run.NamePrefix = ToUTF8If(NamePrefix, NamesAreUTF8);
    run.Excludes = SplitMasks(ToUTF8If(ExcludeMasks, NamesAreUTF8));
    run.Recurse = Recurse;
    run.MaxFileSize = MaxFileSize;
    // AgeDays 7 packs files from the last seven days, -7 files at least seven days old, and 0
    // leaves age out. The limit itself is the same moment for 7 and -7.
    if (AgeDays != 0) {
        run.AgeSet = true;
        run.OlderThanLimit = AgeDays < 0;
        run.AgeLimit = DateTimeToFileDate(Now() - std::abs(static_cast<double>(AgeDays)));
    }
    run.DeleteAfter = DeleteAfter;
    run.Password = std::string(Password);
    run.Level = Level;
    run.IncludeHidden = IncludeHidden;
    run.OnFile = &OnFile;
    run.UserValue = UserValue;
    run.StoredName = std::string(StoredName);

    const std::string folder = FolderOfPath(archive);
    // Only logged; whether the archive can be opened decides below.
    if (!folder.empty() && !CreateDirectoryTree(folder, /*UTF8Name=*/true))
        WriteErrorLog("Internal packer: Folder " + folder + " not accessible");

    // Appending to a missing archive creates a new one, which then also needs its header or a
    // fresh end record.
    const bool appending = Append && FileExistsByName(archive, /*UTF8=*/true);
    AssignFileUTF8(run.Archive, archive, /*UTF8=*/true);
    if (appending)
        ResetFileUTF8(run.Archive, fmOpenReadWrite, 1, /*UTF8=*/true);
    else
        RewriteFileUTF8(run.Archive, 1, /*UTF8=*/true);
    if (IOResult() != 0) {
        WriteErrorLog("Internal packer: Can not open " + archive + " for writing");
        return false;
    }

    bool ok = false;
    try {
        std::string comment(Comment);
        bool zipAppending = false;
        if (!appending) {
            run.Header.OwnFormat = OwnFormat ? 1 : 0;
            if (OwnFormat) {
                run.Header.Version = ArchiveVersion;
                run.Header.CreationTime = DateTimeToFileDate(Now());
                WriteArchiveHeader(run.Header, run.Archive);
            } else {
                run.Record = NewZip64EndRecord();
            }
        } else {
            ReadArchiveHeader(run.Header, run.Archive, archive, nullptr, /*AtStartWhenUnknown=*/false);
            if (run.Header.OwnFormat) {
                // The header states one version for all entries, so entries in the current layout
                // cannot follow older ones. This early return skips the common ending and has to
                // close the file itself.
                if (run.Header.Version != ArchiveVersion) {
                    CloseFile(run.Archive);
                    IOResult();
                    return false;
                }
                Seek(run.Archive, FileSize(run.Archive));
                CheckIO();
            } else {
                int64_t first = 0;
                std::string oldComment;
                // New entries go where the old directory starts and overwrite it. That works
                // because Central now holds its records, and WriteZipEnd writes them again
                // together with the new ones.
                if (ReadZipEndRecord(run.Archive, first, &run.Record, &oldComment, &run.Central) >= 0) {
                    zipAppending = true;
                    // An appended ZIP keeps its own comment; the Comment argument is not used
                    // then.
                    comment = oldComment;
                    Seek(run.Archive, static_cast<int64_t>(run.Record.CentralDirOffset));
                } else {
                    run.Central.clear();
                    run.Record = NewZip64EndRecord();
                    Seek(run.Archive, FileSize(run.Archive));
                }
                CheckIO();
            }
        }

        if (DirExistsByName(source, /*UTF8=*/true)) {
            PackFolderTree(run, WithBackslash(source), std::string(), std::string());
        } else {
            // A single file or a mask is searched for in its folder: "C:\src\*.txt" becomes folder
            // "C:\src\" and mask "*.txt". This relies on FolderOfPath keeping the trailing
            // separator.
            const std::string dir = FolderOfPath(source);
            PackFolderTree(run, dir, std::string(), source.substr(dir.size()));
        }

        if (!run.Header.OwnFormat) {
            WriteZipEnd(run.Archive, comment, run.Record, run.Central, run.Count, zipAppending);
            // An appended archive never shrinks, but a rewritten end must
            // not leave older bytes behind it.
            Truncate(run.Archive);
            CheckIO();
        }
        ok = true;
    } catch (const std::exception& e) {
        WriteErrorLog("Internal packer: Error during archiving of " + archive + ": " + e.what());
        ok = false;
    }
    CloseFile(run.Archive);
    IOResult();
    return ok;
}

bool PackFilesToZip(std::string_view ArchiveName, const std::vector<std::pair<std::string, std::string>>& Files,
                    TZCompressionLevel Level) {
    if (ArchiveName.empty()) return false;
    // The header stays zeroed, so OwnFormat is 0 and PackOneFile takes its ZIP branch.
    TPackRun run;
    run.Level = Level;
    bool failed = false;
    // PackOneFile reports a failure only through this callback, so one failed file is remembered
    // here until the end.
    const TPackerFileEvent onFile = [&failed](bool Failed, const std::string&, const TArchiveEntryInfo&, int32_t,
                                              int32_t) { failed = failed || Failed; };
    run.OnFile = &onFile;
    run.Record = NewZip64EndRecord();
    const std::string archive(ArchiveName);
    const std::string folder = FolderOfPath(archive);
    if (!folder.empty() && !CreateDirectoryTree(folder, /*UTF8Name=*/true))
        WriteErrorLog("Internal packer: Folder " + folder + " not accessible");
    AssignFileUTF8(run.Archive, archive, /*UTF8=*/true);
    RewriteFileUTF8(run.Archive, 1, /*UTF8=*/true);
    if (IOResult() != 0) {
        WriteErrorLog("Internal packer: Can not open " + archive + " for writing");
        return false;
    }
    bool ok = false;
    try {
        for (const auto& [path, name] : Files) PackOneFile(run, path, name);
        // Written even when a file failed, so the archive is complete for the files that did get
        // in, although the result is False.
        WriteZipEnd(run.Archive, {}, run.Record, run.Central, run.Count, /*Appending=*/false);
        ok = !failed;
    } catch (const std::exception& e) {
        WriteErrorLog("Internal packer: Error during archiving of " + archive + ": " + e.what());
    }
    CloseFile(run.Archive);
    // Closing may still write data, so its error counts here. IOResult comes first in the
    // condition so that it is called in either case.
    return IOResult() == 0 && ok;
}

bool UnpackArchive(std::string_view ArchiveName, std::string_view DestFolder, int32_t& Code, bool OverwriteAll,
                   std::string_view KeepMasks, std::string_view IncludeMasks, std::string_view Password,
                   bool NamesAreUTF8, const TPackerFileEvent& OnFile, int32_t UserValue,
                   const TUnpackEntryEvent& OnEntry) {
    Code = 0;
    if (ArchiveName.empty() || DestFolder.empty()) return false;
    const std::string archive = ToUTF8If(ArchiveName, NamesAreUTF8);
    const std::string dest = WithBackslash(ToUTF8If(DestFolder, NamesAreUTF8));
    const std::vector<std::string> keep = SplitMasks(ToUTF8If(KeepMasks, NamesAreUTF8));
    const std::vector<std::string> include = SplitMasks(ToUTF8If(IncludeMasks, NamesAreUTF8));
    if (!DirExistsByName(dest, /*UTF8=*/true) && !CreateDirectoryTree(dest, /*UTF8Name=*/true)) {
        if (OnFile) OnFile(true, dest, TArchiveEntryInfo{}, 0, UserValue);
        return false;
    }
    TFile f;
    if (!OpenArchive(f, archive, fmOpenRead)) return false;
    // Headers, names and small entries come from one read of many entries.
    SetReadAhead(f, UnpackReadAhead);
    // Read-ahead only saves time, so an error from setting it is dropped.
    IOResult();
    // Every entry's name is resolved in folders this call fills itself.
    const TFolderListingScope listings;

    std::unique_ptr<TCipher> cipher;
    try {
        TArchiveHeader header{};
        ReadArchiveHeader(header, f, archive, nullptr, /*AtStartWhenUnknown=*/true);
        TArchiveEntry entry;
        while (ReadArchiveEntry(header, f, entry)) {
            // Skipped entries are left by seeking from this position, which does not depend on how
            // much has been read since.
            const int64_t dataAt = FilePos(f);
            CheckIO();
            if (SkipUnnamedEntry(archive, entry)) {
                Seek(f, dataAt + entry.PackedLength);
                CheckIO();
                continue;
            }
            // Ends the run at the first such entry; files unpacked before it stay.
            if (entry.Info.Encrypted && Password.empty()) {
                Code = 1;
                break;
            }
            const std::string target = dest + entry.Name;
            // Called before the checks below, so it also sees entries that are then skipped or
            // refused.
            if (OnEntry) OnEntry(dest, entry, target);
            const std::string lowerName = LowerCase(entry.Name);
            // Without OverwriteAll an existing file is replaced only if keep masks are given and
            // none matches: "*.ini" preserves an existing "a.ini" but lets "a.exe" be replaced. An
            // empty keep list preserves every existing file.
            bool taken = OverwriteAll || !FileExistsByName(target, /*UTF8=*/true) ||
                         (!keep.empty() && !MatchesAnyMask(lowerName, keep));
            // Include masks narrow the choice further and apply even with OverwriteAll.
            if (taken && !include.empty()) taken = MatchesAnyMask(lowerName, include);
            // A folder entry of another tool has no data; an empty file of
            // another tool is still made.
            if (entry.PackedLength == 0 && (header.OwnFormat || entry.Name.back() == '\\')) taken = false;
            bool folderSeen = false, targetMissing = false;
            // The name test has to come first, since IsLinkFree asks the disk about each
            // component. A refused entry is reported to OnFile but leaves Code alone, so the run
            // can still return True.
            if (taken &&
                !(IsContainedEntryName(entry.Name) && IsLinkFree(dest, entry.Name, folderSeen, targetMissing))) {
                if (OnFile) OnFile(true, target, entry.Info, entry.PackedLength, UserValue);
                taken = false;
            }
            if (!taken) {
                Seek(f, dataAt + entry.PackedLength);
                CheckIO();
                continue;
            }
            if (!header.OwnFormat) {
                // Receives what the link walk learned about folders and target.
                if (ExtractZipEntry(f, target, entry, UserValue, OnFile, Password, folderSeen, targetMissing) != 0) {
                    Code = 3;
                    break;
                }
                // A whole entry read leaves the archive at the next one.
                continue;
            }
            std::string data(static_cast<size_t>(entry.PackedLength), '\0');
            BlockReadExact(f, data.data(), entry.PackedLength);
            // The entry is checked in full before the target is touched, so damaged data does not
            // replace an existing file.
            if (!TransformEntryData(/*Encode=*/false, Password, header, zcDefault, cipher, data, entry.Info)) {
                Code = 2;
                if (OnFile) OnFile(true, target, entry.Info, entry.PackedLength, UserValue);
                break;
            }
            CreateDirectoryTree(FolderOfPath(target), /*UTF8Name=*/true);
            // A failed write is reported and the loop goes on; the archive already stands at the
            // next entry, as the data was read whole.
            if (!SaveStringToFile(data, target, /*DeleteIfEmpty=*/false, /*Append=*/false, /*UTF8Name=*/true,
                                  /*SafeReplace=*/false)) {
                if (OnFile) OnFile(true, target, entry.Info, entry.PackedLength, UserValue);
                continue;
            }
            // Has to follow the write, which would otherwise set a new date.
            SetFileDateByName(target, entry.Info.FileDate, /*UTF8=*/true);
            if (OnFile) OnFile(false, target, entry.Info, static_cast<int32_t>(data.size()), UserValue);
        }
    } catch (const std::exception&) {
        Code = 3;
    }
    CloseFile(f);
    IOResult();
    return Code == 0;
}

bool LoadArchiveEntries(std::string_view ArchiveName, TAnsiStrings* List, bool NamesAreUTF8) {
    if (!List) return false;
    TFile f;
    if (!OpenArchive(f, ToUTF8If(ArchiveName, NamesAreUTF8), fmOpenRead)) return false;
    SetReadAhead(f, UnpackReadAhead);
    IOResult();
    try {
        TArchiveHeader header{};
        ReadArchiveHeader(header, f, ToUTF8If(ArchiveName, NamesAreUTF8), nullptr, /*AtStartWhenUnknown=*/true);
        TArchiveEntry entry;
        while (!Eof(f) && ReadArchiveEntry(header, f, entry)) {
            const int64_t at = FilePos(f);
            CheckIO();
            // Moves past the data before the entry is judged, so the "continue" below already
            // stands at the next entry.
            Seek(f, at + entry.PackedLength);
            CheckIO();
            if (SkipUnnamedEntry(ToUTF8If(ArchiveName, NamesAreUTF8), entry) || entry.Name.back() == '\\') continue;
            // An entry "docs\a.txt" packed to 120 of 300 bytes, with date 0, no flags and no
            // password, gives "docs\a.txt;120;0;300;0;0".
            std::string line = entry.Name + ";" + std::to_string(entry.PackedLength) + ";" +
                               std::to_string(entry.Info.FileDate) + ";" + std::to_string(entry.Info.Size) + ";" +
                               std::to_string(entry.Info.Flags) + ";" + (entry.Info.Encrypted ? "1" : "0");
            List->Add(NamesAreUTF8 ? line : Utf8ToAnsi(line));
        }
    } catch (const std::exception&) {
        // Damaged data ends the list; the lines so far stay.
    }
    CloseFile(f);
    IOResult();
    return true;
}

} // namespace corvane
