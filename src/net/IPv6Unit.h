#pragma once
// IPv6 addresses: text and binary forms, reverse names' input, ranges, and
// resolving a host to IPv6 through the IPv6 DNS server list.
//
// The name functions (getaddrinfo, freeaddrinfo, getnameinfo) count as
// available once the socket library ("wship6.dll", else "Ws2_32.dll")
// loads and exports them; the calls themselves go through the platform's
// Winsock layer. The load-once state is the only state; two threads that
// load at once load the same library twice, which is harmless.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Winsock.h"

namespace corvane {

struct TIPv6Address {
    uint8_t Bytes[16];
};

// The ";"-separated IPv6 DNS servers; empty at start, and nothing in this
// system fills it, so ResolveHostToIPv6 answers empty. Guarded internally.
void SetIPv6DNSServers(std::string_view Servers);
std::string GetIPv6DNSServers();

// True once the IPv6 name functions are bound; retried while they are not.
bool IPv6Available();
// Numeric text of a 28-byte IPv6 socket address; empty on failure.
void IPv6SockAddrToString(const TSockAddrStorage& SockAddr, std::string& Result);
// The platform's compressed numeric text of Addr ("2001:db8::1").
void IPv6AddressToString(const TIPv6Address& Addr, std::string& Result);
// Parses "fe80::1" and full forms; a "::" stands for the missing groups;
// bytes that are no hex digits count as 0 (a dotted IPv4 tail is not read).
void StringToIPv6Address(std::string_view Text, TIPv6Address& Addr);
// At least two ":" in Text.
bool IsIPv6Address(std::string_view Text);
// The first AAAA address of Name from the first IPv6 DNS server (or the
// servers of DNSProperties); empty when the list is empty or nothing is
// found, and for an all-zero answer.
void ResolveHostToIPv6(std::string_view Name, std::string& Result);

// Unit shut-down: clears the server list and forgets the library.
void FiniIPv6Unit();

} // namespace corvane
