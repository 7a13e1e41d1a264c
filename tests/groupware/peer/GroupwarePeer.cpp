// Another server process for the groupware tests. Commands come one a line
// on standard input; answers go to standard output.
//   ids <count>   that many item ids of one fixed two-second tick, one a
//                 line, then one unique hash
//   config <folder>     the configuration folder (inside form)
//   conn <string>       the groupware connection string; opens a pooled
//                       connection and answers "open" or "failed"
//   owner <address>     makes the owner of address (CreateOwner) and
//                       answers its id, or "failed"
//   quit
#include <iostream>
#include <sstream>
#include <string>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GroupwareUnits.h"
#include "platform/DateTime.h"
#include "PeerSetup.h"

using namespace corvane;

namespace {
TDateTime OneTick() { return EncodeDate(2013, 11, 21) + EncodeTime(14, 30, 10, 0); }
} // namespace

int main() {
    InitGroupwareUnits();
    SetItemIDClock(OneTick);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        int count = 0;
        in >> command >> count;
        if (RunPeerSetupCommand(command, line)) continue;
        if (command == "ids") {
            for (int i = 0; i < count; ++i) std::cout << GenerateItemID() << "\n";
            std::cout << GenerateUniqueHash() << std::endl;
        } else if (command == "owner") {
            std::string id;
            const bool ok = CreateOwner(line.substr(6), nullptr, id, 0);
            std::cout << (ok ? id : std::string("failed")) << std::endl;
        } else if (command == "quit") {
            break;
        }
    }
    FiniGroupwareUnits();
    return 0;
}
