// The callout against scripted SMTP servers (aiosmtpd and raw ones that
// misbehave) and Zarovi responders: results by verify type and domain type,
// with and without the cache, the session's commands, and the replies read.
#include "mail/SMTPCallout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ZaroviTestSupport.h"
#include "accounts/DomainConfig.h"
#include "lib/MailAddresses.h"
#include "lib/SystemDates.h"
#include "mail/SMTPUnit.h"
#include "mail/ZaroviUnit.h"
#include "net/SSLUnit.h"
#include "platform/DateTime.h"
#include "runtime/SharedSettings.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

using testing::TScriptPeer;

// This drives the reply parser alone, with no server: each text goes in piece by piece, and the
// test looks at the returned state, the reply class and how much text is still held.
TEST(CalloutReplies, ReadAsWholeReplies) {
    // 10000 continuation lines make 148890 bytes and the closing line adds 10, so this reply is
    // far longer than one read of 255 and can end only at "250 last".
    const std::string flood = [] {
        std::string s;
        for (int i = 0; i < 10000; ++i) s += "250-line " + std::to_string(i) + "\r\n";
        return s + "250 last\r\n";
    }();
    struct TCase {
        std::string Text;
        // 1 means a whole reply has been read, 0 that more data is needed, and -1 that the text
        // passed MaxCalloutReply without completing. A text with no line end, or with only a
        // "250-" line, therefore stays at 0.
        int32_t State;
        // The first digit of a three digit code. A completed line without such a code, like "99
        // short" or "2500 long", still counts as a reply but has class 0.
        uint8_t Class;
    } cases[] = {
        {"220 ready\r\n", 1, 2},
        {"250-peer.test\r\n250-SIZE 100\r\n250 HELP\r\n", 1, 2},
        {"550 5.1.1 no such user\r\n", 1, 5},
        {"450 later\r\n", 1, 4},
        {"354 go on\r\n", 1, 3},
        {"250 no line end yet", 0, 0},
        {"250-first line\r\n", 0, 0},
        {"\r\n", 1, 0},
        {"abc def\r\n", 1, 0},
        {"99 short\r\n", 1, 0},
        {"2500 long\r\n", 1, 0},
        {flood, 1, 2},
        {std::string(MaxCalloutReply + 1, 'x'), -1, 0},
    };
    for (const TCase& c : cases) {
        // Fed in pieces of the size the session reads.
        std::string reply;
        // 99 is a class no case expects, so a parser that reports a whole reply without setting
        // the class fails the comparison below.
        uint8_t cls = 99;
        int32_t state = 0;
        // Feeding stops at the first state other than 0, as nothing may be added to a finished or
        // rejected reply. The flood takes 584 pieces: 583 of 255 bytes and a last one of 235,
        // which holds the closing line.
        for (size_t at = 0; at < c.Text.size() && state == 0; at += 255)
            state = AddCalloutReplyData(reply, std::string_view(c.Text).substr(at, 255), cls);
        EXPECT_EQ(state, c.State) << c.Text.substr(0, 40);
        if (c.State == 1) {
            EXPECT_EQ(cls, c.Class) << c.Text.substr(0, 40);
        }
        // Continuation lines go as they complete: the reply stays small.
        EXPECT_LE(reply.size(), MaxCalloutReply + 255);
    }
}

// The fixture gives every test the same timeouts and no leftover cache. Tests that want a cache
// create it themselves, so a check without one goes to the servers each time.
class CalloutTest : public testing::ZaroviTest {
protected:
    void SetUp() override {
        ZaroviTest::SetUp();
        // Both timeouts are set again before each test because some tests lower them: to 100 for
        // servers that stay silent, and to 1 for a silent Zarovi responder.
        ClientReplyTimeout = 1500;
        SharedSettings().ZaroviTimeout = 60;
    }
    void TearDown() override {
        FreeCalloutCache();
        ZaroviTest::TearDown();
    }

    // Starts the scripted SMTP servers of Scripts.
    bool StartSMTP(TScriptPeer& Peer, const std::vector<std::string>& Scripts) {
        // The peer script takes the certificate as its first argument, even where no server uses
        // TLS. Each script after it reads "name:behaviour:address=code,...", and an address that
        // isn't listed is refused with 550.
        std::vector<std::string> args{CertificatePem()};
        args.insert(args.end(), Scripts.begin(), Scripts.end());
        return Peer.Start("callout_peer.py", args);
    }

    // The check of Address in Domain, as the account checks ask it.
    uint8_t Check(const std::string& Domain, const std::string& Address, std::string& Server,
                  TSSLContext Context = nullptr) {
        TDomainConfig config;
        // EXPECT is used since ASSERT returns without a value and can't stand in a function that
        // returns one. The domain must have been written with PutDomain before this call.
        EXPECT_TRUE(LoadDomainConfig(Domain, config));
        return CheckRemoteAccount("", "<>", Address, config, Domain, Server, Context);
    }

    // The commands each server received, "name line" each.
    static std::vector<std::string> Commands(TScriptPeer& Peer) {
        std::vector<std::string> cmds;
        // Other lines of the peer are skipped. "CMD t MAIL <>" loses its first four characters and
        // comes back as "t MAIL <>", so the server's name stays in front of the command.
        for (const std::string& line : Peer.Sync())
            if (line.rfind("CMD ", 0) == 0) cmds.push_back(line.substr(4));
        return cmds;
    }
};

TEST_F(CalloutTest, ResultsByVerifyTypeAndDomainType) {
    // ann is accepted and bob put off in both domains, while carl is in no list and so is refused.
    // The leading colon lets the text be joined directly to "a:smtp".
    const std::string codes = ":ann@dist.test=250,ann@backup.test=250,bob@dist.test=450,bob@backup.test=450";
    struct TCase {
        TDomainType Type;
        TDomainVerifyType Verify;
        std::vector<std::string> Scripts;
        const char* Local;  // the local part asked
        // 2 means the address is accepted, 0 refused and 1 undecided. In a backup domain an
        // undecided SMTP check counts as 2: bob's 450 gives 1 at dist.test but 2 at backup.test,
        // with no server returned. A refusal moves on to the next server, yet it can't undo an
        // earlier undecided answer: carl with 252 from a and 550 from b ends as 1.
        uint8_t Result;
        const char* Server;  // name of the server that comes back, "" none
    } cases[] = {
        {dtDistributed, dvtRCPT, {"a:smtp:", "b:smtp" + codes}, "ann", 2, "b"},
        {dtDistributed, dvtVRFY, {"a:smtp" + codes}, "ann", 2, "a"},
        {dtDistributed, dvtDefault, {"a:smtp" + codes}, "ann", 2, "a"},
        {dtDistributed, dvtRCPT, {"a:smtp" + codes, "b:smtp" + codes}, "carl", 0, ""},
        {dtDistributed, dvtRCPT, {"a:smtp" + codes, "b:smtp" + codes}, "bob", 1, ""},
        {dtBackup, dvtRCPT, {"a:smtp" + codes, "b:smtp" + codes}, "bob", 2, ""},
        {dtDistributed, dvtRCPT, {"m:multiline" + codes}, "ann", 2, "m"},
        {dtDistributed, dvtRCPT, {"f:flood" + codes}, "ann", 2, "f"},
        {dtDistributed, dvtRCPT, {"s:silent", "a:smtp" + codes}, "ann", 2, "a"},
        {dtDistributed, dvtRCPT, {"s:silent"}, "ann", 1, ""},
        {dtBackup, dvtRCPT, {"s:silent"}, "ann", 2, ""},
        {dtDistributed, dvtRCPT, {"n:nocrlf"}, "ann", 1, ""},
        {dtDistributed, dvtRCPT, {"e:endless"}, "ann", 1, ""},
        {dtDistributed, dvtRCPT, {"c:cut"}, "ann", 1, ""},
        {dtDistributed, dvtRCPT, {"g:greet554"}, "ann", 1, ""},
        {dtDistributed, dvtRCPT, {"c:cut", "a:smtp" + codes}, "ann", 2, "a"},
        // 252 "cannot verify" says nothing of the address.
        {dtDistributed, dvtVRFY, {"a:smtp:ann@dist.test=252"}, "ann", 1, ""},
        {dtDistributed, dvtRCPT, {"a:smtp:ann@dist.test=252"}, "ann", 1, ""},
        {dtBackup, dvtVRFY, {"a:smtp:ann@backup.test=252"}, "ann", 2, ""},
        {dtDistributed, dvtVRFY, {"a:smtp:ann@dist.test=252", "b:smtp" + codes}, "ann", 2, "b"},
        {dtDistributed, dvtVRFY, {"a:smtp:carl@dist.test=252", "b:smtp" + codes}, "carl", 1, ""},
    };
    for (const TCase& c : cases) {
        TScriptPeer peer;
        ASSERT_TRUE(StartSMTP(peer, c.Scripts)) << peer.Why;
        const std::string domain = c.Type == dtBackup ? "backup.test" : "dist.test";
        // The peer has to be running by now, because its server addresses go into the domain's
        // target list, in the order of the scripts.
        PutDomain(domain, c.Type, c.Verify, peer.Servers());
        std::string server;
        const std::string address = std::string(c.Local) + "@" + domain;
        const std::string label = c.Scripts.front().substr(0, 10) + " " + address;
        // Where no server ever completes a reply, a short wait ends the same
        // way: there is no late reply a longer one would still see.
        const bool noneReplies = std::all_of(c.Scripts.begin(), c.Scripts.end(), [](const std::string& s) {
            return s.find(":silent") != std::string::npos || s.find(":nocrlf") != std::string::npos;
        });
        // One server that answers is enough to keep the long wait: "s:silent" followed by "a:smtp"
        // needs it for a. Setting the value on every pass also keeps a 100 from reaching the next
        // case.
        ClientReplyTimeout = noneReplies ? 100 : 1500;
        EXPECT_EQ(Check(domain, address, server), c.Result) << label;
        // The table holds script names, as the addresses are known only once the peer runs. An
        // empty name means the check must leave the server empty, also where a backup domain gives
        // 2.
        EXPECT_EQ(server, *c.Server ? peer.Server(c.Server) : "") << label;
    }
}

// This pins the exact command sequence, so an added, missing or reordered command fails. A "
// [tls]" ending marks a command that arrived over the encrypted connection.
TEST_F(CalloutTest, SessionCommands) {
    // A refused recipient gives 0 in all five cases, and the expected lists show that QUIT is
    // still sent after the refusal.
    const std::string codes = ":ann@dist.test=550";
    TSSLContext context = nullptr;
    ASSERT_TRUE(CreateClientSSLContext(1, context, "", false, "", ""));
    struct TCase {
        TDomainVerifyType Verify;
        // STARTTLS needs all three to fit: the setting on, a context given, and EHLO used, since
        // HELO returns no list of extensions. After the handshake EHLO is sent a second time,
        // because what the server offered in clear text no longer counts.
        bool ForceHELO, UseSTARTTLS, GiveContext;
        std::vector<std::string> Commands;
    } cases[] = {
        {dvtRCPT, false, false, true, {"EHLO mx.dist.test", "MAIL <>", "RCPT ann@dist.test", "QUIT"}},
        {dvtVRFY, false, false, true, {"EHLO mx.dist.test", "MAIL <>", "VRFY ann@dist.test", "QUIT"}},
        {dvtRCPT, true, true, true, {"HELO mx.dist.test", "MAIL <>", "RCPT ann@dist.test", "QUIT"}},
        {dvtRCPT,
         false,
         true,
         true,
         {"EHLO mx.dist.test", "EHLO mx.dist.test [tls]", "MAIL <> [tls]", "RCPT ann@dist.test [tls]", "QUIT [tls]"}},
        // No TLS without a context to start it with.
        {dvtRCPT, false, true, false, {"EHLO mx.dist.test", "MAIL <>", "RCPT ann@dist.test", "QUIT"}},
    };
    // The setting may hold several names with spaces around them. Only the first one, trimmed to
    // "mx.dist.test", is used in the greeting.
    MailSettings().HostName = " mx.dist.test ;other.name";
    for (const TCase& c : cases) {
        TScriptPeer peer;
        ASSERT_TRUE(StartSMTP(peer, {"t:tls" + codes})) << peer.Why;
        PutDomain("dist.test", dtDistributed, c.Verify, peer.Servers());
        SharedSettings().CalloutForceHELO = c.ForceHELO;
        SharedSettings().CalloutUseSTARTTLS = c.UseSTARTTLS;
        std::string server;
        EXPECT_EQ(Check("dist.test", "ann@dist.test", server, c.GiveContext ? context : nullptr), 0);
        std::vector<std::string> expected;
        for (const std::string& cmd : c.Commands) expected.push_back("t " + cmd);
        EXPECT_EQ(Commands(peer), expected) << c.ForceHELO << c.UseSTARTTLS << c.GiveContext;
    }
    FreeSSLContext(context);
    // Each line sent and each reply is in the service log.
    EXPECT_EQ(SMTPLogCount("Client session >>> RCPT To: <ann@dist.test>"), 4u);
    // The counts cover the whole loop: four RCPT cases and one VRFY case, which together received
    // five 550 replies.
    EXPECT_EQ(SMTPLogCount("Client session >>> VRFY ann@dist.test"), 1u);
    EXPECT_EQ(SMTPLogCount("Client session <<< 550 no such user"), 5u);
}

TEST_F(CalloutTest, ShutDownFreesTheCache) {
    CreateCalloutCache(10, 60);
    std::string server = "127.0.0.1:25";
    // The last argument picks the direction: false stores the server under the address, true looks
    // it up and fills the server in. That is why the server is a variable and not a literal.
    ASSERT_TRUE(CalloutCache("ann@dist.test", server, false));
    FiniSMTPUnit();
    EXPECT_EQ(CalloutCacheTable(), nullptr);
    // With the cache gone a lookup must report a miss and not touch the missing table. TearDown
    // then frees the cache once more, so freeing has to work when there is none.
    EXPECT_FALSE(CalloutCache("ann@dist.test", server, true));
}

TEST_F(CalloutTest, LineBreaksInAddressesNeverReachTheServer) {
    // bob would be accepted, and no case asks for him openly. Any command naming him could only
    // come from text behind a line break.
    const std::string codes = ":ann@dist.test=250,bob@dist.test=250";
    struct TCase {
        TDomainVerifyType Verify;
        std::string From, Address;
    } cases[] = {
        {dvtRCPT, "<>", "ann@dist.test\r\nVRFY bob@dist.test\r\nNOOP"},
        {dvtVRFY, "<>", "ann@dist.test\nVRFY bob@dist.test"},
        {dvtRCPT, "<>\r\nVRFY bob@dist.test", "carl@dist.test"},
    };
    for (const TCase& c : cases) {
        TScriptPeer peer;
        ASSERT_TRUE(StartSMTP(peer, {"a:smtp" + codes})) << peer.Why;
        PutDomain("dist.test", dtDistributed, c.Verify, peer.Servers());
        TDomainConfig config;
        ASSERT_TRUE(LoadDomainConfig("dist.test", config));
        std::string server;
        // The check refuses such input before any server is used, so the result is 0 with no
        // command at the peer. No cache exists at this point, so the 0 can't be a stored answer.
        EXPECT_EQ(CheckRemoteAccount("", c.From, c.Address, config, "dist.test", server, nullptr), 0) << c.Address;
        EXPECT_EQ(server, "");
        EXPECT_EQ(Commands(peer), std::vector<std::string>{}) << c.Address;
        // Nothing was kept for it either.
        CreateCalloutCache(10, 60);
        EXPECT_EQ(CheckRemoteAccount("", c.From, c.Address, config, "dist.test", server, nullptr), 0);
        // A 550 from a server is stored, but this 0 is not, since no server said anything about
        // the address.
        EXPECT_EQ(CalloutCacheTable()->GetCount(), 0);
        FreeCalloutCache();

        // A session asked directly sends no line holding a break.
        TCalloutCheck check;
        // Calling the session directly goes round the refusal in CheckRemoteAccount, so this part
        // tests the session's own guard. Other lines may still be sent; only those with bob's
        // address are ruled out.
        check.Address = ExtractEmailAddress(c.Address);
        check.MailFrom = c.From;
        check.Config = &config;
        SMTPCallout(check, peer.Server("a"));
        for (const std::string& cmd : Commands(peer)) {
            EXPECT_EQ(cmd.find("bob"), std::string::npos) << cmd;
        }
    }
}

TEST_F(CalloutTest, CacheServesManyThreadsAtOnce) {
    // Every lookup finds a stale entry and removes it while other threads
    // store the same keys: an entry freed twice or read after its removal
    // ends the process.
    CreateCalloutCache(16, -1);
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &stored] {
            for (int i = 0; i < 2000; ++i) {
                // The threads share 24 keys, each thread shifted by one: thread 0 at step 5 and
                // thread 5 at step 0 both use u5. This makes stores and removals of the same key
                // overlap.
                const std::string key = "u" + std::to_string((i + t) % 24) + "@dist.test";
                std::string server = "mx" + std::to_string(t);
                if (CalloutCache(key, server, false)) ++stored;
                std::string found;
                // The result is ignored on purpose: it depends on timing, and the call is here
                // only to remove the stale entry.
                CalloutCache(key, found, true);
            }
        });
    // All threads must end before the count is read and before it goes out of scope, as they hold
    // a reference to it.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(stored.load(), 8 * 2000);
    // Storing a key that is already there must not add a second entry, so 16000 stores leave at
    // most 24.
    EXPECT_LE(CalloutCacheTable()->GetCount(), 24);
}

// A 554 greeting refuses the connection and not the address, so the result is 1 and not 0. The
// peer notes the connection alone: neither EHLO nor QUIT may follow.
TEST_F(CalloutTest, RefusedGreetingSendsNothing) {
    TScriptPeer peer;
    ASSERT_TRUE(StartSMTP(peer, {"g:greet554"})) << peer.Why;
    PutDomain("dist.test", dtDistributed, dvtRCPT, peer.Servers());
    std::string server;
    EXPECT_EQ(Check("dist.test", "ann@dist.test", server), 1);
    EXPECT_EQ(Commands(peer), std::vector<std::string>{"g connect"});
}

TEST_F(CalloutTest, ZaroviResultsByDomainType) {
    struct TCase {
        TDomainType Type;
        std::vector<std::string> Behaviours;
        int Timeout;
        uint8_t Result;
        // The position of the answering responder in Behaviours, or -1 where none is returned. The
        // peer names its responders by this number, so {"unknown", "exists"} gives 1.
        int Server;
    } cases[] = {
        {dtDistributed, {"unknown", "exists"}, 60, 2, 1},
        {dtDistributed, {"unknown", "unknown"}, 60, 0, -1},
        {dtDistributed, {"code:7", "code:7"}, 60, 1, -1},
        {dtBackup, {"code:7"}, 60, 1, -1},
        {dtDistributed, {"unknown", "silent"}, 1, 1, -1},
        {dtBackup, {"unknown", "silent"}, 1, 2, -1},
    };
    // The backup cases differ by cause: a reply with code 7 leaves the result at 1, while a
    // responder that never replies turns it into 2.
    for (const TCase& c : cases) {
        TScriptPeer peer;
        std::vector<std::string> args{"udp", "secret"};
        args.insert(args.end(), c.Behaviours.begin(), c.Behaviours.end());
        ASSERT_TRUE(peer.Start("zarovi_peer.py", args)) << peer.Why;
        const std::string domain = c.Type == dtBackup ? "backup.test" : "dist.test";
        PutDomain(domain, c.Type, dvtZarovi, peer.Servers());
        SharedSettings().ZaroviTimeout = c.Timeout;
        std::string server;
        EXPECT_EQ(Check(domain, "ann@" + domain, server), c.Result) << c.Behaviours.front();
        EXPECT_EQ(server, c.Server < 0 ? "" : peer.Server(std::to_string(c.Server))) << c.Behaviours.front();
    }
}

TEST_F(CalloutTest, DefiniteAnswersAreCached) {
    CreateCalloutCache(100, 3600);
    struct TCase {
        std::string Script;
        uint8_t Result;
    } cases[] = {
        {"a:smtp:ann@dist.test=250", 2},
        {"a:smtp:ann@dist.test=550", 0},
    };
    // Both cases use the same address and one cache. The second can reach its own server only
    // because the first ends by dropping its entry; otherwise the stored 2 would answer for the
    // 550.
    for (const TCase& c : cases) {
        std::string first;
        std::string entry;
        {
            TScriptPeer peer;
            ASSERT_TRUE(StartSMTP(peer, {c.Script})) << peer.Why;
            PutDomain("dist.test", dtDistributed, dvtRCPT, peer.Servers());
            EXPECT_EQ(Check("dist.test", "Ann <ann@dist.test>", first), c.Result) << c.Script;
            entry = peer.Servers();
        }
        // The servers are gone: the answer comes from the cache.
        std::string again;
        EXPECT_EQ(Check("dist.test", "ann@dist.test", again), c.Result) << c.Script;
        EXPECT_EQ(again, c.Result == 2 ? entry : "") << c.Script;
        // An entry past its expiry is dropped.
        auto* item = static_cast<TDistributedAccountCacheObject*>(CalloutCacheTable()->Get("ann@dist.test"));
        ASSERT_NE(item, nullptr);
        // Entries last 3600, and two hours back, 2/24 of a day, is past that without any waiting.
        // The lookup that follows removes the entry, so item must not be used after it.
        item->TimeStamp = DateTimeToFileDate(Now() - 2.0 / 24);
        std::string stale;
        EXPECT_FALSE(CalloutCache("ann@dist.test", stale, true));
        EXPECT_EQ(CalloutCacheTable()->Get("ann@dist.test"), nullptr);
    }
}

TEST_F(CalloutTest, UndecidedAnswersAreNotCached) {
    CreateCalloutCache(100, 3600);
    struct TCase {
        TDomainVerifyType Verify;
        std::string Script;
        std::vector<std::string> First, Then;  // peers of the first and the second check
    } cases[] = {
        // Every server answered, none with a definite code.
        {dvtZarovi, "zarovi_peer.py", {"udp", "secret", "code:7", "code:7"}, {"udp", "secret", "exists"}},
        {dvtRCPT, "callout_peer.py", {"a:smtp:ann@dist.test=450"}, {"a:smtp:ann@dist.test=250"}},
        {dvtVRFY, "callout_peer.py", {"a:smtp:ann@dist.test=252"}, {"a:smtp:ann@dist.test=250"}},
    };
    for (const TCase& c : cases) {
        // Args is passed by value so the certificate can be put in front without changing the
        // table. Only the SMTP script takes one; the Zarovi script starts with its transport and
        // secret.
        const auto start = [&](TScriptPeer& Peer, std::vector<std::string> Args) {
            if (c.Script == "callout_peer.py") Args.insert(Args.begin(), CertificatePem());
            return Peer.Start(c.Script, Args);
        };
        TScriptPeer first;
        ASSERT_TRUE(start(first, c.First)) << first.Why;
        PutDomain("dist.test", dtDistributed, c.Verify, first.Servers());
        std::string server;
        EXPECT_EQ(Check("dist.test", "ann@dist.test", server), 1);
        std::string cached;
        EXPECT_FALSE(CalloutCache("ann@dist.test", cached, true));
        // The next check asks again and gets the definite answer.
        TScriptPeer then;
        ASSERT_TRUE(start(then, c.Then)) << then.Why;
        // The domain now points to the second peer. A stored 1 would hide this change, and the
        // check would not return 2.
        PutDomain("dist.test", dtDistributed, c.Verify, then.Servers());
        EXPECT_EQ(Check("dist.test", "ann@dist.test", server), 2);
        EXPECT_EQ(server, then.Servers());
        FreeCalloutCache();
        // The second check stored its definite answer, which would otherwise decide the next case
        // before its first peer is asked.
        CreateCalloutCache(100, 3600);
    }
}

TEST_F(CalloutTest, OwnAddressStopsTheRCPTCheck) {
    TScriptPeer peer;
    ASSERT_TRUE(StartSMTP(peer, {"a:smtp:ann@dist.test=250"})) << peer.Why;
    PutDomain("dist.test", dtDistributed, dvtRCPT, peer.Servers());
    TDomainConfig config;
    ASSERT_TRUE(LoadDomainConfig("dist.test", config));
    std::string server;
    // The first argument lists this server's own addresses. The only target is in it, so the check
    // ends with 0 and no command is sent; with an unrelated own address the same target is asked
    // and gives 2.
    EXPECT_EQ(CheckRemoteAccount(peer.Servers(), "<>", "ann@dist.test", config, "dist.test", server, nullptr), 0);
    EXPECT_EQ(Commands(peer), std::vector<std::string>{});
    EXPECT_EQ(CheckRemoteAccount("127.0.0.9", "<>", "ann@dist.test", config, "dist.test", server, nullptr), 2);
}

// This server is never asked, whatever the verify type: a server equal to
// an own address, or on port 25 at one; the others still are.
TEST_F(CalloutTest, ThisServerIsNeverAsked) {
    CreateCalloutCache(100, 3600);
    TScriptPeer peer;
    ASSERT_TRUE(StartSMTP(peer, {"a:smtp:ann@dist.test=250"})) << peer.Why;
    const std::string other = peer.Servers();
    const struct {
        const char* Name;
        TDomainVerifyType Verify;
        std::string Servers, Own;
        uint8_t Result;
        bool Asked;
    } cases[] = {
        {"VRFY to itself by its own text", dvtVRFY, other, other, 0, false},
        {"default type to itself", dvtDefault, other, "10.9.9.9;" + other, 0, false},
        {"RCPT to itself", dvtRCPT, other, other, 0, false},
        {"port 25 of an own address", dvtVRFY, "127.0.0.1", "127.0.0.1", 0, false},
        {"port 25 written out", dvtVRFY, "127.0.0.1:25", "10.9.9.9;127.0.0.1", 0, false},
        {"itself first, then another", dvtVRFY, "127.0.0.1;" + other, "127.0.0.1", 2, true},
        {"another port of an own address", dvtVRFY, other, "127.0.0.1", 2, true},
        {"no own address", dvtVRFY, other, "", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FreeCalloutCache();
        CreateCalloutCache(100, 3600);
        PutDomain("dist.test", dtDistributed, c.Verify, c.Servers);
        TDomainConfig config;
        ASSERT_TRUE(LoadDomainConfig("dist.test", config));
        std::string server;
        EXPECT_EQ(CheckRemoteAccount(c.Own, "<>", "ann@dist.test", config, "dist.test", server, nullptr), c.Result);
        EXPECT_EQ(!Commands(peer).empty(), c.Asked);
        // Refusing itself is no answer about the address.
        std::string cached;
        // Asked serves for both checks: where a server was asked its 2 is stored, and where all
        // targets were skipped the 0 is not, so a later change of the targets takes effect at
        // once.
        EXPECT_EQ(CalloutCache("ann@dist.test", cached, true), c.Asked);
    }
    // The account checks pass this machine's addresses: an MX of this
    // server on port 25 at loopback is not called.
    PutDomain("dist.test", dtDistributed, dvtVRFY, "127.0.0.1");
    TDomainConfig config;
    ASSERT_TRUE(LoadDomainConfig("dist.test", config));
    FreeCalloutCache();
    CreateCalloutCache(100, 3600);
    std::string server;
    EXPECT_EQ(RemoteAddressCheck("<>", "ann@dist.test", server, "dist.test", config), 0);
    // The result alone doesn't show that no call was tried, so the log is searched for the
    // connection attempt as well.
    EXPECT_EQ(SMTPLogCount("Client session Connecting to '127.0.0.1'"), 0u);
}

TEST_F(CalloutTest, ServersFromTheTargetList) {
    PutDomain("dist.test", dtDistributed, dvtRCPT, "mx1.dist.test;[backup];mx2.dist.test:2525");
    Put("groups.dat", "[backup]\nmx3.dist.test\nmx4.dist.test\n");
    TDomainConfig config;
    ASSERT_TRUE(LoadDomainConfig("dist.test", config));
    // The group name is replaced in place by its members, so the order in which servers are tried
    // is kept, and a port written in the list stays with its server.
    EXPECT_EQ(GetCalloutServers(config, "dist.test"), "mx1.dist.test;mx3.dist.test;mx4.dist.test;mx2.dist.test:2525");
}

// Each scripted server answers as the tests mean it to, as swaks sees it.
TEST_F(CalloutTest, ScriptedServersAnswerAsMeant) {
    if (::access("/usr/bin/swaks", X_OK) != 0) GTEST_SKIP() << "swaks is not installed";
    TScriptPeer peer;
    ASSERT_TRUE(StartSMTP(peer, {"a:smtp:ok@x.test=250,later@x.test=450", "t:tls:ok@x.test=250",
                                 "m:multiline:ok@x.test=250"}))
        << peer.Why;
    struct TCase {
        const char* Server;
        const char* To;
        bool TLS;
        std::vector<std::string> Expected;  // texts the transcript holds
    } cases[] = {
        {"a", "ok@x.test", false, {"<-  250 ok"}},
        {"a", "later@x.test", false, {"<** 450 try later"}},
        {"a", "nobody@x.test", false, {"<** 550 no such user"}},
        {"t", "ok@x.test", true, {"<-  250-STARTTLS", "<-  220 Ready to start TLS", "<~  250 ok"}},
        {"m", "ok@x.test", false, {"<-  250-X-LINE-59", "<-  250 HELP", "<-  250 ok"}},
    };
    for (const TCase& c : cases) {
        testing::TChildProcess swaks;
        // The shell takes "sh" as its own name and hands the rest to swaks through "$@", each
        // argument kept whole. The echo runs even when swaks fails, as it does for refused
        // recipients, so the end mark still comes.
        std::vector<std::string> args{"-c", "/usr/bin/swaks \"$@\"; echo END-OF-SWAKS", "sh", "--server",
                                      peer.Server(c.Server), "--to", c.To, "--quit-after", "RCPT", "--helo",
                                      "swaks.test"};
        if (c.TLS) args.push_back("--tls");
        ASSERT_TRUE(swaks.Start("/bin/sh", args));
        std::string transcript;
        // The limit keeps the loop from running forever if the end mark never arrives.
        for (int i = 0; i < 1000; ++i) {
            const std::string line = swaks.ReadLine();
            if (line == "END-OF-SWAKS") break;
            transcript += line + "\n";
        }
        // Each text may stand anywhere in the transcript; their order isn't checked. In swaks
        // output "<-" marks an accepted reply, "<**" an error and "<~" a reply over TLS.
        for (const std::string& text : c.Expected)
            EXPECT_NE(transcript.find(text), std::string::npos) << c.To << ": " << text << "\n" << transcript;
    }
}

} // namespace
} // namespace corvane
