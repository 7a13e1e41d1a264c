// Another server process publishing contacts to the directory beside the
// test's own. Commands come one a line on standard input; answers go to
// standard output.
//   config <folder>   the configuration folder (inside form)
//   conn <string>     the groupware connection string; answers "open" or
//                     "failed"
//   ldap <url> <bind DN> <password> <base DN>
//                     publishing on, to that directory; answers "ready"
//                     once the directory library is loaded, or "failed"
//   group <owner id> <group id> <title>
//                     a session with full rights on that group, a real
//                     global group of that title
//   publish <item id> publishes the contact; answers "ok" or "failed"
//   quit
#include <iostream>
#include <sstream>
#include <string>

#include "accounts/LDAPUnit.h"
#include "groupware/GWLDAPPublish.h"
#include "groupware/GroupwareUnits.h"
#include "runtime/SharedSettings.h"
#include "PeerSetup.h"

using namespace corvane;

int main() {
    InitGroupwareUnits();
    {
        std::string line;
        TGWSessionRef session;
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::string command;
            words >> command;
            if (RunPeerSetupCommand(command, line)) continue;
            if (command == "ldap") {
                std::string url, bind, password, base;
                words >> url >> bind >> password >> base;
                TSharedSettings& s = SharedSettings();
                s.PublishContactsToLDAP = 1;
                s.ContactsLDAPServer = url;
                s.ContactsLDAPBindDN = bind;
                s.ContactsLDAPBindPassword = password;
                s.ContactsLDAPBaseDN = base;
                // Loaded now, so that a publish starts as soon as it is asked.
                std::cout << (CreateLDAPDriver(nullptr) ? "ready" : "failed") << std::endl;
            } else if (command == "group") {
                std::string owner, group, title;
                words >> owner >> group;
                std::getline(words >> std::ws, title);
                session = CreateGWSession();
                session->OwnerID = owner;
                TGroupRights full;
                SetGroupRights(full, 0x800001FFu, true);
                const int32_t i = AddGroupSession(*session, group, owner, full);
                TGroupSession& g = session->GroupSessions[static_cast<size_t>(i)];
                g.GroupType = gtPrimary;
                g.GroupRealGlobal = true;
                g.GroupGlobal = true;
                g.GroupTitle = title;
            } else if (command == "publish") {
                std::string id;
                words >> id;
                const bool ok = session && PublishContactToLDAP(*session, 0, id, lstAdd);
                std::cout << (ok ? "ok" : "failed") << std::endl;
            } else if (command == "quit") {
                break;
            }
        }
    }
    FiniGroupwareUnits();
    return 0;
}
