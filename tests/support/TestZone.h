#pragma once
// Puts a POSIX zone rule in place of the system's zone for the life of the
// object, so that date tests give the same answers on every machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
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

// Sets the zone of the C library's local time (TZ), which file dates and
// Now follow, and restores it.
class TLocalZone {
public:
    explicit TLocalZone(const char* Rule) {
        const char* old = std::getenv("TZ");
        FHadOld = old != nullptr;
        if (old) FOld = old;
        Set(Rule);
    }
    ~TLocalZone() {
        if (FHadOld)
            ::setenv("TZ", FOld.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    TLocalZone(const TLocalZone&) = delete;
    TLocalZone& operator=(const TLocalZone&) = delete;
    void Set(const char* Rule) {
        ::setenv("TZ", Rule, 1);
        ::tzset();
    }

private:
    bool FHadOld = false;
    std::string FOld;
};

// Rules of zones the tests use.
inline constexpr const char* CentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
inline constexpr const char* Sydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";
inline constexpr const char* UTCZone = "UTC0";

} // namespace corvane::testing
