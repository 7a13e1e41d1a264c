// Main of the thread tests under ThreadSanitizer: only the threads'
// start-up runs.
#include <gtest/gtest.h>

#include "platform/Threads.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    corvane::InitThreadsUnit();
    return RUN_ALL_TESTS();
}
