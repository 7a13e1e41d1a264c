// Starts the accounts units once around the whole run of the accounts tests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "accounts/AccountsUnits.h"

namespace {

class TAccountsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The private directory servers of the tests present self-made
        // certificates; the LDAP library reads this once, before its first use.
        ::setenv("LDAPTLS_REQCERT", "never", 1);
        corvane::InitAccountsUnits();
    }
    void TearDown() override { corvane::FiniAccountsUnits(); }
};

const auto* const Registered = ::testing::AddGlobalTestEnvironment(new TAccountsEnvironment);

} // namespace
