#pragma once
// The small run-time routines the code takes from the platform: trimming,
// ASCII case, the root object of lists and collections.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Root of the objects that lists, collections and trees hold by pointer.
// Containers do not own them unless an operation says so by name.
class TObject {
public:
    virtual ~TObject() = default;
};

// Removes every byte of value 32 or less at both ends / the start / the end.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

// ASCII-only case mapping ("a".."z" <-> "A".."Z"); other bytes unchanged.
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
// ASCII case-insensitive comparison: negative, 0 or positive.
int32_t CompareText(std::string_view a, std::string_view b);
bool SameText(std::string_view a, std::string_view b);
// Byte-wise comparison: negative, 0 or positive.
int32_t CompareStr(std::string_view a, std::string_view b);
// The offset of the last byte of Text equal to Byte, npos when there is
// none: rfind, but a word at a time, for walks from the end of a large text.
size_t FindLastByte(std::string_view Text, char Byte);
// The offset of the first LF of Text that no CR comes just before (an LF at
// offset 0 counts), npos when there is none: whether every line of a large
// text ends in CR LF, 32 bytes at a time where the processor has AVX2.
size_t FindBareLineFeed(std::string_view Text);
// Makes FindBareLineFeed take its 16-byte road even where AVX2 is there,
// so that tests check both; false restores the choice by the processor.
void UseNarrowByteScansForTesting(bool Narrow);

// The value of the process environment variable Name, as the OS holds it
// (OS path form, UTF-8); empty when it is unset. Thread-safe as long as
// nothing changes the environment meanwhile.
std::string GetEnvironmentVariable(std::string_view Name);
// Every "name=value" entry of the process environment, in the OS's order.
// Thread-safe under the same condition.
std::vector<std::string> GetEnvironmentStrings();

// Fresh memory for a large block that is about to be filled: the pages are
// made present at once (one system call rather than a fault per page) and a
// size of whole 2 MB units is aligned to them and offered huge pages.
// nullptr when the system refuses. Released by FreeMemoryPages with the
// same size, from any thread; a few freed 2 MB ranges are kept for reuse,
// their contents given up (the system reclaims them when short of memory).
// Fresh memory reads as zeros, reused memory as anything.
void* AllocMemoryPages(size_t bytes);
void FreeMemoryPages(void* p, size_t bytes) noexcept;

} // namespace corvane
