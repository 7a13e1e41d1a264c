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

} // namespace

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

} // namespace corvane
