#pragma once
// The hosting service's part in the domain table: it reads domains.cfg from
// the configuration folder and installs it as the domain store's table, with
// the name index and both counts in step.
//
// domains.cfg holds 96-byte entries back to back (no header, no scramble);
// a partial last entry is ignored, and a length byte beyond the name field
// reads as the field's length. The stored files name no alias groups, so
// none are formed; subdomains.dat is consulted when it exists at load time.
// Call it at start-up and after the domain list changes; readers that run
// meanwhile keep the table they started with.
#include <cstdint>

namespace corvane {

// Installs the table of <configuration folder>domains.cfg; false, with an
// empty table, when the file cannot be read. The number of entries is
// returned in Count when given.
bool LoadHostDomainTable(int32_t* Count = nullptr);

} // namespace corvane
