#include "versit/VersitValues.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lib/MailDates.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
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

// V in decimal, zero-padded to Width digits ("%0*u"); dates are written
// for every line, so without the printf machinery.
void AppendPadded(std::string& Out, unsigned V, size_t Width) {
    char Buf[16];
    size_t N = 0;
    do {
        Buf[N++] = static_cast<char>('0' + V % 10);
        V /= 10;
    } while (V);
    while (N < Width) Buf[N++] = '0';
    while (N) Out += Buf[--N];
}

std::string DateText(TDateTime Value) {
    const TParts P = Split(Value);
    std::string R;
    AppendPadded(R, P.Year, 4);
    AppendPadded(R, P.Month, 2);
    AppendPadded(R, P.Day, 2);
    return R;
}

std::string DateTimeText(TDateTime Value, bool UTC) {
    const TParts P = Split(Value);
    // Not reserved: a local date-time (15 bytes) fits the string itself.
    std::string R;
    AppendPadded(R, P.Year, 4);
    AppendPadded(R, P.Month, 2);
    AppendPadded(R, P.Day, 2);
    R += 'T';
    AppendPadded(R, P.Hour, 2);
    AppendPadded(R, P.Min, 2);
    AppendPadded(R, P.Sec, 2);
    if (UTC) R += 'Z';
    return R;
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
    // A value that writes as no time at all has no sign: "-PT0M" reads back
    // as zero and is then written without one, so the text would change.
    std::string R = Value < 0 && (Days || Secs) ? "-P" : "P";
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
    // An offset that rounds to zero is "+0000": "-0000" is no valid offset
    // and would not read back to what was written.
    std::snprintf(Buf, sizeof Buf, "%c%.2lld%.2lld", Offset >= 0 || Minutes == 0 ? '+' : '-',
                  static_cast<long long>(Minutes / 60),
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

// ---- Recurrence rules ----

namespace {

constexpr const char* kWeekdayCodes[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
// Rule parameter values are short strings.
constexpr size_t kRuleValueLength = 255;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number made of all digits and signs of S, read as far as it goes.
int32_t DigitsAndSigns(std::string_view S) {
    std::string N;
    for (char c : S)
        if (IsDigit(c) || c == '+' || c == '-') N += c;
    return StrToNum(N);
}

// A vCalendar occurrence word: digits with an optional sign before or
// after ("15", "1+", "1-").
bool IsOccurrenceWord(std::string_view W) {
    size_t Digits = 0;
    for (size_t i = 0; i < W.size(); ++i) {
        if (IsDigit(W[i])) {
            ++Digits;
        } else if (!((W[i] == '+' || W[i] == '-') && (i == 0 || i + 1 == W.size()))) {
            return false;
        }
    }
    return Digits > 0 && Digits + 1 >= W.size();
}

// The number of an occurrence word, negative when it counts from the end.
int32_t OccurrenceNumber(std::string_view W) {
    std::string N;
    for (char c : W)
        if (IsDigit(c)) N += c;
    const int32_t Value = StrToNum(N);
    return W.find('-') != std::string_view::npos ? -Value : Value;
}

// One part of a rule: its name in upper case and its value.
struct TRulePart {
    std::string Name;
    std::string_view Value;
};

// The value of the first part named Name (upper case); Found False when none.
std::string RuleParam(const std::vector<TRulePart>& Parts, std::string_view Name, bool* Found = nullptr) {
    for (const auto& P : Parts) {
        if (P.Name != Name) continue;
        if (Found) *Found = true;
        return std::string(P.Value.substr(0, kRuleValueLength));
    }
    if (Found) *Found = false;
    return {};
}


// The UNTIL text: a date for an all-day component, the instant of a timed
// end, the last second of the day of a date-only end, all in UTC.
std::string UntilText(TDateTime Until, bool AllDay) {
    if (AllDay) return FormatVersitDateTime(1, tfFloating, nullptr, -std::trunc(std::fabs(Until)));
    if (Until > 0) return FormatVersitDateTime(1, tfUTC, nullptr, Until);
    return FormatVersitDateTime(1, tfUTC, nullptr, std::trunc(-Until) + EncodeTime(23, 59, 59, 0));
}

// The numbers of a comma list, in order.
std::vector<int32_t> ListNumbers(std::string_view List) {
    std::vector<int32_t> Out;
    for (const std::string& Entry : NonEmptyItems(List, ',', /*TrimItems=*/true)) Out.push_back(StrToNum(Entry));
    return Out;
}

// The positions written before the weekdays of a BYDAY list, one per entry
// (0 for an entry without one).
std::vector<int32_t> WeekdayPositions(std::string_view List) {
    std::vector<int32_t> Out;
    for (const std::string& Entry : NonEmptyItems(List, ',', /*TrimItems=*/true))
        Out.push_back(Entry.size() > 2 ? StrToNum(std::string_view(Entry).substr(0, Entry.size() - 2)) : 0);
    return Out;
}

// Days 1..N of every month of a year (February 28).
int32_t DaysInEveryMonth(int32_t Month) {
    static const int32_t Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return Month >= 1 && Month <= 12 ? Days[Month - 1] : 28;
}

int32_t WeekdayCount(int32_t Day) {
    int32_t N = 0;
    for (int32_t i = 0; i < 7; ++i) N += (Day >> i) & 1;
    return N;
}

void ParseICalendarRule(std::string_view Text, TvRecurrence& Rule) {
    std::vector<TRulePart> Parts;
    size_t From = 0;
    auto IsBlank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (From <= Text.size()) {
        const size_t Semi = Text.find(';', From);
        std::string_view P = Text.substr(From, Semi == std::string_view::npos ? std::string_view::npos : Semi - From);
        while (!P.empty() && IsBlank(P.front())) P.remove_prefix(1);
        while (!P.empty() && IsBlank(P.back())) P.remove_suffix(1);
        if (!P.empty()) {
            const size_t Eq = P.find('=');
            std::string_view Name = P.substr(0, Eq);
            while (!Name.empty() && IsBlank(Name.back())) Name.remove_suffix(1);
            Parts.push_back({UpperCase(Name), Eq == std::string_view::npos ? std::string_view() : P.substr(Eq + 1)});
        }
        if (Semi == std::string_view::npos) break;
        From = Semi + 1;
    }
    auto Lose = [&Rule](const std::string& What) {
        if (!Rule.Unkept.empty()) Rule.Unkept += "; ";
        Rule.Unkept += What;
    };
    bool HasUntil = false;
    const std::string Until = RuleParam(Parts, "UNTIL", &HasUntil);
    if (HasUntil) Rule.Until_ = ParseVersitDateTime(Until, 1);
    Rule.Occurences = StrToNum(RuleParam(Parts, "COUNT"));
    int32_t Interval = StrToNum(RuleParam(Parts, "INTERVAL"));
    if (Interval == 0) Interval = 1;
    const std::string Freq = UpperCase(Trim(RuleParam(Parts, "FREQ")));
    for (const char* Name : {"BYYEARDAY", "BYWEEKNO", "BYHOUR", "BYMINUTE", "BYSECOND"}) {
        bool Found = false;
        RuleParam(Parts, Name, &Found);
        if (Found) Lose(Name);
    }
    bool HasWeekStart = false;
    const std::string WeekStart = UpperCase(Trim(RuleParam(Parts, "WKST", &HasWeekStart)));
    // Without WKST a week starts on Monday.
    Rule.WeekStart = HasWeekStart ? WeekdayMaskToIndex(ParseWeekdayCode(WeekStart, true)) : 1;
    const std::vector<int32_t> Months = ListNumbers(RuleParam(Parts, "BYMONTH"));
    Rule.Month = Months.empty() ? 0 : Months.front();
    if (Months.size() > 1) Lose("months after the first");
    const std::string WeekdayList = RuleParam(Parts, "BYDAY");
    Rule.Day = ParseWeekdayList(WeekdayList, Rule.Week, false);
    const std::vector<int32_t> Positions = WeekdayPositions(WeekdayList);
    int32_t Position = Positions.empty() ? 0 : Positions.front();
    for (int32_t P : Positions)
        if (P != Position) {
            Lose("weekdays at different places in the month");
            break;
        }
    bool HasMonthDay = false;
    const std::string MonthDay = RuleParam(Parts, "BYMONTHDAY", &HasMonthDay);
    const std::vector<int32_t> MonthDays = ListNumbers(MonthDay);
    const int32_t FirstMonthDay = MonthDays.empty() ? 0 : MonthDays.front();
    const std::vector<int32_t> SetPositions = ListNumbers(RuleParam(Parts, "BYSETPOS"));
    const int32_t SetPos = SetPositions.empty() ? 0 : SetPositions.front();
    if (SetPositions.size() > 1) Lose("set positions after the first");
    bool SetPosKept = SetPos == 0;
    if (Freq == "DAILY" || Freq == "WEEKLY") {
        if (Freq == "DAILY") {
            Rule.Type_ = rtDaily;
            Rule.DayRepeat = Interval;
        } else {
            Rule.Type_ = rtWeekly;
            Rule.WeekRepeat = Interval;
        }
        if (HasMonthDay) Lose("BYMONTHDAY");
        if (Position != 0) Lose("places of weekdays");
    } else if (Freq == "MONTHLY" || Freq == "YEARLY") {
        const bool Yearly = Freq == "YEARLY";
        if (Yearly)
            Rule.YearRepeat = Interval;
        else
            Rule.MonthRepeat = Interval;
        if (Rule.Day == 0) {
            Rule.Type_ = Yearly ? rtYearMonthly : rtMonthPosition;
            // The writer puts the day of the month of every rule but a daily
            // one in BYMONTHDAY; read back, a yearly rule keeps its day.
            Rule.DayRepeat = FirstMonthDay;
            if (MonthDays.size() == 1) {
                // The month's last day: the record clamps a day past the
                // month's end to its last day.
                if (FirstMonthDay == -1)
                    Rule.DayRepeat = 31;
                else if (FirstMonthDay < 0)
                    Lose("days counted from the month's end");
                else if (FirstMonthDay > (Yearly && Rule.Month != 0 ? DaysInEveryMonth(Rule.Month) : 28) &&
                         !(Yearly && Rule.Month == 0))
                    Lose("day " + std::to_string(FirstMonthDay) + " only in the months that have it");
                SetPosKept = SetPos == 1 || SetPos == -1 || SetPos == 0;
            } else if (MonthDays.size() > 1) {
                // The last of a run of days from a day every month has,
                // as "28,29,30,31" with BYSETPOS=-1 writes the month's
                // last day: the run's last day clamped to the month's end.
                bool Run = MonthDays.front() >= 1 && MonthDays.front() <= 28;
                for (size_t i = 1; i < MonthDays.size(); ++i) Run = Run && MonthDays[i] == MonthDays[i - 1] + 1;
                if (Run && SetPos == -1 && SetPositions.size() == 1) {
                    Rule.DayRepeat = std::min(MonthDays.back(), 31);
                    SetPosKept = true;
                } else {
                    Lose("days of the month after the first");
                }
            }
        } else {
            Rule.Type_ = Yearly ? rtYearDaily : rtMonthDaily;
            if (Position != 0 && Yearly && Rule.Month == 0) Lose("places of weekdays in the year");
            if (Position == 5) Lose("a fifth weekday, read as the last");
            if (Position > 5 || Position < -5) Lose("places of weekdays past the fifth");
            if (HasMonthDay) {
                // A weekday within seven days of the month is its n-th one;
                // -7..-1 are the last seven days.
                const int32_t Count = static_cast<int32_t>(MonthDays.size());
                bool Week = Count == 7 && Position == 0;
                for (int32_t i = 1; Week && i < Count; ++i) Week = MonthDays[i] == MonthDays[0] + i;
                if (Week && FirstMonthDay == -7)
                    Rule.Week = 5;
                else if (Week && FirstMonthDay >= 1 && FirstMonthDay <= 22 && (FirstMonthDay - 1) % 7 == 0)
                    Rule.Week = (FirstMonthDay - 1) / 7 + 1;
                else
                    Lose("weekdays limited to days of the month");
                if (Rule.Week == 0) Rule.Week = (FirstMonthDay - 1) / 7 + 1;
            } else if (SetPos != 0 && Position == 0) {
                SetPosKept = SetPositions.size() == 1;
                if (WeekdayCount(Rule.Day) == 1) {
                    // One weekday: its n-th day is the n-th weekday.
                    // A position of -1 is the last, which the record holds as week 5.
                    Rule.Week = SetPos == -1 ? 5 : SetPos;
                    if (SetPos == 5) Lose("a fifth weekday, read as the last");
                    if (SetPos > 5 || SetPos < -5) Lose("set positions past the fifth");
                } else {
                    Rule.SetPos = SetPos;
                }
            }
        }
    } else {
        Lose("FREQ=" + Freq);
    }
    if (!SetPosKept) Lose("BYSETPOS");
}

void ParseVCalendarRule(std::string_view Text, TvRecurrence& Rule) {
    const std::string T = Trim(Text);
    const size_t Space = T.find(' ');
    const std::string_view First = std::string_view(T).substr(0, Space);
    int32_t Interval = DigitsAndSigns(First);
    if (Interval == 0) Interval = 1;
    std::string Freq;
    for (char c : First)
        if (c >= 'A' && c <= 'Z') Freq += c;
    std::string Rest = " " + (Space == std::string::npos ? std::string() : Trim(std::string_view(T).substr(Space)));
    const size_t Hash = Rest.find(" #");
    if (Hash != std::string::npos) {
        Rule.Occurences = StrToNum(Trim(std::string_view(Rest).substr(Hash + 2)));
        Rest.erase(Hash);
    }
    // A rule ends with its count or with its end date, never both: after a
    // count, a long last word is a number of the rule ("YM1 20240101 #0").
    const size_t LastSpace = Rest.rfind(' ');
    if (Hash == std::string::npos && Rest.size() - LastSpace - 1 >= 8) {
        Rule.Until_ = ParseVersitDateTime(std::string_view(Rest).substr(LastSpace + 1), 1);
        Rest.erase(LastSpace);
    }
    // The words left: occurrence numbers (a day of the month, or a week of
    // the month with "+" or "-") and weekday codes.
    TStringArray Words;
    SplitToArray(Rest, ' ', Words, /*TrimAndSkipEmpty=*/true);
    std::string FirstNumber, Weekdays;
    for (const auto& W : Words) {
        if (IsOccurrenceWord(W)) {
            if (FirstNumber.empty()) FirstNumber = W;
        } else {
            Weekdays += (Weekdays.empty() ? "" : ",") + W;
        }
    }
    const int32_t Number = OccurrenceNumber(FirstNumber);
    if (Freq == "D") {
        Rule.Type_ = rtDaily;
        Rule.DayRepeat = Interval;
    } else if (Freq == "W") {
        Rule.Type_ = rtWeekly;
        Rule.WeekRepeat = Interval;
    } else if (Freq == "MD" || Freq == "M") {
        // By day of the month ("M" alone taken alike); "1-" is the last day.
        Rule.Type_ = rtMonthPosition;
        Rule.MonthRepeat = Interval;
        Rule.DayRepeat = Number;
    } else if (Freq == "MP") {
        // By position: "2+ MO" the second Monday, "1-" the last; the record
        // knows no other count from the end, so those read as the last too.
        Rule.Type_ = rtMonthDaily;
        Rule.MonthRepeat = Interval;
        Rule.Week = Number < 0 ? 5 : std::min(Number, 5);
    } else if (Freq == "YM" || Freq == "Y") {
        Rule.Type_ = rtYearMonthly;
        Rule.YearRepeat = Interval;
        if (Number > 0) Rule.Month = Number;
    } else if (Freq == "YD") {
        Rule.Type_ = rtYearDaily;
        Rule.YearRepeat = Interval;
        if (Number > 0) Rule.DayRepeat = Number;
    }
    // By day of the month and by month no weekday follows: the record with
    // a weekday is a rule by position, and would turn into one when written.
    if (Rule.Type_ == rtMonthPosition || Rule.Type_ == rtYearMonthly) return;
    int32_t Week = 0;
    Rule.Day = ParseWeekdayList(Weekdays, Week, true);
    if (Week != 0 && Rule.Type_ != rtMonthDaily) Rule.Week = Week;
}

// Whether the weekdays Day come in another order in weeks that start on
// WeekStart than in weeks that start on Monday, so that a rule every few
// weeks groups them otherwise.
bool WeeksDifferFromMonday(int32_t Day, int32_t WeekStart) {
    const int32_t w = std::clamp(WeekStart, 0, 6);
    for (int32_t x = 0; x < 7; ++x)
        for (int32_t y = 0; y < 7; ++y)
            if ((Day >> x & 1) && (Day >> y & 1) && (x - w + 7) % 7 < (y - w + 7) % 7 && (x + 6) % 7 > (y + 6) % 7)
                return true;
    return false;
}

std::string FormatICalendarRule(const TvRecurrence& Rule, bool AllDay) {
    const char* Word = nullptr;
    int32_t Interval = 0;
    switch (Rule.Type_) {
        case rtDaily: Word = "DAILY"; Interval = Rule.DayRepeat; break;
        case rtWeekly: Word = "WEEKLY"; Interval = Rule.WeekRepeat; break;
        case rtMonthPosition:
        case rtMonthDaily: Word = "MONTHLY"; Interval = Rule.MonthRepeat; break;
        case rtYearMonthly:
        case rtYearDaily: Word = "YEARLY"; Interval = Rule.YearRepeat; break;
        default: return {};
    }
    if (Interval == 0) return {};
    std::string R = "FREQ=";
    R += Word;
    R += FormatRuleParam("INTERVAL", Interval);
    R += FormatRuleParam("BYMONTH", Rule.Month);
    bool SetPosWritten = false;
    if (Rule.Type_ != rtDaily && Rule.DayRepeat > (Rule.Month > 0 ? DaysInEveryMonth(Rule.Month) : 28) &&
        (Rule.Type_ == rtMonthPosition || Rule.Month > 0) && Rule.Day == 0) {
        // A day the month may not have stands for the month's last day up
        // to it, which BYMONTHDAY alone would skip in shorter months.
        if (Rule.DayRepeat >= 31) {
            R += ";BYMONTHDAY=-1";
        } else {
            R += ";BYMONTHDAY=28";
            for (int32_t d = 29; d <= Rule.DayRepeat; ++d) R += "," + std::to_string(d);
            R += ";BYSETPOS=-1";
            SetPosWritten = true;
        }
    } else if (Rule.Type_ != rtDaily) {
        R += FormatRuleParam("BYMONTHDAY", Rule.DayRepeat);
    }
    if (Rule.Day != 0) R += ";BYDAY=" + FormatWeekdayList(Rule.Day, Rule.SetPos != 0 ? 0 : Rule.Week);
    if (!SetPosWritten) R += FormatRuleParam("BYSETPOS", Rule.Day != 0 ? Rule.SetPos : 0);
    // Weeks of a rule every few weeks start on WeekStart (Sunday in a
    // stored rule), while a reader's default is Monday: said whenever the
    // weekdays fall into weeks otherwise from a Monday.
    if (Rule.Type_ == rtWeekly && Interval > 1 && WeeksDifferFromMonday(Rule.Day, Rule.WeekStart))
        R += std::string(";WKST=") + kWeekdayCodes[std::clamp(Rule.WeekStart, 0, 6)];
    if (Rule.Until_ != 0) R += ";UNTIL=" + UntilText(Rule.Until_, AllDay);
    R += FormatRuleParam("COUNT", Rule.Occurences);
    return R;
}

std::string FormatVCalendarRule(const TvRecurrence& Rule, bool AllDay) {
    std::string R;
    bool WeekWritten = false;
    switch (Rule.Type_) {
        case rtDaily: R = "D" + std::to_string(Rule.DayRepeat); break;
        case rtWeekly: R = "W" + std::to_string(Rule.WeekRepeat); break;
        case rtMonthPosition:
            R = "MD" + std::to_string(Rule.MonthRepeat);
            if (Rule.DayRepeat > 0) R += " " + std::to_string(Rule.DayRepeat);
            // A day counted from the end of the month.
            if (Rule.DayRepeat < 0) R += " " + std::to_string(-static_cast<int64_t>(Rule.DayRepeat)) + "-";
            break;
        case rtMonthDaily:
            R = "MP" + std::to_string(Rule.MonthRepeat);
            if (Rule.Week > 0) R += Rule.Week >= 5 ? std::string(" 1-") : " " + std::to_string(Rule.Week) + "+";
            WeekWritten = true;
            break;
        case rtYearMonthly:
            R = "YM" + std::to_string(Rule.YearRepeat);
            if (Rule.Month > 0) R += " " + std::to_string(Rule.Month);
            break;
        case rtYearDaily:
            R = "YD" + std::to_string(Rule.YearRepeat);
            if (Rule.DayRepeat > 0) R += " " + std::to_string(Rule.DayRepeat);
            break;
        default: return {};
    }
    if (Rule.Day != 0) {
        std::string List = FormatWeekdayList(Rule.Day, WeekWritten ? 0 : Rule.Week);
        std::replace(List.begin(), List.end(), ',', ' ');
        R += " " + List;
    }
    if (Rule.Until_ != 0)
        R += " " + UntilText(Rule.Until_, AllDay);
    else
        R += " #" + std::to_string(Rule.Occurences);
    return R;
}

}  // namespace

void ParseRecurrenceRule(std::string_view Text, TVersitFormat Format, TvRecurrence& Rule) {
    Rule = TvRecurrence();
    Rule.Source = Trim(Text);
    if (Rule.Source.empty()) return;
    if (Format == vf7bit)
        ParseVCalendarRule(Text, Rule);
    else
        ParseICalendarRule(Text, Rule);
}

std::string FormatRecurrenceRule(const TvRecurrence& Rule, TVersitFormat Format, bool AllDay) {
    return Format == vf7bit ? FormatVCalendarRule(Rule, AllDay) : FormatICalendarRule(Rule, AllDay);
}

int32_t ParseWeekdayCode(std::string_view Code, bool NoNumbers) {
    for (int32_t i = 0; i < 7; ++i)
        if (Code == kWeekdayCodes[i]) return 1 << i;
    if (NoNumbers || Code.empty()) return 0;
    for (char c : Code)
        if (!IsDigit(c)) return 0;
    const int32_t N = StrToNum(Code);
    return N >= 0 && N <= 6 ? 1 << N : 0;
}

int32_t ParseWeekdayList(std::string_view List, int32_t& Week, bool NoNumbers) {
    int32_t Day = 0;
    size_t From = 0;
    while (From <= List.size()) {
        const size_t Comma = List.find(',', From);
        const std::string Entry =
            Trim(List.substr(From, Comma == std::string_view::npos ? std::string_view::npos : Comma - From));
        if (Entry.size() > 2) Week = StrToNum(std::string_view(Entry).substr(0, Entry.size() - 2));
        if (!Entry.empty()) Day |= ParseWeekdayCode(std::string_view(Entry).substr(Entry.size() < 2 ? 0 : Entry.size() - 2), NoNumbers);
        if (Comma == std::string_view::npos) break;
        From = Comma + 1;
    }
    if (Week == -1) Week = 5;
    return Day;
}

std::string FormatWeekdayList(int32_t Day, int32_t Week) {
    const std::string Prefix = Week == 0 ? std::string() : std::to_string(Week == 5 ? -1 : Week);
    std::string R;
    for (int32_t i = 0; i < 7; ++i) {
        if (!(Day & (1 << i))) continue;
        if (!R.empty()) R += ',';
        R += Prefix;
        R += kWeekdayCodes[i];
    }
    return R;
}

std::string FormatRuleParam(std::string_view Name, int32_t N) {
    if (N == 0) return {};
    return ";" + std::string(Name) + "=" + std::to_string(N);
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

namespace corvane {

// ---- Zones as VTIMEZONE ----

namespace {

std::string WithoutBegin(const std::string& Text) {
    std::string T = Trim(Text);
    if (T.starts_with("BEGIN:")) T.erase(0, 6);
    return T;
}

std::string ObservanceText(const TvTimeZoneData& Data, const char* Name, TVersitFormat Format) {
    TVersitParser O;
    O.Data.Format = Format;
    O.Data.ObjectType = Name;
    O.AddItem("TZOFFSETFROM", FormatUTCOffset(Data.TZOffsetFrom));
    O.AddItem("TZOFFSETTO", FormatUTCOffset(Data.TZOffsetTo));
    O.AddItem("TZNAME", Data.TZName);
    // A yearly rule is written from its onset in 1970: readers apply an
    // observance only from its DTSTART, and the rules in force of a zone
    // that lists its history (the observances read last) may start decades
    // ahead.
    // The onset is that of the rule as written, which a reader gets back: a
    // part the text cannot carry (a weekday of no name) would otherwise move
    // the start on every rewrite.
    TDateTime Start = Data.DTStart;
    if (Data.Recurrence.Type_ != rtNone && Data.Recurrence.Month != 0) {
        TvTimeZoneData Written = Data;
        Written.Recurrence = TvRecurrence();
        ParseRecurrenceRule(FormatRecurrenceRule(Data.Recurrence, Format), Format, Written.Recurrence);
        const TDateTime Early = Written.Recurrence.Month != 0 ? OnsetInYear(Written, 1970) : 0;
        if (Early != 0 && Early < std::fabs(Start)) Start = Early;
    }
    FormatVersitDateTime(1, tfFloating, nullptr, Start, "DTSTART", &O);
    if (Data.Recurrence.Type_ != rtNone) O.AddItem("RRULE", FormatRecurrenceRule(Data.Recurrence, Format), vePlain);
    return WithoutBegin(O.GetVersit(true));
}

void ReadObservance(const std::string& Text, TVersitFormat Format, TvTimeZoneData& Data) {
    TVersitParser O;
    O.Data.Format = Format;
    O.SetVersit(Text);
    Data = TvTimeZoneData();
    Data.Active = true;
    Data.TZName = O.GetItemValue("TZNAME");
    Data.TZOffsetFrom = ParseUTCOffset(O.GetItemValue("TZOFFSETFROM"));
    Data.TZOffsetTo = ParseUTCOffset(O.GetItemValue("TZOFFSETTO"));
    Data.DTStart = ParseVersitDateTime(O.GetItemValue("DTSTART"), 1);
    ParseRecurrenceRule(O.GetItemValue("RRULE"), Format, Data.Recurrence);
}

}  // namespace

std::string TimeZoneToVersit(const TvTimeZone& Zone, TVersitFormat Format) {
    TVersitParser Z;
    Z.Data.Format = Format;
    Z.Data.ObjectType = "VTIMEZONE";
    Z.AddItem("TZID", Zone.TZID);
    Z.AddItem("TZURL", Zone.TZURL);
    if (Zone.Standard.Active) Z.AddItem("BEGIN", ObservanceText(Zone.Standard, "STANDARD", Format), vePlain);
    if (Zone.Daylight.Active) Z.AddItem("BEGIN", ObservanceText(Zone.Daylight, "DAYLIGHT", Format), vePlain);
    return Z.GetVersit(true);
}

bool VersitToTimeZone(std::string_view Text, TvTimeZone& Zone, TVersitFormat Format) {
    TVersitParser Z;
    Z.Data.Format = Format;
    Z.Data.Content.assign(Text);
    Z.SetVersit(Z.Data.Content, /*Embedded=*/true);
    Zone = TvTimeZone();
    Zone.TZID = Z.GetItemValue("TZID");
    Zone.TZURL = Z.GetItemValue("TZURL");
    const TVersitItem* Standard = nullptr;
    const TVersitItem* Daylight = nullptr;
    // Component names are matched in any case, as property names are.
    for (const auto& Item : Z.Data.Items) {
        if (SameText(Item.Name, "STANDARD")) Standard = &Item;
        if (SameText(Item.Name, "DAYLIGHT")) Daylight = &Item;
    }
    if (Standard) ReadObservance(Standard->Value, Format, Zone.Standard);
    if (Daylight) ReadObservance(Daylight->Value, Format, Zone.Daylight);
    return true;
}

// ---- Attendees ----

void AddVersitAttendee(TVersitParser& Parser, const TvAttendee& Attendee) {
    PVersitItem Item = Parser.AddItem("ATTENDEE", "mailto:" + Attendee.Value);
    if (!Item) return;
    if (!Attendee.Name.empty()) Parser.AddAttribute(*Item, "CN", Attendee.Name);
    if (!Attendee.Role.empty()) Parser.AddAttribute(*Item, "ROLE", Attendee.Role);
    if (Attendee.RSVP) Parser.AddAttribute(*Item, "RSVP", "TRUE");
    if (Attendee.Status != vsNone && Attendee.Status <= vsDELEGATED)
        Parser.AddAttribute(*Item, "PARTSTAT", VersitStatusNames[Attendee.Status]);
}

void ParseVersitAttendee(const TVersitItem& Item, TvAttendee& Attendee) {
    Attendee.Value = StripMailto(Item.Value);
    Attendee.Name = GetAttributeValue(Item, "CN");
    std::erase(Attendee.Name, '"');
    Attendee.Role = GetAttributeValue(Item, "ROLE");
    bool Found = false;
    Attendee.Status = static_cast<TVersitStatus>(
        LookupVersitName(VersitStatusNames, vsDELEGATED, GetAttributeValue(Item, "PARTSTAT"), Found));
    Attendee.RSVP = GetAttributeValue(Item, "RSVP") == "TRUE";
}

// ---- Alarms ----

namespace {

// 19 January 2038, the latest acknowledgement time kept.
constexpr TDateTime kLastAckLimit = 50424;

}  // namespace

std::string FormatVersitAlarm(const TvAlarm& Alarm, TVersitFormat Format, const std::string& /*Name*/, bool IsToDo,
                              TDateTime Reference) {
    if (Format == vf7bit) {
        // An absolute trigger is its own moment.
        const TDateTime Moment =
            IsWithinTenYears(Alarm.Trigger) ? std::fabs(Reference) + Alarm.Trigger : std::fabs(Alarm.Trigger);
        return FormatVersitDateTime(1, tfUTC, nullptr, Moment);
    }
    TVersitParser A;
    A.Data.Format = vf8bit;
    A.Data.ObjectType = "VALARM";
    A.AddItem("DESCRIPTION", Alarm.Title);
    A.AddItem("ACTION", VersitAlarmActionNames[Alarm.Action <= aaNone ? Alarm.Action : aaNone]);
    PVersitItem Trigger = nullptr;
    FormatVersitDateTime(2, tfUTC, nullptr, Alarm.Trigger, "TRIGGER", &A, &Trigger);
    if (IsToDo && Trigger && IsWithinTenYears(Alarm.Trigger)) A.AddAttribute(*Trigger, "RELATED", "END");
    FormatVersitDateTime(1, tfUTC, nullptr, Alarm.LastAck, "X-MOZ-LASTACK", &A);
    if (Alarm.Action == aaAudio || Alarm.Action == aaProcedure)
        A.AddItem("ATTACH", Alarm.Value);
    else if (Alarm.Action == aaEmail && !Alarm.Value.empty())
        A.AddItem("ATTENDEE", "mailto:" + Alarm.Value);
    return WithoutBegin(A.GetVersit(true));
}

void ParseVersitAlarm(std::string_view Text, TVersitFormat Format, const std::string& Name, TvAlarm& Alarm,
                      bool IsToDo, TDateTime Other, TDateTime Reference) {
    if (Format == vf7bit) {
        Alarm.Action = Name == "AALARM" ? aaAudio : Name == "DALARM" ? aaDisplay : aaNone;
        const std::string_view First = Text.substr(0, Text.find(';'));
        // A date alone is its local midnight: an alarm has no all-day form.
        const TDateTime Moment = std::fabs(ParseVersitDateTime(Trim(First), 1));
        Alarm.Trigger = Moment - std::fabs(Reference);
        // Further than ten years from the reference it is held as the moment
        // itself, as the writer takes it.
        if (!IsWithinTenYears(Alarm.Trigger)) Alarm.Trigger = Moment;
        return;
    }
    TVersitParser A;
    A.Data.Format = vf8bit;
    // Read where it is copied to: a reader's own text is not copied again.
    A.Data.Content.assign(Text);
    A.SetVersit(A.Data.Content);
    Alarm.Title = A.GetItemValue("DESCRIPTION");
    bool Found = false;
    Alarm.Action =
        static_cast<TAlarmAction>(LookupVersitName(VersitAlarmActionNames, aaNone, A.GetItemValue("ACTION"), Found));
    PVersitItem Trigger = nullptr;
    Alarm.Trigger = ParseVersitDateTime(A.GetItemValue("TRIGGER", false, &Trigger), 2);
    if (Trigger && IsWithinTenYears(Alarm.Trigger) && Reference != 0 && Other != 0) {
        // Held relative to Reference: a trigger related to the other end
        // moves by the distance between the two. All-day values are held
        // negated, so the distance is taken between their magnitudes.
        const bool RelatedToEnd = SameText(GetAttributeValue(*Trigger, "RELATED"), "END");
        if (RelatedToEnd != IsToDo) Alarm.Trigger += std::fabs(Other) - std::fabs(Reference);
    }
    Alarm.LastAck = ParseVersitDateTime(A.GetItemValue("X-MOZ-LASTACK"), 1);
    if (std::fabs(Alarm.LastAck) > kLastAckLimit) Alarm.LastAck = kLastAckLimit;
    Alarm.Value.clear();
    if (Alarm.Action == aaAudio || Alarm.Action == aaProcedure)
        Alarm.Value = A.GetItemValue("ATTACH");
    else if (Alarm.Action == aaEmail)
        Alarm.Value = StripMailto(A.GetItemValue("ATTENDEE"));
}

// ---- Free/busy periods ----

std::string FormatFreeBusyPeriod(const TvFreeBusy& Period) {
    return FormatVersitDateTime(1, tfUTC, nullptr, Period.Start_) + "/" +
           FormatVersitDateTime(1, tfUTC, nullptr, Period.End_);
}

void ParseFreeBusyPeriod(std::string_view Text, TvFreeBusy& Period) {
    const std::string T = Trim(Text);
    const size_t Slash = T.find('/');
    Period.Start_ = ParseVersitDateTime(std::string_view(T).substr(0, Slash), 1);
    const std::string End = Slash == std::string::npos ? std::string() : Trim(std::string_view(T).substr(Slash + 1));
    // A period may also be given as its start and a duration.
    if (!End.empty() && (End[0] == 'P' || End[0] == '+') && IsDateSet(Period.Start_) && Period.Start_ > 0)
        Period.End_ = Period.Start_ + ParseVersitDateTime(End, 2);
    else
        Period.End_ = ParseVersitDateTime(End, 1);
}

}  // namespace corvane
