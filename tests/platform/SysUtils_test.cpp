#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/SysUtils.h"

using namespace corvane;

TEST(SysUtils, TrimRemovesEveryByteUpTo32) {
    const std::string s("\x01\t \r\nab c\x1f \0", 12);
    EXPECT_EQ(Trim(s), "ab c");
    EXPECT_EQ(TrimLeft(s), std::string("ab c\x1f \0", 7));
    EXPECT_EQ(TrimRight(s), "\x01\t \r\nab c");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(Trim(""), "");
}

TEST(SysUtils, AsciiCaseLeavesHighBytesAlone) {
    EXPECT_EQ(UpperCase("ab\xe9z"), "AB\xe9Z");
    EXPECT_EQ(LowerCase("AB\xc9Z"), "ab\xc9z");
    EXPECT_TRUE(SameText("Hello", "hELLO"));
    EXPECT_FALSE(SameText("\xe9", "\xc9"));
    EXPECT_LT(CompareText("abc", "ABD"), 0);
    EXPECT_LT(CompareText("ab", "ABC"), 0);
    EXPECT_GT(CompareStr("\xff", "a"), 0);  // bytes compare unsigned
    EXPECT_EQ(CompareStr("", ""), 0);
}

// Checked against rfind on every text of up to 9 bytes over a small
// alphabet, the byte sought at each end and not at all.
TEST(SysUtils, FindLastByteAgreesWithRfind) {
    const char alphabet[] = {'\n', 'a', '\0', '\xff'};
    for (size_t size = 0; size <= 9; ++size) {
        size_t count = 1;
        for (size_t i = 0; i < size; ++i) count *= 4;
        for (size_t code = 0; code < count; ++code) {
            std::string text;
            for (size_t c = code, i = 0; i < size; ++i, c /= 4) text += alphabet[c % 4];
            for (const char byte : alphabet)
                ASSERT_EQ(FindLastByte(text, byte), std::string_view(text).rfind(byte)) << size << " " << code;
        }
    }
    EXPECT_EQ(FindLastByte(std::string_view(), '\n'), std::string_view::npos);
}

// The plain definition: an LF at offset 0 or after a byte other than CR.
size_t BareLineFeedModel(std::string_view Text) {
    for (size_t i = 0; i < Text.size(); ++i)
        if (Text[i] == '\n' && (i == 0 || Text[i - 1] != '\r')) return i;
    return std::string_view::npos;
}

// Checked against the plain definition on CR LF texts of every length up
// to three blocks of the widest road, each with one byte changed at every
// offset: an LF put there, or the CR before an LF taken away.
TEST(SysUtils, FindBareLineFeedAgreesWithThePlainDefinitionOnBothRoads) {
    for (const bool narrow : {true, false}) {
        UseNarrowByteScansForTesting(narrow);
        for (size_t size = 0; size <= 3 * 128 + 2; ++size) {
            std::string text;
            for (size_t i = 0; i < size; ++i) text += "ab\r\n"[i % 4];
            ASSERT_EQ(FindBareLineFeed(text), BareLineFeedModel(text)) << narrow << " " << size;
            for (size_t at = 0; at < size; ++at) {
                std::string changed = text;
                if (changed[at] == '\r')
                    changed[at] = 'c';
                else
                    changed[at] = '\n';
                ASSERT_EQ(FindBareLineFeed(changed), BareLineFeedModel(changed)) << narrow << " " << size << " " << at;
            }
        }
    }
    UseNarrowByteScansForTesting(false);
    EXPECT_EQ(FindBareLineFeed(std::string_view()), std::string_view::npos);
}

TEST(SysUtils, EnvironmentVariables) {
    setenv("CORVANE_SYSUTILS_TEST", "a=b /x\\y", 1);
    EXPECT_EQ(GetEnvironmentVariable("CORVANE_SYSUTILS_TEST"), "a=b /x\\y");
    auto listed = [] {
        const std::vector<std::string> all = GetEnvironmentStrings();
        return std::count(all.begin(), all.end(), "CORVANE_SYSUTILS_TEST=a=b /x\\y");
    };
    EXPECT_EQ(listed(), 1);
    unsetenv("CORVANE_SYSUTILS_TEST");
    EXPECT_EQ(GetEnvironmentVariable("CORVANE_SYSUTILS_TEST"), "");
    EXPECT_EQ(listed(), 0);
}

TEST(SysUtils, MemoryPagesAreWritableAndHugeRangesAligned) {
    EXPECT_EQ(AllocMemoryPages(0), nullptr);
    for (const size_t bytes : {size_t{300} * 1024, size_t{2} << 20, size_t{4} << 20}) {
        // Twice each: the second may reuse a range the first gave back.
        for (int round = 0; round < 2; ++round) {
            char* p = static_cast<char*>(AllocMemoryPages(bytes));
            ASSERT_NE(p, nullptr) << bytes;
            if (bytes % (size_t{2} << 20) == 0) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (uintptr_t{2} << 20), 0u) << bytes;
            }
            std::memset(p, 0x5a, bytes);
            EXPECT_EQ(p[0], 0x5a);
            EXPECT_EQ(p[bytes - 1], 0x5a);
            FreeMemoryPages(p, bytes);
        }
    }
    // Ranges given back from other threads serve the next requests.
    std::vector<void*> held;
    for (int i = 0; i < 40; ++i) held.push_back(AllocMemoryPages(size_t{2} << 20));
    std::thread([&] {
        for (void* p : held) FreeMemoryPages(p, size_t{2} << 20);
    }).join();
    for (int i = 0; i < 40; ++i) {
        char* p = static_cast<char*>(AllocMemoryPages(size_t{2} << 20));
        ASSERT_NE(p, nullptr);
        p[(size_t{2} << 20) - 1] = 1;
        held[i] = p;
    }
    for (void* p : held) FreeMemoryPages(p, size_t{2} << 20);
}
