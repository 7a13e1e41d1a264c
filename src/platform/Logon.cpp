#include "platform/Logon.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/Modules.h"
#include "platform/Ticks.h"

namespace corvane {

namespace {

// Some modules keep static state; one logon at a time.
std::mutex LogonLock;

struct TConvData {
    const std::string* User;
    const std::string* Password;
    // The failure delay the stack asked for (microseconds), 0 on success.
    unsigned DelayUs = 0;
};

TFailDelayHook FailDelayHook = nullptr;

// libpam is opened at the first logon instead of being linked: most runs
// of the programs never log anyone on, and a linked libpam (with the two
// libraries it needs) would be loaded and bound at every process start.
// Types come from the library's own header. Guarded by LogonLock.
struct TPamApi {
    decltype(&pam_start) Start = nullptr;
    decltype(&pam_set_item) SetItem = nullptr;
    decltype(&pam_authenticate) Authenticate = nullptr;
    decltype(&pam_acct_mgmt) AcctMgmt = nullptr;
    decltype(&pam_end) End = nullptr;
};
constexpr const char* DefaultPamLibrary = "libpam.so.0";
std::string PamLibraryName = DefaultPamLibrary;
HMODULE PamLibrary = 0;
TPamApi Pam;

// The bound library, loading it when needed; nullptr when it is missing or
// lacks an entry (the next logon tries again).
const TPamApi* LoadPam() {
    if (PamLibrary) return &Pam;
    const HMODULE lib = LoadLibrary(PamLibraryName);
    if (!lib) return nullptr;
    TPamApi api;
    api.Start = reinterpret_cast<decltype(api.Start)>(GetProcAddress(lib, "pam_start"));
    api.SetItem = reinterpret_cast<decltype(api.SetItem)>(GetProcAddress(lib, "pam_set_item"));
    api.Authenticate = reinterpret_cast<decltype(api.Authenticate)>(GetProcAddress(lib, "pam_authenticate"));
    api.AcctMgmt = reinterpret_cast<decltype(api.AcctMgmt)>(GetProcAddress(lib, "pam_acct_mgmt"));
    api.End = reinterpret_cast<decltype(api.End)>(GetProcAddress(lib, "pam_end"));
    if (!api.Start || !api.SetItem || !api.Authenticate || !api.AcctMgmt || !api.End) {
        FreeLibrary(lib);
        return nullptr;
    }
    PamLibrary = lib;
    Pam = api;
    return &Pam;
}

// Takes the stack's failure delay instead of sleeping under the lock: it is
// waited out after the lock is released, so a refused guess slows its own
// caller and never the logons of others.
void RecordFailDelay(int status, unsigned usec, void* appdata) {
    if (appdata) static_cast<TConvData*>(appdata)->DelayUs = status == PAM_SUCCESS ? 0 : usec;
}

int Converse(int count, const pam_message** msgs, pam_response** resp, void* appdata) {
    if (count <= 0 || !msgs || !resp) return PAM_CONV_ERR;
    auto* data = static_cast<TConvData*>(appdata);
    auto* out = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!out) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char* answer = nullptr;
        switch (msgs[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF: answer = data->Password->c_str(); break;
            case PAM_PROMPT_ECHO_ON: answer = data->User->c_str(); break;
            default: break;  // informational and error texts need no answer
        }
        if (answer) {
            out[i].resp = strdup(answer);
            if (!out[i].resp) {
                for (int k = 0; k < i; ++k) free(out[k].resp);
                free(out);
                return PAM_BUF_ERR;
            }
        }
    }
    *resp = out;
    return PAM_SUCCESS;
}

bool FillToken(const std::string& user, TLogonToken& token) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::string buf(16384, '\0');
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    token.UserName = user;
    token.Uid = pw.pw_uid;
    token.Gid = pw.pw_gid;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (getgrouplist(user.c_str(), pw.pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (getgrouplist(user.c_str(), pw.pw_gid, groups.data(), &n) < 0) return false;
    }
    token.Groups.assign(groups.begin(), groups.begin() + n);
    return true;
}

} // namespace

void SetFailDelayHookForTesting(TFailDelayHook Hook) { FailDelayHook = Hook; }

void SetPamLibraryForTesting(std::string_view Name) {
    std::lock_guard<std::mutex> guard(LogonLock);
    // The loaded library stays mapped: PAM modules it opened may keep
    // pointers into it. Only the binding is forgotten.
    PamLibrary = 0;
    Pam = TPamApi{};
    PamLibraryName = Name.empty() ? std::string(DefaultPamLibrary) : std::string(Name);
}

bool LogonServiceConfigured() {
    struct stat st {};
    std::string name = LogonServiceName;
    return stat(("/etc/pam.d/" + name).c_str(), &st) == 0 || stat(("/usr/lib/pam.d/" + name).c_str(), &st) == 0 ||
           stat("/etc/pam.conf", &st) == 0;
}

bool LogonUser(std::string_view user, std::string_view domain, std::string_view password, TLogonToken& token) {
    (void)domain;
    token = TLogonToken{};
    if (user.empty() || user.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos)
        return false;
    std::string u(user), p(password);
    TConvData data{&u, &p};
    int rc;
    {
        std::lock_guard<std::mutex> guard(LogonLock);
        const TPamApi* pam = LoadPam();
        if (!pam) return false;
        pam_conv conv{Converse, &data};
        pam_handle_t* pamh = nullptr;
        if (pam->Start(LogonServiceName, u.c_str(), &conv, &pamh) != PAM_SUCCESS) {
            if (pamh) pam->End(pamh, PAM_ABORT);
            return false;
        }
        // The stack's failure delay stays on (it is what slows a guesser
        // down); it is only taken out of the lock.
        pam->SetItem(pamh, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&RecordFailDelay));
        rc = pam->Authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        if (rc == PAM_SUCCESS) rc = pam->AcctMgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        pam->End(pamh, rc);
    }
    // Wipe our copy of the password.
    std::fill(p.begin(), p.end(), '\0');
    if (rc != PAM_SUCCESS) {
        if (data.DelayUs > 0) {
            if (FailDelayHook)
                FailDelayHook(data.DelayUs);
            else
                Sleep((data.DelayUs + 999) / 1000);
        }
        return false;
    }
    return FillToken(u, token);
}

} // namespace corvane
