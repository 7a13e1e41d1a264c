// Reading list texts from arbitrary bytes: the first byte picks the
// delimiter and quote character, the rest is read as delimited text and as
// plain text. Nothing may crash, and writing the lines and reading them back
// must give the same lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/AnsiStrings.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char delimiters[] = {',', ';', ' ', '\t', '|'};
    const char quotes[] = {'"', '\'', ','};
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    TAnsiStringList list;
    list.SetDelimiter(delimiters[data[0] % 5]);
    list.SetQuoteChar(quotes[(data[0] / 5) % 3]);
    list.SetDelimitedText(text);
    const bool plain = list.Delimiter() != list.QuoteChar() && static_cast<unsigned char>(list.Delimiter()) > 32;
    if (plain) {
        TAnsiStringList back;
        back.SetDelimiter(list.Delimiter());
        back.SetQuoteChar(list.QuoteChar());
        back.SetDelimitedText(list.DelimitedText());
        if (!back.Equals(list)) abort();
    }

    SetDefaultTextLineBreakStyle(data[0] & 0x80 ? tlbsLF : tlbsCRLF);
    list.SetTextStr(text);
    TAnsiStringList lines;
    lines.SetTextStr(list.Text());
    if (!lines.Equals(list)) abort();

    list.SetSorted(true);
    for (int32_t i = 1; i < list.Count(); ++i)
        if (list.CompareStrings(list[i - 1], list[i]) > 0) abort();
    return 0;
}
