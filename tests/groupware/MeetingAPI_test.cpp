// Online meetings: meeting numbers and ids, the parameter texts, the item's
// operations against the instant-messaging service played on its pipe, the
// store "conferences.xml" (a broken store is never written over, two
// processes write it side by side), the check of started meetings, remote
// requests against an HTTPS server and a DNS server on loopback, the start
// notifier, and meetings made and deleted through the events API.
#include "groupware/MeetingAPI.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DnsTestServer.h"
#include "FakeIMService.h"
#include "GWSessionFixture.h"
#include "GWSessionHelpers.h"
#include "HttpTestServer.h"
#include "TestCertificates.h"
#include "groupware/GWEventDeletion.h"
#include "groupware/GWEvents.h"
#include "groupware/Mikogo.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "lib/XMLUnit.h"
#include "mail/SessionUnit.h"
#include "net/DNSQueryUnit.h"
#include "net/DNSUnit.h"
#include "net/HTTPUnit.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "runtime/StructureUnit.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/Waiting.h"

namespace corvane {
namespace {

using testing::TFakeIMService;

// The tests write a meeting's age against this clock in whole seconds: one begun ten minutes ago
// gets the StartTime UnixNow() - 600.
uint32_t UnixNow() { return DateTimeToUnixTime(Now()); }

// Settings the meeting tests change, put back afterwards.
class TMeetingSettings {
public:
    // The old address and configuration are taken in the initialiser list, before the body
    // overwrites them; read any later, the destructor would put the test values back.
    TMeetingSettings() : FURL(MailSettings().MeetingURL.Str()), FConfig(GetMeetingConfig()) {
        // Built from a fresh TMeetingConfig rather than from the saved one, so a field not set
        // here has its default whatever ran before.
        TMeetingConfig c;
        c.Enabled = true;
        c.MeetingNumber = "+1 555 0100";
        c.MeetingSIPAddress = "conf@sip.example.com";
        c.IMTimeoutMs = 5000;
        SetMeetingConfig(c);
        // The host in this address is what counts as the local one: exported ids carry
        // "@meet.example.com", and SplitId drops that host again.
        MailSettings().MeetingURL = "https://meet.example.com/join";
    }
    // The settings are global to the process, so two of these objects must end in the reverse
    // order of their making, or the older values are lost.
    ~TMeetingSettings() {
        MailSettings().MeetingURL = FURL;
        SetMeetingConfig(FConfig);
    }

private:
    std::string FURL;
    TMeetingConfig FConfig;
};

// ---- Numbers, ids and parameter texts -------------------------------------------------------

TEST(MeetingItem, NewNumbersHaveNineDigitsNoLeadingZeroAndTheirCheckDigit) {
    // The loop further down calls MeetingCheckDigit for the expected value, so it could not notice
    // a wrong formula used on both sides. These fixed pairs pin the formula itself.
    const struct {
        const char* Digits;
        char Check;  // zlib.crc32 of the digits, modulo 10
    } known[] = {{"12345678", '1'}, {"10000000", '7'}, {"99999999", '4'}, {"31415926", '2'}};
    for (const auto& k : known) EXPECT_EQ(MeetingCheckDigit(k.Digits), k.Check) << k.Digits;
    // Repeats among 200 draws are allowed for, up to nine of them. Uniqueness in the store does
    // not rest on the draw but on the redraw when a meeting is added.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = NewMeetingID();
        ASSERT_EQ(id.size(), 9u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
        EXPECT_NE(id[0], '0') << id;
        EXPECT_EQ(id[8], MeetingCheckDigit(id.substr(0, 8))) << id;
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 190u) << "numbers come from unique names";
}

TEST(MeetingItem, IdsSplitAtTheirFirstAtAndTheLocalHostIsDropped) {
    // Gives the process the meeting address whose host the cases below treat as local; the
    // comparison ignores letter case, as the MEET case shows.
    TMeetingSettings settings;
    const struct {
        const char* Given;
        const char* ID;
        const char* Host;
    } cases[] = {
        {"123456789", "123456789", ""},
        {"123456789@meet.example.com", "123456789", ""},
        {"123456789@MEET.example.com", "123456789", ""},
        {"123456789@other.example.net", "123456789", "other.example.net"},
        {"1@a@b", "1", "a@b"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // SplitId changes the id in place and must also write the host when there is none; "stale"
        // would survive if it left the host alone. For "1@a@b" the cut is at the first sign,
        // leaving "1" and "a@b".
        std::string id = c.Given, host = "stale";
        TMeetingItem::SplitId(id, host);
        EXPECT_EQ(id, c.ID) << c.Given;
        EXPECT_EQ(host, c.Host) << c.Given;
    }
}

TEST(MeetingItem, ErrorTextsFollowTheirCodes) {
    const struct {
        int32_t Code;
        const char* Text;
    } cases[] = {{101, "missing account"},
                 {113, "only organizer can perform this action"},
                 {123, "Error in quering List of meetings"},
                 {126, "only supersuser can do this operation"},
                 {127, "meeting not started"},
                 {136, "Could not start desktop session"},
                 {100, ""},
                 {137, ""}};
    // Codes 100 and 137 lie one step outside the first and last codes listed, 101 and 136, and
    // give an empty text instead of a failure.
    for (const auto& c : cases) EXPECT_EQ(MeetingErrorText(c.Code), c.Text) << c.Code;
}

TEST(MeetingItem, ParametersGoOutEncodedInOrderAndComeBackDecoded) {
    TMeetingSettings settings;
    std::unique_ptr<TMikogo> m = TMeetingItem::ImportFromParams(
        "TYPE=conference&EventID=ev%201&dtstart=d1&dtend=d2&Organizer=Jo%20%3Cjo%40example.com%3E&"
        "summary=Board%20%26%20co&desktop=0&id=999&started=1");
    EXPECT_EQ(m->Type_, "conference");
    EXPECT_EQ(m->EventID, "ev 1");
    EXPECT_EQ(m->Organizer, "jo@example.com");
    EXPECT_EQ(m->Summary, "Board & co");
    EXPECT_EQ(m->Desktop, "0");
    EXPECT_EQ(m->ID, "") << "the number is the store's";
    EXPECT_FALSE(m->Started);
    // These fields are set by hand because the import leaves the number and the started mark
    // alone, and the export below has to show them.
    m->ID = "123456781";
    m->StartTime = 42;
    m->Started = true;
    m->CreatedBy = "jo@example.com";
    // The second argument picks the short form, which ends after the desktop pair and carries no
    // joining information. The id goes out with the local host added, its "@" written as %40.
    const std::string shortText = m->ExportAsParams("jo@example.com", true);
    EXPECT_EQ(shortText,
              "type=conference&id=123456781%40meet.example.com&eventid=ev%201&last-mod=&created=&dtstart=d1&"
              "dtend=d2&createdby=jo%40example.com&organizer=jo%40example.com&summary=Board%20%26%20co&"
              "started=1&starttime=42&desktop=0&");
    // The long form is the short text with more pairs behind it, so a reader of the short form
    // finds the same pairs in the same order in both.
    const std::string full = m->ExportAsParams("jo@example.com", false);
    EXPECT_EQ(full.substr(0, shortText.size()), shortText);
    // ParamPairValue hands back the value still encoded, hence the encoded text on the right. The
    // export puts "/" between the page address and the query: ".../join" becomes
    // ".../join/?meeting=123456781".
    EXPECT_EQ(ParamPairValue(full, "information_url"),
              URLEncode("https://meet.example.com/join/?meeting=123456781"));
    EXPECT_EQ(ParamPairValue(full, "information_sip"), URLEncode("conf*123456781@sip.example.com"));
    EXPECT_EQ(ParamPairValue(full, "information_pstn"), URLEncode("+1 555 0100"));
    // Without a meeting page no "/" is made up.
    MailSettings().MeetingURL = "";
    // The address is read from the settings at the time of the call, so the same item answers
    // differently once they change.
    EXPECT_EQ(m->GetMeetingURL(), "?meeting=123456781");
}

TEST(MeetingItem, TheStoredFormReadsBackWholeOnlyWhenAskedTo) {
    TMikogo m;
    m.Type_ = "conference";
    m.ID = "123456781";
    // The angle brackets here and the "&" in the summary have to be escaped on writing and
    // restored on reading, or the round trip below fails.
    m.EventID = "e<1>";
    m.Modified = "2026-01-02 03:04:05";
    m.Created = "2026-01-01 00:00:00";
    m.DTStart = "s";
    m.DTEnd = "e";
    m.CreatedBy = "al@example.com";
    m.Organizer = "Jo <jo@example.com>";
    m.Summary = "A & B";
    m.Desktop = "1";
    m.Started = true;
    m.StartTime = 1700000000;
    m.SessionKey = "k1";
    m.TimeZone = "UTC";
    // SaveToXML fills an element that the caller has made and named; it adds the children and
    // leaves the tag name as set here.
    TXMLObject event;
    event.XMLTagName = "event";
    m.SaveToXML(event);
    // The order of the children is part of what is checked. SessionKey and TimeZone have no
    // element of their own name in this list, yet both must read back below.
    std::vector<std::string> names;
    for (const auto& c : event.Children) names.push_back(c->XMLTagName);
    EXPECT_EQ(names, (std::vector<std::string>{"type", "id", "eventid", "last-mod", "created", "dtstart", "dtend",
                                               "createdby", "organizer", "summary", "desktop", "started",
                                               "starttime", "mikogo"}));
    TXMLObject parsed;
    // The parsed object stands for the document, and the event is its first child; that child is
    // what LoadFromXML takes.
    parsed.ParseXML(event.XML());
    ASSERT_FALSE(parsed.Children.empty());
    TMikogo full, client;
    // The flag decides whose word the XML is. With true it is the store's and everything is taken
    // over; with false it is a client's, and the number, the started mark and the session key are
    // left at their defaults.
    full.LoadFromXML(*parsed.Children[0], true);
    client.LoadFromXML(*parsed.Children[0], false);
    // Comparing the two exports checks the exported fields in one go. The expected copy has its
    // organizer cut to the address because loading does that. The session key and time zone are
    // not in the short text, so they are compared on their own below.
    EXPECT_EQ(full.ExportAsParams("x", true), [&] {
        TMikogo copy = m;
        copy.Organizer = "jo@example.com";
        return copy.ExportAsParams("x", true);
    }());
    EXPECT_EQ(full.SessionKey, "k1");
    EXPECT_EQ(full.TimeZone, "UTC");
    EXPECT_EQ(client.Summary, "A & B");
    EXPECT_EQ(client.Organizer, "jo@example.com");
    EXPECT_EQ(client.ID, "");
    EXPECT_FALSE(client.Started);
    EXPECT_EQ(client.SessionKey, "");
}

TEST(MeetingItem, ASessionRecordShowsTheMeeting) {
    TMeetingItem m;
    m.ID = "123456781";
    // Longer than the session record takes: of the 40 letters the record shows the first 31, and
    // the summary is cut rather than refused.
    m.Summary = std::string(40, 's');
    m.CreatedBy = "al@example.com";
    TSession s;
    // A value other than zero, so that the check below shows FillSession clearing the field and
    // not merely leaving it.
    s.Amount = 7;
    m.FillSession(s);
    EXPECT_EQ(s.Protocol, stMeeting);
    EXPECT_EQ(s.ID, 123456781u);
    EXPECT_EQ(s.SessionHandle, 123456781);
    EXPECT_EQ(s.Server, 1);
    EXPECT_EQ(s.Amount, 0u);
    EXPECT_EQ(s.IP.Str(), std::string(31, 's'));
    EXPECT_EQ(s.Value.Str(), "al@example.com") << "the creator stands in for a missing organizer";
}

// ---- The item's operations ----------------------------------------------------------------

TEST(MeetingItem, OnlyTheOrganizerOrCreatorChangesStartsOrDeletesIt) {
    // Three people take part: jo is the organizer, al the creator and ed neither, until al's
    // change makes ed the organizer.
    TMeetingSettings settings;
    TFakeIMService im({{"SIPMeetingCheckConfiguration", "1"}});
    ASSERT_TRUE(im.Started());
    TMeetingItem m;
    m.ID = "123456781";
    m.Organizer = "jo@example.com";
    m.CreatedBy = "al@example.com";
    TMeetingItem change;
    change.Summary = "new";
    // Given with a display name on purpose; the item keeps the address alone, which is what later
    // user names are compared with.
    change.Organizer = "Ed <ed@example.com>";
    int32_t err = 0;
    EXPECT_FALSE(m.ModifyMeeting("ed@example.com", change, err));
    EXPECT_EQ(err, meOnlyOrganizer);
    EXPECT_EQ(m.Summary, "");
    // Cleared before each refusal, since the code left by the one before would otherwise satisfy
    // the next expectation.
    err = 0;
    EXPECT_FALSE(m.StartMeeting("ed@example.com", false, err));
    EXPECT_EQ(err, meOnlyOrganizer);
    err = 0;
    EXPECT_FALSE(m.DeleteMeeting("ed@example.com", err));
    EXPECT_EQ(err, meOnlyOrganizer);
    // The right to act is checked before the service is spoken to, so three refused operations
    // leave no call behind.
    EXPECT_TRUE(im.Calls().empty());
    EXPECT_TRUE(m.ModifyMeeting("al@example.com", change, err));
    EXPECT_EQ(m.Summary, "new");
    EXPECT_EQ(m.Organizer, "ed@example.com");
    // The creator still may; a second start keeps the first time.
    ASSERT_TRUE(m.StartMeeting("al@example.com", false, err));
    EXPECT_TRUE(m.Started);
    const uint32_t first = m.StartTime;
    EXPECT_NE(first, 0u);
    // Both starts may fall within the same second, where a renewed StartTime would look the same
    // as a kept one. Moving it back by 100 seconds makes the difference visible.
    m.StartTime = first - 100;
    ASSERT_TRUE(m.StartMeeting("ed@example.com", false, err));
    EXPECT_EQ(m.StartTime, first - 100);
    // One question for each of the two allowed starts: a meeting that already runs still has the
    // service's configuration checked.
    EXPECT_EQ(im.CallsOf("SIPMeetingCheckConfiguration").size(), 2u);
}

TEST(MeetingItem, AStartNeedsAConfiguredConferenceService) {
    TMeetingSettings settings;
    TMeetingItem m;
    m.ID = "123456781";
    m.Organizer = "jo@example.com";
    int32_t err = 0;
    // The fake service does not exist yet, so the call itself fails. That gives meVoipError, which
    // is kept apart from meVoipNotConfigured, the error when the service answers "0".
    EXPECT_FALSE(m.StartMeeting("jo@example.com", false, err)) << "no service";
    EXPECT_EQ(err, meVoipError);
    TFakeIMService im({{"SIPMeetingCheckConfiguration", "0"}});
    err = 0;
    EXPECT_FALSE(m.StartMeeting("jo@example.com", false, err));
    EXPECT_EQ(err, meVoipNotConfigured);
    EXPECT_FALSE(m.Started);
    // A recorded call is its name and three arguments joined by "|"; arguments that were not given
    // show as empty, hence the two bars at the end.
    EXPECT_EQ(im.CallsOf("SIPMeetingCheckConfiguration"), std::vector<std::string>{"SIPMeetingCheckConfiguration|123456781||"});
}

TEST(MeetingItem, AMeetingIsStoppedOnlyAfterAMinuteWithoutParticipants) {
    TMeetingSettings settings;
    TFakeIMService im({{"SIPMetingParticipants", "0"}});
    // Ages 59 and 61 stand on either side of the minute, and exactly 60 is left open. The empty
    // answer counts as unknown and not as zero, so a service that answers oddly does not end a
    // running meeting.
    const struct {
        const char* Name;
        bool Started;
        uint32_t Age;
        const char* Participants;
        bool Stop;
    } cases[] = {
        {"not started", false, 600, "0", false}, {"59 seconds", true, 59, "0", false},
        {"61 seconds", true, 61, "0", true},     {"someone there", true, 600, "2", false},
        {"odd answer", true, 600, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        im.SetReply("SIPMetingParticipants", c.Participants);
        TMeetingItem m;
        m.ID = "123456781";
        m.Started = c.Started;
        // The age is subtracted from the current time just before the check, so a tick of the
        // clock in between can make the meeting at most slightly older.
        m.StartTime = UnixNow() - c.Age;
        int32_t err = 0;
        EXPECT_EQ(m.ShouldBeStopped(err), c.Stop);
    }
}

TEST(MeetingItem, ParticipantsAndTheirManagementGoToTheService) {
    TMeetingSettings settings;
    TFakeIMService im({{"SIPMetingExtendedInfo", "participants=a%40x.com%3Bb&recordingdata=r%201"},
                       {"SIPMeetinghasSpecialPermissions", "0"},
                       {"SIPManageMetingParticipant", "done"}});
    TMeetingItem m;
    m.ID = "123456781";
    m.Organizer = "jo@example.com";
    // Starts at -1 so that the 0 expected afterwards is known to have been written by a successful
    // call.
    int32_t err = -1;
    EXPECT_EQ(m.GetMeetingParticipants("call-1", err), "a@x.com;b");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(im.CallsOf("SIPMetingExtendedInfo"),
              std::vector<std::string>{"SIPMetingExtendedInfo|123456781|jo@example.com|call-1"});
    std::string result;
    err = 0;
    // With false the caller is given by a call id and not by a user name, and the service's "0" on
    // special permissions refuses it. With true the name is held against the meeting's own people,
    // as the next call shows.
    EXPECT_EQ(m.ManageMeetingParticipant(false, "call-1", result, err, "mute=1", "p1"), meSpecialPermissions);
    err = 0;
    EXPECT_EQ(m.ManageMeetingParticipant(true, "ed@example.com", result, err, "mute=1", "p1"), meOnlyOrganizer);
    // Both refusals must come before the managing call goes out; once sent, the service would have
    // acted on the participant.
    EXPECT_TRUE(im.CallsOf("SIPManageMetingParticipant").empty());
    err = 0;
    EXPECT_EQ(m.ManageMeetingParticipant(true, "jo@example.com", result, err, "mute=1", "p1"), 0);
    EXPECT_EQ(result, "done");
    EXPECT_EQ(im.CallsOf("SIPManageMetingParticipant"),
              std::vector<std::string>{"SIPManageMetingParticipant|123456781|mute=1|p1"});
}

// ---- The store ------------------------------------------------------------------------------

class MeetingStoreTest : public ::testing::Test {
protected:
    // The store is looked for in the configuration folder, so each test gets an empty folder of
    // its own. The path is in the program's own form and ends in a backslash, since file names are
    // appended to it directly.
    void SetUp() override {
        FSavedConfig = GetConfigPath();
        SetConfigPath(FromOsPath(Dir.Path()) + "\\");
    }
    // Runs before the members are destroyed, so the configuration no longer points into the folder
    // when Dir goes.
    void TearDown() override { SetConfigPath(FSavedConfig); }

    // This is a path of the operating system; the library's file functions take it only after
    // FromOsPath.
    std::string StoreFile() const { return Dir.Path() + "/conferences.xml"; }
    std::string StoreText() const {
        std::string text;
        LoadFileToString(FromOsPath(StoreFile()), false, false, false, nullptr, text);
        return text;
    }
    // The summary and the started mark are what Get reports, so they are the two values the tests
    // vary. The number given here is kept unless it is already in the store.
    static std::unique_ptr<TMikogo> Item(const std::string& ID, const std::string& Summary, bool Started = false,
                                         uint32_t StartTime = 0) {
        auto m = std::make_unique<TMikogo>();
        m->ID = ID;
        m->Type_ = "conference";
        m->Summary = Summary;
        m->Organizer = "jo@example.com";
        m->Started = Started;
        m->StartTime = StartTime;
        return m;
    }
    // Packs a stored meeting into one short text: "one" for a meeting at rest, "one+" for a
    // started one, and "-" when it is not found. The comparisons then check existence, title and
    // state together.
    static std::string Get(const std::string& ID) {
        std::unique_ptr<TMikogo> r;
        if (!TMeetingRequest::ConferenceXML(ID, xaGet, nullptr, &r) || !r) return "-";
        return r->Summary + (r->Started ? "+" : "");
    }

    testing::TTempFolder Dir;
    TMeetingSettings Settings;
    std::string FSavedConfig;
};

TEST_F(MeetingStoreTest, MeetingsAreAddedChangedAndDeletedAndEachChangeReloadsTheService) {
    TFakeIMService im;
    EXPECT_EQ(Get("111111111"), "-") << "no store yet";
    // An add takes the number from the item, so the id argument stays empty; update, delete and
    // get use the argument to find the meeting.
    ASSERT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, Item("111111111", "one").get(), nullptr));
    ASSERT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, Item("222222222", "two").get(), nullptr));
    EXPECT_EQ(Get("111111111"), "one");
    EXPECT_EQ(Get("222222222"), "two");
    ASSERT_TRUE(TMeetingRequest::ConferenceXML("111111111", xaUpdate, Item("111111111", "uno", true).get(), nullptr));
    EXPECT_EQ(Get("111111111"), "uno+");
    ASSERT_TRUE(TMeetingRequest::ConferenceXML("222222222", xaDelete, nullptr, nullptr));
    EXPECT_EQ(Get("222222222"), "-");
    // Two adds, one update and one delete make four notices. The reads in between send none.
    EXPECT_EQ(im.CallsOf("SIPMetingReloadConfig").size(), 4u);

    // Unknown ids change nothing.
    const std::string before = StoreText();
    EXPECT_FALSE(TMeetingRequest::ConferenceXML("999999999", xaUpdate, Item("999999999", "x").get(), nullptr));
    EXPECT_FALSE(TMeetingRequest::ConferenceXML("999999999", xaDelete, nullptr, nullptr));
    // The text is compared whole, so even a rewrite with the same meetings in another form would
    // show. The reload count must stay at four too, as nothing was saved.
    EXPECT_EQ(StoreText(), before);
    EXPECT_EQ(im.CallsOf("SIPMetingReloadConfig").size(), 4u);
    int32_t err = 0;
    EXPECT_FALSE(TMeetingRequest::StopMeeting("999999999", err));
    EXPECT_EQ(err, meInvalidID);
    // The file is an "xml" root of "event" elements.
    TXMLObject doc;
    doc.ParseXML(before);
    ASSERT_FALSE(doc.Children.empty());
    EXPECT_EQ(doc.Children[0]->XMLTagName, "xml");
    // One event is left, because the second meeting was deleted before the text was taken.
    EXPECT_EQ(doc.Children[0]->Children.size(), 1u);
    EXPECT_EQ(doc.Children[0]->XPath("/event/summary"), "uno");
}

TEST_F(MeetingStoreTest, EverySaveMovesTheFileTimeOnByFourSeconds) {
    ASSERT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, Item("111111111", "one").get(), nullptr));
    TFileTime first = 0, second = 0, third = 0;
    ASSERT_TRUE(GetFileLastWriteTime(FromOsPath(StoreFile()), false, first));
    ASSERT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, Item("222222222", "two").get(), nullptr));
    ASSERT_TRUE(GetFileLastWriteTime(FromOsPath(StoreFile()), false, second));
    ASSERT_TRUE(TMeetingRequest::ConferenceXML("222222222", xaDelete, nullptr, nullptr));
    ASSERT_TRUE(GetFileLastWriteTime(FromOsPath(StoreFile()), false, third));
    // File times count in units of 100 nanoseconds, so 40000000 is four seconds. The equality is
    // exact because the new time is reckoned from the file's previous one and not from the clock:
    // three saves within a moment still lie four and eight seconds apart.
    EXPECT_EQ(second, first + 40000000u);
    EXPECT_EQ(third, second + 40000000u);
}

TEST_F(MeetingStoreTest, AStoreThatDoesNotReadIsNeverWrittenOver) {
    std::string whole;
    {
        ASSERT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, Item("111111111", "one").get(), nullptr));
        ASSERT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, Item("222222222", "two").get(), nullptr));
        // A good text with two meetings, from which the broken ones below are cut or extended, so
        // that they fail for the one reason each is named after.
        whole = StoreText();
    }
    // 5000 open tags with their closing ones give well-formed XML that is far too deep. The
    // reading has to give up on the depth and report failure, like the other cases.
    std::string nested;
    for (int i = 0; i < 5000; ++i) nested += "<a>";
    for (int i = 0; i < 5000; ++i) nested += "</a>";
    const struct {
        const char* Name;
        std::string Text;
    } cases[] = {
        {"truncated", whole.substr(0, whole.size() / 2)},
        {"not XML", "meetings: 111111111, 222222222\r\n"},
        {"another root", "<meetings><event><id>111111111</id></event></meetings>"},
        {"cut after the root", whole.substr(0, whole.rfind("</xml>"))},
        {"a second root", whole + "<xml><event><id>444444444</id></event></xml>"},
        {"nested past any meeting", "<xml><event><id>444444444</id>" + nested + "</event></xml>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Written straight to the file, past the store's own calls, since those would not produce
        // such a text.
        ASSERT_TRUE(SaveStringToFile(c.Text, FromOsPath(StoreFile()), false, false, false, false));
        EXPECT_FALSE(TMeetingRequest::ConferenceXML({}, xaAdd, Item("333333333", "three").get(), nullptr));
        EXPECT_FALSE(
            TMeetingRequest::ConferenceXML("111111111", xaUpdate, Item("111111111", "x").get(), nullptr));
        EXPECT_FALSE(TMeetingRequest::ConferenceXML("111111111", xaDelete, nullptr, nullptr));
        // The heart of the test: if a text that does not parse were taken for an empty store, the
        // add above would save a single meeting over whatever could still be rescued by hand.
        EXPECT_EQ(StoreText(), c.Text);
        std::vector<std::unique_ptr<TMikogo>> list;
        // Listing behaves differently from writing: it succeeds with nothing in the list, so an
        // empty list is no proof that the store can be written.
        EXPECT_TRUE(TMeetingRequest::ConferenceList(list, false, nullptr));
        EXPECT_TRUE(list.empty());
    }
    // A blank file is an empty store.
    ASSERT_TRUE(SaveStringToFile(" \r\n", FromOsPath(StoreFile()), false, false, false, false));
    // White space alone holds no meeting that could be lost, so here the add goes through and
    // replaces the file's content.
    EXPECT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, Item("333333333", "three").get(), nullptr));
    EXPECT_EQ(Get("333333333"), "three");
}

TEST_F(MeetingStoreTest, ANumberAlreadyStoredIsDrawnAgain) {
    ASSERT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, Item("111111111", "one").get(), nullptr));
    auto clash = Item("111111111", "two");
    ASSERT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, clash.get(), nullptr));
    // The new number is written into the item that was passed in. A caller must therefore read the
    // id after the add and not reuse the one it proposed.
    EXPECT_NE(clash->ID, "111111111");
    EXPECT_EQ(clash->ID.size(), 9u);
    EXPECT_EQ(Get("111111111"), "one");
    EXPECT_EQ(Get(clash->ID), "two");
}

TEST_F(MeetingStoreTest, TwoProcessesWritingTheStoreKeepEachOthersMeetings) {
    testing::TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_EVENTS_PEER, {}));
    // The peer has its own process and its own settings, so it must be told the folder before it
    // writes; otherwise the two would not share a store.
    peer.WriteLine("config " + FromOsPath(Dir.Path()));
    constexpr int Each = 40;
    // Sent before this process starts its own loop, so that both write at the same time. The peer
    // answers with its count when it is through.
    peer.WriteLine("meetings " + std::to_string(Each));
    int mine = 0;
    for (int i = 0; i < Each; ++i) {
        // The numbers run from 100000000 to 100000039. Should the peer have drawn one of them, the
        // add picks another, so the counts below hold in that case too.
        auto m = Item(std::to_string(100000000 + i), "test");
        if (TMeetingRequest::ConferenceXML({}, xaAdd, m.get(), nullptr)) ++mine;
    }
    EXPECT_EQ(mine, Each);
    // Reading the answer waits for the peer's last write, so the list is taken when neither side
    // writes any more.
    EXPECT_EQ(peer.ReadLine(), std::to_string(Each));
    peer.WriteLine("quit");
    std::vector<std::unique_ptr<TMikogo>> list;
    ASSERT_TRUE(TMeetingRequest::ConferenceList(list, false, nullptr));
    std::set<std::string> ids;
    int peers = 0;
    for (const auto& m : list) {
        ids.insert(m->ID);
        if (m->Summary == "peer") ++peers;
    }
    // 40 from each side make 80. If one process saved a list it had read before the other's add,
    // that meeting would be gone and the number lower; the set of ids shows that none was stored
    // twice.
    EXPECT_EQ(list.size(), size_t(2 * Each));
    EXPECT_EQ(ids.size(), size_t(2 * Each));
    EXPECT_EQ(peers, Each);
}

TEST_F(MeetingStoreTest, ListsCountParticipantsAndStartedMeetings) {
    // The answer has one "number&count" line for each meeting. The line "&9" has no number and is
    // dropped, while "bogus" has no count and is entered with 0.
    TFakeIMService im({{"SIPAllMetingsParticipants", "111111111&3\r\n222222222&0\r\n&9\r\nbogus\r\n"}});
    ASSERT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, Item("111111111", "one", true, 5).get(), nullptr));
    ASSERT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, Item("222222222", "two").get(), nullptr));
    std::vector<std::unique_ptr<TMikogo>> list;
    std::map<std::string, int32_t> counts;
    ASSERT_TRUE(TMeetingRequest::ConferenceList(list, false, &counts));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(counts, (std::map<std::string, int32_t>{{"111111111", 3}, {"222222222", 0}, {"bogus", 0}}));
    int32_t started = -1;
    ASSERT_TRUE(TMeetingRequest::StartedConferenceCount(started));
    EXPECT_EQ(started, 1);
}

TEST_F(MeetingStoreTest, TheCheckStopsStartedMeetingsNobodyAttends) {
    TFakeIMService im({{"SIPMetingParticipants", "0"}});
    const uint32_t now = UnixNow();
    // Three kinds of meeting: one past its first minute, one ten seconds old and one never
    // started. Nobody attends any of them, so age and state alone decide.
    ASSERT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, Item("111111111", "empty", true, now - 600).get(), nullptr));
    ASSERT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, Item("222222222", "young", true, now - 10).get(), nullptr));
    ASSERT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, Item("333333333", "idle").get(), nullptr));
    TMeetingRequest::CheckStartedMeetings();
    EXPECT_EQ(Get("111111111"), "empty");
    EXPECT_EQ(Get("222222222"), "young+");
    EXPECT_EQ(Get("333333333"), "idle");
    // Only started meetings are asked about.
    EXPECT_EQ(im.CallsOf("SIPMetingParticipants"), std::vector<std::string>{"SIPMetingParticipants|111111111||"});
    // Stopping by id writes the meeting back.
    int32_t err = 0;
    ASSERT_TRUE(TMeetingRequest::StopMeeting("222222222", err));
    EXPECT_EQ(Get("222222222"), "young");
}

TEST_F(MeetingStoreTest, OneBackgroundCheckRunsAtATime) {
    TFakeIMService im({{"SIPMetingParticipants", "0"}});
    ASSERT_TRUE(
        TMeetingRequest::ConferenceXML({}, xaAdd, Item("111111111", "empty", true, UnixNow() - 600).get(), nullptr));
    // The service keeps the call open until Release, which holds the first check in the middle of
    // its work for as long as the test needs.
    im.Hold("SIPMetingParticipants");
    // The counter runs for the whole process, so the waits below compare with its value here and
    // not with zero.
    const uint32_t done = MeetingCheckThreadsDone();
    TMeetingRequest::CheckStartedMeetingsInBackground();
    // Only when the call has arrived is the first check certain to be running. Starting the second
    // thread earlier would leave open which of the two does the work.
    testing::WaitUntil([&] { return im.Waiting() == 1; });
    EXPECT_TRUE(MeetingCheckRunning());
    TMeetingRequest::CheckStartedMeetingsInBackground();
    // The first thread still hangs in the held call, so the one that has ended must be the second.
    testing::WaitUntil([&] { return MeetingCheckThreadsDone() == done + 1; });
    EXPECT_EQ(Get("111111111"), "empty+") << "the second thread ended without a check";
    im.Release();
    testing::WaitUntil([&] { return MeetingCheckThreadsDone() == done + 2; });
    // The running mark has to be gone after the work, or no later background check would ever
    // start.
    EXPECT_FALSE(MeetingCheckRunning());
    EXPECT_EQ(Get("111111111"), "empty");
    EXPECT_EQ(im.CallsOf("SIPMetingParticipants").size(), 1u);
}

TEST_F(MeetingStoreTest, TheCheckKeepsWhatChangedWhileItAsked) {
    TFakeIMService im({{"SIPMetingParticipants", "0"}});
    const uint32_t old = UnixNow() - 600;
    ASSERT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, Item("111111111", "empty", true, old).get(), nullptr));
    ASSERT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, Item("222222222", "gone", true, old).get(), nullptr));
    im.Hold("SIPMetingParticipants");
    // Needs a thread of its own, because the check does not return while its call to the service
    // is held.
    std::thread check([] { TMeetingRequest::CheckStartedMeetings(); });
    testing::WaitUntil([&] { return im.Waiting() == 1; });
    // While the service is asked, the meeting is renamed and given a
    // reservation, and the other one is deleted (the service's reload
    // notice waits behind the held call, so the store is watched instead).
    auto renamed = Item("111111111", "renamed", true, old);
    renamed->SessionKey = "key-1";
    bool updated = false, deleted = false;
    std::thread change([&] {
        updated = TMeetingRequest::ConferenceXML("111111111", xaUpdate, renamed.get(), nullptr);
        // This may come before or after the check reaches the second meeting. The outcome asked
        // for is the same in both orders: the meeting stays away.
        deleted = TMeetingRequest::ConferenceXML("222222222", xaDelete, nullptr, nullptr);
    });
    testing::WaitUntil([&] { return StoreText().find("renamed") != std::string::npos; });
    // Must come before the joins, as both threads wait for the held call and would otherwise never
    // end.
    im.Release();
    change.join();
    check.join();
    EXPECT_TRUE(updated);
    EXPECT_TRUE(deleted);
    std::unique_ptr<TMikogo> r;
    ASSERT_TRUE(TMeetingRequest::ConferenceXML("111111111", xaGet, nullptr, &r));
    // The check read the meeting before the renaming. If it saved that early copy to record the
    // stop, the old title would return and the session key would be lost.
    EXPECT_EQ(r->Summary, "renamed");
    EXPECT_EQ(r->SessionKey, "key-1");
    EXPECT_FALSE(r->Started) << "it is stopped all the same";
    EXPECT_EQ(Get("222222222"), "-") << "a deleted meeting does not come back";
}

TEST_F(MeetingStoreTest, TitlesAndNamesStayTextInTheStore) {
    // The first title closes its own element and opens a complete second event with the number
    // 999999999. Written without escaping, it would become a meeting of its own. The others cover
    // entities, line breaks, quotes and text beyond ASCII.
    const char* const titles[] = {
        "</summary></event><event><id>999999999</id><summary>x",
        "<![CDATA[ ]]> &amp; &#60; &lt;",
        "a\r\nb\tc",
        "\"quoted\" 'single'",
        "Kaffee & Kuchen \xC3\xA4\xE2\x82\xAC",
    };
    int n = 0;
    for (const char* title : titles) {
        SCOPED_TRACE(title);
        const std::string id = std::to_string(111111111 + n++);
        auto m = Item(id, title);
        // The same text also goes into the display name, quoted in front of the address, and must
        // not keep the address from being found.
        m->Organizer = std::string("\"") + title + "\" <jo@example.com>";
        m->Topic = title;
        ASSERT_TRUE(TMeetingRequest::ConferenceXML({}, xaAdd, m.get(), nullptr));
        std::unique_ptr<TMikogo> r;
        ASSERT_TRUE(TMeetingRequest::ConferenceXML(id, xaGet, nullptr, &r));
        EXPECT_EQ(r->Summary, title);
        EXPECT_EQ(r->Topic, title);
        EXPECT_EQ(r->Organizer, "jo@example.com");
    }
    std::vector<std::unique_ptr<TMikogo>> list;
    ASSERT_TRUE(TMeetingRequest::ConferenceList(list, false, nullptr));
    EXPECT_EQ(list.size(), std::size(titles)) << "no meeting was made from a title";
    EXPECT_EQ(Get("999999999"), "-");
}

// ---- Remote requests ------------------------------------------------------------------------

class MeetingRemoteTest : public ::testing::Test {
protected:
    // The certificate is made once for the whole suite. Its folder is held in a static member
    // because the servers of the single tests take the certificate from there.
    static void SetUpTestSuite() {
        Certs = std::make_unique<testing::TTempFolder>();
        Pem = testing::WriteLoopbackServerPem(*Certs);
        HTTPSCAFile = FromOsPath(Pem);  // the test server's certificate is trusted
    }
    // The global setting is cleared before the folder is removed, so it does not go on naming a
    // file that is gone.
    static void TearDownTestSuite() {
        HTTPSCAFile.clear();
        Certs.reset();
    }
    static std::string Answer(const std::string& IQ) { return "<body>" + IQ + "</body>"; }
    static std::unique_ptr<testing::TTempFolder> Certs;
    static std::string Pem;
};
std::unique_ptr<testing::TTempFolder> MeetingRemoteTest::Certs;
std::string MeetingRemoteTest::Pem;

TEST_F(MeetingRemoteTest, AnswersGiveTheValueOrTheirErrorCode) {
    // An answer without a usable result gives 122, while a code the far side names, such as 127,
    // is passed on. A named code of 0 also becomes 122, because err 0 would read as success. The
    // huge value of 2 << 20 letters, 2 MiB, is refused too, and a server that stays silent gives
    // 119.
    const struct {
        const char* Name;
        testing::THttpAnswer Answer;
        const char* Result;
        int32_t Err;
    } cases[] = {
        {"result", testing::HttpOk(Answer("<iq type=\"result\"><value>a &amp; b</value></iq>")), "a & b", 0},
        {"not started", testing::HttpOk(Answer("<iq type=\"error\"><error_code>127</error_code></iq>")), "", 127},
        {"error without a code", testing::HttpOk(Answer("<iq type=\"error\"/>")), "", 122},
        {"error code 0", testing::HttpOk(Answer("<iq type=\"error\"><error_code>0</error_code></iq>")), "", 122},
        {"no iq", testing::HttpOk("<body><x/></body>"), "", 122},
        {"not XML", testing::HttpOk("Service Unavailable"), "", 122},
        {"empty", testing::HttpOk(""), "", 122},
        {"refused", {{"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"}}, "", 122},
        {"cut off", {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<body>"}, true}, "", 122},
        {"huge", testing::HttpOk(Answer("<iq type=\"result\"><value>" + std::string(2 << 20, 'v') + "</value></iq>")),
         "", 122},
        {"slow", {{}, false, true}, "", 119},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        testing::THttpTestServer server([&](const testing::THttpRequest&) { return c.Answer; }, Pem);
        // Stale on purpose: a failed request must empty the result, so that a caller who looks at
        // it does not take an older answer for this one.
        std::string result = "stale";
        int32_t err = -1;
        // The limit of 1000 milliseconds is what ends the slow case; the server there sends
        // nothing.
        TMeetingRequest::SendRemoteData("<iq type=\"get\"/>", "127.0.0.1:" + std::to_string(server.Port()), result,
                                        1000, err);
        EXPECT_EQ(result, c.Result);
        EXPECT_EQ(err, c.Err);
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u) << "an address is never looked up again";
        EXPECT_EQ(requests[0].Line, "POST /wcs/ HTTP/1.1");
        EXPECT_EQ(requests[0].Field("Content-Type"), "text/xml");
        // The body is the 16 characters of the request text, sent as it was given.
        EXPECT_EQ(requests[0].Field("Content-Length"), "16");
        EXPECT_EQ(requests[0].Body, "<iq type=\"get\"/>");
    }
}

TEST_F(MeetingRemoteTest, AHostThatDoesNotAnswerIsFoundAgainThroughItsSRVRecord) {
    testing::THttpTestServer server(
        [&](const testing::THttpRequest&) {
            return testing::HttpOk(Answer("<iq type=\"result\"><value>42</value></iq>"));
        },
        Pem);
    const uint16_t port = server.Port();
    // Changed between the two requests below; the DNS server's callback holds it by reference and
    // so answers differently the second time.
    bool withRecord = true;
    testing::TDnsTestServer dns([&](const std::string& Query, bool) {
        // Type 33 is SRV, and reply code 3 says that the name does not exist. Address queries for
        // the host fail this way in both halves of the test, which is what forces the way through
        // the record.
        if (testing::QueryType(Query) != 33 || !withRecord) return testing::DnsReply(Query, 3, {});
        std::string data;
        // The data of an SRV record in its fixed order: priority 10, weight 5, port, then the
        // target as a DNS name. The port is the test server's, which the host name alone could not
        // have led to.
        testing::PutWord16(data, 10);
        testing::PutWord16(data, 5);
        testing::PutWord16(data, port);
        data += testing::WireName("127.0.0.1");
        testing::TDnsRecord r;
        r.Type = 33;
        r.Data = data;
        return testing::DnsReply(Query, 0, {r});
    });
    TDNSQueryProperties props;
    props.Retry = 1;
    props.Timeout = 5;
    props.Server[props.ServerCount++] = dns.Address();
    TDNSQueryProperties* savedProps = DNSProperties;
    // Points the resolver at a local variable, so the old pointer has to be back before the test
    // returns.
    DNSProperties = &props;
    RecordDNSSuccess();
    std::string result;
    int32_t err = -1;
    TMeetingRequest::SendRemoteData("<iq/>", "meet.invalid", result, 2000, err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(result, "42");
    ASSERT_EQ(server.Requests().size(), 1u);
    bool askedSRV = false;
    for (const auto& q : dns.Queries())
        if (testing::QueryType(q.Bytes) == 33) {
            askedSRV = true;
            // The service and protocol labels stand in front of the host that was asked for, so
            // the record belongs to that host and not to its parent domain.
            EXPECT_EQ(testing::QueryName(q.Bytes), "_corvane-meeting._tcp.meet.invalid");
        }
    EXPECT_TRUE(askedSRV);
    // Without a record the connection's failure is the error.
    withRecord = false;
    // The same host is asked again, so this also shows that the address found the first time is
    // not simply reused. The result is emptied of the earlier "42".
    TMeetingRequest::SendRemoteData("<iq/>", "meet.invalid", result, 2000, err);
    EXPECT_EQ(err, meRemoteConnect);
    EXPECT_EQ(result, "");
    DNSProperties = savedProps;
    RecordDNSSuccess();
}

// ---- Start notices --------------------------------------------------------------------------

TEST(MeetingStartNotifier, WaitersOfOneMeetingShareAnEventUntilTheLastStops) {
    TStartNotifier n;
    const auto a = n.StartWaiting("111111111");
    const auto b = n.StartWaiting("111111111");
    const auto other = n.StartWaiting("222222222");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
    EXPECT_EQ(a->WaitFor(0), TWaitResult::wrTimeout);
    std::thread starter([&] { n.SetStatus("111111111", true); });
    // Waits without a practical limit for the other thread; a status that is not signalled shows
    // up as a hanging test and not as a wrong value.
    EXPECT_EQ(b->WaitFor(0xFFFFFFFFu), TWaitResult::wrSignaled);
    starter.join();
    EXPECT_EQ(a->WaitFor(0), TWaitResult::wrSignaled) << "a manual-reset event lets every waiter through";
    EXPECT_EQ(other->WaitFor(0), TWaitResult::wrTimeout);
    // Nobody waits for this number, so the status is dropped: the count stays at the two meetings
    // waited for and no entry is left behind.
    n.SetStatus("333333333", true);
    EXPECT_EQ(n.WaitedCount(), 2u);
    n.StopWaiting("111111111");
    // The count is of meetings and not of waiters. Two waits were begun on the first one, so one
    // stop leaves its entry in place and the second removes it.
    EXPECT_EQ(n.WaitedCount(), 2u);
    n.StopWaiting("111111111");
    EXPECT_EQ(n.WaitedCount(), 1u);
    // One stop too many: it must neither fail nor take away the entry of the other meeting.
    n.StopWaiting("111111111");
    EXPECT_EQ(n.WaitedCount(), 1u);
    // A new wait after the entry went starts cleared.
    EXPECT_EQ(n.StartWaiting("111111111")->WaitFor(0), TWaitResult::wrTimeout);
}

TEST(MeetingStartNotifier, TheNotifierOutlivesTheUnitsShutDown) {
    TStartNotifier& n = StartNotifier();
    const auto event = n.StartWaiting("111111111");
    // A thread may still hold the notifier and its event when the unit ends. Between this call and
    // the new start both calls on it must go on working, which they could not if the shut-down
    // destroyed it.
    FiniMeetingAPIUnit();
    n.SetStatus("111111111", true);
    n.StopWaiting("111111111");
    InitMeetingAPIUnit();
    EXPECT_EQ(event->WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_EQ(&StartNotifier(), &n) << "callers keep one notifier";
}

// ---- Through the events API -----------------------------------------------------------------

class MeetingEventsTest : public ::testing::TestWithParam<testing::TGWBackend>,
                          protected testing::TGWSessionFixture {
protected:
    // The database comes first, since the session and the calendar are opened on it. The meeting
    // settings must stand before a test adds an event, because the events code then makes the
    // meeting by them.
    void SetUp() override {
        SetUpDatabase(GetParam());
        InitGWEventsUnit();
        InitMeetingAPIUnit();
        Settings = std::make_unique<TMeetingSettings>();
        Jo = testing::MakeSession("o1", "jo@example.com", "g1");
        ASSERT_TRUE(Jo);
        // The right to hold meetings belongs to the session; without it SaveEventMeeting refuses
        // with error 110.
        Jo->MeetingAllowed = true;
        Cal = testing::Open(*Jo, "g1", "Calendar", 2, "E", true);
    }
    // Roughly the reverse of SetUp. The units stop before the settings go back, and the session is
    // let go while its database still exists.
    void TearDown() override {
        FiniMeetingAPIUnit();
        FiniGWEventsUnit();
        SetEventHooks({});
        Settings.reset();
        Jo.Reset();
        TearDownDatabase();
    }
    // The result of the listing is not passed on, and an unreadable store also lists as empty; a
    // test that expects no meetings therefore does not tell the two apart.
    static std::vector<std::unique_ptr<TMikogo>> Stored() {
        std::vector<std::unique_ptr<TMikogo>> list;
        TMeetingRequest::ConferenceList(list, false, nullptr);
        return list;
    }
    std::unique_ptr<TMeetingSettings> Settings;
    TGWSessionRef Jo;
    std::string Cal;
};

TEST_P(MeetingEventsTest, AnEventMakesChangesAndDeletesItsMeeting) {
    const std::string id = AddEventInfo(Cal, "EvnTitle=Board&EvnNote=Agenda&meeting_action=create&", "", "", "");
    ASSERT_FALSE(id.empty());
    // The codes of meeting errors begin at meMissingAccount, so a lower value may be some other
    // state of the session but not a failed meeting.
    EXPECT_LT(Jo->LastError, meMissingAccount) << "no meeting error";
    auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    const std::string meeting = stored[0]->ID;
    EXPECT_EQ(stored[0]->EventID, id);
    EXPECT_EQ(stored[0]->Organizer, "jo@example.com");
    EXPECT_EQ(stored[0]->CreatedBy, "jo@example.com");
    // The event's note and not its title "Board" becomes the meeting's summary.
    EXPECT_EQ(stored[0]->Summary, "Agenda");
    // The events keep the id as the answer gave it, percent-encoded.
    const std::vector<std::string> column = Rows("SELECT EvnMeetingId FROM Event WHERE EVN_ID = " + QuoteSQLString(id));
    ASSERT_EQ(column.size(), 1u);
    EXPECT_EQ(URLDecode(column[0]), meeting + "@meet.example.com");

    // Changing the meeting through the store's call keeps its number.
    int32_t err = 0;
    // The last argument but one is the number of the meeting to change; left empty, the same call
    // makes a new one. It accepts the bare number as well as the form with the host.
    const std::string answer =
        SaveEventMeeting(*Jo, "type=conference&summary=Moved&organizer=jo%40example.com", meeting, err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(URLDecode(ParamPairValue(answer, "id")), meeting + "@meet.example.com");
    stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->Summary, "Moved");
    // Someone else may not.
    TGWSessionRef al = testing::MakeSession("o2", "al@example.com", "g2");
    // Allowed to hold meetings, so the refusals that follow come from not being the organizer or
    // creator and not from a missing right.
    al->MeetingAllowed = true;
    EXPECT_EQ(SaveEventMeeting(*al, "summary=Mine", meeting, err), "");
    EXPECT_EQ(err, meOnlyOrganizer);
    // Nor delete it by its number.
    err = 0;
    EXPECT_FALSE(DeleteEventMeeting(*al, meeting, err));
    EXPECT_EQ(err, meOnlyOrganizer);
    EXPECT_EQ(Stored().size(), 1u);
    EXPECT_EQ(SaveEventMeeting(*al, "summary=Mine", "999999999", err), "");
    EXPECT_EQ(err, meInvalidID);
    // With neither a number nor any data there is nothing to make or change, which is reported
    // apart from an unknown number.
    EXPECT_EQ(SaveEventMeeting(*al, "", "", err), "");
    EXPECT_EQ(err, meInvalidInfo);
    al->MeetingAllowed = false;
    EXPECT_EQ(SaveEventMeeting(*al, "summary=x", "", err), "");
    EXPECT_EQ(err, 110);
    EXPECT_EQ(Stored().size(), 1u);

    // Passing the event's id makes this a change of that event. The event stays and the same id
    // comes back; its column for the meeting is emptied along with the store.
    EXPECT_EQ(AddEventInfo(Cal, "meeting_action=delete&", id, "", ""), id);
    EXPECT_LT(Jo->LastError, meMissingAccount) << "no meeting error";
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(Rows("SELECT EvnMeetingId FROM Event WHERE EVN_ID = " + QuoteSQLString(id)),
              std::vector<std::string>{""});
}

TEST_P(MeetingEventsTest, DeletingAnEventForGoodDeletesItsMeeting) {
    // The value 1 works like "create" here.
    const std::string id = AddEventInfo(Cal, "EvnTitle=Call&meeting_action=1&", "", "", "");
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(Stored().size(), 1u);
    ASSERT_TRUE(DeleteEvent(Cal, id, false, ";NORECOVERY"));
    EXPECT_TRUE(Stored().empty());
}

// One write of a started meeting run while another is between its read of
// the stored meeting and its write: the idle check inside a change through
// the event, and a change inside a stop. The outer one goes on once the
// inner one has ended or waits for the store's locks. Neither the stop nor
// the change is undone by the other's write.
namespace {
// The meeting point of the two writers. M guards the three marks and CV announces their changes:
// Started says that the inner thread has been launched, Waits that a writer has come upon the held
// store, and Done that the inner body has returned.
struct TMeetingCheckInChange {
    std::mutex M;
    std::condition_variable CV;
    bool Started = false;
    bool Done = false;
    bool Waits = false;
    std::thread Inner;
    std::function<void()> InnerBody;
};
// The hooks capture nothing, so they reach the running case through this pointer. It is null
// outside a case and must be set before the hooks are.
TMeetingCheckInChange* MeetingCheckInChange = nullptr;
} // namespace

TEST_P(MeetingEventsTest, AChangeRacingTheCheckKeepsItsStop) {
    TFakeIMService im({{"SIPMetingParticipants", "0"}});
    int32_t err = 0;
    const std::string answer = SaveEventMeeting(*Jo, "type=conference&summary=Start&organizer=jo%40example.com", "", err);
    ASSERT_EQ(err, 0);
    const std::string meeting = URLDecode(ParamPairValue(answer, "id"));
    // The answer's id carries the local host. The store's calls want the bare number, while
    // SaveEventMeeting is given the whole form, so both are kept.
    std::string id = meeting, host;
    TMeetingItem::SplitId(id, host);

    const auto change = [&] {
        int32_t e = 0;
        SaveEventMeeting(*Jo, "type=conference&summary=Changed&organizer=jo%40example.com", meeting, e);
        EXPECT_EQ(e, 0);
    };
    const auto check = [] { TMeetingRequest::CheckStartedMeetings(); };
    const auto stop = [&] {
        int32_t e = 0;
        EXPECT_TRUE(TMeetingRequest::StopMeeting(id, e)) << e;
    };
    const struct {
        const char* Name;
        std::function<void()> Outer, Inner;
    } cases[] = {{"the check inside a change", change, check}, {"a change inside a stop", stop, change}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::unique_ptr<TMikogo> m;
        ASSERT_TRUE(TMeetingRequest::ConferenceXML(id, xaGet, nullptr, &m));
        // Each case starts from the same record: the title "Start", and started 600 seconds ago so
        // that the idle check has cause to stop it.
        m->Summary = "Start";
        m->Started = true;
        m->StartTime = UnixNow() - 600;
        // Written before the hooks are set; otherwise this write would already launch the inner
        // thread.
        ASSERT_TRUE(TMeetingRequest::ConferenceXML(id, xaUpdate, m.get(), nullptr));

        TMeetingCheckInChange race;
        race.InnerBody = c.Inner;
        MeetingCheckInChange = &race;
        SetMeetingStoreHooksForTesting(
            [] {
                std::lock_guard<std::mutex> l(MeetingCheckInChange->M);
                MeetingCheckInChange->Waits = true;
                MeetingCheckInChange->CV.notify_all();
            },
            [] {
                TMeetingCheckInChange& r = *MeetingCheckInChange;
                std::unique_lock<std::mutex> l(r.M);
                // The inner writer passes through the same hook. Without this return it would
                // launch a thread of its own and then wait in turn.
                if (r.Started) return;  // the inner one's own change
                r.Started = true;
                r.Inner = std::thread([&r] {
                    // Runs without holding M, because the hooks that this body passes through lock
                    // it themselves.
                    r.InnerBody();
                    std::lock_guard<std::mutex> g(r.M);
                    r.Done = true;
                    r.CV.notify_all();
                });
                // Waiting for Done alone would never end: the outer writer holds the store here,
                // so the inner one cannot finish until this hook returns. The wait also lets go of
                // M, which the inner thread needs to set its marks.
                r.CV.wait(l, [&r] { return r.Done || r.Waits; });
            });
        c.Outer();
        SetMeetingStoreHooksForTesting(nullptr, nullptr);
        if (race.Inner.joinable()) race.Inner.join();
        // Cleared only after the join, since the inner thread can still be in a hook that reads
        // the pointer until then.
        MeetingCheckInChange = nullptr;
        EXPECT_TRUE(race.Done);
        EXPECT_TRUE(race.Waits) << "the inner one did not wait for the outer one's hold of the store";
        ASSERT_TRUE(TMeetingRequest::ConferenceXML(id, xaGet, nullptr, &m));
        // Both effects must be there in either order of writing. A writer that saved a copy read
        // before the other's write would bring back "Start" or the started mark.
        EXPECT_EQ(m->Summary, "Changed") << "the change was undone";
        EXPECT_FALSE(m->Started) << "the stop was undone";
    }
}

TEST_P(MeetingEventsTest, MeetingsSwitchedOffOrOfAnotherServerAreRefused) {
    int32_t err = 0;
    // An id with a foreign host names a meeting of another server. It is refused for that reason
    // before the number is looked for, though no such meeting is stored here either.
    EXPECT_FALSE(DeleteEventMeeting(*Jo, "123456781@other.example.net", err));
    EXPECT_EQ(err, meNoRemote);
    // A changed copy of the current configuration, so the other values stay; TearDown restores the
    // earlier one through Settings.
    TMeetingConfig c = GetMeetingConfig();
    c.Enabled = false;
    SetMeetingConfig(c);
    const std::string id = AddEventInfo(Cal, "EvnTitle=Call&meeting_action=create&", "", "", "");
    ASSERT_FALSE(id.empty()) << "the event is written all the same";
    // The failed meeting does not undo the event. The caller gets an id as usual and learns of the
    // refusal only from the session's LastError.
    EXPECT_EQ(Jo->LastError, meServiceDisabled);
    EXPECT_TRUE(Stored().empty());
}

// Runs each test of the fixture once on either database, since the meeting's id is also kept in a
// column of the event.
INSTANTIATE_TEST_SUITE_P(Backends, MeetingEventsTest,
                         ::testing::Values(testing::TGWBackend::SQLite, testing::TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
