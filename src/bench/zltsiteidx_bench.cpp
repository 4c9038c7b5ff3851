// The site index's share of block connection: its preparation on a 4,000-transaction block without
// anchors next to CheckBlock of the same block, the one-batch commit of a block with 1,000 site
// anchors of distinct owners, and the metrics exposition.
#include <zltsiteidx.h>

#include <bench/check_block_loop.h>
#include <coins.h>
#include <consensus/merkle.h>
#include <kernel/chainparams.h>
#include <kernel/network_block_rules.h>
#include <sitemetrics.h>
#include <test/util/file_helpers.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

CScript P2wpkh(uint32_t owner)
{
    std::vector<unsigned char> hash(20, 0x5a);
    for (size_t i = 0; i < 4; ++i) hash[i] = static_cast<unsigned char>(owner >> (8 * i));
    return CScript() << OP_0 << hash;
}

COutPoint Funding(uint32_t n)
{
    uint256 funding;
    *funding.begin() = 0x42;
    return {Txid::FromUint256(funding), n};
}

/** A coinbase and `count` payments, each spending its own P2WPKH coin (of owner n) into two outputs; the first `anchors` also carry a zltS output. */
CBlock BlockOf(uint32_t count, uint32_t anchors, CCoinsViewCache& view)
{
    CBlock block;
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript() << 1 << 1);
    coinbase.vout.emplace_back(50 * COIN, P2wpkh(0xffffffff));
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    std::vector<unsigned char> anchor{'z', 'l', 't', 'S', 0x12, 0x20};
    anchor.resize(38, 0x90);
    for (uint32_t i = 0; i < count; ++i) {
        view.InsertCoin(Funding(i), Coin{CTxOut{100'000, P2wpkh(i)}, 1, false}, false);
        CMutableTransaction tx;
        tx.vin.emplace_back(Funding(i));
        tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
        tx.vout.emplace_back(40'000, P2wpkh(i + 1));
        tx.vout.emplace_back(59'000, P2wpkh(i + 2));
        if (i < anchors) tx.vout.emplace_back(0, CScript() << OP_RETURN << anchor);
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    return block;
}

/** An index open in the holder for the length of one benchmark row. */
struct OpenIndex {
    TempDir dir;
    OpenIndex() { OpenZltSiteIndex(dir.path()); }
    ~OpenIndex() { CloseZltSiteIndexForTesting(); }
};

void ZltSiteIndexPrepare4000TxNoAnchors(benchmark::State& state)
{
    const OpenIndex index;
    CCoinsViewCache view{&CoinsViewEmpty::Get()};
    const CBlock block{BlockOf(4000, 0, view)};
    for (auto _ : state) {
        const std::unique_ptr<PreparedBlockUpdates> update{PrepareZltSiteIndexUpdate(block, 1, 0, view)};
        benchmark::DoNotOptimize(update.get());
    }
}

void CheckBlockSame4000Tx(benchmark::State& state)
{
    const Consensus::Params params{CChainParams::RegTest({})->consensus};
    CCoinsViewCache view{&CoinsViewEmpty::Get()};
    const CBlock block{BlockOf(4000, 0, view)};
    bench::CheckBlockEveryRound(state, block, params);
}

void ZltSiteIndexCommit1000Anchors(benchmark::State& state)
{
    const OpenIndex index;
    CCoinsViewCache view{&CoinsViewEmpty::Get()};
    const CBlock block{BlockOf(1000, 1000, view)};
    ZltSiteBlockUpdate update{CollectZltSiteIndexUpdate(block, 1, 0, view)};
    if (update.candidates.size() != 1000) state.SkipWithError("anchors not found");
    // Each round is one block higher, so every anchor replaces its owner's record again.
    for (auto _ : state) {
        ++update.height;
        for (CZltSiteRecord& record : update.candidates) record.height = update.height;
        GetZltSiteDB()->CommitBlock(update);
    }
}

void SiteMetricsRenderPrometheus(benchmark::State& state)
{
    metrics::ObserveResolveSeconds(0.02, metrics::ResolveResult::HIT);
    for (auto _ : state) benchmark::DoNotOptimize(metrics::RenderPrometheus());
}

} // namespace

BENCHMARK(ZltSiteIndexPrepare4000TxNoAnchors)->Unit(benchmark::kMicrosecond);
BENCHMARK(CheckBlockSame4000Tx)->Unit(benchmark::kMicrosecond);
BENCHMARK(ZltSiteIndexCommit1000Anchors)->Unit(benchmark::kMillisecond);
BENCHMARK(SiteMetricsRenderPrometheus)->Unit(benchmark::kMicrosecond);
