/*
 * Times the three ML-KEM-768 operations one at a time. The encapsulation and decapsulation rows
 * build their key pair, and the latter its ciphertext, before the loop, so that only the named
 * operation is timed. Inputs are constant-filled arrays, the same in each run.
 */
#include <crypto/mlkem.h>

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace {

std::array<unsigned char, 32> Filled(unsigned char value)
{
    std::array<unsigned char, 32> a;
    a.fill(value);
    return a;
}

void MlKem768KeyGen(benchmark::State& state)
{
    std::vector<unsigned char> ek;
    MlKemSecretBytes dk;
    auto d{Filled(1)};
    for (auto _ : state) {
        ML_KEM_768.KeyGen(d, Filled(2), ek, dk);
        // A new seed each pass, so that successive passes do not repeat one key; the byte wraps
        // from 255 to 0.
        ++d[0];
        benchmark::DoNotOptimize(dk.data());
    }
}
BENCHMARK(MlKem768KeyGen);

void MlKem768Encaps(benchmark::State& state)
{
    std::vector<unsigned char> ek, c;
    MlKemSecretBytes dk;
    ML_KEM_768.KeyGen(Filled(1), Filled(2), ek, dk);
    auto m{Filled(3)};
    std::array<unsigned char, 32> K;
    for (auto _ : state) {
        ML_KEM_768.Encaps(ek, m, K, c);
        ++m[0];
        benchmark::DoNotOptimize(K.data());
    }
}
BENCHMARK(MlKem768Encaps);

void MlKem768Decaps(benchmark::State& state)
{
    std::vector<unsigned char> ek, c;
    MlKemSecretBytes dk;
    ML_KEM_768.KeyGen(Filled(1), Filled(2), ek, dk);
    std::array<unsigned char, 32> K;
    ML_KEM_768.Encaps(ek, Filled(3), K, c);
    for (auto _ : state) {
        auto secret{ML_KEM_768.Decaps(dk, c)};
        benchmark::DoNotOptimize(secret.data());
    }
}
BENCHMARK(MlKem768Decaps);

} // namespace
