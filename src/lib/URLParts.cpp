/*
 * Reads and edits URL and query text by searching the raw string, with no parsed form in between.
 * Reading and writing a parameter share one search that marks where the pair and its value begin
 * and end; only then does the mode choose between decoding that slice and splicing around it. The
 * other routines stand alone, and the overloads returning a string forward to those that fill
 * Result.
 */
#include "lib/URLParts.h"

#include <unordered_set>
#include <vector>

#include "lib/StringUnit.h"
#include "lib/URLCoding.h"
#include "platform/SysUtils.h"

namespace corvane {

void QueryParameter(std::string_view Name, std::string_view List, char Separator, bool SetMode,
                    std::string_view NewValue, bool IgnoreCase, bool* Found, std::string& Result) {
    // Result is emptied before the inputs are read, so Name, List and NewValue must not be views
    // of it.
    Result.clear();
    if (Found) *Found = false;
    if (List.empty() && NewValue.empty()) return;
    // The separator is part of the search key, so "id" is not found inside "&uid=5". In
    // "x=1&id=7&y=2" the key "&id=" is at 1-based position 4, giving pairStart 3, valueStart 7 and
    // valueEnd 8.
    std::string key(1, Separator);
    key.append(Name);
    key += '=';
    // Start of the pair (its separator or the list's start) and of its value.
    size_t pairStart = std::string_view::npos, valueStart = 0;
    const int32_t at = IgnoreCase ? PosNoCase(key, List) : SearchString(key, List);
    if (at > 0) {
        pairStart = static_cast<size_t>(at - 1);
        valueStart = pairStart + key.size();
    } else if (List.size() >= key.size() - 1 && SameText(List.substr(0, key.size() - 1), std::string_view(key).substr(1))) {
        pairStart = 0;
        valueStart = key.size() - 1;
    }
    const bool present = pairStart != std::string_view::npos;
    if (Found) *Found = present;
    size_t valueEnd = present ? List.find(Separator, valueStart) : 0;
    if (valueEnd == std::string_view::npos) valueEnd = List.size();
    if (!SetMode) {
        if (present) URLDecode(List.substr(valueStart, valueEnd - valueStart), false, Result);
        return;
    }
    const std::string encoded = URLEncodeStrict(NewValue);
    if (present) {
        if (NewValue.empty()) {
            // A pair after a separator goes with that separator; one at the
            // start leaves the separator that followed it.
            Result.assign(List.substr(0, pairStart));
            Result.append(List.substr(valueEnd));
        } else {
            Result.assign(List.substr(0, valueStart));
            Result += encoded;
            Result.append(List.substr(valueEnd));
        }
        return;
    }
    Result.assign(List);
    // A list ending in a separator keeps that form: "x=1&" becomes "x=1&id=7&", while "x=1"
    // becomes "x=1&id=7".
    if (!List.empty() && List.back() != Separator) Result += Separator;
    Result.append(Name);
    Result += '=';
    Result += encoded;
    if (!List.empty() && List.back() == Separator) Result += Separator;
}

std::string QueryParameter(std::string_view Name, std::string_view List, char Separator) {
    std::string r;
    QueryParameter(Name, List, Separator, false, {}, true, nullptr, r);
    return r;
}

void RemoveDuplicateParams(std::string_view List, std::string& Result) {
    Result.clear();
    std::vector<std::string_view> items;
    size_t start = 0;
    while (start <= List.size()) {
        size_t amp = List.find('&', start);
        if (amp == std::string_view::npos) amp = List.size();
        if (amp > start) items.push_back(List.substr(start, amp - start));
        start = amp + 1;
    }
    std::unordered_set<std::string_view> seen;
    // Walking backwards makes the first sighting of a name its last pair: "a=1&b=2&a=3" gives
    // "a=3&b=2". Names are views into List, compared byte for byte; an item without "=" is its own
    // name.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const std::string_view name = it->substr(0, it->find('='));
        if (!seen.insert(name).second) continue;
        if (!Result.empty()) Result += '&';
        Result.append(*it);
    }
}

void ResolveURLDotSegments(std::string_view URL, std::string& Result) {
    Result.assign(URL);
    for (;;) {
        size_t at = Result.find("../");
        const size_t back = Result.find("..\\");
        // npos is the largest size_t, so taking the smaller position works even when one form is
        // missing.
        if (back < at) at = back;
        if (at == std::string::npos) return;
        Result.erase(at, 3);
        const std::string_view before(Result.data(), at);
        const size_t slashes = static_cast<size_t>(CountChar(before, '/'));
        if (slashes <= 1) continue;
        if (slashes == 2) {
            // "/a/../b": "/" and what follows the dots.
            Result = "/" + Result.substr(at);
            continue;
        }
        // Remove the segment before the dots ("a/" of "/x/a/../b").
        const size_t last = before.rfind('/', before.size() - 1);
        if (last == std::string::npos || last == 0) continue;
        const size_t previous = before.rfind('/', last - 1);
        if (previous == std::string::npos) continue;
        if (last + 1 == before.size()) {
            // For "/x/a/../b", at is 5, last 4 and previous 2, so two bytes from index 3 go,
            // leaving "/x/b".
            Result.erase(previous + 1, at - previous - 1);
        } else {
            // The dots did not follow a "/" ("x/a../b"): cut back to the last "/".
            Result.erase(last + 1, at - last - 1);
        }
    }
}

void ExtractURLHost(std::string_view URL, std::string& Result) {
    const size_t scheme = URL.find("://");
    if (scheme != std::string_view::npos) URL.remove_prefix(scheme + 3);
    // Without a further "/" the find gives npos and the whole rest is taken; a port stays in the
    // result.
    Result.assign(URL.substr(0, URL.find('/')));
}

std::string ExtractURLHost(std::string_view URL) {
    std::string r;
    ExtractURLHost(URL, r);
    return r;
}

} // namespace corvane
