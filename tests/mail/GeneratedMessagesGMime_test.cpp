// Generated messages as GMime reads them, with strict RFC 2047 and address
// rules and every parser warning counted: the trace block, date, decoded
// sender, recipients and subject, the Message-Id and the body are what was
// written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GMimeMessagePeer.h"
#include "GeneratedMessageCases.h"

namespace corvane {
namespace {

using testing::JoinedWarnings;
using testing::ReadWithGMime;
using testing::TGMimeReading;

class GeneratedMessageGMimeTest : public testing::GeneratedMessageTest {};

TEST_F(GeneratedMessageGMimeTest, GMimeReadsWhatWasWritten) {
    int n = 0;
    for (const testing::TGeneratedMessageCase& c : testing::GeneratedMessageCases()) {
        SCOPED_TRACE(c.Name);
        const testing::TWrittenMessage w = WriteCase(c, "m" + std::to_string(n++) + ".eml");
        const TGMimeReading got = ReadWithGMime(w.OsPath);
        ASSERT_TRUE(got.Parsed);
        SCOPED_TRACE(w.Header);
        EXPECT_EQ(JoinedWarnings(got.Warnings), "");
        EXPECT_EQ(got.FieldNames, WrittenFieldNames(w.Header));

        EXPECT_EQ(got.Received, WrittenField(w.Header, "Received"));
        EXPECT_EQ(got.ReceivedTime, got.DateTime);
        EXPECT_GE(got.DateTime, w.Before);
        EXPECT_LE(got.DateTime, w.After);

        ASSERT_EQ(got.From.size(), 1u);
        EXPECT_EQ(got.From[0].first, c.FromName);
        EXPECT_EQ(got.From[0].second, c.FromAddress);
        ASSERT_EQ(got.To.size(), c.ToAddresses.size());
        for (size_t i = 0; i < c.ToAddresses.size(); ++i) {
            EXPECT_EQ(got.To[i].first, "");
            EXPECT_EQ(got.To[i].second, c.ToAddresses[i]);
        }
        EXPECT_EQ(got.Subject, c.NoSubject ? "<none>" : c.Subject);
        // GMime gives the id without its angle brackets.
        const std::string id = WrittenField(w.Header, "Message-Id");
        EXPECT_EQ(got.MessageId, id == "<none>" ? id : id.substr(1, id.size() - 2));
        EXPECT_EQ(got.Charset, c.WithContentType ? "utf-8" : "<none>");
        EXPECT_EQ(got.Body, c.Body);
    }
}

} // namespace
} // namespace corvane
