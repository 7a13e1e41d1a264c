// A remote member list ("remote-gal.vcf") of any bytes, read in HAB mode
// or not (the first byte's low bit): no HAB path of a card names a folder
// outside the GAL folder (no empty, "." or ".." component, no control byte
// or "/"), cleaning a path twice changes nothing, every card starts with
// "BEGIN:VCARD", and the person card built from a card's name holds that
// one address only, whatever the name holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "groupware/GWGlobalAddressList.h"
#include "platform/Collation.h"
#include "versit/VersitCard.h"

namespace {

using namespace corvane;

void CheckPath(const std::string& Path) {
    if (CleanHABPath(Path) != Path) std::abort();
    if (Path.empty()) return;
    size_t start = 0;
    while (start <= Path.size()) {
        size_t end = Path.find('\\', start);
        if (end == std::string::npos) end = Path.size();
        const std::string part = Path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") std::abort();
        for (char c : part)
            if (static_cast<unsigned char>(c) < 0x20 || c == '/' || c == 0x7F) std::abort();
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size == 0) return 0;
    const bool hab = Data[0] & 1;
    const std::string_view text(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    CheckPath(CleanHABPath(text));
    for (const TRemoteGALCard& c : SplitRemoteGAL(text, hab)) {
        if (!hab && !c.Path.empty()) std::abort();
        CheckPath(c.Path);
        if (AnsiUpperCase(c.Text).rfind("BEGIN:VCARD", 0) != 0) std::abort();
        TvCard card;
        if (!card.SetVersit(c.Text)) continue;
        TvCard person;
        person.SetVersit(BuildGALPersonVCard("member@example.com", card.FN, card.Name.FamilyName,
                                             card.Name.GivenName, ""));
        if (person.Email.size() != 1 || person.Email[0].Email != "member@example.com") std::abort();
    }
    return 0;
}
