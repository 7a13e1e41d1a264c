#pragma once
// Ground of the Zarovi and callout tests: the Python peers of data/ (the
// Zarovi responders, the member-list TLS servers and the scripted SMTP
// servers), a loopback certificate, and the distributed and backup domains
// whose records name the peers as their servers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "PeerLauncher.h"
#include "TestCertificates.h"
#include "accounts/DomainConfig.h"
#include "lib/LogHooks.h"
#include "net/SocketsUnit.h"
#include "runtime/SharedSettings.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace corvane::testing {

// A peer script that prints "PORT name port" lines, then "READY", and
// afterwards lines of what it received. Each is a process of its own, forked
// by the launcher of PeerLauncher.h.
class TScriptPeer {
public:
    // False (Why set) when the script did not come up.
    bool Start(const std::string& Script, const std::vector<std::string>& Args) {
        if (!FChild.Start(std::string(CORVANE_TEST_DATA) + "/" + Script, Args, Why)) return false;
        for (std::string line = FChild.ReadLine(); !line.empty(); line = FChild.ReadLine()) {
            if (line == "READY") return true;
            if (line.rfind("PORT ", 0) == 0) {
                const size_t blank = line.find(' ', 5);
                Ports[line.substr(5, blank - 5)] = line.substr(blank + 1);
                Order.push_back(line.substr(5, blank - 5));
            } else {
                Why += line + "\n";
            }
        }
        return false;
    }
    // "127.0.0.1:port" of the named server.
    std::string Server(const std::string& Name) const { return "127.0.0.1:" + Ports.at(Name); }
    // Every server, ";"-separated, in the order given.
    std::string Servers() const {
        std::string all;
        for (const std::string& name : Order) all += (all.empty() ? "" : ";") + Server(name);
        return all;
    }
    // The lines printed until the peer answers "SYNC" (the peers that
    // read "sync").
    std::vector<std::string> Sync() {
        std::vector<std::string> lines;
        FChild.WriteLine("sync");
        for (std::string line = FChild.ReadLine(); !line.empty() && line != "SYNC"; line = FChild.ReadLine())
            lines.push_back(line);
        return lines;
    }
    // The next line the peer prints; empty when it ended or went silent.
    std::string ReadLine() { return FChild.ReadLine(); }
    // Kills the peer; its servers are closed once this returns.
    void Stop() { FChild.Kill(); }

    std::map<std::string, std::string> Ports;
    std::vector<std::string> Order;
    std::string Why;

private:
    TLaunchedPeer FChild;
};

// Error-log lines, for the credentials report.
using TErrorLogCapture = TLinesCapture<struct TZaroviErrorLogTag>;

class ZaroviTest : public MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        SavedReplyTimeout = ClientReplyTimeout.load();
        InstallDomains({"example.com", "other.org", "dist.test", "backup.test"});
        Put("dist.test/users.cfg", StoredRecords({MakeUser("here")}));
        TErrorLogCapture::Clear();
        SetErrorLogHook([](const char* Text) {
            TErrorLogCapture::Hook("error", Text);
            return true;
        });
    }
    void TearDown() override {
        SetErrorLogHook(nullptr);
        ClientReplyTimeout = SavedReplyTimeout;
        MailDeliveryTest::TearDown();
    }

    // Writes Domain's record: Type, VerifyType, the Zarovi password and the
    // server list.
    void PutDomain(const std::string& Domain, TDomainType Type, TDomainVerifyType Verify, const std::string& Servers,
                   const std::string& Password = "secret") {
        TDomainConfig c;
        std::memset(&c, 0, sizeof c);
        c.DomainType = Type;
        c.Administrator.VerifyType = Verify;
        c.ZaroviPassword = Password;
        std::strncpy(c.Domainto_Long, Servers.c_str(), sizeof c.Domainto_Long - 1);
        ScrambleConfigRecord(&c, sizeof c, 0);
        Put(Domain + "/domain.cfg", std::string(reinterpret_cast<const char*>(&c), sizeof c));
        FiniAccountCaches();
    }

    // The loopback certificate of the TLS peers (OS path).
    std::string CertificatePem() {
        if (Pem.empty()) Pem = WriteLoopbackServerPem(CertFolder);
        return Pem;
    }

    uint32_t SavedReplyTimeout = 0;
    TTempFolder CertFolder;
    std::string Pem;
};

} // namespace corvane::testing
