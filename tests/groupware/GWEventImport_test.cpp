#include "groupware/GWEventImport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GWCalendarFixture.h"
#include "groupware/GWEventRecords.h"
#include "groupware/GWTransactions.h"

namespace corvane {
namespace {

using testing::TGWBackend;

const char* const Master =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
    "BEGIN:VEVENT\r\nUID:series-1\r\nSUMMARY:Weekly\r\nDTSTART:20240102T090000Z\r\nDTEND:20240102T100000Z\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=TU\r\nEXDATE:20240109T090000Z\r\n"
    "ATTENDEE;CN=Al;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:al@example.com\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:soon\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:series-1\r\nRECURRENCE-ID:20240116T090000Z\r\nSUMMARY:Moved\r\n"
    "DTSTART:20240116T140000Z\r\nDTEND:20240116T150000Z\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:series-1\r\nRECURRENCE-ID:20240123T090000Z\r\nSUMMARY:Longer\r\n"
    "DTSTART:20240123T090000Z\r\nDTEND:20240123T120000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

class GWEventImportTest : public testing::TGWCalendarFixture {};

TEST_P(GWEventImportTest, AMasterWithTwoOverridesStoresThreeEventsOneRuleAndTwoExceptions) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2);
    const std::string id = Import(cal, Master);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Count("Event"), 3);
    EXPECT_EQ(Count("EventRecurrence"), 1);
    const std::vector<std::string> exceptions = Rows("SELECT ExpDate, ExpEvnID FROM EventException ORDER BY ExpDate");
    ASSERT_EQ(exceptions.size(), 3u);
    // The EXDATE, then the two overrides, each naming its own event.
    const std::vector<std::string> moved = Rows("SELECT EVN_ID, EvnClass, EVNRCR_ID FROM Event WHERE EvnTitle = 'Moved'");
    const std::vector<std::string> longer =
        Rows("SELECT EVN_ID, EvnClass, EVNRCR_ID FROM Event WHERE EvnTitle = 'Longer'");
    const std::vector<std::string> rule = Rows("SELECT RCR_ID FROM EventRecurrence");
    ASSERT_EQ(moved.size(), 1u);
    ASSERT_EQ(longer.size(), 1u);
    EXPECT_EQ(exceptions[0], "2460319|");
    EXPECT_EQ(exceptions[1], "2460326|" + moved[0].substr(0, moved[0].find('|')));
    EXPECT_EQ(exceptions[2], "2460333|" + longer[0].substr(0, longer[0].find('|')));
    EXPECT_EQ(moved[0].substr(moved[0].find('|')), "|O|" + rule[0]);
    EXPECT_EQ(Rows("SELECT EVN_ID, EVNRCR_ID FROM Event WHERE EvnTitle = 'Weekly'"),
              std::vector<std::string>{id + "|" + rule[0]});
}

INSTANTIATE_TEST_SUITE_P(Databases, GWEventImportTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
