#pragma once
// File helpers: name tests, folder-path normalisation and folder trees,
// copies through a temporary file, moves that replace, recursive deletion and
// tree copies, sizes and dates, and the open routines that take UTF-8 names.
//
// Every routine that takes a name takes a flag UTF8 (or UTF8Name): set, the
// name is UTF-8; clear, it is in the system code page. Names derived from it
// (temporary copies, parent folders, entries of a walk) follow the same rule.
// Failures are reported by the result (False, -1, 0 or an error code), never
// by an exception, except ReadlnAnsi; the file-variable routines leave their
// outcome in the calling thread's pending in/out result (platform/Files.h).
// No routine keeps state or takes a lock; all may run on any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "platform/Files.h"

namespace corvane {

// Appended to the target name for the temporary copy of CopyFileSafe; other
// components use it to recognise such files.
extern const char* const TempCopySuffix;  // ".cpy"

// The record of a UTF-8 directory search: the platform's search record,
// with Name in UTF-8.
struct TSearchRecUTF8 : TSearchRec {};

// ---- Names and paths ----

// True when Dir is empty or ".", when Path equals Dir, or when Path begins
// with Dir followed by Delimiter; ASCII letters compare without case. Both
// are compared as normalised paths ("." and ".." resolved as text, doubled
// separators collapsed), so "C:\Data\..\x" is not inside "C:\Data".
bool IsSubPath(std::string_view Dir, std::string_view Path, char Delimiter);
// Result is Text with every span Delimiter + date-time format + Delimiter
// replaced by DateTime (now, when 0) in that format; a format that cannot be
// applied is inserted as it is, a Delimiter without partner takes the rest
// of the text as its format. Inserted text is not searched again.
void ExpandDateTokens(std::string_view Text, char Delimiter, std::string& Result, TDateTime DateTime);
// The folder part of Path: up to and including its last "\" or "/"; empty
// when it has neither.
std::string FolderOfPath(std::string_view Path);

// ---- Folder paths ----

// Normalises a folder path: "/" to "\" when ConvertSlashes or ReplaceSlashes,
// one trailing "\" ensured, runs of "\" collapsed (CollapseDoubled), then the
// trailing delimiter dropped unless KeepTrailingDelimiter. Empty stays empty.
// Dir must not lie in Result: Result's buffer is grown before Dir is read.
void FormatDirectory(std::string_view Dir, bool KeepTrailingDelimiter, bool ConvertSlashes, bool ReplaceSlashes,
                     bool CollapseDoubled, std::string& Result);
// Every run of "\" becomes one, except that a run at the very start keeps
// two ("\\server" stays).
std::string CollapseBackslashes(std::string_view Path);
// Creates the folder and its missing parents ("\" and "/" both separate);
// True when the folder exists afterwards.
bool CreateDirectoryTree(std::string_view Path, bool UTF8Name);

// ---- Copy, move, delete ----

// Without ViaTemp: the system's copy (refusing an existing Dest when
// FailIfExists). With ViaTemp: False when FailIfExists and Dest exists;
// else the safe write of Files.h: Source is copied to a new Dest + ".cpy"
// (made unique when taken, never through a link), flushed and renamed over
// Dest, and the folder flushed. True only when every step succeeded; Dest is
// either the old or the complete new file, and no copy is left behind.
bool CopyFileSafe(std::string_view Source, std::string_view Dest, bool FailIfExists, bool ViaTemp, bool UTF8);
// Move or rename a file, replacing an existing Dest and copying across file
// systems; MoveFileFlush also flushes the file and its folder to the disk.
// Timed for the performance log at level 6 ("MoveFile <src>,<dst> ").
bool MoveFileReplace(std::string_view Source, std::string_view Dest, bool UTF8);
// The same, with what the move found (Files.h, TMoveReport).
bool MoveFileReplace(std::string_view Source, std::string_view Dest, bool UTF8, TMoveReport& Report);
bool MoveFileFlush(std::string_view Source, std::string_view Dest, bool UTF8);
bool DeleteFileByName(std::string_view Name, bool UTF8);
// One folder (its parent must exist) / one empty folder.
bool CreateDirByName(std::string_view Name, bool UTF8);
bool RemoveDirByName(std::string_view Name, bool UTF8);

// Deletes the entries of Dir that match Mask (empty: "*.*"; the mask applies
// to folders too); with Recurse, matching sub-folders are emptied and removed
// whole. A symbolic link is deleted itself, never followed. With LogErrors a
// file that cannot be deleted is reported to the error log
// ("DeleteDirRec: Could not delete file <dir><name>"). Without KeepDir, Dir
// itself is removed and the result is whether that succeeded; with KeepDir
// the result is True only when every deletion succeeded. Empty Dir: False.
bool DeleteDirRec(std::string_view Dir, std::string_view Mask, bool Recurse, bool LogErrors, bool KeepDir, bool UTF8);
bool DeleteDirRecUTF8(std::string_view Dir, std::string_view Mask, bool Recurse, bool LogErrors, bool KeepDir,
                      bool UTF8);

// Copies (or with Move, moves) every file of SrcRoot + SubPath to DstRoot +
// SubPath, creating the folders; with Recurse also the sub-folders. With
// SkipExisting a file present in the target is left alone and counts as
// success. Each failure appends "<SubPath><name>: <system error text>\r\n"
// to *Errors (when given) and makes the result False; the walk goes on.
// Links to folders are not followed (with Move the link itself moves).
bool CopyDirTree(std::string_view SrcRoot, std::string_view DstRoot, std::string_view SubPath, bool SkipExisting,
                 std::string* Errors, bool UTF8, bool Move, bool Recurse);

// ---- Sizes, dates, existence ----

// The 64-bit size of the entry found by a search on the full path of Name;
// 0 for a folder, -1 when nothing is found.
int64_t FileSizeByName(std::string_view Name, bool UTF8);
int64_t FileSizeByNameUTF8(std::string_view Name, bool UTF8);
int64_t SearchRecSize(const TSearchRec& SR);
int64_t SearchRecUTF8Size(const TSearchRecUTF8& SR);
int32_t SearchRecTime(const TSearchRec& SR);
// DOS date-time (local) of the last write; -1 for a missing file, a folder,
// or a time that cannot be converted.
int32_t FileAgeWide(std::string_view Name, bool UTF8);
// With UTF8: the Time of a search on the full path (folders included), 0
// when nothing is found; without: FileAgeByName (Name, False).
int32_t FileAgeBySearch(std::string_view Name, bool UTF8);
// With UTF8: FileAgeBySearch (0 when missing); without: FileAgeWide (-1).
int32_t FileAgeByName(std::string_view Name, bool UTF8);
// A file (not a folder) exists, whatever its date / a folder exists.
bool FileExistsByName(std::string_view Name, bool UTF8);
bool DirExistsByName(std::string_view Name, bool UTF8);
// Sets the last-write time of an existing file that can be opened for
// reading and writing to the DOS date-time FileDate (local); False when the
// file cannot be opened or FileDate is not a valid DOS date-time.
bool SetFileDateByName(std::string_view Name, int32_t FileDate, bool UTF8);

// ---- Record files ----

// Size and position in records (64-bit).
int64_t FileSizeRecords(TFile& F);
int64_t FilePos64(TFile& F);
// Moves to record RecNo; a failure sets the pending in/out result.
void FileSeek64(TFile& F, int64_t RecNo);
void AssignFileUTF8(TFile& F, std::string_view Name, bool UTF8);
void AssignTextUTF8(TTextFile& T, std::string_view Name, bool UTF8);
// Opens the existing file with the access of Mode's low two bits (0 read,
// 1 write, 2 and 3 read-write); outcome in the pending in/out result.
void ResetFileUTF8(TFile& F, int32_t Mode, int32_t RecSize, bool UTF8);
// Creates or truncates for reading and writing.
void RewriteFileUTF8(TFile& F, int32_t RecSize, bool UTF8);
// Opens for appending (cut at the first Ctrl-Z of the last 128 bytes) or
// creates/truncates for writing.
void AppendTextUTF8(TTextFile& T, bool UTF8);
void RewriteTextUTF8(TTextFile& T, bool UTF8);
// A UTF-8 search; 0 or the system error code (the search is closed on error).
int32_t FindFirstUTF8(std::string_view Path, int32_t Attr, TSearchRecUTF8& SR);
int32_t FindNextUTF8(TSearchRecUTF8& SR);
// Closes an open search; a second close does nothing.
void FindCloseUTF8(TSearchRecUTF8& SR);

// ---- Text files in the system code page ----

// Writes S and flushes the file.
void WriteFlush(TTextFile& T, std::string_view S);
// Writes S and a line end (CR LF).
void WritelnAnsi(TTextFile& T, std::string_view S);
// Flushes what T has buffered, then writes S straight to the file; True when
// both succeeded.
bool WriteTextDirect(TTextFile& T, std::string_view S);
// Reads one line; an in/out error raises EInOutError.
void ReadlnAnsi(TTextFile& T, std::string& S);
// Reads one line and keeps at most its first MaxLen bytes (never more than 255).
void ReadlnShort(TTextFile& T, std::string& S, int32_t MaxLen);

} // namespace corvane
