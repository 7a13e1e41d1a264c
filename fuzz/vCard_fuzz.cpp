// Reads arbitrary bytes as a vCard and writes it; the written text read a
// second time must write the same text again, so a card that went through
// the system once does not change on every later import and export.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "versit/VersitCard.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string Text(reinterpret_cast<const char*>(Data), Size);
    TvCard First;
    First.SetVersit(Text);
    const std::string Once = First.GetVersit(true);
    TvCard Second;
    Second.SetVersit(Once);
    const std::string Twice = Second.GetVersit(true);
    if (Twice != Once) {
        std::fputs("first write:\n", stderr);
        std::fwrite(Once.data(), 1, Once.size(), stderr);
        std::fputs("\nsecond write:\n", stderr);
        std::fwrite(Twice.data(), 1, Twice.size(), stderr);
        std::abort();
    }
    return 0;
}
