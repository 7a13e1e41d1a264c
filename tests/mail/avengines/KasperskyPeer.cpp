// A second process for the Kaspersky engine tests: after a line on standard
// input it loads the engine from <folder>, scans <file> (which initialises
// the scanner) and unloads it again, <rounds> times; then it says "done".
#include <cstdlib>
#include <iostream>
#include <string>

#include "lib/LibUnits.h"
#include "mail/AV_Kaspersky.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    corvane::InitLibUnits();
    std::string line;
    std::getline(std::cin, line);
    const int rounds = std::atoi(argv[3]);
    int ready = 0;
    for (int i = 0; i < rounds; ++i) {
        if (!corvane::KasperskyInit(argv[1])) break;
        std::string name;
        uint32_t flags = 0;
        int32_t code = 0;
        corvane::KasperskyScanFile(argv[2], 0, name, flags, code);
        if (corvane::KasperskyScannerReady()) ++ready;
        corvane::KasperskyUninit();
    }
    std::cout << "done " << ready << std::endl;
    corvane::FiniLibUnits();
    return 0;
}
