// Starts the runtime's units once around the whole run of the runtime tests.
#include <gtest/gtest.h>

#include "runtime/RuntimeUnits.h"

namespace {

class TRuntimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { corvane::InitRuntimeUnits(); }
    void TearDown() override { corvane::FiniRuntimeUnits(); }
};

const auto* const Registered = ::testing::AddGlobalTestEnvironment(new TRuntimeEnvironment);

} // namespace
