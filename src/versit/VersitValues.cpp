#include "versit/VersitValues.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lib/MailDates.h"
#include "lib/NumberUnit.h"
#include "platform/SysUtils.h"
#include "platform/TimeZone.h"

namespace corvane {

namespace {

constexpr double kTenYears = 3650;
// The year a date without one (vCard "--mmdd") is held in: a leap year, so
// 29 February survives.
constexpr int32_t kPlaceholderYear = 1904;

int32_t NumberAt(std::string_view S, size_t Pos, size_t Len) {
    if (Pos >= S.size()) return 0;
    return StrToNum(S.substr(Pos, Len));
}

std::string WithoutChars(std::string_view Text, std::string_view Drop) {
    std::string S;
    S.reserve(Text.size());
    for (char c : Text)
        if (Drop.find(c) == std::string_view::npos) S += c;
    return S;
}

// A date text with its separators already removed; "--" marked the
// missing year before they were.
TDateTime ReadDate(std::string_view S, bool NoYear) {
    int32_t Year, Month, Day;
    if (NoYear) {
        Year = kPlaceholderYear;
        Month = NumberAt(S, 0, 2);
        Day = NumberAt(S, 2, 2);
    } else {
        Year = NumberAt(S, 0, 4);
        Month = NumberAt(S, 4, 2);
        Day = NumberAt(S, 6, 2);
    }
    if (Year < 0 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > 31) return 0;
    if (Year < 1900) {
        // Dates before 1899-12-30 would be negative, which reads as all-day.
        const bool WasLeap = IsLeapYear(static_cast<uint16_t>(Year)) || Year == 0;
        Year = Year % 100 + 1900;
        if (WasLeap && !IsLeapYear(static_cast<uint16_t>(Year))) Year = kPlaceholderYear;
    }
    if (Month == 2 && Day == 29 && !IsLeapYear(static_cast<uint16_t>(Year))) {
        Month = 3;
        Day = 1;
    }
    TDateTime Result = 0;
    if (!TryEncodeDate(static_cast<uint16_t>(Year), static_cast<uint16_t>(Month), static_cast<uint16_t>(Day),
                       Result))
        return 0;
    return Result;
}

bool IsNoYear(std::string_view Text) { return Text.size() > 2 && Text[0] == '-' && Text[1] == '-' && Text[2] != '-'; }

TDateTime ReadDateTime(std::string_view Text, TvTimeFormat* TimeFormat, const TvTimeZone* Zone) {
    const bool NoYear = IsNoYear(Text);
    const std::string S = WithoutChars(Text, "-:");
    const TDateTime Date = ReadDate(S, NoYear);
    const size_t T = S.find('T');
    if (T == std::string::npos) {
        if (TimeFormat) *TimeFormat = tfFloating;
        return Date == 0 ? 0 : -Date;
    }
    if (Date == 0) return 0;
    const std::string_view Rest = std::string_view(S).substr(T + 1);
    TDateTime Time = 0;
    TDateTime Result = Date;
    if (TryEncodeTime(static_cast<uint16_t>(NumberAt(Rest, 0, 2)), static_cast<uint16_t>(NumberAt(Rest, 2, 2)),
                      static_cast<uint16_t>(NumberAt(Rest, 4, 2)), 0, Time))
        Result += Time;
    const bool UTC = Rest.find('Z') != std::string_view::npos;
    if (UTC)
        UTCToLocalTime(Result);
    else if (Zone)
        Result -= GetVersitTimeZoneBias(*Zone, false, Result);
    if (TimeFormat) *TimeFormat = Zone ? tfTZ : UTC ? tfUTC : tfFloating;
    return Result;
}

TDateTime ReadDuration(std::string_view Text) {
    uint16_t Days = 0, Hours = 0, Minutes = 0, Seconds = 0;
    uint16_t Number = 0;
    bool InRun = false;
    for (char c : Text) {
        if (c >= '0' && c <= '9') {
            Number = static_cast<uint16_t>(Number * 10 + (c - '0'));
            InRun = true;
            continue;
        }
        if (InRun) {
            switch (c) {
                case 'W': Days = static_cast<uint16_t>(Days + 7 * Number); break;
                case 'D': Days = static_cast<uint16_t>(Days + Number); break;
                case 'H': Hours = Number; break;
                case 'M': Minutes = Number; break;
                case 'S': Seconds = Number; break;
                default: break;
            }
        }
        Number = 0;
        InRun = false;
    }
    const double Result = Days + Hours / 24.0 + Minutes / 1440.0 + Seconds / 86400.0;
    return Text[0] == '-' ? -Result : Result;
}

struct TParts {
    uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0, MSec = 0;
};

TParts Split(TDateTime Value) {
    TParts P;
    DecodeDate(Value, P.Year, P.Month, P.Day);
    DecodeTime(Value, P.Hour, P.Min, P.Sec, P.MSec);
    return P;
}

std::string DateText(TDateTime Value) {
    const TParts P = Split(Value);
    char Buf[48];
    std::snprintf(Buf, sizeof Buf, "%04u%02u%02u", P.Year, P.Month, P.Day);
    return Buf;
}

std::string DateTimeText(TDateTime Value, bool UTC) {
    const TParts P = Split(Value);
    char Buf[48];
    std::snprintf(Buf, sizeof Buf, "%04u%02u%02uT%02u%02u%02u%s", P.Year, P.Month, P.Day, P.Hour, P.Min, P.Sec,
                  UTC ? "Z" : "");
    return Buf;
}

// Mode 1 text of a value; sets ValueType for an all-day date.
std::string FormatDateTimeMode(TvTimeFormat TimeFormat, const TvTimeZone* Zone, TDateTime Value,
                               const std::string& FormatStr, const char*& ValueType) {
    if (Value < 0) {
        ValueType = "DATE";
        return DateText(-Value);
    }
    switch (TimeFormat) {
        case tfUTC: {
            TDateTime UTC = Value;
            LocalToUTCTime(UTC);
            return FormatStr.empty() ? DateTimeText(UTC, true) : FormatDateTime(FormatStr, UTC);
        }
        case tfTZ:
            if (Zone) return DateTimeText(Value + GetVersitTimeZoneBias(*Zone, false, Value), false);
            break;
        case tfFloating:
            break;
    }
    return DateTimeText(Value, false);
}

std::string DurationText(TDateTime Value) {
    const int64_t MSecs = std::llround(std::fabs(Value) * MSecsPerDay);
    const int64_t Days = MSecs / 86400000;
    const int64_t Secs = MSecs % 86400000 / 1000;
    const int64_t H = Secs / 3600, M = Secs % 3600 / 60, S = Secs % 60;
    std::string R = Value < 0 ? "-P" : "P";
    if (Days > 0) R += std::to_string(Days) + "D";
    if (H || M || S) {
        R += 'T';
        if (H) R += std::to_string(H) + "H";
        if (M) R += std::to_string(M) + "M";
        if (S) R += std::to_string(S) + "S";
    }
    if (R.size() <= 2 && R.back() == 'P') R += "T0M";
    return R;
}

TDateTime OnsetInYear(const TvTimeZoneData& Data, int32_t Year) {
    const TvRecurrence& R = Data.Recurrence;
    const int32_t Day = NthWeekdayOfMonthDay(Year, R.Month, WeekdayMaskToIndex(R.Day), R.Week);
    TDateTime Result = 0;
    if (Day < 1 || !TryEncodeDate(static_cast<uint16_t>(Year), static_cast<uint16_t>(R.Month),
                                  static_cast<uint16_t>(Day), Result))
        return 0;
    const double Start = std::fabs(Data.DTStart);
    return Result + (Start - std::floor(Start));
}

}  // namespace

bool IsDateSet(TDateTime Value) { return Value != 0; }
bool IsAllDayNumber(TDateTime Value) { return std::trunc(Value) < 0; }
bool IsTimedDayNumber(int32_t WholeDays) { return WholeDays >= 0; }
bool IsWithinTenYears(TDateTime Value) { return std::fabs(Value) <= kTenYears; }

TDateTime ParseVersitDateTime(std::string_view Text, int32_t Mode, TvTimeFormat* TimeFormat,
                              const TvTimeZone* Zone) {
    if (Text.empty()) return 0;
    switch (Mode) {
        case 0: {
            const bool NoYear = IsNoYear(Text);
            return ReadDate(WithoutChars(Text, "-"), NoYear);
        }
        case 1:
            return ReadDateTime(Text, TimeFormat, Zone);
        default:
            if (Text[0] == '+' || Text[0] == '-' || Text[0] == 'P') return ReadDuration(Text);
            return ReadDateTime(Text, nullptr, nullptr);
    }
}

std::string FormatVersitDateTime(int32_t Mode, TvTimeFormat TimeFormat, const TvTimeZone* Zone, TDateTime Value,
                                 const std::string& Name, TVersitParser* Parser, PVersitItem* pItem,
                                 const std::string& FormatStr) {
    if (pItem) *pItem = nullptr;
    if (Value == 0 && Mode != 2) return {};
    std::string Result;
    const char* ValueType = nullptr;
    if (Mode == 0) {
        Result = DateText(Value);
    } else if (Mode == 1) {
        Result = FormatDateTimeMode(TimeFormat, Zone, Value, FormatStr, ValueType);
    } else if (IsWithinTenYears(Value) || (Value < 0 && IsWithinTenYears(std::trunc(Value)))) {
        // A negative value just past ten years would be written as a whole
        // date within ten years, which reads back as a duration.
        Result = DurationText(Value);
        ValueType = "DURATION";
    } else {
        // A trigger is a duration or a UTC date-time, never a date: an
        // all-day moment is written as its day's local midnight in UTC.
        const char* Ignored = nullptr;
        Result = FormatDateTimeMode(tfUTC, nullptr, std::fabs(Value), {}, Ignored);
        ValueType = "DATE-TIME";
    }
    if (!Name.empty() && Parser) {
        PVersitItem Item = Parser->AddItem(Name, Result, veNone);
        if (Item && ValueType) Parser->AddAttribute(*Item, "VALUE", ValueType);
        if (pItem) *pItem = Item;
    }
    return Result;
}

std::string FormatUTCOffset(double Offset) {
    // Two digits of hours hold at most 99:59; rounding 99:59:59 up would
    // write a third digit that reads back as another offset.
    const int64_t Minutes = std::min<int64_t>(std::llround(std::fabs(Offset) * 1440), 99 * 60 + 59);
    char Buf[48];
    std::snprintf(Buf, sizeof Buf, "%c%.2lld%.2lld", Offset >= 0 ? '+' : '-', static_cast<long long>(Minutes / 60),
                  static_cast<long long>(Minutes % 60));
    return Buf;
}

double ParseUTCOffset(std::string_view Text) {
    const std::string S = WithoutChars(Trim(Text), ":");
    size_t P = 0;
    int32_t Sign = 1;
    if (P < S.size() && (S[P] == '+' || S[P] == '-')) Sign = S[P++] == '-' ? -1 : 1;
    auto Pair = [&](size_t At, int32_t& Out) {
        auto Digit = [](char c) { return c >= '0' && c <= '9'; };
        if (At + 2 > S.size() || !Digit(S[At]) || !Digit(S[At + 1])) return false;
        Out = (S[At] - '0') * 10 + (S[At + 1] - '0');
        return true;
    };
    // Hours, minutes and seconds, each two digits, the later ones optional;
    // anything else after them makes the text no offset at all.
    const size_t Digits = S.size() - P;
    if (Digits != 2 && Digits != 4 && Digits != 6) return 0;
    int32_t H = 0, M = 0, Sec = 0;
    if (!Pair(P, H) || (Digits >= 4 && !Pair(P + 2, M)) || (Digits == 6 && !Pair(P + 4, Sec))) return 0;
    if (M >= 60 || Sec >= 60) return 0;
    return Sign * (H / 24.0 + M / 1440.0 + Sec / 86400.0);
}

int32_t WeekdayMaskToIndex(int32_t Day) {
    for (int32_t i = 0; i < 7; ++i)
        if (Day & (1 << i)) return i;
    return 0;
}

double GetVersitTimeZoneBias(const TvTimeZone& Zone, bool ZoneOnly, TDateTime DateTime) {
    const TvTimeZoneData& Std = Zone.Standard;
    const TvTimeZoneData& Dl = Zone.Daylight;
    double Result = Std.TZOffsetTo;
    if (Dl.Active && Std.Recurrence.Type_ != rtNone && Dl.Recurrence.Type_ != rtNone && Std.Recurrence.Month &&
        Dl.Recurrence.Month) {
        uint16_t Year = 0, Month = 0, Day = 0;
        DecodeDate(DateTime, Year, Month, Day);
        TDateTime StdOnset = OnsetInYear(Std, Year);
        TDateTime DlOnset = OnsetInYear(Dl, Year);
        if (StdOnset == 0 || DlOnset == 0) StdOnset = DlOnset = DateTime;
        bool Standard;
        if (StdOnset > DlOnset)
            Standard = DateTime < DlOnset || DateTime >= StdOnset;
        else
            Standard = DateTime >= StdOnset && DateTime < DlOnset;
        Result = Standard ? Std.TZOffsetTo : Dl.TZOffsetTo;
    }
    if (!ZoneOnly) Result += GetTimeZoneBiasDays(DateTime);
    return Result;
}

}  // namespace corvane
