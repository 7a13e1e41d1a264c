// Parsing and saving multipart messages of 1 MB and 100 MB with the MIME
// model, beside GMime's parser and writer on the same files: throughput in
// bytes per second, and the peak memory one parse and save adds to a fresh
// process (PeakMB, measured in a child so that runs do not share a peak).
// GMime parses with persist_stream off, so that it copies the parts' content
// as our model does instead of keeping offsets into the open file; "ParseSave"
// times the same work on both sides, a parse and a save into a new file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "lib/LibUnits.h"
#include "lib/MimeMessage.h"

using namespace corvane;

namespace {

// Made on the first call and kept in a static, so every later call gives the same path. mkdtemp
// replaces the six X in place, and main removes the folder at the end.
std::string Folder() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/corvane-mimebench-XXXXXX";
        if (!mkdtemp(t.data())) std::abort();
        return t;
    }();
    return dir;
}

// A multipart/mixed message of about Bytes: a text part, then base64
// attachments of 1 MB (or less) in 76-character lines.
std::string Message(int64_t Bytes) {
    // Keyed by the requested size: a benchmark function can run several times for one argument,
    // and only the first call builds the file.
    static std::map<int64_t, std::string> files;
    auto it = files.find(Bytes);
    if (it != files.end()) return it->second;
    const std::string path = Folder() + "/m" + std::to_string(Bytes) + ".eml";
    std::ofstream out(path, std::ios::binary);
    out << "From: a@example.org\r\nTo: b@example.com\r\nSubject: bench\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"=_bench_boundary\"\r\n\r\n"
           "This is a multi-part message in MIME format.\r\n\r\n"
           "--=_bench_boundary\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello.\r\n";
    std::string line;
    // 7 and 64 share no factor, so the index visits all 64 characters before it repeats: k = 0, 1,
    // 2 give A, H, O, and k = 10 gives 70 % 64 = 6, G. 76 is a multiple of 4, so each line is
    // whole base64 without padding.
    for (int k = 0; k < 76; ++k) line += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(k * 7) % 64];
    line += "\r\n";
    int64_t written = 0;
    for (int part = 0; written < Bytes; ++part) {
        out << "--=_bench_boundary\r\nContent-Type: application/octet-stream; name=\"f" << part
            << ".bin\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"f" << part
            << ".bin\"\r\n\r\n";
        // 78 is the 76 characters plus CRLF. A full part takes 13,444 lines, 1,048,632 bytes, the
        // first multiple of 78 to reach 1 MB; so the 1 MB message has one attachment and the 100
        // MB message has 100, the last a little shorter. Only these lines count towards Bytes, not
        // the headers.
        for (int64_t n = 0; n < (1 << 20) && written < Bytes; n += 78, written += 78) out << line;
    }
    out << "--=_bench_boundary--\r\n";
    // Closed before the path is handed out, so that no reader meets a file whose tail is still in
    // the stream's buffer.
    out.close();
    files[Bytes] = path;
    return path;
}

int64_t FileBytes(const std::string& path) {
    // Opened at the end, so the read position is already the file's size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<int64_t>(in.tellg());
}

void InitGMime() {
    // Each GMime benchmark calls this, and the static makes the library start up only once.
    static const bool done = [] {
        g_mime_init();
        return true;
    }();
    (void)done;
}

// ---- the two libraries, one parse and one save each ----

void OursParse(const std::string& path) {
    // The model is local, so the time to free it counts as part of the parse, as the unrefs do on
    // the GMime side.
    TMail m;
    m.LoadEmail(path);
    benchmark::DoNotOptimize(m.Count());
}

void OursParseSave(const std::string& path, const std::string& target) {
    TMail m;
    m.LoadEmail(path);
    m.SaveEmail(target);
}

// Hands the caller two references, the message and, through the second parameter, its stream; both
// must be unreferenced. The parser is released here, as the message does not need it afterwards.
GMimeMessage* GParse(const std::string& path, GMimeStream** stream) {
    *stream = g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0644, nullptr);
    GMimeParser* parser = g_mime_parser_new_with_stream(*stream);
    // Has to come before the message is constructed, since it decides how the parser stores the
    // content.
    g_mime_parser_set_persist_stream(parser, FALSE);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    return message;
}

void GSave(GMimeMessage* message, const std::string& target) {
    // O_TRUNC lets repeated saves reuse one target name without leftovers from the save before.
    GMimeStream* out = g_mime_stream_fs_open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644, nullptr);
    g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, out);
    g_mime_stream_flush(out);
    g_object_unref(out);
}

void GParseSave(const std::string& path, const std::string& target) {
    GMimeStream* stream = nullptr;
    GMimeMessage* message = GParse(path, &stream);
    GSave(message, target);
    g_object_unref(message);
    g_object_unref(stream);
}

// ---- benchmarks ----

void BM_ParseCorvane(benchmark::State& state) {
    // The file is built ahead of the loop, so its creation is not timed.
    const std::string path = Message(state.range(0));
    for (auto _ : state) OursParse(path);
    state.SetBytesProcessed(state.iterations() * FileBytes(path));
}

void BM_ParseGMime(benchmark::State& state) {
    InitGMime();
    const std::string path = Message(state.range(0));
    for (auto _ : state) {
        GMimeStream* stream = nullptr;
        GMimeMessage* message = GParse(path, &stream);
        benchmark::DoNotOptimize(message);
        g_object_unref(message);
        g_object_unref(stream);
    }
    state.SetBytesProcessed(state.iterations() * FileBytes(path));
}

void BM_SaveCorvane(benchmark::State& state) {
    const std::string path = Message(state.range(0));
    TMail m;
    // Loaded once outside the loop: only the saves are timed, all from the same parsed model.
    m.LoadEmail(path);
    for (auto _ : state) m.SaveEmail(Folder() + "/out.eml");
    state.SetBytesProcessed(state.iterations() * FileBytes(path));
}

void BM_SaveGMime(benchmark::State& state) {
    InitGMime();
    const std::string path = Message(state.range(0));
    // The stream and message stay alive across all iterations and are released after the last
    // save.
    GMimeStream* stream = nullptr;
    GMimeMessage* message = GParse(path, &stream);
    for (auto _ : state) GSave(message, Folder() + "/out.eml");
    g_object_unref(message);
    g_object_unref(stream);
    state.SetBytesProcessed(state.iterations() * FileBytes(path));
}

void BM_ParseSaveCorvane(benchmark::State& state) {
    const std::string path = Message(state.range(0));
    for (auto _ : state) OursParseSave(path, Folder() + "/out.eml");
    state.SetBytesProcessed(state.iterations() * FileBytes(path));
}

void BM_ParseSaveGMime(benchmark::State& state) {
    InitGMime();
    const std::string path = Message(state.range(0));
    for (auto _ : state) GParseSave(path, Folder() + "/out.eml");
    state.SetBytesProcessed(state.iterations() * FileBytes(path));
}

// Resident memory now, in KB.
int64_t ResidentKB() {
    // The first two fields of statm are the total and the resident size in pages. With 4096-byte
    // pages the factor is 4, so 2,500 resident pages give 10,000 KB, the unit ru_maxrss has on
    // Linux.
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The peak a parse and save adds to a child process, in MB.
template <typename TRun>
double PeakAddedMB(TRun Run, const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    // The child inherits the libraries as already initialised and the path held by Folder, so it
    // saves into the same folder as the parent.
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const int64_t start = ResidentKB();
        Run(path, Folder() + "/peak.eml");
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        // The peak over the child's life less what it held before the run, both in KB.
        const int64_t added = ru.ru_maxrss - start;
        // _exit skips the exit handlers and stdio buffers copied from the parent; a normal exit
        // could print the benchmark's pending output twice.
        if (write(fds[1], &added, sizeof added) != sizeof added) _exit(1);
        _exit(0);
    }
    // The parent must drop its own write end, or the read below would wait forever if the child
    // died without writing.
    close(fds[1]);
    // Divided by 1024 below, this gives -1, the same failure value as for a failed pipe; a real
    // 20,480 KB gives 20. It is set again after a short read, which may have overwritten part of
    // it.
    int64_t added = -1024;
    if (read(fds[0], &added, sizeof added) != sizeof added) added = -1024;
    close(fds[0]);
    int status = 0;
    // Collects the ended child so that it does not remain as a zombie.
    waitpid(pid, &status, 0);
    return static_cast<double>(added) / 1024.0;
}

void BM_PeakMemoryCorvane(benchmark::State& state) {
    const std::string path = Message(state.range(0));
    double mb = 0;
    for (auto _ : state) mb = PeakAddedMB(OursParseSave, path);
    state.counters["PeakMB"] = mb;
}

void BM_PeakMemoryGMime(benchmark::State& state) {
    // Done in the parent before the fork, so GMime's start-up is not part of the measured run.
    InitGMime();
    const std::string path = Message(state.range(0));
    double mb = 0;
    for (auto _ : state) mb = PeakAddedMB(GParseSave, path);
    state.counters["PeakMB"] = mb;
}

// main deletes the message files by these two sizes; another size needs adding there too, or its
// file stays and rmdir fails on the non-empty folder.
constexpr int64_t OneMB = 1 << 20;
constexpr int64_t HundredMB = 100 * OneMB;

BENCHMARK(BM_ParseCorvane)->Arg(OneMB)->Arg(HundredMB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseGMime)->Arg(OneMB)->Arg(HundredMB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveCorvane)->Arg(OneMB)->Arg(HundredMB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveGMime)->Arg(OneMB)->Arg(HundredMB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSaveCorvane)->Arg(OneMB)->Arg(HundredMB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSaveGMime)->Arg(OneMB)->Arg(HundredMB)->Unit(benchmark::kMillisecond);
// One iteration means one child per run; otherwise the library would go on forking to fill its
// minimum time.
BENCHMARK(BM_PeakMemoryCorvane)->Arg(OneMB)->Arg(HundredMB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemoryGMime)->Arg(OneMB)->Arg(HundredMB)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

// Written out instead of BENCHMARK_MAIN, so that the library units are set up before the first
// benchmark and torn down after the last, and the temporary files removed.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    InitLibUnits();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    FiniLibUnits();
    // A filtered run may not have written these; remove then fails and the result is ignored.
    for (const auto& name : {"/out.eml", "/peak.eml"}) std::remove((Folder() + name).c_str());
    for (int64_t bytes : {OneMB, HundredMB}) std::remove((Folder() + "/m" + std::to_string(bytes) + ".eml").c_str());
    // Comes last because rmdir takes only an empty folder.
    rmdir(Folder().c_str());
    return 0;
}
