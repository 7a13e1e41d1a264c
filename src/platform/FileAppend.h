#pragma once
// Appending to a file whose size the caller knows.
#include <cstdint>
#include <string_view>

namespace corvane {

// Appends Data to the existing file Name, which must still be Size bytes
// long, and flushes it; the file is never created and a link is not
// followed, nor is a file that has another name as well. True once Data is
// on the disk. On failure (missing, another size, more than one name, a
// short write, a failed flush; the last error says why) the file is cut
// back to Size; only a crash can leave part of Data at its end.
bool AppendToFileFlushed(std::string_view Name, std::string_view Data, int64_t Size, bool UTF8);

}  // namespace corvane
