// Mail to a mailing list: the size limit, members-only lists, password
// moderation (in the subject or X-Approved), messages held for the owner's
// approval and released or deleted by the owner's reply, replies from
// anyone else, identifiers that try to name other files, the priority and
// header edits of the recipient, the owner's copy, and the connection's
// file on return. What gets distributed is seen in the copy the list
// sender hands over for the members and in the list's archived outgoing
// copy; the approval requests and the members' copies are read by Python
// and GMime.
#include "mail/MailingListDelivery.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ForwardTestSupport.h"
#include "GMimeMessagePeer.h"
#include "PythonMessagePeer.h"
#include "accounts/AccountRecord.h"
#include "accounts/IMAPUpdateQueue.h"
#include "accounts/MailStoreHelpers.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "mail/MailingListThread.h"
#include "mail/SMTPConnection.h"
#include "platform/FileOpenHook.h"
#include "platform/Files.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/StructureUnit.h"
#include "support/TestChild.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ForwardRecord;

const std::string ListPost = "From: <s@far.net>\r\nSubject: Hello\r\nThread-Topic: Hello\r\n\r\nbody\r\n";

std::string WithSubject(const std::string& Subject, const std::string& Extra = {}) {
    return "From: <s@far.net>\r\nSubject: " + Subject + "\r\nThread-Topic: x\r\n" + Extra + "\r\nbody\r\n";
}

class MailingListDeliveryTest : public testing::ForwardTest {
protected:
    void SetUp() override {
        ForwardTest::SetUp();
        TDomainConfig c = Domain(dtStandard);
        c.OtherAccess = 128;  // the archive service
        PutDomain("example.com", c);
        FiniAccountCaches();
        SetArchivePath(InsideDir + "\\archive\\");
        MailSettings().ArchiveEnabled = 1;
        List = testing::MakeRecord(aaMailingList, "team;crew");
        List.TrueDomainIndex = 1;
        List.OwnerAddress = "boss@example.com";
        List.Moderated = 1;
        List.SendAllLists = alListFile;
        List.MailingListFile = "members.txt";
        Put("members.txt", "m1@members.net\r\nm2@members.net\r\n");
        // The list is an account of its domain, as the list sender's copies
        // (sent as the list) look it up.
        Put("example.com/users.cfg", testing::StoredRecords({testing::MakeUser("boss"), testing::MakeUser("desk"),
                                                             testing::MakeUser("catch"), List}));
        FiniAccountCaches();
    }
    void TearDown() override {
        SetArchivePath("");
        ForwardTest::TearDown();
    }

    // Delivers Text to the list; Prepare may change the connection first.
    // Whatever happens, the connection names the untouched incoming file
    // again and no copy is left in the temporary folder.
    bool Deliver(const std::string& Text, const std::string& From = "<s@far.net>",
                 const std::function<void(TSMTPConnection&)>& Prepare = {}) {
        auto c = Message("<team@example.com>", Text);
        c->Public.From = From;
        if (Prepare) Prepare(*c);
        const bool result = DeliverToMailingList(*c, List, "<team@example.com>");
        EXPECT_EQ(c->FileName.Str(), I("msg.tmp"));
        EXPECT_EQ(Get("msg.tmp"), Text);
        // The list sender's thread works on a copy of its own until it ends.
        WaitForListThreads();
        EXPECT_TRUE(TempFiles().empty()) << TempFiles().front();
        return result;
    }
    // The texts of the list's archived outgoing copies, removed.
    std::vector<std::string> TakeArchived() {
        std::vector<std::string> texts;
        if (!fs::exists(P("archive"))) return texts;
        std::vector<fs::path> files;
        for (const auto& f : fs::recursive_directory_iterator(P("archive")))
            if (f.is_regular_file()) files.push_back(f.path());
        for (const auto& f : files) {
            EXPECT_NE(f.string().find("/example.com/team/"), std::string::npos) << f;
            std::ifstream in(f, std::ios::binary);
            texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            fs::remove(f);
        }
        return texts;
    }
    // The members' copies handed over since the last call, taken out of the
    // record (the other lines stay): one per distribution, as both members
    // fit one copy, each sent to Recipients with the empty sender.
    std::vector<std::string> TakeDistributed(const std::string& Recipients = "<m1@members.net>;<m2@members.net>;") {
        testing::TForwardRecord& r = ForwardRecord();
        std::vector<std::string> copies, lines, texts;
        for (size_t i = 0; i < r.Lines.size(); ++i) {
            if (r.Lines[i].find("@members.net>") != std::string::npos) {
                EXPECT_EQ(r.Lines[i], "queue " + Recipients + " from <>");
                copies.push_back(r.Texts[i]);
            } else {
                lines.push_back(r.Lines[i]);
                texts.push_back(r.Texts[i]);
            }
        }
        r.Lines = lines;
        r.Texts = texts;
        return copies;
    }
    // The members' copy of a message distributed once; empty when none or more.
    std::string TakeOneDistributed() {
        const std::vector<std::string> copies = TakeDistributed();
        EXPECT_EQ(copies.size(), 1u);
        return copies.size() == 1 ? copies[0] : std::string();
    }
    // A member's copy carries the held (or posted) message's sender, subject
    // and body; the list sender may add fields of its own.
    static void ExpectSameMessage(const std::string& Copy, const std::string& Original) {
        EXPECT_EQ(Header(Copy, "From"), Header(Original, "From"));
        EXPECT_EQ(Header(Copy, "Subject"), Header(Original, "Subject"));
        EXPECT_EQ(Body(Copy), Body(Original));
    }
    // Names of the held messages in the list folder (the list's statistics
    // file lives there too).
    std::vector<std::string> Held() {
        std::vector<std::string> names;
        if (!fs::exists(P("mail/example.com/team"))) return names;
        for (const auto& f : fs::directory_iterator(P("mail/example.com/team")))
            if (f.is_regular_file() && f.path().extension() == ".tmp") names.push_back(f.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    bool IsHeld(const std::string& Id) {
        const std::vector<std::string> held = Held();
        return std::find(held.begin(), held.end(), Id) != held.end();
    }
    // Holds Subject's message and answers the held name.
    std::string HoldOne(const std::string& Subject = "Hello") {
        const size_t before = Held().size();
        EXPECT_TRUE(Deliver(WithSubject(Subject)));
        const std::vector<std::string> held = Held();
        EXPECT_EQ(held.size(), before + 1);
        ForwardRecord() = {};
        TakeArchived();
        for (const std::string& name : held)
            if (Taken.insert(name).second) return name;
        return {};
    }
    static std::string Header(const std::string& Text, const std::string& Field) {
        return GetHeaderValueEx(Text.substr(0, Text.find("\r\n\r\n") + 2), Field + ":", hvFirst);
    }
    static std::string Body(const std::string& Text) {
        const size_t end = Text.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : Text.substr(end + 4);
    }

    // Delivers Text to the list as the file Name (a message that comes back
    // as a new file), as Deliver does.
    bool DeliverAs(const std::string& Name, const std::string& Text, const std::string& From) {
        Put(Name, Text);
        auto c = Message("<team@example.com>", Text);
        c->FileName = I(Name);
        c->Public.From = From;
        const bool result = DeliverToMailingList(*c, List, "<team@example.com>");
        EXPECT_EQ(c->FileName.Str(), I(Name));
        EXPECT_EQ(Get(Name), Text);
        WaitForListThreads();
        EXPECT_TRUE(TempFiles().empty()) << TempFiles().front();
        return result;
    }
    // Files of the list folder that a release of the held message Id left.
    std::vector<std::string> ReleaseFiles(const std::string& Id) {
        std::vector<std::string> names;
        const std::string stem = Id.substr(0, Id.size() - 4) + ".";
        for (const auto& f : fs::directory_iterator(P("mail/example.com/team")))
            if (f.path().filename().string().rfind(stem, 0) == 0 && f.path().filename() != Id)
                names.push_back(f.path().filename().string());
        return names;
    }
    // The owner's reply Text to the held message Id, delivered in a child
    // process that ends at the first flush or open once the held message
    // has gone and (with a Suffix) a file whose name ends in Suffix is in
    // the folder Folder (below the test's folder). True when it ended there.
    // The test calls CrashReplyStep() where its child is to start the reply.
    bool CrashReply(const std::string& Id, const std::string& Text, const std::string& Folder = {},
                    const std::string& Suffix = {}) {
        testing::TTestChild child;
        if (!child.Start(Dir, {Id, Text, Folder, Suffix})) return false;
        const int code = child.Finish();
        // The ended process's working copies are not the list's.
        fs::remove_all(P("temp"));
        return code == 0;
    }
    // The child's side of CrashReply.
    [[noreturn]] void CrashReplyStep() {
        const std::vector<std::string> args = testing::TestChildArgs();
        HeldPath = P("mail/example.com/team/" + args.at(0));
        Watched = P(args.at(2));
        WatchedSuffix = args.at(3);
        auto c = Message("<team@example.com>", args.at(1));
        c->Public.From = "<boss@example.com>";
        testing::TestChildReady();
        const auto crash = [](const char*, bool) {
            if (::access(HeldPath.c_str(), F_OK) == 0) return 0;
            bool seen = WatchedSuffix.empty();
            std::error_code ec;
            for (fs::directory_iterator f(Watched, ec), end; !seen && !ec && f != end; f.increment(ec)) {
                const std::string name = f->path().filename().string();
                seen = name.size() > WatchedSuffix.size() &&
                       name.compare(name.size() - WatchedSuffix.size(), WatchedSuffix.size(), WatchedSuffix) == 0;
            }
            if (seen) ::_exit(0);
            return 0;
        };
        SetFlushHookForTesting(crash);
        SetOpenHookForTesting(crash);
        DeliverToMailingList(*c, List, "<team@example.com>");
        testing::EndTestChild(3);
    }
    // The queue folder (with its list journals) below the test's folder
    // while it lives.
    struct TQueueFolderInUse {
        explicit TQueueFolderInUse(const std::string& Folder) { SetMailQueuePath(Folder); }
        ~TQueueFolderInUse() { SetMailQueuePath(Saved); }
        const std::string Saved = GetMailQueuePath();
    };

    TUserSetting List;
    std::set<std::string> Taken;
    inline static std::string HeldPath, Watched, WatchedSuffix;
};

TEST_F(MailingListDeliveryTest, SizeLimitInKilobytesAnswersTheSender) {
    List.Moderated = 0;
    const struct {
        uint8_t MaxList;
        int32_t Size;
        bool Distributed;
    } cases[] = {
        {1, 102400, true},   // 100 KB exactly
        {1, 103423, true},
        {1, 103424, false},  // 101 KB
        {0, 103424, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Size);
        List.MaxList = c.MaxList;
        List.MaxListSize = 100;
        ForwardRecord() = {};
        EXPECT_TRUE(Deliver(ListPost, "<s@far.net>", [&](TSMTPConnection& conn) { conn.Public.Size = c.Size; }));
        EXPECT_EQ(TakeArchived().size(), c.Distributed ? 1u : 0u);
        EXPECT_EQ(TakeDistributed().size(), c.Distributed ? 1u : 0u);
        if (c.Distributed) {
            EXPECT_EQ(Recorded(), "");
        } else {
            ASSERT_EQ(ForwardRecord().Texts.size(), 1u) << Recorded();
            EXPECT_EQ(Recorded(), "queue <s@far.net>; from <>");
            EXPECT_NE(ForwardRecord().Texts[0].find("The message is too long"), std::string::npos);
        }
    }
}

TEST_F(MailingListDeliveryTest, MembersOnlyDropsOtherSendersSilently) {
    List.Moderated = 0;
    List.MembersOnly = 1;
    List.SendAllLists = alListFile;
    List.MailingListFile = "members.txt";
    const struct {
        const char* From;
        uint8_t RemoteAccount;
        const char* Recipients;  // of the members' copy; null: nothing distributed
    } cases[] = {
        {"<m1@members.net>", 1, "<m2@members.net>;"},  // the sender gets no copy of its own
        {"<stranger@far.net>", 1, nullptr},
        {"<stranger@far.net>", 0, "<m1@members.net>;<m2@members.net>;"},  // not a sender the rule applies to
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.From) + " " + std::to_string(c.RemoteAccount));
        EXPECT_TRUE(Deliver(ListPost, c.From, [&](TSMTPConnection& conn) { conn.RemoteAccount = c.RemoteAccount; }));
        EXPECT_EQ(TakeArchived().size(), c.Recipients ? 1u : 0u);
        const std::vector<std::string> copies = TakeDistributed(c.Recipients ? c.Recipients : "");
        EXPECT_EQ(copies.size(), c.Recipients ? 1u : 0u);
        EXPECT_EQ(Recorded(), "");  // no reply either way
    }
}

TEST_F(MailingListDeliveryTest, PasswordModerationApprovesOrReturnsTheRequest) {
    const struct {
        const char* Name;
        const char* Password;
        const char* Subject;
        const char* Approved;     // X-Approved value, null for none
        const char* Distributed;  // the decoded subject distributed; null: returned
    } cases[] = {
        {"empty password approves all", "", "Hello", nullptr, "Hello"},
        {"password and a blank first", "pw1", "pw1 Hello", nullptr, "Hello"},
        {"password inside", "pw1", " Re: Hello pw1 again ", nullptr, "Re: Hello  again"},
        {"encoded subject", "pw1", "=?utf-8?B?cHcxIEdyw7zDn2U=?=", nullptr, "Gr\xC3\xBC\xC3\x9F" "e"},
        {"password in another case", "pw1", "PW1 Hello", nullptr, nullptr},
        {"no password", "pw1", "Hello", nullptr, nullptr},
        {"X-Approved", "pw1", "Hello", "pw1", "Hello"},
        {"X-Approved wrong", "pw1", "Hello", "pw2", nullptr},
        {"X-Approved with blanks", "pw1", "Hello", " pw1 ", "Hello"},
        {"X-Approved of another case", "pw1", "Hello", "PW1", nullptr},
        {"X-Approved twice", "pw1", "Hello", "pw1\r\nX-Approved: pw1", "Hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ForwardRecord() = {};
        List.ModeratedPassword = c.Password;
        const std::string text =
            WithSubject(c.Subject, c.Approved ? "X-Approved: " + std::string(c.Approved) + "\r\n" : std::string());
        EXPECT_TRUE(Deliver(text));
        const std::vector<std::string> archived = TakeArchived();
        if (c.Distributed) {
            ASSERT_EQ(archived.size(), 1u);
            EXPECT_EQ(DecodeHeaderText(Header(archived[0], "Subject")), c.Distributed);
            EXPECT_EQ(archived[0].find("Thread-Topic"), std::string::npos);
            EXPECT_EQ(archived[0].find("X-Approved"), std::string::npos);  // the password goes nowhere
            EXPECT_EQ(Body(archived[0]), "body\r\n");
            // The members get the approved message without the password.
            const std::string copy = TakeOneDistributed();
            EXPECT_EQ(DecodeHeaderText(Header(copy, "Subject")), c.Distributed);
            EXPECT_EQ(copy.find("Thread-Topic"), std::string::npos);
            EXPECT_EQ(copy.find("X-Approved"), std::string::npos);
            if (*c.Password) {
                EXPECT_EQ(copy.find(c.Password), std::string::npos);
            }
            EXPECT_EQ(Body(copy), "body\r\n");
            EXPECT_EQ(Recorded(), "");
            continue;
        }
        EXPECT_TRUE(archived.empty());
        EXPECT_TRUE(TakeDistributed().empty());
        ASSERT_EQ(ForwardRecord().Texts.size(), 1u) << Recorded();
        EXPECT_EQ(Recorded(), "queue <s@far.net> from <s@far.net>");
        const std::string& request = ForwardRecord().Texts[0];
        EXPECT_EQ(Header(request, "Subject"), c.Subject);
        EXPECT_EQ(Header(request, "Reply-To"), "");
        EXPECT_EQ(Body(request),
                  "Approval request for list: <team@example.com> from user: <s@far.net>\r\n\r\nbody\r\n");
        EXPECT_TRUE(Held().empty());
    }
}

TEST_F(MailingListDeliveryTest, HeldMessagesWaitForTheOwnersReply) {
    List.ServerModerated = 1;
    EXPECT_TRUE(Deliver(ListPost));
    ASSERT_EQ(Held().size(), 1u);
    const std::string id = Held()[0];
    EXPECT_TRUE(IsHeldMessageName(id)) << id;
    const std::string held = Get("mail/example.com/team/" + id);
    EXPECT_EQ(held, "From: <s@far.net>\r\nSubject: Hello\r\n\r\nbody\r\n");
    EXPECT_TRUE(TakeArchived().empty());
    EXPECT_TRUE(TakeDistributed().empty());
    ASSERT_EQ(ForwardRecord().Texts.size(), 1u) << Recorded();
    EXPECT_EQ(Recorded(), "user <boss@example.com> rc1");
    const std::string request = ForwardRecord().Texts[0];
    EXPECT_EQ(Header(request, "Subject"), "$$msg-id:" + id + "$$ Hello");
    EXPECT_EQ(Header(request, "Reply-To"), "team@example.com");
    EXPECT_EQ(request.find("Thread-Topic"), std::string::npos);

    // The owner's reply distributes the held message as it was held.
    ForwardRecord() = {};
    EXPECT_TRUE(Deliver(WithSubject("Re: " + Header(request, "Subject")), "<boss@example.com>"));
    const std::vector<std::string> archived = TakeArchived();
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0], held);
    ExpectSameMessage(TakeOneDistributed(), held);
    EXPECT_TRUE(Held().empty());
    EXPECT_EQ(Recorded(), "");

    // A second reply finds nothing and goes back to the owner.
    EXPECT_TRUE(Deliver(WithSubject("Re: " + Header(request, "Subject")), "<boss@example.com>"));
    EXPECT_TRUE(TakeArchived().empty());
    EXPECT_TRUE(TakeDistributed().empty());
    ASSERT_EQ(ForwardRecord().Texts.size(), 1u);
    EXPECT_EQ(Recorded(), "user <boss@example.com> rc1");
    EXPECT_EQ(Header(ForwardRecord().Texts[0], "Subject"), "Re: $$msg-id:" + id + "$$ Hello");

    // "-DELETE" removes a held message without a word.
    const std::string other = HoldOne("Other");
    EXPECT_TRUE(Deliver(WithSubject("-delete Re: $$MSG-ID: " + other + " $$ Other"), "<boss@example.com>"));
    EXPECT_TRUE(Held().empty());
    EXPECT_TRUE(TakeArchived().empty());
    EXPECT_TRUE(TakeDistributed().empty());
    EXPECT_EQ(Recorded(), "");
}

TEST_F(MailingListDeliveryTest, NewMessagesAreHeldUnlessTheyCarryThePassword) {
    List.ServerModerated = 1;
    List.ModeratedPassword = "pw1";
    EXPECT_TRUE(Deliver(WithSubject("pw1 Hello")));
    ASSERT_EQ(TakeArchived().size(), 1u);
    EXPECT_EQ(Header(TakeOneDistributed(), "Subject"), "Hello");
    EXPECT_TRUE(Held().empty());
    EXPECT_EQ(Recorded(), "");
    // Without it: held, the owner asked; with no owner, the sender is.
    EXPECT_TRUE(Deliver(WithSubject("Hello")));
    EXPECT_EQ(Held().size(), 1u);
    EXPECT_EQ(Recorded(), "user <boss@example.com> rc1");
    ForwardRecord() = {};
    List.OwnerAddress = "";
    EXPECT_TRUE(Deliver(WithSubject("Hello")));
    EXPECT_EQ(Held().size(), 2u);
    EXPECT_EQ(Recorded(), "queue <s@far.net> from <s@far.net>");
    EXPECT_TRUE(TakeArchived().empty());
    EXPECT_TRUE(TakeDistributed().empty());
}

// With an empty password any reply carrying the identifier would release
// the held message; and a password in a reply's subject is no owner.
TEST_F(MailingListDeliveryTest, OnlyTheOwnerReleasesOrDeletesHeldMessages) {
    List.ServerModerated = 1;
    const struct {
        const char* Name;
        const char* Password;
        const char* From;
        bool LocalOwner;     // sent by the owner's local account under another address
        const char* Prefix;  // put before the approval subject
        const char* Outcome;  // "released", "deleted" or "kept"
        const char* Returned;  // the handler line of the copy sent back; "" none
    } cases[] = {
        {"stranger, empty password", "", "<s@far.net>", false, "Re: ", "kept", "queue <s@far.net> from <s@far.net>"},
        {"stranger deletes", "", "<s@far.net>", false, "-DELETE ", "kept", "queue <s@far.net> from <s@far.net>"},
        {"stranger with the password", "pw1", "<s@far.net>", false, "pw1 Re: ", "kept",
         "queue <s@far.net> from <s@far.net>"},
        {"owner", "", "<boss@example.com>", false, "Re: ", "released", ""},
        {"owner in another case", "", "<BOSS@Example.COM>", false, "Re: ", "released", ""},
        {"owner with a password set", "pw1", "<boss@example.com>", false, "Re: ", "released", ""},
        {"owner's local account", "", "<chief@far.net>", true, "Re: ", "released", ""},
        {"owner deletes", "", "<boss@example.com>", false, "-DELETE ", "deleted", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        List.ModeratedPassword = "";
        const std::string id = HoldOne();
        List.ModeratedPassword = c.Password;
        const std::string subject = std::string(c.Prefix) + "$$msg-id:" + id + "$$ Hello";
        const std::string heldText = Get("mail/example.com/team/" + id);
        EXPECT_TRUE(Deliver(WithSubject(subject), c.From, [&](TSMTPConnection& conn) {
            if (!c.LocalOwner) return;
            conn.Public.IsLocalUser = 1;
            conn.Public.LocalUser = testing::MakeUser("boss");
            conn.Public.LocalUser.TrueDomainIndex = 1;
        }));
        const std::string outcome(c.Outcome);
        const std::vector<std::string> archived = TakeArchived();
        EXPECT_EQ(archived.size(), outcome == "released" ? 1u : 0u);
        if (outcome == "released" && !archived.empty()) {
            EXPECT_EQ(archived[0], heldText);
        }
        const std::vector<std::string> copies = TakeDistributed();
        EXPECT_EQ(copies.size(), outcome == "released" ? 1u : 0u);
        if (!copies.empty()) ExpectSameMessage(copies[0], heldText);
        EXPECT_EQ(Has("mail/example.com/team/" + id), outcome == "kept");
        EXPECT_EQ(Recorded(), c.Returned);
        if (!ForwardRecord().Texts.empty()) {
            // The request goes back with its subject as it was.
            EXPECT_EQ(Header(ForwardRecord().Texts[0], "Subject"), subject);
            EXPECT_EQ(Body(ForwardRecord().Texts[0]).rfind("Approval request for list: <team@example.com>", 0), 0u);
        }
        ForwardRecord() = {};
        if (outcome == "kept") fs::remove(P("mail/example.com/team/" + id));
    }
}

// The identifier of a reply is text of the sender's choosing: it names a
// held message of this list's folder or nothing, never another file (the
// day's digest file shares the folder and the extension).
TEST_F(MailingListDeliveryTest, RepliesReachNoFileOutsideTheHeldMessages) {
    List.ServerModerated = 1;
    const std::string digest = "#1\r\nSubject: Hello\r\nFrom: s@far.net\r\n\r\nbody\r\n";
    Put("mail/example.com/team/20261214.tmp", digest);
    Put("mail/example.com/secret.tmp", "secret");
    Put("mail/example.com/crew/x.tmp", "other list");
    Put("outside.tmp", "outside");
    Put("mail/example.com/team/members.txt", "member@far.net\r\n");
    Put("mail/example.com/team/sub/x.tmp", "below");
    const std::vector<std::string> ids = {"..\\secret.tmp", "../secret.tmp", "..\\crew\\x.tmp",
                                          "..\\..\\..\\outside.tmp", I("outside.tmp"), "members.txt",
                                          "sub\\x.tmp", "sub/x.tmp", "", ".tmp", "*.tmp", "?", "20261214.tmp"};
    for (const std::string& id : ids) {
        for (const char* prefix : {"Re: ", "-DELETE "}) {
            SCOPED_TRACE(prefix + id);
            EXPECT_FALSE(IsHeldMessageName(id));
            ForwardRecord() = {};
            EXPECT_TRUE(Deliver(WithSubject(std::string(prefix) + "$$msg-id:" + id + "$$ x"), "<boss@example.com>"));
            EXPECT_TRUE(TakeArchived().empty());
            EXPECT_TRUE(TakeDistributed().empty());
            EXPECT_EQ(Recorded(), prefix[0] == '-' ? "" : "user <boss@example.com> rc1");
            EXPECT_EQ(Get("mail/example.com/secret.tmp"), "secret");
            EXPECT_EQ(Get("mail/example.com/crew/x.tmp"), "other list");
            EXPECT_EQ(Get("outside.tmp"), "outside");
            EXPECT_EQ(Get("mail/example.com/team/members.txt"), "member@far.net\r\n");
            EXPECT_EQ(Get("mail/example.com/team/sub/x.tmp"), "below");
            EXPECT_EQ(Get("mail/example.com/team/20261214.tmp"), digest);
        }
    }
}

TEST_F(MailingListDeliveryTest, SubjectsFullOfIdentifierTagsEndQuietly) {
    List.ServerModerated = 1;
    const std::string id = HoldOne();
    std::string tags;
    for (int i = 0; i < 20000; ++i) tags += "$$msg-id:";
    for (const std::string& subject : {tags, "-DELETE " + tags, tags + id + "$$", "-DELETE " + tags + id}) {
        for (const char* from : {"<boss@example.com>", "<s@far.net>"}) {
            ForwardRecord() = {};
            EXPECT_TRUE(Deliver(WithSubject(subject), from));
            EXPECT_TRUE(TakeArchived().empty());
            EXPECT_TRUE(TakeDistributed().empty());
            EXPECT_EQ(Held(), std::vector<std::string>{id});
        }
    }
    // The first identifier counts: the owner's reply releases the message.
    EXPECT_TRUE(Deliver(WithSubject("$$msg-id:" + id + tags), "<boss@example.com>"));
    EXPECT_EQ(TakeArchived().size(), 1u);
    EXPECT_EQ(TakeDistributed().size(), 1u);
    EXPECT_TRUE(Held().empty());
    // A new message with such a subject reads as a reply that is not the
    // owner's: it goes back to its sender, the request with the list as
    // Reply-To when its header can still be edited.
    for (const int count : {1000, 20000}) {
        SCOPED_TRACE(count);
        ForwardRecord() = {};
        EXPECT_TRUE(Deliver(WithSubject("Hi " + tags.substr(0, count * 9))));
        EXPECT_TRUE(Held().empty());
        EXPECT_TRUE(TakeDistributed().empty());
        EXPECT_EQ(Recorded(), "queue <s@far.net> from <s@far.net>");
        ASSERT_EQ(ForwardRecord().Texts.size(), 1u);
        if (count == 1000) {
            EXPECT_EQ(Header(ForwardRecord().Texts[0], "Reply-To"), "team@example.com");
        }
    }
}

// A message to be held that cannot be stored is not settled: the
// delivery is reported failed and the incoming file kept.
TEST_F(MailingListDeliveryTest, AMessageThatCannotBeHeldIsKept) {
    List.ServerModerated = 1;
    Put("mail/example.com/team", "a file where the folder belongs");
    EXPECT_FALSE(Deliver(ListPost));
    EXPECT_EQ(Recorded(), "");
    EXPECT_TRUE(TakeArchived().empty());
}

// A header past the size (or the line count) that header edits reach: the
// request could not carry the approval subject and the list's Reply-To, so
// the owner could never release the message. It is not held but kept, and
// no request goes out; a long header within reach is held as any other.
TEST_F(MailingListDeliveryTest, AMessageWhoseRequestCannotNameItIsKept) {
    List.ServerModerated = 1;
    std::string manyFields;
    for (int i = 0; i < 3000; ++i) manyFields += "X-N: " + std::to_string(i) + "\r\n";
    const struct {
        const char* Name;
        std::string Text;
        bool Held;
    } cases[] = {
        {"a long subject", WithSubject("Hi " + std::string(70000, 'x')), false},
        {"a long field before the subject", "X-Big: " + std::string(70000, 'x') + "\r\n" + ListPost, false},
        {"many fields before the subject", manyFields + ListPost, false},
        {"a long field within reach", "X-Big: " + std::string(60000, 'x') + "\r\n" + ListPost, true},
        {"fields within reach", manyFields.substr(0, manyFields.find("X-N: 2000\r\n")) + ListPost, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ForwardRecord() = {};
        EXPECT_EQ(Deliver(c.Text), c.Held);
        EXPECT_TRUE(TakeDistributed().empty());
        if (!c.Held) {
            EXPECT_TRUE(Held().empty());
            EXPECT_EQ(Recorded(), "");
            continue;
        }
        ASSERT_EQ(Held().size(), 1u);
        const std::string id = Held()[0];
        ASSERT_EQ(ForwardRecord().Texts.size(), 1u);
        const std::string& request = ForwardRecord().Texts[0];
        EXPECT_EQ(Header(request, "Subject"), "$$msg-id:" + id + "$$ Hello");
        EXPECT_EQ(Header(request, "Reply-To"), "team@example.com");
        fs::remove(P("mail/example.com/team/" + id));
    }
}

// At the edges of what header edits reach (bytes and lines, the request's
// edits growing the header past them): a message is either held behind a
// request that names it once, with the list's Reply-To, or kept with
// nothing held and nothing sent; never held behind a request that cannot
// release it.
TEST_F(MailingListDeliveryTest, HeadersAtTheEditLimitsAreHeldReleasablyOrKept) {
    List.ServerModerated = 1;
    // A header of Bytes bytes in Lines lines (the empty line included):
    // From, Early (when given), filler fields, Last (when given), the end.
    const auto header = [](size_t Bytes, size_t Lines, const std::string& Early, const std::string& Last) {
        std::string head = "From: <s@far.net>\r\n" + Early, tail = Last + "\r\n";
        const size_t fixed = 2 + !Early.empty() + !Last.empty();
        const size_t fillers = Lines - fixed;
        std::string first = "X-F: " + std::string(Bytes - head.size() - tail.size() - fillers * 7, 'x') + "\r\n";
        for (size_t i = 1; i < fillers; ++i) first += "X-F: \r\n";
        return head + first + tail + "body\r\n";
    };
    const std::string subject = "Subject: Hello\r\n", shortReplyTo = "Reply-To: <a@b>\r\n";
    // 1: held, 0: kept, -1: either, as long as the rule above holds.
    const struct {
        const char* Name;
        std::string Text;
        int Held;
    } cases[] = {
        {"65534 bytes", header(65534, 40, "", subject), -1},
        {"65535 bytes", header(65535, 40, "", subject), -1},
        {"65536 bytes", header(65536, 40, "", subject), 0},
        {"65537 bytes", header(65537, 40, "", subject), 0},
        {"65535 bytes, a short Reply-To first", header(65535, 40, shortReplyTo, subject), -1},
        {"65520 bytes, a short Reply-To first", header(65520, 40, shortReplyTo, subject), -1},
        {"65535 bytes, no subject", header(65535, 40, "", ""), -1},
        {"65520 bytes, no subject", header(65520, 40, "", ""), -1},
        {"60000 bytes", header(60000, 40, "", subject), 1},
        {"2047 lines", header(30000, 2047, "", subject), 1},
        {"2048 lines", header(30000, 2048, "", subject), -1},
        {"2049 lines", header(30000, 2049, "", subject), 0},
        {"2048 lines, no subject", header(30000, 2048, "", ""), -1},
        {"2048 lines, a short Reply-To first", header(30000, 2048, shortReplyTo, subject), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ForwardRecord() = {};
        const bool held = Deliver(c.Text);
        if (c.Held >= 0) {
            EXPECT_EQ(held, c.Held == 1);
        }
        EXPECT_TRUE(TakeDistributed().empty());
        if (!held) {
            EXPECT_TRUE(Held().empty());
            EXPECT_EQ(Recorded(), "");
            continue;
        }
        ASSERT_EQ(Held().size(), 1u);
        const std::string id = Held()[0];
        // The held message as posted (a missing subject is added empty).
        EXPECT_TRUE(Get("mail/example.com/team/" + id).rfind(c.Text.substr(0, c.Text.size() - 25), 0) == 0);
        ASSERT_EQ(ForwardRecord().Texts.size(), 1u);
        const std::string& request = ForwardRecord().Texts[0];
        const std::string head = request.substr(0, request.find("\r\n\r\n") + 2);
        EXPECT_EQ(Header(request, "Subject"),
                  "$$msg-id:" + id + "$$" + (c.Text.find(subject) != std::string::npos ? " Hello" : ""));
        EXPECT_EQ(Header(request, "Reply-To"), "team@example.com");
        size_t subjects = 0, replyTos = 0;
        for (size_t at = 0; (at = head.find("\nSubject:", at)) != std::string::npos; ++at) ++subjects;
        for (size_t at = 0; (at = head.find("\nReply-To:", at)) != std::string::npos; ++at) ++replyTos;
        EXPECT_EQ(subjects, 1u);
        EXPECT_EQ(replyTos, 1u);
        // Every line of the request's header is a field or continues one.
        size_t start = 0;
        for (size_t lf; (lf = head.find('\n', start)) != std::string::npos; start = lf + 1) {
            const std::string line = head.substr(start, lf - start);
            EXPECT_TRUE(line.find(':') != std::string::npos || line[0] == ' ' || line[0] == '\t')
                << line.substr(0, 40);
        }
        fs::remove(P("mail/example.com/team/" + id));
    }
}

// Two owners (or one reply sent twice) releasing one held message at the
// same moment: the members get it once, the other reply comes back.
TEST_F(MailingListDeliveryTest, RepliesAtOnceReleaseAHeldMessageOnce) {
    List.ServerModerated = 1;
    List.OwnerAddress = "boss@example.com;desk@example.com";
    for (int round = 0; round < 40; ++round) {
        // Odd rounds: the same reply twice, under two file names.
        const char* second = round % 2 ? "<boss@example.com>" : "<desk@example.com>";
        SCOPED_TRACE(std::to_string(round) + " " + second);
        const std::string id = HoldOne();
        const std::string heldText = Get("mail/example.com/team/" + id);
        std::unique_ptr<TSMTPConnection> conns[2];
        for (int i = 0; i < 2; ++i) {
            const std::string name = "reply" + std::to_string(i) + ".tmp";
            Put(name, WithSubject("Re: $$msg-id:" + id + "$$ Hello"));
            conns[i] = std::make_unique<TSMTPConnection>();
            SetConnectionRecipients(*conns[i], "<team@example.com>", false, {}, false);
            conns[i]->FileName = I(name);
            conns[i]->Public.From = i == 0 ? "<boss@example.com>" : second;
        }
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < 2) std::this_thread::yield();
                EXPECT_TRUE(DeliverToMailingList(*conns[i], List, "<team@example.com>"));
            });
        for (std::thread& t : threads) t.join();
        WaitForListThreads();
        const std::vector<std::string> archived = TakeArchived();
        ASSERT_EQ(archived.size(), 1u);
        EXPECT_EQ(archived[0], heldText);
        // The members get it once.
        const std::vector<std::string> copies = TakeDistributed();
        ASSERT_EQ(copies.size(), 1u);
        ExpectSameMessage(copies[0], heldText);
        EXPECT_TRUE(Held().empty());
        EXPECT_EQ(ForwardRecord().Lines.size(), 1u) << Recorded();
        EXPECT_TRUE(TempFiles().empty());
        ForwardRecord() = {};
    }
}

// The same across processes (two nodes on one list folder): one of them
// distributes the message (its archive copy shows it), the list folder is
// left without it.
TEST_F(MailingListDeliveryTest, RepliesInTwoProcessesReleaseAHeldMessageOnce) {
    List.ServerModerated = 1;
    List.OwnerAddress = "boss@example.com;desk@example.com";
    if (testing::IsTestChild()) {
        const std::vector<std::string> args = testing::TestChildArgs();
        TSMTPConnection conn{};
        SetConnectionRecipients(conn, "<team@example.com>", false, {}, false);
        conn.FileName = I(args.at(0));
        conn.Public.From = args.at(1);
        testing::TestChildReady();
        const bool ok = DeliverToMailingList(conn, List, "<team@example.com>");
        WaitForListThreads();
        testing::EndTestChild(ok ? 0 : 1);
    }
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string id = HoldOne();
        testing::TTestChild children[2];
        for (int i = 0; i < 2; ++i) {
            const std::string name = "reply" + std::to_string(i) + ".tmp";
            Put(name, WithSubject("Re: $$msg-id:" + id + "$$ Hello"));
            ASSERT_TRUE(children[i].Start(Dir, {name, i == 0 ? "<boss@example.com>" : "<desk@example.com>"}));
        }
        // Both start once both are set up.
        for (testing::TTestChild& child : children) child.Go();
        for (testing::TTestChild& child : children) EXPECT_EQ(child.Finish(), 0);
        EXPECT_EQ(TakeArchived().size(), 1u);
        for (const auto& f : fs::directory_iterator(P("mail/example.com/team")))
            EXPECT_EQ(f.path().filename().string().find(id.substr(0, id.size() - 4)), std::string::npos) << f.path();
        EXPECT_TRUE(TempFiles().empty());
    }
}

// A released message goes on as any posted one: its archive copy has the
// permissions of a posted message's.
TEST_F(MailingListDeliveryTest, AReleasedMessageIsStoredLikeAPostedOne) {
    List.ServerModerated = 0;
    List.Moderated = 0;
    EXPECT_TRUE(Deliver(ListPost));
    const auto archivedMode = [&] {
        fs::perms mode = fs::perms::unknown;
        for (const auto& f : fs::recursive_directory_iterator(P("archive")))
            if (f.is_regular_file()) mode = f.status().permissions();
        TakeArchived();
        return mode;
    };
    const fs::perms posted = archivedMode();
    ASSERT_NE(posted, fs::perms::unknown);
    List.Moderated = 1;
    List.ServerModerated = 1;
    const std::string id = HoldOne();
    EXPECT_TRUE(Deliver(WithSubject("Re: $$msg-id:" + id + "$$ Hello"), "<boss@example.com>"));
    EXPECT_EQ(archivedMode(), posted);
}

// The process ends right after the owner's reply took the held message:
// the reply, delivered again, still releases it, once, and nothing of it
// stays behind in the list folder.
TEST_F(MailingListDeliveryTest, AReleaseCutShortByACrashIsFinishedByTheSameReply) {
    List.ServerModerated = 1;
    if (testing::IsTestChild()) CrashReplyStep();
    const std::string id = HoldOne();
    const std::string heldText = Get("mail/example.com/team/" + id);
    const std::string reply = WithSubject("Re: $$msg-id:" + id + "$$ Hello");
    // The first flush or open once the held file has gone ends the process.
    ASSERT_TRUE(CrashReply(id, reply)) << "the child never took the held message";
    EXPECT_TRUE(Held().empty());

    EXPECT_TRUE(Deliver(reply, "<boss@example.com>"));
    const std::vector<std::string> archived = TakeArchived();
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0], heldText);
    ExpectSameMessage(TakeOneDistributed(), heldText);
    EXPECT_EQ(Recorded(), "");
    for (const auto& f : fs::directory_iterator(P("mail/example.com/team")))
        EXPECT_EQ(f.path().filename().string().find(id.substr(0, id.size() - 4)), std::string::npos) << f.path();
    // Another reply finds nothing more.
    ForwardRecord() = {};
    EXPECT_TRUE(Deliver(reply, "<boss@example.com>"));
    EXPECT_TRUE(TakeDistributed().empty());
    EXPECT_EQ(Recorded(), "user <boss@example.com> rc1");
}

// The process ends at each step of a release in turn, until the release
// runs to its end. Up to the moment the list sender has the message in its
// journal, the reply delivered again releases the held message, once; also
// when the delivery's flags give the message a priority on the way.
TEST_F(MailingListDeliveryTest, AReleaseCutShortAtAnyStepIsFinishedByTheSameReply) {
    List.ServerModerated = 1;
    struct TQueueFolder {
        const std::string Saved = GetMailQueuePath();
        ~TQueueFolder() { SetMailQueuePath(Saved); }
    } queueFolder;
    SetMailQueuePath(InsideDir + "\\queue\\");
    static std::string held, journals;
    static int crashAt;
    static int calls;
    static bool journalled;
    journals = P("queue/_mailinglists");
    // Once the held file has gone, the crashAt-th flush or open ends the
    // process, telling whether the list sender's journal was written.
    static const auto step = [] {
        if (::access(held.c_str(), F_OK) == 0) return 0;
        if (!journalled && fs::exists(journals))
            for (const auto& f : fs::directory_iterator(journals))
                if (f.path().extension() == ".journal") journalled = true;
        if (++calls == crashAt) ::_exit(journalled ? 4 : 0);
        return 0;
    };
    const auto prepare = [](int32_t Flags) {
        return [Flags](TSMTPConnection& conn) {
            TAttributeValue value;
            value.Int = Flags;
            SetRecipientAttribute(conn, 0, akFlags, value);
        };
    };
    const auto replyTo = [](const std::string& Id) { return WithSubject("Re: $$msg-id:" + Id + "$$ Hello"); };
    if (testing::IsTestChild()) {
        const std::vector<std::string> args = testing::TestChildArgs();
        held = P("mail/example.com/team/" + args.at(0));
        crashAt = std::stoi(args.at(1));
        auto c = Message("<team@example.com>", replyTo(args.at(0)));
        c->Public.From = "<boss@example.com>";
        prepare(std::stoi(args.at(2)))(*c);
        testing::TestChildReady();
        SetFlushHookForTesting([](const char*, bool) { return step(); });
        SetOpenHookForTesting([](const char*, bool) { return step(); });
        DeliverToMailingList(*c, List, "<team@example.com>");
        testing::EndTestChild(3);
    }
    for (const int32_t flags : {0, 14}) {
        int recovered = 0;
        for (crashAt = 1; crashAt < 300; ++crashAt) {
            SCOPED_TRACE("flags " + std::to_string(flags) + " step " + std::to_string(crashAt));
            const std::string id = HoldOne();
            testing::TTestChild child;
            ASSERT_TRUE(child.Start(Dir, {id, std::to_string(crashAt), std::to_string(flags)}));
            const int code = child.Finish();
            ASSERT_GE(code, 0);
            // The ended process's working copies are not the list's.
            fs::remove_all(P("temp"));
            if (code == 0) {
                ++recovered;
                EXPECT_TRUE(Deliver(replyTo(id), "<boss@example.com>", prepare(flags)));
                ASSERT_EQ(TakeArchived().size(), 1u);
                const std::string copy = TakeOneDistributed();
                EXPECT_EQ(Header(copy, "X-Priority"), flags ? "3" : "");
                EXPECT_EQ(Recorded(), "");
            }
            // A release run to its end leaves nothing of the message in the
            // list folder; past the journal, its resume is what finishes the
            // release.
            fs::remove_all(journals);
            for (const auto& f : fs::directory_iterator(P("mail/example.com/team")))
                if (f.path().filename().string().rfind(id.substr(0, id.size() - 4), 0) == 0) {
                    EXPECT_EQ(code, 4) << f.path();
                    fs::remove(f.path());
                }
            ForwardRecord() = {};
            if (code == 3) break;
        }
        EXPECT_LT(crashAt, 300);
        EXPECT_GT(recovered, 0);
    }
}

// The reply comes back after a crash as another file (a tagged copy has a
// name of its own): it still finishes what it had taken, once, whether it
// carries a Message-ID or not. Another reply of the owner's finds the
// message taken and goes back to the owner.
TEST_F(MailingListDeliveryTest, AReleaseCutShortIsFinishedByItsReplyUnderAnyFileName) {
    List.ServerModerated = 1;
    if (testing::IsTestChild()) CrashReplyStep();
    const struct {
        const char* Name;
        std::string Fields, OtherFields;
    } cases[] = {
        {"with a Message-ID", "Message-ID: <r1@example.com>\r\n", "Message-ID: <r2@example.com>\r\n"},
        {"without one", "Date: Tue, 15 Dec 2026 03:00:00 +0000\r\n", "Date: Tue, 15 Dec 2026 03:05:00 +0000\r\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        const std::string id = HoldOne();
        const std::string heldText = Get("mail/example.com/team/" + id);
        const std::string subject = "Re: $$msg-id:" + id + "$$ Hello";
        ASSERT_TRUE(CrashReply(id, WithSubject(subject, k.Fields)));
        ASSERT_EQ(ReleaseFiles(id).size(), 1u);

        EXPECT_TRUE(DeliverAs("other.tmp", WithSubject(subject, k.OtherFields), "<boss@example.com>"));
        EXPECT_TRUE(TakeDistributed().empty());
        EXPECT_EQ(Recorded(), "user <boss@example.com> rc1");
        ForwardRecord() = {};

        EXPECT_TRUE(DeliverAs("tagged.tmp", WithSubject(subject, k.Fields), "<boss@example.com>"));
        ExpectSameMessage(TakeOneDistributed(), heldText);
        EXPECT_EQ(TakeArchived().size(), 1u);
        EXPECT_EQ(Recorded(), "");
        EXPECT_TRUE(ReleaseFiles(id).empty());
        ForwardRecord() = {};
    }
}

// The process ends once the list sender's journal holds the released
// message, before the reply's run is over. The start-up resumes the
// journal and the members get the message; the reply delivered again then
// only ends: no second copy for the members, nothing back to the owner,
// nothing left in the list folder.
TEST_F(MailingListDeliveryTest, AReleaseTheListSenderHasIsNotDistributedAgain) {
    List.ServerModerated = 1;
    TQueueFolderInUse queue(InsideDir + "\\queue\\");
    if (testing::IsTestChild()) CrashReplyStep();
    const struct {
        const char* Name;
        const char* Folder;
        const char* Suffix;
    } cases[] = {
        {"journal written", "queue/_mailinglists", ".journal"},
        {"marked handed over", "mail/example.com/team", ".out"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        const std::string id = HoldOne();
        const std::string heldText = Get("mail/example.com/team/" + id);
        const std::string reply = WithSubject("Re: $$msg-id:" + id + "$$ Hello", "Message-ID: <r1@example.com>\r\n");
        ASSERT_TRUE(CrashReply(id, reply, k.Folder, k.Suffix));

        EXPECT_EQ(ResumeListJournals(), 1);
        WaitForListThreads();
        ExpectSameMessage(TakeOneDistributed(), heldText);

        EXPECT_TRUE(Deliver(reply, "<boss@example.com>"));
        EXPECT_TRUE(TakeDistributed().empty());
        EXPECT_EQ(Recorded(), "");
        EXPECT_TRUE(ReleaseFiles(id).empty());
        EXPECT_FALSE(IsHeld(id));
        ForwardRecord() = {};
        TakeArchived();
    }
}

// A release whose reply never comes back ends a day later, when the next
// message reaches the list. Held messages wait for their owner without
// end: a claim is held again, logged, and the owner's next reply releases
// it once. A release the list sender had only leaves its mark, which goes.
// Younger ones are left to their replies.
TEST_F(MailingListDeliveryTest, ReleasesWhoseReplyNeverComesBackEndADayLater) {
    List.ServerModerated = 1;
    TQueueFolderInUse queue(InsideDir + "\\queue\\");
    if (testing::IsTestChild()) CrashReplyStep();
    const struct {
        const char* Name;
        const char* Folder;
        const char* Suffix;
        bool HeldAgain;
        const char* Logged;
    } cases[] = {
        {"taken", "", "", true, "not finished by its reply, message held again"},
        {"handed over", "mail/example.com/team", ".out", false, "handed over, its reply never came back to finish"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        const std::string id = HoldOne();
        const std::string heldText = Get("mail/example.com/team/" + id);
        ASSERT_TRUE(CrashReply(id, WithSubject("Re: $$msg-id:" + id + "$$ Hello", "Message-ID: <r1@example.com>\r\n"),
                               k.Folder, k.Suffix));
        ResumeListJournals();
        WaitForListThreads();
        ForwardRecord() = {};
        const std::vector<std::string> left = ReleaseFiles(id);
        ASSERT_EQ(left.size(), 1u);

        EXPECT_TRUE(Deliver(WithSubject("Next")));
        EXPECT_EQ(ReleaseFiles(id), left);
        fs::last_write_time(P("mail/example.com/team/" + left[0]),
                            fs::file_time_type::clock::now() - std::chrono::hours(25));
        EXPECT_TRUE(Deliver(WithSubject("Later")));
        EXPECT_EQ(SMTPLogCount(k.Logged), 1u);
        EXPECT_TRUE(ReleaseFiles(id).empty());
        EXPECT_EQ(IsHeld(id), k.HeldAgain);
        if (k.HeldAgain) {
            EXPECT_TRUE(Deliver(WithSubject("Re: $$msg-id:" + id + "$$ Hello", "Message-ID: <r3@example.com>\r\n"),
                                "<boss@example.com>"));
            ExpectSameMessage(TakeOneDistributed(), heldText);
            EXPECT_TRUE(ReleaseFiles(id).empty());
        }
        for (const std::string& name : Held()) fs::remove(P("mail/example.com/team/" + name));
        ForwardRecord() = {};
        TakeArchived();
    }
}

// The list sender cannot take a released message (its copy is past the
// file-size limit): the reply is kept and the message stays claimed, so
// the reply's next run releases it.
TEST_F(MailingListDeliveryTest, AReleaseTheListSenderCannotTakeStaysClaimedForTheReply) {
    List.ServerModerated = 1;
    if (testing::IsTestChild()) {
        auto c = Message("<team@example.com>", testing::TestChildArgs().at(0));
        c->Public.From = "<boss@example.com>";
        testing::TestChildReady();
        testing::LimitFileSizeOfThisProcess(16 * 1024);
        const bool settled = DeliverToMailingList(*c, List, "<team@example.com>");
        WaitForListThreads();
        testing::EndTestChild(settled ? 0 : 1);
    }
    EXPECT_TRUE(Deliver("From: <s@far.net>\r\nSubject: Big\r\n\r\n" + std::string(64 * 1024, 'x') + "\r\n"));
    ASSERT_EQ(Held().size(), 1u);
    const std::string id = Held()[0];
    const std::string heldText = Get("mail/example.com/team/" + id);
    ForwardRecord() = {};
    const std::string reply = WithSubject("Re: $$msg-id:" + id + "$$ Big");
    testing::TTestChild child;
    ASSERT_TRUE(child.Start(Dir, {reply}));
    EXPECT_EQ(child.Finish(), 1);
    fs::remove_all(P("temp"));
    EXPECT_EQ(Get("msg.tmp"), reply);
    ASSERT_EQ(ReleaseFiles(id).size(), 1u);

    EXPECT_TRUE(Deliver(reply, "<boss@example.com>"));
    ExpectSameMessage(TakeOneDistributed(), heldText);
    EXPECT_TRUE(ReleaseFiles(id).empty());
}

// Two nodes whose suffixes differ only in bytes a held name may not carry
// ("n:1" and "n*1") name their held messages alike. The other node makes
// the file this one picked just before this one stores it: neither held
// message replaces the other, and each is released on its own.
TEST_F(MailingListDeliveryTest, NodesMeetingOnOneHeldNameKeepBothMessages) {
    List.ServerModerated = 1;
    const std::string savedSuffix = GetNodeSuffix();
    SetNodeSuffix("n:1");
    static std::string listFolder;
    static std::string taken;
    listFolder = P("mail/example.com/team") + "/";
    taken.clear();
    const std::string otherText = "From: <o@far.net>\r\nSubject: Other node\r\n\r\nother\r\n";
    // On the first flush of a file beside a held name, the other node
    // makes that name.
    SetFlushHookForTesting([](const char* Path, bool Folder) {
        const std::string path(Path);
        const size_t ext = path.find(".tmp.", listFolder.size());
        if (Folder || !taken.empty() || path.rfind(listFolder, 0) != 0 || ext == std::string::npos) return 0;
        taken = path.substr(0, ext + 4);
        std::ofstream(taken, std::ios::binary) << "From: <o@far.net>\r\nSubject: Other node\r\n\r\nother\r\n";
        return 0;
    });
    EXPECT_TRUE(Deliver(ListPost));
    SetFlushHookForTesting(nullptr);
    SetNodeSuffix(savedSuffix);
    ASSERT_FALSE(taken.empty()) << "no held message was stored beside its name";
    const std::string otherId = fs::path(taken).filename().string();
    EXPECT_NE(otherId.find("n_1"), std::string::npos) << otherId;
    EXPECT_EQ(Get("mail/example.com/team/" + otherId), otherText);
    const std::vector<std::string> held = Held();
    ASSERT_EQ(held.size(), 2u);
    const std::string ownId = held[0] == otherId ? held[1] : held[0];
    ASSERT_EQ(ForwardRecord().Texts.size(), 1u) << Recorded();
    EXPECT_EQ(Header(ForwardRecord().Texts[0], "Subject"), "$$msg-id:" + ownId + "$$ Hello");
    for (const std::string& id : {ownId, otherId}) {
        SCOPED_TRACE(id);
        const std::string text = Get("mail/example.com/team/" + id);
        ForwardRecord() = {};
        EXPECT_TRUE(Deliver(WithSubject("Re: $$msg-id:" + id + "$$ x"), "<boss@example.com>"));
        ExpectSameMessage(TakeOneDistributed(), text);
    }
    EXPECT_TRUE(Held().empty());
}

// A long node suffix makes working names longer than the connection's
// file name holds. Each delivery then distributes, holds or answers as
// with short names, or keeps the message when a name cannot be held; the
// working copies go either way (Deliver checks the temporary folder),
// also those the list's header and footer left behind.
TEST_F(MailingListDeliveryTest, LongWorkingNamesKeepTheMessageAndLeaveNoCopy) {
    const std::string savedSuffix = GetNodeSuffix();
    Put("head.txt", "HEAD\r\n");
    for (const size_t length : {0, 100, 150, 180, 200, 220}) {
        SetNodeSuffix(std::string(length, 'n'));
        std::string working, id, held;
        GetUniqueTempFileName(".tmp", false, working);
        GetUniqueFileName({}, ".tmp", true, {}, id);
        GetUniqueFileName(I("mail\\example.com\\team\\"), ".tmp", true, {}, held);
        const bool fits = working.size() <= 255;
        // A release names the held message with a mark of 9 bytes more.
        const bool releasable = IsHeldMessageName(id) && held.size() + 9 <= 255;
        for (const int mode : {0, 1, 2}) {
            SCOPED_TRACE(std::to_string(length) + " mode " + std::to_string(mode));
            List.Moderated = mode != 0;
            List.ServerModerated = mode == 2;
            List.ModeratedPassword = mode == 1 ? "pw" : "";
            List.HeaderFile = mode == 0 ? I("head.txt") + ";" : "";
            ForwardRecord() = {};
            const bool ok = Deliver(ListPost);
            const bool kept = !fits || (mode == 2 && !releasable);
            EXPECT_EQ(ok, !kept);
            const std::vector<std::string> copies = TakeDistributed();
            EXPECT_EQ(copies.size(), !kept && mode == 0 ? 1u : 0u);
            if (copies.size() == 1) {
                EXPECT_EQ(Body(copies[0]), "HEAD\r\nbody\r\n");
            }
            EXPECT_EQ(Held().size(), !kept && mode == 2 ? 1u : 0u);
            const char* answer = mode == 1 ? "queue <s@far.net> from <s@far.net>" : "user <boss@example.com> rc1";
            EXPECT_EQ(Recorded(), kept || mode == 0 ? "" : answer);
            for (const std::string& h : Held()) fs::remove(P("mail/example.com/team/" + h));
            TakeArchived();
        }
    }
    SetNodeSuffix(savedSuffix);
}

// Held names up to the connection's limit: a message the list holds is one
// its owner's reply can release (the release names it a little longer);
// one that cannot be held so is kept.
TEST_F(MailingListDeliveryTest, HeldNamesNearTheLimitAreReleasable) {
    List.ServerModerated = 1;
    const std::string savedSuffix = GetNodeSuffix();
    int tried = 0;
    for (size_t length = 100; length < 256 && tried < 20; ++length) {
        SetNodeSuffix(std::string(length, 'n'));
        std::string name;
        GetUniqueFileName(I("mail\\example.com\\team\\"), ".tmp", true, {}, name);
        if (name.size() < 240 || name.size() > 256) continue;
        ++tried;
        SCOPED_TRACE(name.size());
        ForwardRecord() = {};
        if (!Deliver(ListPost)) {
            EXPECT_TRUE(Held().empty());
            EXPECT_EQ(Recorded(), "");
            continue;
        }
        ASSERT_EQ(Held().size(), 1u);
        const std::string id = Held()[0];
        ForwardRecord() = {};
        SetNodeSuffix(savedSuffix);
        EXPECT_TRUE(Deliver(WithSubject("Re: $$msg-id:" + id + "$$ Hello"), "<boss@example.com>"));
        EXPECT_EQ(TakeDistributed().size(), 1u);
        EXPECT_TRUE(Held().empty());
        EXPECT_EQ(Recorded(), "");
        for (const std::string& h : Held()) fs::remove(P("mail/example.com/team/" + h));
        TakeArchived();
    }
    SetNodeSuffix(savedSuffix);
    EXPECT_GT(tried, 10);
}

// The request is the only way to a held message: when it cannot be sent
// nothing stays held and the incoming message is kept for the next run.
TEST_F(MailingListDeliveryTest, AHeldMessageWhoseRequestIsNotSentIsKept) {
    List.ServerModerated = 1;
    ForwardRecord().Failing.insert("<boss@example.com>");
    EXPECT_FALSE(Deliver(ListPost));
    EXPECT_EQ(Recorded(), "user <boss@example.com> rc1");
    EXPECT_TRUE(Held().empty());
    ForwardRecord() = {};
    EXPECT_TRUE(Deliver(ListPost));
    EXPECT_EQ(Held().size(), 1u);
    EXPECT_EQ(Recorded(), "user <boss@example.com> rc1");
}

// Held names carry the node suffix before the time or after the process.
// Whatever the suffix holds, the held message is one file of the list
// folder that the owner's reply releases, even where a folder of the
// suffix's name exists, and the working and archive copies on the way
// are made too.
TEST_F(MailingListDeliveryTest, HeldNamesWithTheNodeSuffixAreReleased) {
    List.ServerModerated = 1;
    const std::string savedSuffix = GetNodeSuffix();
    const uint8_t savedPlace = MailSettings().UniqueNameNodeSuffix;
    fs::create_directories(P("mail/example.com/team/node2"));
    const struct {
        std::string Suffix;
        std::vector<uint8_t> Places;  // 0 before the time, 1 after the process
        const char* Shown;            // in the held name
    } cases[] = {
        {"node7", {0, 1}, "node7"},
        {"node2\\", {0, 1}, "node2_"},
        {"node2/", {0, 1}, "node2_"},
        {"n:1", {0, 1}, "n_1"},
        {"*?", {0, 1}, "__"},
        {"..", {0, 1}, "__"},
        {"a\"<>|b", {0, 1}, "a____b"},
    };
    for (const auto& c : cases) {
        for (const uint8_t place : c.Places) {
            SCOPED_TRACE(c.Suffix.substr(0, 10) + " " + std::to_string(place));
            SetNodeSuffix(c.Suffix);
            MailSettings().UniqueNameNodeSuffix = place;
            ForwardRecord() = {};
            const std::string id = HoldOne();
            EXPECT_NE(id.find(c.Shown), std::string::npos) << id;
            EXPECT_TRUE(IsHeldMessageName(id)) << id;
            EXPECT_TRUE(Deliver(WithSubject("Re: $$msg-id:" + id + "$$ Hello"), "<boss@example.com>"));
            EXPECT_EQ(TakeDistributed().size(), 1u);
            EXPECT_EQ(TakeArchived().size(), 1u);
            EXPECT_TRUE(Held().empty());
        }
    }
    // Nothing waits in a folder below the list folder.
    for (const auto& f : fs::recursive_directory_iterator(P("mail/example.com/team")))
        EXPECT_FALSE(f.is_regular_file() && f.path().parent_path() != P("mail/example.com/team")) << f.path();
    SetNodeSuffix(savedSuffix);
    MailSettings().UniqueNameNodeSuffix = savedPlace;
}

TEST_F(MailingListDeliveryTest, PriorityHeaderEditsAndTheOwnersCopy) {
    List.Moderated = 0;
    const struct {
        int32_t Flags;
        const char* Edits;
        uint8_t CopyToOwner;
        const char* Priority;  // X-Priority distributed
        const char* Edited;    // X-Edit distributed
        const char* Copies;
    } cases[] = {
        {0, "", 0, "", "", ""},
        {14, "", 0, "3", "", ""},   // bit value 2 and 3 above it
        {13, "", 0, "", "", ""},    // bit value 2 clear
        {2, "0X-Edit: yes", 1, "0", "yes", "user <boss@example.com> rc1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Flags);
        ForwardRecord() = {};
        List.CopyToOwner = c.CopyToOwner;
        EXPECT_TRUE(Deliver(ListPost, "<s@far.net>", [&](TSMTPConnection& conn) {
            TAttributeValue flags;
            flags.Int = c.Flags;
            SetRecipientAttribute(conn, 0, akFlags, flags);
            TAttributeValue edits;
            edits.Text = c.Edits;
            SetRecipientAttribute(conn, 0, akHeader, edits);
        }));
        const std::vector<std::string> archived = TakeArchived();
        ASSERT_EQ(archived.size(), 1u);
        EXPECT_EQ(Header(archived[0], "X-Priority"), c.Priority);
        EXPECT_EQ(Header(archived[0], "X-Edit"), c.Edited);
        EXPECT_EQ(Header(archived[0], "Subject"), "Hello");
        const std::string copy = TakeOneDistributed();
        EXPECT_EQ(Header(copy, "X-Priority"), c.Priority);
        EXPECT_EQ(Header(copy, "X-Edit"), c.Edited);
        EXPECT_EQ(Header(copy, "Subject"), "Hello");
        EXPECT_EQ(Recorded(), c.Copies);
        if (c.CopyToOwner) {
            EXPECT_EQ(ForwardRecord().Texts.at(0), archived[0]);
        }
    }
}

// The approval requests, held and returned, as Python's email package and
// GMime read them.
TEST_F(MailingListDeliveryTest, ApprovalRequestsReadCleanlyElsewhere) {
    List.ServerModerated = 1;
    const std::string subject = "=?utf-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=";
    EXPECT_TRUE(Deliver(WithSubject(subject)));
    ASSERT_EQ(Held().size(), 1u);
    const std::string id = Held()[0];
    ASSERT_EQ(ForwardRecord().Texts.size(), 1u);
    // A reply from someone other than the owner comes back to its sender.
    const std::string replySubject = "Re: $$msg-id:" + id + "$$ Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln";
    EXPECT_TRUE(Deliver(WithSubject(EncodeHeaderWord(replySubject, "utf-8", teQuotedPrintable)), "<s@far.net>"));
    ASSERT_EQ(ForwardRecord().Texts.size(), 2u);
    const std::string expected[2] = {"$$msg-id:" + id + "$$ Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln", replySubject};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::string file = "request" + std::to_string(i) + ".eml";
        Put(file, ForwardRecord().Texts[i]);
        const auto py = testing::ReadWithPython(P(file));
        EXPECT_EQ(testing::Field(py, "ERROR"), "<none>");
        EXPECT_EQ(testing::Field(py, "DEFECTS"), "");
        EXPECT_EQ(testing::Field(py, "SUBJECT"), expected[i]);
        EXPECT_EQ(testing::Field(py, "BODY"),
                  "Approval request for list: <team@example.com> from user: <s@far.net>\n\nbody\n");
        const testing::TGMimeReading gm = testing::ReadWithGMime(P(file));
        ASSERT_TRUE(gm.Parsed);
        EXPECT_EQ(testing::JoinedWarnings(gm.Warnings), "");
        EXPECT_EQ(gm.Subject, expected[i]);
        GMimeParser* parser = nullptr;
        GMimeStream* stream = g_mime_stream_fs_open(P(file).c_str(), O_RDONLY, 0644, nullptr);
        ASSERT_NE(stream, nullptr);
        parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
        ASSERT_NE(message, nullptr);
        const auto replyTo = testing::GMimeMailboxes(g_mime_message_get_reply_to(message));
        ASSERT_EQ(replyTo.size(), 1u);
        EXPECT_EQ(replyTo[0].second, "team@example.com");
        g_object_unref(message);
        g_object_unref(parser);
        g_object_unref(stream);
    }
}

// A message approved by the password in X-Approved, with a non-ASCII
// subject, the priority flag and a header edit, as the members receive it
// and Python's email package and GMime read it.
TEST_F(MailingListDeliveryTest, MembersCopiesReadCleanlyElsewhere) {
    List.ModeratedPassword = "pw1";
    const std::string subject = "=?utf-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=";
    EXPECT_TRUE(Deliver(WithSubject(subject, "X-Approved: pw1\r\n"), "<s@far.net>", [](TSMTPConnection& conn) {
        TAttributeValue flags;
        flags.Int = 14;
        SetRecipientAttribute(conn, 0, akFlags, flags);
        TAttributeValue edits;
        edits.Text = "0X-Edit: yes";
        SetRecipientAttribute(conn, 0, akHeader, edits);
    }));
    const std::string copy = TakeOneDistributed();
    ASSERT_FALSE(copy.empty());
    Put("member.eml", copy);
    const std::string decoded = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln";
    const auto py = testing::ReadWithPython(P("member.eml"));
    EXPECT_EQ(testing::Field(py, "ERROR"), "<none>");
    EXPECT_EQ(testing::Field(py, "DEFECTS"), "");
    EXPECT_EQ(testing::Field(py, "SUBJECT"), decoded);
    EXPECT_EQ(testing::Field(py, "FROM_0_ADDRESS"), "s@far.net");
    EXPECT_EQ(testing::Field(py, "BODY"), "body\n");
    const std::string fields = "," + testing::Field(py, "FIELDS") + ",";
    EXPECT_NE(fields.find(",X-Priority,"), std::string::npos) << fields;
    EXPECT_NE(fields.find(",X-Edit,"), std::string::npos) << fields;
    EXPECT_EQ(fields.find(",X-Approved,"), std::string::npos) << fields;
    EXPECT_EQ(fields.find(",Thread-Topic,"), std::string::npos) << fields;
    const testing::TGMimeReading gm = testing::ReadWithGMime(P("member.eml"));
    ASSERT_TRUE(gm.Parsed);
    EXPECT_EQ(testing::JoinedWarnings(gm.Warnings), "");
    EXPECT_EQ(gm.Subject, decoded);
    ASSERT_EQ(gm.From.size(), 1u);
    EXPECT_EQ(gm.From[0].second, "s@far.net");
    EXPECT_EQ(Header(copy, "X-Priority"), "3");
}

} // namespace
} // namespace corvane
