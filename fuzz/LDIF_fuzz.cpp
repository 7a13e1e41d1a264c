// LDIF text from arbitrary bytes becomes cards; each card's LDIF reads back
// to a card that writes the same attribute lines (the separator-joined
// "labeledURI" and address values aside, which split their parts again),
// values compared as text read as UTF-8 or else Windows-1252.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "lib/Base64.h"
#include "platform/CodePage.h"
#include "versit/VersitCard.h"
#include "versit/VersitLDIF.h"

using namespace corvane;

namespace {

std::string PlainLines(const std::string& LDIF) {
    std::string Out;
    size_t P = 0;
    while (P < LDIF.size()) {
        size_t E = LDIF.find("\r\n", P);
        if (E == std::string::npos) abort();  // every line ends with CR LF
        std::string_view Line(LDIF.data() + P, E - P);
        if (Line.substr(0, 11) != "labeledURI:" && Line.find("ostalAddress:") == std::string_view::npos) {
            // Compared as the text a reader takes: bytes that are not UTF-8
            // are read as Windows-1252.
            const size_t Colon = Line.find(':');
            if (Colon == std::string_view::npos || Line.size() < Colon + 2) abort();
            const bool Encoded = Line[Colon + 1] == ':';
            std::string Value(Line.substr(std::min(Line.size(), Colon + (Encoded ? 3 : 2))));
            if (Encoded) Value = Base64Decode(Value);
            if (!IsValidUtf8(Value)) Value = AnsiToUtf8(Value);
            Out.append(Line.substr(0, Colon));
            Out += '\t';
            Out += Value;
            Out += '\n';
        }
        P = E + 2;
    }
    return Out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view Text(reinterpret_cast<const char*>(data), size);
    std::string Cards;
    LDIFTextToVCard(Text, nullptr, Cards);
    size_t P = 0;
    while ((P = Cards.find("BEGIN:VCARD", P)) != std::string::npos) {
        const size_t E = Cards.find("END:VCARD\r\n", P);
        if (E == std::string::npos) abort();
        TvCard Card;
        if (!Card.SetVersit(Cards.substr(P, E + 11 - P))) abort();
        P = E;
        std::string First, Second, Ignored;
        VCardToLDIF(Card, First);
        std::unique_ptr<TvCard> Back;
        ConvertLDIFEntryToVCard(First, nullptr, &Back, Ignored, false);
        if (!Back) {
            if (!First.empty()) abort();
            continue;
        }
        VCardToLDIF(*Back, Second);
        if (PlainLines(First) != PlainLines(Second)) abort();
    }
    return 0;
}
