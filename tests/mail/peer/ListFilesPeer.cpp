// The second process of the list-file tests: edits the list files of the
// configuration folder <folder> (domains example.com and other.org, the list
// server "lists" of example.com) Count times, as another service's process
// would, while the test edits the same files. Says "going" before the first
// edit, then "done".
//   list_files_peer join <folder> <tag> <count>
//     list server messages "JOIN news" from <tag>-<n>@far.net
//   list_files_peer remove <folder> <tag> <count>
//     <tag>-<n>@far.net recorded as dead addresses of <folder>\news.txt
//   list_files_peer confirm <folder> <tag> <count>
//     pending confirmations of <tag>-<n>@far.net, identifier
//     ConfirmationIdOf("<tag>-<n>")
// (<folder> in inside form.)
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "lib/SystemFiles.h"
#include "mail/DeliveryHandlers.h"
#include "mail/ListServer.h"
#include "mail/MailUnits.h"
#include "mail/MailingListUnit.h"
#include "mail/SMTPConnection.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

#include "../ConfirmationIds.h"

using namespace corvane;

namespace {

// The list server's replies are not the subject here: each is taken as sent.
const TDeliveryHandlers& DroppingHandlers() {
    static const TDeliveryHandlers handlers = [] {
        TDeliveryHandlers h = DefaultDeliveryHandlers();
        h.DeliverToUser = [](TSMTPConnection&, const TUserSetting&, std::string_view, uint16_t) { return true; };
        h.HandleLocalUnknown = [](TSMTPConnection&, std::string_view, std::string_view, std::string*) {
            return true;
        };
        h.HandleForwards = [](TSMTPConnection&, std::string_view, std::string_view, bool, bool, bool) {
            return true;
        };
        return h;
    }();
    return handlers;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const std::string mode = argv[1], folder = argv[2], tag = argv[3];
    const int count = std::atoi(argv[4]);
    InitMailUnits();
    SetRunningServiceKind(stSMTP);
    SetConfigPath(folder + "\\");
    TmailStructure& s = MailSettings();
    s.MailRoot = folder + "\\mail\\";
    s.TempPath = folder + "\\temp\\";
    s.ServerName = "mx.example.com";
    s.EncryptPasswords = 0;
    s.AccountStorageMode = 0;
    s.PathStyle = psBackslash;
    TDomainTableSource domains;
    for (const char* name : {"example.com", "other.org"}) {
        TDomainTableEntry entry{};
        entry.Name = name;
        domains.Entries.push_back(entry);
    }
    domains.AliasGroupOfDomain.assign(2, -1);
    InstallDomainTable(std::move(domains));
    SetDeliveryHandlersForTesting(&DroppingHandlers());

    auto server = std::make_unique<TUserSetting>();
    if (FindAccountRecord("example.com", "lists", *server) < 0) {
        std::cout << "no list server" << std::endl;
        return 1;
    }
    server->TrueDomainIndex = 1;
    std::cout << "going" << std::endl;
    for (int n = 0; n < count; ++n) {
        const std::string member = tag + "-" + std::to_string(n) + "@far.net";
        if (mode == "join") {
            const std::string message = folder + "\\peer-" + tag + ".tmp";
            SaveStringToFile("From: " + member + "\r\nSubject: x\r\n\r\nJOIN news\r\n", message, false, false, false,
                             false);
            TSMTPConnection conn;
            conn.FileName = message;
            conn.Public.From = "<" + member + ">";
            conn.Public.RecurseCount = 2;
            ProcessListServerMessage(conn, *server, "<lists@example.com>");
        } else if (mode == "remove") {
            TSMTPConnection conn;
            conn.Public.RemoveAddressFile = folder + "\\news.txt";
            AppendRemoveAddress(conn, member);
        } else if (mode == "confirm") {
            AddPendingConfirmation(*server, member, "news@example.com",
                                   testing::ConfirmationIdOf(tag + "-" + std::to_string(n)), "JOIN news");
        } else {
            return 2;
        }
    }
    std::cout << "done" << std::endl;
    FiniMailUnits();
    return 0;
}
