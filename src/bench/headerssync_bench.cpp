// The low-work header sync on full 2,000-header messages: the first pass and the second pass
// timed apart, per message; items are headers. The caller's own hashing is not in the loop.
#include <chain.h>
#include <headerssync.h>
#include <kernel/chainparams.h>
#include <primitives/block.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace {

constexpr size_t MESSAGE{2000};
constexpr size_t MESSAGES{50};

struct BenchChain {
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    uint256 start_hash;
    CBlockIndex start;
    std::vector<CBlockHeader> headers;
    arith_uint256 total_work;

    BenchChain()
    {
        const CBlockHeader genesis{params->genesis};
        start_hash = genesis.GetHash();
        start.phashBlock = &start_hash;
        start.nVersion = genesis.nVersion;
        start.hashMerkleRoot = genesis.hashMerkleRoot;
        start.nTime = genesis.nTime;
        start.nBits = genesis.nBits;
        start.nNonce = genesis.nNonce;
        start.nChainWork = GetBlockProof(start);
        total_work = start.nChainWork;
        uint256 prev{start_hash};
        headers.resize(MESSAGE * MESSAGES);
        for (size_t i{0}; i < headers.size(); ++i) {
            CBlockHeader& header{headers[i]};
            header.nVersion = 4;
            header.hashPrevBlock = prev;
            header.nTime = genesis.nTime + 1 + static_cast<uint32_t>(i);
            header.nBits = genesis.nBits;
            header.nNonce = static_cast<uint32_t>(i);
            prev = header.GetHash();
            total_work += GetBlockProof(header.nBits);
        }
    }

    std::span<const CBlockHeader> Message(size_t i) const { return std::span<const CBlockHeader>{headers}.subspan(i * MESSAGE, MESSAGE); }

    std::unique_ptr<HeadersSyncState> Make(const arith_uint256& minimum_work) const
    {
        return std::make_unique<HeadersSyncState>(1, params->consensus, params->headersSyncParams, &start, minimum_work);
    }
};

const BenchChain& Chain()
{
    static const BenchChain chain;
    return chain;
}

void HeadersSyncPresyncMessage(benchmark::State& state)
{
    const BenchChain& chain{Chain()};
    std::unique_ptr<HeadersSyncState> sync;
    size_t next{MESSAGES};
    for (auto _ : state) {
        if (next == MESSAGES) {
            state.PauseTiming();
            sync = chain.Make(chain.total_work * 2); // never reached: the first pass only
            next = 0;
            state.ResumeTiming();
        }
        auto result{sync->ProcessNextHeaders(chain.Message(next++), true)};
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * MESSAGE));
}
BENCHMARK(HeadersSyncPresyncMessage)->Unit(benchmark::kMillisecond);

void HeadersSyncRedownloadMessage(benchmark::State& state)
{
    const BenchChain& chain{Chain()};
    std::unique_ptr<HeadersSyncState> sync;
    // The last message reaches the minimum and releases the whole buffer: not a steady-state message.
    size_t next{MESSAGES - 1};
    for (auto _ : state) {
        if (next == MESSAGES - 1) {
            state.PauseTiming();
            sync = chain.Make(chain.total_work);
            for (size_t i{0}; i < MESSAGES; ++i) sync->ProcessNextHeaders(chain.Message(i), true);
            next = 0;
            state.ResumeTiming();
        }
        auto result{sync->ProcessNextHeaders(chain.Message(next++), true)};
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * MESSAGE));
}
BENCHMARK(HeadersSyncRedownloadMessage)->Unit(benchmark::kMillisecond);

} // namespace
