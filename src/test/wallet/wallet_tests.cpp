/*
 * Exercises a wallet object made by the test fixture: its flag word in memory and on disk, its
 * construction defaults, its fatal checks and its behaviour through its base interfaces. The flag
 * tests change the word through the wallet and compare WalletFlags() with what StoredFlags reads
 * from the database, so an update that reaches just one side shows. Failed writes are switched on
 * in the fixture and their messages caught as text. A non-zero word can be set by InitWalletFlags
 * once; later changes go through the set, unset and clear calls. The death tests build their
 * objects inside the dying statement, so nothing leaks into the parent process.
 */
#include <wallet/wallet.h>

#include <primitives/block.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/util/wallet_fixture.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace wallet {
namespace {

using namespace std::chrono_literals;

// Reads the record through a new batch instead of asking the wallet, so a test can tell the stored
// word from the one in memory. A failed read gives nullopt, which compares unequal to any plain
// word, 0 included.
std::optional<uint64_t> StoredFlags(CWallet& wallet)
{
    uint64_t word;
    if (!wallet.Database().MakeBatch()->Read(DBKeys::FLAGS, word)) return std::nullopt;
    return word;
}

// Catches std::runtime_error and types derived from it; another exception escapes and fails the
// test. The fixed text returned when nothing is thrown makes a comparison with the expected
// message fail instead of passing unnoticed.
std::string ThrownMessage(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

class WalletFlagsTest : public ::testing::Test
{
protected:
    WalletFixture fx;
    // Declared after the fixture, so it is destroyed before it: the wallet uses the fixture's
    // chain until its end.
    std::shared_ptr<CWallet> wallet{fx.MakeWallet("w")};
};

TEST_F(WalletFlagsTest, InitStoresAndReloads)
{
    const uint64_t word{WALLET_FLAG_DESCRIPTORS | (uint64_t{1} << 3)};
    wallet->InitWalletFlags(word);
    EXPECT_EQ(wallet->WalletFlags(), word);
    // Gives up the first wallet before the same name is opened again, so the word read below has
    // to come from the stored record.
    wallet.reset();
    auto reopened{fx.MakeWallet("w")};
    const std::optional<uint64_t> stored{StoredFlags(*reopened)};
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, word);
    EXPECT_TRUE(reopened->LoadFlagWord(*stored));
    EXPECT_TRUE(reopened->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
}

TEST_F(WalletFlagsTest, InitFailingWriteLeavesZero)
{
    // Writes fail before any word is stored, so a non-zero word in memory afterwards would mean it
    // was set ahead of the write.
    WalletFixture::SetWritesFail(*wallet, true);
    EXPECT_EQ(ThrownMessage([&] { wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS); }), "InitWalletFlags: writing wallet flags failed");
    EXPECT_EQ(wallet->WalletFlags(), 0U);
}

TEST_F(WalletFlagsTest, SetAndUnsetRewriteTheWord)
{
    wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
    wallet->SetFlagAndSave(WALLET_FLAG_AVOID_REUSE);
    EXPECT_EQ(StoredFlags(*wallet), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK | WALLET_FLAG_AVOID_REUSE);
    {
        // The batch ends with this block, before the record is read back below.
        WalletBatch batch{wallet->Database()};
        wallet->ClearBlankFlag(batch);
    }
    EXPECT_EQ(StoredFlags(*wallet), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE);
    EXPECT_EQ(wallet->WalletFlags(), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE);

    // Clearing a bit that is not set still writes the record: a stale stored word is replaced.
    ASSERT_TRUE(WalletBatch{wallet->Database()}.WriteWalletFlagsRecord(0));
    wallet->UnsetFlagAndSave(WALLET_FLAG_BLANK);
    EXPECT_EQ(StoredFlags(*wallet), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE);
}

TEST_F(WalletFlagsTest, FailedWriteKeepsTheStoredWord)
{
    wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
    WalletFixture::SetWritesFail(*wallet, true);
    EXPECT_EQ(ThrownMessage([&] { wallet->SetFlagAndSave(WALLET_FLAG_AVOID_REUSE); }), "SetWalletFlagWithDB: writing wallet flags failed");
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
    EXPECT_EQ(ThrownMessage([&] { wallet->UnsetFlagAndSave(WALLET_FLAG_BLANK); }), "UnsetWalletFlagWithDB: writing wallet flags failed");
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_BLANK));
    // The optional equals the plain word only when a record exists and matches, so this covers
    // both the failed set and the failed unset: memory and file still agree.
    EXPECT_EQ(wallet->WalletFlags(), StoredFlags(*wallet));

    WalletFixture::SetWritesFail(*wallet, false);
    wallet->SetFlagAndSave(WALLET_FLAG_AVOID_REUSE);
    EXPECT_EQ(StoredFlags(*wallet), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK | WALLET_FLAG_AVOID_REUSE);
}

TEST_F(WalletFlagsTest, LoadFlagWordAndMasks)
{
    // The word has bits 0 to 2 and 32 to 35 set. The next value tried has bit 36 alone; it is
    // refused, and the word loaded before stays in place.
    EXPECT_TRUE(wallet->LoadFlagWord(0x0000000F00000007));
    EXPECT_EQ(wallet->WalletFlags(), 0x0000000F00000007U);
    EXPECT_FALSE(wallet->LoadFlagWord(0x0000001000000000));
    EXPECT_EQ(wallet->WalletFlags(), 0x0000000F00000007U);
    // A mask of several bits counts as set when one of them is: bit 40 is not in the word, the
    // blank flag is. The next mask, bits 8 and 40, shares no bit with the word.
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_BLANK | (uint64_t{1} << 40)));
    EXPECT_FALSE(wallet->IsWalletFlagSet(uint64_t{1} << 8 | uint64_t{1} << 40));
}

TEST(WalletFlagsDeathTest, InitRefusesUnknownHighBitsAndASecondWord)
{
    // The threadsafe style runs the test binary again for the child process, so the statement
    // starts from a new process instead of a forked copy of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            WalletFixture fx;
            fx.MakeWallet("w")->InitWalletFlags(uint64_t{1} << 36);
        },
        "UNKNOWN_HIGH_FLAG_BITS");
    // The second word equals the first and still aborts: the check asks that the present word be
    // zero, not that the new one differ.
    EXPECT_DEATH(
        {
            WalletFixture fx;
            auto wallet{fx.MakeWallet("w")};
            wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
            wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        },
        "m_wallet_flags.load\\(\\) == 0");
}

TEST(WalletObject, ConstructionDefaults)
{
    WalletFixture fx;
    // Time stands still from before the wallet is built, so the rebroadcast time can be compared
    // with exact bounds: from 12 hours ahead, included, to 36 hours ahead, excluded.
    const MockTimeScope mock{std::chrono::seconds{1700000000}};
    const NodeClock::time_point now{NodeClock::now()};
    std::unique_ptr<WalletDatabase> database{fx.MakeWalletDatabase("")};
    // Taken before the move, to show that the wallet owns this very database object and that the
    // local pointer was emptied.
    const WalletDatabase* raw{database.get()};
    auto wallet{std::make_shared<CWallet>(fx.chain.get(), "", std::move(database))};
    EXPECT_EQ(database, nullptr);
    EXPECT_EQ(&wallet->Database(), raw);
    EXPECT_EQ(&wallet->chain(), fx.chain.get());
    EXPECT_EQ(wallet->m_last_block_processed_height, -1);
    EXPECT_TRUE(wallet->m_last_block_processed.IsNull());
    EXPECT_EQ(wallet->WalletFlags(), 0U);
    EXPECT_EQ(wallet->m_birth_time.load(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(wallet->m_min_tx_feerate.Fee(), 1000);
    EXPECT_EQ(wallet->m_fallback_feerate.Fee(), 0);
    EXPECT_EQ(wallet->m_discard_feerate.Fee(), 10000);
    EXPECT_EQ(wallet->m_consolidation_feerate.Fee(), 10000);
    for (const CFeeRate& rate : {wallet->m_min_tx_feerate, wallet->m_fallback_feerate, wallet->m_discard_feerate, wallet->m_consolidation_feerate}) {
        EXPECT_EQ(rate.Size(), 1000);
    }
    EXPECT_TRUE(wallet->m_fallback_fee_allowed);
    EXPECT_EQ(wallet->m_address_type, OutputType::BECH32);
    EXPECT_FALSE(wallet->m_change_type);
    EXPECT_EQ(wallet->m_default_max_tx_fee, 10000000);
    EXPECT_GE(wallet->m_next_rebroadcast, now + 12h);
    EXPECT_LT(wallet->m_next_rebroadcast, now + 36h);

    // The birth time starts at the largest value and can only go down here: 500 replaces it, and
    // the later 900 is ignored.
    wallet->LowerBirthTime(500);
    wallet->LowerBirthTime(900);
    EXPECT_EQ(wallet->m_birth_time.load(), 500);

    EXPECT_EQ(wallet->DisplayName(), "default wallet");
    const LogCapture capture;
    wallet->WalletLogPrintf("x\n");
    bool found{false};
    for (const std::string& line : capture.lines()) found |= line.starts_with("[default wallet] x");
    EXPECT_TRUE(found);
}

TEST(WalletObject, UnloadListenerDisconnectedBeforeDestruction)
{
    WalletFixture fx;
    auto wallet{fx.MakeWallet("w")};
    // The disconnected listener leaves NotifyUnload empty again, so destruction passes the check
    // that the first statement of FatalChecks trips by leaving its listener connected.
    kyxsignals::connection connection{wallet->NotifyUnload.connect([] {})};
    connection.disconnect();
    wallet.reset();
}

TEST(WalletObjectDeathTest, FatalChecks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            WalletFixture fx;
            auto wallet{fx.MakeWallet("w")};
            wallet->NotifyUnload.connect([] {});
            wallet.reset();
        },
        "NotifyUnload.empty\\(\\)");
    // Construction accepts null for the chain and the database; it is the accessors that abort
    // instead of handing out a reference to nothing.
    EXPECT_DEATH(CWallet(nullptr, "x", nullptr).chain(), "m_chain");
    EXPECT_DEATH(CWallet(nullptr, "x", nullptr).Database(), "static_cast<bool>\\(m_database\\)");
    EXPECT_DEATH(
        {
            CWallet wallet(nullptr, "x", nullptr);
            std::lock_guard lock(wallet.cs_wallet);
            wallet.LastBlockHeight();
        },
        "m_last_block_processed_height >= 0");
}

TEST(WalletObject, DepthThroughTheWallet)
{
    WalletFixture fx;
    auto wallet{fx.MakeWallet("w")};
    std::lock_guard lock{wallet->cs_wallet};
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{});
    coinbase.vout.emplace_back(1, CScript{});
    const CWalletTx inactive{MakeTransactionRef(coinbase), TxStateInactive{}};
    // Before any block an inactive record still has depth 0.
    EXPECT_EQ(wallet->TxConfirmationDepth(inactive), 0);
    EXPECT_EQ(wallet->BlocksToMaturity(inactive), 101);
    wallet->m_last_block_processed_height = 200;
    // Depth is last height - block height + 1. A block at 101 under height 200 has depth 200 - 101
    // + 1 = 100, still immature; a block at 100 has depth 101 and is mature. The variables are
    // named after the depth, not the height.
    const CWalletTx at_100{MakeTransactionRef(coinbase), TxStateConfirmed{uint256{}, 101, 0}};
    const CWalletTx at_101{MakeTransactionRef(coinbase), TxStateConfirmed{uint256{}, 100, 0}};
    EXPECT_TRUE(wallet->IsImmatureCoinbaseTx(at_100));
    EXPECT_FALSE(wallet->IsImmatureCoinbaseTx(at_101));
    EXPECT_EQ(wallet->GetWalletTx(at_100.GetHash()), nullptr);
}

TEST(WalletObject, SeenThroughItsBases)
{
    WalletFixture fx;
    auto wallet{fx.MakeWallet("w")};
    wallet->InitWalletFlags(WALLET_FLAG_BLANK);
    interfaces::Chain::Notifications& notifications{*wallet};
    const CTransactionRef tx{MakeTransactionRef(CMutableTransaction{})};
    const CBlock empty_block;
    const uint256 hash{TaggedHash(0x02)};
    const uint256 prev_hash{TaggedHash(0x01)};
    interfaces::BlockInfo block{hash};
    // The block info keeps pointers to these locals, so they have to outlive the calls below. No
    // expectation follows the six notifications: returning from each one is what is checked.
    block.prev_hash = &prev_hash;
    block.height = 1;
    block.data = &empty_block;
    notifications.transactionAddedToMempool(tx);
    notifications.transactionRemovedFromMempool(tx, MemPoolRemovalReason::EXPIRY);
    notifications.blockConnected(kernel::ChainstateRole{}, block);
    notifications.blockDisconnected(block);
    notifications.updatedBlockTip();
    notifications.chainStateFlushed(kernel::ChainstateRole{}, CBlockLocator{});

    WalletStorage& storage{*wallet};
    EXPECT_EQ(storage.DisplayName(), "w");
    EXPECT_EQ(&storage.Database(), &wallet->Database());
    EXPECT_TRUE(storage.IsWalletFlagSet(WALLET_FLAG_BLANK));
    WalletBatch batch{storage.Database()};
    storage.ClearBlankFlag(batch);
    EXPECT_FALSE(storage.IsWalletFlagSet(WALLET_FLAG_BLANK));
    // The blank flag was the one bit set, so the word becomes 0. The record still exists with that
    // value; a deleted record would give nullopt and fail here.
    EXPECT_EQ(StoredFlags(*wallet), 0U);
}

} // namespace
} // namespace wallet
