#pragma once
// Whole files, block I/O and folders: reading a whole file into a byte
// string, writing a byte string to a file (directly, appended, or safely
// through "<file>.tmpmvx" moved over the target), moving data between memory
// and an open file in blocks of 128 KB, the temporary, Windows, system and
// special folders, volume sizes and loading a library from its own folder.
//
// Content is never converted. Names follow the UTF8Name rule of FileUnit.h:
// every name a routine derives (temporary file, parent folders) is in the
// same form as its argument. The routines keep no state and take no locks;
// the pending in/out result is per thread. Two safe writers of one target
// never share a temporary file: the last rename wins.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Files.h"
#include "platform/Modules.h"

namespace corvane {

// Appended to the whole target name by the safe save.
extern const char* const SafeSaveSuffix;  // ".tmpmvx"
// Bytes moved per platform call by every block loop.
constexpr uint32_t BlockTransferSize = 131072;

// ---- Whole files ----

// Reads the whole file into Result (empty on any failure). *Incomplete, when
// given, is True unless every byte of the file was read (also True for an
// empty name or a file that cannot be opened). Sizes are 64-bit; a file too
// large for memory gives an empty Result. StripBOM removes a leading EF BB BF.
// DeleteAfter deletes the file, but only after a complete read. Never raises.
void LoadFileToString(std::string_view FileName, bool DeleteAfter, bool UTF8Name, bool StripBOM, bool* Incomplete,
                      std::string& Result);
// The same; the result holds UTF-8 text by contract (bytes unchanged).
void LoadFileToUTF8String(std::string_view FileName, bool DeleteAfter, bool UTF8Name, bool StripBOM,
                          bool* Incomplete, std::string& Result);
// Writes Data to FileName; True when all of Data reached the target (or, for
// DeleteIfEmpty with empty Data, when the deletion succeeded). Append adds
// at the end; SafeReplace (without Append) is SaveStringToFileSafely, True
// only when the new content and its name are on the disk; a failed save
// leaves the old file whole and no temporary file behind. Missing folders
// are created.
// Timed for the performance log at level 6. Never raises.
bool SaveStringToFile(std::string_view Data, std::string_view FileName, bool DeleteIfEmpty, bool Append,
                      bool UTF8Name, bool SafeReplace);
// The safe save of SaveStringToFile, telling apart a save that failed (the
// target as it was) from one whose new content is in place but whose folder
// could not be flushed. Missing folders are created. Never raises. Without
// FlushFolder the folder is not flushed (SafeReplaceFile).
TSafeWriteResult SaveStringToFileSafely(std::string_view Data, std::string_view FileName, bool UTF8Name,
                                        bool FlushFolder = true);
// Several files saved as SaveStringToFileSafely saves one, their temporary
// files flushed together before the renames (SafeReplaceFiles): on Failed,
// Renamed counts the files, from the first, that hold their new content.
// Missing folders are not created. Never raises.
TSafeWriteResult SaveStringsToFilesSafely(const TSafeWritePart* Parts, size_t Count, bool UTF8Names,
                                          size_t& Renamed);
// Opens F (record size 1) for writing: in append mode when Append (created
// when missing, every write going to the end even when another process
// wrote in between), else created or truncated; missing folders are created.
// True when F is open; the caller writes and closes it. SaveStringToFile
// appends all of Data in one write, so appended lines arrive whole.
bool OpenFileForWriting(TFile& F, std::string_view FileName, bool Append, bool UTF8Name);

// ---- Block I/O on an open file (record size 1, counts in bytes) ----
// Each loop moves at most BlockTransferSize bytes per platform call and
// stops at a call that moved nothing. A pending in/out error raises
// EInOutError at once; the exact forms raise 100 ("Read beyond end of file")
// or 101 ("Disk full") when fewer bytes moved than asked. F stays open.

int32_t BlockReadUpToLoop(TFile& F, void* Buffer, int32_t Count);
int32_t BlockReadUpTo(TFile& F, void* Buffer, int32_t Count, int32_t& Read);
void BlockReadCount(TFile& F, void* Buffer, int32_t Count, int32_t& Read);
void BlockReadExact(TFile& F, void* Buffer, int32_t Count);
void BlockRead64(TFile& F, void* Buffer, uint64_t Count64, uint64_t& Read64);
void BlockReadExact64(TFile& F, void* Buffer, uint64_t Count64);
int32_t BlockWriteCount(TFile& F, const void* Buffer, int32_t Count, int32_t& Written);
void BlockWriteExact(TFile& F, const void* Buffer, int32_t Count);
void BlockWriteAllOrFail(TFile& F, const void* Buffer, int32_t Count);
void BlockWriteExact64(TFile& F, const void* Buffer, uint64_t Count64);

// ---- Paths and folders ----

// True when the first character is "/" or "\" or the path holds ":"
// (within its first 255 characters); False for an empty path.
bool IsAbsolutePath(std::string_view Path);
// Every "/" to "\" (ToBackslash) or every "\" to "/".
std::string ConvertSlashes(std::string_view Text, bool ToBackslash);
// The text after the first "//" up to the next "/", without any user part
// up to "@"; empty without "//". At most 255 characters.
std::string URLHostPart(std::string_view URL);
// Kind 0 temporary folder, 1 Windows folder, 2 system folder, 3 the shell
// folder FolderId (a CSIDL value). An unknown folder is empty, or with
// AllowEmpty clear the program's own folder. A non-empty Result ends in
// exactly one "\". UTF8Name chooses the form of Result.
void GetSpecialFolder(int32_t Kind, bool AllowEmpty, bool UTF8Name, int32_t FolderId, std::string& Result);
void GetTempFolder(bool AllowEmpty, bool UTF8Name, std::string& Result);
void GetWindowsFolder(bool AllowEmpty, bool UTF8Name, std::string& Result);
void GetSystemFolder(bool AllowEmpty, bool UTF8Name, std::string& Result);
// Total bytes of the volume holding Path (empty: the program's folder; a
// drive letter gets ":" appended); 0 on failure.
int64_t GetDiskSize(std::string_view Path, bool UTF8Name);
// Loads FileName, a name in the system code page (relative names from the
// program's folder), with the current folder set to the library's folder
// meanwhile; 0 on failure. It changes the process-wide current folder for
// the duration of the load, then restores it.
HMODULE LoadLibraryFromFolder(std::string_view FileName);
// The folder searched first for libraries; empty restores the default order.
bool SetDllSearchFolder(std::string_view Folder);

// ---- In/out state and memory ----

// The calling thread's pending in/out result, left pending.
int32_t PeekIOResult();
// Clears the pending in/out result; always True.
bool ClearIOResult();
// Frees a block from std::malloc and sets P to nullptr.
void FreeMemAndNil(void*& P);

} // namespace corvane
