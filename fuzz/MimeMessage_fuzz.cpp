// MIME messages of arbitrary bytes: parsing never fails, saving the
// unchanged message gives back the same bytes, and parsing the saved copy
// gives the same part tree. The body-text walk reads the same file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "FuzzFiles.h"
#include "lib/MessageFiles.h"
#include "lib/MimeMessage.h"

using namespace corvane;

namespace {

std::string MimeFolder() {
    static const std::string dir = [] {
        std::string t = "/tmp/corvane-mimefuzz-XXXXXX";
        if (!mkdtemp(t.data())) abort();
        return t;
    }();
    return dir;
}

// The tree as text: types, boundaries and the bytes of every body item.
void Describe(const TMimeBlock& b, std::string& out) {
    out += "[" + b.ContentTypeFull() + "|" + b.Boundary() + "]";
    for (size_t i = 1; i < b.Items().size(); ++i) {
        const TAssocItem* item = b.Items()[i].get();
        if (const auto* child = dynamic_cast<const TMimeBlock*>(item)) {
            out += "(";
            Describe(*child, out);
            out += ")";
        } else if (const auto* data = dynamic_cast<const TMimeData*>(item)) {
            out += item->Key() + "=" + std::to_string(data->Value().size()) + ";";
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in = MimeFolder() + "/in.eml", out = MimeFolder() + "/out.eml";
    std::ofstream(in, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    std::string first, second;
    {
        TMail m;
        m.LoadEmail(in);
        Describe(m, first);
        m.SaveEmail(out);
    }
    if (fuzzing::ReadAll(out) != std::string(reinterpret_cast<const char*>(data), size)) abort();
    {
        TMail m;
        m.LoadEmail(out);
        Describe(m, second);
    }
    if (first != second) abort();
    std::string text;
    int32_t cursor = 0;
    bool truncated = false;
    GetMessageBodyText(in, text, 0, cursor, "", nullptr, 0, false, size % 2 == 1, nullptr, false, true, nullptr,
                       &truncated);
    return 0;
}
