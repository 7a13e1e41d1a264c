#include "mail/SMTPCallout.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "accounts/DomainConfig.h"
#include "accounts/PatternUnit.h"
#include "lib/MailAddresses.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "mail/ZaroviUnit.h"
#include "net/DNSUnit.h"
#include "net/WinsockExtras.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerLog.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {
// Set and freed on the main thread (the host's start-up and the unit's
// shut-down); the entries are guarded by named lock 4.
std::unique_ptr<TExpireHashObjectCollection> CalloutCacheObject;

constexpr uint8_t CalloutCacheLock = 4;

// The EHLO/HELO name: the first item of the server's host names, else its
// name.
std::string CalloutHostName() {
    const TmailStructure& s = MailSettings();
    TStringArray items;
    SplitToArray(s.HostName.View(), ';', items, /*TrimAndSkipEmpty=*/true);
    if (!items.empty()) return items.front();
    return Trim(s.ServerName.View());
}

void CalloutLog(std::string_view Source, const std::string& Text) { LogLine(ltSMTP, Source, "Client session " + Text); }

// One line with CR LF; true when all of it was written.
bool SendCalloutLine(TCalloutSession& Session, const std::string& Line) {
    // A line is one command: a line break inside would smuggle in another.
    if (Line.find_first_of("\r\n") != std::string::npos) return false;
    CalloutLog(Session.Server, ">>> " + Line);
    const std::string data = Line + "\r\n";
    return Session.Socket->WriteData(data.data(), static_cast<int32_t>(data.size())) ==
           static_cast<int32_t>(data.size());
}

// The verify command of the domain's verify type; empty where the session
// has none.
std::string VerifyLine(const TDomainConfig& Config, const std::string& Address) {
    switch (Config.Administrator.VerifyType) {
    case dvtDefault:
    case dvtVRFY: return "VRFY " + Address;
    case dvtRCPT: {
        // RCPT takes a path: an address without its angle brackets is
        // refused by servers that hold to the RFC.
        const std::string path = !Address.empty() && Address.front() == '<' ? Address : "<" + Address + ">";
        return "RCPT To: " + path;
    }
    default: return {};
    }
}

bool HasControlByte(std::string_view Text) {
    return std::any_of(Text.begin(), Text.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

uint8_t UndecidedResult(const TDomainConfig& Config) { return Config.DomainType == dtDistributed ? 1 : 2; }

constexpr uint16_t SMTPPort = 25;

// The reply code of a complete reply: its first token as a number, 0 for
// anything but up to nine digits.
int32_t ReplyCode(std::string_view Reply) {
    const size_t end = std::min(Reply.find_first_of(" \r\n"), Reply.size());
    int32_t code = 0;
    for (size_t i = 0; i < end; ++i) {
        if (i >= 9 || Reply[i] < '0' || Reply[i] > '9') return 0;
        code = code * 10 + (Reply[i] - '0');
    }
    return code;
}

std::string IPOf(std::string_view Address, std::string_view Host) {
    std::string ip(Address);
    if (ip.empty() && !Host.empty()) ResolveHostToIP(Host, ip);
    return std::string(UnmapIPv4(ip));
}

// Whether the callout server Item is this server: Item equals an entry of
// the ";" list Own, or it is on the SMTP port at one of Own's addresses.
bool IsOwnServer(std::string_view Item, std::string_view Own) {
    TStringArray own;
    SplitToArray(Own, ';', own, /*TrimAndSkipEmpty=*/true);
    if (own.empty()) return false;
    if (std::find(own.begin(), own.end(), Item) != own.end()) return true;
    std::string address, host;
    uint16_t port = 0;
    ParseHostAddressPort(Item, SMTPPort, address, host, port);
    if (port != 0 && port != SMTPPort) return false;
    const std::string ip = IPOf(address, host);
    if (ip.empty()) return false;
    for (const std::string& o : own) {
        std::string oAddress, oHost;
        uint16_t oPort = 0;
        ParseHostAddressPort(o, SMTPPort, oAddress, oHost, oPort);
        if ((oPort == 0 || oPort == SMTPPort) && IPOf(oAddress, oHost) == ip) return true;
    }
    return false;
}
} // namespace

TExpireHashObjectCollection* CalloutCacheTable() { return CalloutCacheObject.get(); }

void CreateCalloutCache(int32_t Capacity, int32_t ExpiresIn) {
    FreeCalloutCache();
    auto table = std::make_unique<TExpireHashObjectCollection>();
    table->MaxItems = Capacity;
    table->ExpiresIn = ExpiresIn;
    CalloutCacheObject = std::move(table);
}

void FreeCalloutCache() {
    if (CalloutCacheObject) {
        CalloutCacheObject->ClearAndFree();
        CalloutCacheObject.reset();
    }
}

bool CalloutCache(std::string_view Address, std::string& Server, bool Lookup) {
    TExpireHashObjectCollection* table = CalloutCacheObject.get();
    if (!table) return false;
    const std::string key = ExtractEmailAddress(Address);
    TNamedLockGuard guard(CalloutCacheLock, "SMTPUnit_10074");
    try {
        auto* entry = static_cast<TDistributedAccountCacheObject*>(table->Get(key));
        if (Lookup) {
            if (!entry) return false;
            const int64_t now = DateTimeToUnixTime(Now());
            const int64_t stamp = FileDateToUnixTimeSafe(entry->TimeStamp);
            if (now - stamp > table->ExpiresIn) {
                // Delete leaves the object to its owner.
                const std::unique_ptr<TDistributedAccountCacheObject> stale(entry);
                table->Delete(key);
                return false;
            }
            Server = entry->Domain;
            return true;
        }
        if (entry) {
            entry->Domain = Server;
            entry->TimeStamp = DateTimeToFileDate(Now());
            return true;
        }
        auto fresh = std::make_unique<TDistributedAccountCacheObject>();
        fresh->Domain = Server;
        fresh->TimeStamp = DateTimeToFileDate(Now());
        table->Add(key, fresh.release());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string GetCalloutServers(const TDomainConfig& Config, std::string_view Domain) {
    std::string servers = ExpandListGroups(GetDomainTo(Config), ';');
    if (Trim(servers).empty()) {
        servers.clear();
        TDNSQueryCache query(nullptr, false);
        if (TDNSQueryProperties* props = DNSProperties.load()) query.Properties = props;
        if (query.MXLookup(Domain) && query.ResponseCode() == 0)
            for (int32_t i = 0; i < query.ResponseANCount(); ++i) {
                const std::string exchange = query.GetMXExchange(i);
                if (!exchange.empty()) servers += exchange + ";";
            }
    }
    if (servers.empty()) ResolveHostToIP(Domain, servers);
    return servers;
}

int32_t AddCalloutReplyData(std::string& Reply, std::string_view Data, uint8_t& Class) {
    Reply.append(Data);
    StripReplyContinuationLines(Reply);
    if (Reply.size() > MaxCalloutReply) return -1;
    if (Reply.size() < 2 || Reply.compare(Reply.size() - 2, 2, "\r\n") != 0) return 0;
    const int32_t code = ReplyCode(Reply);
    Class = code >= 100 && code <= 999 ? static_cast<uint8_t>(code / 100) : 0;
    return 1;
}

uint8_t ReadCalloutReply(TCalloutSession& Session) {
    TCustomWinSocket& socket = *Session.Socket;
    std::string reply;
    const uint32_t timeout = ClientReplyTimeout.load();
    // The whole reply within the time-out: a server that trickles one
    // continuation line after another cannot hold the session forever.
    const uint64_t deadline = GetTickCount64() + timeout;
    while (socket.Connected()) {
        const uint64_t now = GetTickCount64();
        if (now >= deadline || !socket.WaitForData(static_cast<uint32_t>(deadline - now))) break;
        char buf[255];
        const int32_t got = socket.ReadData(buf, sizeof buf);
        if (got <= 0) break;
        const std::string_view data(buf, static_cast<size_t>(got));
        if (Session.Replies.size() < MaxCalloutReplies)
            Session.Replies.append(data.substr(0, MaxCalloutReplies - Session.Replies.size()));
        uint8_t cls = 0;
        const int32_t state = AddCalloutReplyData(reply, data, cls);
        if (state < 0) break;
        if (state > 0) {
            CalloutLog(Session.Server, "<<< " + reply.substr(0, reply.size() - 2));
            Session.Code = ReplyCode(reply);
            return cls;
        }
    }
    socket.Close();
    return 0;
}

uint8_t SMTPCallout(const TCalloutCheck& Check, std::string_view Server) {
    uint8_t result = 1;
    const std::string server(Server);
    CalloutLog("SYSTEM", "Connecting to '" + server + "'");
    std::string address, host;
    uint16_t port = 0;
    ParseHostAddressPort(server, 25, address, host, port);
    if (port == 0) port = 25;
    TCustomWinSocket socket(INVALID_SOCKET);
    // Departure: the connect waited as long as the socket's own time-out; a
    // server that never answers the connect holds the check no longer than
    // one that never answers a command.
    socket.SetTimeout(ClientReplyTimeout.load());
    if (socket.WinsockOpen(host, address, port) != 0) {
        const std::string peer = socket.GetRemoteAddress();
        CalloutLog("SYSTEM", "Could not connect to '" + server + "'" +
                                 (!peer.empty() && peer != server ? " (" + peer + ")" : std::string()));
        socket.Close();
        return 1;
    }
    TCalloutSession session;
    session.Socket = &socket;
    session.Server = socket.GetRemoteAddress();
    CalloutLog(session.Server, "Connected");
    const std::string name = CalloutHostName();
    const TSharedSettings& settings = SharedSettings();
    bool ok = ReadCalloutReply(session) == 2;
    bool ehlo = false;
    if (ok && !settings.CalloutForceHELO) {
        ehlo = SendCalloutLine(session, "EHLO " + name) && ReadCalloutReply(session) == 2;
    }
    if (ok && !ehlo) ok = SendCalloutLine(session, "HELO " + name) && ReadCalloutReply(session) == 2;
    if (ok && ehlo && settings.CalloutUseSTARTTLS && Check.SSLContext &&
        session.Replies.find("STARTTLS") != std::string::npos) {
        ok = SendCalloutLine(session, "STARTTLS") && ReadCalloutReply(session) == 2 &&
             socket.ConnectSSL(Check.SSLContext, nullptr) >= 1;
        if (ok) {
            ok = SendCalloutLine(session, "EHLO " + name);
            if (ok) ReadCalloutReply(session);
        }
    }
    if (ok) ok = SendCalloutLine(session, "MAIL From:" + Check.MailFrom) && ReadCalloutReply(session) == 2;
    const std::string verify = ok && Check.Config ? VerifyLine(*Check.Config, Check.Address) : std::string();
    if (ok && !verify.empty()) {
        ok = SendCalloutLine(session, verify);
        if (ok) {
            switch (ReadCalloutReply(session)) {
            // Departure: 252 ("cannot VRFY user, but will accept") says
            // nothing of the address; taken for "exists" it was cached and
            // every address of the domain accepted, to bounce later.
            case 2: result = session.Code == 252 ? 1 : 2; break;
            case 4: result = 1; break;
            case 5: result = 0; break;
            default: ok = false; break;
            }
        }
    }
    if (ok && socket.Connected() && SendCalloutLine(session, "QUIT")) ReadCalloutReply(session);
    CalloutLog(session.Server, "Disconnected");
    socket.Close();
    return result;
}

uint8_t CheckRemoteAccount(std::string_view OwnAddress, std::string_view MailFrom, std::string_view Address,
                           const TDomainConfig& Config, std::string_view Domain, std::string& Server,
                           TSSLContext SSLContext) {
    // An address or sender with a control byte (a CR LF would end the
    // command line and start another one of the sender's choosing on the
    // other server) names no mailbox: nothing is asked and nothing kept.
    if (HasControlByte(Address) || HasControlByte(MailFrom)) return 0;
    {
        std::string cached;
        if (CalloutCache(Address, cached, true)) {
            if (cached.empty()) return 0;
            Server = cached;
            return 2;
        }
    }
    const std::string servers = GetCalloutServers(Config, Domain);
    if (Trim(servers).empty()) return 0;
    const uint8_t verifyType = Config.Administrator.VerifyType;
    const bool spread = Config.DomainType == dtBackup || Config.DomainType == dtDistributed;

    if (spread && verifyType == dvtZarovi) {
        bool permanent = false;
        int32_t code = 0;
        const std::string found =
            TZaroviClient::QueryMultiple(servers, Address, Config.ZaroviPassword.View(), permanent, code);
        if (!found.empty()) {
            Server = found;
            CalloutCache(Address, Server, false);
            return 2;
        }
        if (permanent) {
            // Only a definite "does not exist" is kept: an undecided answer
            // stored as an empty server would read back as "does not exist"
            // for the whole expiry.
            if (code != 3) return 1;
            std::string none;
            CalloutCache(Address, none, false);
            return 0;
        }
        return UndecidedResult(Config);
    }

    TStringArray items;
    SplitToArray(servers, ';', items, /*TrimAndSkipEmpty=*/true);
    if (verifyType == dvtRCPT) {
        for (std::string& item : items) {
            if (IsHostName(item)) {
                std::string ip;
                ResolveHostToIP(item, ip);
                if (!ip.empty()) item = ip;
            }
        }
    }
    // Departure: only the RCPT check knew itself, and it stopped with "does
    // not exist" at the first match. Every kind of check leaves this server
    // out (a domain whose MX names it would call out to itself) and asks
    // the others; with no other server the address does not exist
    // elsewhere (not cached).
    if (!OwnAddress.empty()) {
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [&](const std::string& Item) { return IsOwnServer(Item, OwnAddress); }),
                    items.end());
        if (items.empty()) return 0;
    }
    TCalloutCheck check;
    // The commands carry the bare address, whatever form the caller has.
    check.Address = ExtractEmailAddress(Address);
    check.MailFrom = std::string(MailFrom);
    check.SSLContext = SSLContext;
    check.Config = &Config;
    bool undecided = false;
    for (const std::string& item : items) {
        const uint8_t r = SMTPCallout(check, item);
        if (r == 2) {
            Server = item;
            CalloutCache(Address, Server, false);
            return 2;
        }
        if (r == 1) undecided = true;
    }
    if (undecided) return UndecidedResult(Config);
    std::string none;
    CalloutCache(Address, none, false);
    return 0;
}

uint8_t RemoteAddressCheck(std::string_view Sender, std::string_view Address, std::string& Server,
                           std::string_view Domain, const TDomainConfig& Config) {
    // Departure: this server's own addresses, not an empty text: without
    // them a domain whose MX names this server called out to itself.
    std::string own;
    GetLocalIPAddresses(own);
    return CheckRemoteAccount(own, Sender, Address, Config, Domain, Server, nullptr);
}

} // namespace corvane
