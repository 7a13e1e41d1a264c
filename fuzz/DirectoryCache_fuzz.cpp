// Paths of any bytes through the folder-size cache's path model: the folder
// form, the split into root, parent and name, ancestor lists and the stored
// form, which must give back the text it was made from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzConfigFolder.h"
#include "accounts/DirectoryCache.h"
#include "accounts/MailStoreHelpers.h"
#include "lib/StringUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    static const bool ready = [] {
        (void)fuzzing::ConfigFolder();
        SetArchivePath(GetConfigPath() + "archive\\");
        MailSettings().ArchiveEnabled = 1;
        SetExternalDirs({{"\\\\server\\share\\ext\\", 11}});
        return true;
    }();
    (void)ready;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The stored form round-trips for every text that has no blank or
    // control byte at either end (those are trimmed on the way back).
    const std::string stored = EncodeStoredPath(text);
    for (unsigned char c : stored)
        if (c == '=' ? false : (c < 32 || c >= 128 || c == '?')) abort();
    const bool edges = !text.empty() && (static_cast<unsigned char>(text.front()) <= 32 ||
                                         static_cast<unsigned char>(text.back()) <= 32);
    if (!edges && DecodeStoredPath(stored) != text) abort();
    for (const std::string& path : {text, MailSettings().MailRoot.Str() + text, std::string("\\\\server\\share\\ext\\") + text}) {
        const std::string folder = NormalizeCachePath(path);
        if (folder.empty() || (folder.back() != '\\' && folder.back() != '/')) abort();
        std::string base, dir;
        int32_t root = -1;
        const bool ok = TDirectoryCache::AnalyzeFolder(path, base, root, dir);
        if (ok != (root > 0)) abort();
        if (!ok) continue;
        const std::string rel = TDirectoryNode::ComposePath(base, dir);
        if (!rel.empty() && rel.back() != '\\') abort();
        if (TDirectoryCache::GetDepth(rel) < 0) abort();
        // A folder that passes lies below its root.
        const std::string rootText = TDirectoryCache::ComposeFolder("", root, "");
        if (LowerCaseA(TDirectoryCache::ComposeFolder(base, root, dir)).rfind(LowerCaseA(rootText), 0) != 0) abort();
        TDirectoryNode node("");
        node.Add(rel.empty() ? std::string() : rel, dir, 1, 1, 0, 0, 1);
        node.ConvertToString("");
    }
    return 0;
}
