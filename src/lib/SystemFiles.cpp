#include "lib/SystemFiles.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/Ticks.h"

namespace corvane {

const char* const SafeSaveSuffix = ".tmpmvx";

namespace {

// The program's folder, with its trailing "\", in the asked form.
std::string ProgramFolder(bool utf8) {
    std::string exe = ExecutablePath();
    if (!utf8) exe = Utf8ToAnsi(exe);
    const size_t p = exe.find_last_of('\\');
    return p == std::string::npos ? std::string() : exe.substr(0, p + 1);
}

// Reads up to Count bytes in blocks; the count read.
uint64_t ReadLoop(TFile& F, void* Buffer, uint64_t Count) {
    char* p = static_cast<char*>(Buffer);
    uint64_t remaining = Count;
    while (remaining > 0) {
        const int32_t n = static_cast<int32_t>(remaining < BlockTransferSize ? remaining : BlockTransferSize);
        int32_t done = 0;
        BlockRead(F, p, n, &done);
        InOutCheck();
        if (done <= 0) break;
        p += done;
        remaining -= static_cast<uint64_t>(done);
    }
    return Count - remaining;
}

// The first read of LoadFileToString, into a buffer on the stack; a first
// read shorter than ShortReadEndsFile ends the file without a size query. A
// regular file reads short only at its end. A kernel pseudo file (size 0)
// hands out whole records up to a page per read, so one that stops short of
// half a page with more to come would need a record over half a page; it is
// read to that point. A pipe's first piece under that length is taken as
// all it holds. Longer first reads ask the size.
constexpr int32_t FirstReadSize = 64 * 1024;
constexpr int32_t ShortReadEndsFile = 2048;
// The largest whole file a load takes (its size is a signed 32-bit value).
constexpr size_t MaxWholeFile = 0x7FFFFFFF;

// Appends read pieces until a read returns nothing; false when the file
// outgrows MaxWholeFile.
bool ReadOnToTheEnd(TFile& F, std::string& Result) {
    for (;;) {
        const size_t at = Result.size();
        if (at >= MaxWholeFile) return false;
        const size_t piece = std::min<size_t>(BlockTransferSize, MaxWholeFile - at);
        Result.resize(at + piece);
        const int32_t m = BlockReadOnce(F, Result.data() + at, static_cast<int32_t>(piece));
        InOutCheck();
        Result.resize(at + static_cast<size_t>(m));
        if (m == 0) return true;
    }
}

uint64_t WriteLoop(TFile& F, const void* Buffer, uint64_t Count, uint64_t Piece = BlockTransferSize) {
    const char* p = static_cast<const char*>(Buffer);
    uint64_t remaining = Count;
    while (remaining > 0) {
        const int32_t n = static_cast<int32_t>(remaining < Piece ? remaining : Piece);
        int32_t done = 0;
        BlockWrite(F, p, n, &done);
        InOutCheck();
        if (done <= 0) break;
        p += done;
        remaining -= static_cast<uint64_t>(done);
    }
    return Count - remaining;
}

// The direct write of SaveStringToFile.
bool WriteDirectly(std::string_view Data, std::string_view FileName, bool Append, bool UTF8Name) {
    TFile f;
    if (!OpenFileForWriting(f, FileName, Append, UTF8Name)) return false;
    bool ok = false;
    try {
        // An append goes out in one call (up to 1 GiB), so that the lines of
        // writers in other processes never come between its pieces.
        ok = WriteLoop(f, Data.data(), Data.size(), Append ? (uint64_t(1) << 30) : BlockTransferSize) == Data.size();
    } catch (const EInOutError&) {
        ok = false;
    }
    CloseFile(f);
    // A failed close may mean the data never reached the file.
    if (IOResult() != 0) ok = false;
    return ok;
}

} // namespace

// ---- Whole files ----

void LoadFileToString(std::string_view FileName, bool DeleteAfter, bool UTF8Name, bool StripBOM, bool* Incomplete,
                      std::string& Result) {
    if (Incomplete) *Incomplete = true;
    Result.clear();
    if (FileName.empty()) return;
    IOResult();  // a stale result must not count as this open's failure
    TFile f;
    AssignFile(f, FileName, UTF8Name);
    // The size is asked only of a file that the first read does not end, so
    // a small file costs open, read and close. A folder fails at that read.
    ResetUnqueried(f, 1);
    if (IOResult() != 0) return;
    bool complete = false;
    try {
        char first[FirstReadSize];
        const int32_t n = BlockReadOnce(f, first, FirstReadSize);
        InOutCheck();
        if (n < ShortReadEndsFile) {
            Result.assign(first, static_cast<size_t>(n));
            complete = true;
        } else {
            const int64_t size = FileSize(f);
            InOutCheck();
            if (size > n) {
                // Allocated once at the size, which bounds the read.
                Result.resize(static_cast<size_t>(size));
                std::memcpy(Result.data(), first, static_cast<size_t>(n));
                const uint64_t rest = ReadLoop(f, Result.data() + n, static_cast<uint64_t>(size - n));
                Result.resize(static_cast<size_t>(n) + static_cast<size_t>(rest));
                complete = rest == static_cast<uint64_t>(size - n);
            } else {
                Result.assign(first, static_cast<size_t>(n));
                if (size == n) {
                    complete = true;
                } else if (n < FirstReadSize) {
                    complete = ReadOnToTheEnd(f, Result);  // a kernel pseudo file
                }
                // A full first read past the size is a device without an end,
                // or a file cut meanwhile: what was read stays, unfinished.
            }
        }
    } catch (const EInOutError&) {
        Result.clear();
        complete = false;
    } catch (const std::bad_alloc&) {
        Result.clear();
        complete = false;
    } catch (const std::length_error&) {
        Result.clear();
        complete = false;
    }
    if (Incomplete) *Incomplete = !complete;
    CloseFile(f);
    IOResult();
    if (StripBOM && Result.size() > 2 && Result.compare(0, 3, "\xEF\xBB\xBF") == 0) Result.erase(0, 3);
    // Only a file that was read whole may go; a failed read keeps it.
    if (DeleteAfter && complete) DeleteFileByName(FileName, UTF8Name);
}

void LoadFileToUTF8String(std::string_view FileName, bool DeleteAfter, bool UTF8Name, bool StripBOM,
                          bool* Incomplete, std::string& Result) {
    LoadFileToString(FileName, DeleteAfter, UTF8Name, StripBOM, Incomplete, Result);
}

bool SaveStringToFile(std::string_view Data, std::string_view FileName, bool DeleteIfEmpty, bool Append,
                      bool UTF8Name, bool SafeReplace) {
    if (FileName.empty()) return false;
    const bool timing = PerformanceLogEnabled(6);
    const uint32_t start = timing ? GetTickCount() : 0;
    bool result;
    if (DeleteIfEmpty && Data.empty()) {
        result = DeleteFileByName(FileName, UTF8Name);
    } else if (Append || !SafeReplace) {
        result = WriteDirectly(Data, FileName, Append, UTF8Name);
    } else {
        // The temporary file is written, flushed and renamed in one step, so
        // its line times all three; no separate line for the move.
        result = SaveStringToFileSafely(Data, FileName, UTF8Name) == TSafeWriteResult::Done;
        if (timing) {
            const std::string name = std::string(FileName) + SafeSaveSuffix;
            LogPerformance(GetTickCount() - start,
                           SafeFormat("SaveStringToFile %s, size=%u bytes", {name, static_cast<uint64_t>(Data.size())}),
                           false);
        }
    }
    if (timing) {
        const std::string name(FileName);
        LogPerformance(GetTickCount() - start,
                       SafeFormat("SaveStringToFile %s, size=%u bytes", {name, static_cast<uint64_t>(Data.size())}),
                       false);
    }
    return result;
}

TSafeWriteResult SaveStringToFileSafely(std::string_view Data, std::string_view FileName, bool UTF8Name,
                                        bool FlushFolder) {
    if (FileName.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return TSafeWriteResult::Failed;
    }
    TSafeWriteResult r = SafeReplaceFile(FileName, SafeSaveSuffix, Data, UTF8Name, FlushFolder);
    if (r == TSafeWriteResult::Failed && GetLastError() == ERROR_PATH_NOT_FOUND) {
        const size_t p = FileName.find_last_of("\\/:");
        if (p != std::string_view::npos && CreateDirectoryTree(FileName.substr(0, p + 1), UTF8Name))
            r = SafeReplaceFile(FileName, SafeSaveSuffix, Data, UTF8Name, FlushFolder);
    }
    return r;
}

TSafeWriteResult SaveStringsToFilesSafely(const TSafeWritePart* Parts, size_t Count, bool UTF8Names,
                                          size_t& Renamed) {
    return SafeReplaceFiles(Parts, Count, SafeSaveSuffix, UTF8Names, Renamed);
}

bool OpenFileForWriting(TFile& F, std::string_view FileName, bool Append, bool UTF8Name) {
    AssignFile(F, FileName, UTF8Name);
    if (FileName.empty()) return false;
    IOResult();  // a stale result must not count as this open's failure
    if (Append) {
        // Opened in append mode rather than positioned at the end: a writer
        // in another process may add to the file between the two.
        ResetForAppend(F, 1);
        if (IOResult() != 0) {
            const size_t p = FileName.find_last_of("\\/:");
            if (p != std::string_view::npos) CreateDirectoryTree(FileName.substr(0, p + 1), UTF8Name);
            ResetForAppend(F, 1);
            IOResult();
        }
        return F.Mode != TFileState::Closed;
    }
    if (F.Mode == TFileState::Closed) {
        Rewrite(F, 1);
        if (IOResult() != 0) {
            const size_t p = FileName.find_last_of("\\/:");
            if (p != std::string_view::npos) CreateDirectoryTree(FileName.substr(0, p + 1), UTF8Name);
            Rewrite(F, 1);
            IOResult();
        }
    }
    return F.Mode != TFileState::Closed;
}

// ---- Block I/O ----

int32_t BlockReadUpToLoop(TFile& F, void* Buffer, int32_t Count) {
    if (Count <= 0) return 0;
    return static_cast<int32_t>(ReadLoop(F, Buffer, static_cast<uint64_t>(Count)));
}

int32_t BlockReadUpTo(TFile& F, void* Buffer, int32_t Count, int32_t& Read) {
    Read = 0;
    Read = BlockReadUpToLoop(F, Buffer, Count);
    return Read;
}

void BlockReadCount(TFile& F, void* Buffer, int32_t Count, int32_t& Read) {
    Read = 0;
    Read = BlockReadUpToLoop(F, Buffer, Count);
}

void BlockReadExact(TFile& F, void* Buffer, int32_t Count) {
    if (BlockReadUpToLoop(F, Buffer, Count) < Count) RaiseInOutError(ioReadBeyondEnd);
}

void BlockRead64(TFile& F, void* Buffer, uint64_t Count64, uint64_t& Read64) {
    Read64 = 0;
    Read64 = ReadLoop(F, Buffer, Count64);
}

void BlockReadExact64(TFile& F, void* Buffer, uint64_t Count64) {
    if (ReadLoop(F, Buffer, Count64) < Count64) RaiseInOutError(ioReadBeyondEnd);
}

int32_t BlockWriteCount(TFile& F, const void* Buffer, int32_t Count, int32_t& Written) {
    Written = 0;
    if (Count > 0) Written = static_cast<int32_t>(WriteLoop(F, Buffer, static_cast<uint64_t>(Count)));
    return Written;
}

void BlockWriteExact(TFile& F, const void* Buffer, int32_t Count) {
    if (Count > 0 && WriteLoop(F, Buffer, static_cast<uint64_t>(Count)) < static_cast<uint64_t>(Count))
        RaiseInOutError(ioDiskFull);
}

void BlockWriteAllOrFail(TFile& F, const void* Buffer, int32_t Count) { BlockWriteExact(F, Buffer, Count); }

void BlockWriteExact64(TFile& F, const void* Buffer, uint64_t Count64) {
    if (WriteLoop(F, Buffer, Count64) < Count64) RaiseInOutError(ioDiskFull);
}

// ---- Paths and folders ----

bool IsAbsolutePath(std::string_view Path) {
    if (Path.size() > 255) Path = Path.substr(0, 255);
    if (Path.empty()) return false;
    return Path[0] == '/' || Path[0] == '\\' || Path.find(':') != std::string_view::npos;
}

std::string ConvertSlashes(std::string_view Text, bool ToBackslash) {
    std::string s(Text);
    const char from = ToBackslash ? '/' : '\\', to = ToBackslash ? '\\' : '/';
    for (char& c : s)
        if (c == from) c = to;
    return s;
}

std::string URLHostPart(std::string_view URL) {
    const size_t p = URL.find("//");
    if (p == std::string_view::npos) return std::string();
    std::string_view rest = URL.substr(p + 2);
    rest = rest.substr(0, rest.find('/'));
    const size_t at = rest.find('@');
    if (at != std::string_view::npos) rest = rest.substr(at + 1);
    return std::string(rest.substr(0, 255));
}

void GetSpecialFolder(int32_t Kind, bool AllowEmpty, bool UTF8Name, int32_t FolderId, std::string& Result) {
    Result.clear();
    if (Kind >= 0 && Kind <= 3) Result = GetSpecialFolderPath(Kind, Kind == 3 ? FolderId : 0, UTF8Name);
    if (!AllowEmpty && Result.empty()) Result = ProgramFolder(UTF8Name);
    if (!Result.empty()) {
        std::string formatted;
        FormatDirectory(Result, true, false, false, true, formatted);
        Result = formatted;
    }
}

void GetTempFolder(bool AllowEmpty, bool UTF8Name, std::string& Result) {
    GetSpecialFolder(0, AllowEmpty, UTF8Name, 0, Result);
}

void GetWindowsFolder(bool AllowEmpty, bool UTF8Name, std::string& Result) {
    GetSpecialFolder(1, AllowEmpty, UTF8Name, 0, Result);
}

void GetSystemFolder(bool AllowEmpty, bool UTF8Name, std::string& Result) {
    GetSpecialFolder(2, AllowEmpty, UTF8Name, 0, Result);
}

int64_t GetDiskSize(std::string_view Path, bool UTF8Name) {
    std::string path(Path);
    if (path.empty()) path = ProgramFolder(UTF8Name);
    if (path.size() == 1) path += ':';
    int64_t avail = 0, total = 0, free = 0;
    return GetDiskFreeSpaceEx(path, UTF8Name, avail, total, free) ? total : 0;
}

HMODULE LoadLibraryFromFolder(std::string_view FileName) {
    // FileName is in the system code page; the folders are handled in UTF-8
    // so that a current folder the code page cannot spell is restored too.
    const std::string name = AnsiToUtf8(FileName);
    const std::string current = GetCurrentDirectory(true);
    const size_t p = name.find_last_of("\\/:");
    std::string folder = p == std::string::npos ? std::string() : name.substr(0, p + 1);
    const std::string file = p == std::string::npos ? name : name.substr(p + 1);
    if (!IsAbsolutePath(folder)) folder = ProgramFolder(true) + folder;
    std::string dir;
    FormatDirectory(folder, false, false, false, true, dir);
    SetCurrentDirectory(dir, true);
    const HMODULE h = LoadLibrary(folder + file);
    if (!current.empty()) SetCurrentDirectory(current, true);
    IOResult();
    return h;
}

bool SetDllSearchFolder(std::string_view Folder) { return SetDllDirectory(Folder); }

// ---- In/out state and memory ----

int32_t PeekIOResult() { return PeekInOutRes(); }

bool ClearIOResult() {
    IOResult();
    return true;
}

void FreeMemAndNil(void*& P) {
    std::free(P);
    P = nullptr;
}

} // namespace corvane
