#pragma once
// Paths between the system's inside form and the operating system.
//
// Inside the system a path uses "\" as separator ("/" is accepted too); the
// OS form uses "/". Names on disk are UTF-8: a name in the ANSI form (the
// caller's UTF8 flag clear) is Windows-1252 and is converted at the boundary,
// so both forms of one name reach the same file. File names ignore ASCII
// letter case the way Windows does: when an exact path does not exist, it is
// resolved one component at a time without regard to ASCII case, and the
// part that does not exist at all keeps the case it was given (a new file
// is created with the name as written).
// All routines are thread-safe; none throws.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Inside path to OS path: every "\" becomes "/". Nothing else changes.
std::string ToOsPath(std::string_view Path);
// OS path to inside path: every "/" becomes "\".
std::string FromOsPath(std::string_view Path);

// Returns OsPath itself when it exists exactly (or is empty); otherwise the
// path with each existing component replaced by the entry of its folder that
// equals it ignoring ASCII case (several such entries: the byte-wise
// smallest), and the rest, from the first component that matches nothing,
// as given. "." and ".." components and repeated or trailing "/" are kept.
// Relative paths resolve against the current folder and stay relative.
// Costs one query when the path exists; when only the last component is
// missing, one scan of its folder; else one query for the longest prefix
// that exists (found from the end) and one directory scan per component
// after it (read once per operation inside a TFolderListingScope).
// A folder on a local disk or memory file system that nobody had changed
// for 2 s when it was scanned is remembered by the process (a bounded
// number of folders): while its stat stamp (device, inode, size, mtime,
// ctime) stays the same, a name that matches none of its entries costs one
// stat of the folder instead of the scan. Any entry added, removed or
// renamed, by any process, changes the stamp. A folder seen changed within
// the 2 s is scanned without reading its stamp until they have passed.
std::string ResolveOsPathCase(std::string_view OsPath);

// The OS path to hand to open(), stat() etc. for an inside file name:
// ToOsPath, then (Utf8 false) Windows-1252 to UTF-8, then ResolveOsPathCase.
std::string OsFileName(std::string_view Name, bool Utf8 = true);
// The same without case resolution: the path to try first, so that a name
// that exists as written costs only the call the operation makes.
std::string ExactOsFileName(std::string_view Name, bool Utf8 = true);
// ExactOsFileName written into Os, whose storage is reused: with a
// TOsPathBuffer a query made on every request costs no allocation for it.
void AssignExactOsFileName(std::string& Os, std::string_view Name, bool Utf8 = true);
// An empty string of this thread lent to one call (a local object) and given
// back with what storage it grew to, up to 4 KB. A call made while it is out
// (from inside that call) is lent another one, so nesting is safe.
class TOsPathBuffer {
public:
    TOsPathBuffer();
    ~TOsPathBuffer();
    TOsPathBuffer(const TOsPathBuffer&) = delete;
    TOsPathBuffer& operator=(const TOsPathBuffer&) = delete;
    std::string& Text() { return *FText; }

private:
    std::string* FText;  // one of the thread's buffers, or FOwn when all are out
    std::string FOwn;
};
// After a call on OsPath failed: when errno is ENOENT or ENOTDIR, resolves
// OsPath's letter case (as ResolveOsPathCase, without asking again for the
// whole path). True when that gives another path, now in OsPath, to try the
// call again; false otherwise, with errno as it was. A call that would create
// a missing name must not run on the exact path first (it would make a case
// twin of an existing name): it tries without creating, then retries.
bool RetryWithResolvedCase(std::string& OsPath);
// open() (O_CLOEXEC added, EINTR retried) of an inside file name in that
// order: the exact path, then the resolved one; with O_CREAT and without
// O_EXCL the create runs only when neither exists, so an existing name costs
// the one open. OsPath receives the path opened or last tried. -1 with errno.
int OpenFileByName(std::string_view Name, bool Utf8, int Flags, uint32_t Mode, std::string& OsPath);

// Inside one operation that resolves many names in the same folders (an
// archive unpacked), each folder's listing is read once: while a scope lives
// on a thread, that thread's resolutions keep the listings they read, and a
// name that matched nothing counts as made with the case given, so that a
// later case variant of it in the same operation reaches the same file.
// Names that others add or remove meanwhile are not seen. Scopes nest.
class TFolderListingScope {
public:
    TFolderListingScope();
    ~TFolderListingScope();
    TFolderListingScope(const TFolderListingScope&) = delete;
    TFolderListingScope& operator=(const TFolderListingScope&) = delete;
};

// Existence queries and folder scans of case resolution made on this thread
// so far.
struct TPathCounts {
    uint64_t Probes = 0;
    uint64_t Scans = 0;
    uint64_t Opens = 0;  // open() calls of OpenFileByName
    uint64_t Stamps = 0; // stamps of folders read before their scan
};
TPathCounts PathCountsForTesting();
// Whether the file system holding OsPath sets a file's or folder's times
// on every change and stat() asks nobody else (local disk and memory file
// systems), so that an unchanged stamp proves unchanged content. False when
// unsure: a network file system serves stamps from an attribute cache.
bool StampsShowEveryChange(std::string_view OsPath);
// Sets how long a folder must have been left unchanged before the process
// remembers its names (2 s unless set), forgets every folder remembered,
// and returns the margin it replaces. Stamps then still decide.
int64_t SetSettledFolderMarginForTesting(int64_t Nanoseconds);
// A name or path read from the OS (a listing, a link) in the form the caller
// asked for: FromOsPath, then (Utf8 false) UTF-8 to Windows-1252, where a
// character 1252 lacks, or a byte that is not UTF-8, becomes "?".
std::string InsideFileName(std::string_view OsName, bool Utf8 = true);

// The executable's own full path in the inside form ("\" separators), so
// that everything up to the last "\" is its folder; its bytes are the OS
// name's (UTF-8), so pass it on with the UTF8 flag set. Empty when unknown.
std::string ExecutablePath();
// The executable's file name: ExecutablePath after its last "\".
std::string ExecutableFileName();
// The full path, inside form, of the loaded module (executable or shared
// library) whose code or data holds Address; empty when none does.
std::string ModulePathOfAddress(const void* Address);

} // namespace corvane
