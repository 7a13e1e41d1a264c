// The child of DataUnit_bench's fresh-process unpack: "<archive> <folder>"
// sets up the runtime, unpacks and exits, as a tool run would. It is a
// program of its own so that it loads what an unpacking tool loads and not
// the benchmark library, which Info-ZIP's unzip beside it does not pay for.
#include <string>

#include "runtime/DataUnit.h"
#include "runtime/RuntimeUnits.h"

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc != 3) return 2;
    InitRuntimeUnits();
    int32_t code = 0;
    return UnpackArchive(argv[1], argv[2], code, true, "", "", "", true, nullptr, 0, nullptr) ? 0 : 1;
}
