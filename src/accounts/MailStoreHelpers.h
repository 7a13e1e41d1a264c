#pragma once
// The storage roots of the mail store and the small path helpers that test
// them: the mail folder of the settings, the archive folder (while archiving
// is on) and the external folders, each a root of the folder-size cache.
//
// The archive folder and the external folder table are process-wide values
// beside the settings record, set by the host and by tests. The folder-size
// cache writes the root ids it gives external folders back into the table.
// Every routine may run on any thread; the table is copied under a lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One external storage folder: Path with its trailing "\", Id its root id in
// the folder-size cache (0 until the cache gives it one).
struct TExternalDirEntry {
    std::string Path;
    int32_t Id = 0;
};
using TExternalDirArray = std::vector<TExternalDirEntry>;

// The archive root folder (with its trailing "\"); tested only while the
// settings' ArchiveEnabled is on.
void SetArchivePath(std::string_view Path);
std::string GetArchivePath();

// The external folder table, in table order.
void SetExternalDirs(const TExternalDirArray& Dirs);
TExternalDirArray GetExternalDirs();
// Sets the Id of the entry at Index when the table still has it.
void SetExternalDirId(size_t Index, int32_t Id);
// This thread's copies of the archive path and of the table, current at the
// call and copied again only after a change: for paths tested on every file
// change. Each stays valid until this thread calls the same routine again,
// so a loop over the table must not call it.
const std::string& ThreadArchivePath();
const TExternalDirArray& ThreadExternalDirs();

// True when Path lies below the mail folder (Path taken with one trailing
// "\" and no doubled backslashes), else below the archive folder while
// archiving is on, else below an external folder; prefixes compared without
// regard to case. An empty root matches nothing.
bool IsInStoragePath(std::string_view Path);
// One trailing "\" of Path dropped; Folder is the text up to and including
// the last "\", Name the rest; without a "\" Folder is empty.
void SplitPathAndName(std::string_view Path, std::string& Folder, std::string& Name);
// Size of an existing file and Missing 0; else 0 and 1. Always true.
bool GetFileSizeAndState(std::string_view FileName, int64_t& Size, int64_t& Missing);

} // namespace corvane
