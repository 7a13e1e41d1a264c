#pragma once
// libical's recurrence iterator as the oracle of the rules the recurrence
// columns can hold: each rule of OracleCases in RRULE form beside the same
// columns, with a start that is itself an occurrence.
#include <libical/ical.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "groupware/GWRecurrence.h"
#include "lib/SystemDates.h"

namespace corvane::testing {

inline TDateTime Day(int Y, int M, int D) { return EncodeDate(Y, M, D); }

inline constexpr int32_t Su = 1, Mo = 2, Tu = 4, We = 8, Th = 16, Fr = 32, Sa = 64;

inline TRecurrenceRule Rule(int32_t DayRep, int32_t Weekdays, int32_t WeekRep, int32_t WeekOfMonth, int32_t MonthRep,
                     int32_t MonthOfYear, int32_t YearRep) {
    return TRecurrenceRule{DayRep, Weekdays, WeekRep, WeekOfMonth, MonthRep, MonthOfYear, YearRep};
}

inline icaltimetype IcalDay(TDateTime D) {
    uint16_t y, m, d;
    DecodeDate(D, y, m, d);
    // A floating date-time: libical's iterator does not move on from a
    // plain date start.
    char text[32];
    std::snprintf(text, sizeof text, "%04u%02u%02uT090000", y, m, d);
    return icaltime_from_string(text);
}

// libical's occurrences of Text from Start within [First, Last].
inline std::vector<int64_t> IcalDays(const std::string& Text, TDateTime Start, int64_t First, int64_t Last) {
    std::vector<int64_t> days;
    icalrecurrencetype recur = icalrecurrencetype_from_string(Text.c_str());
    icalrecur_iterator* it = icalrecur_iterator_new(recur, IcalDay(Start));
    if (!it) return days;
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
        const int64_t d = static_cast<int64_t>(Day(t.year, t.month, t.day));
        if (d > Last) break;
        if (d >= First) days.push_back(d);
    }
    icalrecur_iterator_free(it);
    return days;
}

// The rules the columns can hold, each beside the same rule in RRULE form
// with a start that is itself an occurrence.
struct TOracleCase {
    const char* RRule;
    TRecurrenceRule R;
    TDateTime Start;
};

inline const TOracleCase OracleCases[] = {
    {"FREQ=DAILY", Rule(1, 0, 0, 0, 0, 0, 0), Day(2023, 11, 20)},
    {"FREQ=DAILY;INTERVAL=3", Rule(3, 0, 0, 0, 0, 0, 0), Day(2023, 11, 20)},
    {"FREQ=DAILY;INTERVAL=10", Rule(10, 0, 0, 0, 0, 0, 0), Day(2014, 2, 3)},
    {"FREQ=WEEKLY;WKST=SU", Rule(0, 0, 1, 0, 0, 0, 0), Day(2023, 11, 22)},
    {"FREQ=WEEKLY;INTERVAL=2;WKST=SU", Rule(0, 0, 2, 0, 0, 0, 0), Day(2023, 11, 22)},
    {"FREQ=WEEKLY;INTERVAL=3;BYDAY=MO,WE,FR;WKST=SU", Rule(0, Mo | We | Fr, 3, 0, 0, 0, 0), Day(2023, 11, 20)},
    {"FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,SA;WKST=SU", Rule(0, Su | Sa, 2, 0, 0, 0, 0), Day(2023, 11, 25)},
    {"FREQ=WEEKLY;BYDAY=TU,TH;WKST=SU", Rule(0, Tu | Th, 1, 0, 0, 0, 0), Day(2014, 1, 2)},
    {"FREQ=MONTHLY;BYMONTHDAY=28,29,30,31;BYSETPOS=-1", Rule(31, 0, 0, 0, 1, 0, 0), Day(2023, 1, 31)},
    {"FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=28,29,30;BYSETPOS=-1", Rule(30, 0, 0, 0, 2, 0, 0), Day(2023, 11, 30)},
    {"FREQ=MONTHLY;BYMONTHDAY=15", Rule(15, 0, 0, 0, 1, 0, 0), Day(2014, 5, 15)},
    {"FREQ=MONTHLY;BYDAY=2TU", Rule(0, Tu, 0, 2, 1, 0, 0), Day(2023, 11, 14)},
    {"FREQ=MONTHLY;BYDAY=-1FR", Rule(0, Fr, 0, -1, 1, 0, 0), Day(2023, 11, 24)},
    {"FREQ=MONTHLY;INTERVAL=3;BYDAY=1MO", Rule(0, Mo, 0, 1, 3, 0, 0), Day(2014, 1, 6)},
    {"FREQ=MONTHLY;BYDAY=-2SU", Rule(0, Su, 0, -2, 1, 0, 0), Day(2023, 11, 19)},
    {"FREQ=YEARLY", Rule(0, 0, 0, 0, 0, 0, 0), Day(2014, 6, 30)},
    {"FREQ=YEARLY;INTERVAL=2", Rule(0, 0, 0, 0, 0, 0, 2), Day(2015, 3, 1)},
    {"FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", Rule(0, Th, 0, 4, 0, 11, 1), Day(2014, 11, 27)},
    {"FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", Rule(0, Su, 0, -1, 0, -3, 1), Day(2014, 10, 26)},
};

}  // namespace corvane::testing
