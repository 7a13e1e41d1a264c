// Message files of any bytes: their attachments are extracted into a
// folder, then every other one is marked and removed (left out, renamed or
// replaced by a notice). No file may appear anywhere but the message file,
// its backup and the extraction folder; every extracted record names a file
// inside that folder; the list never outgrows its limit. The first byte
// picks the options, the rest is the message.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzFiles.h"
#include "mail/MessageAttachments.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace {

namespace fs = std::filesystem;
using corvane::fuzzing::InsidePath;

// The process's own folder (OS form); the work happens in its "root".
const std::string& AttachmentsBase() {
    static const std::string base = [] {
        std::string templ = (fs::temp_directory_path() / "corvane-attfuzz-XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        fs::create_directories(templ + "/root");
        const std::string inside = InsidePath(templ);
        corvane::SetRunningServiceKind(corvane::stSMTP);
        corvane::MailSettings().TempPath = inside + "\\temp\\";
        return templ;
    }();
    return base;
}

// Aborts when anything but root/msg.eml, root/msg.eml.tmp and the files
// below root/out exists below the base folder.
void CheckFiles() {
    const fs::path base = AttachmentsBase();
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), base).string();
        if (rel == "root" || rel == "root/msg.eml" || rel == "root/msg.eml.tmp" || rel == "root/out" ||
            rel.rfind("root/out/", 0) == 0)
            continue;
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    const std::string root = AttachmentsBase() + "/root";
    std::error_code ec;
    fs::remove_all(root + "/out", ec);
    fs::remove(root + "/msg.eml.tmp", ec);
    std::ofstream(root + "/msg.eml", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
    const std::string message = InsidePath(root + "/msg.eml");
    const std::string folder = InsidePath(root + "/out") + ((pick & 0x40) ? "" : "\\");

    TAttachmentObjects list;
    ParseMessageAttachments(message, folder, list, (pick & 1) != 0, /*ListOnly=*/false, (pick & 2) != 0,
                            (pick & 4) != 0, (pick >> 3) % 3);
    if (list.size() > MaxListedAttachments + 1) std::abort();
    const std::string inside = InsidePath(root + "/out") + "\\";
    for (TAttachmentObject& a : list) {
        if (a.Delete && a.AttachmentFile.compare(0, inside.size(), inside) != 0) std::abort();
        if (a.Delete && a.AttachmentFile.find('\\', inside.size()) != std::string::npos) std::abort();
    }
    CheckFiles();

    for (size_t i = 0; i < list.size(); i += 2) list[i].ActionType = vtRemove;
    std::string backup;
    RemoveMarkedAttachments(list, (pick & 0x20) != 0, (pick & 0x80) != 0, false, (pick & 2) ? &backup : nullptr,
                            (pick & 0x10) ? "*.removed" : "");
    CheckFiles();
    return 0;
}
