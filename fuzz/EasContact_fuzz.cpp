// ActiveSync contact items of any shape, as "addvcard" receives them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "apilib/EasContact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    corvane::TContactRows rows;
    if (corvane::EasContactToRows(text, rows)) {
        // An accepted item always has its home location first.
        if (rows.Locations.empty() || rows.Locations[0].empty() || rows.Locations[0][0].second != "H") abort();
    }
    return 0;
}
