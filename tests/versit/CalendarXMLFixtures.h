/*
 * Builds eleven named calendar, task and journal items as XML text, each paired with a format flag
 * and an option value. The list is put together anew on each call from string literals, a shared
 * time-zone element, a wrapper that adds the ActiveSync root, and one attachment encoded on the
 * spot. No state is kept between calls, so a test may change its copy freely. No conversion runs
 * here and no expected result is stored; the caller picks the converter from the flag and brings
 * its own checks.
 */
#pragma once
// The ActiveSync and SIF calendar items the calendar conversion tests cycle
// through, shared with the groupware's calendar import tests.
#include <cstdint>
#include <string>
#include <vector>

#include "lib/Base64.h"
#include "versit/VersitConvertUnit.h"

namespace corvane::testing {

// The Pacific zone of the published calendar examples: standard time from
// the first Sunday of November, daylight time from the second Sunday of
// March, 02:00.
inline constexpr const char* PacificBlob =
    "4AEAAFAAYQBjAGkAZgBpAGMAIABTAHQAYQBuAGQAYQByAGQAIABUAGkAbQBlAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAsAAAABAAIAAAAAAAAA"
    "AAAAAFAAYQBjAGkAZgBpAGMAIABEAGEAeQBsAGkAZwBoAHQAIABUAGkAbQBlAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAMAAAACAAIAAAAAAAAA"
    "xP///w==";

// Inner is pasted in as it stands, with no escaping, so text inside it must already be valid XML
// (an ampersand written as an entity). An element without a prefix ends up in no namespace,
// because the root declares no default one; the all-day fixture's Sensitivity and Attachments are
// such elements.
inline std::string EAS(const std::string& Inner) {
    // Only the Cal and AirSyncBase prefixes are bound here. Items that use Tasks: or Journal:
    // cannot go through this wrapper, since their prefix would be undeclared; those fixtures write
    // out their own root element.
    return "<ApplicationData xmlns:Cal=\"urn:Cal\" xmlns:AirSyncBase=\"urn:AirSyncBase\">" + Inner +
           "</ApplicationData>";
}

// One input for a conversion test. The list below fills it by position, so a member added or moved
// here shifts the meaning of every entry unless the entries change with it.
struct TFixture {
    // Not owned: it points at a string literal, which outlives any copy of the struct. A name
    // built at run time would dangle here.
    const char* Name;
    // True for items whose root is ApplicationData, false for the SIF ones, whose root is
    // appointment or task.
    bool IsEAS;
    // Zero or a single EASOption constant; the SIF entries all leave it at zero.
    int32_t Options;
    std::string XML;
};

// Returned by value, so a reference to an element of the unnamed result dies with the full
// expression; keep the vector in a variable or loop over it directly.
inline std::vector<TFixture> Fixtures() {
    // Goes into the weekly and the second-Tuesday items only. Their UTC starts fall on the same
    // wall clock through it: 17:00Z in January is 09:00 standard time, and 16:00Z in May is 09:00
    // daylight time.
    const std::string Zone = std::string("<Cal:TimeZone>") + PacificBlob + "</Cal:TimeZone>";
    // The dates, masks and exceptions of an entry have to agree when one is edited. DayOfWeekMask
    // has one bit per day from Sunday as 1, so 32 is Friday, 4 is Tuesday, and 62 (2+4+8+16+32) is
    // Monday to Friday. The weekly item starts on Friday 5 January 2024, and its exceptions name
    // the original starts one and two weeks later at the same 17:00Z; the second is moved to
    // 19:00Z. In the SIF weekly item, interval 2 from Monday 8 January reaches 22 January, the
    // occurrence that is moved to the 23rd.
    return {
        {"weekly meeting with a deleted and a changed occurrence", true, 0,
         EAS(Zone + "<Cal:DTStamp>20240102T120000Z</Cal:DTStamp><Cal:Start>20240105T170000Z</Cal:Start>"
                    "<Cal:End>20240105T180000Z</Cal:End><Cal:Subject>Weekly sync</Cal:Subject>"
                    "<Cal:UID>040000008200E00074C5B7101A82E008000000001</Cal:UID>"
                    "<Cal:OrganizerEmail>boss@example.com</Cal:OrganizerEmail>"
                    "<Cal:Location>Room 1</Cal:Location><Cal:Sensitivity>0</Cal:Sensitivity>"
                    "<Cal:BusyStatus>2</Cal:BusyStatus><Cal:AllDayEvent>0</Cal:AllDayEvent>"
                    "<Cal:Reminder>15</Cal:Reminder><Cal:MeetingStatus>1</Cal:MeetingStatus>"
                    "<Cal:Attendees><Cal:Attendee><Cal:Email>ann@example.com</Cal:Email><Cal:Name>Ann</Cal:Name>"
                    "</Cal:Attendee></Cal:Attendees>"
                    "<Cal:Recurrence><Cal:RecurrenceType>1</Cal:RecurrenceType><Cal:Interval>1</Cal:Interval>"
                    "<Cal:DayOfWeekMask>32</Cal:DayOfWeekMask><Cal:Until>20240301T080000Z</Cal:Until>"
                    "</Cal:Recurrence>"
                    "<Cal:Exceptions><Cal:Exception><Cal:IsDeleted>1</Cal:IsDeleted>"
                    "<Cal:ExceptionStartTime>20240112T170000Z</Cal:ExceptionStartTime></Cal:Exception>"
                    "<Cal:Exception><Cal:IsDeleted>0</Cal:IsDeleted>"
                    "<Cal:ExceptionStartTime>20240119T170000Z</Cal:ExceptionStartTime>"
                    "<Cal:Subject>Moved sync</Cal:Subject><Cal:Start>20240119T190000Z</Cal:Start>"
                    "<Cal:End>20240119T200000Z</Cal:End></Cal:Exception></Cal:Exceptions>")},
        {"all-day event, extended properties", true, EASOptionExtended,
         EAS("<Cal:Start>20240510T000000</Cal:Start><Cal:End>20240511T000000</Cal:End>"
             "<Cal:AllDayEvent>1</Cal:AllDayEvent><Cal:Subject>Holiday</Cal:Subject><Cal:BusyStatus>3</Cal:BusyStatus>"
             "<Cal:Reminder>1080</Cal:Reminder><Sensitivity>2</Sensitivity>"
             "<Attachments><Attachment><Type>1</Type><Value>" + Base64Encode("bytes") +
             "</Value><Name>a.bin</Name></Attachment></Attachments>")},
        {"yearly on the second Tuesday of May", true, EASOptionAirSyncBody,
         EAS(Zone + "<Cal:Start>20240514T160000Z</Cal:Start><Cal:End>20240514T170000Z</Cal:End>"
                    "<AirSyncBase:Body><Type>1</Type><Data>Yearly review</Data></AirSyncBase:Body>"
                    "<Cal:Recurrence><Cal:RecurrenceType>6</Cal:RecurrenceType><Cal:Interval>2</Cal:Interval>"
                    "<Cal:MonthOfYear>5</Cal:MonthOfYear><Cal:DayOfWeekMask>4</Cal:DayOfWeekMask>"
                    "<Cal:Instance>2</Cal:Instance><Cal:Occurrences>5</Cal:Occurrences></Cal:Recurrence>"
                    "<Cal:Attendees><Cal:Attendee><Cal:Email>bob@example.com</Cal:Email><Cal:Name>Bob</Cal:Name>"
                    "<Cal:AttendeeType>2</Cal:AttendeeType><Cal:Status>3</Cal:Status></Cal:Attendee>"
                    "</Cal:Attendees>")},
        {"monthly on the last Friday", true, 0,
         EAS("<Cal:Start>20240126T090000Z</Cal:Start><Cal:End>20240126T100000Z</Cal:End>"
             "<Cal:Recurrence><Cal:RecurrenceType>3</Cal:RecurrenceType><Cal:Interval>1</Cal:Interval>"
             "<Cal:Instance>5</Cal:Instance><Cal:DayOfWeekMask>32</Cal:DayOfWeekMask></Cal:Recurrence>")},
        {"task", true, EASOptionExtended,
         "<ApplicationData xmlns:Tasks=\"urn:Tasks\"><Tasks:Subject>File taxes</Tasks:Subject>"
         "<Tasks:Importance>2</Tasks:Importance><Tasks:UTCStartDate>2024-04-01T07:00:00.000Z</Tasks:UTCStartDate>"
         "<Tasks:UTCDueDate>2024-04-15T07:00:00.000Z</Tasks:UTCDueDate><Tasks:Complete>0</Tasks:Complete>"
         "<Status>1</Status><Tasks:PercentComplete>40</Tasks:PercentComplete>"
         "<Tasks:ReminderSet>1</Tasks:ReminderSet><Tasks:ReminderTime>2024-04-14T07:00:00.000Z</Tasks:ReminderTime>"
         "</ApplicationData>"},
        {"task carried as an event", true, EASOptionTaskAsEvent,
         EAS("<QZ-Task/><Cal:Start>20240531T220000Z</Cal:Start><Cal:End>20240620T220000Z</Cal:End>"
             "<Cal:AllDayEvent>1</Cal:AllDayEvent><Cal:Location>50% High Office</Cal:Location>"
             "<Cal:Subject>Report</Cal:Subject>")},
        {"journal", true, 0,
         "<ApplicationData xmlns:Journal=\"urn:Journal\"><Journal:Subject>Call</Journal:Subject>"
         "<Journal:Start>20240201T100000Z</Journal:Start><Journal:End>20240201T103000Z</Journal:End>"
         "<Journal:OutlookType>Phone call</Journal:OutlookType><Journal:OutlookCompany>ACME</Journal:OutlookCompany>"
         "</ApplicationData>"},
        {"SIF appointment with excluded dates", false, 0,
         "<appointment><Subject>Standup</Subject><Start>20240102T083000Z</Start><End>20240102T084500Z</End>"
         "<AllDayEvent>0</AllDayEvent><BusyStatus>2</BusyStatus><Sensitivity>0</Sensitivity>"
         "<ReminderSet>1</ReminderSet><ReminderOptions>8</ReminderOptions>"
         "<ReminderMinutesBeforeStart>5</ReminderMinutesBeforeStart><Categories>Work,Daily</Categories>"
         "<IsRecurring>1</IsRecurring><RecurrenceType>0</RecurrenceType><Interval>1</Interval>"
         "<DayOfWeekMask>62</DayOfWeekMask><PatternStartDate>20240102T083000Z</PatternStartDate>"
         "<NoEndDate>1</NoEndDate><Exceptions><ExcludeDate>20240103T083000Z</ExcludeDate></Exceptions>"
         "<Body>Say what &amp; why</Body></appointment>"},
        {"SIF weekly appointment with a changed occurrence", false, 0,
         "<appointment><Subject>Review</Subject><Start>20240108T090000Z</Start><End>20240108T100000Z</End>"
         "<AllDayEvent>0</AllDayEvent><IsRecurring>1</IsRecurring><RecurrenceType>1</RecurrenceType>"
         "<Interval>2</Interval><DayOfWeekMask>2</DayOfWeekMask><PatternEndDate>20240401T090000Z</PatternEndDate>"
         "<Exceptions><Exception><IsDeleted>0</IsDeleted><ExceptionStartTime>20240122T090000Z</ExceptionStartTime>"
         "<Subject>Review (moved)</Subject><Start>20240123T090000Z</Start><End>20240123T100000Z</End>"
         "</Exception></Exceptions></appointment>"},
        {"SIF all-day appointment", false, 0,
         "<appointment><Subject>Trip</Subject><Start>20240501</Start><End>20240502</End>"
         "<AllDayEvent>1</AllDayEvent></appointment>"},
        {"SIF task", false, 0,
         "<task><Subject>Buy milk</Subject><StartDate>20240301T000000Z</StartDate><DueDate>20240302T000000Z</DueDate>"
         "<Importance>0</Importance><PercentComplete>0</PercentComplete><Complete>0</Complete></task>"},
    };
}

} // namespace corvane::testing
