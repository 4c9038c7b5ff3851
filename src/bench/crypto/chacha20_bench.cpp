#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/poly1305.h>

#include <benchmark/benchmark.h>

#ifdef ZELTAR_BENCH_OPENSSL
#include <bench/vector_state.h>

#include <openssl/evp.h>
#endif

#include <array>
#include <cstddef>
#include <vector>

namespace {

const std::array<std::byte, 32> kKey{std::byte{0x11}};

/** The node picks its block routines at start; the rows use the same and name them. */
void SelectAsTheNodeDoes(benchmark::State& state)
{
    state.SetLabel(ChaCha20SelectImplementation(3) + ";poly1305:" + Poly1305SelectImplementation(true));
}

void ChaCha20Keystream(benchmark::State& state)
{
    SelectAsTheNodeDoes(state);
    std::vector<std::byte> out(static_cast<size_t>(state.range(0)));
    ChaCha20 stream{kKey};
    for (auto _ : state) {
        stream.Keystream(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(ChaCha20Keystream)->Arg(1024)->Arg(64 * 1024);

void Poly1305Tag(benchmark::State& state)
{
    SelectAsTheNodeDoes(state);
    const std::vector<std::byte> message(static_cast<size_t>(state.range(0)), std::byte{0x5a});
    std::array<std::byte, 16> tag;
    for (auto _ : state) {
        Poly1305{kKey}.Update(message).Finalize(tag);
        benchmark::DoNotOptimize(tag.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Poly1305Tag)->Arg(1024)->Arg(64 * 1024);

void AEADChaCha20Poly1305Encrypt(benchmark::State& state)
{
    SelectAsTheNodeDoes(state);
    const size_t size{static_cast<size_t>(state.range(0))};
    const std::vector<std::byte> plain(size, std::byte{0x5a});
    std::vector<std::byte> cipher(size + AEADChaCha20Poly1305::EXPANSION);
    AEADChaCha20Poly1305 aead{kKey};
    uint64_t counter{0};
    for (auto _ : state) {
        aead.Encrypt(plain, {}, {}, {0, ++counter}, cipher);
        benchmark::DoNotOptimize(cipher.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(AEADChaCha20Poly1305Encrypt)->Arg(1024)->Arg(64 * 1024);

#ifdef ZELTAR_BENCH_OPENSSL
// OpenSSL as a yardstick for the same work.
void OpenSslChaCha20(benchmark::State& state)
{
    const int size{static_cast<int>(state.range(0))};
    std::vector<unsigned char> in(static_cast<size_t>(size)), out(static_cast<size_t>(size));
    const unsigned char iv[16]{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()), iv);
    int len;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), size);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    ClearUpperVectorState();
}
BENCHMARK(OpenSslChaCha20)->Arg(1024)->Arg(64 * 1024);

void OpenSslChaCha20Poly1305Encrypt(benchmark::State& state)
{
    const int size{static_cast<int>(state.range(0))};
    std::vector<unsigned char> in(static_cast<size_t>(size)), out(static_cast<size_t>(size) + 16);
    const unsigned char nonce[12]{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len;
    for (auto _ : state) {
        EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()), nonce);
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), size);
        EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + size);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    ClearUpperVectorState();
}
BENCHMARK(OpenSslChaCha20Poly1305Encrypt)->Arg(1024)->Arg(64 * 1024);

// Our own rows once more after OpenSSL's: they must read as before.
BENCHMARK(ChaCha20Keystream)->Name("ChaCha20KeystreamAfterOpenSsl")->Arg(1024);
BENCHMARK(AEADChaCha20Poly1305Encrypt)->Name("AEADChaCha20Poly1305EncryptAfterOpenSsl")->Arg(1024);
#endif

} // namespace
