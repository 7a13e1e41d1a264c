/*
 * Drives tables of inputs through the functions that read, write and deduplicate name=value
 * parameters in a list, collapse ".." segments in a URL and cut out its host. A row gives an input
 * and the exact text expected back. QueryParameter serves both for reading and for writing: its
 * fourth argument picks the mode, and the result comes back through the last one.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/URLParts.h"

using namespace corvane;

TEST(URLParts, QueryParameterReads) {
    const struct {
        const char *Name, *List;
        char Separator;
        bool IgnoreCase;
        const char* Value;
        bool Found;
    } cases[] = {
        {"b", "a=1&b=x%20y", '&', false, "x y", true},
        {"a", "a=1&b=x%20y", '&', false, "1", true},
        {"A", "a=1&b=2", '&', false, "1", true},  // at the start case never counts
        {"B", "a=1&b=2", '&', false, "", false},
        {"B", "a=1&b=2", '&', true, "2", true},
        {"b", "a=1&b=x+y", '&', false, "x y", true},
        {"b", "a=1&b=", '&', false, "", true},
        {"b", "a=1&bb=2", '&', false, "", false},
        {"b", "a=1;b=2;c=3", ';', false, "2", true},
        {"c", "a=1&b=2", '&', false, "", false},
        {"b", "", '&', false, "", false},
    };
    for (const auto& c : cases) {
        // The result and the flag start with wrong values, "old" and the opposite of what the row
        // expects, so a call that leaves either unset fails the row. A miss must therefore clear
        // the result.
        std::string r = "old";
        bool found = !c.Found;
        QueryParameter(c.Name, c.List, c.Separator, false, "", c.IgnoreCase, &found, r);
        EXPECT_EQ(r, c.Value) << c.Name << " in " << c.List;
        EXPECT_EQ(found, c.Found) << c.Name << " in " << c.List;
    }
    EXPECT_EQ(QueryParameter("B", "a=1&b=x%2By"), "x+y");
}

TEST(URLParts, QueryParameterWrites) {
    const struct {
        const char *Name, *List, *NewValue, *Result;
    } cases[] = {
        {"b", "a=1&b=x%20y", "", "a=1"},
        {"c", "a=1&b=x%20y", "1 2", "a=1&b=x%20y&c=1%202"},
        {"b", "a=1&b=x&c=3", "new/v", "a=1&b=new%2Fv&c=3"},
        {"a", "a=1&b=2", "", "&b=2"},
        {"a", "a=1&b=2", "9", "a=9&b=2"},
        {"c", "a=1&", "3", "a=1&c=3&"},
        {"c", "", "3", "c=3"},
        {"c", "a=1", "", "a=1&c="},
        {"c", "", "", ""},
    };
    for (const auto& c : cases) {
        std::string r;
        // The new value goes in unescaped and is written percent-encoded, so "1 2" becomes
        // "1%202". The found flag may be null.
        QueryParameter(c.Name, c.List, '&', true, c.NewValue, false, nullptr, r);
        EXPECT_EQ(r, c.Result) << c.Name << "=" << c.NewValue << " in " << c.List;
    }
}

// Pieces are taken from the right: "a=1&b=2&a=3" gives a=3, then b=2, and a=1 is dropped because
// that name is already there. Empty pieces vanish.
TEST(URLParts, RemoveDuplicateParamsKeepsTheLastOfEachFromTheEnd) {
    const struct {
        const char *List, *Result;
    } cases[] = {
        {"a=1&b=2&a=3", "a=3&b=2"}, {"a=1", "a=1"}, {"", ""}, {"a=1&&b", "b&a=1"}, {"x&y=1&x", "x&y=1"},
    };
    for (const auto& c : cases) {
        std::string r = "old";
        RemoveDuplicateParams(c.List, r);
        EXPECT_EQ(r, c.Result) << c.List;
    }
}

TEST(URLParts, DotSegmentsAndHosts) {
    const struct {
        const char *URL, *Resolved;
    } cases[] = {
        {"/a/../b", "/b"},
        {"/x/a/../b", "/x/b"},
        {"a/../b", "a/b"},
        {"/x/y/a/../../b", "/x/b"},
        {"http://host/dir/sub/../file", "http://host/dir/file"},
        {"/x/a/..\\b", "/x/b"},
        {"/plain/path", "/plain/path"},
        {"../", ""},
    };
    for (const auto& c : cases) {
        std::string r;
        ResolveURLDotSegments(c.URL, r);
        EXPECT_EQ(r, c.Resolved) << c.URL;
    }
    // A port stays part of the host, and the scheme may be missing.
    EXPECT_EQ(ExtractURLHost("https://mail.example.com:8080/path/x"), "mail.example.com:8080");
    EXPECT_EQ(ExtractURLHost("mail.example.com/path"), "mail.example.com");
    EXPECT_EQ(ExtractURLHost("http://host"), "host");
    EXPECT_EQ(ExtractURLHost(""), "");
}
