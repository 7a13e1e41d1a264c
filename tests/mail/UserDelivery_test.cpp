// Delivery to user accounts: the filter flags (priority, stored IMAP flags)
// and header edits in the stored copy alone, the spam-folder policies and
// the spam tag taken off, NULL, forward-only and ETRN accounts, and S/MIME
// copies that openssl opens with the test key (a certificate that cannot be
// used leaves the message stored in clear).
#include "mail/UserDelivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MailboxTestSupport.h"
#include "PythonMessagePeer.h"
#include "accounts/AccountEnumeration.h"
#include "accounts/AccountLookup.h"
#include "accounts/AccountUnit.h"
#include "lib/MimeHeaders.h"
#include "accounts/MailStoreHelpers.h"
#include "mail/DeliveryHandlers.h"
#include "mail/LocalDispatch.h"
#include "mail/SMTPConnection.h"
#include "platform/Files.h"
#include "runtime/SharedSettings.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

using testing::Stuffed;

constexpr const char* Plain =
    "Received: from far.net\r\nFrom: <s@far.net>\r\nTo: <ivy@example.com>\r\nSubject: Plans\r\n"
    "Message-Id: <1@far.net>\r\nX-Custom: kept\r\n  folded\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
    "Subject: second\r\n\r\nBody\r\n.\r\n..two\r\n";

// Runs a shell command line; its output when it failed.
std::string Shell(const std::string& Command) {
    testing::TChildProcess sh;
    if (!sh.Start("/bin/sh", {"-c", Command + " 2>&1"})) return "sh did not start";
    std::string out;
    for (std::string line = sh.ReadLine(); !line.empty(); line = sh.ReadLine()) out += line + "\n";
    return sh.Wait() == 0 ? std::string() : "failed: " + Command + "\n" + out;
}

// The outgoing queue as the forwards reach it: "list from sender;" each.
std::string& Queued() {
    static std::string q;
    return q;
}
bool& QueueWorks() {
    static bool b = true;
    return b;
}
const TDeliveryHandlers& QueueRecorder() {
    static const TDeliveryHandlers h = [] {
        TDeliveryHandlers t = DefaultDeliveryHandlers();
        t.HandleForwards = [](TSMTPConnection& c, std::string_view list, std::string_view, bool, bool, bool) {
            Queued() += std::string(list) + " from " + c.Public.From.Str() + ";";
            return QueueWorks();
        };
        return t;
    }();
    return h;
}

class UserDeliveryTest : public testing::MailboxTest {
protected:
    TUserSetting Account(const std::string& Address) {
        TUserSetting a;
        EXPECT_TRUE(LookupAccount(Address, a, true, nullptr, false)) << Address;
        return a;
    }
    // Delivers Text (stuffed as received) to Name@example.com with the
    // recipient's Flags and Header attributes; the stored copy's folder
    // below the mailbox and its name come back in Folder and Name.
    bool Deliver(const std::string& Name, const std::string& Text, int32_t Flags = 0, const std::string& Header = {},
                 uint16_t SpamAction = 0, const TUserSetting* Record = nullptr, bool Spam = false) {
        auto conn = Message(Stuffed(Text), "<" + Name + "@example.com>");
        TAttributeValue v;
        v.Int = Flags;
        SetRecipientAttribute(*conn, 0, akFlags, v);
        v.Text = Header;
        SetRecipientAttribute(*conn, 0, akHeader, v);
        if (Spam) SetMessageIsSpam(*conn, true);
        const TUserSetting account = Record ? *Record : Account(Name + "@example.com");
        const bool r = DeliverToUser(*conn, account, Name + "@example.com", SpamAction);
        EXPECT_EQ(conn->FileName.Str(), I("msg.tmp"));
        EXPECT_EQ(Get("msg.tmp"), Stuffed(Text));
        EXPECT_TRUE(TempFiles().empty());
        return r;
    }
    // The one stored message of the mailbox Name: folder below it, name and
    // bytes. Empty folder and bytes when there is none.
    struct TStored {
        std::string Folder, Name, Bytes;
        size_t Count = 0;
    };
    TStored Stored(const std::string& Name) {
        TStored s;
        const std::filesystem::path box = P("mail/example.com/" + Name);
        if (!std::filesystem::exists(box)) return s;
        for (const auto& f : std::filesystem::recursive_directory_iterator(box)) {
            const std::string ext = f.path().extension().string();
            if (!f.is_regular_file() || (ext != ".imap" && ext != ".tmp")) continue;
            ++s.Count;
            s.Folder = f.path().parent_path().lexically_relative(box).generic_string();
            s.Name = f.path().filename().string();
            s.Bytes = Get(f.path().lexically_relative(Dir).string());
            std::filesystem::remove(f.path());
        }
        return s;
    }
};

TEST_F(UserDeliveryTest, FilterFlagsChangeTheStoredCopyOnly) {
    for (const char* name : {"pat", "ivy"}) {
        ASSERT_TRUE(Deliver(name, Plain, 0x2 | (5 << 2)));
        const TStored s = Stored(name);
        EXPECT_EQ(GetHeaderValue(s.Bytes, "X-Priority: "), "5") << name;
        ASSERT_TRUE(Deliver(name, Plain));
        EXPECT_EQ(Stored(name).Bytes, name[0] == 'p' ? Stuffed(Plain) : std::string(Plain)) << name;
    }
    // Each of the ten filter flags, and all at once, as the stored flags in
    // the new file's name.
    const struct {
        int32_t Bits;
        const char* Suffix;
    } flags[] = {
        {0x1, "-00000008.imap"},   {0x2, "-00000002.imap"},   {0x4, "-00000400.imap"},
        {0x8, "-00000200.imap"},   {0x10, "-00002000.imap"},  {0x20, "-00004000.imap"},
        {0x40, "-00008000.imap"},  {0x80, "-00010000.imap"},  {0x100, "-00020000.imap"},
        {0x200, "-00040000.imap"}, {0x3FF, "-0007E60A.imap"},
    };
    for (const auto& f : flags) {
        ASSERT_TRUE(Deliver("ivy", Plain, 0x20 | (f.Bits << 6)));
        const std::string n = Stored("ivy").Name;
        EXPECT_TRUE(n.size() > 14 && n.compare(n.size() - 14, 14, f.Suffix) == 0) << n << " for " << f.Bits;
    }
    ASSERT_TRUE(Deliver("ivy", Plain, 0x3FF << 6));  // without bit 5 no flags are stored
    const std::string n = Stored("ivy").Name;
    EXPECT_NE(n[n.size() - 14], '-') << n;
}

TEST_F(UserDeliveryTest, HeaderEditsAndEnvelopeLineReachTheStoredCopy) {
    ASSERT_TRUE(Deliver("ivy", Plain, 0x2 | (1 << 2), "0X-Filter: seen\n1X-Custom:\n0Subject: Changed"));
    const TStored s = Stored("ivy");
    EXPECT_EQ(GetHeaderValue(s.Bytes, "X-Filter: "), "seen");
    EXPECT_EQ(GetHeaderValue(s.Bytes, "X-Priority: "), "1");
    EXPECT_EQ(GetHeaderValue(s.Bytes, "Subject: "), "Changed");
    EXPECT_EQ(s.Bytes.find("X-Custom"), std::string::npos);

    TUserSetting ivy = Account("ivy@example.com");
    ivy.XEnvelopeTo = 1;
    ASSERT_TRUE(Deliver("ivy", Plain, 0, {}, 0, &ivy));
    EXPECT_EQ(GetHeaderValue(Stored("ivy").Bytes, "X-Envelope-To: "), "<ivy@example.com>");
}

TEST_F(UserDeliveryTest, SpamGoesWhereTheAccountsPolicySays) {
    const struct {
        const char* Name;
        uint8_t Mode;  // the account's SpamFolder
        bool ByDefault;  // SpamFolderDefault
        bool Handling;  // SpamHandling
        bool Spam;  // the message is spam
        uint16_t Action;  // the recipient's spam action
        const char* Subject;
        const char* Folder;
        const char* StoredSubject;
    } cases[] = {
        {"ivy", sfmDefault, true, true, true, 0, "[Spam] hi", "~spam", "[Spam] hi"},
        {"ivy", sfmNoFolder, true, true, true, 0, "[Spam] hi", "inbox", "[Spam] hi"},
        {"ivy", sfmDefault, false, true, true, 0, "[Spam] hi", "inbox", "[Spam] hi"},
        {"ivy", sfmFolder, false, true, true, 0, "[Spam] hi", "~spam", "[Spam] hi"},
        {"ivy", sfmDefault, true, true, false, saSpam, "[Spam] hi", "~spam", "[Spam] hi"},
        {"ivy", sfmDefault, true, true, false, 0, "[Spam] hi", "inbox", "[Spam] hi"},
        {"ivy", sfmDefault, true, false, true, 0, "[Spam] hi", "inbox", "[Spam] hi"},
        {"pat", sfmDefault, true, true, true, 0, "[Spam] hi", "~spam", "[Spam] hi"},
        // Anti-spam off for the account: the tag comes off, the copy goes
        // to the inbox.
        {"nosp", sfmFolder, true, true, true, 0, "[Spam] hi", "inbox", "hi"},
        {"nosp", sfmFolder, true, true, true, 0, "[Spam]", "inbox", ""},
        {"nosp", sfmFolder, true, true, true, 0, "Re: [Spam] x", "inbox", "Re: [Spam] x"},
        {"nosp", sfmFolder, true, true, true, 0, "hi", "inbox", "hi"},
    };
    for (const auto& c : cases) {
        SharedSettings().SpamFolderDefault = c.ByDefault;
        SharedSettings().SpamHandling = c.Handling;
        TUserSetting account = Account(std::string(c.Name) + "@example.com");
        account.SpamFolder = c.Mode;
        const std::string text = std::string("Subject: ") + c.Subject + "\r\n\r\nbody\r\n";
        ASSERT_TRUE(Deliver(c.Name, text, 0, {}, c.Action, &account, c.Spam)) << c.Name << " " << c.Subject;
        const TStored s = Stored(c.Name);
        const std::string folder = std::string(c.Name) == "pat" && std::string(c.Folder) == "inbox" ? "." : c.Folder;
        EXPECT_EQ(s.Folder, folder) << c.Name << " mode " << int(c.Mode) << " " << c.Subject;
        EXPECT_EQ(GetHeaderValue(s.Bytes, "Subject: "), c.StoredSubject) << c.Name << " " << c.Subject;
    }
}

TEST_F(UserDeliveryTest, NullForwardOnlyAndETRNAccounts) {
    TUserSetting ivy = Account("ivy@example.com");
    ivy.NULL_ = 1;
    EXPECT_TRUE(Deliver("ivy", Plain, 0, {}, 0, &ivy));
    EXPECT_EQ(Stored("ivy").Count, 0u);

    // A forward-only account delivers by its forward: a queue that fails
    // keeps the message with the caller.
    SetDeliveryHandlersForTesting(&QueueRecorder());
    ivy = Account("ivy@example.com");
    ivy.Properties.RemoteAddress = 1;
    ivy.RemoteAddress = " far@away.net ";
    for (bool queueWorks : {true, false}) {
        Queued().clear();
        QueueWorks() = queueWorks;
        EXPECT_EQ(Deliver("ivy", Plain, 0, {}, 0, &ivy), queueWorks);
        EXPECT_EQ(Stored("ivy").Count, 0u);
        EXPECT_EQ(Queued(), "<far@away.net> from <s@far.net>;");
    }
    QueueWorks() = true;

    for (const char* name : {"pat", "ivy"}) {
        TUserSetting etrn = Account(std::string(name) + "@example.com");
        etrn.ETRN = 1;
        auto conn = Message(Stuffed(Plain), std::string("<") + name + "@example.com>");
        ASSERT_TRUE(DeliverToETRNAccount(*conn, etrn, std::string(name) + "@example.com"));
        const TStored s = Stored(name);
        EXPECT_EQ(s.Folder, ".");
        EXPECT_EQ(s.Bytes, "From: <s@far.net>\r\nTo: <" + std::string(name) + "@example.com>\r\n" + Stuffed(Plain));
        EXPECT_EQ(Get("msg.tmp"), Stuffed(Plain));
    }
}

// The forward-to address and the incoming copies follow a store (also of a
// NULL account, which stores nothing), with the no-reply sender; a forward
// that fails after the store is only logged. An ETRN account forwards to
// both of its targets unless the sender is null.
TEST_F(UserDeliveryTest, ForwardsAndCopiesFollowTheStore) {
    SetDeliveryHandlersForTesting(&QueueRecorder());
    const struct {
        bool Null;
        bool QueueWorks;
        size_t Stored;
    } cases[] = {{false, true, 1}, {true, true, 0}, {false, false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Null) + std::to_string(c.QueueWorks));
        Queued().clear();
        QueueWorks() = c.QueueWorks;
        TUserSetting ivy = Account("ivy@example.com");
        ivy.NULL_ = c.Null;
        ivy.ForwardTo = " far@away.net ";
        ivy.Copies.MailIn = "copy@away.net";
        EXPECT_TRUE(Deliver("ivy", Plain, 0, {}, 0, &ivy));
        EXPECT_EQ(Stored("ivy").Count, c.Stored);
        EXPECT_EQ(Queued(), "<far@away.net> from no-reply=13=s@example.com;"
                            "<copy@away.net> from no-reply=15=ivy@example.com;");
    }
    QueueWorks() = true;
    TUserSetting etrn = Account("pat@example.com");
    etrn.ETRN = 1;
    etrn.ForwardTo = "one@away.net";
    etrn.Properties.RemoteAddress = 1;
    etrn.RemoteAddress = "two@away.net";
    for (const char* from : {"<s@far.net>", "<>"}) {
        Queued().clear();
        auto conn = Message(Stuffed(Plain), "<pat@example.com>");
        conn->Public.From = from;
        ASSERT_TRUE(DeliverToETRNAccount(*conn, etrn, "pat@example.com"));
        EXPECT_EQ(Stored("pat").Count, 1u);
        EXPECT_EQ(Queued(), std::string(from) == "<>" ? ""
                                                      : "<one@away.net> from no-reply=13=s@example.com;"
                                                        "<two@away.net> from no-reply=13=s@example.com;");
    }
}

// An ETRN account's store comes before its forward: a store that fails
// (its file's or its folder's flush) sends nothing and leaves nothing, and
// the retry stores and forwards once.
TEST_F(UserDeliveryTest, AnETRNStoreThatFailsForwardsNothing) {
    SetDeliveryHandlersForTesting(&QueueRecorder());
    QueueWorks() = true;
    TUserSetting etrn = Account("pat@example.com");
    etrn.ETRN = 1;
    etrn.ForwardTo = "one@away.net";
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder flush" : "file flush");
        Queued().clear();
        auto conn = Message(Stuffed(Plain), "<pat@example.com>");
        static bool failFolder;
        failFolder = folder;
        SetFlushHookForTesting([](const char*, bool Folder) { return Folder == failFolder ? EIO : 0; });
        const bool failed = DeliverToETRNAccount(*conn, etrn, "pat@example.com");
        SetFlushHookForTesting(nullptr);
        EXPECT_FALSE(failed);
        EXPECT_EQ(Queued(), "");
        EXPECT_EQ(Stored("pat").Count, 0u);
        ASSERT_TRUE(DeliverToETRNAccount(*conn, etrn, "pat@example.com"));
        EXPECT_EQ(Queued(), "<one@away.net> from no-reply=13=s@example.com;");
        EXPECT_EQ(Stored("pat").Count, 1u);
    }
}

// Accounts whose incoming copies name each other in a ring: each account
// is reached once within the message's forwarding, whether the copies run
// through the content filters (on records of their own) or not.
TEST_F(UserDeliveryTest, CopiesBetweenAccountsThatNameEachOtherEndWhetherFilteredOrNot) {
    for (const bool filtered : {false, true}) {
        SCOPED_TRACE(filtered ? "filtered" : "plain");
        SharedSettings().CopyContentFilters = filtered;
        std::vector<TUserSetting> users;
        for (const auto& [name, copies] : std::vector<std::pair<std::string, std::string>>{
                 {"pat", "ivy@example.com"}, {"ivy", "mary@example.com"}, {"mary", "pat@example.com"}}) {
            TUserSetting u = User(name, atPOP3);
            u.Copies.MailIn = copies;
            u.CopiesFlags = 1;  // through the content filters
            users.push_back(u);
        }
        Put("example.com/users.cfg", testing::StoredRecords(users));
        FiniAccountCaches();
        auto conn = Message(Stuffed(Plain), "<pat@example.com>");
        ASSERT_TRUE(DeliverToUser(*conn, Account("pat@example.com"), "pat@example.com", 0));
        // pat holds the delivery and the copy that came round; the others one each.
        EXPECT_EQ(Stored("pat").Count, 2u);
        EXPECT_EQ(Stored("ivy").Count, 1u);
        EXPECT_EQ(Stored("mary").Count, 1u);
    }
}

// A copy list is expanded once: a message value it inserts (here the
// subject) is not expanded again, so a message cannot pick copy targets
// through variables of its own.
TEST_F(UserDeliveryTest, ValuesACopyListInsertsAreNotExpandedAgain) {
    SetDeliveryHandlersForTesting(&QueueRecorder());
    Queued().clear();
    QueueWorks() = true;
    TUserSetting ivy = Account("ivy@example.com");
    ivy.Copies.MailIn = "%%subject%%";
    EXPECT_TRUE(Deliver("ivy", "From: <s@example.com>\r\nSubject: %%from%%\r\n\r\nbody\r\n", 0, {}, 0, &ivy));
    EXPECT_EQ(Queued(), "");
    ivy.Copies.MailIn = "%%subject%%@away.net";
    EXPECT_TRUE(Deliver("ivy", "From: <s@example.com>\r\nSubject: copy\r\n\r\nbody\r\n", 0, {}, 0, &ivy));
    EXPECT_EQ(Queued(), "<copy@away.net> from no-reply=15=ivy@example.com;");
}

// A value a copy list inserts is one target at most: a subject holding a
// list separator adds no address.
TEST_F(UserDeliveryTest, AValueACopyListInsertsAddsNoTarget) {
    SetDeliveryHandlersForTesting(&QueueRecorder());
    QueueWorks() = true;
    TUserSetting ivy = Account("ivy@example.com");
    ivy.Copies.MailIn = "keep@away.net;%%subject%%";
    for (const char* subject : {"evil@bad.net;more@bad.net", "<evil@bad.net>;x"}) {
        SCOPED_TRACE(subject);
        Queued().clear();
        EXPECT_TRUE(Deliver("ivy", "From: <s@example.com>\r\nSubject: " + std::string(subject) + "\r\n\r\nbody\r\n", 0,
                            {}, 0, &ivy));
        const std::string queued = Queued();
        EXPECT_EQ(queued.rfind("<keep@away.net> from ", 0), 0u) << queued;
        EXPECT_EQ(std::count(queued.begin(), queued.end(), ';'), 2) << queued;
        EXPECT_EQ(queued.find("<evil@bad.net>"), std::string::npos) << queued;
        EXPECT_EQ(queued.find("<more@bad.net>"), std::string::npos) << queued;
    }
}

// A stored message is archived as received mail and counted for its
// recipient (one message, its size in bytes); a spam copy is not archived
// while spam is kept out of the archive.
TEST_F(UserDeliveryTest, DeliveredMessagesAreArchivedAndCounted) {
    TDomainConfig c;
    std::memset(&c, 0, sizeof c);
    c.DomainType = dtStandard;
    c.Administrator.AS_ = 1;
    c.Administrator.GW = 1;
    c.OtherAccess = 128;  // the archive service
    ScrambleConfigRecord(&c, sizeof c, 0);
    Put("example.com/domain.cfg", std::string(reinterpret_cast<const char*>(&c), sizeof c));
    FiniAccountCaches();
    SetArchivePath(InsideDir + "\\archive\\");
    MailSettings().ArchiveEnabled = 1;
    SharedSettings().AccountStatistics = 1;
    SharedSettings().ArchiveMode = 0;
    SharedSettings().ArchiveSkipSpam = 1;
    const struct {
        const char* Name;
        bool Spam;
        size_t Archived;  // copies below the account's received folder
    } cases[] = {{"ivy", false, 1}, {"pat", false, 1}, {"ivy", true, 0}};
    for (const auto& k : cases) {
        std::filesystem::remove_all(P("archive"));
        std::filesystem::remove(P(std::string("mail/example.com/") + k.Name + "/userstat.dat"));
        auto conn = Message(Stuffed(Plain), std::string("<") + k.Name + "@example.com>");
        conn->Public.Size = static_cast<int32_t>(Stuffed(Plain).size());
        if (k.Spam) SetMessageIsSpam(*conn, true);
        const TUserSetting account = Account(std::string(k.Name) + "@example.com");
        ASSERT_TRUE(HandleLocalMail(*conn, account, std::string("<") + k.Name + "@example.com>", 0)) << k.Name;
        const TStored stored = Stored(k.Name);
        EXPECT_EQ(stored.Count, 1u) << k.Name;

        std::vector<std::string> copies;
        const std::filesystem::path received = P(std::string("archive/example.com/") + k.Name + "/Inbox");
        if (std::filesystem::exists(received))
            for (const auto& f : std::filesystem::recursive_directory_iterator(received))
                if (f.is_regular_file()) copies.push_back(Get(f.path().lexically_relative(Dir).string()));
        EXPECT_EQ(copies.size(), k.Archived) << k.Name << (k.Spam ? " spam" : "");
        if (k.Archived && copies.size() == 1) {
            EXPECT_EQ(copies[0], stored.Bytes) << k.Name;  // the stored file as it stands
        }
        // Nothing went to the sent side.
        EXPECT_FALSE(std::filesystem::exists(P(std::string("archive/example.com/") + k.Name + "/Sent"))) << k.Name;

        const std::string stat = Get(std::string("mail/example.com/") + k.Name + "/userstat.dat");
        ASSERT_EQ(stat.size(), 32u) << k.Name;
        int32_t counters[6];
        std::memcpy(counters, stat.data() + 8, sizeof counters);
        const int32_t expected[6] = {1, 0, 0, conn->Public.Size, 0, 0};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(counters[i], expected[i]) << k.Name << " counter " << i;
    }
    SetArchivePath("");
}

class SMIMEDeliveryTest : public UserDeliveryTest {
protected:
    void SetUp() override {
        UserDeliveryTest::SetUp();
        const std::string d = Dir + "/keys";
        std::filesystem::create_directories(d + "/ca");
        Put("keys/ca/ca.cnf",
            "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\ndefault_md=sha256\n"
            "policy=p\n[p]\ncommonName=supplied\n");
        Put("keys/ca/index.txt", "");
        Put("keys/ca/serial", "01\n");
        // A fresh key with a certificate valid now, and an expired one.
        const std::string failure =
            Shell("cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
                  "-days 2 -subj /CN=ivy && cd ca && openssl req -new -key ../key.pem -subj /CN=ivy -out r.csr && "
                  "openssl ca -batch -config ca.cnf -selfsign -keyfile ../key.pem -in r.csr -out ../expired.pem "
                  "-startdate 20200101000000Z -enddate 20200201000000Z");
        ASSERT_EQ(failure, "");
    }
    // The message openssl decrypts from Bytes with the test key; empty
    // when it cannot.
    std::string Decrypted(const std::string& Bytes) {
        Put("keys/in.p7m", Bytes);
        const std::string failure = Shell("openssl cms -decrypt -in '" + Dir + "/keys/in.p7m' -inkey '" + Dir +
                                          "/keys/key.pem' -out '" + Dir + "/keys/out.eml'");
        EXPECT_EQ(failure, "");
        return failure.empty() ? Get("keys/out.eml") : std::string();
    }
};

TEST_F(SMIMEDeliveryTest, EncryptedCopiesOpenWithTheKeyAndKeepTheirClearLines) {
    for (const char* cert : {"cert.pem", "expired.pem"}) {
        for (const char* name : {"pat", "ivy"}) {
            Put(std::string("mail/example.com/") + name + "/cert.pem", Get(std::string("keys/") + cert));
            ASSERT_TRUE(Deliver(name, Plain, 0x1 | 0x2 | (3 << 2)));
            const TStored s = Stored(name);
            const std::string header = s.Bytes.substr(0, s.Bytes.find("\r\n\r\n") + 2);
            EXPECT_EQ(header.rfind("From: <s@far.net>\r\nTo: <ivy@example.com>\r\nSubject: Plans\r\n"
                                   "Message-Id: <1@far.net>\r\nX-Custom: kept\r\n  folded\r\nX-Priority: 3\r\n",
                                   0),
                      0u)
                << name << " " << cert << "\n"
                << header;
            EXPECT_EQ(header.find("Received"), std::string::npos);
            EXPECT_EQ(header.find("second"), std::string::npos);
            EXPECT_NE(header.find("pkcs7-mime"), std::string::npos);
            EXPECT_EQ(s.Bytes.find("Body"), std::string::npos);
            const std::string message = Decrypted(s.Bytes);
            EXPECT_NE(message.find("Subject: Plans\r\n"), std::string::npos) << name;
            EXPECT_NE(message.find("X-Priority: 3\r\n"), std::string::npos) << name;
            EXPECT_NE(message.find("\r\n\r\nBody\r\n.\r\n..two\r\n"), std::string::npos) << name << "\n" << message;
            Put("peer.eml", s.Bytes);
            const auto fields = testing::ReadWithPython(P("peer.eml"));
            EXPECT_EQ(testing::Field(fields, "ERROR"), "<none>");
            EXPECT_EQ(testing::Field(fields, "SUBJECT"), "Plans");
        }
    }
}

// A record read before a rename that moved the mailbox: the certificate is
// the one of the folder the message is stored in, not of the folder the
// record names, which is gone.
TEST_F(SMIMEDeliveryTest, ARecordReadBeforeARenameEncryptsWithTheMovedFolderCertificate) {
    Put("mail/example.com/ivy/cert.pem", Get("keys/cert.pem"));
    const TUserSetting before = Account("ivy@example.com");
    TUserSetting renamed = before;
    renamed.Alias = "ivo;ivy";
    int32_t index = FindAccountIndex("example.com", "ivy");
    ASSERT_TRUE(SaveAccount("example.com", renamed, index, "test", false, false));
    ASSERT_TRUE(std::filesystem::exists(P("mail/example.com/ivo/cert.pem")));

    ASSERT_TRUE(Deliver("ivy", Plain, 0x1, {}, 0, &before));
    const TStored s = Stored("ivo");
    EXPECT_EQ(s.Folder, "inbox");
    EXPECT_NE(s.Bytes.find("pkcs7-mime"), std::string::npos);
    EXPECT_EQ(s.Bytes.find("Body"), std::string::npos);
    EXPECT_NE(Decrypted(s.Bytes).find("\r\n\r\nBody\r\n"), std::string::npos);
}

// A certificate that cannot be used leaves the message in clear, whole.
TEST_F(SMIMEDeliveryTest, AnUnusableCertificateStoresTheMessageInClear) {
    const struct {
        const char* Name;
        const char* Content;  // nullptr: no certificate file
    } cases[] = {
        {"missing", nullptr},
        {"not PEM", "this is no certificate\r\n"},
        {"empty", ""},
        {"a key", "key.pem"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(P("mail/example.com/ivy/cert.pem"));
        if (c.Content)
            Put("mail/example.com/ivy/cert.pem",
                std::string(c.Content) == "key.pem" ? Get("keys/key.pem") : std::string(c.Content));
        ASSERT_TRUE(Deliver("ivy", Plain, 0x1)) << c.Name;
        EXPECT_EQ(Stored("ivy").Bytes, Plain) << c.Name;
    }
}

} // namespace
} // namespace corvane
