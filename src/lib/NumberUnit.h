#pragma once
// Number conversions and small arithmetic used instead of the platform's
// raising conversions: text to number without exceptions, hexadecimal texts,
// fixed-decimal float texts, readable byte sizes, rotations and byte swaps,
// two boxed values, and the comparison and summing routines of fixed-size
// heaps. All are pure functions of their arguments, safe on any thread;
// none throws.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Format.h"
#include "platform/SysUtils.h"

namespace corvane {

// ---- Text to number -------------------------------------------------------
// Reading rules of the integer conversions: leading blanks (byte 32) are
// skipped; then an optional "+" or "-"; then decimal digits, or hexadecimal
// digits after "$", "x", "X", "0x" or "0X". An empty text or one without
// digits gives 0. At a byte that does not belong to the number the result is
// the value of the digits read before it WITHOUT its sign ("-7x" gives 7); a
// digit that would overflow the type stops the reading the same way. Decimal
// numbers must fit the signed range; hexadecimal ones may use every bit of
// the type ("$FFFFFFFF" gives -1).

// 32-bit reading; with AsInt64 the text is read as a 64-bit number and its
// low 32 bits are returned.
int32_t StrToNum(std::string_view S, bool AsInt64 = false);
int32_t StrToNumber(std::string_view S, bool AsInt64 = false);
int32_t StrToIntNum(std::string_view S);
int32_t StrToIntSafe(std::string_view S);
int64_t StrToInt64Num(std::string_view S);
int64_t StrToInt64Safe(std::string_view S);
// "." and "," both count as the decimal separator; then blanks around, an
// optional sign, digits with at most one separator, an optional exponent.
// 0 for an empty text, anything else, or a value out of the double's range.
double StrToFloatSafe(std::string_view S);
// Every byte is a hex digit ("a".."f" in either case); any other byte counts
// as 0. Wraps at 32 bits.
int32_t HexToInt(std::string_view S);
// 0..15 for a hex digit, 0 for any other byte.
int32_t HexDigitValue(char C);
// 0..15 for a hex digit, -1 for any other byte.
inline int HexNibble(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    return -1;
}
// True when S is not empty and every byte is a decimal digit (with AllowHex
// also "A".."F" in either case); a "+" or "-" may be the first byte only (so
// "-" alone counts as numeric).
bool IsNumeric(std::string_view S, bool AllowHex);

// ---- Number to text -------------------------------------------------------
// Upper-case hex digits of Value without leading zeros (a negative value as
// its 32-bit two's complement); unless NoPad, a "0" is put in front of an
// odd number of digits: (4095, False) gives "0FFF".
std::string IntToHexStr(int32_t Value, bool NoPad);
// Upper-case hex, leading zeros kept: 4 digits when 0 <= Value <= 65535, 8
// when it fits in 32 unsigned bits, else 16 (negative values: 16 digits of
// their two's complement, nothing is cut off).
std::string IntToHexWidth(int64_t Value);
// IntToHexStr(Value, False) padded on the left with "0" to 8 characters.
void IntToHex8(int32_t Value, std::string& S);
// Every byte of S as two hex digits.
std::string StrToHex(std::string_view S, bool Upper);
// Length(Hex) div DigitsPerByte bytes, byte i from HexToInt of the
// DigitsPerByte characters at i x DigitsPerByte, modulo 256. Empty when
// DigitsPerByte < 1.
std::string HexToStr(std::string_view Hex, int32_t DigitsPerByte);
// Decimals <= 0: Value rounded to the nearest integer (halves to even) in
// decimal; otherwise the fixed form with that many decimals ("." separator).
// Infinities and NaN give "INF", "-INF" and "NAN".
void FloatToStrPrec(int32_t Decimals, std::string& S, double Value);
// Readable size: above 512 MiB "x.xx GB", above 512 KiB "x.xx MB", with
// ShowBytes up to 512 "n B", else whole kB ("1536" gives "2 kB").
void FormatByteSize(bool ShowBytes, std::string& S, int64_t Value);

// ---- Arithmetic -----------------------------------------------------------
// 1 when Exponent <= 0, else Base to the power Exponent, wrapping at 32 bits.
int32_t IntPow(int32_t Base, int32_t Exponent);
int32_t Min32(int32_t A, int32_t B);
int32_t Max32(int32_t A, int32_t B);
int64_t Min64(int64_t A, int64_t B);
int64_t Int64Min(int64_t A, int64_t B);
// Rotation by N mod 32 bits (negative N taken modulo 32 as well).
uint32_t RotateLeft32(uint32_t Value, int32_t N);
uint32_t RotateRight32(uint32_t Value, int32_t N);
// The four bytes of Value reversed (one operation, three names).
uint32_t SwapBytes32(uint32_t Value);
uint32_t NetToHostLong(uint32_t Value);
uint32_t HostToNetLong(uint32_t Value);

// ---- Comparison and summing (value comparators of fixed-size heaps) -------
// 1 when A > B, -1 when A < B, else 0 (NaN compares equal to everything).
int32_t CompareExtended(const double& A, const double& B);
// 1 when A > B, -1 when A < B, else 0; correct over the whole range.
int32_t CompareInt64(const int64_t& A, const int64_t& B);
// The negation of CompareInt64, for descending order.
int32_t CompareInt64Desc(const int64_t& A, const int64_t& B);
// Accumulator += Value (wrapping at 64 bits); returns the new accumulator.
int64_t AddInt64(int64_t& Accumulator, const int64_t& Value);
// Accumulator += Value x Value (wrapping at 64 bits); returns it.
int64_t AddInt64Square(int64_t& Accumulator, const int64_t& Value);

// ---- Boxed values ---------------------------------------------------------
// A signed 64-bit value boxed for object lists.
class TInt64Object : public TObject {
public:
    explicit TInt64Object(int64_t Val_ = 0) : Val(Val_) {}
    // A new box holding Val_; the caller owns it.
    static TInt64Object* FullCreate(int64_t Val_) { return new TInt64Object(Val_); }
    int64_t Val;
};

// An open-array element boxed for object lists. Only the type tag and the
// value word are copied: a referenced text or object is neither owned nor
// counted by the box, so its holder keeps it alive while the box is in use.
class TVarRecObject : public TObject {
public:
    explicit TVarRecObject(const TVarRec& Val_) : Val(Val_) {}
    // A new box holding a copy of Val_; the caller owns it.
    static TVarRecObject* FullCreate(const TVarRec& Val_) { return new TVarRecObject(Val_); }
    TVarRec Val;
};

} // namespace corvane
