// The export dispatcher from arbitrary bytes: the text before the first NUL
// is the format word, the rest the text. Every XML written parses whole, and
// the XML form of versit text converts back without failing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzXMLCheck.h"
#include "platform/SysUtils.h"
#include "versit/VersitExport.h"

using namespace corvane;
using fuzzing::CheckWellFormed;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view In(reinterpret_cast<const char*>(data), size);
    const size_t Nul = In.find('\0');
    if (Nul == std::string_view::npos) return 0;
    const std::string_view Format = In.substr(0, Nul), Text = In.substr(Nul + 1);
    std::string Out, Back;
    ExportVersitAs(Text, Format, Out);
    const std::string Name = LowerCase(Format.substr(0, Format.find(';')));
    if (Name.substr(0, 3) == "xml" || Name.substr(0, 3) == "eas" || Name.substr(0, 3) == "sif") CheckWellFormed(Out);
    ExportVersitAs(Text, "xml", Out);
    CheckWellFormed(Out);
    ExportVersitAs(Out, "", Back);
    ExportVersitAs(Text, "", Back);
    return 0;
}
