// Blowfish and DES over 1 MB: the cipher classes in whole-block ECB and in
// their default mode (cmCTS, which chains like CBC), beside OpenSSL's ECB
// and CBC on the same data.
#include <benchmark/benchmark.h>

#include <openssl/blowfish.h>
#include <openssl/des.h>

#include <cstring>
#include <string>

#include "net/Cipher.h"

using namespace corvane;

namespace {

// A multiple of the 8-byte block of both ciphers, 131072 blocks, so the ECB loops end exactly at
// the buffer's end and no partial block arises.
constexpr size_t Size = size_t(1) << 20;
const std::string Key = "0123456789abcdef0123";

void Run(benchmark::State& state, TCipherClass cls, TCipherMode mode) {
    std::string data(Size, 'p');
    auto c = cls->Create();
    c->SetMode(mode);
    // Key setup happens once, outside the timed loop, as it does on the OpenSSL side.
    c->Init(Key.data(), static_cast<int32_t>(Key.size()), nullptr);
    for (auto _ : state) {
        // Encryption is in place, so each pass encrypts the previous pass's output. The cost does
        // not depend on the contents, so the data need not be restored.
        c->EncodeBuffer(data.data(), data.data(), static_cast<int32_t>(data.size()));
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Size));
}

void BM_Blowfish_Corvane_ECB(benchmark::State& state) { Run(state, &TCipher_Blowfish::Class, cmECB); }
void BM_Blowfish_Corvane_CTS(benchmark::State& state) { Run(state, &TCipher_Blowfish::Class, cmCTS); }
void BM_DES_Corvane_ECB(benchmark::State& state) { Run(state, &TCipher_1DES::Class, cmECB); }
void BM_DES_Corvane_CTS(benchmark::State& state) { Run(state, &TCipher_1DES::Class, cmCTS); }

void BM_Blowfish_OpenSSL_ECB(benchmark::State& state) {
    std::string data(Size, 'p');
    BF_KEY k;
    BF_set_key(&k, static_cast<int>(Key.size()), reinterpret_cast<const unsigned char*>(Key.data()));
    for (auto _ : state) {
        auto* p = reinterpret_cast<unsigned char*>(data.data());
        // BF_ecb_encrypt handles a single block per call, hence the steps of 8 bytes.
        for (size_t i = 0; i < Size; i += 8) BF_ecb_encrypt(p + i, p + i, &k, BF_ENCRYPT);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Size));
}

void BM_Blowfish_OpenSSL_CBC(benchmark::State& state) {
    std::string data(Size, 'p');
    BF_KEY k;
    BF_set_key(&k, static_cast<int>(Key.size()), reinterpret_cast<const unsigned char*>(Key.data()));
    unsigned char iv[8] = {};
    for (auto _ : state) {
        auto* p = reinterpret_cast<unsigned char*>(data.data());
        // The call leaves the last cipher block in iv, so the chain continues from one pass into
        // the next.
        BF_cbc_encrypt(p, p, static_cast<long>(Size), &k, iv, BF_ENCRYPT);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Size));
}

void BM_DES_OpenSSL_ECB(benchmark::State& state) {
    std::string data(Size, 'p');
    DES_cblock key;
    // DES takes exactly 8 key bytes, here "01234567"; the rest of Key is unused on this side.
    std::memcpy(key, Key.data(), 8);
    DES_key_schedule ks;
    // The unchecked form skips the parity test. That matters here, because the character 0 is
    // 0x30, which has an even number of set bits, and a checked setup would refuse the key.
    DES_set_key_unchecked(&key, &ks);
    for (auto _ : state) {
        auto* p = reinterpret_cast<unsigned char*>(data.data());
        for (size_t i = 0; i < Size; i += 8)
            DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(p + i), reinterpret_cast<DES_cblock*>(p + i), &ks,
                            DES_ENCRYPT);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Size));
}

void BM_DES_OpenSSL_CBC(benchmark::State& state) {
    std::string data(Size, 'p');
    DES_cblock key, iv = {};
    std::memcpy(key, Key.data(), 8);
    DES_key_schedule ks;
    DES_set_key_unchecked(&key, &ks);
    for (auto _ : state) {
        auto* p = reinterpret_cast<unsigned char*>(data.data());
        // Unlike DES_cbc_encrypt, the ncbc form writes the last block back to iv, which matches
        // what the Blowfish CBC call does.
        DES_ncbc_encrypt(p, p, static_cast<long>(Size), &ks, &iv, DES_ENCRYPT);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Size));
}

} // namespace

// Each cipher class runs directly before its OpenSSL counterpart, with CTS set against CBC because
// both chain their blocks.
BENCHMARK(BM_Blowfish_Corvane_ECB);
BENCHMARK(BM_Blowfish_OpenSSL_ECB);
BENCHMARK(BM_Blowfish_Corvane_CTS);
BENCHMARK(BM_Blowfish_OpenSSL_CBC);
BENCHMARK(BM_DES_Corvane_ECB);
BENCHMARK(BM_DES_OpenSSL_ECB);
BENCHMARK(BM_DES_Corvane_CTS);
BENCHMARK(BM_DES_OpenSSL_CBC);

BENCHMARK_MAIN();
