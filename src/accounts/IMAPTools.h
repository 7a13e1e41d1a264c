#pragma once
// The small IMAP folder tests that the folder-size cache and the login
// policy call: does a folder exist as an IMAP folder, and is it a wrapper
// folder (one that holds wrapper.dat and only other folders).
//
// Both look through the unit's small-files cache when the host installs one,
// else at the disk. Any thread may call them.
#include <cstdint>
#include <string_view>

namespace corvane {

class TDirectoryNode;
class TSmallFilesCache;

// The small-files cache these tests read through; nullptr (the default):
// the disk.
void SetIMAPToolsFilesCache(TSmallFilesCache* Cache);

// True when the cache knows the folder's imapindex.dat or acl.dat, else when
// the folder exists on disk.
bool IMAPFolderExists(std::string_view Path);
// A node whose flags know the answer gives it; otherwise wrapper.dat in the
// folder decides, and with a node the answer is recorded in the folder-size
// cache and in the node's flags.
bool IsWrapperFolder(std::string_view Path, TDirectoryNode* Node);
// The same with known flags; records nothing.
bool IsWrapperFolderByFlags(std::string_view Path, int32_t Flags);

} // namespace corvane
