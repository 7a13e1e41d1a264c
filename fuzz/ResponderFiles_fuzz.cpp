// respond.dat and norespond.dat of any bytes, with an address of any bytes
// (the input's first line). The lookups never crash. Recording the address
// is refused, leaving the file as it was, exactly for "<>" and addresses
// holding CR, LF, NUL or ";"; otherwise it succeeds, recording it again
// writes the same file, and the address is then answered for good, yet due
// again in a period of no days. A norespond.dat that ends with the
// sender's domain never lets the sender be answered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "FuzzAccountStore.h"
#include "accounts/AccountRecord.h"
#include "mail/AutoResponder.h"

namespace {

std::string ReadFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return in ? ss.str() : std::string("<missing>");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    static TUserSetting account = [] {
        fuzzing::InstallFuzzDomains({"fuzz.example"}, {});
        TUserSetting r = fuzzing::ZeroRecord(aaUser, "john");
        r.MailBoxPath = "fuzz.example\\john";
        r.TrueDomainIndex = 1;
        SetAutoResponderClockForTesting([] { return TDateTime(46000.5); });
        return r;
    }();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t lf = bytes.find('\n');
    const std::string address = bytes.substr(0, lf == std::string::npos ? bytes.size() : lf);
    const std::string list = lf == std::string::npos ? std::string() : bytes.substr(lf + 1);
    const std::string respond = fuzzing::ConfigFolder() + "/mail/fuzz.example/john/respond.dat";

    fuzzing::PutFile("mail/fuzz.example/john/respond.dat", list);
    WasAlreadyAnswered(address, account, rPeriod, static_cast<int32_t>(size % 64));
    std::string key = address;
    while (!key.empty() && static_cast<unsigned char>(key.front()) <= ' ') key.erase(0, 1);
    while (!key.empty() && static_cast<unsigned char>(key.back()) <= ' ') key.pop_back();
    if (!key.empty() && key.front() == '<') key.erase(0, 1);
    if (!key.empty() && key.back() == '>') key.pop_back();
    const bool refused = key.empty() || key.find_first_of(std::string("\r\n\0;", 4)) != std::string::npos;
    const bool written = RecordAnswer(address, account);
    if (written == refused) std::abort();
    const std::string first = ReadFile(respond);
    if (refused) {
        if (first != list) std::abort();
    } else {
        if (!RecordAnswer(address, account) || ReadFile(respond) != first) std::abort();
        // A line longer than 255 characters is read cut, so only an address
        // that fits is found again.
        if (key.size() + 2 + 6 <= 255) {
            if (!WasAlreadyAnswered(address, account, rOnce, 0)) std::abort();
            if (!WasAlreadyAnswered(address, account, rPeriod, 1)) std::abort();
            if (WasAlreadyAnswered(address, account, rPeriod, 0)) std::abort();
        }
    }

    fuzzing::PutFile("mail/fuzz.example/john/norespond.dat", list);
    IsNoRespondSender(address, account);
    fuzzing::PutFile("mail/fuzz.example/john/norespond.dat", list + "\r\nfuzz.example\r\n");
    if (!IsNoRespondSender("<s@fuzz.example>", account)) std::abort();
    return 0;
}
