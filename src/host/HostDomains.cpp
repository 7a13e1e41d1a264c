/*
 * Turns the raw bytes of the domain file into table entries and hands them to the domain store; an
 * unreadable file still replaces the table, with an empty one.
 */
#include "host/HostDomains.h"

#include <cstring>

#include "accounts/DomainUnit.h"
#include "lib/FileUnit.h"
#include "lib/SystemFiles.h"
#include "runtime/StructureUnit.h"

namespace corvane {

bool LoadHostDomainTable(int32_t* Count) {
    const std::string folder = GetConfigPath();
    std::string data;
    bool incomplete = true;
    LoadFileToString(folder + "domains.cfg", /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false,
                     &incomplete, data);
    TDomainTableSource source;
    if (!incomplete) {
        // Whole entries only: at 96 bytes each, 200 bytes give 2.
        const size_t entries = data.size() / sizeof(TDomainTableEntry);
        source.Entries.resize(entries);
        if (entries) std::memcpy(source.Entries.data(), data.data(), entries * sizeof(TDomainTableEntry));
    }
    source.AliasGroupOfDomain.assign(source.Entries.size(), -1);
    source.SubdomainsActive = FileExistsByName(folder + "subdomains.dat", false);
    // Counted before the install, which moves source away.
    if (Count) *Count = static_cast<int32_t>(source.Entries.size());
    InstallDomainTable(std::move(source));
    return !incomplete;
}

} // namespace corvane
