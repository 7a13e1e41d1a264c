#pragma once
// Counting and failing this layer's file-system calls, for tests that make
// an operation fail at its Nth call (or at the calls on some paths) with the
// error a real failure gives (EIO, ENOSPC, EACCES), then check what the
// operation left behind.
//
// The calls counted are those that carry out an operation: open and
// create, read, write, flush, rename, move and link, delete, make folder,
// the first and next entries of a listing, and taking a lock file; the
// clean-up a failed operation does (removing its temporary file) is not
// counted and never fails here, and neither are the reads and writes of a
// TFileStream (FileStream.h; its open and flush are). Off by default: a call then tests one
// relaxed atomic and nothing more. The plan is process-wide; its setters
// may be called from any thread, and a test that sets one ends it with
// StopFileFaults (or a TFileFaultScope).
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class TFileCall : uint8_t { Open, Read, Write, Flush, Rename, Delete, MakeFolder, Find, Lock };

// Counting from 0 on, nothing failing yet.
void StartFileCallCount();
// The calls counted since StartFileCallCount (also while failing).
uint64_t FileCallCount();
// The path each counted call carried, in the order of the calls (empty for
// a call that carries none): which call number N names.
std::vector<std::string> FileCallPaths();
// The Nth counted call from the start of the count (1 for the first) fails
// with Errno; 0 fails none.
void FailFileCallAt(uint64_t N, int Errno);
// Every counted call whose path (OS or inside form; the name alone for
// calls inside a folder already open) holds Pattern fails with Errno;
// empty fails none. Writes and text reads carry no path.
void FailFileCallsOnPath(std::string_view Pattern, int Errno);
// Off again: nothing counted, nothing failing.
void StopFileFaults();

// Counts and fails calls while it lives.
class TFileFaultScope {
public:
    TFileFaultScope() { StartFileCallCount(); }
    ~TFileFaultScope() { StopFileFaults(); }
    TFileFaultScope(const TFileFaultScope&) = delete;
    TFileFaultScope& operator=(const TFileFaultScope&) = delete;
};

namespace detail {
extern std::atomic<bool> FileFaultsOn;
int FileCallFault(TFileCall Kind, const char* OsPath);
} // namespace detail

// Called by the layer before each counted call: 0 to make the call, else the
// errno it fails with.
inline int FileCallCheck(TFileCall Kind, const char* OsPath) {
    if (!detail::FileFaultsOn.load(std::memory_order_relaxed)) return 0;
    return detail::FileCallFault(Kind, OsPath);
}

} // namespace corvane
