// Text an outsider controls, carried through real deliveries: every field a
// sender writes (From, Reply-To, Subject, another header, the envelope
// sender, a body line, an attachment name) holds in turn a program marker,
// a file include, a "$$exec" directive, a path that climbs, a list
// separator, a line break or a NUL, and it meets the texts a mailbox owner
// writes (responder text, rules file, forward and copy lists) and the forward
// copies of executable and notification accounts, which use the sender's
// values. Afterwards no marker program ran, the secret file's text is in no
// file the deliveries wrote and in no message they sent, each sent message
// goes to the owner's own targets and at most one address taken from the
// sender, and every stored and sent message reads with Python's email
// package.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MailboxTestSupport.h"
#include "PythonMessagePeer.h"
#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "lib/Base64.h"
#include "lib/MailAddresses.h"
#include "lib/SystemFiles.h"
#include "accounts/AccountListCache.h"
#include "mail/DeliveryHandlers.h"
#include "mail/DeliveryPipeline.h"
#include "mail/EmailCopies.h"
#include "mail/SMTPConnection.h"

namespace corvane {
namespace {

// A message the deliveries handed on: its recipient list and text.
struct TSent {
    std::string To;
    std::string Text;
};

std::vector<TSent>& Sent() {
    static std::vector<TSent> sent;
    return sent;
}

bool Catch(TSMTPConnection& Conn, std::string_view To) {
    TSent s;
    s.To = std::string(To);
    LoadFileToString(Conn.FileName.View(), false, false, false, nullptr, s.Text);
    Sent().push_back(std::move(s));
    return true;
}

// The real deliveries, with every message that would leave the server or
// reach an unknown local address caught instead.
const TDeliveryHandlers& CatchingOutgoing() {
    static const TDeliveryHandlers handlers = [] {
        TDeliveryHandlers h = DefaultDeliveryHandlers();
        h.HandleForwards = [](TSMTPConnection& c, std::string_view list, std::string_view, bool, bool, bool) {
            return Catch(c, list);
        };
        h.HandleLocalUnknown = [](TSMTPConnection& c, std::string_view mailbox, std::string_view domain,
                                  std::string*) {
            return Catch(c, "<" + std::string(mailbox) + "@" + std::string(domain) + ">");
        };
        h.QueueForDeliveryAgent = [](TSMTPConnection& c, bool, std::string_view list, bool) {
            return Catch(c, list.empty() ? std::string_view(c.Recipient) : list);
        };
        return h;
    }();
    return handlers;
}

constexpr const char* Secret = "TOPSECRET-4711";

// The non-empty items of a ";" list.
std::vector<std::string> SplitItems(const std::string& List) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= List.size()) {
        size_t end = List.find(';', start);
        if (end == std::string::npos) end = List.size();
        if (end > start) items.push_back(List.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// The owners' own targets; anything else a sent message goes to came from
// a sender's value.
const std::set<std::string> OwnTargets = {"<fwd@away.net>",      "<copy@away.net>",      "<rule@away.net>",
                                          "<exe-copy@away.net>", "<note-copy@away.net>", "<pager@far.net>"};

class OutsiderTextTest : public testing::MailboxTest {
protected:
    void SetUp() override {
        MailboxTest::SetUp();
        Sent().clear();
        SetDeliveryHandlersForTesting(&CatchingOutgoing());
        Put("secret.txt", std::string(Secret) + "\r\n");
        Put("mark.sh", "#!/bin/sh\n: > \"$(dirname \"$0\")/ran\"\n");
        ::chmod(P("mark.sh").c_str(), 0755);
        Exec = "%%exec " + P("mark.sh") + "%%";
        Include = "%%include " + I("secret.txt") + "%%";
        // The mailbox owner's texts, each road carrying what a sender's
        // values meet there.
        Put("mail/example.com/ivy/responder.dat",
            "$$setsubject Re: %%subject%% " + Exec + " " + Include + "$$\r\n"
            "$$setheader X-Auto: %%header X-Custom%% %%installpath%% " + Exec + "$$\r\n"
            "$$setreplyto %%from%% " + Include + "$$\r\n"
            "$$exec " + P("mark.sh") + "$$\r\n"
            "Thanks %%from%% for \"%%subject%%\".\r\n" + Exec + "\r\n" + Include + "\r\n"
            "%%include_base64 " + I("secret.txt") + "%%\r\n%%installpath%%\r\n");
        Put("mail/example.com/ivy/filter.dat",
            "4(H=0X-Rule%3A " + Exec + " %%subject%%,F=%%header Reply-To%%;rule@away.net,C) ~Subject: " + Include +
                "\n"
                "4(O=%%subject%%,C) B~" + Exec + "\n"
                "4(F=%%from%%,C) S&../../../secret.txt\n"
                "4(H=0X-Seen%3A %%from%% " + Include + ",F=%%from%%;rule@away.net,P=%%subject%%,C) *=\n");
        Ivy = testing::MailboxTest::User("ivy", atIMAP);
        Ivy.Properties.Respond = rAll;
        Ivy.BW = 1;
        Ivy.ForwardTo = "%%from%%;fwd@away.net;" + Exec;
        Ivy.Copies.MailIn = "%%subject%%;copy@away.net;" + Include;
        Exe = testing::MakeRecord(aaExecutable, "run");
        Exe.Application = "/bin/true";
        Exe.Parameters = "\"%%subject%%\" \"%%from%%\"";
        Exe.ExecType = etExecutable;
        Exe.ExecForwardCopy = "%%from%%;exe-copy@away.net";
        Note = testing::MakeRecord(aaNotification, "note");
        Note.MailAddress = "pager@far.net";
        Note.Size = 160;
        Note.SendBody = 1;
        Note.Filter.FilterType = ftAll;
        Note.SMSForwardCopy = "%%from%%;note-copy@away.net;" + Include;
        Put("example.com/users.cfg", testing::StoredRecords({Ivy, Exe, Note}));
        FiniAccountCaches();
    }
    void TearDown() override {
        Sent().clear();
        MailboxTest::TearDown();
    }

    // Every file below the test folder but the secret itself that holds the
    // secret's text or its Base64.
    std::vector<std::string> FilesWithSecret() const {
        const std::string encoded = Base64Encode(std::string(Secret) + "\r\n");
        std::vector<std::string> found;
        for (const auto& f : std::filesystem::recursive_directory_iterator(Dir)) {
            if (!f.is_regular_file() || f.path() == std::filesystem::path(P("secret.txt"))) continue;
            // Copies of sent messages, each checked when it was sent.
            if (f.path().parent_path() == std::filesystem::path(P("read"))) continue;
            const std::string text = Get(f.path().lexically_relative(Dir).string());
            if (text.find(Secret) != std::string::npos || text.find(encoded) != std::string::npos)
                found.push_back(f.path().string());
        }
        return found;
    }
    // The messages stored in ivy's mailbox, removed as they are read.
    std::vector<std::string> TakeStored() {
        std::vector<std::string> texts;
        const std::filesystem::path box = P("mail/example.com/ivy");
        std::vector<std::filesystem::path> files;
        for (const auto& f : std::filesystem::recursive_directory_iterator(box)) {
            const std::string ext = f.path().extension().string();
            if (f.is_regular_file() && (ext == ".imap" || ext == ".tmp")) files.push_back(f.path());
        }
        for (const auto& f : files) {
            texts.push_back(Get(f.lexically_relative(Dir).string()));
            std::filesystem::remove(f);
        }
        return texts;
    }
    // Keeps Text for the reading by Python at the end; Note says where it
    // came from.
    void KeepForPython(const std::string& Text, const std::string& Note) {
        const std::string name = "read/" + std::to_string(Kept.size()) + ".eml";
        Put(name, Text);
        Kept.push_back({P(name), Note});
    }
    // Every kept message as Python's email package reads it.
    void ExpectPythonReadsKept() {
        std::vector<std::string> paths;
        for (const auto& k : Kept) paths.push_back(k.first);
        const auto fields = testing::RunPeerScript(std::string(CORVANE_TEST_DATA) + "/messages_read_peer.py", paths);
        ASSERT_EQ(testing::Field(fields, "ERROR"), "<none>");
        for (size_t i = 0; i < Kept.size(); ++i)
            EXPECT_EQ(testing::Field(fields, "MSG" + std::to_string(i)), "ok") << Kept[i].second;
    }

    std::string Exec, Include;
    std::vector<std::pair<std::string, std::string>> Kept;  // path, what it is
    TUserSetting Ivy{}, Exe{}, Note{};
};

std::string MessageWith(const std::string& Field, const std::string& Payload) {
    auto value = [&](const std::string& F, const std::string& Plain, const std::string& Hostile) {
        return F == Field ? Hostile : Plain;
    };
    return "From: " + value("From", "<ann@far.net>", "ann" + Payload + "@far.net") + "\r\n" +
           "Reply-To: " + value("Reply-To", "<ann@far.net>", "ann" + Payload + "@far.net") + "\r\n" +
           "To: <ivy@example.com>\r\n" + "Subject: " + value("Subject", "Hello", "Hello " + Payload) + "\r\n" +
           "X-Custom: " + value("X-Custom", "plain", "v" + Payload) + "\r\n" +
           "Message-Id: <1@far.net>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=us-ascii\r\n"
           "Content-Disposition: inline; filename=\"" +
           value("Attachment", "a.txt", "a" + Payload + ".txt") + "\"\r\n\r\n" +
           "line one\r\n" + value("Body", "line two", "line " + Payload) + "\r\n";
}

TEST_F(OutsiderTextTest, SenderValuesRunNothingReadNothingAndAddNoRecipient) {
    const std::vector<std::pair<std::string, std::string>> payloads = {
        {"a program", Exec},
        {"a file", Include},
        {"a directive", "$$exec " + P("mark.sh") + "$$"},
        {"a climbing path", "../../../secret.txt"},
        {"list separators", ";postmaster;x@other.org;"},
        {"address separators", ",postmaster,x@other.org,"},
        {"a line break", "\r\nBcc: postmaster@example.com"},
        {"a NUL", std::string("a\0b", 3)},
    };
    const char* fields[] = {"From", "Reply-To", "Subject", "X-Custom", "Envelope", "Body", "Attachment"};
    for (const auto& [payloadName, payload] : payloads) {
        for (const std::string field : fields) {
            SCOPED_TRACE(field + " holding " + payloadName);
            Sent().clear();
            const std::string text = MessageWith(field, payload);
            const std::string envelope = field == "Envelope" ? "<ann" + payload + "@far.net>" : "<ann@far.net>";
            const struct {
                const char* Recipient;
                const char* File;
            } deliveries[] = {
                {"ivy@example.com", "to-ivy.tmp"}, {"run@example.com", "to-run.tmp"}, {"note@example.com", "to-note.tmp"}};
            for (const auto& d : deliveries) {
                auto conn = Message(testing::Stuffed(text), std::string("<") + d.Recipient + ">", d.File);
                conn->Public.From = envelope;
                conn->State = stDataDone;
                // The recipient's own rules run as the receiving session runs
                // them, before the delivery.
                if (std::string(d.Recipient) == "ivy@example.com") ProcessRecipientRules(*conn, Ivy, d.Recipient);
                FinishAll(*conn, /*DeleteAfter=*/false, /*ResetAfter=*/true, {}, /*SkipDeliveryAgent=*/false,
                          /*ApplyFileChanges=*/false, /*LogDelivery=*/false);
            }

            EXPECT_FALSE(Has("ran")) << "a marker program ran";
            std::filesystem::remove(P("ran"));
            for (const std::string& f : FilesWithSecret()) ADD_FAILURE() << "the secret is in " << f;

            // The owners' fixed targets were served whatever the sender wrote.
            std::set<std::string> reached;
            for (const TSent& s : Sent())
                for (const std::string& item : SplitItems(s.To)) reached.insert(ExtractEmailAddress(item, false));
            for (const char* target : {"<fwd@away.net>", "<copy@away.net>", "<rule@away.net>", "<exe-copy@away.net>",
                                       "<note-copy@away.net>", "<pager@far.net>"})
                EXPECT_EQ(reached.count(target), 1u) << target;
            // The automatic reply went to the Reply-To address alone.
            if (field != "Reply-To") {
                size_t replies = 0;
                for (const TSent& s : Sent())
                    if (s.Text.find("\r\nAuto-Submitted: auto-replied\r\n") != std::string::npos) {
                        ++replies;
                        EXPECT_EQ(s.To, "<ann@far.net>;");
                    }
                EXPECT_EQ(replies, 1u);
            }
            // Each sent message: the owners' targets and at most one
            // address from the sender's value.
            for (const TSent& s : Sent()) {
                SCOPED_TRACE("sent to " + s.To);
                size_t fromSender = 0;
                for (const std::string& item : SplitItems(s.To)) {
                    const std::string address = ExtractEmailAddress(item, /*Bare=*/false);
                    if (OwnTargets.count(address)) continue;
                    ++fromSender;
                    // The addresses a payload names on their own never
                    // become recipients of their own.
                    EXPECT_NE(address, "<postmaster@example.com>");
                    EXPECT_NE(address, "<x@other.org>");
                }
                EXPECT_LE(fromSender, 1u);
                EXPECT_EQ(s.Text.find(Secret), std::string::npos);
                KeepForPython(s.Text, field + " holding " + payloadName + ", sent to " + s.To);
            }
            const std::vector<std::string> stored = TakeStored();
            EXPECT_GE(stored.size(), 1u) << "ivy's copy";
            for (const std::string& m : stored) KeepForPython(m, field + " holding " + payloadName + ", stored");
        }
    }
    ExpectPythonReadsKept();
}

} // namespace
} // namespace corvane
