// Main of the thread tests built alone under ThreadSanitizer: only the
// thread units are compiled in, so only the threads' start-up runs.
#include <gtest/gtest.h>

#include "platform/Threads.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    corvane::InitThreadsUnit();
    return RUN_ALL_TESTS();
}
