// Revision indexes of any bytes: writing the rows read and reading them
// again gives the same rows, and the text written is a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "groupware/GWRevisions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    TRevisionInfos first;
    ParseRevisionIndex(in, first);
    const std::string text = RevisionIndexText(first);
    TRevisionInfos second;
    ParseRevisionIndex(text, second);
    if (second.size() != first.size()) abort();
    for (size_t i = 0; i < first.size(); ++i) {
        const TRevisionInfo &a = first[i], &b = second[i];
        if (a.ID != b.ID || a.Hash != b.Hash || a.TimeStamp != b.TimeStamp || a.Owner != b.Owner ||
            a.Comment != b.Comment)
            abort();
    }
    if (RevisionIndexText(second) != text) abort();
    // A revision folder is named only by an id: the root and one name
    // below it, never a separator or "..".
    const std::string_view id = in.substr(0, 200);
    const std::string folder = GetRevisionFolder("\\m\\i\\", id);
    const std::string root = "\\m\\i\\~rev\\";
    if (id.empty() ? folder != root
                   : !folder.empty() && (folder != root + std::string(id) + "\\" ||
                                         id.find_first_of("\\/.") != std::string_view::npos))
        abort();
    return 0;
}
