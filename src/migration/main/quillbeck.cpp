// quillbeck <user_email> [dry]: imports exported address books into the
// groupware Contacts folders of a Corvane server.
#include <string>
#include <vector>

#include "lib/LibUnits.h"
#include "migration/ToolMain.h"

int main(int argc, char** argv) {
    corvane::InitLibUnits();
    std::vector<std::string> args(argv + 1, argv + argc);
    int rc = corvane::RunTool(args);
    corvane::FiniLibUnits();
    return rc;
}
