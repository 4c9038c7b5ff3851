// getblocktemplate over a regtest node whose pool holds 3,000 transactions, all of which the
// template takes: the full rebuild (assembly, then the answer) against the cached answer (block
// copy, time update, rendering and the compact JSON text). The cached row reports its cost as a
// fraction of the rebuild's ("x_rebuild", target at most 0.1); CPU time, best run.
#include <bench/cpu_ratio.h>
#include <rpc/blocktemplate.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <test/util/mining_node.h>

#include <univalue.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

constexpr size_t POOL_TRANSACTIONS{3000};

struct FullPoolNode : MiningNode {
    FullPoolNode()
    {
        node.mining_interface = interfaces::MakeMining(node, /*wait_loaded=*/false);
        for (size_t i{0}; i < POOL_TRANSACTIONS; ++i) AddToPool(1000 + static_cast<CAmount>(i));
        request.context = &node;
        request.params.SetArray();
        UniValue rules{UniValue::VARR};
        rules.PushBack("segwit");
        UniValue request_object{UniValue::VOBJ};
        request_object.AppendKeyValue("rules", std::move(rules));
        request.params.PushBack(std::move(request_object));
    }

    /** The answer's compact JSON text, checked to hold every pool transaction. */
    std::string Answer(BlockTemplateCache& cache) const
    {
        const UniValue answer{BlockTemplateMethod(cache).HandleRequest(request)};
        if (answer["transactions"].Size() != POOL_TRANSACTIONS) throw std::runtime_error{"the template left pool transactions out"};
        return answer.Write();
    }

    JSONRPCRequest request;
};

// The rebuild registers first, so the cached row of the same run finds it.
void BlockTemplateRebuild(benchmark::State& state)
{
    FullPoolNode node;
    CpuRowTimer timer{state};
    for (auto _ : state) {
        BlockTemplateCache cache;
        benchmark::DoNotOptimize(node.Answer(cache));
    }
    timer.Finish("rebuild", 1);
}
BENCHMARK(BlockTemplateRebuild)->Unit(benchmark::kMillisecond);

void BlockTemplateCachedAnswer(benchmark::State& state)
{
    FullPoolNode node;
    BlockTemplateCache cache;
    node.Answer(cache);
    const interfaces::BlockTemplate* built{cache.block_template.get()};
    CpuRowTimer timer{state};
    for (auto _ : state) benchmark::DoNotOptimize(node.Answer(cache));
    if (cache.block_template.get() != built) throw std::runtime_error{"the cached row rebuilt the template"};
    const double best{timer.Finish("cached", 1)};
    const double reference{BestNsPerItem("rebuild")};
    if (reference > 0) state.counters["x_rebuild"] = best / reference;
}
BENCHMARK(BlockTemplateCachedAnswer)->Unit(benchmark::kMillisecond);

} // namespace
