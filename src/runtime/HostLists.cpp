#include "runtime/HostLists.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "lib/Wildcards.h"
#include "net/DNSUnit.h"
#include "net/WinsockExtras.h"
#include "platform/Exceptions.h"
#include "platform/FileStream.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "runtime/AccountHooks.h"
#include "runtime/CommandUnit.h"
#include "runtime/SmallFilesCache.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {
constexpr size_t ShortStringMax = 255;

std::string_view AsShort(std::string_view S) { return S.substr(0, ShortStringMax); }

std::vector<TServerString> ServerStrings;

// The lines of a list file, trimmed, without empty lines; False when the
// file cannot be read whole.
bool ReadListLines(const std::string& FileName, std::vector<std::string>& Lines) {
    bool incomplete = true;
    std::string data;
    LoadFileToString(FileName, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false, &incomplete, data);
    if (incomplete) return false;
    size_t start = 0;
    while (start <= data.size()) {
        size_t lf = data.find('\n', start);
        if (lf == std::string::npos) lf = data.size();
        std::string line = Trim(std::string_view(data).substr(start, lf - start));
        if (!line.empty()) Lines.push_back(std::move(line));
        start = lf + 1;
    }
    return true;
}

std::vector<std::string> SplitItems(std::string_view List) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= List.size()) {
        size_t sep = List.find(';', start);
        if (sep == std::string_view::npos) sep = List.size();
        std::string item = Trim(List.substr(start, sep - start));
        if (!item.empty()) items.push_back(std::move(item));
        start = sep + 1;
    }
    return items;
}

bool MatchResolvedHost(std::string_view IP, std::string_view Host) {
    std::string resolved;
    ResolveHostToIP(Host, resolved);
    return !resolved.empty() && MatchIPPattern(IP, resolved);
}

bool MatchItem(std::string_view IP, std::string_view Item) {
    if (IsIPAddressMask(Item)) return MatchIPPattern(IP, Item);
    if (IsGroupReference(Item)) return MatchGroupPattern(IP, Item);
    std::string item(Item);
    if (MailSettings().HostListsLocalDomains) {
        const size_t at = item.find('@');
        if (at != std::string::npos) item.erase(0, at + 1);
        if (item.empty()) return false;
        if (IsLocalDomain(item, false) && CheckDomainShield(item, IP)) return true;
    }
    return MatchResolvedHost(IP, item);
}

// Milliseconds, so that a validity boundary compares exactly.
int64_t ToMs(TDateTime T) { return std::llround(T * 86400000.0); }

#pragma pack(push, 1)
struct TPOPSMTPRecord {
    uint8_t IPLen;
    char IP[55];
    double LoginTime;
};
#pragma pack(pop)
static_assert(sizeof(TPOPSMTPRecord) == POPSMTPRecordSize);

std::string_view RecordIP(const TPOPSMTPRecord& R) { return {R.IP, R.IPLen <= 55 ? R.IPLen : size_t(55)}; }

bool StillValid(const TPOPSMTPRecord& R, TDateTime Now) {
    const double validity = MailSettings().POPBeforeSMTPMinutes / 1440.0;
    return ToMs(R.LoginTime + validity) >= ToMs(Now);
}

bool RegisterPOPLogin(const std::string& FileName, std::string_view IP, TDateTime Now) {
    const uint16_t mode = FileExistsByName(FileName, false) ? fmOpenReadWrite : fmCreate;
    TFileStream f(FileName, mode);
    const int64_t count = f.Size() / POPSMTPRecordSize;
    int64_t own = -1, freeSlot = -1;
    std::vector<int64_t> duplicates;
    TPOPSMTPRecord r;
    for (int64_t i = 0; i < count; ++i) {
        f.SetPosition(i * POPSMTPRecordSize);
        f.ReadBuffer(&r, sizeof(r));
        if (RecordIP(r) == IP) {
            if (own < 0)
                own = i;
            else
                duplicates.push_back(i);
        } else if (freeSlot < 0 && !StillValid(r, Now)) {
            freeSlot = i;
        }
    }
    // The IP's own record is reused before any expired one, so that an IP
    // never holds two records.
    const int64_t slot = own >= 0 ? own : freeSlot >= 0 ? freeSlot : count;
    std::memset(&r, 0, sizeof(r));
    const std::string_view ip = IP.substr(0, 55);
    r.IPLen = static_cast<uint8_t>(ip.size());
    std::memcpy(r.IP, ip.data(), ip.size());
    r.LoginTime = Now;
    f.SetPosition(slot * POPSMTPRecordSize);
    f.WriteBuffer(&r, sizeof(r));
    // Older files may hold further records of the IP: empty them.
    std::memset(&r, 0, sizeof(r));
    for (int64_t i : duplicates) {
        f.SetPosition(i * POPSMTPRecordSize);
        f.WriteBuffer(&r, sizeof(r));
    }
    return true;
}

bool TestPOPLogin(const std::string& FileName, std::string_view IP, TDateTime Now) {
    if (!FileExistsByName(FileName, false)) return false;
    TFileStream f(FileName, fmOpenRead | fmShareDenyNone);
    TPOPSMTPRecord r;
    while (f.Read(&r, sizeof(r)) == sizeof(r))
        if (RecordIP(r) == IP) return StillValid(r, Now);
    return false;
}
} // namespace

void SetServerStrings(std::vector<TServerString> Table) {
    ThreadLock(0, "CommandUnit_5813");
    ServerStrings = std::move(Table);
    ThreadUnlock(0);
}

bool MatchHostList(std::string_view List, std::string_view IP) {
    // A list is a short string: a longer one is cut and gets no final
    // separator, so an item cut in half is never matched.
    std::string list(AsShort(List));
    if (list.size() < ShortStringMax) list += ';';
    size_t start = 0, sep;
    while ((sep = list.find(';', start)) != std::string::npos) {
        const std::string_view item = std::string_view(list).substr(start, sep - start);
        if (item.empty()) return false;
        if (MatchItem(IP, item)) return true;
        start = sep + 1;
    }
    return false;
}

bool IsRelayAllowed(std::string_view IP, std::string_view List, bool UseRelayFile) {
    if (MatchHostList(List, IP)) return true;
    if (!UseRelayFile) return false;
    const std::string fileName = GetConfigPath() + "relay.dat";
    std::string data;
    if (TSmallFilesCache* cache = SmallFilesCache()) {
        if (!cache->GetFile(fileName, data, /*BelieveNonExistence=*/false, nullptr)) return false;
    } else {
        bool incomplete = true;
        LoadFileToString(fileName, false, false, false, &incomplete, data);
        if (incomplete) return false;
    }
    size_t start = 0;
    while (start < data.size()) {
        size_t lf = data.find('\n', start);
        if (lf == std::string::npos) lf = data.size();
        const std::string line = Trim(std::string_view(data).substr(start, lf - start));
        start = lf + 1;
        if (line.empty()) continue;
        const std::string list = StripComments(line, 0);
        if (!list.empty() && MatchHostList(list, IP)) return true;
    }
    return false;
}

bool CheckDomainShield(std::string_view Domain, std::string_view IP) {
    std::vector<std::string> lines;
    if (!ReadListLines(GetConfigPath() + "domainshield.dat", lines)) return false;
    for (const std::string& raw : lines) {
        const std::string line = Trim(StripComments(raw, 0));
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (!SameText(Trim(std::string_view(line).substr(0, eq)), Domain)) continue;
        // Items are trimmed as in every other host list: "10.0.0.1 ; 10.0.0.2"
        // would otherwise never match its second address.
        for (const std::string& item : SplitItems(std::string_view(line).substr(eq + 1)))
            if (MatchIPPattern(IP, item)) return true;
        return false;
    }
    return false;
}

bool CheckServiceIPAccess(std::string_view IP, TServiceType Service, std::string_view List) {
    const TmailStructure& s = MailSettings();
    uint8_t mode = 0;
    std::string list;
    switch (Service) {
    case stSMTP: mode = s.SMTPIPAccessMode, list = s.SMTPIPAccessList.Str(); break;
    case stPOP3: mode = s.POP3IPAccessMode, list = s.POP3IPAccessList.Str(); break;
    case stControl: mode = s.ControlIPAccessMode, list = s.ControlIPAccessList.Str(); break;
    case stIM: mode = s.IMIPAccessMode, list = s.IMIPAccessList.Str(); break;
    case stCalendar: mode = s.GWIPAccessMode, list = s.GWIPAccessList.Str(); break;
    case stIMAP: mode = s.IMAPIPAccessMode, list = s.IMAPIPAccessList.Str(); break;
    case stFTP: mode = s.FTPIPAccessMode, list = s.FTPIPAccessList.Str(); break;
    case stSIP: mode = s.SIPIPAccessMode, list = s.SIPIPAccessList.Str(); break;
    case stSocks: mode = s.SOCKSIPAccessMode, list = s.SOCKSIPAccessList.Str(); break;
    case stZarovi: mode = s.ZaroviIPAccessMode, list = s.ZaroviIPAccessList.Str(); break;
    case stNone: mode = 1, list = std::string(List); break;
    default: break;
    }
    const bool match = IsRelayAllowed(IP, list, /*UseRelayFile=*/false);
    if (mode == 1) return match;
    if (mode == 0) return !match;
    return false;
}

bool CheckIPRestriction(std::string_view IP, std::string_view Account) {
    if (IP.empty() || IP == "127.0.0.1") return true;
    const bool timed = MailSettings().PerformanceLogLevel > 0;
    const uint32_t started = timed ? GetTickCount() : 0;
    bool allowed = true;
    std::vector<std::string> lines;
    if (ReadListLines(GetConfigPath() + "iplogin.dat", lines)) {
        const std::string account = LowerCaseA(Account);
        for (const std::string& raw : lines) {
            const std::string_view line = AsShort(raw);
            const size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            if (!MatchWildcard(account, LowerCaseA(line.substr(0, eq)), /*CaseSensitive=*/true)) continue;
            allowed = CheckServiceIPAccess(IP, stNone, line.substr(eq + 1));
            break;
        }
    }
    if (timed)
        LogPerformance(GetTickCount() - started,
                       "CheckIPRestriction " + std::string(IP) + " " + std::string(Account), /*Force=*/false);
    return allowed;
}

bool CheckPOPBeforeSMTPAt(std::string_view IP, bool Register, TDateTime Now) {
    const std::string fileName = GetConfigPath() + "popsmtp.dat";
    bool result = false;
    ThreadLock(10, "CommandUnit_2562");
    try {
        result = Register ? RegisterPOPLogin(fileName, IP, Now) : TestPOPLogin(fileName, IP, Now);
    } catch (const Exception&) {
        result = false;  // an unreadable or unwritable file: no login on record
    }
    ThreadUnlock(10);
    return result;
}

bool CheckPOPBeforeSMTP(std::string_view IP, bool Register) { return CheckPOPBeforeSMTPAt(IP, Register, Now()); }

bool AddressListsIntersect(std::string_view List1, std::string_view List2, bool Groups, bool Substring) {
    const std::vector<std::string> a = SplitItems(LowerCaseA(AsShort(List1)));
    const std::vector<std::string> b = SplitItems(LowerCaseA(AsShort(List2)));
    for (const std::string& x : a)
        for (const std::string& y : b) {
            if (Substring ? x.find(y) != std::string::npos : x == y) return true;
            if (Groups && y[0] == '[' && IsGroupReference(y) && MatchGroupPattern(x, y)) return true;
        }
    return false;
}

bool IsLocalHostName(std::string_view Name) {
    static std::once_flag built;
    // Never destroyed: a server's threads may still ask while the process exits.
    static std::string& list = *new std::string;
    std::call_once(built, [] {
        std::string addresses;
        GetLocalIPAddresses(addresses);
        list = ";" + addresses + ";127.0.0.1;localhost;";
    });
    // The list holds ";;" between its parts: an empty name would be found.
    if (Name.empty() || Name.find(';') != std::string_view::npos) return false;
    return list.find(";" + std::string(Name) + ";") != std::string::npos;
}

void GetServerStringForIP(std::string_view IP, std::string& Greeting, std::string& HostName) {
    Greeting = ProductBanner;
    HostName = MailSettings().ServerName.Str();
    if (IP.empty()) return;
    ThreadLock(0, "CommandUnit_5813");
    bool greetingSet = false, hostSet = false;
    for (const TServerString& entry : ServerStrings) {
        if (entry.IP != IP) continue;
        if (entry.IsDomainName) {
            HostName = entry.ServerString;
            hostSet = true;
        } else {
            Greeting = entry.ServerString.substr(0, entry.ServerString.size() >= 128 ? 127 : std::string::npos);
            greetingSet = true;
        }
        if (greetingSet && hostSet) break;
    }
    ThreadUnlock(0);
}

} // namespace corvane
