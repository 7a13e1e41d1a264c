/*
 * Wraps the platform's file calls for the rest of the program: path text, folder trees, copy, move
 * and delete, sizes and ages, and record and text files. A UTF8 flag travels with each name down
 * to the system call, and where two encodings need different search records the paired functions
 * hand over to each other. Tree walks build on the single-file helpers and go on after a failed
 * entry, so a false result can mean partly done work. Nothing is kept between calls; failures show
 * as return values, the system's last error or the pending in/out result.
 */
#include "lib/FileUnit.h"

#include <vector>

#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "platform/Format.h"
#include "platform/LastError.h"
#include "platform/Ticks.h"

namespace corvane {

// Appended by SafeCopyFile when CopyFileSafe is asked to copy through a temporary file.
const char* const TempCopySuffix = ".cpy";

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Folds A to Z and compares other bytes exactly, so names that differ in the case of an accented
// letter count as different.
bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

// The text up to and including the last separator or ":".
std::string ParentPart(std::string_view path) {
    // "C:\a\b" gives "C:\a\" and "C:x" gives "C:". A text that ends in a separator or ":" comes
    // back whole, which CreateTree must guard against.
    const size_t p = path.find_last_of("\\/:");
    return p == std::string_view::npos ? std::string() : std::string(path.substr(0, p + 1));
}

// Full path of Name: relative names are taken from the current folder, and
// "." and ".." components are resolved.
std::string ExpandName(std::string_view name, bool utf8) {
    // With the current folder "\data", the name "..\x\" becomes "\data\..\x\" and then "\x\". A
    // name that starts with a separator is not joined to the current folder.
    std::string full;
    if (!name.empty() && IsSeparator(name[0])) {
        full.assign(name);
    } else {
        full = GetCurrentDirectory(utf8);
        if (full.empty() || !IsSeparator(full.back())) full += '\\';
        full.append(name);
    }
    std::string out;
    size_t i = 0;
    // The bound includes full.size() so that a path ending in a separator gets one more, empty
    // component; the last branch turns that into the kept trailing separator.
    while (i <= full.size()) {
        size_t j = i;
        while (j < full.size() && !IsSeparator(full[j])) ++j;
        const std::string_view part(full.data() + i, j - i);
        if (part == "..") {
            while (!out.empty() && out.back() != '\\') out.pop_back();
            // The loop above stops at the separator before the removed component, and this takes
            // that too: "\a\b" becomes "\a". At the root nothing is left to remove, so ".." has no
            // effect there.
            if (!out.empty()) out.pop_back();
        } else if (part != "." && !part.empty()) {
            out += '\\';
            out.append(part);
        } else if (part.empty() && j == full.size() && i > 0) {
            out += '\\';  // keep a trailing separator
        }
        i = j + 1;
    }
    return out.empty() ? std::string("\\") : out;
}

bool TimedMove(std::string_view Source, std::string_view Dest, bool UTF8, uint32_t flags, TMoveReport& report) {
    const bool timing = PerformanceLogEnabled(6);
    // The clock is read only while this log level is on. The unsigned difference below stays right
    // when the tick counter wraps during the move.
    const uint32_t start = timing ? GetTickCount() : 0;
    const bool ok = MoveFileEx(Source, Dest, flags, UTF8, report);
    if (timing) {
        const std::string src(Source), dst(Dest);
        LogPerformance(GetTickCount() - start, SafeFormat("MoveFile %s,%s ", {src, dst}), false);
    }
    return ok;
}

bool DeleteDirRecImpl(std::string_view Dir, std::string_view Mask, bool Recurse, bool LogErrors, bool KeepDir,
                      bool UTF8) {
    // FormatDirectory leaves an empty folder empty, and the mask would then search, and delete
    // from, the current folder.
    if (Dir.empty()) return false;
    const std::string mask = Mask.empty() ? std::string("*.*") : std::string(Mask);
    std::string dir;
    // Gives dir exactly the trailing separator that joining the mask and the entry names below
    // relies on.
    FormatDirectory(Dir, true, false, false, false, dir);
    bool ok = true;
    TSearchRec sr;
    if (FindFirst(dir + mask, faAnyFile, sr, UTF8) == 0) {
        do {
            // Without this the walk would descend into the folder itself or its parent.
            if (sr.Name == "." || sr.Name == "..") continue;
            const std::string full = dir + sr.Name;
            if ((sr.Attr & faSymLink) != 0 || (sr.Attr & faDirectory) == 0) {
                // Files, and links of any kind, which are never followed.
                if (!DeleteFileByName(full, UTF8)) {
                    ok = false;
                    if (LogErrors) WriteErrorLog("DeleteDirRec: Could not delete file " + full);
                }
            } else if (Recurse) {
                // The mask goes down unchanged and is matched against folder names too, so a
                // subfolder that does not match is not entered. Below the top level nothing is
                // logged, but a failure still reaches the result.
                if (!DeleteDirRecImpl(full + "\\", mask, true, false, false, UTF8)) ok = false;
            }
        } while (FindNext(sr) == 0);
        FindClose(sr);
    }
    if (KeepDir) return ok;
    // When the folder is to go, its removal alone decides the result: a file that could not be
    // deleted, or that the mask left out, keeps it from being empty and makes this false.
    return RemoveDirByName(dir, UTF8);
}

} // namespace

// ---- Names and paths ----

std::string FolderOfPath(std::string_view Path) {
    // Unlike ParentPart, ":" does not end a folder here: "C:\a\b.txt" gives "C:\a\", but "C:b.txt"
    // and "b.txt" give an empty text.
    const size_t p = Path.find_last_of("\\/");
    return p == std::string_view::npos ? std::string() : std::string(Path.substr(0, p + 1));
}

namespace {
// A path with "." and ".." components resolved and doubled separators
// collapsed, as text: "C:\Data\..\x" is "C:\x". A ".." that would go above
// the start stays. Leading separators are kept, a trailing one dropped.
std::string NormalisedPath(std::string_view Path, char Delimiter) {
    size_t lead = 0;
    while (lead < Path.size() && IsSeparator(Path[lead])) ++lead;
    // The parts are views into Path, so nothing is copied until the result is joined.
    std::vector<std::string_view> parts;
    for (size_t i = lead; i <= Path.size();) {
        size_t j = i;
        while (j < Path.size() && !IsSeparator(Path[j])) ++j;
        const std::string_view part = Path.substr(i, j - i);
        if (part == "..") {
            // Only an ordinary component is taken back. "a\..\..\x" first loses "a", then keeps
            // the second ".." and gives "..\x"; a further ".." would be added after it, not cancel
            // it.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    // Both kinds of slash split the input but Delimiter alone is written, so "a/b" and "a\b"
    // compare equal afterwards.
    std::string out(lead, Delimiter);
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += Delimiter;
        out.append(parts[k]);
    }
    return out;
}
} // namespace

bool IsSubPath(std::string_view DirText, std::string_view PathText, char Delimiter) {
    if (DirText.empty() || DirText == ".") return true;
    // Compared as normalised paths: "C:\Data\..\x" is not inside "C:\Data".
    const std::string dirPath = NormalisedPath(DirText, Delimiter);
    const std::string path = NormalisedPath(PathText, Delimiter);
    const std::string_view Dir = dirPath, Path = path;
    // A folder such as "a\.." is empty once normalised and, like "." above, contains every path.
    if (Dir.empty() || Dir == ".") return true;
    if (SameTextAscii(Dir, Path)) return true;
    // The delimiter must follow the prefix: "C:\Data" has 7 characters, so "C:\Data\x" passes at
    // index 7 while "C:\Data2" fails there. The length test comes first and keeps that index in
    // range.
    return Path.size() > Dir.size() && Path[Dir.size()] == Delimiter && SameTextAscii(Path.substr(0, Dir.size()), Dir);
}

// Replaces each format between two delimiters with the formatted date. With "%", "log%yyyy%.txt"
// has p = 3 and close = 8; the 6 characters from 3 are replaced by the year, and the search
// resumes at 7.
void ExpandDateTokens(std::string_view Text, char Delimiter, std::string& Result, TDateTime DateTime) {
    Result.assign(Text);
    size_t from = 0;
    for (;;) {
        const size_t p = Result.find(Delimiter, from);
        if (p == std::string::npos) break;
        const size_t close = Result.find(Delimiter, p + 1);
        // Without a closing delimiter the rest of the text is the format, and the replacement
        // below runs to the end as well.
        const std::string format =
            Result.substr(p + 1, close == std::string::npos ? std::string::npos : close - p - 1);
        // 0 stands for the current time. It is read at the first token and kept, so later tokens
        // of the same text show the same moment.
        if (DateTime == 0) DateTime = Now();
        std::string value;
        try {
            value = FormatDateTime(format, DateTime);
        } catch (const std::exception&) {
            // A format that cannot be used stays as plain text, without its delimiters.
            value = format;
        }
        Result.replace(p, close == std::string::npos ? std::string::npos : close - p + 1, value);
        // Continues after the inserted value, so a delimiter inside it is not taken for the start
        // of another token.
        from = p + value.size();
    }
}

// ---- Folder paths ----

void FormatDirectory(std::string_view Dir, bool KeepTrailingDelimiter, bool ConvertSlashes, bool ReplaceSlashes,
                     bool CollapseDoubled, std::string& Result) {
    // An empty folder stays empty; adding a separator would turn it into the root.
    if (Dir.empty()) return Result.clear();
    // Room for the separator that may follow: one allocation, not two. No
    // caller passes a Dir that lies in Result, which this would move.
    Result.reserve(Dir.size() + 1);
    Result.assign(Dir);
    if (ConvertSlashes || ReplaceSlashes)
        for (char& c : Result)
            if (c == '/') c = '\\';
    // The separator is added first and removed at the end if unwanted, so "C:\a" and "C:\a\" give
    // the same result either way. Without slash conversion a final "/" counts as the separator.
    if (!IsSeparator(Result.back())) Result += '\\';
    // Most paths hold no doubled separator: then nothing is copied.
    if (CollapseDoubled && Result.find("\\\\", 1) != std::string::npos) Result = CollapseBackslashes(Result);
    if (!KeepTrailingDelimiter) Result.pop_back();
}

std::string CollapseBackslashes(std::string_view Path) {
    // Most paths hold no doubled separator: one search, one copy.
    const size_t doubled = Path.find("\\\\", 1);
    // The search starts at 1 so that the leading pair of a network path does not count as doubled.
    if (doubled == std::string_view::npos) return std::string(Path);
    std::string out;
    out.reserve(Path.size());
    size_t i = 0;
    // A leading run of two or more becomes exactly two, which keeps a network path a network path:
    // "\\srv\\a\\\b" gives "\\srv\a\b". Forward slashes are not collapsed.
    if (Path.size() >= 2 && Path[0] == '\\' && Path[1] == '\\') {
        out = "\\\\";
        i = 2;
        while (i < Path.size() && Path[i] == '\\') ++i;
    }
    for (; i < Path.size(); ++i) {
        if (Path[i] == '\\' && !out.empty() && out.back() == '\\') continue;
        out += Path[i];
    }
    return out;
}

namespace {
void CreateTree(std::string path, bool utf8) {
    // With the separator left on, ParentPart would return the path itself and no parent would be
    // created.
    if (!path.empty() && IsSeparator(path.back())) path.pop_back();
    if (path.size() <= 2 || DirExistsByName(path, utf8)) return;
    const std::string parent = ParentPart(path);
    // Parents come first. For "C:\a\b" the calls go down through "C:\a\" and "C:\", stop at "C:",
    // and then create "C:\a" and "C:\a\b" on the way back. The comparison ends the recursion for a
    // path that is its own parent.
    if (parent != path && !parent.empty()) CreateTree(parent, utf8);
    CreateDirByName(path, utf8);
}
} // namespace

bool CreateDirectoryTree(std::string_view Path, bool UTF8Name) {
    if (Path.empty()) return false;
    if (DirExistsByName(Path, UTF8Name)) return true;
    CreateTree(std::string(Path), UTF8Name);
    // CreateTree reports nothing, so the outcome is read from the disk; a folder that someone else
    // created meanwhile counts as success.
    return DirExistsByName(Path, UTF8Name);
}

// ---- Copy, move, delete ----

bool CopyFileSafe(std::string_view Source, std::string_view Dest, bool FailIfExists, bool ViaTemp, bool UTF8) {
    if (!ViaTemp) return CopyFile(Source, Dest, FailIfExists, UTF8);
    // SafeCopyFile takes no such flag, so an existing target is refused here, before the copy
    // starts; the direct copy above leaves that to CopyFile.
    if (FailIfExists && FileExistsByName(Dest, UTF8)) return false;
    return SafeCopyFile(Source, Dest, TempCopySuffix, UTF8) == TSafeWriteResult::Done;
}

bool MoveFileReplace(std::string_view Source, std::string_view Dest, bool UTF8) {
    TMoveReport report;
    // The flags let the move replace an existing target and fall back to copy and delete between
    // volumes. This form drops the report; the overload below hands it to the caller.
    return TimedMove(Source, Dest, UTF8, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED, report);
}

bool MoveFileReplace(std::string_view Source, std::string_view Dest, bool UTF8, TMoveReport& Report) {
    return TimedMove(Source, Dest, UTF8, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED, Report);
}

bool MoveFileFlush(std::string_view Source, std::string_view Dest, bool UTF8) {
    TMoveReport report;
    // Write-through asks the system not to return before the move has reached the disk, for
    // callers that rely on the new file surviving a crash.
    return TimedMove(Source, Dest, UTF8, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH,
                     report);
}

bool DeleteFileByName(std::string_view Name, bool UTF8) { return DeleteFile(Name, UTF8); }
bool CreateDirByName(std::string_view Name, bool UTF8) { return CreateDirectory(Name, UTF8); }
bool RemoveDirByName(std::string_view Name, bool UTF8) { return RemoveDirectory(Name, UTF8); }

bool DeleteDirRec(std::string_view Dir, std::string_view Mask, bool Recurse, bool LogErrors, bool KeepDir,
                  bool UTF8) {
    return DeleteDirRecImpl(Dir, Mask, Recurse, LogErrors, KeepDir, UTF8);
}

bool DeleteDirRecUTF8(std::string_view Dir, std::string_view Mask, bool Recurse, bool LogErrors, bool KeepDir,
                      bool UTF8) {
    // The same routine with the same arguments as DeleteDirRec; the UTF8 argument, not the
    // function's name, decides how names are read.
    return DeleteDirRecImpl(Dir, Mask, Recurse, LogErrors, KeepDir, UTF8);
}

namespace {
// Whether the link Name leads to a file outside the tree Root (both after
// every link); a dangling link leads nowhere and is left to the copy to fail.
bool LinkLeavesTree(std::string_view Root, const std::string& Name, bool UTF8) {
    const std::string target = GetFinalPathName(Name, UTF8);
    if (target.empty()) return false;
    // The root is resolved as well: if the tree is itself reached through a link, its given name
    // would not match the resolved target. A root that cannot be resolved counts as left, so the
    // copy is refused.
    const std::string root = GetFinalPathName(Root, UTF8);
    return root.empty() || !IsSubPath(root, target, '\\');
}
} // namespace

bool CopyDirTree(std::string_view SrcRoot, std::string_view DstRoot, std::string_view SubPath, bool SkipExisting,
                 std::string* Errors, bool UTF8, bool Move, bool Recurse) {
    bool result = true;
    // The texts are joined as they stand, so both roots must end in a separator, and SubPath must
    // be empty or end in one.
    const std::string src = std::string(SrcRoot) + std::string(SubPath);
    const std::string dst = std::string(DstRoot) + std::string(SubPath);
    // Done before the search so that empty folders are created too. A failure is not reported
    // here; it shows when the entries are copied.
    CreateDirectoryTree(dst, UTF8);
    TSearchRec sr;
    // A source with no entries, or one that cannot be searched, gives true.
    if (FindFirst(src + "*.*", faAnyFile, sr, UTF8) != 0) return result;
    do {
        if (sr.Name == "." || sr.Name == "..") continue;
        const bool isDir = (sr.Attr & faDirectory) != 0;
        const bool isLink = (sr.Attr & faSymLink) != 0;
        // A move takes a link as an entry of its own, even one to a folder. A copy treats a file
        // link as a file and passes over folder links, which match neither branch.
        if (!isDir || (isLink && Move)) {
            // A skipped entry leaves the result and Errors unchanged.
            if (SkipExisting && (FileExistsByName(dst + sr.Name, UTF8) || DirExistsByName(dst + sr.Name, UTF8)))
                continue;
            bool ok;
            if (!Move && isLink && LinkLeavesTree(SrcRoot, src + sr.Name, UTF8)) {
                // A copy never reads through a link what lies outside the tree.
                SetLastError(ERROR_ACCESS_DENIED);
                ok = false;
            } else {
                ok = Move ? MoveFileReplace(src + sr.Name, dst + sr.Name, UTF8)
                          : CopyFileSafe(src + sr.Name, dst + sr.Name, false, false, UTF8);
            }
            if (!ok && Errors)
                *Errors += std::string(SubPath) + sr.Name + ": " + SysErrorMessage(GetLastError()) + "\r\n";
            result = result && ok;
        } else if (Recurse && !isLink) {
            // The roots stay fixed and SubPath grows, so links are judged against the whole tree
            // and error lines name the path below the root. A move leaves the emptied source
            // folders in place.
            const bool ok = CopyDirTree(SrcRoot, DstRoot, std::string(SubPath) + sr.Name + "\\", SkipExisting, Errors,
                                        UTF8, Move, Recurse);
            result = result && ok;
        }
    } while (FindNext(sr) == 0);
    FindClose(sr);
    return result;
}

// ---- Sizes, dates, existence ----

int64_t FileSizeByName(std::string_view Name, bool UTF8) {
    // Each of the two size functions handles one encoding and passes the other on, so they cannot
    // call each other endlessly. An empty or unknown name gives -1, which tells it from an empty
    // file.
    if (UTF8) return FileSizeByNameUTF8(Name, true);
    TSearchRec sr;
    if (Name.empty() || FindFirst(ExpandName(Name, false), faAnyFile, sr, false) != 0) return -1;
    FindClose(sr);
    return SearchRecSize(sr);
}

int64_t FileSizeByNameUTF8(std::string_view Name, bool UTF8) {
    if (!UTF8) return FileSizeByName(Name, false);
    TSearchRecUTF8 sr;
    if (Name.empty() || FindFirstUTF8(ExpandName(Name, true), faAnyFile, sr) != 0) return -1;
    FindCloseUTF8(sr);
    return SearchRecUTF8Size(sr);
}

int64_t SearchRecSize(const TSearchRec& SR) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    return static_cast<int64_t>((static_cast<uint64_t>(SR.FindData.nFileSizeHigh) << 32) | SR.FindData.nFileSizeLow);
}

int64_t SearchRecUTF8Size(const TSearchRecUTF8& SR) {
    return static_cast<int64_t>((static_cast<uint64_t>(SR.FindData.nFileSizeHigh) << 32) | SR.FindData.nFileSizeLow);
}

int32_t SearchRecTime(const TSearchRec& SR) { return SR.Time; }

int32_t FileAgeWide(std::string_view Name, bool UTF8) {
    if (Name.empty()) return -1;
    TWin32FindData d;
    const TFindHandle h = FindFirstFile(Name, UTF8, d);
    if (h == 0) return -1;
    FindClose(h);
    // Folders have no age here and give -1, as do empty and unknown names.
    if ((d.dwFileAttributes & faDirectory) != 0) return -1;
    return FileTimeToDosDateTime(d.ftLastWriteTime);
}

int32_t FileAgeBySearch(std::string_view Name, bool UTF8) {
    if (!UTF8) return FileAgeByName(Name, false);
    TSearchRecUTF8 sr;
    // On this path an empty or unknown name gives 0 and a folder gives its time, whereas
    // FileAgeWide answers -1 for all three; the flag thus also decides which value means failure.
    if (Name.empty() || FindFirstUTF8(ExpandName(Name, true), faAnyFile, sr) != 0) return 0;
    FindCloseUTF8(sr);
    return sr.Time;
}

int32_t FileAgeByName(std::string_view Name, bool UTF8) {
    return UTF8 ? FileAgeBySearch(Name, true) : FileAgeWide(Name, false);
}

// Decided by the attributes, not by the file's age: a file whose date has no
// DOS form (before 1980) still exists.
bool FileExistsByName(std::string_view Name, bool UTF8) {
    const uint32_t attr = Name.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributes(Name, UTF8);
    // A link that leads nowhere carries only faSymLink.
    return attr != INVALID_FILE_ATTRIBUTES && (attr & faDirectory) == 0 && attr != uint32_t(faSymLink);
}

bool DirExistsByName(std::string_view Name, bool UTF8) {
    const uint32_t attr = GetFileAttributes(Name, UTF8);
    // The invalid value has all bits set, the folder bit included, so it must be ruled out first.
    return attr != INVALID_FILE_ATTRIBUTES && (attr & faDirectory) != 0;
}

bool SetFileDateByName(std::string_view Name, int32_t FileDate, bool UTF8) {
    TFileTime t = 0;
    // If the DOS date cannot be converted, the file is not touched and the result is false.
    return DosDateTimeToFileTime(FileDate, t) && SetFileLastWriteTime(Name, UTF8, t);
}

// ---- Record files ----

int64_t FileSizeRecords(TFile& F) { return FileSize(F); }
// Positions and sizes count records of the size given when the file was opened. TFileObj opens
// with a size of 1, so its numbers are bytes.
int64_t FilePos64(TFile& F) { return FilePos(F); }
void FileSeek64(TFile& F, int64_t RecNo) { Seek(F, RecNo); }

void AssignFileUTF8(TFile& F, std::string_view Name, bool UTF8) { AssignFile(F, Name, UTF8); }
void AssignTextUTF8(TTextFile& T, std::string_view Name, bool UTF8) { AssignFile(T, Name, UTF8); }

void ResetFileUTF8(TFile& F, int32_t Mode, int32_t RecSize, bool UTF8) {
    // Set before the open, so that the flag given here replaces the one stored when the name was
    // assigned.
    F.UTF8 = UTF8;
    // Keeps the two low bits of the mode, so 66 opens as 2.
    Reset(F, RecSize, Mode & 3);
}

void RewriteFileUTF8(TFile& F, int32_t RecSize, bool UTF8) {
    F.UTF8 = UTF8;
    Rewrite(F, RecSize);
}

void AppendTextUTF8(TTextFile& T, bool UTF8) {
    T.UTF8 = UTF8;
    Append(T, true);
}

void RewriteTextUTF8(TTextFile& T, bool UTF8) {
    T.UTF8 = UTF8;
    Rewrite(T);
}

int32_t FindFirstUTF8(std::string_view Path, int32_t Attr, TSearchRecUTF8& SR) {
    return FindFirst(Path, Attr, SR, true);
}

int32_t FindNextUTF8(TSearchRecUTF8& SR) { return FindNext(SR); }

void FindCloseUTF8(TSearchRecUTF8& SR) {
    FindClose(SR);
    // Leaves no handle of the ended search in the record.
    SR.FindHandle = 0;
}

// ---- Text files ----

void WriteFlush(TTextFile& T, std::string_view S) {
    // Neither call is checked here; a caller that must know asks for the in/out result afterwards.
    Write(T, S);
    Flush(T);
}

void WritelnAnsi(TTextFile& T, std::string_view S) { Writeln(T, S); }

bool WriteTextDirect(TTextFile& T, std::string_view S) {
    // Text still in the buffer must go out first, or the direct write would overtake it. If that
    // fails, nothing is written directly and the result is false.
    Flush(T);
    if (IOResult() != 0) return false;
    return WriteDirect(T, S);
}

void ReadlnAnsi(TTextFile& T, std::string& S) {
    Readln(T, S);
    // Raises a failed read at once instead of leaving it for a later call.
    InOutCheck();
}

void ReadlnShort(TTextFile& T, std::string& S, int32_t MaxLen) {
    std::string line;
    Readln(T, line);
    // Limits the length to 0 to 255: -1 keeps nothing and 300 keeps 255 characters. The whole line
    // has been read by now, so the cut part is lost and the next read starts on the next line.
    const size_t keep = MaxLen <= 0 ? 0 : static_cast<size_t>(MaxLen > 255 ? 255 : MaxLen);
    S = line.substr(0, keep);
}

} // namespace corvane
