#include "mail/WelcomeMessage.h"

#include <string>

#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "mail/MailboxFiles.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/ServerPaths.h"

namespace corvane {

namespace {

// The message file of the first entry of List for Domain (lower case);
// false when none matches.
bool FindWelcomeEntry(const std::string& List, const std::string& Domain, std::string& MessageFile) {
    size_t start = 0;
    while (start < List.size()) {
        size_t end = List.find_first_of("\r\n", start);
        if (end == std::string::npos) end = List.size();
        const std::string line = Trim(StripComments(std::string_view(List).substr(start, end - start), 0));
        start = end + 1;
        if (line.empty()) continue;
        size_t sep = line.find('=');
        if (sep == std::string::npos) sep = line.find(' ');
        if (sep == std::string::npos) continue;
        const std::string entry = LowerCase(Trim(line.substr(0, sep)));
        if (entry == Domain || entry == "*") {
            MessageFile = Trim(line.substr(sep + 1));
            return true;
        }
    }
    return false;
}

// A line that starts with "." gets one more, as in every POP3 mailbox file.
std::string DotStuffed(const std::string& Text) {
    std::string out;
    out.reserve(Text.size() + 16);
    bool afterLineFeed = true;
    StuffDotsBlock(Text, afterLineFeed, out);
    return out;
}

} // namespace

void DeliverWelcomeMessage(std::string_view ListFile, std::string_view Domain, const TUserSetting& Account) {
    const std::string domain = LowerCase(Trim(Domain));
    if (domain.empty()) return;
    std::string list;
    LoadFileToString(ListFile, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/true, nullptr, list);
    std::string messageFile;
    if (!FindWelcomeEntry(list, domain, messageFile)) return;

    const bool pop3 = Account.AccountType == atPOP3;
    std::string folder;
    GetMailboxFolderPath(Account.MailBoxPath.View(), /*Inbox=*/!pop3, "", folder);
    if (folder.empty()) return;
    const std::string target = folder + (pop3 ? "welcome.tmp" : "welcome.imap");

    std::string content;
    if (!messageFile.empty())
        LoadFileToString(messageFile, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false, nullptr, content);
    if (content.find("%%") != std::string::npos || content.find("$$") != std::string::npos) {
        std::string temp;
        GetUniqueTempFileName(".tmp", /*SkipFolderCheck=*/false, temp);
        if (SaveStringToFile(content, temp, /*DeleteIfEmpty=*/false, /*Append=*/false, /*UTF8Name=*/false,
                             /*SafeReplace=*/false)) {
            TSMTPConnection conn;
            const std::string address =
                "<" + TextBeforeChar(Account.Alias.View(), ';') + "@" + Trim(Domain) + ">";
            conn.Public.From = address;
            conn.Recipient = address;
            conn.FileName = temp;
            if (ExpandSystemVariablesInFile(conn, {}))
                LoadFileToString(temp, false, false, false, nullptr, content);
            ResetSMTPConnection(conn, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
        }
        DeleteFile(temp, false);
    }
    // Welcome files stand for messages: through a temporary name, flushed
    // with the folder (made when missing).
    SaveStringToFileSafely(pop3 ? DotStuffed(content) : content, target, /*UTF8Name=*/false);
}

} // namespace corvane
