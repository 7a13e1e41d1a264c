#pragma once
// Loading libraries at run time (the Windows LoadLibrary family over dlopen).
//
// Names are inside paths ("\" or "/" separators) in UTF-8, the bytes of the
// names on disk. No library is ever taken from the current folder. A name is
// resolved so:
//  - a system library is loaded by its Linux soname from the system's
//    library folders only: the absolute folders of LD_LIBRARY_PATH, those
//    of /etc/ld.so.conf (with its includes), then /lib/x86_64-linux-gnu,
//    /usr/lib/x86_64-linux-gnu, /lib64, /usr/lib64, /lib and /usr/lib;
//    never from the executable's folder, the current folder or a relative
//    folder. A system library is a name without a folder that is a Windows
//    library the system names ("ssleay32.dll", "libeay32.dll",
//    "sqlite3.dll", "libmysql.dll", "fbclient.dll", "gds32.dll",
//    "wldap32.dll", "libldap.dll", "liblber.dll", "ws2_32.dll",
//    "wship6.dll", "libiconv.dll", "libiconv2.dll", "iconv.dll",
//    "regex.dll", "odbc32.dll"; case ignored), mapped to libssl.so.3,
//    libcrypto.so.3, libsqlite3.so.0, libmariadb.so.3, libfbclient.so.2,
//    libldap-2.5.so.0, liblber-2.5.so.0, libc.so.6 for the socket and iconv
//    libraries, libpcre2-8.so.0 for the regular-expression engine and
//    libodbc.so.2 for the ODBC driver manager, or a soname itself
//    (a name holding ".so."); SetLibraryAlias changes or adds a mapping
//    (tests use it to make a library "missing");
//  - any other name (the program's own libraries and plug-ins) is tried as
//    given, then with its ".dll" ending replaced by ".so", then as
//    "lib<stem>.so" in the same folder. An absolute name is loaded from
//    where it names; a name without a folder is looked for in the folder set
//    by SetDllDirectory, then in the executable's folder, then in the
//    system's library folders; a relative name with a folder is looked for
//    below the SetDllDirectory folder and below the executable's folder.
//    Letter case is resolved like any file name's.
// A file of the right name that is no loadable library (empty, text, cut
// short, a folder, another architecture) is skipped as the search goes on;
// when nothing loads, the load fails with ERROR_BAD_EXE_FORMAT when such a
// file was met, else ERROR_MOD_NOT_FOUND.
// A module is loaded by its full path, so GetModuleFileName gives the full
// name whatever the current folder is later. Failures set the last error
// (LastError.h). All routines are thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Opaque module handle; 0 is "no module".
using HMODULE = uintptr_t;

// Loads the library (reference-counted like the system loader); 0 on failure.
HMODULE LoadLibrary(std::string_view FileName);
// The symbol the module itself exports (not one of a library it depends
// on), or nullptr (last error ERROR_PROC_NOT_FOUND).
void* GetProcAddress(HMODULE Module, const char* Name);
// Drops one reference; True on success. FreeLibrary(0) is False.
bool FreeLibrary(HMODULE Module);

// The folder searched first for names without a folder; an empty Folder
// restores the default order. True on success (always, here).
bool SetDllDirectory(std::string_view Folder);
std::string GetDllDirectory();

// The loader's text for the calling thread's last failed load (empty after success).
std::string GetLoadLibraryErrorText();

// Maps the Windows library file DllName (no folder, case ignored) to a
// Linux library name; an empty SoName removes the mapping.
void SetLibraryAlias(std::string_view DllName, std::string_view SoName);
// Restores the built-in mappings listed above.
void ResetLibraryAliases();

// The system's library folders in search order (OS form, no trailing "/").
std::vector<std::string> SystemLibraryFolders();

// The full file name (inside form, "\" separators) of a loaded module;
// Module 0 gives the executable's own name. Empty when unknown.
std::string GetModuleFileName(HMODULE Module);

} // namespace corvane
