/*
 * Fills a chain of string blocks front to back and joins them only when one flat string is asked
 * for. Single bytes wait in the pending buffer, so whatever adds to the blocks directly flushes
 * that buffer first, or the text would come out in the wrong order. When a block is left behind,
 * its size goes into FDoneLength. FCurrentBlock points at the last block and must be set again
 * whenever FMoreBlocks grows or is emptied.
 */
#include "lib/StringData.h"

#include <algorithm>

namespace corvane {

namespace {
constexpr size_t FirstBlockSize = 256;
constexpr size_t MaxBlockSize = size_t(4) << 20;
constexpr size_t MaxReserve = size_t(16) << 20;
// Rvalue strings at least this long are adopted instead of copied.
constexpr size_t AdoptSize = 1024;
} // namespace

void TStringData::NewBlock(size_t MinSize) {
    // With FNextBlockSize at 256, a request for 10 bytes reserves 256 and one for 1000 reserves
    // 1000; either way the next size becomes 512.
    const size_t size = std::max(MinSize, FNextBlockSize);
    FNextBlockSize = std::min(FNextBlockSize * 2, MaxBlockSize);
    if (FCurrentBlock == &FFirstBlock && FFirstBlock.empty()) {
        // Nothing held yet: the first block itself gets the room.
        FFirstBlock.reserve(size);
        return;
    }
    FDoneLength += static_cast<int64_t>(FCurrentBlock->size());
    FMoreBlocks.emplace_back();
    FCurrentBlock = &FMoreBlocks.back();
    FCurrentBlock->reserve(size);
}

void TStringData::FlushPending() {
    const uint32_t n = FPendingLength;
    FPendingLength = 0;
    AppendToBlock(std::string_view(FPending, n));
}

void TStringData::AppendSlow(std::string_view Value) {
    if (Value.empty()) return;
    std::string& block = *FCurrentBlock;
    // The old block is topped up first: with 6 bytes of room and 10 to add, 6 go here and 4 open
    // the next block.
    const size_t take = std::min(block.capacity() - block.size(), Value.size());
    if (take != 0) {
        block.append(Value.data(), take);
        Value.remove_prefix(take);
    }
    NewBlock(Value.size());
    // FCurrentBlock is read again because NewBlock has switched blocks; the reference above names
    // the old one and may dangle once the vector has grown.
    FCurrentBlock->append(Value.data(), Value.size());
}

void TStringData::Append(std::string&& Value) {
    if (FPendingLength != 0) FlushPending();
    if (Value.size() < AdoptSize) {
        Append(std::string_view(Value));
        return;
    }
    if (FCurrentBlock == &FFirstBlock && FFirstBlock.empty()) {
        FFirstBlock = std::move(Value);
        return;
    }
    FDoneLength += static_cast<int64_t>(FCurrentBlock->size());
    FMoreBlocks.push_back(std::move(Value));
    FCurrentBlock = &FMoreBlocks.back();
}

void TStringData::Append(char Value, size_t Count) {
    if (FPendingLength != 0) FlushPending();
    while (Count != 0) {
        std::string* block = FCurrentBlock;
        if (block->size() == block->capacity()) {
            NewBlock(Count);
            block = FCurrentBlock;
        }
        const size_t take = std::min(block->capacity() - block->size(), Count);
        block->append(take, Value);
        Count -= take;
    }
}

void TStringData::Clear() {
    // Swapping with an empty string gives the memory back, which clear() would normally keep.
    std::string().swap(FFirstBlock);
    std::vector<std::string>().swap(FMoreBlocks);
    FCurrentBlock = &FFirstBlock;
    FDoneLength = 0;
    FNextBlockSize = FirstBlockSize;
    FPendingLength = 0;
}

std::string TStringData::Data() const {
    std::string result;
    result.reserve(static_cast<size_t>(Length()));
    result += FFirstBlock;
    for (const auto& block : FMoreBlocks) result += block;
    result.append(FPending, FPendingLength);
    return result;
}

std::string& TStringData::Flat() {
    if (FPendingLength != 0) FlushPending();
    if (!FMoreBlocks.empty()) {
        // Length() must be read while the later blocks still exist; the single reservation then
        // covers all the joins below.
        FFirstBlock.reserve(static_cast<size_t>(Length()));
        for (const auto& block : FMoreBlocks) FFirstBlock += block;
        std::vector<std::string>().swap(FMoreBlocks);
        FCurrentBlock = &FFirstBlock;
        FDoneLength = 0;
    }
    return FFirstBlock;
}

void TStringData::Reserve(size_t Size) {
    if (FPendingLength != 0) FlushPending();
    Size = std::min(Size, MaxReserve);
    if (FCurrentBlock == &FFirstBlock && FFirstBlock.empty())
        FFirstBlock.reserve(Size);
    else
        FNextBlockSize = std::max(FNextBlockSize, Size);
}

} // namespace corvane
