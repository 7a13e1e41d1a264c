// The Deferred-Delivery header read into a local date-time.
#include <gtest/gtest.h>

#include "mail/DeferredDelivery.h"
#include "support/FileTestSupport.h"

namespace corvane {
namespace {

using DeferredDeliveryTest = testing::TempFolderTest;

TEST_F(DeferredDeliveryTest, HeaderValues) {
    const double none = 0;
    const struct {
        const char* Header;  // the whole header block of the message
        double Expected;
    } cases[] = {
        {"Deferred-Delivery: Tue, 05 Mar 2024 09:07:03 +0100\r\n", EncodeDate(2024, 3, 5) + EncodeTime(9, 7, 3, 0)},
        // The weekday and the zone are ignored; a short year gets 2000 added.
        {"Deferred-Delivery: Sat, 1 jan 25 23:59:59 GMT\r\n", EncodeDate(2025, 1, 1) + EncodeTime(23, 59, 59, 0)},
        {"Deferred-Delivery: 31 Dec 999 0:0:0\r\n", EncodeDate(2999, 12, 31)},
        // A month that is not an English abbreviation, or a negative year,
        // makes the date unreadable rather than a date nobody wrote.
        {"Deferred-Delivery: 10 M\xE4r 2024 10:00:00\r\n", none},
        {"Deferred-Delivery: 10 Ja\x8F 2024 10:00:00\r\n", none},
        {"Deferred-Delivery: 10 Mar -1012 10:00:00\r\n", none},
        {"Deferred-Delivery: Tue, 05 Ja\x8F -1012 09:07:03 +014\r\n", none},
        {"Deferred-Delivery: 10 Mar 0 10:00:00\r\n", EncodeDate(2000, 3, 10) + EncodeTime(10, 0, 0, 0)},
        {"Subject: x\r\nDeferred-Delivery: 2 Feb 2024 01:02:03\r\nDeferred-Delivery: 3 Feb 2024 01:02:03\r\n",
         EncodeDate(2024, 2, 2) + EncodeTime(1, 2, 3, 0)},
        {"Subject: no header\r\n", none},
        {"Deferred-Delivery: \r\n", none},
        {"Deferred-Delivery: Tue, \r\n", none},
        {"Deferred-Delivery: 5 Mar 2024 09:07\r\n", none},  // a field short
        {"Deferred-Delivery: 5 Mar 2024 9h:07:03\r\n", none},
        {"Deferred-Delivery: 30 Feb 2024 09:07:03\r\n", none},
        {"Deferred-Delivery: 5 Mar 2024 24:00:00\r\n", none},
        {"Deferred-Delivery: 65537 Mar 2024 09:07:03\r\n", none},
        {"Deferred-Delivery: 5 Mar 99999999999 09:07:03\r\n", none},
    };
    for (const auto& c : cases) {
        Put("msg.eml", std::string(c.Header) + "\r\nbody\r\n");
        EXPECT_DOUBLE_EQ(GetDeferredDeliveryTime(I("msg.eml")), c.Expected) << c.Header;
    }
    EXPECT_EQ(GetDeferredDeliveryTime(I("missing.eml")), 0);
}

} // namespace
} // namespace corvane
