#pragma once
// TFGInt: arbitrary-precision signed integers on 31-bit digits, with the
// arithmetic that RSA needs. Numbers enter and leave as byte strings
// (big-endian), binary texts ("0"/"1" per bit, most significant first) or
// decimal texts. Every result is normalised: no leading zero digits, and
// zero is one digit 0 with a positive sign.
//
// A TFGInt owns its digit array. An unassigned number (empty Number) holds
// no value; the operations read it as zero. Results may be one of the
// arguments. Nothing raises: a division by zero gives zero for quotient and
// remainder. The functions keep no shared state and may run on any number
// of threads at once on distinct numbers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class TSign : uint8_t { negative, positive };
enum class TCompare : uint8_t { Smaller, Equal, Larger };

struct TFGInt {
    TSign Sign = TSign::positive;
    // Number[0]: the digit count k (at least 1); Number[1..k]: the digits
    // in base 2^31, least significant first, each below 2^31.
    std::vector<uint32_t> Number;
};

// Wipes and releases X's digits: X then holds no value.
void FreeFGInt(TFGInt& X);

// ---- Conversions ---------------------------------------------------------------
// Big-endian bytes to a positive number (an empty string gives zero).
void ParseByteString(std::string_view Bytes, TFGInt& X);
// |X| as big-endian bytes without leading zero bytes (zero: one byte 0).
void FormatByteString(const TFGInt& X, std::string& Bytes);
// Binary text to a positive number: "1" is a one bit, any other character
// a zero bit; leading zeros are skipped.
void ParseBinaryText(std::string_view Text, TFGInt& X);
// |X| as binary text without leading zeros ("0" for zero).
void FormatBinaryText(const TFGInt& X, std::string& Text);
// Decimal text: characters before the first digit or "-" are skipped, a
// "-" there makes the number negative, the digits run to the first
// character that is not one.
void ParseDecimalText(std::string_view Text, TFGInt& X);

// ---- Signs, copies, comparisons --------------------------------------------------
TCompare CompareMagnitude(const TFGInt& A, const TFGInt& B);
void NegateSign(TFGInt& A);
void MakePositive(TFGInt& A);
void BigCopy(const TFGInt& A, TFGInt& R);

// ---- Arithmetic ------------------------------------------------------------------
void BigAdd(const TFGInt& A, const TFGInt& B, TFGInt& R);
void BigSubtract(const TFGInt& A, const TFGInt& B, TFGInt& R);
// A := A * F in place.
void MulSmall(TFGInt& A, uint32_t F);
// A := A div F in place (towards zero, the sign kept), Rem := |A| mod F;
// F = 0 leaves A unchanged with Rem 0.
void DivSmall(TFGInt& A, uint32_t F, uint32_t& Rem);
// |A| times or divided by 2^31 (one digit), the sign kept.
void ShiftDigitUp(TFGInt& A);
void ShiftDigitDown(TFGInt& A);
// |A| := |A| - |B| for |A| >= |B| (otherwise |A| := |B| - |A|).
void SubtractMagnitudeInPlace(TFGInt& A, const TFGInt& B);
void BigMultiply(const TFGInt& A, const TFGInt& B, TFGInt& R);
void BigSquare(const TFGInt& A, TFGInt& R);
// Q and R with A = Q * B + R and 0 <= R < |B|: for a negative A with a
// remainder, |Q| is one larger and R is |B| minus the plain remainder; Q is
// negative when exactly one of A and B is.
void BigDivMod(const TFGInt& A, const TFGInt& B, TFGInt& Q, TFGInt& R);
// A mod M in 0 .. |M| - 1.
void BigMod(const TFGInt& A, const TFGInt& M, TFGInt& R);
void BigAddMod(const TFGInt& A, const TFGInt& B, const TFGInt& M, TFGInt& R);
void BigMulMod(const TFGInt& A, const TFGInt& B, const TFGInt& M, TFGInt& R);
// The greatest common divisor of |A| and |B|.
void BigGCD(const TFGInt& A, const TFGInt& B, TFGInt& R);
// A^-1 mod M in 0 .. |M| - 1; R is left untouched when there is none.
void BigModInverse(const TFGInt& A, const TFGInt& M, TFGInt& R);
// B^|E| mod M in 0 .. |M| - 1 (0 for M = 0), by Montgomery multiplication
// for an odd modulus.
void MontgomeryPowMod(const TFGInt& B, const TFGInt& E, const TFGInt& M, TFGInt& R);

} // namespace corvane
