// Copies to folder and address targets: a mailbox copy in the layout of
// the account type (read back by Python), unsafe folder items skipped, the
// address copies through AccountForward on Conn (sender replaced, the
// recipients' attributes put back) or on a record of their own through the
// system content filters; and the quota and rules check before a local
// delivery.
#include "mail/EmailCopies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ForwardTestSupport.h"
#include "PythonMessagePeer.h"
#include "accounts/AccountLookup.h"
#include "mail/SMTPConnection.h"
#include "runtime/SharedSettings.h"

namespace corvane {
namespace {

using testing::ForwardRecord;
using testing::MakeUser;
using testing::RecordingForwardHandlers;
using testing::StoredRecords;

const std::string Text = "From: <s@far.net>\r\nSubject: Copy\r\n\r\nline\r\n..dotted\r\n";

class EmailCopiesTest : public testing::ForwardTest {
protected:
    // The one message file of a folder below the mail root: name and bytes.
    // The mail store's own files (flags, index, sizes: ".dat") may appear
    // beside it in the background.
    std::pair<std::string, std::string> Only(const std::string& Folder) {
        std::pair<std::string, std::string> found;
        size_t n = 0;
        std::string names;
        const std::filesystem::path dir = P("mail/" + Folder);
        if (std::filesystem::is_directory(dir))
            for (const auto& f : std::filesystem::directory_iterator(dir))
                if (f.is_regular_file() && f.path().extension() != ".dat") {
                    ++n;
                    names += " " + f.path().filename().string();
                    found = {f.path().filename().string(), Get(f.path().lexically_relative(Dir).string())};
                }
        EXPECT_EQ(n, 1u) << Folder << ":" << names;
        return found;
    }
};

TEST_F(EmailCopiesTest, FolderItemsGetAMailboxCopyAndAddressesAForward) {
    const struct {
        uint8_t Type;
        const char* Ext;
        bool Stuffed;
    } cases[] = {{atPOP3, ".tmp", true}, {atIMAP, ".imap", false}, {atIMAPPOP3, ".imap", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.Type));
        // A folder of each case's own: the mail store's background work may
        // still write into the last case's folder.
        const std::string folder = "Copies" + std::to_string(n++);
        ForwardRecord() = {};
        auto conn = Message("<x@example.com>", Text);
        EmailCopy(*conn, conn->FileName.View(),
                  "example.com\\desk\\" + folder + ";far@remote.net;..\\outside;;" + InsideDir + "\\abs", c.Type,
                  /*UseFilters=*/false, "no-reply@example.com", false);
        EXPECT_EQ(Recorded(), "queue <far@remote.net> from no-reply@example.com");
        const auto copy = Only("example.com/desk/" + folder);
        EXPECT_EQ(std::filesystem::path(copy.first).extension().string(), c.Ext);
        EXPECT_EQ(copy.second, c.Stuffed ? Text : "From: <s@far.net>\r\nSubject: Copy\r\n\r\nline\r\n.dotted\r\n");
        if (!c.Stuffed) {
            const auto fields = testing::ReadWithPython(P("mail/example.com/desk/" + folder + "/" + copy.first));
            EXPECT_EQ(testing::Field(fields, "ERROR"), "<none>");
            EXPECT_EQ(testing::Field(fields, "SUBJECT"), "Copy");
            EXPECT_EQ(testing::Field(fields, "BODY"), "line\n.dotted\n");
        }
        EXPECT_FALSE(std::filesystem::exists(P("outside")));
        EXPECT_FALSE(std::filesystem::exists(P("abs")));
        EXPECT_EQ(conn->Public.From.Str(), "<s@far.net>");
        EXPECT_EQ(Get("msg.tmp"), Text);
    }
}

// The copy's deliveries run the targets' rules, which clear the current
// recipient's attributes; the copy puts them back.
TEST_F(EmailCopiesTest, AddressCopiesLeaveTheRecipientsAttributesAlone) {
    auto conn = Message();
    TAttributeValue v;
    v.Text = "Projects";
    SetRecipientAttribute(*conn, 0, akFolder, v);
    v.Text = "0X-Tag: 1";
    SetRecipientAttribute(*conn, 0, akHeader, v);
    EmailCopy(*conn, conn->FileName.View(), "desk@example.com", atPOP3, false, {}, false);
    EXPECT_EQ(Recorded(), "user <desk@example.com> rc1");
    ASSERT_EQ(conn->Attributes.size(), 1u);
    EXPECT_EQ(conn->Attributes[0].Folder, "Projects");
    EXPECT_EQ(conn->Attributes[0].Header, "0X-Tag: 1");
}

// Through the content filters the copy travels on a record of its own: a
// copy of the file, the spam verdict carried, the envelope sender kept;
// the copy file is gone afterwards and Conn is as it was.
TEST_F(EmailCopiesTest, FilteredCopiesTravelOnARecordOfTheirOwn) {
    static std::string seen;
    TDeliveryHandlers h = RecordingForwardHandlers();
    h.HandleForwards = [](TSMTPConnection& c, std::string_view list, std::string_view, bool, bool, bool) {
        std::string text;
        LoadFileToString(c.FileName.View(), false, false, false, nullptr, text);
        seen = std::string(list) + " " + c.Public.From.Str() + " spam=" + std::to_string(IsMessageSpam(c)) + " " +
               c.OriginalRecipient + " " + std::to_string(c.Public.RecurseCount) + " " + text;
        return true;
    };
    SetDeliveryHandlersForTesting(&h);
    for (bool filters : {true, false}) {
        SCOPED_TRACE(filters);
        SharedSettings().CopyContentFilters = filters;
        seen.clear();
        auto conn = Message("<x@example.com>", Text);
        conn->Public.RecurseCount = 3;
        SetMessageIsSpam(*conn, true);
        EmailCopy(*conn, conn->FileName.View(), "far@remote.net", atPOP3, /*UseFilters=*/true, "no-reply@example.com",
                  false);
        EXPECT_EQ(seen, filters ? "<far@remote.net> <s@far.net> spam=1 <x@example.com>; 3 " + Text
                                : "<far@remote.net> no-reply@example.com spam=1  3 " + Text);
        EXPECT_TRUE(TempFiles().empty());
        EXPECT_EQ(conn->FileName.Str(), I("msg.tmp"));
        EXPECT_EQ(conn->Recipient, "<x@example.com>;");
        EXPECT_EQ(int(conn->Public.RecurseCount), 3);
    }
}

TEST_F(EmailCopiesTest, QuotaAndRulesDecideBeforeALocalDelivery) {
    TUserSetting desk;
    ASSERT_TRUE(LookupAccount("desk@example.com", desk, true, nullptr, false));
    auto conn = Message();
    conn->Public.Size = 4096;
    TAttributeValue v;
    v.Text = "Projects";
    SetRecipientAttribute(*conn, 0, akFolder, v);
    v.Int = 0x22;
    SetRecipientAttribute(*conn, 0, akFlags, v);
    EXPECT_TRUE(ProcessRecipientRules(*conn, desk, "desk@example.com"));
    EXPECT_EQ(conn->Attributes[0].Folder, "");
    EXPECT_EQ(conn->Attributes[0].Flags, 0);

    desk.Properties.MaxBox = 1;
    desk.Properties.MaxBoxSize = 2;  // kilobytes
    SetRecipientAttribute(*conn, 0, akFolder, v);
    EXPECT_FALSE(ProcessRecipientRules(*conn, desk, "desk@example.com"));
    desk.Properties.MaxBoxSize = 64;
    EXPECT_TRUE(ProcessRecipientRules(*conn, desk, "desk@example.com"));
}

} // namespace
} // namespace corvane
