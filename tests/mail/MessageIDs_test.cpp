// Unique ids, Message-Id values and the Received trace block.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>

#include "lib/SystemDates.h"
#include "mail/MessageIDs.h"
#include "mail/SMTPConnection.h"
#include "runtime/HostLists.h"
#include "runtime/ServerLog.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {
namespace {

// Checks generated ids and Received blocks by pattern and by count, since their times and counters
// differ from run to run. The fixture sets a known server name, which the patterns expect as the
// host, and fetches the banner that stands in the "by" line. Ids are tested alone first, then
// inside the trace block, where the id must also reach the connection if one is passed. Server
// name and shared settings are global, so they are saved before a test changes them and put back
// afterwards.
class MessageIDsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SavedName = MailSettings().ServerName.Str();
        SavedShared = SharedSettings();
        MailSettings().ServerName = "mail.example.com";
        std::string host;
        // Only the banner is kept; the host is an output the tests do not use.
        GetServerStringForIP({}, Banner, host);
    }
    void TearDown() override {
        MailSettings().ServerName = SavedName;
        SharedSettings() = SavedShared;
    }
    std::string SavedName, Banner;
    TSharedSettings SavedShared;
};

TEST_F(MessageIDsTest, UniqueIdsDoNotRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = NewUniqueID();
        EXPECT_TRUE(std::regex_search(id, std::regex("^[0-9]{18}"))) << id;  // time and counter
        // insert reports false in second when the id is already in the set, so a repeat fails at
        // the id that caused it.
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

TEST_F(MessageIDsTest, MessageIdsNameTheDigestTheTimeAndTheHost) {
    // Taken on both sides of the calls, so the stamp inside the id can be checked as a range
    // without knowing the exact time.
    const int32_t before = DateTimeToFileDate(Now());
    const std::string a = NewMessageID(), b = NewMessageID();
    const int32_t after = DateTimeToFileDate(Now());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(a, m, std::regex("<([0-9a-f]{32})-([0-9]+)@mail\\.example\\.com>"))) << a;
    const int32_t stamp = std::stoi(m[2]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // Skips the "<" and compares the 32 digest characters. The stamps of the two ids may well be
    // equal, so the digests have to differ.
    EXPECT_NE(a.substr(1, 32), b.substr(1, 32));
}

TEST_F(MessageIDsTest, ManyMessageIdsInOneSecondDoNotRepeat) {
    // More than the unique id's four counter digits can tell apart.
    constexpr int Count = 30000;
    // Four decimal digits give 10,000 values, and 30,000 ids go well past that. A repeated id
    // would leave the set smaller than Count.
    std::set<std::string> seen;
    for (int i = 0; i < Count; ++i) seen.insert(NewMessageID());
    EXPECT_EQ(seen.size(), size_t(Count));
}

// The three parts of a trace block, split at its CR LF line ends.
std::vector<std::string> Lines(const std::string& Block) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Text after the last CR LF is not returned as a line; the check below reports it, because
    // start then falls short of the block's size.
    for (size_t end; (end = Block.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(Block.substr(start, end - start));
    EXPECT_EQ(start, Block.size()) << "the block ends with CR LF";
    return lines;
}

TEST_F(MessageIDsTest, ReceivedBlocks) {
    const std::string date = "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} [-+][0-9]{4}";
    // The banner goes into a regular expression, so its parentheses and dots get a backslash
    // first. In the replacement, "$&" stands for the matched character: "a.b" becomes "a\.b".
    const std::string by = "        by mail\\.example\\.com \\(" + std::regex_replace(Banner, std::regex("[().]"), "\\$&") +
                           "\\) with ";
    const struct {
        const char* Name;
        // The "for" part is written for a single recipient only. With none or several, the id line
        // ends in ";" and the date stands alone on the last line. A bare address gets angle
        // brackets, and of a source route only the part from the last relay on stays.
        const char* Recipient;
        // Auth, ESMTP and SSL count only when the connection is passed. Auth outweighs ESMTP, so a
        // row with both reads "ASMTP", and SSL adds "(SSL)" behind the protocol word.
        bool WithConn, Auth, ESMTP, SSL, ReturnPath;
        std::vector<std::string> Patterns;  // one per line
    } cases[] = {
        {"no socket, no connection", "<u@x.com>", false, false, false, false, false,
         {"Received: from mail\\.example\\.com", by + "SMTP id ([0-9]{18}\\S*)", "        for <u@x\\.com>; " + date}},
        {"several recipients", "<u@x.com>;<v@y.com>", false, false, false, false, false,
         {"Received: from mail\\.example\\.com", by + "SMTP id [0-9]{18}\\S*;", "        " + date}},
        {"no recipient", "", true, false, true, false, false,
         {"Received: from mail\\.example\\.com", by + "ESMTP id [0-9]{18}\\S*;", "        " + date}},
        {"authenticated TLS with EHLO", "u@x.com", true, true, true, true, false,
         {"Received: from mail\\.example\\.com", by + "ASMTP \\(SSL\\) id [0-9]{18}\\S*",
          "        for <u@x\\.com>; " + date}},
        {"plain SMTP with Return-Path", "<u@x.com>", true, false, false, false, true,
         {"Return-Path: <s@x\\.com>", "Received: from mail\\.example\\.com", by + "SMTP id [0-9]{18}\\S*",
          "        for <u@x\\.com>; " + date}},
        {"source-routed recipient", "<@relay.net,@b.net:u@x.com>", false, false, false, false, false,
         {"Received: from mail\\.example\\.com", by + "SMTP id [0-9]{18}\\S*",
          "        for <@b\\.net:u@x\\.com>; " + date}},
        // A line break in a recipient adds no header line of its own.
        {"recipient with a line break", "<u@x.com>\r\nBcc: <e@vil.com>", false, false, false, false, false,
         {"Received: from mail\\.example\\.com", by + "SMTP id [0-9]{18}\\S*", "        for <e@vil\\.com>; " + date}},
    };
    for (const auto& t : cases) {
        // Adds a Return-Path line ahead of Received, which makes four lines in place of three.
        SharedSettings().AddReturnPath = t.ReturnPath;
        // Created for every row, also when it is not passed, so that the last check can show its
        // id stayed empty.
        auto conn = std::make_unique<TSMTPConnection>();
        conn->Public.Auth = t.Auth;
        conn->Public.UseESMTP = t.ESMTP;
        conn->Public.SSL = t.SSL;
        conn->Public.From = "s@x.com";
        std::string header;
        BuildReceivedHeader(nullptr, "helo.example.org", t.Recipient, t.WithConn ? conn.get() : nullptr, header);
        const std::vector<std::string> lines = Lines(header);
        // Fatal, because the loop below uses the line number as an index into the patterns.
        ASSERT_EQ(lines.size(), t.Patterns.size()) << t.Name << "\n" << header;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(t.Patterns[i]))) << t.Name << "\n" << lines[i];
        if (t.WithConn) {
            // The id went into the connection, cut to its 31 characters.
            std::smatch m;
            // The lazy match and the optional ";" keep the separator out of the captured id; a
            // greedy match would take it in, and the comparison with the stored id would fail.
            ASSERT_TRUE(std::regex_search(header, m, std::regex(" id ([0-9]{18}\\S*?);?\r\n"))) << t.Name;
            EXPECT_EQ(conn->Public.MsgID.Str(), m[1].str().substr(0, 31)) << t.Name;
        } else {
            EXPECT_TRUE(conn->Public.MsgID.Empty()) << t.Name;
        }
    }
}

TEST_F(MessageIDsTest, LineBreaksInConfiguredNamesAddNoHeaderLines) {
    // The fixture does not save the node suffix, so this test has to put it back itself at the
    // end.
    const std::string savedSuffix = GetNodeSuffix();
    const struct {
        // Strings with their own length, so that a server name can hold a zero byte.
        std::string ServerName, Suffix;
    } cases[] = {
        {"mail.example.com\r\nX-Injected: 1", ""},
        {std::string("mail.example.com\0\nX-Injected: 1", 32), ""},
        {"mail.example.com", "n\r\nX-Injected: 1"},
    };
    for (const auto& c : cases) {
        MailSettings().ServerName = c.ServerName;
        SetNodeSuffix(c.Suffix);
        auto conn = std::make_unique<TSMTPConnection>();
        // The cast gives both list elements the same pointer type, without which the loop's list
        // type could not be deduced. Both ways of building the header are covered, with and
        // without a connection.
        for (TSMTPConnection* withConn : {static_cast<TSMTPConnection*>(nullptr), conn.get()}) {
            std::string header;
            BuildReceivedHeader(nullptr, "helo.example.org", "<u@x.com>", withConn, header);
            const std::vector<std::string> lines = Lines(header);
            EXPECT_EQ(lines.size(), 3u) << header;
            // Lines splits at CR LF pairs only, so a lone LF or CR would pass the count above.
            // Exactly three of each leaves room for the line ends and nothing else.
            EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 3) << header;
            EXPECT_EQ(std::count(header.begin(), header.end(), '\r'), 3) << header;
            EXPECT_EQ(header.find('\0'), std::string::npos);
            // The view needs its explicit length of 3; without it, it would end before the zero
            // byte and never look for one.
            EXPECT_EQ(conn->Public.MsgID.View().find_first_of(std::string_view("\r\n\0", 3)), std::string::npos);
        }
        // A message id carries the server name as well, so it must lose the same characters.
        const std::string id = NewMessageID();
        EXPECT_EQ(id.find_first_of(std::string_view("\r\n\0", 3)), std::string::npos) << id;
    }
    SetNodeSuffix(savedSuffix);
}

TEST_F(MessageIDsTest, ALongFromPartIsCut) {
    // Longer than the 127 characters that the "from" part keeps, so 23 of the 150 letters must go
    // while the line still ends properly with CR LF.
    MailSettings().ServerName = std::string(150, 'h');
    std::string header;
    BuildReceivedHeader(nullptr, {}, {}, nullptr, header);
    EXPECT_EQ(header.substr(0, header.find("\r\n")), "Received: from " + std::string(127, 'h'));
}

} // namespace
} // namespace corvane
