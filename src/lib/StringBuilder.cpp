/*
 * Builds up a text through chained calls. Append overloads turn their value into characters and
 * add them to FStringData, while the editing and reading methods work on the single string that
 * Flat returns. Positions count from 0, except in the ranged ToString, which counts from 1. Append
 * and Insert clip positions that are out of range and Remove ignores them, but ranged Replace and
 * single-character access throw.
 */
#include "lib/StringBuilder.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/Collation.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"

namespace corvane {

namespace {

// 24 bytes suffice for any 64-bit value, the longest being 20 characters as in
// "-9223372036854775808", so the error code is not tested. The view points into Buffer and carries
// no terminator.
template <typename T>
std::string_view IntText(T Value, char (&Buffer)[24]) {
    const auto r = std::to_chars(Buffer, Buffer + sizeof(Buffer), Value);
    return std::string_view(Buffer, static_cast<size_t>(r.ptr - Buffer));
}

// Pascal Copy on 0-based positions: Count bytes from StartIndex, clipped.
std::string_view Slice(std::string_view Value, int64_t StartIndex, int64_t Count) {
    // A negative start moves to 0 without shortening Count: start -2 with count 3 on "abcdef"
    // gives "abc".
    if (StartIndex < 0) StartIndex = 0;
    if (Count <= 0 || StartIndex >= static_cast<int64_t>(Value.size())) return {};
    return Value.substr(static_cast<size_t>(StartIndex), static_cast<size_t>(Count));
}

// OldValue must not be empty, or the search would find it at the same place forever; Replace
// returns before that. Searching resumes behind each match, so inserted text is not searched
// again: "aaa" with "aa" to "b" gives "ba".
std::string ReplaceAll(std::string_view Text, std::string_view OldValue, std::string_view NewValue) {
    std::string result;
    size_t from = 0;
    for (;;) {
        const size_t at = Text.find(OldValue, from);
        if (at == std::string_view::npos) break;
        result.append(Text.substr(from, at - from)).append(NewValue);
        from = at + OldValue.size();
    }
    result.append(Text.substr(from));
    return result;
}

} // namespace

// The capacity is only a reservation. The test also keeps a negative value from becoming a huge
// size in the cast.
StringBuilder::StringBuilder(int32_t Capacity) {
    if (Capacity > 0) FStringData.Reserve(static_cast<size_t>(Capacity));
}

// The second number is accepted but has no effect.
StringBuilder::StringBuilder(int32_t Capacity, int32_t) : StringBuilder(Capacity) {}

StringBuilder::StringBuilder(std::string_view Value) { Append(Value); }

StringBuilder::StringBuilder(std::string_view Value, int32_t Capacity) : StringBuilder(Capacity) {
    Append(Value);
}

StringBuilder::StringBuilder(std::string_view Value, int32_t StartIndex, int32_t Length,
                             int32_t Capacity)
    : StringBuilder(Capacity) {
    Append(Value, StartIndex, Length);
}

StringBuilder& StringBuilder::Append(std::string&& Value) {
    FStringData.Append(std::move(Value));
    return *this;
}

// A zero or negative count adds nothing; cast unchecked, -1 would ask for an enormous run.
StringBuilder& StringBuilder::Append(char Value, int32_t RepeatCount) {
    if (RepeatCount > 0) FStringData.Append(Value, static_cast<size_t>(RepeatCount));
    return *this;
}

StringBuilder& StringBuilder::Append(std::string_view Value, int32_t StartIndex, int32_t Count) {
    return Append(Slice(Value, StartIndex, Count));
}

StringBuilder& StringBuilder::Append(const char* Value, int32_t StartIndex, int32_t CharCount) {
    if (!Value) return *this;
    if (StartIndex < 0) StartIndex = 0;
    if (CharCount <= 0) return *this;
    // Never read past the terminator.
    const size_t end = static_cast<size_t>(StartIndex) + static_cast<size_t>(CharCount);
    // Looks at no more bytes than the range can need. With start 2 and count 3 on "abc", at most 5
    // bytes are examined, the length is 3 and the slice is "c".
    const size_t len = strnlen(Value, end);
    return Append(Slice(std::string_view(Value, len), StartIndex, CharCount));
}

StringBuilder& StringBuilder::Append(bool Value) {
    return Append(Value ? std::string_view("True") : std::string_view("False"));
}

// The temporary string lives until the whole return expression is done, so the view stays valid
// during the call.
StringBuilder& StringBuilder::Append(double Value) { return Append(std::string_view(FloatToStr(Value))); }

StringBuilder& StringBuilder::Append(int32_t Value) {
    char buffer[24];
    return Append(IntText(Value, buffer));
}

StringBuilder& StringBuilder::Append(uint32_t Value) {
    char buffer[24];
    return Append(IntText(Value, buffer));
}

StringBuilder& StringBuilder::Append(int64_t Value) {
    char buffer[24];
    return Append(IntText(Value, buffer));
}

StringBuilder& StringBuilder::Append(uint64_t Value) {
    char buffer[24];
    return Append(IntText(Value, buffer));
}

// Value must not lie inside the builder's text (flattening may move it).
StringBuilder& StringBuilder::InsertText(int32_t Index, std::string_view Value) {
    std::string& text = Flat();
    // A negative index inserts at the front and one past the end appends: index 99 with "x" on
    // "ab" gives "abx".
    const size_t at = Index < 0 ? 0 : std::min(static_cast<size_t>(Index), text.size());
    text.insert(at, Value.data(), Value.size());
    return *this;
}

// Copies Value first because it may be a view of this builder's own text, which InsertText does
// not allow.
StringBuilder& StringBuilder::Insert(int32_t Index, std::string_view Value) {
    return InsertText(Index, std::string(Value));
}

StringBuilder& StringBuilder::Insert(int32_t Index, const char* Value) {
    return Value ? Insert(Index, std::string_view(Value)) : *this;
}

StringBuilder& StringBuilder::Insert(int32_t Index, char Value) {
    // The view covers the by-value parameter, so it cannot lie inside the builder's text.
    return InsertText(Index, std::string_view(&Value, 1));
}

StringBuilder& StringBuilder::Insert(int32_t Index, bool Value) {
    return InsertText(Index, Value ? std::string_view("True") : std::string_view("False"));
}

StringBuilder& StringBuilder::Insert(int32_t Index, double Value) {
    return InsertText(Index, FloatToStr(Value));
}

StringBuilder& StringBuilder::Insert(int32_t Index, int32_t Value) {
    char buffer[24];
    return InsertText(Index, IntText(Value, buffer));
}

StringBuilder& StringBuilder::Insert(int32_t Index, uint32_t Value) {
    char buffer[24];
    return InsertText(Index, IntText(Value, buffer));
}

StringBuilder& StringBuilder::Insert(int32_t Index, int64_t Value) {
    char buffer[24];
    return InsertText(Index, IntText(Value, buffer));
}

StringBuilder& StringBuilder::Insert(int32_t Index, uint64_t Value) {
    char buffer[24];
    return InsertText(Index, IntText(Value, buffer));
}

// Repeats Value in a separate string and inserts once, so the tail moves a single time and Value
// may come from this builder. Inserting "ab" twice at 1 in "xy" gives "xababy".
StringBuilder& StringBuilder::Insert(int32_t Index, std::string_view Value, int32_t Count) {
    std::string text;
    if (Count > 0) {
        text.reserve(Value.size() * static_cast<size_t>(Count));
        for (int32_t i = 0; i < Count; ++i) text.append(Value);
    }
    return InsertText(Index, text);
}

// An invalid start or length leaves the text as it is, and a length past the end removes up to the
// end: start 4 with length 10 on "abcdef" leaves "abcd".
StringBuilder& StringBuilder::Remove(int32_t StartIndex, int32_t Length) {
    std::string& text = Flat();
    if (StartIndex < 0 || static_cast<size_t>(StartIndex) >= text.size() || Length < 1)
        return *this;
    text.erase(static_cast<size_t>(StartIndex), static_cast<size_t>(Length));
    return *this;
}

// Adds in 64 bits so that two large arguments cannot overflow. A start equal to the length passes
// with count 0, which lets the unranged Replace work on an empty text.
void StringBuilder::CheckRange(int32_t StartIndex, int32_t Count, size_t Length) {
    if (StartIndex < 0 || Count < 0 ||
        static_cast<int64_t>(StartIndex) + Count > static_cast<int64_t>(Length))
        throw ArgumentOutOfRangeException("Argument out of range");
}

StringBuilder& StringBuilder::Replace(char OldChar, char NewChar) {
    return Replace(OldChar, NewChar, 0, Length());
}

StringBuilder& StringBuilder::Replace(char OldChar, char NewChar, int32_t StartIndex, int32_t Count) {
    // Checked before anything is touched, so a throw leaves the characters unchanged and the
    // iterators below stay within the text.
    CheckRange(StartIndex, Count, static_cast<size_t>(Length()));
    auto first = Flat().begin() + StartIndex;
    std::replace(first, first + Count, OldChar, NewChar);
    return *this;
}

StringBuilder& StringBuilder::Replace(std::string_view OldValue, std::string_view NewValue) {
    return Replace(OldValue, NewValue, 0, Length());
}

StringBuilder& StringBuilder::Replace(std::string_view OldValue, std::string_view NewValue,
                                      int32_t StartIndex, int32_t Count) {
    CheckRange(StartIndex, Count, static_cast<size_t>(Length()));
    if (OldValue.empty()) return *this;
    // The values may lie inside the text, which flattening may move.
    const std::string oldValue(OldValue), newValue(NewValue);
    std::string& flat = Flat();
    // This view refers to the string being replaced, so the result is built apart and moved in
    // last. Only matches wholly inside the range count: "ab" to "x" on "abab" from 1 for 3
    // searches "bab" and gives "abx".
    const std::string_view text(flat);
    std::string result(text.substr(0, static_cast<size_t>(StartIndex)));
    result += ReplaceAll(text.substr(static_cast<size_t>(StartIndex), static_cast<size_t>(Count)),
                         oldValue, newValue);
    result += text.substr(static_cast<size_t>(StartIndex) + static_cast<size_t>(Count));
    flat = std::move(result);
    return *this;
}

// Returns a reference to the builder's own string, so later edits can show through it; copy it to
// keep a fixed state.
const std::string& StringBuilder::ToString() const { return Flat(); }

// StartIndex is 1-based here, and smaller values count as 1: start 1 with length 3 on "abcdef"
// gives "abc".
std::string StringBuilder::ToString(int32_t StartIndex, int32_t Length) const {
    if (StartIndex < 1) StartIndex = 1;
    return std::string(Slice(Flat(), int64_t(StartIndex) - 1, Length));
}

void StringBuilder::Clear() { FStringData.Clear(); }

void StringBuilder::FromString(std::string_view Value) {
    std::string copy(Value);  // Value may be this builder's own text
    Clear();
    Append(std::move(copy));
}

// Reverses bytes, not characters, so a multi-byte character ends up with its bytes in the opposite
// order.
StringBuilder& StringBuilder::Reverse() {
    std::string& text = Flat();
    std::reverse(text.begin(), text.end());
    return *this;
}

StringBuilder& StringBuilder::LowerCase() {
    std::string& text = Flat();
    text = AnsiLowerCase(text);
    return *this;
}

StringBuilder& StringBuilder::UpperCase() {
    std::string& text = Flat();
    text = AnsiUpperCase(text);
    return *this;
}

// Compares the text alone, so builders filled in different steps can be equal; a null pointer
// equals nothing.
bool StringBuilder::Equals(const StringBuilder* aStringBuilder) const {
    if (!aStringBuilder) return false;
    return ToString() == aStringBuilder->ToString();
}

char StringBuilder::GetChars(int32_t Index) const {
    const std::string& text = Flat();
    if (Index < 0 || static_cast<size_t>(Index) >= text.size())
        throw ArgumentOutOfRangeException("Argument out of range");
    return text[static_cast<size_t>(Index)];
}

// Overwrites an existing byte only. An index equal to the length throws, so the text must be
// lengthened with SetLength first.
void StringBuilder::SetChars(int32_t Index, char Value) {
    std::string& text = Flat();
    if (Index < 0 || static_cast<size_t>(Index) >= text.size())
        throw ArgumentOutOfRangeException("Argument out of range");
    text[static_cast<size_t>(Index)] = Value;
}

// Cuts or pads at the end: 5 on "abc" adds two zero bytes, and a negative length empties the text.
void StringBuilder::SetLength(int32_t NewLength) {
    Flat().resize(NewLength < 0 ? 0 : static_cast<size_t>(NewLength), '\0');
}

} // namespace corvane
