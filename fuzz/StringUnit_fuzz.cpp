// Text helpers on arbitrary bytes: the input is split at its first NUL (or in
// half) into a needle and a text. Search results must point at real matches,
// split and join must give the text back, and nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/StringUnit.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const size_t cut = in.find('\0');
    const std::string sub = in.substr(0, cut == std::string::npos ? size / 2 : cut);
    const std::string text = in.substr(cut == std::string::npos ? size / 2 : cut + 1);
    const char sep = sub.empty() ? ',' : sub[0];

    for (const bool whole : {false, true}) {
        const int32_t f = SearchString(sub, text, 0, 0, whole, false);
        if (f > 0 && text.compare(static_cast<size_t>(f - 1), sub.size(), sub) != 0) abort();
        const int32_t b = SearchStringBack(sub, text, 0, 0, whole, false);
        if (b > 0 && text.compare(static_cast<size_t>(b - 1), sub.size(), sub) != 0) abort();
        if ((f > 0) != (b > 0) && !whole) abort();
        if (f > 0 && b < f) abort();
    }
    if (PosNoCase(sub, text) > 0 && PosNoCase(LowerCaseA(sub), LowerCaseA(text)) == 0) abort();

    TStringArray items;
    SplitToArray(text, sep, items);
    const bool endsWithSep = !text.empty() && text.back() == sep;
    if (JoinArray(items, std::string(1, sep), !endsWithSep) != text) abort();

    for (int32_t i = -1; i < 4; ++i) {
        GetToken(text, i, sep, (i & 1) != 0, false, false, static_cast<uint32_t>(i & 31));
        GetTokenCollapsed(text, i, sep);
    }
    const std::string replaced = ReplaceString(text, sub, "#", ReplaceAllFlag);
    // Leftmost matches are replaced, so no match survives unless "#" helps form one.
    if (!sub.empty() && sub.find('#') == std::string::npos && replaced.find(sub) != std::string::npos) abort();
    ReplaceString(text, sub, text, ReplaceAllFlag | ReplaceIgnoreCase);
    for (uint32_t k = 0; k < 8; ++k) StripComments(text, k);
    ListsIntersect(sub, text, sep);
    ContainsAnyListItem(sub, text, false, true, sep);
    QuoteCSVValue(text, sep);
    return 0;
}
