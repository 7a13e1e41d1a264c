// The delivery run of a 10 KB message to 100 local recipients whose
// handlers only count, beside what the run cannot do without: the 100
// account lookups of the same addresses and one read of the message file.
// Both sides look accounts up through the account list cache.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "AccountsBench.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/DomainConfig.h"
#include "mail/DeliveryHandlers.h"
#include "mail/DeliveryPipeline.h"
#include "mail/MailUnits.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace {

constexpr int kRecipients = 100;
constexpr size_t kMessageSize = 10 * 1024;

// Shared by all the counting handlers; the benchmark sets it to zero before its loop and checks
// the total afterwards.
int Delivered = 0;

bool CountAccount(corvane::TSMTPConnection&, const corvane::TUserSetting&, std::string_view) {
    ++Delivered;
    return true;
}

// Starts from the default set, so a handler not replaced here keeps its normal behaviour.
// DeliverToUser takes one more parameter than the others and therefore needs its own function.
corvane::TDeliveryHandlers CountingHandlers() {
    corvane::TDeliveryHandlers h = corvane::DefaultDeliveryHandlers();
    h.DeliverToUser = [](corvane::TSMTPConnection&, const corvane::TUserSetting&, std::string_view, uint16_t) {
        ++Delivered;
        return true;
    };
    h.DeliverToETRNAccount = h.DeliverToMailingList = h.ProcessListServerMessage = h.DeliverToExecutable =
        h.DeliverToNotification = h.HandleStaticRoute = h.HandleCatalogRequest = h.HandleResourceMail = CountAccount;
    return h;
}

std::string Address(int I) { return "user" + std::to_string(I) + "@bench.example"; }

struct TBenchMail {
    std::string MessageFile;  // OS path
    std::string InsideMessageFile;
    std::string Recipients;   // ";" list
    // Installed by pointer for the delivery run, so it lives in the static object that Mail()
    // returns.
    corvane::TDeliveryHandlers Handlers;
};

// Builds the domain, its accounts and the message on the first call; both benchmarks then work on
// the same files and the same account cache.
const TBenchMail& Mail() {
    static const TBenchMail mail = [] {
        TBenchMail m;
        corvane::InitMailUnits();
        const std::string folder = corvane::bench::MakeBenchConfigFolder();
        const std::string inside = corvane::bench::InsidePath(folder);
        corvane::MailSettings().AccountStorageMode = 0;
        corvane::MailSettings().TempPath = inside + "\\temp\\";
        corvane::MailSettings().LogPath = inside + "\\logs\\";
        corvane::bench::UseBenchMailRoot(folder);
        corvane::SetRunningServiceKind(corvane::stSMTP);
        corvane::bench::InstallBenchDomain("bench.example");
        const std::string domain = corvane::bench::MakeBenchDomainFolder(folder, "bench.example");
        corvane::TDomainConfig standard;
        // The record goes to disk as raw bytes, so whatever is not set below must be zero rather
        // than leftover memory.
        std::memset(&standard, 0, sizeof standard);
        standard.DomainType = corvane::dtStandard;
        // Scrambling changes the record in place, so it comes after the last field is set and just
        // before the write.
        corvane::ScrambleConfigRecord(&standard, sizeof standard, 0);
        std::ofstream(domain + "/domain.cfg", std::ios::binary)
            .write(reinterpret_cast<const char*>(&standard), sizeof standard);
        // One stream stays open for all accounts: the file is 100 records of equal size, one
        // directly after the other.
        std::ofstream users(domain + "/users.cfg", std::ios::binary);
        for (int i = 0; i < kRecipients; ++i) {
            corvane::TUserSetting r;
            std::memset(&r, 0, sizeof r);
            r.Attribute = corvane::aaUser;
            r.Alias = "user" + std::to_string(i);
            r.MailBox = "user" + std::to_string(i);
            corvane::ScrambleConfigRecord(&r, sizeof r, 0);
            users.write(reinterpret_cast<const char*>(&r), sizeof r);
            m.Recipients += Address(i) + ";";
        }
        // Closing flushes the buffered records. Without it the stream would stay open until the
        // setup returns, and the cache created below could meet a file that is still short.
        users.close();
        std::string message = "From: <sender@far.example>\r\nTo: <user0@bench.example>\r\nSubject: bench\r\n\r\n";
        while (message.size() < kMessageSize) message += std::string(76, 'x') + "\r\n";
        m.MessageFile = folder + "/message.tmp";
        m.InsideMessageFile = inside + "\\message.tmp";
        std::ofstream(m.MessageFile, std::ios::binary) << message;
        m.Handlers = CountingHandlers();
        // The account caches are dropped and the list cache is created only now, when the domain
        // and account files are complete.
        corvane::FiniAccountCaches();
        corvane::CreateAccountListCache();
        return m;
    }();
    return mail;
}

void BM_FinishAllCountingHandlers(benchmark::State& state) {
    const TBenchMail& m = Mail();
    corvane::SetDeliveryHandlersForTesting(&m.Handlers);
    auto conn = std::make_unique<corvane::TSMTPConnection>();
    conn->FileName = m.InsideMessageFile;
    conn->Public.From = "<sender@far.example>";
    // The list is set once, before timing. Since FinishAll is told not to reset the connection,
    // every round finds the same 100 recipients.
    corvane::SetConnectionRecipients(*conn, m.Recipients, false, {}, false);
    // The library may call this function several times with growing iteration counts, so each call
    // starts its own count.
    Delivered = 0;
    for (auto _ : state) {
        // The file is kept and the connection not reset: each round
        // delivers the same message to the same recipients again.
        if (!corvane::FinishAll(*conn, /*DeleteAfter=*/false, /*ResetAfter=*/false, {}, /*SkipDeliveryAgent=*/true,
                                /*ApplyFileChanges=*/false, /*LogDelivery=*/false))
            state.SkipWithError("the delivery run failed");
    }
    // Every round must add exactly 100: 50 rounds need 5,000 deliveries. A lost or doubled
    // recipient would make the time per recipient meaningless.
    if (Delivered != static_cast<int>(state.iterations()) * kRecipients)
        state.SkipWithError("not every recipient reached its handler");
    // Takes the pointer to the counting handlers back out, so that code run later does not count
    // instead of delivering.
    corvane::SetDeliveryHandlersForTesting(nullptr);
    state.SetItemsProcessed(state.iterations() * kRecipients);
}
BENCHMARK(BM_FinishAllCountingHandlers)->Unit(benchmark::kMicrosecond);

// The floor: each recipient's account found once, the message read once.
void BM_LookupsAndOneRead(benchmark::State& state) {
    const TBenchMail& m = Mail();
    // The addresses are built ahead of the loop, so string building does not add to the floor.
    std::string addresses[kRecipients];
    for (int i = 0; i < kRecipients; ++i) addresses[i] = Address(i);
    corvane::TUserSetting r;
    for (auto _ : state) {
        int found = 0;
        // Each successful lookup adds 1, so the sum is 100 only if every account was found.
        for (const std::string& a : addresses) found += corvane::LookupAccount(a, r, true, nullptr, false);
        if (found != kRecipients) state.SkipWithError("an account was not found");
        // Opened again each round, because one read of the file per delivery run is part of the
        // floor.
        std::ifstream in(m.MessageFile, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        benchmark::DoNotOptimize(data.data());
        // The setup pads the message to at least this size, so a shorter result means a failed or
        // partial read.
        if (data.size() < kMessageSize) state.SkipWithError("the message was not read");
    }
    state.SetItemsProcessed(state.iterations() * kRecipients);
}
BENCHMARK(BM_LookupsAndOneRead)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
