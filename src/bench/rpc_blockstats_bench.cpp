// getblockstats on a stored 4,000-spend block with its undo record, all statistics and "height"
// alone, through the method's handler; beside the yardstick of reading the block and its undo
// record alone, the part a narrow selection cannot skip.
#include <bench/stored_spending_block.h>
#include <interfaces/chain.h>
#include <rpc/blockstats.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <test/util/lent_node_context.h>
#include <undo.h>
#include <univalue.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

/** Arg: 0 every statistic, 1 "height" only. */
void GetBlockStats(benchmark::State& state)
{
    bench::StoredSpendingBlock stored;
    LentNodeContext ctx;
    ctx.Chainman(stored.chain.chainman());
    JSONRPCRequest request;
    request.context = &ctx.node;
    const std::string params{state.range(0) == 1 ? "[1, [\"height\"]]" : "[1]"};
    if (!request.params.Read(params)) return state.SkipWithError("bad parameters");
    for (auto _ : state) {
        const UniValue stats{getblockstats().HandleRequest(request)};
        benchmark::DoNotOptimize(stats.Size());
    }
}
BENCHMARK(GetBlockStats)->ArgName("height_only")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void ReadBlockAndUndo(benchmark::State& state)
{
    bench::StoredSpendingBlock stored;
    for (auto _ : state) {
        CBlock block;
        CBlockUndo undo;
        if (!stored.blockman().ReadBlock(block, *stored.entry) || !stored.blockman().ReadBlockUndo(undo, *stored.entry)) {
            return state.SkipWithError("read failed");
        }
        benchmark::DoNotOptimize(block.vtx.data());
        benchmark::DoNotOptimize(undo.vtxundo.data());
    }
}
BENCHMARK(ReadBlockAndUndo)->Unit(benchmark::kMillisecond);

} // namespace
