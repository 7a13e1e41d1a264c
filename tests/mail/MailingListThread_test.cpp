// Mailing lists end to end through the delivery run: members and their
// rights, copies of at most 100 recipients, the rewriting of the message
// for the list, personalisation, the rate window, removals applied one
// distribution later, database lists through the test plug-in, and the
// journal with its resume. The delivery handlers of local users and of the
// outgoing queue are replaced by recording ones, which keep every copy they
// are handed.
#include "mail/MailingListThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "GMimeMessagePeer.h"
#include "MailDeliveryTestSupport.h"
#include "PythonMessagePeer.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountRecord.h"
#include "accounts/DirectoryCache.h"
#include "accounts/DomainConfig.h"
#include "lib/AnsiStrings.h"
#include "lib/MailAddresses.h"
#include "lib/FileUnit.h"
#include "lib/URLCoding.h"
#include "mail/DeliveryHandlers.h"
#include "mail/RemoteForwarding.h"
#include "mail/SMTPConnection.h"
#include "mail/UserStatistics.h"
#include "platform/FileOpenHook.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Ticks.h"
#include "runtime/AccountHooks.h"
#include "runtime/DBPlugin.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "support/QueueWorker.h"
#include "support/RecordingService.h"
#include "support/TestChild.h"
#include "support/Waiting.h"

namespace corvane {
namespace {

// One copy handed to a handler: its recipients (";"-list) and its text.
struct TCopy {
    std::string Recipients;
    std::string Text;
};

struct TCopies {
    std::mutex Lock;
    std::vector<TCopy> Copies;
    int32_t Calls = 0;
    std::set<int32_t> FailCalls;  // queue hand-overs (0-based) that fail
    std::set<int32_t> RaiseCalls;  // queue hand-overs (0-based) that raise
    void (*OnCall)(int32_t Call) = nullptr;  // at each hand-over, before it is taken
};
TCopies* Seen = nullptr;

std::string ReadOs(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool RecordCopy(TSMTPConnection& Conn, std::string_view Recipients) {
    std::lock_guard<std::mutex> g(Seen->Lock);
    const int32_t call = Seen->Calls++;
    if (Seen->OnCall) Seen->OnCall(call);
    if (Seen->FailCalls.count(call)) return false;
    if (Seen->RaiseCalls.count(call)) throw std::runtime_error("queue step raised");
    Seen->Copies.push_back({std::string(Recipients), ReadOs(ToOsPath(Conn.FileName.View()))});
    return true;
}

TDeliveryHandlers MakeRecording() {
    TDeliveryHandlers h = DefaultDeliveryHandlers();
    h.DeliverToUser = [](TSMTPConnection& c, const TUserSetting&, std::string_view a, uint16_t) {
        return RecordCopy(c, "<" + ExtractEmailAddress(a) + ">;");
    };
    h.HandleForwards = [](TSMTPConnection& c, std::string_view list, std::string_view, bool, bool, bool) {
        return RecordCopy(c, list);
    };
    return h;
}
const TDeliveryHandlers Recording = MakeRecording();

std::vector<std::string> Items(std::string_view List) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start < List.size()) {
        size_t end = List.find(';', start);
        if (end == std::string_view::npos) end = List.size();
        const std::string item = ExtractEmailAddress(List.substr(start, end - start));
        if (!item.empty()) items.push_back(item);
        start = end + 1;
    }
    return items;
}

std::string Members(int32_t From, int32_t To, const std::string& Domain = "far.net") {
    std::string text;
    for (int32_t i = From; i < To; ++i) text += "m" + std::to_string(1000 + i) + "@" + Domain + "\r\n";
    return text;
}

constexpr const char* Post =
    "From: Sam Sender <s@far.net>\r\nTo: List <list@example.com>, Other <o@far.net>\r\n"
    "Subject: Hello\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-Id: <p1@far.net>\r\n\r\nbody text\r\n";

class MailingListTest : public testing::MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        Seen = &Copies;
        SetDeliveryHandlersForTesting(&Recording);
        SavedQueue = GetMailQueuePath();
        SetMailQueuePath(InsideDir + "\\queue\\");
        MailSettings().MailRoot = InsideDir + "\\mail\\";
        List = testing::MakeRecord(aaMailingList, "list");
        List.MailingListFile = InsideDir + "\\members.txt";
        List.SendToSender = 1;
        List.OwnerAddress = "owner@far.net";
        Put("example.com/users.cfg", testing::StoredRecords({testing::MakeUser("ann"), List}));
    }
    // A run of the list on "m.eml" to "members.txt" from s@far.net.
    TListThreadArgs RunArgs() {
        TListThreadArgs args;
        args.FileName = I("m.eml");
        args.From = "<s@far.net>";
        args.ListFile = I("members.txt");
        args.DomainStr = "example.com";
        args.User = &List;
        return args;
    }
    void TearDown() override {
        WaitForListThreads();
        SetListClockForTesting(nullptr, nullptr);
        SetMailQueuePath(SavedQueue);
        Seen = nullptr;
        MailDeliveryTest::TearDown();
    }

    // Distributes Message to the list with MemberText as its member file
    // and waits for the list thread.
    void Distribute(const std::string& MemberText, const std::string& Message = Post, bool Spam = false) {
        Put("members.txt", MemberText);
        Put("post.eml", Message);
        TSMTPConnection c;
        c.FileName = I("post.eml");
        c.Public.From = "<s@far.net>";
        c.Public.MsgID = "incoming1";
        c.Recipient = "<list@example.com>;";
        c.Public.Recipients = 1;
        if (Spam) SetRecipientIsSpam(c, 0, true);
        SendToMailingList(c, List, "example.com");
        WaitForListThreads();
    }

    // Every recipient of every copy, in the order handed over.
    std::vector<std::string> Served() {
        std::vector<std::string> all;
        for (const TCopy& c : Copies.Copies)
            for (const std::string& a : Items(c.Recipients)) all.push_back(a);
        return all;
    }
    std::vector<std::string> QueueFolderFiles() {
        std::vector<std::string> names;
        const std::filesystem::path dir = P("queue/_mailinglists");
        if (!std::filesystem::exists(dir)) return names;
        for (const auto& f : std::filesystem::directory_iterator(dir)) names.push_back(f.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TCopies Copies;
    TUserSetting List;
    std::string SavedQueue;
};

TEST_F(MailingListTest, MemberRightsDecideWhoReceivesEveryMessage) {
    const struct {
        const char* Line;
        int32_t DefaultRights;
        bool Receives;
    } cases[] = {
        {"a@far.net;0", 0, true},   // 0 with a default of 0 is 3
        {"a@far.net;", 0, true},
        {"a@far.net", 0, true},
        {"a@far.net;1", 0, true},   // receives, may not post
        {"a@far.net;5", 0, false},  // the digest only
        {"a@far.net;4", 0, false},
        {"a@far.net;2", 0, false},  // may post, receives nothing
        {"a@far.net;x", 2, false},  // not a number: the default
        {"a@far.net;", 4, false},
        {"a@far.net;3", 4, true},
    };
    for (const auto& c : cases) {
        Copies.Copies.clear();
        List.DefaultRights = static_cast<uint8_t>(c.DefaultRights);
        Distribute(std::string(c.Line) + "\r\n");
        EXPECT_EQ(Served().size(), c.Receives ? 1u : 0u) << c.Line << " default " << c.DefaultRights;
    }
}

TEST_F(MailingListTest, CopiesCarryAtMostOneHundredRecipientsAndEveryMemberOnce) {
    Distribute(Members(0, 250));
    ASSERT_EQ(Copies.Copies.size(), 3u);
    EXPECT_EQ(Items(Copies.Copies[0].Recipients).size(), 100u);
    EXPECT_EQ(Items(Copies.Copies[1].Recipients).size(), 100u);
    EXPECT_EQ(Items(Copies.Copies[2].Recipients).size(), 50u);
    std::vector<std::string> served = Served();
    std::sort(served.begin(), served.end());
    EXPECT_EQ(std::unique(served.begin(), served.end()), served.end());
    EXPECT_EQ(served.size(), 250u);
    EXPECT_TRUE(QueueFolderFiles().empty()) << "the journal and its copy go once everyone is served";
    for (const std::string& f : TempFiles()) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

TEST_F(MailingListTest, EveryCopyCountsItsRecipientsOnceInTheStatistics) {
    // Each copy's delivery run writes its counts when it ends: the list's
    // sent counts over three copies, and the local member's received count.
    SharedSettings().AccountStatistics = 1;
    TUserSetting member = testing::MakeUser("ann");
    member.MailBoxPath = "example.com\\ann";
    member.TrueDomainIndex = 1;
    Put("example.com/users.cfg", testing::StoredRecords({member, List}));
    Distribute(Members(0, 250) + "ann@example.com\r\n");
    ASSERT_EQ(Served().size(), 251u);
    // Summed over the records of the run (a day may turn during it).
    const auto sums = [&](const std::string& Account) {
        const std::string data = Get("mail/example.com/" + Account + "/userstat.dat");
        EXPECT_EQ(data.size() % sizeof(TUserStatisticsDelta), 0u) << Account;
        std::vector<int64_t> total(6);
        for (size_t at = 0; at + sizeof(TUserStatisticsDelta) <= data.size(); at += sizeof(TUserStatisticsDelta)) {
            TUserStatisticsDelta r;
            std::memcpy(&r, data.data() + at, sizeof r);
            for (int i = 0; i < 6; ++i) total[i] += r.Counters[i];
        }
        return total;
    };
    const std::vector<int64_t> list = sums("list"), ann = sums("ann");
    EXPECT_EQ(ann[0], 1) << "received once";
    ASSERT_GT(ann[3], 0) << "the copy's size";
    EXPECT_EQ(list[1], 251) << "every member sent to, once";
    EXPECT_EQ(list[4], 251 * ann[3]) << "the copy's size for each";
    EXPECT_EQ(list[0] + list[2] + list[3] + list[5], 0);
}

TEST_F(MailingListTest, TheStatisticsOfManyCopiesAreAllWrittenAndOnlyOnce) {
    // The counts of a run's copies are written in groups: every copy of a
    // run longer than one group counts exactly once.
    SharedSettings().AccountStatistics = 1;
    const struct {
        int32_t Members;
        bool SeparateTo;  // one copy per member
        size_t Copies;
    } cases[] = {
        {15, true, 15}, {16, true, 16}, {17, true, 17}, {40, true, 40}, {1650, false, 17},
    };
    for (const auto& c : cases) {
        Copies.Copies.clear();
        std::filesystem::remove(P("mail/example.com/list/userstat.dat"));
        List.SeparateTo = c.SeparateTo;
        Distribute(Members(0, c.Members));
        ASSERT_EQ(Copies.Copies.size(), c.Copies) << c.Members;
        const std::string data = Get("mail/example.com/list/userstat.dat");
        ASSERT_EQ(data.size() % sizeof(TUserStatisticsDelta), 0u) << c.Members;
        std::vector<int64_t> total(6);
        for (size_t at = 0; at + sizeof(TUserStatisticsDelta) <= data.size(); at += sizeof(TUserStatisticsDelta)) {
            TUserStatisticsDelta r;
            std::memcpy(&r, data.data() + at, sizeof r);
            for (int i = 0; i < 6; ++i) total[i] += r.Counters[i];
        }
        EXPECT_EQ(total[1], c.Members) << c.Members << " members: each sent to once";
        EXPECT_EQ(total[0] + total[2] + total[3], 0) << c.Members;
    }
}

TEST_F(MailingListTest, MembersAreLeftOutBySenderAndLimitAndTheLastOneStillSendsTheCopy) {
    // The sender is the last member in list order and is left out: the
    // pending copy is handed over all the same.
    List.SendToSender = 0;
    Distribute("a@far.net\r\nb@far.net\r\ns@far.net\r\n");
    EXPECT_EQ(Served(), (std::vector<std::string>{"a@far.net", "b@far.net"}));

    Copies.Copies.clear();
    List.SendToSender = 1;
    List.MaxMembers = 2;
    Distribute("e@far.net\r\nd@far.net\r\nc@far.net\r\nb@far.net\r\na@far.net\r\n");
    std::vector<std::string> members, notices;
    for (const TCopy& c : Copies.Copies) {
        if (c.Text.find("exceeds the max number of members (2)") != std::string::npos) notices.push_back(c.Recipients);
        else for (const std::string& a : Items(c.Recipients)) members.push_back(a);
    }
    EXPECT_EQ(members, (std::vector<std::string>{"a@far.net", "b@far.net"})) << "the first two in list order";
    EXPECT_EQ(notices, (std::vector<std::string>{"<owner@far.net>;"}));
}

TEST_F(MailingListTest, DuplicateMembersMergeIntoTheLineWithFields) {
    List.Personalized = 1;
    SharedSettings().DuplicateListMembers = 1;
    Distribute("a@far.net\r\nA <a@far.net>;;name=Alice\r\n",
               "From: s@far.net\r\nSubject: Hi {{name}}\r\n\r\nDear {{ name }},\r\n");
    ASSERT_EQ(Copies.Copies.size(), 1u);
    EXPECT_NE(Copies.Copies[0].Text.find("Subject: Hi Alice\r\n"), std::string::npos) << Copies.Copies[0].Text;
    EXPECT_NE(Copies.Copies[0].Text.find("Dear {{ name }},"), std::string::npos)
        << "found under its trimmed name, but only the exact placeholder is replaced";
}

TEST_F(MailingListTest, PersonalisedCopiesCarryEachMembersFields) {
    List.Personalized = 1;
    Distribute("a@far.net;;first=J%C3%BCrgen+M&city=Bern\r\nb@far.net;;FIRST=Bo\r\nc@far.net\r\n",
               "From: s@far.net\r\nTo: list@example.com\r\nSubject: Hi {{first}}\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\n{{first}} from {{city}} {{first}}\r\n"
               "open {{ only\r\n");
    ASSERT_EQ(Copies.Copies.size(), 3u) << "one copy per member";
    std::map<std::string, std::string> bodies;
    for (const TCopy& c : Copies.Copies) {
        Put("copy.eml", c.Text);
        const auto py = testing::ReadWithPython(P("copy.eml"));
        ASSERT_EQ(testing::Field(py, "DEFECTS"), "") << c.Text;
        bodies[Items(c.Recipients).at(0)] = testing::Field(py, "SUBJECT") + "|" + testing::Field(py, "BODY");
    }
    EXPECT_EQ(bodies["a@far.net"], "Hi J\xC3\xBCrgen M|J\xC3\xBCrgen M from Bern J\xC3\xBCrgen M\nopen {{ only\n");
    EXPECT_EQ(bodies["b@far.net"], "Hi Bo|Bo from  Bo\nopen {{ only\n") << "field names match in any case";
    EXPECT_EQ(bodies["c@far.net"], "Hi | from  \nopen {{ only\n");
}

// A post full of placeholders is personalised in one pass over each line:
// looking for every name in the whole line again would hold the list for
// hours per member.
TEST_F(MailingListTest, APostFullOfPlaceholdersIsPersonalisedInOnePass) {
    List.Personalized = 1;
    std::string line;
    for (int32_t i = 0; i < 60000; ++i) line += "{{n" + std::to_string(i) + "}}";
    line += "{{n7}}{{{n7}}{{n7";
    Distribute("a@far.net;;n7=A\r\nb@far.net;;n59999=B\r\n",
               "From: s@far.net\r\nSubject: x\r\n\r\n" + line + "\r\n");
    ASSERT_EQ(Copies.Copies.size(), 2u);
    std::map<std::string, std::string> bodies;
    for (const TCopy& c : Copies.Copies) {
        const size_t body = c.Text.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        bodies[Items(c.Recipients).at(0)] = c.Text.substr(body + 4);
    }
    EXPECT_EQ(bodies["a@far.net"], "AA{A{{n7\r\n");
    EXPECT_EQ(bodies["b@far.net"], "B{{{n7\r\n");
}

// A post is the sender's text: system variables it holds are placed in
// the restricted way, so nothing of the server reaches the members.
TEST_F(MailingListTest, VariablesOfAPostCannotReadFilesOrRunCommands) {
    Put("secret.txt", "TOP-SECRET\r\n");
    const std::string post = "From: s@far.net\r\nSubject: x\r\n\r\nA %%include " + I("secret.txt") +
                             "%% B\r\nC %%exec /bin/touch " + P("ran") + "%% D\r\n{{%%include " + I("secret.txt") +
                             "%%}}\r\n{{%%exec /bin/touch " + P("ran") + "%%}}\r\n";
    const struct {
        bool ListSubject, Personalized;
    } cases[] = {{true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        Copies.Copies.clear();
        List.ListSubject = c.ListSubject;
        List.Personalized = c.Personalized;
        Distribute("a@far.net\r\n", post);
        ASSERT_EQ(Copies.Copies.size(), 1u);
        EXPECT_EQ(Copies.Copies[0].Text.find("TOP-SECRET"), std::string::npos) << Copies.Copies[0].Text;
        EXPECT_FALSE(std::filesystem::exists(P("ran"))) << Copies.Copies[0].Text;
    }
}

// The extra header lines of a list's settings are the list owner's text:
// they run no program, read no file and tell no install path.
TEST_F(MailingListTest, ExtraHeadersOfTheListRunNothingAndReadNothing) {
    Put("secret.txt", "TOP-SECRET\r\n");
    // One directive a case: the field is short, and a long temporary folder
    // would cut a line that held them all.
    const std::string lines[] = {
        "X-Run: %%exec /usr/bin/touch " + P("ran") + "%%",
        "X-Run: %%include " + I("secret.txt") + "%%",
        "X-Run: %%installpath%% %%sender%%",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        Copies.Copies.clear();
        List.AddToSubject = "[L]|" + line;
        ASSERT_EQ(List.AddToSubject.Str(), "[L]|" + line) << "the field cannot hold the case";
        Distribute("a@far.net\r\n", "From: s@far.net\r\nTo: list@example.com\r\nSubject: Hello\r\n\r\nbody\r\n");
        ASSERT_EQ(Copies.Copies.size(), 1u);
        const std::string& text = Copies.Copies[0].Text;
        EXPECT_FALSE(std::filesystem::exists(P("ran")));
        EXPECT_EQ(text.find("TOP-SECRET"), std::string::npos) << text;
        // The directive stays as the owner wrote it, before the values of the post.
        EXPECT_NE(text.find(line.substr(0, line.find(" %%sender%%"))), std::string::npos) << text;
    }
}

TEST_F(MailingListTest, SubjectPrefixAndExtraHeaders) {
    const struct {
        const char* AddToSubject;
        const char* SubjectLine;  // empty: the message has none
        const char* Subject;      // as Python reads it
        const char* Header;       // an extra header as "Name: value", or empty
    } cases[] = {
        {"[L]", "Subject: Hello", "[L] Hello", ""},
        {"[l]", "Subject: [L] Hello", "[L] Hello", ""},  // any case: left alone
        {"[L]", "", "[L]", ""},
        {"[L]|X-List: yes", "Subject: Hello", "[L] Hello", "X-List: yes"},
        {"[L]|X-List   spaced   out", "Subject: Hello", "[L] Hello", "X-List: spaced out"},
        {"[A|B]\xFFX-List: yes", "Subject: Hello", "[A|B] Hello", "X-List: yes"},
        {"[L]", "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=", "[L] Gr\xC3\xBC\xC3\x9F" "e", ""},
        {"[\xC3\x9C]", "Subject: Hello", "[\xC3\x9C] Hello", ""},
        {"[L]", "Subject: $$msg-id:$$msg-id:$$msg-id:", "[L] $$msg-id:$$msg-id:$$msg-id:", ""},
    };
    for (const auto& c : cases) {
        Copies.Copies.clear();
        List.AddToSubject = c.AddToSubject;
        std::string message = "From: s@far.net\r\nTo: list@example.com\r\n";
        if (*c.SubjectLine) message += std::string(c.SubjectLine) + "\r\n";
        Distribute("a@far.net\r\n", message + "\r\nbody\r\n");
        ASSERT_EQ(Copies.Copies.size(), 1u) << c.AddToSubject;
        Put("copy.eml", Copies.Copies[0].Text);
        const auto py = testing::ReadWithPython(P("copy.eml"));
        EXPECT_EQ(testing::Field(py, "DEFECTS"), "") << Copies.Copies[0].Text;
        EXPECT_EQ(testing::Field(py, "SUBJECT"), c.Subject) << c.AddToSubject;
        const testing::TGMimeReading g = testing::ReadWithGMime(P("copy.eml"));
        EXPECT_TRUE(g.Parsed);
        EXPECT_EQ(g.Subject, c.Subject) << c.AddToSubject;
        if (*c.Header) {
            EXPECT_NE(Copies.Copies[0].Text.find(std::string(c.Header) + "\r\n"), std::string::npos)
                << Copies.Copies[0].Text;
        }
    }
}

// Line breaks from a post (encoded words) or a member's line and fields never
// become header lines of the copies nor lines of the digest files.
TEST_F(MailingListTest, LineBreaksFromAPostOrAMemberAddNoHeaderLine) {
    const struct {
        const char* AddToSubject;
        const char* Subject;
        const char* Member;  // a member's fields may carry the break too
    } cases[] = {
        {"[L]", "=?us-ascii?Q?Hi=0D=0AX-Injected:_1?=", "a@far.net"},
        {"[L]", "=?us-ascii?Q?Hi=0AX-Injected:_1?=", "a@far.net"},
        {"[L]", "=?us-ascii?Q?Hi=0D=0A=0D=0AX-Injected:_1?=", "a@far.net"},
        {"[L]", "=?utf-8?B?SGkNClgtSW5qZWN0ZWQ6IDE=?=", "a@far.net"},
        {"[L]", "=?utf-8?B?SGkKWC1JbmplY3RlZDogMQ==?=", "a@far.net"},
        {"", "Hi {{name}}", "a@far.net;;name=Bob%0D%0AX-Injected:%201"},
        {"", "Hi {{name}}", "a@far.net;;name=Bob%0D%0A%0D%0AX-Injected:%201"},
        {"", "Hi", "Bob\rX-Injected: 1 <a@far.net>"},  // its To line with SeparateTo
    };
    for (const auto& c : cases) {
        Copies.Copies.clear();
        List.AddToSubject = c.AddToSubject;
        List.DigestConfirmed = 1;
        List.Personalized = 1;
        List.SeparateTo = 1;
        Distribute(std::string(c.Member) + "\r\n", std::string("From: s@far.net\r\nTo: list@example.com\r\nSubject: ") +
                                                      c.Subject + "\r\n\r\nbody\r\n");
        ASSERT_EQ(Copies.Copies.size(), 1u) << c.Subject;
        const std::string& text = Copies.Copies[0].Text;
        EXPECT_EQ(text.find("\nX-Injected"), std::string::npos) << text;
        EXPECT_EQ(text.find("\rX-Injected"), std::string::npos) << text;
        EXPECT_NE(text.find("\r\n\r\nbody\r\n"), std::string::npos) << text;
    }
    for (const auto& f : std::filesystem::directory_iterator(P("mail/example.com/list"))) {
        const std::string text = ReadOs(f.path().string());
        EXPECT_EQ(text.find("\nX-Injected"), std::string::npos) << f.path() << text;
        EXPECT_EQ(text.find("\rX-Injected"), std::string::npos) << f.path() << text;
    }
}

// The list's extra header lines may place values of the post; a value
// that reads like a variable is placed as text, never run or expanded.
TEST_F(MailingListTest, ExtraHeaderLinesPlaceValuesOfThePostAsText) {
    Put("secret.txt", "TOP-SECRET\r\n");
    List.AddToSubject = "[L]|X-Original: %%subject%%";
    const std::string subjects[] = {"%%exec /bin/touch " + P("ran") + "%%", "%%include " + I("secret.txt") + "%%"};
    for (const std::string& subject : subjects) {
        Copies.Copies.clear();
        Distribute("a@far.net\r\n", "From: s@far.net\r\nSubject: " + subject + "\r\n\r\nbody\r\n");
        ASSERT_EQ(Copies.Copies.size(), 1u);
        const std::string& text = Copies.Copies[0].Text;
        EXPECT_NE(text.find("X-Original: [L] " + subject + "\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("TOP-SECRET"), std::string::npos) << text;
        EXPECT_FALSE(std::filesystem::exists(P("ran"))) << text;
    }
}

TEST_F(MailingListTest, SenderAndFixedHeaders) {
    const struct {
        uint8_t SetSender, SetValue, ValueMode;
        const char* HeaderValue;
        const char* From;     // the From address as Python reads it
        const char* ReplyTo;  // the whole Reply-To line, or empty for none
    } cases[] = {
        {mhsOn, mhsOff, mhvFrom, "", "s@far.net", "Reply-To: Sam Sender <s@far.net>"},
        {mhsOn, mhsOff, mhvReplyTo, "", "s@far.net", ""},
        {mhsBoth, mhsOff, mhvFrom, "", "s@far.net", "Reply-To: Sam Sender <s@far.net>"},
        {mhsOff, mhsOn, mhvFrom, "List <list@example.com>|x", "list@example.com", ""},
        {mhsOff, mhsOn, mhvReplyTo, "List <list@example.com>", "s@far.net", "Reply-To: List <list@example.com>"},
        {mhsOff, mhsBoth, mhvFrom, "List <list@example.com>|Help <help@example.com>", "list@example.com",
         "Reply-To: Help <help@example.com>"},
    };
    for (const auto& c : cases) {
        Copies.Copies.clear();
        List.SetSender = c.SetSender;
        List.SetValue = c.SetValue;
        List.ValueMode = c.ValueMode;
        List.HeaderValue = c.HeaderValue;
        Distribute("a@far.net\r\n");
        ASSERT_EQ(Copies.Copies.size(), 1u);
        const std::string& text = Copies.Copies[0].Text;
        Put("copy.eml", text);
        const auto py = testing::ReadWithPython(P("copy.eml"));
        EXPECT_EQ(testing::Field(py, "DEFECTS"), "") << text;
        EXPECT_EQ(testing::Field(py, "FROM_0_ADDRESS"), c.From) << text;
        if (*c.ReplyTo) EXPECT_NE(text.find(std::string(c.ReplyTo) + "\r\n"), std::string::npos) << text;
        else EXPECT_EQ(text.find("Reply-To:"), std::string::npos) << text;
    }
}

TEST_F(MailingListTest, SeparateToNamesEachMemberAndEditSentDateRenewsTheDate) {
    List.SeparateTo = 1;
    List.EditSentDate = 1;
    Distribute("Ann <a@far.net>\r\n\"J\xC3\xBCrg\" <j@far.net>\r\nb@far.net\r\n");
    ASSERT_EQ(Copies.Copies.size(), 3u) << "one copy per member";
    for (const TCopy& c : Copies.Copies) {
        const std::string member = Items(c.Recipients).at(0);
        Put("copy.eml", c.Text);
        const auto py = testing::ReadWithPython(P("copy.eml"));
        EXPECT_EQ(testing::Field(py, "DEFECTS"), "") << c.Text;
        EXPECT_EQ(testing::Field(py, "TO_COUNT"), "2") << c.Text;
        EXPECT_EQ(testing::Field(py, "TO_0_ADDRESS"), member) << c.Text;
        EXPECT_EQ(testing::Field(py, "TO_1_ADDRESS"), "o@far.net") << "the list itself is taken out";
        EXPECT_NE(testing::Field(py, "DATE_TIME"), "1797242400") << "a new Date";
        const testing::TGMimeReading g = testing::ReadWithGMime(P("copy.eml"));
        ASSERT_EQ(g.To.size(), 2u) << c.Text;
        EXPECT_EQ(g.To[0].second, member);
        if (member == "j@far.net") {
            EXPECT_EQ(testing::Field(py, "TO_0_NAME"), "J\xC3\xBCrg");
        }
    }
}

TEST_F(MailingListTest, TheRateWindowHoldsAfterEachBatchOfRemoteRecipients) {
    static double clock = 46000.0;
    static int32_t sleeps = 0;
    clock = 46000.0;
    sleeps = 0;
    SetListClockForTesting([] { return clock; },
                           [](uint32_t ms) {
                               ++sleeps;
                               clock += ms / 86400000.0;
                           });
    SharedSettings().DeliveryTrace = 1;
    List.ListBatch = 10;
    Distribute(Members(0, 25) + "ann@example.com\r\n");
    std::vector<size_t> sizes;
    for (const TCopy& c : Copies.Copies) sizes.push_back(Items(c.Recipients).size());
    // The local member sorts first and rides with the first ten remote
    // ones (the run hands it to the local delivery, the others to the
    // queue): it does not count towards the window.
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 10, 10, 5}));
    size_t waits = 0;
    for (const std::string& l : LogLines("queue"))
        if (l.find("Waiting due limit on msg per second Begin") != std::string::npos) ++waits;
    EXPECT_EQ(waits, 2u);
    EXPECT_GE(sleeps, 100) << "each wait lasts until its minute is over, in one-second steps";
}

// A domain made local while the run waits for its rate window: the members
// after the wait are local ones, which the window does not count.
TEST_F(MailingListTest, TheRateWindowCountsByTheDomainsAsTheyAreAfterAWait) {
    static double clock = 46000.0;
    clock = 46000.0;
    SetListClockForTesting([] { return clock; },
                           [](uint32_t ms) {
                               if (!IsLocalDomain("far.net", false)) InstallDomains({"example.com", "other.org", "far.net"});
                               clock += ms / 86400000.0;
                           });
    SharedSettings().DeliveryTrace = 1;
    List.ListBatch = 10;
    Distribute(Members(0, 25));
    ASSERT_FALSE(Copies.Copies.empty());
    EXPECT_EQ(Items(Copies.Copies[0].Recipients).size(), 10u);
    size_t waits = 0;
    for (const std::string& l : LogLines("queue"))
        if (l.find("Waiting due limit on msg per second Begin") != std::string::npos) ++waits;
    EXPECT_EQ(waits, 1u) << "the fifteen members after the wait are local";
}

TEST_F(MailingListTest, RemovalsApplyAtTheNextDistribution) {
    List.RemoveDeadAddresses = 1;
    const std::string longMember = "Long <l" + std::string(400, 'x') + "@far.net>;1;f=" + std::string(600, 'v');
    Distribute("a@far.net\r\nB <b@far.net>;1\r\n" + longMember + "\r\nc@far.net\r\n");
    EXPECT_EQ(Served().size(), 4u);
    // What the delivery run records for addresses that do not exist.
    TSMTPConnection dead;
    dead.Public.RemoveAddressFile = InsideDir + "\\members.txt";
    ASSERT_TRUE(AddDeadListAddresses(dead, "<B@far.net>"));
    ASSERT_TRUE(AddDeadListAddresses(dead, "b@far.net"));
    ASSERT_TRUE(AddDeadListAddresses(dead, "nobody@far.net"));
    EXPECT_NE(Get("members.txt").find("b@far.net"), std::string::npos) << "nothing changes until the next distribution";

    Copies.Copies.clear();
    Put("post.eml", Post);
    TSMTPConnection c;
    c.FileName = I("post.eml");
    c.Public.From = "<s@far.net>";
    SendToMailingList(c, List, "example.com");
    WaitForListThreads();
    EXPECT_EQ(Get("members.txt"), "a@far.net\r\n" + longMember + "\r\nc@far.net\r\n")
        << "the long line comes through whole";
    EXPECT_FALSE(std::filesystem::exists(P("members.txt.rem")));
    std::vector<std::string> served = Served();
    std::sort(served.begin(), served.end());
    ASSERT_EQ(served.size(), 3u);
    EXPECT_EQ(served[0], "a@far.net");
    EXPECT_EQ(served[1], "c@far.net");
}

// The new member file is written beside the old one and renamed over it:
// at the moment it is flushed, the old list is still whole where it was.
TEST_F(MailingListTest, AMemberFileRewriteNeverLeavesTheListWithoutMembers) {
    static std::string memberFile, seen;
    static int32_t flushes = 0;
    memberFile = P("members.txt");
    seen.clear();
    flushes = 0;
    Put("members.txt", "a@far.net\r\nb@far.net\r\n");
    Put("members.txt.rem", "b@far.net\r\n");
    SetFlushHookForTesting([](const char* Path, bool Folder) {
        if (!Folder && std::string(Path) != memberFile) {
            ++flushes;
            seen = ReadOs(memberFile);
        }
        return 0;
    });
    TListRun run;
    ApplyListRemovals(I("members.txt"), false, run);
    SetFlushHookForTesting(nullptr);
    EXPECT_GE(flushes, 1);
    EXPECT_EQ(seen, "a@far.net\r\nb@far.net\r\n");
    EXPECT_EQ(Get("members.txt"), "a@far.net\r\n");

    // A rewrite that cannot be flushed leaves the list and its removals.
    Put("members.txt.rem", "a@far.net\r\n");
    SetFlushHookForTesting([](const char*, bool) { return 5; });
    ApplyListRemovals(I("members.txt"), false, run);
    SetFlushHookForTesting(nullptr);
    EXPECT_EQ(Get("members.txt"), "a@far.net\r\n");
    EXPECT_TRUE(std::filesystem::exists(P("members.txt.rem"))) << "tried again at the next distribution";
}

TEST_F(MailingListTest, MemberFilesWithBadLinesAndNestedGroupsLoseNoMember) {
    // A group that includes itself, a NUL inside a line, a line of 1 MB.
    TUserSetting group = testing::MakeRecord(aaGroup, "grp");
    group.MailingListFile = InsideDir + "\\grp.txt";
    List.MailingListFile = InsideDir + "\\members.txt";
    Put("example.com/users.cfg", testing::StoredRecords({testing::MakeUser("ann"), List, group}));
    Put("grp.txt", "[grp@example.com]\r\n[list@example.com]\r\ng1@far.net\r\n");
    std::string members = "a@far.net\r\n[grp@example.com]\r\n";
    members += std::string("n@far.net\0tail", 14) + "\r\n";
    members += "big@far.net;;f=" + std::string(1 << 20, 'z') + "\r\n";
    members += Members(0, 3);
    // Through the group the list's own members come back as bare
    // addresses: merged with their full lines when duplicates are merged.
    for (const bool merge : {false, true}) {
        Copies.Copies.clear();
        SharedSettings().DuplicateListMembers = merge;
        Distribute(members);
        std::vector<std::string> served = Served();
        for (const char* m : {"a@far.net", "big@far.net", "g1@far.net", "m1000@far.net", "m1002@far.net"}) {
            const auto n = std::count(served.begin(), served.end(), m);
            if (merge) EXPECT_EQ(n, 1) << m;
            else EXPECT_GE(n, 1) << m;
        }
    }
}

TEST_F(MailingListTest, OneHundredThousandMembersAreEachServedOnce) {
    Distribute(Members(0, 100000));
    std::vector<std::string> served = Served();
    EXPECT_EQ(Copies.Copies.size(), 1000u);
    std::sort(served.begin(), served.end());
    EXPECT_EQ(served.size(), 100000u);
    EXPECT_EQ(std::unique(served.begin(), served.end()), served.end());
}

TEST_F(MailingListTest, HeaderAndFooterTextsFrameEveryCopy) {
    Put("head.txt", "LIST HEADER\r\n");
    Put("foot.txt", "LIST FOOTER\r\n");
    List.HeaderFile = "head.txt;";
    List.FooterFile = "foot.txt;";
    Distribute("a@far.net\r\nb@far.net\r\n",
               "From: s@far.net\r\nSubject: x\r\nContent-Type: text/plain\r\n\r\nbody text\r\n");
    ASSERT_EQ(Copies.Copies.size(), 1u);
    Put("copy.eml", Copies.Copies[0].Text);
    const auto py = testing::ReadWithPython(P("copy.eml"));
    EXPECT_EQ(testing::Field(py, "BODY"), "LIST HEADER\nbody text\nLIST FOOTER\n") << Copies.Copies[0].Text;
    EXPECT_EQ(Get("post.eml").find("LIST HEADER"), std::string::npos) << "the caller's file is left as it was";
}

TEST_F(MailingListTest, DigestFilesCollectEveryMessageOfTheDay) {
    List.DigestConfirmed = 1;
    Distribute("a@far.net\r\n",
               "From: =?utf-8?Q?J=C3=BCrg?= <j@far.net>\r\nSubject: First\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
               "Reply-To: r@far.net\r\n\r\nfirst body\r\n");
    Distribute("a@far.net\r\n", "From: s@far.net\r\nSubject: Second\r\nDate: x\r\n\r\nsecond body\r\n");
    std::vector<std::filesystem::path> files;
    for (const auto& f : std::filesystem::directory_iterator(P("mail/example.com/list")))
        if (f.path().extension() == ".lst" || f.path().extension() == ".tmp") files.push_back(f.path());
    std::sort(files.begin(), files.end());
    std::string names;
    for (const auto& f : files) names += f.filename().string() + " ";
    ASSERT_EQ(files.size(), 2u) << names;
    const std::string day = files[0].stem().string();
    EXPECT_EQ(day.size(), 8u);
    EXPECT_EQ(Get("mail/example.com/list/" + day + ".lst"), "First [J\xC3\xBCrg <j@far.net>]\r\nSecond [s@far.net]\r\n");
    EXPECT_EQ(Get("mail/example.com/list/" + day + ".tmp"),
              "#1\r\nSubject: First\r\nFrom: J\xC3\xBCrg <j@far.net>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
              "Reply-To: r@far.net\r\n\r\nfirst body\r\n\r\n"
              "#2\r\nSubject: Second\r\nFrom: s@far.net\r\nDate: x\r\n\r\nsecond body\r\n\r\n");
    EXPECT_EQ(Served().size(), 2u) << "the members still get every message";
}

// Line ends that decoding brings into a subject or sender, alone or in
// pairs, add no line to the digest files.
TEST_F(MailingListTest, DecodedLineEndsAddNoDigestLines) {
    List.DigestConfirmed = 1;
    Distribute("a@far.net\r\n",
               "From: =?utf-8?Q?J=0Ar=0Dg?= <j@far.net>\r\nSubject: =?utf-8?Q?One=0ABcc:_x=0D=0Atwo?=\r\n"
               "Date: x\r\n\r\nbody\r\n");
    std::string day;
    for (const auto& f : std::filesystem::directory_iterator(P("mail/example.com/list")))
        if (f.path().extension() == ".lst") day = f.path().stem().string();
    ASSERT_FALSE(day.empty());
    EXPECT_EQ(Get("mail/example.com/list/" + day + ".lst"), "OneBcc: xtwo [Jrg <j@far.net>]\r\n");
    EXPECT_EQ(Get("mail/example.com/list/" + day + ".tmp"),
              "#1\r\nSubject: OneBcc: xtwo\r\nFrom: Jrg <j@far.net>\r\nDate: x\r\n\r\nbody\r\n\r\n");
}

TEST_F(MailingListTest, InOwnMailboxModeTheMessageIsStoredForTheListAlone) {
    List.GroupwareFlags = 1 | 4;
    List.MailBox = "list";
    Put("example.com/users.cfg", testing::StoredRecords({testing::MakeUser("ann"), List}));
    Distribute("a@far.net\r\n");
    EXPECT_TRUE(Copies.Copies.empty());
    EXPECT_TRUE(QueueFolderFiles().empty()) << "no journal";
    size_t stored = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(P("mail/example.com/list")))
        if (f.is_regular_file() && Get(f.path().lexically_relative(Dir).string()).find("body text") != std::string::npos)
            ++stored;
    EXPECT_EQ(stored, 1u);
}

TEST_F(MailingListTest, InOwnMailboxModeSpamGoesToTheSpamFolderOnlyWhenTheListSaysSo) {
    List.GroupwareFlags = 1 | 4;
    List.MailBox = "list";
    Put("example.com/users.cfg", testing::StoredRecords({testing::MakeUser("ann"), List}));
    const struct {
        const char* Name;
        bool Spam, AntiSpam, DomainAntiSpam;
        uint8_t GSpamFolder, ServerDefault;
        const char* Folder;
    } cases[] = {
        {"the list's spam folder", true, true, true, sfmFolder, 0, "~spam"},
        {"the server's default, on", true, true, true, sfmDefault, 1, "~spam"},
        {"the server's default, off", true, true, true, sfmDefault, 0, "inbox"},
        {"no spam folder for the list", true, true, true, sfmNoFolder, 1, "inbox"},
        {"no spam", false, true, true, sfmFolder, 1, "inbox"},
        {"the server's anti-spam off", true, false, true, sfmFolder, 1, "inbox"},
        {"anti-spam off for the list's domain", true, true, false, sfmFolder, 1, "inbox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        testing::RemoveAllWithoutQueueWorker(P("mail/example.com/list"));
        TDomainConfig domain;
        std::memset(&domain, 0, sizeof domain);
        domain.DomainType = dtStandard;
        domain.Administrator.AS_ = c.DomainAntiSpam;
        ScrambleConfigRecord(&domain, sizeof domain, 0);
        Put("example.com/domain.cfg", std::string(reinterpret_cast<const char*>(&domain), sizeof domain));
        FiniAccountCaches();
        SharedSettings().AntiSpamEnabled = c.AntiSpam;
        SharedSettings().SpamFolderDefault = c.ServerDefault;
        List.GSpamFolder = c.GSpamFolder;
        Distribute("a@far.net\r\n", Post, c.Spam);
        EXPECT_TRUE(Copies.Copies.empty());
        std::vector<std::string> folders;
        for (const auto& f : std::filesystem::recursive_directory_iterator(P("mail/example.com/list")))
            if (f.is_regular_file() && ReadOs(f.path()).find("body text") != std::string::npos)
                folders.push_back(f.path().parent_path().lexically_relative(P("mail/example.com/list")).string());
        EXPECT_EQ(folders, std::vector<std::string>{c.Folder});
    }
}

TEST_F(MailingListTest, CheckMailboxLeavesOutLocalMembersOverTheirLimits) {
    // Mailbox sizes and counts come from the folder-size cache.
    ASSERT_NE(DirectoryCache(), nullptr);
    SetDirectoryCacheConnection(InsideDir + "\\dircache.db;;;;7;3");
    struct TCacheOff {
        ~TCacheOff() { SetDirectoryCacheConnection(""); }
    } cacheOff;
    const struct {
        const char* Name;
        int32_t MaxBoxSize;  // kilobytes, 0: no size limit
        uint16_t InboxCountLimit;
        int32_t Messages;  // of 1 KB each in the inbox
        bool Served;
    } members[] = {
        {"full", 1, 0, 2, false},  // 2 KB and the post: over 1 KB
        {"roomy", 100, 0, 2, true},
        {"crowded", 0, 1, 2, false},  // two messages, one allowed
        {"counted", 0, 2, 2, true},
    };
    std::vector<TUserSetting> records{List};
    std::string memberText = "remote@far.net\r\n";
    std::vector<std::string> served{"remote@far.net"};
    const std::string root = MailSettings().MailRoot.Str();
    for (const std::string& folder : {root, root + "example.com\\"})
        ASSERT_TRUE(DirectoryCache()->AddDirectory(folder, 0)) << folder;
    for (const auto& m : members) {
        TUserSetting u = testing::MakeUser(m.Name);
        u.MailBox = m.Name;
        u.MailBoxPath = "example.com\\" + std::string(m.Name);
        u.TrueDomainIndex = 1;
        u.Properties.MaxBox = m.MaxBoxSize != 0;
        u.Properties.MaxBoxSize = m.MaxBoxSize;
        u.InboxCountLimit = m.InboxCountLimit;
        records.push_back(u);
        const std::string mailbox = root + "example.com\\" + m.Name + "\\";
        for (const std::string& folder : {mailbox, mailbox + "inbox\\"}) {
            CreateDirectoryTree(folder, false);
            ASSERT_TRUE(DirectoryCache()->AddDirectory(folder, 0)) << folder;
        }
        for (int32_t i = 0; i < m.Messages; ++i)
            ASSERT_TRUE(DirectoryCache()->AddFile(mailbox + "inbox\\m" + std::to_string(i), 1024, false));
        memberText += std::string(m.Name) + "@example.com\r\n";
        if (m.Served) served.push_back(std::string(m.Name) + "@example.com");
    }
    for (int i = 0; i < 1000 && !DirectoryCache()->WriteCacheEmpty(); ++i) DirectoryCache()->FlushQueues();
    ASSERT_TRUE(DirectoryCache()->WriteCacheEmpty());
    Put("example.com/users.cfg", testing::StoredRecords(records));
    FiniAccountCaches();
    std::sort(served.begin(), served.end());

    List.CheckMailbox = 1;
    Distribute(memberText);
    std::vector<std::string> got = Served();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, served);

    // Without the option every member is served.
    Copies.Copies.clear();
    List.CheckMailbox = 0;
    Distribute(memberText);
    EXPECT_EQ(Served().size(), std::size(members) + 1);
}

// ---- The journal ----

// Queue files of a run that the thread's message file changes under, after
// the first copy: every one holds the message byte for byte as the run
// found it, never a mix of the two texts.
int32_t QueueCalls = 0;
bool ChangeThenQueue(TSMTPConnection& Conn, std::string_view List, std::string_view Sender, bool Log, bool NoStatistics,
                     bool NoSRS) {
    if (QueueCalls++ == 1)
        std::ofstream(ToOsPath(Conn.FileName.View()), std::ios::binary | std::ios::trunc)
            << "Subject: changed\r\n\r\nchanged\r\n";
    return HandleForwards(Conn, List, Sender, Log, NoStatistics, NoSRS);
}

TEST_F(MailingListTest, EveryQueueFileHoldsTheMessageAsTheRunFoundIt) {
    TDeliveryHandlers changing = DefaultDeliveryHandlers();
    changing.HandleForwards = ChangeThenQueue;
    QueueCalls = 0;
    const std::string savedOut = GetOutgoingQueuePath();
    SetOutgoingQueuePath(I("out") + "\\");
    SharedSettings().MaxRecipientsPerMessage = 100;
    SetDeliveryHandlersForTesting(&changing);
    Distribute(Members(0, 250));
    SetDeliveryHandlersForTesting(&Recording);
    SetOutgoingQueuePath(savedOut);
    EXPECT_EQ(QueueCalls, 3);
    std::vector<std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(P("out"))) files.push_back(ReadOs(f.path().string()));
    ASSERT_EQ(files.size(), 3u);
    const std::string post = Post;
    for (const std::string& text : files) {
        EXPECT_EQ(text.find("changed"), std::string::npos);
        ASSERT_GT(text.size(), post.size());
        EXPECT_EQ(text.substr(text.size() - post.size()), post) << "header lines, then the message whole";
    }
}

// The sending service hears of a run's queue files with its first copy,
// before each wait for the rate window when copies came since, and at the
// run's end; not once per copy (the clock stands still here, so no wake-up
// is due for the time passed).
TEST_F(MailingListTest, TheSendingServiceIsWokenForTheFirstCopyBeforeEachWaitAndAtTheEnd) {
    static double clock = 46000.0;
    SetListClockForTesting([] { return clock; }, [](uint32_t ms) { clock += ms / 86400000.0; });
    FreezeTickCountForTesting(7000);
    struct TTicksBack {
        ~TTicksBack() { ResetTickCountForTesting(); }
    } ticksBack;
    const std::string savedOut = GetOutgoingQueuePath();
    SetOutgoingQueuePath(I("out") + "\\");
    SharedSettings().MaxRecipientsPerMessage = 100;
    const TDeliveryHandlers queueing = DefaultDeliveryHandlers();
    SetDeliveryHandlersForTesting(&queueing);
    const struct {
        uint32_t Batch;
        size_t Wakes;
    } cases[] = {{0, 2}, {100, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Batch);
        std::filesystem::remove_all(P("out"));
        testing::TRecordingService smtp(stSMTP);
        ASSERT_TRUE(smtp.Started());
        List.ListBatch = c.Batch;
        Distribute(Members(0, 250));
        // A marker posted last arrives after everything posted before it.
        const auto marked = [&] {
            const auto m = smtp.Messages();
            return std::count(m.begin(), m.end(), "4242 0 0");
        };
        PostServiceMessage(stSMTP, 4242, 0, 0);
        testing::WaitUntil([&] { return marked() == 1; });
        const auto m = smtp.Messages();
        EXPECT_EQ(static_cast<size_t>(std::count(m.begin(), m.end(), "1536 0 0")), c.Wakes);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(P("out")), {}), 3);
    }
    SetDeliveryHandlersForTesting(&Recording);
    SetOutgoingQueuePath(savedOut);
}

TEST_F(MailingListTest, AFailedHandOverStaysInTheJournalAndTheResumeServesItsMembersOnly) {
    Copies.FailCalls = {1};
    Distribute(Members(0, 250));
    ASSERT_EQ(Copies.Copies.size(), 2u) << "the second copy failed";
    const std::vector<std::string> files = QueueFolderFiles();
    ASSERT_EQ(files.size(), 2u) << "the journal stays with its message copy";
    TListJournalValues v;
    ASSERT_TRUE(ParseListJournal(Get("queue/_mailinglists/" + files[1]), v));
    EXPECT_EQ(v.UserEmail, "list@example.com");
    EXPECT_EQ(v.From, "<s@far.net>");
    EXPECT_EQ(v.MsgID, "incoming1");
    std::vector<std::string> processed = Items(v.Processed), handed = Served();
    std::sort(processed.begin(), processed.end());
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ(processed.size(), 150u) << "only the copies handed over";
    EXPECT_EQ(processed, handed) << "each recipient handed over, once";
    EXPECT_EQ(files[0] + ".journal", files[1]);
    EXPECT_EQ(Get("queue/_mailinglists/" + files[0]), Post) << "the journal's copy of the message";

    // The next start resumes it: the members of the failed copy, and them only.
    std::vector<std::string> before = Served();
    Copies.Copies.clear();
    Copies.FailCalls.clear();
    ASSERT_EQ(ResumeListJournals(), 1);
    WaitForListThreads();
    std::vector<std::string> after = Served();
    ASSERT_EQ(after.size(), 100u);
    for (const std::string& a : after) EXPECT_EQ(std::count(before.begin(), before.end(), a), 0) << a;
    EXPECT_EQ(after.front(), "m1100@far.net");
    EXPECT_TRUE(QueueFolderFiles().empty());
    EXPECT_NE(Copies.Copies[0].Text.find("Subject: Hello"), std::string::npos) << "the journal's message";
}

// A resume appends its pieces right after a piece the interruption cut off;
// a second resume still serves only the members of the copy that failed.
TEST_F(MailingListTest, ASecondResumeAfterACutPieceServesOnlyTheFailedCopy) {
    Put("members.txt", Members(0, 250));
    Put("queue/_mailinglists/a.tmp", Post);
    std::string first;
    for (int32_t i = 0; i < 100; ++i) first += "<m" + std::to_string(1000 + i) + "@far.net>;";
    const std::string head =
        "mailfile=&from=%3Cs%40far.net%3E&fs=&domainstr=example.com&recursecount=0&useremail=list%40example.com&"
        "isspam=0&msgid=&dedupedata=&islocalip=0&processed=";
    for (const char* cut : {"%3Cm1100%40far.net%3E%3B%3Cm11", "%3Cm1100%40far.net%3E%3", "%3Cm1100%40far.net%3E",
                            "%3Cm1100%40far.net%3E%3B%3Cm1101%40far.net%3E"}) {
        Put("queue/_mailinglists/a.tmp.journal", head + URLEncode(first) + ";" + cut);
        Copies.Copies.clear();
        Copies.Calls = 0;
        Copies.FailCalls = {1};
        ASSERT_EQ(ResumeListJournals(), 1) << cut;
        WaitForListThreads();
        ASSERT_EQ(Served().size(), 100u) << cut;
        // The next start serves the members of the failed copy, and them only.
        Copies.Copies.clear();
        Copies.FailCalls.clear();
        ASSERT_EQ(ResumeListJournals(), 1) << cut;
        WaitForListThreads();
        const std::vector<std::string> after = Served();
        ASSERT_EQ(after.size(), 50u) << cut;
        EXPECT_EQ(after.front(), "m1200@far.net") << cut;
        EXPECT_TRUE(QueueFolderFiles().empty()) << cut;
        Put("queue/_mailinglists/a.tmp", Post);
    }
}

// The journal's handle refuses a mark (a device without room): that mark
// still reaches the journal by its name, or the resume would send its copy
// to the members again.
std::string JournalAside;  // the journal while its name stands for the full device
int JournalOpens = 0;
// The first open of the journal (the kept handle) gets the full device, the
// next one the journal itself.
int PutJournalBack(const char* OsPath, bool) {
    const std::string path(OsPath);
    if (!JournalAside.empty() && path.size() >= 14 && path.compare(path.size() - 14, 14, "/a.tmp.journal") == 0 &&
        ++JournalOpens == 2) {
        std::filesystem::rename(JournalAside, path);
        JournalAside.clear();
    }
    return 0;
}

TEST_F(MailingListTest, AMarkTheKeptJournalRefusesIsWrittenByName) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no full device";
    Put("members.txt", Members(0, 250));
    Put("queue/_mailinglists/a.tmp", Post);
    Put("queue/_mailinglists/a.tmp.real",
        "mailfile=&from=%3Cs%40far.net%3E&fs=&domainstr=example.com&recursecount=0&useremail=list%40example.com&"
        "isspam=0&msgid=&dedupedata=&islocalip=0&processed=");
    std::filesystem::create_symlink("/dev/full", P("queue/_mailinglists/a.tmp.journal"));
    JournalAside = P("queue/_mailinglists/a.tmp.real");
    JournalOpens = 0;
    Put("m.eml", Post);
    TListThreadArgs args = RunArgs();
    args.JournalFile = I("queue/_mailinglists/a.tmp.journal");
    Copies.FailCalls = {2};  // the journal stays
    SetOpenHookForTesting(PutJournalBack);
    const bool started = StartListThread(args);
    WaitForListThreads();
    SetOpenHookForTesting(nullptr);
    ASSERT_TRUE(started);
    ASSERT_TRUE(JournalAside.empty()) << "the journal's name was opened again";
    ASSERT_EQ(Copies.Copies.size(), 2u) << "the third copy failed";
    TListJournalValues v;
    ASSERT_TRUE(ParseListJournal(Get("queue/_mailinglists/a.tmp.journal"), v));
    std::vector<std::string> processed = Items(v.Processed);
    std::sort(processed.begin(), processed.end());
    std::vector<std::string> handed = Served();
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ(processed, handed) << "both copies handed over are marked";
}

// Another writer of the same journal (a second start resuming it) appends
// its marks while the run keeps the journal open: the run's later marks go
// after them, never over them.
std::string SharedJournal;
void AppendAnotherWritersMark(int32_t Call) {
    if (Call == 1) {
        EXPECT_TRUE(AppendJournalProcessed(SharedJournal, "<x@far.net>;<y@far.net>;"));
    }
}

TEST_F(MailingListTest, MarksGoAfterWhatAnotherWriterAppendedToTheJournal) {
    Put("members.txt", Members(0, 250));
    Put("queue/_mailinglists/a.tmp", Post);
    Put("queue/_mailinglists/a.tmp.journal",
        "mailfile=&from=%3Cs%40far.net%3E&fs=&domainstr=example.com&recursecount=0&useremail=list%40example.com&"
        "isspam=0&msgid=&dedupedata=&islocalip=0&processed=");
    Put("m.eml", Post);
    TListThreadArgs args = RunArgs();
    args.JournalFile = SharedJournal = I("queue/_mailinglists/a.tmp.journal");
    Copies.FailCalls = {2};  // the journal stays
    Copies.OnCall = AppendAnotherWritersMark;
    ASSERT_TRUE(StartListThread(args));
    WaitForListThreads();
    ASSERT_EQ(Copies.Copies.size(), 2u) << "the third copy failed";
    TListJournalValues v;
    ASSERT_TRUE(ParseListJournal(Get("queue/_mailinglists/a.tmp.journal"), v));
    std::vector<std::string> processed = Items(v.Processed), expected = Served();
    expected.push_back("x@far.net");
    expected.push_back("y@far.net");
    std::sort(processed.begin(), processed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(processed, expected) << "the run's marks and the other writer's";
}

// A resumed run works in its list's own folder, whatever domain the line
// names.
TEST_F(MailingListTest, AResumeKeepsToTheListsOwnFolder) {
    List.SendAllLists = alODBC;
    List.MailingListFile = "a,b,c,members;d,e,f";
    List.RemoveDeadAddresses = 1;
    Put("example.com/users.cfg", testing::StoredRecords({testing::MakeUser("ann"), List}));
    Put("out/list/deadaddresses.rem", "a@far.net\r\n");
    Put("mail/example.com/list/deadaddresses.rem", "b@far.net\r\n");
    Put("queue/_mailinglists/a.tmp", Post);
    Put("queue/_mailinglists/a.tmp.journal",
        "mailfile=&from=%3Cs%40far.net%3E&fs=&domainstr=..%2Fout&recursecount=0&useremail=list%40example.com&"
        "isspam=0&msgid=&dedupedata=&islocalip=0&processed=");
    EXPECT_EQ(ResumeListJournals(), 1);
    WaitForListThreads();
    EXPECT_EQ(Get("out/list/deadaddresses.rem"), "a@far.net\r\n") << "a file outside the mail folder";
    EXPECT_FALSE(std::filesystem::exists(P("mail/example.com/list/deadaddresses.rem"))) << "the list's own removals";
}

TEST_F(MailingListTest, ProcessedMembersAreSkippedWhateverTheirLineLooksLike) {
    Put("m.eml", Post);
    // With ListsR a local member is recorded in its host-routed form.
    Put("members.txt", "ANN@far.net;1\r\nBob <bob@far.net>\r\ncid@far.net\r\nann@example.com\r\n");
    MailSettings().HostName = "mx.example.com";
    List.ListsR = 1;
    TListThreadArgs args = RunArgs();
    args.Processed = "<ann@far.net>;<bob@far.net>;;<@mx.example.com:ann@example.com>;;";
    ASSERT_TRUE(StartListThread(args));
    WaitForListThreads();
    EXPECT_EQ(Served(), (std::vector<std::string>{"cid@far.net"}));
    EXPECT_FALSE(std::filesystem::exists(P("m.eml"))) << "the thread's file is handed over";
}

TEST(ListJournalLine, ReadsWholeLinesAndOnlyWholeProcessedPieces) {
    const std::string head =
        "mailfile=%2Fq%2Fx.tmp&from=%3Cs%40far.net%3E&fs=%2Fc%2Fm.txt&domainstr=example.com&recursecount=3&"
        "useremail=list%40example.com&isspam=1&msgid=abc&dedupedata=sent%3D&islocalip=0&processed=";
    const struct {
        std::string Line;
        bool Parsed;
        const char* Processed;
    } cases[] = {
        {head, true, ""},
        {head + "%3Ca%40x%3E%3B%3Cb%40x%3E%3B;", true, "<a@x>;<b@x>;;"},
        {head + "%3Ca%40x%3E%3B;%3Cb%40x.c", true, "<a@x>;;"},   // cut inside the second piece
        {head + "%3Ca%40x%3E%3B;%3Cb%40x%3", true, "<a@x>;;"},   // cut inside a percent code
        {head + "%ZZa%40x%3E%3B;", true, "%ZZa@x>;;"},             // a broken code stays as written
        {head.substr(0, head.size() - 1), false, ""},               // cut before "processed="
        {head.substr(0, 40), false, ""},
        {"", false, ""},
        {"processed=%3Ca%3E;", false, ""},
    };
    for (const auto& c : cases) {
        TListJournalValues v;
        EXPECT_EQ(ParseListJournal(c.Line, v), c.Parsed) << c.Line;
        if (!c.Parsed) continue;
        EXPECT_EQ(v.Processed, c.Processed) << c.Line;
        EXPECT_EQ(v.From, "<s@far.net>");
        EXPECT_EQ(v.RecurseCount, 3u);
        EXPECT_TRUE(v.IsSpam);
        EXPECT_FALSE(v.IsLocalIP);
        EXPECT_EQ(v.DedupeData, "sent=");
    }
}

// Journals that cannot be read stay for a look; a copy without its journal
// is an orphan and goes; a journal's message is its own copy, whatever path
// its line names.
TEST_F(MailingListTest, ResumeReadsOnlyItsOwnFolder) {
    Put("members.txt", "a@far.net\r\n");
    Put("queue/_mailinglists/a.tmp", Post);
    Put("queue/_mailinglists/a.tmp.journal", "mailfile=x&from=");
    Put("queue/_mailinglists/b.tmp.journal", "");  // no message copy
    Put("queue/_mailinglists/c.tmp", Post);
    Put("queue/_mailinglists/c.tmp.journal",
        "mailfile=%2Fetc%2Fpasswd&from=&fs=%2Fetc%2Fpasswd&domainstr=example.com&recursecount=0&"
        "useremail=list%40example.com&isspam=0&msgid=&dedupedata=&islocalip=0&processed=");
    Put("queue/_mailinglists/d.tmp", Post);
    Put("queue/_mailinglists/e.tmp.journal",
        "mailfile=&from=&fs=&domainstr=example.com&recursecount=0&useremail=nobody%40example.com&"
        "isspam=0&msgid=&dedupedata=&islocalip=0&processed=");
    Put("queue/_mailinglists/e.tmp", Post);
    EXPECT_EQ(ResumeListJournals(), 1);
    WaitForListThreads();
    ASSERT_EQ(Copies.Copies.size(), 1u);
    EXPECT_EQ(Copies.Copies[0].Recipients, "<a@far.net>;") << "the list's own members";
    EXPECT_NE(Copies.Copies[0].Text.find("Subject: Hello"), std::string::npos);
    EXPECT_EQ(QueueFolderFiles(),
              (std::vector<std::string>{"a.tmp", "a.tmp.journal", "b.tmp.journal", "e.tmp", "e.tmp.journal"}));
}

// ---- One run per journal ----

const std::string JournalHead =
    "mailfile=&from=%3Cs%40far.net%3E&fs=&domainstr=example.com&recursecount=0&useremail=list%40example.com&"
    "isspam=0&msgid=&dedupedata=&islocalip=0&processed=";

// Waits up to a minute for a file another process makes.
bool WaitForFile(const std::string& Path) {
    for (int i = 0; i < 60000; ++i) {
        if (std::filesystem::exists(Path)) return true;
        ::usleep(1000);
    }
    return std::filesystem::exists(Path);
}

// A child's run at its first copy: tells the test (PausedMark) and waits
// until it may go on (GoMark), or ends its process there.
std::string PausedMark, GoMark;
void PauseAtFirstCopy(int32_t Call) {
    if (Call != 0) return;
    std::ofstream(PausedMark) << "paused";
    WaitForFile(GoMark);
}
void EndAtFirstCopy(int32_t Call) {
    if (Call == 0) testing::EndTestChild(0);
}

std::vector<std::string> SortedMembers(int32_t From, int32_t To) {
    std::vector<std::string> all;
    for (int32_t i = From; i < To; ++i) all.push_back("m" + std::to_string(1000 + i) + "@far.net");
    std::sort(all.begin(), all.end());
    return all;
}

// Two starts resuming one journal at once (two server processes on one
// queue folder): one of them distributes it, every member gets one copy.
TEST_F(MailingListTest, TwoProcessesResumingOneJournalSendEachMemberOneCopy) {
    if (testing::IsTestChild()) {
        PausedMark = P("paused");
        GoMark = P("go");
        Copies.OnCall = PauseAtFirstCopy;
        testing::TestChildReady();
        const int32_t started = ResumeListJournals();
        WaitForListThreads();
        {
            std::ofstream out(P("child-served"), std::ios::binary);
            for (const std::string& a : Served()) out << a << "\n";
        }
        testing::EndTestChild(started == 1 ? 0 : 1);
    }
    Put("members.txt", Members(0, 250));
    Put("queue/_mailinglists/a.tmp", Post);
    Put("queue/_mailinglists/a.tmp.journal", JournalHead);
    testing::TTestChild child;
    ASSERT_TRUE(child.Start(Dir, {}));
    child.Go();
    // The child's run has the journal and stands at its first copy.
    const bool paused = WaitForFile(P("paused"));
    const int32_t here = paused ? ResumeListJournals() : -1;
    WaitForListThreads();
    Put("go", "");
    EXPECT_EQ(child.Finish(), 0) << "the child resumed the journal";
    ASSERT_TRUE(paused) << "the child's run never reached its first copy";
    EXPECT_EQ(here, 0) << "the journal is the child's run's";
    std::vector<std::string> all = Served();
    std::istringstream childServed(Get("child-served"));
    for (std::string line; std::getline(childServed, line);) all.push_back(line);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, SortedMembers(0, 250)) << "each member once";
    EXPECT_TRUE(QueueFolderFiles().empty());
}

// A run killed in the middle leaves its lock file, which no longer holds:
// the next start resumes the journal.
TEST_F(MailingListTest, TheClaimOfAKilledRunDoesNotHoldBackTheResume) {
    if (testing::IsTestChild()) {
        Copies.OnCall = EndAtFirstCopy;
        testing::TestChildReady();
        ResumeListJournals();
        WaitForListThreads();
        testing::EndTestChild(3);
    }
    Put("members.txt", Members(0, 250));
    Put("queue/_mailinglists/a.tmp", Post);
    Put("queue/_mailinglists/a.tmp.journal", JournalHead);
    testing::TTestChild child;
    ASSERT_TRUE(child.Start(Dir, {}));
    ASSERT_EQ(child.Finish(), 0) << "the child ended at its first copy";
    // The ended process's working copies are not the list's.
    std::filesystem::remove_all(P("temp"));
    ASSERT_TRUE(Has("queue/_mailinglists/a.tmp.journal.lock")) << "the killed run's claim is left";
    ASSERT_EQ(ResumeListJournals(), 1);
    WaitForListThreads();
    std::vector<std::string> all = Served();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, SortedMembers(0, 250));
    EXPECT_TRUE(QueueFolderFiles().empty());
}

// The run that wrote a journal holds it from its creation: a resume while
// it lives leaves the journal to it.
int32_t ResumedMeanwhile = -1;
void ResumeAtFirstCopy(int32_t Call) {
    if (Call == 0) ResumedMeanwhile = ResumeListJournals();
}

TEST_F(MailingListTest, ARunKeepsItsJournalFromAResumeWhileItLives) {
    ResumedMeanwhile = -1;
    Copies.OnCall = ResumeAtFirstCopy;
    Distribute(Members(0, 250));
    EXPECT_EQ(ResumedMeanwhile, 0);
    std::vector<std::string> all = Served();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, SortedMembers(0, 250)) << "each member once";
    EXPECT_TRUE(QueueFolderFiles().empty());
}

// The files of a claimed journal are its run's: a resume neither
// distributes the journal nor sweeps the files of a copy whose journal is
// being written; a lock file or a temporary file left without its run goes.
TEST_F(MailingListTest, AResumeLeavesClaimedJournalsAloneAndSweepsLeftClaims) {
    Put("members.txt", "a@far.net\r\n");
    Put("queue/_mailinglists/a.tmp", Post);
    Put("queue/_mailinglists/a.tmp.journal", JournalHead);
    Put("queue/_mailinglists/b.tmp", Post);
    Put("queue/_mailinglists/b.tmp.cpy", Post);  // its copy being written
    Put("queue/_mailinglists/c.tmp.journal.lock", "");
    Put("queue/_mailinglists/c.tmp.journal.sav", "");  // left by an interrupted write
    const int32_t a = ClaimListJournal(I("queue/_mailinglists/a.tmp.journal"));
    const int32_t b = ClaimListJournal(I("queue/_mailinglists/b.tmp.journal"));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(ClaimListJournal(I("queue/_mailinglists/a.tmp.journal")), -1) << "one holder at a time";
    EXPECT_EQ(ResumeListJournals(), 0);
    WaitForListThreads();
    EXPECT_TRUE(Copies.Copies.empty());
    EXPECT_EQ(QueueFolderFiles(), (std::vector<std::string>{"a.tmp", "a.tmp.journal", "a.tmp.journal.lock", "b.tmp",
                                                            "b.tmp.cpy", "b.tmp.journal.lock"}));
    ReleaseListJournalClaim(a);
    ReleaseListJournalClaim(b);
    EXPECT_EQ(ResumeListJournals(), 1);
    WaitForListThreads();
    ASSERT_EQ(Copies.Copies.size(), 1u);
    EXPECT_EQ(Copies.Copies[0].Recipients, "<a@far.net>;");
    EXPECT_TRUE(QueueFolderFiles().empty()) << "b's files, no journal and no claim, are orphans now";
}

// A node suffix may hold ".tmp" (a name made on node "mx.tmpl" reads
// "...mx.tmpl.tmp"): such a copy is its journal's, not a temporary file of
// some "...mx.tmp" copy, and stays while the journal does; a temporary file
// it left is still told apart.
TEST_F(MailingListTest, ACopyWhoseNameHoldsTmpStaysWithItsJournal) {
    Put("members.txt", "a@far.net\r\n");
    const std::string copy = "202612151200000001-7mx.tmpl.tmp";
    Put("queue/_mailinglists/" + copy, Post);
    Put("queue/_mailinglists/" + copy + ".journal", JournalHead);
    Put("queue/_mailinglists/" + copy + ".cpy", Post);
    Put("queue/_mailinglists/" + copy + ".journal.tmpmvx.7.1", "");
    const int32_t held = ClaimListJournal(I("queue/_mailinglists/" + copy + ".journal"));
    ASSERT_GE(held, 0);
    EXPECT_EQ(ResumeListJournals(), 0);
    WaitForListThreads();
    EXPECT_EQ(QueueFolderFiles(), (std::vector<std::string>{copy, copy + ".cpy", copy + ".journal",
                                                            copy + ".journal.lock", copy + ".journal.tmpmvx.7.1"}))
        << "a claimed journal's files are its run's";
    ReleaseListJournalClaim(held);
    EXPECT_EQ(ResumeListJournals(), 1);
    WaitForListThreads();
    ASSERT_EQ(Copies.Copies.size(), 1u);
    EXPECT_EQ(Copies.Copies[0].Recipients, "<a@far.net>;");
    EXPECT_TRUE(QueueFolderFiles().empty());
}

// A released held message whose journal a run of another process holds
// (resumed there) is that run's: the reply keeps it, and nothing is written
// over the journal or sent, until the claim is gone.
TEST_F(MailingListTest, AReleaseWhoseJournalIsClaimedElsewhereIsKeptByTheReply) {
    Put("members.txt", "a@far.net\r\n");
    Put("post.eml", Post);
    Put("mail/example.com/list/h.k.rel", Post);
    const TListRelease release{I("mail/example.com/list/h.k.rel"), I("mail/example.com/list/h.k.out")};
    Put("queue/_mailinglists/h.k.rel.tmp.journal", JournalHead + "%3Cz%40far.net%3E%3B;");
    const int32_t held = ClaimListJournal(I("queue/_mailinglists/h.k.rel.tmp.journal"));
    ASSERT_GE(held, 0);
    const auto send = [&] {
        TSMTPConnection c;
        c.FileName = I("post.eml");
        c.Public.From = "<s@far.net>";
        const bool handed = SendToMailingList(c, List, "example.com", &release);
        WaitForListThreads();
        return handed;
    };
    EXPECT_FALSE(send());
    EXPECT_TRUE(Copies.Copies.empty());
    EXPECT_TRUE(Has("mail/example.com/list/h.k.rel")) << "the release is not handed over";
    EXPECT_EQ(Get("queue/_mailinglists/h.k.rel.tmp.journal"), JournalHead + "%3Cz%40far.net%3E%3B;");
    ReleaseListJournalClaim(held);
    EXPECT_TRUE(send());
    ASSERT_EQ(Copies.Copies.size(), 1u);
    EXPECT_EQ(Copies.Copies[0].Recipients, "<a@far.net>;");
    EXPECT_TRUE(Has("mail/example.com/list/h.k.out"));
    EXPECT_TRUE(QueueFolderFiles().empty());
}

// A copy whose queue step failed or raised is counted by the attempt that
// delivers it, the resume, and not also by the one that failed.
TEST_F(MailingListTest, ACopyWhoseQueueStepFailedIsCountedOnceAfterTheResume) {
    SharedSettings().AccountStatistics = 1;
    const auto sentCount = [&] {
        const std::string data = Get("mail/example.com/list/userstat.dat");
        int64_t total = 0;
        for (size_t at = 0; at + sizeof(TUserStatisticsDelta) <= data.size(); at += sizeof(TUserStatisticsDelta)) {
            TUserStatisticsDelta r;
            std::memcpy(&r, data.data() + at, sizeof r);
            total += r.Counters[1];
        }
        return total;
    };
    for (const bool raise : {false, true}) {
        SCOPED_TRACE(raise ? "raised" : "failed");
        std::filesystem::remove(P("mail/example.com/list/userstat.dat"));
        Copies.Copies.clear();
        Copies.Calls = 0;
        (raise ? Copies.RaiseCalls : Copies.FailCalls) = {1};
        Distribute(Members(0, 250));
        ASSERT_EQ(Served().size(), 150u);
        EXPECT_EQ(sentCount(), 150) << "the copies handed over";
        Copies.FailCalls.clear();
        Copies.RaiseCalls.clear();
        ASSERT_EQ(ResumeListJournals(), 1);
        WaitForListThreads();
        EXPECT_EQ(Served().size(), 250u);
        EXPECT_EQ(sentCount(), 250) << "every member once";
        EXPECT_TRUE(QueueFolderFiles().empty());
    }
}

// ---- Member lines, database text, placeholders ----

TEST(ListMemberTexts, DatabaseListTextSplitsIntoConnectionAndQuery) {
    const struct {
        const char* Text;
        const char* Connection;
        const char* Query;
    } cases[] = {
        {"dsn, user ,pw,SELECT a, b FROM t;b0, b1,b2", "dsn;user;pw;b0;b1;b2", "SELECT a, b FROM t"},
        {"dsn,user", "dsn;user;;;;", ""},
        {"", ";;;;;", ""},
        {"a,b,c,d;x;y", "a;b;c;x;;", "d"},
    };
    for (const auto& c : cases) {
        std::string connection, query;
        SplitDatabaseListText(c.Text, connection, query);
        EXPECT_EQ(connection, c.Connection) << c.Text;
        EXPECT_EQ(query, c.Query) << c.Text;
    }
    std::string connection, query;
    SplitDatabaseListText("d,u,p," + std::string(400, 'q'), connection, query);
    EXPECT_EQ(query.size(), 255u);
}

TEST(ListMemberTexts, PlaceholderValuesComeFromTheFieldText) {
    TListRun run;
    const struct {
        const char* Fields;
        const char* Name;
        const char* Value;
    } cases[] = {
        {"&first=J%C3%BCrgen+M&city=Bern&", "first", "J\xC3\xBCrgen M"},
        {"&first=A&city=Bern&", "CITY", "Bern"},
        {"&first=A&", "missing", ""},
        {"&&", "first", ""},
        {"&bad=%G1%4&", "bad", "%G1%4"},
    };
    for (const auto& c : cases) EXPECT_EQ(GetPlaceholderValue(c.Fields, c.Name, run), c.Value) << c.Fields;
}

// ---- Database lists ----

class DatabaseListTest : public MailingListTest {
protected:
    void SetUp() override {
        MailingListTest::SetUp();
        std::filesystem::create_directories(P("inst"));
        std::filesystem::copy_file(CORVANE_TEST_DBPLUGIN, P("inst/db.so"));
        SavedInstall = GetInstallPath();
        SetInstallPath(FromOsPath(P("inst/")));
        Put("l.db", "");
    }
    void TearDown() override {
        WaitForListThreads();
        UnloadDBPlugin();
        SetInstallPath(SavedInstall);
        MailingListTest::TearDown();
    }
    bool Sql(const std::string& Statement) {
        const auto query = ReadyDBPluginExport<corvane_DBProcessQuery>("DBProcessQuery");
        if (!query) return false;
        const corvane_shortstring c = MakeShortString(P("l.db"));
        TDBThreadSessionGuard session;
        return query(&c, Statement.c_str(), 0) != 0;
    }
    std::string SavedInstall;
};

TEST_F(DatabaseListTest, MembersAndRemovalsGoThroughThePlugin) {
    ASSERT_TRUE(Sql("create table members(address text, rights text, first text)"));
    ASSERT_TRUE(Sql("insert into members values('a@far.net', '', 'Al'), ('B@far.net', '1', 'Bea'),"
                    "('d@far.net', '4', 'Di')"));
    List.SendAllLists = alODBC;
    List.MailingListFile = P("l.db") + ",u,p,members;ignored;b0,b1,b2";
    List.Personalized = 1;
    List.RemoveDeadAddresses = 1;
    Distribute("", "From: s@far.net\r\nSubject: Hi {{first}}\r\n\r\nx\r\n");
    std::map<std::string, std::string> subjects;
    for (const TCopy& c : Copies.Copies) {
        const size_t at = c.Text.find("Subject: ");
        subjects[Items(c.Recipients).at(0)] = c.Text.substr(at, c.Text.find("\r\n", at) - at);
    }
    EXPECT_EQ(subjects, (std::map<std::string, std::string>{{"a@far.net", "Subject: Hi Al"},
                                                            {"b@far.net", "Subject: Hi Bea"}}))
        << "recipients are lower-cased";
    EXPECT_NE(Get("inst/dbjournal.txt").find("DBEmailFile " + P("l.db") + ";u;p;b0;b1;b2|members|first;"),
              std::string::npos);

    // A dead address recorded for the database list leaves it at the next run.
    TSMTPConnection dead;
    dead.Public.RemoveAddressFile = GetDeadAddressesFile("example.com", "list");
    ASSERT_TRUE(AddDeadListAddresses(dead, "b@far.net"));
    Copies.Copies.clear();
    Distribute("", "From: s@far.net\r\nSubject: again\r\n\r\nx\r\n");
    EXPECT_EQ(Served(), (std::vector<std::string>{"a@far.net"}));
    EXPECT_NE(Get("inst/dbjournal.txt").find("DBRemoveEmailList " + P("l.db") + ";u;p;b0;b1;b2|members|b@far.net"),
              std::string::npos);
}

TEST_F(MailingListTest, WithoutThePluginADatabaseListHasNoMembers) {
    SetInstallPath(FromOsPath(P("none/")));
    List.SendAllLists = alODBC;
    List.MailingListFile = "x,u,p,members;;";
    Distribute("");
    EXPECT_TRUE(Copies.Copies.empty());
    EXPECT_TRUE(QueueFolderFiles().empty());
}

} // namespace
} // namespace corvane
