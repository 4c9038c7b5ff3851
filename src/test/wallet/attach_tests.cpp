// Binding a wallet to the chain: the cross-chain check, where the catch-up scan starts, the blocks
// it needs on a pruned or snapshot-based chain, and what attaching leaves as the last block.
#include <wallet/wallet.h>

#include <common/args.h>
#include <kyxsignals.h>
#include <node/interface_ui.h>
#include <test/util/log_capture.h>
#include <test/util/snapshot_chain.h>
#include <test/util/wallet_fixture.h>
#include <test/wallet/coinselection_driver_chain.h>
#include <test/wallet/rescan_fixture.h>
#include <test/wallet/wallet_tx_records.h>
#include <txmempool.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {
namespace {

class AttachTest : public RescanTest
{
protected:
    explicit AttachTest(bool prune = false) : RescanTest{prune} {}
    ~AttachTest() override
    {
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("walletcrosschain"); });
    }

    bool Attach(const std::shared_ptr<CWallet>& target, bool rescan_required = false)
    {
        error = {};
        return CWallet::AttachToChain(target, *chain_interface, rescan_required, error, warnings);
    }
    bool Attach(bool rescan_required = false) { return Attach(wallet, rescan_required); }

    std::pair<int, uint256> LastProcessed(CWallet& target)
    {
        std::lock_guard lock{target.cs_wallet};
        return {target.m_last_block_processed_height, target.m_last_block_processed};
    }

    /** Records as a load reads them from the file, before the wallet attaches. */
    void LoadRecords(const std::vector<std::pair<CTransactionRef, TxState>>& records)
    {
        wallet->m_chain = chain_interface.get();
        std::lock_guard lock{wallet->cs_wallet};
        int64_t order{0};
        for (const auto& [tx, state] : records) {
            ASSERT_TRUE(wallet->LoadWalletTxRecord(tx->GetHash(), [&](CWalletTx& wtx, bool) {
                wtx.tx = tx;
                wtx.m_state = state;
                wtx.nOrderPos = order++;
                return true;
            }));
        }
    }

    bilingual_str error;
    std::vector<bilingual_str> warnings;
};

/** A pool lent to the chain's node while it lives: the coin set is read through it, as the node has one. */
struct LentPool {
    LentNodeContext& lent;
    kernel::MemPoolOptions options;
    bilingual_str error;
    CTxMemPool pool;

    explicit LentPool(RescanChain& chain) : lent{chain.lent}, options{.signals = &chain.signals}, pool{options, error} { lent.Mempool(pool); }
    ~LentPool() { (void)lent.node.mempool.release(); }
    LentPool(const LentPool&) = delete;
    LentPool& operator=(const LentPool&) = delete;
};

TEST_F(AttachTest, ForeignGenesisRefusedUnlessAllowed)
{
    MineTo(10);
    const uint256 other_genesis{TaggedHash(7)};
    {
        WalletBatch batch{wallet->Database()};
        ASSERT_TRUE(batch.WriteBestBlockRecords(CBlockLocator{{At(5)->GetBlockHash(), other_genesis}}));
    }
    EXPECT_FALSE(Attach());
    EXPECT_EQ(error.original, "Wallet files should not be reused across chains. Restart zeltard with -walletcrosschain to override.");
    EXPECT_EQ(error.translated, error.original);
    EXPECT_FALSE(wallet->m_chain_notifications);

    globalArgs.ForceSetOption("-walletcrosschain", "1");
    EXPECT_TRUE(Attach()) << error.original;
    EXPECT_TRUE(wallet->m_chain_notifications);
}

TEST_F(AttachTest, EmptyLocatorSkipsTheCheck)
{
    MineTo(10);
    {
        WalletBatch batch{wallet->Database()};
        ASSERT_TRUE(batch.WriteBestBlockRecords(CBlockLocator{}));
    }
    EXPECT_TRUE(Attach()) << error.original;
    EXPECT_EQ(LastProcessed(*wallet), std::make_pair(10, At(10)->GetBlockHash()));
}

TEST_F(AttachTest, ChainWithoutBlocksSkipsTheCheckAndLeavesNoBlock)
{
    {
        WalletBatch batch{wallet->Database()};
        ASSERT_TRUE(batch.WriteBestBlockRecords(CBlockLocator{{TaggedHash(7)}}));
    }
    CBlockIndex* genesis{chain.Genesis()};
    {
        std::lock_guard lock{cs_main};
        chain.chainstate().m_chain.SetTipIndex(nullptr);
    }
    {
        std::lock_guard lock{wallet->cs_wallet};
        wallet->m_last_block_processed = TaggedHash(1);
        wallet->m_last_block_processed_height = 3;
    }
    EXPECT_TRUE(Attach()) << error.original;
    EXPECT_EQ(LastProcessed(*wallet), std::make_pair(-1, uint256{}));
    std::lock_guard lock{cs_main};
    chain.chainstate().m_chain.SetTipIndex(genesis);
}

TEST_F(AttachTest, CatchUpStartsAtTheStoredLocator)
{
    MineTo(39);
    const CBlock before{MineOne(ReceiveScript(0))};
    MineTo(59);
    const CBlock after{MineOne(ReceiveScript(1))};
    MineTo(120);
    WriteLocator(*wallet, 50);
    std::vector<std::string> messages;
    const kyxsignals::scoped_connection connection{g_node_ui_interface.ConnectInitMessage([&](const std::string& message) { messages.push_back(message); })};
    LogCapture log;

    ASSERT_TRUE(Attach()) << error.original;
    EXPECT_EQ(log.Count("[mywallet] Rescanning last 70 blocks (from block 50)...\n"), 1u);
    EXPECT_EQ(log.Count("Rescan started from block " + At(50)->GetBlockHash().ToString()), 1u);
    EXPECT_EQ(messages, std::vector<std::string>{"Rescanning…"});
    EXPECT_FALSE(Known(*wallet, before));
    EXPECT_TRUE(Known(*wallet, after));
    EXPECT_EQ(LastProcessed(*wallet), std::make_pair(120, At(120)->GetBlockHash()));
    EXPECT_EQ(ReadLocator(*wallet).vHave.front(), At(120)->GetBlockHash());
    EXPECT_TRUE(wallet->m_chain_notifications);
    EXPECT_FALSE(wallet->m_scanning);
}

// A record read while its block was off the active chain (a roll-back undone meanwhile) is judged
// inactive; its block back before the wallet subscribed, no notification tells it, so the attach
// scans that block again even though the stored best block is the tip.
TEST_F(AttachTest, ARecordWhoseBlockReturnedWhileTheRecordsWereReadIsConfirmedAgain)
{
    MineTo(100);
    CBlock first;
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(chain.chainstate().m_blockman.ReadBlock(first, *At(1)));
    }
    const CMutableTransaction payment{TestChain::SpendAnyoneCanSpend(COutPoint{first.vtx[0]->GetHash(), 0}, first.vtx[0]->vout[0].nValue - 1000, ReceiveScript(0))};
    const CBlock block{MineOne(TestChain::AnyoneCanSpendScript(), {payment})};
    MineTo(110);
    WriteLocator(*wallet, 110);
    const CTransactionRef tx{block.vtx[1]};
    CBlockIndex* const tip{At(110)};
    {
        std::lock_guard lock{cs_main};
        chain.chainstate().m_chain.SetTipIndex(At(100));
    }
    wallet->m_chain = chain_interface.get();
    {
        std::lock_guard lock{wallet->cs_wallet};
        ASSERT_TRUE(wallet->LoadWalletTxRecord(tx->GetHash(), [&](CWalletTx& wtx, bool) {
            wtx.tx = tx;
            wtx.m_state = TxStateConfirmed{block.GetHash(), 101, 1};
            return true;
        }));
        ASSERT_TRUE(wallet->mapWallet.at(tx->GetHash()).isInactive());
    }
    {
        std::lock_guard lock{cs_main};
        chain.chainstate().m_chain.SetTipIndex(tip);
    }
    ASSERT_TRUE(Attach()) << error.original;
    std::lock_guard lock{wallet->cs_wallet};
    const CWalletTx& wtx{wallet->mapWallet.at(tx->GetHash())};
    ASSERT_TRUE(wtx.isConfirmed());
    EXPECT_EQ(wtx.state<TxStateConfirmed>()->confirmed_block_hash, block.GetHash());
    EXPECT_EQ(wtx.state<TxStateConfirmed>()->confirmed_block_height, 101);
}

// A file an older build left with coinbases given up that the chain holds, its stored block past
// theirs: the catch-up scan never reads their blocks again, so the attach confirms them from the
// coin set, with what was given up for them. A coinbase the chain does not hold stays given up.
TEST_F(AttachTest, ACoinbaseStoredAsGivenUpThatTheCoinSetHoldsIsConfirmedAgain)
{
    MineTo(4);
    const CBlock block{MineOne(ReceiveScript(0))};
    MineTo(20);
    WriteLocator(*wallet, 20);
    const CTransactionRef in_chain{block.vtx[0]};
    const CTransactionRef off_chain{Coinbase(ReceiveScript(1), 7)};
    const CTransactionRef in_spend{Pay({COutPoint{in_chain->GetHash(), 0}}, {CScript{} << OP_TRUE})};
    const CTransactionRef off_spend{Pay({COutPoint{off_chain->GetHash(), 0}}, {CScript{} << OP_TRUE})};
    const LentPool lent_pool{rescan_chain};
    LoadRecords({{in_chain, TxStateInactive{/*abandoned=*/true}},
                 {off_chain, TxStateInactive{/*abandoned=*/true}},
                 {in_spend, TxStateInactive{/*abandoned=*/true, AbandonCause::STALE_COINBASE}},
                 {off_spend, TxStateInactive{/*abandoned=*/true, AbandonCause::STALE_COINBASE}}});
    LogCapture log;
    ASSERT_TRUE(Attach()) << error.original;
    EXPECT_EQ(log.Count("Rescan"), 0u);
    EXPECT_EQ(log.Count("Coinbase transaction " + in_chain->GetHash().ToString() + " is in its block " + block.GetHash().ToString() + " again"), 1u);
    const auto stored{[&](const CTransactionRef& tx) {
        auto wtx{std::make_unique<CWalletTx>(nullptr, TxStateInactive{})};
        EXPECT_TRUE(wallet->Database().MakeBatch()->Read(std::make_pair(DBKeys::TX, tx->GetHash().ToUint256()), *wtx));
        return wtx;
    }};
    std::lock_guard lock{wallet->cs_wallet};
    const CWalletTx& placed{wallet->mapWallet.at(in_chain->GetHash())};
    ASSERT_TRUE(placed.isConfirmed());
    EXPECT_EQ(placed.state<TxStateConfirmed>()->confirmed_block_hash, block.GetHash());
    EXPECT_EQ(placed.state<TxStateConfirmed>()->confirmed_block_height, 5);
    EXPECT_TRUE(stored(in_chain)->isConfirmed()) << "written, so the next load need not do it again";
    EXPECT_FALSE(wallet->mapWallet.at(in_spend->GetHash()).isAbandoned()) << "its spender comes back with it";
    EXPECT_FALSE(stored(in_spend)->isAbandoned());
    EXPECT_TRUE(wallet->mapWallet.at(off_chain->GetHash()).isAbandoned());
    EXPECT_TRUE(wallet->mapWallet.at(off_spend->GetHash()).isAbandoned());
}

// The chain rolls back below the catch-up's first block after the attach read the tip: the scan
// goes from where that block forks, never asks the chain for a height it no longer has.
TEST_F(AttachTest, ARollBackBelowTheCatchUpsStartAfterTheTipWasReadIsScannedFromTheFork)
{
    MineTo(30);
    WriteLocator(*wallet, 25);
    ForwardingChain forwarding{*chain_interface};
    CBlockIndex* fork{At(15)};
    forwarding.on_first_block_at_time = [&] {
        std::lock_guard lock{cs_main};
        chain.chainstate().m_chain.SetTipIndex(fork);
    };
    EXPECT_TRUE(CWallet::AttachToChain(wallet, forwarding, /*rescan_required=*/false, error, warnings)) << error.original;
    EXPECT_EQ(LastProcessed(*wallet), std::make_pair(15, fork->GetBlockHash()));
    // The forwarding chain goes with this scope.
    wallet->m_chain_notifications.reset();
    wallet->m_chain = chain_interface.get();
}

TEST_F(AttachTest, WalletAtTheTipScansNothing)
{
    MineTo(30);
    WriteLocator(*wallet, 30);
    LogCapture log;
    ASSERT_TRUE(Attach()) << error.original;
    EXPECT_EQ(log.Count("Rescan"), 0u);
    EXPECT_EQ(LastProcessed(*wallet), std::make_pair(30, At(30)->GetBlockHash()));
}

TEST_F(AttachTest, RequiredRescanStartsTwoHoursBeforeTheBirth)
{
    MineTo(78);
    const CBlock before{MineOne(ReceiveScript(0))};
    const CBlock first{MineOne(ReceiveScript(1))};
    MineTo(120);
    // Ignored: a required rescan looks only at the birth time.
    WriteLocator(*wallet, 100);
    wallet->m_birth_time = int64_t{At(80)->nMaxTime} + 7200;
    LogCapture log;
    ASSERT_TRUE(Attach(/*rescan_required=*/true)) << error.original;
    EXPECT_EQ(log.Count("[mywallet] Rescanning last 40 blocks (from block 80)...\n"), 1u);
    EXPECT_FALSE(Known(*wallet, before));
    EXPECT_TRUE(Known(*wallet, first));
}

TEST_F(AttachTest, WalletWithoutKeysIsNotRescanned)
{
    MineTo(30);
    const std::shared_ptr<CWallet> keyless{MakeScanWallet("keyless")};
    ASSERT_EQ(keyless->m_birth_time.load(), std::numeric_limits<int64_t>::max());
    LogCapture log;
    ASSERT_TRUE(Attach(keyless)) << error.original;
    EXPECT_EQ(log.Count("[keyless] Rescanning last 0 blocks (from block 30)...\n"), 1u);
    EXPECT_EQ(log.Count("Rescan started from block " + At(30)->GetBlockHash().ToString()), 1u);
    keyless->m_chain_notifications.reset();
}

TEST_F(AttachTest, HeldReservationFailsTheAttach)
{
    MineTo(60);
    WriteLocator(*wallet, 50);
    WalletRescanReserver holder{*wallet};
    ASSERT_TRUE(holder.TryReserve());
    EXPECT_FALSE(Attach());
    EXPECT_EQ(error.original, "Failed to acquire rescan reserver during wallet initialization");
}

TEST_F(AttachTest, IncompleteCatchUpFailsTheAttach)
{
    MineTo(60);
    WriteLocator(*wallet, 50);
    LoseBlockData(55);
    EXPECT_FALSE(Attach());
    EXPECT_EQ(error.original, "Failed to rescan the wallet during initialization");
    EXPECT_FALSE(wallet->m_scanning);
    // A flush of the chain state (or a block) queued during the scan takes the wallet lock as the
    // attach lets it go, before the subscription ends: it must not store the tip the scan never reached.
    CBlockLocator tip;
    {
        std::lock_guard lock{cs_main};
        tip = BuildLocator(Tip());
    }
    wallet->chainStateFlushed(kernel::ChainstateRole{}, tip);
    EXPECT_EQ(ReadLocator(*wallet).vHave.front(), At(50)->GetBlockHash());
}

// Kept, the subscription would hold a wallet that no caller has any more: it would follow the
// chain unseen and keep its file.
TEST_F(AttachTest, AThrowDuringTheCatchUpLeavesNoSubscription)
{
    MineTo(39);
    (void)MineOne(ReceiveScript(0));
    MineTo(60);
    WriteLocator(*wallet, 30);
    WalletFixture::SetWritesFail(*wallet, true);
    EXPECT_THROW(Attach(), std::runtime_error);
    WalletFixture::SetWritesFail(*wallet, false);
    EXPECT_FALSE(wallet->m_chain_notifications);
    EXPECT_EQ(wallet.use_count(), 1);
}

TEST_F(AttachTest, ShutdownBeforeTheFirstBlockKeepsTheTipUnwritten)
{
    MineTo(20);
    ASSERT_TRUE(chain.interrupt().Trigger());
    LogCapture log;
    ASSERT_TRUE(Attach()) << error.original;
    ASSERT_TRUE(chain.interrupt().Clear());
    EXPECT_EQ(log.Count("[mywallet] Rescanning last 20 blocks (from block 0)...\n"), 1u);
    EXPECT_EQ(LastProcessed(*wallet), std::make_pair(20, At(20)->GetBlockHash()));
    WalletBatch batch{wallet->Database()};
    CBlockLocator locator;
    EXPECT_FALSE(batch.ReadBestBlockRecord(locator));
}

/** Blocks of about 4 KB, so that the 64 KiB files of fast pruning hold some fifteen each. */
class PrunedAttachTest : public AttachTest
{
protected:
    PrunedAttachTest() : AttachTest{/*prune=*/true} {}

    void MinePadded(int height)
    {
        const CScript padded{CScript() << std::vector<unsigned char>(4000, 1) << OP_DROP << OP_TRUE};
        while (Tip()->nHeight < height) MineOne(padded);
    }
    /** Prunes the two oldest block files; the highest height left without data. */
    int PruneOldestFiles()
    {
        node::BlockManager& blockman{chain.chainman().m_blockman};
        std::lock_guard lock{cs_main};
        blockman.PruneBlockFile(0);
        blockman.PruneBlockFile(1);
        blockman.m_have_pruned = true;
        blockman.UnlinkPrunedFiles({0, 1});
        int height{0};
        while (!(chain.chainstate().m_chain[height + 1]->nStatus & BLOCK_HAVE_DATA)) ++height;
        return height;
    }
};

TEST_F(PrunedAttachTest, CatchUpAbovePrunedRangeAttachesInsideItFails)
{
    MinePadded(120);
    const int pruned_top{PruneOldestFiles()};
    ASSERT_GT(pruned_top, 10);
    ASSERT_LT(pruned_top, 50);

    WriteLocator(*wallet, 50);
    EXPECT_TRUE(Attach()) << error.original;

    const std::shared_ptr<CWallet> early{MakeScanWallet("early")};
    early->m_birth_time = 0;
    WriteLocator(*early, 10);
    EXPECT_FALSE(Attach(early));
    EXPECT_EQ(error.original, "Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex (download the whole blockchain again in case of a pruned node)");
    early->m_chain_notifications.reset();
}

// Pruned, the block that a coinbase stored as given up names cannot be read; nor can a roll-back
// take that block off the chain, as a disconnection reads it: the coin set's height names it.
TEST_F(PrunedAttachTest, ACoinbaseStoredAsGivenUpInAPrunedBlockThatTheCoinSetHoldsIsConfirmedAgain)
{
    MinePadded(4);
    const CBlock block{MineOne(ReceiveScript(0))};
    MinePadded(120);
    ASSERT_GT(PruneOldestFiles(), 5);
    WriteLocator(*wallet, 120);
    const LentPool lent_pool{rescan_chain};
    LoadRecords({{block.vtx[0], TxStateInactive{/*abandoned=*/true}}});
    ASSERT_TRUE(Attach()) << error.original;
    std::lock_guard lock{wallet->cs_wallet};
    const CWalletTx& placed{wallet->mapWallet.at(block.vtx[0]->GetHash())};
    ASSERT_TRUE(placed.isConfirmed());
    EXPECT_EQ(placed.state<TxStateConfirmed>()->confirmed_block_hash, block.GetHash());
    EXPECT_EQ(placed.state<TxStateConfirmed>()->confirmed_block_height, 5);
}

/**
 * The deterministic regtest chain with a snapshot at 110 as the active chain state, blocks 111 to
 * 120 connected on it, and only blocks 1 to 50 of the history below it downloaded.
 */
class SnapshotAttachTest : public AttachTest
{
protected:
    SnapshotAttachTest()
        : blocks{UseSnapshotWithPartialHistory(chain, /*tip_height=*/120, /*snapshot_height=*/110, /*downloaded_height=*/50,
                                               rescan_chain.data_dir.path() / "utxo.dat")}
    {
    }

    std::vector<CBlock> blocks;
};

TEST_F(SnapshotAttachTest, MissingHistoryFailsWithTheHeightToWaitFor)
{
    ASSERT_EQ(Tip()->nHeight, 120);
    ASSERT_TRUE(chain_interface->firstUsableChainstateFlag());
    ASSERT_FALSE(chain_interface->anyBlocksPruned());
    EXPECT_FALSE(Attach());
    EXPECT_EQ(error.original, "Error loading wallet. Wallet requires blocks to be downloaded, and software does not currently support loading wallets while blocks are being downloaded out of order when using assumeutxo snapshots. Wallet should be able to load successfully after node sync reaches height 111");

    // A wallet that has seen the snapshot's blocks needs none of the missing ones.
    const std::shared_ptr<CWallet> recent{MakeScanWallet("recent")};
    recent->m_birth_time = 0;
    WriteLocator(*recent, 115);
    EXPECT_TRUE(Attach(recent)) << error.original;
    recent->m_chain_notifications.reset();
}

} // namespace
} // namespace wallet
