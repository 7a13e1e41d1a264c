// Main of the named-lock and pool tests under ThreadSanitizer: only the
// units they need start here.
#include <gtest/gtest.h>

#include "lib/StringUnit.h"
#include "platform/Threads.h"
#include "runtime/CommandUnit.h"
#include "runtime/StructureUnit.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    corvane::InitThreadsUnit();
    corvane::StringUnitInit();
    corvane::InitStructureUnit();
    corvane::InitCommandUnit();
    const int rc = RUN_ALL_TESTS();
    corvane::FiniCommandUnit();
    corvane::StringUnitFini();
    return rc;
}
