#pragma once
// IMAP access rights: the thirteen rights letters and their mask bits,
// rights texts, the access list of one mailbox (its acl.dat) with reader and
// writer, and the lookup of the rights an identity has on a folder.
//
// acl.dat is 8-bit text in the mailbox folder, one line per identity:
//   identity{,folder=rights}   (CR LF after each written line)
// The identity is an address, "anyone" or "[group@domain]" (every member of
// that group), always lower case; a reader also takes "display name <identity>"
// and ";" for ",". The folder is its key (path inside the mailbox, "\"
// separated, "." the top level, "*" every folder), URL-encoded; rights are
// letters in any order, "''" for none.
//
// No operation here takes a lock: callers that read or rewrite an acl.dat
// that others may use hold named lock 3. An access list is a plain value
// that its holder owns; no locking of its own.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class TSmallFilesCache;

// Right bits, in the order of AclRightLetters.
constexpr uint32_t aclLookup = 0x1;         // l
constexpr uint32_t aclRead = 0x2;           // r
constexpr uint32_t aclKeep = 0x4;           // s
constexpr uint32_t aclWrite = 0x8;          // w
constexpr uint32_t aclInsert = 0x10;        // i
constexpr uint32_t aclPost = 0x20;          // p
constexpr uint32_t aclCreate = 0x40;        // k
constexpr uint32_t aclDelete = 0x80;        // t
constexpr uint32_t aclExpunge = 0x100;      // e
constexpr uint32_t aclDeleteMailbox = 0x200;  // x
constexpr uint32_t aclAdminister = 0x400;   // a
constexpr uint32_t aclVCreate = 0x800;      // c (obsolete create)
constexpr uint32_t aclVDelete = 0x1000;     // d (obsolete delete)

// "lrswipktexacd": the letter of bit 0 first.
inline constexpr char AclRightLetters[14] = "lrswipktexacd";

// The small-files cache that acl.dat is read through; nullptr (the
// default): the disk. Saves go to the disk and make it forget the file.
void SetIMAPAclFilesCache(TSmallFilesCache* Cache);

// Exactly "''" gives 0; otherwise the bits of the letters, every other byte
// ignored.
uint32_t RightsTextToMask(std::string_view Text);
// The letters of the set bits in bit order, then "8" when Inherited.
std::string RightsMaskToText(uint32_t Mask, bool Inherited);
// Composite present: its missing parts appended; absent while both parts are
// there: the composite appended.
std::string AddImpliedRight(std::string_view Text, char Composite, char PartA, char PartB);
// d for e with t, then c for k with x.
std::string ApplyImpliedRights(std::string_view Text);
// The rights a groupware rights value grants on an IMAP folder: Write i p,
// Admin a, Delete t e, Modify w s, FolderLookup l, FolderRead r,
// FolderWrite k, FolderDelete x, 0x200 s, 0x400 p, 0x800 e.
uint32_t GroupwareRightsToAclMask(uint32_t GroupwareValue);

// Orders keys without regard to ASCII letter case.
struct TAclKeyLess {
    using is_transparent = void;
    bool operator()(std::string_view A, std::string_view B) const;
};
// Stored values are the rights mask + 1, so an identity without rights is
// still listed.
using TAclIdentities = std::map<std::string, uint32_t, TAclKeyLess>;
// Folder key -> identity -> stored value. A key keeps its first spelling.
struct TAccessList {
    std::map<std::string, TAclIdentities, TAclKeyLess> Entries;
};

// Stores Value under (FolderKey, Identity), replacing what was there; false
// for a null list.
bool AclPut(TAccessList* AccessList, std::string_view FolderKey, std::string_view Identity, uint32_t Value);
// The stored value; 0 when the folder or the identity is not listed.
uint32_t AclGet(const TAccessList& AccessList, std::string_view FolderKey, std::string_view Identity);
// The same entries with the two key levels swapped (identity outside).
TAccessList AclInvert(const TAccessList& AccessList);

// The access list of the file; empty when Path is empty or the file missing,
// empty or unreadable. *Unreadable (when given) is True for a file (or
// anything else of that name) that is there but could not be read whole: a
// caller about to rewrite the file must not take that list for its content.
// Never raises.
TAccessList LoadAclFile(std::string_view Path, bool* Unreadable = nullptr);
// LoadAclFile's list, shared: a file left unchanged for 2 s is parsed once
// and then answered while its stamp (device, inode, size, last-write and
// change times, read before the file) stays the same, so another process's
// rewrite is seen at the next call. Never null. *Unreadable (when given) as
// LoadAclFile sets it.
std::shared_ptr<const TAccessList> LoadAclFileShared(std::string_view Path, bool* Unreadable = nullptr);
// Replaces the 2 s (in 100 ns steps) and returns the margin it replaces.
uint64_t SetAclSettleMarginForTesting(uint64_t Margin);
// Writes the list (composites applied to every rights text) to a temporary
// file that replaces Path, so a failed or interrupted write leaves the old
// file whole; the small-files cache, when set, forgets the file. True when
// the file was stored.
bool SaveAclFile(const TAccessList& AccessList, std::string_view Path);

// The rights mask of Identity on Folder: the nearest listed folder on the
// path up from Folder (an empty Folder is "."; Inherited set when that is
// not Folder itself) gives the identity's own entry, else (unless
// ExactOnly) the first listed group that has Identity as member
// (MatchedGroup receives its bracketed name), else "anyone"; failing all,
// the "*" entries of the identity, then of "anyone". 0: no rights.
uint32_t GetFolderRights(const TAccessList& AccessList, std::string_view Folder, std::string_view Identity,
                         bool& Inherited, bool ExactOnly, std::string* MatchedGroup);

// "." gives Parent empty and Name "."; a path without "\" gives Parent "."
// and Name the path; otherwise the trimmed texts around the last "\".
// StripTrailing drops one trailing "\" first.
void SplitFolderPath(std::string_view Path, bool StripTrailing, std::string* Name, std::string& Parent);
// The identity of an acl.dat identity field: the bare address after the
// last "<" (or after the last blank when there is no "<", or the whole
// field), without one final "." and trimmed; DisplayName: the text before
// it, trimmed, double quotes removed. Not lower-cased.
void ParseAclIdentity(std::string_view Field, std::string& Identity, std::string& DisplayName);

} // namespace corvane
