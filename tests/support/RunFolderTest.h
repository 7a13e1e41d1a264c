#pragma once
// A test that owns a fresh run folder: CORVANE_RUN_DIR points at it while
// the test runs (child processes inherit it), so named pipes and mutexes of
// parallel runs never meet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TempFolder.h"

namespace corvane::testing {

class TRunFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(FFolder.Path().empty());
        const char* old = std::getenv("CORVANE_RUN_DIR");
        FHadOld = old != nullptr;
        if (old) FOld = old;
        ::setenv("CORVANE_RUN_DIR", FFolder.Path().c_str(), 1);
    }
    void TearDown() override {
        if (FHadOld)
            ::setenv("CORVANE_RUN_DIR", FOld.c_str(), 1);
        else
            ::unsetenv("CORVANE_RUN_DIR");
    }
    const std::string& RunDir() const { return FFolder.Path(); }

private:
    TTempFolder FFolder;
    bool FHadOld = false;
    std::string FOld;
};

} // namespace corvane::testing
