// The coin statistics index's work per block: appending a block of 4,000 one-in-two-out spends
// (4,000 spent coins, 8,000 created outputs, the shape of the ConnectBlock benchmark's block) with
// its undo data, by number of product workers (0, 3), and one FindStats lookup. The database is a
// real LevelDB in a temporary directory.
#include <index/coinstatsindex.h>

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <init/node_options.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <primitives/block.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_node_context.h>
#include <test/util/test_chain.h>
#include <undo.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int SPENDS{4'000};

/** A node context over a test chain whose arguments put the data directory in a temporary one. */
struct IndexBench {
    TestChain chain;
    TempDir dir;
    ArgsManager args;
    LentNodeContext lent;
    std::unique_ptr<CoinStatsIndex> index;
    CBlock block;
    CBlockUndo undo;

    explicit IndexBench(int product_workers = 0)
    {
        SelectChainParams(ChainType::REGTEST);
        RegisterNodeOptions(args, /*can_listen_ipc=*/false, /*total_memory=*/size_t{4} << 30);
        const std::string datadir{"-datadir=" + fs::PathToUtf8String(dir.path())};
        const char* argv[]{"zeltard", "-regtest", datadir.c_str()};
        std::string error;
        if (!args.ParseCommandLine(3, argv, error)) throw std::runtime_error{error};
        args.SelectNetworkSection("regtest");
        lent.Chainman(chain.chainman());
        lent.node.args = &args;
        index = std::make_unique<CoinStatsIndex>(interfaces::MakeChain(lent.node), size_t{8} << 20, /*f_memory=*/false, /*f_wipe=*/false,
                                                 product_workers);

        std::mt19937 rng{7};
        const auto script{[&] {
            std::vector<unsigned char> hash(20);
            for (unsigned char& b : hash) b = static_cast<unsigned char>(rng());
            return CScript() << OP_0 << hash;
        }};
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back(COutPoint{}, CScript() << 1 << OP_0);
        coinbase.vout.emplace_back(50 * COIN, script());
        block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
        for (int i = 0; i < SPENDS; ++i) {
            CMutableTransaction tx;
            uint256 prev;
            for (unsigned char& b : prev) b = static_cast<unsigned char>(rng());
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
            tx.vout.emplace_back(20'000, script());
            tx.vout.emplace_back(20'000, script());
            block.vtx.push_back(MakeTransactionRef(std::move(tx)));
            undo.vtxundo.emplace_back().vprevout.emplace_back(CTxOut{50'000, script()}, 0, false);
        }
    }
};

void CoinStatsIndexAppendBlockOfFourThousandSpends(benchmark::State& state)
{
    IndexBench bench{static_cast<int>(state.range(0))};
    // Each append names the previous one's hash as its parent, all at height 1.
    uint256 hash, prev;
    uint64_t counter{0};
    for (auto _ : state) {
        prev = hash;
        hash = uint256{};
        ++counter;
        std::memcpy(hash.data(), &counter, sizeof(counter));
        interfaces::BlockInfo info{hash};
        info.prev_hash = &prev;
        info.height = 1;
        info.data = &bench.block;
        info.undo_data = &bench.undo;
        if (!bench.index->CustomAppend(info)) state.SkipWithError("append refused");
    }
    state.counters["per_coin"] = benchmark::Counter(3 * SPENDS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(CoinStatsIndexAppendBlockOfFourThousandSpends)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(3)->Iterations(20)->UseRealTime();

void CoinStatsIndexFindStats(benchmark::State& state)
{
    IndexBench bench;
    const uint256 hash{uint256::FromHex(std::string(64, 'a')).value()};
    const uint256 zero;
    interfaces::BlockInfo info{hash};
    info.prev_hash = &zero;
    info.height = 1;
    info.data = &bench.block;
    info.undo_data = &bench.undo;
    if (!bench.index->CustomAppend(info)) state.SkipWithError("append refused");
    CBlockIndex entry;
    entry.nHeight = 1;
    entry.phashBlock = &hash;
    for (auto _ : state) {
        if (!bench.index->FindStats(entry)) state.SkipWithError("no entry");
    }
}
BENCHMARK(CoinStatsIndexFindStats)->Unit(benchmark::kMicrosecond);

} // namespace
