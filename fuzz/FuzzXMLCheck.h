#pragma once
// What every XML a converter writes must be: UTF-8 that parses whole.
#include <cstdlib>
#include <string>

#include "lib/XMLUnit.h"
#include "platform/CodePage.h"

namespace corvane::fuzzing {

inline void CheckWellFormed(const std::string& XML) {
    if (XML.empty()) return;
    if (!IsValidUtf8(XML)) std::abort();
    TXMLObject Doc;
    Doc.ParseXML(XML);
    if (!Doc.Complete()) std::abort();
}

} // namespace corvane::fuzzing
