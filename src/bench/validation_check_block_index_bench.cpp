// One block-index consistency check (interval 1, so every call walks the tree) over 100,000 index
// entries: a best-header chain of 99,000 whose top ten are headers only, and 1,000 side-branch
// entries in 100 branches of ten, half of them stale received blocks, half failed headers.
#include <validation.h>

#include <chain.h>
#include <test/util/block_index_builder.h>
#include <test/util/test_chain.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace {

constexpr int BEST_CHAIN_ENTRIES{99'000};
constexpr int HEADERS_AHEAD{10};
constexpr int SIDE_BRANCHES{100};
constexpr int SIDE_BRANCH_LENGTH{10};

void CheckBlockIndexOverHundredThousandEntries(benchmark::State& state)
{
    TestChain chain;
    BlockIndexBuilder build{chain};
    std::vector<CBlockIndex*> best{chain.Genesis()};
    for (int height = 1; height < BEST_CHAIN_ENTRIES; ++height) {
        best.push_back(build.AddHeader(best.back()));
        if (height < BEST_CHAIN_ENTRIES - HEADERS_AHEAD) build.Receive(*best.back());
    }
    build.Connect(*best[BEST_CHAIN_ENTRIES - HEADERS_AHEAD - 1]);
    for (int branch = 0; branch < SIDE_BRANCHES; ++branch) {
        CBlockIndex* fork{best[100 + branch * 900]};
        if (branch % 2 == 0) {
            build.AddReceived(fork, SIDE_BRANCH_LENGTH);
            continue;
        }
        CBlockIndex* block{fork};
        for (int i = 0; i < SIDE_BRANCH_LENGTH; ++i) {
            block = build.AddHeader(block);
            std::lock_guard lock{cs_main};
            block->nStatus |= BLOCK_FAILED_VALID;
        }
    }
    const ChainstateManager& chainman{chain.chainman()};
    {
        std::lock_guard lock{cs_main};
        if (chainman.m_blockman.m_block_index.size() != BEST_CHAIN_ENTRIES + SIDE_BRANCHES * SIDE_BRANCH_LENGTH) {
            state.SkipWithError("index not of the intended size");
            return;
        }
    }
    for (auto _ : state) chainman.CheckBlockIndex();
    state.counters["entries"] = BEST_CHAIN_ENTRIES + SIDE_BRANCHES * SIDE_BRANCH_LENGTH;
}

BENCHMARK(CheckBlockIndexOverHundredThousandEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
