// Generated messages as Python's email package (policy.default) reads them:
// no defect anywhere, the trace block, date, decoded sender, recipients and
// subject, the Message-Id and the body are what was written.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "GeneratedMessageCases.h"
#include "PythonMessagePeer.h"

namespace corvane {
namespace {

using testing::Field;
using testing::LfLines;
using testing::ReadWithPython;

class GeneratedMessagePythonTest : public testing::GeneratedMessageTest {};

TEST_F(GeneratedMessagePythonTest, PythonReadsWhatWasWritten) {
    const std::string missing = testing::PythonModuleMissing("email.policy");
    if (!missing.empty()) GTEST_SKIP() << missing;
    int n = 0;
    for (const testing::TGeneratedMessageCase& c : testing::GeneratedMessageCases()) {
        SCOPED_TRACE(c.Name);
        const testing::TWrittenMessage w = WriteCase(c, "m" + std::to_string(n++) + ".eml");
        const std::map<std::string, std::string> got = ReadWithPython(w.OsPath);
        ASSERT_EQ(Field(got, "ERROR"), "<none>");
        SCOPED_TRACE(w.Header);
        EXPECT_EQ(Field(got, "DEFECTS"), "");
        EXPECT_EQ(Field(got, "FIELDS"), WrittenFieldNames(w.Header));

        // The trace block: one field, unfolded to the written text, its
        // time that of the Date field.
        EXPECT_EQ(Field(got, "RECEIVED_COUNT"), "1");
        EXPECT_EQ(Field(got, "RECEIVED"), WrittenField(w.Header, "Received"));
        EXPECT_EQ(Field(got, "RECEIVED_TIME"), Field(got, "DATE_TIME"));
        const int64_t date = std::stoll(Field(got, "DATE_TIME") == "<none>" ? "0" : Field(got, "DATE_TIME"));
        EXPECT_GE(date, w.Before);
        EXPECT_LE(date, w.After);

        EXPECT_EQ(Field(got, "FROM_COUNT"), "1");
        EXPECT_EQ(Field(got, "FROM_0_ADDRESS"), c.FromAddress);
        EXPECT_EQ(Field(got, "FROM_0_NAME"), c.FromName);
        ASSERT_EQ(Field(got, "TO_COUNT"), std::to_string(c.ToAddresses.size()));
        for (size_t i = 0; i < c.ToAddresses.size(); ++i) {
            EXPECT_EQ(Field(got, "TO_" + std::to_string(i) + "_ADDRESS"), c.ToAddresses[i]);
            EXPECT_EQ(Field(got, "TO_" + std::to_string(i) + "_NAME"), "");
        }
        EXPECT_EQ(Field(got, "SUBJECT"), c.NoSubject ? "<none>" : c.Subject);
        EXPECT_EQ(Field(got, "MESSAGE_ID"), WrittenField(w.Header, "Message-Id"));
        EXPECT_EQ(Field(got, "CHARSET"), c.WithContentType ? "utf-8" : "<none>");
        EXPECT_EQ(Field(got, "BODY"), LfLines(c.Body));
    }
}

} // namespace
} // namespace corvane
