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

#include "groupware/GWContacts.h"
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
            } else if (command == "quit") {
                break;
            }
        }
    }
    FiniGroupwareUnits();
    return 0;
}
