#include "lib/LDAPNames.h"

namespace corvane {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

size_t FindNoCase(std::string_view Text, std::string_view Part) {
    if (Part.size() > Text.size()) return std::string_view::npos;
    for (size_t i = 0; i + Part.size() <= Text.size(); ++i) {
        size_t k = 0;
        while (k < Part.size() && LowerAscii(Text[i + k]) == LowerAscii(Part[k])) ++k;
        if (k == Part.size()) return i;
    }
    return std::string_view::npos;
}

}  // namespace

std::string EscapeDNValue(std::string_view Value) {
    std::string Result;
    Result.reserve(Value.size() + 4);
    for (char c : Value) {
        if (c == '\\' || c == ',' || c == '=') Result += '\\';
        Result += c;
    }
    return Result;
}

std::string UnescapeDNValue(std::string_view Value) {
    std::string Result;
    Result.reserve(Value.size());
    for (size_t i = 0; i < Value.size(); ++i) {
        if (Value[i] == '\\' && i + 1 < Value.size() &&
            (Value[i + 1] == '\\' || Value[i + 1] == ',' || Value[i + 1] == '='))
            ++i;
        Result += Value[i];
    }
    return Result;
}

std::string GetDNAttributeValue(std::string_view DN, std::string_view Name) {
    std::string Key(Name);
    Key += '=';
    const size_t At = FindNoCase(DN, Key);
    if (At == std::string_view::npos) return {};
    const size_t From = At + Key.size();
    size_t End = From;
    size_t Backslashes = 0;
    for (; End < DN.size(); ++End) {
        // A comma ends the value unless an odd run of backslashes escapes it.
        if (DN[End] == ',' && Backslashes % 2 == 0) break;
        Backslashes = DN[End] == '\\' ? Backslashes + 1 : 0;
    }
    return UnescapeDNValue(DN.substr(From, End - From));
}

}  // namespace corvane
