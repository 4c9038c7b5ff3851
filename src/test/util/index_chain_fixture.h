// The fixture of the transaction and spender index tests: a regtest chain with real block files,
// lent to a node context whose arguments put the index databases in a temporary data directory,
// with the event queue served on a thread. Test-only; the test thread drives it.
#ifndef ZELTAR_TEST_UTIL_INDEX_CHAIN_FIXTURE_H
#define ZELTAR_TEST_UTIL_INDEX_CHAIN_FIXTURE_H

#include <chainparamsbase.h>
#include <common/args.h>
#include <consensus/tx_verify.h>
#include <index/base.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <test/util/activation_fixture.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_node_context.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

class IndexChainTest : public ActivationTest
{
protected:
    // The test miner pays the first subsidy in every block: no halving within the test chains.
    IndexChainTest() : ActivationTest{ChangedRegTest([](CChainParams& params) { params.consensus.subsidyHalvingInterval = 1'000'000; })}
    {
        // The network directory under -datadir follows the selected base parameters.
        SelectBaseChainParams(ChainType::REGTEST);
        args.ForceSetOption("-datadir", fs::PathToUtf8String(data_dir.path()));
        lent.node.args = &args;
        lent.Chainman(chain.chainman()).Signals(signals);
        lent.node.warnings = std::make_unique<node::Warnings>();
        lent.node.shutdown_request = [] { return true; };
        ServeQueue();
    }
    ~IndexChainTest() override
    {
        if (scheduler.serviceThread.joinable()) scheduler.stopAndJoin();
    }

    fs::path IndexesDir() const { return args.GetNetDataDir() / "indexes"; }

    /** Mines `count` empty blocks on the tip; the queue has delivered their events. */
    void Mine(int count)
    {
        Branch(Tip(), count);
        Activate();
        signals.SyncWithValidationInterfaceQueue();
    }
    /** Mines one block of `txs` on `parent` (the tip by default) and activates the best chain. */
    CBlockIndex* MineWith(const std::vector<CMutableTransaction>& txs, const CBlockIndex* parent = nullptr)
    {
        CBlockIndex* entry{chain.Receive(chain.MakeBlock(parent ? parent : Tip(), txs))};
        Activate();
        signals.SyncWithValidationInterfaceQueue();
        return entry;
    }
    /** The coinbase output of the active block at `height`, anyone-can-spend once mature. */
    COutPoint CoinbaseOutput(int height) { return COutPoint{ReadBlockAt(*At(height)).vtx[0]->GetHash(), 0}; }
    /** Enough blocks that the coinbases of heights 1 to `spendable` can be spent in the next block. */
    void MineMatureCoinbases(int spendable)
    {
        const int missing{COINBASE_MATURITY - 1 + spendable - TipHeight()};
        if (missing > 0) Mine(missing);
    }

    /** Inits and starts the index and waits (up to a deadline) until it has caught up. */
    void StartIndex(BaseIndex& index)
    {
        ASSERT_TRUE(index.Init());
        ASSERT_TRUE(index.StartBackgroundSync());
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{120}};
        while (!index.BlockUntilSyncedToCurrentChain()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "index did not catch up";
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
    }

    ArgsManager args;
    TempDir data_dir;
    LentNodeContext lent;
};

#endif // ZELTAR_TEST_UTIL_INDEX_CHAIN_FIXTURE_H
