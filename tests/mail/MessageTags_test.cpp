// Message tags: tags.dat of the sender's domain or the global one, and the
// delivery run tagging each recipient's copy by the direction of the mail.
#include "mail/MessageTags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SentMessagesSupport.h"
#include "mail/DeliveryPipeline.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "runtime/SharedSettings.h"

namespace corvane::message_tags_tests {
namespace {

using testing::SentMessages;

class MessageTagsTest : public testing::SentMessagesTest {
protected:
    void SetUp() override {
        SentMessagesTest::SetUp();
        Put("example.com/users.cfg", testing::StoredRecords({testing::MakeUser("ann")}));
    }
};

TEST_F(MessageTagsTest, TheSenderDomainsFileOrTheGlobalOne) {
    const std::string global = "data:G-H;data:G-HTML\ndata:G-F # the footer\nnot read\nnot read\n3\n";
    // A domain file replaces the global one as a whole: with only a header in it, the footer stays
    // empty and does not fall back to "data:G-F". The binary row passes its length of 10 because
    // the literal starts with a NUL, which would otherwise end the string at once; the expected
    // header lacks that NUL.
    const struct {
        const char* Name;
        std::string DomainFile;  // example.com/tags.dat, none when empty
        std::string GlobalFile;  // tags.dat, none when empty
        std::string From;
        std::string LocalUserEmail;  // the sender counts as local when set
        std::string Header, Footer;
        int32_t Flags;
        bool SenderLocal;
    } cases[] = {
        {"global file, comment cut", "", global, "<s@example.com>", "", "data:G-H;data:G-HTML", "data:G-F", 3, true},
        {"remote sender", "", global, "<s@far.net>", "", "data:G-H;data:G-HTML", "data:G-F", 3, false},
        {"the domain's own file first, header line only", "data:D-H\n\n\n\n12\n", global, "<s@example.com>", "",
         "data:D-H", "", 12, true},
        {"local sender by its account", "data:D-H\n\n\n\n1\n", global, "<s@far.net>", "ann@example.com", "data:D-H",
         "", 1, true},
        {"null sender: the primary domain", "data:D-H\n\n\n\n1\n", "", "<>", "", "data:D-H", "", 1, true},
        {"flags that are no number", "", "data:H\ndata:F\n\n\nx3\n", "<s@example.com>", "", "data:H", "data:F", 0,
         true},
        {"no file", "", "", "<s@example.com>", "", "", "", 0, true},
        {"lines cut to 255", "", std::string(300, 'a') + "\r\n\r\n\r\n\r\n2\r\n", "<s@far.net>", "",
         std::string(255, 'a'), "", 2, false},
        {"binary file", "", std::string("\0\xff\x01;\n\n\n\n\x80\x02", 10), "<s@far.net>", "",
         "\xff\x01;", "", 0, false},
        // A sender's domain never leads to a file outside the
        // configuration folder.
        {"domain climbing out", "data:D-H\n\n\n\n1\n", "", "<s@x/../example.com>", "", "", "", 0, false},
    };
    for (const auto& c : cases) {
        // Both files go before each case, since an empty string in the table means no file and one
        // left from the previous row would be read instead.
        std::filesystem::remove(P("example.com/tags.dat"));
        std::filesystem::remove(P("tags.dat"));
        // With x present, x/../example.com resolves on disk, so the climbing case can't pass
        // merely because the path fails to open.
        std::filesystem::create_directories(P("x"));
        if (!c.DomainFile.empty()) Put("example.com/tags.dat", c.DomainFile);
        if (!c.GlobalFile.empty()) Put("tags.dat", c.GlobalFile);
        TSMTPConnection conn;
        conn.Public.From = c.From;
        if (!c.LocalUserEmail.empty()) {
            conn.Public.IsLocal = 1;
            conn.Public.LocalUserEmail = c.LocalUserEmail;
        }
        TMessageTags tags;
        // No row expects 99, so a load that leaves Flags untouched fails, even where no file
        // exists and 0 is expected.
        tags.Flags = 99;
        LoadMessageTags(conn, tags);
        EXPECT_EQ(tags.Header, c.Header) << c.Name;
        EXPECT_EQ(tags.Footer, c.Footer) << c.Name;
        EXPECT_EQ(tags.Flags, c.Flags) << c.Name;
        EXPECT_EQ(tags.SenderLocal, c.SenderLocal) << c.Name;
    }
}

// Each recipient's copy as the run hands it on, tagged or not, by the
// direction flags and the localities of sender and recipient.
TEST_F(MessageTagsTest, TheRunTagsCopiesByDirection) {
    SharedSettings().MessageTags = 1;
    const struct {
        const char* Flags;
        const char* From;
        bool LocalTagged, RemoteTagged;
    } cases[] = {
        {"3", "<s@example.com>", true, true},  {"3", "<s@far.net>", false, false},
        {"8", "<s@far.net>", false, true},     {"8", "<s@example.com>", false, false},
        {"4", "<s@far.net>", true, false},     {"2", "<s@example.com>", false, true},
        {"1", "<s@example.com>", true, false}, {"15x", "<s@example.com>", false, false},
    };
    const std::string message = "Subject: x\r\n\r\nbody\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("flags ") + c.Flags + " from " + c.From);
        Put("tags.dat", std::string("data:TOP\ndata:END\n\n\n") + c.Flags + "\n");
        Put("msg.tmp", message);
        // Messages kept from the previous case would break the count of two and shift the indexes
        // below.
        SentMessages().clear();
        TSMTPConnection conn;
        conn.FileName = I("msg.tmp");
        conn.Public.From = c.From;
        // The order matters: the local ann gives message 0 and the remote x gives message 1.
        SetConnectionRecipients(conn, "<ann@example.com>;<x@far.net>", false, {}, false);
        ASSERT_TRUE(FinishAll(conn, false, false, {}, false, /*ApplyFileChanges=*/true, false));
        ASSERT_EQ(SentMessages().size(), 2u);
        const std::string tagged = "Subject: x\r\n\r\nTOP\r\nbody\r\nEND\r\n";
        EXPECT_EQ(SentMessages()[0].Text, c.LocalTagged ? tagged : message);
        EXPECT_EQ(SentMessages()[1].Text, c.RemoteTagged ? tagged : message);
        EXPECT_EQ(Get("msg.tmp"), message);
        EXPECT_TRUE(TempFiles().empty()) << "the tagged copy goes when the run ends";
    }
}

TEST_F(MessageTagsTest, NoCopyNoName) {
    TSMTPConnection conn;
    TMessageTags tags;
    tags.Header = "data:H";
    tags.Flags = 15;
    TShortString<255> copy;
    // The old name must be wiped when the source file can't be read, or a caller would take
    // "stale" for a finished copy. Header and all four direction bits are set, so the empty result
    // isn't due to having nothing to tag.
    copy = "stale";
    ApplyMessageTags(conn, tags, I("missing.tmp"), copy);
    EXPECT_EQ(copy.Str(), "");
}

} // namespace
} // namespace corvane::message_tags_tests
