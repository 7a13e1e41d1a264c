#pragma once
// TStringData: the append-only chunk store under StringBuilder.
//
// Appended bytes go into a chain of blocks. A block is allocated once and
// never reallocated, so text already held is never moved or copied while
// appending; block sizes double (from 256 bytes up to 4 MB) so that the
// number of allocations stays logarithmic, and a long string appended as an
// rvalue is adopted as a block of its own without a copy. Data() joins the
// blocks in one allocation. Appends are amortised O(1) per byte.
// Not thread-safe: one thread at a time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TStringData {
public:
    TStringData() = default;
    TStringData(const TStringData&) = delete;
    TStringData& operator=(const TStringData&) = delete;

    // Appends Value (nothing for an empty one).
    void Append(std::string_view Value) {
        if (Value.size() <= FRoom && FCurrent) {
            FCurrent->append(Value.data(), Value.size());
            FRoom -= Value.size();
            FLength += static_cast<int64_t>(Value.size());
        } else {
            AppendSlow(Value);
        }
    }
    // Appends Value; a long one is kept as a block of its own, not copied.
    void Append(std::string&& Value);
    void Append(char Value) {
        if (FRoom != 0) {
            FCurrent->push_back(Value);
            --FRoom;
            ++FLength;
        } else {
            AppendSlow(std::string_view(&Value, 1));
        }
    }
    // Appends Count copies of Value.
    void Append(char Value, size_t Count);

    // Frees every block; the store is empty again.
    void Clear();
    // The whole text.
    std::string Data() const;
    // The whole text, leaving the store empty (a single block is handed over
    // without a copy).
    std::string TakeData();
    // Total number of bytes held.
    int64_t Length() const { return FLength; }
    // Size hint for the next block to allocate (capped at 16 MB).
    void Reserve(size_t Size);

private:
    void AppendSlow(std::string_view Value);
    // Makes a new current block able to hold at least MinSize bytes.
    void NewBlock(size_t MinSize);

    std::vector<std::string> FBlocks;  // capacity of each fixed at creation
    std::string* FCurrent = nullptr;   // FBlocks.back(), the block being filled
    size_t FRoom = 0;                  // free bytes of the current block
    int64_t FLength = 0;
    size_t FNextBlockSize = 256;
};

} // namespace corvane
