/*
 * Checks a fixed-capacity string whose image is one length byte followed by its characters,
 * reading the raw bytes as well as the text.
 */
#include "lib/ShortString.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace corvane;

TEST(TShortString, StoresUpToItsCapacityWithTheLengthByteFirst) {
    TShortString<5> s;
    // With a non-zero fill, the first case, an empty text, passes only if the assignment itself
    // clears all five character bytes.
    std::memset(&s, 0x7F, sizeof(s));
    static_assert(sizeof(s) == 6);
    struct {
        const char* In;
        const char* Out;
    } cases[] = {{"", ""}, {"abc", "abc"}, {"abcde", "abcde"}, {"abcdefgh", "abcde"}};
    for (const auto& c : cases) {
        s = c.In;
        EXPECT_EQ(s.Str(), c.Out);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&s)[0], std::strlen(c.Out));
        // What follows the text is cleared, so no old text stays in the image.
        for (size_t i = std::strlen(c.Out); i < 5; ++i) EXPECT_EQ(s.Chars[i], 0) << c.In;
    }
}

TEST(TShortString, ALengthByteBeyondTheCapacityReadsAsTheCapacity) {
    TShortString<3> s;
    s = "xyz";
    s.Len = 200;  // a damaged record
    EXPECT_EQ(s.Length(), 3u);
    EXPECT_EQ(s.Str(), "xyz");
}

TEST(TShortString, KeepsEmbeddedZeroBytes) {
    TShortString<8> s;
    // The explicit length 3 carries the zero byte in; a bare literal would end at "a".
    s = std::string_view("a\0b", 3);
    EXPECT_EQ(s.Str(), std::string("a\0b", 3));
}
