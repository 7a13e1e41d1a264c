// Log lines per second at 1, 8 and 32 threads, every line with the same text
// and the same layout (source, thread, time):
//   ServerLog_Buffered   a buffered kind, 64 KB buffer, beside spdlog's file
//                        sink whose stdio buffer is set to 64 KB too (both
//                        format the line and append it to a buffer under a
//                        lock; a full buffer goes to the file)
//   ServerLog_FastLogger the fast logger (the control service's own logger,
//                        whose thread writes the files), beside spdlog's
//                        asynchronous logger
//   ServerLog_Unbuffered an unbuffered kind: no peer; its floor is one open,
//                        append and close of the day's file per line.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "platform/Paths.h"
#include "platform/Threads.h"
#include "runtime/FastLoggingUnit.h"
#include "runtime/RuntimeUnits.h"
#include "runtime/ServerLog.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace {

using namespace corvane;

std::string Folder;  // OS path of the benchmark's files
const char* const Text = "RCPT TO:<someone@example.com> 250 2.1.5 Recipient accepted for delivery";

void Configure(uint8_t FastLogger, int32_t BufferSize) {
    TmailStructure& s = MailSettings();
    s.LogPath = FromOsPath(Folder) + "\\corvane\\";
    s.SMTPLogMode = 1;
    s.FastLogger = FastLogger;
    s.LogBufferSize = BufferSize;
    s.LogFileSizeLimit = 0;
}

void BM_ServerLog_Unbuffered(benchmark::State& state) {
    if (state.thread_index() == 0) Configure(0, 0);
    for (auto _ : state) FileLog(GetCurrentThreadId(), ltError, "SMTP", Text, 1, 0);
    state.SetItemsProcessed(state.iterations());
}

void BM_ServerLog_Buffered(benchmark::State& state) {
    if (state.thread_index() == 0) Configure(0, 65536);
    for (auto _ : state) FileLog(GetCurrentThreadId(), ltSMTP, "SMTP", Text, 1, 0);
    if (state.thread_index() == 0) FileLog(0, ltSMTP, "SMTP", "", 1, lfFlush);
    state.SetItemsProcessed(state.iterations());
}

void BM_ServerLog_FastLogger(benchmark::State& state) {
    if (state.thread_index() == 0) Configure(1, 0);
    for (auto _ : state) FileLog(GetCurrentThreadId(), ltSMTP, "SMTP", Text, 1, 0);
    state.SetItemsProcessed(state.iterations());
}

std::shared_ptr<spdlog::logger> SyncLogger, AsyncLogger;

void BM_spdlog_FileSink(benchmark::State& state) {
    for (auto _ : state) SyncLogger->info(Text);
    state.SetItemsProcessed(state.iterations());
}

void BM_spdlog_Async(benchmark::State& state) {
    for (auto _ : state) AsyncLogger->info(Text);
    state.SetItemsProcessed(state.iterations());
}

#define THREADS ->Threads(1)->Threads(8)->Threads(32)->UseRealTime()
BENCHMARK(BM_ServerLog_Unbuffered) THREADS;
BENCHMARK(BM_ServerLog_Buffered) THREADS;
BENCHMARK(BM_ServerLog_FastLogger) THREADS;
BENCHMARK(BM_spdlog_FileSink) THREADS;
BENCHMARK(BM_spdlog_Async) THREADS;

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-logbench-XXXXXX";
    if (!mkdtemp(templ.data())) return 1;
    Folder = templ;
    InitRuntimeUnits();
    // The control service writes its own files from the fast logger.
    SetRunningServiceKind(stControl);
    // The same layout as the server's lines: source padded to 15, thread, time.
    spdlog::init_thread_pool(8192, 1);
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        std::setvbuf(file, nullptr, _IOFBF, 65536);
    };
    SyncLogger = spdlog::basic_logger_mt("sync", Folder + "/spdlog-sync.log", false, handlers);
    AsyncLogger = spdlog::basic_logger_mt<spdlog::async_factory>("async", Folder + "/spdlog-async.log");
    for (auto* l : {SyncLogger.get(), AsyncLogger.get()}) l->set_pattern("%-15n [%t] %H:%M:%S %v");
    benchmark::RunSpecifiedBenchmarks();
    spdlog::shutdown();
    if (TFastLogger* f = FastLogger()) f->Terminate(true);
    FiniRuntimeUnits();
    std::filesystem::remove_all(Folder);
    return 0;
}
