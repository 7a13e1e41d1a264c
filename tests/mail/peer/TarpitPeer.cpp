// A second process sharing tarpit.dat with the test: started with the
// file, an address prefix and a count, it says "ready", waits for a line,
// then tarpits prefix + 0 .. prefix + count - 1 for an hour, saving the
// table after each, and says "saved <count>" (or "failed <i>"). With a
// fourth argument "fresh" each entry is added and saved by a table of its
// own, as a short-lived process would, so nothing in memory writes a lost
// entry again at a later save.
#include <iostream>
#include <string>

#include "lib/LibUnits.h"
#include "mail/TarpitUnit.h"

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc != 4 && argc != 5) return 2;
    const bool fresh = argc == 5 && std::string(argv[4]) == "fresh";
    InitLibUnits();
    const std::string prefix = argv[2];
    const int count = std::stoi(argv[3]);
    int rc = 0;
    {
        TTarpitClass tarpit(argv[1]);
        std::cout << "ready" << std::endl;
        std::string line;
        std::getline(std::cin, line);
        int i = 0;
        for (; i < count; ++i) {
            TTarpitClass own(argv[1]);
            TTarpitClass& t = fresh ? own : tarpit;
            if (!t.AddTarpit(prefix + std::to_string(i), 'P', 60) || !t.SaveTarpit()) break;
        }
        std::cout << (i == count ? "saved " : "failed ") << i << std::endl;
        rc = i == count ? 0 : 1;
    }
    FiniLibUnits();
    return rc;
}
