// Resource accounts answering invitations: the decision by booking mode,
// organizer and the resource's flags, collisions with other bookings, the
// calls to a scripted groupware service on the pipe (every calendar text
// it receives read back by libical), free/busy XML, and a service that
// refuses, fails or never answers.
#include "mail/ResourceBooking.h"

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "accounts/AccountRecord.h"
#include "mail/SMTPConnection.h"
#include "platform/RunFolder.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "support/FakeGroupwareService.h"
#include "support/TempFolder.h"
#include "support/Waiting.h"
#include "versit/VersitExport.h"
#include "versit/VersitValues.h"

namespace corvane::resource_tests {
namespace {

using testing::TFakeGroupwareService;
using TFields = TFakeGroupwareService::TFields;

// ---- the invitation -----------------------------------------------------------------

struct TInvite {
    // The tables below fill these members by position, so their order matters: {"CANCEL"} changes
    // the method alone, {"REQUEST", ""} drops the organizer, and {} is a complete invitation that
    // a free room accepts.
    std::string Method = "REQUEST";
    // Holds the whole content line, not just an address, so a case can vary parameters, the case
    // of the mailto prefix or the address itself. A test that needs the bare address takes what
    // follows the last colon.
    std::string Organizer = "ORGANIZER;CN=Olga Org:mailto:org@example.com";
    bool Transparent = false;
    // Start and End are in UTC and an hour long. The busy periods in the tables are placed around
    // 09:00 to 10:00 of this day, so moving it changes which of them collide.
    std::string Start = "20261215T090000Z";
    std::string End = "20261215T100000Z";
};

// An empty Method or Organizer leaves its line out altogether instead of writing an empty
// property. That is how the tests get a calendar without a method or an event without an
// organizer.
std::string CalendarText(const TInvite& I) {
    std::string t = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Far Net//Planner//EN\r\n";
    if (!I.Method.empty()) t += "METHOD:" + I.Method + "\r\n";
    t += "BEGIN:VEVENT\r\nUID:meeting-1@far.net\r\nDTSTAMP:20261201T080000Z\r\nDTSTART:" + I.Start +
         "\r\nDTEND:" + I.End + "\r\nSUMMARY:Planning\r\n";
    if (!I.Organizer.empty()) t += I.Organizer + "\r\n";
    t += "ATTENDEE;CN=Room One;ROLE=NON-PARTICIPANT;RSVP=TRUE:mailto:room1@example.com\r\n";
    t += std::string("TRANSP:") + (I.Transparent ? "TRANSPARENT" : "OPAQUE") + "\r\n";
    // The alarm is there to be removed: the test of the calls expects the calendars sent to the
    // service to hold no VALARM, which would prove nothing if the invitation had none.
    t += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Planning\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";
    t += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    return t;
}

// A message with a plain part and, unless CalendarPart is empty, that
// calendar part.
std::string InvitationMessage(const std::string& CalendarPart, const std::string& Method = "REQUEST",
                              const std::string& From = "Olga Org <org@example.com>") {
    // The message stays multipart/alternative with its plain part even when no calendar part
    // follows, so that case differs from a full invitation by the missing part alone.
    std::string m =
        "From: " + From + "\r\nTo: room1@example.com\r\nSubject: Planning\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nPlanning, room one.\r\n";
    // Method goes into the part's header only and is independent of the METHOD line in the
    // calendar text. With CalendarText({""}) the header still says REQUEST while the calendar
    // names no method, and the test expects that not to count as an invitation.
    if (!CalendarPart.empty())
        m += "--b1\r\nContent-Type: text/calendar; method=" + Method + "; charset=UTF-8\r\n\r\n" + CalendarPart;
    // The closing delimiter has to begin a line, so a CalendarPart must end in a line break, as
    // all those passed here do.
    m += "--b1--\r\n";
    return m;
}

// ---- libical's reading of a calendar text sent -------------------------------------

struct TIcalReading {
    bool Calendar = false;  // a VCALENDAR libical reads without errors
    std::string Method, UID, Start, Organizer;
    // Stays -1 when the calendar holds no VEVENT, which keeps a missing event apart from an event
    // with no alarms.
    int Alarms = -1;
};

TIcalReading ReadWithLibical(const std::string& Text) {
    TIcalReading r;
    // The caller owns the component tree that libical returns. The strings are copied into r
    // before the tree is freed at the end; keeping the pointers instead would leave them dangling.
    icalcomponent* c = icalparser_parse_string(Text.c_str());
    if (!c) return r;
    // libical can return a component for a text it read only in part and record the trouble inside
    // it as error properties. A result that is not null is therefore not enough, and the errors
    // are counted too.
    r.Calendar = icalcomponent_isa(c) == ICAL_VCALENDAR_COMPONENT && icalcomponent_count_errors(c) == 0;
    // The property is looked for first, so that a calendar without METHOD leaves r.Method empty.
    if (icalcomponent_get_first_property(c, ICAL_METHOD_PROPERTY))
        r.Method = icalproperty_method_to_string(icalcomponent_get_method(c));
    if (icalcomponent* ev = icalcomponent_get_first_component(c, ICAL_VEVENT_COMPONENT)) {
        if (const char* uid = icalcomponent_get_uid(ev)) r.UID = uid;
        r.Start = icaltime_as_ical_string(icalcomponent_get_dtstart(ev));
        if (icalproperty* o = icalcomponent_get_first_property(ev, ICAL_ORGANIZER_PROPERTY))
            r.Organizer = icalproperty_get_organizer(o);
        r.Alarms = icalcomponent_count_components(ev, ICAL_VALARM_COMPONENT);
    }
    icalcomponent_free(c);
    return r;
}

// ---- the groupware service ----------------------------------------------------------

// Free/busy XML of periods "uid|start/end" (uid may be empty).
std::string FreeBusyXML(const std::vector<std::string>& Periods) {
    std::string x = "<VCALENDAR><VERSION>2.0</VERSION><VFREEBUSY>";
    for (const std::string& p : Periods) {
        // Each period needs its bar, even without a uid. Without one, find gives npos and the
        // whole text would serve as the uid and, as npos + 1 wraps to 0, once more as the period.
        const size_t bar = p.find('|');
        const std::string uid = p.substr(0, bar);
        // An empty uid leaves the attribute out, so "|start/end" gives an entry that carries no id
        // at all, not one with an empty id.
        x += uid.empty() ? "<FREEBUSY>" : "<FREEBUSY X-SERVER-UID=\"" + uid + "\">";
        x += p.substr(bar + 1) + "</FREEBUSY>";
    }
    return x + "</VFREEBUSY></VCALENDAR>";
}

// It begins like any other calendar, but a call carrying it is told from the calendars sent by
// comparing the whole text. It must therefore differ from what the booking itself sends.
const char* const ProcessedReply =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\nUID:meeting-1@far.net\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// What the scripted service answers; a function named in Unanswered gets
// its connection closed, one named in Held waits for Release first.
struct TScript {
    // An empty session is the service's way of refusing a log-in, as opposed to naming LoginUser
    // in Unanswered, where no answer comes back.
    std::string Session = "sess-1";
    std::string Substitute = "1";
    // The first row names the columns. F1 is a default folder but of type C, F2 is of type E but
    // not the default, and F3 is both. A choice made on one column alone would open F1 or F2, and
    // the handle "fh-F3" expected by the tests would not appear.
    std::string Folders = "FDR_ID&FdrType&Fdr_Default&\r\nF1&C&1&\r\nF2&E&0&\r\nF3&E&1&\r\n";
    // Returned for the call that files the event and also put on that event's own busy period, so
    // the booking can recognise its own entry. When empty, the own entry goes out without an id as
    // well.
    std::string NewUID = "ev-new";
    std::vector<std::string> Busy;  // FreeBusyXML periods; the new event's own is added
    std::string Processed = ProcessedReply;
    std::set<std::string> Unanswered;
    // Empty holds nothing, as no function has an empty name.
    std::string Held;
};

// The service on the pipe, recording every call's fields.
class TBookingService {
public:
    // FService is declared last and so is built after the script, the future, the lock and the
    // call list that its callback uses. For the same reason it is destroyed before them. Moving it
    // up among the members would let a call reach Answer while these do not exist.
    explicit TBookingService(TScript Script)
        : FScript(std::move(Script)), FReleased(FRelease.get_future().share()),
          FService([this](const TFields& F) { return Answer(F); }) {}
    ~TBookingService() {
        // Must come before Stop: a call held in Answer waits without a time limit, and a service
        // waiting for that call to end would hang the test.
        Release();
        FService.Stop();
    }
    bool Start() { return FService.Start(); }
    void Release() {
        // Setting a promise twice throws, and a test that releases by hand is followed by the
        // destructor releasing again. The once flag makes the second call do nothing.
        std::call_once(FOnce, [this] { FRelease.set_value(); });
    }
    void Stop() { FService.Stop(); }

    // Returns a copy taken under the lock, so that a test can walk through the calls while the
    // service is still adding to them.
    std::vector<TFields> Calls() const {
        std::lock_guard<std::mutex> g(FLock);
        return FCalls;
    }
    std::vector<std::string> Functions() const {
        std::vector<std::string> names;
        for (const TFields& f : Calls()) names.push_back(f[0]);
        return names;
    }
    // The calls with the calendar texts and the processed result shortened.
    std::vector<std::string> Summary() const {
        std::vector<std::string> lines;
        for (TFields f : Calls()) {
            // The processed result is compared before the calendar prefix because ProcessedReply
            // starts with BEGIN:VCALENDAR too and would otherwise show as <calendar>. The check
            // for an empty result keeps every empty field from being shown as <processed>.
            for (std::string& v : f)
                if (!FScript.Processed.empty() && v == FScript.Processed) v = "<processed>";
                else if (v.rfind("BEGIN:VCALENDAR", 0) == 0) v = "<calendar>";
            std::string line = f[0];
            // Fields 1 to 5 are always written, empty ones as bare bars, so a log-out reads
            // "LogoutUser|sess-1||||". Every recorded call must therefore have at least six
            // fields.
            for (size_t i = 1; i < 6; ++i) line += "|" + f[i];
            lines.push_back(line);
        }
        return lines;
    }
    // The parameter text of the decision call; nullopt when none was made.
    std::optional<std::string> Decision() const {
        // One function serves three purposes, told apart by field 4: with ReturnUID it files the
        // event, starting with SEND_ITIP it sends the reply, and otherwise it is the decision. A
        // cancellation passed on has an empty text there, so the result is an empty string and not
        // nullopt.
        for (const TFields& f : Calls())
            if (f[0] == "ProcessvCalendar" && f[4].find("ReturnUID") == std::string::npos &&
                f[4].rfind("SEND_ITIP", 0) != 0)
                return f[4];
        return std::nullopt;
    }
    bool Called(const std::string& Function) const {
        for (const TFields& f : Calls())
            if (f[0] == Function) return true;
        return false;
    }

private:
    std::optional<std::string> Answer(const TFields& F) {
        {
            // The call is recorded before it is held or dropped, so tests also see calls that got
            // no answer. The lock ends with this block: kept during the wait below, it would block
            // a test reading Calls until the release.
            std::lock_guard<std::mutex> g(FLock);
            FCalls.push_back(F);
        }
        const std::string& name = F[0];
        // Once released the future stays ready, so later calls of the same function pass without
        // waiting.
        if (name == FScript.Held) FReleased.wait();
        // Returning nullopt closes the connection, while the empty string returned elsewhere is a
        // real answer without content. The booking treats the two differently for
        // ProcessvCalendar.
        if (FScript.Unanswered.count(name)) return std::nullopt;
        if (name == "LoginUser") return FScript.Session;
        if (name == "SubstituteUser") return FScript.Substitute;
        if (name == "OpenGroup") return std::string("grp-1");
        if (name == "GetFolderList") return FScript.Folders;
        // The handle repeats the folder's id, so the later calls show which folder was chosen:
        // opening F3 gives "fh-F3".
        if (name == "OpenFolder") return "fh-" + F[2];
        if (name == "GetGroupVFreeBusy") {
            // The event just filed is reported as busy as well, as it is already in the folder
            // when the question comes. It is added last, so a test's own periods keep their order,
            // and the booking has to skip it by its id to avoid colliding with itself.
            std::vector<std::string> periods = FScript.Busy;
            std::lock_guard<std::mutex> g(FLock);
            periods.push_back(FScript.NewUID + "|" + FNewPeriod);
            return FreeBusyXML(periods);
        }
        if (name == "ProcessvCalendar") {
            // This test has to precede the others, as the filing call's text also contains a REPLY
            // value and would otherwise be answered with the processed result.
            if (F[4].find("ReturnUID") != std::string::npos) {
                // The new event's period is that of the calendar filed.
                const auto value = [&](const std::string& Name) {
                    // Finds the property only at the start of a line and only without parameters.
                    // For DTSTART the value begins 10 characters after the match: two for the line
                    // break, seven for the name and one for the colon. A calendar without the
                    // property gives an empty value, and with several events the first one counts.
                    const size_t at = F[3].find("\r\n" + Name + ":");
                    if (at == std::string::npos) return std::string();
                    const size_t from = at + Name.size() + 3;
                    return F[3].substr(from, F[3].find("\r\n", from) - from);
                };
                // Kept for the free/busy question that follows, so the own period matches the
                // invitation without each test stating it. The lock is the one that question takes
                // when it reads the value.
                std::lock_guard<std::mutex> g(FLock);
                FNewPeriod = value("DTSTART") + "/" + value("DTEND");
                return FScript.NewUID;
            }
            if (F[4].rfind("SEND_ITIP", 0) == 0) return std::string("1");
            return FScript.Processed;
        }
        if (name == "LogoutUser") return std::string("1");
        // A function the script does not know gets an empty answer instead of a closed connection;
        // it still shows up in the recorded calls.
        return std::string();
    }

    // Constant after construction, so Answer and the test can both read it without the lock.
    const TScript FScript;
    std::promise<void> FRelease;
    std::once_flag FOnce;
    std::shared_future<void> FReleased;
    // Guards FCalls and FNewPeriod, which the service writes while the test is reading.
    mutable std::mutex FLock;
    std::vector<TFields> FCalls;
    // The period reported if free/busy is asked before an event was filed; it equals the default
    // times of TInvite.
    std::string FNewPeriod = "20261215T090000Z/20261215T100000Z";
    TFakeGroupwareService FService;
};

// ---- the fixture --------------------------------------------------------------------

// The delivery ground, a run folder of the test's own for the pipe, the
// groupware super user, and the resource room1@example.com: organizers
// listed in a file of the configuration folder, boss@example.com its
// manager.
class ResourceBookingTest : public testing::MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        const char* old = std::getenv(RunFolderVariable);
        FHadRun = old != nullptr;
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (old) FOldRun = old;
        ::setenv(RunFolderVariable, FRun.Path().c_str(), 1);
        MailSettings().GroupwareSuperUser = "gwadmin";
        MailSettings().GroupwareSuperUserPassword = "Gw-S3cret";
        SharedSettings().ResourceBookingMode = 0;
        SetResourceBookingTimeOutForTesting(10000);
        Put("resources/room1.txt", "; who may book room one\r\nOrg@Example.com\r\nteam@far.net\r\n");
        Room = testing::MakeRecord(aaResource, "room1;r1");
        Room.ResourceType = rtRoom;
        // Written with a backslash although the file was created with a slash, so the tests depend
        // on the separator being converted.
        Room.ResourceOrganizersFile = "resources\\room1.txt";
        Room.ResourceManagers = "Boss@Example.com;deputy@example.com";
    }
    void TearDown() override {
        // The time-out and the environment variable outlive the fixture, so both are put back
        // here; otherwise later tests in the same process would run with these values.
        SetResourceBookingTimeOutForTesting(60000);
        if (FHadRun)
            ::setenv(RunFolderVariable, FOldRun.c_str(), 1);
        else
            ::unsetenv(RunFolderVariable);
        MailDeliveryTest::TearDown();
    }

    // Sent with the envelope sender Envelope; Authenticated: the local user
    // who sent it, or empty.
    bool Book(const std::string& Message, const std::string& Recipient = "<room1@example.com>",
              const std::string& Envelope = "org@example.com", const std::string& Authenticated = "") {
        // Each call overwrites the same file, so a test can book repeatedly in a loop. The result
        // of HandleResourceMail tells whether the message was dealt with: false leaves it to the
        // caller, while true does not mean that the room was booked.
        Put("invite.tmp", Message);
        TSMTPConnection conn;
        conn.FileName = I("invite.tmp");
        conn.Public.From = "<" + Envelope + ">";
        if (!Authenticated.empty()) {
            // Flag and address are set together. With no authenticated user both keep their
            // defaults, and the sender is then judged by the envelope and the From line.
            conn.Public.IsLocalUser = 1;
            conn.Public.LocalUserEmail = Authenticated;
        }
        return HandleResourceMail(conn, Room, Recipient);
    }

    // Fresh for each test but shared by the cases of one loop, so a loop has to set every flag it
    // varies in each round.
    TUserSetting Room{};
    // Removed when the fixture is destroyed, which is after TearDown has restored the variable, so
    // the variable does not point to a folder already deleted.
    testing::TTempFolder FRun;

private:
    // Keeps a variable that was set but empty apart from one that was not set at all.
    bool FHadRun = false;
    std::string FOldRun;
};

// ---- decisions ----------------------------------------------------------------------

TEST_F(ResourceBookingTest, TheDecisionFollowsModeOrganizerFlagsAndOtherBookings) {
    // Overlaps the default invitation, 09:00 to 10:00, by its second half hour. Cases that list it
    // and still expect no collision show that another rule decided first.
    const std::string busy = "ev-7|20261215T093000Z/20261215T103000Z";
    const std::string accepted = "REPLY=ACCEPTED", declined = "REPLY=DECLINED&FullDecline=1";
    const struct {
        const char* Name;
        uint8_t Mode;
        TInvite Invite;
        bool Unavailable, AllowConflicts;
        std::vector<std::string> Busy;
        // An empty text means that the calendar is passed on without a reply value, as for CANCEL
        // and REPLY. The call is still made.
        std::string Decision;
        // Whether free/busy is asked at all. It is expected where an allowed organizer asks in
        // mode 0 and neither a flag nor transparency has settled the answer; with conflicts
        // allowed the result could not matter, so it is not asked.
        bool CollisionTest;
    } cases[] = {
        {"an organizer of the file, the room free", 0, {}, false, false, {}, accepted, true},
        {"an organizer among the managers only", 0,
         {"REQUEST", "ORGANIZER:MAILTO:boss@example.com"}, false, false, {}, accepted, true},
        {"an organizer not allowed: no reason, even when unavailable", 0,
         {"REQUEST", "ORGANIZER:mailto:stranger@far.net"}, true, false, {busy}, declined, false},
        // An address taken from the message is never a mask over the list.
        {"an organizer masking every address", 0, {"REQUEST", "ORGANIZER:mailto:*"}, false, false, {}, declined,
         false},
        {"an organizer masking a domain", 0, {"REQUEST", "ORGANIZER:mailto:*@far.net"}, false, false, {},
         declined, false},
        {"the resource unavailable", 0, {}, true, false, {busy},
         "REPLY=DECLINED&DeclineReason=resource-unavailable&FullDecline=1", false},
        {"a transparent invitation", 0, {"REQUEST", TInvite().Organizer, true}, false, false, {busy},
         "REPLY=DECLINED&DeclineReason=resource-transparent&FullDecline=1", false},
        {"another booking in the way", 0, {}, false, false, {"ev-6|20261214T090000Z/20261214T100000Z", busy},
         "REPLY=DECLINED&DeclineReason=resource-collision%3B20261215T093000Z/20261215T103000Z&FullDecline=1",
         true},
        {"another booking in the way, conflicts allowed", 0, {}, false, true, {busy}, accepted, false},
        {"a published event, the room free", 0, {"PUBLISH"}, false, false, {}, accepted, true},
        {"a method in lower case", 0, {"request"}, false, false, {}, accepted, true},
        {"a cancellation", 0, {"CANCEL"}, false, false, {busy}, "", false},
        {"a reply of the organizer", 0, {"REPLY"}, false, false, {}, "", false},
        {"mode 2 declines a free room without reason", 2, {}, false, false, {}, declined, false},
        {"mode 2 declines whatever the flags", 2, {"REQUEST", TInvite().Organizer, true}, true, false, {busy},
         declined, false},
        {"mode 2 passes a cancellation on", 2, {"CANCEL"}, false, false, {}, "", false},
        {"mode 7 declines as mode 2", 7, {}, false, false, {}, declined, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Mode and both flags are set in every round, so no case inherits them from the one
        // before, and a new service starts with an empty list of calls.
        SharedSettings().ResourceBookingMode = c.Mode;
        Room.ResourceUnavailable = c.Unavailable;
        Room.ResourceAllowConflicts = c.AllowConflicts;
        TScript script;
        script.Busy = c.Busy;
        TBookingService service(script);
        ASSERT_TRUE(service.Start());
        // Sent by the organizer it names.
        const std::string organizer = c.Invite.Organizer.substr(c.Invite.Organizer.rfind(':') + 1);
        // Envelope and From both carry the organizer's address, even where it is a mask such as
        // *@far.net. Otherwise the check of the sender would end the booking before the decision
        // under test was reached.
        EXPECT_TRUE(Book(InvitationMessage(CalendarText(c.Invite), c.Invite.Method, organizer), "<room1@example.com>",
                         organizer));
        // The expected text is wrapped in an optional, so for a cancellation an empty decision
        // passes and a decision call that was not made fails.
        EXPECT_EQ(service.Decision(), std::optional<std::string>(c.Decision));
        EXPECT_EQ(service.Called("GetGroupVFreeBusy"), c.CollisionTest);
        const std::vector<std::string> functions = service.Functions();
        // Stops here on an empty list, as back() on it would be undefined.
        ASSERT_FALSE(functions.empty());
        EXPECT_EQ(functions.back(), "LogoutUser");
    }
}

// A calendar books only when the organizer it names sent it: an
// authenticated local user of that address, or envelope sender and From
// alike. Anything else is taken without a call for every method: no
// booking, no cancellation, no answer to the organizer named.
TEST_F(ResourceBookingTest, OnlyTheOrganizerItNamesBooksOrCancels) {
    const struct {
        const char* Name;
        TInvite Invite;
        std::string From, Envelope, Authenticated;
        // False in a case where the message is still reported as handled, so the caller does not
        // treat a calendar from the wrong sender as ordinary mail.
        bool Booked;
    } cases[] = {
        {"the organizer", {}, "Olga Org <org@example.com>", "org@example.com", "", true},
        {"the organizer in other case", {}, "ORG@example.com", "Org@Example.com", "", true},
        {"an authenticated organizer", {}, "x@far.net", "bounces@example.com", "org@example.com", true},
        {"a stranger naming the manager", {"REQUEST", "ORGANIZER:mailto:boss@example.com"}, "stranger@far.net",
         "stranger@far.net", "", false},
        {"a stranger naming a listed organizer", {}, "stranger@far.net", "stranger@far.net", "", false},
        {"a stranger's cancellation", {"CANCEL"}, "stranger@far.net", "stranger@far.net", "", false},
        {"a stranger's reply", {"REPLY"}, "stranger@far.net", "stranger@far.net", "", false},
        {"a forged From", {}, "Olga Org <org@example.com>", "stranger@far.net", "", false},
        {"a forged envelope", {"CANCEL"}, "stranger@far.net", "org@example.com", "", false},
        {"another authenticated user", {}, "Olga Org <org@example.com>", "org@example.com", "eve@example.com",
         false},
        {"no organizer", {"REQUEST", ""}, "Olga Org <org@example.com>", "org@example.com", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TBookingService service(TScript{});
        ASSERT_TRUE(service.Start());
        EXPECT_TRUE(Book(InvitationMessage(CalendarText(c.Invite), c.Invite.Method, c.From), "<room1@example.com>",
                         c.Envelope, c.Authenticated));
        EXPECT_EQ(service.Called("ProcessvCalendar"), c.Booked);
        // The log-in is checked as well as the calendar call: the sender has to be judged before
        // the service is contacted, not after a session was opened.
        EXPECT_EQ(service.Called("LoginUser"), c.Booked);
    }
}

// Every event of a calendar is checked: organizer, transparency and other
// bookings. A second event on a taken slot, or one naming another
// organizer, is not booked with the first.
TEST_F(ResourceBookingTest, EveryEventOfTheCalendarIsChecked) {
    const std::string first = CalendarText({});
    // Inserts before the end of the calendar and so behind the first event, which stays free and
    // correctly organized. Whatever changes the outcome has to come from the second event.
    const auto withSecond = [&](const std::string& Event) {
        std::string text = first;
        text.insert(text.find("END:VCALENDAR"), Event);
        return text;
    };
    // A day before the first event, from 09:00 to 10:00. A busy period of 14 December from 09:30
    // thus meets this event and leaves the one of 15 December alone. Lines supplies the organizer
    // and transparency, or nothing.
    const auto event = [](const std::string& Lines) {
        return "BEGIN:VEVENT\r\nUID:meeting-2@far.net\r\nDTSTAMP:20261201T080000Z\r\nDTSTART:20261214T090000Z\r\n"
               "DTEND:20261214T100000Z\r\nSUMMARY:Second\r\n" +
               Lines + "END:VEVENT\r\n";
    };
    const std::string organizer = "ORGANIZER:mailto:org@example.com\r\n";
    const std::string accepted = "REPLY=ACCEPTED", declined = "REPLY=DECLINED&FullDecline=1";
    const struct {
        const char* Name;
        std::string Calendar;
        std::vector<std::string> Busy;
        // Without a value when the second organizer is wrong or missing: the whole calendar is
        // then left alone, including the first event, which could have been booked by itself.
        std::optional<std::string> Decision;
    } cases[] = {
        {"both free", withSecond(event(organizer)), {"ev-6|20261213T090000Z/20261213T100000Z"}, accepted},
        {"the second on a taken slot", withSecond(event(organizer)), {"ev-6|20261214T093000Z/20261214T103000Z"},
         "REPLY=DECLINED&DeclineReason=resource-collision%3B20261214T093000Z/20261214T103000Z&FullDecline=1"},
        {"the second transparent", withSecond(event(organizer + "TRANSP:TRANSPARENT\r\n")), {},
         "REPLY=DECLINED&DeclineReason=resource-transparent&FullDecline=1"},
        {"the second of another organizer", withSecond(event("ORGANIZER:mailto:boss@example.com\r\n")), {},
         std::nullopt},
        {"the second without organizer", withSecond(event("")), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScript script;
        script.Busy = c.Busy;
        TBookingService service(script);
        ASSERT_TRUE(service.Start());
        EXPECT_TRUE(Book(InvitationMessage(c.Calendar)));
        EXPECT_EQ(service.Decision(), c.Decision);
    }
}

// ---- the calls ----------------------------------------------------------------------

TEST_F(ResourceBookingTest, TheCallsActAsTheResourceAndEveryCalendarSentReadsWhole) {
    const struct {
        const char* Name;
        bool Notify;
        std::string Processed;
        std::vector<std::string> Tail;  // the calls after the decision
    } cases[] = {
        {"the reply copied to the managers", true, ProcessedReply,
         {"ProcessvCalendar|fh-F3||<processed>|SEND_ITIP=Boss@Example.com;deputy@example.com|",
          "LogoutUser|sess-1||||"}},
        {"the reply to the organizer only", false, ProcessedReply,
         {"ProcessvCalendar|fh-F3||<processed>|SEND_ITIP|", "LogoutUser|sess-1||||"}},
        {"a short result sends nothing", true, "1", {"LogoutUser|sess-1||||"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The managers stay in the record in every case; this flag alone decides whether their
        // addresses follow SEND_ITIP.
        Room.ResourceNotificationToManager = c.Notify;
        TScript script;
        script.Processed = c.Processed;
        TBookingService service(script);
        ASSERT_TRUE(service.Start());
        // The recipient's domain, not the resource's record, names the
        // address acted as.
        EXPECT_TRUE(Book(InvitationMessage(CalendarText({})), "Room One <R1@Example.com>"));
        // Each call uses what an earlier one returned: sess-1 from the log-in, grp-1 from
        // OpenGroup, F3 from the folder list and fh-F3 from OpenFolder. The event is filed first
        // to get its id, then free/busy is asked, and only then is the decision sent.
        std::vector<std::string> expected = {
            "LoginUser|gwadmin|Gw-S3cret|||",
            "SubstituteUser|sess-1|room1@example.com|||",
            "OpenGroup|sess-1|*|||",
            "GetFolderList|grp-1||||",
            "OpenFolder|grp-1|F3|||",
            "ProcessvCalendar|fh-F3||<calendar>|REPLY=ACCEPTED&ReturnUID=1|",
            "GetGroupVFreeBusy|fh-F3|2461390-2461755||XML;FBUID|",
            "ProcessvCalendar|fh-F3||<calendar>|REPLY=ACCEPTED|",
        };
        expected.insert(expected.end(), c.Tail.begin(), c.Tail.end());
        EXPECT_EQ(service.Summary(), expected);

        int calendars = 0;
        for (const TFields& f : service.Calls()) {
            // Leaves out the call that sends the reply, as its field 3 is the service's own result
            // and not a calendar the booking wrote.
            if (f[0] != "ProcessvCalendar" || f[3] == c.Processed) continue;
            ++calendars;
            const TIcalReading r = ReadWithLibical(f[3]);
            EXPECT_TRUE(r.Calendar) << f[3];
            EXPECT_EQ(r.Method, "REQUEST");
            EXPECT_EQ(r.UID, "meeting-1@far.net");
            EXPECT_EQ(r.Start, "20261215T090000Z");
            EXPECT_EQ(r.Organizer, "mailto:org@example.com");
            EXPECT_EQ(r.Alarms, 0) << "the organizer's alarms are not the resource's";
        }
        // The filing and the decision each carry the calendar. The count also makes sure that the
        // loop above did check something.
        EXPECT_EQ(calendars, 2);
    }
}

TEST_F(ResourceBookingTest, WithoutAnInvitationNothingIsAsked) {
    // Has a method but no event, so the method alone does not make it an invitation.
    const std::string noObjects = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nEND:VCALENDAR\r\n";
    // A description of about 80 KB before the organizer and the attendee:
    // cut at the limit, the invitation would be filed and answered without them.
    std::string tooLong = CalendarText({});
    std::string description = "DESCRIPTION:";
    for (int i = 0; i < 2000; ++i) description += "agenda item " + std::to_string(i) + ", to be discussed\r\n ";
    // Each line break in the description is followed by a space, which continues the property on
    // the next line, so the whole text is one long value and the calendar stays well formed.
    // Inserted before SUMMARY, it also precedes the organizer and the attendee.
    tooLong.insert(tooLong.find("SUMMARY:"), description + "end\r\n");
    const struct {
        const char* Name;
        uint8_t Mode;
        std::string Message;
    } cases[] = {
        {"mode 1: resources do not answer", 1, InvitationMessage(CalendarText({}))},
        {"no calendar part", 0, InvitationMessage("")},
        {"a calendar without method", 0, InvitationMessage(CalendarText({""}))},
        {"a calendar without objects", 0, InvitationMessage(noObjects)},
        {"a calendar part that is no calendar", 0, InvitationMessage("METHOD:REQUEST\r\nnothing here\r\n")},
        {"a calendar longer than the limit", 0, InvitationMessage(tooLong)},
        {"a plain message", 0, "From: a@far.net\r\nSubject: hello\r\n\r\nBEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SharedSettings().ResourceBookingMode = c.Mode;
        TBookingService service(TScript{});
        // The service is running, so an empty list of calls shows that nothing was asked and not
        // merely that nobody was there to answer.
        ASSERT_TRUE(service.Start());
        EXPECT_FALSE(Book(c.Message));
        EXPECT_TRUE(service.Calls().empty());
    }
}

// ---- a service that refuses, fails or is missing -----------------------------------

TEST_F(ResourceBookingTest, AServiceThatRefusesOrFailsEndsTheBookingLoggedOut) {
    // The calls up to an open folder. The second list is the full course of a booking without the
    // call that sends a reply.
    const std::vector<std::string> head = {"LoginUser", "SubstituteUser", "OpenGroup", "GetFolderList",
                                           "OpenFolder"};
    const std::vector<std::string> booked = {"LoginUser",        "SubstituteUser",    "OpenGroup",
                                             "GetFolderList",    "OpenFolder",        "ProcessvCalendar",
                                             "GetGroupVFreeBusy", "ProcessvCalendar", "LogoutUser"};
    std::vector<std::string> headOut = head;
    headOut.push_back("LogoutUser");
    struct TCase {
        const char* Name;
        TScript Script;
        bool Handled;
        std::vector<std::string> Functions;
    };
    std::vector<TCase> cases;
    // Starts each case from a script that works and applies a single change, so a different
    // outcome can be traced to that change. The last parameter is auto because every lambda has a
    // type of its own.
    auto add = [&](const char* Name, bool Handled, std::vector<std::string> Functions, auto Change) {
        TScript s;
        Change(s);
        cases.push_back({Name, s, Handled, std::move(Functions)});
    };
    // No session exists after a failed log-in, so no log-out is expected. In the cases from the
    // substitution on, the list ends with LogoutUser.
    add("a refused log-in", false, {"LoginUser"}, [](TScript& s) { s.Session.clear(); });
    add("an unanswered log-in", false, {"LoginUser"}, [](TScript& s) { s.Unanswered = {"LoginUser"}; });
    // The session would still be the super user's.
    add("a refused substitution", false, {"LoginUser", "SubstituteUser", "LogoutUser"},
        [](TScript& s) { s.Substitute = "0"; });
    add("an unanswered substitution", false, {"LoginUser", "SubstituteUser", "LogoutUser"},
        [](TScript& s) { s.Unanswered = {"SubstituteUser"}; });
    // F1 is a default folder of type C and F2 is of type E without the default mark, so neither
    // may stand in for the missing one.
    add("no default events folder", false, {"LoginUser", "SubstituteUser", "OpenGroup", "GetFolderList", "LogoutUser"},
        [](TScript& s) { s.Folders = "FDR_ID&FdrType&Fdr_Default&\r\nF1&C&1&\r\nF2&E&0&\r\n"; });
    add("no folder list", false, {"LoginUser", "SubstituteUser", "OpenGroup", "GetFolderList", "LogoutUser"},
        [](TScript& s) { s.Unanswered = {"GetFolderList"}; });
    // The invitation would go to no folder and be reported as taken.
    add("no folder handle", false, headOut, [](TScript& s) { s.Unanswered = {"OpenFolder"}; });
    // Nothing was taken: the caller keeps the message.
    add("an unanswered decision", false, booked, [](TScript& s) { s.Unanswered = {"ProcessvCalendar"}; });
    // An empty answer still means that the service took the decision, so the message is handled;
    // there is just no reply to send. This is the difference from the unanswered call above.
    add("an empty processing result", true, booked, [](TScript& s) { s.Processed.clear(); });
    add("no free/busy answer: no collision", true, booked, [](TScript& s) {
        s.Unanswered = {"GetGroupVFreeBusy"};
        s.Processed = "1";
    });
    // The result "1" is too short to be sent on, which keeps the SEND_ITIP call out and lets this
    // case share the list of a plain booking. A log-out without an answer does not undo a booking
    // already made.
    add("a failed log-out", true, booked, [](TScript& s) {
        s.Unanswered = {"LogoutUser"};
        s.Processed = "1";
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TBookingService service(c.Script);
        ASSERT_TRUE(service.Start());
        EXPECT_EQ(Book(InvitationMessage(CalendarText({}))), c.Handled);
        EXPECT_EQ(service.Functions(), c.Functions);
    }
}

TEST_F(ResourceBookingTest, AMissingOrSilentServiceEndsTheBooking) {
    // Lowered because each booking here runs into the limit, and the test would otherwise wait for
    // the fixture's longer one each time.
    SetResourceBookingTimeOutForTesting(1000);
    EXPECT_FALSE(Book(InvitationMessage(CalendarText({})))) << "no service on the pipe";

    // One stop before a session exists and one after it: the first leaves nothing to log out of,
    // the second does.
    for (const char* held : {"LoginUser", "ProcessvCalendar"}) {
        SCOPED_TRACE(held);
        TScript script;
        script.Held = held;
        TBookingService service(script);
        ASSERT_TRUE(service.Start());
        EXPECT_FALSE(Book(InvitationMessage(CalendarText({}))));
        // Lets the held call finish. The booking has already given up by then, so the answer comes
        // too late to change its result.
        service.Release();
        if (std::string(held) == "LoginUser") {
            service.Stop();
            EXPECT_EQ(service.Functions(), std::vector<std::string>{"LoginUser"});
        } else {
            // The calls made while the service was held still reach it;
            // once a session was made it is ended, answered or not.
            testing::WaitUntil([&] { return service.Called("LogoutUser"); });
            // Stopping sooner could cut off calls still on their way, and the list compared next
            // would be incomplete.
            service.Stop();
            EXPECT_EQ(service.Functions(),
                      (std::vector<std::string>{"LoginUser", "SubstituteUser", "OpenGroup", "GetFolderList",
                                                "OpenFolder", "ProcessvCalendar", "GetGroupVFreeBusy",
                                                "ProcessvCalendar", "LogoutUser"}));
        }
    }
}

// ---- collisions ---------------------------------------------------------------------

TEST_F(ResourceBookingTest, CollisionsAreOverlapsWithTheNewEventOnly) {
    // The new event, ev-new, is 09:00-10:00 on 15 December.
    const struct {
        const char* Name;
        // The id the service gives the filed event. It is also the id on the event's own period,
        // so with an empty one the booking cannot tell its own entry from others and is expected
        // to report no collision.
        std::string NewUID;
        std::vector<std::string> Periods;  // ev-new's own period comes last
        // The colliding period in full, not just the shared part: for a booking from 08:30 to
        // 09:15 it is that period, although only 09:00 to 09:15 overlaps. Of several, the first in
        // the service's order is named, even if a later one starts earlier.
        std::string Period;                // empty: no collision
    } cases[] = {
        {"a free room", "ev-new", {}, ""},
        {"one ending as the new one starts", "ev-new", {"a|20261215T080000Z/20261215T090000Z"}, ""},
        {"one starting as the new one ends", "ev-new", {"a|20261215T100000Z/20261215T110000Z"}, ""},
        {"one starting inside", "ev-new", {"a|20261215T093000Z/20261215T103000Z"},
         "20261215T093000Z/20261215T103000Z"},
        {"one ending inside", "ev-new", {"a|20261215T083000Z/20261215T091500Z"},
         "20261215T083000Z/20261215T091500Z"},
        {"one around it", "ev-new", {"a|20261215T070000Z/20261215T120000Z"}, "20261215T070000Z/20261215T120000Z"},
        {"one within it", "ev-new", {"a|20261215T091500Z/20261215T094500Z"}, "20261215T091500Z/20261215T094500Z"},
        {"the same period", "ev-new", {"a|20261215T090000Z/20261215T100000Z"}, "20261215T090000Z/20261215T100000Z"},
        {"the first in order of two", "ev-new",
         {"a|20261215T070000Z/20261215T080000Z", "b|20261215T095000Z/20261215T110000Z",
          "c|20261215T084500Z/20261215T091500Z"},
         "20261215T095000Z/20261215T110000Z"},
        {"two others overlapping each other only", "ev-new",
         {"a|20261216T090000Z/20261216T110000Z", "b|20261216T100000Z/20261216T120000Z"}, ""},
        {"a second period of the new event itself", "ev-new", {"ev-new|20261215T093000Z/20261215T103000Z"}, ""},
        // Periods as iCalendar gives them: a start and a duration, several
        // periods of one booking in one value.
        {"one given by its duration, starting inside", "ev-new", {"a|20261215T093000Z/PT1H"},
         "20261215T093000Z/20261215T103000Z"},
        {"the second period of one value in the way", "ev-new",
         {"a|20261214T093000Z/20261214T103000Z,20261215T093000Z/20261215T103000Z"},
         "20261215T093000Z/20261215T103000Z"},
        // Without the new event's id every entry without one would pass for it.
        {"no id for the stored event", "",
         {"|20261215T093000Z/20261215T103000Z", "a|20261215T093000Z/20261215T103000Z"}, ""},
        // Read as 0, a start would reach over everything before its end.
        {"an unreadable start", "ev-new", {"a|soon/20261215T103000Z"}, ""},
        {"an unreadable end", "ev-new", {"a|20261215T093000Z/later"}, ""},
        {"an entry without end", "ev-new", {"a|20261215T093000Z"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScript script;
        script.NewUID = c.NewUID;
        script.Busy = c.Periods;
        TBookingService service(script);
        ASSERT_TRUE(service.Start());
        // Built by hand, as FindBookingCollision is called here without a message. The calendar
        // has to hold the default times, since the service takes the new event's period from it.
        TBookingRequest request;
        request.Folder = "fh-F3";
        request.Calendar = CalendarText({});
        request.Start = ParseVersitDateTime("20261215T090000Z", 1);
        // Filled beforehand to show that the text is emptied when there is no collision, not
        // merely left as it was.
        std::string period = "stale";
        EXPECT_EQ(FindBookingCollision(period, request), !c.Period.empty());
        EXPECT_EQ(period, c.Period);
    }
}

TEST_F(ResourceBookingTest, TheFreeBusyRangeIsAYearFromTheInvitationsDay) {
    const struct {
        const char* Start;
        // First and last day as day numbers. 1 March and 15 December are 289 days apart, as are
        // 2461101 and 2461390, and each range ends 365 days after its start. The all-day case
        // shows that the sign of the start does not reach the range.
        const char* Range;
    } cases[] = {
        {"20261215T090000Z", "2461390-2461755"},
        {"20260301", "2461101-2461466"},  // an all-day date reads negative
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Start);
        TBookingService service(TScript{});
        ASSERT_TRUE(service.Start());
        TBookingRequest request;
        request.Folder = "fh-F3";
        // Enough for this test: the text is passed on to the service, which finds no times in it,
        // and the range depends on Start alone.
        request.Calendar = "BEGIN:VCALENDAR";
        request.Start = ParseVersitDateTime(c.Start, 1);
        std::string period;
        // The result is ignored, as the test is about the question sent and not the answer.
        FindBookingCollision(period, request);
        EXPECT_EQ(service.Summary(),
                  (std::vector<std::string>{"ProcessvCalendar|fh-F3||<calendar>|REPLY=ACCEPTED&ReturnUID=1|",
                                            std::string("GetGroupVFreeBusy|fh-F3|") + c.Range + "||XML;FBUID|"}));
    }
}

// ---- free/busy XML ------------------------------------------------------------------

TEST(ParseFreeBusyXMLTest, EntriesComeFromTheFreeBusyChildren) {
    const TDateTime nine = ParseVersitDateTime("20261215T090000Z", 1);
    const TDateTime ten = ParseVersitDateTime("20261215T100000Z", 1);
    // What one entry should read as. A date that cannot be read is 0, and a period whose end lies
    // before its start is kept in that order, so it is for the user of the list to judge it.
    struct TEntry {
        TDateTime Start, End;
        std::string UID;
    };
    const struct {
        const char* Name;
        std::string XML;
        // Tells whether a VFREEBUSY was found below a VCALENDAR root, not whether it had entries:
        // an empty one gives true and an empty list.
        bool Found;
        std::vector<TEntry> Entries;
    } cases[] = {
        {"two entries, one without id",
         "<?xml version=\"1.0\"?><VCALENDAR><VFREEBUSY><DTSTART>x</DTSTART>"
         "<FREEBUSY X-SERVER-UID=\"a&amp;b\"> 20261215T090000Z/20261215T100000Z </FREEBUSY>"
         "<FREEBUSY>20261215T100000Z/20261215T090000Z</FREEBUSY></VFREEBUSY></VCALENDAR>",
         true,
         {{nine, ten, "a&b"}, {ten, nine, ""}}},
        {"an empty free/busy", "<VCALENDAR><VFREEBUSY/></VCALENDAR>", true, {}},
        {"bad dates stay 0", "<VCALENDAR><VFREEBUSY><FREEBUSY>2026-99-99/x</FREEBUSY><FREEBUSY>/</FREEBUSY>"
                             "<FREEBUSY>20261215T090000Z</FREEBUSY><FREEBUSY></FREEBUSY></VFREEBUSY></VCALENDAR>",
         true, {{0, 0, ""}, {0, 0, ""}, {nine, 0, ""}, {0, 0, ""}}},
        {"a duration and a list of periods",
         "<VCALENDAR><VFREEBUSY><FREEBUSY X-SERVER-UID=\"u\">20261215T090000Z/PT1H</FREEBUSY>"
         "<FREEBUSY X-SERVER-UID=\"v\">20261215T090000Z/20261215T100000Z,20261215T100000Z/20261215T090000Z"
         "</FREEBUSY></VFREEBUSY></VCALENDAR>",
         true,
         {{nine, ten, "u"}, {nine, ten, "v"}, {ten, nine, "v"}}},
        {"only the first VFREEBUSY",
         "<VCALENDAR><VFREEBUSY><FREEBUSY>20261215T090000Z/20261215T100000Z</FREEBUSY></VFREEBUSY>"
         "<VFREEBUSY><FREEBUSY>x/y</FREEBUSY></VFREEBUSY></VCALENDAR>",
         true, {{nine, ten, ""}}},
        {"no VFREEBUSY", "<VCALENDAR><VEVENT><FREEBUSY>x/y</FREEBUSY></VEVENT></VCALENDAR>", false, {}},
        {"another root", "<FB><VFREEBUSY><FREEBUSY>x/y</FREEBUSY></VFREEBUSY></FB>", false, {}},
        {"no XML", "20261215T090000Z/20261215T100000Z", false, {}},
        // Text after the last tag is not kept.
        {"cut short", "<VCALENDAR><VFREEBUSY><FREEBUSY X-SERVER-UID=\"u\">20261215T090000Z/2026", true,
         {{0, 0, "u"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // One entry is in the list beforehand, so a parser that clears or overwrites the list is
        // noticed. The entries read therefore start at index 1.
        std::vector<TvFreeBusy> list(1);
        list[0].UID = "kept";
        EXPECT_EQ(ParseFreeBusyXML(c.XML, list), c.Found);
        // Ends the case when the count is wrong, as the loop below would then index past the end.
        ASSERT_EQ(list.size(), c.Entries.size() + 1);
        EXPECT_EQ(list[0].UID, "kept") << "entries are appended";
        for (size_t i = 0; i < c.Entries.size(); ++i) {
            // Compared for exact equality, so 09:00 with a duration of PT1H has to give the very
            // value that parsing 10:00 gives.
            EXPECT_EQ(list[i + 1].Start_, c.Entries[i].Start) << i;
            EXPECT_EQ(list[i + 1].End_, c.Entries[i].End) << i;
            EXPECT_EQ(list[i + 1].UID, c.Entries[i].UID) << i;
        }
    }
}

TEST(ParseFreeBusyXMLTest, TheVersitXMLFormReadsBack) {
    std::string xml;
    // The XML comes from the program's own exporter instead of being written by hand, so the test
    // fails if the exporter and the parser disagree on names or on where the id goes: a parameter
    // in the calendar text, an attribute in the XML.
    ExportVersitAs("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VFREEBUSY\r\n"
                   "FREEBUSY;X-SERVER-UID=ev-9:20261215T090000Z/20261215T100000Z\r\n"
                   "FREEBUSY:20261216T090000Z/20261216T100000Z\r\nEND:VFREEBUSY\r\nEND:VCALENDAR\r\n",
                   "xml", xml);
    std::vector<TvFreeBusy> list;
    ASSERT_TRUE(ParseFreeBusyXML(xml, list)) << xml;
    ASSERT_EQ(list.size(), 2u) << xml;
    EXPECT_EQ(list[0].UID, "ev-9");
    // Formatted back into text, so the check covers the whole way from calendar text through XML
    // and date value to the same text in UTC. The start of one entry and the end of the other are
    // looked at.
    EXPECT_EQ(FormatVersitDateTime(1, tfUTC, nullptr, list[0].Start_), "20261215T090000Z");
    EXPECT_EQ(FormatVersitDateTime(1, tfUTC, nullptr, list[1].End_), "20261216T100000Z");
    EXPECT_EQ(list[1].UID, "");
}

} // namespace
} // namespace corvane::resource_tests
