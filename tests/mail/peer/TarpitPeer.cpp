// A second process sharing tarpit.dat with the test: started with the
// file, an address prefix and a count, it says "ready", waits for a line,
// then tarpits prefix + 0 .. prefix + count - 1 for an hour, saving the
// table after each, and says "saved <count>" (or "failed <i>").
#include <iostream>
#include <string>

#include "lib/LibUnits.h"
#include "mail/TarpitUnit.h"

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc != 4) return 2;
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
            if (!tarpit.AddTarpit(prefix + std::to_string(i), 'P', 60) || !tarpit.SaveTarpit()) break;
        }
        std::cout << (i == count ? "saved " : "failed ") << i << std::endl;
        rc = i == count ? 0 : 1;
    }
    FiniLibUnits();
    return rc;
}
