#include "mail/SRSAddresses.h"

#include "lib/MailAddresses.h"
#include "lib/SystemDates.h"
#include "net/DigestUnit.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

constexpr std::string_view DayAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string Cut(std::string_view Text, size_t Max) { return std::string(Text.substr(0, Max)); }

// Text after the N-th "=" (1-based) up to the next one, or to the end
// when Rest; empty when there are fewer.
std::string_view EqualsField(std::string_view Text, int32_t N, bool Rest) {
    size_t start = 0;
    for (int32_t i = 1; i < N; ++i) {
        const size_t p = Text.find('=', start);
        if (p == std::string_view::npos) return {};
        start = p + 1;
    }
    if (Rest) return Text.substr(start);
    const size_t end = Text.find('=', start);
    return Text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

void SplitAt(std::string_view Address, std::string& Local, std::string& Domain) {
    const size_t at = Address.find('@');
    if (at == std::string_view::npos) {
        Local.assign(Address);
        Domain.clear();
    } else {
        Local.assign(Address.substr(0, at));
        Domain.assign(Address.substr(at + 1));
    }
}

std::string Bracketed(std::string_view Address) { return "<" + ExtractEmailAddress(Address) + ">"; }

int64_t UnixNow() { return DateTimeToUnixTime(Now()); }

// The carried address of an SRS0 form, when this server made it: the hash
// with Secret and a stamp at most SRSMaxAgeDays old. Reports and list
// checks trust the result, so a forged or stale address is not decoded.
bool CheckedSRS0(const TSRSAddressParts& Parts, std::string_view Secret, int64_t Now) {
    if (Secret.empty() || Parts.Hash.size() != 16) return false;
    const int32_t day = DecodeSRSDay(Parts.TimeStamp);
    if (day < 0) return false;
    const int32_t age = (GetSRSDay(Now) - day + 1024) % 1024;
    if (age > SRSMaxAgeDays) return false;
    const std::string expected = SRSHash(Secret, Parts.TimeStamp, Parts.OrigDomain, Parts.LocalPart, Parts.Domain);
    return SecretsEqual(expected, LowerCase(Parts.Hash));
}

} // namespace

bool IsSRSAddress(std::string_view Address) {
    const std::string a = ExtractEmailAddress(Address);
    return a.size() > 4 && SameText(std::string_view(a).substr(0, 3), "SRS") && (a[3] == '0' || a[3] == '1') &&
           (a[4] == '+' || a[4] == '-' || a[4] == '=');
}

bool ParseSRSAddress(std::string_view Address, TSRSAddressParts& Parts) {
    std::string a = ExtractEmailAddress(Address);
    Parts = TSRSAddressParts();
    std::string local, domain;
    SplitAt(a, local, domain);
    Parts.LocalPart = Cut(local, 63);
    Parts.Domain = Cut(domain, 127);
    if (!IsSRSAddress(a)) return false;
    a[4] = '=';
    Parts.IsSRS0 = a[3] == '0';
    if (!Parts.IsSRS0) {
        Parts.FirstHop = Cut(EqualsField(a, 2, false), 127);
        a = "SRS0=" + std::string(EqualsField(a, 3, true));
    }
    Parts.Hash = Cut(EqualsField(a, 2, false), 63);
    Parts.TimeStamp = Cut(EqualsField(a, 3, false), 15);
    Parts.OrigDomain = Cut(EqualsField(a, 4, false), 127);
    SplitAt(EqualsField(a, 5, true), local, domain);
    Parts.LocalPart = Cut(local, 63);
    Parts.Domain = Cut(domain, 127);
    return true;
}

int32_t GetSRSDay(int64_t UnixTime) {
    const int64_t days = UnixTime >= 0 ? UnixTime / 86400 : -((-UnixTime + 86399) / 86400);
    return static_cast<int32_t>(((days % 1024) + 1024) % 1024);
}

void EncodeSRSDay(int32_t Day, std::string& Text) {
    Text.clear();
    if (Day < 0 || Day > 1023) return;
    Text += DayAlphabet[Day / 32];
    Text += DayAlphabet[Day % 32];
}

std::string EncodeSRSDay(int32_t Day) {
    std::string t;
    EncodeSRSDay(Day, t);
    return t;
}

int32_t DecodeSRSDay(std::string_view Stamp) {
    if (Stamp.size() != 2) return -1;
    const std::string s = UpperCase(Stamp);
    const size_t hi = DayAlphabet.find(s[0]), lo = DayAlphabet.find(s[1]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) return -1;
    return static_cast<int32_t>(hi * 32 + lo);
}

std::string SRSHash(std::string_view Secret, std::string_view Stamp, std::string_view Domain,
                    std::string_view LocalPart, std::string_view ForwarderDomain) {
    std::string text;
    text.reserve(Secret.size() * 2 + Stamp.size() + Domain.size() + LocalPart.size() + ForwarderDomain.size() + 2);
    // Departure: domain and local part joined with nothing between them
    // would sign "mceo" at "bank.co" and "ceo" at "bank.com" alike, so a
    // moved boundary kept the hash. The "=" that ends the domain field of
    // the address (a domain never holds one) is signed between them. Only
    // this server checks its own hashes, so no peer depends on the old form.
    text.append(Secret).append(UpperCase(Stamp)).append(Domain).append("=").append(LocalPart);
    text.append("@").append(ForwarderDomain).append(Secret);
    return MD5String(text, true).substr(0, 16);
}

std::string SRSForwardAt(std::string_view Secret, std::string_view Sender, std::string_view ForwarderDomain,
                         int64_t Now) {
    const std::string bare = ExtractEmailAddress(Sender);
    // The null sender stays null: an SRS form of it would turn bounces
    // into mail that can bounce again.
    if (bare.empty()) return "<>";
    TSRSAddressParts p;
    std::string result;
    if (!ParseSRSAddress(bare, p)) {
        const std::string stamp = EncodeSRSDay(GetSRSDay(Now));
        std::string local, domain;
        SplitAt(bare, local, domain);
        result = "SRS0+" + SRSHash(Secret, stamp, domain, local, ForwarderDomain) + "=" + stamp + "=" + domain +
                 "=" + local + "@" + std::string(ForwarderDomain);
    } else if (p.IsSRS0) {
        result = "SRS1+" + p.Domain + "=" + p.Hash + "=" + p.TimeStamp + "=" + p.OrigDomain + "=" + p.LocalPart +
                 "@" + std::string(ForwarderDomain);
    } else {
        std::string local, domain;
        SplitAt(bare, local, domain);
        result = local + "@" + std::string(ForwarderDomain);
    }
    return Bracketed(result);
}

std::string SRSForward(std::string_view Secret, std::string_view Sender, std::string_view ForwarderDomain) {
    return SRSForwardAt(Secret, Sender, ForwarderDomain, UnixNow());
}

std::string SRSReverseWith(std::string_view Address, bool Recursive, std::string_view Secret, int64_t Now) {
    TSRSAddressParts p;
    const std::string bare = ExtractEmailAddress(Address);
    if (!ParseSRSAddress(bare, p)) return Bracketed(bare);
    std::string result;
    if (p.IsSRS0) {
        // Decoded only when this server signed it recently; otherwise the
        // address is used as it stands.
        result = CheckedSRS0(p, Secret, Now) ? p.LocalPart + "@" + p.OrigDomain : bare;
    } else {
        result = "SRS0+" + p.Hash + "=" + p.TimeStamp + "=" + p.OrigDomain + "=" + p.LocalPart + "@" + p.FirstHop;
    }
    if (Recursive && result != bare && IsSRSAddress(result)) return SRSReverseWith(result, false, Secret, Now);
    return Bracketed(result);
}

std::string SRSReverse(std::string_view Address, bool Recursive) {
    return SRSReverseWith(Address, Recursive, SharedSettings().SRSSecret.View(), UnixNow());
}

bool DecodeBATV(std::string_view Address, std::string& Result) {
    Result.clear();
    const std::string a = LowerCase(ExtractEmailAddress(Address));
    if (a.size() <= 16 || a.compare(0, 4, "prvs") != 0 || a[4] != '=') return false;
    if (a[15] == '=') Result = "<" + a.substr(16) + ">";
    else if (a[14] == '=') Result = "<" + a.substr(15) + ">";
    else return false;
    return true;
}

} // namespace corvane
