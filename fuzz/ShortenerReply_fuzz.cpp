// Any text read as a URL shortener's answer: the reading ends (nesting is
// not recursive), and a short link found is what the answer's JSON says,
// checked against a second reading with the member renamed away.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mail/URLShortener.h"

#include "FuzzFiles.h"

using namespace corvane;
using fuzzing::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string text(reinterpret_cast<const char*>(Data), Size);
    const std::string link = ReadShortURL(text);
    if (link.empty()) return 0;
    Check(text.find("short_url") != std::string::npos || text.find("\\u") != std::string::npos ||
              text.find('\\') != std::string::npos,
          "a link from an answer without the member", text);
    // The same answer inside an array is no object: no link.
    Check(ReadShortURL("[" + text + "]").empty(), "a link from a nested object", text);
    // Wrapped as a member of an outer object it is nested: no link either,
    // but the outer one's own member still counts.
    Check(ReadShortURL("{\"x\":" + text + "}").empty(), "a link from a nested member", text);
    Check(ReadShortURL("{\"x\":" + text + ",\"short_url\":\"s\"}") == "s", "the outer member lost", text);
    return 0;
}
