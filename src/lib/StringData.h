#pragma once
// TStringData: the append-only chunk store under StringBuilder.
//
// Appended bytes go into a chain of blocks. A block is allocated once and
// never reallocated while appending, so text already held is never moved or
// copied by an append; block sizes double (from 256 bytes up to 4 MB) so the
// number of allocations stays logarithmic, and a long string appended as an
// rvalue is adopted as a block of its own without a copy. Appends are
// amortised O(1) per byte.
//
// Single bytes are gathered in a small buffer and moved into the blocks 128
// bytes at a time. The first block is also the flat text: Flat() joins every
// later block into it (the one copy of the build) and returns it. A text
// that fits the first block (see Reserve) is never copied at all.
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
        if (Value.size() == 1) {
            Append(Value[0]);
            return;
        }
        if (FPendingLength != 0) FlushPending();
        AppendToBlock(Value);
    }
    // Appends Value; a long one is kept as a block of its own, not copied.
    void Append(std::string&& Value);
    void Append(char Value) {
        if (FPendingLength == sizeof(FPending)) FlushPending();
        FPending[FPendingLength++] = Value;
    }
    // Appends Count copies of Value.
    void Append(char Value, size_t Count);

    // Frees every block; the store is empty again.
    void Clear();
    // A copy of the whole text.
    std::string Data() const;
    // Joins the blocks into the first one and returns it: the whole text,
    // which the caller may edit in place. The reference is to the same
    // string object for the life of the store.
    std::string& Flat();
    // Total number of bytes held.
    int64_t Length() const {
        return FDoneLength + static_cast<int64_t>(FCurrentBlock->size() + FPendingLength);
    }
    // Size hint (capped at 16 MB): an empty store makes its first block
    // that large, otherwise the next block is at least that large.
    void Reserve(size_t Size);

private:
    void AppendToBlock(std::string_view Value) {
        std::string& block = *FCurrentBlock;
        if (Value.size() <= block.capacity() - block.size())
            block.append(Value.data(), Value.size());
        else
            AppendSlow(Value);
    }
    void AppendSlow(std::string_view Value);
    // Moves the gathered single bytes into the blocks.
    void FlushPending();
    // Makes a new current block able to hold at least MinSize bytes.
    void NewBlock(size_t MinSize);

    std::string FFirstBlock;                // first block; the flat text
    std::vector<std::string> FMoreBlocks;   // later blocks, in order
    std::string* FCurrentBlock = &FFirstBlock;  // the block being filled
    int64_t FDoneLength = 0;                // bytes in blocks before the current one
    size_t FNextBlockSize = 256;
    // Short appends are gathered here first.
    uint32_t FPendingLength = 0;
    char FPending[128];
};

} // namespace corvane
