// A 100 KB message through one filter of 50 conditions, 10 of them body
// regular expressions answered by one scan of the message, beside PCRE2
// matching the same 10 expressions over the same text read once, line by
// line as the scan tests it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mail/ContentFilterUnit.h"
#include "mail/FilterConditions.h"
#include "mail/MailUnits.h"
#include "mail/SMTPConnection.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace {

// The message is padded with whole lines until it reaches this size, so the file ends up to one
// line longer. Both benchmarks report their byte rate from this figure, which keeps the two rates
// comparable.
constexpr size_t kMessageSize = 100 * 1024;

// None of these matches the filler line of the message, so neither side is helped by an early hit.
// Both benchmarks take their expressions from this one list.
const char* const kBodyPatterns[] = {
    "v[i1]agra",          "\\bfree\\s+money\\b", "click\\s+here",       "unsubscribe\\s+now",
    "\\$\\d+\\.\\d\\d",   "winner[!]+",          "(?:cheap|discount)\\s+pills",
    "https?://[^ ]+\\.ru", "\\d{3}-\\d{3}-\\d{4}", "act\\s+now"};

struct TBench {
    std::string File;  // OS path
    std::string Inside;
    corvane::TContentFilterConditions Conditions;
};

// The function's static is built on the first call and shared after that, so the setup stays
// outside the timed loops and the filter joins the system list once.
const TBench& Bench() {
    static const TBench b = [] {
        using namespace corvane;
        TBench t;
        InitMailUnits();
        std::string folder = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the folder's final name must exist before
        // it is copied into the inside form below.
        if (!mkdtemp(folder.data())) std::abort();
        std::string inside = folder;
        // The same folder in the program's path form: /tmp/a becomes \tmp\a. File keeps the
        // slashes for the standard streams, Inside goes to the connection.
        for (char& c : inside)
            if (c == '/') c = '\\';
        SetConfigPath(inside + "\\");
        MailSettings().TempPath = inside + "\\temp\\";
        SetRunningServiceKind(stSMTP);
        std::string message =
            "From: \"Ann Smith\" <ann@example.com>\r\nTo: Bob <bob@other.org>\r\nCc: carol@far.net\r\n"
            "Subject: Quarterly report\r\nMessage-Id: <id1@example.com>\r\nX-Tag: bench\r\n"
            "Date: Tue, 05 Mar 2024 09:07:03 +0100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
        const std::string line = "The quarterly figures are attached; please review them before Monday's meeting.";
        while (message.size() < kMessageSize) message += line + "\r\n";
        t.File = folder + "/message.eml";
        t.Inside = inside + "\\message.eml";
        // The stream is a temporary, closed at the end of this statement, so the message is
        // complete on disk before a benchmark opens it.
        std::ofstream(t.File, std::ios::binary) << message;

        auto add = [&](uint8_t Kind, uint8_t Type, std::string Operand) {
            TContentFilterCondition c;
            c.Expression = sreHeader;
            c.HeaderType = Kind;
            c.ContainType = Type;
            c.Contain = std::move(Operand);
            c.OperatorAnd = false;  // OR: none holds, so every one is evaluated
            t.Conditions.push_back(std::move(c));
        };
        for (const char* p : kBodyPatterns) add(htBody, ctRegEx, p);
        const uint8_t kinds[] = {htFrom, htTo, htSubject, htCc, htReplyTo, htDate, htCustom, htSender};
        // Eight kinds over 40 rounds give each kind five conditions. As 8 and 3 share no factor,
        // every kind also meets all three ways of comparing.
        for (int i = 0; i < 40; ++i) {
            const uint8_t kind = kinds[i % 8];
            std::string operand = "nomatch" + std::to_string(i);
            // A custom header condition names its header in the operand: i = 6 gives "X-Tag:
            // nomatch6", while the message carries "X-Tag: bench".
            if (kind == htCustom) operand = "X-Tag: " + operand;
            add(kind, i % 3 == 0 ? ctContain : i % 3 == 1 ? ctIs : ctContainList, operand);
        }
        // The whole list is one filter of the system list: its body
        // conditions are collected into one scan.
        TContentFilterItem item;
        item.Active = true;
        // Copied, not moved, because the benchmark passes t.Conditions itself to the evaluation.
        item.Conditions = t.Conditions;
        SystemContentFilters().push_back(std::move(item));
        return t;
    }();
    return b;
}

void BM_FiftyConditionsOneScan(benchmark::State& state) {
    using namespace corvane;
    const TBench& b = Bench();
    TSMTPConnection conn;
    conn.FileName = b.Inside;
    conn.Public.From = "<ann@example.com>";
    conn.Recipient = "<bob@other.org>;";
    for (auto _ : state) {
        TContentFilterRecord record;
        record.Global = true;
        const bool r = EvaluateFilterConditions(conn, b.Conditions, record);
        // A condition that holds could end the OR list early, and the time would no longer be that
        // of 50 conditions.
        if (r) state.SkipWithError("a condition held");
        ClearContentFilterRecord(record);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMessageSize));
}
BENCHMARK(BM_FiftyConditionsOneScan)->Unit(benchmark::kMillisecond);

void BM_PCRE2TenExpressionsOverTheText(benchmark::State& state) {
    const TBench& b = Bench();
    // Compiled once before the loop, so the timing covers reading and matching only.
    std::vector<pcre2_code*> codes;
    for (const char* p : kBodyPatterns) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        codes.push_back(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p), PCRE2_ZERO_TERMINATED,
                                      PCRE2_CASELESS | PCRE2_DOTALL, &error, &offset, nullptr));
    }
    pcre2_match_data* data = pcre2_match_data_create(4, nullptr);
    for (auto _ : state) {
        std::ifstream in(b.File, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        // The header ends at the first blank line; adding 4 steps over both line ends to the first
        // body byte.
        const size_t body = text.find("\r\n\r\n") + 4;
        int hits = 0;
        size_t pos = body;
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            // A last line without a line end runs to the end of the text; pos then passes
            // text.size() and the loop stops.
            if (end == std::string::npos) end = text.size();
            // Each line is a subject of its own, so \s+ cannot match across a line break. An
            // expression adds at most one hit per line.
            for (pcre2_code* c : codes)
                hits += pcre2_match(c, reinterpret_cast<PCRE2_SPTR>(text.data() + pos), end - pos, 0, 0, data,
                                    nullptr) >= 0;
            pos = end + 2;
        }
        benchmark::DoNotOptimize(hits);
    }
    pcre2_match_data_free(data);
    for (pcre2_code* c : codes) pcre2_code_free(c);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMessageSize));
}
BENCHMARK(BM_PCRE2TenExpressionsOverTheText)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
