// The fixture of the best-chain activation and invalidation tests: a regtest test chain whose chain
// state has a memory pool and validation signals, with a recorder of the chain's events. Test-only;
// the test thread drives it, and the queue is served on the test thread or a scheduler thread.
#ifndef ZELTAR_TEST_UTIL_ACTIVATION_FIXTURE_H
#define ZELTAR_TEST_UTIL_ACTIVATION_FIXTURE_H

#include <gtest/gtest.h>

#include <scheduler.h>
#include <test/util/connect_fixture.h>
#include <test/util/mempool_accept.h>
#include <test/util/test_chain.h>
#include <txmempool.h>
#include <validation.h>
#include <validationinterface.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

/** Whether another thread holds cs_main (a recursive mutex is taken again by its holder, so ask from another thread). */
inline bool CsMainHeldElsewhere()
{
    return std::async(std::launch::async, [] {
               if (!cs_main.try_lock()) return true;
               cs_main.unlock();
               return false;
           }).get();
}

/**
 * Every event as a short text, in arrival order; BlockChecked also notes the lock and the chain tip.
 * Immediate and queued events may come from two threads; read the lists once the queue is drained.
 */
class ChainEventRecorder : public CValidationInterface
{
public:
    std::vector<std::string> events;
    /** For each BlockChecked: whether cs_main was held and the height of the tip then. */
    std::vector<std::pair<bool, int>> checked_context;
    const CChain* chain{nullptr};

    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state) override
    {
        const bool held{CsMainHeldElsewhere()};
        std::lock_guard lock{m_mutex};
        events.push_back("checked " + std::string{state.IsValid() ? "valid" : "invalid"});
        checked_context.emplace_back(held, chain ? chain->TipHeight() : -2);
        (void)block;
    }
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& /*block*/, const CBlockIndex* pindex) override
    {
        std::lock_guard lock{m_mutex};
        events.push_back("connected " + std::to_string(pindex->nHeight) + " " + kernel::ChainstateRoleText(role));
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>& /*block*/, const CBlockIndex* pindex) override
    {
        std::lock_guard lock{m_mutex};
        events.push_back("disconnected " + std::to_string(pindex->nHeight));
    }
    void UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool /*fInitialDownload*/) override
    {
        std::lock_guard lock{m_mutex};
        events.push_back("tip " + std::to_string(pindexNew->nHeight) + " fork " + std::to_string(pindexFork ? pindexFork->nHeight : -1));
    }
    void ActiveTipChange(const CBlockIndex& new_tip, bool /*is_ibd*/) override
    {
        std::lock_guard lock{m_mutex};
        events.push_back("active " + std::to_string(new_tip.nHeight));
    }
    size_t Count(const std::string& prefix) const
    {
        return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
    }

private:
    std::mutex m_mutex;
};

/**
 * A test chain whose chain state has a memory pool and validation signals (served only when the test
 * asks), with the genesis block stored, connected to the coins tip and the only candidate.
 */
class ActivationTest : public ::testing::Test
{
protected:
    explicit ActivationTest(std::unique_ptr<const CChainParams> params = CChainParams::RegTest({}), const TestChain::AdjustOptions& adjust = {},
                            bool with_registry = false)
        : registry{with_registry ? std::make_unique<ReopenableRegistryStore>() : nullptr},
          chain{std::move(params), [&](ChainstateManager::Options& options) {
                    options.signals = &signals;
                    options.miner_registry = registry.get();
                    if (adjust) adjust(options);
                }}
    {
        signals.RegisterValidationInterface(&events);
        signals.RegisterValidationInterface(&removals);
        kernel::MemPoolOptions pool_options;
        pool_options.signals = &signals;
        pool = std::make_unique<CTxMemPool>(pool_options, pool_error);
        CBlockIndex* genesis{chain.Genesis()};
        std::lock_guard lock{cs_main};
        ChainstateManager& chainman{chain.chainman()};
        // Leaving initial download gives the chain state the whole budget.
        chainman.m_total_coinstip_cache = 1 << 20;
        chainman.m_total_coinsdb_cache = 1 << 20;
        chainman.ResetChainstates();
        Chainstate& cs{chainman.InitializeChainstate(pool.get())};
        cs.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        cs.InitCoinsCache(1 << 20);
        cs.m_chain.SetTipIndex(genesis);
        chain.PrepareActivation();
        events.chain = &cs.m_chain;
    }

    ~ActivationTest() override
    {
        // The service thread may not have entered its loop yet: join it whenever it exists.
        if (scheduler.serviceThread.joinable() || scheduler.AreThreadsServicingQueue()) scheduler.stopAndJoin();
        signals.UnregisterAllListeners();
    }

    Chainstate& cs() { return chain.chainstate(); }
    int TipHeight()
    {
        std::lock_guard lock{cs_main};
        return cs().m_chain.TipHeight();
    }
    CBlockIndex* Tip()
    {
        std::lock_guard lock{cs_main};
        return cs().m_chain.Tip();
    }
    CBlockIndex* At(int height)
    {
        std::lock_guard lock{cs_main};
        return cs().m_chain[height];
    }
    CBlock ReadBlockAt(const CBlockIndex& entry)
    {
        CBlock block;
        EXPECT_TRUE(chain.chainman().m_blockman.ReadBlock(block, entry));
        return block;
    }

    /** Mines `count` blocks on `parent` and receives them; their entries. */
    std::vector<CBlockIndex*> Branch(const CBlockIndex* parent, int count)
    {
        std::vector<CBlockIndex*> entries;
        for (int i = 0; i < count; ++i) {
            entries.push_back(chain.Receive(chain.MakeBlock(parent)));
            parent = entries.back();
        }
        return entries;
    }

    bool Activate(BlockValidationState& state, std::shared_ptr<const CBlock> block = nullptr) { return cs().ActivateBestChain(state, std::move(block)); }
    void Activate()
    {
        BlockValidationState state;
        ASSERT_TRUE(Activate(state)) << state.ToString();
        ASSERT_TRUE(state.IsValid()) << state.ToString();
    }
    /** Serves the event queue from a thread: needed once more than 10 callbacks could be pending. */
    void ServeQueue() { scheduler.serviceThread = std::thread{[this] { scheduler.runTasks(); }}; }
    void DeliverEvents()
    {
        if (scheduler.AreThreadsServicingQueue()) {
            signals.SyncWithValidationInterfaceQueue();
        } else {
            signals.FlushQueuedCallbacks();
        }
    }

    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    ChainEventRecorder events;
    mempool_test::RemovalRecorder removals;
    bilingual_str pool_error;
    std::unique_ptr<CTxMemPool> pool;
    /** Null unless asked for; then the manager's miner registry. */
    std::unique_ptr<ReopenableRegistryStore> registry;
    TestChain chain;
};

#endif // ZELTAR_TEST_UTIL_ACTIVATION_FIXTURE_H
