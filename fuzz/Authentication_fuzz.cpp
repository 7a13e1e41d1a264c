// Method, login name, password and challenge from the input (NUL-separated)
// against a small server: two domains, a standard account, an amAny
// account, a case-insensitive one and a directory one (no directory
// installed). No crash, and no wrong credential passes: whenever the
// standard account is let in, the answer must be the one its password gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzAccountStore.h"
#include "accounts/Authentication.h"
#include "accounts/LoginPolicy.h"
#include "accounts/OneTimePassword.h"
#include "lib/StringUnit.h"
#include "net/DigestUnit.h"
#include "net/HTTPAuthUnit.h"
#include "runtime/StructureUnit.h"

namespace {

using namespace corvane;

constexpr const char* Secret = "pw-Secret";

void Setup() {
    static const bool done = [] {
        fuzzing::InstallFuzzDomains({"fuzz.example", "other.example"}, {{0, 1}});
        auto user = [](const char* Name, const char* Password, uint8_t Mode) {
            TUserSetting r = fuzzing::ZeroRecord(aaUser, Name);
            r.MailBox = Name;
            r.Password = Password;
            r.AuthMode = Mode;
            r.MailBoxPath = std::string("fuzz.example\\") + Name;
            return r;
        };
        fuzzing::PutRecords("fuzz.example", {user("john", Secret, amStandard), user("any", "x", amAny),
                                             user("ci", "MiXed", amStandardCaseInsensitive),
                                             user("dir", "d", amAD)});
        fuzzing::PutRecords("other.example", {user("john", "other", amStandard)});
        MailSettings().MasterPasswordEnabled = 1;
        MailSettings().MasterPassword = std::string("Master");
        SetLoginDelayHookForTesting([](uint32_t) {});
        return true;
    }();
    (void)done;
}

// Whether Response is what the standard account's password gives.
bool RightFor(uint8_t Method, const std::string& Response, const std::string& Challenge, const std::string& Key) {
    switch (Method) {
    case 0: return Response == Key;
    case 1: return Response == MD5String(Challenge + Key, true);
    case 2: return Response == HMACMD5(Key, Challenge);
    case 3: return CheckNTLMResponse(Response, Challenge, Key);
    case 4: return CheckDigestResponse(Response, Challenge, Key);
    case 5: return Response == SHA1String(Challenge + Key, true);
    case 6: return true;  // checked by the one-time password target
    case 7: return true;  // the user signed depends on the alias group
    default: return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    if (size < 1) return 0;
    const uint8_t method = data[0] % 10;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::vector<std::string> fields = fuzzing::SplitFields(rest, '\0');
    const std::string user = fields.size() > 0 ? fields[0] : "";
    const std::string password = fields.size() > 1 ? fields[1] : "";
    const std::string challenge = fields.size() > 2 ? fields[2] : "";
    MailSettings().LocalPasswordPrefix = std::string(data[0] & 0x80 ? "loc:" : "");
    auto setting = std::make_unique<TUserSetting>();
    std::string domain;
    if (!AuthenticateUser(method, user, password, challenge, *setting, domain, {}, true, data[0] & 0x40, false,
                          nullptr, -1, "fuzz"))
        return 0;
    if (method == 8) return 0;  // a lookup only
    const std::string alias = setting->Alias.Str();
    const bool master = !user.empty() && user[0] == '|';
    if (alias == "john" && domain == "fuzz.example" && !RightFor(method, password, challenge, master ? "Master" : Secret))
        std::abort();
    // Without a directory the directory account gets in only by its local
    // password, which needs the prefix, or by the master password.
    if (alias == "dir" && !(data[0] & 0x80) && !(master && RightFor(method, password, challenge, "Master")))
        std::abort();
    return 0;
}
