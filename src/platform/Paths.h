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
// Costs one directory scan per component that is not found exactly.
std::string ResolveOsPathCase(std::string_view OsPath);

// The OS path to hand to open(), stat() etc. for an inside file name:
// ToOsPath, then (Utf8 false) Windows-1252 to UTF-8, then ResolveOsPathCase.
std::string OsFileName(std::string_view Name, bool Utf8 = true);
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
