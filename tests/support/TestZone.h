#pragma once
// Puts a POSIX zone rule in place of the system's zone for the life of the
// object, so that date tests give the same answers on every machine.
#include <gtest/gtest.h>

#include <string>

#include "platform/TimeZone.h"

namespace corvane::testing {

class TTestZone {
public:
    explicit TTestZone(const std::string& Rule) { EXPECT_TRUE(SetTimeZoneRuleForTesting(Rule)) << Rule; }
    ~TTestZone() { SetTimeZoneRuleForTesting(""); }
    TTestZone(const TTestZone&) = delete;
    TTestZone& operator=(const TTestZone&) = delete;
};

// Rules of zones the tests use.
inline constexpr const char* CentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
inline constexpr const char* Sydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";
inline constexpr const char* UTCZone = "UTC0";

} // namespace corvane::testing
