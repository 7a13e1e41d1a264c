// Address lists of arbitrary bytes: the splitter keeps its two lists in step,
// normalised addresses are bracketed, and no written address carries a line
// break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/AnsiStrings.h"
#include "lib/MailAddresses.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (const bool unquote : {false, true}) {
        TAnsiStringList addresses, names;
        SplitAddressList(in, &addresses, &names, unquote, unquote, unquote);
        if (addresses.Count() != names.Count()) abort();
        for (int32_t i = 0; unquote && i < addresses.Count(); ++i) {
            const std::string& a = addresses[i];
            if (a.size() < 2 || a.front() != '<' || a.back() != '>') abort();
        }
    }
    std::string address, name, r;
    GetFirstAddressAndName(in, address, name, true);
    ReformatAddressList(in, ", ", r);
    const size_t half = size / 2;
    FormatAddressWithName(in.substr(0, half), in.substr(half), false, r);
    if (r.find_first_of("\r\n") != std::string::npos) abort();
    ExtractEmailAddress(in, true, true, true, {}, r);
    if (r.size() > 255) abort();
    StripAddressComments(in, true, r);
    if (r.size() > size) abort();
    return 0;
}
