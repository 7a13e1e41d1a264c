#include "net/IPv6Unit.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "net/DNSQueryUnit.h"
#include "net/DNSUnit.h"
#include "platform/Modules.h"

namespace corvane {

namespace {
std::mutex ServersLock;
std::string IPv6DNSServers;
std::atomic<HMODULE> IPv6Library{0};

bool LibraryHasNameFunctions(HMODULE Lib) { return Lib != 0 && GetProcAddress(Lib, "getaddrinfo") != nullptr; }
} // namespace

void SetIPv6DNSServers(std::string_view Servers) {
    std::lock_guard<std::mutex> g(ServersLock);
    IPv6DNSServers = Servers;
}

std::string GetIPv6DNSServers() {
    std::lock_guard<std::mutex> g(ServersLock);
    return IPv6DNSServers;
}

bool IPv6Available() {
    if (IPv6Library.load() != 0) return true;
    for (const char* name : {"wship6.dll", "Ws2_32.dll"}) {
        const HMODULE lib = LoadLibrary(name);
        if (!lib) continue;
        // getaddrinfo, freeaddrinfo and getnameinfo come from the same
        // library; the calls run through the platform's Winsock layer.
        if (LibraryHasNameFunctions(lib) && GetProcAddress(lib, "freeaddrinfo") && GetProcAddress(lib, "getnameinfo")) {
            HMODULE expected = 0;
            if (!IPv6Library.compare_exchange_strong(expected, lib)) FreeLibrary(lib);
            return true;
        }
        FreeLibrary(lib);
    }
    return false;
}

void IPv6SockAddrToString(const TSockAddrStorage& SockAddr, std::string& Result) {
    Result.clear();
    if (!IPv6Available()) return;
    std::string host;
    if (WsGetNameInfoNumeric(SockAddr, 28, host) == 0) Result = host;
}

void IPv6AddressToString(const TIPv6Address& Addr, std::string& Result) {
    TSockAddrStorage s{};
    const uint16_t family = FAMILY_INET6;
    std::memcpy(s.Bytes, &family, 2);
    std::memcpy(s.Bytes + 8, Addr.Bytes, 16);
    IPv6SockAddrToString(s, Result);
}

void StringToIPv6Address(std::string_view Text, TIPv6Address& Addr) {
    std::string t = Trim(Text);
    std::memset(Addr.Bytes, 0, 16);
    const size_t dbl = t.find("::");
    if (dbl != std::string::npos) {
        const int32_t n = CountChar(t, ':');
        t.erase(dbl, 1);
        std::string fill;
        for (int32_t i = 0; i < 8 - n; ++i) fill += "0:";
        t.insert(dbl + 1, fill);
    }
    for (int i = 0; i < 8; ++i) {
        const uint32_t v = static_cast<uint32_t>(HexToInt(GetToken(t, i, ':', false, true, true)));
        Addr.Bytes[2 * i] = static_cast<uint8_t>(v >> 8);
        Addr.Bytes[2 * i + 1] = static_cast<uint8_t>(v);
    }
}

bool IsIPv6Address(std::string_view Text) {
    const size_t first = Text.find(':');
    return first != std::string_view::npos && Text.rfind(':') != first;
}

void ResolveHostToIPv6(std::string_view Name, std::string& Result) {
    Result.clear();
    const std::string servers = GetIPv6DNSServers();
    if (servers.empty()) return;
    TDNSQueryCache q(nullptr, false);
    q.Properties = DNSProperties.load();
    q.SetServer(GetToken(servers, 0, ';'));
    if (!q.AAAALookup(Name) || q.ResponseCode() != 0 || q.ResponseANCount() == 0) return;
    if (q.AAAARecordCount() == 0) return;
    const TIPv6Address a = q.GetIPv6Address(0);
    static const TIPv6Address Zero{};
    if (std::memcmp(a.Bytes, Zero.Bytes, 16) == 0) return;
    IPv6AddressToString(a, Result);
}

void FiniIPv6Unit() {
    SetIPv6DNSServers("");
    if (const HMODULE lib = IPv6Library.exchange(0)) FreeLibrary(lib);
}

} // namespace corvane
