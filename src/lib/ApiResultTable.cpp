/*
 * Reads fields out of "&"-separated result tables and edits single record lines.
 * BuildHeaderIndexList turns the first line into name and column pairs; GetResultField and
 * SetResultField use that index to find tokens in a record, while ReplaceResultToken goes by token
 * number alone. Names are lower-cased on both sides before they are compared, and values are
 * decoded on reading and encoded on writing.
 */
#include "lib/ApiResultTable.h"

#include "lib/StringUnit.h"
#include "lib/URLCoding.h"
#include "platform/SysUtils.h"

namespace corvane {

void BuildHeaderIndexList(const std::string& Text, THeaderIndexList& Header) {
    Header.clear();
    // One pass over the line: each name is the trimmed text before its "&"
    // (the last one needs none).
    const std::string line = GetToken(Text, 0, '\n');
    std::string_view rest = line;
    for (;;) {
        const size_t amp = rest.find('&');
        const std::string_view name = TrimView(rest.substr(0, amp));
        if (name.empty()) break;
        // The list size serves as the column number because an empty name stops the loop, so no
        // column is passed over: "ID&Name&" gives id 0 and name 1.
        Header.push_back({LowerCase(name), static_cast<int32_t>(Header.size())});
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
}

bool ParseResultHeader(std::string& Text, THeaderIndexList& Header, bool KeepHeaderLine) {
    BuildHeaderIndexList(Text, Header);
    // Must follow the indexing, since it deletes the line the index is built from.
    if (!KeepHeaderLine) DropFirstLine(Text, true);
    return !Header.empty();
}

void DropFirstLine(std::string& Text, bool EnsureLineEnd) {
    auto lf = Text.find('\n');
    Text.erase(0, lf == std::string::npos ? Text.size() : lf + 1);
    if (EnsureLineEnd && !Text.empty() && Text.back() != '\n') Text += "\r\n";
}

std::string GetResultField(const std::string& Line, const std::string& Name, const THeaderIndexList& Header) {
    std::string key = LowerCase(Name);
    for (const auto& h : Header)
        if (h.FieldName == key) return URLDecode(GetToken(Line, h.Column, '&'), false);
    return std::string();
}

bool SetResultField(std::string& Line, const std::string& Name, const std::string& Value,
                    const THeaderIndexList& Header) {
    std::string key = LowerCase(Name);
    std::string out;
    bool found = false;
    for (const auto& h : Header) {
        if (h.FieldName == key) {
            out += URLEncode(Value, false);
            found = true;
        } else {
            // Copied still encoded; a second encoding would change its "%" sequences.
            out += GetToken(Line, h.Column, '&');
        }
        out += '&';
    }
    Line = std::move(out);
    return found;
}

void ReplaceResultToken(std::string& Line, int32_t N, const std::string& Value) {
    int32_t start = N == 0 ? 0 : NthCharPos('&', Line, N - 1);
    // Positions count from 1: for N = 1 in "a&b&c&", start is 2 and end is 4, so "a&" stays and
    // copying resumes at the "&" after "b".
    int32_t end = NthCharPos('&', Line, N);
    // Bytes 1..start stay, then the value, then the bytes from end on; a line
    // without any "&" is one token and is replaced whole.
    std::string out = Line.substr(0, static_cast<size_t>(start));
    out += URLEncode(Value, false);
    if (end > 0) out += Line.substr(static_cast<size_t>(end - 1));
    Line = std::move(out);
}

} // namespace corvane
