// Header edit lines over any message file and any edit text. The input is
// split at the first 0x00 0xFF pair into the message and the edit lines;
// its first byte says whether the edits work in place. Without it the
// message file stays as it was; either way the connection's file exists
// afterwards and no other copy is left in the temporary folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzConfigFolder.h"
#include "mail/ContentFilterUnit.h"
#include "mail/SMTPConnection.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace {

size_t FilesIn(const std::string& Folder) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(Folder, ec)) n += f.is_regular_file();
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    if (size == 0) return 0;
    const std::string& folder = fuzzing::SMTPConfigFolder();
    const bool inPlace = data[0] & 1;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t cut = bytes.find(std::string("\0\xFF", 2));
    const std::string message = bytes.substr(0, cut);
    const std::string edits = cut == std::string::npos ? std::string() : bytes.substr(cut + 2);

    std::filesystem::remove_all(folder + "/temp");
    fuzzing::PutFile("msg.tmp", message);
    const std::string inside = fuzzing::InsidePath(folder + "/msg.tmp");
    TSMTPConnection conn;
    conn.FileName = inside;
    ApplyHeaderEdits(conn, edits, inPlace);
    const bool changed = conn.FileName.View() != inside;
    if (!inPlace && fuzzing::ReadAll(folder + "/msg.tmp") != message) abort();
    if (!std::filesystem::exists(fuzzing::OsPath(conn.FileName.Str()))) abort();
    if (inPlace && changed && std::filesystem::exists(folder + "/msg.tmp")) abort();
    if (FilesIn(folder + "/temp") != (changed ? 1u : 0u)) abort();
    return 0;
}
