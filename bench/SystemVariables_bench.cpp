// A template of 40 system variables, 20 of them taken from the message,
// expanded over a 10 KB message, beside the floor of what it must do: one
// read of the message file and 40 plain replacements by fixed values.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/StringUnit.h"
#include "mail/MailUnits.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace {

// The least size of the message; both the builder of the file and the read check in the floor
// benchmark rely on it.
constexpr size_t kMessageSize = 10 * 1024;

// 20 variables read from the message file, 20 from the connection.
const char* const kMessageVariables[] = {
    "%%from%%", "%%to%%", "%%subject%%", "%%from_email%%", "%%to_email%%", "%%from_name%%", "%%to_name%%",
    "%%from_alias%%", "%%from_domain%%", "%%to_alias%%", "%%to_domain%%", "%%message-id%%", "%%header X-Tag%%",
    "%%header Date%%", "%%copy subject 0 5%%", "%%delete subject 0 3%%", "%%bcc_recipient%%",
    "%%strreplace subject a b%%", "%%charescape from_email \\ @.%%", "%%body 200%%",
};
// Together with the message variables this makes the 40 lines of the template. The spaces and
// arguments inside a marker are part of its text, as the floor benchmark replaces the marker
// whole.
const char* const kConnectionVariables[] = {
    "%%sender%%", "%%sender_email%%", "%%sender_alias%%", "%%sender_domain%%", "%%recipient%%",
    "%%recipient_email%%", "%%recipient_alias%%", "%%recipient_domain%%", "%%current_recipient%%",
    "%%secure_connection%%", "%%auth_email%%", "%%auth_username%%", "%%temp%%", "%%virusname%%",
    "%%messagefile%%", "%%spamprobability%%", "%%spampercentage%%", "%%spamhits%%", "%%size%%", "%%date%%",
};

// The same file is kept under two spellings: the OS path for plain streams, and the backslash form
// that the connection is given. Markers holds the template's variables one by one for the floor
// benchmark.
struct TBenchTemplate {
    std::string MessageFile;  // OS path
    std::string InsideMessageFile;
    std::string Template;
    std::vector<std::string> Markers;
};

// Set up once, on first use, and shared by both benchmarks, so they work on the same message and
// template and the setup stays outside the timed loops.
const TBenchTemplate& Bench() {
    static const TBenchTemplate b = [] {
        TBenchTemplate t;
        corvane::InitMailUnits();
        std::string folder = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer, and folder holds
        // the real name afterwards.
        if (!mkdtemp(folder.data())) std::abort();
        // Copied only after mkdtemp has filled in the name; the loop then turns /tmp/x into
        // \tmp\x.
        std::string inside = folder;
        for (char& c : inside)
            if (c == '/') c = '\\';
        corvane::MailSettings().TempPath = inside + "\\temp\\";
        corvane::SetRunningServiceKind(corvane::stSMTP);
        std::string message =
            "From: \"Ann Smith\" <ann@example.com>\r\nTo: Bob <bob@other.org>\r\nCc: carol@far.net\r\n"
            "Subject: =?utf-8?Q?Order_caf=C3=A9?=\r\nMessage-Id: <id1@example.com>\r\n"
            "Date: Tue, 05 Mar 2024 09:07:03 +0100\r\nX-Tag: bench\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n";
        while (message.size() < kMessageSize) message += std::string(76, 'x') + "\r\n";
        t.MessageFile = folder + "/message.eml";
        t.InsideMessageFile = inside + "\\message.eml";
        std::ofstream(t.MessageFile, std::ios::binary) << message;
        for (const char* v : kMessageVariables) t.Markers.push_back(v);
        for (const char* v : kConnectionVariables) t.Markers.push_back(v);
        for (size_t i = 0; i < t.Markers.size(); ++i) t.Template += "Line " + std::to_string(i) + ": " + t.Markers[i] + "\r\n";
        return t;
    }();
    return b;
}

void BM_ExpandTemplateOf40Variables(benchmark::State& state) {
    const TBenchTemplate& b = Bench();
    // One connection serves all iterations and is filled before timing; anything it keeps from one
    // expansion to the next would be there for the later ones.
    corvane::TSMTPConnection conn;
    conn.FileName = b.InsideMessageFile;
    conn.Public.From = "<bounce@sender.net>";
    conn.Recipient = "<bob@other.org>;<dave@example.com>";
    conn.Public.Recipients = 2;
    conn.Temp = "tmp";
    conn.Public.Size = 10240;
    for (auto _ : state) {
        std::string r = corvane::ExpandSystemVariables(conn, b.Template, /*Restricted=*/true, /*URLEncode=*/false);
        benchmark::DoNotOptimize(r.data());
        // A remaining %% means that a marker was not expanded, which would make the run look
        // faster than it is. This search is part of the measured time.
        if (r.find("%%") != std::string::npos) state.SkipWithError("a variable was left");
    }
}
BENCHMARK(BM_ExpandTemplateOf40Variables)->Unit(benchmark::kMicrosecond);

// The floor: the message read once, each marker replaced by a fixed value.
void BM_OneReadAnd40Replacements(benchmark::State& state) {
    const TBenchTemplate& b = Bench();
    for (auto _ : state) {
        // Opened and read anew in each iteration, so the file access is part of the floor.
        std::ifstream in(b.MessageFile, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        benchmark::DoNotOptimize(data.data());
        if (data.size() < kMessageSize) state.SkipWithError("the message was not read");
        // A fresh copy each time, since the replacements change the text in place and a second
        // pass would find no markers.
        std::string r = b.Template;
        for (const std::string& m : b.Markers) corvane::StrReplace(r, m, "value", true, true);
        benchmark::DoNotOptimize(r.data());
    }
}
BENCHMARK(BM_OneReadAnd40Replacements)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
