// Another server process importing contacts beside the test's own. Commands
// come one a line on standard input; answers go to standard output.
//   config <folder>   the configuration folder (inside form)
//   conn <string>     the groupware connection string; answers "open" or
//                     "failed"
//   import <data>     imports one line of contact data into the folder
//                     "Contacts" of group g1 with "EAS;VERIFY"; answers the
//                     id or "failed"
//   quit
#include <iostream>
#include <string>

#include "groupware/CalendarDB.h"
#include "groupware/GWContacts.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GroupwareUnits.h"
#include "platform/Paths.h"
#include "runtime/StructureUnit.h"

using namespace corvane;

int main() {
    InitGroupwareUnits();
    std::string folder;
    {
        std::string line;
        TGWSessionRef session;
        while (std::getline(std::cin, line)) {
            const std::string command = line.substr(0, line.find(' '));
            if (command == "config") {
                const std::string path = line.substr(7);
                SetConfigPath(path + "\\");
                MailSettings().LogPath = path + "\\logs\\";
            } else if (command == "conn") {
                MailSettings().GroupwareConnectionString = line.substr(5);
                TDBQuery* query = GetDefaultDBQuery();
                std::cout << (query ? "open" : "failed") << std::endl;
                ReleaseDBQuery(query);
            } else if (command == "import") {
                if (!session) {
                    session = CreateGWSession();
                    session->OwnerID = "o1";
                    session->Email = "jo@example.com";
                    TGroupRights rights;
                    SetGroupRights(rights, 2, true);
                    const int32_t i = AddGroupSession(*session, "g1", "jo@example.com", rights);
                    TGroupSession& g = session->GroupSessions[static_cast<size_t>(i)];
                    g.GroupType = gtFolder;
                    g.GroupFolder = "Contacts";
                    g.FolderType = "C";
                    folder = g.GroupSessionID;
                }
                const std::string id = AddVCard(folder, line.substr(7), "", "EAS;VERIFY");
                std::cout << (id.empty() ? std::string("failed") : id) << std::endl;
            } else if (command == "quit") {
                break;
            }
        }
    }
    FiniGroupwareUnits();
    return 0;
}
