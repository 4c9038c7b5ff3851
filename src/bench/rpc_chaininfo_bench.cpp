// The methods that walk the whole block index or the version-bits periods: getchaintips over a
// 1,000,000-entry index with 100 side branches (the call timed with cs_main held, as the handler
// holds it throughout), and getdeploymentinfo at the tip of a 200,000-block chain with the
// version-bits cache emptied before each call (cold) or kept (warm).
#include <rpc/chaininfo.h>
#include <rpc/chainstates.h>

#include <chain.h>
#include <interfaces/chain.h>
#include <test/util/block_index_builder.h>
#include <test/util/lent_node_context.h>
#include <test/util/rpc_call.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

namespace {

/** Header-only entries made the active chain: neither method reads block data or validity levels beyond the status bits. */
struct IndexedChain {
    TestChain chain;
    BlockIndexBuilder builder{chain};
    LentNodeContext ctx;

    IndexedChain(int main_length, int branches, int branch_length)
    {
        CBlockIndex* tip{builder.AddHeaders(chain.Genesis(), main_length)};
        {
            std::lock_guard lock{cs_main};
            chain.chainstate().m_chain.SetTipIndex(tip);
        }
        for (int i = 0; i < branches; ++i) {
            CBlockIndex* fork;
            {
                std::lock_guard lock{cs_main};
                fork = chain.chainstate().m_chain[(i + 1) * (main_length / (branches + 1))];
            }
            builder.AddHeaders(fork, branch_length);
        }
        ctx.Chainman(chain.chainman());
    }
};

void GetChainTipsMillionEntries(benchmark::State& state)
{
    // 999,000 on the active chain, genesis, and 100 branches of 10: 1,000,001 entries.
    static const std::unique_ptr<IndexedChain> indexed{std::make_unique<IndexedChain>(999'000, 100, 10)};
    size_t tips{0};
    for (auto _ : state) {
        std::lock_guard lock{cs_main};
        tips = CallRPC(&getchaintips, "[]", &indexed->ctx.node).Size();
        benchmark::DoNotOptimize(tips);
    }
    state.counters["tips"] = static_cast<double>(tips);
}
BENCHMARK(GetChainTipsMillionEntries)->Unit(benchmark::kMillisecond);

IndexedChain& DeploymentChain()
{
    static const std::unique_ptr<IndexedChain> indexed{std::make_unique<IndexedChain>(200'000, 0, 0)};
    return *indexed;
}

void GetDeploymentInfoColdCache(benchmark::State& state)
{
    IndexedChain& indexed{DeploymentChain()};
    for (auto _ : state) {
        state.PauseTiming();
        indexed.chain.chainman().m_versionbitscache.ClearDeploymentCaches();
        state.ResumeTiming();
        benchmark::DoNotOptimize(CallRPC(&getdeploymentinfo, "[]", &indexed.ctx.node));
    }
}
BENCHMARK(GetDeploymentInfoColdCache)->Unit(benchmark::kMillisecond);

void GetDeploymentInfoWarmCache(benchmark::State& state)
{
    IndexedChain& indexed{DeploymentChain()};
    CallRPC(&getdeploymentinfo, "[]", &indexed.ctx.node);
    for (auto _ : state) benchmark::DoNotOptimize(CallRPC(&getdeploymentinfo, "[]", &indexed.ctx.node));
}
BENCHMARK(GetDeploymentInfoWarmCache)->Unit(benchmark::kMicrosecond);

} // namespace
