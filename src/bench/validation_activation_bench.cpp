// Best-chain activation of 1,000 stored blocks of 200 one-input spends each, from a coins database on
// disk holding every spent coin: inputs per second, and the share of the time spent writing chain
// state (the flushes tip connection asks for), with an ample and with a small coins-tip budget.
#include <validation.h>

#include <coins.h>
#include <test/util/test_chain.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int BLOCKS{1'000};
constexpr int INPUTS_PER_BLOCK{200};
constexpr CAmount SPENT_VALUE{50'000};
constexpr size_t COINS_DB_BYTES{8 << 20};

/** The chain with its blocks stored and received, the spent coins flushed to the database. */
struct ActivationBench {
    TestChain chain;

    explicit ActivationBench(size_t coins_tip_bytes)
    {
        {
            std::lock_guard lock{cs_main};
            ChainstateManager& chainman{chain.chainman()};
            chainman.m_total_coinstip_cache = coins_tip_bytes;
            chainman.m_total_coinsdb_cache = COINS_DB_BYTES;
            Chainstate& chainstate{chain.chainstate()};
            chainstate.InitCoinsDB(COINS_DB_BYTES, /*in_memory=*/false, /*should_wipe=*/true);
            chainstate.InitCoinsCache(coins_tip_bytes);
        }
        chain.PrepareActivation();
        std::vector<COutPoint> coins;
        {
            std::lock_guard lock{cs_main};
            CCoinsViewCache& tip{chain.chainstate().CoinsTip()};
            for (uint32_t i = 0; i < BLOCKS * INPUTS_PER_BLOCK; ++i) {
                uint256 prev;
                prev.begin()[0] = static_cast<unsigned char>(i);
                prev.begin()[1] = static_cast<unsigned char>(i >> 8);
                prev.begin()[2] = static_cast<unsigned char>(i >> 16);
                prev.begin()[3] = 0xa5;
                coins.emplace_back(Txid::FromUint256(prev), 0);
                tip.InsertCoin(coins.back(), Coin{CTxOut{SPENT_VALUE, TestChain::AnyoneCanSpendScript()}, 0, false}, false);
            }
        }
        chain.chainstate().ForceFlushStateToDisk();
        const CBlockIndex* parent{chain.Genesis()};
        for (int b = 0; b < BLOCKS; ++b) {
            std::vector<CMutableTransaction> txs;
            for (int i = 0; i < INPUTS_PER_BLOCK; ++i) {
                txs.push_back(TestChain::SpendAnyoneCanSpend(coins[b * INPUTS_PER_BLOCK + i], SPENT_VALUE - 10'000));
            }
            CBlock block{chain.MakeBlock(parent, txs)};
            // Past the first halving the test miner's 50 ZLT would be too much.
            CMutableTransaction coinbase{*block.vtx[0]};
            coinbase.vout[0].nValue = GetBlockSubsidy(parent->nHeight + 1, chain.consensus());
            block.vtx[0] = MakeTransactionRef(std::move(coinbase));
            chain.Grind(block);
            parent = chain.Receive(block);
        }
    }
};

void ActivateThousandBlocksOfTwoHundredInputs(benchmark::State& state)
{
    double flush_seconds{0};
    double total_seconds{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto bench{std::make_unique<ActivationBench>(static_cast<size_t>(state.range(0)) << 20)};
        state.ResumeTiming();
        const auto start{std::chrono::steady_clock::now()};
        BlockValidationState validation;
        const bool activated{bench->chain.chainstate().ActivateBestChain(validation)};
        total_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Writes happen inside tip connection (IF_NEEDED) and after each round (PERIODIC, which also
        // empties a large cache); the rest of a round outside tip connection is a candidate lookup.
        const ChainstateManager& chainman{bench->chain.chainman()};
        const double elapsed{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
        flush_seconds += std::chrono::duration<double>(chainman.time_chainstate).count() + elapsed -
                         std::chrono::duration<double>(chainman.time_total).count();
        if (!activated || bench->chain.chainstate().m_chain.TipHeight() != BLOCKS) {
            state.SkipWithError(("tip not reached: " + validation.ToString() + " at " + std::to_string(bench->chain.chainstate().m_chain.TipHeight())).c_str());
            break;
        }
        state.PauseTiming();
        {
            // How far the coins database got: 0 when the run never had to write.
            std::lock_guard lock{cs_main};
            const CBlockIndex* written{bench->chain.Lookup(bench->chain.chainstate().CoinsDB().GetBestBlock())};
            state.counters["written_height"] = written ? written->nHeight : -1;
        }
        bench.reset();
        state.ResumeTiming();
    }
    state.counters["inputs"] = benchmark::Counter(BLOCKS * INPUTS_PER_BLOCK, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["flush_share"] = total_seconds > 0 ? flush_seconds / total_seconds : 0;
}

// Coins-tip budget in MiB: ample, and small enough that the cache fills and is written during the run.
BENCHMARK(ActivateThousandBlocksOfTwoHundredInputs)->Unit(benchmark::kMillisecond)->Arg(32)->Arg(2)->Iterations(1)->UseRealTime();

} // namespace
