/*
 * Converts database column values between their stored kind and the type a caller asks for, and
 * looks up fields by index or name. A TDBVariant keeps its value in Int, Float or Str, and Kind
 * decides which of them the As methods read. TVariantField passes its reads on to that variant.
 * Date-times become text through DBDateTimeToStr, and ParseDBDateTime turns such text back into a
 * value.
 */
#include "runtime/DBFields.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "platform/Format.h"
#include "platform/SysUtils.h"

namespace corvane {

TDBVariant TDBVariant::FromInt(int64_t V) {
    TDBVariant r;
    r.Kind = vtInt64;
    r.Int = V;
    return r;
}

// The largest value, 18446744073709551615, is stored as -1 with Unsigned set; AsString and AsFloat
// cast it back, while AsInt64 returns the raw -1.
TDBVariant TDBVariant::FromUnsigned(uint64_t V) {
    TDBVariant r = FromInt(static_cast<int64_t>(V));
    r.Unsigned = true;
    return r;
}

TDBVariant TDBVariant::FromFloat(double V) {
    TDBVariant r;
    r.Kind = vtDouble;
    r.Float = V;
    return r;
}

TDBVariant TDBVariant::FromString(std::string V) {
    TDBVariant r;
    r.Kind = vtString;
    r.Str = std::move(V);
    return r;
}

TDBVariant TDBVariant::FromDateTime(TDateTime V) {
    TDBVariant r;
    r.Kind = vtDateTime;
    r.Float = V;
    return r;
}

std::string DBDateTimeToStr(TDateTime Value) {
    uint16_t y, m, d, h, n, s, z;
    DecodeDate(Value, y, m, d);
    DecodeTime(Value, h, n, s, z);
    char buf[40];
    int len = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(y), unsigned(m),
                            unsigned(d), unsigned(h), unsigned(n), unsigned(s));
    // Padding to three digits keeps the round trip exact: 5 ms is written as ".005", which
    // ParseDBDateTime reads as 5.
    if (z != 0) len += std::snprintf(buf + len, sizeof buf - len, ".%03u", unsigned(z));
    return std::string(buf, len);
}

std::string TDBVariant::AsString() const {
    switch (Kind) {
    case vtInt64:
        if (Unsigned) {
            char digits[24];
            // to_chars writes no terminating zero, so made.ptr gives the end; 20 digits at most
            // fit the buffer.
            const auto made = std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(Int));
            return std::string(digits, made.ptr);
        }
        return Int64ToStrA(Int);
    case vtDouble:
        return FloatToStr(Float);
    case vtString:
        return Str;
    case vtDateTime:
        return DBDateTimeToStr(Float);
    default:
        return std::string();
    }
}

int64_t TDBVariant::AsInt64() const {
    switch (Kind) {
    case vtInt64:
        return Int;
    case vtDouble:
    case vtDateTime:
        // Converting NaN, an infinity or a value beyond the 64-bit range is not defined, so these
        // give 0; the bound lies just below 2^63, about 9.223e18.
        if (!std::isfinite(Float) || std::fabs(Float) >= 9.2e18) return 0;
        // A double of 2.5 rounds to 3, while a date-time of 45000.75 drops its time of day and
        // gives 45000.
        return Kind == vtDouble ? static_cast<int64_t>(std::llround(Float)) : static_cast<int64_t>(Float);
    case vtString:
        return StrToInt64Num(Str);
    default:
        return 0;
    }
}

double TDBVariant::AsFloat() const {
    switch (Kind) {
    case vtInt64:
        return Unsigned ? static_cast<double>(static_cast<uint64_t>(Int)) : static_cast<double>(Int);
    case vtDouble:
    case vtDateTime:
        return Float;
    case vtString:
        return StrToFloatSafe(Str);
    default:
        return 0;
    }
}

TDateTime TDBVariant::AsDateTime() const {
    switch (Kind) {
    case vtString:
        try {
            return ParseDBDateTime(Str);
        } catch (const EConvertError&) {
            return 0;
        }
    case vtNull:
        return 0;
    // Numbers are taken as a day count with the time as fraction.
    default:
        return AsFloat();
    }
}

int32_t TVariantField::AsInteger() const {
    // Other kinds go through AsInt64 and keep the low 32 bits, so 4294967297 gives 1.
    if (FVariant.Kind == TDBVariant::vtString) return StrToNum(FVariant.Str);
    return static_cast<int32_t>(FVariant.AsInt64());
}

TField& TFields::Fields(int32_t Index) const {
    if (Index < 0 || Index >= Count())
        throw EDatabaseError("Field index out of range (" + IntToStrA(Index) + ")");
    return *FItems[static_cast<size_t>(Index)];
}

// With duplicate column names the first match wins. The field still belongs to this list, so the
// pointer must not be used after Clear.
TField* TFields::FindField(std::string_view Name) const {
    for (const auto& f : FItems)
        if (SameText(f->FieldName(), Name)) return f.get();
    return nullptr;
}

TField& TFields::FieldByName(std::string_view Name) const {
    TField* f = FindField(Name);
    if (!f) throw EDatabaseError("Field '" + std::string(Name) + "' not found");
    return *f;
}

TDateTime ParseDBDateTime(std::string_view Text) {
    static const char separators[] = {'-', '-', ' ', ':', ':', '.'};
    int32_t parts[7] = {0, 0, 0, 0, 0, 0, 0};
    size_t slot = 0;
    std::string gathered;
    for (char c : Text) {
        // Only the separator expected next ends a part; other characters are gathered. In
        // "2013-11-21 10:20:30" the five separators close 2013, 11, 21, 10 and 20, and 30 is left
        // for the step after the loop.
        if (slot < 6 && c == separators[slot]) {
            parts[slot++] = StrToIntNum(gathered);
            gathered.clear();
        } else {
            gathered += c;
        }
    }
    // What follows the last separator fills the next part, so shorter forms
    // ("2013-11-21", "2013-11-21 10:20:30") read whole.
    if (!gathered.empty() && slot < 7) parts[slot] = StrToIntNum(gathered);
    if (Text.empty()) return 0;
    // A plain cast would wrap a month of 65537 to 1 and accept it; 65535 instead makes the
    // encoding reject it.
    auto in16 = [](int32_t v) { return static_cast<uint16_t>(v < 0 || v > 65535 ? 65535 : v); };
    const TDateTime date = EncodeDate(in16(parts[0]), in16(parts[1]), in16(parts[2]));
    const TDateTime time = EncodeTime(in16(parts[3]), in16(parts[4]), in16(parts[5]), in16(parts[6]));
    // Before day 0 the fraction still counts forward in the day, so it is subtracted: day -1 at
    // 06:00 is -1.25, not -0.75.
    return date >= 0 ? date + time : date - time;
}

} // namespace corvane
