// Starts the mail units once around the whole run of the mail tests.
#include <gtest/gtest.h>

#include "mail/MailUnits.h"

namespace {

class TMailEnvironment : public ::testing::Environment {
public:
    void SetUp() override { corvane::InitMailUnits(); }
    void TearDown() override { corvane::FiniMailUnits(); }
};

const auto* const Registered = ::testing::AddGlobalTestEnvironment(new TMailEnvironment);

} // namespace
