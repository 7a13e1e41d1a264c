// Change notices: each test opens the notice sockets from its own settings
// and closes them again (CloseNotificationSockets) before and after, so the
// process-wide sockets carry nothing from one test to the next and the
// tests pass in any order. Notices are caught by UDP listeners bound to
// loopback on ports the system picks; every receive is bounded.
#include "groupware/NotificationMessagesUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/IPv6Unit.h"
#include "net/SocketsUnit.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace corvane {
namespace {

constexpr int32_t ReceiveTimeoutMS = 10000;

// A UDP socket bound to a loopback address on a port of the system's choice.
class TListener {
public:
    explicit TListener(const char* Address = "127.0.0.1") : FSocket(INVALID_SOCKET) {
        FSocket.SetSocketType(stUDP);
        FSocket.SetIPv6(IsIPv6Address(Address));
        FBound = FSocket.WinsockListen("", Address, 0, -1) == 0;
    }
    bool Bound() const { return FBound; }
    uint16_t Port() { return static_cast<uint16_t>(FSocket.GetLocalPort()); }
    std::string Entry() { return "127.0.0.1:" + std::to_string(Port()); }
    // The next datagram; "<none>" when none came in time.
    std::string Receive() {
        std::string data;
        if (!FSocket.AcceptData(data, ReceiveTimeoutMS)) return "<none>";
        return data;
    }

private:
    TCustomWinSocket FSocket;
    bool FBound = false;
};

class NotificationMessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        CloseNotificationSockets();
        FSaved = std::make_unique<TmailStructure>(MailSettings());
        FSavedLocal = GetServerLocalAddresses();
        SetEndpoints("");
        MailSettings().GroupwareNotifyLocal = 0;
        MailSettings().GroupwareNotifyLocalPort = 0;
        SetServerLocalAddresses("", "");
    }
    void TearDown() override {
        CloseNotificationSockets();
        TmailStructure& s = MailSettings();
        s.GroupwareNotificationHosts = FSaved->GroupwareNotificationHosts;
        s.GroupwareNotifyLocal = FSaved->GroupwareNotifyLocal;
        s.GroupwareNotifyLocalPort = FSaved->GroupwareNotifyLocalPort;
        s.HostName = FSaved->HostName;
        const size_t semi = FSavedLocal.find(';');
        SetServerLocalAddresses(FSavedLocal.substr(0, semi), FSavedLocal.substr(semi + 1));
    }
    static void SetEndpoints(const std::string& List) { MailSettings().GroupwareNotificationHosts = List; }
    static void Notify(std::string_view Account, std::string_view Params) {
        SendChangeNotification(stCalendar, Account, naAdd, ntItem, Params);
    }

private:
    std::unique_ptr<TmailStructure> FSaved;
    std::string FSavedLocal;
};

TEST_F(NotificationMessagesTest, ANoticeIsOneLineOfServiceAccountActionTypeAndParameters) {
    TListener listener;
    ASSERT_TRUE(listener.Bound());
    SetEndpoints(listener.Entry());
    const struct {
        TServiceType ST;
        const char* Account;
        TNotificationAction NA;
        TNotificationType NT;
        const char* Params;
        const char* Datagram;
    } cases[] = {
        {stCalendar, "owner@x", naAdd, ntItem, "params", "GW;owner@x;add;item;params\r\n"},
        {stSMTP, "ann@d.test", naUpdate, ntFolder, "F1;INBOX;M", "SMTP;ann@d.test;update;folder;F1;INBOX;M\r\n"},
        {stCalendar, "ann@d.test", naDelete, ntItem, "", "GW;ann@d.test;delete;item;\r\n"},
        {stCalendar, "ann@d.test", naSetDefault, ntFolder, "F2", "GW;ann@d.test;set-default;folder;F2\r\n"},
        // Sent as given: nothing is encoded or cut at a line end.
        {stCalendar, "a b;c", naAdd, ntItem, "x\r\ny\xE9", "GW;a b;c;add;item;x\r\ny\xE9\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Datagram);
        SendChangeNotification(c.ST, c.Account, c.NA, c.NT, c.Params);
        EXPECT_EQ(listener.Receive(), c.Datagram);
    }
}

TEST_F(NotificationMessagesTest, EveryEndpointGetsTheSameDatagram) {
    TListener a, b;
    ASSERT_TRUE(a.Bound() && b.Bound());
    // Blanks and empty entries are dropped; a host name is resolved.
    SetEndpoints(" ;" + a.Entry() + " ;; localhost:" + std::to_string(b.Port()) + ";");
    Notify("owner@x", "id1;f");
    EXPECT_EQ(a.Receive(), "GW;owner@x;add;item;id1;f\r\n");
    EXPECT_EQ(b.Receive(), "GW;owner@x;add;item;id1;f\r\n");
    EXPECT_EQ(OpenNotificationSockets(), 2);
}

TEST_F(NotificationMessagesTest, AnIPv6AddressInBracketsIsAnEndpoint) {
    if (!IPv6Available()) GTEST_SKIP() << "no IPv6 on this machine";
    TListener listener("::1");
    if (!listener.Bound()) GTEST_SKIP() << "::1 cannot be bound here";
    SetEndpoints("[::1]:" + std::to_string(listener.Port()));
    Notify("owner@x", "v6");
    EXPECT_EQ(listener.Receive(), "GW;owner@x;add;item;v6\r\n");
}

TEST_F(NotificationMessagesTest, EntriesThatDoNotResolveAreLeftOut) {
    TListener listener;
    ASSERT_TRUE(listener.Bound());
    const std::string port = std::to_string(listener.Port());
    // Sent as they stand, the first would go to 0.0.0.0 (this host) and the
    // second to the broadcast address.
    for (const std::string& bad : {"no-such-host.invalid:" + port, "300.1.1.1:" + port, "[zz::1]:" + port}) {
        SCOPED_TRACE(bad);
        CloseNotificationSockets();
        SetEndpoints(bad);
        EXPECT_EQ(OpenNotificationSockets(), 0);
        CloseNotificationSockets();
        SetEndpoints(bad + ";" + listener.Entry());
        EXPECT_EQ(OpenNotificationSockets(), 1);
        Notify("owner@x", bad);
        EXPECT_EQ(listener.Receive(), "GW;owner@x;add;item;" + bad + "\r\n");
    }
}

TEST_F(NotificationMessagesTest, NoEndpointsAndNotifyLocalOffOpenAndSendNothing) {
    TListener listener;
    ASSERT_TRUE(listener.Bound());
    // The primary host name would be the local endpoint if notify-local were on.
    MailSettings().HostName = "127.0.0.1";
    MailSettings().GroupwareNotifyLocalPort = listener.Port();
    Notify("owner@x", "lost");
    EXPECT_EQ(OpenNotificationSockets(), 0);
    // The same settings with notify-local on do reach it: the listener is live.
    MailSettings().GroupwareNotifyLocal = 1;
    Notify("owner@x", "kept");
    EXPECT_EQ(listener.Receive(), "GW;owner@x;add;item;kept\r\n");
}

TEST_F(NotificationMessagesTest, AnEmptyAccountSendsNothing) {
    TListener listener;
    ASSERT_TRUE(listener.Bound());
    SetEndpoints(listener.Entry());
    Notify("", "lost");
    Notify("owner@x", "kept");
    // Datagrams from one socket to loopback keep their order: the first one
    // to come is the first one sent.
    EXPECT_EQ(listener.Receive(), "GW;owner@x;add;item;kept\r\n");
}

TEST_F(NotificationMessagesTest, NotifyLocalAddsEachLocalAddressWithTheLocalPort) {
    TListener listener;
    ASSERT_TRUE(listener.Bound());
    const struct {
        const char* List1;
        const char* List2;
        const char* HostName;
        int32_t Endpoints;
    } cases[] = {
        {"127.0.0.1", "", "other.test", 1},
        {"", "127.0.0.1", "other.test", 1},
        {" 127.0.0.1 ;", "127.0.0.1", "other.test", 2},
        // Both lists empty: the primary host name.
        {"", "", " 127.0.0.1 ;other.test", 1},
    };
    MailSettings().GroupwareNotifyLocal = 1;
    MailSettings().GroupwareNotifyLocalPort = listener.Port();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.List1) + "|" + c.List2 + "|" + c.HostName);
        CloseNotificationSockets();
        SetServerLocalAddresses(c.List1, c.List2);
        MailSettings().HostName = c.HostName;
        Notify("owner@x", "local");
        for (int32_t i = 0; i < c.Endpoints; ++i) EXPECT_EQ(listener.Receive(), "GW;owner@x;add;item;local\r\n");
        EXPECT_EQ(OpenNotificationSockets(), c.Endpoints);
    }
}

TEST_F(NotificationMessagesTest, ALocalIPv6AddressIsWrittenInBrackets) {
    if (!IPv6Available()) GTEST_SKIP() << "no IPv6 on this machine";
    TListener listener("::1");
    if (!listener.Bound()) GTEST_SKIP() << "::1 cannot be bound here";
    MailSettings().GroupwareNotifyLocal = 1;
    MailSettings().GroupwareNotifyLocalPort = listener.Port();
    SetServerLocalAddresses("::1", "");
    Notify("owner@x", "v6");
    EXPECT_EQ(listener.Receive(), "GW;owner@x;add;item;v6\r\n");
}

TEST_F(NotificationMessagesTest, TheSocketsStayOpenUntilClosed) {
    TListener first, second;
    ASSERT_TRUE(first.Bound() && second.Bound());
    SetEndpoints(first.Entry());
    Notify("owner@x", "1");
    EXPECT_EQ(first.Receive(), "GW;owner@x;add;item;1\r\n");
    // A changed list counts only once the sockets are opened again.
    SetEndpoints(second.Entry());
    Notify("owner@x", "2");
    EXPECT_EQ(first.Receive(), "GW;owner@x;add;item;2\r\n");
    CloseNotificationSockets();
    Notify("owner@x", "3");
    EXPECT_EQ(second.Receive(), "GW;owner@x;add;item;3\r\n");
}

TEST_F(NotificationMessagesTest, EndpointsThatAllFailedAreNotOpenedAgainForEveryNotice) {
    TListener listener;
    ASSERT_TRUE(listener.Bound());
    SetEndpoints("no-such-host.invalid:" + std::to_string(listener.Port()));
    Notify("owner@x", "1");
    // Were the failed list tried again, this notice would reach the listener.
    SetEndpoints(listener.Entry());
    Notify("owner@x", "2");
    CloseNotificationSockets();
    Notify("owner@x", "3");
    EXPECT_EQ(listener.Receive(), "GW;owner@x;add;item;3\r\n");
}

// A close while other threads send leaves each send with whole sockets.
TEST_F(NotificationMessagesTest, ClosingWhileSendingFreesNoSocketUnderASend) {
    TListener busy, last;
    ASSERT_TRUE(busy.Bound() && last.Bound());
    SetEndpoints(busy.Entry() + ";" + busy.Entry() + ";" + busy.Entry());
    std::atomic<bool> stop{false};
    std::atomic<int32_t> sent{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&] {
            while (!stop.load()) {
                Notify("owner@x", "x");
                ++sent;
            }
        });
    // Each close lands among sends that reopen the sockets.
    for (int i = 0; i < 500; ++i) {
        const int32_t before = sent.load();
        CloseNotificationSockets();
        while (sent.load() < before + 2) std::this_thread::yield();
    }
    stop = true;
    for (std::thread& t : senders) t.join();
    // The busy listener may have dropped datagrams; a fresh one tells
    // whether the sockets still work.
    SetEndpoints(last.Entry());
    CloseNotificationSockets();
    Notify("owner@x", "last");
    EXPECT_EQ(last.Receive(), "GW;owner@x;add;item;last\r\n");
}

// Each send holds the first socket's lock while it writes to every socket,
// so no other thread's datagram gets in between: both endpoints see the
// datagrams in the same order, each whole.
TEST_F(NotificationMessagesTest, ConcurrentNoticesArriveWholeAndInTheSameOrderAtEveryEndpoint) {
    constexpr int32_t Threads = 6;
    constexpr int32_t PerThread = 100;
    constexpr int32_t Total = Threads * PerThread;
    TListener a, b;
    ASSERT_TRUE(a.Bound() && b.Bound());
    SetEndpoints(a.Entry() + ";" + b.Entry());
    ASSERT_EQ(OpenNotificationSockets(), 2);
    std::vector<std::string> gotA, gotB;
    // The listeners drain while the senders run, and a sender waits while
    // Window notices are on their way, so a loaded machine drops none for
    // want of buffer room.
    constexpr int32_t Window = 32;
    std::mutex flowLock;
    std::condition_variable flow;
    int32_t sent = 0;
    int32_t receivedA = 0, receivedB = 0;
    auto drain = [&](TListener& L, std::vector<std::string>& Got, int32_t& Received) {
        for (int32_t i = 0; i < Total; ++i) {
            std::string d = L.Receive();
            if (d == "<none>") break;
            Got.push_back(std::move(d));
            std::lock_guard<std::mutex> g(flowLock);
            ++Received;
            flow.notify_all();
        }
    };
    std::thread readerA(drain, std::ref(a), std::ref(gotA), std::ref(receivedA));
    std::thread readerB(drain, std::ref(b), std::ref(gotB), std::ref(receivedB));
    std::vector<std::thread> senders;
    for (int32_t t = 0; t < Threads; ++t)
        senders.emplace_back([&, t] {
            const std::string account = "user" + std::to_string(t) + "@x";
            for (int32_t i = 0; i < PerThread; ++i) {
                {
                    std::unique_lock<std::mutex> g(flowLock);
                    // Bounded: should a datagram be lost, the readers give up
                    // and the count below tells.
                    flow.wait_for(g, std::chrono::milliseconds(ReceiveTimeoutMS),
                                  [&] { return sent - std::min(receivedA, receivedB) < Window; });
                    ++sent;
                }
                SendChangeNotification(stCalendar, account, naUpdate, ntItem,
                                       std::string(40 + t, 'p') + ";" + std::to_string(i));
            }
        });
    for (auto& s : senders) s.join();
    readerA.join();
    readerB.join();
    ASSERT_EQ(gotA.size(), size_t(Total));
    ASSERT_EQ(gotB.size(), size_t(Total));
    EXPECT_TRUE(gotA == gotB) << "the endpoints saw the notices in different orders";
    std::set<std::string> expected;
    for (int32_t t = 0; t < Threads; ++t)
        for (int32_t i = 0; i < PerThread; ++i)
            expected.insert("GW;user" + std::to_string(t) + "@x;update;item;" + std::string(40 + t, 'p') + ";" +
                            std::to_string(i) + "\r\n");
    EXPECT_TRUE(std::set<std::string>(gotA.begin(), gotA.end()) == expected) << "a datagram came in pieces or twice";
}

} // namespace
} // namespace corvane
