/*
 * Measures the throughput of four hashers over a 1 MiB buffer and the time of one salted SipHash
 * call on a 32-byte value. One template serves the four hashers, so their rows differ only in the
 * type being hashed.
 */
#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha3.h>
#include <crypto/sha512.h>
#include <crypto/siphash.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr size_t kMiB{1 << 20};

template <typename Hasher>
void HashOneMiB(benchmark::State& state)
{
    const std::vector<unsigned char> data(kMiB, 0x5a);
    unsigned char out[Hasher::OUTPUT_SIZE];
    for (auto _ : state) {
        // Built anew in each pass, so nothing carries over from the hasher that was just
        // finalized.
        Hasher hasher;
        if constexpr (std::is_same_v<Hasher, CSHA3_256>) {
            hasher.Write(data).Finalize(out);
        } else {
            hasher.Write(data.data(), data.size()).Finalize(out);
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(HashOneMiB<CSHA512>);
BENCHMARK(HashOneMiB<CSHA3_256>);
BENCHMARK(HashOneMiB<CRIPEMD160>);
BENCHMARK(HashOneMiB<CSHA1>);

void SipHashUint256ExtraSaltedCall(benchmark::State& state)
{
    const uint64_t keyed[4]{0x736f6d6570736575, 0x646f72616e646f6d, 0x6c7967656e657261, 0x7465646279746573};
    unsigned char val[32]{};
    uint32_t n{0};
    for (auto _ : state) {
        // The counter gives successive calls different input; it wraps to 0 after 2^32 calls.
        benchmark::DoNotOptimize(SipHashUint256ExtraSalted(keyed, val, n++));
    }
}
BENCHMARK(SipHashUint256ExtraSaltedCall);

} // namespace
