#pragma once
// A private slapd for the directory tests: its own folder (configuration,
// schema, certificate, mdb database), plain and ldaps listeners on free
// ports of 127.0.0.1, the suffix dc=example,dc=com with the administrator
// cn=admin,dc=example,dc=com / "secret". Started by the constructor,
// stopped by the destructor. Its certificate is self-made: the test
// environment tells the LDAP library not to check it (LDAPTLS_REQCERT).
// The reading peer (python3-ldap) runs as a child process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "lib/Base64.h"

namespace corvane::testing {

inline const char* const SlapdProgram = "/usr/sbin/slapd";
inline const char* const PDeathProgram = "/usr/bin/setpriv";
inline bool SlapdInstalled() { return std::filesystem::exists(SlapdProgram); }

// A port of 127.0.0.1 nobody listens on right now.
inline uint16_t FreeLocalPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// True once something accepts connections on 127.0.0.1:Port.
inline bool PortAnswers(uint16_t Port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(Port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// A listener that accepts connections and never answers.
class TSilentListener {
public:
    TSilentListener() {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(FSocket, 16) == 0 &&
            ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            FPort = ntohs(a.sin_port);
    }
    ~TSilentListener() { ::close(FSocket); }
    uint16_t Port() const { return FPort; }

private:
    int FSocket = -1;
    uint16_t FPort = 0;
};

// A listener that accepts each connection and closes it at once.
class TDroppingListener {
public:
    TDroppingListener() : FSocket(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FSocket, 16) != 0 ||
            ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        FPort = ntohs(a.sin_port);
        FThread = std::thread([this] {
            for (;;) {
                const int c = ::accept(FSocket, nullptr, nullptr);
                if (c < 0) return;  // the listener was shut down
                ::close(c);
            }
        });
    }
    ~TDroppingListener() {
        ::shutdown(FSocket, SHUT_RDWR);
        if (FThread.joinable()) FThread.join();
        ::close(FSocket);
    }
    uint16_t Port() const { return FPort; }

private:
    int FSocket;
    uint16_t FPort = 0;
    std::thread FThread;
};

struct TPeerEntry {
    std::string DN;
    std::vector<std::pair<std::string, std::string>> Attrs;  // in the peer's order
    // The values of Name (exact spelling), in order.
    std::vector<std::string> Values(const std::string& Name) const {
        std::vector<std::string> r;
        for (const auto& a : Attrs)
            if (a.first == Name) r.push_back(a.second);
        return r;
    }
};

struct TPeerAnswer {
    std::vector<TPeerEntry> Entries;
    std::string Error;
    bool Ended = false;
};

// Other test programs name the script's folder by CORVANE_LDAP_PEER_DATA.
#ifdef CORVANE_LDAP_PEER_DATA
inline std::string LDAPPeerScript() { return std::string(CORVANE_LDAP_PEER_DATA) + "/ldap_peer.py"; }
#else
inline std::string LDAPPeerScript() { return std::string(CORVANE_TEST_DATA) + "/ldap_peer.py"; }
#endif

// The answer to one command, read from a peer up to its "end" line; not
// Ended when the peer ended or fell silent before it.
inline TPeerAnswer ReadLDAPPeerAnswer(TChildProcess& Peer) {
    TPeerAnswer r;
    for (;;) {
        const std::string line = Peer.ReadLine();
        if (line.empty()) break;
        if (line == "end") {
            r.Ended = true;
            break;
        }
        if (line.rfind("dn ", 0) == 0) {
            r.Entries.push_back({Base64Decode(line.substr(3)), {}});
        } else if (line.rfind("attr ", 0) == 0 && !r.Entries.empty()) {
            const size_t sp = line.find(' ', 5);
            r.Entries.back().Attrs.emplace_back(line.substr(5, sp - 5), Base64Decode(line.substr(sp + 1)));
        } else if (line.rfind("error ", 0) == 0) {
            r.Error = line.substr(6);
        } else {
            r.Error += line;  // a traceback
        }
    }
    return r;
}

inline TPeerAnswer RunLDAPPeer(const std::vector<std::string>& Args) {
    TPeerAnswer r;
    TChildProcess peer;
    std::vector<std::string> all{LDAPPeerScript()};
    all.insert(all.end(), Args.begin(), Args.end());
    if (!peer.Start("/usr/bin/python3", all)) return r;
    r = ReadLDAPPeerAnswer(peer);
    peer.Wait();
    return r;
}

// One peer that runs command after command: Python's start and the LDAP
// module's import are paid once, not for each read. A peer that ended (a
// traceback) is started afresh for the next command.
class TLDAPPeerServer {
public:
    TPeerAnswer Run(const std::vector<std::string>& Args) {
        const std::lock_guard<std::mutex> hold(FLock);
        if (!FPeer) {
            FPeer = std::make_unique<TChildProcess>();
            if (!FPeer->Start("/usr/bin/python3", {LDAPPeerScript(), "serve"})) {
                FPeer.reset();
                return {};
            }
        }
        std::string line;
        for (const std::string& a : Args) line += (line.empty() ? "" : "\t") + Base64Encode(a);
        TPeerAnswer r;
        if (FPeer->WriteLine(line)) r = ReadLDAPPeerAnswer(*FPeer);
        if (!r.Ended) FPeer.reset();
        return r;
    }

private:
    std::mutex FLock;
    std::unique_ptr<TChildProcess> FPeer;
};

class TSlapdServer {
public:
    static constexpr const char* Suffix = "dc=example,dc=com";
    static constexpr const char* Admin = "cn=admin,dc=example,dc=com";
    static constexpr const char* AdminPassword = "secret";
    // A user under a search size limit; Load() the entry LimitedUserLDIF
    // to make it.
    static constexpr const char* LimitedUser = "cn=limited,dc=example,dc=com";
    static constexpr const char* LimitedUserLDIF =
        "dn: cn=limited,dc=example,dc=com\nobjectClass: person\ncn: limited\nsn: limited\nuserPassword: limited\n";
    static constexpr int LimitedSize = 3;

    // KeepPeer: Read and Load go to one peer kept for the server's life
    // (a test that reads often); else each starts a peer of its own. A
    // suite of the accounts tests that kept one ended in LeakSanitizer's
    // tracer crash at exit (the one scripts/run-test-chunk.sh works around),
    // which costs that chunk its leak check.
    explicit TSlapdServer(bool KeepPeer = false) : FKeepPeer(KeepPeer) {
        const std::string dir = FFolder.Path();
        FFolder.AddFolder("db");
        // unicodePwd as Active Directory holds it: an octet string.
        FFolder.AddFile("corvane.schema",
                        "attributetype ( 1.2.840.113556.1.4.90 NAME 'unicodePwd'\n"
                        "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )\n"
                        "attributetype ( 1.2.840.113556.1.4.2 NAME 'objectGUID'\n"
                        "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )\n"
                        "objectclass ( 1.3.6.1.4.1.55555.1.1 NAME 'corvaneDirectoryUser' SUP top AUXILIARY\n"
                        "  MAY ( unicodePwd $ objectGUID ) )\n");
        const std::string& certs = CertificateFolder();
        std::error_code ec;
        for (const char* name : {"/key.pem", "/cert.pem"})
            if (certs.empty() || !std::filesystem::copy_file(certs + name, dir + name, ec)) {
                FError = "openssl could not make the certificate";
                return;
            }
        FFolder.AddFile("slapd.conf", Config());
        for (int attempt = 0; attempt < 5 && !FRunning; ++attempt) Start();
        if (!FRunning) FError = "slapd did not start";
    }
    ~TSlapdServer() { FProcess.reset(); }

    bool Running() const { return FRunning; }
    const std::string& Error() const { return FError; }
    uint16_t Port() const { return FPort; }
    uint16_t SecurePort() const { return FSecurePort; }
    std::string URL() const { return "ldap://127.0.0.1:" + std::to_string(FPort); }
    std::string SecureURL() const { return "ldaps://127.0.0.1:" + std::to_string(FSecurePort); }
    const std::string& Folder() const { return FFolder.Path(); }
    std::string ConfigPath() const { return FFolder.Path() + "/slapd.conf"; }
    std::string CertificatePath() const { return FFolder.Path() + "/cert.pem"; }

    // The entries below Base matching Filter, read by the peer as the administrator.
    TPeerAnswer Read(const std::string& Base, const std::string& Filter = "(objectClass=*)") const {
        return Peer({"read", URL(), Admin, AdminPassword, Base, Filter});
    }
    // Adds the entries of an LDIF text through the peer; empty or the error.
    std::string Load(const std::string& LDIF) const {
        static int n = 0;
        const std::string file = FFolder.AddFile("load" + std::to_string(++n) + ".ldif", LDIF);
        const TPeerAnswer a = Peer({"load", URL(), Admin, AdminPassword, file});
        return a.Ended ? a.Error : "peer failed: " + a.Error;
    }

private:
    TPeerAnswer Peer(const std::vector<std::string>& Args) const {
        return FKeepPeer ? FPeer.Run(Args) : RunLDAPPeer(Args);
    }

    // The key and certificate every server of the process copies, made
    // once: a key of its own per server only cost the time of making it.
    // Empty when openssl failed.
    static const std::string& CertificateFolder() {
        static const TTempFolder folder;
        static const std::string path = [] {
            const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" +
                                    folder.Path() + "/key.pem' -out '" + folder.Path() + "/cert.pem' >/dev/null 2>&1";
            return std::system(cmd.c_str()) == 0 ? folder.Path() : std::string();
        }();
        return path;
    }

    std::string Config() const {
        const std::string dir = FFolder.Path();
        return "include /etc/ldap/schema/core.schema\n"
               "include /etc/ldap/schema/cosine.schema\n"
               "include /etc/ldap/schema/inetorgperson.schema\n"
               "include " + dir + "/corvane.schema\n"
               "pidfile " + dir + "/slapd.pid\n"
               "argsfile " + dir + "/slapd.args\n"
               "modulepath /usr/lib/ldap\n"
               "moduleload back_mdb\n"
               "allow bind_anon_dn\n"
               "TLSCertificateFile " + dir + "/cert.pem\n"
               "TLSCertificateKeyFile " + dir + "/key.pem\n"
               "database mdb\n"
               "maxsize 104857600\n"
               "suffix \"" + Suffix + "\"\n"
               "rootdn \"" + Admin + "\"\n"
               "rootpw \"" + AdminPassword + "\"\n"
               "directory " + dir + "/db\n"
               // Bound users other than the administrator see at most
               // LimitedSize entries a search, as a server's default limit
               // does, and may write.
               "limits users size=" + std::to_string(LimitedSize) + "\n"
               "access to * by * write\n";
    }

    void Start() {
        FPort = FreeLocalPort();
        FSecurePort = FreeLocalPort();
        if (!FPort || !FSecurePort || FPort == FSecurePort) return;
        FProcess = std::make_unique<TChildProcess>();
        const std::string urls = "ldap://127.0.0.1:" + std::to_string(FPort) + "/ ldaps://127.0.0.1:" +
                                 std::to_string(FSecurePort) + "/";
        std::filesystem::remove(FFolder.Path() + "/slapd.pid");
        // slapd dies with the test process, even one killed on a time-out,
        // so none is left holding its ports and folder.
        const bool started =
            std::filesystem::exists(PDeathProgram)
                ? FProcess->Start(PDeathProgram, {"--pdeathsig", "KILL", "--", SlapdProgram, "-f", ConfigPath(),
                                                  "-h", urls, "-d", "0"})
                : FProcess->Start(SlapdProgram, {"-f", ConfigPath(), "-h", urls, "-d", "0"});
        if (!started) return;
        // Ready once both listeners accept and slapd has written its pid
        // (after binding both), so a port another process took meanwhile is
        // not mistaken for ours; a slapd that ends is retried on other
        // ports. Bounded by the test's limit.
        for (int tries = 0; tries < 20000; ++tries) {
            if (PidFileNames(FProcess->Pid()) && PortAnswers(FPort) && PortAnswers(FSecurePort)) {
                FRunning = true;
                return;
            }
            if (Ended(FProcess->Pid())) break;
            ::usleep(1000);
        }
        FProcess.reset();
    }

    bool PidFileNames(pid_t Pid) const {
        std::ifstream f(FFolder.Path() + "/slapd.pid");
        long pid = 0;
        return (f >> pid) && pid == Pid;
    }

    // A child that ended and waits to be reaped (reaped by its owner only).
    static bool Ended(pid_t Pid) {
        std::ifstream f("/proc/" + std::to_string(Pid) + "/stat");
        std::string text;
        std::getline(f, text);
        const size_t close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
    }

    TTempFolder FFolder;
    std::unique_ptr<TChildProcess> FProcess;
    const bool FKeepPeer;
    mutable TLDAPPeerServer FPeer;
    uint16_t FPort = 0;
    uint16_t FSecurePort = 0;
    bool FRunning = false;
    std::string FError;
};

}  // namespace corvane::testing
