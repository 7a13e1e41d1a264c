// Any text read as the groupware service's free/busy XML: entries are only
// appended, and the booking found in the way of the new event (the first
// entry's id) is the one a plain walk over every pair finds.
#include <cstdint>
#include <string>
#include <vector>

#include "mail/ResourceBooking.h"
#include "versit/VersitValues.h"

#include "FuzzFiles.h"

using namespace corvane;
using fuzzing::Check;

namespace {

// Every entry i, then every entry j: the first overlapping pair of the new
// event and another booking, both with readable dates.
const TvFreeBusy* PlainWalk(const std::vector<TvFreeBusy>& List, const std::string& NewUID) {
    if (NewUID.empty()) return nullptr;
    for (size_t i = 0; i < List.size(); ++i)
        for (size_t j = 0; j < List.size(); ++j) {
            const TvFreeBusy &a = List[i], &b = List[j];
            if (i == j || a.Start_ == 0 || a.End_ == 0 || b.Start_ == 0 || b.End_ == 0) continue;
            if ((a.UID == NewUID) == (b.UID == NewUID)) continue;
            if ((b.Start_ >= a.Start_ && b.Start_ < a.End_) || (b.Start_ <= a.Start_ && b.End_ > a.Start_))
                return a.UID == NewUID ? &b : &a;
        }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string text(reinterpret_cast<const char*>(Data), Size);
    std::vector<TvFreeBusy> list(1);
    list[0].UID = "kept";
    const bool found = ParseFreeBusyXML(text, list);
    Check(list.size() >= 1 && list[0].UID == "kept", "an entry before the call changed", text);
    Check(found || list.size() == 1, "entries from XML without a free/busy element", text);
    list.erase(list.begin());
    if (list.empty()) return 0;
    const std::string uid = list[0].UID;
    Check(FindOverlappingBooking(list, uid) == PlainWalk(list, uid), "another booking found in the way", text);
    return 0;
}
