#include "mail/MailingListUnit.h"

#include <string>

#include "lib/MailAddresses.h"
#include "platform/SysUtils.h"
#include "lib/SystemFiles.h"
#include "mail/SMTPConnection.h"
#include "runtime/CommandUnit.h"

namespace corvane {

namespace {

constexpr uint8_t RemovalFileLock = 2;

int32_t EffectiveDefault(int32_t DefaultRights) { return DefaultRights == 0 ? 3 : DefaultRights; }

} // namespace

void SplitMemberLine(std::string& Line, std::string& Rights, bool Bare) {
    const size_t first = Line.find(';');
    if (first == std::string::npos) {
        Rights.clear();
    } else {
        const size_t second = Line.find(';', first + 1);
        Rights = Trim(std::string_view(Line).substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                            : second - first - 1));
        Line.resize(first);
    }
    Line = Trim(Line);
    if (!Bare) return;
    const size_t open = Line.rfind('<');
    const size_t close = open == std::string::npos ? std::string::npos : Line.find('>', open + 1);
    if (close != std::string::npos) {
        Line = Line.substr(open + 1, close - open - 1);
    } else if (!Line.empty() && Line.back() == '.') {
        Line.pop_back();
    }
}

int32_t GetMemberRights(std::string_view Rights, int32_t DefaultRights) {
    const std::string text = Trim(Rights);
    int64_t value = 0;
    bool number = !text.empty() && text.size() <= 10;
    for (char c : text) {
        if (c < '0' || c > '9') {
            number = false;
            break;
        }
        value = value * 10 + (c - '0');
    }
    if (!number || value > INT32_MAX) value = 0;
    return value == 0 ? EffectiveDefault(DefaultRights) : static_cast<int32_t>(value);
}

bool HasMemberRight(std::string_view Rights, int32_t Bit, int32_t DefaultRights) {
    return (GetMemberRights(Rights, DefaultRights) & Bit) != 0;
}

std::string MemberRightsText(int32_t Rights, int32_t DefaultRights) {
    return Rights == EffectiveDefault(DefaultRights) ? std::string() : std::to_string(Rights);
}

bool AddDeadListAddresses(TSMTPConnection& Conn, std::string_view Address) {
    if (Conn.Public.RemoveAddressFile.Empty()) return false;
    const std::string file = Conn.Public.RemoveAddressFile.Str() + ".rem";
    std::string lines;
    std::string_view list = Address.empty() ? std::string_view(Conn.Recipient) : Address;
    while (!list.empty()) {
        const size_t end = list.find(';');
        const std::string_view item = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        // A line break inside an address would add a line of its own.
        const std::string bare = ExtractEmailAddress(item);
        if (bare.empty() || bare.find_first_of("\r\n") != std::string::npos) continue;
        lines += bare + "\r\n";
    }
    if (lines.empty()) return false;
    TNamedLockGuard lock(RemovalFileLock, "MailingListUnit_238");
    return SaveStringToFile(lines, file, /*DeleteIfEmpty=*/false, /*Append=*/true, /*UTF8Name=*/false,
                            /*SafeReplace=*/false);
}

bool AppendRemoveAddress(TSMTPConnection& Conn, std::string_view Address) {
    if (Trim(Address).empty()) return false;
    return AddDeadListAddresses(Conn, Address);
}

void SendToMailingList(TSMTPConnection&, const TUserSetting&, std::string_view) {}

} // namespace corvane
