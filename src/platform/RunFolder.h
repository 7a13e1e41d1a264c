#pragma once
// The run folder, where the stand-ins for the system's named objects live:
// the sockets of named pipes and the lock files of named mutexes. It is the
// folder named by the environment variable CORVANE_RUN_DIR, so that parallel
// test runs do not meet, or else /tmp/corvane-run-<uid>. The folder is kept
// short because a socket path must fit 107 bytes. Thread-safe.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// The environment variable that overrides the run folder.
constexpr const char* RunFolderVariable = "CORVANE_RUN_DIR";
// The longest OS path of a run-folder entry (a socket path's limit).
constexpr size_t MaxRunFolderEntry = 107;

// The run folder's OS path (no trailing "/"), created (mode 0700) when
// missing. The default folder must be a folder of the own user that nobody
// else may write to; otherwise, or when it cannot be made, the result is
// empty and the last error is set.
std::string RunFolder();

// The folder where the lock files of named mutexes live, which processes of
// every user must meet at: the folder named by CORVANE_RUN_DIR, or else
// /tmp/corvane-shared, made (like /tmp) open to all with the sticky bit, so
// that nobody removes another user's files. The default folder must be a
// real folder with those bits; otherwise, or when it cannot be made, the
// result is empty and the last error is set.
std::string SharedRunFolder();

// RunFolderEntry in SharedRunFolder.
std::string SharedRunFolderEntry(std::string_view Prefix, std::string_view Name);
// SharedRunFolderEntry for a caller that makes the entry itself and, when
// that fails because the folder is missing, asks SharedRunFolder to make it
// again: the folder is checked (and made) as SharedRunFolder does only while
// this process has not yet found it good under its present name. Every
// SharedRunFolder call renews or drops that finding.
std::string KnownSharedRunFolderEntry(std::string_view Prefix, std::string_view Name);

// The OS path of the entry for a named object: the run folder, "/", Prefix,
// then Name with every byte other than an ASCII letter, digit, ".", "-" or
// "_" written as "%XX". When that would exceed MaxRunFolderEntry, the name
// part is cut and ends in "~" and a 64-bit hash of the whole name, so that
// different names keep different entries. Empty when RunFolder is.
std::string RunFolderEntry(std::string_view Prefix, std::string_view Name);
// The path RunFolderEntry gives, without making or checking the folder: for
// a look whether an entry is there at all, never for trusting one.
std::string UncheckedRunFolderEntry(std::string_view Prefix, std::string_view Name);

// Name with every byte other than an ASCII letter, digit, ".", "-" or "_"
// written as "%XX"; when that is longer than MaxLength, it is cut and ends
// in "~" and a 64-bit hash of the whole name, so that different names keep
// different results.
std::string EscapedObjectName(std::string_view Name, size_t MaxLength);

} // namespace corvane
