#pragma once
// The operations of the account store that the server runtime calls: domain
// lookups, group patterns, path tests and the file writes that keep the
// folder-size cache current.
//
// The account store sits above the runtime, so it reaches down through the
// hooks below, which it installs at start-up. Without a hook the runtime
// answers for itself: a domain counts as served here when it names an entry
// of the in-memory domain table, no value matches a group, and no size
// change or new folder is recorded anywhere. The pure path helpers need no
// account data and are complete here.
//
// Hooks are plain function pointers, set and read atomically; every routine
// may run on any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// The domain table index of a domain served here (aliases included), or -1;
// NoFallback leaves out IP literals and mapped subdomains.
using TDomainIndexHook = int32_t (*)(std::string_view Domain, bool NoFallback);
// Whether Value matches the group named by Pattern ("[name]").
using TGroupPatternHook = bool (*)(std::string_view Value, std::string_view Pattern);
// A file's size changed by Delta bytes; NewFile: the file did not exist
// before (so it adds one file to the counts). UTF8: the name is UTF-8, else
// ANSI.
using TFileSizeHook = void (*)(std::string_view FileName, int64_t Delta, bool NewFile, bool UTF8);
// A folder was created; UTF8 as above.
using TNewFolderHook = void (*)(std::string_view Folder, bool UTF8);

void SetDomainIndexHook(TDomainIndexHook Hook);
void SetGroupPatternHook(TGroupPatternHook Hook);
void SetFileSizeHook(TFileSizeHook Hook);
void SetNewFolderHook(TNewFolderHook Hook);

// Lower-cases the text; an address ("@" and no ":") gives its domain part.
// True when the domain lookup finds it (NoFallback passed on). An empty
// domain is never local.
bool IsLocalDomain(std::string_view DomainOrAddress, bool NoFallback);
// "[" + an ASCII letter ... "]".
bool IsGroupReference(std::string_view Text);
// Value matches the group that Pattern names; False without the account store.
bool MatchGroupPattern(std::string_view Value, std::string_view Pattern);
// Creates a missing folder with its parents, reporting each new folder; True
// when the folder exists afterwards. UTF8: Folder holds UTF-8 names, else
// ANSI ones.
bool EnsureFolderExists(std::string_view Folder, bool UTF8);
// Reports a folder made by other means as EnsureFolderExists reports its own.
void ReportNewFolder(std::string_view Folder, bool UTF8);
// Path up to and including its last "\" (one trailing "\" ignored first).
void ExtractParentFolder(std::string_view Path, std::string& Folder);
// Compared in lower case. DotMatchesAll with Prefix ".": True for every Path
// (with Strict, every Path but "."). Strict: doubled trailing backslashes of
// Path become one and Path must be longer than Prefix; otherwise at least as
// long. No separator test after the prefix.
bool PathStartsWith(std::string_view Prefix, std::string_view Path, bool Strict, bool DotMatchesAll);
// SaveStringToFile, then the size change reported: plus the new length for a
// new file (reported as new, even when empty), plus Data's length when
// appending, else new minus old length. Nothing is reported when the write
// failed.
bool SaveStringToFileTracked(std::string_view Data, std::string_view FileName, bool DeleteIfEmpty, bool Append,
                             bool UTF8Name, bool SafeReplace);

} // namespace corvane
