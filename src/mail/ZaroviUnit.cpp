#include "mail/ZaroviUnit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "accounts/AccountLookup.h"
#include "accounts/DomainConfig.h"
#include "accounts/GroupMembership.h"
#include "lib/AnsiStrings.h"
#include "lib/Base64.h"
#include "lib/GuardedValues.h"
#include "lib/LogHooks.h"
#include "lib/MailAddresses.h"
#include "lib/StringUnit.h"
#include "lib/Zlibex.h"
#include "mail/SMTPCallout.h"
#include "net/Cipher.h"
#include "net/DigestUnit.h"
#include "net/SSLUnit.h"
#include "net/SocketTransfer.h"
#include "net/SocketsUnit.h"
#include "net/WinsockExtras.h"
#include "platform/Collation.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "runtime/AccountHooks.h"
#include "runtime/ServerLog.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {
std::atomic<TZaroviClock> ZaroviClock{nullptr};

// The unit's process-wide objects. The cipher and the lock serve no
// operation of this library; the flag makes the credentials report once.
std::unique_ptr<TCipher_Cast256> ZaroviCipher;
std::unique_ptr<TCriticalSection> ZaroviLock;
std::unique_ptr<TCSBoolean> ZaroviCredentialsReported;
// 59 printable characters.
constexpr std::string_view ZaroviCipherKey = "Corvane/Zarovi:fixed-key;not-used-to-encrypt#mail-servers!7";
static_assert(ZaroviCipherKey.size() == 59);

bool ZaroviTraceOn() { return SharedSettings().ZaroviLogLevel != 0; }

// One queried server of an address check.
struct TZaroviTarget {
    std::string Entry;    // as written in the list
    std::string Address;  // resolved IPv4 text
    uint16_t Port = 0;
    bool Answered = false;
    int32_t Code = 0;  // its answer about the mailbox asked
};

// The first blank-separated word of Text and what follows its blank.
std::string_view FirstWord(std::string_view Text, std::string_view* Rest) {
    const size_t blank = Text.find(' ');
    if (blank == std::string_view::npos) {
        if (Rest) *Rest = {};
        return Text;
    }
    if (Rest) *Rest = Text.substr(blank + 1);
    return Text.substr(0, blank);
}

// Leading decimal digits of Text as a number; 0 when there are none (or too
// many to be a code).
int32_t LeadingCode(std::string_view Text) {
    int32_t code = 0;
    size_t i = 0;
    for (; i < Text.size() && i < 9 && Text[i] >= '0' && Text[i] <= '9'; ++i) code = code * 10 + (Text[i] - '0');
    if (i < Text.size() && i == 9 && Text[i] >= '0' && Text[i] <= '9') return 0;
    return code;
}

// The reply shortened at its first control character, with the count of
// the bytes left out.
std::string ShortenedReply(const std::string& Reply) {
    for (size_t i = 0; i < Reply.size(); ++i) {
        if (static_cast<unsigned char>(Reply[i]) < 32)
            return Reply.substr(0, i) + " (+ " + std::to_string(Reply.size() - i) + " octets)";
    }
    return Reply;
}

std::vector<std::string> SplitServers(std::string_view Servers) {
    TStringArray items;
    SplitToArray(Servers, ';', items, /*TrimAndSkipEmpty=*/true);
    return items;
}

// Address text and port of a server entry; the address resolved when the
// entry names a host. Empty address when it does not resolve.
void ResolveServer(std::string_view Entry, uint16_t DefaultPort, std::string& Address, uint16_t& Port) {
    std::string address, host;
    Port = 0;
    ParseHostAddressPort(Entry, DefaultPort, address, host, Port);
    if (Port == 0) Port = DefaultPort;
    if (address.empty() && !host.empty()) {
        const uint32_t ip = ResolveHostToIPv4(host, false);
        if (ip != 0) {
            const auto* b = reinterpret_cast<const uint8_t*>(&ip);
            address = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                      std::to_string(b[3]);
        }
    }
    Address = address;
}

// The domain record of Address when its domain is local and readable.
bool LocalDomainRecord(std::string_view Address, std::string& Domain, TDomainConfig& Config) {
    if (Address.find('@') == std::string_view::npos) return false;
    Domain = AnsiLowerCase(GetAddressDomain(Address));
    if (!IsLocalDomain(Domain, false)) return false;
    return LoadDomainConfig(Domain, Config);
}
} // namespace

void SetZaroviClock(TZaroviClock Clock) { ZaroviClock.store(Clock); }

int64_t ZaroviNow() {
    if (const TZaroviClock clock = ZaroviClock.load()) return clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string ZaroviDigest(std::string_view Mailbox, std::string_view Password) {
    std::string text(Password);
    text += ':';
    text += Mailbox;
    return Base64Encode(MD5String(text, /*Hex=*/false));
}

std::string ZaroviDext(std::string_view Mailbox, std::string_view Password, int64_t UnixSeconds) {
    const int64_t step = UnixSeconds / 300;
    const auto square = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(step * step)));
    std::string text = std::to_string(square);
    text += Mailbox;
    text += Password;
    return LowerCase(SHA1String(text, /*Hex=*/true));
}

std::string BuildZaroviQuery(std::string_view Mailbox, std::string_view Password, int64_t UnixSeconds) {
    return std::string(Mailbox) + " d=" + ZaroviDigest(Mailbox, Password) +
           " dext=" + ZaroviDext(Mailbox, Password, UnixSeconds);
}

std::string BuildMemberListRequest(std::string_view Group, std::string_view Password, int64_t UnixSeconds) {
    return std::string(Group) + " dext=" + ZaroviDext(Group, Password, UnixSeconds) + " getgal=1 getadvancedgal=1";
}

bool ReadZaroviReply(std::string_view Datagram, std::string_view Mailbox, int32_t& Code) {
    std::string_view rest;
    if (FirstWord(Datagram, &rest) != Mailbox) return false;
    Code = LeadingCode(rest);
    return true;
}

TMemberListReply ReadMemberListReply(std::string_view Reply, std::string_view Mailbox, std::string& Members) {
    Members.clear();
    std::string_view rest;
    if (FirstWord(Reply, &rest) != Mailbox) return mlrFailed;
    std::string_view list;
    const std::string_view code = FirstWord(rest, &list);
    if (code == "3") return mlrUnknown;
    if (code != "5") return mlrFailed;
    // The list is inflated only up to the zlib reader's cap: a server that
    // sends a small reply inflating without end fails instead of taking all
    // memory.
    std::string inflated;
    if (!ZDecompressAnsiString(list, /*EmptyOnError=*/true, inflated, ZDefaultMaxOutSize)) return mlrFailed;
    Members = std::move(inflated);
    return mlrMembers;
}

std::string TZaroviClient::QueryMultiple(std::string_view Servers, std::string_view Mailbox,
                                         std::string_view Password, bool& Permanent, int32_t& QResult) {
    const std::string mailbox = ExtractEmailAddress(Mailbox);
    std::string result;
    Permanent = false;
    const bool trace = ZaroviTraceOn();
    const uint64_t started = GetTickCount64();

    TCustomWinSocket socket(INVALID_SOCKET);
    socket.SetSocketType(stUDP);
    const bool open = socket.WinsockOpen("", "", 0) == 0;
    if (!open && trace)
        LogLine(ltZarovi, "SYSTEM",
                "Could not create Socket for " + mailbox + " , err=" + std::to_string(socket.LastError()));

    const std::string datagram = BuildZaroviQuery(mailbox, Password, ZaroviNow());
    std::vector<TZaroviTarget> targets;
    for (const std::string& entry : SplitServers(Servers)) {
        TZaroviTarget t;
        t.Entry = entry;
        ResolveServer(entry, ZaroviDefaultPort, t.Address, t.Port);
        for (int i = 0; i < 2; ++i) {
            const bool sent = open && !t.Address.empty() &&
                              socket.WriteDataTo(datagram.data(), static_cast<int32_t>(datagram.size()), "",
                                                 t.Address, t.Port) == static_cast<int32_t>(datagram.size());
            if (!sent && trace)
                LogLine(ltZarovi, t.Address.empty() ? t.Entry : t.Address,
                        "Client Session " + mailbox + " ->(senderror) (err=" + std::to_string(WSAGetLastError()) +
                            ")");
        }
        targets.push_back(std::move(t));
    }

    const uint64_t limit = static_cast<uint64_t>(SharedSettings().ZaroviTimeout) * 1000;
    bool timedOut = false;
    size_t answered = 0;
    while (open && !targets.empty()) {
        const uint64_t elapsed = GetTickCount64() - started;
        if (elapsed >= limit) {
            timedOut = true;
            break;
        }
        // The whole check stays within the time-out, however many stray
        // datagrams arrive meanwhile.
        std::string data;
        if (!socket.AcceptData(data, static_cast<int32_t>(limit - elapsed))) {
            timedOut = true;
            break;
        }
        const std::string from = socket.GetRemoteAddress();
        const auto fromPort = static_cast<uint16_t>(socket.GetRemotePort());
        if (data.empty()) {
            if (trace) LogLine(ltZarovi, from, "Client Session " + mailbox + " ->(responseerror)");
            continue;
        }
        // Several servers may share an address and differ by port: the one
        // that matches both is the sender; only a reply from a port no
        // server was asked on falls back to a server of that address.
        TZaroviTarget* server = nullptr;
        for (size_t i = 0; !server && i < targets.size(); ++i)
            if (targets[i].Address == from && targets[i].Port == fromPort) server = &targets[i];
        for (size_t i = 0; !server && i < targets.size(); ++i)
            if (!targets[i].Answered && targets[i].Address == from) server = &targets[i];
        for (size_t i = 0; !server && i < targets.size(); ++i)
            if (targets[i].Address == from) server = &targets[i];
        if (!server) continue;
        int32_t code = 0;
        // Departure: any datagram counted its server as answered and the
        // last code to arrive stood for all, so a late "3" (or a reply
        // about another mailbox) after another server's 0 or 2 made an
        // existing account "not found", by arrival order. A server answers
        // only about the mailbox asked, with its first answer, and 3 stands
        // only when every server said 3.
        if (ReadZaroviReply(data, mailbox, code) && !server->Answered) {
            server->Answered = true;
            server->Code = code;
            ++answered;
            QResult = code;
            if (trace) LogLine(ltZarovi, from, "Client Session " + mailbox + " ->(" + std::to_string(code) + ")");
            if (code == 5) {
                result = server->Entry;
                break;
            }
            if (code == 2 && ZaroviCredentialsReported && ZaroviCredentialsReported->TestSet())
                WriteErrorLog("Zarovi (" + from + "): bad or missing credentials");
        }
        if (answered == targets.size()) {
            Permanent = true;
            for (const TZaroviTarget& t : targets)
                if (t.Code != 3) QResult = t.Code;
            break;
        }
    }
    if (!open || targets.empty()) timedOut = !targets.empty();

    if (trace) {
        const uint64_t ms = GetTickCount64() - started;
        std::string stars(std::min<uint64_t>(ms / 1000, 100), '*');
        if (!stars.empty()) stars += ' ';
        std::string line = stars + "RemoteCheck " + mailbox + " ->(" + result + "), " + std::to_string(ms) + " ms";
        if (timedOut) {
            line += " (Timeouted:";
            for (const TZaroviTarget& t : targets)
                if (!t.Answered) line += " " + t.Entry + "(" + t.Address + "),";
            line += ")";
        }
        LogLine(ltZarovi, "SYSTEM", line);
    }
    return result;
}

TZaroviResultType TZaroviClient::QueryGALMembers(std::string_view Servers, std::string_view QueryMailbox,
                                                 std::string_view Password, std::string& Members) {
    TZaroviResultType result = mPermError;
    const std::string mailbox(QueryMailbox);
    const std::string request = BuildMemberListRequest(mailbox, Password, ZaroviNow());
    TSSLContext context = nullptr;
    CreateClientSSLContext(1, context, "", false, "", "");
    const int32_t defaultPort = SharedSettings().RemoteListPort;
    for (const std::string& entry : SplitServers(Servers)) {
        std::string address, host;
        uint16_t port = 0;
        ParseHostAddressPort(entry, static_cast<uint16_t>(defaultPort), address, host, port);
        if (port == 0) port = static_cast<uint16_t>(defaultPort);
        const std::string source = address.empty() ? host : address;
        TCustomWinSocket socket(INVALID_SOCKET);
        std::string reply;
        bool received = false;
        if (socket.WinsockOpen(host, address, port) != 0) {
            LogLine(ltZarovi, source, "Client Session RemoteList (" + mailbox + ")- Could not connect to " + entry +
                                          "(" + source + ")");
        } else if (!context || socket.ConnectSSL(context, nullptr) < 1) {
            LogLine(ltZarovi, source, "Client Session RemoteList (" + mailbox + ") - Could not perform SSL negotiation");
        } else if (!SocketWriteString(request, socket)) {
            LogLine(ltZarovi, source, "Client Session RemoteList - error during sending of " + request);
        } else {
            LogLine(ltZarovi, source, "Client Session RemoteList >> " + request);
            received = SocketReadString(reply, socket, MemberListReadTimeout, MaxMemberListReply);
            if (!received)
                LogLine(ltZarovi, source,
                        "Client Session RemoteList (" + mailbox + ")- error/timeout during receiving of response");
        }
        socket.Close();
        if (!received) {
            result = mTempError;
            continue;
        }
        LogLine(ltZarovi, source, "Client Session RemoteList << " + ShortenedReply(reply));
        std::string members;
        const TMemberListReply outcome = ReadMemberListReply(reply, mailbox, members);
        if (outcome == mlrMembers) {
            Members = std::move(members);
            result = mNoError;
            break;
        }
        if (outcome == mlrFailed) result = mTempError;
    }
    LogLine(ltZarovi, "SYSTEM",
            "Client Session RemoteList  " + mailbox + "-> " + std::to_string(static_cast<int>(result)), 2);
    if (SharedSettings().ZaroviLogLevel == 4 && result == mNoError)
        LogLine(ltZarovi, "SYSTEM", "Client Session RemoteList  " + mailbox + "-> " + Members, 4);
    if (context) FreeSSLContext(context);
    return result;
}

bool IsLocalDomainAddress(std::string_view Address) {
    if (Address.find('@') == std::string_view::npos) return IsLocalDomain(Address, false);
    const std::string domain = AnsiLowerCase(GetAddressDomain(Address));
    if (!IsLocalDomain(domain, false)) return false;
    TDomainConfig config;
    if (LoadDomainConfig(domain, config) && config.DomainType == dtDistributed) return AccountExists(Address);
    return true;
}

int32_t VerifyDistributedAccount(std::string_view Address, std::string& Server) {
    std::string domain;
    TDomainConfig config;
    if (!LocalDomainRecord(Address, domain, config) || config.DomainType != dtDistributed) return 0;
    if (AccountExists(Address)) return 1;
    std::string server;
    switch (RemoteAddressCheck("<>", Address, server, domain, config)) {
    case 0: return 3;
    case 1: return 4;
    case 2: Server = server; return 2;
    default: return 0;
    }
}

int32_t GetRemoteGroupMembers(std::string_view Address, std::string& Members) {
    std::string domain;
    TDomainConfig config;
    if (!LocalDomainRecord(Address, domain, config) || config.DomainType != dtDistributed ||
        config.Administrator.VerifyType != dvtZarovi)
        return 0;
    if (AccountExists(Address)) return 1;
    switch (TZaroviClient::QueryGALMembers(GetCalloutServers(config, domain), Address, config.ZaroviPassword.View(),
                                           Members)) {
    case mNoError: return 2;
    case mTempError: return 4;
    default: return 3;
    }
}

bool ExpandRemoteGroupMembers(std::string_view Group, std::string& Members) {
    const std::string group = StripGroupBrackets(Group);
    std::string domain;
    TDomainConfig config;
    if (!LocalDomainRecord(group, domain, config) || config.DomainType != dtDistributed ||
        config.Administrator.VerifyType != dvtZarovi)
        return true;
    // The listing of a group that has no record here is empty, not failed.
    if (!AccountExists(group)) return false;
    TAnsiStringList list;
    list.SetSorted(true);
    list.SetDuplicates(dupIgnore);
    if (!MatchMemberList(BracketGroupName(group), &list, "", false, gmPlainBrackets, false, 0)) return false;
    for (int32_t i = 0; i < list.Count(); ++i) {
        std::string first = list[i];
        const size_t semi = first.find(';');
        if (semi != std::string::npos) first.resize(semi);
        first = AnsiLowerCase(Trim(first));
        if (!IsBracketedName(first)) continue;
        const std::string member = StripGroupBrackets(first);
        if (member.find('@') == std::string::npos || AnsiLowerCase(GetAddressDomain(member)) != domain) continue;
        if (AccountExists(member)) continue;
        std::string remote;
        if (GetRemoteGroupMembers(member, remote) != 2) return false;
        Members += remote;
    }
    return true;
}

void InitZaroviUnit() {
    if (!ZaroviCipher) {
        ZaroviCipher = std::make_unique<TCipher_Cast256>();
        ZaroviCipher->InitKey(ZaroviCipherKey, nullptr);
    }
    if (!ZaroviLock) ZaroviLock = std::make_unique<TCriticalSection>();
    ZaroviCredentialsReported = std::make_unique<TCSBoolean>(false);
}

void FiniZaroviUnit() {
    ZaroviCredentialsReported.reset();
    ZaroviLock.reset();
    ZaroviCipher.reset();
}

bool ZaroviCipherReady() { return ZaroviCipher != nullptr; }

void ResetZaroviCredentialsReport() {
    if (ZaroviCredentialsReported) ZaroviCredentialsReported->SetValue(false);
}

} // namespace corvane
