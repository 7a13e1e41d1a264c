// Starts the groupware units once around the whole run of the groupware tests.
#include <gtest/gtest.h>

#include "groupware/GroupwareUnits.h"

namespace {

class TGroupwareEnvironment : public ::testing::Environment {
public:
    void SetUp() override { corvane::InitGroupwareUnits(); }
    void TearDown() override { corvane::FiniGroupwareUnits(); }
};

const auto* const Registered = ::testing::AddGlobalTestEnvironment(new TGroupwareEnvironment);

} // namespace
