#pragma once
// Free routines around the socket layer: waiting on a handle, filling IPv4
// and IPv6 socket addresses, resolving a host name to IPv4, reverse-lookup
// names, host:port texts and IP address patterns (exact, wildcard, octet
// range, CIDR) with lists of them, and the socket pair behind TSocketEvent.
//
// Host names resolve through the DNS client when the process has DNS
// settings (DNSProperties with servers), otherwise through the system's
// resolver. Nothing here raises; failures give 0, False or an empty text.
// The routines keep no state and may be called from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Winsock.h"

namespace corvane {

// select on one handle for reading (writing) within MS milliseconds:
// greater than 0 ready, 0 time-out, negative error.
int32_t WaitSocketReadable(TSocket Handle, uint32_t MS);
int32_t WaitSocketWritable(TSocket Handle, uint32_t MS);

// Fills Addr in the IPv6 form (28 bytes) when IPv6, else in the IPv4 form
// (16 bytes), and answers that length; *pOk receives whether it succeeded.
// IPv4: a Name is resolved (ResolveHostToIPv4); else a non-empty Address (or
// Resolve set) is read as dotted text, where a text that is no address
// still counts as success and stands as 255.255.255.255; else the wildcard
// address. IPv6: only numeric addresses; fails when IPv6 is not available
// or the text is no IPv6 address, leaving family and port set.
int32_t FillSockAddr(std::string_view Name, std::string_view Address, uint16_t Port, bool Resolve, bool IPv6,
                     TSockAddrStorage& Addr, bool* pOk);
// The first IPv4 address of Name, network order; 0 when not found. Asks the
// DNS client when DNSProperties lists servers and ForceSystem is clear,
// otherwise the system resolver.
uint32_t ResolveHostToIPv4(std::string_view Name, bool ForceSystem);

// True when Text is a dotted IPv4 address (octets 0 to 255, no leading
// zeros) or one of the textual forms of an IPv6 address, optionally with a
// "/" and a suffix and blanks around.
bool IsValidIPAddress(std::string_view Text);

// Host := token 0 of Text at ":" (trimmed); *pPort := the number of token 1
// (0 when none).
void SplitHostPort(std::string_view Text, uint16_t* pPort, std::string& Host);
// "[2001:db8::1]:5061" gives that address and 5061; "mailhost:25" the host
// name and 25; "10.0.0.1" the address and DefaultPort. Always True.
bool ParseHostAddressPort(std::string_view Text, uint16_t DefaultPort, std::string& Address, std::string& HostName,
                          uint16_t& Port);
// Not empty, first or last character an ASCII letter, and no IPv6 address.
bool IsHostName(std::string_view Text);
// An IPv6 address, or at least 6 characters of "*", "-", ".", "/" and
// digits that begin and end with "*" or a digit.
bool IsIPAddressMask(std::string_view Text);

// An IPv4-mapped IPv6 address ("::ffff:10.1.2.3", any case) read as the
// IPv4 address it carries ("10.1.2.3"); any other text unchanged. Every
// address helper below reads a peer this way, so IPv4 rules hold for it.
std::string_view UnmapIPv4(std::string_view IP);
// One text per address, for tables keyed by address: trimmed and lower-
// cased; an IPv4-mapped IPv6 address in any writing as its IPv4 address;
// any other IPv6 address in its compressed form (RFC 5952). A text that is
// no address comes back trimmed and lower-cased.
std::string CanonicalIPText(std::string_view IP);
// IPv6ReverseName for an IPv6 address, else ReverseLabels.
void ReverseIPName(std::string_view IP, std::string& Result);
// The dot-separated labels in reverse order: 1.2.3.4 gives 4.3.2.1.
void ReverseLabels(std::string_view Name, std::string& Result);
// The 32 nibbles of the address, lowercase, least significant first,
// separated by "." (the caller appends ".ip6.arpa").
void IPv6ReverseName(std::string_view IP, std::string& Result);

// a shl 24 or b shl 16 or c shl 8 or d of the four dotted numbers, unchecked.
int32_t IPv4ToInt(std::string_view Text);
// With M = 2^(32 - PrefixLen) - 1: Masked, IP and Net agree outside M;
// otherwise Net <= IP <= Net + M as unsigned numbers (so the range starts at
// Net as written, aligned or not).
bool IPv4InRange(std::string_view IP, std::string_view Net, int32_t PrefixLen, bool Masked);
// Net <= IP <= Net + 2^(128 - PrefixLen) - 1 as 128-bit numbers; a prefix of
// 128 or more means IP = Net.
bool IPv6InRange(std::string_view IP, std::string_view Net, int32_t PrefixLen);
// Exact text, CIDR ("10.0.0.0/8", "2001:db8::/32") or octet pattern
// ("192.168.*.*", "172.16-31.*.*"). An address never matches a pattern of
// the other family; an IPv4-mapped address counts as IPv4.
bool MatchIPPattern(std::string_view IP, std::string_view Pattern);
// True when an entry of the ";"-separated List matches Host (a host name is
// resolved first); False for an empty Host or List.
bool MatchIPList(std::string_view Host, std::string_view List);

// Two IPv4 datagram sockets on 127.0.0.1 connected to each other; on any
// failure both are closed and set to -1 and the answer is False.
bool CreateSocketPair(TSocket& Read, TSocket& Write);

} // namespace corvane
