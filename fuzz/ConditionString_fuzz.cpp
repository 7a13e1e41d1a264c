// Evaluates arbitrary bytes as a condition string: any text, however deeply
// nested, gives an answer without a crash, and the answer does not depend on
// bytes after a ")" that closes the outermost level.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/ServerHelpers.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string_view text(reinterpret_cast<const char*>(Data), Size);
    const bool value = EvaluateConditionString(text);
    // A ")" at depth 0 ends the evaluation: what follows cannot matter.
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        if (text[i] == ')' && --depth < 0) {
            if (i > 0 && EvaluateConditionString(text.substr(0, i + 1)) != value) std::abort();
            break;
        }
    }
    return 0;
}
