// List files of any bytes through CheckListFile: the input is split at NUL
// bytes into the list and up to three files it may include (i0.dat to
// i2.dat, which may include each other and the list). Every call must end
// with an answer; a second call must give the same one.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "FuzzFiles.h"
#include "mail/ListFiles.h"
#include "mail/SMTPConnection.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace {

namespace fs = std::filesystem;
using corvane::fuzzing::InsidePath;

const std::string& ListFolder() {
    static const std::string folder = [] {
        std::string templ = (fs::temp_directory_path() / "corvane-listfuzz-XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        corvane::SetRunningServiceKind(corvane::stSMTP);
        corvane::SetConfigPath(InsidePath(templ) + "\\");
        return templ;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string input(reinterpret_cast<const char*>(Data), Size);
    const std::string names[] = {"list.dat", "i0.dat", "i1.dat", "i2.dat"};
    size_t pos = 0;
    for (const std::string& name : names) {
        const size_t end = std::min(input.find('\0', pos), input.size());
        std::ofstream(ListFolder() + "/" + name, std::ios::binary | std::ios::trunc)
            << (pos <= input.size() ? input.substr(pos, end - pos) : std::string());
        pos = end + 1;
    }
    auto conn = std::make_unique<corvane::TSMTPConnection>();
    conn->Public.From = "<ann+x@far.net>";
    conn->Recipient = "<bob@example.com>;<carol+y@far.org>";
    conn->RemoteAddress = "192.0.2.7";
    const std::string list = InsidePath(ListFolder()) + "\\list.dat";
    const bool first = corvane::CheckListFile(*conn, list, {}, {});
    if (corvane::CheckListFile(*conn, list, {}, {}) != first) std::abort();
    corvane::CheckListFile(*conn, list, "dave@far.net", {});
    return 0;
}
