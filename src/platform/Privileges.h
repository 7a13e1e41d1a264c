#pragma once
// Windows privileges of the own process, mapped to Linux capabilities of the
// calling thread (capabilities are per thread on Linux; start-up code sets
// them before it starts threads). Thread-safe.
#include <cstdint>
#include <string_view>

namespace corvane {

// Raises (Enable) or drops in the effective set the capability that stands
// for the privilege Name (case ignored): SeDebugPrivilege -> CAP_SYS_PTRACE,
// SeShutdownPrivilege -> CAP_SYS_BOOT, SeBackupPrivilege ->
// CAP_DAC_READ_SEARCH, SeRestorePrivilege -> CAP_DAC_OVERRIDE, ... (see the
// table in the source). SeChangeNotifyPrivilege needs none and is always
// accepted. False for an unknown name or when the system refuses; raising
// a capability missing from the permitted set is accepted and changes
// nothing, as Windows does for a privilege the token lacks.
bool AdjustPrivilege(std::string_view Name, bool Enable);

// True when the calling thread's effective set holds the capability for
// Name; False for an unknown name.
bool PrivilegeEnabled(std::string_view Name);

} // namespace corvane
