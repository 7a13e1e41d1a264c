/*
 * Switches Linux capabilities of the calling thread under Windows privilege names. Both public
 * routines take the same path: FindCapability turns the name into a capability number through the
 * table, ReadCaps fetches the thread's current sets, and the capability's bit is then tested or
 * changed. Nothing is cached, so each call that needs a capability asks the kernel again.
 */
#include "platform/Privileges.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/SysUtils.h"

namespace corvane {

namespace {

constexpr int NoCapability = -1;

struct TPrivilegeMap {
    const char* Name;
    int Capability;
};

// Several names share one capability, so they switch together: dropping SeShutdownPrivilege also
// makes SeRemoteShutdownPrivilege read as disabled, as both stand for CAP_SYS_BOOT.
const TPrivilegeMap PrivilegeMap[] = {
    {"SeDebugPrivilege", CAP_SYS_PTRACE},
    {"SeShutdownPrivilege", CAP_SYS_BOOT},
    {"SeRemoteShutdownPrivilege", CAP_SYS_BOOT},
    {"SeBackupPrivilege", CAP_DAC_READ_SEARCH},
    {"SeRestorePrivilege", CAP_DAC_OVERRIDE},
    {"SeTakeOwnershipPrivilege", CAP_FOWNER},
    {"SeSystemtimePrivilege", CAP_SYS_TIME},
    {"SeTimeZonePrivilege", CAP_SYS_TIME},
    {"SeTcbPrivilege", CAP_SETUID},
    {"SeAssignPrimaryTokenPrivilege", CAP_SETUID},
    {"SeImpersonatePrivilege", CAP_SETUID},
    {"SeIncreaseQuotaPrivilege", CAP_SYS_RESOURCE},
    {"SeIncreaseBasePriorityPrivilege", CAP_SYS_NICE},
    {"SeLoadDriverPrivilege", CAP_SYS_MODULE},
    {"SeLockMemoryPrivilege", CAP_IPC_LOCK},
    {"SeSecurityPrivilege", CAP_AUDIT_CONTROL},
    {"SeCreateSymbolicLinkPrivilege", NoCapability},
    {"SeChangeNotifyPrivilege", NoCapability},
};

bool FindCapability(std::string_view name, int& cap) {
    for (const auto& p : PrivilegeMap)
        if (SameText(name, p.Name)) {
            cap = p.Capability;
            return true;
        }
    return false;
}

// Version 3 of the interface spreads the sets over two 32-bit words, hence the array of two; pid 0
// means the calling thread. The filled header is reused by the capset call.
bool ReadCaps(__user_cap_header_struct& hdr, __user_cap_data_struct (&data)[2]) {
    hdr.version = _LINUX_CAPABILITY_VERSION_3;
    hdr.pid = 0;
    return syscall(SYS_capget, &hdr, data) == 0;
}

} // namespace

bool AdjustPrivilege(std::string_view Name, bool Enable) {
    int cap;
    if (!FindCapability(Name, cap)) return false;
    // Such a name is accepted for dropping too, and PrivilegeEnabled goes on answering true for
    // it.
    if (cap == NoCapability) return true;
    __user_cap_header_struct hdr{};
    __user_cap_data_struct data[2]{};
    if (!ReadCaps(hdr, data)) return false;
    // CAP_SYS_PTRACE is 19, so it is bit 19 of word 0; a capability 33 would be bit 1 of word 1.
    const uint32_t bit = 1u << (cap % 32);
    auto& word = data[cap / 32];
    if (Enable) {
        if (!(word.permitted & bit)) return true;  // not held: nothing to enable
        word.effective |= bit;
    } else {
        word.effective &= ~bit;
    }
    // capset replaces the permitted, effective and inheritable sets as a whole, which is why they
    // were read first and only one effective bit was changed.
    return syscall(SYS_capset, &hdr, data) == 0;
}

bool PrivilegeEnabled(std::string_view Name) {
    int cap;
    if (!FindCapability(Name, cap)) return false;
    if (cap == NoCapability) return true;
    __user_cap_header_struct hdr{};
    __user_cap_data_struct data[2]{};
    if (!ReadCaps(hdr, data)) return false;
    return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

} // namespace corvane
