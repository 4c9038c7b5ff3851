// The envelope beside its dominant public-key work (one ECDH, one ML-KEM-768 encapsulation or
// decapsulation) measured in the same run, so the envelope's own overhead shows as the ratio.
#include <bench/signing_context.h>
#include <crypto/mlkem.h>
#include <key.h>
#include <zlte.h>

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace {

// Measures sealing and opening a 1 KiB plaintext in both envelope versions, with rows for the bare
// key operations on the same keys. All rows read one constant fixture, built on the first call of
// F() before a timed loop starts. The decrypt rows open envelopes sealed by the constructor, so
// they depend on its order: signing context, keys, then envelopes.
struct Fixture {
    CKey key;
    std::vector<unsigned char> ek;
    MlKemSecretBytes dk;
    zlte::HybridPubKey hybrid;
    std::vector<unsigned char> plain = std::vector<unsigned char>(1024, 0x61);
    std::vector<unsigned char> v1;
    std::vector<unsigned char> v2;

    Fixture()
    {
        EnsureSigningContext();
        key.MakeNewKey(true);
        std::array<unsigned char, 32> d{}, z{};
        // Fixed seeds give the same ML-KEM key pair in every run, while the EC key above is new
        // each time.
        d.fill(1);
        z.fill(2);
        ML_KEM_768.KeyGen(d, z, ek, dk);
        hybrid = zlte::HybridPubKey{key.GetPubKey(), ek};
        v1 = *zlte::EncryptV1(plain, {key.GetPubKey()});
        v2 = *zlte::EncryptV2(plain, {hybrid});
    }
};

const Fixture& F()
{
    static const Fixture fixture;
    return fixture;
}

void ZlteEncryptV1_1KiB(benchmark::State& state)
{
    const Fixture& f{F()};
    const std::vector<CPubKey> recipients{f.key.GetPubKey()};
    for (auto _ : state) benchmark::DoNotOptimize(zlte::EncryptV1(f.plain, recipients));
}

void ZlteDecryptV1_1KiB(benchmark::State& state)
{
    const Fixture& f{F()};
    // A V1 envelope is sealed to an EC key alone, so the ML-KEM secret is left empty.
    for (auto _ : state) benchmark::DoNotOptimize(zlte::Decrypt(f.v1, f.key, {}));
}

void ZlteEncryptV2_1KiB(benchmark::State& state)
{
    const Fixture& f{F()};
    const std::vector<zlte::HybridPubKey> recipients{f.hybrid};
    for (auto _ : state) benchmark::DoNotOptimize(zlte::EncryptV2(f.plain, recipients));
}

void ZlteDecryptV2_1KiB(benchmark::State& state)
{
    const Fixture& f{F()};
    for (auto _ : state) benchmark::DoNotOptimize(zlte::Decrypt(f.v2, f.key, f.dk));
}

void ZlteBareEcdh(benchmark::State& state)
{
    const Fixture& f{F()};
    const CPubKey pub{f.key.GetPubKey()};
    std::array<unsigned char, 32> out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zlte::Ecdh(f.key, pub, out));
        // Keeps the bytes written to out alive as well as the return value, so the work cannot be
        // dropped.
        benchmark::DoNotOptimize(out);
    }
}

void ZlteBareMlKemEncaps(benchmark::State& state)
{
    const Fixture& f{F()};
    // The message m stays all zero, so every round encapsulates the same input and no random
    // generation is timed.
    std::array<unsigned char, 32> m{}, k;
    std::vector<unsigned char> c;
    for (auto _ : state) {
        ML_KEM_768.Encaps(f.ek, m, k, c);
        benchmark::DoNotOptimize(k);
    }
}

void ZlteBareMlKemDecaps(benchmark::State& state)
{
    const Fixture& f{F()};
    // Views the ML-KEM-768 ciphertext, 1,088 bytes long, inside the V2 envelope: it skips 6 + 32 =
    // 38 bytes and covers bytes 38 to 1125. A change of the envelope's layout must be followed
    // here. The span owns nothing and relies on the static fixture.
    const std::span<const unsigned char> ct{f.v2.data() + 6 + 32, 1088};
    for (auto _ : state) benchmark::DoNotOptimize(ML_KEM_768.Decaps(f.dk, ct));
}

} // namespace

BENCHMARK(ZlteEncryptV1_1KiB);
BENCHMARK(ZlteDecryptV1_1KiB);
BENCHMARK(ZlteEncryptV2_1KiB);
BENCHMARK(ZlteDecryptV2_1KiB);
BENCHMARK(ZlteBareEcdh);
BENCHMARK(ZlteBareMlKemEncaps);
BENCHMARK(ZlteBareMlKemDecaps);
