/*
 * Answers DNS questions for the rest of the program and keeps the state that makes repeated ones
 * cheap. A lookup through TDNSQueryCache tries the hosts items for A questions, then the answer
 * cache, then the name servers, and stores a fresh network reply in the cache. Replies travel as
 * raw wire-format bytes, so hosts entries, cached items and network answers are all decoded by
 * ProcessResponse. The free lookup routines build a query bound to DNSProperties and turn its
 * decoded answers into text or a verdict. Failed lookups feed a process-wide back-off that makes
 * later ones skip the network for a while.
 */
#include "net/DNSUnit.h"

#include <cstring>

#include "lib/ErrorLines.h"
#include "lib/LogHooks.h"
#include "lib/RegEx.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "net/WinsockExtras.h"
#include "platform/Ticks.h"

namespace corvane {

// Time of the first failure in the current run; 0 means no run is open.
std::atomic<TDateTime> DNSFirstFailure{0};
// Written by the two Record functions and read by LookupCacheItem before it would go to the
// network.
std::atomic<bool> DNSServersDown{false};

namespace {
// Never destroyed: a thread may still resolve while the process exits.
TCriticalSection& HostsLock() {
    static auto& cs = *new TCriticalSection;
    return cs;
}
// TDateTime counts in days, so time differences are multiplied by this to get seconds and TTLs are
// divided by it.
constexpr double SecondsPerDay = 86400.0;
} // namespace

// ---- Items ----

bool TDNSQueryCacheItem::IsExpired(TDateTime FNow) const {
    if (FNow == 0) FNow = Now();
    // Both terms are in days: a 300 second TTL is stored as about 0.00347. An item is still good
    // at the exact moment of its expiry.
    return FNow > TimeStamp + TTL;
}

void TDNSQueryCacheItem::Assign(const TDNSQueryCacheItem& Source) {
    Query = Source.Query;
    QueryType = Source.QueryType;
    TTL = Source.TTL;
    TimeStamp = Source.TimeStamp;
    Response = Source.Response;
}

// The caller owns the copy and must delete it.
TDNSQueryCacheItem* TDNSQueryCacheItem::Duplicate() const {
    auto* d = new TDNSQueryCacheItem;
    d->Assign(*this);
    return d;
}

// ---- Answer cache ----

TDNSCleverCache::~TDNSCleverCache() { Clear(); }

void TDNSCleverCache::Clear() {
    TSectionGuard g(CS);
    // The hash holds plain pointers into AllList, so it is emptied before the items are freed.
    ResponseHash.Clear();
    AllList.ClearAndFree();
}

std::string TDNSCleverCache::GetKey(int32_t QueryType, std::string_view Query) {
    // The type comes first because one name can have a separate answer for each type. Lower case
    // makes "Mail" and "mail" share the key "1;mail", as DNS names ignore case.
    return std::to_string(QueryType) + ";" + LowerCase(Query);
}

TDNSQueryCacheItem* TDNSCleverCache::GetItem(int32_t QueryType, std::string_view Query) {
    return GetItemAt(QueryType, Query, Now());
}

TDNSQueryCacheItem* TDNSCleverCache::GetItemAt(int32_t QueryType, std::string_view Query, TDateTime At) {
    const std::string key = GetKey(QueryType, Query);
    TSectionGuard g(CS);
    auto* item = static_cast<TDNSQueryCacheItem*>(ResponseHash.Get(key));
    if (!item || item->IsExpired(At)) return nullptr;
    // The copy is made while the lock is held, because another thread's SetItem or Clear may free
    // the stored item as soon as it is released.
    return item->Duplicate();
}

void TDNSCleverCache::SetItem(TDNSQueryCacheItem* NewItem) {
    const std::string key = GetKey(NewItem->QueryType, NewItem->Query);
    TSectionGuard g(CS);
    if (auto* old = static_cast<TDNSQueryCacheItem*>(ResponseHash.Get(key))) {
        // The old item stays in AllList and is only marked by emptying its Query. Eviction or the
        // compaction below frees it later, and as it is no longer valid neither touches the hash
        // key, which by then belongs to the new item.
        old->Invalidate();
    } else if (ResponseHash.GetCount() >= MaxCacheItems) {
        // Runs only when a new key would exceed the limit. Entries are taken from the front, the
        // oldest; invalidated ones met on the way are freed too, and the loop ends once one valid
        // item is gone, which makes room for one key.
        while (AllList.Count() > 0) {
            auto* oldest = static_cast<TDNSQueryCacheItem*>(AllList.Items(0));
            AllList.DeleteIndex(0);
            const bool valid = oldest->IsValid();
            // The key is built from the item's own Query, so this has to come before the delete.
            if (valid) ResponseHash.Delete(GetKey(oldest->QueryType, oldest->Query));
            delete oldest;
            if (valid) break;
        }
    }
    AllList.Add(NewItem);
    ResponseHash.Add(key, NewItem);
    // Replacing the same keys again and again leaves invalidated items behind without ever
    // reaching the eviction above. This bounds them: with 128 keys the list is compacted at 357
    // entries, with a single key at 103.
    if (AllList.Count() > 2 * ResponseHash.GetCount() + 100) {
        std::vector<TObject*> keep;
        for (int32_t i = 0; i < AllList.Count(); ++i) {
            auto* it = static_cast<TDNSQueryCacheItem*>(AllList.Items(i));
            if (it->IsValid()) keep.push_back(it);
            else delete it;
        }
        // Clear only empties the list here; the kept items are added back in their old order,
        // which eviction relies on to find the oldest.
        AllList.Clear();
        for (TObject* o : keep) AllList.Add(o);
    }
}

// Counts keys, including items that have expired but were not yet replaced or evicted.
int32_t TDNSCleverCache::Count() {
    TSectionGuard g(CS);
    return ResponseHash.GetCount();
}

// Counts invalidated items as well, so it can be larger than Count.
int32_t TDNSCleverCache::StoredCount() {
    TSectionGuard g(CS);
    return AllList.Count();
}

// ---- Cache object and hosts file ----

TDNSQueryCacheObject::TDNSQueryCacheObject() : FCache(std::make_unique<TDNSCleverCache>()) {}
TDNSQueryCacheObject::~TDNSQueryCacheObject() = default;

void TDNSQueryCacheObject::Clear() {
    FCache->Clear();
    TSectionGuard g(HostsLock());
    FHosts.reset();
}

void TDNSQueryCacheObject::LoadHosts(THostsList& Hosts) {
    std::string content;
    LoadFileToString(GetHostsFileName(), /*DeleteAfter=*/false, /*UTF8Name=*/true, /*StripBOM=*/false, nullptr,
                     content);
    // Added whether or not the file could be read, so localhost still resolves. It goes last
    // because GetHostsItem takes the first match, which lets a line in the file win; the leading
    // line feed ends a last line that has none.
    content += "\n127.0.0.1 localhost";
    TDnsQuery builder;
    size_t start = 0;
    // With no line feed left, lf is the content's size and start becomes size + 1, which ends the
    // loop after the last line.
    while (start <= content.size()) {
        size_t lf = content.find('\n', start);
        if (lf == std::string::npos) lf = content.size();
        std::string line = content.substr(start, lf - start);
        start = lf + 1;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        line = Trim(line);
        std::vector<std::string> words;
        size_t p = 0;
        while (p < line.size()) {
            while (p < line.size() && static_cast<uint8_t>(line[p]) <= 32) ++p;
            size_t e = p;
            while (e < line.size() && static_cast<uint8_t>(line[e]) > 32) ++e;
            if (e > p) words.push_back(line.substr(p, e - p));
            p = e;
        }
        // inet_addr would also take "127.1" or octal parts; only a dotted
        // quad of decimal numbers is an address here.
        if (words.size() < 2 || words[0].find(':') != std::string::npos || !IsValidIPAddress(words[0])) continue;
        const uint32_t address = WsInetAddr(words[0]);
        if (address == 0xFFFFFFFFu) continue;
        std::string data(4, '\0');
        // The four bytes are copied as they lie in memory, without a byte swap, and become the
        // record's data.
        std::memcpy(data.data(), &address, 4);
        // Each name on the line gets its own item, so an address followed by a host name and two
        // aliases yields three.
        for (size_t i = 1; i < words.size(); ++i) {
            auto item = std::make_unique<TDNSQueryCacheItem>();
            item->Query = words[i];
            item->QueryType = 1;
            // Opcode 16 sets the QR bit: the flags read 0x8100.
            item->Response = builder.BuildRequestHeader(0, 16, true, 1, 1, 0, 0) +
                             builder.BuildQuestionSection(words[i], 1, 1) +
                             builder.BuildAnswer(words[i], 1, 1, 60, data);
            Hosts.push_back(std::move(item));
        }
    }
}

bool TDNSQueryCacheObject::GetHostsItem(std::string_view Name, TDnsQuery& DNSQuery) {
    std::shared_ptr<const THostsList> hosts;
    {
        TSectionGuard g(HostsLock());
        if (!FHosts) {
            auto loaded = std::make_shared<THostsList>();
            try {
                LoadHosts(*loaded);
            } catch (const std::exception&) {
            }
            // Published even when loading threw, with whatever items were read by then, so the
            // file is not tried again on every lookup. Clear resets the pointer and so allows a
            // new attempt.
            FHosts = std::move(loaded);
        }
        // Taking a reference lets the search below run without the lock; a Clear in the meantime
        // drops only the object's own reference.
        hosts = FHosts;
    }
    for (const auto& item : *hosts)
        if (item->Query == Name) {
            // The time 0 leaves the TTL at the 60 seconds LoadHosts wrote, since a hosts entry
            // does not age.
            if (auto* q = dynamic_cast<TDNSQueryCache*>(&DNSQuery)) return q->LoadFromCacheItem(*item, 0);
            DNSQuery.SetResponseBuf(item->Response);
            return DNSQuery.ProcessResponse(true);
        }
    return false;
}

// ---- Back-off ----

bool DNSAvailable() { return !DNSServersDown; }

void RecordDNSSuccess() {
    DNSFirstFailure = 0;
    DNSServersDown = false;
}

// Failures up to 15 seconds after the first only keep the run open. With a first failure at second
// 0, one at second 20 marks the servers down, and one at second 30 lifts the mark and closes the
// run; the next failure after that opens a new one.
void RecordDNSFailure(TDateTime T) {
    if (DNSFirstFailure.load() == 0) DNSFirstFailure = T;
    const double since = (T - DNSFirstFailure.load()) * SecondsPerDay;
    if (since > 15) {
        if (since <= 25) {
            DNSServersDown = true;
        } else {
            DNSServersDown = false;
            DNSFirstFailure = 0;
        }
    }
}

// ---- The caching query ----

TDNSQueryCache::TDNSQueryCache(TDNSQueryCacheObject* CacheObj, bool UseCache)
    : FCacheObject(UseCache ? CacheObj : nullptr) {}

bool TDNSQueryCache::DNSLookup(std::string_view Value, int32_t QType, bool SkipPerfLog) {
    const bool perf = !SkipPerfLog && PerformanceLogEnabled(0);
    const uint32_t start = perf ? GetTickCount() : 0;
    if (perf) InitPerformanceMeassure("initial cache");
    const bool result = LookupCacheItem(Value, QType);
    if (perf) {
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // gives 32.
        const uint32_t elapsed = GetTickCount() - start;
        if (PerformanceThresholdExceeded(elapsed))
            LogPerformance(elapsed,
                           SafeFormat("DNS - %s(%s) [%s]", {TVarRec(std::string(Value)), TVarRec(DNSTypeName(QType)),
                                                              TVarRec(GetPerformanceReport())}),
                           false);
    }
    return result;
}

bool TDNSQueryCache::LoadFromCacheItem(const TDNSQueryCacheItem& Item, TDateTime At) {
    FResponseBufStr = Item.Response;
    // Any id is accepted, because a stored reply carries the id of the query that first fetched
    // it.
    const bool ok = ProcessResponse(true);
    if (ok && At != 0) {
        // The cast drops the fraction: for a reply stored 42.7 seconds ago, a TTL of 300 becomes
        // 258.
        const double elapsed = static_cast<double>(static_cast<int64_t>((At - Item.TimeStamp) * SecondsPerDay));
        // The second bound matters because SetAnswerTTL indexes the array unchecked.
        for (int32_t i = 0; i < FResponseANCount && static_cast<size_t>(i) < FAnswerTTLArray.size(); ++i) {
            const int32_t ttl = FAnswerTTLArray[static_cast<size_t>(i)];
            SetAnswerTTL(i, elapsed < ttl ? static_cast<int32_t>(ttl - elapsed) : 0);
        }
    }
    return ok;
}

bool TDNSQueryCache::LookupCacheItem(std::string_view Item, int32_t QType) {
    AnalyzerStep("cache_processing");
    if (QType == 1 && Properties && Properties->CacheObject && Properties->CacheObject->GetHostsItem(Item, *this))
        return true;
    // When the shared settings enable caching, their cache object replaces the one given to the
    // constructor.
    if (Properties && Properties->UseCache) FCacheObject = Properties->CacheObject;
    bool found = false;
    if (FCacheObject) {
        AnalyzerStep("FCache getItem");
        const TDateTime now = Now();
        if (std::unique_ptr<TDNSQueryCacheItem> item{FCacheObject->Cache().GetItemAt(QType, Item, now)}) {
            found = LoadFromCacheItem(*item, now);
        }
    }
    // Also reached when a cached reply was found but could not be decoded.
    if (!found) {
        bool asked = false;
        // While the servers count as down the lookup fails at once. It still goes through
        // RecordDNSFailure below, and those calls are what eventually carry the run past 25
        // seconds and lift the mark.
        if (!DNSServersDown) {
            found = NetworkLookup(Item, QType, true);
            asked = true;
        }
        if (!found) {
            // A failed attempt and one skipped by the back-off are both recorded here.
            RecordDNSFailure(Now());
        } else if (asked && FCacheObject) {
            // Only a reply just fetched is stored; storing one that came from the cache would
            // renew its time stamp and keep it alive past its TTL.
            AnalyzerStep("FCache SetItem");
            auto* item = new TDNSQueryCacheItem;
            item->Query = Item;
            item->QueryType = QType;
            item->TimeStamp = Now();
            // The first answer's TTL stands for the whole reply. A reply without answers is kept
            // for 60 seconds, which spares the servers repeated questions for names that have
            // none.
            const int32_t ttl = FResponseANCount > 0 ? GetAnswerTTL(0) : 60;
            item->TTL = ttl / SecondsPerDay;
            item->Response = FResponseBufStr;
            // The cache owns the item from here on, and another thread may free it, so it must not
            // be used afterwards.
            FCacheObject->Cache().SetItem(item);
        }
    }
    if (found) RecordDNSSuccess();
    return found;
}

// ---- Lookups ----

namespace {
std::string Dotted(uint32_t A) { return WsInetNtoa(A); }

std::unique_ptr<TDNSQueryCache> NewQuery() {
    auto q = std::make_unique<TDNSQueryCache>(nullptr, false);
    // The query starts without a cache object; LookupCacheItem picks one up from these settings if
    // they enable it.
    q->Properties = DNSProperties.load();
    return q;
}
} // namespace

void DNSQueryToText(std::string_view Name, int32_t QType, std::string& Text) {
    Text.clear();
    if (Name.empty()) return;
    try {
        auto q = NewQuery();
        if (!q->Properties) {
            std::string servers;
            GetDNSServers(servers);
            // Without shared settings the query asks its own server, here the first one the
            // machine is configured with.
            q->SetServer(GetToken(servers, 0, ';'));
        }
        const bool ok = QType == 12 ? q->PTRLookup(Name, true) : q->DNSLookup(Name, QType);
        if (!ok || q->ResponseCode() != 0) return;
        // The raw reply is walked again instead of using the accessors, which offer no SRV or
        // NAPTR fields; this also keeps the answers in reply order across types.
        const std::string& m = q->ResponseBuf();
        // The DNS header is 12 bytes long, and the question section follows it.
        size_t p = 12;
        if (q->ResponseQDCount() != 0) {
            std::string qn;
            int32_t qt, qc;
            p = TDnsQuery::DecodeQuestion(m, p, qn, qt, qc);
        }
        for (int32_t i = 0; i < q->ResponseANCount(); ++i) {
            std::string name;
            int32_t type, cls, ttl, rlen;
            size_t rpos;
            // The result is the position after the whole record, so a type the switch does not
            // know is stepped over without decoding its data.
            p = TDnsQuery::DecodeAnswer(m, p, name, type, cls, ttl, rpos, rlen);
            std::string line;
            bool has = true;
            switch (type) {
            case 1: {
                uint32_t a;
                TDnsQuery::DecodeAData(m, rpos, a);
                line = Dotted(a);
                break;
            }
            case 5:
            case 12: TDnsQuery::DecodePTRData(m, rpos, line); break;
            case 15: {
                int32_t pref;
                std::string ex;
                TDnsQuery::DecodeMXData(m, rpos, pref, ex);
                line = std::to_string(pref) + " " + ex;
                break;
            }
            case 16: TDnsQuery::DecodeTXTData(m, rpos, rlen, line); break;
            case 28: {
                TIPv6Address a;
                TDnsQuery::DecodeAAAAData(m, rpos, a);
                IPv6AddressToString(a, line);
                break;
            }
            case 33: {
                int32_t pri, weight, port;
                std::string target;
                TDnsQuery::DecodeSRVData(m, rpos, pri, weight, port, target);
                line = std::to_string(pri) + " " + std::to_string(weight) + " " + std::to_string(port) + " " + target;
                break;
            }
            case 35: {
                int32_t order, pref;
                std::string flags, service, regexp, replacement;
                TDnsQuery::DecodeNAPTRData(m, rpos, order, pref, flags, service, regexp, replacement);
                line = std::to_string(order) + " " + std::to_string(pref) + " " + flags + " " + service + " " + regexp +
                       " " + replacement;
                break;
            }
            default: has = false;
            }
            if (has) Text += line + "\r\n";
        }
    } catch (const std::exception&) {
    }
}

namespace {

// Asks the zone of Spec ("zone[,1][;reason]") about the reversed IP;
// answers not listed. Reason receives the zone's reason text.
bool CheckZone(const std::string& ReversedIP, std::string_view Spec, std::string_view AnswerPattern,
               std::string& ZoneReason) {
    std::string spec(Spec);
    ZoneReason.clear();
    // The reason is cut off first, so it may contain commas without being taken for the ",1" part.
    const size_t semi = spec.find(';');
    if (semi != std::string::npos) {
        ZoneReason = Trim(std::string_view(spec).substr(semi + 1));
        spec.resize(semi);
    }
    bool txt = false;
    const size_t comma = spec.find(',');
    if (comma != std::string::npos) {
        txt = Trim(std::string_view(spec).substr(comma + 1)) == "1";
        spec.resize(comma);
    }
    const std::string question = ReversedIP + "." + Trim(spec);
    auto q = NewQuery();
    bool ok = q->DNSLookup(question, txt ? 16 : 1);
    if (!ok && txt) {
        // After a failed TXT lookup the plain A question decides. Resetting the flag makes the
        // code below read the address and leave the reason alone.
        txt = false;
        ok = q->DNSLookup(question, 1);
    }
    // No reply, an error code or an empty answer all count as not listed, so an unreachable zone
    // blocks nobody.
    if (!ok || q->ResponseCode() != 0 || q->ResponseANCount() == 0) return true;
    bool listed = true;
    const std::string first = txt ? q->GetHostname(0) : Dotted(q->GetAddress(0));
    // Without a pattern any answer means listed. With one, the first answer must match it: the
    // text for TXT, the dotted address for A.
    if (!AnswerPattern.empty()) listed = RegExMatch(AnswerPattern, first, 256);
    if (txt && ZoneReason.empty()) ZoneReason = Trim(q->GetHostname(0));
    return !listed;
}

} // namespace

bool CheckDNSBlackLists(std::string_view IP, std::string& Reason, int32_t MaxLen, std::string_view ZoneList,
                        std::string_view Zone, std::string_view AnswerPattern) {
    if (IP.empty()) return true;
    std::string reversed;
    ReverseIPName(IP, reversed);
    std::string zoneReason;
    if (!Zone.empty()) return CheckZone(reversed, Zone, AnswerPattern, zoneReason);
    if (ZoneList.empty()) return true;
    size_t start = 0;
    while (start <= ZoneList.size()) {
        size_t lf = ZoneList.find('\n', start);
        if (lf == std::string_view::npos) lf = ZoneList.size();
        std::string line = StripComments(ZoneList.substr(start, lf - start), 0);
        start = lf + 1;
        if (line.empty()) continue;
        bool trusted = false;
        // A one-character prefix before a colon is removed; "1:" marks the zone as trusted.
        if (line.size() >= 2 && line[1] == ':') {
            trusted = line[0] == '1';
            line.erase(0, 2);
        }
        if (!CheckZone(reversed, line, AnswerPattern, zoneReason)) {
            // Being listed in a trusted zone accepts the address and ends the search. Zones are
            // asked from top to bottom, so such a line only overrides those below it.
            if (trusted) return true;
            Reason = zoneReason.empty() ? Trim(line) : zoneReason;
            // A negative MaxLen means no limit.
            if (MaxLen >= 0 && Reason.size() > static_cast<size_t>(MaxLen)) Reason.resize(static_cast<size_t>(MaxLen));
            return false;
        }
    }
    return true;
}

bool ReverseLookupIP(std::string_view IP, std::string& Host, int32_t MaxLen) {
    Host.clear();
    if (IP.empty()) return true;
    IP = UnmapIPv4(IP);
    // Loopback and private addresses are returned as their own host name, without a DNS question.
    if (IP == "127.0.0.1" || MatchIPPattern(IP, "192.168.*.*") || MatchIPPattern(IP, "10.*.*.*") ||
        MatchIPPattern(IP, "172.16-31.*.*")) {
        Host = IP;
        return true;
    }
    auto q = NewQuery();
    if (!q->PTRLookup(IP, true)) return true;
    // False is kept for a reply with another error code, such as 3 for a name that does not exist.
    // No reply, or code 2 for a server failure, gives true with an empty Host, so a DNS outage is
    // not taken for a missing name.
    if (q->ResponseCode() != 0 && q->ResponseCode() != 2) return false;
    // Searches from the end, so the last PTR record wins. The answer's tag is its index in the
    // host name list, which differs from its index among the answers when other types are mixed
    // in.
    for (int32_t i = q->ResponseANCount() - 1; i >= 0; --i)
        if (q->GetAnswerType(i) == 12) {
            Host = q->GetHostname(q->GetAnswerTag(i));
            break;
        }
    if (MaxLen >= 0 && Host.size() > static_cast<size_t>(MaxLen)) Host.resize(static_cast<size_t>(MaxLen));
    return true;
}

void ResolveHostToIP(std::string_view Host, std::string& IP) {
    IP.clear();
    auto q = NewQuery();
    if (q->ALookup(Host) && q->ResponseCode() == 0) IP = Dotted(q->GetAddress(0));
}

bool IsLocalHostAddress(std::string_view Host) {
    if (Host.empty()) return false;
    std::string address(UnmapIPv4(Host));
    if (IsHostName(Host)) ResolveHostToIP(Host, address);
    std::string local;
    GetLocalIPAddresses(local);
    // Delimiters on both sides make only whole entries match, not an address that is part of a
    // longer one. A host that did not resolve leaves the address empty, and the resulting ";;" is
    // not found.
    return (";" + local).find(";" + address + ";") != std::string::npos;
}

void GetDNSServers(std::string& Servers) {
    Servers.clear();
    std::vector<std::string> list;
    if (!GetResolverNameServers(list)) return;
    for (const std::string& s : list) Servers += s + ";";
    // Drops the separator after the last server; the list of local addresses below keeps its own,
    // which IsLocalHostAddress needs.
    if (!Servers.empty()) Servers.pop_back();
}

void GetLocalIPAddresses(std::string& Addresses) {
    Addresses.clear();
    std::vector<std::string> list;
    if (!GetLocalIPv4Addresses(list)) return;
    for (const std::string& a : list)
        if (a != "0.0.0.0") Addresses += a + ";";
}

} // namespace corvane
