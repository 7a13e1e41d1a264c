#pragma once
// The callout: whether an address of a backup or distributed domain exists
// on another server of the domain, asked with one Zarovi query to all of
// them or with a short SMTP session per server (greeting, EHLO or HELO,
// optional STARTTLS, MAIL From, RCPT To or VRFY, QUIT). Results: 2 exists
// (on the server named in Server), 0 does not exist, 1 undecided (a 252
// "cannot verify" among them). The connect waits ClientReplyTimeout, like
// each reply.
//
// Definite answers may be kept in the process-wide callout cache, which
// nothing in this library creates: the host (or a test) makes it with a
// capacity and an expiry; without it every check asks the servers. The
// cache is guarded by named lock 4; the checks themselves run on the
// caller's thread. Server replies are outside input: a reply is bounded in
// size and in time, and a cut connection is an undecided answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ObjectCollection.h"
#include "net/SocketsUnit.h"

namespace corvane {

struct TDomainConfig;

// A cache entry: the server that knew the address, empty for "does not
// exist"; TimeStamp (a DOS date-time) is when it was stored.
class TDistributedAccountCacheObject : public TExpireObject {
public:
    std::string Domain;
};

// The process-wide cache; nullptr while there is none.
TExpireHashObjectCollection* CalloutCacheTable();
// Makes the cache (freeing one that exists) with at most Capacity entries
// (0: no cap) that stay usable for ExpiresIn seconds.
void CreateCalloutCache(int32_t Capacity, int32_t ExpiresIn);
// Frees the cache, if any.
void FreeCalloutCache();

// Lookup: true when a fresh entry for the bare Address exists, Server then
// its server text (a stale one is removed). Store: records Server for the
// address with the current time. False without a cache.
bool CalloutCache(std::string_view Address, std::string& Server, bool Lookup);

// The servers to ask for Domain, ";"-separated: the domain's target list
// (groups expanded), else its MX hosts, else its first IPv4 address.
std::string GetCalloutServers(const TDomainConfig& Config, std::string_view Domain);

// One check as the SMTP sessions see it.
struct TCalloutCheck {
    std::string Address;
    std::string MailFrom;
    TSSLContext SSLContext = nullptr;
    const TDomainConfig* Config = nullptr;
};

// One SMTP session with Server ("host", "address" or either with ":port";
// port 25 by default): 2, 0 or 1.
uint8_t SMTPCallout(const TCalloutCheck& Check, std::string_view Server);

// The reading side of one session.
struct TCalloutSession {
    TCustomWinSocket* Socket = nullptr;
    std::string Server;   // the log's source
    std::string Replies;  // every reply received so far (bounded)
    int32_t Code = 0;     // the code of the last complete reply (0: none)
};

// The largest reply, and the most of all replies a session keeps.
constexpr size_t MaxCalloutReply = 65536;
constexpr size_t MaxCalloutReplies = 1048576;

// Adds one read to the reply in progress (continuation lines dropped as
// they complete). 1: the reply is complete and Class holds its code div 100
// (0 for a reply without a code); 0: more is needed; -1: the reply grew past
// MaxCalloutReply.
int32_t AddCalloutReplyData(std::string& Reply, std::string_view Data, uint8_t& Class);

// The class of the next reply (code div 100), 0 when none came: a time-out,
// a failed read, a closed connection or an overlong reply close the socket.
uint8_t ReadCalloutReply(TCalloutSession& Session);

// The whole check. OwnAddress: this server's IP texts, ";"-separated
// (empty: no self test); a server equal to one of them, or on port 25 at
// one of their addresses, is not asked, and with no other server the
// answer is 0 (not cached). MailFrom: the MAIL From path; Domain: the
// address's domain. A 252 reply to the verify command is undecided.
uint8_t CheckRemoteAccount(std::string_view OwnAddress, std::string_view MailFrom, std::string_view Address,
                           const TDomainConfig& Config, std::string_view Domain, std::string& Server,
                           TSSLContext SSLContext);
// The account checks' form: this machine's addresses as OwnAddress, no TLS.
uint8_t RemoteAddressCheck(std::string_view Sender, std::string_view Address, std::string& Server,
                           std::string_view Domain, const TDomainConfig& Config);

} // namespace corvane
