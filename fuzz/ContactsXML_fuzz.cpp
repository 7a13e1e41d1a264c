// Contact XML from arbitrary bytes: the first bytes choose the dialect and
// the option mask, an optional existing card precedes a NUL byte, the rest is
// the XML. The vCard written reads back, and the XML the card gives in
// every form (vcard-temp included) is UTF-8 and parses whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzXMLCheck.h"
#include "versit/VersitConvertContacts.h"
#include "versit/VersitConvertXMPP.h"

using namespace corvane;
using fuzzing::CheckWellFormed;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool IsEAS = (data[0] & 1) != 0;
    const int32_t Options = static_cast<int32_t>(data[1]) | (static_cast<int32_t>(data[2]) << 8);
    std::string_view Rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    std::string_view CardText, XML = Rest;
    const size_t Nul = Rest.find('\0');
    if (Nul != std::string_view::npos) {
        CardText = Rest.substr(0, Nul);
        XML = Rest.substr(Nul + 1);
    }
    TvCard Card;
    if (!CardText.empty()) Card.SetVersit(std::string(CardText));
    std::string Text;
    ContactsXMLToVCard(XML, IsEAS, Options, Text, CardText.empty() ? nullptr : &Card);
    TvCard Back;
    if (!Text.empty() && !Back.SetVersit(Text)) abort();
    for (bool Wrap : {true, false}) {
        std::string Out;
        VCardToXMPPVCard(Back, Wrap, Out);
        CheckWellFormed(Out);
    }
    for (bool Dialect : {true, false}) {
        std::string Out;
        VCardToContactsXML(Back, Dialect, Options, Out);
        CheckWellFormed(Out);
        VCardToContactsXML(Card, Dialect, Options, Out);
        CheckWellFormed(Out);
    }
    return 0;
}
