// Header and footer texts put into a 1 MB multipart/alternative message (a
// quoted-printable text part and a quoted-printable HTML part of about
// 512 KB each), beside GMime parsing the same message and writing it to a
// new file: both read every line and write the whole message once.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mail/HeaderFooter.h"
#include "mail/MailUnits.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

using namespace corvane;

namespace {

// Turns an OS path into the backslash form the mail code is given: "/tmp/a" becomes "\tmp\a". The
// argument is a copy, so the caller's string is unchanged.
std::string InsidePath(std::string Os) {
    for (char& c : Os)
        if (c == '/') c = '\\';
    return Os;
}

// The first call creates the directory and points the settings at it; later calls only return the
// path. Message() goes through here, so the settings are in place before the first message is
// processed.
const std::string& Folder() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/corvane-hfbench-XXXXXX";
        if (!mkdtemp(t.data())) std::abort();
        SetRunningServiceKind(stSMTP);
        SetConfigPath(InsidePath(t) + "\\");
        MailSettings().TempPath = InsidePath(t) + "\\temp\\";
        MailSettings().LogPath = InsidePath(t) + "\\logs\\";
        return t;
    }();
    return dir;
}

// The message: each part holds lines of 70 characters (one "=" escape in
// each) up to about 512 KB.
const std::string& Message() {
    // The file is written once and shared by both benchmarks. The stream is closed as the lambda
    // returns, so the message is complete on disk before its path is handed out.
    static const std::string path = [] {
        const std::string p = Folder() + "/m.eml";
        std::ofstream out(p, std::ios::binary);
        out << "From: a@example.org\r\nTo: b@example.com\r\nSubject: bench\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/alternative; boundary=\"=_alt\"\r\n\r\n";
        std::string line;
        // The literal has 64 characters, so k = 64 to 66 start again with "abc". With "=3D" the
        // line has 70 characters, and 72 bytes with its line end.
        for (int k = 0; k < 67; ++k) line += "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789"[k % 64];
        line += "=3D\r\n";
        for (const char* type : {"text/plain", "text/html"}) {
            out << "--=_alt\r\nContent-Type: " << type
                << "; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
            // Whole lines are written until 524,288 bytes are reached: 7,282 lines of 72 bytes, or
            // 524,304 bytes per part.
            for (int64_t n = 0; n < 512 * 1024; n += static_cast<int64_t>(line.size())) out << line;
        }
        out << "--=_alt--\r\n";
        return p;
    }();
    return path;
}

int64_t FileBytes(const std::string& Path) { return static_cast<int64_t>(std::filesystem::file_size(Path)); }

void BM_AddHeaderFooter(benchmark::State& state) {
    const std::string source = InsidePath(Message());
    const std::string target = InsidePath(Folder() + "/out.eml");
    // Two data URLs separated by a semicolon, the first plain text and the second HTML. In
    // percent-encoding they stand for "Header text" with a line end and "<p>Header</p>".
    const std::string header = "data:Header%20text%0D%0A;data:%3Cp%3EHeader%3C%2Fp%3E";
    const std::string footer = "data:--%0D%0AFooter%20text;data:%3Cp%3EFooter%3C%2Fp%3E";
    for (auto _ : state) {
        std::string out;
        // The source must be kept, since each iteration and the GMime benchmark read the same
        // file.
        if (!AddHeaderFooter(source, header, footer, nullptr, /*DeleteSource=*/false, target, false, out))
            state.SkipWithError("no copy written");
    }
    // Both benchmarks count the bytes of the source message, not of the output, so their rates are
    // comparable.
    state.SetBytesProcessed(state.iterations() * FileBytes(Message()));
}

void BM_ParseWriteGMime(benchmark::State& state) {
    // The library may enter this function several times; the static makes g_mime_init run only
    // once.
    static const bool init = [] {
        g_mime_init();
        return true;
    }();
    (void)init;
    const std::string path = Message();
    const std::string target = Folder() + "/gmime.eml";
    for (auto _ : state) {
        GMimeStream* stream = g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0644, nullptr);
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        // With persistence off, GMime loads the part contents into memory while parsing instead of
        // referring back to the source file when writing.
        g_mime_parser_set_persist_stream(parser, FALSE);
        GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
        // The message holds its own data, so the parser can go as soon as it has been built.
        g_object_unref(parser);
        GMimeStream* out = g_mime_stream_fs_open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644, nullptr);
        g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, out);
        // Flushed before the stream is released, so that the write to the file belongs to the
        // timed work.
        g_mime_stream_flush(out);
        g_object_unref(out);
        g_object_unref(message);
        g_object_unref(stream);
    }
    state.SetBytesProcessed(state.iterations() * FileBytes(path));
}

BENCHMARK(BM_AddHeaderFooter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWriteGMime)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    InitMailUnits();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    FiniMailUnits();
    std::error_code ec;
    // Folder() is called only after the units are shut down. If no benchmark was selected, this
    // call creates the directory and it is removed at once.
    std::filesystem::remove_all(Folder(), ec);
    return 0;
}
