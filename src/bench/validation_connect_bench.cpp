// Block connection of a full block of signed P2WPKH spends with the spent coins warm in the tip cache,
// by number of script-check workers, with and without the script-execution cache already holding
// the block's results.
#include <validation.h>

#include <bench/key_signer.h>
#include <coins.h>
#include <crypto/sha256.h>
#include <key.h>
#include <script_check.h>
#include <test/script/script_test_util.h>
#include <test/util/test_chain.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t BLOCK_TXS{4'000};
constexpr CAmount SPENT_VALUE{50'000};

/** A chain on genesis whose tip cache holds the block's spent coins, and the block of one-in-two-out spends. */
struct ConnectBench {
    TestChain chain;
    KeySigner signer;
    CBlock block;
    CBlockIndex* entry{nullptr};

    explicit ConnectBench(int workers) : chain{CChainParams::RegTestOptions{}, [workers](ChainstateManager::Options& o) {
                                 o.script_check_threads = workers;
                                 o.script_execution_cache_bytes = o.signature_cache_bytes = 32 << 20;
                             }}
    {
        const CScript script{PayToWitnessKeyHash(signer.PubKey())};
        std::vector<CMutableTransaction> txs;
        std::lock_guard lock{cs_main};
        CCoinsViewCache& tip{chain.chainstate().CoinsTip()};
        tip.SetBestBlockHash(chain.params().genesis.GetHash());
        for (uint32_t i = 0; i < BLOCK_TXS; ++i) {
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

void Run(benchmark::State& state, bool warm_script_cache)
{
    // As start-up does, before any thread hashes.
    Sha256SelectImplementation(7);
    ConnectBench bench{static_cast<int>(state.range(0))};
    if (warm_script_cache && !bench.WarmScriptCache()) state.SkipWithError("spend refused");
    for (auto _ : state) {
        if (!bench.Connect()) state.SkipWithError("block refused");
    }
    state.counters["per_input"] = benchmark::Counter(BLOCK_TXS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void ConnectBlockOfFourThousandP2wpkhSpends(benchmark::State& state) { Run(state, false); }
void ConnectBlockOfFourThousandP2wpkhSpendsCachedScripts(benchmark::State& state) { Run(state, true); }

BENCHMARK(ConnectBlockOfFourThousandP2wpkhSpends)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->Arg(3)->Arg(7)->Iterations(5)->UseRealTime();
BENCHMARK(ConnectBlockOfFourThousandP2wpkhSpendsCachedScripts)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->Arg(3)->Arg(7)->Iterations(5)->UseRealTime();

} // namespace
