// Block-tree navigation on a 1,000,000-block skip list (ancestor lookups, common ancestors,
// locators) and the next-work computation at and between retarget boundaries.
#include <chain.h>
#include <pow.h>
#include <primitives/block.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

/** One main chain of 1,000,001 blocks and side branches of 100 blocks forking at spread heights. */
struct BenchTree {
    std::vector<CBlockIndex> blocks;
    std::vector<uint256> hashes;
    CBlockIndex* tip{nullptr};
    std::vector<CBlockIndex*> side_tips;

    BenchTree()
    {
        constexpr int main_blocks = 1'000'001;
        constexpr int forks = 64;
        constexpr int branch = 100;
        // Blocks point at each other and at their hashes inside these vectors, so neither may
        // reallocate. The full 1,006,401 elements are reserved up front.
        blocks.reserve(main_blocks + forks * branch);
        hashes.reserve(main_blocks + forks * branch);
        tip = Extend(nullptr, main_blocks);
        std::mt19937 rng{7};
        // The fixed seed gives the same fork heights on every run.
        for (int i = 0; i < forks; i++) side_tips.push_back(Extend(tip->GetAncestor(rng() % main_blocks), branch));
    }

    // Appends count blocks after prev and returns the last one. A null prev starts a chain at
    // height 0, so the main tip is at height 1,000,000.
    CBlockIndex* Extend(CBlockIndex* prev, int count)
    {
        for (int i = 0; i < count; i++) {
            uint256& hash = hashes.emplace_back();
            // Read after the append, so serials start at 1 and no hash is zero. Serial 258 is
            // stored as bytes 2, 1, 0 and so on.
            const uint64_t serial = hashes.size();
            for (int b = 0; b < 8; b++) hash.begin()[b] = static_cast<unsigned char>(serial >> (8 * b));
            CBlockIndex& block = blocks.emplace_back();
            block.phashBlock = &hash;
            block.pprev = prev;
            block.nHeight = prev ? prev->nHeight + 1 : 0;
            block.nTime = prev ? prev->nTime + 600 : 1'700'000'000;
            block.nBits = 0x1d00ffff;
            // Needs pprev and nHeight set, and the ancestors' skip pointers already built.
            block.BuildSkip();
            prev = &block;
        }
        return prev;
    }
};

const BenchTree& Tree()
{
    // Built on the first call and shared by the benchmarks, which call this before their timed
    // loops.
    static const BenchTree tree;
    return tree;
}

void GetAncestorRandom(benchmark::State& state)
{
    const BenchTree& tree = Tree();
    std::mt19937 rng{1};
    // Drawn beforehand so that random numbers and start lookups are not timed. Each height is at
    // most its start's height, so an ancestor exists.
    std::vector<std::pair<const CBlockIndex*, int>> queries;
    for (int i = 0; i < 4096; i++) {
        const CBlockIndex* start = tree.tip->GetAncestor(rng() % (tree.tip->nHeight + 1));
        queries.emplace_back(start, static_cast<int>(rng() % (start->nHeight + 1)));
    }
    size_t next = 0;
    for (auto _ : state) {
        const auto& [start, height] = queries[next++ % queries.size()];
        benchmark::DoNotOptimize(start->GetAncestor(height));
    }
}
BENCHMARK(GetAncestorRandom);

void GetAncestorFromTipToGenesis(benchmark::State& state)
{
    const CBlockIndex* tip = Tree().tip;
    for (auto _ : state) benchmark::DoNotOptimize(tip->GetAncestor(0));
}
BENCHMARK(GetAncestorFromTipToGenesis);

void FindCommonAncestorOfSideBranches(benchmark::State& state)
{
    const BenchTree& tree = Tree();
    size_t next = 0;
    for (auto _ : state) {
        const CBlockIndex* side = tree.side_tips[next++ % tree.side_tips.size()];
        // A const tree still holds a pointer to non-const; the cast gives both arguments the same
        // type.
        benchmark::DoNotOptimize(FindCommonAncestor(static_cast<const CBlockIndex*>(tree.tip), side));
    }
}
BENCHMARK(FindCommonAncestorOfSideBranches);

void LocatorAtOneMillion(benchmark::State& state)
{
    const CBlockIndex* tip = Tree().tip;
    for (auto _ : state) benchmark::DoNotOptimize(LocatorHashes(tip));
}
BENCHMARK(LocatorAtOneMillion);

Consensus::Params MainParams()
{
    Consensus::Params params;
    params.powLimit = *uint256::FromHex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
    // With the timespan below, the retarget interval is 1,209,600 / 600 = 2016 blocks.
    params.powTargetSpacing = 600;
    params.powTargetTimespan = 1'209'600;
    return params;
}

void NextWorkRequiredAtBoundary(benchmark::State& state)
{
    const Consensus::Params params = MainParams();
    // Height 999,935, so the next block is 999,936 = 2016 * 496 and the retarget is computed.
    const CBlockIndex* last = Tree().tip->GetAncestor(2016 * 496 - 1);
    CBlockHeader header;
    header.nTime = last->nTime + 600;
    for (auto _ : state) benchmark::DoNotOptimize(NextWorkRequired(last, header, params));
}
BENCHMARK(NextWorkRequiredAtBoundary);

void NextWorkRequiredBetweenBoundaries(benchmark::State& state)
{
    const Consensus::Params params = MainParams();
    // The next height, 1,000,001, is 65 past a boundary, so no retarget falls due.
    const CBlockIndex* last = Tree().tip;
    CBlockHeader header;
    header.nTime = last->nTime + 600;
    for (auto _ : state) benchmark::DoNotOptimize(NextWorkRequired(last, header, params));
}
BENCHMARK(NextWorkRequiredBetweenBoundaries);

/** Worst case of the minimum-difficulty walk: a whole window of exception blocks to step over. */
void NextWorkRequiredMinDifficultyWalk(benchmark::State& state)
{
    Consensus::Params params = MainParams();
    params.allowMinDifficultyBlocks = true;
    // Heights 2016 to 4030: the next block, 4031, is one short of a boundary, so the walk can run
    // back through the whole window.
    std::vector<CBlockIndex> window(2015);
    for (size_t i = 0; i < window.size(); i++) {
        window[i].nHeight = static_cast<int>(2016 + i);
        window[i].pprev = i == 0 ? nullptr : &window[i - 1];
        window[i].nTime = static_cast<uint32_t>(1'800'000'000 + 600 * i);
        // Only the first block has bits other than the limit's, so the walk stops there after 2014
        // steps.
        window[i].nBits = i == 0 ? 0x1d00ffff : 0x207fffff;
    }
    CBlockHeader header;
    // Within twice the 600-second spacing, so the new block does not itself qualify for minimum
    // difficulty.
    header.nTime = window.back().nTime + 60;
    for (auto _ : state) benchmark::DoNotOptimize(NextWorkRequired(&window.back(), header, params));
}
BENCHMARK(NextWorkRequiredMinDifficultyWalk);

void CheckProofOfWorkOneHeader(benchmark::State& state)
{
    const Consensus::Params params = MainParams();
    uint256 hash;
    // Byte 0 is least significant, so this value lies below the target, whose top bytes are 26 and
    // 27, and the check passes.
    hash.begin()[20] = 0x42;
    for (auto _ : state) benchmark::DoNotOptimize(CheckProofOfWork(hash, 0x1d00ffff, params));
}
BENCHMARK(CheckProofOfWorkOneHeader);

} // namespace
