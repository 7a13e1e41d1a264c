#pragma once
// Account logons over PAM. A logon checks the password (authentication) and
// the account's standing (expiry, locks: account management) through the PAM
// service "other", the system's default stack (on Debian: common-auth and
// common-account), and yields the account's ids for starting a process under
// it. Windows domains have no counterpart here: the domain text is ignored.
// libpam is opened at the first logon, not at process start.
// A refusal comes after the stack's failure delay (pam_unix, pam_faildelay),
// which is left on. One logon runs at a time, but the delay is waited out
// after that, so a refused logon never holds back the logons of others.
// Thread-safe; never throws.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The account a logon produced: what a child needs to run as that user.
struct TLogonToken {
    std::string UserName;
    uint32_t Uid = 0;
    uint32_t Gid = 0;
    std::vector<uint32_t> Groups;  // supplementary groups, primary included
};

// The PAM service that logons use.
constexpr const char* LogonServiceName = "other";

// True when the credentials are accepted; fills Token with the account.
// User and Password are UTF-8. False for an unknown user, a wrong password,
// a refused account or a missing PAM library or service configuration.
bool LogonUser(std::string_view user, std::string_view domain, std::string_view password, TLogonToken& token);

// Tests only: a refused logon calls Hook with the stack's failure delay
// (microseconds), outside the logon lock, instead of sleeping it; nullptr
// restores the sleep.
using TFailDelayHook = void (*)(uint32_t DelayUs);
void SetFailDelayHookForTesting(TFailDelayHook Hook);

// Tests only: the library logons bind (a soname, loaded from the system's
// library folders at the next logon); empty restores "libpam.so.0". A name
// that does not load makes every logon fail, as a missing PAM would.
void SetPamLibraryForTesting(std::string_view Name);

// True when PAM's configuration for LogonServiceName exists on this system.
bool LogonServiceConfigured();

} // namespace corvane
