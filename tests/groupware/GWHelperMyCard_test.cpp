/*
 * Checks how a user's own contact card is found or made, how an item's time zone attribute is
 * read, and how a meeting recording is finished through the groupware service. The card and
 * attribute tests work on a real database: data is stored through short sessions of its own, then
 * read back through the function under test. The recording tests start a fake service on a named
 * pipe, which answers from a table and records the calls it gets. The fixture therefore sets the
 * run folder variable before a test and puts it back afterwards, since the variable belongs to the
 * whole process. Each test runs once for each database backend.
 */
#include "groupware/GWHelperMyCard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GWFolderFixture.h"
#include "accounts/AccountRecord.h"
#include "groupware/GWAttributes.h"
#include "groupware/GWContacts.h"
#include "groupware/GWFolders.h"
#include "platform/NamedPipes.h"
#include "support/FakeGroupwareService.h"
#include "platform/Process.h"
#include "platform/RunFolder.h"
#include "runtime/PipeObjs.h"
#include "runtime/ServerLog.h"
#include "runtime/ServiceCommands.h"
#include "versit/VersitCard.h"

namespace corvane {
namespace {

using testing::TFakeGroupwareService;
using testing::TGWBackend;

// An account record of example.com.
TUserSetting Account(const std::string& Aliases, const std::string& Name) {
    // The record is later written to users.cfg as raw bytes, so fields not set here and any
    // padding must be zero rather than whatever the stack held.
    TUserSetting r;
    std::memset(&r, 0, sizeof r);
    r.Attribute = aaUser;
    r.Alias = Aliases;
    r.Name = Name;
    return r;
}

// Reading the text back into an object lets the tests compare single fields and not depend on the
// order or folding of the card's lines.
std::unique_ptr<TvCard> ParseCard(const std::string& Text) {
    auto card = std::make_unique<TvCard>();
    card->SetVersit(Text);
    return card;
}

// Both values go in unescaped, so pass no line breaks and none of the characters that vCard
// escapes, such as commas and semicolons.
std::string Card(const std::string& FN, const std::string& Email) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + FN + "\r\nEMAIL;TYPE=INTERNET:" + Email + "\r\nEND:VCARD\r\n";
}

// The folder fixture's database, the accounts of example.com (john and the
// nameless "noname"), and a run folder of the test's own, so that the
// groupware service's pipe is the test's alone.
class GWHelperMyCardTest : public testing::GWFolderFixture {
protected:
    void SetUp() override {
        GWFolderFixture::SetUp();
        // A fatal failure in the base SetUp returns from that function only. Without this check
        // the code below would go on with a half-built fixture.
        if (HasFatalFailure()) return;
        std::string users;
        // The loop variable is a copy on purpose: the scrambling changes the record in place, and
        // the elements of an initializer list are const.
        for (TUserSetting r : {Account("john;jd", "Dr. John Ronald Smith;Johnny"), Account("noname", "")}) {
            ScrambleConfigRecord(&r, UserSettingSize, 0);
            users.append(reinterpret_cast<const char*>(&r), sizeof r);
        }
        // The file is the two scrambled records back to back, with nothing between them, so its
        // length is twice the record size.
        Dir.AddFile("example.com/users.cfg", users);
        ASSERT_FALSE(FRun.Path().empty());
        const char* old = std::getenv(RunFolderVariable);
        FHadRun = old != nullptr;
        // The text is copied at once because the pointer from getenv may no longer be valid after
        // the setenv below.
        if (old) FOldRun = old;
        ::setenv(RunFolderVariable, FRun.Path().c_str(), 1);
    }
    void TearDown() override {
        // A variable that was not set before must be removed again. Setting it to an empty string
        // would leave a different environment for the tests that follow.
        if (FHadRun)
            ::setenv(RunFolderVariable, FOldRun.c_str(), 1);
        else
            ::unsetenv(RunFolderVariable);
        GWFolderFixture::TearDown();
    }

    // Gives -1 when there is no session table, so that this differs from an empty table, which
    // gives 0. The guard covers both fetching the table and counting its entries.
    static int32_t SessionCount() {
        TNamedLockGuard lock(0, "GWHelperMyCard_test_1");
        THashObjectCollection* table = GWSessionTable();
        return table ? table->GetCount() : -1;
    }
    // Stores Text as a contact of Folder in Email's own group, through a
    // session of the test's that is ended again; the item id.
    std::string Store(const std::string& Email, const std::string& Folder, const std::string& Text) {
        TGWSessionRef s = Login(Email);
        if (!s) return {};
        std::string entry;
        // The checks here are EXPECT, not ASSERT: a failing ASSERT returns without a value, which
        // does not compile in a function that returns a string. Going on also means the session is
        // still logged out.
        EXPECT_TRUE(corvane::OpenFolder(s->GroupSessions[0].GroupSessionID, Folder, false, entry));
        const std::string id = AddVCard(entry, Text, "", ";NOGAL");
        EXPECT_FALSE(id.empty()) << s->LastError << " " << GetLastDBError();
        // Ending the session matters to callers that compare SessionCount before and after a call,
        // and it leaves the stored card to be found by a fresh log-in.
        EXPECT_TRUE(LogoutUser(s->SessionID));
        return id;
    }

    testing::TTempFolder FRun;

private:
    // Tells an unset variable from one set to an empty string; FOldRun is empty in both cases.
    bool FHadRun = false;
    std::string FOldRun;
};

// ---- GetMyCard ------------------------------------------------------------------------

TEST_P(GWHelperMyCardTest, TheStoredOwnCardComesBackAndItsFolderIsClosedAgain) {
    // This contact is a decoy. Its different name shows that the card comes from the @@mycard@@
    // folder and not from the first contact of the group.
    Store("ann@example.com", "Contacts", Card("Ann In Contacts", "ann@x.test"));
    Store("ann@example.com", "@@mycard@@", Card("Ann Herself", "ann.home@x.test"));
    TGWSessionRef s = Login("ann@example.com");
    ASSERT_TRUE(s);
    std::string text;
    std::unique_ptr<TvCard> card;
    EXPECT_EQ(GetMyCard(*s, s->GroupSessions[0].GroupSessionID, text, &card), TMyCardSource::Stored);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->FN, "Ann Herself");
    const auto read = ParseCard(text);
    EXPECT_EQ(read->FN, "Ann Herself");
    ASSERT_EQ(read->Email.size(), 1u);
    EXPECT_EQ(read->Email[0].Email, "ann.home@x.test");
    // The log-in gives one group session, and reading the card opens the folder as a further
    // entry. A count of 1 shows that this entry was taken out again.
    EXPECT_EQ(s->GroupSessions.size(), 1u) << "the @@mycard@@ entry stays open";
    // Without the card object the text is the same.
    std::string again;
    EXPECT_EQ(GetMyCard(*s, s->GroupSessions[0].GroupSessionID, again), TMyCardSource::Stored);
    EXPECT_EQ(again, text);
}

TEST_P(GWHelperMyCardTest, OfTwoStoredCardsTheNewerCounts) {
    const std::string older = Store("ann@example.com", "@@mycard@@", Card("Ann One", "one@x.test"));
    const std::string newer = Store("ann@example.com", "@@mycard@@", Card("Ann Two", "two@x.test"));
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(newer.empty());
    TGWSessionRef s = Login("ann@example.com");
    ASSERT_TRUE(s);
    const struct {
        int32_t OlderStamp, NewerStamp;
        const char* FN;
    } cases[] = {{100, 200, "Ann Two"}, {300, 200, "Ann One"}};
    for (const auto& c : cases) {
        // The stamps are written straight to the table while the session stays open, so each
        // GetMyCard call must read them afresh.
        Exec("UPDATE ContactItem SET Itm_Modified = " + std::to_string(c.OlderStamp) +
             " WHERE ITM_ID = " + QuoteSQLString(older));
        Exec("UPDATE ContactItem SET Itm_Modified = " + std::to_string(c.NewerStamp) +
             " WHERE ITM_ID = " + QuoteSQLString(newer));
        std::string text;
        EXPECT_EQ(GetMyCard(*s, s->GroupSessions[0].GroupSessionID, text), TMyCardSource::Stored);
        EXPECT_EQ(ParseCard(text)->FN, c.FN);
    }
}

TEST_P(GWHelperMyCardTest, WithoutAStoredCardOneIsMadeFromTheAccount) {
    // A card in another folder of the group is no own card.
    Store("john@example.com", "Contacts", Card("Someone Else", "else@x.test"));
    // The full name is the part of Name before the semicolon. "Dr. John Ronald Smith;Johnny" gives
    // prefix Dr., given name John, middle name Ronald and family name Smith. A comma puts the
    // family name first, as in "Smith, Dr. John". With that part empty, the first alias becomes
    // the family name, so "john;jd" gives "john", and FN stays empty.
    const struct {
        const char* Name;
        const char* Alias;
        const char* FN;
        const char* Family;
        const char* Given;
        const char* Middle;
        const char* Prefix;
    } cases[] = {
        {"Dr. John Ronald Smith;Johnny", "john;jd", "Dr. John Ronald Smith", "Smith", "John", "Ronald", "Dr."},
        {"John Ronald Smith", "john;jd", "John Ronald Smith", "Smith", "John", "Ronald", ""},
        {"Smith, Dr. John;Johnny", "john", "Smith, Dr. John", "Smith", "John", "", "Dr."},
        {"", "john;jd", "", "john", "", "", ""},
        {";Johnny", "jd", "", "jd", "", "", ""},
    };
    TGWSessionRef s = Login("john@example.com");
    ASSERT_TRUE(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Only the session's copy of the account record is replaced, which is enough because the
        // card is made from that copy. The users.cfg file stays as it was.
        s->User = Account(c.Alias, c.Name);
        std::string text;
        std::unique_ptr<TvCard> made;
        EXPECT_EQ(GetMyCard(*s, s->GroupSessions[0].GroupSessionID, text, &made), TMyCardSource::Account);
        ASSERT_NE(made, nullptr);
        const auto card = ParseCard(text);
        EXPECT_EQ(card->FN, c.FN);
        EXPECT_EQ(card->Name.FamilyName, c.Family);
        EXPECT_EQ(card->Name.GivenName, c.Given);
        EXPECT_EQ(card->Name.AddName, c.Middle);
        EXPECT_EQ(card->Name.PrefixName, c.Prefix);
        ASSERT_EQ(card->Email.size(), 1u);
        // The address stays that of the log-in even in the last case, where the replaced record
        // has only the alias "jd".
        EXPECT_EQ(card->Email[0].Email, "john@example.com");
        EXPECT_EQ(made->FN, card->FN);
    }
}

TEST_P(GWHelperMyCardTest, AGroupSessionOfAnotherSessionOrNoneGivesNothing) {
    Store("ann@example.com", "@@mycard@@", Card("Ann Herself", "ann.home@x.test"));
    TGWSessionRef ann = Login("ann@example.com");
    TGWSessionRef bob = Login("bob@example.com");
    ASSERT_TRUE(ann);
    ASSERT_TRUE(bob);
    const std::string annGroup = ann->GroupSessions[0].GroupSessionID;
    // The IDs are another user's group session, nothing, plain text, Bob's session ID in place of
    // a group session ID, his own group ID with one letter too many, and text with quotes. None of
    // them names a group session of Bob's.
    for (const std::string& id : {annGroup, std::string(), std::string("nonsense"), bob->SessionID,
                                  bob->GroupSessions[0].GroupSessionID + "x", std::string("' OR '1'='1")}) {
        SCOPED_TRACE(id);
        // Both results start filled, so the checks below show that a refused call clears them
        // rather than leaving old content for the caller to use.
        std::string text = "stale";
        auto card = std::make_unique<TvCard>();
        EXPECT_EQ(GetMyCard(*bob, id, text, &card), TMyCardSource::None);
        EXPECT_EQ(text, "");
        EXPECT_EQ(card, nullptr);
    }
    EXPECT_EQ(ann->GroupSessions.size(), 1u);
    EXPECT_EQ(bob->GroupSessions.size(), 1u);
}

// ---- GetAccountMyCard ---------------------------------------------------------------

TEST_P(GWHelperMyCardTest, AnAccountsCardIsReadAsTheSuperUserWhoLogsOutAlways) {
    Store("ann@example.com", "@@mycard@@", Card("Ann Herself", "ann.home@x.test"));
    // Taken after Store has logged out, so it is the number every later call must come back to.
    const int32_t sessions = SessionCount();
    // Strict accepts a stored card only. John has none, so the strict call finds nothing, while
    // the other makes a card from his account. Being found does not need a name: "noname" gives a
    // card with an empty FN. Addresses without an account find nothing either way, and the case of
    // an address does not matter.
    const struct {
        const char* Address;
        bool Strict;
        bool Found;
        const char* FN;
    } cases[] = {
        {"ann@example.com", true, true, "Ann Herself"},
        {"ann@example.com", false, true, "Ann Herself"},
        {"ANN@Example.com", true, true, "Ann Herself"},
        {"john@example.com", true, false, ""},
        {"john@example.com", false, true, "Dr. John Ronald Smith"},
        {"noname@example.com", false, true, ""},
        {"nobody@example.com", false, false, ""},
        {"", false, false, ""},
        {"o'brien@example.com", false, false, ""},
        {"x' OR '1'='1", false, false, ""},
        {"ann@example.com' --", false, false, ""},
        {"\"ann\"@example.com", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Address) + (c.Strict ? " strict" : ""));
        std::string text = "stale";
        std::unique_ptr<TvCard> card;
        EXPECT_EQ(GetAccountMyCard(c.Address, c.Strict, text, &card), c.Found);
        // Checked for found and not found alike: the super user's session must be gone however the
        // call ends.
        EXPECT_EQ(SessionCount(), sessions);
        if (!c.Found) {
            EXPECT_EQ(text, "");
            EXPECT_EQ(card, nullptr);
            continue;
        }
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(ParseCard(text)->FN, c.FN);
        EXPECT_EQ(card->FN, c.FN);
    }
    // The made card carries the address acted for.
    std::string text;
    ASSERT_TRUE(GetAccountMyCard("noname@example.com", false, text));
    const auto made = ParseCard(text);
    EXPECT_EQ(made->Name.FamilyName, "noname");
    ASSERT_EQ(made->Email.size(), 1u);
    EXPECT_EQ(made->Email[0].Email, "noname@example.com");
    // Nothing was made for addresses nobody receives.
    for (const std::string& row : Rows("SELECT OWN_Email FROM Owners"))
        EXPECT_TRUE(row == "ann@example.com" || row == "john@example.com" || row == "noname@example.com") << row;
}

TEST_P(GWHelperMyCardTest, WithoutASuperUserLogInNoCardIsRead) {
    // The card exists and the calls are not strict, so a missing card cannot be what makes them
    // fail; only the log-in can.
    Store("ann@example.com", "@@mycard@@", Card("Ann Herself", "ann.home@x.test"));
    const int32_t sessions = SessionCount();
    const struct {
        const char* Name;
        const char* User;
        const char* Password;
        uint8_t Mode;
    } cases[] = {
        {"no password set", "gwadmin", "", 0},
        {"no super user set", "", "Gw-S3cret", 0},
        {"log-ins refused", "gwadmin", "Gw-S3cret", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Every case sets all three values, so nothing is carried over from the case before. In
        // the last one the credentials are complete and the mode alone refuses the log-in.
        MailSettings().GroupwareSuperUser = c.User;
        MailSettings().GroupwareSuperUserPassword = c.Password;
        MailSettings().GroupwareMode = c.Mode;
        std::string text;
        EXPECT_FALSE(GetAccountMyCard("ann@example.com", false, text));
        EXPECT_EQ(text, "");
        EXPECT_EQ(SessionCount(), sessions);
    }
}

// ---- GetItemTimeZoneAttribute ---------------------------------------------------------

TEST_P(GWHelperMyCardTest, OnlyTheItemsTimeZoneAttributesAreRead) {
    TGWSessionRef s = Login("ann@example.com");
    ASSERT_TRUE(s);
    const std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Europe/Prague\r\nEND:VTIMEZONE\r\n";
    std::string tz, other, foreign;
    // The three rows differ in one respect each from what is asked for: the second has the right
    // item but another type, the third the right type but another item. Only the first may come
    // back. The ID of each new attribute is returned in the fourth argument.
    WriteItemAttribute(*s, "item1", "tz", tz, {}, "Europe/Prague", zone);
    WriteItemAttribute(*s, "item1", "x", other, {}, "X-ONE", "not a zone");
    WriteItemAttribute(*s, "item2", "tz", foreign, {}, "UTC", "utc");
    ASSERT_FALSE(tz.empty());
    ASSERT_FALSE(other.empty());
    ASSERT_FALSE(foreign.empty());

    EXPECT_EQ(Fields(GetItemTimeZoneAttribute("item1"), {"ATR_ID", "AtrType", "AtrParam", "DataValue"}),
              std::vector<std::string>{tz + "|tz|Europe/Prague|" + zone});
    // Two kinds of empty answer are told apart: an item ID that matches nothing still gives a
    // header line without rows, while an empty ID gives an empty string. Quotes in an ID are part
    // of its text; read as a condition, "item1' OR '1'='1" would bring back rows.
    const struct {
        const char* Name;
        std::string ItemID;
        bool Header;
    } cases[] = {
        {"an item without attributes", "item3", true},
        {"a condition of all items", "item1' OR '1'='1", true},
        {"a condition of every type", "item1' OR AtrType<>'tz", true},
        {"a quote", "it'em", true},
        {"no item", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string result = GetItemTimeZoneAttribute(c.ItemID);
        EXPECT_TRUE(ResultIsEmpty(result));
        EXPECT_EQ(!result.empty(), c.Header);
    }
}

// ---- CallFinishMeetingRecording --------------------------------------------------------

TEST_P(GWHelperMyCardTest, TheRecordingIsFinishedAsTheOrganizerOverTheServicePipe) {
    // Replies maps a command to the service's answer, and a command left out gets none, which is
    // how the refused log-in is played. Each entry of Calls is the command and its seven fields,
    // joined by bars. The session "s1" from the log-in must turn up in every later call, and once
    // there is a session LogoutUser comes last, even when the substitution or the finish call
    // fails.
    struct {
        const char* Name;
        std::map<std::string, std::string> Replies;
        std::vector<std::string> Calls;
        const char* Result;
        bool Answered;
    } cases[] = {
        {"the whole road",
         {{"LoginUser", "s1"}, {"SubstituteUser", "1"}, {"FinishMeetingRecording", "result=1&file=rec.mp4"},
          {"LogoutUser", "1"}},
         {"LoginUser||gwadmin|Gw-S3cret||||", "SubstituteUser|s1|org@example.com|||||",
          "FinishMeetingRecording|s1|ev 1|data;1|C:\\rec\\a.wav|||", "LogoutUser|s1||||||"},
         "result=1&file=rec.mp4",
         true},
        {"a substitution answered 0",
         {{"LoginUser", "s1"}, {"SubstituteUser", "0"}, {"FinishMeetingRecording", "result=1"}, {"LogoutUser", "1"}},
         {"LoginUser||gwadmin|Gw-S3cret||||", "SubstituteUser|s1|org@example.com|||||", "LogoutUser|s1||||||"},
         "result=0",
         false},
        {"a refused log-in",
         {{"SubstituteUser", "1"}, {"FinishMeetingRecording", "result=1"}, {"LogoutUser", "1"}},
         {"LoginUser||gwadmin|Gw-S3cret||||"},
         "result=0",
         false},
        {"a finish call that brings nothing back",
         {{"LoginUser", "s1"}, {"SubstituteUser", "1"}, {"LogoutUser", "1"}},
         {"LoginUser||gwadmin|Gw-S3cret||||", "SubstituteUser|s1|org@example.com|||||",
          "FinishMeetingRecording|s1|ev 1|data;1|C:\\rec\\a.wav|||", "LogoutUser|s1||||||"},
         "result=0",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new service for each case starts with an empty list of calls, and the one before is
        // gone by then, which leaves the pipe free.
        TFakeGroupwareService service(c.Replies);
        ASSERT_TRUE(service.Start());
        std::string result;
        EXPECT_EQ(CallFinishMeetingRecording("data;1", "C:\\rec\\a.wav", "organizer=org%40example.com&evn_id=ev%201&",
                                             result),
                  c.Answered);
        EXPECT_EQ(result, c.Result);
        EXPECT_EQ(service.Calls(), c.Calls);
    }
}

TEST_P(GWHelperMyCardTest, WithoutServiceOrOrganizerTheDefaultAnswerStands) {
    std::string result = "stale";
    // This call has to come before the service is started below, because it needs a pipe that
    // nobody serves.
    EXPECT_FALSE(CallFinishMeetingRecording("d", "p", "organizer=org@example.com&evn_id=e1", result));
    EXPECT_EQ(result, "result=0") << "no service";

    // LogoutUser has no reply here, yet the last call of this test succeeds: the answer to the
    // logout does not affect the result.
    TFakeGroupwareService service({{"LoginUser", "s1"}, {"SubstituteUser", "1"}, {"FinishMeetingRecording", "x"}});
    ASSERT_TRUE(service.Start());
    // Each string lacks a usable organizer or event ID: the field is absent, has an empty value,
    // or is a bare name without a value.
    for (const char* params : {"", "evn_id=e1", "organizer=org@example.com", "organizer=&evn_id=e1",
                               "organizer=org@example.com&evn_id=", "Organizer=org@example.com&EVN_ID"}) {
        result = "stale";
        EXPECT_FALSE(CallFinishMeetingRecording("d", "p", params, result)) << params;
        EXPECT_EQ(result, "result=0") << params;
    }
    // Not even LoginUser was called, so the parameters are checked before the service is
    // contacted.
    EXPECT_TRUE(service.Calls().empty()) << "nothing may run as the super user alone";
    // Names are read without regard to case.
    EXPECT_TRUE(CallFinishMeetingRecording("d", "p", "EVN_ID=e1&Organizer=org@example.com", result));
    EXPECT_EQ(result, "x");
}

TEST_P(GWHelperMyCardTest, TheLogNamesTheFailureButNotTheCredentials) {
    const uint8_t mode = MailSettings().CalendarLogMode;
    MailSettings().CalendarLogMode = 4;
    // The log is set up again after the mode is changed so that the new mode is taken up; the same
    // pair of steps at the end restores the old one.
    InitServerLog();
    TFakeGroupwareService service({{"LoginUser", "s1"}, {"SubstituteUser", "0"}});
    ASSERT_TRUE(service.Start());
    std::string result;
    // The log-in succeeds and the substitution is refused, so the password has already been used
    // by the time the failure is logged.
    EXPECT_FALSE(CallFinishMeetingRecording("d", "p", "organizer=org@example.com&evn_id=ev-42", result));
    service.Stop();
    // An empty line with the flush flag pushes out what is still buffered; otherwise the files
    // read below might lack the entry.
    LogLine(ltCalendar, {}, {}, 1, lfFlush);
    std::string logs;
    // All files under the log folder are joined into one text, so the test does not depend on a
    // log's name, and the password is looked for in every one of them.
    for (const auto& f : std::filesystem::recursive_directory_iterator(Dir.Path() + "/logs")) {
        if (!f.is_regular_file()) continue;
        std::ifstream in(f.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        logs += ss.str();
    }
    EXPECT_NE(logs.find("ev-42"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("Gw-S3cret"), std::string::npos) << logs;
    MailSettings().CalendarLogMode = mode;
    InitServerLog();
}

// The backend is the test parameter, so a failure that shows up under only one of the two names
// points to a difference between the databases.
INSTANTIATE_TEST_SUITE_P(Backends, GWHelperMyCardTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
