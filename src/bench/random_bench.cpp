/*
 * Measures the random generators and the salted hashing of outpoints, from bulk output down to
 * single draws. Rows are meant to be read in pairs: the 1,024-byte fill beside the bare ChaCha20
 * keystream of the same length, and the outpoint hasher beside a general SipHasher fed the same 36
 * bytes. Generators and hashers are set up before each timed loop, except the SipHasher, which is
 * built anew per hash. Results go through DoNotOptimize so the compiler cannot drop the work.
 */
#include <random.h>

#include <crypto/chacha20.h>
#include <crypto/siphash.h>
#include <primitives/transaction.h>
#include <util/transaction_hasher.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

void FastRandomFillBytes1024(benchmark::State& state)
{
    FastRandomContext rng{true};
    std::array<std::byte, 1024> out;
    for (auto _ : state) {
        rng.FillBytes(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(FastRandomFillBytes1024);

void ChaCha20Keystream1024(benchmark::State& state)
{
    const std::array<std::byte, 32> key{};
    ChaCha20 cipher{key};
    std::array<std::byte, 1024> out;
    for (auto _ : state) {
        // The cipher carries on along its keystream, so key setup is not part of the measured
        // time.
        cipher.Keystream(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(ChaCha20Keystream1024);

void FastRandomNext64(benchmark::State& state)
{
    FastRandomContext rng{true};
    for (auto _ : state) benchmark::DoNotOptimize(rng.Next64());
}
BENCHMARK(FastRandomNext64);

void FastRandomBits(benchmark::State& state)
{
    FastRandomContext rng{true};
    const int bits{static_cast<int>(state.range(0))};
    for (auto _ : state) benchmark::DoNotOptimize(rng.Bits(bits));
}
// One row per width from 1 to 8 bits.
BENCHMARK(FastRandomBits)->DenseRange(1, 8);

void FastRandomBelow(benchmark::State& state)
{
    FastRandomContext rng{true};
    const uint64_t range{static_cast<uint64_t>(state.range(0))};
    for (auto _ : state) benchmark::DoNotOptimize(rng.Below(range));
}
// 6 and 1025 reject a quarter and about half of the draws; 1000000 is a typical bound.
BENCHMARK(FastRandomBelow)->Arg(6)->Arg(8)->Arg(1025)->Arg(1000000);

void FillRandomBytesQuick32(benchmark::State& state)
{
    std::array<unsigned char, 32> out;
    FillRandomBytes(out); // the start-up seeding happens here, outside the timing
    for (auto _ : state) {
        FillRandomBytes(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(FillRandomBytesQuick32);

void FillStrongRandomBytes32(benchmark::State& state)
{
    std::array<unsigned char, 32> out;
    // A first call outside the loop keeps any one-time setup out of the timing.
    FillStrongRandomBytes(out);
    for (auto _ : state) {
        FillStrongRandomBytes(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(FillStrongRandomBytes32);

COutPoint SampleOutpoint()
{
    uint256 id;
    // The largest value is 31 × 7 = 217, so nothing wraps and all 32 bytes differ.
    for (unsigned i{0}; i < 32; ++i) id.data()[i] = static_cast<unsigned char>(i * 7);
    return COutPoint{Txid::FromUint256(id), 3};
}

void SaltedOutpointHasherCall(benchmark::State& state)
{
    const SaltedOutpointHasher hasher{true};
    COutPoint outpoint{SampleOutpoint()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(hasher(outpoint));
        // Changes the input on every pass, so the hash cannot be computed once and reused.
        ++outpoint.n;
    }
}
BENCHMARK(SaltedOutpointHasherCall);

void SipHasherOver36Bytes(benchmark::State& state)
{
    COutPoint outpoint{SampleOutpoint()};
    for (auto _ : state) {
        // Spells out the index in little-endian order: 3 becomes 03 00 00 00. Together with the
        // 32-byte hash this makes the 36 bytes.
        unsigned char index[4]{static_cast<unsigned char>(outpoint.n), static_cast<unsigned char>(outpoint.n >> 8),
                               static_cast<unsigned char>(outpoint.n >> 16), static_cast<unsigned char>(outpoint.n >> 24)};
        benchmark::DoNotOptimize(SipHasher(0x8e819f2607a18de6, 0xf4020d2e3983b0eb)
                                     .Write(std::span<const unsigned char>{outpoint.hash.begin(), 32})
                                     .Write(index)
                                     .Finalize());
        ++outpoint.n;
    }
}
BENCHMARK(SipHasherOver36Bytes);

} // namespace
