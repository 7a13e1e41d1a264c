#pragma once
// StringBuilder: the growable 8-bit text buffer for XML, SQL, protocol and
// message text.
//
// Appends go into a chunk store (TStringData) that never moves what it holds.
// Any other operation first flattens the chunks into one string (the store's
// first block) and works on it; later appends continue after it. Build with
// appends and read the text once at the end: alternating appends with
// whole-text operations joins the chunks each time.
//
// Indexes count from 0, except ToString(StartIndex, Length), which counts
// from 1. Every Append, Insert, Replace and Remove returns the builder.
// Not thread-safe: one thread at a time.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/StringData.h"
#include "platform/SysUtils.h"

namespace corvane {

class StringBuilder : public TObject {
public:
    // The capacities are only size hints; they never limit the text.
    StringBuilder() = default;
    explicit StringBuilder(int32_t Capacity);
    StringBuilder(int32_t Capacity, int32_t MaxCapacity);
    explicit StringBuilder(std::string_view Value);
    StringBuilder(std::string_view Value, int32_t Capacity);
    // Appends the Length bytes of Value from 0-based StartIndex (clipped).
    StringBuilder(std::string_view Value, int32_t StartIndex, int32_t Length, int32_t Capacity);
    StringBuilder(const StringBuilder&) = delete;
    StringBuilder& operator=(const StringBuilder&) = delete;

    StringBuilder& Append(std::string_view Value) {
        FStringData.Append(Value);
        return *this;
    }
    // A long rvalue string is kept without a copy.
    StringBuilder& Append(std::string&& Value);
    // The bytes up to the terminator; nullptr appends nothing.
    StringBuilder& Append(const char* Value) {
        return Value ? Append(std::string_view(Value)) : *this;
    }
    StringBuilder& Append(char Value) {
        FStringData.Append(Value);
        return *this;
    }
    // Value repeated RepeatCount times (nothing for a count below 1).
    StringBuilder& Append(char Value, int32_t RepeatCount);
    // Count bytes of Value from 0-based StartIndex, clipped to Value (a
    // negative StartIndex counts as 0).
    StringBuilder& Append(std::string_view Value, int32_t StartIndex, int32_t Count);
    // CharCount bytes of the zero-terminated Value from 0-based StartIndex,
    // never reading past the terminator.
    StringBuilder& Append(const char* Value, int32_t StartIndex, int32_t CharCount);
    // "True" or "False".
    StringBuilder& Append(bool Value);
    // The platform's general float text (up to 15 significant digits).
    StringBuilder& Append(double Value);
    // Decimal text.
    StringBuilder& Append(int32_t Value);
    StringBuilder& Append(uint32_t Value);
    StringBuilder& Append(int64_t Value);
    StringBuilder& Append(uint64_t Value);

    // Insert the text of Value so that it begins at 0-based Index; an Index
    // below 0 inserts at the start, one at or past the end appends.
    StringBuilder& Insert(int32_t Index, std::string_view Value);
    StringBuilder& Insert(int32_t Index, const char* Value);
    StringBuilder& Insert(int32_t Index, char Value);
    StringBuilder& Insert(int32_t Index, bool Value);
    StringBuilder& Insert(int32_t Index, double Value);
    StringBuilder& Insert(int32_t Index, int32_t Value);
    StringBuilder& Insert(int32_t Index, uint32_t Value);
    StringBuilder& Insert(int32_t Index, int64_t Value);
    StringBuilder& Insert(int32_t Index, uint64_t Value);
    // Value repeated Count times.
    StringBuilder& Insert(int32_t Index, std::string_view Value, int32_t Count);

    // Deletes Length bytes from 0-based StartIndex, clipped at the end; a
    // StartIndex outside the text or a Length below 1 removes nothing.
    StringBuilder& Remove(int32_t StartIndex, int32_t Length);

    // Every OldChar of the text, or of the Count bytes from StartIndex, becomes
    // NewChar. The ranged form raises ArgumentOutOfRangeException ("Argument
    // out of range") for a negative StartIndex or Count or a range past the end.
    StringBuilder& Replace(char OldChar, char NewChar);
    StringBuilder& Replace(char OldChar, char NewChar, int32_t StartIndex, int32_t Count);
    // Every occurrence of OldValue, left to right, case-sensitive,
    // non-overlapping, becomes NewValue; the ranged form replaces inside the
    // Count bytes from StartIndex only and checks its range as above. An
    // empty OldValue replaces nothing.
    StringBuilder& Replace(std::string_view OldValue, std::string_view NewValue);
    StringBuilder& Replace(std::string_view OldValue, std::string_view NewValue,
                           int32_t StartIndex, int32_t Count);

    // The whole text. The reference is to the builder's own flat text: it
    // sees later changes and stays valid as long as the builder.
    const std::string& ToString() const;
    // The Length bytes from 1-based StartIndex (below 1 counts as 1), clipped.
    std::string ToString(int32_t StartIndex, int32_t Length) const;

    // Empties the text.
    void Clear();
    // Clear, then Append(Value).
    void FromString(std::string_view Value);
    StringBuilder& Reverse();
    // The platform's locale lower / upper case of 8-bit text.
    StringBuilder& LowerCase();
    StringBuilder& UpperCase();
    // False for nullptr; else whether both texts are byte-equal.
    bool Equals(const StringBuilder* aStringBuilder) const;

    // The byte at 0-based Index; an index outside the text raises
    // ArgumentOutOfRangeException.
    char GetChars(int32_t Index) const;
    void SetChars(int32_t Index, char Value);
    char Chars(int32_t Index) const { return GetChars(Index); }

    // Number of bytes, without flattening.
    int32_t Length() const { return static_cast<int32_t>(FStringData.Length()); }
    // Cuts the text to NewLength bytes or pads it with NUL bytes.
    void SetLength(int32_t NewLength);
    // Reading the capacity and EnsureCapacity give the length; setting the
    // capacity does nothing.
    int32_t Capacity() const { return Length(); }
    void SetCapacity(int32_t) {}
    int32_t EnsureCapacity(int32_t) const { return Length(); }
    static constexpr int32_t MaxCapacity() { return 2147483647; }

private:
    // The whole text in one string, for every operation but appends.
    std::string& Flat() const { return FStringData.Flat(); }
    StringBuilder& InsertText(int32_t Index, std::string_view Value);
    static void CheckRange(int32_t StartIndex, int32_t Count, size_t Length);

    // The text; flattening it does not change it, hence mutable.
    mutable TStringData FStringData;
};

} // namespace corvane
