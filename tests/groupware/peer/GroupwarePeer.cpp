// Another server process for the groupware tests. Commands come one a line
// on standard input; answers go to standard output.
//   ids <count>   that many item ids of one fixed two-second tick, one a
//                 line, then one unique hash
//   quit
#include <iostream>
#include <sstream>
#include <string>

#include "groupware/CalendarCore.h"
#include "platform/DateTime.h"
#include "runtime/RuntimeUnits.h"

using namespace corvane;

namespace {
TDateTime OneTick() { return EncodeDate(2013, 11, 21) + EncodeTime(14, 30, 10, 0); }
} // namespace

int main() {
    InitRuntimeUnits();
    SetItemIDClock(OneTick);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        int count = 0;
        in >> command >> count;
        if (command == "ids") {
            for (int i = 0; i < count; ++i) std::cout << GenerateItemID() << "\n";
            std::cout << GenerateUniqueHash() << std::endl;
        } else if (command == "quit") {
            break;
        }
    }
    FiniRuntimeUnits();
    return 0;
}
