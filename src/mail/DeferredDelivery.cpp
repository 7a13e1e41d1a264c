#include "mail/DeferredDelivery.h"

#include <charconv>
#include <string>
#include <vector>

#include "lib/MailDates.h"
#include "lib/MimeHeaders.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

bool ReadNumber(const std::string& Text, int32_t& Value) {
    const char* end = Text.data() + Text.size();
    const auto r = std::from_chars(Text.data(), end, Value);
    return r.ec == std::errc() && r.ptr == end;
}

} // namespace

TDateTime GetDeferredDeliveryTime(std::string_view FileName) {
    std::string value = GetFileHeaderValue(std::string(FileName), "Deferred-Delivery: ");
    const size_t comma = value.find(", ");
    if (comma != std::string::npos) value.erase(0, comma + 1);
    value = Trim(value);
    if (value.empty()) return 0;
    for (char& c : value)
        if (c == ':') c = ' ';
    std::vector<std::string> fields;
    size_t pos = 0;
    while (fields.size() < 6) {
        pos = value.find_first_not_of(' ', pos);
        if (pos == std::string::npos) break;
        const size_t end = value.find(' ', pos);
        fields.push_back(value.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end;
    }
    if (fields.size() < 6) return 0;
    int32_t day, year, hour, minute, second;
    if (!ReadNumber(fields[0], day) || !ReadNumber(fields[2], year) || !ReadNumber(fields[3], hour) ||
        !ReadNumber(fields[4], minute) || !ReadNumber(fields[5], second))
        return 0;
    // Departure: only a year of 0 to 999 is a short one; a negative year and
    // a month that is no English abbreviation make the date unreadable (0),
    // instead of a date in year 988 or in January that nobody wrote.
    if (year < 0) return 0;
    if (year < 1000) year += 2000;
    const int32_t month = MonthNameToNumber(fields[1], 0);
    if (month == 0) return 0;
    TDateTime date, time;
    if (day < 1 || day > 31 || year < 1 || year > 9999 || hour < 0 || minute < 0 || second < 0 || hour > 23 || minute > 59 ||
        second > 59)
        return 0;
    if (!TryEncodeDate(uint16_t(year), uint16_t(month), uint16_t(day), date) ||
        !TryEncodeTime(uint16_t(hour), uint16_t(minute), uint16_t(second), 0, time))
        return 0;
    return date + time;
}

} // namespace corvane
