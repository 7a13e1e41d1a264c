// size.dat and subdirs.dat of any bytes, and a small tree made from the
// input (folders, files and links, some pointing up the tree): reading and
// the scan of the tree from its legacy files never crash, never leave the
// tree, and end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzConfigFolder.h"
#include "accounts/DirectoryCache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string top = fuzzing::ConfigFolder() + "/mail/t";
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
    std::filesystem::create_directories(top, ec);
    // The first bytes shape the tree: each makes a folder, a link to an
    // ancestor, or a legacy file in the folder made last.
    std::vector<std::string> folders{top};
    const size_t shape = std::min<size_t>(size, 12);
    for (size_t i = 0; i < shape; ++i) {
        const uint8_t b = data[i];
        const std::string& parent = folders[b % folders.size()];
        const std::string name = std::string(1, char('a' + b % 5));
        switch (b >> 6) {
        case 0:
            std::filesystem::create_directories(parent + "/" + name, ec);
            folders.push_back(parent + "/" + name);
            break;
        case 1:
            std::filesystem::create_directory_symlink(folders[(b >> 3) % folders.size()], parent + "/" + name, ec);
            break;
        case 2:
            fuzzing::PutFile(parent.substr(fuzzing::ConfigFolder().size() + 1) + "/subdirs.dat", bytes.substr(shape));
            break;
        default:
            fuzzing::PutFile(parent.substr(fuzzing::ConfigFolder().size() + 1) + "/size.dat", bytes.substr(shape));
            break;
        }
    }
    std::string inside = top;
    for (char& c : inside)
        if (c == '/') c = '\\';
    int64_t s = 0, c = 0;
    ReadSizeFile(inside, s, c);
    std::vector<std::string> list;
    ReadSubdirsFile(inside, list);
    TDirectoryNode node("t");
    ScanFolderFromFiles(node, inside);
    // Every node found is a name without a separator.
    std::vector<const TDirectoryNode*> stack{&node};
    size_t count = 0;
    while (!stack.empty()) {
        const TDirectoryNode* n = stack.back();
        stack.pop_back();
        if (++count > size_t(MaxLegacyScanFolders) + 1) abort();
        if (n != &node && n->Name.find_first_of("\\/:") != std::string::npos) abort();
        for (const auto& [key, child] : n->SubDirs) stack.push_back(child.get());
    }
    return 0;
}
