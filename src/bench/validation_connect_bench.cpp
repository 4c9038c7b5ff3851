// Block connection by number of script-check workers (0, 1, 3, 7; -1 is the node's default): a full
// block and a 30-input block of signed P2WPKH spends with the spent coins warm in the tip cache, the
// full one also with the script-execution cache already holding its results; and a run of 2,000
// one-input blocks with trivial scripts, as a reindex of early history meets them.
#include <validation.h>

#include <bench/key_signer.h>
#include <coins.h>
#include <common/system.h>
#include <key.h>
#include <script_check.h>
#include <test/script/script_test_util.h>
#include <test/util/test_chain.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint32_t BLOCK_TXS{4'000};
constexpr uint32_t SMALL_BLOCK_TXS{30};
constexpr uint32_t RUN_BLOCKS{2'000};
constexpr CAmount SPENT_VALUE{50'000};

/** The worker count of the row: -1 stands for what -par=0 gives on this machine's cores. */
int Workers(benchmark::State& state)
{
    const int workers{static_cast<int>(state.range(0))};
    if (workers >= 0) return workers;
    const int chosen{std::clamp(GetProcessorCount() - 1, 0, MAX_SCRIPTCHECK_THREADS)};
    state.SetLabel("default: " + std::to_string(chosen) + " workers");
    return chosen;
}

TestChain::AdjustOptions WithWorkers(int workers)
{
    return [workers](ChainstateManager::Options& o) {
        o.script_check_threads = workers;
        o.script_execution_cache_bytes = o.signature_cache_bytes = 32 << 20;
    };
}

/** A chain on genesis whose tip cache holds the block's spent coins, and the block of one-in-two-out spends. */
struct ConnectBench {
    TestChain chain;
    KeySigner signer;
    CBlock block;
    CBlockIndex* entry{nullptr};

    ConnectBench(int workers, uint32_t block_txs) : chain{CChainParams::RegTestOptions{}, WithWorkers(workers)}
    {
        const CScript script{PayToWitnessKeyHash(signer.PubKey())};
        std::vector<CMutableTransaction> txs;
        std::lock_guard lock{cs_main};
        CCoinsViewCache& tip{chain.chainstate().CoinsTip()};
        tip.SetBestBlockHash(chain.params().genesis.GetHash());
        for (uint32_t i = 0; i < block_txs; ++i) {
            uint256 prev;
            prev.begin()[0] = static_cast<unsigned char>(i);
            prev.begin()[1] = static_cast<unsigned char>(i >> 8);
            prev.begin()[2] = 0xb7;
            const COutPoint coin{Txid::FromUint256(prev), 0};
            tip.InsertCoin(coin, Coin{CTxOut{SPENT_VALUE, script}, 0, false}, false);
            txs.push_back(TestChain::SpendP2wpkh(signer, {coin}, SPENT_VALUE, {CTxOut{20'000, script}, CTxOut{20'000, script}}));
        }
        block = chain.MakeBlock(chain.Genesis(), txs);
    }

    /** Checks every spend's scripts outside the block and keeps the results, as mempool acceptance does. */
    bool WarmScriptCache()
    {
        std::lock_guard lock{cs_main};
        const script_verify_flags flags{GetBlockScriptFlags(*Entry(), chain.chainman())};
        for (size_t i = 1; i < block.vtx.size(); ++i) {
            TxValidationState state;
            PrecomputedTransactionData txdata;
            if (!CheckInputScripts(*block.vtx[i], state, chain.chainstate().CoinsTip(), flags, true, true, txdata, chain.chainman().m_validation_cache)) {
                return false;
            }
        }
        return true;
    }

    CBlockIndex* Entry()
    {
        if (entry == nullptr) {
            entry = chain.IndexHeader(block);
            chain.StoreBlock(block, *entry);
        }
        return entry;
    }

    bool Connect()
    {
        CBlockIndex* const connecting{Entry()};
        std::lock_guard lock{cs_main};
        CCoinsViewCache view{&chain.chainstate().CoinsTip()};
        BlockValidationState state;
        return chain.chainstate().ConnectBlock(block, state, connecting, view);
    }
};

void Run(benchmark::State& state, uint32_t block_txs, bool warm_script_cache)
{
    ConnectBench bench{Workers(state), block_txs};
    if (warm_script_cache && !bench.WarmScriptCache()) state.SkipWithError("spend refused");
    for (auto _ : state) {
        if (!bench.Connect()) state.SkipWithError("block refused");
    }
    state.counters["per_input"] = benchmark::Counter(block_txs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void ConnectBlockOfFourThousandP2wpkhSpends(benchmark::State& state) { Run(state, BLOCK_TXS, false); }
void ConnectBlockOfFourThousandP2wpkhSpendsCachedScripts(benchmark::State& state) { Run(state, BLOCK_TXS, true); }
void ConnectBlockOfThirtyP2wpkhSpends(benchmark::State& state) { Run(state, SMALL_BLOCK_TXS, false); }

BENCHMARK(ConnectBlockOfFourThousandP2wpkhSpends)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->Arg(3)->Arg(7)->Iterations(5)->UseRealTime();
BENCHMARK(ConnectBlockOfFourThousandP2wpkhSpendsCachedScripts)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->Arg(3)->Arg(7)->Iterations(5)->UseRealTime();
BENCHMARK(ConnectBlockOfThirtyP2wpkhSpends)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->Arg(3)->Arg(7)->Arg(-1)->Iterations(200)->UseRealTime();

/** 2,000 blocks on genesis, each spending one trivially scripted coin that the tip cache holds. */
struct BlockRunBench {
    TestChain chain;
    std::vector<CBlock> blocks;
    std::vector<CBlockIndex*> entries;

    explicit BlockRunBench(int workers) : chain{CChainParams::RegTestOptions{}, WithWorkers(workers)}
    {
        std::lock_guard lock{cs_main};
        CCoinsViewCache& tip{chain.chainstate().CoinsTip()};
        tip.SetBestBlockHash(chain.params().genesis.GetHash());
        const CBlockIndex* parent{chain.Genesis()};
        for (uint32_t i = 0; i < RUN_BLOCKS; ++i) {
            uint256 prev;
            prev.begin()[0] = static_cast<unsigned char>(i);
            prev.begin()[1] = static_cast<unsigned char>(i >> 8);
            prev.begin()[2] = 0x5c;
            const COutPoint coin{Txid::FromUint256(prev), 0};
            tip.InsertCoin(coin, Coin{CTxOut{SPENT_VALUE, TestChain::AnyoneCanSpendScript()}, 0, false}, false);
            CBlock block{chain.MakeBlock(parent, {TestChain::SpendAnyoneCanSpend(coin, SPENT_VALUE - 1'000)})};
            // The subsidy halves along the run.
            CMutableTransaction coinbase{*block.vtx[0]};
            coinbase.vout[0].nValue = GetBlockSubsidy(static_cast<int>(i) + 1, chain.consensus());
            block.vtx[0] = MakeTransactionRef(std::move(coinbase));
            chain.Grind(block);
            blocks.push_back(std::move(block));
            CBlockIndex* entry{chain.IndexHeader(blocks.back())};
            chain.StoreBlock(blocks.back(), *entry);
            chain.MarkReceived(*entry, static_cast<unsigned>(blocks.back().vtx.size()));
            entries.push_back(entry);
            parent = entry;
        }
    }

    /** Connects the whole run on a view of its own, so that every round starts from the same coins; the first refusal. */
    std::string Connect()
    {
        std::lock_guard lock{cs_main};
        CCoinsViewCache view{&chain.chainstate().CoinsTip()};
        for (size_t i = 0; i < blocks.size(); ++i) {
            BlockValidationState state;
            if (!chain.chainstate().ConnectBlock(blocks[i], state, entries[i], view)) return "block refused: " + state.ToString();
        }
        return {};
    }
};

void ConnectRunOfTwoThousandOneInputBlocks(benchmark::State& state)
{
    BlockRunBench bench{Workers(state)};
    for (auto _ : state) {
        if (const std::string refusal{bench.Connect()}; !refusal.empty()) state.SkipWithError(refusal.c_str());
    }
    state.counters["per_block"] = benchmark::Counter(RUN_BLOCKS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(ConnectRunOfTwoThousandOneInputBlocks)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->Arg(3)->Arg(7)->Arg(-1)->Iterations(5)->UseRealTime();

} // namespace
