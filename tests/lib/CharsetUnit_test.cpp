/*
 * Exercises character set conversion through the iconv library: what text comes out, how charset
 * names are aliased, and what is returned and logged when a conversion or the library itself is
 * not available. The fixture gathers logged lines in a shared list and drops the library binding
 * before and after each test, so that one test's choice of library does not carry into the next. A
 * conversion that fails hands back its input, which is why many expectations repeat the input.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/CharsetUnit.h"
#include "lib/LogHooks.h"
#include "platform/Modules.h"
#include "support/TempFolder.h"

using namespace corvane;

namespace {
// The hook is a plain function with no state of its own, so the lines it receives are kept at
// namespace scope.
std::vector<std::string> LoggedLines;
bool Collect(const char* text) {
    LoggedLines.emplace_back(text);
    return true;
}
struct Charset : ::testing::Test {
    void SetUp() override {
        LoggedLines.clear();
        SetErrorLogHook(Collect);
        ResetIconvLibraryForTesting();
    }
    void TearDown() override {
        SetErrorLogHook(nullptr);
        // An empty list brings back the default library names; the reset follows so that the next
        // load uses them.
        SetIconvLibraryNames({});
        ResetIconvLibraryForTesting();
    }
};
} // namespace

TEST_F(Charset, ConvertsBetweenCharsets) {
    struct Case {
        const char* From;
        const char* To;
        std::string In;
        std::string Out;
    };
    // The "unicode" result is given with its size, since a plain literal would end at the first
    // zero byte: "A\0\xE9\0" has 4 bytes.
    const Case cases[] = {
        {"iso-8859-1", "utf-8", "caf\xE9", "caf\xC3\xA9"},
        {"UTF-8", "Windows-1252", "\xE2\x82\xAC", "\x80"},
        {"8859-1", "UTF-8", "\xFC", "\xC3\xBC"},                      // alias
        {"GB2312", "utf-8//ignore", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},  // gbk
        {"utf-8", "unicode", "A\xC3\xA9", std::string("A\0\xE9\0", 4)},   // ucs-2le, no mark
        {"ks_c_5601-1987", "utf-8", "\xC7\xD1", "\xED\x95\x9C"},         // euc-kr
        {"big5", "utf-8", "\xA4\xA4", "\xE4\xB8\xAD"},                   // big5-hkscs
        {"utf-8", "iso-8859-1", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(IconvConvert(c.From, c.To, c.In), c.Out) << c.From << " -> " << c.To;
    EXPECT_TRUE(LoggedLines.empty());
}

TEST_F(Charset, NamesAreLowerCasedAndAliased) {
    EXPECT_EQ(IconvCharsetName("GB2312"), "gbk");
    EXPECT_EQ(IconvCharsetName("X-GBK"), "gbk");
    EXPECT_EQ(IconvCharsetName("gb18030"), "gbk");
    EXPECT_EQ(IconvCharsetName("Unicode"), "ucs-2le");
    EXPECT_EQ(IconvCharsetName("KS_C_5601-1987"), "euc-kr");
    EXPECT_EQ(IconvCharsetName("8859-1"), "iso-8859-1");
    EXPECT_EQ(IconvCharsetName("BIG5"), "big5-hkscs");
    EXPECT_EQ(IconvCharsetName("UTF-8//IGNORE"), "utf-8//ignore");
    EXPECT_EQ(IconvCharsetName("gb2312//ignore"), "gb2312//ignore");  // a suffix matches no alias
}

TEST_F(Charset, InvalidInputFailsUnlessIgnored) {
    const std::string bad = "ok\xFF\xFEstill ok\xC3";  // invalid bytes, then a cut sequence
    // A strict conversion is all or nothing: "ok" is valid, yet the whole input comes back and not
    // just the good part.
    EXPECT_EQ(IconvConvert("utf-8", "iso-8859-1", bad), bad);
    EXPECT_EQ(IconvConvert("utf-8", "utf-16le", "\xC3"), "\xC3");
    // Skipped input keeps what was converted.
    EXPECT_EQ(IconvConvert("utf-8", "utf-8//ignore", bad), "okstill ok");
    // The literal is split because b is a hex digit and would be read as part of the \xFF escape.
    EXPECT_EQ(IconvConvert("utf-8", "iso-8859-1//IGNORE", "a\xC3\xA9\xFF" "b"), "a\xE9" "b");
    // Many bad bytes spread over a long text.
    std::string big, want;
    // 20000 rounds make 80000 bytes in and 60000 bytes out, with a bad byte to step over in each
    // round.
    for (int i = 0; i < 20000; ++i) {
        big += "\xE2\x82\xAC\xFF";
        want += "\xE2\x82\xAC";
    }
    EXPECT_EQ(IconvConvert("utf-8", "utf-8//ignore", big), want);
    // A character the target lacks is not an input error to skip around.
    EXPECT_EQ(IconvConvert("utf-8", "iso-8859-1", "\xE2\x82\xAC"), "\xE2\x82\xAC");
    EXPECT_TRUE(LoggedLines.empty());
}

TEST_F(Charset, OutputBeyondFiveTimesTheInputAndStatefulTargets) {
    // One byte becomes a 4-byte mark and 4 bytes of character.
    EXPECT_EQ(IconvConvert("ascii", "utf-32", "a").size(), 8u);
    // ISO-2022-JP must end back in ASCII.
    std::string jp = IconvConvert("utf-8", "iso-2022-jp", "\xE6\x97\xA5");
    // Guards the substr calls below: with fewer than 3 bytes, size() - 3 would wrap and substr
    // would throw.
    ASSERT_GE(jp.size(), 3u);
    EXPECT_EQ(jp.substr(0, 3), "\x1B$B");
    EXPECT_EQ(jp.substr(jp.size() - 3), "\x1B(B");
    EXPECT_EQ(IconvConvert("iso-2022-jp", "utf-8", jp), "\xE6\x97\xA5");
}

TEST_F(Charset, UnknownPairLogsOnceUntilAnotherPairFails) {
    EXPECT_EQ(IconvConvert("x-nonsense", "utf-8", "abc"), "abc");
    // The names are lower-cased before they are compared, so this counts as the same pair and adds
    // no line.
    EXPECT_EQ(IconvConvert("X-NONSENSE", "UTF-8", "abc"), "abc");
    ASSERT_EQ(LoggedLines.size(), 1u);
    EXPECT_EQ(LoggedLines[0], "iconv could not init conversion from 'x-nonsense' to 'utf-8'");
    EXPECT_EQ(IconvConvert("utf-8", "x-other", "abc"), "abc");
    // Only the last failing pair is remembered: x-other has replaced x-nonsense, so this failure
    // is logged again as the third line.
    EXPECT_EQ(IconvConvert("x-nonsense", "utf-8", "abc"), "abc");
    ASSERT_EQ(LoggedLines.size(), 3u);
    EXPECT_EQ(LoggedLines[1], "iconv could not init conversion from 'utf-8' to 'x-other'");
    EXPECT_EQ(LoggedLines[2], LoggedLines[0]);
}

TEST_F(Charset, KnownCharsetsAreThoseAConverterOpensFor) {
    struct {
        const char* Charset;
        bool Known;
    } cases[] = {
        {"ISO-8859-1", true},
        {"windows-1252", true},
        {"x-gbk", true},            // only under its alias
        {"ks_c_5601-1987", true},   // only under its alias
        {"x-no-such-charset", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsCharsetKnown(c.Charset), c.Known) << c.Charset;
    EXPECT_FALSE(IsCharsetKnown("utf-8", "x-no-such-charset"));
    EXPECT_TRUE(LoggedLines.empty()) << "asking is no failure to log";
    SetIconvLibraryNames({"no-such-iconv.dll"});
    ResetIconvLibraryForTesting();
    EXPECT_FALSE(IsCharsetKnown("iso-8859-1"));
}

TEST_F(Charset, MissingLibraryReturnsTheInputAndLogsOnce) {
    SetIconvLibraryNames({"no-such-iconv.dll", "no-such-iconv2.dll"});
    EXPECT_FALSE(LoadIconvLibrary());
    // Starts non-empty to show that the result is replaced, not appended to, when the conversion
    // fails.
    std::string result = "stale";
    IconvConvert("iso-8859-1", "utf-8", "caf\xE9", result);
    EXPECT_EQ(result, "caf\xE9");
    IconvConvert("iso-8859-1", "utf-8", "x", result);
    EXPECT_EQ(result, "x");
    // LoadIconvLibrary and the two conversions each try to load, which gives 3 load lines.
    int loadLines = 0, initLines = 0;
    for (const auto& l : LoggedLines) {
        if (l == "Cannot load one of libraries: no-such-iconv.dll/no-such-iconv2.dll") ++loadLines;
        if (l == "iconv could not be initialized") ++initLines;
    }
    EXPECT_EQ(loadLines, 3) << "every attempt to load is logged";
    EXPECT_EQ(initLines, 1) << "the conversion failure once per process";
    // Once the library can be found, the next call binds it.
    SetIconvLibraryNames({});
    EXPECT_EQ(IconvConvert("iso-8859-1", "utf-8", "caf\xE9"), "caf\xC3\xA9");
}

TEST_F(Charset, LibraryFilesOfTheWrongKindCountAsMissing) {
    corvane::testing::TTempFolder dir;
    const std::string text = dir.AddFile("iconv.so", "not a library\n");
    // A module from the build folder that is not an iconv library; the text file before it is no
    // library at all.
    const std::string other = std::string(CORVANE_BINARY_DIR) + "/testmodules/testmod.so";
    SetIconvLibraryNames({text, other});
    EXPECT_FALSE(LoadIconvLibrary());
    EXPECT_EQ(IconvConvert("iso-8859-1", "utf-8", "caf\xE9"), "caf\xE9");
    ASSERT_FALSE(LoggedLines.empty());
    EXPECT_EQ(LoggedLines[0], "Cannot load one of libraries: " + text + "/" + other);
}

TEST_F(Charset, TheDefaultLibrariesAreNamedInTheLoadFailure) {
    // Points each default name at a file that is not there, so the built-in list fails without
    // being replaced.
    for (const char* dll : {"libiconv.dll", "libiconv2.dll", "iconv.dll"})
        SetLibraryAlias(dll, "libcorvane-missing.so.1");
    const bool loaded = LoadIconvLibrary();
    // Undone before the checks, because a failed ASSERT leaves the test at once and would keep the
    // aliases for later tests.
    ResetLibraryAliases();
    EXPECT_FALSE(loaded);
    ASSERT_EQ(LoggedLines.size(), 1u);
    EXPECT_EQ(LoggedLines[0], "Cannot load one of libraries: libiconv.dll/libiconv2.dll/iconv.dll");
    EXPECT_TRUE(LoadIconvLibrary());
}

TEST_F(Charset, ConcurrentConversions) {
    std::vector<std::thread> threads;
    // One counter per thread, so the threads need no lock; the counters are read only after the
    // joins.
    std::vector<int> failures(4, 0);
    // t is captured by value, since the loop changes it while the threads run.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                if (IconvConvert("iso-8859-1", "utf-8", "\xE9t\xE9") != "\xC3\xA9t\xC3\xA9") ++failures[t];
        });
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}
