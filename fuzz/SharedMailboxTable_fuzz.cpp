// Any sharedimap.dat: loaded, saved and loaded again it gives the same
// table, and every entry's line reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzConfigFolder.h"
#include "accounts/IMAPShared.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    fuzzing::PutFile("sharedimap.dat", std::string(reinterpret_cast<const char*>(data), size));
    LoadSharedMailboxTable({});
    const std::vector<TGeneralMailboxInfo> first = GetSharedMailboxes();
    if (!SaveSharedMailboxTable({})) std::abort();
    LoadSharedMailboxTable({});
    const std::vector<TGeneralMailboxInfo> second = GetSharedMailboxes();
    if (first.size() != second.size()) std::abort();
    for (size_t i = 0; i < first.size(); ++i) {
        const TGeneralMailboxInfo& a = first[i];
        const TGeneralMailboxInfo& b = second[i];
        if (a.OwnerEmail != b.OwnerEmail || a.FFolder != b.FFolder || a.FImaginaryMailbox != b.FImaginaryMailbox ||
            a.FDomain != b.FDomain || a.RootInselectable != b.RootInselectable || b.SharingType != PublicSharing)
            std::abort();
    }
    return 0;
}
