// Another server process importing contacts beside the test's own. Commands
// come one a line on standard input; answers go to standard output.
//   config <folder>   the configuration folder (inside form)
//   conn <string>     the groupware connection string; answers "open" or
//                     "failed"
//   import <data>     imports one line of contact data into the folder
//                     "Contacts" of group g1 with "EAS;VERIFY"; answers the
//                     id or "failed"
//   rollback <owner id> <group id> <group attachment folder> <item id> <card>
//                     in a session of that owner on its group's folder
//                     "Contacts" (attachments kept in the folder given),
//                     imports the card (Base64) over the item inside a
//                     transaction that a failing statement then rolls
//                     back; answers the import's id and "rolled back" or
//                     "committed"
//   quit
#include <iostream>
#include <sstream>
#include <string>

#include "groupware/GWContacts.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWTransactions.h"
#include "lib/Base64.h"
#include "groupware/GroupwareUnits.h"
#include "PeerSetup.h"

using namespace corvane;

int main() {
    InitGroupwareUnits();
    std::string folder;
    {
        std::string line;
        TGWSessionRef session;
        while (std::getline(std::cin, line)) {
            const std::string command = line.substr(0, line.find(' '));
            if (RunPeerSetupCommand(command, line)) continue;
            if (command == "import") {
                if (!session) folder = OpenPeerFolder(session, "jo@example.com", "Contacts", "C");
                const std::string id = AddVCard(folder, line.substr(7), "", "EAS;VERIFY");
                std::cout << (id.empty() ? std::string("failed") : id) << std::endl;
            } else if (command == "rollback") {
                std::istringstream words(line.substr(9));
                std::string owner, group, attachments, item, card;
                words >> owner >> group >> attachments >> item >> card;
                TGWSessionRef s = CreateGWSession();
                s->OwnerID = owner;
                s->Email = "jo@example.com";
                TGroupRights full;
                SetGroupRights(full, 0x800001FFu, true);
                const int32_t primary = AddGroupSession(*s, group, owner, full);
                s->GroupSessions[static_cast<size_t>(primary)].GroupType = gtPrimary;
                s->GroupSessions[static_cast<size_t>(primary)].GroupAttachmentPath = attachments;
                std::string contacts;
                int32_t entry = -1;
                if (!OpenFolder(s->GroupSessions[static_cast<size_t>(primary)].GroupSessionID, "Contacts", false,
                                contacts) ||
                    !s->FindGroup(contacts, entry)) {
                    std::cout << "failed" << std::endl;
                    continue;
                }
                s->GroupSessions[static_cast<size_t>(entry)].GroupAttachmentPath = attachments;
                BeginSessionTransaction(*s);
                const std::string id = AddVCard(contacts, Base64Decode(card), item, "");
                ExecSessionSQL(*s, "INSERT INTO NoSuchTable (X) VALUES (1)", false);
                const bool committed = EndSessionTransaction(*s, false);
                std::cout << (id.empty() ? std::string("failed") : id) << (committed ? " committed" : " rolled back")
                          << std::endl;
            } else if (command == "quit") {
                break;
            }
        }
    }
    FiniGroupwareUnits();
    return 0;
}
