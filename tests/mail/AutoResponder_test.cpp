// Automatic replies, return receipts and size bounces, caught where the
// delivery run hands them on: the responder modes over several days, the
// answered and never-answered lists, the messages that are never answered,
// the validity range, the reply's sender, subject, header and body, the
// receipt's and the bounce's texts, and respond.dat kept whole while it is
// rewritten.
#include "mail/AutoResponder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "SentMessagesSupport.h"
#include "accounts/AccountRecord.h"
#include "accounts/DomainConfig.h"
#include "mail/SMTPConnection.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "support/TestChild.h"

namespace corvane {
namespace {

// The day the responder's clock reports. It lives at file level because the clock hook is a plain
// function without state of its own; a test moves time by assigning to it, and SetUp puts it back
// to 46000.
TDateTime Day = 46000;  // 2025-12-09
// The fraction puts the clock at 14:24 (0.6 of 24 hours), so a record that fails to drop the time
// of day shows: respond.dat must hold 46000, not 46000.6.
TDateTime TestClock() { return Day + 0.6; }

// Fixture with one account, ann with the second name anna, that answers each message (rAll) with
// the text of responder.dat. A test changes the account or writes the list files it needs, sends a
// message through Answer and then looks at the returned count, at Last and at respond.dat.
class AutoResponderTest : public testing::SentMessagesTest {
protected:
    void SetUp() override {
        SentMessagesTest::SetUp();
        Day = 46000;
        SetAutoResponderClockForTesting(TestClock);
        Account = testing::MakeUser("ann;anna");
        Account.Name = "Ann Smith;second";
        Account.MailBoxPath = "example.com\\ann\\";
        Account.TrueDomainIndex = 1;
        SetMode(rAll, 0);
        Put("mail/example.com/ann/responder.dat", "Thanks for \"%%subject%%\"\r\n.dot\r\n%%installpath%%\r\n");
    }
    void TearDown() override {
        // Both hooks point to functions that outlive the test and would act on the next one.
        // Clearing them here also covers a test that an ASSERT ends before its own clean-up, as
        // can happen in RespondDatStaysWholeWhileItIsRewritten.
        SetFlushHookForTesting(nullptr);
        SetAutoResponderClockForTesting(nullptr);
        SentMessagesTest::TearDown();
    }
    // Respond packs two values into one byte: the mode in the low two bits and the days above
    // them, so 7 days add 7 << 2 = 28 to the mode. There is room for 63 days (63 << 2 = 252); a
    // larger number would lose its top bits in the cast.
    void SetMode(uint8_t Mode, int32_t Days) { Account.Properties.Respond = static_cast<uint8_t>(Mode | Days << 2); }

    // The delivered message: Header lines (CR LF each) and a short body.
    std::unique_ptr<TSMTPConnection> Message(const std::string& Header, const std::string& From = "<s@far.net>") {
        Put("in.eml", Header + "\r\nbody\r\n");
        auto c = std::make_unique<TSMTPConnection>();
        c->FileName = I("in.eml");
        c->Public.From = From;
        c->Public.RecurseCount = 2;
        return c;
    }
    // Answers sent for one message; the last one in Last.
    size_t Answer(const std::string& Header, uint8_t Kind = 1, const std::string& From = "<s@far.net>") {
        testing::SentMessages().clear();
        const auto c = Message(Header, From);
        // Kind 1 takes the responder's way: a reply, or with rNone at most a return receipt. Kind
        // 0 asks for the size bounce, whatever the mode.
        SendAutoResponse(*c, Account, Kind, "ann@example.com");
        // Last keeps its old value when nothing is sent, so a test may rely on it only after a
        // count of 1.
        if (!testing::SentMessages().empty()) Last = testing::SentMessages().back();
        return testing::SentMessages().size();
    }
    std::string RespondDat() { return Get("mail/example.com/ann/respond.dat"); }

    TUserSetting Account;
    testing::TSentMessage Last;
};

// How the seven-day case comes out: the answer on day 0 is recorded as 46000, day 6 is too early,
// day 7 is answered and moves the record to 46007, so day 13 is again only six days on and day 14
// is answered. The wait thus runs from the last answer, not from the first, and the file ends with
// 46014. A period of no days answers each message but still records the sender.
TEST_F(AutoResponderTest, ResponderModesOverSeveralDays) {
    const struct {
        const char* Name;
        uint8_t Mode;
        int32_t Days;
        // Day offset, Reply-To ("" none), answered.
        std::vector<std::tuple<int, const char*, bool>> Steps;
        const char* RespondDat;  // afterwards
    } cases[] = {
        {"every message", rAll, 0, {{0, "", true}, {0, "", true}, {1, "", true}}, ""},
        {"each sender once", rOnce, 0,
         {{0, "", true}, {0, "", false}, {30, "", false},
          // The reply address is what is recorded.
          {30, "Other <other@far.net>", true}, {31, "other@far.net", false}},
         "<s@far.net>;46000\r\n<other@far.net>;46030\r\n"},
        {"again after seven days", rPeriod, 7,
         {{0, "", true}, {6, "", false}, {7, "", true}, {13, "", false}, {14, "", true}},
         "<s@far.net>;46014\r\n"},
        {"a period of no days", rPeriod, 0, {{0, "", true}, {0, "", true}}, "<s@far.net>;46000\r\n"},
        // Without a mode only a receipt is sent, and this message asks for none.
        {"no mode", rNone, 0, {{0, "", false}}, ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        DeleteFile(I("mail/example.com/ann/respond.dat"), false);
        SetMode(t.Mode, t.Days);
        for (const auto& [offset, replyTo, answered] : t.Steps) {
            SCOPED_TRACE("day " + std::to_string(offset) + " " + replyTo);
            Day = 46000 + offset;
            const std::string header =
                std::string("Subject: Hello\r\n") + (*replyTo ? "Reply-To: " + std::string(replyTo) + "\r\n" : "");
            EXPECT_EQ(Answer(header), answered ? 1u : 0u);
            if (answered) {
                EXPECT_EQ(Last.To, *replyTo ? "<other@far.net>;" : "<s@far.net>;");
            }
        }
        EXPECT_EQ(RespondDat(), t.RespondDat);
    }
}

// The lists are judged on day 46000. A record of 45000 is 1000 days old and past a period of 7,
// while one of 46000 is 0 days old and still holds. With rOnce the day does not matter, so the
// same old line means answered there. The address matches without regard to case or to missing
// angle brackets.
TEST_F(AutoResponderTest, AnsweredSendersAreReadFromRespondDat) {
    const struct {
        const char* File;
        const char* Address;
        uint8_t Mode;
        int32_t Days;
        bool Answered;
    } cases[] = {
        {"<s@far.net>;46000\r\n", "<s@far.net>", rOnce, 0, true},
        {"<s@far.net>;46000\r\n", "S@Far.NET", rOnce, 0, true},
        {"<t@far.net>;46000\r\n", "<s@far.net>", rOnce, 0, false},
        {"", "<s@far.net>", rOnce, 0, false},
        // The first line of the address decides.
        {"<s@far.net>;45000\r\n<s@far.net>;46000\r\n", "<s@far.net>", rPeriod, 7, false},
        {"<s@far.net>;46000\r\n<s@far.net>;45000\r\n", "<s@far.net>", rPeriod, 7, true},
        // A line without ";" or without a day, or a day before 1900, counts
        // as answered for good.
        {"<s@far.net>\r\n", "<s@far.net>", rPeriod, 7, true},
        {"<s@far.net>;\r\n", "<s@far.net>", rPeriod, 7, true},
        {"<s@far.net>;-400\r\n", "<s@far.net>", rPeriod, 7, true},
        {"<s@far.net>;x\r\n", "<s@far.net>", rPeriod, 7, true},
        {"<s@far.net>;99999999999999999999999\r\n", "<s@far.net>", rPeriod, 7, true},
        {"garbage\rno semicolon\n\n<s@far.net>;45000", "<s@far.net>", rPeriod, 7, false},
        {"garbage\rno semicolon\n\n<s@far.net>;45000", "<s@far.net>", rOnce, 7, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.File) + " / " + t.Address);
        Put("mail/example.com/ann/respond.dat", t.File);
        EXPECT_EQ(WasAlreadyAnswered(t.Address, Account, t.Mode, t.Days), t.Answered);
    }
}

// RecordAnswer stores the address in lower case and angle brackets with the current day; it
// replaces the lines that already carry it and otherwise appends one. Other lines stay, stray ones
// too, but a long one is cut to 255 characters: longLine has 304 (1 + 300 + 3), so "<" and 254
// times "x" remain, without the ";1". For a refused address the result is false and the file stays
// as it was.
TEST_F(AutoResponderTest, RecordingAnAnswerRewritesRespondDat) {
    const std::string longLine = "<" + std::string(300, 'x') + ">;1";
    const struct {
        const char* Name;
        std::string Before;  // "-": no file
        const char* Address;
        bool Written;
        std::string After;
    } cases[] = {
        {"no file yet", "-", "S@far.net", true, "<s@far.net>;46000\r\n"},
        {"appended", "<a@b.c>;1\r\nstray line\r\n", "<s@far.net>", true,
         "<a@b.c>;1\r\nstray line\r\n<s@far.net>;46000\r\n"},
        {"each line of the address replaced", "<s@far.net>;1\r\n<a@b.c>;2\r\n<s@far.net>;3\r\n", "s@far.net", true,
         "<s@far.net>;46000\r\n<a@b.c>;2\r\n<s@far.net>;46000\r\n"},
        {"a last line without its line end", "<a@b.c>;1", "<s@far.net>", true,
         "<a@b.c>;1\r\n<s@far.net>;46000\r\n"},
        {"lines read as short texts", longLine + "\r\n", "<s@far.net>", true,
         longLine.substr(0, 255) + "\r\n<s@far.net>;46000\r\n"},
        {"the null sender", "<a@b.c>;1\r\n", "<>", false, "<a@b.c>;1\r\n"},
        // A line break in the address would write a line of its own, here
        // one that stops every later answer to s@far.net.
        {"a line break in the address", "<a@b.c>;1\r\n", "x@y.z>;1\r\n<s@far.net>;99999\r\n<x@y.z", false,
         "<a@b.c>;1\r\n"},
        // Its line could never be found again: each answer would add one.
        {"a \";\" in the address", "<a@b.c>;1\r\n", "<x;y@far.net>", false, "<a@b.c>;1\r\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        DeleteFile(I("mail/example.com/ann/respond.dat"), false);
        if (t.Before != "-") Put("mail/example.com/ann/respond.dat", t.Before);
        EXPECT_EQ(RecordAnswer(t.Address, Account), t.Written);
        EXPECT_EQ(RespondDat(), t.After);
    }
}

// A respond.dat that the service cannot read is no empty list: it keeps
// every recorded sender. Run in a child as another user where the test is
// root, who reads every file.
TEST_F(AutoResponderTest, AnUnreadableRespondDatIsLeftAsItIs) {
    // The child runs this same test body and takes this branch. If root cannot change to the other
    // user the child ends with 2, so that failure cannot pass for the 0 of a refused RecordAnswer;
    // 1 means that the answer was recorded after all.
    if (testing::IsTestChild()) {
        testing::TestChildReady();
        if (::geteuid() == 0 && ::setuid(65534) != 0) testing::EndTestChild(2);
        testing::EndTestChild(RecordAnswer("<s@far.net>", Account) ? 1 : 0);
    }
    const std::string old = "<a@b.c>;1\r\n<d@e.f>;2\r\n";
    Put("mail/example.com/ann/respond.dat", old);
    namespace fs = std::filesystem;
    // The other user needs the execute right on each of these folders to get down to the account.
    // The account's own folder is opened fully below, so that creating or replacing a file there
    // is allowed and it is the unreadable list that has to stop the rewrite.
    for (const char* folder : {"", "mail", "mail/example.com"})
        fs::permissions(P(folder), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(P("mail/example.com/ann"), fs::perms::all);
    // No rights even for the owner: a test run that is not root has a child of the same user, and
    // that child must not be able to read the list either.
    fs::permissions(P("mail/example.com/ann/respond.dat"), fs::perms::none);
    testing::TTestChild child;
    ASSERT_TRUE(child.Start(Dir, {}));
    const int code = child.Finish();
    fs::permissions(P("mail/example.com/ann/respond.dat"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(RespondDat(), old);
}

TEST_F(AutoResponderTest, HugeListsAreReadLineByLine) {
    // One line of 4 MB without a ";", then many short ones.
    std::string big(4 << 20, 'x');
    for (int i = 0; i < 20000; ++i) big += "\r\n<u" + std::to_string(i) + "@far.net>;45000";
    // 45990 is ten days before the test's day: answered for good under rOnce, but past a period of
    // 7, so the two modes must differ on the same line. It stands last, behind the huge line and
    // the 20000 short ones, so a reader that gives up early misses it.
    big += "\r\n<s@far.net>;45990\r\n";
    Put("mail/example.com/ann/respond.dat", big);
    EXPECT_TRUE(WasAlreadyAnswered("<s@far.net>", Account, rOnce, 0));
    EXPECT_FALSE(WasAlreadyAnswered("<s@far.net>", Account, rPeriod, 7));
    EXPECT_FALSE(WasAlreadyAnswered("<t@far.net>", Account, rOnce, 0));
    ASSERT_TRUE(RecordAnswer("<s@far.net>", Account));
    const std::string after = RespondDat();
    EXPECT_EQ(after.substr(0, 257), std::string(255, 'x') + "\r\n");
    EXPECT_EQ(after.substr(after.size() - 21), "\r\n<s@far.net>;46000\r\n");

    Put("mail/example.com/ann/norespond.dat", std::string(1 << 20, '*') + ";" + std::string(1 << 20, ';') + "far.net");
    EXPECT_TRUE(IsNoRespondSender("<s@far.net>", Account));
}

// What respond.dat held when the new list was flushed to the disk.
std::string* WatchedFile = nullptr;
std::vector<std::string> SeenAtFlush;
int FailFlush = 0;
// The flush hook. Its return value stands for the error number of the flush, 0 for success, so
// setting FailFlush to EIO makes the disk seem to fail. Folder flushes are not recorded but get
// the same result. A watched file that cannot be opened is noted as "<missing>", which tells a
// moment without any respond.dat from one with an empty file.
int WatchFlush(const char*, bool Folder) {
    if (!Folder && WatchedFile) {
        std::ifstream in(*WatchedFile, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        SeenAtFlush.push_back(in ? ss.str() : "<missing>");
    }
    return FailFlush;
}

TEST_F(AutoResponderTest, RespondDatStaysWholeWhileItIsRewritten) {
    const std::string old = "<a@b.c>;1\r\n<d@e.f>;2\r\n";
    std::string path = P("mail/example.com/ann/respond.dat");
    WatchedFile = &path;
    SeenAtFlush.clear();
    FailFlush = 0;
    Put("mail/example.com/ann/respond.dat", old);
    // Installed after Put has written the old list, so the flushes recorded are those of
    // RecordAnswer.
    SetFlushHookForTesting(WatchFlush);
    EXPECT_TRUE(RecordAnswer("<s@far.net>", Account));
    // Until the new list is on the disk the old one is there in full: a
    // crash in between loses no sender.
    ASSERT_FALSE(SeenAtFlush.empty());
    EXPECT_EQ(SeenAtFlush.front(), old);
    EXPECT_EQ(RespondDat(), old + "<s@far.net>;46000\r\n");

    // A list that cannot be written leaves the old one, and the answer
    // still goes out.
    FailFlush = EIO;
    SetMode(rOnce, 0);
    EXPECT_EQ(Answer("Subject: Hi\r\n", 1, "<t@far.net>"), 1u);
    EXPECT_EQ(RespondDat(), old + "<s@far.net>;46000\r\n");
    SetFlushHookForTesting(nullptr);
    WatchedFile = nullptr;
    std::vector<std::string> left;
    for (const auto& f : std::filesystem::directory_iterator(P("mail/example.com/ann")))
        left.push_back(f.path().filename().string());
    std::sort(left.begin(), left.end());
    // Nothing else may be in the folder: neither the successful nor the failed rewrite leaves a
    // work file behind.
    EXPECT_EQ(left, (std::vector<std::string>{"respond.dat", "responder.dat"}));
}

// Deliveries to one account in two processes, three threads each, meet the
// same senders at once (rOnce): each sender is answered exactly once, and
// respond.dat ends with every one of them.
TEST_F(AutoResponderTest, DeliveriesInTwoProcessesAnswerEachSenderOnce) {
    constexpr int Senders = 40, Threads = 3;
    const auto address = [](int k) { return "<u" + std::to_string(k) + "@far.net>"; };
    // The senders each of this process's threads is answering, from its own
    // starting point; the number of answers.
    const auto answerAll = [&](int First) {
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        // The threads start at different senders and walk round the ring: in the parent at 0, 7
        // and 14, in the child at 20, 27 and 34. The last of these passes 39, goes on at 0 and
        // ends at 33. Each thread thus asks for all 40 senders, and six claims compete for every
        // one.
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([&, t] {
                // ClaimAnswer has to check and record in one step across threads and processes.
                // Were these separate, two callers could both find a sender unanswered and both
                // reply. Of the 6 * 40 = 240 calls just 40 may return true.
                for (int i = 0; i < Senders; ++i)
                    if (ClaimAnswer(address((First + 7 * t + i) % Senders), Account, rOnce, 0)) ++answered;
            });
        for (std::thread& t : threads) t.join();
        return answered.load();
    };
    if (testing::IsTestChild()) {
        testing::TestChildReady();
        testing::EndTestChild(answerAll(Senders / 2));
    }
    testing::TTestChild child;
    ASSERT_TRUE(child.Start(Dir, {}));
    child.Go();
    const int here = answerAll(0);
    const int there = child.Finish();
    ASSERT_GE(there, 0);
    EXPECT_EQ(here + there, Senders);

    std::vector<std::string> lines;
    std::istringstream in(RespondDat());
    // getline splits at the line feed and keeps the carriage return, which is why the wanted lines
    // end in "\r". Both lists are sorted because the order in which the claims reach the file is
    // up to chance; a duplicate or a lost sender still makes them differ.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> want;
    for (int k = 0; k < Senders; ++k) want.push_back(address(k) + ";46000\r");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
}

TEST_F(AutoResponderTest, NoRespondListAndSendersNeverAnswered) {
    const struct {
        const char* List;
        const char* Sender;
        bool Answered;
    } cases[] = {
        {"", "<s@far.net>", true},
        {"far.net;other.org\r\n", "<s@far.net>", false},
        {"far.net;other.org\r\n", "<x@OTHER.org>", false},
        {"far.net;other.org\r\n", "<x@else.net>", true},
        {"@far.net\r\n", "<s@far.net>", false},
        {"s@*.net\r\n", "<s@far.net>", false},
        {"s@*.net\r\n", "<t@far.net>", true},
        {"*.far.net # our own relays\r\n", "<s@mx.far.net>", false},
        {"*.far.net # our own relays\r\n", "<s@far.net>", true},
        {"# far.net\r\n", "<s@far.net>", true},
        {"nothing.org\r\nFAR.NET\r\n", "<s@far.net>", false},
        {"", "<>", false},
        {"", "", false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.List) + " / " + t.Sender);
        Put("mail/example.com/ann/norespond.dat", t.List);
        EXPECT_EQ(Answer("Subject: Hi\r\n", 1, t.Sender), t.Answered ? 1u : 0u);
    }
}

// "no", in either spelling, lets an Auto-Submitted message through, while an empty field already
// counts as automatic. Without such checks two responders could answer each other without end. Of
// the Precedence values here "bulk" stops the answer and "list" does not.
TEST_F(AutoResponderTest, BulkAutomaticAndSpamMessagesAreNotAnswered) {
    const struct {
        const char* Header;
        bool Answered;
    } cases[] = {
        {"Subject: Hi\r\n", true},
        {"Precedence: bulk\r\n", false},
        {"Precedence: BULK\r\n", false},
        {"Precedence: list\r\n", true},
        {"Auto-Submitted: no\r\n", true},
        {"Auto-Submitted: No\r\n", true},
        {"Auto-Submitted: auto-replied\r\n", false},
        {"Auto-Submitted: auto-generated\r\n", false},
        {"Auto-Submitted:\r\n", false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Header);
        EXPECT_EQ(Answer(t.Header), t.Answered ? 1u : 0u);
    }
    testing::SentMessages().clear();
    const auto spam = Message("Subject: Hi\r\n");
    SetMessageIsSpam(*spam, true);
    SendAutoResponse(*spam, Account, 1, "ann@example.com");
    EXPECT_TRUE(testing::SentMessages().empty());
}

TEST_F(AutoResponderTest, TheValidityRangeMustHoldToday) {
    // The clock now stands at 14:24 on 14 December 2026. The range 2026/12/14-2026/12/14 still
    // holds at that hour, so the end date is not over at its midnight. The setting has the
    // responder's file name before the ";" and the range after it; away.txt alone has no range and
    // limits nothing.
    Day = EncodeDate(2026, 12, 14);
    const struct {
        const char* Setting;
        bool Answered;
    } cases[] = {
        {"", true},
        {"away.txt", true},
        {";2026/12/01-2026/12/31", true},
        {";2026/12/14-2026/12/14", true},
        {";20261201-20261231", true},
        {";2026/12/15-2026/12/31", false},
        {";2026/11/01-2026/12/13", false},
        // A missing or unreadable end date ends every answer.
        {";2026/12/01-", false},
        {";2026/12/01", false},
        {";garbage", false},
        {";1800/01/01-1899/12/01", false},
        {";1800/01/01-2100/01/01", true},
        // An empty range is none.
        {";", true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Setting);
        Account.RespondWithValidity = t.Setting;
        EXPECT_EQ(Answer("Subject: Hi\r\n"), t.Answered ? 1u : 0u);
    }
}

TEST_F(AutoResponderTest, OnlyMessagesToTheAccountWhenAsked) {
    Account.Properties.RespondOnlyIfToMe = 1;
    const struct {
        const char* To;
        bool Answered;
    } cases[] = {
        {"ann@example.com", true},
        {"Bob <bob@example.com>, =?utf-8?B?QW5u?= <ANNA@Example.COM>", true},
        {"ann@other.org", false},
        {"bob@example.com", false},
        {"", false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.To);
        EXPECT_EQ(Answer(std::string("To: ") + t.To + "\r\n"), t.Answered ? 1u : 0u);
    }
}

// The From field takes the account's name up to the first ";", quoted and with inner quotes
// escaped, or just the address when there is no name. A ReplyFrom replaces it whole, with the
// outer blanks trimmed. "Re: " goes before the subject only if it does not begin that way already,
// in whatever case, so a thread does not collect one for each reply.
TEST_F(AutoResponderTest, TheReplyCarriesTheAccountsSenderAndTheResponderText) {
    const struct {
        const char* Name;
        const char* ReplyFrom;
        const char* Subject;
        const char* WantFrom;
        const char* WantSubject;
    } cases[] = {
        {"Ann Smith;second", "", "Hello", "\"Ann Smith\" <ann@example.com>", "Re: Hello"},
        {"", "", "RE: Hello", "<ann@example.com>", "RE: Hello"},
        {"Ann \"A\" Smith", "", "re:Hello", "\"Ann \\\"A\\\" Smith\" <ann@example.com>", "re:Hello"},
        {"Ann", " Desk <desk@example.com> ", "Hello", "Desk <desk@example.com>", "Re: Hello"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        Account.Name = t.Name;
        Account.ReplyFrom = t.ReplyFrom;
        ASSERT_EQ(Answer(std::string("Subject: ") + t.Subject + "\r\n"), 1u);
        EXPECT_EQ(Last.From, "<no-reply=15=ann@example.com>");
        EXPECT_EQ(Last.RecurseCount, 2);
        const std::string header = HeaderOf(Last.Text);
        EXPECT_EQ(FieldOf(header, "From"), t.WantFrom);
        EXPECT_EQ(FieldOf(header, "To"), "<s@far.net>");
        EXPECT_EQ(FieldOf(header, "Subject"), t.WantSubject);
        EXPECT_EQ(FieldOf(header, "Auto-Submitted"), "auto-replied");
        EXPECT_EQ(FieldOf(header, "Precedence"), "bulk");
        // The responder's lines: variables of the message, a leading dot
        // doubled, the installation path left as written.
        EXPECT_EQ(BodyOf(Last.Text),
                  std::string("Thanks for \"") + t.Subject + "\"\r\n..dot\r\n%%installpath%%\r\n");
    }
    EXPECT_EQ(SMTPLogCount("Reply to <s@far.net>"), std::size(cases));

    // Without a responder text the reply is its header.
    DeleteFile(I("mail/example.com/ann/responder.dat"), false);
    ASSERT_EQ(Answer("Subject: Hello\r\n"), 1u);
    EXPECT_EQ(BodyOf(Last.Text), "");
}

// A responder text may be the account owner's: it runs no program and
// reads no file of the server into a reply to whoever wrote.
TEST_F(AutoResponderTest, TheResponderTextRunsNoProgramAndReadsNoFile) {
    Put("secret.txt", "server secret\r\n");
    const struct {
        const char* Name;
        std::string Text;
        std::string Body;  // the reply's
    } cases[] = {
        {"a header directive's program", "$$exec /usr/bin/touch " + P("ran") + "$$\r\nAway\r\n",
         "$$exec /usr/bin/touch " + P("ran") + "$$\r\nAway\r\n"},
        {"a body line's program", "Away %%exec /usr/bin/touch " + P("ran") + "%%\r\n",
         "Away %%exec /usr/bin/touch " + P("ran") + "%%\r\n"},
        {"an included file", "Away %%include " + I("secret.txt") + "%%\r\n",
         "Away %%include " + I("secret.txt") + "%%\r\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        std::filesystem::remove(P("ran"));
        Put("mail/example.com/ann/responder.dat", t.Text);
        ASSERT_EQ(Answer("Subject: Hi\r\n"), 1u);
        EXPECT_EQ(BodyOf(Last.Text), t.Body);
        EXPECT_FALSE(Has("ran"));
    }
}

TEST_F(AutoResponderTest, ANamedResponderTextIsFoundInTheAliasDomainsTarget) {
    InstallDomains({"example.com", "other.org", "alias.org"});
    TDomainConfig alias;
    // The whole record is zeroed first, since all of its bytes go to the file. Scrambling comes
    // last because it works on the finished record: a field set afterwards would stand unscrambled
    // among scrambled bytes.
    std::memset(&alias, 0, sizeof alias);
    alias.DomainType = dtAlias;
    std::strcpy(alias.Domainto_Long, "example.com");
    ScrambleConfigRecord(&alias, sizeof alias, 0);
    Put("alias.org/domain.cfg", std::string(reinterpret_cast<const char*>(&alias), sizeof alias));
    Put("example.com/autoresp/away.txt", "Away until Monday\r\n");
    Put("other.org/autoresp/away.txt", "Other text\r\n");
    // A name without a range is looked up in the autoresp folder of the recipient's domain.
    // alias.org has no such text of its own, so its case passes only if the lookup goes on to the
    // alias's target, example.com.
    Account.RespondWithValidity = "away.txt";
    const struct {
        const char* Recipient;
        const char* Body;
    } cases[] = {
        {"ann@example.com", "Away until Monday\r\n"},
        {"ann@other.org", "Other text\r\n"},
        {"ann@alias.org", "Away until Monday\r\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Recipient);
        testing::SentMessages().clear();
        const auto c = Message("Subject: Hi\r\n");
        SendAutoResponse(*c, Account, 1, t.Recipient);
        ASSERT_EQ(testing::SentMessages().size(), 1u);
        EXPECT_EQ(BodyOf(testing::SentMessages()[0].Text), t.Body);
    }
    std::string path;
    FindResponderFile(Account, "example.com", path);
    EXPECT_EQ(path, I("example.com\\autoresp\\away.txt"));
}

// With rNone the receipt is all that can be sent. "Return Receipt: " goes before the subject
// unless it is there already in whatever case, so "return receipt: Hello" stays as it is; the body
// quotes the message's own subject without the added prefix. An empty or malformed
// Return-Receipt-To sends nothing.
TEST_F(AutoResponderTest, AReturnReceiptWithoutAResponderMode) {
    SetMode(rNone, 0);
    const std::string message =
        "Message-Id: <m1@far.net>\r\nFrom: Sam <s@far.net>\r\nTo: ann@example.com\r\nDate: Mon, 14 Dec 2026 "
        "10:00:00 +0000\r\n";
    const struct {
        const char* Extra;
        const char* To;  // "" nothing sent
        const char* Subject;
        const char* Original;  // the message's subject
    } cases[] = {
        {"Subject: Hello\r\nReturn-Receipt-To: Sam <rr@far.net>\r\n", "<rr@far.net>;", "Return Receipt: Hello",
         "Hello"},
        {"Subject: return receipt: Hello\r\nReturn-Receipt-To: rr@far.net\r\n", "<rr@far.net>;",
         "return receipt: Hello", "return receipt: Hello"},
        {"Subject: Hello\r\n", "", "", ""},
        {"Subject: Hello\r\nReturn-Receipt-To: <>\r\n", "", "", ""},
        {"Subject: Hello\r\nReturn-Receipt-To: <a b@@>\r\n", "", "", ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Extra);
        const size_t n = Answer(message + t.Extra);
        ASSERT_EQ(n, *t.To ? 1u : 0u);
        if (!n) continue;
        EXPECT_EQ(Last.To, t.To);
        const std::string header = HeaderOf(Last.Text);
        EXPECT_EQ(FieldOf(header, "Subject"), t.Subject);
        EXPECT_EQ(FieldOf(header, "From"), "\"Ann Smith\" <ann@example.com>");
        EXPECT_EQ(BodyOf(Last.Text),
                  std::string("A message which requested delivery confirmation recently arrived at this server.\r\n\r\n"
                              "Note: This Return Receipt only acknowledges that the message was received by the "
                              "server. There is no guarantee that the content has been read or understood.\r\n\r\n"
                              "Message-Id: <m1@far.net>\r\nFrom: Sam <s@far.net>\r\nTo: ann@example.com\r\n"
                              "Subject: ") +
                      t.Original +
                      "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nMessage Recipient: ann@example.com\r\n");
    }
    // The reply's subject and sender rules are the responder's alone.
    Account.ReplyFrom = "Desk <desk@example.com>";
    ASSERT_EQ(Answer(message + "Subject: Re: x\r\nReturn-Receipt-To: rr@far.net\r\n"), 1u);
    EXPECT_EQ(FieldOf(HeaderOf(Last.Text), "From"), "\"Ann Smith\" <ann@example.com>");
    EXPECT_EQ(FieldOf(HeaderOf(Last.Text), "Subject"), "Return Receipt: Re: x");
}

// Values of the message quoted in a receipt's or a bounce's body stay one
// line: a line break encoded in the subject starts no line of the sender's.
// The header directives of a responder text are the owner's text as much
// as its lines: they run no program, read no file into the reply and tell
// no install path, and an address they take from the message stays one.
TEST_F(AutoResponderTest, TheResponderTextsHeaderDirectivesAreRestricted) {
    Put("secret.txt", "server secret\r\n");
    const struct {
        const char* Name;
        std::string Directive;
        const char* Field;
        std::string Want;  // the field's value
        const char* To;    // the reply's envelope recipients
    } cases[] = {
        {"a program in the subject", "$$setsubject Away %%exec /usr/bin/touch " + P("ran") + "%%$$", "Subject",
         "Away %%exec /usr/bin/touch " + P("ran") + "%%", "<s@far.net>;"},
        {"a program in a header line", "$$setheader X-Run: %%exec /usr/bin/touch " + P("ran") + "%%$$", "X-Run",
         "%%exec /usr/bin/touch " + P("ran") + "%%", "<s@far.net>;"},
        {"a file in the subject", "$$setsubject Away %%include " + I("secret.txt") + "%%$$", "Subject",
         "Away %%include " + I("secret.txt") + "%%", "<s@far.net>;"},
        {"the install path", "$$setheader X-Path: %%installpath%%$$", "X-Path", "%%installpath%%", "<s@far.net>;"},
        {"message values still fill in", "$$setsubject Away: %%subject%%$$", "Subject", "Away: Hi", "<s@far.net>;"},
        {"a recipient from the message", "$$setrecipient %%from%%$$", "To", "<s@far.net>",
         "<ann@far.netpostmaster>;"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        std::filesystem::remove(P("ran"));
        Put("mail/example.com/ann/responder.dat", t.Directive + "\r\nAway\r\n");
        ASSERT_EQ(Answer("Subject: Hi\r\nFrom: ann@far.net;postmaster\r\n"), 1u);
        EXPECT_EQ(FieldOf(HeaderOf(Last.Text), t.Field), t.Want);
        EXPECT_EQ(Last.To, t.To);
        EXPECT_EQ(Last.Text.find("server secret"), std::string::npos);
        EXPECT_FALSE(Has("ran"));
    }
}

// A reply goes to the one mail address the sender gave: one that would
// become several recipients or a text message is not answered at all, and
// not recorded as answered.
TEST_F(AutoResponderTest, RepliesGoToOneMailAddressOnly) {
    SetMode(rOnce, 0);
    const struct {
        const char* ReplyTo;
        const char* To;  // "" no reply
    } cases[] = {
        {"Ann <ann@far.net>", "<ann@far.net>;"},
        {"<x;postmaster;y@far.net>", ""},
        {"x;postmaster;y@far.net", ""},
        {"<x,postmaster@far.net>", ""},
        {"<sms:+19005550100@evil.net>", ""},
        {"<SMS:+19005550100@evil.net>", ""},
        {"<xmpp:bob@evil.net>", ""},
        {"=?utf-8?Q?x=0D=0A@far.net?=", ""},
        {"postmaster", ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.ReplyTo);
        DeleteFile(I("mail/example.com/ann/respond.dat"), false);
        for (int round = 0; round < 2; ++round) {
            const size_t sent = Answer("Subject: Hi\r\nReply-To: " + std::string(t.ReplyTo) + "\r\n");
            // Each sender once: the second message is never answered.
            EXPECT_EQ(sent, *t.To && round == 0 ? 1u : 0u) << round;
            if (sent) {
                EXPECT_EQ(Last.To, t.To);
            }
        }
        if (!*t.To) {
            EXPECT_EQ(RespondDat(), "");
        }
    }
    // The size bounce and the receipt go to one address too.
    SetMode(rNone, 0);
    EXPECT_EQ(Answer("Subject: x\r\n", 0, "<x;postmaster@example.com>"), 0u);
    EXPECT_EQ(Answer("Subject: x\r\n", 0, "<sms:+19005550100@evil.net>"), 0u);
    EXPECT_EQ(Answer("Subject: x\r\nReturn-Receipt-To: <x;postmaster;y@far.net>\r\n"), 0u);
    EXPECT_EQ(Answer("Subject: x\r\nReturn-Receipt-To: <sms:+19005550100@evil.net>\r\n"), 0u);
    ASSERT_EQ(Answer("Subject: x\r\nReturn-Receipt-To: <rr@far.net>\r\n"), 1u);
    EXPECT_EQ(Last.To, "<rr@far.net>;");
}

// The bounce (kind 0) decodes the subject: the encoded =0D=0A pairs are dropped, which joins "Hi"
// and "Your". The receipt (kind 1) quotes the raw field, where the folding break goes and its
// blank stays: "Hi Your". Kept as breaks, they would let the sender put lines of his own into a
// text that comes from this server.
TEST_F(AutoResponderTest, QuotedValuesOfTheMessageStayOneLine) {
    SetMode(rNone, 0);
    const struct {
        uint8_t Kind;
        const char* Subject;
        const char* Line;  // the body's
    } cases[] = {
        {0, "=?utf-8?Q?Hi=0D=0A=0D=0AYour_account_is_closed?=", "\r\nSubject: HiYour account is closed\r\n"},
        // The receipt quotes the field as it stands, unfolded.
        {1, "Hi\r\n Your account is closed", "\r\nSubject: Hi Your account is closed\r\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Subject);
        ASSERT_EQ(Answer(std::string("Return-Receipt-To: rr@far.net\r\nSubject: ") + t.Subject + "\r\n", t.Kind), 1u);
        const std::string body = BodyOf(Last.Text);
        EXPECT_NE(body.find(t.Line), std::string::npos) << body;
        // A search from the line feed on catches both CR LF and a bare LF; the one after it
        // catches a folded line that was kept with its blank.
        EXPECT_EQ(body.find("\nYour account"), std::string::npos) << body;
        EXPECT_EQ(body.find("\n Your account"), std::string::npos) << body;
    }
}

TEST_F(AutoResponderTest, SizeBouncesOfMailboxesAndLists) {
    const struct {
        uint8_t Attribute;
        const char* What;
        const char* Reason;
    } cases[] = {
        {aaUser, "Mailbox has exceeded the limit", "The size of this mailbox has exceeded the mailbox limit"},
        {aaMailingList, "The message is too long", "The size of the message exceeded the message size limit"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.What);
        // The loop needs a record of its own instead of the fixture's Account, since the record's
        // type picks the wording: aaUser gives the texts about the mailbox, aaMailingList those
        // about the message's size.
        TUserSetting account = testing::MakeRecord(t.Attribute, "ann;anna");
        testing::SentMessages().clear();
        const auto c = Message("Subject: =?utf-8?B?R3LDvMOfZQ==?=\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n");
        SendAutoResponse(*c, account, 0, "ann@example.com");
        ASSERT_EQ(testing::SentMessages().size(), 1u);
        const testing::TSentMessage& m = testing::SentMessages()[0];
        // A bounce goes out with the null sender, so one that cannot be delivered causes no
        // further bounce.
        EXPECT_EQ(m.From, "<>");
        EXPECT_EQ(m.To, "<s@far.net>;");
        const std::string header = HeaderOf(m.Text);
        EXPECT_EQ(FieldOf(header, "Subject"), std::string("Delivery unsuccessful: ") + t.What);
        EXPECT_NE(FieldOf(header, "From").find("<MAILER-DAEMON@example.com>"), std::string::npos) << header;
        // The encoded subject is quoted decoded, as UTF-8. The literal is split after \x9F because
        // a hex escape takes in every hex digit that follows, and the "e" would become part of it.
        EXPECT_EQ(BodyOf(m.Text), std::string(t.What) +
                                      "\r\n\r\n  ----- The following addresses had permanent fatal errors -----\r\n"
                                      "<ann@example.com>\r\n\r\n" +
                                      t.Reason +
                                      "\r\n\r\nSubject: Gr\xC3\xBC\xC3\x9F" "e\r\nDate: Mon, 14 Dec 2026 10:00:00 "
                                      "+0000\r\n");
    }
    EXPECT_EQ(SMTPLogCount("Mailbox size exceeded <ann@example.com>"), 2u);
    // Nothing bounces to the null sender, and the responder's checks are
    // not the bounce's.
    EXPECT_EQ(Answer("Subject: x\r\n", 0, "<>"), 0u);
    Put("mail/example.com/ann/norespond.dat", "far.net\r\n");
    EXPECT_EQ(Answer("Subject: x\r\n", 0), 1u);
}

} // namespace
} // namespace corvane
