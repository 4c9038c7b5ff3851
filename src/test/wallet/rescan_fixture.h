// A descriptor wallet over its own regtest chain for the attach and scan tests: blocks are made
// active without telling the wallet (as blocks it missed), ten minutes apart, with a verification
// progress that grows with the chain (one millionth per transaction), no halving. Optionally in
// prune mode.
// The event queue is served on a scheduler thread for the wallet's subscription.
#ifndef ZELTAR_TEST_WALLET_RESCAN_FIXTURE_H
#define ZELTAR_TEST_WALLET_RESCAN_FIXTURE_H

#include <chain.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <node/blockmanager_args.h>
#include <node/blockstorage.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <test/util/descriptor_wallet_test.h>
#include <test/util/lent_node_context.h>
#include <test/util/node_args.h>
#include <test/util/test_chain.h>
#include <validation.h>
#include <validationinterface.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wallet {

inline std::unique_ptr<const CChainParams> GradedProgressRegTest()
{
    return ChangedRegTest([](CChainParams& params) {
        params.chainTxData = ChainTxData{0, 1'000'000, 0};
        // The test miner pays the first subsidy in every block.
        params.consensus.subsidyHalvingInterval = 1'000'000;
    });
}

class RescanTest : public DescriptorWalletTest
{
protected:
    static constexpr uint32_t BLOCK_SPACING{600};

    explicit RescanTest(bool prune = false)
        : chain{GradedProgressRegTest(), [](ChainstateManager::Options& options) { options.check_block_index = 0; },
                [prune](node::BlockManager::Options& options) {
                    if (!prune) return;
                    options.prune_target_bytes = node::MANUAL_PRUNE_MARKER;
                    options.fast_prune = true;
                }}
    {
        if (!chain.ConnectGenesisToTip()) ADD_FAILURE() << "genesis not connected";
        SelectBaseChainParams(ChainType::REGTEST);
        FillNodeArgs(args, {"-regtest", "-datadir=" + fs::PathToUtf8String(data_dir.path())});
        lent.node.args = &args;
        lent.Chainman(chain.chainman()).Signals(signals);
        lent.node.warnings = std::make_unique<node::Warnings>();
        lent.node.shutdown_signal = &chain.interrupt();
        chain_interface = interfaces::MakeChain(lent.node);
        scheduler.serviceThread = std::thread{[this] { scheduler.runTasks(); }};
        while (!scheduler.AreThreadsServicingQueue()) std::this_thread::yield();
        wallet = MakeScanWallet("mywallet");
    }
    ~RescanTest() override
    {
        wallet->m_chain_notifications.reset();
        signals.SyncWithValidationInterfaceQueue();
        wallet.reset();
        scheduler.stopAndJoin();
        signals.UnregisterAllListeners();
    }

    void SetUp() override
    {
        receive = &Add(Receive(), 5, true, /*creation_time=*/1);
        Activate(*receive, OutputType::BECH32, /*internal=*/false);
    }

    /** Not attached: the scan tests point it at the chain, the attach tests attach it. */
    std::shared_ptr<CWallet> MakeScanWallet(const std::string& name)
    {
        auto made{std::make_shared<CWallet>(nullptr, name, fx.MakeWalletDatabase(name))};
        made->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        return made;
    }

    CScript ReceiveScript(int32_t index) const
    {
        auto scripts{receive->ScriptPubKeys(index)};
        for (const CScript& later : receive->ScriptPubKeys(index + 1)) scripts.erase(later);
        EXPECT_EQ(scripts.size(), 1u);
        return *scripts.begin();
    }

    const CBlockIndex* Tip()
    {
        std::lock_guard lock{cs_main};
        return chain.chainstate().m_chain.Tip();
    }
    CBlockIndex* At(int height)
    {
        std::lock_guard lock{cs_main};
        return chain.chainstate().m_chain[height];
    }

    /** Made active on the tip; the wallet hears nothing. The block's coinbase pays `payout`. */
    CBlock MineOne(const CScript& payout = TestChain::AnyoneCanSpendScript(), const std::vector<CMutableTransaction>& txs = {})
    {
        const CBlockIndex* parent{Tip()};
        CBlock block{chain.MakeBlock(parent, txs, payout)};
        block.nTime = parent->nTime + BLOCK_SPACING;
        chain.Grind(block);
        const BlockValidationState state{chain.ConnectToTip(block)};
        if (!state.IsValid()) throw std::runtime_error{"block refused: " + state.ToString()};
        return block;
    }
    void Mine(int count)
    {
        for (int i = 0; i < count; ++i) MineOne();
    }
    /** Mines up to `height`, the blocks at the given heights paying the given scripts. */
    void MineTo(int height, const std::map<int, CScript>& payouts = {})
    {
        while (Tip()->nHeight < height) {
            const auto payout{payouts.find(Tip()->nHeight + 1)};
            MineOne(payout == payouts.end() ? TestChain::AnyoneCanSpendScript() : payout->second);
        }
    }

    /** As if the wallet had followed the chain up to its tip. */
    void PointWalletAtTip(CWallet& target)
    {
        target.m_chain = chain_interface.get();
        std::lock_guard lock{target.cs_wallet};
        target.m_last_block_processed = Tip()->GetBlockHash();
        target.m_last_block_processed_height = Tip()->nHeight;
    }

    /** The block's stored position is made unreadable, as after a lost block file. */
    void LoseBlockData(int height)
    {
        std::lock_guard lock{cs_main};
        CBlockIndex* entry{chain.chainstate().m_chain[height]};
        entry->nDataPos = 0x7fffffff;
    }

    void WriteLocator(CWallet& target, int height)
    {
        WalletBatch batch{target.Database()};
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(batch.WriteBestBlockRecords(BuildLocator(At(height))));
    }
    CBlockLocator ReadLocator(CWallet& target)
    {
        WalletBatch batch{target.Database()};
        CBlockLocator locator;
        EXPECT_TRUE(batch.ReadBestBlockRecord(locator));
        return locator;
    }

    bool Known(CWallet& target, const CBlock& block)
    {
        std::lock_guard lock{target.cs_wallet};
        return target.mapWallet.contains(block.vtx[0]->GetHash());
    }

    CWallet::ScanResult Scan(int start_height, std::optional<int> max_height = std::nullopt, bool save_progress = false,
                             std::function<WalletRescanReserver::Clock::time_point()> clock = {})
    {
        WalletRescanReserver reserver{*wallet, std::move(clock)};
        EXPECT_TRUE(reserver.TryReserve());
        return wallet->ScanForWalletTransactions(At(start_height)->GetBlockHash(), start_height, max_height, reserver, /*update=*/true, save_progress);
    }

    TestChain chain;
    ArgsManager args;
    TempDir data_dir;
    LentNodeContext lent;
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    std::unique_ptr<interfaces::Chain> chain_interface;
    DescriptorScriptPubKeyMan* receive{nullptr};
};

} // namespace wallet

#endif // ZELTAR_TEST_WALLET_RESCAN_FIXTURE_H
