// Reads arbitrary bytes with the content-line engine, the format, Embedded
// and SetPlain taken from the input, and walks what it read: lookups by
// every item's name, the nested components with a reader of their own, and
// a write. Any input must read without a crash in linear time.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/ObjectCollection.h"
#include "versit/VersitTypes.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1) return 0;
    const uint8_t Flags = Data[0];
    const std::string Text(reinterpret_cast<const char*>(Data + 1), Size - 1);
    TVersitParser P;
    P.Data.Format = (Flags & 1) ? vf7bit : vf8bit;
    if (Flags & 8) P.Data.DefaultFormatVersion = "3.0";
    const bool Embedded = Flags & 2;
    P.SetVersit(Text, Embedded, Flags & 4);
    for (size_t i = 0; i < P.Data.Items.size() && i < 64; ++i) {
        const std::string Name = GetBarePropertyName(P.Data.Items[i]);
        if (!P.FindItem(Name)) std::abort();  // every item is found by its bare name
        int32_t From = 0;
        P.FindItem(Name, &From);
        TObjectCollection List;
        P.FindItems(Name, List);
        if (List.Count() == 0) std::abort();
        GetStructuredComponent(P.Data.Items[i].Plain, 1, P.Data.Items[i]);
        if (Embedded && P.Data.Items[i].Value.starts_with("BEGIN")) {
            TVersitParser Nested;
            Nested.Data.Format = P.Data.Format;
            Nested.SetVersit(P.Data.Items[i].Value, true);
        }
    }
    TVersitParser Again;
    Again.Data.Format = P.Data.Format;
    Again.SetVersit(P.GetVersit(true), Embedded, false);
    return 0;
}
