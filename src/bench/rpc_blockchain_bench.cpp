// The header JSON of the blockchain RPCs as the REST headers endpoint's largest request uses it:
// headerToJSON and compact writing for each of 2,000 regtest headers, against the tip of their chain.
#include <chain.h>
#include <kernel/chainparams.h>
#include <rpc/blockchain.h>
#include <univalue.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <string>

namespace {

constexpr int HEADERS{2000};

/** A regtest chain of 2,001 entries (genesis and 2,000 headers) with hashes of their own. */
struct RegtestHeaders {
    std::deque<uint256> hashes;
    std::deque<CBlockIndex> entries;
    uint256 pow_limit{CChainParams::RegTest({})->consensus.powLimit};

    RegtestHeaders()
    {
        CBlockIndex* prev{nullptr};
        for (int height = 0; height <= HEADERS; ++height) {
            uint256& hash{hashes.emplace_back()};
            for (int b = 0; b < 4; ++b) hash.begin()[b] = static_cast<unsigned char>(height >> (8 * b));
            CBlockIndex& entry{entries.emplace_back()};
            entry.phashBlock = &hash;
            entry.pprev = prev;
            entry.nHeight = height;
            entry.nVersion = 0x20000000;
            entry.nTime = 1776990761 + height;
            entry.nBits = 0x207fffff;
            entry.nChainWork = arith_uint256{2 * static_cast<uint64_t>(height + 1)};
            entry.nTx = 1;
            entry.BuildSkip();
            prev = &entry;
        }
    }
};

void HeaderToJSONAndWrite(benchmark::State& state)
{
    static const RegtestHeaders chain;
    const CBlockIndex& tip{chain.entries.back()};
    size_t bytes{0};
    for (auto _ : state) {
        for (int height = 1; height <= HEADERS; ++height) {
            const std::string text{headerToJSON(tip, chain.entries[height], chain.pow_limit).Write()};
            bytes += text.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["per_header"] = benchmark::Counter(HEADERS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(HeaderToJSONAndWrite)->Unit(benchmark::kMillisecond);

} // namespace
