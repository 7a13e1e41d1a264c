// The archive reader on arbitrary bytes: listing, then unpacking into a
// scratch folder with and without a password. Whatever is written must stay
// inside that folder, and no stated size may make the reader allocate or
// write without bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/AnsiStrings.h"
#include "lib/FileUnit.h"
#include "lib/SystemFiles.h"
#include "platform/Random.h"
#include "runtime/DataUnit.h"
#include "runtime/RuntimeUnits.h"

namespace {
std::string Scratch;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvane::InitRuntimeUnits();
    std::string temp;
    corvane::GetTempFolder(false, true, temp);
    uint32_t tag = 0;
    corvane::GetSystemRandom(&tag, sizeof tag);
    Scratch = temp + "corvane-datafuzz-" + std::to_string(tag) + "\\";
    corvane::CreateDirectoryTree(Scratch + "out", true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string archive = Scratch + "in.bin";
    const std::string out = Scratch + "out\\";
    corvane::SaveStringToFile(std::string_view(reinterpret_cast<const char*>(data), size), archive, false, false,
                              true, false);
    corvane::TAnsiStringList list;
    corvane::LoadArchiveEntries(archive, &list, true);
    for (const char* password : {"", "pw"}) {
        int32_t code = 0;
        corvane::UnpackArchive(archive, out, code, true, "", "", password, true, nullptr, 0, nullptr);
        corvane::DeleteDirRec(out, "", true, false, true, true);
    }
    return 0;
}
