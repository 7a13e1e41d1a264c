// A lookups against one scripted DNS server on loopback: the DNS client
// (a fresh query each time, no answer cache) beside c-ares asking the same
// server for the same name and reading the same address, and the answer
// cache answering a name it already holds.
#include <ares.h>
#include <benchmark/benchmark.h>
#include <sys/select.h>

#include <string>

#include "net/DnsTestServer.h"
#include "net/DNSQueryUnit.h"
#include "net/DNSUnit.h"
#include "net/NetUnits.h"

using namespace corvane;
using testing::ARecordData;
using testing::DnsReply;
using testing::TDnsTestServer;

namespace {

TDnsTestServer& Server() {
    static TDnsTestServer server(
        [](const std::string& q, bool) { return DnsReply(q, 0, {{1, ARecordData(192, 0, 2, 7), 600}}); });
    return server;
}

// Settings that send every question to the scripted server.
TDNSQueryProperties& Settings(bool UseCache) {
    static TDNSQueryProperties* props[2] = {};
    TDNSQueryProperties*& p = props[UseCache ? 1 : 0];
    if (!p) {
        InitNetUnits();
        p = new TDNSQueryProperties;
        p->Retry = 1;
        p->Timeout = 5;
        p->UseCache = UseCache;
        p->CacheObject = new TDNSQueryCacheObject;
        p->Server[p->ServerCount++] = Server().Address();
    }
    return *p;
}

void BM_DnsQueryALookup(benchmark::State& state) {
    TDNSQueryProperties& props = Settings(false);
    for (auto _ : state) {
        TDnsQuery q;
        q.Properties = &props;
        if (!q.ALookup("host.bench.test") || q.GetAddress(0) == 0) {
            state.SkipWithError("lookup failed");
            break;
        }
    }
}

struct TAresResult {
    bool Done = false;
    uint32_t Address = 0;
};

void AresCallback(void* Arg, int Status, int, unsigned char* Buf, int Len) {
    auto* r = static_cast<TAresResult*>(Arg);
    r->Done = true;
    ares_addrttl addr[4];
    int n = 4;
    if (Status == ARES_SUCCESS && ares_parse_a_reply(Buf, Len, nullptr, addr, &n) == ARES_SUCCESS && n > 0)
        r->Address = addr[0].ipaddr.s_addr;
}

void BM_CAresQuery(benchmark::State& state) {
    Settings(false);
    ares_library_init(ARES_LIB_INIT_ALL);
    ares_channel channel;
    ares_options options{};
    options.tries = 1;
    options.timeout = 5000;
    if (ares_init_options(&channel, &options, ARES_OPT_TRIES | ARES_OPT_TIMEOUTMS) != ARES_SUCCESS ||
        ares_set_servers_ports_csv(channel, Server().Address().c_str()) != ARES_SUCCESS) {
        state.SkipWithError("c-ares setup failed");
        return;
    }
    for (auto _ : state) {
        TAresResult r;
        ares_query(channel, "host.bench.test", 1 /* C_IN */, 1 /* A */, AresCallback, &r);
        while (!r.Done) {
            fd_set readers, writers;
            FD_ZERO(&readers);
            FD_ZERO(&writers);
            const int nfds = ares_fds(channel, &readers, &writers);
            timeval tv, *tvp = ares_timeout(channel, nullptr, &tv);
            ::select(nfds, &readers, &writers, nullptr, tvp);
            ares_process(channel, &readers, &writers);
        }
        if (r.Address == 0) {
            state.SkipWithError("lookup failed");
            break;
        }
    }
    ares_destroy(channel);
    ares_library_cleanup();
}

void BM_DnsCacheHit(benchmark::State& state) {
    TDNSQueryProperties& props = Settings(true);
    const size_t before = Server().Queries().size();
    for (auto _ : state) {
        TDNSQueryCache q(props.CacheObject, true);
        q.Properties = &props;
        if (!q.ALookup("cached.bench.test") || q.GetAddress(0) == 0) {
            state.SkipWithError("lookup failed");
            break;
        }
    }
    // Only the first lookup of the name reaches the server.
    state.counters["server_queries"] = static_cast<double>(Server().Queries().size() - before);
}

} // namespace

BENCHMARK(BM_DnsQueryALookup)->UseRealTime();
BENCHMARK(BM_CAresQuery)->UseRealTime();
BENCHMARK(BM_DnsCacheHit)->UseRealTime();

BENCHMARK_MAIN();
