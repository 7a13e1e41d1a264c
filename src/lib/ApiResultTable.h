#pragma once
// Reading and editing the API's result tables: a header line of field names,
// each followed by "&", then one line per record of percent-encoded values,
// each followed by "&"; lines end in CR LF (LF alone reads the same).
// Field names match without regard to ASCII case. Pure functions; any thread.
#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

struct THeaderIndex {
    std::string FieldName;  // ASCII lower case
    int32_t Column = 0;     // position, counted from 0
};
using THeaderIndexList = std::vector<THeaderIndex>;

// Header := the index of the first line of Text. An empty name (two "&" in a
// row, or a leading "&") ends the index there.
void BuildHeaderIndexList(const std::string& Text, THeaderIndexList& Header);
// BuildHeaderIndexList; unless KeepHeaderLine, the first line is dropped
// (DropFirstLine with EnsureLineEnd). True when Header is not empty.
bool ParseResultHeader(std::string& Text, THeaderIndexList& Header, bool KeepHeaderLine = false);
// Deletes up to and including the first LF (all of Text without one); with
// EnsureLineEnd a non-empty rest that does not end in LF gets CR LF.
void DropFirstLine(std::string& Text, bool EnsureLineEnd = true);
// The decoded value ("+" read as a blank) of field Name in one record line;
// empty when the header lacks the field or the line the token.
std::string GetResultField(const std::string& Line, const std::string& Name, const THeaderIndexList& Header);
// Rebuilds Line with one token per header entry, field Name set to the
// encoded Value; True when the header has that field (Line is rebuilt either way).
bool SetResultField(std::string& Line, const std::string& Name, const std::string& Value,
                    const THeaderIndexList& Header);
// Replaces token N (0-based) of Line by the encoded Value; a token past the
// end is added after the last "&", followed by one more "&".
void ReplaceResultToken(std::string& Line, int32_t N, const std::string& Value);

} // namespace corvane
