// The API library's call table, exercised through its two exports exactly as
// the migration tool calls them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempFolder.h"
#include "apilib/exports/ApiExports.h"
#include "accounts/AccountRecord.h"
#include "host/HostServer.h"
#include "host/HostStore.h"
#include "lib/Base64.h"
#include "platform/Modules.h"
#include "platform/Paths.h"
#include "runtime/StructureUnit.h"

namespace corvane {
namespace {

// A copy of the API library in Folder: loaded from there, it is a library
// instance of its own, whatever this process loaded before.
std::string CopyOfApiLibrary(const std::string& Folder) {
    const std::string copy = Folder + "/api-copy.so";
    std::filesystem::copy_file(std::string(CORVANE_BINARY_DIR) + "/src/migration/api.so", copy);
    return copy;
}

using TCall = decltype(&corvane_apiobjectcall);
using TFree = decltype(&corvane_freeresult);

// The entry points of an API library a child process loaded: a call answers
// its text, or NullText when the library answers none.
struct TLoadedApi {
    TCall Call = nullptr;
    TFree Release = nullptr;
    const char* NullText = "";
    std::string operator()(const std::string& h, const std::string& m, const std::string& n,
                           const std::string& p1 = "", const std::string& p2 = "", const std::string& p4 = "") const {
        char* r = Call(h.c_str(), m.c_str(), n.c_str(), p1.c_str(), p2.c_str(), "", p4.c_str());
        std::string out = r ? r : NullText;
        Release(r);
        return out;
    }
};
TLoadedApi LoadedApi(HMODULE Module, const char* NullText = "") {
    return {reinterpret_cast<TCall>(GetProcAddress(Module, "corvane_apiobjectcall")),
            reinterpret_cast<TFree>(GetProcAddress(Module, "corvane_freeresult")), NullText};
}

// Each test has a server of its own: a fresh configuration folder, and a
// copy of the library, which is an instance of its own with its own state.
class ApiExports : public ::testing::Test {
protected:
    void SetUp() override {
        Config = std::make_unique<testing::TTempFolder>();
        Library = std::make_unique<testing::TTempFolder>();
        {
            THostServerWriter server(FromOsPath(Config->Path()), "gwadmin", "s3cret&pass");
            server.AddDomain("alpha.test");
            ASSERT_TRUE(server.AddAccount("alpha.test", "ann;ann.other", aaUser));
            ASSERT_TRUE(server.AddAccount("alpha.test", "lists", aaMailingList));
            ASSERT_TRUE(server.AddAccount("alpha.test", "bob", aaUser));
            server.AddDomain("beta.test");
        }
        // The library reads the variable at its first call.
        setenv("CORVANE_CONFIG", Config->Path().c_str(), 1);
        const std::string copy = Library->Path() + "/api.so";
        std::filesystem::copy_file(std::string(CORVANE_BINARY_DIR) + "/src/migration/api.so", copy);
        // The library stays loaded: its unload hook closes the database at exit.
        Module = LoadLibrary(copy);
        ASSERT_NE(Module, 0u) << GetLoadLibraryErrorText();
        CallEntry = reinterpret_cast<TCall>(GetProcAddress(Module, "corvane_apiobjectcall"));
        FreeEntry = reinterpret_cast<TFree>(GetProcAddress(Module, "corvane_freeresult"));
        ASSERT_TRUE(CallEntry && FreeEntry);
    }

    std::string Call(const std::string& h, const std::string& m, const std::string& n,
                            const std::string& p1 = "", const std::string& p2 = "", const std::string& p3 = "",
                            const std::string& p4 = "") {
        char* r = CallEntry(h.c_str(), m.c_str(), n.c_str(), p1.c_str(), p2.c_str(), p3.c_str(), p4.c_str());
        if (!r) return "<null>";
        std::string out = r;
        FreeEntry(r);
        return out;
    }
    std::string Fn(const std::string& gw, const std::string& name, const std::string& p1 = "",
                          const std::string& p2 = "", const std::string& p3 = "", const std::string& p4 = "") {
        return Call(gw, "FunctionCall", name, p1, p2, p3, p4);
    }
    int64_t Count(const std::string& sql) {
        THostStore store(FromOsPath(Config->Path()));
        return std::stoll(store.Connection().QueryValue(sql));
    }
    // The folder id of the default Contacts folder, read from the list by
    // splitting lines and fields (the values here need no decoding).
    static std::string DefaultContacts(const std::string& list) {
        std::vector<std::vector<std::string>> rows;
        size_t pos = 0;
        while (pos < list.size()) {
            size_t end = list.find("\r\n", pos);
            if (end == std::string::npos) end = list.size();
            std::vector<std::string> fields;
            std::string line = list.substr(pos, end - pos);
            size_t f = 0;
            while (f < line.size()) {
                size_t amp = line.find('&', f);
                fields.push_back(line.substr(f, amp - f));
                f = amp + 1;
            }
            rows.push_back(fields);
            pos = end + 2;
        }
        auto col = [&](const char* name) {
            for (size_t i = 0; i < rows[0].size(); ++i)
                if (rows[0][i] == name) return i;
            return size_t(-1);
        };
        for (size_t r = 1; r < rows.size(); ++r)
            if (rows[r][col("FdrType")] == "C" && rows[r][col("Fdr_Default")] == "1")
                return rows[r][col("FDR_ID")];
        return "";
    }
    // Logs in as the super user and opens the account's own group.
    std::string OpenOwnGroup(const std::string& gw, const std::string& address, std::string& session) {
        session = Fn(gw, "loginuser", "gwadmin", "s3cret&pass");
        EXPECT_EQ(Fn(gw, "substituteuser", session, address), "1");
        return Fn(gw, "opengroup", session, "*");
    }

    std::unique_ptr<testing::TTempFolder> Config, Library;
    HMODULE Module = 0;
    TCall CallEntry = nullptr;
    TFree FreeEntry = nullptr;
};

const char* const ContactAnn =
    "<ApplicationData xmlns:Contacts=\"urn:Contacts\">\r\n"
    "  <Contacts:FileAs>Carla M. Diaz</Contacts:FileAs>\r\n"
    "  <Contacts:Email1Address>carla@example.org</Contacts:Email1Address>\r\n"
    "  <Contacts:HomeAddressCity>Ghent</Contacts:HomeAddressCity>\r\n"
    "  <Contacts:BusinessAddressStreet>1 Quay &amp; Dock</Contacts:BusinessAddressStreet>\r\n"
    "  <Contacts:Body>line1\r\nline2</Contacts:Body>\r\n"
    "</ApplicationData>";

TEST_F(ApiExports, ObjectCreationAnswersAHandleOnlyForKnownClasses) {
    struct {
        const char* ClassName;
        bool Known;
    } cases[] = {{"CorvaneServer.APIObject", true},
                 {"CorvaneServer.Groupware", true},
                 {"CorvaneServer.AccountObject", true},
                 {"CorvaneServer.Nothing", false},
                 {"", false}};
    std::vector<std::string> handles;
    for (const auto& c : cases) {
        std::string h = Call("0", "", c.ClassName);
        if (c.Known) {
            EXPECT_FALSE(h.empty() || h == "0") << c.ClassName;
            for (const auto& other : handles) EXPECT_NE(h, other);
            handles.push_back(h);
        } else {
            EXPECT_TRUE(h.empty() || h == "0") << c.ClassName;
        }
    }
    for (const auto& h : handles) Call(h, "", "");
    // A released handle answers nothing any more.
    EXPECT_EQ(Call(handles[0], "GetProperty", "C_GW_SuperUser"), "");
}

TEST_F(ApiExports, ApiObjectAnswersCredentialsAndDomainList) {
    std::string api = Call("0", "", "CorvaneServer.APIObject");
    EXPECT_EQ(Call(api, "GetProperty", "C_GW_SuperUser"), "gwadmin");
    EXPECT_EQ(Call(api, "GetProperty", "C_GW_SuperPass"), "s3cret&pass");
    EXPECT_EQ(Call(api, "GetDomainList", ""), "alpha.test;beta.test");
    EXPECT_EQ(Call(api, "GetProperty", "NoSuchProperty"), "");
    Call(api, "", "");
}

TEST_F(ApiExports, AccountObjectEnumeratesADomainInOrder) {
    std::string acc = Call("0", "", "CorvaneServer.AccountObject");
    ASSERT_EQ(Call(acc, "FindInit", "alpha.test"), "1");
    std::vector<std::string> seen;
    while (Call(acc, "FindNext", "") == "1")
        seen.push_back(Call(acc, "GetProperty", "U_Type") + ":" + Call(acc, "GetProperty", "U_EmailAlias"));
    Call(acc, "FindDone", "");
    EXPECT_EQ(seen, (std::vector<std::string>{"0:ann;ann.other", "1:lists", "0:bob"}));

    EXPECT_EQ(Call(acc, "FindInit", "beta.test"), "1");
    EXPECT_EQ(Call(acc, "FindNext", ""), "0");
    Call(acc, "FindDone", "");
    EXPECT_NE(Call(acc, "FindInit", "unknown.test"), "1");

    struct {
        const char* Address;
        const char* Answer;
    } opens[] = {{"ann@alpha.test", "true"},     {"ANN.Other@Alpha.Test", "true"},
                 {"carl@alpha.test", "false"},   {"ann@beta.test", "false"},
                 {"ann", "true"} /* the primary domain */, {"", "false"}};
    for (const auto& o : opens) EXPECT_EQ(Call(acc, "Open", o.Address), o.Answer) << o.Address;
    Call(acc, "", "");
}

// An account logs in to the groupware with its own password, under the
// login policy; wrong, disabled and blocked accounts are refused.
TEST_F(ApiExports, AnAccountLogsInWithItsOwnPasswordUnderTheLoginPolicy) {
    {
        THostServerWriter server(FromOsPath(Config->Path()));
        ASSERT_TRUE(server.AddUser("alpha.test", "carol", "c-pw&1", usNone));
        ASSERT_TRUE(server.AddUser("alpha.test", "dave", "d-pw", usDisabledPickup));
        TmailStructure& s = server.Settings();
        s.LoginPolicyEnabled = 1;
        s.LoginPolicyAttempts = 1;
        s.LoginPolicyBlockMinutes = 60;
        s.LoginPolicyRefuse = 1;
        server.Save();
    }
    std::string gw = Call("0", "", "CorvaneServer.Groupware");
    const std::string session = Fn(gw, "loginuser", "Carol@Alpha.test", "c-pw&1");
    ASSERT_EQ(session.size(), 32u);
    EXPECT_FALSE(Fn(gw, "opengroup", session, "*").empty());
    // Only the super user acts for others.
    EXPECT_NE(Fn(gw, "substituteuser", session, "ann@alpha.test"), "1");
    Fn(gw, "LogoutUser", session);
    EXPECT_EQ(Fn(gw, "loginuser", "dave@alpha.test", "d-pw"), "");
    EXPECT_EQ(Fn(gw, "loginuser", "carol@alpha.test", "wrong"), "");
    // One wrong password blocked the account: the right one is refused now.
    EXPECT_EQ(Fn(gw, "loginuser", "carol@alpha.test", "c-pw&1"), "");
    EXPECT_TRUE(std::filesystem::exists(Config->Path() + "/mail/alpha.test/carol/login.dat"));
    Call(gw, "", "");
}

TEST_F(ApiExports, LoginChecksTheSuperUserAndOnlyItsSessionSubstitutesAnAccount) {
    std::string gw = Call("0", "", "CorvaneServer.Groupware");
    EXPECT_EQ(Fn(gw, "loginuser", "gwadmin", "wrong"), "");
    // Without a name the session is the anonymous one, which acts for nobody.
    const std::string anonymous = Fn(gw, "loginuser", "", "");
    ASSERT_FALSE(anonymous.empty());
    EXPECT_NE(Fn(gw, "substituteuser", anonymous, "ann@alpha.test"), "1");
    std::string session = Fn(gw, "loginuser", "gwadmin", "s3cret&pass");
    ASSERT_EQ(session.size(), 32u);
    EXPECT_NE(session, anonymous);
    EXPECT_NE(Fn(gw, "substituteuser", session, "nobody@alpha.test"), "1");
    EXPECT_NE(Fn(gw, "substituteuser", "not-a-session", "ann@alpha.test"), "1");
    EXPECT_EQ(Fn(gw, "substituteuser", session, "ann@alpha.test"), "1");
    EXPECT_FALSE(Fn(gw, "opengroup", session, "*").empty());
    Fn(gw, "LogoutUser", session);
    Call(gw, "", "");
}

TEST_F(ApiExports, NewOwnerGetsSixDefaultFoldersWithContactsAsDefault) {
    std::string gw = Call("0", "", "CorvaneServer.Groupware");
    std::string session;
    std::string group = OpenOwnGroup(gw, "bob@alpha.test", session);
    std::string list = Fn(gw, "getfolderlist", group);
    EXPECT_EQ(list.substr(0, list.find("\r\n")),
              "FDR_ID&FDRGRP_ID&FDR_PARENT&Fdr_Created&FdrType&Fdr_Default&FdrParam&FdrGAL&FdrHAB&"
              "GrpLinkFolder&GrpShareType&");
    EXPECT_EQ(DefaultContacts(list), "Contacts");
    for (const char* name : {"Calendar&", "Tasks&", "Journal&", "Notes&", "Files&"})
        EXPECT_NE(list.find(std::string("\r\n") + name), std::string::npos) << name;
    // A second listing creates nothing more.
    EXPECT_EQ(Fn(gw, "getfolderlist", group), list);
    EXPECT_EQ(Fn(gw, "getfolderlist", "unknown-group"), "");

    // Named folders: made once, only below an existing parent; a name with
    // blanks comes back percent-encoded in the list.
    EXPECT_EQ(Fn(gw, "AddFolder", group, "Old Friends", "C"), "1");
    EXPECT_NE(Fn(gw, "AddFolder", group, "Old Friends", "C"), "1");
    EXPECT_NE(Fn(gw, "AddFolder", group, "Missing\\Child", "C"), "1");
    EXPECT_EQ(Fn(gw, "AddFolder", group, "Old Friends\\School", "C"), "1");
    list = Fn(gw, "getfolderlist", group);
    EXPECT_NE(list.find("\r\nOld%20Friends%5CSchool&"), std::string::npos);
    EXPECT_FALSE(Fn(gw, "OpenFolder", group, "Old Friends\\School").empty());
    EXPECT_EQ(Fn(gw, "OpenFolder", group, "No Such Folder"), "");
    Fn(gw, "LogoutUser", session);
    Call(gw, "", "");
}

TEST_F(ApiExports, AddVCardStoresOneItemWithItsLocationsAndNoSecondCopy) {
    std::string gw = Call("0", "", "CorvaneServer.Groupware");
    std::string session;
    std::string group = OpenOwnGroup(gw, "ann@alpha.test", session);
    std::string folder = Fn(gw, "OpenFolder", group, DefaultContacts(Fn(gw, "getfolderlist", group)));
    ASSERT_FALSE(folder.empty());

    std::string id = Fn(gw, "addvcard", folder, ContactAnn, "", "EAS;VERIFY");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Count("SELECT count(*) FROM ContactItem WHERE ITM_ID='" + id +
                    "' AND ItmClassifyAs='Carla M. Diaz' AND ItmFirstName='Carla' AND ItmMiddleName='M.' "
                    "AND ItmSurname='Diaz' AND ItmFolder='Contacts' AND ItmDescription='line1\r\nline2'"),
              1);
    EXPECT_EQ(Count("SELECT count(*) FROM ContactLocation WHERE LCTITM_ID='" + id +
                    "' AND LctType='H' AND LctCity='Ghent' AND LctEmail1='carla@example.org'"),
              1);
    EXPECT_EQ(Count("SELECT count(*) FROM ContactLocation WHERE LCTITM_ID='" + id +
                    "' AND LctType='B' AND LctStreet='1 Quay & Dock'"),
              1);

    // The same contact offered again with the duplicate check (a retried
    // account) is not stored twice; a contact that differs in one value is.
    EXPECT_EQ(Fn(gw, "addvcard", folder, ContactAnn, "", "EAS;VERIFY"), id);
    std::string other = ContactAnn;
    other.replace(other.find("Ghent"), 5, "Bruges");
    std::string id2 = Fn(gw, "addvcard", folder, other, "", "EAS;VERIFY");
    EXPECT_FALSE(id2.empty());
    EXPECT_NE(id2, id);
    EXPECT_EQ(Count("SELECT count(*) FROM ContactItem WHERE ItmClassifyAs='Carla M. Diaz'"), 2);

    // The same content in another folder of the owner is a contact of its own.
    ASSERT_EQ(Fn(gw, "AddFolder", group, "Work", "C"), "1");
    std::string work = Fn(gw, "OpenFolder", group, "Work");
    std::string id3 = Fn(gw, "addvcard", work, ContactAnn, "", "EAS;VERIFY");
    EXPECT_FALSE(id3.empty());
    EXPECT_NE(id3, id);

    // After the logout the folder handle is dead.
    Fn(gw, "LogoutUser", session);
    EXPECT_EQ(Fn(gw, "addvcard", folder, other, "", "EAS;VERIFY"), "");
    Call(gw, "", "");
}

TEST_F(ApiExports, GarbageInputAnswersEmptyAndStoresNothing) {
    std::string gw = Call("0", "", "CorvaneServer.Groupware");
    std::string session;
    std::string group = OpenOwnGroup(gw, "ann.other@alpha.test", session);
    std::string folder = Fn(gw, "OpenFolder", group, DefaultContacts(Fn(gw, "getfolderlist", group)));
    ASSERT_FALSE(folder.empty());
    int64_t before = Count("SELECT count(*) FROM ContactItem");
    const char* bad[] = {"", "not xml at all"};
    for (const char* text : bad) EXPECT_EQ(Fn(gw, "addvcard", folder, text, "", "EAS;VERIFY"), "") << text;
    EXPECT_EQ(Fn(gw, "addvcard", folder, ContactAnn, "", "VCARD"), "");
    EXPECT_EQ(Fn(gw, "addvcard", "no-such-folder", ContactAnn, "", "EAS;VERIFY"), "");
    EXPECT_EQ(Count("SELECT count(*) FROM ContactItem"), before);

    // Null pointers read as empty texts; unknown handles and methods answer empty.
    char* r = CallEntry(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "");
    FreeEntry(r);
    FreeEntry(nullptr);
    EXPECT_EQ(Call("12345678901234567890", "GetProperty", "C_GW_SuperUser"), "");
    EXPECT_EQ(Call(gw, "NoSuchMethod", "x"), "");
    EXPECT_EQ(Fn(gw, "nosuchfunction"), "");
    Fn(gw, "LogoutUser", session);
    Call(gw, "", "");
}

TEST_F(ApiExports, EventCallsRunTheGroupwareOperationsOfTheirNames) {
    std::string gw = Call("0", "", "CorvaneServer.Groupware");
    std::string session;
    std::string group = OpenOwnGroup(gw, "ann@alpha.test", session);
    ASSERT_FALSE(Fn(gw, "getfolderlist", group).empty());
    const std::string cal = Fn(gw, "OpenFolder", group, "Calendar");
    ASSERT_FALSE(cal.empty());

    // Written and changed; the fourth parameter is the options.
    const std::string id =
        Fn(gw, "AddEventInfo", cal, "EvnTitle=Board%20meeting&EvnStartDate=738000&EvnMeetingId=m-1&", "", ";NOW=1000");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Fn(gw, "AddEventInfo", cal, "EvnLocation=Hall&", id, ";NOEDITCOUNTER"), id);
    EXPECT_EQ(Count("SELECT count(*) FROM Event WHERE EVN_ID='" + id +
                    "' AND EvnTitle='Board meeting' AND EvnLocation='Hall' AND EvnFolder='Calendar' "
                    "AND Evn_Created=1000 AND Evn_EditCounter=0"),
              1);

    // Read back by every listing and read, names in any case.
    const std::string info = Fn(gw, "GetEventInfo", cal, id, "");
    EXPECT_NE(info.find("Board%20meeting&"), std::string::npos) << info;
    EXPECT_EQ(Fn(gw, "geteventinfo", cal, id, ""), info);
    EXPECT_EQ(Fn(gw, "GetItemInfo", cal, id, ""), info);
    EXPECT_NE(Fn(gw, "GetEventList", cal, "EvnLocation='Hall'", "", "").find(id), std::string::npos);
    EXPECT_EQ(Fn(gw, "GetEventList", cal, "EvnLocation='Elsewhere'", "", "").find(id), std::string::npos);
    EXPECT_NE(Fn(gw, "GetItemList", cal, "", "", "").find(id), std::string::npos);
    EXPECT_EQ(Fn(gw, "GetItemIDList", cal, "", "", "E"), id + "\r\n");
    EXPECT_EQ(Fn(gw, "GetEventMeetingIDs", cal, ""), "m-1\r\n");

    // Its reminders, attendees, rule and exceptions.
    const std::string reminder = Fn(gw, "AddEventReminder", cal, id, "RmnMinutesBefore=15&", "");
    ASSERT_FALSE(reminder.empty());
    EXPECT_NE(Fn(gw, "GetEventReminders", cal, id).find(reminder), std::string::npos);
    const std::string attendee = Fn(gw, "AddEventAttendee", cal, id, "CntEmail=bob%40alpha.test&", "");
    ASSERT_FALSE(attendee.empty());
    EXPECT_NE(Fn(gw, "GetEventAttendees", cal, id).find("bob%40alpha.test&"), std::string::npos);
    const std::string rule = Fn(gw, "SetEventRecurrence", cal, id, "RcrDayRepetition=7&", "");
    ASSERT_FALSE(rule.empty());
    EXPECT_NE(Fn(gw, "GetEventRecurrence", cal, id).find(rule), std::string::npos);
    const std::string exception = Fn(gw, "AddRecurrenceException", cal, rule, "ExpDate=738007&", "");
    ASSERT_FALSE(exception.empty());
    EXPECT_NE(Fn(gw, "GetRecurrenceExceptions", cal, rule).find("738007&"), std::string::npos);
    EXPECT_EQ(Count("SELECT count(*) FROM EventException WHERE EXPRCR_ID='" + rule + "'"), 1);

    // Deletions answer "1"; a Boolean refused answers "0".
    EXPECT_EQ(Fn(gw, "DeleteEventReminders", cal, id, ""), "1");
    EXPECT_EQ(Fn(gw, "DeleteEventAttendees", cal, id, attendee), "1");
    EXPECT_EQ(Fn(gw, "DeleteEventRecurrence", cal, id, ""), "1");
    EXPECT_EQ(Count("SELECT count(*) FROM EventReminder") + Count("SELECT count(*) FROM EventContact") +
                  Count("SELECT count(*) FROM EventRecurrence") + Count("SELECT count(*) FROM EventException"),
              0);
    EXPECT_EQ(Count("SELECT count(*) FROM Event WHERE EVNRCR_ID = ''"), 1);
    EXPECT_EQ(Fn(gw, "GetEventRecurrence", cal, id), "");
    EXPECT_EQ(Fn(gw, "DeleteEventReminders", "no-such-folder", id, ""), "0");

    // Calendar text is not imported; unknown handles reach nothing.
    EXPECT_EQ(Fn(gw, "AddEventCalendar", cal, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "", ""), "");
    EXPECT_EQ(Fn(gw, "AddEventInfo", "no-such-folder", "EvnTitle=X&", "", ""), "");
    EXPECT_EQ(Fn(gw, "GetEventList", "no-such-folder", "", "", ""), "");
    EXPECT_EQ(Count("SELECT count(*) FROM Event"), 1);

    // After the logout the folder handle is dead.
    Fn(gw, "LogoutUser", session);
    EXPECT_EQ(Fn(gw, "GetEventInfo", cal, id, ""), "");
    Call(gw, "", "");
}

TEST_F(ApiExports, EventCallsReachOnlyTheCallersFolderWhateverTheParameters) {
    std::string gw = Call("0", "", "CorvaneServer.Groupware");
    std::string annSession, bobSession;
    const std::string annGroup = OpenOwnGroup(gw, "ann@alpha.test", annSession);
    ASSERT_FALSE(Fn(gw, "getfolderlist", annGroup).empty());
    const std::string ann = Fn(gw, "OpenFolder", annGroup, "Calendar");
    const std::string bobGroup = OpenOwnGroup(gw, "bob@alpha.test", bobSession);
    ASSERT_FALSE(Fn(gw, "getfolderlist", bobGroup).empty());
    const std::string bob = Fn(gw, "OpenFolder", bobGroup, "Calendar");
    ASSERT_FALSE(ann.empty() || bob.empty());

    // Ann's private event with its reminder, attendee, rule and exception.
    const std::string event = Fn(gw, "AddEventInfo", ann, "EvnTitle=Secret&EvnShareType=P&EvnStartDate=738000&", "", "");
    ASSERT_FALSE(event.empty());
    const std::string reminder = Fn(gw, "AddEventReminder", ann, event, "RmnMinutesBefore=15&", "");
    const std::string attendee = Fn(gw, "AddEventAttendee", ann, event, "CntEmail=carl%40alpha.test&", "");
    const std::string rule = Fn(gw, "SetEventRecurrence", ann, event, "RcrDayRepetition=7&", "");
    const std::string exception = Fn(gw, "AddRecurrenceException", ann, rule, "ExpDate=738007&", "");
    ASSERT_FALSE(reminder.empty() || attendee.empty() || rule.empty() || exception.empty());
    const std::string bobEvent = Fn(gw, "AddEventInfo", bob, "EvnTitle=Mine&EvnStartDate=738000&", "", "");
    ASSERT_FALSE(bobEvent.empty());
    const std::string bobRule = Fn(gw, "SetEventRecurrence", bob, bobEvent, "RcrDayRepetition=1&", "");
    ASSERT_FALSE(bobRule.empty());
    const auto annRows = [&] {
        return Count("SELECT count(*) FROM Event WHERE EVN_ID='" + event + "' AND EvnTitle='Secret'") +
               Count("SELECT count(*) FROM EventReminder WHERE RMN_ID='" + reminder + "' AND RMNEVN_ID='" + event +
                     "' AND RmnMinutesBefore=15") +
               Count("SELECT count(*) FROM EventContact WHERE CNT_ID='" + attendee + "' AND CNTEVN_ID='" + event +
                     "' AND CntEmail='carl@alpha.test'") +
               Count("SELECT count(*) FROM EventRecurrence WHERE RCR_ID='" + rule + "' AND RcrDayRepetition=7") +
               Count("SELECT count(*) FROM EventException WHERE EXP_ID='" + exception + "' AND EXPRCR_ID='" + rule +
                     "' AND ExpDate=738007");
    };
    ASSERT_EQ(annRows(), 5);

    // Bob's folder handle with Ann's ids, SQL in filters and field lists.
    const std::string hostileFilters[] = {"1=1) OR (1=1", "EVN_ID IN (SELECT EVN_ID FROM Event)",
                                          "EvnTitle='Mine' UNION SELECT * FROM Event", "1=1 --", "'"};
    for (const std::string& filter : hostileFilters) {
        SCOPED_TRACE(filter);
        EXPECT_EQ(Fn(gw, "GetEventList", bob, filter, "", "").find("Secret"), std::string::npos);
        EXPECT_EQ(Fn(gw, "GetItemIDList", bob, filter, "", "").find(event), std::string::npos);
        EXPECT_EQ(Fn(gw, "GetEventMeetingIDs", bob, filter).find(event), std::string::npos);
    }
    const std::string hostileFields[] = {"(SELECT EvnTitle FROM Event WHERE EvnShareType='P') AS t",
                                         "EvnTitle FROM Event --", "*"};
    for (const std::string& fields : hostileFields) {
        SCOPED_TRACE(fields);
        EXPECT_EQ(Fn(gw, "GetEventList", bob, "", fields, "").find("Secret"), std::string::npos);
    }
    // Another group's item is no row of Bob's folder.
    EXPECT_EQ(Fn(gw, "GetEventInfo", bob, event, "").find(event), std::string::npos);
    EXPECT_EQ(Fn(gw, "GetItemInfo", bob, event, "").find(event), std::string::npos);
    EXPECT_EQ(Fn(gw, "GetEventReminders", bob, event).find(reminder), std::string::npos);
    EXPECT_EQ(Fn(gw, "GetEventAttendees", bob, event).find(attendee), std::string::npos);
    EXPECT_EQ(Fn(gw, "GetEventRecurrence", bob, event).find(rule), std::string::npos);
    EXPECT_EQ(Fn(gw, "GetRecurrenceExceptions", bob, rule).find(exception), std::string::npos);
    // Writes onto Ann's rows, by her event's id or by a row id given for Bob's own event.
    EXPECT_EQ(Fn(gw, "AddEventInfo", bob, "EvnTitle=Taken&", event, ""), "");
    Fn(gw, "AddEventReminder", bob, event, "RmnMinutesBefore=1&", "");
    Fn(gw, "AddEventReminder", bob, bobEvent, "RmnMinutesBefore=1&", reminder);
    Fn(gw, "AddEventAttendee", bob, bobEvent, "CntEmail=x%40y&", attendee);
    Fn(gw, "SetEventRecurrence", bob, bobEvent, "RcrDayRepetition=1&", rule);
    Fn(gw, "SetEventRecurrence", bob, event, "RcrDayRepetition=1&", "");
    Fn(gw, "AddRecurrenceException", bob, rule, "ExpDate=1&", "");
    Fn(gw, "AddRecurrenceException", bob, bobRule, "ExpDate=1&", exception);
    EXPECT_EQ(Fn(gw, "DeleteEventReminders", bob, event, ""), "0");
    EXPECT_EQ(Fn(gw, "DeleteEventAttendees", bob, event, attendee), "0");
    EXPECT_EQ(Fn(gw, "DeleteEventRecurrence", bob, event, ""), "0");
    EXPECT_EQ(annRows(), 5);

    // Missing parameters, huge texts and long options answer or refuse, never crash.
    for (const char* name : {"GetEventList", "GetItemList", "GetItemIDList", "GetEventMeetingIDs", "GetEventInfo",
                             "GetItemInfo", "AddEventInfo", "AddEventCalendar", "GetEventReminders",
                             "GetEventAttendees", "GetEventRecurrence", "GetRecurrenceExceptions", "AddEventReminder",
                             "AddEventAttendee", "SetEventRecurrence", "AddRecurrenceException",
                             "DeleteEventReminders", "DeleteEventAttendees", "DeleteEventRecurrence"}) {
        SCOPED_TRACE(name);
        Fn(gw, name);
        Fn(gw, name, bob);
        Fn(gw, name, bob, std::string(1 << 18, 'x'), std::string(1 << 16, '%'), std::string(1 << 16, ';'));
    }
    const std::string big = Fn(gw, "AddEventInfo", bob, "EvnNote=" + std::string(1 << 20, 'n') + "&", "",
                               ";" + std::string(300, 'x') + ";NOW=5");
    ASSERT_FALSE(big.empty());
    EXPECT_EQ(Count("SELECT count(*) FROM Event WHERE EVN_ID='" + big + "' AND Evn_Created=5"), 0);
    EXPECT_EQ(annRows(), 5);
    Fn(gw, "LogoutUser", annSession);
    Fn(gw, "LogoutUser", bobSession);
    Call(gw, "", "");
}

TEST_F(ApiExports, LockedDatabaseFailsTheCallAndKeepsEarlierContacts) {
    std::string gw = Call("0", "", "CorvaneServer.Groupware");
    std::string session;
    std::string group = OpenOwnGroup(gw, "bob@alpha.test", session);
    std::string folder = Fn(gw, "OpenFolder", group, DefaultContacts(Fn(gw, "getfolderlist", group)));
    std::string first = ContactAnn;
    first.replace(first.find("Carla M. Diaz"), 13, "Locked Test");
    ASSERT_FALSE(Fn(gw, "addvcard", folder, first, "", "EAS").empty());
    int64_t before = Count("SELECT count(*) FROM ContactItem");
    {
        THostStore other(FromOsPath(Config->Path()));
        other.Connection().Exec("BEGIN EXCLUSIVE");
        std::string second = ContactAnn;
        second.replace(second.find("Carla M. Diaz"), 13, "Never Stored");
        EXPECT_EQ(Fn(gw, "addvcard", folder, second, "", "EAS"), "");
        other.Connection().Exec("ROLLBACK");
    }
    EXPECT_EQ(Count("SELECT count(*) FROM ContactItem"), before);
    EXPECT_EQ(Count("SELECT count(*) FROM ContactItem WHERE ItmClassifyAs='Never Stored'"), 0);
    Fn(gw, "LogoutUser", session);
    Call(gw, "", "");
}

TEST_F(ApiExports, AccountTextsCrossInTheAnsiCodePageAsStoredAndMakeOneOwner) {
    const std::string domain = "m\xFC" "nchen.test", address = "jos\xE9@" + domain;
    {
        THostServerWriter server(FromOsPath(Config->Path()));
        server.AddDomain(domain);
        ASSERT_TRUE(server.AddAccount(domain, "jos\xE9;pepe", aaUser));
    }
    std::string api = Call("0", "", "CorvaneServer.APIObject");
    const std::string list = Call(api, "GetDomainList", "");
    EXPECT_EQ(list.substr(list.rfind(';') + 1), domain);
    std::string acc = Call("0", "", "CorvaneServer.AccountObject");
    ASSERT_EQ(Call(acc, "FindInit", domain), "1");
    ASSERT_EQ(Call(acc, "FindNext", ""), "1");
    EXPECT_EQ(Call(acc, "GetProperty", "U_EmailAlias"), "jos\xE9;pepe");
    Call(acc, "FindDone", "");
    EXPECT_EQ(Call(acc, "Open", address), "true");
    EXPECT_EQ(Call(acc, "Open", "jos\xC3\xA9@m\xC3\xBC" "nchen.test"), "false");

    std::string gw = Call("0", "", "CorvaneServer.Groupware");
    std::string session;
    EXPECT_FALSE(OpenOwnGroup(gw, address, session).empty());
    // The groupware keeps the address as the account gives it; a second
    // substitution finds that owner again.
    EXPECT_EQ(Count("SELECT count(*) FROM Owners WHERE OWN_Email = '" + address + "'"), 1);
    Fn(gw, "LogoutUser", session);
    EXPECT_FALSE(OpenOwnGroup(gw, address, session).empty());
    EXPECT_EQ(Count("SELECT count(*) FROM Owners"), 1);
    Fn(gw, "LogoutUser", session);
    for (const auto& h : {api, acc, gw}) Call(h, "", "");
}

// The process ends while other threads are inside calls. The server must not
// be freed under a running call (the sanitizers stop the process when it is),
// and calls that come after the library's end answer empty. A hook that runs
// after the library's end, while the process still ends, waits until every
// caller has made two more rounds of calls.
namespace stopping {
constexpr int Threads = 4;
struct TState {
    std::mutex Lock;
    std::condition_variable Changed;
    int Rounds[Threads] = {};
    bool Ended = false;             // the library's end has run
    bool AnsweredAfterEnd = false;  // an object was made after it
};
TState* State = nullptr;  // never freed: the callers use it until the process is gone

void WaitForTwoMoreRounds(std::unique_lock<std::mutex>& lock) {
    int target[Threads];
    for (int t = 0; t < Threads; ++t) target[t] = State->Rounds[t] + 2;
    // A guard against a caller that never comes back; nothing is timed.
    State->Changed.wait_for(lock, std::chrono::minutes(2), [&] {
        for (int t = 0; t < Threads; ++t)
            if (State->Rounds[t] < target[t]) return false;
        return true;
    });
}

void AfterLibraryEnd() {
    std::unique_lock<std::mutex> lock(State->Lock);
    State->Ended = true;
    WaitForTwoMoreRounds(lock);
    if (State->AnsweredAfterEnd) std::_Exit(7);
}

// Runs among the exit handlers, after those of the statics the calls made
// and before the library's end: calls are still served then.
void BeforeLibraryEnd() {
    std::unique_lock<std::mutex> lock(State->Lock);
    WaitForTwoMoreRounds(lock);
}

// A server with one user per caller; the configuration folder.
std::string MakeServer(const testing::TTempFolder& dir) {
    const std::string config = dir.Path() + "/config";
    THostServerWriter server(FromOsPath(config), "gwadmin", "pw");
    server.AddDomain("stop.test");
    for (int i = 0; i < Threads; ++i) EXPECT_TRUE(server.AddAccount("stop.test", "user" + std::to_string(i), aaUser));
    return config;
}

// Starts the callers, each as its own user, for as long as the process
// lives: every round adds a contact whose picture is stored as a file.
void StartCallers(const TLoadedApi& fn) {
    for (int t = 0; t < Threads; ++t) {
        std::thread([=] {
            const std::string address = "user" + std::to_string(t) + "@stop.test";
            for (int round = 0;; ++round) {
                bool ended;
                {
                    std::lock_guard<std::mutex> guard(State->Lock);
                    ended = State->Ended;
                }
                const std::string gw = fn("0", "", "CorvaneServer.Groupware");
                const std::string session = fn(gw, "FunctionCall", "loginuser", "gwadmin", "pw");
                fn(gw, "FunctionCall", "substituteuser", session, address);
                const std::string group = fn(gw, "FunctionCall", "opengroup", session, "*");
                fn(gw, "FunctionCall", "getfolderlist", group);
                const std::string folder = fn(gw, "FunctionCall", "OpenFolder", group, "Contacts");
                fn(gw, "FunctionCall", "addvcard", folder,
                   "<ApplicationData xmlns:Contacts=\"urn:Contacts\"><Contacts:FileAs>Round " +
                       std::to_string(round) + "</Contacts:FileAs><Contacts:Picture>" +
                       Base64Encode("picture of round " + std::to_string(round)) +
                       "</Contacts:Picture></ApplicationData>",
                   "EAS;VERIFY");
                fn(gw, "FunctionCall", "LogoutUser", session);
                fn(gw, "", "");
                std::lock_guard<std::mutex> guard(State->Lock);
                if (ended && !gw.empty()) State->AnsweredAfterEnd = true;
                ++State->Rounds[t];
                State->Changed.notify_all();
            }
        }).detach();
    }
}

// Ends the process once every caller has made a round.
[[noreturn]] void ExitAfterFirstRounds() {
    std::unique_lock<std::mutex> lock(State->Lock);
    State->Changed.wait(lock, [] {
        for (int t = 0; t < Threads; ++t)
            if (State->Rounds[t] == 0) return false;
        return true;
    });
    lock.unlock();
    std::exit(0);
}

void ExpectContactsStored(const std::string& config) {
    THostStore store(FromOsPath(config));
    EXPECT_EQ(store.Connection().QueryValue("PRAGMA integrity_check"), "ok");
    EXPECT_GE(std::stoll(store.Connection().QueryValue("SELECT count(*) FROM ContactItem")), Threads);
}
} // namespace stopping

TEST(ApiExportsDeathTest, ProcessEndWhileOtherThreadsCallFreesTheServerOnlyAfterTheLastCall) {
    GTEST_FLAG_SET(death_test_style, "fast");
    using namespace stopping;
    testing::TTempFolder dir;
    const std::string config = MakeServer(dir);
    const std::string library = CopyOfApiLibrary(dir.Path());
    EXPECT_EXIT(
        {
            setenv("CORVANE_CONFIG", config.c_str(), 1);
            State = new TState;
            // Loaded after the API library, so that it ends after it (were it
            // to end first, the library would still answer: exit 7).
            const HMODULE module = LoadLibrary(library);
            const HMODULE waiter = LoadLibrary(std::string(CORVANE_BINARY_DIR) + "/testmodules/exitwait.so");
            if (!waiter || !module) std::_Exit(10);
            reinterpret_cast<void (*)(void (*)())>(GetProcAddress(waiter, "exitwait_sethook"))(AfterLibraryEnd);
            StartCallers(LoadedApi(module));
            ExitAfterFirstRounds();
        },
        ::testing::ExitedWithCode(0), "");
    ExpectContactsStored(config);
}

// What the calls make for themselves on first use (tables, lists, locks)
// stays whole while the process ends: calls that come between the exit
// handlers of those statics and the library's end are still served (the
// sanitizers stop the process when one uses a destroyed static).
TEST(ApiExportsDeathTest, CallsServedWhileTheProcessEndsFindTheirStaticsWhole) {
    GTEST_FLAG_SET(death_test_style, "fast");
    using namespace stopping;
    testing::TTempFolder dir;
    const std::string config = MakeServer(dir);
    const std::string library = CopyOfApiLibrary(dir.Path());
    EXPECT_EXIT(
        {
            setenv("CORVANE_CONFIG", config.c_str(), 1);
            State = new TState;
            const HMODULE module = LoadLibrary(library);
            if (!module) std::_Exit(10);
            const TLoadedApi fn = LoadedApi(module);
            // The first call starts the server and registers the library's
            // end; the hook registered now runs before that end and after
            // the exit handlers of every static the callers make.
            const std::string gw = fn("0", "", "CorvaneServer.Groupware");
            if (gw.empty()) std::_Exit(11);
            fn(gw, "", "");
            if (std::atexit(BeforeLibraryEnd) != 0) std::_Exit(12);
            StartCallers(fn);
            ExitAfterFirstRounds();
        },
        ::testing::ExitedWithCode(0), "");
    ExpectContactsStored(config);
}

// With last access tracked, an account's log-in is stored into its
// useraccess.dat by the time the process (and with it the library) has
// ended, even well within the five seconds between two stores.
TEST(ApiExportsDeathTest, ALoginIsStoredBeforeTheLibraryEnds) {
    GTEST_FLAG_SET(death_test_style, "fast");
    testing::TTempFolder dir;
    const std::string config = dir.Path() + "/config";
    {
        THostServerWriter server(FromOsPath(config), "gwadmin", "pw");
        server.AddDomain("a.test");
        ASSERT_TRUE(server.AddUser("a.test", "carol", "c-pw", usNone));
        server.Settings().TrackUserAccess = 1;
        server.Save();
    }
    const std::string library = CopyOfApiLibrary(dir.Path());
    const std::string file = config + "/mail/a.test/carol/useraccess.dat";
    EXPECT_EXIT(
        {
            setenv("CORVANE_CONFIG", config.c_str(), 1);
            const HMODULE module = LoadLibrary(library);
            if (!module) std::_Exit(10);
            const TLoadedApi fn = LoadedApi(module);
            const std::string gw = fn("0", "", "CorvaneServer.Groupware");
            const std::string session = fn(gw, "FunctionCall", "loginuser", "carol@a.test", "c-pw");
            if (session.size() != 32) std::_Exit(11);
            fn(gw, "FunctionCall", "LogoutUser", session);
            fn(gw, "", "");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in(file, std::ios::binary);
    const std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(record.size(), 160u);
    double lastLogin = 0;
    std::memcpy(&lastLogin, record.data() + 16, 8);
    EXPECT_GT(lastLogin, 40000.0);  // a date of this century
}

// A failing call answers empty and leaves a line in the server's error log
// naming the call, never its parameters. Runs in a process of its own, with
// its own server, so that the database can be broken.
TEST(ApiExportsDeathTest, ExceptionInACallIsLoggedWithTheCallsNameAndWithoutItsParameters) {
    GTEST_FLAG_SET(death_test_style, "fast");
    testing::TTempFolder dir;
    const std::string config = dir.Path() + "/config";
    const std::string password = "pass-7f3e9a";
    {
        THostServerWriter server(FromOsPath(config), "gwadmin", password);
        server.AddDomain("a.test");
        ASSERT_TRUE(server.AddAccount("a.test", "ann", aaUser));
    }
    const std::string library = CopyOfApiLibrary(dir.Path());
    const std::string sessionFile = dir.Path() + "/session";
    EXPECT_EXIT(
        {
            setenv("CORVANE_CONFIG", config.c_str(), 1);
            const HMODULE module = LoadLibrary(library);
            if (!module) std::_Exit(10);
            const TLoadedApi fn = LoadedApi(module, "<null>");
            const std::string gw = fn("0", "", "CorvaneServer.Groupware");
            const std::string session = fn(gw, "FunctionCall", "loginuser", "gwadmin", password);
            if (session.empty()) std::_Exit(11);
            std::ofstream(sessionFile) << session;
            THostStore other(FromOsPath(config));
            other.Connection().Exec("CREATE TRIGGER RefuseOwners BEFORE INSERT ON Owners "
                                    "BEGIN SELECT RAISE(ABORT, 'owners refused here'); END");
            if (fn(gw, "FunctionCall", "substituteuser", session, "ann@a.test") == "1") std::_Exit(12);
            other.Connection().Exec("DROP TRIGGER RefuseOwners");
            // A failed substitution leaves the session no longer the super user's.
            const std::string second = fn(gw, "FunctionCall", "loginuser", "gwadmin", password);
            if (fn(gw, "FunctionCall", "substituteuser", second, "ann@a.test") != "1") std::_Exit(13);
            const std::string group = fn(gw, "FunctionCall", "opengroup", second, "*");
            if (group.empty()) std::_Exit(14);
            other.Connection().Exec("DROP TABLE Folders");
            if (fn(gw, "FunctionCall", "getfolderlist", group) != "") std::_Exit(15);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::string log, session;
    std::ifstream(sessionFile) >> session;
    ASSERT_EQ(session.size(), 32u);
    for (const auto& e : std::filesystem::directory_iterator(config + "/logs")) {
        std::stringstream text;
        text << std::ifstream(e.path(), std::ios::binary).rdbuf();
        log += text.str();
    }
    // The groupware logs the database's error with its statement; the API
    // library's own lines name the call and nothing of its parameters.
    EXPECT_NE(log.find(" API call FunctionCall substituteuser failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("owners refused here"), std::string::npos) << log;
    EXPECT_NE(log.find(" API call FunctionCall getfolderlist failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("no such table: Folders"), std::string::npos) << log;
    EXPECT_EQ(log.find(password), std::string::npos) << log;
    EXPECT_EQ(log.find(session), std::string::npos) << log;
    std::istringstream lines(log);
    int32_t apiLines = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" API call ") == std::string::npos) continue;
        ++apiLines;
        EXPECT_EQ(line.find("ann@a.test"), std::string::npos) << line;
    }
    EXPECT_GE(apiLines, 2);
}

TEST_F(ApiExports, OnlyTheTwoEntriesAreExported) {
    // The library's copy of the core library stays hidden.
    EXPECT_EQ(GetProcAddress(Module, "_ZN7corvane10THostStoreC1ERKNSt7__cxx1112basic_stringIcSt11char_"
                                     "traitsIcESaIcEEE"),
              nullptr);
    EXPECT_EQ(GetProcAddress(Module, "_ZN7corvane12InitLibUnitsEv"), nullptr);
}

} // namespace
} // namespace corvane
