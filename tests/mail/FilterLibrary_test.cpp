// The external filter library and filter URL: what the recording library
// built beside the tests receives (the record and the request block byte
// for byte), how its replies are read (scores, SMTP answers, a size of 0,
// items running past the buffer), libraries that cannot serve, and URLs
// requested from a Python server on loopback (answers and a time-out).
#include "mail/FilterLibrary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "mail/AntiSpamOutcome.h"
#include "mail/SMTPConnection.h"
#include "runtime/ServerLog.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

// One item of a tag block: tag and length little-endian, then the value.
std::string Item(uint16_t Tag, const std::string& Value) {
    // Value.size() is written as 16 bits, so a value must stay below 65536 bytes. Item(505,
    // Score(-5)) gives F9 01 04 00 FB FF FF FF: 505 is 0x01F9, the length is 4, and -5 follows in
    // two's complement.
    std::string s;
    s += static_cast<char>(Tag & 0xFF);
    s += static_cast<char>(Tag >> 8);
    s += static_cast<char>(Value.size() & 0xFF);
    s += static_cast<char>(Value.size() >> 8);
    return s + Value;
}
// The NUL is added as a counted string because appending the literal "\0" would add nothing.
// Item() then counts it in the length, so ZText("1") makes a value of length 2.
std::string ZText(const std::string& Value) { return Value + std::string(1, '\0'); }
std::string Score(int32_t Value) {
    // The shifts work on the unsigned form so that the top byte of a negative score comes out as
    // plain bits.
    const auto u = static_cast<uint32_t>(Value);
    return std::string{static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                       static_cast<char>((u >> 16) & 0xFF), static_cast<char>(u >> 24)};
}
// A 1024-byte reply buffer starting with Items.
std::vector<uint8_t> Buffer(const std::string& Items) {
    // The zero tail reads as a tag 0 item, which ends the scan after the given items.
    std::vector<uint8_t> b(FilterReplySize, 0);
    // Items longer than the buffer are cut here, which lets a case describe a value that runs past
    // the end.
    std::memcpy(b.data(), Items.data(), std::min<size_t>(Items.size(), b.size()));
    return b;
}

// Each test gets a message file and a connection whose sender, recipient and file name are set. A
// test steers the recording library through files put in the library's folder and reads back what
// it wrote there.
class FilterLibraryTest : public testing::MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        // The & in the subject tells an encoded URL value from an unencoded one in the URL tests.
        Put("msg.tmp", "From: <ann@far.net>\r\nSubject: a&b\r\n\r\nbody\r\n");
        Conn.FileName = I("msg.tmp");
        Conn.Public.From = "<ann@far.net>";
        Conn.Recipient = "<bob@example.com>;";
    }
    void TearDown() override {
        // The time-out is not part of the fixture, so the 300 set by the time-out test would
        // otherwise carry over into later tests of the same process.
        SetFilterURLTimeoutForTesting(0);
        MailDeliveryTest::TearDown();
    }
    // The recording library Variant copied into a folder of the test; its
    // inside path.
    std::string Install(const std::string& Variant, const std::string& Library) {
        // A folder per variant keeps the control and output files of one library apart from those
        // of another.
        std::filesystem::create_directories(P(Variant));
        std::filesystem::copy_file(Library, P(Variant + "/recordingfilter.so"),
                                   std::filesystem::copy_options::overwrite_existing);
        // The result is the inside form of the path, with a backslash, as CallFilterDLL takes it;
        // the copy above goes through P(), the path on the host.
        return I(Variant + "\\recordingfilter.so");
    }
    // A missing file reads as empty, so a comparison fails cleanly. To prove that a file was not
    // written, use Has() instead.
    std::string Side(const std::string& Variant, const std::string& Name) {
        return Has(Variant + "/" + Name) ? Get(Variant + "/" + Name) : std::string();
    }

    TSMTPConnection Conn;
};

TEST_F(FilterLibraryTest, TheFirstEntryGetsTheRecordCutTo255PerField) {
    std::string recipients;
    // Ten entries of 20 characters and twenty of 21 make 620, well beyond one field of the record.
    for (int i = 0; i < 30; ++i) recipients += "<user" + std::to_string(i) + "@example.com>;";
    ASSERT_GT(recipients.size(), 255u);
    Conn.Recipient = recipients;
    const std::string lib = Install("first", CORVANE_FILTERLIB_FIRST);
    for (const char* result : {"0", "7"}) {
        SCOPED_TRACE(result);
        Put("first/result.txt", result);
        for (const bool cdecl : {false, true}) {
            // The flag starts as the opposite of the expected answer, so the check below fails if
            // the call leaves it untouched. With "7" it starts false and must become true: a
            // nonzero answer other than 1 also accepts.
            bool accepted = !(std::string(result) == "7");
            EXPECT_TRUE(CallFilterDLL(Conn, lib, cdecl, accepted));
            EXPECT_EQ(accepted, std::string(result) == "7");
        }
    }
    // Three fields of 256 bytes: sender at 0, recipients at 256, message path at 512. The
    // recipients fill 256 to 510 and leave 511 as the terminating NUL.
    std::string expected(768, '\0');
    expected.replace(0, 13, "<ann@far.net>");
    expected.replace(256, 255, recipients.substr(0, 255));
    // The library is given the host path of the message, not the inside path held in
    // Conn.FileName.
    expected.replace(512, P("msg.tmp").size(), P("msg.tmp"));
    EXPECT_EQ(Side("first", "record.bin"), expected);
    // Two results times two calling conventions make four calls, yet record.bin holds a single
    // record.
    EXPECT_EQ(Side("first", "calls.txt"), "TovelFilterProc\nTovelFilterProc\nTovelFilterProc\nTovelFilterProc\n");
}

TEST_F(FilterLibraryTest, OnlyTheSecondEntryIsCalledWithTheTagBlock) {
    std::string recipients;
    for (int i = 0; i < 30; ++i) recipients += "<user" + std::to_string(i) + "@example.com>;";
    Conn.Recipient = recipients;
    Conn.RemoteAddress = "192.0.2.7";
    Conn.Public.LocalAddress = "198.51.100.1";
    Conn.DynamicHost = "dyn.far.net";
    // IsLocalIP is the one flag left at 0, which ties it to tag 10 in the expected block; the two
    // set flags show as "1" in tags 8 and 11.
    Conn.Public.Auth = 1;
    Conn.Public.IsLocalIP = 0;
    Conn.Public.SSL = 1;
    const std::string lib = Install("both", CORVANE_FILTERLIB_BOTH);
    Put("both/result.txt", "1");
    bool accepted = false;
    EXPECT_TRUE(CallFilterDLL(Conn, lib, false, accepted));
    EXPECT_TRUE(accepted);
    // The size handed to the library is the capacity of the reply buffer. A second line here would
    // mean that the other entry was called too.
    EXPECT_EQ(Side("both", "calls.txt"), "TovelFilterProc2 size 1024\n");
    EXPECT_FALSE(Has("both/record.bin"));
    // Every item in its order; the recipient list whole in tag 3.
    const std::string expected = Item(7, ZText(P("msg.tmp"))) + Item(1, ZText("192.0.2.7")) +
                                 Item(2, ZText("<ann@far.net>")) + Item(6, ZText("dyn.far.net")) +
                                 Item(9, ZText("dyn.far.net")) + Item(8, ZText("1")) + Item(10, ZText("0")) +
                                 Item(11, ZText("1")) + Item(3, ZText(recipients)) + Item(12, ZText("198.51.100.1")) +
                                 Item(0, ZText(""));
    // The comparison is byte for byte, so the order of the tags, which is not ascending, is part
    // of the contract. The block closes with tag 0 holding a single NUL.
    EXPECT_EQ(Side("both", "request.bin"), expected);
}

TEST_F(FilterLibraryTest, TheLibrarysScoreCountsWhateverItAnswers) {
    const std::string lib = Install("both", CORVANE_FILTERLIB_BOTH);
    // No result.txt is put here and the library answers with a refusal, yet its score must still
    // be added.
    Put("both/reply.bin", Item(505, Score(-5)));
    Conn.Public.SpamHits = 300;
    Conn.Public.OtherScore = 100;
    bool accepted = true;
    EXPECT_TRUE(CallFilterDLL(Conn, lib, false, accepted));
    EXPECT_FALSE(accepted);
    // Both counters move by the same amount: 300 - 5 and 100 - 5.
    EXPECT_EQ(int32_t(Conn.Public.SpamHits), 295);
    EXPECT_EQ(int32_t(Conn.Public.OtherScore), 95);
    EXPECT_NE(GetMessageSpamReason(Conn) & srStaticFilter, 0);
    // A size of 0 means no reply, whatever the buffer holds.
    Put("both/size.txt", "0");
    EXPECT_TRUE(CallFilterDLL(Conn, lib, false, accepted));
    // reply.bin still holds -5, so reading it again would give 290.
    EXPECT_EQ(int32_t(Conn.Public.SpamHits), 295);
}

// The in-process entry of the reply cases: it leaves ReplyItems, ReplySize
// and answers ReplyResult.
std::string ReplyItems;
int32_t ReplySize = FilterReplySize;
int32_t ReplyResult = 0;
// The entry's signature has no room for a context argument, so the test passes each case through
// the variables above and must set them before the call.
int32_t ReplyingEntry(const uint8_t*, uint8_t* Reply, int32_t* Size) {
    std::memcpy(Reply, ReplyItems.data(), std::min<size_t>(ReplyItems.size(), FilterReplySize));
    *Size = ReplySize;
    return ReplyResult;
}

TEST_F(FilterLibraryTest, RepliesAreReadAsTheFilterGaveThem) {
    // 1016 bytes of an unknown tag put the next item's header at 1020.
    const std::string filler = Item(77, std::string(1016, 'x'));
    // Tags 500, 501 and 502 are the SMTP code, the enhanced code and the text; they are joined in
    // that order wherever they stand in the buffer, with surrounding whitespace removed. Text
    // without a code gets "554 5.7.1" in front.
    const struct {
        const char* Name;
        std::string Items;
        // 0 means no reply at all, while 5000 and -1 both lead to the whole buffer being read.
        int32_t Size;
        // A nonzero result is the condition for reading the SMTP answer; the score is read with
        // either result.
        int32_t Result;
        // A score value shorter than four bytes, or one crossing the end of the buffer, changes
        // nothing. The filler case has its header at 1020 to 1023 and its value would start at
        // 1024.
        int32_t ScoreChange;
        const char* Reply;
    } cases[] = {
        {"score without a condition", Item(505, Score(-5)), 1024, 0, -5, ""},
        {"full SMTP answer", Item(502, " try later \r\n") + Item(505, Score(250)) + Item(500, "451") +
                                 Item(501, "\t4.7.1"), 1024, 1, 250, "451 4.7.1 try later"},
        {"code without enhanced code", Item(500, "550") + Item(502, "no"), 1024, 1, 0, "550 no"},
        {"text only", Item(502, "spam"), 1024, 1, 0, "554 5.7.1 spam"},
        {"nothing to say", Item(9, "x"), 1024, 1, 0, ""},
        {"an answer without a condition is not read", Item(500, "550") + Item(502, "no"), 1024, 0, 0, ""},
        {"size 0", Item(505, Score(40)) + Item(502, "no"), 0, 1, 0, ""},
        {"size above the buffer", Item(505, Score(40)), 5000, 0, 40, ""},
        {"negative size", Item(505, Score(40)), -1, 0, 40, ""},
        {"score after an item it skips", Item(3, "abc") + Item(505, Score(12)), 1024, 0, 12, ""},
        {"score too short to hold one", Item(505, "\x05\x00"), 1024, 0, 0, ""},
        {"end item first", Item(0, "") + Item(505, Score(40)), 1024, 0, 0, ""},
        {"score item running past the buffer", filler + Item(505, Score(40)), 1024, 0, 0, ""},
        {"length past the buffer", Item(502, "x").replace(2, 2, "\xF0\xFF"), 1024, 1, 0, ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        ReplyItems = t.Items;
        ReplySize = t.Size;
        ReplyResult = t.Result;
        TSMTPConnection conn;
        conn.Recipient = "<bob@example.com>;";
        conn.Public.SpamHits = 100;
        conn.Public.OtherScore = 10;
        TFilterRequestRecord record;
        FillFilterRequestRecord(conn, record);
        // Cases that expect an empty reply prove with this that old text is cleared.
        std::string reply = "stale";
        EXPECT_EQ(CallFilterProc2(ReplyingEntry, record, &conn, reply), t.Result);
        EXPECT_EQ(reply, t.Reply);
        EXPECT_EQ(int32_t(conn.Public.SpamHits), 100 + t.ScoreChange);
        EXPECT_EQ(int32_t(conn.Public.OtherScore), 10 + t.ScoreChange);
        // The static filter reason is set just when the score is not 0.
        EXPECT_EQ((GetMessageSpamReason(conn) & srStaticFilter) != 0, t.ScoreChange != 0);
    }
}

TEST(FilterReply, ValuesStayInsideTheBuffer) {
    // Positions decide these cases. 4 + 1012 + 4 + 4 is exactly 1024, so "abcd" is found; one
    // filler byte more makes 1025 and the value is dropped whole, not shortened. In the last case
    // the tag 502 (F6 01) fills bytes 1022 and 1023, leaving no room for its length.
    const struct {
        const char* Name;
        std::vector<uint8_t> Buffer;
        uint16_t Tag;
        std::string Value;
    } cases[] = {
        {"long value cut to 255", Buffer(Item(502, std::string(300, 'v'))), 502, std::string(255, 'v')},
        {"empty value", Buffer(Item(502, "")), 502, ""},
        {"value ending at the last byte", Buffer(std::string(Item(77, std::string(1012, 'x'))) + Item(502, "abcd")),
         502, "abcd"},
        {"value one byte past the end", Buffer(std::string(Item(77, std::string(1013, 'x'))) + Item(502, "abcd")),
         502, ""},
        {"header cut by the end", Buffer(std::string(Item(77, std::string(1018, 'x'))) + "\xF6\x01"), 502, ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        EXPECT_EQ(ReadFilterReplyTag(t.Buffer.data(), FilterReplySize, t.Tag), t.Value);
    }
}

TEST_F(FilterLibraryTest, LibrariesThatCannotServeAnswerFalse) {
    Put("notlib/fake.so", "this is text, not a library\n");
    const struct {
        const char* Name;
        std::string Path;
    } cases[] = {
        {"empty path", ""},
        {"missing", I("nowhere\\filter.so")},
        {"not a library", I("notlib\\fake.so")},
        {"without the entries", Install("none", CORVANE_FILTERLIB_NONE)},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        // Starting from true shows that a failed call refuses by itself and does not keep the
        // caller's value.
        bool accepted = true;
        EXPECT_FALSE(CallFilterDLL(Conn, t.Path, false, accepted));
        EXPECT_FALSE(accepted);
    }
}

// What a library raises stays at the call: no result, nothing accepted,
// and the library is released and loads again for the next message.
TEST_F(FilterLibraryTest, ALibraryThatRaisesAnswersFalseAndServesTheNextCall) {
    for (const auto& [variant, lib] : {std::pair<std::string, std::string>{"both", CORVANE_FILTERLIB_BOTH},
                                       {"first", CORVANE_FILTERLIB_FIRST}}) {
        SCOPED_TRACE(variant);
        const std::string path = Install(variant, lib);
        Put(variant + "/result.txt", "raise");
        bool accepted = true;
        EXPECT_FALSE(CallFilterDLL(Conn, path, false, accepted));
        EXPECT_FALSE(accepted);
        // The same path is called again without a new copy, so a library left in a bad state by
        // the raise would show here.
        Put(variant + "/result.txt", "1");
        EXPECT_TRUE(CallFilterDLL(Conn, path, false, accepted));
        EXPECT_TRUE(accepted);
    }
    // One log line for each of the two variants; the later calls that succeed add none.
    EXPECT_EQ(SMTPLogCount("recording filter raised"), 2u);
}

// The loopback HTTP server; each request it gets comes back as "GOT <target>".
class FilterURLPeer {
public:
    bool Start() {
        if (!FProcess.Start("/usr/bin/python3", {std::string(CORVANE_TEST_DATA) + "/filter_url_peer.py"})) return false;
        const std::string line = FProcess.ReadLine();
        if (line.compare(0, 5, "PORT=") != 0) return false;
        Base = "http://127.0.0.1:" + line.substr(5);
        return true;
    }
    ~FilterURLPeer() {
        // Input is closed before waiting, so that a child reading until the end of its input can
        // finish; in the other order Wait could block. This also runs when an ASSERT leaves the
        // test early.
        FProcess.CloseInput();
        FProcess.Wait();
    }
    // Take one line per request, in order, or later checks compare against an earlier request.
    std::string ReadLine() { return FProcess.ReadLine(); }
    std::string Base;

private:
    testing::TChildProcess FProcess;
};

TEST_F(FilterLibraryTest, URLsAreRequestedWithTheMessagesValues) {
    FilterURLPeer peer;
    ASSERT_TRUE(peer.Start());
    const struct {
        const char* Path;
        // With 1 the value is percent-encoded, so & becomes %26; with 0 it goes in as it is.
        int32_t Mode;
        bool Result;
        const char* Got;
    } cases[] = {
        {"/ok?s=%%subject%%", 1, true, "GOT /ok?s=a%26b"},
        {"/ok?s=%%subject%%", 0, true, "GOT /ok?s=a&b"},
        {"/missing", 0, false, "GOT /missing"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Path);
        EXPECT_EQ(CallFilterURL(Conn, peer.Base + t.Path, ltSMTP, t.Mode), t.Result);
        // The line for /missing shows that the request was really sent, so the false result comes
        // from the server's answer.
        EXPECT_EQ(peer.ReadLine(), t.Got);
    }
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ(SMTPLogCount("Timeout during execution of url"), 0u);
}

// Without URL encoding a value still cannot leave the request target: a
// blank would end it, a CR LF would add header lines to the request.
TEST_F(FilterLibraryTest, UnencodedValuesStayInsideTheRequestTarget) {
    FilterURLPeer peer;
    ASSERT_TRUE(peer.Start());
    // The second subject is an encoded word: it is decoded first, =0D=0A to CR LF and _ to a
    // blank, and these are escaped afterwards. The colon stays as it is.
    const struct {
        const char* Subject;
        const char* Got;
    } cases[] = {
        {"a b", "GOT /ok?s=a%20b"},
        {"=?utf-8?Q?a=0D=0AX-Injected:_1?=", "GOT /ok?s=a%0D%0AX-Injected:%201"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Subject);
        // The subject is taken from the message file, so rewriting the file is enough to change
        // the value for the next call.
        Put("msg.tmp", std::string("From: <ann@far.net>\r\nSubject: ") + t.Subject + "\r\n\r\nbody\r\n");
        EXPECT_TRUE(CallFilterURL(Conn, peer.Base + "/ok?s=%%subject%%", ltSMTP, 0));
        EXPECT_EQ(peer.ReadLine(), t.Got);
    }
}

TEST_F(FilterLibraryTest, AURLThatNeverAnswersTimesOutAndIsLogged) {
    FilterURLPeer peer;
    ASSERT_TRUE(peer.Start());
    SetFilterURLTimeoutForTesting(300);
    EXPECT_FALSE(CallFilterURL(Conn, peer.Base + "/silent", ltSMTP, 0));
    // The request did reach the server, so the failure above is the missing answer and not a
    // failed connection.
    EXPECT_EQ(peer.ReadLine(), "GOT /silent");
    EXPECT_EQ(SMTPLogCount("Timeout during execution of url " + peer.Base + "/silent"), 1u);
}

} // namespace
} // namespace corvane
