#pragma once
// The length-prefixed short string of fixed-layout stored records: one length
// byte, then room for Capacity characters. Its memory image is the stored
// form, so a record made of such fields can be read and written as bytes.
// A length byte above Capacity (a damaged file) is read as Capacity; a text
// longer than Capacity is cut when stored. A plain value: no locking.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace corvane {

#pragma pack(push, 1)
template <size_t Capacity>
struct TShortString {
    static_assert(Capacity >= 1 && Capacity <= 255, "a short string holds 1 to 255 characters");
    uint8_t Len;
    char Chars[Capacity];

    size_t Length() const { return Len <= Capacity ? Len : Capacity; }
    bool Empty() const { return Length() == 0; }
    std::string_view View() const { return std::string_view(Chars, Length()); }
    std::string Str() const { return std::string(View()); }
    // Stores the first Capacity bytes of S; the unused rest is zero-filled so
    // that the stored image does not carry old text.
    void Assign(std::string_view S) {
        const size_t n = S.size() < Capacity ? S.size() : Capacity;
        if (n) std::memcpy(Chars, S.data(), n);  // an empty view may carry no pointer
        std::memset(Chars + n, 0, Capacity - n);
        Len = static_cast<uint8_t>(n);
    }
    TShortString& operator=(std::string_view S) {
        Assign(S);
        return *this;
    }
};
#pragma pack(pop)

} // namespace corvane
