// Starts the accounts units once around the whole run of the accounts tests.
#include <gtest/gtest.h>

#include "accounts/AccountsUnits.h"

namespace {

class TAccountsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { corvane::InitAccountsUnits(); }
    void TearDown() override { corvane::FiniAccountsUnits(); }
};

const auto* const Registered = ::testing::AddGlobalTestEnvironment(new TAccountsEnvironment);

} // namespace
