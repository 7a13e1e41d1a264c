/*
 * Appends one line about a delivery to the monthly log in the local sender's mailbox folder. The
 * checks run first, and a false answer can mean that nothing was due as well as that the write
 * failed.
 */
#include "mail/DeliveryLog.h"

#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "lib/MimeHeaders.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "mail/SMTPConnection.h"
#include "runtime/CommandUnit.h"
#include "runtime/SharedSettings.h"

namespace corvane {

bool WriteDeliveryLog(TSMTPConnection& Conn, int32_t Status, std::string_view Recipients, std::string_view Extra) {
    const TSMTPPublicBlock& p = Conn.Public;
    if (!SharedSettings().DeliveryLog || !p.IsLocalUser) return false;
    TUserSetting account = p.LocalUser;
    // The lookup fills the local copy only, leaving the record in Conn as it was.
    if (account.Alias.Length() == 0 && !LookupAccount(p.LocalUserEmail.View(), account, true, nullptr, false))
        return false;
    // Checked after the lookup, because the address may have led to an account of another kind.
    if (account.Attribute != aaUser) return false;
    const std::string messageId = GetFileHeaderValue(Conn.FileName.View(), "Message-Id: ");
    if (messageId.empty()) return false;
    std::string folder;
    GetAccountMailboxPath(account, p.LocalUserEmail.View(), folder);
    if (folder.empty()) return false;
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    // One reading of the clock serves both the line's time and the file name, so they agree at a
    // month's end; a delivery in March 2024 goes to 202403.log.
    const TDateTime now = Now();
    std::string line = std::to_string(DateTimeToUnixTime(now)) + ";" + messageId + ";" + std::to_string(Status) + ";" +
                       URLEncode(Extra) + ";" + URLEncode(Recipients) + ";";
    if (Status == 0) line += URLEncode(p.From.View()) + ";" + URLEncode(Conn.Recipient) + ";";
    line += "\r\n";
    const std::string file = folder + "~delivery\\" + FormatDateTimeA("yyyymm", now) + ".log";
    TNamedLockGuard lock(3, "MailQueuUnit_1753");
    return SaveStringToFile(line, file, false, /*Append=*/true, false, false);
}

} // namespace corvane
