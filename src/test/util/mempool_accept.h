// A regtest chain state with a memory pool for the acceptance tests and benchmarks: a few indexed
// blocks as the active chain, coins put straight into the coins tip, anyone-can-spend transactions
// and a listener that records the pool's events in firing order. Test-only; one thread, except that
// the recorder is filled by whoever runs the validation queue.
#ifndef ZELTAR_TEST_UTIL_MEMPOOL_ACCEPT_H
#define ZELTAR_TEST_UTIL_MEMPOOL_ACCEPT_H

#include <kernel/mempool_options.h>
#include <test/util/test_chain.h>
#include <test/util/txmempool.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>
#include <validation_mempool_accept.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace mempool_test {

/** Every added and removed transaction, in the order the queue delivers them. */
class EventRecorder : public RemovalRecorder
{
public:
    struct Added {
        NewMempoolTransactionInfo info;
        uint64_t sequence;
    };
    std::vector<Added> added;
    /** "added <txid>" or "<reason> <txid>". */
    std::vector<std::string> order;

    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t sequence) override
    {
        added.push_back({info, sequence});
        order.push_back("added " + info.m_tx->GetHash().ToString());
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t sequence) override
    {
        RemovalRecorder::TransactionRemovedFromMempool(tx, reason, sequence);
        order.push_back(MemPoolRemovalReasonText(reason) + " " + tx->GetHash().ToString());
    }
};

/** A pool with signals, and a test chain of `height` blocks whose active chain state uses the pool. */
class AcceptChain
{
public:
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    EventRecorder recorder;
    bilingual_str pool_error;
    std::unique_ptr<CTxMemPool> pool;
    TestChain chain;

    /** `adjust`, when given, changes the manager's options further (e.g. to add the network's block rules). */
    explicit AcceptChain(kernel::MemPoolOptions opts = {}, int height = 3, std::unique_ptr<const CChainParams> params = CChainParams::RegTest({}),
                         const TestChain::AdjustOptions& adjust = {})
        : chain{std::move(params), [&adjust](ChainstateManager::Options& options) {
                    // Room for the script results that acceptance leaves for block connection.
                    options.script_execution_cache_bytes = options.signature_cache_bytes = 1 << 20;
                    if (adjust) adjust(options);
                }}
    {
        signals.RegisterValidationInterface(&recorder);
        opts.signals = &signals;
        pool = std::make_unique<CTxMemPool>(opts, pool_error);
        const std::vector<CBlock> blocks{chain.Extend(chain.Genesis(), height)};
        std::lock_guard lock{cs_main};
        ChainstateManager& chainman{chain.chainman()};
        chainman.ResetChainstates();
        Chainstate& chainstate{chainman.InitializeChainstate(pool.get())};
        chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate.InitCoinsCache(1 << 20);
        chainstate.m_chain.SetTipIndex(chainman.m_blockman.LookupBlockIndex(blocks.empty() ? chain.params().genesis.GetHash() : blocks.back().GetHash()));
        chainstate.CoinsTip().SetBestBlockHash(Tip()->GetBlockHash());
    }
    ~AcceptChain()
    {
        {
            std::lock_guard lock{cs_main};
            chain.chainman().ResetChainstates();
        }
        signals.UnregisterAllListeners();
    }

    Chainstate& chainstate() { return chain.chainstate(); }
    CCoinsViewCache& CoinsTip() { return chainstate().CoinsTip(); }
    CBlockIndex* Tip() { return chainstate().m_chain.Tip(); }

    /** A confirmed (height 1, not coinbase) coin in the coins tip, dirty until the coins are flushed. */
    COutPoint AddCoin(CAmount value, const CScript& script = TestChain::AnyoneCanSpendScript())
    {
        const COutPoint outpoint{m_maker.FreshOutpoint()};
        std::lock_guard lock{cs_main};
        CoinsTip().InsertCoin(outpoint, Coin{CTxOut{value, script}, 1, false}, false);
        return outpoint;
    }

    /** Writes the coins tip to the coins database and empties it. */
    void FlushCoins()
    {
        std::lock_guard lock{cs_main};
        chainstate().ForceFlushStateToDisk();
    }

    MempoolAcceptResult Accept(const CTransactionRef& tx, bool test_accept = false, bool bypass_limits = false,
                               int64_t accept_time = GetTimeSeconds())
    {
        std::lock_guard lock{cs_main};
        return AcceptToMemoryPool(chainstate(), tx, accept_time, bypass_limits, test_accept);
    }

    /** Runs the queued events. */
    void Deliver() { signals.FlushQueuedCallbacks(); }

private:
    TxMaker m_maker;
};

/** A version-2 transaction spending anyone-can-spend coins to anyone-can-spend outputs of the given values. */
inline CMutableTransaction SpendAnyone(const std::vector<COutPoint>& inputs, const std::vector<CAmount>& values)
{
    CMutableTransaction tx;
    tx.version = 2;
    const CScript witness_script{CScript() << OP_TRUE};
    for (const COutPoint& prevout : inputs) {
        CTxIn& in{tx.vin.emplace_back(prevout, CScript{}, CTxIn::SEQUENCE_FINAL)};
        in.scriptWitness.stack.emplace_back(witness_script.begin(), witness_script.end());
    }
    for (const CAmount value : values) tx.vout.emplace_back(value, TestChain::AnyoneCanSpendScript());
    return tx;
}

} // namespace mempool_test

#endif // ZELTAR_TEST_UTIL_MEMPOOL_ACCEPT_H
