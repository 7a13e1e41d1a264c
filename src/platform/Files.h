#pragma once
// Files and folders: the Windows-like file services of the platform layer.
//
// Names are inside paths ("\" separators, "/" accepted) with a flag UTF8: set,
// the name is UTF-8; clear, it is in the ANSI code page (Windows-1252) and is
// converted at the OS boundary, so both forms reach the same file. A path
// that does not exist exactly is resolved without regard to ASCII case; a new
// file keeps the case it was given. Names that come back (searches, folders)
// are in the form the caller asked for.
//
// Failures never raise: the routines answer False, -1 or an empty text and
// set the calling thread's last error (LastError.h). The file variables
// (TFile, TTextFile) follow the Pascal I/O model instead: a failure sets the
// calling thread's pending in/out result (IOResult); RaiseInOutError turns a
// code into EInOutError. Share modes of Windows opens are not enforced.
//
// Thread-safety: every routine may run on any thread; a file variable is used
// by one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/FileModes.h"

namespace corvane {

class TFileStream;

// ---- Attributes -----------------------------------------------------------

constexpr int32_t faReadOnly = 0x01;
constexpr int32_t faHidden = 0x02;
constexpr int32_t faSysFile = 0x04;
constexpr int32_t faVolumeID = 0x08;
constexpr int32_t faDirectory = 0x10;
constexpr int32_t faArchive = 0x20;
constexpr int32_t faNormal = 0x80;
// A symbolic link (the Windows reparse-point bit); reported by searches and
// GetFileAttributes together with faDirectory when the link leads to a folder.
constexpr int32_t faSymLink = 0x400;
constexpr int32_t faAnyFile = 0x1FF;
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// The attributes of the file or folder (links followed, faSymLink added for
// a link); INVALID_FILE_ATTRIBUTES when it does not exist.
uint32_t GetFileAttributes(std::string_view Name, bool UTF8);

// ---- Times ----------------------------------------------------------------

// A Windows FILETIME: 100 ns units since 1601-01-01 UTC.
using TFileTime = uint64_t;
// Every 64-bit count of nanoseconds since 1970 has a FILETIME (rounded down
// to the 100 ns step).
TFileTime UnixNsToFileTime(int64_t UnixNs);
// Nanoseconds since 1970 only reach the years 1677..2262: a FILETIME outside
// them gives INT64_MIN or INT64_MAX.
int64_t FileTimeToUnixNs(TFileTime T);
// Seconds and nanoseconds since 1970 (a file's time as the system keeps it)
// as a FILETIME; a time before 1601 gives 0, one past the largest FILETIME
// Windows accepts (2^63 - 1, the year 30828) gives that.
TFileTime UnixTimeToFileTime(int64_t Seconds, int64_t Nanoseconds);
// The current time (the system's real-time clock) as a FILETIME.
TFileTime GetSystemTimeAsFileTime();
// DOS date-time (date in the high 16 bits, time in the low 16 bits, two-second
// steps) in local time. -1 when the time is outside 1980..2107.
int32_t FileTimeToDosDateTime(TFileTime T);
// False when Dos is not a valid DOS date-time. A local time that a change
// of clocks skips is read with the offset before the change; one that it
// repeats is its earlier instant.
bool DosDateTimeToFileTime(int32_t Dos, TFileTime& T);
// Whether Dos is a valid DOS date-time that local time shows: a file given
// that date (DosDateTimeToFileTime) reads back with Dos exactly. False for
// the times a change of clocks skips; a time it repeats exists.
bool DosDateTimeExists(int32_t Dos);
// The DOS date-time Seconds (rounded down to even, at least 2) of
// wall-clock time after Dos, moved on to the first time after a change of
// clocks when it lands on a time the change skips; so the result exists and
// is later than Dos in wall-clock order (the order of DOS date-times read as
// unsigned numbers). -1 when Dos is not valid or the result lies past 2107.
int32_t AddDosDateTimeSeconds(int32_t Dos, int32_t Seconds);

// Sets the last-write time of an existing file that can be opened for
// reading and writing (creation and access times are kept).
bool SetFileLastWriteTime(std::string_view Name, bool UTF8, TFileTime LastWrite);
// The last-write time of an existing file (links followed) in one query of
// that file alone; False, with the last error set, for a missing name or a
// folder.
bool GetFileLastWriteTime(std::string_view Name, bool UTF8, TFileTime& LastWrite);
// FileTimeToDosDateTime of that time, found as GetFileLastWriteTime finds
// it, in one step; False as GetFileLastWriteTime.
bool GetFileLastWriteDosDateTime(std::string_view Name, bool UTF8, int32_t& DosDateTime);
// What a write of a file changes: its identity, its size, its last-write
// time and the time its entry last changed (which no caller can set back).
struct TFileChangeStamp {
    uint64_t Device = 0, Inode = 0, Size = 0;
    TFileTime LastWrite = 0, Changed = 0;
    bool operator==(const TFileChangeStamp&) const = default;
};
// The stamp of an existing file (links followed), found as
// GetFileLastWriteTime finds the file; False for a missing name or a folder,
// and for a link that leads to no file, with ERROR_CANT_RESOLVE_FILENAME.
bool GetFileChangeStamp(std::string_view Name, bool UTF8, TFileChangeStamp& Stamp);
// The stamp of a folder named exactly as written (one query, no letter-case
// resolution): every entry made, renamed or removed in it moves its times.
// False for a missing name or a file.
bool GetFolderChangeStamp(std::string_view Name, bool UTF8, TFileChangeStamp& Stamp);
// Whether the file system holding the file Name stamps every change at once
// and answers stat() itself (local disk, memory): only there does an equal
// stamp prove the same text. False when unsure or the file is missing.
bool FileStampShowsEveryChange(std::string_view Name, bool UTF8);
// Whether Stamp, taken after the clock read Now, may stand for the file's
// text kept from a read after it: both its times at least Margin before Now
// (a second change within one tick of the file system's clock could leave
// the stamp as it was) and the file on a file system that stamps every
// change (FileStampShowsEveryChange).
bool StampProvesText(const TFileChangeStamp& Stamp, TFileTime Now, TFileTime Margin, std::string_view Name,
                     bool UTF8);

// ---- Searches -------------------------------------------------------------

// One entry of a search, as the system's find data.
struct TWin32FindData {
    uint32_t dwFileAttributes = 0;
    TFileTime ftCreationTime = 0;
    TFileTime ftLastAccessTime = 0;
    TFileTime ftLastWriteTime = 0;
    uint32_t nFileSizeHigh = 0;
    uint32_t nFileSizeLow = 0;
    std::string cFileName;  // in the form of the search (UTF-8 or ANSI)
};

// Search handles; 0 is invalid.
using TFindHandle = uintptr_t;

// Starts a search for Path: a folder followed by a file mask of "*" and "?"
// wildcards, matched without regard to ASCII case ("*.*" matches every name,
// also names without a dot). "." and ".." are never returned. Returns the
// handle and the first entry, or 0 with the last error set
// (ERROR_FILE_NOT_FOUND for no match, ERROR_PATH_NOT_FOUND for no folder).
TFindHandle FindFirstFile(std::string_view Path, bool UTF8, TWin32FindData& Data);
// The next entry; False at the end (last error ERROR_NO_MORE_FILES).
bool FindNextFile(TFindHandle Handle, TWin32FindData& Data);
// Closes the search; False for handle 0.
bool FindClose(TFindHandle Handle);

// The run-time library's search record and its search over the calls above.
// Time is the DOS date-time (local) of the last write, Size the 64-bit size
// (0 for folders), Name the entry's name in the form of the search.
struct TSearchRec {
    int32_t Time = 0;
    int64_t Size = 0;
    int32_t Attr = 0;
    std::string Name;
    int32_t ExcludeAttr = 0;
    TFindHandle FindHandle = 0;
    TWin32FindData FindData;
};
// Entries whose attributes meet ExcludeAttr (the hidden, system, volume and
// folder bits that Attr lacks) are skipped. Returns 0 or the system error
// code; on error the search is closed.
int32_t FindFirst(std::string_view Path, int32_t Attr, TSearchRec& F, bool UTF8 = false);
int32_t FindNext(TSearchRec& F);
// Closes an open search and marks the handle invalid; a second close does nothing.
void FindClose(TSearchRec& F);

// ---- File and folder operations ------------------------------------------

// Deletes a file, or a symbolic link itself (never what it leads to).
bool DeleteFile(std::string_view Name, bool UTF8);
// Creates one folder (its parent must exist).
bool CreateDirectory(std::string_view Name, bool UTF8);
// Removes one empty folder; a link to a folder is not removed.
bool RemoveDirectory(std::string_view Name, bool UTF8);
// Flushes a folder's entries (names created, renamed or removed in it) to
// the disk, through the flush test hook; false, with the last error set,
// when the folder cannot be opened or flushed.
bool FlushFolder(std::string_view Name, bool UTF8);

constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr uint32_t MOVEFILE_COPY_ALLOWED = 0x2;
constexpr uint32_t MOVEFILE_WRITE_THROUGH = 0x8;
// Renames or moves a file or folder. With MOVEFILE_REPLACE_EXISTING an
// existing target file is replaced in one step (readers see the old or the
// new file, never a mix) and the new file takes over the old one's
// permissions. With MOVEFILE_COPY_ALLOWED a file moved to another
// file system is copied beside the target, flushed and renamed over it, then
// the source is deleted once the target's folder is flushed; a failure before
// that rename leaves the target unchanged and no copy behind, one after it
// keeps the source. The copy has a name of its own, so moves to one target at
// the same time never meet. With MOVEFILE_WRITE_THROUGH the file is flushed
// to the disk before it takes its new name, and the folders it left and
// entered after; when a folder's flush fails the call fails with its error,
// though the file already carries its new name.
bool MoveFileEx(std::string_view Source, std::string_view Dest, uint32_t Flags, bool UTF8);
// Renames Source to Dest, both exactly as written (no letter-case
// resolution, no look-ups first), refusing a Dest that is there, through
// the rename test hook. For a file the caller made under a name of its own
// and a Dest it knows can have no letter-case twin (TakeAsNewName); false,
// with the last error set, in every other case, which the caller hands to
// MoveFileEx.
bool RenameToNewName(std::string_view Source, std::string_view Dest, bool UTF8);
// What a move found on its way, for callers that keep counts of files; read
// by the look-ups the move makes anyway, so nobody need ask the disk again
// (and meet another process's later change there).
// A link is no file in these counts: a scan of the folder skips it.
struct TMoveReport {
    bool Folder = false;    // the source was a folder, or a link to one
    int64_t Size = 0;       // the moved file's size; 0 for a folder or a link
    int64_t Replaced = -1;  // the size of the file Dest held; -1 when it held
                            // none (nothing, a folder or a link)
    bool Link = false;      // the source was a link to a file or to nothing
};
// MoveFileEx, filling Report (also when the move fails). A target found
// missing is only taken while it still is missing: one that appears in the
// meantime is looked up again before it is replaced (twice; the third try
// replaces what is there, uncounted, rather than fail the move). A move
// that copies across file systems looks at the target again once the copy
// is made, for the size it reports and the permissions the copy takes over.
// A failed move leaves the source its own permissions.
bool MoveFileEx(std::string_view Source, std::string_view Dest, uint32_t Flags, bool UTF8, TMoveReport& Report);
// Copies a file's content and last-write time to Dest (overwritten unless
// FailIfExists). A failed copy leaves no partial Dest behind; copying a file
// onto itself fails (ERROR_SHARING_VIOLATION) and leaves it whole.
bool CopyFile(std::string_view Source, std::string_view Dest, bool FailIfExists, bool UTF8);
// The full path of an existing file or folder with every link resolved, in
// the caller's form; empty when it cannot be resolved (a dangling link).
std::string GetFinalPathName(std::string_view Name, bool UTF8);
// True when both names exist and lead to one file (after links, another
// letter case or another path to it).
bool IsSameFile(std::string_view A, std::string_view B, bool UTF8);

// How a safe write ended.
enum class TSafeWriteResult : uint8_t {
    Done,        // Dest holds the new content, flushed to the disk with its name
    Failed,      // Dest is as it was and no temporary file is left; the last
                 // error says why (ERROR_PATH_NOT_FOUND: the folder is missing)
    NotFlushed,  // Dest holds the new content, but the folder's new entry
                 // could not be flushed (the last error says why)
};
// The safe write: the new content goes to a new temporary file beside Dest
// (Dest + TempSuffix, or that name made unique when it is taken), created
// exclusively, never through a link, with the permissions Dest will have
// (Dest's own, else the source file's, else those of a new file); the file
// is flushed and closed, renamed over Dest, and the folder is flushed, in
// that order. SafeCopyFile also keeps the source's last-write time.
// SafeReplaceFile without FlushFolder leaves the folder unflushed (Done once
// renamed), for a caller whose next safe write in the same folder flushes it
// and with it this rename: a crash before then leaves the old content or the
// new.
TSafeWriteResult SafeReplaceFile(std::string_view Dest, std::string_view TempSuffix, std::string_view Data,
                                 bool UTF8, bool FlushFolder = true);
TSafeWriteResult SafeCopyFile(std::string_view Source, std::string_view Dest, std::string_view TempSuffix,
                              bool UTF8);
// One file of SafeReplaceFiles.
struct TSafeWritePart {
    std::string_view Dest;
    std::string_view Data;
};
// The safe write of several files at once: each goes to its temporary file
// as SafeReplaceFile's does, all are flushed before the first rename, then
// renamed in the order given, then each folder is flushed once. A crash
// leaves each Dest with its old content or its new; the files are flushed
// together, which costs the disk about one flush instead of one per file.
// Renamed receives how many parts (from the first) were renamed: on Failed,
// those hold their new content and the others are as they were, with no
// temporary file left. Done and NotFlushed as for SafeReplaceFile.
TSafeWriteResult SafeReplaceFiles(const TSafeWritePart* Parts, size_t Count, std::string_view TempSuffix, bool UTF8,
                                  size_t& Renamed);
// A new file Dest holding Data, readable and writable by its owner only:
// written to a temporary file beside it, flushed, then linked in under
// Dest only when no Dest exists yet (never replacing one, never through a
// link), and the folder flushed. True when this call made Dest; false with
// ERROR_FILE_EXISTS when Dest was there already (another process may have
// just made it), or with the error of the failed write.
bool CreatePrivateFile(std::string_view Dest, std::string_view Data, bool UTF8);
// The same with the permissions of any new file.
bool CreateNewFile(std::string_view Dest, std::string_view Data, bool UTF8);

// Test hook: each flush to the disk that the moves and safe writes make (of a file or of a
// folder's entries) first calls Hook with the OS path; a non-zero answer
// fails that flush with that errno. Null, the default, removes the hook.
using TFlushHook = int (*)(const char* OsPath, bool Folder);
void SetFlushHookForTesting(TFlushHook Hook);
// Test hook: MoveFileEx calls Hook with both OS paths right before each
// rename it tries. Null, the default, removes the hook.
using TRenameHook = void (*)(const char* OsFrom, const char* OsTo);
void SetRenameHookForTesting(TRenameHook Hook);

// ---- Files below a root, no link below it followed --------------------------
//
// For a tree whose folders someone else may swap for links at any time: Root
// (UTF-8, its own links followed, letter case resolved) is opened, and the
// folder of Rel (UTF-8 names below Root, "\" or "/" between them) is reached
// from it name by name, never through a link, so that the call acts in the
// folder it reached or fails; nothing outside the tree is touched. A link met
// on the way fails the call with ERROR_CANT_RESOLVE_FILENAME; an empty, "."
// or ".." part, a NUL, or an absolute Rel, with ERROR_INVALID_NAME. A name missing as
// written is looked for in another ASCII letter case, as elsewhere in this
// unit. With MakeFolders, missing folders on the way are made, and each made
// is handed to Made (its inside path, Root + names, no trailing "\").
using TFolderMadeCallback = void (*)(std::string_view Folder, void* Context);
struct TBeneathFolders {
    bool MakeFolders = false;
    TFolderMadeCallback Made = nullptr;
    void* Context = nullptr;
};
// The safe write of SafeReplaceFile (same temporary file, flushes and
// rename, same answers) of the file Rel below Root. A link at Rel's own name
// is replaced, never written through; its target's permissions are not taken.
TSafeWriteResult SafeReplaceFileBeneath(std::string_view Root, std::string_view Rel, std::string_view TempSuffix,
                                        std::string_view Data, const TBeneathFolders& Folders = {});
// Opens the folder Rel below Root, making it and its missing parents per
// Folders; false (last error set) when it is not there afterwards.
bool ForceFoldersBeneath(std::string_view Root, std::string_view Rel, const TBeneathFolders& Folders);
// Deletes the file, or the link itself, at Rel below Root. Size receives
// what a scan would count: the file's size, or -1 for a link or nothing.
bool DeleteFileBeneath(std::string_view Root, std::string_view Rel, int64_t& Size);
// MoveFileEx with MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED from Rel
// below Root to ToRel below ToRoot (ToRoot's missing folders per Folders),
// filling Report as MoveFileEx does. A copy across file systems is made as
// SafeReplaceFileBeneath writes, then the source is deleted. Without Replace
// the move refuses a target that is there (a file, a folder or a link), in
// the same step as the rename: false with ERROR_ALREADY_EXISTS.
bool MoveFileBeneath(std::string_view Root, std::string_view Rel, std::string_view ToRoot, std::string_view ToRel,
                     TMoveReport& Report, const TBeneathFolders& Folders = {}, bool Replace = true);
// Test hook: called with Rel once Root is open, right before the folder of
// Rel is reached from it. Null, the default, removes the hook.
using TBeneathHook = void (*)(std::string_view Rel);
void SetBeneathHookForTesting(TBeneathHook Hook);

// ---- Folders and volumes --------------------------------------------------

// The current folder (inside form, no trailing "\"), and changing it.
std::string GetCurrentDirectory(bool UTF8);
bool SetCurrentDirectory(std::string_view Name, bool UTF8);

// Total, free and caller-available bytes of the volume holding Path.
bool GetDiskFreeSpaceEx(std::string_view Path, bool UTF8, int64_t& FreeAvailable, int64_t& Total,
                        int64_t& Free);

// Special folders. Kind 0 is the temporary folder: the configured root, else
// $TMPDIR, else "/tmp". Kind 1 (the Windows folder), kind 2 (the system
// folder) and kind 3 (shell folder FolderId, a CSIDL value) are only what
// SetSpecialFolderRoot configured. The text is in inside form, ends with "\",
// is empty when the folder is not known.
std::string GetSpecialFolderPath(int32_t Kind, int32_t FolderId, bool UTF8);
// Configures the root of a kind (FolderId counts for kind 3 only) as an
// inside path in UTF-8; an empty Path removes it. Set at start-up.
void SetSpecialFolderRoot(int32_t Kind, int32_t FolderId, std::string_view Path);

// ---- Pending in/out result ------------------------------------------------

constexpr int32_t ioReadBeyondEnd = 100;
constexpr int32_t ioDiskFull = 101;
constexpr int32_t ioFileNotAssigned = 102;
constexpr int32_t ioFileNotOpen = 103;
constexpr int32_t ioNotOpenForInput = 104;
constexpr int32_t ioNotOpenForOutput = 105;

// Returns and clears the calling thread's pending in/out result.
int32_t IOResult();
// Returns it without clearing.
int32_t PeekInOutRes();
void SetInOutRes(int32_t Code);
// The message of an in/out error: "Read beyond end of file" (100),
// "Disk full" (101), "File not assigned" (102), "File not open" (103),
// "File not open for input" (104), "File not open for output" (105),
// otherwise the system's text of the code.
std::string InOutErrorText(int32_t Code);
// Raises EInOutError(Code, InOutErrorText(Code)).
[[noreturn]] void RaiseInOutError(int32_t Code);
// When an in/out result is pending, clears it and raises it.
void InOutCheck();

// ---- Untyped files --------------------------------------------------------

enum class TFileState : uint8_t { Closed, Input, Output, InOut };

// Open modes for Reset: the low two bits of a mode of FileModes.h.

// The Pascal untyped file: a name, an open descriptor and a record size.
// Closing is the caller's duty (CloseFile); the destructor closes a file that
// is still open. Not copyable.
class TFile {
public:
    TFile() = default;
    ~TFile();
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;

    std::string Name;  // inside form
    bool UTF8 = false;
    int32_t RecSize = 128;
    TFileState Mode = TFileState::Closed;
    int Handle = -1;  // the OS descriptor while open
    // The size in bytes that the open saw (the check that the name is no
    // folder reads it anyway); -1 when closed. FileSize asks again.
    int64_t SizeAtOpen = -1;
    // Read-ahead (SetReadAhead): bytes read beyond the position, the file
    // offset of Ahead's first byte, and the position inside Ahead.
    std::unique_ptr<char[]> Ahead;
    int32_t AheadCapacity = 0, AheadLength = 0, AheadAt = 0;
    int64_t AheadOffset = 0;
};

void AssignFile(TFile& F, std::string_view Name, bool UTF8);
// Opens the existing file with the access of Mode & 3 (3 counts as 2).
void Reset(TFile& F, int32_t RecSize, int32_t Mode = fmOpenReadWrite);
// Opens the existing file read-only as Reset with fmOpenRead does, but
// without the query that refuses a folder and reads the size (SizeAtOpen
// stays -1): one call less for a reader that learns the end by reading. A
// folder opens, and its first read fails with access denied.
void ResetUnqueried(TFile& F, int32_t RecSize);
// Creates or truncates the file for reading and writing.
void Rewrite(TFile& F, int32_t RecSize);
// Opens the file for writing at its end, creating it when missing (never
// truncating): every write goes to the end as the file then stands, so
// writers in several processes never overwrite one another, and the bytes
// of one write stay together.
void ResetForAppend(TFile& F, int32_t RecSize);
// Reads/writes Count records. With Done the count moved is returned there;
// without it a short transfer sets 100 (read) or 101 (write). A full disk or
// a file-size limit shows as 101.
void BlockRead(TFile& F, void* Buffer, int32_t Count, int32_t* Done);
// Lets the reads of an open file be served from Bytes read ahead, so that
// many small reads, seeks within what was read and position queries cost no
// system call; a read larger than Bytes goes straight to the file. Kept until
// the file closes; a write, a truncation or a single read first puts the
// file's offset back at the position. 0 turns it off.
void SetReadAhead(TFile& F, int32_t Bytes);
// One read of up to Count records: the count read, 0 at the end, -1 with the
// in/out result set on failure. A regular file returns fewer than asked only
// at its end; a pipe or a kernel pseudo file may return fewer before it.
int32_t BlockReadOnce(TFile& F, void* Buffer, int32_t Count);
void BlockWrite(TFile& F, const void* Buffer, int32_t Count, int32_t* Done);
// Size and position in records; -1 with the in/out result set on failure.
int64_t FileSize(TFile& F);
int64_t FilePos(TFile& F);
void Seek(TFile& F, int64_t RecNo);
bool Eof(TFile& F);
// Cuts the file at the current position.
void Truncate(TFile& F);
// Flushes the file's data to the disk; False on failure.
bool FlushFileBuffers(TFile& F);
// Flushes the data of the file open in Stream to the disk through the
// handle it holds (no second open), through the flush test hook; False,
// with the last error set, on failure.
bool FlushFileBuffers(TFileStream& Stream);
// Sets the last-write time of an open file (creation and access times are
// kept); false, with the last error set, when it is closed or refused.
bool SetFileLastWriteTime(TFile& F, TFileTime LastWrite);
void CloseFile(TFile& F);

// ---- Text files -----------------------------------------------------------

// The Pascal text file: buffered line I/O, lines written with CR LF, read up
// to CR, LF or CR LF. Not copyable; the destructor closes (and flushes) it.
class TTextFile {
public:
    TTextFile();
    ~TTextFile();
    TTextFile(const TTextFile&) = delete;
    TTextFile& operator=(const TTextFile&) = delete;

    std::string Name;
    bool UTF8 = false;
    TFileState Mode = TFileState::Closed;
    int Handle = -1;
    std::string Buffer;  // pending output, or read-ahead input
    size_t BufPos = 0;   // next unread byte of Buffer when reading
};

void AssignFile(TTextFile& T, std::string_view Name, bool UTF8);
// Opens for reading.
void Reset(TTextFile& T);
// Creates or truncates for writing.
void Rewrite(TTextFile& T);
// Opens the existing file for writing at its end. With CutCtrlZ the file is
// first cut at the first Ctrl-Z (26) among its last 128 bytes.
void Append(TTextFile& T, bool CutCtrlZ = true);
void Write(TTextFile& T, std::string_view S);
void Writeln(TTextFile& T, std::string_view S);
// Writes S straight to the file, past the buffer (flush first to keep the
// order); True when all of S was written.
bool WriteDirect(TTextFile& T, std::string_view S);
// Reads one line (without its line end).
void Readln(TTextFile& T, std::string& S);
bool Eof(TTextFile& T);
// Writes out the buffered output.
void Flush(TTextFile& T);
void CloseFile(TTextFile& T);

// Start-up of the file services: a write beyond the process's file-size
// limit then fails with "Disk full" instead of ending the process.
void InitFilesUnit();

} // namespace corvane
