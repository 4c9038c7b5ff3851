// A descriptor wallet over its own regtest chain for the attach and scan tests: blocks are made
// active without telling the wallet (as blocks it missed), ten minutes apart, with a verification
// progress that grows with the chain (one millionth per transaction). Optionally in prune mode.
#ifndef ZELTAR_TEST_WALLET_RESCAN_FIXTURE_H
#define ZELTAR_TEST_WALLET_RESCAN_FIXTURE_H

#include <chain.h>
#include <interfaces/chain.h>
#include <primitives/block.h>
#include <test/util/descriptor_wallet_test.h>
#include <test/util/test_chain.h>
#include <test/wallet/rescan_chain.h>
#include <validation.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {

class RescanTest : public DescriptorWalletTest
{
protected:
    static constexpr uint32_t BLOCK_SPACING{600};

    explicit RescanTest(bool prune = false)
        : rescan_chain{[](CChainParams& params) { params.chainTxData = ChainTxData{0, 1'000'000, 0}; }, prune}
    {
        wallet = MakeScanWallet("mywallet");
    }
    ~RescanTest() override
    {
        wallet->m_chain_notifications.reset();
        rescan_chain.signals.SyncWithValidationInterfaceQueue();
        wallet.reset();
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

    const CBlockIndex* Tip() { return rescan_chain.Tip(); }
    CBlockIndex* At(int height) { return rescan_chain.At(height); }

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

    RescanChain rescan_chain;
    TestChain& chain{rescan_chain.chain};
    std::unique_ptr<interfaces::Chain>& chain_interface{rescan_chain.chain_interface};
    DescriptorScriptPubKeyMan* receive{nullptr};
};

} // namespace wallet

#endif // ZELTAR_TEST_WALLET_RESCAN_FIXTURE_H
