// Filter files of any content, read alone and after a system file. The
// answer is true exactly when filters were read; every filter carries the
// groupware parameters of its Parcelink action.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzConfigFolder.h"
#include "mail/ContentFilterUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string& folder = fuzzing::ConfigFolder();
    static const bool system = [] {
        fuzzing::PutFile("content-system.xml", "<CONTENTFILTER><F><TITLE>sys</TITLE></F></CONTENTFILTER>");
        return true;
    }();
    (void)system;
    fuzzing::PutFile("f.xml", std::string(reinterpret_cast<const char*>(data), size));
    const std::string name = fuzzing::InsidePath(folder + "/f.xml");

    TContentFilters filters;
    const bool alone = LoadContentFilters(name, filters, /*IncludeSystem=*/false);
    if (alone != !filters.empty()) abort();
    const size_t own = filters.size();
    for (const TContentFilterItem& f : filters)
        if (f.Action.Parcelink.GWParams.empty()) abort();

    const bool both = LoadContentFilters(name, filters, /*IncludeSystem=*/true);
    if (filters.size() != own + 1 || filters[0].Title != "sys") abort();
    if (own > 0 && !both) abort();
    return 0;
}
