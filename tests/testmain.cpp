// Shared main of the test executables: runs the units' start-up before the
// tests and their shut-down after.
#include <gtest/gtest.h>

#include "lib/LibUnits.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    corvane::InitLibUnits();
    int rc = RUN_ALL_TESTS();
    corvane::FiniLibUnits();
    return rc;
}
