/*
 * Checks how a caller reaches a service over named pipes: a service kind is turned into a pipe
 * name, the command code and its fields are packed into a frame, and a reply is read back. Some
 * tests talk to a peer process started by the fixture, while others play one or both ends of the
 * pipe themselves to send broken bytes. The rest cover window messages carried over the same
 * pipes, service states and start types. Mail settings, the running service kind and the
 * environment are shared by the whole process, so a test that changes them restores or clears them
 * before it ends.
 */
#include "runtime/ServiceCommands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/Base64.h"
#include "platform/Messages.h"
#include "platform/NamedPipes.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "runtime/StructureUnit.h"
#include "support/ChildProcess.h"
#include "support/RunFolderTest.h"
#include "support/TempFolder.h"
#include "support/WireBytes.h"

using namespace corvane;
using corvane::testing::TChildProcess;
using corvane::testing::TRunFolderTest;
using corvane::testing::Le32;
using corvane::testing::TTempFolder;

namespace {

// A run folder and service registry of the test's own, and service pipes
// served by peer processes.
class ServiceCommandsTest : public TRunFolderTest {
protected:
    void SetUp() override {
        // The base fixture is set up first and torn down last. The variable is set here so that it
        // is in place before a test starts a peer or opens the service manager.
        TRunFolderTest::SetUp();
        ::setenv("CORVANE_SERVICE_DIR", (FData.Path() + "/services").c_str(), 1);
    }
    void TearDown() override {
        // Peers are ended before the variable is cleared and before the base class takes its own
        // setup down.
        for (auto& p : FPeers) Close(*p);
        ::unsetenv("CORVANE_SERVICE_DIR");
        TRunFolderTest::TearDown();
    }
    // A peer serving the pipe Name.
    TChildProcess& Serve(const std::string& Name) {
        // Each peer is held by pointer, so a reference returned earlier stays valid when another
        // call to Serve makes the vector grow.
        FPeers.push_back(std::make_unique<TChildProcess>());
        TChildProcess& p = *FPeers.back();
        EXPECT_TRUE(p.Start(CORVANE_RUNTIME_PEER, {"serve", Name}));
        // Waiting for this line keeps the test from connecting before the peer reports that it is
        // serving. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
        // function that returns a value.
        EXPECT_EQ(p.ReadLine(), "ready");
        return p;
    }
    // Ends a peer through its window; its last words.
    static void Close(TChildProcess& p) {
        // A peer that has no process is passed over. Otherwise the process is killed directly and
        // none of its output is read.
        if (p.Pid() <= 0) return;
        p.Kill();
    }
    // Raw bytes to the kind's pipe, as a misbehaving client; the connection stays open.
    static TPipeHandle SendRaw(TServiceType Kind, const std::string& Bytes) {
        // The pipe carries the long service name, the same one that Serve is given, for example
        // "CorvaneControl" for stControl. The caller must close the returned handle.
        const TPipeHandle h = OpenNamedPipe(GetServiceName(Kind, false));
        uint32_t done = 0;
        // Pointer and size are passed, so zero bytes inside the garbage are sent too.
        EXPECT_TRUE(WritePipe(h, Bytes.data(), static_cast<uint32_t>(Bytes.size()), done, INFINITE));
        return h;
    }
    TTempFolder FData;
    std::vector<std::unique_ptr<TChildProcess>> FPeers;
};

} // namespace

TEST(GetServiceName, NamesEveryKind) {
    // Several kinds share one service. stIMAP, for example, gives "POP3" as its short name, "IMAP"
    // when the alternative is asked for, and "CorvanePOP3" as the service name.
    struct {
        TServiceType Kind;
        const char* Short;
        const char* Alternative;
        const char* Windows;
    } cases[] = {
        {stSMTP, "SMTP", "SMTP", "CorvaneSMTP"},
        {stPOP3, "POP3", "POP3", "CorvanePOP3"},
        {stControl, "Control", "Control", "CorvaneControl"},
        {stIM, "IM", "IM", "CorvaneIM"},
        {stCalendar, "GW", "GW", "CorvaneCalendar"},
        {stDummy, "", "", ""},
        {stSocks, "Control", "SOCKS", "CorvaneControl"},
        {stLDAP, "Control", "LDAP", "CorvaneControl"},
        {stIMAP, "POP3", "IMAP", "CorvanePOP3"},
        {stFTP, "Control", "FTP", "CorvaneControl"},
        {stAntiSpam, "SMTP", "SMTP", ""},
        {stSIP, "IM", "SIP", "CorvaneIM"},
        {stSyncML, "Control", "Control", "CorvaneControl"},
        {stWebClient, "Control", "Control", "CorvaneControl"},
        {stCalDAV, "Control", "Control", "CorvaneControl"},
        {stSMS, "Control", "Control", "CorvaneControl"},
        {stSyncPush, "Control", "Control", "CorvaneControl"},
        {stCommtouch, "", "", ""},
        {stTunnels, "", "", "CorvaneControl"},
        {stSIPCall, "IM", "SIPCall", "CorvaneIM"},
        {stActiveSync, "Control", "Control", "CorvaneControl"},
        {stAntiSpamReports, "", "", ""},
        {stPurple, "", "", ""},
        {stZarovi, "Control", "Zarovi", "CorvaneControl"},
        {stAll, "", "", ""},
        {stSNMP, "Control", "Control", "CorvaneControl"},
        {stProxy, "Control", "Control", "CorvaneControl"},
        {stVoicemail, "", "", ""},
        {stCorvaneD, "CorvaneD", "CorvaneD", "CorvaneCorvaneD"},
        {stMeeting, "IM", "IM", "CorvaneCalendar"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetServiceName(c.Kind, true, false), c.Short) << int(c.Kind);
        EXPECT_EQ(GetServiceName(c.Kind, true, true), c.Alternative) << int(c.Kind);
        EXPECT_EQ(GetServiceName(c.Kind, false, false), c.Windows) << int(c.Kind);
        // The last argument matters only for short names; the service name is the same with or
        // without it.
        EXPECT_EQ(GetServiceName(c.Kind, false, true), c.Windows) << int(c.Kind);
    }
    const std::string exe = ExecutablePath();
    // For stNone the short name is the program's own file name, the part after the last backslash.
    // Without a backslash, rfind gives npos, adding 1 wraps to 0, and the whole path is compared.
    EXPECT_EQ(GetServiceName(stNone, true), exe.substr(exe.rfind('\\') + 1));
    EXPECT_EQ(GetServiceName(stNone, false), "");
    // A value outside the table must give an empty name.
    EXPECT_EQ(GetServiceName(static_cast<TServiceType>(32), true), "");
}

TEST(GetServiceName, TheAntivirusHostIsNamedOnlyForTheLocalEngineAlone) {
    // This is a reference to the live settings, so both engine flags are saved here and written
    // back at the end. The checks in between are EXPECT, which lets a failing case still reach the
    // restore.
    TmailStructure& s = MailSettings();
    const uint8_t local = s.LocalAntiVirus, second = s.SecondAntiVirus;
    struct {
        uint8_t Local, Second;
        const char* Name;
    } cases[] = {{1, 0, "kavehost"}, {1, 1, ""}, {0, 0, ""}, {0, 1, ""}};
    for (const auto& c : cases) {
        s.LocalAntiVirus = c.Local;
        s.SecondAntiVirus = c.Second;
        EXPECT_EQ(GetServiceName(stAntivirus, false), c.Name) << int(c.Local) << int(c.Second);
        // The short name does not depend on the engine flags; only the service name does.
        EXPECT_EQ(GetServiceName(stAntivirus, true), "SMTP");
    }
    s.LocalAntiVirus = local;
    s.SecondAntiVirus = second;
}

TEST(CommandFrames, CarryTheCodeTheLengthAndThePayload) {
    const std::string raw = BuildCommandFrame(cmdFastLoggerData, {"0123456789"}, true);
    // The length counts its own four bytes but not the code: 4 + 10 payload bytes = 14. A raw
    // frame carries its payload unchanged.
    EXPECT_EQ(raw, Le32(0x1022) + Le32(14) + "0123456789");
    const std::string one = BuildCommandFrame(cmdGroupwareCall, {"abc"}, false);
    // A frame that is not raw has eight Base64 fields joined by seven semicolons, with missing
    // fields left empty. Here the length is 4 for itself, 4 for "YWJj" and 7 separators, 15 in
    // all.
    EXPECT_EQ(one, Le32(0x1009) + Le32(4 + 4 + 7) + "YWJj;;;;;;;");
    const std::string all = BuildCommandFrame(cmdControlCall, {"a", "b;c", "", "d", "", "", "", "\x01\xFF"}, false);
    // Skipping 8 bytes drops the code and the length. Encoding keeps the semicolon inside "b;c"
    // from being taken as a separator, since it travels as "Yjtj", and lets the bytes 01 FF pass
    // as text.
    EXPECT_EQ(all.substr(8), "YQ==;Yjtj;;ZA==;;;;Af8=");
    std::array<std::string, 8> fields;
    ASSERT_TRUE(DecodeCommandFields(all.substr(8), fields));
    EXPECT_EQ(fields, (std::array<std::string, 8>{"a", "b;c", "", "d", "", "", "", "\x01\xFF"}));
    // Decoding needs exactly eight fields. These have too few or too many separators, and the
    // empty string is refused rather than read as eight empty fields.
    for (const char* bad : {"", "a;b", "YQ==;;;;;;;;", ";;;;;;"})
        EXPECT_FALSE(DecodeCommandFields(bad, fields)) << bad;
}

TEST_F(ServiceCommandsTest, ReadCommandFrameTakesWholeFramesAndRefusesBrokenOnes) {
    // An ordinary frame's payload is its length minus 4, so 7 means three bytes and 4 means none.
    // The window message codes have no such length: the four words after the code, 16 bytes, are
    // all payload.
    struct {
        const char* Case;
        std::string Bytes;
        bool HangUp;
        bool Ok;
        TPipeError Error;
        int32_t Code;
        std::string Payload;
    } cases[] = {
        {"a raw frame", Le32(0x1022) + Le32(7) + "abc", false, true, piperrNone, 0x1022, "abc"},
        {"an empty payload", Le32(0x1025) + Le32(4), false, true, piperrNone, 0x1025, ""},
        {"a window message", Le32(0x1000) + Le32(16) + Le32(1) + Le32(2) + Le32(0), false, true, piperrNone, 0x1000,
         Le32(16) + Le32(1) + Le32(2) + Le32(0)},
        {"a client that hung up between frames", "", true, false, piperrNone, 0, ""},
        {"a code cut short", "\x22\x10", true, false, piperrUnknown, 0, ""},
        {"a length cut short", Le32(0x1022) + "\x07", true, false, piperrUnknown, 0, ""},
        {"a length below 4", Le32(0x1022) + Le32(3), false, false, piperrUnknown, 0, ""},
        {"a negative length", Le32(0x1022) + Le32(-8), false, false, piperrUnknown, 0, ""},
        {"a huge length", Le32(0x1022) + Le32(0x7FFFFFFF), false, false, piperrUnknown, 0, ""},
        {"a payload cut short", Le32(0x1022) + Le32(100) + "abc", true, false, piperrUnknown, 0, ""},
        {"a window message cut short", Le32(0x1003) + Le32(16), true, false, piperrUnknown, 0, ""},
    };
    for (const auto& c : cases) {
        const TPipeHandle listener = CreateNamedPipeServer("Frames", 2);
        const TPipeHandle client = OpenNamedPipe("Frames");
        TPipe service(/*Tout=*/0);  // blocking: a bad frame must end without a time limit
        // One thread plays both ends, so the client has to be opened before this wait; nobody
        // could connect during it.
        service.PipeHandle = ConnectNamedPipe(listener, INFINITE);
        uint32_t done = 0;
        WritePipe(client, c.Bytes.data(), static_cast<uint32_t>(c.Bytes.size()), done, INFINITE);
        // Closing before the read lets truncated input end at once. Where the client stays open, a
        // bad length must be refused from the header alone, because waiting for the promised bytes
        // would block for good.
        if (c.HangUp) ClosePipe(client);
        TCommandFrame frame;
        TPipeError err = piperrNone;
        EXPECT_EQ(ReadCommandFrame(service, frame, &err), c.Ok) << c.Case;
        // A false result with piperrNone means the client left between frames, which is a normal
        // end. A hang-up in the middle of a frame gives piperrUnknown.
        EXPECT_EQ(err, c.Error) << c.Case;
        if (c.Ok) {
            EXPECT_EQ(frame.Code, c.Code) << c.Case;
            EXPECT_EQ(frame.Payload, c.Payload) << c.Case;
        }
        if (!c.HangUp) ClosePipe(client);
        CloseNamedPipeServer(listener);
    }
}

TEST_F(ServiceCommandsTest, EachCallReachesItsServicesPipeWithItsCode) {
    Serve("CorvaneCalendar");
    Serve("CorvaneIM");
    Serve("CorvaneControl");
    std::string reply;
    // Starts as an error so that the check for piperrNone below proves a successful call
    // overwrites it.
    TPipeError err = piperrUnknown;
    EXPECT_TRUE(CallGroupwareService(reply, "addvcard", "u@x", "f", "BEGIN:VCARD", "", "6", 5000, &err));
    // The peer echoes the code in decimal and then the eight fields: 0x1009 is 4105. The two empty
    // fields at the end were added by the call, which was given only six.
    EXPECT_EQ(reply, "4105|addvcard|u@x|f|BEGIN:VCARD||6||");
    EXPECT_EQ(err, piperrNone);
    EXPECT_TRUE(CallIMService(reply, "1", "2", "3", "4", "5", 5000));
    EXPECT_EQ(reply, "4111|1|2|3|4|5|||");
    EXPECT_TRUE(CallControlService(reply, {"SMSHTTP", "b", "c", "d", "e", "f", "g", "h"}, 5000));
    EXPECT_EQ(reply, "4112|SMSHTTP|b|c|d|e|f|g|h");
    EXPECT_TRUE(CallServicePipe(stControl, cmdFastLoggerData, reply, {"\x03raw bytes"}, nullptr, 5000, nullptr, true));
    EXPECT_EQ(reply, "1");
    // The call succeeds although the peer answers "-1". The result says whether a reply came back,
    // and the reply says what the service made of the request.
    EXPECT_TRUE(CallServicePipe(stControl, cmdInvalidate, reply, {"refresh"}, nullptr, 5000, nullptr, false));
    EXPECT_EQ(reply, "-1") << "a request the service does not know";
    EXPECT_TRUE(CallServicePipe(stControl, 0x4444, reply, {"x"}, nullptr, 5000, nullptr, true));
    EXPECT_EQ(reply, "-1");
}

TEST_F(ServiceCommandsTest, AHolderKeepsOneConnectionForAStreamOfFrames) {
    Serve("CorvaneControl");
    // An empty holder makes the first call connect and store its client there; later calls with
    // the same holder reuse it.
    TPipeHolder holder;
    std::string reply;
    ASSERT_TRUE(CallServicePipe(stControl, cmdInvalidate, reply, {"invalidate"}, &holder, 5000, nullptr, false));
    ASSERT_NE(holder, nullptr);
    TPipeClient* first = holder.get();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(CallServicePipe(stControl, cmdInvalidate, reply, {"invalidate"}, &holder, 5000, nullptr, false));
        EXPECT_EQ(reply, "1");
    }
    // The same pointer after three more calls shows that no new client was made.
    EXPECT_EQ(holder.get(), first);
    FPeers.back()->Kill();
    EXPECT_FALSE(CallServicePipe(stControl, cmdInvalidate, reply, {"invalidate"}, &holder, 5000, nullptr, false))
        << "the service has gone";
    // A failed call leaves the dead client in the holder, so the caller must reset it before
    // expecting a new connection.
    EXPECT_EQ(holder.get(), first) << "the caller decides when to drop it";
}

TEST_F(ServiceCommandsTest, WithoutItsServiceACallFailsAndAHolderKeepsTheFailedClient) {
    // A leftover value shows that a failed call empties the reply instead of leaving old text in
    // it.
    std::string reply = "stale";
    TPipeError err = piperrNone;
    EXPECT_FALSE(CallServicePipe(stIM, cmdIMCall, reply, {"x"}, nullptr, 100, &err, false));
    EXPECT_EQ(reply, "");
    EXPECT_EQ(err, piperrUnknown);
    TPipeHolder holder;
    EXPECT_FALSE(CallServicePipe(stIM, cmdIMCall, reply, {"x"}, &holder, 100, nullptr, false));
    // ASSERT is used because the next line dereferences the holder.
    ASSERT_NE(holder, nullptr);
    EXPECT_FALSE(holder->Success);
    EXPECT_FALSE(CallServicePipe(stDummy, cmdIMCall, reply, {"x"}, nullptr, 100, nullptr, false)) << "a kind without a pipe";
}

TEST_F(ServiceCommandsTest, AServiceDropsAClientThatSendsGarbageAndServesTheNext) {
    TChildProcess& peer = Serve("CorvaneControl");
    // The third entry promises 60 payload bytes, sends 13 and keeps the connection open, so the
    // service has to give up by itself. The last one needs its explicit size because the literal
    // contains zero bytes; its length word is 0x80000000, negative as a signed number.
    const std::vector<std::string> garbage = {
        Le32(0x1010) + Le32(2),                      // a length below 4
        Le32(0x1010) + Le32(0x7FFFFFF0),             // a huge length
        Le32(0x1010) + Le32(64) + "only a little",   // cut short, then silence
        std::string("\xFF\xFE\xFD\xFC\x00\x00\x00\x80", 8),
    };
    for (const std::string& g : garbage) {
        const TPipeHandle h = SendRaw(stControl, g);
        EXPECT_EQ(peer.ReadLine(), "dropped");
        // The service hung up on us: our read ends.
        char c;
        uint32_t done = 0;
        EXPECT_FALSE(ReadPipe(h, &c, 1, done, INFINITE));
        ClosePipe(h);
        std::string reply;
        // A good call after each bad client shows that the service still accepts new connections.
        EXPECT_TRUE(CallServicePipe(stControl, cmdInvalidate, reply, {"invalidate"}, nullptr, 5000, nullptr, false));
        EXPECT_EQ(reply, "1");
    }
}

TEST_F(ServiceCommandsTest, AServiceThatRepliesGarbageFailsTheCallWithoutAHang) {
    struct {
        const char* Case;
        std::string Reply;
    } cases[] = {{"a negative length", Le32(-5)},
                 {"a huge length", Le32(0x7FFFFFFF)},
                 {"a reply cut short", Le32(50) + "short"},
                 {"half a length", "\x01\x00"}};
    for (const auto& c : cases) {
        const TPipeHandle listener = CreateNamedPipeServer("CorvaneIM", 2);
        // The thread uses the listener and the case by reference, so it must be joined before
        // either goes away. It reads the request first, then answers, and its pipe closes when the
        // lambda ends.
        std::thread service([&] {
            TPipe p(0);
            p.PipeHandle = ConnectNamedPipe(listener, INFINITE);
            TCommandFrame f;
            ReadCommandFrame(p, f);
            p.WriteStr(c.Reply);
        });  // and hangs up
        std::string reply = "stale";
        TPipeError err = piperrNone;
        // A timeout of 0 sets no limit, so the call has to fail because of the bad length or the
        // hang-up.
        EXPECT_FALSE(CallIMService(reply, "a", "", "", "", "", /*TimeOut=*/0, &err)) << c.Case;
        EXPECT_EQ(reply, "") << c.Case;
        EXPECT_EQ(err, piperrUnknown) << c.Case;
        service.join();
        CloseNamedPipeServer(listener);
    }
}

TEST_F(ServiceCommandsTest, WindowMessagesTravelAsFramesOnTheServicesPipe) {
    TChildProcess& peer = Serve("CorvanePOP3");
    // stIMAP reaches the POP3 pipe. With Wait set, the result is the peer's own answer, here 30 +
    // 12 = 42.
    EXPECT_EQ(SendPipeWindowMessage(stIMAP, WM_USER + 1, 30, 12, /*Wait=*/true, 5000), 42);
    // Without Wait the result is 1 for a message that was delivered, and the peer prints what it
    // got: WM_USER is 1024, so WM_USER + 2 appears as 1026.
    EXPECT_EQ(SendPipeWindowMessage(stPOP3, WM_USER + 2, -1, 7, /*Wait=*/false, 5000), 1);
    EXPECT_EQ(peer.ReadLine(), "posted 1026 -1 7");
    // A result of 0 means failure in both modes, so a waiting caller cannot tell it from a service
    // that answers 0.
    EXPECT_EQ(SendPipeWindowMessage(stSMTP, WM_USER, 1, 2, true, 100), 0) << "no SMTP service";
    EXPECT_EQ(SendPipeWindowMessage(stSMTP, WM_USER, 1, 2, false, 100), 0);
    std::string cls, title;
    GetServiceWindowClass(stIMAP, cls, title);
    EXPECT_EQ(cls + "/" + title, "TPOP3Form/POP3");
    EXPECT_NE(FindServiceWindow(stIMAP), 0u);
    EXPECT_EQ(FindServiceWindow(stSMTP), 0u);
    EXPECT_EQ(FindServiceWindow(stAntiSpam), 0u) << "a kind without a window";
}

TEST_F(ServiceCommandsTest, AServiceCommandReachesOnlyARunningService) {
    TChildProcess& peer = Serve("CorvaneSMTP");
    // Known to the manager and stopped: nothing is written, even though the
    // pipe is served.
    const SC_HANDLE manager = OpenSCManager(SC_MANAGER_ALL_ACCESS);
    TServiceConfig c;
    c.ServiceName = "CorvaneSMTP";
    c.BinaryPathName = "/bin/true";
    const SC_HANDLE svc = CreateService(manager, c);
    EXPECT_FALSE(IsServiceInState(stSMTP, SERVICE_RUNNING));
    EXPECT_TRUE(IsServiceInState(stSMTP, SERVICE_STOPPED));
    EXPECT_FALSE(SendServiceCommand(stSMTP, WM_USER + 9, 1, 2));
    // The window path asks no manager.
    EXPECT_TRUE(PostServiceMessage(stSMTP, WM_USER + 10, 3, 4));
    // The peer's lines are read in order, so a forwarded WM_USER + 9 would have shown up here
    // first as 1033.
    EXPECT_EQ(peer.ReadLine(), "posted 1034 3 4") << "the command before it wrote nothing";
    // Unknown to the manager: the served pipe counts as a running service.
    DeleteService(svc);
    CloseServiceHandle(svc);
    CloseServiceHandle(manager);
    EXPECT_TRUE(IsServiceInState(stSMTP, SERVICE_RUNNING));
    EXPECT_TRUE(SendServiceCommand(stSMTP, WM_USER + 11, 5, 6));
    EXPECT_EQ(peer.ReadLine(), "posted 1035 5 6");
}

TEST_F(ServiceCommandsTest, StartTypesFollowTheSettingsOnlyWhenTheyChanged) {
    const SC_HANDLE manager = OpenSCManager(SC_MANAGER_ALL_ACCESS);
    const char* names[] = {"CorvaneSMTP", "CorvanePOP3", "CorvaneControl", "CorvaneIM", "CorvaneCalendar"};
    std::vector<SC_HANDLE> svc;
    for (const char* n : names) {
        TServiceConfig c;
        c.ServiceName = n;
        c.BinaryPathName = "/bin/true";
        c.StartType = SERVICE_DEMAND_START;
        svc.push_back(CreateService(manager, c));
    }
    // Reads the start type back from the service manager, so the checks see what was really stored
    // there and not the settings.
    const auto startType = [&](int k) {
        TServiceConfig c;
        QueryServiceConfig(svc[k], c);
        return c.StartType;
    };
    TmailStructure& s = MailSettings();
    uint8_t saved[5];
    std::copy(std::begin(s.ServiceStartTypes), std::end(s.ServiceStartTypes), saved);
    std::fill(std::begin(s.ServiceStartTypes), std::end(s.ServiceStartTypes), 0);
    // Makes the all-zero settings the baseline that the next apply compares with.
    RememberServiceStartTypes();
    // Value 1 means on demand, 2 means disabled, and a value such as 7 falls back to automatic.
    const uint8_t wanted[5] = {0, 1, 2, 7, 0};
    std::copy(std::begin(wanted), std::end(wanted), s.ServiceStartTypes);
    ApplyServiceStartTypes();
    // Kinds 0 and 4 did not change (0 to 0): untouched, still on demand.
    const uint32_t expected[5] = {SERVICE_DEMAND_START, SERVICE_DEMAND_START, SERVICE_DISABLED, SERVICE_AUTO_START,
                                  SERVICE_DEMAND_START};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(startType(k), expected[k]) << names[k];
    // Changed by hand; a second apply without a settings change touches nothing.
    ChangeServiceConfig(svc[2], SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE);
    // The first apply also moved the baseline to the new values, so this one finds no difference
    // and leaves the manual change alone.
    ApplyServiceStartTypes();
    EXPECT_EQ(startType(2), SERVICE_DEMAND_START);
    // A kind without a service is passed over quietly.
    DeleteService(svc[1]);
    // Changing 1 to 2 makes the apply act on this kind, whose service has just been deleted. It
    // must neither fail nor create the service again.
    s.ServiceStartTypes[1] = 2;
    ApplyServiceStartTypes();
    EXPECT_FALSE(ServiceExists("CorvanePOP3"));
    SetServiceStartType(stIM, 1, "CorvaneControl");
    EXPECT_EQ(startType(2), SERVICE_DEMAND_START) << "an explicit service name wins over the kind's";
    // Going from 1 to 2 takes CorvaneControl from on demand to disabled, although the kind passed
    // is stIM.
    SetServiceStartType(stIM, 2, "CorvaneControl");
    EXPECT_EQ(startType(2), SERVICE_DISABLED);
    std::copy(std::begin(saved), std::end(saved), s.ServiceStartTypes);
    // The baseline is reset together with the settings; otherwise a later apply would see the
    // restored values as a change.
    RememberServiceStartTypes();
    for (SC_HANDLE h : svc) CloseServiceHandle(h);
    CloseServiceHandle(manager);
}

TEST(RunningServiceKind, IsNoneInAStandAloneProgramUntilTheHostSetsIt) {
    // The kind is state of the whole process, so this holds only while nothing earlier in the run
    // has left another kind set. The last line puts stNone back for the same reason.
    EXPECT_EQ(RunningServiceKind(), stNone);
    SetRunningServiceKind(stIM);
    EXPECT_EQ(RunningServiceKind(), stIM);
    SetRunningServiceKind(stNone);
}
