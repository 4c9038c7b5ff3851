// The block object of getblock and the REST block endpoint on a stored 4,000-spend block with its
// undo record: blockToJSON and compact writing at each transaction level, beside the yardstick of
// the same transactions turned into objects by TxToUniv (undo entries in memory) and written as one
// array. The "json_bytes" counter is the size of the written text.
#include <bench/stored_spending_block.h>
#include <core_io.h>
#include <rpc/blockjson.h>
#include <univalue.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

TxVerbosity LevelOf(const benchmark::State& state) { return static_cast<TxVerbosity>(state.range(0)); }

/** Arg: 0 ids, 1 details, 2 details with prevouts. */
void BlockToJSONAndWrite(benchmark::State& state)
{
    bench::StoredSpendingBlock stored;
    const CBlockIndex& tip{*stored.entry};
    const uint256 pow_limit{stored.chain.consensus().powLimit};
    size_t bytes{0};
    for (auto _ : state) {
        bytes = blockToJSON(stored.blockman(), stored.block, tip, *stored.entry, LevelOf(state), pow_limit).Write().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BlockToJSONAndWrite)->ArgName("level")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

/** Arg: 1 details, 2 details with prevouts; the undo entries are in memory, no file is read. */
void TxToUnivLoopAndWrite(benchmark::State& state)
{
    bench::StoredSpendingBlock stored;
    const std::vector<CTransactionRef>& txs{stored.block.vtx};
    size_t bytes{0};
    for (auto _ : state) {
        UniValue array{UniValue::VARR};
        array.Reserve(txs.size());
        for (size_t i = 0; i < txs.size(); ++i) {
            UniValue entry{UniValue::VOBJ};
            TxToUniv(*txs[i], uint256{}, entry, true, i > 0 ? &stored.undo.vtxundo[i - 1] : nullptr, LevelOf(state));
            array.PushBack(std::move(entry));
        }
        bytes = array.Write().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(TxToUnivLoopAndWrite)->ArgName("level")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace
