#pragma once
// Pattern lists: groups.dat in the configuration folder (blocks separated by
// empty lines, each headed by a bracketed group name and listing one pattern
// per line) and pattern files named by settings (every line a pattern). A
// pattern is an IP address, range or mask, a wildcard mask of an address or
// domain, a group reference "[name]", or an include line "{file}".
//
// Loaded files are shared through a process-wide cache keyed by path (letter
// case ignored) under named lock 3; an item is reloaded when the file's
// last-write time changes, and a missing file is cached as empty. An item's
// lines and indexes never change after it is published, so holders read them
// without a lock; its reference count and indexes sit behind its own lock.
//
// Group references and include lines are followed once per top-level call:
// a group or file already visited in that call is passed over, so mutual
// references and self-including files end instead of recursing for ever.
// No operation reports an error: a missing or unreadable file reads as empty.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/AccountHooks.h"

namespace corvane {

class TCustomWinSocket;

// One loaded pattern file. Created by the cache with one reference (the
// cache's own); LoadPatternList hands one more to its caller, who calls
// Release and deletes the item when that answers true.
class TPatternItem {
public:
    // How a line is tested, decided once at load time.
    enum class TLineKind : uint8_t { Empty, IP, Group, Include, Mask };

    TPatternItem();
    TPatternItem(const TPatternItem&) = delete;
    TPatternItem& operator=(const TPatternItem&) = delete;

    // What matching needs of a line, worked out once.
    struct TLineInfo {
        TLineKind Kind = TLineKind::Empty;
        bool HasAt = false;  // a mask with "@" is compared with the whole address
        bool Wild = false;  // holds "*" or "?"
        uint32_t MaskLength = 0;  // up to the first NUL, where a wildcard mask ends
    };

    // The lines trimmed and without comments, in file order, empty lines kept.
    std::vector<std::string> List;
    // One per line of List.
    std::vector<TLineInfo> Info;
    // The file's last-write time at load (full resolution, so that a second
    // edit within the same two seconds is seen too); -1 when it did not exist.
    int64_t TimeStamp = -1;

    void Retain();
    // True when no holder is left.
    bool Release();
    // Builds both indexes from raw (untrimmed) lines; empty lines separate
    // blocks, comment-only lines do not.
    void Preproc(const std::vector<std::string>& RawLines);
    // Appends to Groups (lower-cased headers) every block header that lists
    // Value, directly or through blocks that list those headers, each once.
    void GetItemGroups(std::string_view Value, std::vector<std::string>& Groups);

private:
    std::mutex CS;
    int32_t RefCount = 1;
    // Lower-cased header to its lower-cased members, and member to headers.
    std::unordered_map<std::string, std::vector<std::string>> Hash;
    std::unordered_map<std::string, std::vector<std::string>> ReverseHash;
};

// The item of FilePath with one reference for the caller; nullptr only when
// loading failed before an item existed.
TPatternItem* LoadPatternList(std::string_view FilePath);
// Releases a reference from LoadPatternList and frees the item when it was
// the last one.
void ReleasePatternList(TPatternItem* Item);

// The members of group GroupName of groups.dat, each followed by Separator,
// nested references replaced by their members; every block headed by the
// group is read until one member has been collected.
std::string ExpandPatternGroup(std::string_view GroupName, char Separator);
// List (items separated by Separator) with every group-reference item
// replaced by the group's members; no trailing separator. A list without
// "[" comes back unchanged.
std::string ExpandListGroups(std::string_view List, char Separator);

// True when Value matches a pattern of the group GroupOrFile of groups.dat
// (IsFile false; a bracketed name) or of the pattern file GroupOrFile (IsFile
// true). AltValue, when not empty, is tested against IP lines in place of
// Value. SubstringMode tests every line as a substring of Value (ASCII case
// folded unless CaseSensitive, whole words with WholeWord) and nothing else.
// The runtime's two-argument MatchGroupPattern (Value, "[group]") answers
// through this one once the unit has started.
bool MatchGroupPattern(std::string_view Value, std::string_view GroupOrFile, std::string_view AltValue, bool IsFile,
                       bool SubstringMode, bool CaseSensitive, bool WholeWord);

// The runtime's AddressListsIntersect with a fixed List1 (cut to 255
// characters) prepared once, for scans that test many lists against the
// same entries.
class TAliasListMatcher {
public:
    explicit TAliasListMatcher(std::string_view List1);
    bool Empty() const { return FEntries.empty(); }
    bool Intersects(std::string_view List2, bool AllowGroups, bool Substring) const;

private:
    std::vector<std::string> FEntries;
};

// Sets the local address of a new outgoing socket: the configured local
// address when set, else the first host-name entry unless that is exactly
// "127.0.0.1" (then the socket keeps its address).
void SetSocketBindAddress(TCustomWinSocket& Socket, std::string_view LocalAddressSetting);

// Drops every cached item (the cache's references). For shut-down.
void ClearPatternCache();

// Unit start-up (installs the runtime's group matching) and shut-down.
void InitPatternUnit();
void FiniPatternUnit();

} // namespace corvane
