// One call of a filter library through CallFilterDLL (load by path, both
// entries looked up, the request block built, the reply read, the library
// released) against the bare minimum of the same work: dlopen, dlsym, one
// call of the second entry with a prepared request, and dlclose. The
// library answers at once, so the figures are the calling overhead.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/LibUnits.h"
#include "mail/FilterLibrary.h"
#include "mail/SMTPConnection.h"

namespace {

struct TFixture {
    corvane::TSMTPConnection Conn;
    std::string Request;
    TFixture() {
        corvane::InitLibUnits();
        Conn.FileName = "/tmp/message.tmp";
        Conn.Public.From = "<ann@far.net>";
        Conn.Recipient = "<bob@example.com>;<carl@example.com>;";
        Conn.RemoteAddress = "192.0.2.7";
        Conn.DynamicHost = "dyn.far.net";
        TFilterRequestRecord record;
        corvane::FillFilterRequestRecord(Conn, record);
        Request = corvane::BuildFilterRequest(record, &Conn);
    }
};

TFixture& Fixture() {
    static TFixture f;
    return f;
}

void BM_CallFilterDLL(benchmark::State& State) {
    TFixture& f = Fixture();
    for (auto _ : State) {
        bool accepted = false;
        if (!corvane::CallFilterDLL(f.Conn, CORVANE_FILTERLIB, false, accepted)) std::abort();
        benchmark::DoNotOptimize(accepted);
    }
}
BENCHMARK(BM_CallFilterDLL);

void BM_DlopenCallDlclose(benchmark::State& State) {
    TFixture& f = Fixture();
    for (auto _ : State) {
        void* library = ::dlopen(CORVANE_FILTERLIB, RTLD_NOW | RTLD_LOCAL);
        if (!library) std::abort();
        auto entry = reinterpret_cast<decltype(&TovelFilterProc2)>(::dlsym(library, "TovelFilterProc2"));
        if (!entry) std::abort();
        uint8_t reply[corvane::FilterReplySize] = {};
        int32_t size = corvane::FilterReplySize;
        benchmark::DoNotOptimize(entry(reinterpret_cast<const uint8_t*>(f.Request.data()), reply, &size));
        ::dlclose(library);
    }
}
BENCHMARK(BM_DlopenCallDlclose);

} // namespace

BENCHMARK_MAIN();
