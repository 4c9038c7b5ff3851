// rescanblockchain and abortrescan in the states a node's RPC cannot line up: a scan reservation
// held by the test, a shutdown requested before the scan, a locked encrypted wallet, and blocks
// without data (an unknown last block, a pruned block file). Real regtest chain, real SQLite wallets.
#include <wallet/rpc/transactions.h>

#include <node/blockstorage.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <test/wallet/rpc_call_fixture.h>
#include <uint256.h>
#include <univalue.h>
#include <validation.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <mutex>
#include <utility>

namespace wallet {
namespace {

const std::pair<int, std::string> ABORTED{-1, "Rescan aborted."};
const std::pair<int, std::string> BUSY{-4, "Wallet is currently rescanning. Abort existing rescan or wait."};

class RpcRescanTest : public RpcCallTest
{
protected:
    void MineTo(int height)
    {
        while (rescan_chain.Tip()->nHeight < height) Mine();
    }
};

TEST_F(RpcRescanTest, AHeldReservationRefusesASecondScanAndTakesOneAbort)
{
    std::shared_ptr<CWallet> wallet{Create("w", CreateOptions())};
    ASSERT_TRUE(wallet) << error.original;
    MineTo(5);
    EXPECT_FALSE(Call(&abortrescan, "[]").GetBool());
    {
        WalletRescanReserver held{*wallet};
        ASSERT_TRUE(held.TryReserve());
        EXPECT_EQ(CallError(&rescanblockchain, "[]"), BUSY);
        EXPECT_TRUE(Call(&abortrescan, "[]").GetBool());
        EXPECT_FALSE(Call(&abortrescan, "[]").GetBool());
        EXPECT_TRUE(wallet->m_scanning.load());
    }
    // The pending abort is cleared when the next scan starts.
    EXPECT_EQ(Call(&rescanblockchain, "[]").Write(), R"({"start_height":0,"stop_height":5})");
    EXPECT_FALSE(wallet->m_scanning.load());
    EXPECT_FALSE(wallet->m_scanning_with_passphrase.load());
}

TEST_F(RpcRescanTest, AShutdownRequestAbortsAndANewScanRunsAfterwards)
{
    std::shared_ptr<CWallet> wallet{Create("w", CreateOptions())};
    ASSERT_TRUE(wallet) << error.original;
    MineTo(5);
    ASSERT_TRUE(rescan_chain.chain.interrupt().Trigger());
    EXPECT_EQ(CallError(&rescanblockchain, "[2]"), ABORTED);
    ASSERT_TRUE(rescan_chain.chain.interrupt().Clear());
    EXPECT_FALSE(wallet->m_scanning.load());
    EXPECT_EQ(Call(&rescanblockchain, "[2, 4]").Write(), R"({"start_height":2,"stop_height":4})");
}

TEST_F(RpcRescanTest, ALockedEncryptedWalletIsRefusedUntilUnlocked)
{
    std::shared_ptr<CWallet> wallet{Create("w", CreateOptions(WALLET_FLAG_DESCRIPTORS, "secret"))};
    ASSERT_TRUE(wallet) << error.original;
    MineTo(3);
    wallet->LockWallet();
    ASSERT_TRUE(wallet->IsEncryptedAndLocked());
    EXPECT_EQ(CallError(&rescanblockchain, "[]"), std::make_pair(-13, std::string{"Error: Please enter the wallet passphrase with walletpassphrase first."}));
    // No reservation is left behind.
    EXPECT_FALSE(wallet->m_scanning.load());
    ASSERT_TRUE(wallet->UnlockWithPassphrase("secret"));
    EXPECT_EQ(Call(&rescanblockchain, "[]").Write(), R"({"start_height":0,"stop_height":3})");
}

TEST_F(RpcRescanTest, MissingBlocksNameTheirCause)
{
    std::shared_ptr<CWallet> wallet{Create("w", CreateOptions())};
    ASSERT_TRUE(wallet) << error.original;
    MineTo(3);
    // The wallet has taken every block in before the test moves its last block.
    rescan_chain.signals.SyncWithValidationInterfaceQueue();
    const std::pair<int, std::string> corrupted{
        -1, "Failed to rescan unavailable blocks, potentially caused by data corruption. If the issue persists you may want to reindex (see -reindex option)."};
    {
        // A last block the node has no entry for: no block of the range can be read.
        const auto point_at = [&](const uint256& hash) {
            std::lock_guard lock{wallet->cs_wallet};
            const uint256 before{wallet->GetLastBlockHash()};
            wallet->SetLastProcessedBlock(3, hash);
            return before;
        };
        const uint256 known{point_at(uint256{std::vector<unsigned char>(32, 0x5a)})};
        EXPECT_EQ(CallError(&rescanblockchain, "[]"), corrupted);
        EXPECT_FALSE(wallet->m_scanning.load());
        point_at(known);
    }
    // Every block so far sits in the first block file; pruning it leaves the range without data.
    {
        node::BlockManager& blockman{rescan_chain.chain.chainman().m_blockman};
        std::lock_guard lock{cs_main};
        blockman.PruneBlockFile(0);
        blockman.m_have_pruned = true;
    }
    EXPECT_EQ(CallError(&rescanblockchain, "[1]"),
              std::make_pair(-1, std::string{"Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height."}));
}

} // namespace
} // namespace wallet
