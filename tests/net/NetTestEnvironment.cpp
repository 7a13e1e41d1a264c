// Starts the networking units once around the whole run of the network tests.
#include <gtest/gtest.h>

#include "net/NetUnits.h"

namespace {

class TNetEnvironment : public ::testing::Environment {
public:
    void SetUp() override { corvane::InitNetUnits(); }
    void TearDown() override { corvane::FiniNetUnits(); }
};

const auto* const Registered = ::testing::AddGlobalTestEnvironment(new TNetEnvironment);

} // namespace
