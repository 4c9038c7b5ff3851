// Chain-state verification of the last 100 blocks (1,000 one-in-two-out spends each, anyone-can-spend
// outputs: levels 0 to 3 run no scripts) with the coins in the tip cache: milliseconds per block at
// levels 0, 1, 2 and 3.
#include <validation_verify_db.h>

#include <bench/import_verify_chain.h>
#include <kernel/notifications_interface.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

namespace {
/** The chain with every block connected and the coins warm in an ample tip cache. */
struct VerifyBench {
    TestChain chain;

    VerifyBench()
    {
        {
            std::lock_guard lock{cs_main};
            // The totals count once the node leaves initial download.
            chain.chainman().m_total_coinstip_cache = size_t{1} << 30;
            chain.chainman().m_total_coinsdb_cache = size_t{8} << 20;
            chain.chainstate().InitCoinsCache(size_t{1} << 30);
        }
        chain.PrepareActivation();
        const auto coins{bench_chain::AddStartingCoins(chain)};
        for (const CBlock& block : bench_chain::MineBlocks(chain, coins)) chain.Receive(block);
        BlockValidationState state;
        if (!chain.chainstate().ActivateBestChain(state) || chain.chainstate().m_chain.TipHeight() != bench_chain::BLOCKS) {
            throw std::runtime_error{"bench chain not connected: " + state.ToString()};
        }
    }
};

void VerifyLastHundredBlocks(benchmark::State& state)
{
    static std::unique_ptr<VerifyBench> bench;
    if (!bench) bench = std::make_unique<VerifyBench>();
    const int level{static_cast<int>(state.range(0))};
    kernel::Notifications notifications;
    double seconds{0};
    for (auto _ : state) {
        const auto start{std::chrono::steady_clock::now()};
        std::lock_guard lock{cs_main};
        Chainstate& chainstate{bench->chain.chainstate()};
        CVerifyDB verify{notifications};
        const VerifyDBResult result{verify.VerifyDB(chainstate, bench->chain.consensus(), chainstate.CoinsTip(), level, bench_chain::BLOCKS)};
        if (result != VerifyDBResult::SUCCESS) {
            state.SkipWithError(("result " + std::to_string(static_cast<int>(result))).c_str());
            break;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms_per_block"] = seconds * 1e3 / (static_cast<double>(state.iterations()) * bench_chain::BLOCKS);
}

BENCHMARK(VerifyLastHundredBlocks)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
} // namespace
