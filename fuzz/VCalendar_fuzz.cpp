// Any bytes read as a calendar, in the format its VERSION selects, and
// the same bytes read once more as a vCalendar 1.0 body: what is written
// after a read, read and written again, is the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "versit/VersitUnit.h"

using namespace corvane;

namespace {

void CheckSame(bool Ok, const char* What, const std::string& A, const std::string& B) {
    if (Ok) return;
    std::fprintf(stderr, "%s\n--- first\n%s\n--- second\n%s\n", What, A.c_str(), B.c_str());
    std::abort();
}

void RoundTrip(const std::string& Text) {
    TvCalendar First;
    First.SetVersit(Text);
    const std::string Written = First.GetVersit(true);
    TvCalendar Second;
    Second.SetVersit(Written);
    const std::string Again = Second.GetVersit(true);
    CheckSame(Again == Written, "calendar text changed on a second read", Written, Again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string Text(reinterpret_cast<const char*>(Data), Size);
    RoundTrip(Text);
    RoundTrip("BEGIN:VCALENDAR\r\nVERSION:1.0\r\n" + Text + "\r\nEND:VCALENDAR\r\n");
    return 0;
}
