// Result tables as a server might answer them, garbage included: reading
// never fails, and a field written by SetResultField reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/StringUnit.h"
#include "lib/ApiResultTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    corvane::THeaderIndexList header;
    corvane::ParseResultHeader(text, header, false);
    corvane::TStringArray lines;
    corvane::SplitToArray(text, '\n', lines, true);
    for (auto line : lines) {
        for (const auto& h : header) corvane::GetResultField(line, h.FieldName, header);
        if (header.empty()) continue;
        const std::string& name = header[line.size() % header.size()].FieldName;
        const std::string value = line.substr(0, line.size() / 2);
        if (!corvane::SetResultField(line, name, value, header)) abort();
        if (corvane::GetResultField(line, name, header) != value) abort();
        corvane::ReplaceResultToken(line, static_cast<int32_t>(size % 5), value);
    }
    return 0;
}
