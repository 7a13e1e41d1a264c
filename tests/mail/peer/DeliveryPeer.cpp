// The second process of the rename and shared-folder tests: delivers Count
// messages to the user of example.com that answers to Alias, into its
// mailbox folder Target when given (another account's folder too), reading
// the account's record again only every Burst messages, as a delivery that
// read it before a rename would. Message n reads "message <n>"; its source
// is <folder>\peer-<alias>.tmp. Says "going" before the first delivery,
// then "done <f>", f the number of deliveries that answered false, or
// "failed <n>" when the record was not found before message n.
//   delivery_peer <folder> <alias> <count> <burst> [<target>]
// (<folder> in inside form: the configuration folder, with the mail root
// <folder>\mail\ below it.)
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "lib/SystemFiles.h"
#include "mail/MailUnits.h"
#include "mail/MessageFiles.h"
#include "mail/MailboxDelivery.h"
#include "mail/SMTPConnection.h"
#include "runtime/StructureUnit.h"

using namespace corvane;

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) return 2;
    const std::string folder = argv[1], alias = argv[2], target = argc == 6 ? argv[5] : "";
    const int count = std::atoi(argv[3]), burst = std::atoi(argv[4]);
    InitMailUnits();
    SetConfigPath(folder + "\\");
    TmailStructure& s = MailSettings();
    s.MailRoot = folder + "\\mail\\";
    s.EncryptPasswords = 0;
    s.AccountStorageMode = 0;
    s.PathStyle = psBackslash;
    TDomainTableSource domains;
    TDomainTableEntry entry{};
    entry.Name = "example.com";
    domains.Entries.push_back(entry);
    domains.AliasGroupOfDomain.assign(1, -1);
    InstallDomainTable(std::move(domains));

    const std::string source = folder + "\\peer-" + alias + ".tmp";
    auto account = std::make_unique<TUserSetting>();
    int failed = 0;
    std::cout << "going" << std::endl;
    for (int n = 0; n < count; ++n) {
        if (n % burst == 0) {
            std::memset(account.get(), 0, sizeof(TUserSetting));
            if (FindAccountRecord("example.com", alias, *account) < 0) {
                std::cout << "failed " << n << std::endl;
                return 1;
            }
            account->TrueDomainIndex = 1;
        }
        SaveStringToFile("message " + std::to_string(n) + "\r\n", source, false, false, false, false);
        TSMTPConnection conn;
        conn.FileName = source;
        conn.Public.From = "<s@far.net>";
        SetConnectionRecipients(conn, "<" + alias + "@example.com>", false, {}, false);
        if (!DeliverToMailbox(conn, alias + "@example.com", *account, false, target, 0, false, false)) ++failed;
    }
    std::cout << "done " << failed << std::endl;
    FiniMailUnits();
    return 0;
}
