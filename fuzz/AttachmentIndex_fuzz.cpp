// Attachment indexes of any bytes: every entry read fits its stored widths,
// and writing the entries and reading them again gives the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "groupware/GWAttachments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    TAttachments first;
    ParseAttachmentIndex(in, first);
    for (const TAttachment& a : first) {
        if (a.Name.size() > AttachmentNameWidth || a.Type_.size() > AttachmentTypeWidth ||
            a.Desc.size() > AttachmentDescWidth || a.Params.size() > AttachmentParamsWidth || a.Delete)
            abort();
    }
    const std::string text = AttachmentIndexText(first);
    TAttachments second;
    ParseAttachmentIndex(text, second);
    // An entry whose texts are all empty and numbers 0 writes a line of
    // separators, which reads back; no entry is lost or gained.
    if (second.size() != first.size()) abort();
    for (size_t i = 0; i < first.size(); ++i) {
        const TAttachment &a = first[i], &b = second[i];
        if (a.Name != b.Name || a.Type_ != b.Type_ || a.Time != b.Time || a.Size != b.Size || a.Desc != b.Desc ||
            a.Params != b.Params)
            abort();
    }
    if (AttachmentIndexText(second) != text) abort();
    // Stored names never hold a separator and never exceed a file name.
    const std::string stored = StoredAttachmentName(in.substr(0, 2000));
    if (stored.size() > 255 || stored.find_first_of("\\/:") != std::string::npos || stored == "..") abort();
    return 0;
}
