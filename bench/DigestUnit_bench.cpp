// MD5, SHA-1 and SHA-256 of 64-byte, 1 KB and 1 MB texts: the digest
// routines (one call, a hex text back) beside OpenSSL's EVP interface on the
// same data, with the algorithm fetched once and one context reused, as a
// caller that digests many texts would hold them (init, update, final per text).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <string>

#include "net/DigestUnit.h"
#include "net/ShaBlocks.h"

using namespace corvane;

namespace {

const std::string& Data(int64_t size) {
    static std::string data(size_t(1) << 20, 'x');
    static const bool filled = [] {
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 8));
        return true;
    }();
    (void)filled;
    static std::string views[3];
    const int slot = size == 64 ? 0 : size == 1024 ? 1 : 2;
    if (views[slot].empty()) views[slot] = data.substr(0, static_cast<size_t>(size));
    return views[slot];
}

template <std::string (*Fn)(std::string_view, bool)>
void BM_Corvane(benchmark::State& state) {
    const std::string& d = Data(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(Fn(d, false));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetLabel(HaveSHAInstructions() ? "SHA instructions" : "portable");
}

void BM_OpenSSL(benchmark::State& state, const char* Algorithm) {
    const std::string& d = Data(state.range(0));
    EVP_MD* md = EVP_MD_fetch(nullptr, Algorithm, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, d.data(), d.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK_TEMPLATE(BM_Corvane, MD5String)->Name("MD5/Corvane")->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_OpenSSL, MD5, "MD5")->Name("MD5/OpenSSL")->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_Corvane, SHA1String)->Name("SHA1/Corvane")->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_OpenSSL, SHA1, "SHA1")->Name("SHA1/OpenSSL")->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_Corvane, SHA256String)->Name("SHA256/Corvane")->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_OpenSSL, SHA256, "SHA256")->Name("SHA256/OpenSSL")->Arg(64)->Arg(1024)->Arg(1 << 20);

BENCHMARK_MAIN();
