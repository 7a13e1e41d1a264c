// Address tests of the mail services and the SMTP path check, as tables.
#include <gtest/gtest.h>

#include <cstring>

#include "AccountsTestSupport.h"
#include "accounts/DomainConfig.h"
#include "accounts/LocalAddresses.h"

namespace corvane {
namespace {

class LocalAddressesTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        InstallDomains({"example.com", "other.org"});
    }
    void TearDown() override {
        // The switch is set through a free function and outlives the fixture object, so it is put
        // back here; SMTPPathReplies counts on rejected paths staying rejected.
        SetForwardInvalidPaths(false);
        AccountsTest::TearDown();
    }
};

// A missing "@" falls back to the primary domain, while "a@" names an empty domain and is not
// local.
TEST_F(LocalAddressesTest, LocalAddressesAndLists) {
    struct TCase {
        const char* Address;
        bool Local;
    } addresses[] = {
        {"john@example.com", true}, {"John@EXAMPLE.com", true}, {"<a@other.org>", true}, {"a@remote.net", false},
        {"john", true},  // no "@": the primary domain
        {"a@", false},   {"", true},
    };
    for (const TCase& c : addresses) EXPECT_EQ(IsLocalAddress(c.Address), c.Local) << c.Address;

    struct TListCase {
        const char* List;
        int32_t Count;
        bool Any, Expected;
    } lists[] = {
        {"a@example.com;b@remote.net", 0, false, true},  // Count 0 tests only the first
        {"a@example.com;b@remote.net", 2, false, false},
        {"a@remote.net;b@other.org", 2, true, true},
        {"a@remote.net;b@remote.org", 2, true, false},
        {"a@remote.net;b@example.com", 1, true, false},
        {"", 0, false, false},
        {"", 0, true, false},
        {"a@example.com", -1, false, false},
    };
    for (const TListCase& c : lists)
        EXPECT_EQ(AreLocalAddresses(c.List, c.Count, c.Any), c.Expected) << c.List << " " << c.Count << " " << c.Any;
}

TEST_F(LocalAddressesTest, SMTPPathReplies) {
    const std::string syntax = "501 5.5.4 Syntax error in parameters scanning";
    struct TCase {
        // The row with a NUL passes its length of 19, as a plain literal would end after "<jo".
        std::string Path;
        bool RequireDomain;
        std::string Reply;  // empty: accepted
    } cases[] = {
        {"<>", true, ""},
        {"<john@example.com>", true, ""},
        {"john@[10.0.0.1]", true, ""},
        {"<@relay.net:john@example.com>", true, ""},  // source route: a ":" in the domain part
        {"<john>", false, ""},
        {"", false, syntax},
        {"<john@example.com", false, "501 5.5.2 <john@example.com... Unbalanced \"<\""},
        {"john@example.com>>", false, "501 5.5.2 john@example.com>>... Unbalanced \">\""},
        {"<john@[10.0.0.1>", false, "501 5.5.2 <john@[10.0.0.1>... Unbalanced \"[\""},
        {"<john@10.0.0.1]>", false, "501 5.5.2 <john@10.0.0.1]>... Unbalanced \"]\""},
        {"<john>", true, "501 5.5.2 <john>... Domain name required"},
        {"<john@>", false, syntax},
        {"@", false, syntax},
        {"<john@under_score.com>", false, syntax},
        {"<john@bad..dots>", false, syntax},
        {std::string("<jo\0hn@example.com>", 19), false, ""},
        {"<" + std::string(1 << 20, 'a') + "@example.com>", false, ""},
        {std::string(1 << 20, '<'), false, "501 5.5.2 " + std::string(1 << 20, '<') + "... Unbalanced \"<\""},
    };
    for (const TCase& c : cases) {
        // The seeded reply shows that an accepted path leaves the caller's text alone.
        std::string path = c.Path, reply = "untouched";
        const bool ok = ParseSMTPPath(path, reply, c.RequireDomain);
        // Messages are cut to 60 characters because two of the paths are about a megabyte long.
        EXPECT_EQ(ok, c.Reply.empty()) << c.Path.substr(0, 60);
        EXPECT_EQ(reply, c.Reply.empty() ? "untouched" : c.Reply) << c.Path.substr(0, 60);
        EXPECT_EQ(path, c.Path);
    }
}

TEST_F(LocalAddressesTest, RejectedPathBecomesTheUnknownUserForward) {
    struct TCase {
        std::string ForwardTo;
        std::string Path;  // empty: stays rejected
    } cases[] = {
        {"Desk <desk@other.org>;x@example.com", "<desk@other.org>"},
        {"helpdesk", "<helpdesk@example.com>"},
        {"", ""},
    };
    SetForwardInvalidPaths(true);
    for (const TCase& c : cases) {
        // The record goes to disk as raw bytes, so it is zeroed first, then filled, and scrambled
        // last, just before it is copied out.
        TDomainConfig config;
        std::memset(&config, 0, sizeof config);
        config.Administrator.UnknownUsersForward = uutForward;
        config.Administrator.UnknownUsersForwardTo = c.ForwardTo;
        ScrambleConfigRecord(&config, sizeof config, 0);
        Put("example.com/domain.cfg", std::string(reinterpret_cast<const char*>(&config), sizeof config));
        // The underscore makes this path a syntax error in the table above, so acceptance here can
        // come only from the forward.
        std::string path = "<john@under_score.com>", reply;
        EXPECT_EQ(ParseSMTPPath(path, reply, true), !c.Path.empty()) << c.ForwardTo;
        // The first address of the forward list replaces the path, without its display name and in
        // angle brackets.
        EXPECT_EQ(path, c.Path.empty() ? "<john@under_score.com>" : c.Path) << c.ForwardTo;
        EXPECT_EQ(reply.empty(), !c.Path.empty()) << c.ForwardTo;
    }
}

} // namespace
} // namespace corvane
