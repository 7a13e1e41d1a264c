#include "net/WinsockExtras.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib/NumberUnit.h"
#include "lib/RegEx.h"
#include "lib/StringUnit.h"
#include "net/DNSQueryUnit.h"
#include "net/DNSUnit.h"
#include "net/IPv6Unit.h"
#include "platform/SysUtils.h"

namespace corvane {

int32_t WaitSocketReadable(TSocket Handle, uint32_t MS) { return WsSelect(Handle, false, MS); }
int32_t WaitSocketWritable(TSocket Handle, uint32_t MS) { return WsSelect(Handle, true, MS); }

int32_t FillSockAddr(std::string_view Name, std::string_view Address, uint16_t Port, bool Resolve, bool IPv6,
                     TSockAddrStorage& Addr, bool* pOk) {
    bool ok = true;
    if (IPv6) {
        if (!IPv6Available()) {
            if (pOk) *pOk = false;
            return 28;
        }
        std::memset(Addr.Bytes, 0, sizeof(Addr.Bytes));
        bool filled = false;
        if (!Address.empty() || Resolve) {
            TSockAddrStorage a{};
            int32_t len = 0;
            if (WsGetAddrInfoNumeric(Address, std::to_string(Port), FAMILY_INET6, !Resolve, a, len) == 0) {
                std::memcpy(Addr.Bytes, a.Bytes, static_cast<size_t>(std::min(len, 28)));
                filled = true;
            } else {
                ok = false;
            }
        }
        if (!filled) {
            const uint16_t family = FAMILY_INET6;
            std::memcpy(Addr.Bytes, &family, 2);
            Addr.Bytes[2] = static_cast<uint8_t>(Port >> 8);
            Addr.Bytes[3] = static_cast<uint8_t>(Port);
        }
        if (pOk) *pOk = ok;
        return 28;
    }
    std::memset(Addr.Bytes, 0, 16);
    const uint16_t family = FAMILY_INET;
    std::memcpy(Addr.Bytes, &family, 2);
    uint32_t a = 0;
    if (!Name.empty()) {
        a = ResolveHostToIPv4(Name, false);
        ok = a != 0;
    } else if (!Address.empty() || Resolve) {
        a = WsInetAddr(Address);
    }
    std::memcpy(Addr.Bytes + 4, &a, 4);
    Addr.Bytes[2] = static_cast<uint8_t>(Port >> 8);
    Addr.Bytes[3] = static_cast<uint8_t>(Port);
    if (pOk) *pOk = ok;
    return 16;
}

uint32_t ResolveHostToIPv4(std::string_view Name, bool ForceSystem) {
    if (!ForceSystem) {
        if (TDNSQueryProperties* props = DNSProperties.load(); props && props->ServerCount > 0) {
            TDNSQueryCache q(nullptr, false);
            q.Properties = props;
            if (q.ALookup(Name) && q.ResponseCode() == 0 && q.ResponseANCount() > 0) return q.GetAddress(0);
            return 0;
        }
    }
    return WsGetHostByName(Name);
}

bool IsValidIPAddress(std::string_view Text) {
    static const char* const IPv4Pattern =
        "^((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3})$";
    // The textual forms of RFC 4291 section 2.2, with an optional dotted
    // IPv4 tail and an optional "/" suffix.
    static const char* const IPv6Pattern =
        "^\\s*((([0-9A-Fa-f]{1,4}:){7}([0-9A-Fa-f]{1,4}|:))|"
        "(([0-9A-Fa-f]{1,4}:){6}(:[0-9A-Fa-f]{1,4}|((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3})|:))|"
        "(([0-9A-Fa-f]{1,4}:){5}(((:[0-9A-Fa-f]{1,4}){1,2})|:((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3})|:))|"
        "(([0-9A-Fa-f]{1,4}:){4}(((:[0-9A-Fa-f]{1,4}){1,3})|((:[0-9A-Fa-f]{1,4})?:((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3}))|:))|"
        "(([0-9A-Fa-f]{1,4}:){3}(((:[0-9A-Fa-f]{1,4}){1,4})|((:[0-9A-Fa-f]{1,4}){0,2}:((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3}))|:))|"
        "(([0-9A-Fa-f]{1,4}:){2}(((:[0-9A-Fa-f]{1,4}){1,5})|((:[0-9A-Fa-f]{1,4}){0,3}:((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3}))|:))|"
        "(([0-9A-Fa-f]{1,4}:){1}(((:[0-9A-Fa-f]{1,4}){1,6})|((:[0-9A-Fa-f]{1,4}){0,4}:((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3}))|:))|"
        "(:(((:[0-9A-Fa-f]{1,4}){1,7})|((:[0-9A-Fa-f]{1,4}){0,5}:((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3}))|:)))"
        "(/.+)?\\s*$";
    return RegExMatch(IPv4Pattern, Text, 256) || RegExMatch(IPv6Pattern, Text, 256);
}

void SplitHostPort(std::string_view Text, uint16_t* pPort, std::string& Host) {
    const std::string_view t = Text.substr(0, 255);
    Host = GetToken(t, 0, ':');
    if (pPort) *pPort = static_cast<uint16_t>(StrToNum(GetToken(t, 1, ':')));
}

bool ParseHostAddressPort(std::string_view Text, uint16_t DefaultPort, std::string& Address, std::string& HostName,
                          uint16_t& Port) {
    std::string work = Trim(Text.substr(0, 255));
    Address.clear();
    HostName.clear();
    Port = DefaultPort;
    const size_t open = work.find('['), close = work.find(']');
    if (open != std::string::npos && close != std::string::npos) {
        Address = close > open ? Trim(std::string_view(work).substr(open + 1, close - open - 1)) : std::string();
        work = work.substr(close + 1);
    } else {
        const std::string first = GetToken(work, 0, ':');
        if (IsHostName(first)) HostName = first;
        else Address = first;
    }
    if (work.find(':') != std::string::npos) Port = static_cast<uint16_t>(StrToNum(GetToken(work, 1, ':')));
    return true;
}

namespace {
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
} // namespace

bool IsHostName(std::string_view Text) {
    if (Text.empty()) return false;
    return (IsAsciiLetter(Text.front()) || IsAsciiLetter(Text.back())) && !IsIPv6Address(Text);
}

bool IsIPAddressMask(std::string_view Text) {
    if (Text.empty()) return false;
    if (IsIPv6Address(Text)) return true;
    if (Text.size() < 6) return false;
    const auto edge = [](char c) { return c == '*' || IsDigit(c); };
    if (!edge(Text.front()) || !edge(Text.back())) return false;
    for (const char c : Text)
        if (!(IsDigit(c) || c == '*' || c == '-' || c == '.' || c == '/')) return false;
    return true;
}

std::string_view UnmapIPv4(std::string_view IP) {
    static constexpr std::string_view Prefix = "::ffff:";
    if (IP.size() <= Prefix.size() || IP.find('.') == std::string_view::npos) return IP;
    for (size_t i = 0; i < Prefix.size(); ++i)
        if ((IP[i] | 0x20) != (Prefix[i] | 0x20)) return IP;
    const std::string_view v4 = IP.substr(Prefix.size());
    return v4.find(':') == std::string_view::npos ? v4 : IP;
}

std::string CanonicalIPText(std::string_view IP) {
    const std::string text = LowerCase(Trim(IP));
    const std::string_view unmapped = UnmapIPv4(text);
    if (unmapped.size() != text.size()) return std::string(unmapped);
    if (!IsIPv6Address(text)) return text;
    std::string hexText = text;
    // A dotted IPv4 tail ("0:0:0:0:0:ffff:10.0.0.5") as its two groups.
    if (const size_t colon = text.rfind(':'); text.find('.', colon) != std::string::npos) {
        unsigned parts[4];
        int used = 0;
        if (std::sscanf(text.c_str() + colon + 1, "%3u.%3u.%3u.%3u%n", &parts[0], &parts[1], &parts[2], &parts[3],
                        &used) != 4 ||
            colon + 1 + static_cast<size_t>(used) != text.size() || parts[0] > 255 || parts[1] > 255 ||
            parts[2] > 255 || parts[3] > 255)
            return text;
        char groups[16];
        std::snprintf(groups, sizeof groups, "%x:%x", (parts[0] << 8) | parts[1], (parts[2] << 8) | parts[3]);
        hexText = text.substr(0, colon + 1) + groups;
    }
    if (hexText.find_first_not_of("0123456789abcdef:") != std::string::npos) return text;
    const size_t pair = hexText.find("::");
    if (pair != std::string::npos && hexText.find("::", pair + 1) != std::string::npos) return text;
    if (pair == std::string::npos && std::count(hexText.begin(), hexText.end(), ':') != 7) return text;
    for (size_t start = 0; start <= hexText.size();) {
        size_t end = hexText.find(':', start);
        if (end == std::string::npos) end = hexText.size();
        if (end - start > 4) return text;
        start = end + 1;
    }
    TIPv6Address a;
    StringToIPv6Address(hexText, a);
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((a.Bytes[2 * i] << 8) | a.Bytes[2 * i + 1]);
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF)
        return std::to_string(a.Bytes[12]) + "." + std::to_string(a.Bytes[13]) + "." + std::to_string(a.Bytes[14]) +
               "." + std::to_string(a.Bytes[15]);
    // The longest run of two or more zero groups (the first of equal ones)
    // becomes "::".
    int bestAt = -1, bestLen = 1;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > bestLen) {
            bestAt = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string r;
    char hex[8];
    for (int i = 0; i < 8; ++i) {
        if (i == bestAt) {
            r += "::";
            i += bestLen - 1;
            continue;
        }
        if (!r.empty() && r.back() != ':') r += ':';
        std::snprintf(hex, sizeof hex, "%x", g[i]);
        r += hex;
    }
    return r;
}

void ReverseIPName(std::string_view IP, std::string& Result) {
    IP = UnmapIPv4(IP);
    if (IsIPv6Address(IP)) IPv6ReverseName(IP, Result);
    else ReverseLabels(IP, Result);
}

void ReverseLabels(std::string_view Name, std::string& Result) {
    Result.clear();
    if (Name.empty()) return;
    size_t end = Name.size();
    while (true) {
        const size_t dot = end == 0 ? std::string_view::npos : Name.rfind('.', end - 1);
        const size_t start = dot == std::string_view::npos ? 0 : dot + 1;
        Result.append(Name.substr(start, end - start));
        if (dot == std::string_view::npos) break;
        Result += '.';
        end = dot;
    }
}

void IPv6ReverseName(std::string_view IP, std::string& Result) {
    TIPv6Address a;
    StringToIPv6Address(IP, a);
    static constexpr char Digits[] = "0123456789abcdef";
    Result.clear();
    for (int i = 15; i >= 0; --i) {
        if (!Result.empty()) Result += '.';
        Result += Digits[a.Bytes[i] & 15];
        Result += '.';
        Result += Digits[a.Bytes[i] >> 4];
    }
}

int32_t IPv4ToInt(std::string_view Text) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | (static_cast<uint32_t>(StrToNum(GetToken(Text, i, '.'))) & 0xFF);
    return static_cast<int32_t>(v);
}

bool IPv4InRange(std::string_view IP, std::string_view Net, int32_t PrefixLen, bool Masked) {
    const uint32_t ip = static_cast<uint32_t>(IPv4ToInt(IP)), net = static_cast<uint32_t>(IPv4ToInt(Net));
    const int32_t host = 32 - std::clamp(PrefixLen, 0, 32);
    const uint32_t m = host >= 32 ? 0xFFFFFFFFu : (1u << host) - 1;
    if (Masked) return (ip & ~m) == (net & ~m);
    return net <= ip && static_cast<uint64_t>(ip) <= static_cast<uint64_t>(net) + m;
}

bool IPv6InRange(std::string_view IP, std::string_view Net, int32_t PrefixLen) {
    TIPv6Address ip, net;
    StringToIPv6Address(IP, ip);
    StringToIPv6Address(Net, net);
    const unsigned __int128 one = 1;
    unsigned __int128 a = 0, n = 0;
    for (int i = 0; i < 16; ++i) {
        a = a << 8 | ip.Bytes[i];
        n = n << 8 | net.Bytes[i];
    }
    if (PrefixLen >= 128) return a == n;
    const int host = 128 - std::max(PrefixLen, 0);
    const unsigned __int128 m = host >= 128 ? ~static_cast<unsigned __int128>(0) : (one << host) - 1;
    // Net + M may pass the top of the address space; then every address
    // from Net on is inside.
    const unsigned __int128 top = n + m < n ? ~static_cast<unsigned __int128>(0) : n + m;
    return n <= a && a <= top;
}

bool MatchIPPattern(std::string_view IP, std::string_view Pattern) {
    IP = UnmapIPv4(IP);
    Pattern = UnmapIPv4(Pattern);
    // A range or octet pattern of one family says nothing about the other:
    // read as IPv4 octets, 10::1 would fall in 10.0.0.0/8.
    const bool ip6 = IsIPv6Address(IP);
    const bool star = Pattern.find('*') != std::string_view::npos;
    const bool dash = Pattern.find('-') != std::string_view::npos;
    const size_t slash = Pattern.find('/');
    if (!star && !dash && slash == std::string_view::npos) return IP == Pattern;
    if (slash != std::string_view::npos) {
        const int32_t prefix = StrToNum(Pattern.substr(slash + 1));
        const std::string_view net = Pattern.substr(0, slash);
        if (!IsIPv6Address(net)) return !ip6 && IPv4InRange(IP, net, prefix, false);
        return ip6 && IPv6InRange(IP, net, prefix);
    }
    if (ip6 || IsIPv6Address(Pattern)) return false;
    std::string built;
    for (int i = 0; i < 4; ++i) {
        const std::string p = GetToken(Pattern, i, '.', false, true, true);
        const std::string o = GetToken(IP, i, '.', false, true, true);
        if (i > 0) built += '.';
        if (p == "*") {
            built += '*';
        } else if (p.find('-') != std::string::npos) {
            const int32_t lo = StrToNum(GetToken(p, 0, '-')), hi = StrToNum(GetToken(p, 1, '-'));
            const int32_t v = StrToNum(o);
            if (lo <= v && v <= hi) built += p;
        } else {
            built += o;
        }
    }
    return built == Pattern;
}

bool MatchIPList(std::string_view Host, std::string_view List) {
    if (Host.empty() || List.empty()) return false;
    std::string host(Host);
    if (IsHostName(Host)) ResolveHostToIP(Host, host);
    size_t start = 0;
    while (start <= List.size()) {
        const size_t sep = List.find(';', start);
        const std::string entry = Trim(List.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
        if (!entry.empty() && MatchIPPattern(host, entry)) return true;
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    return false;
}

bool CreateSocketPair(TSocket& Read, TSocket& Write) {
    Read = WsSocket(FAMILY_INET, SOCKTYPE_DGRAM, 0);
    Write = WsSocket(FAMILY_INET, SOCKTYPE_DGRAM, 0);
    bool ok = Read != INVALID_SOCKET && Write != INVALID_SOCKET;
    TSockAddrStorage a{};
    FillSockAddr("", "127.0.0.1", 0, false, false, a, nullptr);
    TSockAddrStorage ra{}, wa{};
    int32_t len = 0;
    ok = ok && WsBind(Read, a, 16) == 0 && WsBind(Write, a, 16) == 0;
    ok = ok && WsGetSockName(Read, ra, len) == 0 && WsConnect(Write, ra, 16) == 0;
    ok = ok && WsGetSockName(Write, wa, len) == 0 && WsConnect(Read, wa, 16) == 0;
    if (!ok) {
        if (Read != INVALID_SOCKET) WsCloseSocket(Read);
        if (Write != INVALID_SOCKET) WsCloseSocket(Write);
        Read = Write = INVALID_SOCKET;
    }
    return ok;
}

} // namespace corvane
