#include <common/bloom.h>

#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

uint256 KeyOf(uint64_t n, uint8_t tag)
{
    uint256 key;
    for (int i = 0; i < 8; i++) key.begin()[i] = static_cast<unsigned char>(n >> (8 * i));
    key.begin()[31] = tag;
    return key;
}

/** The recent-rejection filter's size: 120,000 elements at one in a million. */
RollingBloomFilter RejectionFilter() { return RollingBloomFilter{120'000, 0.000001}; }

void RollingBloomInsert(benchmark::State& state)
{
    RollingBloomFilter filter{RejectionFilter()};
    uint64_t n{0};
    // Includes the generation wipes that every 60,000th insert does.
    for (auto _ : state) filter.Insert(KeyOf(n++, 0));
}
BENCHMARK(RollingBloomInsert)->Unit(benchmark::kNanosecond);

void RollingBloomContains(benchmark::State& state)
{
    RollingBloomFilter filter{RejectionFilter()};
    for (uint64_t n = 0; n < 120'000; n++) filter.Insert(KeyOf(n, 0));
    const bool present{state.range(0) == 1};
    uint64_t n{0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.Contains(KeyOf(n, present ? 0 : 1)));
        n = (n + 1) % 120'000;
    }
}
BENCHMARK(RollingBloomContains)->ArgName("present")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

/** The insert that starts a new generation and erases the oldest one's cells, timed alone. */
void RollingBloomGenerationWipe(benchmark::State& state)
{
    RollingBloomFilter filter{RejectionFilter()};
    const int per_generation{filter.EntriesPerGeneration()};
    uint64_t n{0};
    // Three full generations first, so every timed insert erases a full one.
    for (int i = 0; i < 3 * per_generation; i++) filter.Insert(KeyOf(n++, 0));
    for (auto _ : state) {
        const auto start{std::chrono::steady_clock::now()};
        filter.Insert(KeyOf(n++, 0));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        for (int i = 1; i < per_generation; i++) filter.Insert(KeyOf(n++, 0));
    }
}
BENCHMARK(RollingBloomGenerationWipe)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(50);

CTransaction TwoInTwoOut(uint8_t tag)
{
    CMutableTransaction mtx;
    for (uint32_t i = 0; i < 2; i++) {
        // A signature and a compressed key, as a key-hash spend pushes them.
        CScript script_sig;
        script_sig << std::vector<unsigned char>(72, static_cast<unsigned char>(0x30 + i)) << std::vector<unsigned char>(33, 0x02);
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(KeyOf(i, tag)), i}, script_sig);
    }
    for (uint8_t i = 0; i < 2; i++) {
        mtx.vout.emplace_back(1000, CScript{} << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, static_cast<unsigned char>(tag + i))
                                                << OP_EQUALVERIFY << OP_CHECKSIG);
    }
    return CTransaction{mtx};
}

/** The largest filter a peer may load, holding 1,000 keys, against a transaction it does or does not watch. */
void PeerBloomMatchAndUpdate(benchmark::State& state)
{
    PeerBloomFilter filter;
    filter.vData.assign(PeerBloomFilter::MAX_DATA_BYTES, 0);
    filter.nHashFuncs = PeerBloomFilter::MAX_HASH_FUNCS;
    filter.nTweak = 0x5eed;
    filter.nFlags = PeerBloomFilter::UPDATE_ALL;
    for (uint64_t n = 0; n < 1'000; n++) filter.insert(KeyOf(n, 9));
    const bool watched{state.range(0) == 1};
    const CTransaction tx{TwoInTwoOut(0x40)};
    // Watching the second output's key hash: both outputs are walked and one outpoint added.
    if (watched) filter.insert(std::vector<unsigned char>(20, 0x41));
    for (auto _ : state) {
        if (filter.MatchAndUpdate(tx) != watched) state.SkipWithError("unexpected match result");
    }
}
BENCHMARK(PeerBloomMatchAndUpdate)->ArgName("watched")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
