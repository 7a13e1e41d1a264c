// Extracting the attachments of a 10 MB message with five base64 parts
// (76-character lines) into a folder, beside GMime parsing the same file and
// writing each part's decoded content to a file of its own: throughput in
// bytes of message per second. Both sides start from the file on disk and
// end with the decoded files written; the files are removed between runs
// outside the timing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mail/MessageAttachments.h"

using namespace corvane;

namespace {

constexpr int Parts = 5;
constexpr int64_t MessageBytes = 10 << 20;

std::string Folder() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/corvane-attbench-XXXXXX";
        if (!mkdtemp(t.data())) std::abort();
        return t;
    }();
    return dir;
}

std::string Inside(std::string Os) {
    for (char& c : Os)
        if (c == '/') c = '\\';
    return Os;
}

// A multipart/mixed message of about 10 MB: a text part, then five base64
// attachments of equal size.
const std::string& Message() {
    static const std::string path = [] {
        const std::string p = Folder() + "/m.eml";
        std::ofstream out(p, std::ios::binary);
        out << "From: a@example.org\r\nTo: b@example.com\r\nSubject: bench\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"=_bench_boundary\"\r\n\r\n"
               "This is a multi-part message in MIME format.\r\n\r\n"
               "--=_bench_boundary\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello.\r\n";
        std::string line;
        for (int k = 0; k < 76; ++k)
            line += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(k * 7) % 64];
        line += "\r\n";
        for (int part = 0; part < Parts; ++part) {
            out << "--=_bench_boundary\r\nContent-Type: application/octet-stream; name=\"f" << part
                << ".bin\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"f"
                << part << ".bin\"\r\n\r\n";
            for (int64_t n = 0; n < MessageBytes / Parts; n += 78) out << line;
        }
        out << "--=_bench_boundary--\r\n";
        return p;
    }();
    return path;
}

int64_t FileBytes(const std::string& Path) { return static_cast<int64_t>(std::filesystem::file_size(Path)); }

void ClearFolder(const std::string& Dir) {
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
    std::filesystem::create_directories(Dir, ec);
}

void BM_ExtractCorvane(benchmark::State& state) {
    const std::string path = Message();
    const std::string out = Folder() + "/ours";
    ClearFolder(out);
    for (auto _ : state) {
        TAttachmentObjects list;
        ParseMessageAttachments(Inside(path), Inside(out) + "\\", list, /*UTF8Names=*/true, /*ListOnly=*/false,
                                /*KeepCollidingNames=*/false, /*NoHtmlNames=*/true, /*Mode=*/0);
        if (list.size() != Parts) state.SkipWithError("not every part was extracted");
        state.PauseTiming();
        ClearFolder(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * FileBytes(path));
}

// Writes the decoded content of every part with a file name below Dir.
void WriteGMimeParts(GMimeObject* Object, const std::string& Dir) {
    if (GMIME_IS_MULTIPART(Object)) {
        GMimeMultipart* m = GMIME_MULTIPART(Object);
        for (int i = 0; i < g_mime_multipart_get_count(m); ++i) WriteGMimeParts(g_mime_multipart_get_part(m, i), Dir);
        return;
    }
    if (!GMIME_IS_PART(Object)) return;
    const char* name = g_mime_part_get_filename(GMIME_PART(Object));
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(Object));
    if (!name || !content) return;
    GMimeStream* file =
        g_mime_stream_fs_open((Dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644, nullptr);
    g_mime_data_wrapper_write_to_stream(content, file);
    g_mime_stream_flush(file);
    g_object_unref(file);
}

void BM_ExtractGMime(benchmark::State& state) {
    static const bool init = [] {
        g_mime_init();
        return true;
    }();
    (void)init;
    const std::string path = Message();
    const std::string out = Folder() + "/gmime";
    ClearFolder(out);
    for (auto _ : state) {
        GMimeStream* stream = g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0644, nullptr);
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
        WriteGMimeParts(g_mime_message_get_mime_part(message), out);
        g_object_unref(message);
        g_object_unref(parser);
        g_object_unref(stream);
        state.PauseTiming();
        ClearFolder(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * FileBytes(path));
}

} // namespace

BENCHMARK(BM_ExtractCorvane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractGMime)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
