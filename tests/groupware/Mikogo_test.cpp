// The outside meeting-service client against a scripted HTTPS planner on
// loopback: the request form, reservations made, refused and closed as
// desktop sharing is switched, the status that ends a started meeting, and
// the desktop-sharing parameters handed to clients.
#include "groupware/Mikogo.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "FakeIMService.h"
#include "HttpTestServer.h"
#include "TestCertificates.h"
#include "groupware/GWEvents.h"
#include "lib/Base64.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "net/HTTPUnit.h"
#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "runtime/StructureUnit.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

// The successful answer to createReservation that several tests script. The first test reads the
// values back by element, so a change here must be matched there. The element
// planned_start_time_local holds just "x" and shares its beginning with planned_start_time:
// PlannedStartTime must come out as 20260101100000, so the two may not be mixed up.
const char* const Reserved =
    "<root><key>k-77</key><topic>Board</topic><screen_name>jo@example.com</screen_name>"
    "<planned_start_time>20260101100000</planned_start_time><planned_start_time_local>x</planned_start_time_local>"
    "<expected_duration>60</expected_duration><time_zone>UTC</time_zone></root>";

// Gives each test its own planner and a client configuration that points at it, while one
// certificate serves the whole suite. Tests script replies with Answer, call a TMikogo, then look
// at the requests the server recorded.
class MikogoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Certs = std::make_unique<testing::TTempFolder>();
        Pem = testing::WriteLoopbackServerPem(*Certs);
        HTTPSCAFile = FromOsPath(Pem);  // the test server's certificate is trusted
    }
    static void TearDownTestSuite() {
        // Cleared before the folder goes, so the global setting doesn't name a deleted certificate
        // file.
        HTTPSCAFile.clear();
        Certs.reset();
    }

    void SetUp() override {
        FSaved = GetMikogoConfig();
        FSavedMeeting = GetMeetingConfig();
        Server = std::make_unique<testing::THttpTestServer>(
            [this](const testing::THttpRequest& R) {
                const std::string target = R.Target();
                // The part after the last slash selects the answer:
                // "/meetingplanner/WebService_v1.asmx/createReservation" gives
                // "createReservation". Without any slash, rfind returns npos, adding 1 wraps to 0,
                // and the whole target is used.
                const std::string method = target.substr(target.rfind('/') + 1);
                // Answer writes to the same map from the test while this handler may be serving a
                // request.
                std::lock_guard<std::mutex> g(FLock);
                const auto a = FAnswers.find(method);
                // A method nobody scripted gets a 200 with an empty body, which a reservation
                // reports as meMikogoEmpty.
                return a == FAnswers.end() ? testing::HttpOk("") : a->second;
            },
            Pem);
        TMikogoConfig c;
        // The port is known only from the created server, so the server has to come before the
        // configuration.
        c.Host = "127.0.0.1:" + std::to_string(Server->Port());
        // Both secrets are configured in Base64 but leave in different ways: the partner password
        // is decoded and sent as a form value, whereas the credentials follow "Basic " in the
        // Authorization header still encoded.
        c.PartnerPassword = Base64Encode("partner secret");
        c.Credentials = Base64Encode("corvane:planner-pass");
        SetMikogoConfig(c);
        TMeetingConfig m = FSavedMeeting;
        m.MeetingDiscoveryHost = "discover.example.com";
        SetMeetingConfig(m);
    }
    void TearDown() override {
        // The server goes first because its handler uses FLock and FAnswers. Those are declared
        // after Server, so leaving it to the destructor would destroy them while the server still
        // existed.
        Server.reset();
        SetMikogoConfig(FSaved);
        SetMeetingConfig(FSavedMeeting);
    }

    // The answer holds for each later call of that method until another one replaces it, so a test
    // can change the planner's mind between two steps.
    void Answer(const std::string& Method, const testing::THttpAnswer& A) {
        std::lock_guard<std::mutex> g(FLock);
        FAnswers[Method] = A;
    }
    void Answer(const std::string& Method, const std::string& Body) { Answer(Method, testing::HttpOk(Body)); }
    // The methods asked, in order.
    std::vector<std::string> Methods() {
        std::vector<std::string> out;
        for (const auto& r : Server->Requests()) out.push_back(r.Target().substr(r.Target().rfind('/') + 1));
        return out;
    }
    static std::string Pair(const testing::THttpRequest& R, const std::string& Name) {
        return URLDecode(ParamPairValue(R.Body, Name));
    }
    // The organizer and the creator are the same person, and no SessionKey is set, so the meeting
    // starts without a reservation. Tests that need another creator or an existing reservation set
    // those fields themselves.
    static TMikogo Meeting() {
        TMikogo m;
        m.ID = "123456781";
        m.Organizer = "jo@example.com";
        m.CreatedBy = "jo@example.com";
        m.Summary = "Board";
        return m;
    }

    static std::unique_ptr<testing::TTempFolder> Certs;
    static std::string Pem;
    std::unique_ptr<testing::THttpTestServer> Server;

private:
    TMikogoConfig FSaved;
    TMeetingConfig FSavedMeeting;
    // Guards FAnswers.
    std::mutex FLock;
    std::map<std::string, testing::THttpAnswer> FAnswers;
};
std::unique_ptr<testing::TTempFolder> MikogoTest::Certs;
std::string MikogoTest::Pem;

TEST_F(MikogoTest, AReservationRequestCarriesTheFormTheCredentialsAndItsLength) {
    Answer("createReservation", Reserved);
    TMikogo m = Meeting();
    m.Summary.clear();
    int32_t err = 0;
    // The mixed case address shows which values are normalized: GroupID is expected as
    // "example.com", while ScreenName keeps "Example.COM".
    ASSERT_TRUE(m.CreateReservation("o'brien@Example.COM", err));
    const auto requests = Server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const testing::THttpRequest& r = requests[0];
    EXPECT_EQ(r.Line, "POST /meetingplanner/WebService_v1.asmx/createReservation HTTP/1.1");
    EXPECT_EQ(r.Field("Authorization"), "Basic " + Base64Encode("corvane:planner-pass"));
    EXPECT_EQ(r.Field("Content-Type"), "application/x-www-form-urlencoded");
    // The added line break in front lets the field match even as the first header line. The one
    // behind it stops a length of 12 from matching 123.
    EXPECT_NE(("\r\n" + r.Header).find("\r\nContent-Length:" + std::to_string(r.Body.size()) + "\r\n"),
              std::string::npos)
        << r.Header;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It reads the raw body to pin the order of the fields and the encoding of a space as %20.
    EXPECT_EQ(r.Body.rfind("Partner_ID=Corvane&Partner_Pass=partner%20secret&UserID=", 0), 0u) << r.Body;
    // An apostrophe becomes "_" and the user id gains an MD5 suffix.
    EXPECT_EQ(Pair(r, "UserID"), "o_brien_255740509c");
    EXPECT_EQ(Pair(r, "GroupID"), "example.com");
    // Session_Pass must be present though empty, while Session_Key must be absent because no
    // reservation exists yet.
    EXPECT_TRUE(HasParamPair(r.Body, "Session_Pass"));
    EXPECT_EQ(Pair(r, "Session_Pass"), "");
    EXPECT_FALSE(HasParamPair(r.Body, "Session_Key"));
    // The time itself varies from run to run, so only its length is checked.
    EXPECT_EQ(Pair(r, "requestTime").size(), 14u);
    EXPECT_EQ(Pair(r, "ScreenName"), "o'brien@Example.COM");
    EXPECT_EQ(Pair(r, "Topic"), "o'brien@Example.COM") << "the screen name stands in for a missing summary";
    EXPECT_EQ(Pair(r, "durationInMinutes"), "0");
    EXPECT_TRUE(HasParamPair(r.Body, "conferenceInfo"));
    // The value depends on the time zone of the machine, so the test accepts any text made of
    // digits and minus signs.
    const std::string bias = Pair(r, "timeZoneUTC");
    EXPECT_FALSE(bias.empty());
    EXPECT_EQ(bias.find_first_not_of("-0123456789"), std::string::npos) << bias;
    // The reply fills the reservation.
    EXPECT_EQ(m.SessionKey, "k-77");
    EXPECT_EQ(m.Topic, "Board");
    EXPECT_EQ(m.ScreenName, "jo@example.com");
    EXPECT_EQ(m.PlannedStartTime, "20260101100000");
    EXPECT_EQ(m.ExpectedDuration, "60");
    EXPECT_EQ(m.TimeZone, "UTC");
    // A name without characters to replace is returned unchanged, with no suffix.
    EXPECT_EQ(MeetingServiceUserID("jo.smith"), "jo.smith");
}

TEST_F(MikogoTest, ReservationAnswersGiveTheirCodes) {
    // Err is the code expected from CreateReservation, and 0 marks the one case that succeeds. A
    // reply that is missing, cut short, too large, late or a server error counts as empty; a body
    // that arrives whole but isn't XML with a "root" element counts as invalid.
    const struct {
        const char* Name;
        testing::THttpAnswer Reply;
        int32_t Err;
    } cases[] = {
        {"empty", testing::HttpOk(""), meMikogoEmpty},
        {"server error", {{"HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\nbad"}}, meMikogoEmpty},
        {"cut off", {{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<root><key>k</key>"}, true}, meMikogoEmpty},
        {"huge", testing::HttpOk("<root><key>" + std::string(2 << 20, 'k') + "</key></root>"), meMikogoEmpty},
        {"not XML", testing::HttpOk("Service temporarily unavailable"), meMikogoInvalidXML},
        {"another root", testing::HttpOk("<answer><key>k</key></answer>"), meMikogoInvalidXML},
        {"error", testing::HttpOk("<root><error><code>7</code></error></root>"), meMikogoError},
        {"slow", {{}, false, true}, meMikogoEmpty},
        {"charset", testing::HttpOk(std::string("<root><key>k\xE9</key></root>"),
                                    "Content-Type: text/xml; charset=iso-8859-1\r\n"), 0},
    };
    // Only the silent server is given a short limit: on a loaded machine a
    // short limit would cut the other answers short too.
    const TMikogoConfig normal = GetMikogoConfig();
    TMikogoConfig quick = normal;
    quick.MaxCallMs = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The name is wrapped in a string_view because comparing two char pointers would compare
        // addresses, not text.
        SetMikogoConfig(std::string_view(c.Name) == "slow" ? quick : normal);
        Answer("createReservation", c.Reply);
        TMikogo m = Meeting();
        int32_t err = 0;
        EXPECT_EQ(m.CreateReservation("jo@example.com", err), c.Err == 0);
        EXPECT_EQ(err, c.Err);
        // The Latin-1 byte E9 must arrive as the UTF-8 pair C3 A9. After a failure the key has to
        // stay empty, or the meeting would seem to have a reservation.
        EXPECT_EQ(m.SessionKey, c.Err == 0 ? "k\xC3\xA9" : "");
    }
    // Without a configured host nothing is sent.
    TMikogoConfig c = GetMikogoConfig();
    // The cases above have already reached the server, so the count is compared with this one and
    // not with zero.
    const size_t before = Server->Requests().size();
    c.Host.clear();
    SetMikogoConfig(c);
    TMikogo m = Meeting();
    int32_t err = 0;
    EXPECT_FALSE(m.CreateReservation("jo@example.com", err));
    EXPECT_EQ(err, meMikogoEmpty);
    EXPECT_EQ(Server->Requests().size(), before);
}

TEST_F(MikogoTest, DesktopSharingMakesOneReservationAndSwitchingItOffClosesIt) {
    Answer("createReservation", Reserved);
    Answer("closeReservation", "<root><result>ok</result></root>");
    TMikogo m = Meeting();
    int32_t err = 0;
    ASSERT_TRUE(m.ManageDesktopSession("jo@example.com", true, err));
    // The second call finds the key from the first and succeeds without asking the planner again.
    ASSERT_TRUE(m.ManageDesktopSession("jo@example.com", true, err));
    EXPECT_EQ(m.Desktop, "1");
    EXPECT_EQ(m.SessionKey, "k-77");
    EXPECT_EQ(Methods(), std::vector<std::string>{"createReservation"});
    // A change that switches it off closes the reservation.
    TMeetingItem change;
    change.Summary = "Board";
    change.Desktop = "0";
    ASSERT_TRUE(m.ModifyMeeting("jo@example.com", change, err));
    EXPECT_EQ(m.SessionKey, "");
    EXPECT_EQ(Methods(), (std::vector<std::string>{"createReservation", "closeReservation"}));
    // The close request carries the old key even though the meeting's own SessionKey is empty by
    // now.
    EXPECT_EQ(Pair(Server->Requests()[1], "Session_Key"), "k-77");
    // A change by someone else switches nothing.
    change.Desktop = "1";
    // The refusal comes before the planner is contacted, so the number of requests stays at two.
    EXPECT_FALSE(m.ModifyMeeting("ed@example.com", change, err));
    EXPECT_EQ(err, meOnlyOrganizer);
    EXPECT_EQ(Methods().size(), 2u);
}

TEST_F(MikogoTest, DeletingAMeetingClosesItsReservationOnly) {
    TMikogo without = Meeting();
    int32_t err = 0;
    EXPECT_TRUE(without.DeleteMeeting("jo@example.com", err));
    EXPECT_TRUE(Server->Requests().empty());

    TMikogo with = Meeting();
    with.SessionKey = "k-1";
    with.CreatedBy = "al@example.com";
    Answer("closeReservation", "<root><result>ok</result></root>");
    EXPECT_TRUE(with.DeleteMeeting("jo@example.com", err));
    ASSERT_EQ(Server->Requests().size(), 1u);
    EXPECT_EQ(Pair(Server->Requests()[0], "UserID"), "al") << "closed for its creator";
    EXPECT_EQ(Pair(Server->Requests()[0], "Session_Key"), "k-1");
    // The same meeting is deleted again, which works only because its key outlives the successful
    // delete: without a key DeleteMeeting would return true and send nothing. An empty answer and
    // an error element both give meMikogoStop here, unlike in CreateReservation, which tells them
    // apart.
    for (const char* failed : {"", "<root><error>gone</error></root>"}) {
        Answer("closeReservation", failed);
        err = 0;
        EXPECT_FALSE(with.DeleteMeeting("jo@example.com", err)) << failed;
        EXPECT_EQ(err, meMikogoStop) << failed;
    }
}

TEST_F(MikogoTest, AnEmptyStartedMeetingEndsWhenItsReservationDoes) {
    // With no participants reported, the decision rests on the reservation alone. The key's
    // spelling has to agree with the SetReply call further down.
    testing::TFakeIMService im({{"SIPMetingParticipants", "0"}});
    // Only status 1 or 3 keeps the empty meeting going. An error element outweighs status 1, and
    // an answer that can't be read ends the meeting as well.
    const struct {
        const char* Name;
        const char* Key;
        std::string Reply;
        bool Stop;
    } cases[] = {
        {"no reservation", "", "", true},
        {"status 0", "k", "<root><status>0</status></root>", true},
        {"status 1", "k", "<root><status>1</status></root>", false},
        {"status 2", "k", "<root><status>2</status></root>", true},
        {"status 3", "k", "<root><status>3</status></root>", false},
        {"unknown status", "k", "<root><status>7</status></root>", true},
        {"no status", "k", "<root></root>", true},
        {"error", "k", "<root><status>1</status><error>x</error></root>", true},
        {"no answer", "k", "", true},
        {"not XML", "k", "busy", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Answer("getDetails", c.Reply);
        TMikogo m = Meeting();
        m.SessionKey = c.Key;
        m.Started = true;
        m.StartTime = DateTimeToUnixTime(Now()) - 120;
        int32_t err = 0;
        EXPECT_EQ(m.ShouldBeStopped(err), c.Stop);
    }
    // The planner is asked only about reservations, with their keys.
    const auto requests = Server->Requests();
    // Ten cases give nine requests, since the first has no key and is decided without the planner.
    EXPECT_EQ(requests.size(), std::size(cases) - 1);
    for (const auto& r : requests) EXPECT_EQ(Pair(r, "Session_Key"), "k");
    // Someone still there keeps the meeting without asking the planner.
    im.SetReply("SIPMetingParticipants", "1");
    TMikogo m = Meeting();
    m.SessionKey = "k";
    m.Started = true;
    m.StartTime = DateTimeToUnixTime(Now()) - 120;
    int32_t err = 0;
    EXPECT_FALSE(m.ShouldBeStopped(err));
    // The variable requests is a copy taken before this call, so equal sizes mean that nothing was
    // sent.
    EXPECT_EQ(Server->Requests().size(), requests.size());
}

TEST_F(MikogoTest, ClientsGetTheDesktopParametersOfAReservation) {
    testing::TTempFolder install;
    // Five bytes of content give download_size=5 below. No stopper.exe is created, which gives
    // stopper_size=-1.
    install.AddFile("install/meeting.exe", "12345");
    const std::string savedInstall = GetInstallPath();
    const std::string savedWeb = MailSettings().WebServerURL.Str();
    SetInstallPath(FromOsPath(install.Path()) + "\\");
    // The path "/webmail" is there to be dropped: the download addresses keep only the scheme and
    // host, followed by /install/download/.
    MailSettings().WebServerURL = "https://mail.example.com/webmail";
    TMikogo m = Meeting();
    const std::string without = m.ExportAsParams("jo@example.com", false);
    const std::string empties = "appletcode=&appletparams=&";
    // Checked first because the subtraction on the next line is unsigned and would wrap if the
    // text were shorter.
    ASSERT_GT(without.size(), empties.size());
    EXPECT_EQ(without.substr(without.size() - empties.size()), empties);
    // With true as the second argument, the result is exactly that of the base class, without
    // applet parameters.
    EXPECT_EQ(m.ExportAsParams("jo@example.com", true), m.TMeetingItem::ExportAsParams("jo@example.com", true));
    m.SessionKey = "k 1";
    m.ScreenName = "jo@example.com";
    const std::string with = m.ExportAsParams("jo@example.com", false);
    EXPECT_FALSE(HasParamPair(with, "appletcode"));
    EXPECT_EQ(URLDecode(ParamPairValue(with, "smartdiscover")), "discover.example.com");
    // The applet parameters are a parameter list packed inside another, so they are encoded twice.
    // One decoding removes the outer layer and leaves the inner one, which is why the key "k 1"
    // still reads k%201.
    const std::string applet = URLDecode(ParamPairValue(with, "appletparams"));
    EXPECT_EQ(applet,
              "width=900&height=90&download_url=https%3A//mail.example.com/install/download/meeting.exe&"
              "download_dir=Mikogo&file_name=meeting.exe&sessionKey=k%201&screenName=jo%40example.com&"
              "sessionPass=&callInfo=&connection=Create&"
              "stopper_download_url=https%3A//mail.example.com/install/download/stopper.exe&"
              "download_size=5&stopper_size=-1");
    // Jo, who organized and created the meeting, gets connection=Create, whereas another user gets
    // Join.
    EXPECT_NE(m.GetAppletParams("al@example.com").find("&connection=Join&"), std::string::npos);
    SetInstallPath(savedInstall);
    MailSettings().WebServerURL = savedWeb;
}

TEST_F(MikogoTest, AStartWithDesktopSharingReservesASession) {
    // The fake isn't named again, but it has to live through both starts to answer the
    // configuration check.
    testing::TFakeIMService im({{"SIPMeetingCheckConfiguration", "1"}});
    Answer("createReservation", Reserved);
    TMikogo m = Meeting();
    int32_t err = 0;
    ASSERT_TRUE(m.StartMeeting("jo@example.com", true, err));
    EXPECT_TRUE(m.Started);
    EXPECT_EQ(m.Desktop, "1");
    EXPECT_EQ(m.SessionKey, "k-77");
    // A refused reservation fails the start's desktop part.
    TMikogo other = Meeting();
    Answer("createReservation", "<root><error>full</error></root>");
    // A fresh meeting is needed, because one that already holds a key would not ask for another
    // reservation.
    EXPECT_FALSE(other.StartMeeting("jo@example.com", true, err));
    EXPECT_EQ(err, meMikogoError);
    // The meeting counts as started even though StartMeeting returned false, so a caller can't
    // take false to mean that it isn't running.
    EXPECT_TRUE(other.Started);
}

} // namespace
} // namespace corvane
