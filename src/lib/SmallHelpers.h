#pragma once
// One-line helpers: conditional values, clamps, minimums, buffer copies and
// the parameter extractor of header values. Pure functions, thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

inline void NoOperation() {}
inline std::string IfThenStr(bool Condition, std::string_view A, std::string_view B) {
    return std::string(Condition ? A : B);
}
inline int32_t IfThenInt(bool Condition, int32_t A, int32_t B) { return Condition ? A : B; }
// Default when A is empty; otherwise Override when it is non-empty, else A.
std::string IfNotEmpty(std::string_view A, std::string_view Default, std::string_view Override);
// Prefix + Separator + Value when Prefix is non-empty, else Value.
std::string JoinNonEmpty(std::string_view Prefix, std::string_view Separator, std::string_view Value);
inline std::string CommaIf(bool Flag) { return Flag ? "," : ""; }
inline int32_t BoolToInt(bool Flag) { return Flag ? 1 : 0; }
inline bool HasCommonBits(int32_t A, int32_t B) { return (A & B) != 0; }
// Lower when Value < Lower, else Upper when Value > Upper, else Value.
inline int32_t ClampInt(int32_t Lower, int32_t Value, int32_t Upper) {
    return Value < Lower ? Lower : (Value > Upper ? Upper : Value);
}
inline int32_t MinInt(int32_t A, int32_t B) { return A < B ? A : B; }
inline int64_t MinInt64(int64_t A, int64_t B) { return A < B ? A : B; }
// A copy of Length bytes at Buffer (empty for a null buffer or Length <= 0).
std::string BufferToAnsiString(const void* Buffer, int32_t Length);
inline const void* OffsetPointer(const void* Address, ptrdiff_t Count) {
    return static_cast<const char*>(Address) + Count;
}
inline void* OffsetPointer(void* Address, ptrdiff_t Count) { return static_cast<char*>(Address) + Count; }

// The value of the parameter Name in Text: after the first Name + "="
// (case-sensitive), either the text between double quotes (ending at a
// control character or a quote) or the text up to a space or a control
// character; the end of Text ends it too. Empty when Name= is absent.
std::string ExtractParamValue(std::string_view Text, std::string_view Name);

} // namespace corvane
