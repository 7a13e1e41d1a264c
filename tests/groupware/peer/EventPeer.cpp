// Another server process writing events beside the test's own. Commands
// come one a line on standard input; answers go to standard output.
//   config <folder>   the configuration folder (inside form)
//   conn <string>     the groupware connection string; answers "open" or
//                     "failed"
//   rules <id> <n>    replaces the rule of event <id> of the folder
//                     "Calendar" of group g1 <n> times, each new rule with
//                     one exception; answers the number of replacements
//                     that were stored
//   meetings <n>      adds <n> meetings (summary "peer") to the meeting
//                     store; answers how many were stored
//   quit
#include <iostream>
#include <string>

#include "groupware/GWEventRecords.h"
#include "groupware/GroupwareUnits.h"
#include "groupware/Mikogo.h"
#include "PeerSetup.h"

using namespace corvane;

int main() {
    InitGroupwareUnits();
    {
        std::string line, folder;
        TGWSessionRef session;
        while (std::getline(std::cin, line)) {
            const std::string command = line.substr(0, line.find(' '));
            if (RunPeerSetupCommand(command, line)) continue;
            if (command == "rules") {
                if (!session) folder = OpenPeerFolder(session, "o1", "Calendar", "E");
                const std::string rest = line.substr(6);
                const std::string id = rest.substr(0, rest.find(' '));
                const int n = std::stoi(rest.substr(rest.find(' ') + 1));
                int stored = 0;
                for (int i = 0; i < n; ++i) {
                    const std::string rule = SetEventRecurrence(folder, id, "RcrDayRepetition=1&", "");
                    if (!rule.empty() && !AddRecurrenceException(folder, rule, "ExpDate=3&", "").empty()) ++stored;
                }
                std::cout << stored << std::endl;
            } else if (command == "meetings") {
                const int n = std::stoi(line.substr(9));
                int stored = 0;
                for (int i = 0; i < n; ++i) {
                    TMikogo m;
                    m.ID = std::to_string(200000000 + i);
                    m.Summary = "peer";
                    if (TMeetingRequest::ConferenceXML({}, xaAdd, &m, nullptr)) ++stored;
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
