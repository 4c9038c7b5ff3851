#include <crypto/aes.h>

#include <benchmark/benchmark.h>

#ifdef ZELTAR_BENCH_OPENSSL
#include <bench/vector_state.h>

#include <openssl/evp.h>
#endif

#include <vector>

namespace {

void Aes256EncryptBlocksBench(benchmark::State& state)
{
    const unsigned char key[32]{7};
    Aes256Schedule schedule;
    Aes256KeySetup(schedule, key);
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)) * 16);
    for (auto _ : state) {
        Aes256EncryptBlocks(schedule, static_cast<size_t>(state.range(0)), data.data(), data.data());
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 16);
}
BENCHMARK(Aes256EncryptBlocksBench)->Arg(1)->Arg(64);

void Aes256DecryptBlocksBench(benchmark::State& state)
{
    const unsigned char key[32]{7};
    Aes256Schedule schedule;
    Aes256KeySetup(schedule, key);
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)) * 16);
    for (auto _ : state) {
        Aes256DecryptBlocks(schedule, static_cast<size_t>(state.range(0)), data.data(), data.data());
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 16);
}
BENCHMARK(Aes256DecryptBlocksBench)->Arg(1)->Arg(64);

void Aes256CbcEncrypt48(benchmark::State& state)
{
    const unsigned char key[32]{7}, iv[16]{9};
    const Aes256CbcEncryptor encryptor{key, iv, true};
    unsigned char in[48]{}, out[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(encryptor.Encrypt(in, sizeof(in), out));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(Aes256CbcEncrypt48);

#ifdef ZELTAR_BENCH_OPENSSL
// OpenSSL (AES-NI) as a yardstick: the wallet's 48-byte key encryption.
void OpenSslAes256CbcEncrypt48(benchmark::State& state)
{
    const unsigned char key[32]{7}, iv[16]{9};
    unsigned char in[48]{}, out[64];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len;
    for (auto _ : state) {
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
        EVP_EncryptUpdate(ctx, out, &len, in, sizeof(in));
        EVP_EncryptFinal_ex(ctx, out + len, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_CIPHER_CTX_free(ctx);
    ClearUpperVectorState();
}
BENCHMARK(OpenSslAes256CbcEncrypt48);
#endif

} // namespace
