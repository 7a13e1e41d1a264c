// login.dat, limits.dat, the quota warning's stamp and useraccess.dat of any
// length and content. The login policy reads login.dat, counts a failure,
// answers a success and clears it, without a crash, and what it writes back
// is always exactly 24 bytes. The send counters read limits.dat and write
// back 16 bytes: today's day, and one message and two kilobytes more than
// the file held for today (none for another day), stopping at the top, never
// wrapping. The warning reads its stamp and never crashes. A read of
// useraccess.dat and a stored login never crash, the file keeps its length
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
#include "accounts/AccountLimits.h"
#include "accounts/LoginPolicy.h"
#include "accounts/UserAccess.h"
#include "runtime/StructureUnit.h"

namespace {

// The fixed moment of every clock here, so that inputs can hold today's
// counters.
constexpr corvane::TDateTime kNow = 46000.5;
constexpr double kToday = 46000;  // the day of kNow

} // namespace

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
        SetAccountLimitsClockForTesting([] { return kNow; });
        SetUserAccessClockForTesting([] { return kNow; });
        SetQuotaWarningSender([](std::string_view, std::string_view) {});
        MailSettings().ApplyDomainLimits = 1;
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

    const std::string input(reinterpret_cast<const char*>(data), size);
    fuzzing::PutFile("mail/fuzz.example/john/limits.dat", input);
    fuzzing::PutFile("mail/fuzz.example/limits.dat", input);
    TSendLimitsRecord before;
    std::memset(&before, 0, sizeof before);
    std::memcpy(&before, data, std::min(size, sizeof before));
    if (before.Day != kToday) std::memset(&before, 0, sizeof before);
    UpdateSendLimits(account, "fuzz.example", 1, 2048);
    const auto grown = [](uint32_t Value, uint32_t Add) { return Value > UINT32_MAX - Add ? UINT32_MAX : Value + Add; };
    for (const char* name : {"mail/fuzz.example/john/limits.dat", "mail/fuzz.example/limits.dat"}) {
        const std::filesystem::path written = fuzzing::ConfigFolder() + "/" + name;
        if (std::filesystem::file_size(written, ec) != sizeof(TSendLimitsRecord)) std::abort();
        const TSendLimitsRecord after = ReadSendLimits(fuzzing::ConfigFolder() + "/" + name);
        if (after.Day != kToday || after.Messages != grown(before.Messages, 1) ||
            after.Kilobytes != grown(before.Kilobytes, 2))
            std::abort();
    }

    fuzzing::PutFile("mail/fuzz.example/john/ts_flags.dat", input);
    MailSettings().QuotaWarningInterval = static_cast<int32_t>(size % 3);
    QuotaWarning(account, 80, size % 2 ? 90 : 50, "john@fuzz.example");

    // useraccess.dat, and a login whose address is the input's first bytes.
    const std::string accessFile = "mail/fuzz.example/john/useraccess.dat";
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
    expected.LastLogin = kNow;
    if (!ip.empty()) SetUserAccessField(expected.LastIP, ip);
    if (std::memcmp(stored.data(), &expected, sizeof expected) != 0) std::abort();
    if (stored.compare(sizeof expected, std::string::npos, input, std::min(size, sizeof expected)) != 0) std::abort();
    return 0;
}
