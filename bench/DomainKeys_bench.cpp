// DKIMSignFile of a 10 KB message with a 2048-bit key (relaxed,
// rsa-sha256), beside what it cannot do without: one SHA-256 of the
// message and one private-key operation of the same key. libopendkim signs
// the same message beside them.
#include <benchmark/benchmark.h>

// The library's header is C: its _Bool is C++'s bool.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mail/DomainKeys.h"
#include "net/DigestUnit.h"
#include "net/FGIntRSA.h"
#include "net/RSAUnit.h"

namespace {

namespace fs = std::filesystem;

// Times DKIMSignFile, its two basic crypto steps and libopendkim on one generated message and key.
// The fixture is built on the first call to Fixture(), ahead of the timed loops, and holds the key
// both as PEM text and as one bare base64 line. DKIMSignFile reads the message from a temporary
// folder, the others take it from memory. The folder is removed when the static fixture is
// destroyed at exit.
std::string ReadAll(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct TFixture {
    std::string Folder, Inside, Message, Pem, KeyLine;
    TFixture() {
        std::string templ = (fs::temp_directory_path() / "corvane-dkimbench-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so Folder and Inside may be taken from templ only
        // after this call.
        if (!mkdtemp(templ.data())) std::abort();
        Folder = templ;
        Inside = templ;
        for (char& c : Inside)
            if (c == '/') c = '\\';
        Message = "From: Ann <ann@example.com>\r\nTo: bob@far.net\r\nSubject: A report\r\n"
                  "Date: Mon, 14 Dec 2026 05:00:00 +0000\r\nMessage-ID: <1@example.com>\r\n\r\n";
        while (Message.size() < 10 * 1024) Message += "A line of the body,  with  some   blanks\tand words. \r\n";
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before a signer opens it.
        std::ofstream(Folder + "/msg.eml", std::ios::binary) << Message;
        Pem = ReadAll(std::string(CORVANE_TEST_DATA) + "/dkim_2048.pem");
        // The body starts after the first line break. With an unreadable key file Pem is empty,
        // npos + 1 wraps to 0 and KeyLine stays empty.
        const size_t begin = Pem.find('\n') + 1, end = Pem.find("-----END");
        for (char c : Pem.substr(begin, end - begin))
            if (c != '\n' && c != '\r') KeyLine += c;
    }
    ~TFixture() {
        std::error_code ec;
        fs::remove_all(Folder, ec);
    }
};

TFixture& Fixture() {
    static TFixture f;
    return f;
}

void BM_DKIMSignFile(benchmark::State& State) {
    TFixture& f = Fixture();
    const std::string source = f.Inside + "\\msg.eml";
    for (auto _ : State) {
        const std::string copy = corvane::DKIMSignFile(source, "sel", "example.com", corvane::cmRelaxed,
                                                       corvane::dkRSASHA256, f.KeyLine, {}, true);
        if (copy.empty()) State.SkipWithError("nothing signed");
        // This removal is inside the timed loop, so its cost counts towards the signing figure.
        fs::remove(f.Folder + "/msg.eml.eml");
    }
}
BENCHMARK(BM_DKIMSignFile)->Unit(benchmark::kMicrosecond);

void BM_SHA256AndPrivateKeyOperation(benchmark::State& State) {
    TFixture& f = Fixture();
    corvane::TRSAKey key;
    if (!corvane::LoadRSAPrivateKey(f.Pem, key, true, false)) State.SkipWithError("no key");
    // 255 bytes are one fewer than the 256-byte modulus, so the input is below n as a number.
    const std::string em(255, '\x01');
    for (auto _ : State) {
        std::string digest = corvane::SHA256String(f.Message, false);
        benchmark::DoNotOptimize(digest);
        std::string s;
        corvane::RSAPrivateKeyOperation(em, key, s);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_SHA256AndPrivateKeyOperation)->Unit(benchmark::kMicrosecond);

void BM_OpenDKIMSign(benchmark::State& State) {
    TFixture& f = Fixture();
    DKIM_LIB* lib = dkim_init(nullptr, nullptr);
    for (auto _ : State) {
        DKIM_STAT status;
        DKIM* d = dkim_sign(lib, reinterpret_cast<const unsigned char*>("bench"), nullptr,
                            reinterpret_cast<dkim_sigkey_t>(const_cast<char*>(f.Pem.c_str())),
                            reinterpret_cast<const unsigned char*>("sel"),
                            reinterpret_cast<const unsigned char*>("example.com"), DKIM_CANON_RELAXED,
                            DKIM_CANON_RELAXED, DKIM_SIGN_RSASHA256, -1, &status);
        if (!d) {
            State.SkipWithError("dkim_sign failed");
            break;
        }
        dkim_chunk(d, reinterpret_cast<unsigned char*>(f.Message.data()), f.Message.size());
        // A null chunk of length 0 tells libopendkim that the message has ended; it must come
        // before dkim_eom, which completes the signature.
        dkim_chunk(d, nullptr, 0);
        dkim_eom(d, nullptr);
        unsigned char header[4096];
        dkim_getsighdr(d, header, sizeof header, 0);
        benchmark::DoNotOptimize(header);
        dkim_free(d);
    }
    dkim_close(lib);
}
BENCHMARK(BM_OpenDKIMSign)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
