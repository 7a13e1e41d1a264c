// Notes XML, "File" XML and root sniffing from arbitrary bytes: the first
// two bytes choose the dialect and the option mask. The vNote written reads
// back and every XML written back parses whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/XMLUnit.h"
#include "versit/VersitConvertNotes.h"

using namespace corvane;

namespace {

void CheckComplete(const std::string& XML) {
    TXMLObject Doc;
    Doc.ParseXML(XML);
    if (!Doc.Complete()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool IsEAS = (data[0] & 1) != 0;
    const int32_t Options = static_cast<int32_t>(data[1]) << ((data[0] >> 1) & 7);
    const std::string_view XML(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::string Text;
    NotesXMLToVNote(XML, IsEAS, Options, Text);
    TvNote Note;
    if (!Text.empty() && !Note.SetVersit(Text)) abort();
    for (bool Dialect : {true, false}) {
        std::string Out;
        VNoteToNotesXML(Note, Dialect, Options, Out);
        CheckComplete(Out);
    }
    auto File = FileNoteXMLToVersit(XML);
    std::string Out;
    VersitToFileNoteXML(*File, Options, Out);
    CheckComplete(Out);
    std::string Copy(XML), Root;
    DetectXMLRootFormat(Copy, Root, (data[0] & 2) != 0);
    if (Copy.size() > XML.size()) abort();
    return 0;
}
