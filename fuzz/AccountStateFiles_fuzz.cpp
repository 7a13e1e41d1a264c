// login.dat of any length and content: the login policy reads it, counts a
// failure, answers a success and clears it, without a crash, and what it
// writes back is always exactly 24 bytes. useraccess.dat of any length and
// content: a read and a stored login never crash, the file keeps its length
// (at least the record's 160 bytes), and the stored record is the old bytes
// with just the login's time and address laid over them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "FuzzAccountStore.h"
#include "accounts/LoginPolicy.h"
#include "accounts/UserAccess.h"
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

    // useraccess.dat, and a login whose address is the input's first bytes.
    static const TDateTime loginTime = [] {
        SetUserAccessClockForTesting([] { return TDateTime(46000.5); });
        return TDateTime(46000.5);
    }();
    const std::string accessFile = "mail/fuzz.example/john/useraccess.dat";
    const std::string input(reinterpret_cast<const char*>(data), size);
    fuzzing::PutFile(accessFile, input);
    TUserAccess* access = TUserAccess::GetInstance();
    TUserAccessInfo info;
    access->GetUserInfo(account, info);
    access->WasIMAPPOPLogin(account, input.substr(0, 20), 1.0);
    const std::string ip = input.substr(0, size % 80);
    const uint32_t passes = access->StorePasses();
    SetUserAccess(account, uakLogin, ip);
    access->Flush();
    if (!access->WaitForStorePasses(passes + 1, 60000)) std::abort();
    std::ifstream in(fuzzing::ConfigFolder() + "/" + accessFile, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string stored = bytes.str();
    if (stored.size() != std::max<size_t>(size, sizeof(TUserAccessFileData))) std::abort();
    TUserAccessFileData expected;
    std::memset(&expected, 0, sizeof expected);
    std::memcpy(&expected, data, std::min(size, sizeof expected));
    expected.LastLogin = loginTime;
    if (!ip.empty()) SetUserAccessField(expected.LastIP, ip);
    if (std::memcmp(stored.data(), &expected, sizeof expected) != 0) std::abort();
    if (stored.compare(sizeof expected, std::string::npos, input, std::min(size, sizeof expected)) != 0) std::abort();
    return 0;
}
