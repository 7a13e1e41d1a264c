// The chunked body decoder on arbitrary bytes: fed whole and fed in pieces
// (sizes from the first byte) it must give the same body and the same end
// state, whatever the split.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/HTTPUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size == 0) return 0;
    const size_t step = 1 + Data[0] % 17;
    const std::string_view wire(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    corvane::THTTPBodyReader whole(true, -1), pieces(true, -1);
    std::string a, b;
    whole.Feed(wire, a);
    for (size_t p = 0; p < wire.size(); p += step) pieces.Feed(wire.substr(p, step), b);
    if (a != b || whole.Done() != pieces.Done() || whole.Complete() != pieces.Complete() ||
        whole.Failed() != pieces.Failed() || a.size() > wire.size())
        __builtin_trap();
    return 0;
}
