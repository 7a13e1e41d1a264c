// Any acl.dat: read, written and read again it gives the same folders,
// identities and rights, each rights text with its composites added.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzConfigFolder.h"
#include "accounts/IMAPAcl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    fuzzing::PutFile("box/acl.dat", std::string(reinterpret_cast<const char*>(data), size));
    const std::string path = GetConfigPath() + "box\\acl.dat";
    const TAccessList first = LoadAclFile(path);
    if (!SaveAclFile(first, path)) std::abort();
    const TAccessList second = LoadAclFile(path);
    size_t count = 0;
    for (const auto& [key, ids] : first.Entries) {
        for (const auto& [id, value] : ids) {
            ++count;
            const uint32_t expected =
                RightsTextToMask(ApplyImpliedRights(RightsMaskToText(value - 1, /*Inherited=*/false))) + 1;
            if (AclGet(second, key, id) != expected) std::abort();
        }
    }
    size_t again = 0;
    for (const auto& [key, ids] : second.Entries) again += ids.size();
    if (again != count) std::abort();
    return 0;
}
