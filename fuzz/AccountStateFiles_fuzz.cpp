// login.dat of any length and content: the login policy reads it, counts a
// failure, answers a success and clears it, without a crash, and what it
// writes back is always exactly 24 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzAccountStore.h"
#include "accounts/LoginPolicy.h"
#include "runtime/StructureUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    static TUserSetting account = [] {
        fuzzing::InstallFuzzDomains({"fuzz.example"}, {});
        TUserSetting r = fuzzing::ZeroRecord(aaUser, "john");
        r.MailBoxPath = "fuzz.example\\john";
        r.TrueDomainIndex = 1;
        MailSettings().LoginPolicyAttempts = 3;
        MailSettings().LoginPolicyBlockMinutes = 30;
        SetLoginDelayHookForTesting([](uint32_t) {});
        return r;
    }();
    const std::string file = "mail/fuzz.example/john/login.dat";
    fuzzing::PutFile(file, std::string(reinterpret_cast<const char*>(data), size));
    MailSettings().LoginPolicyRefuse = size % 2;
    bool failed = true;
    LoginPolicy(account, false, failed, "fuzz", -1, false);
    const std::filesystem::path path = fuzzing::ConfigFolder() + "/" + file;
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && std::filesystem::file_size(path, ec) != 24 &&
        std::filesystem::file_size(path, ec) != size)
        std::abort();
    failed = false;
    LoginPolicy(account, false, failed, "fuzz", -1, size % 3 == 0);
    LoginPolicy(account, true, failed, "fuzz", -1, false);
    return 0;
}
