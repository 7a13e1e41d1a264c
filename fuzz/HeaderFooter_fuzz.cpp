// Message files of any bytes through AddHeaderFooter: the first byte picks
// the templates (inline text or a template file, text only or not), the
// rest is the message. Every call must write its copy (the message can be
// read and the temporary folder written) and leave no other file behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzConfigFolder.h"
#include "lib/FileUnit.h"
#include "mail/HeaderFooter.h"

namespace {

namespace fs = std::filesystem;
using corvane::fuzzing::InsidePath;

size_t CountFiles(const std::string& Folder) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Folder, ec); it != fs::recursive_directory_iterator(); ++it)
        n += it->is_regular_file();
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    using namespace corvane;
    if (Size == 0) return 0;
    const std::string& base = fuzzing::SMTPConfigFolder();
    static const bool templates = [&] {
        fuzzing::PutFile("head.txt", "File head \xC3\xA9\r\n.dot\r\n");
        fuzzing::PutFile("head.html", "<p>File head</p>");
        return true;
    }();
    (void)templates;
    const uint8_t pick = Data[0];
    std::ofstream(base + "/msg.eml", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(Data) + 1, static_cast<std::streamsize>(Size - 1));
    const std::string header = (pick & 1) ? "head.txt;head.html" : "data:HEAD%C3%A9;data:%3Cb%3EHEAD%3C%2Fb%3E";
    const std::string footer = (pick & 2) ? "data:.FOOT" : ";data:%3Ci%3EFOOT%3C%2Fi%3E";
    const size_t before = CountFiles(base + "/temp");
    std::string out;
    if (!AddHeaderFooter(InsidePath(base + "/msg.eml"), header, footer, nullptr, /*DeleteSource=*/false, {},
                         (pick & 4) != 0, out))
        std::abort();
    if (!FileExistsByName(out, false) || CountFiles(base + "/temp") != before + 1) std::abort();
    DeleteFileByName(out, false);
    return 0;
}
