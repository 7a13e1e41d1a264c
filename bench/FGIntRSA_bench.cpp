// The RSA-2048 private operation: RSAPrivateKeyOperation with a loaded key
// as a signer passes it (the Chinese-remainder form, its result checked
// with e), beside OpenSSL's raw private operation (RSA_NO_PADDING, which
// checks its result the same way) with the same key and input. The
// exponent-only line runs m^d mod n from the bare numbers.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>

#include "net/FGIntRSA.h"
#include "net/RSAUnit.h"

using namespace corvane;

namespace {

struct TFixture {
    RSA* Rsa = RSA_new();
    TRSAKey Key;
    std::string Input;
    TFixture() {
        BIGNUM* e = BN_new();
        BN_set_word(e, 65537);
        RSA_generate_key_ex(Rsa, 2048, e, nullptr);
        BN_free(e);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_RSAPrivateKey(bio, Rsa, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        LoadRSAPrivateKey(std::string_view(data, static_cast<size_t>(len)), Key, true, false);
        BIO_free(bio);
        // A padded digest as a signer builds it: 00 01 FF .. FF 00 and data.
        Input = std::string("\x00\x01", 2) + std::string(256 - 2 - 52, '\xff') + std::string(1, '\0') +
                std::string(51, 'h');
    }
};

TFixture& Fixture() {
    static TFixture f;
    return f;
}

void BM_RSA2048_Private_Corvane(benchmark::State& state) {
    TFixture& f = Fixture();
    std::string out;
    for (auto _ : state) {
        RSAPrivateKeyOperation(f.Input, f.Key, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_RSA2048_Private_Corvane_ExponentOnly(benchmark::State& state) {
    TFixture& f = Fixture();
    const TFGInt none;
    std::string out;
    for (auto _ : state) {
        RSAPrivateKeyOperation(f.Input, f.Key.d, f.Key.n, none, none, none, none, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_RSA2048_Private_OpenSSL(benchmark::State& state) {
    TFixture& f = Fixture();
    unsigned char out[256];
    for (auto _ : state) {
        RSA_private_encrypt(256, reinterpret_cast<const unsigned char*>(f.Input.data()), out, f.Rsa, RSA_NO_PADDING);
        benchmark::DoNotOptimize(out);
    }
}

} // namespace

BENCHMARK(BM_RSA2048_Private_Corvane)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RSA2048_Private_Corvane_ExponentOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RSA2048_Private_OpenSSL)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
