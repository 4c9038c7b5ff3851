// Compact block rebuilding: InitData and FillBlock of a 4,000-transaction block against pools of
// 5,000 and 50,000 transactions (ten of the block's transactions missing from the pool); and the
// basic block filter: building it over 10,000 scripts, MatchAny of 1,000 scripts, Match of one.
#include <blockencodings.h>
#include <blockfilter.h>

#include <consensus/merkle.h>
#include <primitives/block.h>
#include <script/script.h>
#include <undo.h>
#include <test/util/txmempool.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

using namespace mempool_test;

namespace {

constexpr size_t BLOCK_TXS{4'000};
// Sets the spacing of the missing transactions: one at each multiple of 4,000 / 10 = 400. The loop
// runs from 1 to 3,999, so that is 400 to 3,600, nine transactions; with the coinbase, ten of the
// block stay out of the pool.
constexpr size_t MISSING{10};

struct RebuildBench {
    PoolWithSignals fixture{kernel::MemPoolOptions{}, false};
    // Bound to the pool inside fixture, so fixture must be declared first.
    CTxMemPool& pool{*fixture.pool};
    TxMaker maker;
    CBlock block;
    std::vector<CTransactionRef> missing;
    std::unique_ptr<CBlockHeaderAndShortTxIDs> cmpct;

    explicit RebuildBench(size_t pool_size)
    {
        CMutableTransaction coinbase;
        coinbase.vin.resize(1);
        coinbase.vin[0].scriptSig = CScript{} << 1 << 2;
        coinbase.vout.emplace_back(50, CScript{} << OP_TRUE);
        block.vtx.push_back(MakeTransactionRef(coinbase));
        std::vector<CTransactionRef> to_pool;
        for (size_t i = 1; i < BLOCK_TXS; ++i) {
            block.vtx.push_back(maker.Root(2));
            if (i % (BLOCK_TXS / MISSING) == 0) missing.push_back(block.vtx.back());
            else to_pool.push_back(block.vtx.back());
        }
        while (to_pool.size() < pool_size) to_pool.push_back(maker.Root(2));
        AddAll(pool, to_pool);
        block.nBits = 0x207fffff;
        // Needs the complete transaction list, and must come before the compact form is made from
        // the block.
        block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
        cmpct = std::make_unique<CBlockHeaderAndShortTxIDs>(block, 0x5eed);
    }
};

// Builds each pool size once and shares it between the InitData and FillBlock rows, also when the
// library calls a row again to settle its iteration count. Rows must therefore leave the pool as
// they found it.
RebuildBench& Fixture(size_t pool_size)
{
    static std::map<size_t, std::unique_ptr<RebuildBench>> fixtures;
    auto& slot = fixtures[pool_size];
    if (!slot) slot = std::make_unique<RebuildBench>(pool_size);
    return *slot;
}

void CompactBlockInitData(benchmark::State& state)
{
    RebuildBench& f = Fixture(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        PartiallyDownloadedBlock partial{&f.pool};
        if (partial.InitData(*f.cmpct, {}) != ReadStatus::OK) state.SkipWithError("InitData failed");
        benchmark::DoNotOptimize(partial.txn_available.data());
    }
}
BENCHMARK(CompactBlockInitData)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void CompactBlockFillBlock(benchmark::State& state)
{
    RebuildBench& f = Fixture(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Each pass needs a freshly initialised partial block, so InitData runs with the clock
        // stopped. The clock is running again when rebuilt and partial are destroyed, so their
        // teardown counts.
        state.PauseTiming();
        PartiallyDownloadedBlock partial{&f.pool};
        if (partial.InitData(*f.cmpct, {}) != ReadStatus::OK) state.SkipWithError("InitData failed");
        CBlock rebuilt;
        state.ResumeTiming();
        // The missing transactions were collected in block order, the order in which the gaps are
        // filled. The witness root check is off because the coinbase carries no witness
        // commitment.
        if (partial.FillBlock(rebuilt, f.missing, /*check_witness_root=*/false) != ReadStatus::OK) state.SkipWithError("FillBlock failed");
        benchmark::DoNotOptimize(rebuilt.vtx.data());
    }
}
BENCHMARK(CompactBlockFillBlock)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// Writes i into the first four program bytes, lowest byte first, so different numbers give
// different scripts: 1,000,000 (0x0f4240) starts 40 42 0f 00.
CScript P2wpkh(uint32_t i)
{
    std::vector<unsigned char> program(20, 0x5a);
    for (int b = 0; b < 4; ++b) program[b] = static_cast<unsigned char>(i >> (8 * b));
    return CScript{} << OP_0 << program;
}

/** A block paying 5,000 scripts and spending 5,000 others: 10,000 filter elements. */
struct FilterBench {
    CBlock block;
    CBlockUndo undo;
    std::unique_ptr<BlockFilter> filter;

    FilterBench()
    {
        CMutableTransaction coinbase;
        coinbase.vin.resize(1);
        for (uint32_t i = 0; i < 5'000; ++i) coinbase.vout.emplace_back(1, P2wpkh(i));
        CMutableTransaction spend;
        spend.vin.resize(5'000);
        block.vtx = {MakeTransactionRef(coinbase), MakeTransactionRef(spend)};
        // One undo entry for two transactions: a coinbase spends no coins and has none.
        undo.vtxundo.resize(1);
        // The offset of 1,000,000 keeps the spent scripts apart from the paid ones, 0 to 4,999, so
        // no element is a duplicate and the filter holds the full 10,000.
        for (uint32_t i = 0; i < 5'000; ++i) undo.vtxundo[0].vprevout.emplace_back(CTxOut(1, P2wpkh(1'000'000 + i)), 1, false);
        filter = std::make_unique<BlockFilter>(BlockFilterType::BASIC, block, undo);
    }
};

// Built on the first call and kept until exit, so references into its filter stay valid in the
// rows below.
FilterBench& Filters()
{
    static FilterBench fixture;
    return fixture;
}

GCSFilter::Element ElementOf(const CScript& script) { return {script.begin(), script.end()}; }

void BasicFilterBuild(benchmark::State& state)
{
    FilterBench& f = Filters();
    for (auto _ : state) {
        BlockFilter filter{BlockFilterType::BASIC, f.block, f.undo};
        benchmark::DoNotOptimize(filter.GetEncodedFilter().data());
    }
    state.counters["elements"] = Filters().filter->GetFilter().GetN();
}
BENCHMARK(BasicFilterBuild)->Unit(benchmark::kMillisecond);

void BasicFilterMatchAny(benchmark::State& state)
{
    const GCSFilter& filter = Filters().filter->GetFilter();
    GCSFilter::ElementSet queries;
    // Numbers from 2,000,000 up lie outside both script ranges of the block. Barring a rare false
    // positive, no match ends the search early, so the row shows the full cost.
    for (uint32_t i = 0; i < 1'000; ++i) queries.insert(ElementOf(P2wpkh(2'000'000 + i))); // none in the block
    for (auto _ : state) benchmark::DoNotOptimize(filter.MatchAny(queries));
}
BENCHMARK(BasicFilterMatchAny)->Unit(benchmark::kMillisecond);

void BasicFilterMatch(benchmark::State& state)
{
    const GCSFilter& filter = Filters().filter->GetFilter();
    // Also absent from the block, so this row times a miss.
    const GCSFilter::Element query = ElementOf(P2wpkh(2'000'000));
    for (auto _ : state) benchmark::DoNotOptimize(filter.Match(query));
}
BENCHMARK(BasicFilterMatch)->Unit(benchmark::kMicrosecond);

} // namespace
