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
    const size_t size = std::max(MinSize, FNextBlockSize);
    FNextBlockSize = std::min(std::max(FNextBlockSize, FirstBlockSize) * 2, MaxBlockSize);
    FBlocks.emplace_back();
    FCurrent = &FBlocks.back();
    FCurrent->reserve(size);
    FRoom = FCurrent->capacity();
}

void TStringData::AppendSlow(std::string_view Value) {
    if (Value.empty()) return;
    FLength += static_cast<int64_t>(Value.size());
    const size_t take = std::min(FRoom, Value.size());
    if (take != 0) {
        FCurrent->append(Value.data(), take);
        Value.remove_prefix(take);
    }
    NewBlock(Value.size());
    FCurrent->append(Value.data(), Value.size());
    FRoom = FCurrent->capacity() - FCurrent->size();
}

void TStringData::Append(std::string&& Value) {
    if (Value.size() < AdoptSize) {
        Append(std::string_view(Value));
        return;
    }
    FLength += static_cast<int64_t>(Value.size());
    FBlocks.push_back(std::move(Value));
    FCurrent = &FBlocks.back();
    FRoom = FCurrent->capacity() - FCurrent->size();
}

void TStringData::Append(char Value, size_t Count) {
    while (Count != 0) {
        if (FRoom == 0) NewBlock(Count);
        const size_t take = std::min(FRoom, Count);
        FCurrent->append(take, Value);
        FRoom -= take;
        FLength += static_cast<int64_t>(take);
        Count -= take;
    }
}

void TStringData::Clear() {
    std::vector<std::string>().swap(FBlocks);
    FCurrent = nullptr;
    FRoom = 0;
    FLength = 0;
    FNextBlockSize = FirstBlockSize;
}

std::string TStringData::Data() const {
    std::string result;
    result.reserve(static_cast<size_t>(FLength));
    for (const auto& block : FBlocks) result += block;
    return result;
}

std::string TStringData::TakeData() {
    std::string result = FBlocks.size() == 1 ? std::move(FBlocks.front()) : Data();
    Clear();
    return result;
}

void TStringData::Reserve(size_t Size) {
    FNextBlockSize = std::max(FNextBlockSize, std::min(Size, MaxReserve));
}

} // namespace corvane
