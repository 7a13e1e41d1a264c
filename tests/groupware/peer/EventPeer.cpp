// Another server process writing events beside the test's own. Commands
// come one a line on standard input; answers go to standard output.
//   config <folder>   the configuration folder (inside form)
//   conn <string>     the groupware connection string; answers "open" or
//                     "failed"
//   rules <id> <n>    replaces the rule of event <id> of the folder
//                     "Calendar" of group g1 <n> times, each new rule with
//                     one exception; answers the number of replacements
//                     that were stored
//   quit
#include <iostream>
#include <string>

#include "groupware/CalendarDB.h"
#include "groupware/GWEventRecords.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GroupwareUnits.h"
#include "platform/Paths.h"
#include "runtime/StructureUnit.h"

using namespace corvane;

int main() {
    InitGroupwareUnits();
    {
        std::string line, folder;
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
            } else if (command == "rules") {
                if (!session) {
                    session = CreateGWSession();
                    session->OwnerID = "o1";
                    session->Email = "jo@example.com";
                    TGroupRights rights;
                    SetGroupRights(rights, 2, true);
                    const int32_t i = AddGroupSession(*session, "g1", "o1", rights);
                    TGroupSession& g = session->GroupSessions[static_cast<size_t>(i)];
                    g.GroupType = gtFolder;
                    g.GroupFolder = "Calendar";
                    g.FolderType = "E";
                    folder = g.GroupSessionID;
                }
                const std::string rest = line.substr(6);
                const std::string id = rest.substr(0, rest.find(' '));
                const int n = std::stoi(rest.substr(rest.find(' ') + 1));
                int stored = 0;
                for (int i = 0; i < n; ++i) {
                    const std::string rule = SetEventRecurrence(folder, id, "RcrDayRepetition=1&", "");
                    if (!rule.empty() && !AddRecurrenceException(folder, rule, "ExpDate=3&", "").empty()) ++stored;
                }
                std::cout << stored << std::endl;
            } else if (command == "quit") {
                break;
            }
        }
    }
    FiniGroupwareUnits();
    return 0;
}
