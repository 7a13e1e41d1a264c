#include "lib/RegEx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/LogHooks.h"
#include "platform/Modules.h"

namespace corvane {
namespace {

using namespace std::string_literals;

const char* const IPv4 = "^((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3})$";

TEST(RegExMatch, PatternsAndFlags) {
    struct Case {
        std::string pattern, text;
        int32_t flags;
        bool expected;
    };
    const Case cases[] = {
        {"b+c", "abbbcd", 0, true},
        {"^b", "abc", 0, false},
        {"ABC", "xabcx", 0, false},
        {"ABC", "xabcx", RegExCaseless, true},
        {"a.c", "a\nc", 0, false},
        {"a.c", "a\nc", RegExDotAll, true},
        {"a.c", "A\nC", RegExCaseless | RegExDotAll, true},
        {"^a.b$", "a\xFF" "b", 0, true},       // bytes, not UTF-8: any byte is one character
        {"\xE9t\xE9", "\xE9t\xE9", 0, true},   // Windows-1252 text in pattern and subject
        {"b$", "a\0b"s, 0, true},               // the whole text counts, past a zero byte
        {IPv4, "192.168.0.1", 256, true},
        {IPv4, "256.1.1.1", 256, false},
        {IPv4, "1.2.3", 256, false},
        {"x", "", 0, false},
        {"", "", 0, true},
        {"a(", "a(", 0, false},                 // does not compile
        {"[z-a]", "a", 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(RegExMatch(c.pattern, c.text, c.flags), c.expected) << c.pattern;
}

TEST(RegExMatch, RunawayBacktrackingStopsAsNoMatch) {
    // Exponential without a match limit; the limit makes it a plain "no match".
    EXPECT_FALSE(RegExMatch("^(a+)+$", std::string(40, 'a') + "b", 0));
    EXPECT_FALSE(RegExMatch("(x+x+)+y", std::string(60, 'x'), 0));
    // Ordinary patterns over long text are well inside the limits.
    EXPECT_TRUE(RegExMatch("needle", std::string(1 << 20, 'h') + "needle", 0));
}

TEST(RegExReplace, ReferencesAndPlainReplacement) {
    struct Case {
        std::string pattern, text, replacement, expected;
    };
    const std::string eleven = "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)";
    const Case cases[] = {
        // The whole result is the expanded replacement.
        {"(\\d+)-(\\d+)", "a 12-34 b", "$2/$1", "34/12"},
        {"\\d+", "a 12 b", "X", "a X b"},                  // without "$": the match is replaced
        {"\\d+", "a 12 b 34", "X", "a X b 34"},            // only the first match
        {"(\\d+)", "a 12 b", "<$0|$1>", "<12|12>"},
        {"(\\w)", "q", "$1$1$1", "q$1$1"},                 // only the first "$1"
        {"(\\w)(\\w)", "qr", "$2.$1.$2.$0", "r.q.$2.qr"},   // the first of each, the others stay
        {eleven, "abcdefghijk", "$10", "a0"},                // "$1" is found at the start of "$10"
        {eleven, "abcdefghijk", "$1 $10", "a j"},            // a "$10" after the first "$1" is group 10
        {eleven, "abcdefghijk", "$11$12", "a1$12"},
        {"(a)(b)", "ab", "$10", "a0"},                      // no group 10: group 1 and "0"
        {"(a)(b)", "ab", "$9 $ $x $", "$9 $ $x $"},        // no such group: kept
        {"(a)|(b)", "b", "[$1][$2]", "[$1][b]"},            // a group that took no part: kept
        {"(a)|(b)(c)?", "b", "$3$2$1", "$3b$1"},
        {"(\\S+) (\\S+)", "$2 b", "$1-$2", "$2-b"},         // group text is not expanded again
        {"(\\S+)", "$1$1", "<$1>", "<$1$1>"},
        {"z", "abc", "$0", "abc"},                          // no match
        {"a(", "abc", "X", "abc"},                          // does not compile
    };
    for (const auto& c : cases)
        EXPECT_EQ(RegExReplace(c.pattern, c.text, c.replacement, 0), c.expected)
            << c.pattern << " / " << c.replacement;
}

TEST(RegExEntries, HandlesAndSubMatches) {
    ASSERT_TRUE(LoadRegExLibrary());
    const uint32_t h = recomp("(b+)(x)?(c)", 0);
    const uint32_t other = recomp("z", 0);
    ASSERT_NE(h, 0u);
    ASSERT_NE(other, 0u);
    EXPECT_NE(h, other);
    EXPECT_EQ(recomp("(", 0), 0u);

    EXPECT_GT(regexec(h, "abbc"), 0);
    EXPECT_EQ(regexec(h, "abbd"), 0);
    EXPECT_EQ(regexec(h, "abbc", 3), 0);  // only the first three bytes

    TRegExMatch m[RegExMaxMatches];
    ASSERT_EQ(regexec_ex(h, "abbc", 0, -1, m, RegExMaxMatches), 4);
    EXPECT_EQ(m[0].Start, 1);
    EXPECT_EQ(m[0].End, 4);
    EXPECT_EQ(m[1].Start, 1);
    EXPECT_EQ(m[1].End, 3);
    EXPECT_EQ(m[2].Start, -1);  // the optional group took no part
    EXPECT_EQ(m[3].Start, 3);
    EXPECT_EQ(regexec_ex(h, "abbc", 0, -1, m, 2), 2);  // no more entries than asked for
    EXPECT_EQ(regexec_ex(h, "bc bbc", 2, -1, m, 1), 1);  // from byte 2 on
    EXPECT_EQ(m[0].Start, 3);
    EXPECT_EQ(regexec_ex(h, "abc", 4, -1, m, 1), 0);    // start beyond the text

    regfree(h);
    EXPECT_EQ(regexec(h, "abbc"), 0);  // freed
    regfree(h);                        // a second free does nothing
    EXPECT_GT(RegExExecute(other, "xyz"), 0);
    RegExFree(other);
    EXPECT_EQ(RegExExecute(other, "xyz"), 0);
}

class RegExLibraryTest : public ::testing::Test {
protected:
    static std::vector<std::string>& Errors() {
        static std::vector<std::string> lines;
        return lines;
    }
    void SetUp() override {
        Errors().clear();
        SetErrorLogHook([](const char* t) {
            Errors().push_back(t);
            return true;
        });
        UnloadRegExLibrary();
    }
    void TearDown() override {
        SetLibraryAlias("regex.dll", "libpcre2-8.so.0");
        SetErrorLogHook(nullptr);
    }
};

TEST_F(RegExLibraryTest, MissingLibraryMeansNoMatchAndOneLogLinePerAttempt) {
    SetLibraryAlias("regex.dll", "libcorvane-missing.so.1");
    EXPECT_FALSE(RegExMatch("a", "a", 0));
    EXPECT_EQ(RegExReplace("a", "abc", "X", 0), "abc");
    EXPECT_EQ(RegExCompile("a", 0), 0u);
    EXPECT_EQ(RegExExecute(1, "a"), 0);
    RegExFree(1);
    EXPECT_EQ(recomp("a", 0), 0u);  // the entry points do not load
    const std::vector<std::string> expected(4, "Cannot load library: regex.dll");
    EXPECT_EQ(Errors(), expected);

    // A library that lacks the engine's entries is not kept.
    Errors().clear();
    EXPECT_FALSE(LoadRegExLibrary("ws2_32.dll"));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Cannot load library: ws2_32.dll"});

    // Once the library can be found, the next use loads it.
    SetLibraryAlias("regex.dll", "libpcre2-8.so.0");
    EXPECT_TRUE(RegExMatch("a", "a", 0));
}

TEST_F(RegExLibraryTest, UnloadingFreesEveryExpression) {
    const uint32_t h = RegExCompile("a", 0);
    ASSERT_NE(h, 0u);
    UnloadRegExLibrary();
    EXPECT_EQ(regexec(h, "a"), 0);
    EXPECT_GT(RegExExecute(RegExCompile("a", 0), "a"), 0);  // loads again
    EXPECT_TRUE(Errors().empty());
}

TEST_F(RegExLibraryTest, UnloadingWhileAnotherThreadMatchesLetsThatMatchFinish) {
    std::atomic<bool> stop{false}, wrong{false};
    std::atomic<int64_t> rounds{0};
    std::thread matcher([&] {
        const std::string text(24, 'a');
        while (!stop.load()) {
            // A handle may die with the unload: then no match, never a crash.
            const uint32_t h = RegExCompile("(a|aa)+b|a{20}", 0);
            const int32_t r = RegExExecute(h, text);
            if (r < 0 || r > 2) wrong = true;
            RegExFree(h);
            rounds.fetch_add(1);
            rounds.notify_all();
        }
    });
    for (int i = 0; i < 100; ++i) {
        const int64_t seen = rounds.load();
        UnloadRegExLibrary();
        rounds.wait(seen);  // the matcher runs between two unloads
    }
    stop = true;
    matcher.join();
    EXPECT_FALSE(wrong.load());
    EXPECT_TRUE(RegExMatch("a{3}", "aaa", 0));
}

} // namespace
} // namespace corvane
