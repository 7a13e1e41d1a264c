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

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsDNSpecial(char c) {
    switch (c) {
    case '\\': case ',': case '=': case '+': case ';': case '"': case '<': case '>':
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string EscapeDNValue(std::string_view Value) {
    // RFC 4514: besides "\", "," and "=" the characters that would change
    // the RDN's structure ("+" joins a second value, ";" separates RDNs in
    // older readers, quotes and angle brackets) and a leading "#" or blank
    // or a trailing blank, which a reader would take for a BER value or drop.
    std::string Result;
    Result.reserve(Value.size() + 4);
    for (size_t i = 0; i < Value.size(); ++i) {
        const char c = Value[i];
        if (c == '\0') {
            Result += "\\00";
            continue;
        }
        if (IsDNSpecial(c) || (i == 0 && (c == '#' || c == ' ')) || (i + 1 == Value.size() && c == ' '))
            Result += '\\';
        Result += c;
    }
    return Result;
}

std::string UnescapeDNValue(std::string_view Value) {
    std::string Result;
    Result.reserve(Value.size());
    for (size_t i = 0; i < Value.size(); ++i) {
        if (Value[i] == '\\' && i + 1 < Value.size()) {
            const int Hi = HexDigit(Value[i + 1]);
            const int Lo = i + 2 < Value.size() ? HexDigit(Value[i + 2]) : -1;
            if (Hi >= 0 && Lo >= 0) {
                Result += static_cast<char>(Hi * 16 + Lo);
                i += 2;
                continue;
            }
            const char Next = Value[i + 1];
            if (IsDNSpecial(Next) || Next == '#' || Next == ' ') {
                Result += Next;
                ++i;
                continue;
            }
        }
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
        // A comma (or a "+" that starts the RDN's next value) ends the value
        // unless an odd run of backslashes escapes it.
        if ((DN[End] == ',' || DN[End] == '+') && Backslashes % 2 == 0) break;
        Backslashes = DN[End] == '\\' ? Backslashes + 1 : 0;
    }
    return UnescapeDNValue(DN.substr(From, End - From));
}

}  // namespace corvane
