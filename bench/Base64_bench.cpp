// Base64 encode and decode throughput on 1 MiB, beside OpenSSL's
// EVP_EncodeBlock/EVP_DecodeBlock on the same data; and CRC-32 beside
// zlib's crc32.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <string>

#include "lib/Base64.h"
#include "lib/CRC32Unit.h"

using namespace corvane;

namespace {

const std::string& Data() {
    static const std::string data = [] {
        std::mt19937 rng(1);
        std::string s(1 << 20, '\0');
        for (char& c : s) c = static_cast<char>(rng());
        return s;
    }();
    return data;
}

void BM_Base64Encode(benchmark::State& state) {
    const std::string& data = Data();
    std::string out;
    for (auto _ : state) {
        Base64Encode(data, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Base64Encode);

void BM_OpenSSLEncodeBlock(benchmark::State& state) {
    const std::string& data = Data();
    std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(data.data()),
                                                 static_cast<int>(data.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_OpenSSLEncodeBlock);

void BM_Base64Decode(benchmark::State& state) {
    const std::string text = Base64Encode(Data());
    std::string out;
    for (auto _ : state) {
        Base64Decode(text, false, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode);

// The same text cut into 72-column lines, as message bodies carry it.
void BM_Base64DecodeLines(benchmark::State& state) {
    const std::string text = Base64EncodeLines(Data());
    std::string out;
    for (auto _ : state) {
        Base64Decode(text, false, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Base64DecodeLines);

void BM_OpenSSLDecodeBlock(benchmark::State& state) {
    const std::string text = Base64Encode(Data());
    std::string out(text.size() / 4 * 3 + 3, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_OpenSSLDecodeBlock);

void BM_CRC32String(benchmark::State& state) {
    const std::string& data = Data();
    for (auto _ : state) benchmark::DoNotOptimize(CRC32String(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_CRC32String);

void BM_ZlibCRC32(benchmark::State& state) {
    const std::string& data = Data();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ZlibCRC32);

} // namespace

BENCHMARK_MAIN();
