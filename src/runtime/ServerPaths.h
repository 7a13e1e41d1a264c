#pragma once
// How the services name their files and folders: the configured path style,
// characters that may not appear in names, relative paths resolved against
// the configuration folder, mailbox folders with optional prefix folders,
// unique names for queue and temporary files, the folders into which mail
// is silently discarded (black holes), the queue-file builder and a
// domain's rename journal.
//
// Path style (settings): 0 uses "\" and forbids " * / < > ? | in names;
// 1 uses "/" and forbids " * < > ? |. Paths are returned whole, never cut to
// a short string's 255 characters.
//
// The unique-name counter is guarded by named lock 0; the black-hole cache
// by its own critical section (a reload replaces the set at once for its
// readers). Every routine may run on any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "lib/StringUnit.h"
#include "platform/SyncObjs.h"

namespace corvane {

// ---- Paths ----

// Style 0: "/" to "\"; style 1: "\" to "/"; other styles: unchanged.
std::string ConvertPathSeparators(std::string_view Path);
// ConvertPathSeparators when Path holds the other style's delimiter.
void NormalizePathSeparators(std::string& Path);
// Every byte forbidden by the style or in Extra replaced by Replacement, or
// removed when Replacement is the character 0.
std::string RemoveInvalidPathChars(std::string_view Text, char Replacement, const TCharSet& Extra);
// Trimmed; a final "." becomes "_"; a reserved device name gets "@".
std::string SanitizeMailboxDirName(std::string_view Name);
// The folder of an account's mail: Explicit (as a folder) or Base plus the
// delimiter, the prefix folders when on, the mailbox's first alias and the
// delimiter, without forbidden characters.
std::string BuildMailboxPath(std::string_view Base, std::string_view Mailbox, std::string_view Explicit);
// Empty stays empty unless KeepEmpty. Delimiters normalised; an absolute
// path (leading "/" or "\", or a ":") is kept, any other is prefixed with
// Base, or with the configuration folder when Base is empty. Flag has no
// effect.
void ExpandConfigPath(std::string_view Path, std::string_view Base, bool Flag, bool KeepEmpty, std::string& Result);
// An absolute Path is kept; otherwise Base + Path through ExpandConfigPath.
void ResolveRelativePath(std::string_view Base, std::string_view Path, std::string& Result);
// "a;b": both halves through ExpandConfigPath, joined again by ";". A text
// without ";" is one path. Unused and Flag have no effect.
void ExpandConfigPathPair(std::string_view Pair, std::string_view Unused, bool Flag, std::string& Result);

// ---- Unique names ----

// Every byte of Name but an ASCII letter, digit or "-" made "_": a name
// part that no reply or path can misread.
void ReplaceUnsafeNameBytes(std::string& Name);
// Folder + Prefix + local time "yyyymmddhhnnss" + the counter modulo 10000
// as 4 digits + "-" and the process id + Extension; the node suffix goes
// after the process id when the settings say so, else before the time. A
// missing non-empty Folder is created unless SkipFolderCheck; a name that
// exists in a non-empty Folder is passed over.
void GetUniqueFileName(std::string_view Folder, std::string_view Extension, bool SkipFolderCheck,
                       std::string_view Prefix, std::string& Result);
// The system's temporary folder for a stand-alone program; else the temp
// root setting, the service's short name and "\".
void GetServiceTempFolder(std::string& Result);
void GetUniqueTempFileName(std::string_view Extension, bool SkipFolderCheck, std::string& Result);

// ---- Black holes ----

// Folders whose mail is discarded: lower-cased paths ending with "\".
class TBlackHoleCache {
public:
    // Replaces the set with the folders listed one per line in FileName
    // (trimmed, lower-cased, one pair of double quotes removed). True.
    bool LoadFromFile(std::string_view FileName);
    // Path is in the set; unless Direct, so is one of its parents below the
    // mail root.
    bool Contains(std::string_view Path, bool Direct);

private:
    friend bool IsBlackHolePath(std::string_view Path, bool Direct);
    TCriticalSection CS;
    std::shared_ptr<const std::unordered_set<std::string>> Hash = std::make_shared<std::unordered_set<std::string>>();
    // Mirrors Hash->empty(): the usual empty set is answered without the lock.
    std::atomic<bool> Empty{true};
};
// The process-wide set, made at start-up.
TBlackHoleCache* BlackHoleCache();
// Webmail uploads ("\~webmail\~upload") always; else the process-wide set.
bool IsBlackHolePath(std::string_view Path, bool Direct);

// ---- Files ----

// Appends "<day number>@<old>@<new>" CR LF to renamed.dat in the domain's
// configuration folder; one retry after 100 ms.
void AppendRenamedLog(std::string_view OldName, std::string_view NewName, std::string_view Domain);
// Target, created new (never over an existing file or through a link),
// becomes Header followed by the whole Source file, copied in 64 KB blocks;
// its folder is created when missing. On any failure, a failed read of
// Source included, the reason is logged, a Target this call created is
// deleted and False returned. With Flush, the data reaches the disk through
// the open handle before the file is closed; a failed flush is a failure.
bool PlaceMessageIntoQueue(std::string_view Target, std::string_view Source, std::string_view Header,
                           bool Flush = false);
// Lower-cased, trimmed, spaces to "_", double quotes removed.
void NormalizeLoginName(std::string_view Name, std::string& Result);

void InitServerPathsUnit();
void FiniServerPathsUnit();

} // namespace corvane
